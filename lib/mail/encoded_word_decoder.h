// Decoding of RFC 2047 encoded words ("=?charset?Q?...?=" and "=?charset?B?...?=") in header
// text, as display names and subjects arrive from the server.
//
// A word whose charset is unknown, longer than 99 characters, or that does not decode or convert
// (its converted text must fit 500 bytes of UTF-8, or 250 UTF-16 units) stays in the text as it
// was. Blanks and line breaks between two decoded words are dropped; other text between words
// is kept. A word that begins inside another candidate word wins over it. Base64 text without its
// padding is padded, and an empty word decodes to nothing. An RFC 2231 language after the
// charset ("=?utf-8*en?Q?...?=") is ignored. 8-bit bytes that a broken sender left raw inside a Q
// word are kept as text of the word's charset.
//
// RFC 2047 has every word hold whole characters, yet senders that cut their text by bytes split
// characters across words. A word that ends inside a character hands the rest of it to the next
// word when that word follows with only folding space between and names the same charset (as
// readers that join the words' bytes do); otherwise the cut character reads as its converter
// reads a cut sequence (U+FFFD). Whole words read exactly as they would alone.
//
// Text outside the words is raw header bytes: UTF-8 when the whole input is valid UTF-8, else
// read from the fallback code page of unlabelled 8-bit mail (kUndeclaredTextCharset,
// charset_converter.h). Every conversion runs on the caller's
// thread with converters that thread keeps (the last eight charsets it met), so the functions
// are reentrant and a text never sees what the one before left in a converter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sorvan {

// The decoded text in UTF-8 and its length in bytes; text outside the words is copied as it
// stands. Null for a null text, or one longer than 512 MiB (length -1).
std::unique_ptr<char[]> MimeDecodeWords(const char* text, std::int32_t* length);

// The decoded text in UTF-16 and its length in code units; text outside the words is decoded as
// described above. Null for a null text, or one longer than 512 MiB (length -1).
std::unique_ptr<char16_t[]> MimeDecodeWordsWide(const char* text, std::int32_t* length);
// The same, and the charset named by the last word that decoded (its RFC 2231 language left
// out), empty when none did.
std::unique_ptr<char16_t[]> MimeDecodeWordsWide(const char* text, std::int32_t* length,
                                                std::string* lastCharset);
// The same into `*decoded` (replaced; `lastCharset` may be null): for callers that copy the text
// on anyway. False (both emptied) for a null text or one longer than 512 MiB.
bool MimeDecodeWordsWide(const char* text, std::u16string* decoded, std::string* lastCharset);

// The decoded text in UTF-8, always valid UTF-8: text outside the words that is not UTF-8 is
// converted from the fallback code page, while decoded words are kept as they are. Null only for a null text
// (or one longer than 512 MiB, as for the others); the repair cannot fail, so `strict` no longer
// changes the result.
std::unique_ptr<char[]> MimeDecodeHeader(const char* text, bool strict);

}  // namespace sorvan
