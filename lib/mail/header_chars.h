// The character classes the header readers and writers agree on.
#pragma once

namespace sorvan {

// The blanks that fold a header line and separate words.
constexpr bool IsHeaderBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool IsLineBreakChar(char c) {
    return c == '\r' || c == '\n';
}

// The C library's white space, without its locale.
constexpr bool IsHeaderSpace(char c) {
    return IsHeaderBlank(c) || IsLineBreakChar(c) || c == '\v' || c == '\f';
}

}  // namespace sorvan
