// Byte and code-unit classes that several of the foundation's parsers share. Only the
// foundation's own sources include this header.
#pragma once

#include <cstdint>

namespace sorvan {

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A space or a tab: what folds a header line and separates the words of a date.
constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsHighSurrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool IsLowSurrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace sorvan
