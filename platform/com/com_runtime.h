// The in-process COM runtime: class factories, CoGetClassObject and CoCreateInstance over the
// registry file (a class is looked up under HKCU\Software\Classes\CLSID, then
// HKEY_CLASSES_ROOT\CLSID; its InprocServer32 library is loaded and asked through its
// DllGetClassObject), and the texts of GUIDs.
#pragma once

#include <string>

#include "platform/com/oleauto.h"

inline constexpr IID IID_IClassFactory = MakeOleGuid(0x00000001);

struct IClassFactory : public IUnknown {
    [[nodiscard]] virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    [[nodiscard]] virtual HRESULT LockServer(BOOL lock) = 0;
};

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);

using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using LPFNCANUNLOADNOW = HRESULT (*)();

// Only in-process servers: any context without CLSCTX_INPROC_SERVER gives REGDB_E_CLASSNOTREG.
// A class not in the registry: REGDB_E_CLASSNOTREG; a library that does not load or lacks
// DllGetClassObject: CO_E_DLLNOTFOUND or CO_E_ERRORINDLL. The library stays loaded.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case) to a GUID;
// CO_E_CLASSSTRING for any other text (the GUID is then zero).
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// The braced upper-case form and its terminator into `text`: 39, or 0 when `chars` is under 39.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars);

namespace com {
// The braced upper-case form as UTF-8.
std::string GuidText(REFGUID guid);
}  // namespace com
