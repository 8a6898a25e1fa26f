/*
 * Converts property values between three forms: separate heap blocks, a serialised byte stream
 * with CRCs over its strings and binaries, and a flat record whose data follows its header in one
 * block. Serialising goes through IsValid, BodySize and WriteBody, where the last two must agree
 * on the layout byte for byte. Deserialize fills a temporary value from a bounds-checked reader
 * and hands its heap blocks to the caller, to be released with Free. For a flat record, DataSpan
 * gives the data size, FlatCopy fills a block of that size plus the header, and Relocate sets its
 * pointers again at a new address.
 */
#include "mapi/values/prop_value.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/base/codec/crc32.h"
#include "mapi/values/values_internal.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the serialised form is little-endian and is copied as it lies in memory");

// Start of the running CRC over the elements of a multi-valued string or binary. Single values
// start from 0 instead. An array without elements therefore stores 0xFFFFFFFF as its CRC, and the
// reader and the writer must both start from this value.
constexpr ULONG kMultiCrcStart = 0xFFFFFFFF;

// Heap memory of the values: never null (a size of 0 still gives a block, so that an empty
// array is a valid one); throws std::bad_alloc when memory runs out.
void* HeapAllocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// The block belongs to the caller and is released with std::free. With a size of 0 the source is
// not touched, so it may be null, and the result is still a non-null block.
void* HeapCopy(const void* data, std::size_t size) {
    void* block = HeapAllocate(size);
    if (size != 0) {
        std::memcpy(block, data, size);
    }
    return block;
}

// Passing the previous result as `crc` continues a checksum over the next block. The size is
// narrowed to 32 signed bits, so lengths must have been checked against kSerializedLengthLimit
// before they get here.
std::uint32_t Crc(const void* data, std::size_t size, std::uint32_t crc) {
    return Crc32Update(data, static_cast<std::int32_t>(size), crc, kCrc32Mask);
}

// Size of a fixed value in the serialised form; 0 for every other type.
std::size_t FixedSize(ULONG type) {
    switch (type) {
        case PT_I2:
        case PT_BOOLEAN:
            return 2;
        case PT_LONG:
        case PT_R4:
        case PT_ERROR:
            return 4;
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_I8:
        case PT_SYSTIME:
        case PT_PLACEHOLDER:
            return 8;
        // The union holds only a pointer for this type, although the serialised form holds the 16
        // bytes themselves. Code that copies a fixed value straight from or to the union must
        // treat it apart.
        case PT_CLSID:
            return 16;
        default:
            return 0;
    }
}

// Bytes of a single string, binary or element with its terminator; the string types only.
std::size_t StringBytes(ULONG type, const void* text) {
    if (type == PT_STRING8 || type == PT_MV_STRING8) {
        return std::strlen(static_cast<const char*>(text)) + 1;
    }
    // The result is in bytes, not characters: "ab" gives (2 + 1) * 2 = 6 here, but 3 as a
    // PT_STRING8. The text must not be null and must be terminated, as nothing bounds the search.
    return (WideLength(static_cast<const WCHAR*>(text)) + 1) * sizeof(WCHAR);
}

// Whether `bytes` ends with the terminator of its string type.
bool IsTerminated(ULONG type, const BYTE* bytes, std::size_t size) {
    if (type == PT_STRING8 || type == PT_MV_STRING8) {
        return size >= 1 && bytes[size - 1] == 0;
    }
    // The size must be even, or the two zero bytes could belong to different characters: 61 00 00
    // ends in two zeros, but holds one whole character and half of another.
    return size >= 2 && size % 2 == 0 && bytes[size - 1] == 0 && bytes[size - 2] == 0;
}

// The elements of a multi-valued string or binary, one at a time: (bytes, size).
struct Element {
    const void* data;
    std::size_t size;
};

// String sizes include the terminator. A null string gives a size of 0 instead of being measured,
// which DataSpan relies on because it does not call IsValid first.
Element ElementAt(const SPropValue& value, ULONG k) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (type == PT_MV_BINARY) {
        return {value.Value.MVbin.lpbin[k].lpb, value.Value.MVbin.lpbin[k].cb};
    }
    // Wide strings are read through the 8-bit member as well: both are arrays of pointers at the
    // same place in the union, and StringBytes picks the right width from the type.
    const void* text = value.Value.MVszA.lppszA[k];
    return {text, text == nullptr ? 0 : StringBytes(type, text)};
}

