/*
 * Converts a property value to a flat run of bytes and back, and a tag to a text name and back.
 * Encoding and decoding both ask FixedSize first: a nonzero size means a plain copy, zero sends
 * the type to a switch over the other layouts. Counted layouts are decoded through a Reader, which
 * checks each length against the bytes left before memory is allocated for it. The result is built
 * in a local value and handed over only on success. The bytes do not hold the tag, so the caller
 * must decode with the tag used for encoding.
 */
#include "platform/mapi/host/stored_values.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace mapi::host {
namespace {

void Append(std::vector<BYTE>& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const BYTE*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void AppendCount(std::vector<BYTE>& out, ULONG count) {
    Append(out, &count, sizeof count);  // little-endian on every platform this runs on
}

// A cursor over stored bytes that refuses to read past them.
class Reader {
public:
    // Keeps a reference and no copy, so the vector must outlive the reader and stay unchanged
    // while it is in use.
    explicit Reader(const std::vector<BYTE>& bytes) : bytes_(bytes) {}
    bool Take(void* out, size_t size) {
        // at_ never passes size(), so the subtraction cannot wrap, whereas at_ + size could. With
        // 10 bytes and at_ at 6, a request for 4 succeeds and one for 5 fails without moving the
        // cursor.
        if (bytes_.size() - at_ < size) {
            return false;
        }
        std::memcpy(out, bytes_.data() + at_, size);
        at_ += size;
        return true;
    }
    // Like Take, but start points into the vector itself, so a length can be checked before a
    // block for it exists.
    bool TakeSpan(size_t size, const BYTE*& start) {
        if (bytes_.size() - at_ < size) {
            return false;
        }
        start = bytes_.data() + at_;
        at_ += size;
        return true;
    }
    bool AtEnd() const { return at_ == bytes_.size(); }
    size_t Left() const { return bytes_.size() - at_; }

private:
    const std::vector<BYTE>& bytes_;
    size_t at_ = 0;
};

// Zero means the type has no fixed size. Both directions rely on this table, so a change here
// alters what is written and what is accepted together.
size_t FixedSize(ULONG type) {
    switch (type) {
    case PT_I2:
    case PT_BOOLEAN: return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR: return 4;
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME: return 8;
    case PT_CLSID: return 16;
    default: return 0;
    }
}

HRESULT Allocate(size_t size, LPVOID parent, void** block) {
    // Checked before the cast, which would otherwise cut a large size_t down to a small ULONG. A
    // size of zero becomes 1 below, so empty values still get a block of their own.
    if (size > 0x7FFFFFFF) {
        return MAPI_E_CORRUPT_DATA;
    }
    return MAPIAllocateMore(static_cast<ULONG>(size == 0 ? 1 : size), parent, block);
}

// A NUL-terminated copy of `size` bytes (of `unit` bytes a character).
HRESULT CopyText(const BYTE* start, size_t size, size_t unit, LPVOID parent, void** text) {
    if (HRESULT hr = Allocate(size + unit, parent, text); FAILED(hr)) {
        return hr;
    }
    if (size != 0) {
        std::memcpy(*text, start, size);
    }
    // The terminator is one whole character: 6 bytes of UTF-16 get a block of 8, with bytes 6 and
    // 7 cleared.
    std::memset(static_cast<BYTE*>(*text) + size, 0, unit);
    return S_OK;
}

// Blocks allocated before a failure are not freed here; they stay chained to parent and go when
// the caller frees it.
HRESULT DecodeMultiple(ULONG type, Reader& reader, LPVOID parent, SPropValue& value) {
    ULONG count = 0;
    // Dividing avoids an overflow in count * 4 and keeps the array in proportion to the input:
    // with 12 bytes left, a count of 3 passes and 4 is refused.
    if (!reader.Take(&count, sizeof count) || count > reader.Left() / 4) {
        return MAPI_E_CORRUPT_DATA;  // every element needs at least its length
    }
    void* array = nullptr;
    const size_t elementSize = type == PT_MV_BINARY ? sizeof(SBinary) : sizeof(void*);
    if (HRESULT hr = Allocate(size_t{count} * elementSize, parent, &array); FAILED(hr)) {
        return hr;
    }
    for (ULONG i = 0; i < count; ++i) {
        ULONG length = 0;
        const BYTE* start = nullptr;
        if (!reader.Take(&length, sizeof length) || !reader.TakeSpan(length, start)) {
            return MAPI_E_CORRUPT_DATA;
        }
        void* element = nullptr;
        if (type == PT_MV_UNICODE && length % 2 != 0) {
            return MAPI_E_CORRUPT_DATA;
        }
        // A unit of 0 marks binary elements, which get no terminator and are copied further down.
        const size_t unit = type == PT_MV_UNICODE ? 2 : type == PT_MV_STRING8 ? 1 : 0;
        if (HRESULT hr = unit == 0 ? Allocate(length, parent, &element) : CopyText(start, length, unit, parent, &element);
            FAILED(hr)) {
            return hr;
        }
        if (type == PT_MV_BINARY) {
            if (length != 0) {
                std::memcpy(element, start, length);
            }
            static_cast<SBinary*>(array)[i] = SBinary{length, static_cast<LPBYTE>(element)};
        } else {
            static_cast<void**>(array)[i] = element;
        }
    }
    // Bytes left over mean the count and the contents disagree, so the whole value is refused.
    if (!reader.AtEnd()) {
        return MAPI_E_CORRUPT_DATA;
    }
    switch (type) {
    case PT_MV_BINARY: value.Value.MVbin = {count, static_cast<SBinary*>(array)}; break;
    case PT_MV_STRING8: value.Value.MVszA = {count, static_cast<LPSTR*>(array)}; break;
    default: value.Value.MVszW = {count, static_cast<LPWSTR*>(array)}; break;
    }
    return S_OK;
}

}  // namespace

std::string TagValueName(ULONG tag) {
    char name[9];
    std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(tag));
    return name;
}

