// What the address parsers share around their generated scanners: the text being parsed, handed
// to the scanner's input hook, and the guard that turns a scanner's internal error or exhausted
// memory into a failed parse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "lib/base/scan/scanner_error.h"

namespace sorvan {

class ParserInput {
public:
    // The text must outlive the parse (the parse functions hold it for the length of the call).
    void Set(const char* text) {
        text_ = text;
        length_ = std::strlen(text);
        offset_ = 0;
    }
    void Clear() { Set(""); }

    // The scanner's input hook: at most `size` bytes of what is left; 0 at the end.
    int Read(char* buffer, int size) {
        if (size <= 0 || offset_ >= length_) {
            return 0;
        }
        const std::size_t n = std::min(static_cast<std::size_t>(size), length_ - offset_);
        std::memcpy(buffer, text_ + offset_, n);
        offset_ += n;
        return static_cast<int>(n);
    }

private:
    const char* text_ = "";
    std::size_t length_ = 0;
    std::size_t offset_ = 0;
};

// Runs a generated grammar: 0 when it accepted; -1 when it failed, ran out of stack, or its
// scanner met an internal error or memory ran out (nothing leaves a parse call as an exception).
template <class Grammar>
int RunGuarded(Grammar&& grammar) {
    try {
        return grammar() == 0 ? 0 : -1;
    } catch (const ScannerError&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

}  // namespace sorvan
