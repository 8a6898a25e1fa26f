// RFC 2047 encoded words for the providers: header texts into UTF-16 with the code page of their
// charset, and bytes of a charset into "B" or "Q" words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/mapi/com.h"

namespace sorvan {

// The buffer size for base64 text of n bytes with `extra` bytes more, as the design computes it:
// a = 4n/3 + n mod 3, c = a rounded up to a multiple of 4, c + 2 * (a / 76) + extra + 9.
// Throws CAtlException(E_FAIL) for n above 0x1FFFFFFF.
std::size_t Base64LineTextSize(std::size_t n, std::size_t extra);

// "B" words of at most 57 bytes each, whole characters of the charset, joined by CR LF TAB. Null
// for null bytes or a charset name that cannot stand in a word.
std::unique_ptr<char[]> EncodeHeaderWordsB(const void* bytes, std::size_t length, const char* charset);
// "Q" words of at most 75 characters, safe in phrases and comments, joined by CR LF SPACE.
std::unique_ptr<char[]> EncodeHeaderWordsQ(const void* bytes, std::size_t length, const char* charset);

// One word "=?charset?B?...?=" with its NUL. 1 with *capacity set to the length written; 0 when
// an argument is null, the capacity is below Base64LineTextSize(length, 50) or does not hold the
// word.
int EncodedWordB(const void* bytes, std::size_t length, char* out, std::size_t* capacity,
                 const char* charset);

// Decodes a header text into `out` (capacity in bytes, terminator included); the text may lie in
// the same buffer, since it is read whole first. Text between words stays (blanks between two
// words go), malformed words stay as text. *codePage is the Internet encoding of the charset of
// the last decoded word (1252 for one the engine does not know), 65001 for a text without words.
// 1 on success; 0 for a null text or when the result does not fit (out then untouched).
int DecodeHeaderWords(const char* text, WCHAR* out, std::size_t capacity, UINT* codePage);

// Decodes one encoded word (text around it is ignored) into `out`; *capacity is in characters,
// terminator included, and becomes the characters written. 1 on success; 0 when the text holds
// no word that decodes or the result does not fit.
int DecodeEncodedWord(const char* word, WCHAR* out, std::size_t* capacity, UINT* codePage);

}  // namespace sorvan
