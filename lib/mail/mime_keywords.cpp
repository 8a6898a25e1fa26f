/*
 * Translates between MIME keyword texts and the numbers they are stored as, and supplies the type
 * and subtype of a part that states none. One table indexed by number serves both directions: a
 * name is a direct read, while a text is found by a linear search that tries the table first and
 * the few other spellings after it. Nothing here changes at run time.
 */
#include "lib/mail/mime_keywords.h"

#include <string_view>

#include "lib/base/text/ascii_case.h"

namespace sorvan {

namespace {

// The position is the number, so the order has to match MimeKeyword exactly. A list shorter than
// kMimeKeywordCount would still compile and leave nulls at the end, which MimeKeywordId would then
// pass to the comparison.
constexpr const char* kKeywordNames[kMimeKeywordCount] = {
    nullptr,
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
    "pdf",
};

struct Spelling {
    const char* text;
    std::uint8_t id;
};

// Other spellings met in mail for the same keyword.
constexpr Spelling kOtherSpellings[] = {{"jpg", kMimeJpeg}, {"pjpeg", kMimeJpeg}, {"x-png", kMimePng}};

bool IsDigestParent(std::uint8_t parentType, std::uint8_t parentSubtype) {
    return parentType == kMimeMultipart && parentSubtype == kMimeDigest;
}

}  // namespace

const char* MimeKeywordName(int id) {
    // The cast lets one comparison cover both ends: -1 becomes 4294967295 and fails like any
    // number from 47 up.
    if (static_cast<unsigned>(id) >= static_cast<unsigned>(kMimeKeywordCount)) {
        return nullptr;
    }
    return kKeywordNames[id];
}

int MimeKeywordId(const char* text) {
    if (text == nullptr) {
        return kMimeNotSet;
    }
    const std::string_view wanted(text);
    for (int id = kMimeText; id < kMimeKeywordCount; ++id) {
        // Parsed parts keep these two as texts, so they are never looked up by text.
        if (id == kMimeReport || id == kMimeDispositionNotification) {
            continue;
        }
        if (AsciiEqualIgnoreCase(wanted, kKeywordNames[id])) {
            return id;
        }
    }
    for (const Spelling& spelling : kOtherSpellings) {
        if (AsciiEqualIgnoreCase(wanted, spelling.text)) {
            return spelling.id;
        }
    }
    return kMimeOther;
}

std::uint8_t EffectiveMimeType(std::uint8_t type, std::uint8_t parentType, std::uint8_t parentSubtype) {
    if (type != kMimeNotSet) {
        return type;
    }
    return IsDigestParent(parentType, parentSubtype) ? kMimeMessage : kMimeText;
}

std::uint8_t EffectiveMimeSubtype(std::uint8_t subtype, std::uint8_t parentType, std::uint8_t parentSubtype) {
    if (subtype != kMimeNotSet) {
        return subtype;
    }
    return IsDigestParent(parentType, parentSubtype) ? kMimeRfc822 : kMimePlain;
}

}  // namespace sorvan
