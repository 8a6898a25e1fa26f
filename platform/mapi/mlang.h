// The platform's charset engine for mail (MLang's IMultiLanguage2), over the code-page
// conversions and ICU's charset aliases: Internet charset names become code pages, and text in
// them becomes UTF-16.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

using LANGID = WORD;

inline constexpr DWORD MLCONVCHARF_USEDEFCHAR = 0x0008;
inline constexpr UINT CP_UNICODE = 1200;

// What MLang knows of a charset: the Windows code page of its family and the code page of the
// Internet encoding itself ("iso-8859-1": 1252 and 28591).
struct MIMECSETINFO {
    UINT uiCodePage;
    UINT uiInternetEncoding;
    WCHAR wszCharset[50];
};

// What MLang knows of a code page: its family (the Windows code page a reader shows it with) and
// the charset names of its bytes in headers and bodies ("windows-1252" for 1252).
struct MIMECPINFO {
    DWORD dwFlags;
    UINT uiCodePage;
    UINT uiFamilyCodePage;
    WCHAR wszDescription[64];
    WCHAR wszWebCharset[50];
    WCHAR wszHeaderCharset[50];
    WCHAR wszBodyCharset[50];
    WCHAR wszFixedWidthFont[32];
    WCHAR wszProportionalFont[32];
    BYTE bGDICharset;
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
    // The information of a served code page (S_OK); E_FAIL with `info` all zero for any other.
    [[nodiscard]] virtual HRESULT GetCodePageInfo(UINT codePage, LANGID language, MIMECPINFO* info) = 0;
    // Converts `*sourceSize` UTF-16 units to code page `encoding`; with a null `destination`
    // only the length is computed. S_OK when every character has a form in the code page; S_FALSE
    // when some became '?' (the text is written all the same); E_FAIL for a code page that is not
    // served; E_OUTOFMEMORY when `*destinationSize` is too small. The sizes become what was read
    // and written.
    [[nodiscard]] virtual HRESULT ConvertStringFromUnicode(DWORD* mode, DWORD encoding, const WCHAR* source,
                                                           UINT* sourceSize, char* destination,
                                                           UINT* destinationSize) = 0;
    // Converts bytes of code page `from` into code page `to` (1200: UTF-16 little-endian), with
    // the results of ConvertStringToUnicode and ConvertStringFromUnicode.
    [[nodiscard]] virtual HRESULT ConvertString(DWORD* mode, DWORD from, DWORD to, const BYTE* source,
                                                UINT* sourceSize, BYTE* destination, UINT* destinationSize) = 0;
};

namespace mapi {

// The process's engine; it lives as long as the process and needs no release.
IMultiLanguage2* MultiLanguage();

// The charset name of the bytes of a served code page ("windows-1252", "utf-8"), or null.
const char* CodePageCharsetName(UINT codePage);

// The code pages of a narrow charset name; false when it is not served.
bool CharsetCodePages(const char* charset, UINT* codePage, UINT* internetEncoding);

}  // namespace mapi
