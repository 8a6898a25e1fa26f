// Opening a charset converter for a charset name found in mail, and reading text by it: the one
// resolution of charset names for header words and bodies alike. Names come from hostile input,
// so only the characters charset names are made of are passed to the converter library (its
// option syntax and file paths never are); GB 2312 (under any of its names) is always opened as
// its superset GB18030, since mail labelled GB2312 often carries GBK and GB18030 characters, and
// some of its names would otherwise open the library's double-byte-only table, which reads no
// ASCII; and a name the library does not know is retried under its alias (charset_alias.h).
#pragma once

#include <unicode/ucnv.h>

#include <memory>
#include <string>
#include <string_view>

namespace sorvan {

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Owns one open converter.
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// An open converter, or null with the library's error code in `*error`
// (U_ILLEGAL_ARGUMENT_ERROR for a null, empty or malformed name).
ConverterPtr OpenCharsetConverter(const char* charset, UErrorCode* error);

// The library's name of the converter OpenCharsetConverter opens for `charset` ("GB18030" for
// "gb2312"), or empty when it opens none.
std::string CharsetConverterName(const char* charset);

// The charset of 8-bit text that names none (raw header text, a parameter, a body labelled
// US-ASCII or not labelled at all) when it is not UTF-8: the fallback code page, as mail programs
// read such text.
inline constexpr char kUndeclaredTextCharset[] = "windows-1252";

// 8-bit text that names no charset, as mail programs read it: UTF-8 when it is well-formed UTF-8,
// else kUndeclaredTextCharset. ASCII stays as it is.
std::u16string UndeclaredTextToUtf16(std::string_view bytes);
std::string UndeclaredTextToUtf8(std::string_view bytes);
// The fallback code page's reading of `bytes`, UTF-8 or not: for a piece of a text that as a
// whole is not UTF-8.
std::u16string FallbackTextToUtf16(std::string_view bytes);
std::string FallbackTextToUtf8(std::string_view bytes);

// Text in the MIME charset `charset` (as its Content-Type names it): read by the converter
// OpenCharsetConverter opens, a byte sequence the charset does not define becoming U+FFFD; text
// with no charset, with US-ASCII (which has no 8-bit bytes to give), or with a charset no
// converter opens is read as undeclared text.
std::u16string CharsetTextToUtf16(std::string_view bytes, std::string_view charset);

// Well-formed UTF-8 in the strict sense of the converters (no five- or six-byte forms, no
// surrogates, no overlong forms), so that text taken for UTF-8 converts without loss. False for
// a text longer than the converters' 32-bit lengths.
bool IsWellFormedUtf8(std::string_view bytes);

}  // namespace sorvan
