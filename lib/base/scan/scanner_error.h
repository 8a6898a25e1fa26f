// The fatal-error hook of every generated scanner.
//
// flex's own hook prints and calls exit(2) when a scanner meets an internal error (a buffer it
// cannot grow, a jam in a table): input from a server or a file would then end the process.
// cmake/SorvanGenerated.cmake forces this header into every generated scanner, so the hook throws
// ScannerError instead. The function that drives yylex() catches it and fails its parse the way
// its contract says (usually -1); a ScannerError never leaves a parser's public function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/base/core/exception.h"

namespace sorvan {

// Carries ERROR_INVALID_DATA and flex's message (cut to what its buffer holds).
class ScannerError : public Exception {
public:
    // ERROR_INVALID_DATA of platform/win32/error.h, written out: this header goes into every
    // generated scanner, whose token names (WORD...) the platform's types would collide with.
    static constexpr std::int32_t kInvalidData = 13;

    explicit ScannerError(const char* message) noexcept {
        const std::size_t length = std::min(std::strlen(message), sizeof message_ - 1);
        std::memcpy(message_, message, length);
        message_[length] = '\0';
    }

    const char* what() const noexcept override { return message_; }
    std::int32_t ErrorCode() const noexcept override { return kInvalidData; }
    bool CarriesHResult() const noexcept override { return false; }

private:
    char message_[160];
};

[[noreturn]] inline void ThrowScannerError(const char* message) {
    throw ScannerError(message != nullptr ? message : "scanner error");
}

}  // namespace sorvan

#ifdef YY_FATAL_ERROR
#undef YY_FATAL_ERROR
#endif
#define YY_FATAL_ERROR(msg) ::sorvan::ThrowScannerError(msg)
