/*
 * Turns MAPI property values and restriction trees into readable text, and names the files such
 * values are shown under. RenderPropertyValue is the centre: it reduces a multi-valued property to
 * one element, then writes a dump chosen by the type, or hands back the raw bytes of strings and
 * binaries, in a stream the caller must release. RenderPropertyLines splits that stream into
 * lines, and the restriction writer uses those lines for the values inside its nodes while it
 * walks the tree recursively. Flag and identifier decoders from other modules supply the names,
 * and an optional context describes entry identifiers. The functions keep no state between calls.
 */
#include "mapi/runtime/property_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream_print.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/time/date_time.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/runtime/known_properties.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/error.h"
#include "platform/win32/time_zone.h"

namespace sorvan {

namespace {

// Drops the instance bit but keeps MV_FLAG, so a type masked with it can still be compared with
// the PT_MV_ constants.
constexpr ULONG kTypeMask = 0xFFFF & ~MV_INSTANCE;
// Tested against the 16-bit flags of a one-off identifier: when set, its three strings are
// UTF-16LE, otherwise they are 8-bit.
constexpr ULONG kOneOffUnicode = 0x8000;
// A block of exactly this many bytes is laid out by WriteSystemEntryId, which reads up to byte 35
// without a size check of its own.
constexpr std::size_t kIdentifierSize = 36;
// Indexed by SYSTEMTIME's day of week, where 0 is Sunday. The month table starts at 0 while
// SYSTEMTIME counts months from 1, so its users subtract one.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both multi-value bits are masked off first, so 0x1003 gives "long" just as 0x0003 does;
// PropertyFileName adds the part that tells the two apart.
const char* TypeWord(ULONG type, bool binaryAsText) {
    switch (type & ~MVI_FLAG & 0xFFFF) {
        case 0x0000:
            return "unspecified";
        case 0x0001:
            return "null";
        case 0x0002:
            return "short";
        case 0x0003:
            return "long";
        case 0x0004:
            return "float";
        case 0x0005:
            return "double";
        case 0x0006:
            return "currency";
        case 0x0007:
            return "apptime";
        case 0x000A:
            return "error";
        case 0x000B:
            return "boolean";
        case 0x000D:
            return "object";
        case 0x0014:
            return "i8";
        case 0x001E:
            return "string8";
        case 0x001F:
            return "unicode";
        case 0x0040:
            return "systime";
        case 0x0048:
            return "clsid";
        case 0x0102:
            return binaryAsText ? "binary.txt" : "binary";
        case 0x0103:
            return "ptr";
        default:
            return "uknown";
    }
}

const char* PropertyName(ULONG tag) {
    const KnownProperty row = FindKnownProperty(tag);
    if (row.name != nullptr) {
        return row.name;
    }
    // Bit 31 of the tag is the top bit of the property id, so ids from 0x8000 up, the range of
    // named properties, are told apart from ids that are merely not in the table.
    return (tag & 0x80000000U) != 0 ? "NAMED" : "UNKNOWN";
}

// A memory stream holding a copy of `bytes` (with `zero`, one zero byte after them), at 0; null
// when it cannot be made.
Stream* CopyBytes(const void* bytes, std::size_t length, bool zero = false) {
    const std::size_t total = length + (zero ? 1 : 0);
    // The stream takes its lengths as signed 32-bit numbers, so the total is checked before the
    // casts below can cut it.
    if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return nullptr;
    }
    auto* copy = new MemoryStream(static_cast<std::int64_t>(total));
    const char nothing = '\0';
    // An empty copy skips the first write, so a null pointer with length 0 is accepted and gives
    // an empty stream. A short write releases the half-filled copy before null is returned.
    if ((length > 0 &&
         copy->WriteFully(bytes, static_cast<std::int32_t>(length)) != static_cast<std::int32_t>(length)) ||
        (zero && copy->WriteFully(&nothing, 1) != 1)) {
        ReleaseStream(copy);
        return nullptr;
    }
    (void)copy->Seek(0, kSeekBegin);
    // The caller owns the stream and ends it with ReleaseStream.
    return copy;
}

// Built byte by byte, so neither the alignment of the block nor the byte order of the host
// matters. Four readable bytes are required.
std::uint32_t Little32(const BYTE* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The bytes 34 12 give 0x1234.
std::uint16_t Little16(const BYTE* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// The first three fields are stored little-endian and the last eight bytes in plain order, so the
// fields need decoding while the rest is copied. Sixteen bytes must be readable.
GUID GuidAt(const BYTE* bytes) {
    GUID guid{};
    guid.Data1 = Little32(bytes);
    guid.Data2 = Little16(bytes + 4);
    guid.Data3 = Little16(bytes + 6);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

// Leaves the line open; the caller ends it.
void WriteGuidFields(Stream& out, const GUID& guid) {
    StreamPrintf(out, "%08X %04X %04X %02X %02X %02X %02X %02X %02X %02X %02X",
                 static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                 static_cast<unsigned>(guid.Data3), static_cast<unsigned>(guid.Data4[0]),
                 static_cast<unsigned>(guid.Data4[1]), static_cast<unsigned>(guid.Data4[2]),
                 static_cast<unsigned>(guid.Data4[3]), static_cast<unsigned>(guid.Data4[4]),
                 static_cast<unsigned>(guid.Data4[5]), static_cast<unsigned>(guid.Data4[6]),
                 static_cast<unsigned>(guid.Data4[7]));
}

// "ABFlags" of bytes 0-3 and "GUID" of bytes 4-19, as both identifier blocks write them.
void WriteFlagsLine(Stream& out, const BYTE* bytes) {
    char text[kFlagTextBufferSize];
    // The decoder takes a span of exactly four bytes, so they are copied into an array of that
    // size. The caller must have made sure that four bytes exist.
    const std::uint8_t flags[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
    StreamPrintLine(out, "  %-8s: %02X %02X %02X %02X (%s)", "ABFlags", static_cast<unsigned>(bytes[0]),
                    static_cast<unsigned>(bytes[1]), static_cast<unsigned>(bytes[2]),
                    static_cast<unsigned>(bytes[3]),
                    EntryIdFlagsText(std::span<const std::uint8_t, 4>(flags), text, sizeof text));
}

// Reads bytes 4 to 19, so the block must hold at least 20. The name is returned as well as printed
// because WriteOtherEntryId decides by it whether a one-off body follows.
const char* WriteGuidLine(Stream& out, const BYTE* bytes) {
    const GUID guid = GuidAt(bytes + 4);
    const char* name = InterfaceIdName(&guid);
    StreamPrintf(out, "  %-8s: %02X", "GUID", static_cast<unsigned>(bytes[4]));
    for (int i = 5; i < 20; ++i) {
        StreamPrintf(out, " %02X", static_cast<unsigned>(bytes[i]));
    }
    StreamPrintLine(out, " (%s)", name);
    return name;
}

// Writes the raw count of 100-nanosecond units and, if it converts to a calendar date, a second
// line with it. A value of 0 gives "Mon, 1 Jan 1601 00:00:00.000".
void WriteFileTimeLines(Stream& out, ULONGLONG value) {
    const auto high = static_cast<unsigned>(value >> 32);
    const auto low = static_cast<unsigned>(value & 0xFFFFFFFFU);
    StreamPrintLine(out, "FileTime : %I64u / %08X%08X", value, high, low);
    FILETIME time{low, high};
    SYSTEMTIME system{};
    // The weekday and month index the name tables below, so they are range-checked even after a
    // successful conversion; if a check fails, the SysTime line is left out.
    if (FileTimeToSystemTime(&time, &system) && system.wDayOfWeek < 7 && system.wMonth >= 1 &&
        system.wMonth <= 12) {
        StreamPrintLine(out, "SysTime  : %s, %d %s %d %02d:%02d:%02d.%03d", kWeekdays[system.wDayOfWeek],
                        static_cast<int>(system.wDay), kMonths[system.wMonth - 1],
                        static_cast<int>(system.wYear), static_cast<int>(system.wHour),
                        static_cast<int>(system.wMinute), static_cast<int>(system.wSecond),
                        static_cast<int>(system.wMilliseconds));
    }
}

// Writes the number with its bit pattern, then the same moment as a file time. The value counts
// days from 30 December 1899: 1.5 becomes 1296000000000 units and shows as "Sun, 31 Dec 1899
// 12:00:00.000".
void WriteAppTimeLines(Stream& out, double value) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    // The low half of the bits comes first, so 1.0 is shown as 000000003FF00000.
    // WriteFileTimeLines and the 64-bit integer dump put the high half first.
    StreamPrintLine(out, "AppTime  : %g / %08X%08X", value, static_cast<unsigned>(raw & 0xFFFFFFFFU),
                    static_cast<unsigned>(raw >> 32));
    // The third member is the day of the week, which the conversion to a file time ignores; the 30
    // after it is the day of the month.
    SYSTEMTIME base{1899, 12, 0, 30, 0, 0, 0, 0};
    FILETIME start{};
    if (!SystemTimeToFileTime(&base, &start)) {
        return;
    }
    // Days as 100-nanosecond units; a count the unsigned 64 bits cannot hold (negative, not a
    // number, too large) has no file time.
    const double units = value * 24.0 * 3600.0 * 10000000.0;
    // Written as a negated comparison because a NaN fails every comparison, and so it is caught
    // here with the negative numbers. The upper bound is 2 to the 64th.
    if (!(units >= 0.0) || units >= 18446744073709551616.0) {
        return;
    }
    constexpr double kHalf = 9223372036854775808.0;
    std::uint64_t count = 0;
    // A count of 2^63 or more is converted with 2^63 taken off and added back as an integer, so
    // the conversion from double stays below 2^63.
    if (units >= kHalf) {
        count = static_cast<std::uint64_t>(units - kHalf) + (std::uint64_t{1} << 63);
    } else {
        count = static_cast<std::uint64_t>(units);
    }
    const std::uint64_t first = static_cast<std::uint64_t>(start.dwHighDateTime) << 32 | start.dwLowDateTime;
    WriteFileTimeLines(out, first + count);
}

}  // namespace

// Shows the moment in local time, followed by the zone offset as signed hours and two-digit
// minutes.
void WriteLastSyncDate(Stream& out, std::int64_t seconds) {
    const DateTime local = DateTime::FromTime(seconds);
    const int offset = local.zoneMinutes;
    const int hours = offset / 60;
    // Integer division cuts toward zero, so the remainder of a negative offset is negative too and
    // has to be turned round: -210 gives hours -3 and minutes 30, shown as -0330, and 330 gives
    // +0530.
    const int minutes = offset < 0 ? -(offset % 60) : offset % 60;
    StreamPrintLine(out, "%-22s: %s, %d.%02d.%04d %02d:%02d:%02d %+03d%02d", "LastSyncDate",
                    kWeekdays[local.weekday < 7 ? local.weekday : 0], static_cast<int>(local.day),
                    static_cast<int>(local.month) + 1, local.year + 1900, static_cast<int>(local.hour),
                    static_cast<int>(local.minute), static_cast<int>(local.second), hours, minutes);
}

namespace {

using LongDecoder = const char* (*)(std::uint32_t, char*, std::size_t);

// Fits ErrorCodeName to the decoder shape; the buffer is not needed, as the name comes back
// directly.
const char* SpoolerStatusText(std::uint32_t value, char*, std::size_t) {
    return ErrorCodeName(static_cast<HRESULT>(value));
}
// Fixes SyncTypeText's extra argument to false so that it fits the decoder shape.
const char* ShortSyncTypeText(std::uint32_t value, char* buffer, std::size_t size) {
    return SyncTypeText(value, false, buffer, size);
}

// One long property whose value gets a second, named line in WriteLongLines.
struct DecodedLong {
    ULONG tag;
    const char* label;
    LongDecoder decode;
};
// Matched on the whole tag, type included, so the same id with another type is not decoded.
// WriteMaskText has a list of its own: an entry added here does not make the masks of restrictions
// readable.
constexpr DecodedLong kDecodedLongs[] = {
    {0x0C150003, "RecipientType", RecipientTypeText},
    {0x0E070003, "MessageFlags", MessageFlagsText},
    {0x0E100003, "SpoolerStatus", SpoolerStatusText},
    {0x0E140003, "SubmitFlags", SubmitFlagsText},
    {0x0FF40003, "Access", MapiAccessFlagsText},
    {0x0FF70003, "AccessLevel", AccessLevelText},
    {0x0FFE0003, "ObjectType", MapiObjectTypeText},
    {0x10900003, "FlagStatus", FlagStatusText},
    {0x10970003, "ItemTmpFlags", ItemTmpFlagsText},
    {0x32E60003, "RemoteAccess", MapiAccessFlagsText},
    {0x32E90003, "OfflineActions", OfflineActionsText},
    {0x32FB0003, "FolderSyncType", ShortSyncTypeText},
    {0x340D0003, "StoreSupport", StoreSupportMaskText},
    {0x340E0003, "StoreState", StoreStateText},
    {0x340F0003, "StoreUnicodeMask", StoreSupportMaskText},
    {0x36010003, "FolderType", FolderTypeText},
    {0x37050003, "AttachMethod", AttachMethodText},
    {0x37140003, "AttachFlags", AttachFlagsText},
    {0x39000003, "DisplayType", DisplayTypeText},
    {0x5FFD0003, "RcptFlags", RecipientFlagsText},
    {0x5FFF0003, "RcptTrackStatus", TrackStatusText},
};

// UTF-16LE units read from `bytes` up to a zero unit or the end (an odd last byte is dropped),
// converted to US-ASCII; false when the conversion fails.
bool AsciiOfUtf16(const BYTE* bytes, std::size_t size, std::size_t* used, std::string* text) {
    // For the bytes 41 00 42 00 00 00 43 00 the text is "AB" and used is 6, the zero unit
    // included, so the caller can go on at the next string.
    std::u16string units;
    std::size_t at = 0;
    bool ended = false;
    while (at + 2 <= size) {
        const char16_t unit = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
        at += 2;
        if (unit == 0) {
            ended = true;
            break;
        }
        units.push_back(unit);
    }
    *used = ended ? at : size;
    text->clear();
    // WideCharToMultiByte treats a length of 0 as an error, so an empty string is answered here as
    // a success.
    if (units.empty()) {
        return true;
    }
    // The conversion takes and returns int lengths; the limit keeps the cast below from
    // overflowing.
    if (units.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4)) {
        return false;
    }
    const int length = static_cast<int>(units.size());
    // The first call has no output buffer and returns the number of bytes needed; the second one
    // fills a string of that size. The length is passed explicitly, so no terminator is expected
    // or written.
    const int needed = WideCharToMultiByte(20127, 0, reinterpret_cast<LPCWSTR>(units.data()), length, nullptr,
                                           0, nullptr, nullptr);
    if (needed <= 0) {
        return false;
    }
    text->resize(static_cast<std::size_t>(needed));
    const int written = WideCharToMultiByte(20127, 0, reinterpret_cast<LPCWSTR>(units.data()), length,
                                            text->data(), needed, nullptr, nullptr);
    if (written <= 0) {
        return false;
    }
    text->resize(static_cast<std::size_t>(written));
    return true;
}

// The foreign identifier's block: its flags (4 bytes and more), the GUID (more than 24 bytes)
// and, for a one-off identifier, its version, flags and three strings.
void WriteOtherEntryId(Stream& out, const BYTE* bytes, std::size_t size) {
    StreamPrintLine(out, "%-10s:", "OtherEntryID");
    if (size < 4) {
        return;
    }
    WriteFlagsLine(out, bytes);
    // Passing this test means that the GUID, the version and flags in bytes 20 to 23, and at least
    // one byte of the strings are present, so the reads below need no further checks.
    if (size <= 24) {
        return;
    }
    // The call writes the GUID line in any case; its result then ends the block for identifiers
    // that are not one-off.
    if (std::strcmp(WriteGuidLine(out, bytes), "MAPI_ONE_OFF_UID") != 0) {
        return;
    }
    const unsigned version = Little16(bytes + 20);
    const unsigned flags = Little16(bytes + 22);
    char text[kFlagTextBufferSize];
    StreamPrintLine(out, "  %-8s: %u", "Version", version);
    StreamPrintLine(out, "  %-8s: %04X (%s)", "Flags", flags, OneOffFlagsText(flags, text, sizeof text));
    const char* labels[] = {"DispName", "AddrType", "Email"};
    // Moves from string to string and stays within size, because each step is bounded by size -
    // at. Once it reaches the end, the remaining labels are written with empty values.
    std::size_t at = 24;
    for (const char* label : labels) {
        std::string value;
        if ((flags & kOneOffUnicode) != 0) {
            std::size_t used = 0;
            // Gets just the bytes left, so a string without a terminator stops at the end of the
            // block.
            if (!AsciiOfUtf16(bytes + at, size - at, &used, &value)) {
                return;  // a failed conversion drops this string and the ones after it
            }
            at += used;
        } else {
            // An 8-bit string ends at its zero byte or at the end of the block. "Bob" and its zero
            // at byte 24 give a length of 3 and move at to 28.
            const BYTE* end = static_cast<const BYTE*>(std::memchr(bytes + at, 0, size - at));
            const std::size_t length =
                end != nullptr ? static_cast<std::size_t>(end - (bytes + at)) : size - at;
            value.assign(reinterpret_cast<const char*>(bytes + at), length);
            at += end != nullptr ? length + 1 : length;
        }
        StreamPrintLine(out, "  %-8s: %s", label, value.c_str());
    }
}

// Expects exactly kIdentifierSize bytes: flags at 0, GUID at 4, version at 20, type at 21, stream
// id at 22, user id at 24, object id at 28 and parent id at 32, with the numbers little-endian.
void WriteSystemEntryId(Stream& out, const BYTE* bytes, PropertyTextContext* context) {
    // Static because ids may refer to it: without a context the names are looked up against an
    // empty set of special folders.
    static const SpecialFolderIds kNone{};
    const SpecialFolderIds& ids = context != nullptr ? context->SpecialIds() : kNone;
    char text[kFlagTextBufferSize];
    StreamPrintLine(out, "%-10s:", "VynEntryID");
    WriteFlagsLine(out, bytes);
    (void)WriteGuidLine(out, bytes);
    const unsigned type = bytes[21];
    StreamPrintLine(out, "  %-8s: %u", "Version", static_cast<unsigned>(bytes[20]));
    // The buffer text is shared by the decoders in this function, so each result has to be printed
    // before the next decoder is called.
    StreamPrintLine(out, "  %-8s: %02X (%s)", "Type", type, MapiObjectTypeText(type, text, sizeof text));
    StreamPrintLine(out, "  %-8s: %u", "StreamId", static_cast<unsigned>(Little16(bytes + 22)));
    const auto user = static_cast<std::int32_t>(Little32(bytes + 24));
    StreamPrintLine(out, "  %-8s: %08X / %u (%s)", "UserId", static_cast<unsigned>(user),
                    static_cast<unsigned>(user), PrincipalIdText(user, text, sizeof text));
    // Just the id that denotes a folder is looked up by name. Type 3 is a MAPI folder, so its own
    // id qualifies; type 5 is a message, so its parent does. The upper bits of the type are
    // ignored for this choice.
    const struct {
        const char* label;
        std::uint32_t value;
        bool named;
    } numbers[] = {{"ObjectId", Little32(bytes + 28), (type & 0xF) == 3},
                   {"ParentId", Little32(bytes + 32), (type & 0xF) == 5}};
    for (const auto& number : numbers) {
        if (number.named) {
            StreamPrintLine(out, "  %-8s: %08X / %u (%s)", number.label, number.value, number.value,
                            ResourceIdText(static_cast<std::int32_t>(number.value), ids, text, sizeof text));
        } else {
            StreamPrintLine(out, "  %-8s: %08X / %u", number.label, number.value, number.value);
        }
    }
}

// The detailed view of a binary value: a hex dump, a character dump, then whatever the size and
// the tag reveal about an identifier. tag is the property's original tag, multi-value bit
// included, and index is the element's position; both choose the special cases below.
void WriteBinaryView(Stream& out, ULONG tag, std::int32_t index, const SBinary& bin,
                     PropertyTextContext* context) {
    const BYTE* bytes = bin.lpb;
    // A null pointer counts as size 0 whatever cb says, so the loops below read nothing.
    const std::size_t size = bytes != nullptr ? bin.cb : 0;
    StreamPrintLine(out, "%-10s: %p", "Pointer", static_cast<const void*>(bytes));
    StreamPrintLine(out, "%-10s: %u", "Size", static_cast<unsigned>(size));
    StreamPrintf(out, "%-10s:", "HexView");
    for (std::size_t i = 0; i < size; ++i) {
        // A new row starts after 22 bytes, with padding as wide as the label and its colon. The
        // test for i > 0 keeps the first byte on the label's line.
        if (i > 0 && i % 22 == 0) {
            StreamPrintLine(out, "%s", "");
            StreamPrintf(out, "%-10s ", "");
        }
        StreamPrintf(out, " %02X", static_cast<unsigned>(bytes[i]));
    }
    StreamPrintLine(out, "%s", "");
    StreamPrintf(out, "%-10s: ", "AsciiView");
    for (std::size_t i = 0; i < size; ++i) {
        // A row holds 66 characters, the bytes of three hex rows.
        if (i > 0 && i % 66 == 0) {
            StreamPrintLine(out, "%s", "");
            StreamPrintf(out, "%-10s  ", "");
        }
        const char shown = bytes[i] >= 0x20 && bytes[i] <= 0x7F ? static_cast<char>(bytes[i]) : '.';
        StreamPrintf(out, "%c", shown);
    }
    StreamPrintLine(out, "%s", "");
    // Decided by size alone, whatever the tag, and before the special tags below, which return
    // early.
    if (size == kIdentifierSize) {
        WriteSystemEntryId(out, bytes, context);
    }
    // These two tags leave their description wholly to the context, even for an empty value; the
    // return keeps the general lookup below from describing them again.
    if (tag == 0x32FF0102 || tag == 0x32EA0102) {
        if (context != nullptr) {
            const bool object = tag == 0x32FF0102;
            context->DescribeRemoteEntryId(out, static_cast<ULONG>(size), bytes,
                                           object ? "RemoteObjectType" : "RemoteParentType",
                                           object ? "RemoteObjectName" : "RemoteParentName");
        }
        return;
    }
    // This tag is multi-valued and the position of an element gives its meaning: index 0 is the
    // conflicts folder and 4 is junk e-mail. A later element is reported as unknown with its
    // number.
    if (tag == 0x36D81102) {
        const char* kinds[] = {"conflicts", "sync issues", "local failures", "server failures",
                               "junk e-mail"};
        if (index >= 0 && index < 5) {
            StreamPrintLine(out, "%-22s: %s folder", "SpecialFolder", kinds[index]);
        } else {
            StreamPrintLine(out, "%-22s: unknown [#%u] folder", "SpecialFolder",
                            static_cast<unsigned>(index));
        }
        if (context != nullptr && size > 0) {
            (void)context->DescribeEntryId(out, static_cast<ULONG>(size), bytes);
        }
        return;
    }
    bool described = false;
    const bool entryIdTag = IsEntryIdTag(tag);
    // The context is asked when the tag is known to hold an entry identifier or when the size
    // suggests one. With no context or no bytes, described stays false.
    if ((size == kIdentifierSize || size == 24 || entryIdTag) && context != nullptr && size > 0) {
        described = context->DescribeEntryId(out, static_cast<ULONG>(size), bytes);
    }
    // Blocks of 36 bytes were already laid out above. Others are decoded if the context recognised
    // them or the tag vouches for them, so an unrelated 24-byte value keeps just its dumps.
    if (size != kIdentifierSize && (described || entryIdTag)) {
        WriteOtherEntryId(out, bytes, size);
    }
}

void WriteLongLines(Stream& out, ULONG tag, LONG value) {
    const auto bits = static_cast<std::uint32_t>(value);
    // The same 32 bits in three readings: -1 gives "-1 / 4294967295 / FFFFFFFF".
    StreamPrintLine(out, "%d / %u / %08X", static_cast<int>(value), bits, bits);
    for (const DecodedLong& decoded : kDecodedLongs) {
        if (decoded.tag == tag) {
            char text[kFlagTextBufferSize];
            StreamPrintLine(out, "%-22s: %s", decoded.label, decoded.decode(bits, text, sizeof text));
        }
    }
}

// Element `index` of a multi-valued value as a single value of the element type, or false when
// the value has no such element.
bool ElementOf(const SPropValue& value, std::int32_t index, SPropValue* element) {
    const ULONG type = PROP_TYPE(value.ulPropTag) & kTypeMask;
    // The id is kept and the multi-value bit cleared, so PT_MV_LONG (0x1003) becomes 0x0003 and
    // the caller's switch on single types fits the element.
    element->ulPropTag = PROP_TAG(type & ~MV_FLAG, PROP_ID(value.ulPropTag));
    const auto at = static_cast<ULONG>(index);
    // The sign is tested on the signed index, since a negative one has turned into a huge number
    // in at. A null array is refused whatever its count says.
    auto pick = [&](ULONG count, const void* array) { return index >= 0 && array != nullptr && at < count; };
    const PV& v = value.Value;
    switch (type) {
        case PT_MV_I2:
            if (!pick(v.MVi.cValues, v.MVi.lpi))
                return false;
            element->Value.i = v.MVi.lpi[at];
            return true;
        case PT_MV_LONG:
            if (!pick(v.MVl.cValues, v.MVl.lpl))
                return false;
            element->Value.l = v.MVl.lpl[at];
            return true;
        case PT_MV_R4:
            if (!pick(v.MVflt.cValues, v.MVflt.lpflt))
                return false;
            element->Value.flt = v.MVflt.lpflt[at];
            return true;
        case PT_MV_DOUBLE:
            if (!pick(v.MVdbl.cValues, v.MVdbl.lpdbl))
                return false;
            element->Value.dbl = v.MVdbl.lpdbl[at];
            return true;
        case PT_MV_CURRENCY:
            if (!pick(v.MVcur.cValues, v.MVcur.lpcur))
                return false;
            element->Value.cur = v.MVcur.lpcur[at];
            return true;
        case PT_MV_APPTIME:
            if (!pick(v.MVat.cValues, v.MVat.lpat))
                return false;
            element->Value.at = v.MVat.lpat[at];
            return true;
        case PT_MV_I8:
            if (!pick(v.MVli.cValues, v.MVli.lpli))
                return false;
            element->Value.li = v.MVli.lpli[at];
            return true;
        case PT_MV_STRING8:
            if (!pick(v.MVszA.cValues, v.MVszA.lppszA))
                return false;
            element->Value.lpszA = v.MVszA.lppszA[at];
            return true;
        case PT_MV_UNICODE:
            if (!pick(v.MVszW.cValues, v.MVszW.lppszW))
                return false;
            element->Value.lpszW = v.MVszW.lppszW[at];
            return true;
        case PT_MV_SYSTIME:
            if (!pick(v.MVft.cValues, v.MVft.lpft))
                return false;
            element->Value.ft = v.MVft.lpft[at];
            return true;
        case PT_MV_CLSID:
            if (!pick(v.MVguid.cValues, v.MVguid.lpguid))
                return false;
            // The single type holds a pointer, so the element gets the address of the array slot
            // rather than a copy.
            element->Value.lpguid = &v.MVguid.lpguid[at];
            return true;
        case PT_MV_BINARY:
            if (!pick(v.MVbin.cValues, v.MVbin.lpbin))
                return false;
            element->Value.bin = v.MVbin.lpbin[at];
            return true;
        default:
            return false;
    }
}

}  // namespace

// Puts together the property's name, its tag and a type word. Tag 0x12340003, if not in the table,
// gives "UNKNOWN.12340003.long". A multi-valued tag such as 0x12341003 ends in ".mv_long" for a
// negative index and in ".002.long" for element 2.
std::string PropertyFileName(ULONG tag, std::int32_t index, bool binaryAsText) {
    const char* name = PropertyName(tag);
    const char* word = TypeWord(PROP_TYPE(tag), binaryAsText);
    // A longer name is cut to fit, since snprintf writes no more than the buffer holds.
    char text[256];
    if ((tag & MV_FLAG) == 0) {
        std::snprintf(text, sizeof text, "%s.%08X.%s", name, static_cast<unsigned>(tag), word);
    } else if (index < 0) {
        std::snprintf(text, sizeof text, "%s.%08X.mv_%s", name, static_cast<unsigned>(tag), word);
    } else {
        std::snprintf(text, sizeof text, "%s.%08X.%03d.%s", name, static_cast<unsigned>(tag),
                      static_cast<int>(index), word);
    }
    return text;
}

// Returns a stream set to its start that the caller releases with ReleaseStream, or null if a raw
// copy could not be made. Strings and plain binaries come back as raw bytes; the other types,
// errors included, come back as text lines. index matters for multi-valued properties, and for
// those it must name an existing element.
Stream* RenderPropertyValue(const SPropValue& value, std::int32_t index, bool binaryAsText,
                            PropertyTextContext* context, bool asciiStrings) {
    // The instance bit would keep the type from matching any case below.
    const ULONG tag = value.ulPropTag & ~MV_INSTANCE;
    const ULONG type = PROP_TYPE(tag);
    auto* text = new StringStream();
    // The branches that return text end here; the raw branches release text themselves and return
    // a copy instead.
    auto done = [&]() -> Stream* {
        (void)text->Seek(0, kSeekBegin);
        return text;
    };
    // A multi-valued value renders its element as the single type does (PT_MV_LONG with the
    // elements of PR_OFFLINE_MODIFIED_PROPERTIES named).
    SPropValue single = value;
    single.ulPropTag = tag;
    // A bare MV_FLAG with no element type is let through to the switch, which reports it as
    // unspecified.
    if ((type & MV_FLAG) != 0 && type != MV_FLAG) {
        const bool known = type == PT_MV_I2 || type == PT_MV_LONG || type == PT_MV_R4 ||
                           type == PT_MV_DOUBLE || type == PT_MV_CURRENCY || type == PT_MV_APPTIME ||
                           type == PT_MV_I8 || type == PT_MV_STRING8 || type == PT_MV_UNICODE ||
                           type == PT_MV_SYSTIME || type == PT_MV_CLSID || type == PT_MV_BINARY;
        // ElementOf returns false for an unknown type and for a bad index alike, so the type is
        // tested first to give the right message.
        if (!known) {
            StreamPrintLine(*text, "UNKNOWN TYPE (propTag = %08X)", static_cast<unsigned>(tag));
            return done();
        }
        // An index of -1, as RenderPropertyLines passes, ends here for a multi-valued property.
        if (!ElementOf(value, index, &single)) {
            StreamPrintLine(*text, "INVALID INDEX (%d, propTag = %08X)", static_cast<int>(index),
                            static_cast<unsigned>(tag));
            return done();
        }
        if (type == PT_MV_LONG) {
            const auto element = static_cast<std::uint32_t>(single.Value.l);
            StreamPrintLine(*text, "%d / %u / %08X", static_cast<int>(single.Value.l), element, element);
            // The elements of this property are property tags themselves: 0x0E070003 is shown as
            // id 0x0E07 and type 0x0003.
            if (tag == 0x32EB1003) {
                StreamPrintLine(*text, "%-22s: %s", "PropertyName", PropertyName(element));
                StreamPrintLine(*text, "%-22s: 0x%04X", "PropertyId", element >> 16);
                StreamPrintLine(*text, "%-22s: 0x%04X", "PropertyType", element & 0xFFFF);
                StreamPrintLine(*text, "%-22s: 0x%08X", "PropertyTag", element);
            }
            return done();
        }
    }
    const PV& v = single.Value;
    // single now has the element's type, while tag keeps the original one; the messages and
    // WriteBinaryView rely on the original.
    switch (PROP_TYPE(single.ulPropTag)) {
        case 0x0000:
        case MV_FLAG:
            StreamPrintLine(*text, "UNSPECIFIED TYPE (propTag = %08X)", static_cast<unsigned>(tag));
            break;
        case 0x0001: {
            const auto bits = static_cast<std::uint32_t>(v.l);
            StreamPrintLine(*text, "%d / %u / %08X", static_cast<int>(v.l), bits, bits);
            break;
        }
        case 0x0002: {
            // Widened with its sign, so -1 is written as "-1 / FFFFFFFF"; the width of four in the
            // format is just a minimum.
            const std::int32_t wide = v.i;
            StreamPrintLine(*text, "%d / %04X", static_cast<int>(wide), static_cast<unsigned>(wide));
            break;
        }
        case 0x0003:
            WriteLongLines(*text, tag, v.l);
            break;
        case 0x0004: {
            std::uint32_t raw = 0;
            // Copying the bytes shows the bit pattern itself, where a cast would convert the
            // number.
            std::memcpy(&raw, &v.flt, sizeof raw);
            StreamPrintLine(*text, "%g / %08X", static_cast<double>(v.flt), raw);
            break;
        }
        case 0x0005: {
            std::uint64_t raw = 0;
            std::memcpy(&raw, &v.dbl, sizeof raw);
            StreamPrintLine(*text, "%g / %08X%08X", v.dbl, static_cast<unsigned>(raw & 0xFFFFFFFFU),
                            static_cast<unsigned>(raw >> 32));
            break;
        }
        case 0x0006:
            // The raw integer is shown. CURRENCY is scaled by 10000, so an amount of 1.5 appears
            // as 15000.
            StreamPrintLine(*text, "%I64d", static_cast<long long>(v.cur.int64));
            break;
        case 0x0007:
            WriteAppTimeLines(*text, v.at);
            break;
        case 0x000A: {
            const auto code = static_cast<std::uint32_t>(v.err);
            StreamPrintLine(*text, "%u / %08X (%s)", code, code, GetErrorName(v.err));
            break;
        }
        case 0x000B:
            StreamPrintLine(*text, "%u / %04X / %s", static_cast<unsigned>(v.b), static_cast<unsigned>(v.b),
                            v.b != 0 ? "TRUE" : "FALSE");
            break;
        case 0x000D:
            StreamPrintLine(*text, "%08X", static_cast<unsigned>(v.l));
            break;
        case 0x0014: {
            const auto raw = static_cast<std::uint64_t>(v.li.QuadPart);
            StreamPrintLine(*text, "%I64d / %08X%08X", static_cast<long long>(v.li.QuadPart),
                            static_cast<unsigned>(raw >> 32), static_cast<unsigned>(raw & 0xFFFFFFFFU));
            // The value of this one property is read as seconds and gets a date line as well.
            if (tag == 0x32EF0014) {
                WriteLastSyncDate(*text, v.li.QuadPart);
            }
            break;
        }
        case 0x001E: {
            // The text is returned as it is, without a terminator, so the text stream is given up;
            // a null pointer gives an empty stream.
            ReleaseStream(text);
            const char* bytes = v.lpszA != nullptr ? v.lpszA : "";
            return CopyBytes(bytes, std::strlen(bytes));
        }
        case 0x001F: {
            const char16_t* units = v.lpszW != nullptr ? reinterpret_cast<const char16_t*>(v.lpszW) : u"";
            const std::size_t length = std::char_traits<char16_t>::length(units);
            // By default the UTF-16 units are returned unchanged and without a terminator; ASCII
            // is for callers that put the text into lines.
            if (!asciiStrings) {
                ReleaseStream(text);
                return CopyBytes(units, length * sizeof(char16_t));
            }
            std::string ascii;
            std::size_t used = 0;
            if (!AsciiOfUtf16(reinterpret_cast<const BYTE*>(units), length * sizeof(char16_t), &used,
                              &ascii)) {
                // The error code is read before anything is printed, since later calls could
                // replace it. The text stream is still needed for the message, so it is released
                // further down, on success.
                const HRESULT failure = HRESULT_FROM_WIN32(::GetLastError());
                StreamPrintLine(*text, "UnicodeToAscii error: %08X (%s)", static_cast<unsigned>(failure),
                                GetErrorName(failure));
                break;
            }
            ReleaseStream(text);
            // This form carries a zero byte at its end, which RenderPropertyLines cuts off again.
            return CopyBytes(ascii.data(), ascii.size(), true);
        }
        case 0x0040:
            WriteFileTimeLines(*text, static_cast<ULONGLONG>(v.ft.dwHighDateTime) << 32 | v.ft.dwLowDateTime);
            break;
        case 0x0048:
            if (v.lpguid == nullptr) {
                StreamPrintLine(*text, "NULL");
            } else {
                // Two lines: the fields of the GUID, then its name. WriteGuidFields leaves its
                // line open, so the empty print ends it.
                WriteGuidFields(*text, *v.lpguid);
                StreamPrintLine(*text, "%s", "");
                StreamPrintLine(*text, "%s", InterfaceIdName(v.lpguid));
            }
            break;
        case 0x0102:
            // The raw form is a plain copy of the bytes; a null pointer gives an empty stream
            // whatever the count says.
            if (!binaryAsText) {
                ReleaseStream(text);
                return CopyBytes(v.bin.lpb, v.bin.lpb != nullptr ? v.bin.cb : 0);
            }
            WriteBinaryView(*text, tag, index, v.bin, context);
            break;
        case 0x0103:
            StreamPrintLine(*text, "%p", reinterpret_cast<void*>(static_cast<std::uintptr_t>(v.li.QuadPart)));
            break;
        default:
            StreamPrintLine(*text, "UNKNOWN TYPE (propTag = %08X)", static_cast<unsigned>(tag));
            break;
    }
    return done();
}

// Renders the value with index -1 and splits the result into lines. A stream that could not be
// made gives no lines, and neither does an empty 8-bit string.
std::vector<std::string> RenderPropertyLines(const SPropValue& value, bool binaryAsText,
                                             PropertyTextContext* context, bool asciiStrings) {
    std::string content;
    if (Stream* rendered = RenderPropertyValue(value, -1, binaryAsText, context, asciiStrings);
        rendered != nullptr) {
        char block[4096];
        // Reads until the stream gives 0 or a negative count, so an error ends the text at what
        // was read so far.
        for (std::int32_t read; (read = rendered->Read(block, sizeof block)) > 0;) {
            content.append(block, static_cast<std::size_t>(read));
        }
        ReleaseStream(rendered);
    }
    std::vector<std::string> lines;
    std::string_view rest(content);
    // Ends when nothing is left, so a final line break adds no empty line: "a\r\nb\r\n" gives "a"
    // and "b".
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Cuts the line at its first zero byte; without one, find returns npos and the whole line
        // is kept.
        lines.emplace_back(line.substr(0, line.find('\0')));
    }
    return lines;
}

// ---- Restriction text

void WritePropTagText(Stream& out, ULONG tag) {
    // Names the tag by the same rule as PropertyName, so a tag reads alike in file names and in
    // restrictions.
    const KnownProperty row = FindKnownProperty(tag);
    if (row.name != nullptr) {
        StreamPrintf(out, "%s [%08X]", row.name, static_cast<unsigned>(tag));
    } else {
        StreamPrintf(out, "%s [%08X]", (tag & 0x80000000U) != 0 ? "NAMED" : "UNKNOWN",
                     static_cast<unsigned>(tag));
    }
}

// The number follows the name in brackets, so an operator outside the table can still be
// identified.
void WriteRelOpText(Stream& out, ULONG relop) {
    const char* names[] = {"LT", "LE", "GT", "GE", "EQ", "NE", "RE"};
    StreamPrintf(out, "%s[%u]", relop < 7 ? names[relop] : "UNKNOWN", static_cast<unsigned>(relop));
}

// The low 16 bits pick one kind of match and the bits above them add options: 0x00010001 gives
// "SUBSTRING IGNORECASE[00010001]". The full number at the end also shows bits that have no name
// here.
void WriteFuzzyLevelText(Stream& out, ULONG level) {
    const char* names[] = {"FULLSTRING", "SUBSTRING", "PREFIX"};
    const ULONG low = level & 0xFFFF;
    StreamPrintf(out, "%s", low < 3 ? names[low] : "UNKNOWN");
    if ((level & 0x10000) != 0) {
        StreamPrintf(out, " IGNORECASE");
    }
    if ((level & 0x20000) != 0) {
        StreamPrintf(out, " IGNORENONSPACE");
    }
    if ((level & 0x40000) != 0) {
        StreamPrintf(out, " LOOSE");
    }
    StreamPrintf(out, "[%08X]", static_cast<unsigned>(level));
}

namespace {

// The column of a node: 2 at the root, 6 for its children. One level is 4 columns, which is what
// WritePropValueText adds for the lines of a value.
int Indent(int depth) {
    return 4 * depth + 2;
}

void WriteBitmaskRelOpText(Stream& out, ULONG relop) {
    StreamPrintf(out, "%s[%u]",
                 relop == 0   ? "EQZ"
                 : relop == 1 ? "NEZ"
                              : "UNKNOWN",
                 static_cast<unsigned>(relop));
}

void WriteSubObjectText(Stream& out, ULONG subObject) {
    const char* name = subObject == 0x0E12000D   ? "MESSAGE_RECIPIENTS"
                       : subObject == 0x0E13000D ? "MESSAGE_ATTACHMENTS"
                                                 : "UNKNOWN";
    StreamPrintf(out, "%s [%08X]", name, static_cast<unsigned>(subObject));
}

// Writes the mask in hex and, for the listed tags, the names of its bits from the decoder that
// also explains the property's value. A tag that is not listed leaves after the number.
void WriteMaskText(Stream& out, ULONG tag, ULONG mask) {
    StreamPrintf(out, "%08X", static_cast<unsigned>(mask));
    LongDecoder decode = nullptr;
    switch (tag) {
        case 0x0C150003:
            decode = RecipientTypeText;
            break;
        case 0x0E070003:
            decode = MessageFlagsText;
            break;
        case 0x0E140003:
            decode = SubmitFlagsText;
            break;
        case 0x0FF40003:
        case 0x32E60003:
            decode = MapiAccessFlagsText;
            break;
        case 0x0FF70003:
            decode = AccessLevelText;
            break;
        case 0x10970003:
            decode = ItemTmpFlagsText;
            break;
        case 0x340D0003:
        case 0x340F0003:
            decode = StoreSupportMaskText;
            break;
        case 0x340E0003:
            decode = StoreStateText;
            break;
        case 0x37140003:
            decode = AttachFlagsText;
            break;
        default:
            return;
    }
    char text[kFlagTextBufferSize];
    StreamPrintf(out, " {%s}", decode(mask, text, sizeof text));
}

// The value's tag, then (single values) its rendering with byte values in their detailed view
// and Unicode text as ASCII: one line within braces, or more lines below, indented one level
// past the node, the closing brace on the last.
void WritePropValueText(Stream& out, const SPropValue* value, int depth, PropertyTextContext* context) {
    if (value == nullptr) {
        StreamPrintf(out, "NULL");
        return;
    }
    WritePropTagText(out, value->ulPropTag);
    // A multi-valued property stops at its tag, because rendering it without an element index
    // would give an "INVALID INDEX" line.
    if ((value->ulPropTag & MV_FLAG) != 0) {
        return;
    }
    const std::vector<std::string> lines = RenderPropertyLines(*value, true, context, true);
    // A value of 5 in a long property without a decoder gives one line, so it stays inline as " {5
    // / 5 / 00000005}". A decoded long has two lines and takes the block form.
    if (lines.size() < 2) {
        StreamPrintf(out, " {%s}", lines.empty() ? "" : lines[0].c_str());
        return;
    }
    StreamPrintLine(out, " {");
    for (const std::string& line : lines) {
        StreamPrintLine(out, "%*s%s", Indent(depth) + 4, "", line.c_str());
    }
    // Leaves the line open, as the inline form does, so the caller can add its closing bracket in
    // either case.
    StreamPrintf(out, "%*s}", Indent(depth) + 4, "");
}

// Declared ahead because this function and WriteChildAndClose call each other.
void WriteRestrictionTextAt(Stream& out, const SRestriction* node, int depth, PropertyTextContext* context);

// A node with one sub-restriction: its opening line is written, then the child one level deeper
// and the closing line.
void WriteChildAndClose(Stream& out, const SRestriction* child, int depth, PropertyTextContext* context) {
    WriteRestrictionTextAt(out, child, depth + 1, context);
    StreamPrintLine(out, "%*s)", Indent(depth), "");
}

// Writes one node and, through recursion, what lies below it. The line is complete on return, so
// siblings and closing brackets start on lines of their own.
void WriteRestrictionTextAt(Stream& out, const SRestriction* node, int depth, PropertyTextContext* context) {
    const int width = Indent(depth);
    // Tested before the node is touched: the limit bounds the recursion, so even a tree that
    // refers back to itself comes to an end.
    if (depth >= kRestrictionTextDepthLimit) {
        StreamPrintLine(out, "%*s... (deeper than %d levels: not shown)", width, "",
                        kRestrictionTextDepthLimit);
        return;
    }
    // A missing child is shown as NULL in its place instead of being skipped.
    if (node == nullptr) {
        StreamPrintLine(out, "%*sNULL", width, "");
        return;
    }
    const auto& r = node->res;
    switch (node->rt) {
        case RES_AND:
        case RES_OR: {
            StreamPrintLine(out, "%*s%s (", width, "", node->rt == RES_AND ? "AND" : "OR");
            // AND and OR nodes have the same layout, a count and an array, so both are read
            // through resAnd. A null array counts as empty whatever the count says.
            const ULONG count = r.resAnd.lpRes != nullptr ? r.resAnd.cRes : 0;
            for (ULONG i = 0; i < count; ++i) {
                WriteRestrictionTextAt(out, &r.resAnd.lpRes[i], depth + 1, context);
            }
            StreamPrintLine(out, "%*s)", width, "");
            break;
        }
        case RES_NOT:
            StreamPrintLine(out, "%*sNOT (RESERVED=%u, ", width, "",
                            static_cast<unsigned>(r.resNot.ulReserved));
            WriteChildAndClose(out, r.resNot.lpRes, depth, context);
            break;
        case RES_CONTENT:
            StreamPrintf(out, "%*sCONTENT (FUZZY_LEVEL=", width, "");
            WriteFuzzyLevelText(out, r.resContent.ulFuzzyLevel);
            StreamPrintf(out, ", PROP_TAG=");
            WritePropTagText(out, r.resContent.ulPropTag);
            StreamPrintf(out, ", PROP=");
            WritePropValueText(out, r.resContent.lpProp, depth, context);
            StreamPrintLine(out, ")");
            break;
        case RES_PROPERTY:
            StreamPrintf(out, "%*sPROPERTY (RELOP=", width, "");
            WriteRelOpText(out, r.resProperty.relop);
            StreamPrintf(out, ", PROP_TAG=");
            WritePropTagText(out, r.resProperty.ulPropTag);
            StreamPrintf(out, ", PROP=");
            WritePropValueText(out, r.resProperty.lpProp, depth, context);
            StreamPrintLine(out, ")");
            break;
        case RES_COMPAREPROPS:
            StreamPrintf(out, "%*sCOMPAREPROPS (RELOP=", width, "");
            WriteRelOpText(out, r.resCompareProps.relop);
            StreamPrintf(out, ", PROP_TAG_1=");
            WritePropTagText(out, r.resCompareProps.ulPropTag1);
            StreamPrintf(out, ", PROP_TAG_2=");
            WritePropTagText(out, r.resCompareProps.ulPropTag2);
            StreamPrintLine(out, ")");
            break;
        case RES_BITMASK:
            StreamPrintf(out, "%*sBITMASK (BMR=", width, "");
            WriteBitmaskRelOpText(out, r.resBitMask.relBMR);
            StreamPrintf(out, ", PROP_TAG=");
            WritePropTagText(out, r.resBitMask.ulPropTag);
            StreamPrintf(out, ", MASK=");
            WriteMaskText(out, r.resBitMask.ulPropTag, r.resBitMask.ulMask);
            StreamPrintLine(out, ")");
            break;
        case RES_SIZE:
            StreamPrintf(out, "%*sSIZE (RELOP=", width, "");
            WriteRelOpText(out, r.resSize.relop);
            StreamPrintf(out, ", PROP_TAG=");
            WritePropTagText(out, r.resSize.ulPropTag);
            StreamPrintLine(out, ", CB=%u)", static_cast<unsigned>(r.resSize.cb));
            break;
        case RES_EXIST:
            StreamPrintf(out, "%*sEXIST (PROP_TAG=", width, "");
            WritePropTagText(out, r.resExist.ulPropTag);
            StreamPrintLine(out, ", RESERVED1=%u, RESERVED2=%u)",
                            static_cast<unsigned>(r.resExist.ulReserved1),
                            static_cast<unsigned>(r.resExist.ulReserved2));
            break;
        case RES_SUBRESTRICTION:
            StreamPrintf(out, "%*sSUBRESTRICTION (SUB_OBJECT=", width, "");
            WriteSubObjectText(out, r.resSub.ulSubObject);
            // Ends the line after the equals sign, so the nested restriction starts on its own
            // line one level deeper.
            StreamPrintLine(out, ", RESTRICTION=");
            WriteChildAndClose(out, r.resSub.lpRes, depth, context);
            break;
        case RES_COMMENT:
        case RES_ANNOTATION: {
            StreamPrintLine(out, "%*s%s (", width, "", node->rt == RES_COMMENT ? "COMMENT" : "ANNOTATION");
            // The properties attached to the node come first, one after another, then the
            // restriction they belong to. Both node types are read through resComment.
            const ULONG count = r.resComment.lpProp != nullptr ? r.resComment.cValues : 0;
            for (ULONG i = 0; i < count; ++i) {
                StreamPrintf(out, "%*s", width, "");
                WritePropValueText(out, &r.resComment.lpProp[i], depth, context);
                StreamPrintLine(out, "%s", "");
            }
            WriteChildAndClose(out, r.resComment.lpRes, depth, context);
            break;
        }
        case RES_COUNT:
            StreamPrintLine(out, "%*sCOUNT (COUNT=%u, RESTRICTION=", width, "",
                            static_cast<unsigned>(r.resCount.ulCount));
            WriteChildAndClose(out, r.resCount.lpRes, depth, context);
            break;
        default:
            // With an unknown type no member of the union can be chosen, so just the number is
            // written and nothing below the node is followed.
            StreamPrintLine(out, "%*sUNKNOWN_RESTRICTION_TYPE (%u)", width, "",
                            static_cast<unsigned>(node->rt));
            break;
    }
}

}  // namespace

// Starts at depth 0. context may be null, in which case identifiers inside binary values are shown
// without the descriptions it would add.
void WriteRestrictionText(Stream& out, const SRestriction* restriction, PropertyTextContext* context) {
    WriteRestrictionTextAt(out, restriction, 0, context);
}

}  // namespace sorvan
