// Small text operations on header texts.
#pragma once

#include <memory>

namespace sorvan {

// Removes trailing spaces and tabs in place; null is ignored.
void TrimTrailingBlanks(char* text);

// Joins `first` and the texts after it, up to ten of them and ended by a null, into one new
// text; a null `first` counts as empty. Returns 0.
int JoinStrings(std::unique_ptr<char[]>* result, const char* first, ...);

// A new text without the parenthesised comments of `text` and with runs of blanks outside
// quotes collapsed to their first blank. Parentheses inside double quotes or after a backslash
// are text; nested comments are removed whole. Null gives null.
std::unique_ptr<char[]> StripHeaderComments(const char* text);

}  // namespace sorvan
