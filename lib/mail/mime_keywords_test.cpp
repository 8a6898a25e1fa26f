#include "lib/mail/mime_keywords.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

// The numbering the protocol client and the back end store in their body-structure trees.
constexpr const char* kSharedNumbering[kMimeKeywordCount] = {nullptr,
                                                             nullptr,
                                                             "text",
                                                             "image",
                                                             "audio",
                                                             "video",
                                                             "application",
                                                             "multipart",
                                                             "message",
                                                             "plain",
                                                             "html",
                                                             "jpeg",
                                                             "gif",
                                                             "bmp",
                                                             "png",
                                                             "wav",
                                                             "mp3",
                                                             "avi",
                                                             "mpg",
                                                             "octet-stream",
                                                             "ms-tnef",
                                                             "pkcs7-mime",
                                                             "x-pkcs7-mime",
                                                             "mixed",
                                                             "alternative",
                                                             "related",
                                                             "digest",
                                                             "parallel",
                                                             "rfc822",
                                                             "partial",
                                                             "signed",
                                                             "calendar",
                                                             "vcard",
                                                             "7bit",
                                                             "8bit",
                                                             "base64",
                                                             "quoted-printable",
                                                             "binary",
                                                             "prologue",
                                                             "inline",
                                                             "attachment",
                                                             "report",
                                                             "disposition-notification",
                                                             "x-vcard",
                                                             "xml",
                                                             "delivery-status",
                                                             "pdf"};

TEST(MimeKeywordsTest, NamesFollowTheSharedNumbering) {
    for (int id = 0; id < kMimeKeywordCount; ++id) {
        SCOPED_TRACE(id);
        const char* name = MimeKeywordName(id);
        if (kSharedNumbering[id] == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, kSharedNumbering[id]);
        }
    }
    for (int id : {47, 255, 1000, -1, -47}) {
        EXPECT_EQ(MimeKeywordName(id), nullptr) << id;
    }
}

TEST(MimeKeywordsTest, TextsFindTheirNumberInAnyCase) {
    for (int id = kMimeText; id < kMimeKeywordCount; ++id) {
        std::string text = kSharedNumbering[id];
        // Parsed parts keep these two as texts.
        const int expected = id == kMimeReport || id == kMimeDispositionNotification ? kMimeOther : id;
        EXPECT_EQ(MimeKeywordId(text.c_str()), expected) << text;
        for (char& c : text) {
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        EXPECT_EQ(MimeKeywordId(text.c_str()), expected) << text;
    }
}

TEST(MimeKeywordsTest, OtherSpellingsAndUnknownTexts) {
    const struct {
        const char* text;
        int id;
    } cases[] = {
        {"JPG", kMimeJpeg}, {"pjpeg", kMimeJpeg},  {"X-PNG", kMimePng}, {nullptr, kMimeNotSet},
        {"", kMimeOther},   {"x-foo", kMimeOther}, {"tex", kMimeOther}, {"texts", kMimeOther},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MimeKeywordId(c.text), c.id) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(MimeKeywordsTest, UnsetTypesCountAsMessageInsideDigestsElseText) {
    EXPECT_EQ(EffectiveMimeType(kMimeNotSet, kMimeMultipart, kMimeDigest), kMimeMessage);
    EXPECT_EQ(EffectiveMimeSubtype(kMimeNotSet, kMimeMultipart, kMimeDigest), kMimeRfc822);
    EXPECT_EQ(EffectiveMimeType(kMimeNotSet, kMimeMultipart, kMimeMixed), kMimeText);
    EXPECT_EQ(EffectiveMimeSubtype(kMimeNotSet, kMimeMessage, kMimeDigest), kMimePlain);
    EXPECT_EQ(EffectiveMimeType(kMimeImage, kMimeMultipart, kMimeDigest), kMimeImage);
    EXPECT_EQ(EffectiveMimeSubtype(kMimeHtml, kMimeMultipart, kMimeDigest), kMimeHtml);
}

}  // namespace
}  // namespace sorvan
