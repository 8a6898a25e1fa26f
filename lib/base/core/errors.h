// One error-code space: the foundation's own codes (0x20000000 + a row of the error table),
// the system's codes, and two per-thread text codes. Failures are reported the Windows way: a
// -1, null or false result with the cause left in the thread's last error.
#pragma once

#include <cstdint>

#include "platform/win32/error.h"

namespace sorvan {

inline constexpr std::uint32_t OWN_ERROR_BASE = 0x20000000;
inline constexpr std::uint32_t kErrorTableRows = 151;

enum : std::uint32_t {
#define HE_ROW(row, name, message) name = OWN_ERROR_BASE + (row),
#include "lib/base/core/error_table.inc"
#undef HE_ROW
};

// The error is the text stored for this thread by SetErrorText.
inline constexpr std::uint32_t ERROR_TEXT_SET = 0x20000098;
// The error text is produced by the callback registered for this thread.
inline constexpr std::uint32_t ERROR_TEXT_CALLBACK = 0x20000099;

// The foundation's usual failure: sets the calling thread's last error and returns -1.
inline int Fail(std::uint32_t code) {
    SetLastError(code);
    return -1;
}

// The same failure for functions that answer false.
inline bool FailFalse(std::uint32_t code) {
    SetLastError(code);
    return false;
}

// Size of the per-thread error-text buffer, terminator included.
inline constexpr int kErrorTextSize = 400;

using ErrorTextCallback = const char* (*)();

// The message of a code. The result is static, or the calling thread's text buffer, valid until
// that thread's next error-text call. Never fails: unknown codes give "Unknown system error".
const char* GetErrorText(std::uint32_t code);

// The symbolic name of a code: the table row's HE_ name, an HE_ alias of eleven system codes,
// otherwise the same text as GetErrorText.
const char* GetErrorSymbol(std::uint32_t code);

const char* GetLastErrorText();
const char* GetLastErrorSymbol();
const char* ErrorTextOf(std::int32_t code);

// Stores a copy of `text` (empty for null; cut to 399 characters) as the calling thread's error
// text and sets the last error to ERROR_TEXT_SET.
void SetErrorText(const char* text);

// A non-null callback becomes the calling thread's text callback and the last error becomes
// ERROR_TEXT_CALLBACK; null only sets the last error to 0 and keeps the stored callback.
void SetErrorTextCallback(ErrorTextCallback callback);

}  // namespace sorvan
