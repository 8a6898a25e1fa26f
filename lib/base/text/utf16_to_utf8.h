// UTF-16 text to UTF-8, as the message and calendar code converts text before encoding it.
#pragma once

#include <cstdint>

namespace sorvan {

// Converts `*length` bytes of UTF-16 code units (an odd last byte is ignored) into a new
// zero-terminated UTF-8 text that the caller releases with MemFree; `*length` receives its byte
// count without the terminator. A surrogate pair becomes one 4-byte sequence and a lone surrogate
// half U+FFFD, so the result is always valid UTF-8. Null input, a null or non-positive length:
// null with `*length` 0 (ERROR_BAD_ARGUMENTS); no memory: null (ERROR_NOT_ENOUGH_MEMORY).
char* Utf16ToUtf8(const char16_t* units, std::int32_t* length);

}  // namespace sorvan