// Sequential reader over serialised bytes; every read checks the bytes that are left.
class SerializedValueReader {
public:
    SerializedValueReader(const BYTE* bytes, std::size_t size) : p_(bytes), left_(size) {}

    std::size_t Left() const { return left_; }

    bool Read(void* out, std::size_t size) {
        // Comparing with the bytes left, rather than adding to the pointer, cannot overflow
        // however large the size is. A refused read consumes nothing.
        if (size > left_) {
            return false;
        }
        if (size != 0) {
            std::memcpy(out, p_, size);
        }
        p_ += size;
        left_ -= size;
        return true;
    }
    bool Read32(ULONG* out) { return Read(out, sizeof *out); }
    // The next `size` bytes, or null when they are not all there.
    const BYTE* Take(std::size_t size) {
        if (size > left_) {
            return nullptr;
        }
        // The result points into the source bytes and is not a copy, so it must be copied before
        // the source goes away. A size of 0 gives the current position, not null, and so does not
        // count as a failure.
        const BYTE* at = p_;
        p_ += size;
        left_ -= size;
        return at;
    }

private:
    const BYTE* p_;
    std::size_t left_;
};

// Reads a single string or binary into `value` (already typed). False when refused.
bool ReadSingle(SerializedValueReader& reader, ULONG type, SPropValue* value) {
    ULONG crc = 0;
    ULONG length = 0;
    // The layout is a CRC, a length in bytes and then the data. For a string the length includes
    // the terminator.
    if (!reader.Read32(&crc) || !reader.Read32(&length) || length >= kSerializedLengthLimit) {
        return false;
    }
    const BYTE* data = reader.Take(length);
    if (data == nullptr) {
        return false;
    }
    // This returns before the CRC is compared, so the CRC field of an empty binary has no effect.
    // A null pointer with a count of 0 is the form that IsValid accepts for it.
    if (type == PT_BINARY && length == 0) {
        value->Value.bin.cb = 0;
        value->Value.bin.lpb = nullptr;
        return true;
    }
    // The writer always includes the terminator; a string without one would be read past its end.
    if (type != PT_BINARY && !IsTerminated(type, data, length)) {
        return false;
    }
    // The CRC is compared on the source bytes before anything is allocated, so a mismatch leaves
    // nothing to release.
    if (Crc(data, length, 0) != crc) {
        return false;
    }
    void* copy = HeapCopy(data, length);
    if (type == PT_BINARY) {
        value->Value.bin.cb = length;
        value->Value.bin.lpb = static_cast<LPBYTE>(copy);
    } else {
        value->Value.lpszA = static_cast<LPSTR>(copy);
    }
    return true;
}

// Reads a 4-byte count followed by the packed elements; this form has no CRC. The arrays of the
// different element types are all set through MVl, since they share one layout of count and
// pointer.
bool ReadInlineArray(SerializedValueReader& reader, ULONG type, SPropValue* value) {
    ULONG count = 0;
    if (!reader.Read32(&count)) {
        return false;
    }
    // The product needs 64 bits: a count of 0x20000000 with 8-byte elements makes 0x100000000,
    // which would wrap to 0 in 32 bits and pass the check against the bytes left.
    const std::uint64_t size = std::uint64_t{count} * MultiValueElementSize(type);
    if (type == PT_MV_CLSID && size >= kSerializedLengthLimit) {
        return false;
    }
    // The count comes from the peer: every element must be there before anything is allocated.
    if (size > reader.Left()) {
        return false;
    }
    const BYTE* data = reader.Take(static_cast<std::size_t>(size));
    // An empty array still gets a block, because IsValid refuses an array whose pointer is null.
    value->Value.MVl.lpl = static_cast<LONG*>(HeapCopy(data, static_cast<std::size_t>(size)));
    value->Value.MVl.cValues = count;
    return true;
}

