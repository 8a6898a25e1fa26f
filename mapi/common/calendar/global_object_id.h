// Outlook's GlobalObjectId, which names a meeting across mailboxes, and its mapping to and from
// iCalendar UIDs. A UID that did not come from Outlook travels inside the identifier's data
// behind the letter "G"; a UID the server made ("56594E554944-<seconds in hex>-<text>") behind
// "X", with its seconds as the creation time; an identifier of Outlook's own travels as its
// upper-case hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvan {

struct GlobalObjectId {
    std::array<std::uint8_t, 16> classId{};
    std::uint16_t year = 0;  // high byte × 256 + low byte, as the format stores it
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint64_t creationTime = 0;  // FILETIME
    std::array<std::uint8_t, 8> reserved{};
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> trailing;  // bytes that followed the data when it was read
};

// The class identifier every GlobalObjectId begins with.
extern const std::array<std::uint8_t, 16> kGlobalObjectIdClass;

// Reads the format; each field only when it fits (missing ones stay 0; the data only when all
// of it is there), bytes after the data as trailing bytes. Null for null bytes.
std::unique_ptr<GlobalObjectId> ParseGlobalObjectId(const std::uint8_t* bytes, std::size_t size);
// The format followed by the trailing bytes; the data size written is the data's. Nothing when
// it would pass the writer's bound.
std::optional<std::vector<std::uint8_t>> WriteGlobalObjectId(const GlobalObjectId& value);

// The identifier for a UID: the server's "X" form or Outlook's hex form only when that form
// gives back exactly this UID, else the "G" form. Null for a null UID.
std::unique_ptr<GlobalObjectId> UidToGlobalObjectId(const char* uid);
// The UID of an identifier: the "X" and "G" forms for data of 1 to 1023 bytes that begins with
// the letter, else the upper-case hex of the whole written value.
std::string GlobalObjectIdToUid(const GlobalObjectId& value);
// The same into a caller's buffer (cut to fit and terminated); the length of the whole UID.
std::size_t GlobalObjectIdToUid(const GlobalObjectId& value, char* buffer, std::size_t size);

// Diagnostic texts of binary data: 2 × count upper-case hex digits (empty for no bytes);
// labelled "cb: %d lpb: %s", or "cb: 0 lpb: NULL" for no bytes.
std::u16string BytesToHexW(const std::uint8_t* bytes, std::size_t count);
std::u16string BinaryToText(std::size_t count, const std::uint8_t* bytes, bool labelled);
// "\r\nUnparsed data size = 0x%1!08X!\r\n" and the labelled bytes; empty for no bytes.
std::u16string UnparsedDataText(std::size_t size, const std::uint8_t* bytes);

}  // namespace sorvan
