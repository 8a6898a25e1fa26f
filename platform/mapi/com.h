// The COM basics the MAPI interfaces are built on: GUIDs, HRESULTs and their common codes,
// IUnknown, and the reference count our COM objects share.
#pragma once

#include <atomic>
#include <cstring>

#include "platform/win32/types.h"

using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using LPBYTE = BYTE*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPULONG = ULONG*;
using USHORT = std::uint16_t;

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCIID = const IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

static_assert(sizeof(GUID) == 16);

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
    return IsEqualGUID(a, b);
}
inline bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b);
}

// The GUIDs of OLE's own range: {xxxxxxxx-0000-0000-C000-000000000046}.
constexpr GUID MakeOleGuid(DWORD data1) {
    return GUID{data1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8);

// HRESULT construction and tests, with the platform's names.
[[nodiscard]] constexpr HRESULT MAKE_HRESULT(ULONG severity, ULONG facility, ULONG code) {
    return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
[[nodiscard]] constexpr SCODE MAKE_SCODE(ULONG severity, ULONG facility, ULONG code) {
    return MAKE_HRESULT(severity, facility, code);
}
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
constexpr bool HR_SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool HR_FAILED(HRESULT hr) {
    return hr < 0;
}
constexpr ULONG SCODE_CODE(SCODE sc) {
    return static_cast<ULONG>(sc) & 0xFFFF;
}
constexpr ULONG HRESULT_FACILITY(HRESULT hr) {
    return (static_cast<ULONG>(hr) >> 16) & 0x1FFF;
}
constexpr ULONG HRESULT_CODE(HRESULT hr) {
    return static_cast<ULONG>(hr) & 0xFFFF;
}

inline constexpr ULONG SEVERITY_SUCCESS = 0;
inline constexpr ULONG SEVERITY_ERROR = 1;
inline constexpr ULONG FACILITY_NULL = 0;
inline constexpr ULONG FACILITY_STORAGE = 3;
inline constexpr ULONG FACILITY_ITF = 4;
inline constexpr ULONG FACILITY_WIN32 = 7;

[[nodiscard]] constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
    return static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)
                                           : MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, code & 0xFFFF);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);
inline constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001E);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057);

inline constexpr IID IID_IUnknown = MakeOleGuid(0x00000000);

// The root of every COM interface. Objects are destroyed by their last Release, never deleted
// through an interface pointer, so the interfaces declare no destructor.
struct IUnknown {
    [[nodiscard]] virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

namespace mapi {

// The reference count of a COM object. It starts at 1 (the creator's reference). Once it has
// reached 0 it stays there: an AddRef from a look-up racing the last Release answers 0 and
// takes nothing, so a dying object is never revived.
class RefCount {
public:
    RefCount() = default;
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // The new count, or 0 (nothing taken) when the object is already dying.
    ULONG AddRef() {
        ULONG current = count_.load(std::memory_order_relaxed);
        while (current != 0) {
            if (count_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
                return current + 1;
            }
        }
        return 0;
    }

    // The new count; the caller destroys the object when it is 0. A Release at 0 stays at 0.
    ULONG Release() {
        ULONG current = count_.load(std::memory_order_relaxed);
        while (current != 0) {
            if (count_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
                return current - 1;
            }
        }
        return 0;
    }

    // Drops one reference only if the count is `expected` (not 0); false, nothing changed, otherwise.
    bool ReleaseFrom(ULONG expected) {
        return expected != 0 &&
               count_.compare_exchange_strong(expected, expected - 1, std::memory_order_acq_rel);
    }

    ULONG Count() const { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<ULONG> count_{1};
};

}  // namespace mapi