// Reads a multi-valued string or binary. The value owns what was copied so far even when this
// fails, so that Free releases it.
bool ReadElements(SerializedValueReader& reader, ULONG type, SPropValue* value) {
    ULONG crc = 0;
    ULONG count = 0;
    if (!reader.Read32(&crc) || !reader.Read32(&count) || count > kSerializedElementLimit) {
        return false;
    }
    // Each element needs at least its 4-byte length.
    if (std::uint64_t{count} * 4 > reader.Left()) {
        return false;
    }
    const std::size_t slot = type == PT_MV_BINARY ? sizeof(SBinary) : sizeof(void*);
    void* array = HeapAllocate(std::size_t{count} * slot);
    std::memset(array, 0, std::size_t{count} * slot);
    // The count starts at 0 and grows with the elements, so at every early return it covers just
    // the slots that have been filled. Strings use the same two fields, as their array overlaps
    // this one in the union.
    value->Value.MVbin.cValues = 0;
    value->Value.MVbin.lpbin = static_cast<SBinary*>(array);
    std::uint32_t running = kMultiCrcStart;
    for (ULONG k = 0; k < count; ++k) {
        ULONG length = 0;
        if (!reader.Read32(&length) || length >= kSerializedLengthLimit) {
            return false;
        }
        const BYTE* data = reader.Take(length);
        if (data == nullptr) {
            return false;
        }
        if (type != PT_MV_BINARY && !IsTerminated(type, data, length)) {
            return false;
        }
        // Only a binary can have a length of 0 here, as IsTerminated has already refused an empty
        // string.
        void* copy = length == 0 ? nullptr : HeapCopy(data, length);
        if (type == PT_MV_BINARY) {
            value->Value.MVbin.lpbin[k] = {length, static_cast<LPBYTE>(copy)};
        } else {
            value->Value.MVszA.lppszA[k] = static_cast<LPSTR>(copy);
        }
        // Raised only after the slot is filled, so Free finds this copy if a later element is
        // refused.
        value->Value.MVbin.cValues = k + 1;
        // The CRC runs over the element bytes alone, in order; the count and the lengths are not
        // part of it. WriteBody must feed it the same way.
        running = Crc(data, length, running);
    }
    return running == crc;
}

// The tag of `value` must be set already, because its type alone decides how the bytes are read.
// On failure the value may own blocks of a partly read array, which the caller must release.
bool ReadValue(SerializedValueReader& reader, SPropValue* value) {
    const ULONG type = PROP_TYPE(value->ulPropTag);
    if (const std::size_t fixed = FixedSize(type); fixed != 0) {
        const BYTE* data = reader.Take(fixed);
        if (data == nullptr) {
            return false;
        }
        if (type == PT_CLSID) {
            value->Value.lpguid = static_cast<LPGUID>(HeapCopy(data, fixed));
        } else {
            // The members of the union start at the same address, so copying 2, 4 or 8
            // little-endian bytes to its start sets the member that belongs to the type.
            std::memcpy(&value->Value, data, fixed);
        }
        return true;
    }
    switch (type) {
        case PT_STRING8:
        case PT_UNICODE:
        case PT_BINARY:
            return ReadSingle(reader, type, value);
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
        case PT_MV_BINARY:
            return ReadElements(reader, type, value);
        default:
            // A type without an element size is refused before any byte is read for it.
            return MultiValueElementSize(type) != 0 && ReadInlineArray(reader, type, value);
    }
}

