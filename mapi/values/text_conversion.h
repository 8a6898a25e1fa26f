// Code-page conversions of whole NUL-terminated texts for the providers, over the platform's
// MultiByteToWideChar and WideCharToMultiByte. Sizes are in bytes and count the terminator.
//
// With *size 0 or a null buffer the needed size is stored in *size and S_OK returned. Otherwise
// the text is converted into the buffer, which holds *size bytes; on success *size becomes the
// number of bytes written. A buffer too small for the whole text fails with
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) and holds no cut text. Every failure returns
// HRESULT_FROM_WIN32 of the last error and leaves *size unchanged; a null size or text gives
// E_INVALIDARG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mapi/com.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// An 8-bit text in `codePage` to UTF-16 (*size is even when the query stored it).
[[nodiscard]] HRESULT ConvertToWide(LPWSTR out, ULONG* size, LPCSTR text, UINT codePage);
// A UTF-16 text to `codePage`; characters the code page lacks become '?', as the platform does.
[[nodiscard]] HRESULT ConvertToMultiByte(LPSTR out, ULONG* size, LPCWSTR text, UINT codePage);

// The whole of `text` (its length, not a terminator, ends it) in `codePage`, into *out. With
// `exact`, a character the code page has no place for fails the conversion with
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) instead of becoming '?' (in UTF-8: a lone
// surrogate, instead of becoming U+FFFD). The empty text gives
// the empty string; on failure *out is empty.
[[nodiscard]] HRESULT ConvertToMultiByteText(std::u16string_view text, UINT codePage, bool exact,
                                             std::string* out);

// The code pages of a MIME charset name as the text conversions resolve the name (lib/mail's
// OpenCharsetConverter, which header words and bodies are read by: "gb2312" reads as GB18030, a
// name the library lacks under its alias), by mapi::CharsetCodePages: the code page of its family
// and that of the Internet encoding itself. False, both 0, when the platform serves neither.
bool ResolvedCharsetCodePages(std::string_view charset, UINT* codePage, UINT* internetEncoding);

// The text of a PT_UNICODE or 8-bit string property value as UTF-16, an 8-bit text read in the
// ANSI code page (CP_ACP). *out is replaced only on success. E_INVALIDARG for a null text; the
// conversion's failure.
[[nodiscard]] HRESULT StringValueToWide(const SPropValue& value, std::u16string* out);

// The profile name a provider's logon was given, as 8-bit text: with MAPI_UNICODE in `flags` it
// is UTF-16 converted in the ANSI code page (empty when that fails); null gives the empty text.
std::string ProfileNameOf(LPTSTR name, ULONG flags);

namespace testing {
// The n-th conversion call from now (1 = the next; size queries count) fails with the last error
// ERROR_NO_UNICODE_TRANSLATION; 0 cancels.
void FailNthConversion(std::int64_t n);
}  // namespace testing

}  // namespace sorvan
