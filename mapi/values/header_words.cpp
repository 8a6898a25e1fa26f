/*
 * Wraps the mail library's RFC 2047 encoder and decoder for callers with C buffers. Two encoders
 * return a new string, and the third fills the caller's buffer with a single word. The decoders
 * write UTF-16 and translate the charset name into a code page, remembered per thread. Capacities
 * are in bytes, except in DecodeEncodedWord, which counts characters.
 */
#include "mapi/values/header_words.h"

#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/text/recent_names.h"
#include "lib/mail/encoded_word_decoder.h"
#include "lib/mail/encoded_word_encoder.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/atl_exception.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mlang.h"

namespace sorvan {

namespace {

// The B words' size: 57 bytes make one 76-character base64 line.
constexpr std::size_t kBytesPerBWord = 57;

std::unique_ptr<char[]> CopyOut(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

std::unique_ptr<char[]> EncodeWords(const void* bytes, std::size_t length, const char* charset, char encoding,
                                    std::string_view separator) {
    if (bytes == nullptr || charset == nullptr) {
        return nullptr;
    }
    std::string out;
    if (!MimeEncodeWords(std::string_view(static_cast<const char*>(bytes), length), charset, encoding,
                         separator, kBytesPerBWord, &out)) {
        return nullptr;
    }
    return CopyOut(out);
}

UINT CodePageOfWords(const std::string& charset) {
    // The answers this thread has had: the look-up walks the charset aliases, and the header
    // fields of messages name a few charsets over and over.
    thread_local RecentNames<UINT, 8> codePages;
    // The store belongs to the thread, so it needs no lock.
    if (const UINT* kept = codePages.Find(charset)) {
        return *kept;
    }
    UINT codePage = 0;
    UINT encoding = 0;
    // The answer is `encoding`, not `codePage`. A charset that does not resolve is added as 1252
    // too.
    return codePages.Add(charset, ResolvedCharsetCodePages(charset, &codePage, &encoding) ? encoding : 1252);
}

}  // namespace

// The limit keeps 4 * n below 2^31. For n = 100 and extra = 50: a = 133 + 1 = 134, c = 136, one
// full line adds 2, and the result is 136 + 2 + 50 + 9 = 197.
std::size_t Base64LineTextSize(std::size_t n, std::size_t extra) {
    if (n > 0x1FFFFFFF) {
        throw CAtlException(E_FAIL);
    }
    const std::size_t a = 4 * n / 3 + n % 3;
    const std::size_t c = (a + 3) / 4 * 4;
    return c + 2 * (a / 76) + extra + 9;
}

std::unique_ptr<char[]> EncodeHeaderWordsB(const void* bytes, std::size_t length, const char* charset) {
    // A line that begins with a blank continues the header field, and decoders drop the blanks
    // between two words.
    return EncodeWords(bytes, length, charset, 'B', "\r\n\t");
}

std::unique_ptr<char[]> EncodeHeaderWordsQ(const void* bytes, std::size_t length, const char* charset) {
    return EncodeWords(bytes, length, charset, 'Q', "\r\n ");
}

int EncodedWordB(const void* bytes, std::size_t length, char* out, std::size_t* capacity,
                 const char* charset) {
    // The order matters: the length is tested before Base64LineTextSize is called, because that
    // throws above the same limit, and this function answers 0 instead.
    if (bytes == nullptr || out == nullptr || capacity == nullptr || charset == nullptr ||
        length > 0x1FFFFFFF || *capacity < Base64LineTextSize(length, 50)) {
        return 0;
    }
    // The size test above makes a fixed allowance for the frame, whatever the charset name's
    // length, so the finished word is measured again before the copy.
    std::string word;
    // One word, however long: the caller has chosen its size.
    if (!MimeEncodeWords(std::string_view(static_cast<const char*>(bytes), length), charset, 'B', "",
                         length + 1, &word) ||
        word.size() + 1 > *capacity) {
        return 0;
    }
    std::memcpy(out, word.c_str(), word.size() + 1);
    *capacity = word.size();
    return 1;
}

int DecodeHeaderWords(const char* text, WCHAR* out, std::size_t capacity, UINT* codePage) {
    if (text == nullptr || out == nullptr) {
        return 0;
    }
    std::string charset;
    std::u16string decoded;
    // The whole text is read before anything is written: it may lie in `out` itself.
    if (!MimeDecodeWordsWide(text, &decoded, &charset) || (decoded.size() + 1) * 2 > capacity) {
        return 0;
    }
    // The text, and zeros to the end of the buffer.
    const std::size_t written = decoded.size() * 2;
    std::memcpy(out, decoded.data(), written);
    // This fill also writes the terminator, which the copy left out. With 3 characters and a
    // capacity of 11, bytes 0 to 5 are text, 6 to 9 become zero, and the odd last byte is not
    // touched.
    std::memset(reinterpret_cast<char*>(out) + written, 0,
                (capacity & ~static_cast<std::size_t>(1)) - written);
    if (codePage != nullptr) {
        *codePage = charset.empty() ? CP_UTF8 : CodePageOfWords(charset);
    }
    return 1;
}

int DecodeEncodedWord(const char* word, WCHAR* out, std::size_t* capacity, UINT* codePage) {
    if (word == nullptr || out == nullptr || capacity == nullptr) {
        return 0;
    }
    const std::string_view text(word);
    const std::size_t start = text.find("=?");
    if (start == std::string_view::npos) {
        return 0;
    }
    // The word alone: the text before it and after its "?=" plays no part.
    const std::size_t charsetEnd = text.find('?', start + 2);
    // The encoding must be a single character between two question marks; the size test comes
    // first so that the index stays inside the text.
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
        text[charsetEnd + 2] != '?') {
        return 0;
    }
    // The search starts after the "?" that follows the encoding letter. In "=?utf-8?Q?=41?=" that
    // "?" and the "=" of "=41" would otherwise pass for the end of the word.
    const std::size_t end = text.find("?=", charsetEnd + 3);
    if (end == std::string_view::npos) {
        return 0;
    }
    const std::string alone(text.substr(start, end + 2 - start));
    std::string charset;
    std::int32_t length = 0;
    const std::unique_ptr<char16_t[]> decoded = MimeDecodeWordsWide(alone.c_str(), &length, &charset);
    // An empty charset means that no word was decoded. The sign of `length` is tested before the
    // cast, which would turn a negative into a huge size.
    if (!decoded || charset.empty() || length < 0 || static_cast<std::size_t>(length) + 1 > *capacity) {
        return 0;
    }
    std::memcpy(out, decoded.get(), static_cast<std::size_t>(length) * 2);
    // Only the terminator is added; unlike DecodeHeaderWords, the rest of the buffer keeps its
    // content.
    out[length] = 0;
    *capacity = static_cast<std::size_t>(length);
    if (codePage != nullptr) {
        *codePage = CodePageOfWords(charset);
    }
    return 1;
}

}  // namespace sorvan