// Serialised size without the tag, or -1.
std::int64_t BodySize(const SPropValue& value) {
    // The value must have passed IsValid, since string pointers are followed without a check.
    // Serialize compares its buffer with this result only, so a change to the layout in WriteBody
    // must be made here too.
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (const std::size_t fixed = FixedSize(type); fixed != 0) {
        return static_cast<std::int64_t>(fixed);
    }
    switch (type) {
        case PT_STRING8:
        case PT_UNICODE: {
            const std::size_t n = StringBytes(type, value.Value.lpszA);
            // The 8 bytes are the CRC and the length. "abc" as a PT_STRING8 has n = 4 and takes 12
            // bytes.
            return n < kSerializedLengthLimit ? static_cast<std::int64_t>(8 + n) : -1;
        }
        case PT_BINARY:
            return value.Value.bin.cb < kSerializedLengthLimit ? std::int64_t{8} + value.Value.bin.cb : -1;
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
        case PT_MV_BINARY: {
            // The reader refuses more elements, so storing them would lose the value.
            const ULONG count = value.Value.MVbin.cValues;
            if (count > kSerializedElementLimit) {
                return -1;
            }
            // 8 bytes for the CRC and the count, then a 4-byte length before each element. The
            // PT_MV_STRING8 strings "a" and "bc" take 8 + (4 + 2) + (4 + 3) = 21 bytes.
            std::int64_t total = 8;
            for (ULONG k = 0; k < count; ++k) {
                const Element element = ElementAt(value, k);
                if (element.size >= kSerializedLengthLimit) {
                    return -1;
                }
                total += 4 + static_cast<std::int64_t>(element.size);
            }
            return total;
        }
        default: {
            const std::size_t element = MultiValueElementSize(type);
            const std::int64_t size =
                std::int64_t{value.Value.MVl.cValues} * static_cast<std::int64_t>(element);
            // The same limit as in ReadInlineArray, which would refuse a larger array when it is
            // read back.
            if (type == PT_MV_CLSID && size >= kSerializedLengthLimit) {
                return -1;
            }
            return element == 0 ? -1 : 4 + size;
        }
    }
}

// Writes bytes one after another with no bounds check. The buffer must already be known to hold
// the whole value, which Serialize makes sure of before it creates a writer.
class Writer {
public:
    explicit Writer(BYTE* out) : p_(out) {}
    void Write(const void* data, std::size_t size) {
        if (size != 0) {
            std::memcpy(p_, data, size);
        }
        p_ += size;
    }
    void Write32(ULONG value) { Write(&value, sizeof value); }
    BYTE* Position() const { return p_; }

private:
    BYTE* p_;
};

void WriteBody(const SPropValue& value, Writer& writer) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (const std::size_t fixed = FixedSize(type); fixed != 0) {
        // For a PT_CLSID the 16 bytes come from behind the pointer; for the other fixed types they
        // are the start of the union itself.
        writer.Write(type == PT_CLSID ? static_cast<const void*>(value.Value.lpguid) : &value.Value, fixed);
        return;
    }
    switch (type) {
        case PT_STRING8:
        case PT_UNICODE: {
            const std::size_t n = StringBytes(type, value.Value.lpszA);
            writer.Write32(Crc(value.Value.lpszA, n, 0));
            writer.Write32(static_cast<ULONG>(n));
            writer.Write(value.Value.lpszA, n);
            return;
        }
        case PT_BINARY:
            // An empty binary is 8 zero bytes: its CRC field is 0 as well.
            writer.Write32(value.Value.bin.cb == 0 ? 0 : Crc(value.Value.bin.lpb, value.Value.bin.cb, 0));
            writer.Write32(value.Value.bin.cb);
            writer.Write(value.Value.bin.lpb, value.Value.bin.cb);
            return;
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
        case PT_MV_BINARY: {
            // The CRC comes before the elements but is known only after them, so its place is
            // kept, filled with 0 and overwritten once the loop is done. It is stored with memcpy
            // because the position need not be aligned.
            BYTE* crcField = writer.Position();
            writer.Write32(0);
            writer.Write32(value.Value.MVbin.cValues);
            std::uint32_t running = kMultiCrcStart;
            for (ULONG k = 0; k < value.Value.MVbin.cValues; ++k) {
                const Element element = ElementAt(value, k);
                writer.Write32(static_cast<ULONG>(element.size));
                writer.Write(element.data, element.size);
                running = Crc(element.data, element.size, running);
            }
            std::memcpy(crcField, &running, sizeof running);
            return;
        }
        default:
            writer.Write32(value.Value.MVl.cValues);
            writer.Write(value.Value.MVl.lpl,
                         std::size_t{value.Value.MVl.cValues} * MultiValueElementSize(type));
            return;
    }
}

// The number of bytes of the union a type uses inline (its count, for binaries and arrays).
std::size_t InlineUnionBytes(ULONG type) {
    if (type == PT_BINARY || (type & MV_FLAG) != 0) {
        return 4;
    }
    switch (type) {
        // The union of these types is nothing but a pointer. None of it is copied, so no heap
        // address enters the record, and Relocate sets the pointer later.
        case PT_STRING8:
        case PT_UNICODE:
        case PT_CLSID:
            return 0;
        case PT_I2:
        case PT_BOOLEAN:
            return 2;
        case PT_LONG:
        case PT_R4:
        case PT_ERROR:
            return 4;
        default:
            return 8;
    }
}

