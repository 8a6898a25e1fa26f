// Automation on top of the COM basics of platform/mapi/com.h: BSTR texts, VARIANT values (the
// kinds the object model passes, VT_BYREF|VT_BOOL among them, and the missing argument),
// IDispatch with its parameter block, connection points, the COM-error exception, and icons
// wrapped as picture objects.
//
// BSTRs are allocated with malloc behind a 32-bit byte count, so a text made by one copy of this
// library may be freed by another one in the same process (the program and a loaded library).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mapi/com.h"
#include "platform/win32/resource.h"
#include "platform/win32/types.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;
using DISPID = LONG;
using LCID = DWORD;
using UINT = unsigned int;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- BSTR
// A new text of `chars` characters copied from `text` (zeros when text is null) and a terminator;
// null when out of memory.
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);
// A copy of the zero-terminated text; null for a null text.
BSTR SysAllocString(LPCOLESTR text);
void SysFreeString(BSTR text);
// Characters of the text (0 for null).
UINT SysStringLen(BSTR text);

namespace com {
// A BSTR owned for a scope.
class BStr {
public:
    BStr() = default;
    explicit BStr(std::u16string_view text) : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    BStr(const BStr&) = delete;
    BStr& operator=(const BStr&) = delete;
    ~BStr() { SysFreeString(text_); }
    BSTR* Out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    BSTR Get() const { return text_; }
    BSTR Detach() {
        BSTR text = text_;
        text_ = nullptr;
        return text;
    }
    std::u16string Text() const { return text_ != nullptr ? std::u16string(text_, SysStringLen(text_)) : std::u16string(); }

private:
    BSTR text_ = nullptr;
};
}  // namespace com

// ---- VARIANT
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_BYREF = 0x4000,
};

struct IDispatch;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        ULONG ulVal;
        std::int16_t iVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        VARIANT_BOOL* pboolVal;
        VARIANT* pvarVal;
        LONG* plVal;
    };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 16);

void VariantInit(VARIANT* value);
// Frees what the value owns (a BSTR, an interface reference) and empties it; by-reference values
// own nothing.
HRESULT VariantClear(VARIANT* value);
// A deep copy (BSTRs copied, interfaces counted); the destination is cleared first.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);

inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);

namespace com {
// A missing optional argument: VT_ERROR carrying DISP_E_PARAMNOTFOUND.
VARIANT MissingArgument();
bool IsMissing(const VARIANT& value);
}  // namespace com

// ---- IDispatch
inline constexpr IID IID_IDispatch = MakeOleGuid(0x00020400);
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;

// Arguments in reverse order, as the platform passes them: rgvarg[cArgs - 1] is the first.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    void* pfnDeferredFillIn;
    SCODE scode;
};

struct ITypeInfo;

struct IDispatch : public IUnknown {
    [[nodiscard]] virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    [[nodiscard]] virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    [[nodiscard]] virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                                DISPID* ids) = 0;
    [[nodiscard]] virtual HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                                         VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;
};

// ---- Connection points
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

struct IConnectionPointContainer;

struct IConnectionPoint : public IUnknown {
    [[nodiscard]] virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    [[nodiscard]] virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    [[nodiscard]] virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(DWORD cookie) = 0;
};

struct IConnectionPointContainer : public IUnknown {
    [[nodiscard]] virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;
};

// ---- The COM-error exception of the platform's COM support: raised by a failing call made
// through it, caught at each COM boundary of our own objects.
class _com_error {
public:
    explicit _com_error(HRESULT hr, IID source = IID{}) : hr_(hr), source_(source) {}
    HRESULT Error() const { return hr_; }
    const IID& Source() const { return source_; }

private:
    HRESULT hr_;
    IID source_;
};
[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, REFIID source);

// ---- Pictures
inline constexpr IID IID_IPictureDisp = {
    0x7BF80981, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};
inline constexpr UINT PICTYPE_ICON = 3;

struct PICTDESC {
    UINT cbSizeofstruct;
    UINT picType;
    union {
        struct {
            HICON hicon;
        } icon;
        struct {
            void* hbitmap;
            void* hpal;
        } bmp;
    };
};
static_assert(sizeof(PICTDESC) == 24);

// A picture object over the description's icon (only PICTYPE_ICON; E_INVALIDARG for a size other
// than 24 bytes or another type). With own FALSE the icon stays the caller's. `riid` is
// IID_IPictureDisp, IID_IDispatch or IID_IUnknown.
HRESULT OleCreatePictureIndirect(const PICTDESC* description, REFIID riid, BOOL own, void** picture);
namespace com {
// The icon of a picture object this library made (null for any other object).
HICON PictureIcon(IUnknown* picture);
}  // namespace com