// Upper-case digits are accepted too, though TagValueName writes lower case. After a bad digit,
// tag holds the digits read so far, so use it only when the result is true.
bool TagFromValueName(const std::string& name, ULONG& tag) {
    if (name.size() != 8) {
        return false;
    }
    tag = 0;
    for (char c : name) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return false;
        }
        // Eight digits fill the 32 bits exactly, so nothing is shifted out: "3001001f" goes 0x3,
        // 0x30, 0x300 and so on to 0x3001001F.
        tag = tag * 16 + static_cast<ULONG>(digit);
    }
    return true;
}

HRESULT EncodeStoredValue(const SPropValue& value, std::vector<BYTE>& stored) {
    stored.clear();
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (const size_t size = FixedSize(type); size != 0) {
        Append(stored, type == PT_CLSID ? static_cast<const void*>(value.Value.lpguid) : &value.Value, size);
        return type == PT_CLSID && value.Value.lpguid == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK;
    }
    switch (type) {
    case PT_STRING8:
        if (value.Value.lpszA == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        Append(stored, value.Value.lpszA, std::strlen(value.Value.lpszA) + 1);
        return S_OK;
    case PT_UNICODE:
        if (value.Value.lpszW == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        // length counts 16-bit units without the NUL, so "hi" is stored as (2 + 1) * 2 = 6 bytes.
        Append(stored, value.Value.lpszW, (std::char_traits<char16_t>::length(value.Value.lpszW) + 1) * 2);
        return S_OK;
    case PT_BINARY:
        if (value.Value.bin.cb != 0) {
            Append(stored, value.Value.bin.lpb, value.Value.bin.cb);
        }
        return S_OK;
    // No count is written; the decoder gets it from the size, so three numbers take 12 bytes and
    // read back as 12 / 4.
    case PT_MV_LONG:
        Append(stored, value.Value.MVl.lpl, size_t{value.Value.MVl.cValues} * 4);
        return S_OK;
    case PT_MV_BINARY:
        // Elements of 2 and 0 bytes give 4 + 4 + 2 + 4 = 14 bytes: the count, then a length and
        // contents for each.
        AppendCount(stored, value.Value.MVbin.cValues);
        for (ULONG i = 0; i < value.Value.MVbin.cValues; ++i) {
            AppendCount(stored, value.Value.MVbin.lpbin[i].cb);
            Append(stored, value.Value.MVbin.lpbin[i].lpb, value.Value.MVbin.lpbin[i].cb);
        }
        return S_OK;
    case PT_MV_STRING8:
        AppendCount(stored, value.Value.MVszA.cValues);
        for (ULONG i = 0; i < value.Value.MVszA.cValues; ++i) {
            const auto length = static_cast<ULONG>(std::strlen(value.Value.MVszA.lppszA[i]));
            AppendCount(stored, length);
            Append(stored, value.Value.MVszA.lppszA[i], length);
        }
        return S_OK;
    case PT_MV_UNICODE:
        AppendCount(stored, value.Value.MVszW.cValues);
        for (ULONG i = 0; i < value.Value.MVszW.cValues; ++i) {
            // The length is in bytes, not characters, which is why DecodeMultiple refuses an odd
            // one.
            const auto length =
                static_cast<ULONG>(std::char_traits<char16_t>::length(value.Value.MVszW.lppszW[i]) * 2);
            AppendCount(stored, length);
            Append(stored, value.Value.MVszW.lppszW[i], length);
        }
        return S_OK;
    default:
        return MAPI_E_INVALID_TYPE;
    }
}

HRESULT DecodeStoredValue(ULONG tag, const std::vector<BYTE>& stored, LPVOID parent, SPropValue& value) {
    SPropValue decoded{};
    decoded.ulPropTag = tag;
    const ULONG type = PROP_TYPE(tag);
    Reader reader(stored);
    if (const size_t size = FixedSize(type); size != 0) {
        if (stored.size() != size) {
            return MAPI_E_CORRUPT_DATA;
        }
        if (type == PT_CLSID) {
            void* guid = nullptr;
            if (HRESULT hr = Allocate(16, parent, &guid); FAILED(hr)) {
                return hr;
            }
            std::memcpy(guid, stored.data(), 16);
            decoded.Value.lpguid = static_cast<LPGUID>(guid);
        } else {
            // Union members share one starting address, so a single copy serves every fixed type
            // that is held in place.
            std::memcpy(&decoded.Value, stored.data(), size);
        }
        value = decoded;
        return S_OK;
    }
    HRESULT hr = S_OK;
    void* block = nullptr;
    switch (type) {
    case PT_STRING8:
    case PT_UNICODE: {
        const size_t unit = type == PT_UNICODE ? 2 : 1;
        size_t size = stored.size();
        if (size % unit != 0) {
            return MAPI_E_CORRUPT_DATA;
        }
        // At most one terminator is dropped, since CopyText adds one back. The 6 bytes of a UTF-16
        // "hi" shrink to 4, and a text stored without its NUL is taken whole. The size test keeps
        // end() - unit inside the vector.
        if (size >= unit && std::all_of(stored.end() - unit, stored.end(), [](BYTE b) { return b == 0; })) {
            size -= unit;
        }
        hr = CopyText(stored.data(), size, unit, parent, &block);
        if (type == PT_UNICODE) {
            decoded.Value.lpszW = static_cast<LPWSTR>(block);
        } else {
            decoded.Value.lpszA = static_cast<LPSTR>(block);
        }
        break;
    }
    case PT_BINARY:
        // An empty value still gets a one-byte block, so lpb is not null even when cb is 0.
        hr = Allocate(stored.size(), parent, &block);
        if (SUCCEEDED(hr) && !stored.empty()) {
            std::memcpy(block, stored.data(), stored.size());
        }
        decoded.Value.bin = SBinary{static_cast<ULONG>(stored.size()), static_cast<LPBYTE>(block)};
        break;
    case PT_MV_LONG:
        if (stored.size() % 4 != 0) {
            return MAPI_E_CORRUPT_DATA;
        }
        hr = Allocate(stored.size(), parent, &block);
        if (SUCCEEDED(hr) && !stored.empty()) {
            std::memcpy(block, stored.data(), stored.size());
        }
        decoded.Value.MVl = SLongArray{static_cast<ULONG>(stored.size() / 4), static_cast<LONG*>(block)};
        break;
    case PT_MV_BINARY:
    case PT_MV_STRING8:
    case PT_MV_UNICODE: hr = DecodeMultiple(type, reader, parent, decoded); break;
    default: return MAPI_E_INVALID_TYPE;
    }
    // When allocation failed, decoded may hold a null pointer beside a nonzero count, so it must
    // not reach the caller.
    if (SUCCEEDED(hr)) {
        value = decoded;
    }
    return hr;
}

}  // namespace mapi::host
