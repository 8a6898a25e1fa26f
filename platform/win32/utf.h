// UTF-8 and UTF-16 texts of the stand-in layer (registry names and strings, resource strings).
// A sequence that is not valid in its form (a lone surrogate, an overlong or truncated UTF-8
// sequence) becomes U+FFFD; nothing is dropped silently, nothing is read past the input.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace win32 {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The characters of a NUL-terminated UTF-16 text; an empty view for null.
std::u16string_view WideView(LPCWSTR text);

}  // namespace win32
