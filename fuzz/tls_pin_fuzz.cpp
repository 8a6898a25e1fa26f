// Pinned fingerprints from hostile settings: ParseFingerprint takes exactly 64 hexadecimal digits
// with colons anywhere, writes no more than 32 bytes, and reads back what a printed pin says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "lib/base/tls/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Exactly 32 bytes: the sanitizer sees a write past them.
    auto* bytes = new unsigned char[32];
    const bool parsed = sorvan::TeskelSSL::ParseFingerprint(text, bytes);
    std::size_t digits = 0;
    bool onlyPinCharacters = true;
    for (const char c : text) {
        if (c == ':') {
            continue;
        }
        if (sorvan::IsHexDigit(c)) {
            ++digits;
        } else {
            onlyPinCharacters = false;
        }
    }
    if (parsed != (onlyPinCharacters && digits == 64)) {
        std::abort();
    }
    if (parsed) {
        // The bytes print back as the digits read, colons left out, in lower case.
        std::string printed;
        for (int k = 0; k < 32; ++k) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", bytes[k]);
            printed += pair;
        }
        std::string expected;
        for (const char c : text) {
            if (c != ':') {
                expected += sorvan::AsciiLower(c);
            }
        }
        if (printed != expected) {
            std::abort();
        }
    }
    delete[] bytes;
    return 0;
}
