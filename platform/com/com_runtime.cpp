/*
 * Finds, loads and asks in-process COM servers, and converts GUIDs to and from text. Creating an
 * object goes through the class object: the class identifier becomes a registry path, the path
 * yields a library, and the library's exported function yields a factory that makes the object.
 * Each step that fails has its own error code, and the out pointer is cleared before any of them.
 */
#include "platform/com/com_runtime.h"

#include <cstdio>
#include <vector>

#include "platform/win32/loader.h"
#include "platform/win32/registry.h"

namespace {

// Gives -1 for anything but a hex digit, the terminating zero included, which is what stops the
// GUID parser at the end of a short text.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// The library path of the class's InprocServer32 under `root`\`prefix`CLSID; empty when none.
std::string InprocServerPath(HKEY root, const std::string& prefix, REFCLSID clsid) {
    const std::string path = prefix + "CLSID\\" + com::GuidText(clsid) + "\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    std::string result;
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns type and size. Other types, empty values
    // and values of 64 KiB or more count as no path.
    if (RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size > 0 && size < 65536) {
        // The extra zero byte ends the text even if the value was stored without a terminator.
        std::vector<char> buffer(size + 1, '\0');
        if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
            ERROR_SUCCESS) {
            result.assign(buffer.data());
        }
    }
    (void)RegCloseKey(key);
    return result;
}

}  // namespace

namespace com {

std::string GuidText(REFGUID guid) {
    // The text has 38 characters, so it fits with its terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace com

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (clsid == nullptr) {
        return E_INVALIDARG;
    }
    *clsid = GUID{};
    if (text == nullptr) {
        return CO_E_CLASSSTRING;
    }
    // Group lengths in hex digits, between '{', '-' ... '}'.
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    if (text[0] != u'{') {
        return CO_E_CLASSSTRING;
    }
    std::size_t at = 1;
    BYTE bytes[16] = {};
    int byteIndex = 0;
    for (int group = 0; group < 5; ++group) {
        // Two digits make one byte, which works because each group length is even.
        for (int digit = 0; digit < kGroups[group]; digit += 2) {
            const int high = HexDigit(text[at]);
            // The second digit is read only if the first was valid; the first may have been the
            // terminator, with nothing readable after it.
            const int low = high < 0 ? -1 : HexDigit(text[at + 1]);
            if (high < 0 || low < 0) {
                return CO_E_CLASSSTRING;
            }
            bytes[byteIndex++] = static_cast<BYTE>(high * 16 + low);
            at += 2;
        }
        const char16_t separator = group < 4 ? u'-' : u'}';
        if (text[at] != separator) {
            return CO_E_CLASSSTRING;
        }
        ++at;
    }
    // Text after the closing brace makes the whole string invalid.
    if (text[at] != 0) {
        return CO_E_CLASSSTRING;
    }
    GUID guid{};
    // The bytes are in text order, highest first, so shifting gives the same number on any
    // machine: "00000001" becomes 0, 0, 0, 1 and then 1.
    guid.Data1 = (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
    guid.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = bytes[8 + i];
    }
    *clsid = guid;
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars) {
    // 38 characters and the terminator; a shorter buffer is left untouched.
    if (text == nullptr || chars < 39) {
        return 0;
    }
    const std::string narrow = com::GuidText(guid);
    for (std::size_t i = 0; i < narrow.size(); ++i) {
        text[i] = static_cast<char16_t>(narrow[i]);
    }
    text[narrow.size()] = 0;
    return static_cast<int>(narrow.size() + 1);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    // A bit test, so CLSCTX_ALL passes, while CLSCTX_LOCAL_SERVER alone is refused.
    if ((context & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    // The user's registration comes first and hides one for the machine.
    std::string path = InprocServerPath(HKEY_CURRENT_USER, "Software\\Classes\\", clsid);
    if (path.empty()) {
        path = InprocServerPath(HKEY_CLASSES_ROOT, "", clsid);
    }
    if (path.empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    // The handle is not freed, because the object handed out runs code inside the library.
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        return CO_E_DLLNOTFOUND;
    }
    auto* entry = win32::ProcAs<HRESULT(REFCLSID, REFIID, void**)>(GetProcAddress(module, "DllGetClassObject"));
    if (entry == nullptr) {
        return CO_E_ERRORINDLL;
    }
    return entry(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    hr = factory->CreateInstance(outer, riid, object);
    // The factory is needed only for this call and is released whether or not creation succeeded;
    // a created object has its own reference.
    factory->Release();
    return hr;
}
