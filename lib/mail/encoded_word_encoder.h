// Encoding of UTF-8 header text (display names, subjects) into RFC 2047 "=?utf-8?Q?...?=" words.
#pragma once

#include <memory>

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

}  // namespace sorvan
