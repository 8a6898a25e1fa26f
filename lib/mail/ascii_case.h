// Comparisons of header names, charset names and MIME tokens, which ignore the case of ASCII
// letters only: the bytes of other characters must match exactly, whatever the locale says.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvan {

constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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

// A strict weak order for ordered containers keyed by such names.
struct AsciiLessIgnoreCase {
    using is_transparent = void;

    bool operator()(std::string_view a, std::string_view b) const {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
            const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
            if (x != y) {
                return x < y;
            }
        }
        return a.size() < b.size();
    }
};

}  // namespace sorvan
