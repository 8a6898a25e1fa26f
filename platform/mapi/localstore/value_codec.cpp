#include "platform/mapi/localstore/value_codec.h"

#include <cstring>
#include <limits>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace mapi::localstore {
namespace {

constexpr std::size_t kMaxValueBytes = 0x7FFFFFFF;

// Bytes of one element of a fixed-size type; 0 for the variable-size ones and unknown types.
std::size_t FixedSize(ULONG base) {
    switch (base) {
        case PT_I2:
        case PT_BOOLEAN:
            return 2;
        case PT_LONG:
        case PT_R4:
        case PT_ERROR:
            return 4;
        case PT_DOUBLE:
        case PT_APPTIME:
        case PT_CURRENCY:
        case PT_I8:
        case PT_SYSTIME:
            return 8;
        case PT_CLSID:
            return 16;
        default:
            return 0;
    }
}

bool IsVariable(ULONG base) {
    return base == PT_STRING8 || base == PT_UNICODE || base == PT_BINARY;
}

// Little-endian bytes of a fixed-size element at `element` (the host's layout is little-endian,
// which the build checks).
void PutFixed(std::vector<BYTE>& out, ULONG base, const void* element) {
    const std::size_t size = FixedSize(base);
    const auto* bytes = static_cast<const BYTE*>(element);
    if (base == PT_BOOLEAN) {
        unsigned short b = 0;
        std::memcpy(&b, element, sizeof b);
        out.push_back(b != 0 ? 1 : 0);
        out.push_back(0);
        return;
    }
    // Grown, then copied into: gcc 12 at -O3 takes an insert of a range here for a write past
    // an empty vector's end.
    const std::size_t at = out.size();
    out.resize(at + size);
    if (size != 0) {
        std::memcpy(out.data() + at, bytes, size);
    }
}

std::size_t TextBytes(ULONG base, const void* data) {
    if (base == PT_STRING8) {
        return std::strlen(static_cast<const char*>(data));
    }
    const auto* w = static_cast<const WCHAR*>(data);
    std::size_t n = 0;
    while (w[n] != 0) {
        ++n;
    }
    return n * sizeof(WCHAR);
}

HRESULT PutVariable(std::vector<BYTE>& out, ULONG base, const void* data, std::size_t size, bool withLength) {
    if (data == nullptr && (size != 0 || base != PT_BINARY)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (base != PT_BINARY) {
        size = TextBytes(base, data);
    }
    if (size > kMaxValueBytes) {
        return MAPI_E_TOO_BIG;
    }
    if (withLength) {
        PutU32(out, static_cast<std::uint32_t>(size));
    }
    const auto* bytes = static_cast<const BYTE*>(data);
    if (size != 0) {
        out.insert(out.end(), bytes, bytes + size);
    }
    return S_OK;
}

// Checks one variable-size element's bytes.
bool VariableOk(ULONG base, std::span<const BYTE> bytes) {
    if (bytes.empty()) {
        return true;
    }
    if (base == PT_STRING8) {
        return std::memchr(bytes.data(), 0, bytes.size()) == nullptr;
    }
    if (base == PT_UNICODE) {
        if (bytes.size() % 2 != 0) {
            return false;
        }
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            if (bytes[i] == 0 && bytes[i + 1] == 0) {
                return false;
            }
        }
    }
    return true;
}

// Walks the encoding; calls `onElement(index, bytes)` for each element once the whole is known
// to be sound. Returns the element count through `count`.
template <class OnElement>
HRESULT Walk(ULONG type, std::span<const BYTE> bytes, ULONG* count, OnElement onElement) {
    const ULONG base = type & ~MV_FLAG;
    if (!IsStorableType(type)) {
        return MAPI_E_CORRUPT_DATA;
    }
    if ((type & MV_FLAG) == 0) {
        const std::size_t fixed = FixedSize(base);
        if (fixed != 0 ? bytes.size() != fixed : !VariableOk(base, bytes)) {
            return MAPI_E_CORRUPT_DATA;
        }
        if (base == PT_BOOLEAN && (bytes[0] > 1 || bytes[1] != 0)) {
            return MAPI_E_CORRUPT_DATA;
        }
        *count = 1;
        onElement(0, bytes);
        return S_OK;
    }
    if (bytes.size() < 4) {
        return MAPI_E_CORRUPT_DATA;
    }
    const std::uint64_t n = GetU32(bytes.data());
    std::span<const BYTE> rest = bytes.subspan(4);
    const std::size_t fixed = FixedSize(base);
    if (fixed != 0) {
        if (n * fixed != rest.size()) {
            return MAPI_E_CORRUPT_DATA;
        }
        if (base == PT_BOOLEAN) {
            for (std::size_t i = 0; i < rest.size(); i += 2) {
                if (rest[i] > 1 || rest[i + 1] != 0) {
                    return MAPI_E_CORRUPT_DATA;
                }
            }
        }
        *count = static_cast<ULONG>(n);
        for (std::size_t i = 0; i < n; ++i) {
            onElement(i, rest.subspan(i * fixed, fixed));
        }
        return S_OK;
    }
    // Variable-size elements: each needs at least its 4 length bytes, checked before any pass.
    if (n > rest.size() / 4) {
        return MAPI_E_CORRUPT_DATA;
    }
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (rest.size() - at < 4) {
            return MAPI_E_CORRUPT_DATA;
        }
        const std::size_t len = GetU32(rest.data() + at);
        at += 4;
        if (len > rest.size() - at || !VariableOk(base, rest.subspan(at, len))) {
            return MAPI_E_CORRUPT_DATA;
        }
        at += len;
    }
    if (at != rest.size()) {
        return MAPI_E_CORRUPT_DATA;
    }
    *count = static_cast<ULONG>(n);
    at = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t len = GetU32(rest.data() + at);
        at += 4;
        onElement(i, rest.subspan(at, len));
        at += len;
    }
    return S_OK;
}

}  // namespace

