// Character-level checks of 8-bit texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sorvan {

// True when the zero-terminated text is made of whole sequences: bytes below 0x80 alone, and
// lead bytes 110xxxxx, 1110xxxx, 11110xxx, 111110xx and 1111110x each followed by 1 to 5 bytes
// 10xxxxxx. The older five- and six-byte forms are accepted; overlong forms and surrogates are
// not looked at. A stray 10xxxxxx, 0xFE, 0xFF or a sequence cut by the terminator gives false,
// and so does null.
bool IsValidUtf8(const char* text);

// The length of the UTF-8 sequence that `lead` begins: 1 below 0x80, 2 to 4 for the lead bytes of
// well-formed sequences (0xC2-0xF4), 0 for continuation bytes and bytes no sequence begins with.
int Utf8SequenceLength(unsigned char lead);

// True when none of the `length` bytes has its high bit set (true for length 0; false for a null
// buffer of non-zero length).
bool IsAscii(const void* buffer, std::size_t length);

// True for an optional '+' or '-' and at least one decimal digit, the text ending there: at its
// terminator or after `maximumLength` characters. False for null.
bool IsInteger(const char* text, std::size_t maximumLength = SIZE_MAX);

// The value of each byte as a hexadecimal digit: 0-9 for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f',
// 255 for anything else. One table for every decoder (quoted-printable, URL escapes, pinned
// fingerprints, ...), read byte by byte on their hot paths.
inline constexpr std::array<std::uint8_t, 256> kHexDigitValues = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::uint8_t& value : table) {
        value = 255;
    }
    for (int c = 0; c < 10; ++c) {
        table['0' + c] = static_cast<std::uint8_t>(c);
    }
    for (int c = 0; c < 6; ++c) {
        table['A' + c] = static_cast<std::uint8_t>(10 + c);
        table['a' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return table;
}();

constexpr std::uint8_t HexDigitValue(char c) {
    return kHexDigitValues[static_cast<unsigned char>(c)];
}

constexpr bool IsHexDigit(char c) {
    return HexDigitValue(c) != 255;
}

// The digits for writing hexadecimal, indexed by value.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

}  // namespace sorvan
