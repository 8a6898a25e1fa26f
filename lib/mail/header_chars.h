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

// The US-ASCII control characters, DEL among them.
constexpr bool IsHeaderControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The C library's white space, without its locale.
constexpr bool IsHeaderSpace(char c) {
    return IsHeaderBlank(c) || IsLineBreakChar(c) || c == '\v' || c == '\f';
}

}  // namespace sorvan
