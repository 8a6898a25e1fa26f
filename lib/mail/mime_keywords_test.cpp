#include "lib/mail/mime_keywords.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/mail/mime/mime_parameter.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

// The numbers are the named constants of mime_keywords.h (the stored numbering); the texts come
// from where they are defined: the RFCs that register them, and Python's mimetypes for media
// types and file-name spellings. What holds whatever the table says is checked over all of it.

// Texts as the RFCs that define them spell them, for the constants that stand for them.
TEST(MimeKeywordsTest, RegisteredTokensAsTheirRfcsSpellThem) {
    const struct {
        int id;
        const char* token;
    } tokens[] = {
        // RFC 2046: the top-level media types and their first subtypes.
        {kMimeText, "text"},
        {kMimeImage, "image"},
        {kMimeAudio, "audio"},
        {kMimeVideo, "video"},
        {kMimeApplication, "application"},
        {kMimeMultipart, "multipart"},
        {kMimeMessage, "message"},
        {kMimePlain, "plain"},
        {kMimeJpeg, "jpeg"},
        {kMimeOctetStream, "octet-stream"},
        {kMimeMixed, "mixed"},
        {kMimeAlternative, "alternative"},
        {kMimeDigest, "digest"},
        {kMimeParallel, "parallel"},
        {kMimeRfc822, "rfc822"},
        {kMimePartial, "partial"},
        // RFC 2045 section 6.1: the transfer encodings.
        {kMime7Bit, "7bit"},
        {kMime8Bit, "8bit"},
        {kMimeBinary, "binary"},
        {kMimeQuotedPrintable, "quoted-printable"},
        {kMimeBase64, "base64"},
        // RFC 2183: the dispositions.
        {kMimeInline, "inline"},
        {kMimeAttachment, "attachment"},
        // RFC 2387, RFC 1847, RFC 6522, RFC 3464, RFC 8098: related and signed multiparts, reports.
        {kMimeRelated, "related"},
        {kMimeSigned, "signed"},
        {kMimeReport, "report"},
        {kMimeDeliveryStatus, "delivery-status"},
        {kMimeDispositionNotification, "disposition-notification"},
        // RFC 2854 (text/html), RFC 5545 (text/calendar), RFC 6350 (text/vcard), RFC 8551
        // (application/pkcs7-mime), RFC 7303 (application/xml), RFC 8118 (application/pdf), RFC 2083
        // (image/png); image/gif and application/ms-tnef as IANA's registry lists them.
        {kMimeHtml, "html"},
        {kMimeCalendar, "calendar"},
        {kMimeVcard, "vcard"},
        {kMimePkcs7Mime, "pkcs7-mime"},
        {kMimeXml, "xml"},
        {kMimePdf, "pdf"},
        {kMimePng, "png"},
        {kMimeGif, "gif"},
        {kMimeMsTnef, "ms-tnef"},
    };
    for (const auto& t : tokens) {
        ASSERT_NE(MimeKeywordName(t.id), nullptr) << t.token;
        EXPECT_STREQ(MimeKeywordName(t.id), t.token) << t.id;
    }
    // The unregistered forms that older writers use are the registered names with "x-" before them.
    EXPECT_EQ(std::string(MimeKeywordName(kMimeXPkcs7Mime)),
              std::string("x-") + MimeKeywordName(kMimePkcs7Mime));
    EXPECT_EQ(std::string(MimeKeywordName(kMimeXVcard)), std::string("x-") + MimeKeywordName(kMimeVcard));
}

// Each type and subtype constant that together name a media type, and each subtype spelt as a
// file-name extension, against Python's own mimetypes table.
TEST(MimeKeywordsTest, MediaTypesAndFileNameSpellingsAsPythonKnowsThem) {
    const struct {
        int type;
        int subtype;
    } mediaTypes[] = {
        {kMimeText, kMimePlain},      {kMimeText, kMimeHtml},       {kMimeText, kMimeXml},
        {kMimeText, kMimeXVcard},     {kMimeImage, kMimeJpeg},      {kMimeImage, kMimeGif},
        {kMimeImage, kMimePng},       {kMimeImage, kMimeBmp},       {kMimeApplication, kMimeOctetStream},
        {kMimeApplication, kMimePdf}, {kMimeApplication, kMimeXml}, {kMimeApplication, kMimePkcs7Mime},
        {kMimeMessage, kMimeRfc822},
    };
    // Subtypes named after the file-name extension of their kind of media.
    const struct {
        int type;
        int subtype;
    } extensions[] = {
        {kMimeImage, kMimeBmp}, {kMimeAudio, kMimeWav}, {kMimeAudio, kMimeMp3},
        {kMimeVideo, kMimeAvi}, {kMimeVideo, kMimeMpg},
    };
    // Spellings that find the keyword of the subtype Python gives their file names.
    const char* aliases[] = {"jpg"};
    std::string requests;
    for (const auto& m : mediaTypes) {
        requests +=
            std::string("mediatype ") + MimeKeywordName(m.type) + "/" + MimeKeywordName(m.subtype) + "\n";
    }
    for (const auto& e : extensions) {
        requests += std::string("mimetype ") + MimeKeywordName(e.subtype) + "\n";
    }
    for (const char* alias : aliases) {
        requests += std::string("mimetype ") + alias + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAIL_PEER, requests);
    ASSERT_EQ(answers.size(), std::size(mediaTypes) + std::size(extensions) + std::size(aliases));
    std::size_t k = 0;
    for (const auto& m : mediaTypes) {
        EXPECT_EQ(answers[k++], "known") << MimeKeywordName(m.type) << "/" << MimeKeywordName(m.subtype);
    }
    for (const auto& e : extensions) {
        const std::string& answer = answers[k++];
        EXPECT_EQ(answer.substr(0, answer.find('/')), MimeKeywordName(e.type)) << MimeKeywordName(e.subtype);
    }
    for (const char* alias : aliases) {
        const std::string& answer = answers[k++];
        ASSERT_NE(answer.find('/'), std::string::npos) << alias << ": " << answer;
        EXPECT_EQ(MimeKeywordId(alias), MimeKeywordId(answer.substr(answer.find('/') + 1).c_str())) << alias;
    }
}

// Whatever the table holds: 0, 1 and every number outside it have no text; each text is a
// lower-case MIME token of one number only, found again from itself in either case.
TEST(MimeKeywordsTest, EveryTextIsAUniqueTokenThatFindsItsNumberInAnyCase) {
    EXPECT_EQ(MimeKeywordName(kMimeNotSet), nullptr);
    EXPECT_EQ(MimeKeywordName(kMimeOther), nullptr);
    for (int id : {kMimeKeywordCount, 255, 1000, -1, -kMimeKeywordCount}) {
        EXPECT_EQ(MimeKeywordName(id), nullptr) << id;
    }
    std::set<std::string> seen;
    for (int id = kMimeText; id < kMimeKeywordCount; ++id) {
        ASSERT_NE(MimeKeywordName(id), nullptr) << id;
        std::string text = MimeKeywordName(id);
        SCOPED_TRACE(text);
        EXPECT_TRUE(IsMimeToken(text));
        EXPECT_EQ(text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
        EXPECT_TRUE(seen.insert(text).second);
        // Parsed parts keep these two as texts.
        const int expected = id == kMimeReport || id == kMimeDispositionNotification ? kMimeOther : id;
        EXPECT_EQ(MimeKeywordId(text.c_str()), expected);
        for (char& c : text) {
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        EXPECT_EQ(MimeKeywordId(text.c_str()), expected);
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
