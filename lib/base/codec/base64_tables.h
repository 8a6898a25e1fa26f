// The base64 alphabets and the decoding table: the one copy that every base64 encoder and
// decoder of the tree reads (the foundation's codec and its reader stream, the SASL codec).
#pragma once

#include <array>

namespace sorvan {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kBase64UrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Values of kBase64Decode beyond the 64 digits (0 to 63): the padding '=', a line end (CR or
// LF), and every other byte. Each decoder decides what the last two mean to it.
inline constexpr unsigned char kBase64Pad = 64;
inline constexpr unsigned char kBase64LineEnd = 65;
inline constexpr unsigned char kBase64Other = 66;

// Each byte's value in the standard alphabet, or one of the three markers above.
inline constexpr std::array<unsigned char, 256> kBase64Decode = [] {
    std::array<unsigned char, 256> table{};
    table.fill(kBase64Other);
    for (int value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(kBase64Alphabet[value])] = static_cast<unsigned char>(value);
    }
    table['='] = kBase64Pad;
    table['\r'] = kBase64LineEnd;
    table['\n'] = kBase64LineEnd;
    return table;
}();

}  // namespace sorvan
