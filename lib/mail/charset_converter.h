// Opening a charset converter for a charset name found in mail. Names come from hostile input,
// so only the characters charset names are made of are passed to the converter library (its
// option syntax and file paths never are); "GB2312" is always opened as its superset GB18030,
// since mail labelled GB2312 often carries GBK and GB18030 characters; and a name the library
// does not know is retried under its alias (charset_alias.h).
#pragma once

#include <unicode/ucnv.h>

#include <memory>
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

// Well-formed UTF-8 in the strict sense of the converters (no five- or six-byte forms, no
// surrogates, no overlong forms), so that text taken for UTF-8 converts without loss. False for
// a text longer than the converters' 32-bit lengths.
bool IsWellFormedUtf8(std::string_view bytes);

}  // namespace sorvan
