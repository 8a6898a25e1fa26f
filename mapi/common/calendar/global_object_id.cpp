/*
 * Converts meeting identifiers between their binary layout and the text UID of a calendar item,
 * and renders raw bytes as hex text. A UID is tried as the server's form, then as a hex dump of
 * the whole structure, and otherwise is carried verbatim behind a letter in the data. Reading and
 * writing a UID depend on each other: the first two forms are accepted only if writing the parsed
 * value gives the same text again, so a change to either direction also changes which UIDs are
 * recognised.
 */
#include "mapi/common/calendar/global_object_id.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/base/text/text_checks.h"
#include "mapi/common/calendar/binary_cursors.h"
#include "mapi/common/format_message.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {

const std::array<std::uint8_t, 16> kGlobalObjectIdClass = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                                           0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};

namespace {

constexpr std::string_view kServerUidPrefix = "56594E554944-";
// The bytes of kGlobalObjectIdClass in upper-case hex; the two must stay in step, or HexForm stops
// recognising what WriteGlobalObjectId produces.
constexpr std::string_view kClassHex = "040000008200E00074C5B7101A82E008";
// The most bytes a hex-form UID is read into, and the largest data the letter forms carry.
constexpr std::size_t kMostHexBytes = 1024;
// Counts the letter and the closing NUL too, which leaves 1021 characters of text.
constexpr std::size_t kMostLetterData = 1023;

// Builds data as letter, text, NUL: 'G' with "abc" becomes 47 61 62 63 00.
std::unique_ptr<GlobalObjectId> LetterForm(char letter, std::string_view text, std::uint64_t creationTime) {
    auto value = std::make_unique<GlobalObjectId>();
    value->classId = kGlobalObjectIdClass;
    value->creationTime = creationTime;
    value->data.reserve(text.size() + 2);
    value->data.push_back(static_cast<std::uint8_t>(letter));
    value->data.insert(value->data.end(), text.begin(), text.end());
    value->data.push_back(0);
    return value;
}

// The data after the letter, up to its first NUL.
std::string LetterText(const GlobalObjectId& value) {
    // Skips the letter, so data must not be empty; the caller checks that. The scan also stops at
    // the end of data that has no NUL.
    const auto begin = value.data.begin() + 1;
    auto end = begin;
    while (end != value.data.end() && *end != 0) {
        ++end;
    }
    return std::string(begin, end);
}

// The server's form: "56594E554944-", hex seconds, "-", text.
std::unique_ptr<GlobalObjectId> ServerForm(std::string_view uid) {
    if (uid.substr(0, kServerUidPrefix.size()) != kServerUidPrefix) {
        return nullptr;
    }
    std::uint64_t seconds = 0;
    std::size_t at = kServerUidPrefix.size();
    for (; at < uid.size(); ++at) {
        const std::uint8_t digit = HexDigitValue(uid[at]);
        if (digit > 15) {
            break;
        }
        // Checked before the shift: a value above 0x0FFFFFFFFFFFFFFF would lose its top digit when
        // multiplied by 16. Leading zeros never trip this.
        if (seconds > (UINT64_MAX >> 4)) {
            return nullptr;
        }
        seconds = seconds * 16 + digit;
    }
    // An empty number passes here as 0, but it is written back with at least six digits, so the
    // caller's comparison turns it down.
    if (at >= uid.size() || uid[at] != '-' || seconds > static_cast<std::uint64_t>(INT64_MAX)) {
        return nullptr;
    }
    FILETIME time{};
    UnixTimeToFileTime(static_cast<std::int64_t>(seconds), &time);
    // The dash is at a valid index, so at + 1 is at most the length and substr cannot throw, even
    // with no text after the dash.
    return LetterForm('X', uid.substr(at + 1), FileTimeTicks(time));
}

// Outlook's own identifiers written as hex.
std::unique_ptr<GlobalObjectId> HexForm(std::string_view uid) {
    if (uid.substr(0, kClassHex.size()) != kClassHex || uid.size() / 2 > kMostHexBytes) {
        return nullptr;
    }
    // The conversion needs a NUL-terminated, writable string, which a string_view does not
    // promise.
    std::string text(uid);
    std::vector<std::uint8_t> bytes(kMostHexBytes);
    if (ScBinFromHexBounded(text.data(), bytes.data(), static_cast<ULONG>(bytes.size())) != S_OK) {
        return nullptr;
    }
    return ParseGlobalObjectId(bytes.data(), uid.size() / 2);
}

}  // namespace