// The length with terminator of the string at `text`, when it ends within `size` bytes.
bool TerminatedWithin(ULONG type, const BYTE* text, std::size_t size, std::size_t* length) {
    // Unlike StringBytes, this never reads beyond `size`, so it can be used on data that may lack
    // a terminator.
    if (type == PT_STRING8 || type == PT_MV_STRING8) {
        const void* end = std::memchr(text, 0, size);
        if (end == nullptr) {
            return false;
        }
        *length = static_cast<std::size_t>(static_cast<const BYTE*>(end) - text) + 1;
        return true;
    }
    // Only whole characters are compared: in 41 00 00 42 00 00 the zeros at offsets 1 and 2 belong
    // to two characters, and the length is 6. Writing the bound as k + 1 < size also keeps a size
    // of 0 or 1 from wrapping.
    for (std::size_t k = 0; k + 1 < size; k += 2) {
        if (text[k] == 0 && text[k + 1] == 0) {
            *length = k + 2;
            return true;
        }
    }
    return false;
}

}  // namespace

// The heap blocks change owner by copying the pointers and clearing them in the source, so they
// are not released twice. The source keeps its tag.
PropValue::PropValue(PropValue&& other) noexcept : SPropValue(other) {
    other.Value = PV{};
}

PropValue& PropValue::operator=(PropValue&& other) noexcept {
    // Without this test a move onto itself would release the contents and then keep nothing of
    // them.
    if (this != &other) {
        Free(this);
        static_cast<SPropValue&>(*this) = other;
        other.Value = PV{};
    }
    return *this;
}

bool PropValue::IsValid(const SPropValue* value) {
    if (value == nullptr) {
        return false;
    }
    const ULONG type = PROP_TYPE(value->ulPropTag);
    // These types hold their value inside the union and have no pointer to check. PT_CLSID is
    // fixed in size too, but must have its pointer tested below.
    if (type != PT_CLSID && FixedSize(type) != 0) {
        return true;
    }
    switch (type) {
        case PT_STRING8:
        case PT_UNICODE:
        case PT_CLSID:
            // One test serves all three types, as their pointers lie at the same place in the
            // union.
            return value->Value.lpszA != nullptr;
        case PT_BINARY:
            return value->Value.bin.lpb != nullptr || value->Value.bin.cb == 0;
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
            if (value->Value.MVszA.lppszA == nullptr) {
                return false;
            }
            for (ULONG k = 0; k < value->Value.MVszA.cValues; ++k) {
                if (value->Value.MVszA.lppszA[k] == nullptr) {
                    return false;
                }
            }
            return true;
        case PT_MV_BINARY:
            if (value->Value.MVbin.lpbin == nullptr) {
                return false;
            }
            for (ULONG k = 0; k < value->Value.MVbin.cValues; ++k) {
                // Stricter than for a single binary: an element with a count of 0 makes the whole
                // array invalid. An array with no elements is valid as long as its pointer is not
                // null.
                if (value->Value.MVbin.lpbin[k].cb == 0 || value->Value.MVbin.lpbin[k].lpb == nullptr) {
                    return false;
                }
            }
            return true;
        default:
            return MultiValueElementSize(type) != 0 && value->Value.MVl.lpl != nullptr;
    }
}

const SPropValue* PropValue::IfValid(const SPropValue* value) {
    return IsValid(value) ? value : nullptr;
}

std::int32_t PropValue::SerializedSize(const SPropValue* value, bool withTag) {
    if (!IsValid(value)) {
        return -1;
    }
    const std::int64_t body = BodySize(*value);
    if (body < 0) {
        return -1;
    }
    const std::int64_t total = body + (withTag ? 4 : 0);
    return total > 0x7FFFFFFF ? -1 : static_cast<std::int32_t>(total);
}

