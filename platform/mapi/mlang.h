// The platform's charset engine for mail (MLang's IMultiLanguage2), over the code-page
// conversions and ICU's charset aliases: Internet charset names become code pages, and text in
// them becomes UTF-16.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

inline constexpr DWORD MLCONVCHARF_USEDEFCHAR = 0x0008;
inline constexpr UINT CP_UNICODE = 1200;

// What MLang knows of a charset: the Windows code page of its family and the code page of the
// Internet encoding itself ("iso-8859-1": 1252 and 28591).
struct MIMECSETINFO {
    UINT uiCodePage;
    UINT uiInternetEncoding;
    WCHAR wszCharset[50];
};

struct IMultiLanguage2 : public IUnknown {
    // S_OK with both code pages for a charset that is served; E_FAIL (both 0) for any other.
    [[nodiscard]] virtual HRESULT GetCharsetInfo(const WCHAR* charset, MIMECSETINFO* info) = 0;
    // Converts `*sourceSize` bytes of code page `encoding` to UTF-16. With a null `destination`
    // only the length is computed. On return the sizes hold what was read and written.
    // E_FAIL for a code page that is not served or bytes it does not define; E_OUTOFMEMORY when
    // `*destinationSize` is too small.
    [[nodiscard]] virtual HRESULT ConvertStringToUnicode(DWORD* mode, DWORD encoding, const char* source,
                                                         UINT* sourceSize, WCHAR* destination,
                                                         UINT* destinationSize) = 0;
    // Reads the whole of `in` in code page `from` and writes it to `out` in code page `to` (1200:
    // UTF-16 little-endian); with MLCONVCHARF_USEDEFCHAR characters the target lacks become
    // `defaultChars`' first character ('?' when null), otherwise they fail with E_FAIL.
    [[nodiscard]] virtual HRESULT ConvertStringInIStream(DWORD* mode, DWORD flags, const WCHAR* defaultChars,
                                                         DWORD from, DWORD to, IStream* in, IStream* out) = 0;
};

namespace mapi {

// The process's engine; it lives as long as the process and needs no release.
IMultiLanguage2* MultiLanguage();

// The code pages of a narrow charset name; false when it is not served.
bool CharsetCodePages(const char* charset, UINT* codePage, UINT* internetEncoding);

}  // namespace mapi
