// One property value that owns its data, its validity rules, its serialised form (the value
// format of the server protocol and of every stored property list) and its flat form (a value
// and its data in one block, as stored restrictions keep them).
//
// Serialised form, little-endian, after an optional 4-byte tag:
//   PT_I2, PT_BOOLEAN                    2 bytes
//   PT_LONG, PT_R4, PT_ERROR             4 bytes
//   8-byte numbers, times, placeholder   8 bytes
//   PT_CLSID                             16 bytes in memory order
//   PT_STRING8, PT_UNICODE, PT_BINARY    CRC, length n, n bytes (strings with their terminator)
//   multi-valued numbers and GUIDs       count c, c elements
//   multi-valued strings and binaries    CRC, count c, then per element: length n, n bytes
// The CRC is zlib's crc32 of the data bytes: from 0 for one string or binary; for the elements
// of a multi-valued one, continued from 0xFFFFFFFF across all of them (lengths excluded).
#pragma once

#include <cstdint>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The type of a placeholder: a property whose value exists but is not held in the list. Its
// 64-bit value holds the real type (bits 0-15), the kind (bits 16-31) and a number (bits 32-63).
inline constexpr ULONG PT_PLACEHOLDER = 0x8008;

// Kinds of placeholders.
inline constexpr ULONG kPlaceholderOnDemand = 1;         // read from a stream or body part when asked
inline constexpr ULONG kPlaceholderStorage = 2;          // an open storage, or an OLE attachment's data
inline constexpr ULONG kPlaceholderEmbeddedMessage = 4;  // the number is the attachment number
inline constexpr ULONG kPlaceholderServerStream = 8;     // only the server holds it, as a stream

constexpr ULONGLONG MakePlaceholder(ULONG realType, ULONG kind, ULONG number) {
    return (ULONGLONG{number} << 32) | (ULONGLONG{kind & 0xFFFF} << 16) | (realType & 0xFFFF);
}
constexpr ULONG PlaceholderRealType(ULONGLONG placeholder) {
    return static_cast<ULONG>(placeholder & 0xFFFF);
}
constexpr ULONG PlaceholderKind(ULONGLONG placeholder) {
    return static_cast<ULONG>((placeholder >> 16) & 0xFFFF);
}
constexpr ULONG PlaceholderNumber(ULONGLONG placeholder) {
    return static_cast<ULONG>(placeholder >> 32);
}

// A string, binary or element of the serialised form is shorter than this.
inline constexpr ULONG kSerializedLengthLimit = 0x40000000;
// A multi-valued string or binary has at most this many elements.
inline constexpr ULONG kSerializedElementLimit = 4096;

// A property value (the layout of SPropValue) that owns its out-of-line data, in ordinary heap
// memory. The static operations work on any record of that layout whose data was allocated by
// Deserialize (Free) or that the caller owns (the others).
class PropValue : public SPropValue {
public:
    PropValue() noexcept : SPropValue{} {}
    explicit PropValue(ULONG tag) noexcept : SPropValue{} { ulPropTag = tag; }
    PropValue(const PropValue&) = delete;
    PropValue& operator=(const PropValue&) = delete;
    PropValue(PropValue&& other) noexcept;
    PropValue& operator=(PropValue&& other) noexcept;
    ~PropValue() { Free(this); }

    // Whether the value can be sized, serialised and stored: its type is handled and every
    // pointer its type needs is there (an empty PT_BINARY may have none; an element of a
    // PT_MV_BINARY may not be empty).
    static bool IsValid(const SPropValue* value);
    // The value when it is valid, else null.
    static const SPropValue* IfValid(const SPropValue* value);

    // The number of bytes Serialize writes; -1 for an invalid value, and for one the form cannot
    // carry (a string, binary or element of kSerializedLengthLimit bytes or more, more than
    // kSerializedElementLimit elements of a multi-valued string or binary, a total above 2 GiB).
    static std::int32_t SerializedSize(const SPropValue* value, bool withTag);
    // Writes the serialised form and returns the value's tag; 0 (nothing written) when the value
    // cannot be serialised or `capacity` is too small. With a null buffer nothing is written and
    // the result is the tag of a value that can be serialised.
    static ULONG Serialize(const SPropValue* value, void* buffer, ULONG capacity, bool withTag);
    // Reads one serialised value. Without the tag the caller presets value->ulPropTag, whose type
    // selects the layout; with it the tag comes from the first 4 bytes. The value must hold no
    // data: it is overwritten. 0 on success; -1 for bytes that are short, exceed the limits, fail
    // their CRC, or hold a string without its terminator (or a Unicode one of odd length), with
    // the value zeroed and nothing left allocated. Trailing bytes are ignored.
    static int Deserialize(const void* bytes, ULONG size, SPropValue* value, bool withTag);
    // Releases the out-of-line data by type (for multi-valued strings and binaries every element
    // first) and clears the value; the tag stays.
    static void Free(SPropValue* value);

    // The size and address of the out-of-line data: strings with their terminator, 16 for a
    // GUID, the count of a binary, count x element size for multi-valued numbers and GUIDs, 8 x
    // count plus every string for multi-valued strings, 16 x count plus every binary's bytes for
    // PT_MV_BINARY; 0 and null for the other fixed types, the placeholder and PT_OBJECT. S_OK, or
    // MAPI_W_ERRORS_RETURNED (size 0, null) for PT_ERROR and unknown types.
    [[nodiscard]] static HRESULT DataSpan(const SPropValue* value, ULONG* size, const void** data);

    // Writes the flat record of the value into `block` (32 + dataSize bytes, see FlatPropValue),
    // with `dataSize` and `data` from DataSpan. Every byte of the record that carries nothing is
    // zero, so a stored record never holds stale memory.
    static void FlatCopy(const SPropValue* value, ULONG dataSize, const void* data, void* block);
};

// A value and its data in one block: the header below, then the data from byte 32. Pointers in
// the value (and in the element arrays of multi-valued strings and binaries) point into the
// block; in a stored record they carry only whether an element is present (non-zero) or not.
struct FlatPropValue {
    ULONG totalSize;  // 32 + data size
    ULONG ulPropTag;
    ULONG dwAlignPad;  // 0
    ULONG reserved;    // 0
    PV Value;

    // Points the value at `dataArea` (the data of `totalSize - 32` bytes): strings and GUIDs in
    // the first half of the union, binaries and arrays in the second; elements of multi-valued
    // strings and binaries by walking the packed data, absent ones staying null. Checks the data
    // against that size first, since stored records come from files and the server: false, with
    // the value's pointer null, for a record whose data does not fit or lacks a terminator.
    static bool Relocate(FlatPropValue* record, void* dataArea);
};
static_assert(sizeof(FlatPropValue) == 32 && offsetof(FlatPropValue, Value) == 16);

inline constexpr ULONG kFlatHeaderSize = sizeof(FlatPropValue);

}  // namespace sorvan