// Returns the tag of the value on success and 0 when it is invalid, too large or does not fit.
// With a null buffer nothing is written and the capacity is ignored, so the call only tells
// whether the value can be serialised.
ULONG PropValue::Serialize(const SPropValue* value, void* buffer, ULONG capacity, bool withTag) {
    const std::int32_t size = SerializedSize(value, withTag);
    if (size < 0) {
        return 0;
    }
    if (buffer == nullptr) {
        return value->ulPropTag;
    }
    if (capacity < static_cast<ULONG>(size)) {
        return 0;
    }
    Writer writer(static_cast<BYTE*>(buffer));
    if (withTag) {
        writer.Write32(value->ulPropTag);
    }
    WriteBody(*value, writer);
    return value->ulPropTag;
}

int PropValue::Deserialize(const void* bytes, ULONG size, SPropValue* value, bool withTag) {
    if (value == nullptr) {
        return -1;
    }
    // Saved before the value is cleared below: without a tag in the stream, the caller's tag is
    // what gives the type. The clearing releases nothing, so the caller must not pass a value that
    // still owns memory. After a failure its tag is zero too.
    const ULONG presetTag = value->ulPropTag;
    *value = SPropValue{};
    if (bytes == nullptr || size == 0) {
        return -1;
    }
    SerializedValueReader reader(static_cast<const BYTE*>(bytes), size);
    PropValue result(presetTag);
    if (withTag && !reader.Read32(&result.ulPropTag)) {
        return -1;
    }
    // Bytes that remain after the value are not an error. The partly read value stays in `result`,
    // so the caller's value is still empty on failure.
    if (!ReadValue(reader, &result)) {
        return -1;
    }
    *value = result;
    // The blocks now belong to `*value`; clearing the temporary keeps it from holding the same
    // pointers.
    result.Value = PV{};
    return 0;
}

// For values whose blocks were allocated separately, as ReadValue does. It must not be used on a
// flat record, whose pointers lead into the middle of its single block.
void PropValue::Free(SPropValue* value) {
    if (value == nullptr) {
        return;
    }
    const ULONG type = PROP_TYPE(value->ulPropTag);
    switch (type) {
        case PT_STRING8:
        case PT_UNICODE:
        case PT_CLSID:
            std::free(value->Value.lpszA);
            break;
        case PT_BINARY:
            std::free(value->Value.bin.lpb);
            break;
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
            // The elements go first, as their pointers are lost with the array. An array that is
            // null is skipped whatever its count says.
            if (value->Value.MVszA.lppszA != nullptr) {
                for (ULONG k = 0; k < value->Value.MVszA.cValues; ++k) {
                    std::free(value->Value.MVszA.lppszA[k]);
                }
            }
            std::free(value->Value.MVszA.lppszA);
            break;
        case PT_MV_BINARY:
            if (value->Value.MVbin.lpbin != nullptr) {
                for (ULONG k = 0; k < value->Value.MVbin.cValues; ++k) {
                    std::free(value->Value.MVbin.lpbin[k].lpb);
                }
            }
            std::free(value->Value.MVbin.lpbin);
            break;
        default:
            if (MultiValueElementSize(type) != 0) {
                std::free(value->Value.MVl.lpl);
            }
            break;
    }
    // With the pointers cleared, a second call on the same value has nothing left to release. The
    // tag is kept.
    value->Value = PV{};
}

