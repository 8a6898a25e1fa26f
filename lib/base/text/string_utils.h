// Small functions over 8-bit texts (UTF-8 or the process code page) ended by a zero byte:
// copies, case mapping, trimming, quoting and splitting. Copies are made with new[] and freed by
// the caller with delete[].
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sorvan {

// A new copy of `text`; null for null.
char* StrDupNew(const char* text);

// A new terminated copy of at most `n` characters of `text` (nothing is read past them); null
// for null.
char* StrNDup(const char* text, std::size_t n);

// Map the ASCII letters of each byte; other bytes stay as they are.
void ToLowerInPlace(std::string& text);
void ToUpperInPlace(std::string& text);

// Turns a wildcard pattern into a regular expression: '.' becomes "\." and '*' (a run of them
// alike) becomes ".*", and the whole is anchored with '^' and '$'. No other character is touched.
void WildcardToRegex(std::string& text);

// Skips leading space, tab, CR and LF and cuts the same characters from the end in place.
// Returns the first kept character (the terminator of an all-blank text); null for null.
char* Trim(char* text);

// Skips leading space, tab, CR and LF and ends the text at the next such character. Returns
// the token's start; null for null.
char* FirstToken(char* text);

// Copies `source` into `destination`, putting a backslash before every '\' and '"', while
// fewer than *size - 3 characters are written, and terminates it. Returns 0 with the written
// length in *size; -1 with ERROR_INSUFFICIENT_BUFFER when the source did not fit (the
// destination then holds the cut copy, *size is unchanged), or with ERROR_BAD_ARGUMENTS for a
// null argument.
[[nodiscard]] int QuoteEscape(const char* source, char* destination, std::size_t* size);

// A text starting with '"' loses its first and its last character in place (a lone '"'
// becomes empty) and the result is 0; any other text is left alone and the result is 1.
int Unquote(char* text);

// Appends to `tokens` every maximal run of characters of `text` that are not in `delimiters`,
// in order.
void SplitTokens(const std::string& text, std::vector<std::string>& tokens, const char* delimiters);

// Splits an address at its last '@'. When that '@' is the first character (or the address is
// null), both outputs are null and the result false. Otherwise *localPart is the address and the
// result true; an '@' that is not preceded by a backslash is overwritten by a terminator and
// *domain points after it, else *domain is null.
bool SplitAddress(char* address, char** localPart, char** domain);

}  // namespace sorvan
