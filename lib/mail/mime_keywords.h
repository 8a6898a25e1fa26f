// The numbers by which MIME media types, subtypes, transfer encodings, dispositions and report
// types are stored: a part, a parsed part and the server back end's body-structure tree keep one
// byte instead of the text. The numbering is shared with the protocol client and the back end
// and must never change.
#pragma once

#include <cstdint>

namespace sorvan {

enum MimeKeyword : std::uint8_t {
    kMimeNotSet = 0,  // no keyword
    kMimeOther = 1,   // a text outside the table, which the owner keeps itself
    kMimeText = 2,
    kMimeImage = 3,
    kMimeAudio = 4,
    kMimeVideo = 5,
    kMimeApplication = 6,
    kMimeMultipart = 7,
    kMimeMessage = 8,
    kMimePlain = 9,
    kMimeHtml = 10,
    kMimeJpeg = 11,
    kMimeGif = 12,
    kMimeBmp = 13,
    kMimePng = 14,
    kMimeWav = 15,
    kMimeMp3 = 16,
    kMimeAvi = 17,
    kMimeMpg = 18,
    kMimeOctetStream = 19,
    kMimeMsTnef = 20,
    kMimePkcs7Mime = 21,
    kMimeXPkcs7Mime = 22,
    kMimeMixed = 23,
    kMimeAlternative = 24,
    kMimeRelated = 25,
    kMimeDigest = 26,
    kMimeParallel = 27,
    kMimeRfc822 = 28,
    kMimePartial = 29,
    kMimeSigned = 30,
    kMimeCalendar = 31,
    kMimeVcard = 32,
    kMime7Bit = 33,
    kMime8Bit = 34,
    kMimeBase64 = 35,
    kMimeQuotedPrintable = 36,
    kMimeBinary = 37,
    kMimePrologue = 38,
    kMimeInline = 39,
    kMimeAttachment = 40,
    kMimeReport = 41,
    kMimeDispositionNotification = 42,
    kMimeXVcard = 43,
    kMimeXml = 44,
    kMimeDeliveryStatus = 45,
    kMimePdf = 46,
};

inline constexpr int kMimeKeywordCount = 47;

// The text of a keyword, or null for 0, 1 and every number outside the table (a negative one
// included).
const char* MimeKeywordName(int id);

// The keyword of a text, compared without regard to the case of ASCII letters: 0 for null, 1 for
// a text the table does not hold. "jpg" and "pjpeg" also give 11 and "x-png" 14. "report" and
// "disposition-notification" give 1: parsed parts keep those two as texts.
int MimeKeywordId(const char* text);

// The type and subtype a part counts as when its own are not set: "message/rfc822" inside a
// multipart/digest, "text/plain" everywhere else. Set values are returned as they are.
std::uint8_t EffectiveMimeType(std::uint8_t type, std::uint8_t parentType, std::uint8_t parentSubtype);
std::uint8_t EffectiveMimeSubtype(std::uint8_t subtype, std::uint8_t parentType, std::uint8_t parentSubtype);

}  // namespace sorvan