HRESULT PropValue::DataSpan(const SPropValue* value, ULONG* size, const void** data) {
    *size = 0;
    *data = nullptr;
    if (value == nullptr) {
        return MAPI_W_ERRORS_RETURNED;
    }
    const ULONG type = PROP_TYPE(value->ulPropTag);
    std::uint64_t total = 0;
    switch (type) {
        case PT_I2:
        case PT_LONG:
        case PT_R4:
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_BOOLEAN:
        case PT_I8:
        case PT_SYSTIME:
        case PT_PLACEHOLDER:
        case PT_OBJECT:
            return S_OK;
        case PT_STRING8:
        case PT_UNICODE:
            if (value->Value.lpszA == nullptr) {
                // A null pointer is not an error here: the value counts as having no data.
                return S_OK;
            }
            total = StringBytes(type, value->Value.lpszA);
            *data = value->Value.lpszA;
            break;
        case PT_CLSID:
            total = value->Value.lpguid == nullptr ? 0 : sizeof(GUID);
            *data = value->Value.lpguid;
            break;
        case PT_BINARY:
            total = value->Value.bin.cb;
            *data = value->Value.bin.lpb;
            break;
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
        case PT_MV_BINARY: {
            const ULONG count = value->Value.MVbin.cValues;
            if (value->Value.MVbin.lpbin == nullptr) {
                return S_OK;
            }
            // A flat record holds the array of slots first and the element bytes after it. With
            // 8-byte pointers, the PT_MV_STRING8 strings "a" and "bc" need 2 * 8 + 2 + 3 = 21
            // bytes. The data pointer set below leads to the array alone, so FlatCopy collects
            // these elements from the value itself.
            total = std::uint64_t{count} * (type == PT_MV_BINARY ? sizeof(SBinary) : sizeof(void*));
            for (ULONG k = 0; k < count; ++k) {
                total += ElementAt(*value, k).size;
            }
            *data = value->Value.MVbin.lpbin;
            break;
        }
        default:
            if (MultiValueElementSize(type) == 0) {
                return MAPI_W_ERRORS_RETURNED;
            }
            total = std::uint64_t{value->Value.MVl.cValues} * MultiValueElementSize(type);
            *data = value->Value.MVl.lpl;
            break;
    }
    // A flat record holds its size in 32 bits, header included.
    if (total > 0xFFFFFFFF - kFlatHeaderSize) {
        *data = nullptr;
        // The size is still 0 from the start of the method, so the caller gets neither a size nor
        // a pointer.
        return MAPI_E_TOO_BIG;
    }
    *size = static_cast<ULONG>(total);
    return S_OK;
}

// Takes the size and pointer that DataSpan gave for the same value; `block` must have room for
// kFlatHeaderSize + dataSize bytes. The sum fits 32 bits because DataSpan refuses larger values.
void PropValue::FlatCopy(const SPropValue* value, ULONG dataSize, const void* data, void* block) {
    // Zero first: the record is stored as it lies, and nothing of the heap may leak into it.
    std::memset(block, 0, kFlatHeaderSize + std::size_t{dataSize});
    auto* record = static_cast<FlatPropValue*>(block);
    record->totalSize = kFlatHeaderSize + dataSize;
    record->ulPropTag = value->ulPropTag;
    const ULONG type = PROP_TYPE(value->ulPropTag);
    std::memcpy(&record->Value, &value->Value, InlineUnionBytes(type));
    BYTE* area = static_cast<BYTE*>(block) + kFlatHeaderSize;

    if (type == PT_MV_STRING8 || type == PT_MV_UNICODE || type == PT_MV_BINARY) {
        const bool binary = type == PT_MV_BINARY;
        const ULONG count = value->Value.MVbin.cValues;
        const std::size_t slot = binary ? sizeof(SBinary) : sizeof(void*);
        const std::size_t arrayBytes = std::size_t{count} * slot;
        if (value->Value.MVbin.lpbin == nullptr || arrayBytes > dataSize) {
            // Without a source array, or without room for its slots, the record becomes an empty
            // array. A count left as it was would describe slots that do not exist.
            record->Value.MVbin.cValues = 0;
        } else {
            BYTE* next = area + arrayBytes;
            const BYTE* end = area + dataSize;
            for (ULONG k = 0; k < count; ++k) {
                const Element element = ElementAt(*value, k);
                // A skipped element keeps its slot zeroed by the memset above, and Relocate takes
                // such a null slot as having no data.
                if (element.data == nullptr || element.size > static_cast<std::size_t>(end - next)) {
                    continue;
                }
                std::memcpy(next, element.data, element.size);
                if (binary) {
                    reinterpret_cast<SBinary*>(area)[k] = {static_cast<ULONG>(element.size), next};
                } else {
                    reinterpret_cast<BYTE**>(area)[k] = next;
                }
                // Elements are packed without padding, in slot order. Relocate finds them again by
                // adding up their sizes, so the order and the packing must not change.
                next += element.size;
            }
        }
    } else if (data != nullptr && dataSize != 0) {
        std::memcpy(area, data, dataSize);
    }
    // Sets the pointer in the header, which has not been copied from the source, and checks that
    // the contents fit the record.
    FlatPropValue::Relocate(record, area);
}

