// Case folding of ASCII letters only, for protocol words, header names, charset names, month
// names, host names and the like: the bytes of other characters stay as they are, whatever the
// locale says, so a comparison here gives the same answer on every machine.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvan {

constexpr bool IsAsciiUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

constexpr bool IsAsciiLower(char c) {
    return c >= 'a' && c <= 'z';
}

constexpr char AsciiLower(char c) {
    return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c) {
    return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// Folds `length` bytes in place; zero bytes are folded like any other (to themselves).
constexpr void AsciiLowerInPlace(char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = AsciiLower(text[i]);
    }
}

constexpr void AsciiUpperInPlace(char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = AsciiUpper(text[i]);
    }
}

constexpr bool AsciiEqualIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool AsciiStartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && AsciiEqualIgnoreCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool AsciiEndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           AsciiEqualIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Whether `part` occurs anywhere in `text` (an empty part occurs in every text).
constexpr bool AsciiContainsIgnoreCase(std::string_view text, std::string_view part) {
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (AsciiEqualIgnoreCase(text.substr(at, part.size()), part)) {
            return true;
        }
    }
    return false;
}

// The order of the C library's strcasecmp in the "C" locale: the folded bytes compared as
// unsigned, a shorter text before any longer one it begins. Negative, zero or positive.
constexpr int AsciiCompareIgnoreCase(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int x = static_cast<unsigned char>(AsciiLower(a[i]));
        const int y = static_cast<unsigned char>(AsciiLower(b[i]));
        if (x != y) {
            return x - y;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A strict weak order for ordered containers keyed by such names.
struct AsciiLessIgnoreCase {
    using is_transparent = void;

    constexpr bool operator()(std::string_view a, std::string_view b) const {
        return AsciiCompareIgnoreCase(a, b) < 0;
    }
};

}  // namespace sorvan
