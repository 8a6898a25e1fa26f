// Test and benchmark peer: libytnef's compressed RTF decoder, an implementation independent of
// ours. Declared here because libytnef's own headers define BYTE and DWORD as macros, which would
// clash with the platform's types. Link PkgConfig::YTNEF (libytnef0-dev).
#pragma once

#include <cstdlib>
#include <string>

extern "C" {
struct YtnefVariableLength {
    unsigned char* data;
    int size;
};
// The raw RTF of a block (malloc'ed, *size bytes), or null.
unsigned char* DecompressRTF(YtnefVariableLength* block, int* size);
}

namespace sorvan::testing {

// The RTF libytnef reads from `block`, or "<fail>".
inline std::string YtnefDecompress(const std::string& block) {
    std::string copy = block;
    YtnefVariableLength input{reinterpret_cast<unsigned char*>(copy.data()), static_cast<int>(copy.size())};
    int size = 0;
    unsigned char* out = DecompressRTF(&input, &size);
    if (out == nullptr) {
        return "<fail>";
    }
    std::string rtf(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
    std::free(out);
    return rtf;
}

}  // namespace sorvan::testing
