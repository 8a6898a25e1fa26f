// Encoding of UTF-8 header text (display names, subjects) into RFC 2047 "=?utf-8?Q?...?=" words.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sorvan {

// The longest encoded word RFC 2047 allows, delimiters included.
inline constexpr int kEncodedWordLimit = 75;

// A copy of a text of printable ASCII; any other text as "=?utf-8?Q?" words separated by single
// spaces. A text with a CR or LF is encoded too, so that it can never end the field it is put in,
// and so is one with "=?" and a later "?=", which readers would take for an encoded word.
// The words carry only letters, digits and "!*+-/" as they are, "_" for a space and "=XX" for
// every other byte, so they are safe in a phrase as well as in unstructured text; each holds
// whole UTF-8 characters and at most 75 characters. The result never ends with a blank. Null for
// null.
std::unique_ptr<char[]> MimeEncodeHeader(const char* text);

// Bytes of `charset` as encoded words ('B' or 'Q') joined by `separator`. Every word holds whole
// characters of the charset (a byte that begins none goes alone): a B word at most
// `bBytesPerWord` bytes, a Q word at most 75 characters, encoded as MimeEncodeHeader's words are.
// Empty bytes give one empty word. False, with *out empty, for a charset name that is no token
// or an unknown encoding.
bool MimeEncodeWords(std::string_view bytes, std::string_view charset, char encoding,
                     std::string_view separator, std::size_t bBytesPerWord, std::string* out);

}  // namespace sorvan
