// The URL form encoding of texts: "%XX" escapes, and '+' for a space.
#pragma once

#include <cstddef>
#include <string>

namespace sorvan {

// Decodes in place: '+' becomes a space, '%' and two hexadecimal digits become that byte, a '%'
// followed by a non-digit is kept as it is, and a '%' with fewer than two characters after it
// ends the decoding with the rest left untouched. Returns the decoded length (a "%00" puts a
// zero byte inside the text); 0 for null.
std::size_t UrlDecodeInPlace(char* text);

// Appends `text` encoded to `encoded`: ASCII letters and digits as they are, a space as '+'
// when `spaceAsPlus` is set, every other byte as '%' and two upper-case hexadecimal digits.
void UrlEncode(const char* text, std::string& encoded, bool spaceAsPlus);

}  // namespace sorvan
