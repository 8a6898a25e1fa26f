// The fatal-error hook of every generated scanner.
//
// flex's own hook prints and calls exit(2) when a scanner meets an internal error (a buffer it
// cannot grow, a jam in a table): input from a server or a file would then end the process.
// cmake/SorvanGenerated.cmake forces this header into every generated scanner, so the hook throws
// ScannerError instead. The function that drives yylex() catches it and fails its parse the way
// its contract says (usually -1); a ScannerError never leaves a parser's public function.
#pragma once

#include <stdexcept>

namespace sorvan {

class ScannerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void ThrowScannerError(const char* message) {
    throw ScannerError(message != nullptr ? message : "scanner error");
}

}  // namespace sorvan

#ifdef YY_FATAL_ERROR
#undef YY_FATAL_ERROR
#endif
#define YY_FATAL_ERROR(msg) ::sorvan::ThrowScannerError(msg)