void PutU32(std::vector<BYTE>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
}

std::uint32_t GetU32(const BYTE* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool IsStorableType(ULONG type) {
    const ULONG base = type & ~MV_FLAG;
    if ((type & ~(MV_FLAG | 0xFFFF)) != 0 || (type & MV_INSTANCE) != 0) {
        return false;
    }
    if (base == PT_ERROR) {
        return false;
    }
    return FixedSize(base) != 0 || IsVariable(base);
}

HRESULT EncodeValue(const SPropValue& value, std::vector<BYTE>& out) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (!IsStorableType(type)) {
        return MAPI_E_INVALID_TYPE;
    }
    const ULONG base = type & ~MV_FLAG;
    std::vector<BYTE> made;
    if ((type & MV_FLAG) == 0) {
        if (base == PT_CLSID) {
            if (value.Value.lpguid == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            PutFixed(made, base, value.Value.lpguid);
        } else if (FixedSize(base) != 0) {
            PutFixed(made, base, &value.Value);
        } else {
            const void* data = base == PT_BINARY    ? static_cast<const void*>(value.Value.bin.lpb)
                               : base == PT_STRING8 ? static_cast<const void*>(value.Value.lpszA)
                                                    : static_cast<const void*>(value.Value.lpszW);
            if (HRESULT hr = PutVariable(made, base, data, base == PT_BINARY ? value.Value.bin.cb : 0, false);
                FAILED(hr)) {
                return hr;
            }
        }
    } else {
        // Every multi-valued array has its count first and its pointer second.
        const ULONG count = value.Value.MVi.cValues;
        if (count != 0 && value.Value.MVi.lpi == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        PutU32(made, count);
        const std::size_t fixed = FixedSize(base);
        for (ULONG i = 0; i < count; ++i) {
            if (fixed != 0) {
                const auto* array = reinterpret_cast<const BYTE*>(value.Value.MVi.lpi);
                PutFixed(made, base, array + i * fixed);
            } else if (base == PT_BINARY) {
                const SBinary& bin = value.Value.MVbin.lpbin[i];
                if (HRESULT hr = PutVariable(made, base, bin.lpb, bin.cb, true); FAILED(hr)) {
                    return hr;
                }
            } else {
                const void* text = base == PT_STRING8 ? static_cast<const void*>(value.Value.MVszA.lppszA[i])
                                                      : static_cast<const void*>(value.Value.MVszW.lppszW[i]);
                if (HRESULT hr = PutVariable(made, base, text, 0, true); FAILED(hr)) {
                    return hr;
                }
            }
            if (made.size() > kMaxValueBytes) {
                return MAPI_E_TOO_BIG;
            }
        }
    }
    out.insert(out.end(), made.begin(), made.end());
    return S_OK;
}

HRESULT CheckEncoding(ULONG type, std::span<const BYTE> bytes) {
    ULONG count = 0;
    return Walk(type, bytes, &count, [](std::size_t, std::span<const BYTE>) {});
}

HRESULT DecodeValue(ULONG tag, std::span<const BYTE> bytes, LPVOID parent, SPropValue& value) {
    const ULONG type = PROP_TYPE(tag);
    const ULONG base = type & ~MV_FLAG;
    ULONG count = 0;
    if (HRESULT hr = CheckEncoding(type, bytes); FAILED(hr)) {
        return hr;
    }
    SPropValue made{};
    made.ulPropTag = tag;
    const std::size_t fixed = FixedSize(base);
    // Variable-size data: a copy with room for the terminator texts need.
    auto copyVariable = [&](std::span<const BYTE> data, void** out) -> HRESULT {
        const std::size_t extra = base == PT_BINARY ? 0 : (base == PT_UNICODE ? 2 : 1);
        if (data.size() + extra > std::numeric_limits<ULONG>::max()) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        void* block = nullptr;
        if (data.size() + extra == 0) {
            *out = nullptr;
            return S_OK;
        }
        if (FAILED(MAPIAllocateMore(static_cast<ULONG>(data.size() + extra), parent, &block))) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        if (!data.empty()) {
            std::memcpy(block, data.data(), data.size());
        }
        std::memset(static_cast<BYTE*>(block) + data.size(), 0, extra);
        *out = block;
        return S_OK;
    };
    HRESULT failed = S_OK;
    if ((type & MV_FLAG) == 0) {
        static_cast<void>(Walk(type, bytes, &count, [&](std::size_t, std::span<const BYTE> element) {
            if (base == PT_CLSID) {
                void* guid = nullptr;
                if (FAILED(MAPIAllocateMore(sizeof(GUID), parent, &guid))) {
                    failed = MAPI_E_NOT_ENOUGH_MEMORY;
                    return;
                }
                std::memcpy(guid, element.data(), sizeof(GUID));
                made.Value.lpguid = static_cast<LPGUID>(guid);
                return;
            }
            if (fixed != 0) {
                std::memcpy(&made.Value, element.data(), fixed);
                return;
            }
            void* data = nullptr;
            failed = copyVariable(element, &data);
            if (base == PT_BINARY) {
                made.Value.bin.cb = static_cast<ULONG>(element.size());
                made.Value.bin.lpb = static_cast<LPBYTE>(data);
            } else if (base == PT_STRING8) {
                made.Value.lpszA = static_cast<LPSTR>(data);
            } else {
                made.Value.lpszW = static_cast<LPWSTR>(data);
            }
        }));
    } else {
        const std::uint64_t n = GetU32(bytes.data());
        const std::size_t slot = fixed != 0 ? fixed : (base == PT_BINARY ? sizeof(SBinary) : sizeof(void*));
        void* array = nullptr;
        if (n != 0) {
            if (n * slot > std::numeric_limits<ULONG>::max() ||
                FAILED(MAPIAllocateMore(static_cast<ULONG>(n * slot), parent, &array))) {
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
        }
        made.Value.MVi.cValues = static_cast<ULONG>(n);
        made.Value.MVi.lpi = static_cast<short*>(array);
        static_cast<void>(Walk(type, bytes, &count, [&](std::size_t i, std::span<const BYTE> element) {
            auto* slots = static_cast<BYTE*>(array);
            if (fixed != 0) {
                std::memcpy(slots + i * fixed, element.data(), fixed);
                return;
            }
            void* data = nullptr;
            if (HRESULT hr = copyVariable(element, &data); FAILED(hr)) {
                failed = hr;
            }
            if (base == PT_BINARY) {
                auto* bins = static_cast<SBinary*>(array);
                bins[i].cb = static_cast<ULONG>(element.size());
                bins[i].lpb = static_cast<LPBYTE>(data);
            } else {
                static_cast<void**>(array)[i] = data;
            }
        }));
    }
    if (FAILED(failed)) {
        return failed;
    }
    value = made;
    return S_OK;
}

}  // namespace mapi::localstore