// Makes the pointers of a record valid for the address where its data now lies. Old element
// pointers are only tested for null and never followed. When the contents do not fit the stated
// size, the main pointer becomes null and the result is false.
bool FlatPropValue::Relocate(FlatPropValue* record, void* dataArea) {
    const ULONG type = PROP_TYPE(record->ulPropTag);
    auto* area = static_cast<BYTE*>(dataArea);
    // A total below the header size would wrap to a huge value when subtracted, so it counts as no
    // data at all.
    const std::size_t size = record->totalSize >= kFlatHeaderSize ? record->totalSize - kFlatHeaderSize : 0;
    const bool headerOk = record->totalSize >= kFlatHeaderSize;
    std::size_t length = 0;
    switch (type) {
        case PT_STRING8:
        case PT_UNICODE:
            record->Value.lpszA = headerOk && TerminatedWithin(type, area, size, &length)
                                      ? reinterpret_cast<LPSTR>(area)
                                      : nullptr;
            return record->Value.lpszA != nullptr;
        case PT_CLSID:
            record->Value.lpguid =
                headerOk && size >= sizeof(GUID) ? reinterpret_cast<LPGUID>(area) : nullptr;
            return record->Value.lpguid != nullptr;
        case PT_BINARY:
            // The count is compared with the space in the record before the pointer is set, so a
            // reader that goes by the count stays within the data area.
            if (!headerOk || record->Value.bin.cb > size) {
                record->Value.bin.lpb = nullptr;
                return false;
            }
            record->Value.bin.lpb = record->Value.bin.cb == 0 ? nullptr : area;
            return true;
        case PT_MV_STRING8:
        case PT_MV_UNICODE:
        case PT_MV_BINARY: {
            const bool binary = type == PT_MV_BINARY;
            const ULONG count = record->Value.MVbin.cValues;
            const std::size_t arrayBytes = std::size_t{count} * (binary ? sizeof(SBinary) : sizeof(void*));
            if (!headerOk || arrayBytes > size) {
                record->Value.MVbin.lpbin = nullptr;
                return false;
            }
            // From here on the offset never exceeds the size: it starts at an array that fits and
            // grows only by lengths checked against the space left. The subtraction in the loop
            // therefore cannot wrap.
            std::size_t offset = arrayBytes;
            for (ULONG k = 0; k < count; ++k) {
                BYTE* next = area + offset;
                const std::size_t left = size - offset;
                if (binary) {
                    SBinary element;
                    // Slots are read and written through memcpy, so the data area need not be
                    // aligned for them.
                    std::memcpy(&element, area + k * sizeof(SBinary), sizeof element);
                    // A null slot has no bytes in the data area, so the offset stays where it is
                    // for the next element.
                    if (element.lpb == nullptr) {
                        continue;
                    }
                    if (element.cb > left) {
                        record->Value.MVbin.lpbin = nullptr;
                        return false;
                    }
                    element.lpb = element.cb == 0 ? nullptr : next;
                    std::memcpy(area + k * sizeof(SBinary), &element, sizeof element);
                    offset += element.cb;
                } else {
                    BYTE* element;
                    std::memcpy(&element, area + k * sizeof(void*), sizeof element);
                    if (element == nullptr) {
                        continue;
                    }
                    // No length is stored for a string, so it is measured from its terminator, and
                    // that length leads to the next string.
                    if (!TerminatedWithin(type, next, left, &length)) {
                        record->Value.MVbin.lpbin = nullptr;
                        return false;
                    }
                    std::memcpy(area + k * sizeof(void*), &next, sizeof next);
                    offset += length;
                }
            }
            // Set only after every element has passed. A failure in the loop leaves it null,
            // though slots before the failing one may already hold new addresses.
            record->Value.MVbin.lpbin = reinterpret_cast<SBinary*>(area);
            return true;
        }
        default:
            if (MultiValueElementSize(type) == 0) {
                // The remaining types keep their value in the header and have no pointer to set,
                // so only the total size matters.
                return headerOk;
            }
            // Multiplied in 64 bits for the same reason as in ReadInlineArray: a wrapped product
            // could look small enough to fit.
            if (!headerOk || std::uint64_t{record->Value.MVl.cValues} * MultiValueElementSize(type) > size) {
                record->Value.MVl.lpl = nullptr;
                return false;
            }
            record->Value.MVl.lpl = reinterpret_cast<LONG*>(area);
            return true;
    }
}

}  // namespace sorvan