// Returns null only for null input. Short input still gives a value holding the fields read before
// the bytes ran out, so a non-null result does not prove a complete identifier.
std::unique_ptr<GlobalObjectId> ParseGlobalObjectId(const std::uint8_t* bytes, std::size_t size) {
    if (bytes == nullptr) {
        return nullptr;
    }
    auto value = std::make_unique<GlobalObjectId>();
    BinaryReader reader(bytes, size);
    std::uint8_t high = 0;
    std::uint8_t low = 0;
    std::uint32_t dataSize = 0;
    // The reads follow the stored order and stop at the first failure; WriteGlobalObjectId must
    // keep the same order.
    if (!reader.ReadBytes(value->classId.size(), value->classId.data()) || !reader.Read8(&high) ||
        !reader.Read8(&low) || !reader.Read8(&value->month) || !reader.Read8(&value->day) ||
        !reader.Read64(&value->creationTime) ||
        !reader.ReadBytes(value->reserved.size(), value->reserved.data()) || !reader.Read32(&dataSize)) {
        value->year = static_cast<std::uint16_t>(high * 256 + low);
        return value;
    }
    // The year is stored high byte first: 07 E8 is 7 * 256 + 232 = 2024.
    value->year = static_cast<std::uint16_t>(high * 256 + low);
    // Bytes beyond the declared data size are kept, so that writing the value reproduces them.
    if (reader.ReadBytes(dataSize, &value->data)) {
        reader.ReadBytes(reader.Remaining(), &value->trailing);
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> WriteGlobalObjectId(const GlobalObjectId& value) {
    BinaryWriter writer;
    writer.WriteBytes(value.classId.data(), value.classId.size());
    writer.Write8(static_cast<std::uint8_t>(value.year >> 8));
    writer.Write8(static_cast<std::uint8_t>(value.year & 0xFF));
    writer.Write8(value.month);
    writer.Write8(value.day);
    writer.Write64(value.creationTime);
    writer.WriteBytes(value.reserved.data(), value.reserved.size());
    // The length field has 32 bits, so larger data cannot be described and is refused.
    if (value.data.size() > UINT32_MAX) {
        return std::nullopt;
    }
    writer.Write32(static_cast<std::uint32_t>(value.data.size()));
    writer.WriteBytes(value.data.data(), value.data.size());
    writer.WriteBytes(value.trailing.data(), value.trailing.size());
    if (writer.Failed()) {
        return std::nullopt;
    }
    return writer.Detach();
}

// The first data byte picks the form. 'X' at 1704067200 seconds with text "abc" gives
// "56594E554944-0065920080-abc"; 'G' gives its text alone; anything else, or data over the limit,
// becomes hex of the whole structure. An empty string is returned if that cannot be written.
std::string GlobalObjectIdToUid(const GlobalObjectId& value) {
    if (!value.data.empty() && value.data.size() <= kMostLetterData) {
        if (value.data[0] == 'X') {
            FILETIME time = FileTimeOfTicks(value.creationTime);
            std::int64_t seconds = 0;
            FileTimeToUnixTime(time, &seconds);
            char number[32];
            std::snprintf(number, sizeof number, "%02X%04X", static_cast<unsigned>((seconds >> 32) & 0xFF),
                          static_cast<unsigned>(seconds & 0xFFFFFFFF));
            return std::string(kServerUidPrefix) + number + "-" + LetterText(value);
        }
        if (value.data[0] == 'G') {
            return LetterText(value);
        }
    }
    const std::optional<std::vector<std::uint8_t>> bytes = WriteGlobalObjectId(value);
    if (!bytes) {
        return std::string();
    }
    // One extra character for the NUL that HexFromBin appends, removed again below.
    std::string hex(bytes->size() * 2 + 1, '\0');
    HexFromBin(const_cast<LPBYTE>(bytes->data()), static_cast<int>(bytes->size()), hex.data());
    hex.pop_back();
    return hex;
}

// Returns the full length without the NUL, whatever fitted: "abcdef" into 4 bytes stores "abc" and
// returns 6. A result of size or more therefore means truncation, and a null buffer just measures.
std::size_t GlobalObjectIdToUid(const GlobalObjectId& value, char* buffer, std::size_t size) {
    const std::string uid = GlobalObjectIdToUid(value);
    if (buffer != nullptr && size > 0) {
        const std::size_t kept = uid.size() < size ? uid.size() : size - 1;
        std::memcpy(buffer, uid.data(), kept);
        buffer[kept] = 0;
    }
    return uid.size();
}

std::unique_ptr<GlobalObjectId> UidToGlobalObjectId(const char* uid) {
    if (uid == nullptr) {
        return nullptr;
    }
    const std::string_view text(uid);
    // A form is taken only when it writes back as this very UID: other spellings of a server
    // number, or hex that writes back differently, would come back changed and split a meeting.
    if (std::unique_ptr<GlobalObjectId> value = ServerForm(text);
        value && GlobalObjectIdToUid(*value) == text) {
        return value;
    }
    if (std::unique_ptr<GlobalObjectId> value = HexForm(text); value && GlobalObjectIdToUid(*value) == text) {
        return value;
    }
    // The fallback takes any text. Its creation time is fixed at the Unix epoch, so the same UID
    // yields identical bytes on every import.
    return LetterForm('G', text, [] {
        FILETIME epoch{};
        UnixTimeToFileTime(0, &epoch);
        return FileTimeTicks(epoch);
    }());
}

// High nibble first, two digits per byte; null bytes give an empty string whatever the count.
std::u16string BytesToHexW(const std::uint8_t* bytes, std::size_t count) {
    std::u16string hex;
    for (std::size_t i = 0; bytes != nullptr && i < count; ++i) {
        hex.push_back(static_cast<char16_t>(kUpperHexDigits[bytes[i] >> 4]));
        hex.push_back(static_cast<char16_t>(kUpperHexDigits[bytes[i] & 0xF]));
    }
    return hex;
}

// Labelled, the bytes 01 AB read "cb: 2 lpb: 01AB"; unlabelled, just "01AB".
std::u16string BinaryToText(std::size_t count, const std::uint8_t* bytes, bool labelled) {
    if (!labelled) {
        return BytesToHexW(bytes, count);
    }
    if (bytes == nullptr || count == 0) {
        return u"cb: 0 lpb: NULL";
    }
    std::u16string text = u"cb: ";
    for (const char c : std::to_string(count)) {
        text.push_back(static_cast<char16_t>(c));
    }
    return text + u" lpb: " + BytesToHexW(bytes, count);
}

// Gives nothing when no bytes are left over, so callers can append the result unconditionally. Two
// bytes are announced as 0x00000002, followed by the labelled dump.
std::u16string UnparsedDataText(std::size_t size, const std::uint8_t* bytes) {
    if (bytes == nullptr || size == 0) {
        return std::u16string();
    }
    std::u16string text;
    FormatMessageString(&text, u"\r\nUnparsed data size = 0x%1!08X!\r\n", {static_cast<std::uint32_t>(size)});
    return text + BinaryToText(size, bytes, true);
}

}  // namespace sorvan
