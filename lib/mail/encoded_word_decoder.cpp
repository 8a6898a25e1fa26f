#include "lib/mail/encoded_word_decoder.h"

#include <unicode/ustring.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/quoted_printable.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/recent_names.h"
#include "lib/base/text/text_checks.h"
#include "lib/mail/charset_converter.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// "=?" + a one-character charset + "?Q?" + "?=" + one byte: the shortest text a word can hold.
constexpr std::size_t kShortestWord = 9;
constexpr std::size_t kLongestCharset = 99;
constexpr std::int32_t kWordBytes = 500;
constexpr std::int32_t kWordUnits = kWordBytes / 2;
// Longer texts are refused: their lengths, and those of what they decode to, would not fit the
// converters' 32-bit counts.
constexpr std::size_t kLongestText = std::numeric_limits<std::int32_t>::max() / 4;

bool IsEncodingLetter(char c) {
    return c == 'B' || c == 'b' || c == 'Q' || c == 'q';
}

bool IsFoldingSpace(std::string_view text) {
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return false;
        }
    }
    return true;
}

struct Word {
    std::size_t charsetBegin = 0;
    std::size_t charsetEnd = 0;
    char encoding = 0;
    std::size_t textBegin = 0;
    std::size_t textEnd = 0;
    std::size_t end = 0;  // after its "?="
};

enum class ScanResult { kWord, kRestart, kNone };

// Looks for a word at `start` (which holds "=?"). kRestart sets `*restart` to where a word may
// begin inside this candidate; kNone means that the rest of the text holds no word.
ScanResult ScanWord(std::string_view text, std::size_t start, Word* word, std::size_t* restart) {
    const std::size_t n = text.size();
    auto wordMayBegin = [&](std::size_t at) {
        return text[at] == '=' && text[at + 1] == '?' && n - at >= kShortestWord;
    };
    std::size_t j = start + 2;
    for (;; ++j) {
        // The '?' that ends the charset stands before the last four characters.
        if (j + 4 >= n) {
            return ScanResult::kNone;
        }
        if (wordMayBegin(j)) {
            *restart = j;
            return ScanResult::kRestart;
        }
        if (text[j] == '?' && IsEncodingLetter(text[j + 1]) && text[j + 2] == '?') {
            break;
        }
    }
    word->charsetBegin = start + 2;
    word->charsetEnd = j;
    word->encoding = text[j + 1];
    word->textBegin = j + 3;
    for (std::size_t p = word->textBegin; p + 1 < n; ++p) {
        if (text[p] == '?' && text[p + 1] == '=') {
            word->textEnd = p;
            word->end = p + 2;
            return ScanResult::kWord;
        }
        // "=?=" is an '=' of the text before the end.
        if (wordMayBegin(p) && (p + 2 >= n || text[p + 2] != '=')) {
            *restart = p;
            return ScanResult::kRestart;
        }
    }
    return ScanResult::kNone;
}

// The bytes a word's text stands for.
bool DecodePayload(char encoding, std::string_view text, std::string* bytes) {
    if (text.empty()) {
        bytes->clear();
        return true;
    }
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
        return false;
    }
    if (encoding == 'Q' || encoding == 'q') {
        // A word holds no line breaks, so an '=' that ends it is no soft line break but itself.
        const bool trailingEquals = text.back() == '=';
        if (trailingEquals) {
            text.remove_suffix(1);
        }
        bytes->resize(text.size() + 1);
        char* out = bytes->data();
        std::int32_t length = static_cast<std::int32_t>(bytes->size());
        if (QPDecode(text.data(), static_cast<std::int32_t>(text.size()), &out, &length, false, true) != 0) {
            return false;
        }
        bytes->resize(static_cast<std::size_t>(length));
        if (trailingEquals) {
            bytes->push_back('=');
        }
        return true;
    }
    // Senders that leave the padding out are common; the text is read as if it were there.
    bytes->resize((text.size() + 3) / 4 * 3 + 1);
    std::int32_t length = static_cast<std::int32_t>(bytes->size());
    if (Base64DecodePaddingAdded(text.data(), static_cast<std::int32_t>(text.size()), bytes->data(),
                                 &length) != 0) {
        return false;
    }
    bytes->resize(static_cast<std::size_t>(length));
    return true;
}

// The UTF-16 text of one word, at most kWordBytes units, in place (a word's room is not cleared
// or allocated word after word).
struct WordUnits {
    char16_t units[kWordBytes];
    std::int32_t length = 0;

    std::u16string_view View() const { return {units, static_cast<std::size_t>(length)}; }
};

// Converts a word's bytes into at most `limit` UTF-16 units (limit <= kWordBytes). With `resume`
// the converter goes on from a character the word before left incomplete; otherwise it starts
// afresh. The bytes of an incomplete last character stay in the converter (see FinishUnits).
// False when the text does not convert or passes the limit.
bool ToUnits(UConverter* source, std::string_view bytes, bool resume, std::int32_t limit, WordUnits* word) {
    if (!resume) {
        ucnv_resetToUnicode(source);
    }
    auto* const begin = reinterpret_cast<UChar*>(word->units);
    UChar* target = begin;
    const char* from = bytes.data();
    UErrorCode error = U_ZERO_ERROR;
    ucnv_toUnicode(source, &target, begin + limit, &from, bytes.data() + bytes.size(), nullptr, false,
                   &error);
    word->length = static_cast<std::int32_t>(target - begin);
    return U_SUCCESS(error);
}

// Whether the converter holds the bytes of an incomplete character.
bool HoldsIncomplete(UConverter* source) {
    UErrorCode error = U_ZERO_ERROR;
    return ucnv_toUCountPending(source, &error) > 0 && U_SUCCESS(error);
}

// The text of an incomplete character no word completed, as the converter reads a cut sequence
// (U+FFFD); the converter starts afresh afterwards.
std::u16string FinishUnits(UConverter* source) {
    UChar buffer[8];
    UChar* target = buffer;
    const char* none = "";
    UErrorCode error = U_ZERO_ERROR;
    ucnv_toUnicode(source, &target, buffer + 8, &none, none, nullptr, true, &error);
    ucnv_resetToUnicode(source);
    return U_SUCCESS(error) ? std::u16string(reinterpret_cast<const char16_t*>(buffer),
                                             static_cast<std::size_t>(target - buffer))
                            : std::u16string();
}

// UTF-8 of UTF-16 units into `out` (lone surrogates as U+FFFD); false when it passes `limit`
// bytes.
bool AppendUtf8(std::u16string_view units, std::int32_t limit, std::string* out) {
    const std::size_t old = out->size();
    out->resize(old + static_cast<std::size_t>(limit));
    std::int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strToUTF8WithSub(out->data() + old, limit, &length, reinterpret_cast<const UChar*>(units.data()),
                       static_cast<std::int32_t>(units.size()), 0xFFFD, nullptr, &error);
    out->resize(U_SUCCESS(error) ? old + static_cast<std::size_t>(length) : old);
    return U_SUCCESS(error);
}

// A terminated copy of the text, and its length; null when the length does not fit 32 bits.
template <class Char>
std::unique_ptr<Char[]> CopyOut(const std::basic_string<Char>& text, std::int32_t* length) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        *length = -1;
        return nullptr;
    }
    auto copy = std::make_unique<Char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), (text.size() + 1) * sizeof(Char));
    *length = static_cast<std::int32_t>(text.size());
    return copy;
}

// Collects UTF-8 output.
class Utf8Output {
public:
    // With `repair`, raw text that is not UTF-8 is converted from the fallback code page.
    Utf8Output(bool rawIsUtf8, bool repair) : convertRaw_(repair && !rawIsUtf8) {}

    void Plain(std::string_view bytes) {
        if (convertRaw_) {
            text_ += FallbackTextToUtf8(bytes);
        } else {
            text_.append(bytes);
        }
    }

    // Converts a word's bytes into the pending word.
    bool Convert(UConverter* source, const std::string& bytes, bool resume) {
        word_.clear();
        return ToUnits(source, bytes, resume, kWordBytes, &units_) &&
               AppendUtf8(units_.View(), kWordBytes, &word_);
    }

    void Finish(UConverter* source) { AppendUtf8(FinishUnits(source), kWordBytes, &text_); }

    void CommitWord() { text_.append(word_); }

    std::unique_ptr<char[]> Take(std::int32_t* length) { return CopyOut(text_, length); }

private:
    bool convertRaw_;
    std::string text_;
    std::string word_;
    WordUnits units_;
};

// Collects UTF-16 output into a string of the caller's.
class Utf16Output {
public:
    // Raw text that is ASCII is widened byte by byte; raw text that is not UTF-8 is read from the
    // fallback code page.
    Utf16Output(std::string_view raw, std::u16string* text)
        : widenRaw_(IsAscii(raw.data(), raw.size())), fallbackRaw_(!widenRaw_ && !IsWellFormedUtf8(raw)),
          text_(*text) {}

    void Plain(std::string_view bytes) {
        if (bytes.empty()) {
            return;
        }
        if (widenRaw_) {
            const std::size_t old = text_.size();
            text_.resize(old + bytes.size());
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                text_[old + k] = static_cast<char16_t>(static_cast<unsigned char>(bytes[k]));
            }
            return;
        }
        if (fallbackRaw_) {
            text_ += FallbackTextToUtf16(bytes);
            return;
        }
        const std::size_t old = text_.size();
        text_.resize(old + bytes.size());
        std::int32_t written = 0;
        UErrorCode error = U_ZERO_ERROR;
        u_strFromUTF8WithSub(reinterpret_cast<UChar*>(text_.data() + old),
                             static_cast<std::int32_t>(bytes.size()), &written, bytes.data(),
                             static_cast<std::int32_t>(bytes.size()), 0xFFFD, nullptr, &error);
        text_.resize(U_SUCCESS(error) ? old + static_cast<std::size_t>(written) : old);
    }

    bool Convert(UConverter* source, const std::string& bytes, bool resume) {
        return ToUnits(source, bytes, resume, kWordUnits, &word_);
    }

    void Finish(UConverter* source) { text_.append(FinishUnits(source)); }

    void CommitWord() { text_.append(word_.View()); }

private:
    bool widenRaw_;
    bool fallbackRaw_;
    std::u16string& text_;
    WordUnits word_;
};

// The converters this thread has opened, by charset name: headers repeat a few charsets message
// after message, and opening a converter (its name looked up among the aliases) costs more than
// decoding a word. A converter is handed out in whatever state its last word left it; ToUnits
// starts it afresh unless a word goes on with the character the word before left incomplete,
// which only happens within one call.
UConverter* OpenThreadConverter(std::string_view charset) {
    thread_local RecentNames<ConverterPtr, 8> converters;
    if (ConverterPtr* kept = converters.Find(charset)) {
        return kept->get();
    }
    UErrorCode error = U_ZERO_ERROR;
    ConverterPtr converter = OpenCharsetConverter(std::string(charset).c_str(), &error);
    return converter ? converters.Add(charset, std::move(converter)).get() : nullptr;
}

template <class Output>
void DecodeInto(std::string_view text, Output& output, std::string* lastCharset = nullptr) {
    if (text.size() < kShortestWord) {
        output.Plain(text);
        return;
    }
    std::string bytes;
    std::size_t plainStart = 0;
    bool afterWord = false;
    // The converter of the last decoded word while it holds an incomplete character, and the
    // word's charset: the next word goes on with it when it follows with only folding space
    // between and names the same charset.
    UConverter* incomplete = nullptr;
    std::string_view incompleteCharset;
    std::size_t i = 0;
    while (text.size() - i >= kShortestWord) {
        if (text[i] != '=' || text[i + 1] != '?') {
            ++i;
            continue;
        }
        Word word;
        std::size_t restart = 0;
        const ScanResult scanned = ScanWord(text, i, &word, &restart);
        if (scanned == ScanResult::kNone) {
            break;
        }
        if (scanned == ScanResult::kRestart) {
            i = restart;
            continue;
        }
        std::string_view charset = text.substr(word.charsetBegin, word.charsetEnd - word.charsetBegin);
        // RFC 2231 lets a word name its language after the charset ("utf-8*en"); the language
        // changes nothing in the text.
        charset = charset.substr(0, charset.find('*'));
        const std::string_view between = text.substr(plainStart, i - plainStart);
        const bool joined = afterWord && IsFoldingSpace(between);
        const bool resume =
            incomplete != nullptr && joined && AsciiEqualIgnoreCase(charset, incompleteCharset);
        if (incomplete != nullptr && !resume) {
            output.Finish(incomplete);
        }
        incomplete = nullptr;
        UConverter* converter = nullptr;
        const bool decoded =
            !charset.empty() && charset.size() <= kLongestCharset &&
            (converter = OpenThreadConverter(charset)) != nullptr &&
            DecodePayload(word.encoding, text.substr(word.textBegin, word.textEnd - word.textBegin),
                          &bytes) &&
            output.Convert(converter, bytes, resume);
        if (!decoded) {
            if (resume) {
                output.Finish(converter);
            }
            // The word stays in the text as it was.
            i = word.end;
            continue;
        }
        if (!joined) {
            output.Plain(between);
        }
        output.CommitWord();
        if (lastCharset != nullptr) {
            lastCharset->assign(charset);
        }
        if (HoldsIncomplete(converter)) {
            incomplete = converter;
            incompleteCharset = charset;
        }
        afterWord = true;
        plainStart = i = word.end;
    }
    if (incomplete != nullptr) {
        output.Finish(incomplete);
    }
    output.Plain(text.substr(plainStart));
}

// The text, unless it is null or too long for the 32-bit lengths of the converters.
bool Accept(const char* text, std::string_view* view) {
    if (text == nullptr) {
        return false;
    }
    *view = text;
    if (view->size() > kLongestText) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<char[]> MimeDecodeWords(const char* text, std::int32_t* length) {
    *length = -1;
    std::string_view input;
    if (!Accept(text, &input)) {
        return nullptr;
    }
    Utf8Output output(true, false);
    DecodeInto(input, output);
    return output.Take(length);
}

std::unique_ptr<char16_t[]> MimeDecodeWordsWide(const char* text, std::int32_t* length) {
    return MimeDecodeWordsWide(text, length, nullptr);
}

std::unique_ptr<char16_t[]> MimeDecodeWordsWide(const char* text, std::int32_t* length,
                                                std::string* lastCharset) {
    *length = -1;
    std::u16string decoded;
    if (!MimeDecodeWordsWide(text, &decoded, lastCharset)) {
        return nullptr;
    }
    return CopyOut(decoded, length);
}

bool MimeDecodeWordsWide(const char* text, std::u16string* decoded, std::string* lastCharset) {
    decoded->clear();
    if (lastCharset != nullptr) {
        lastCharset->clear();
    }
    std::string_view input;
    if (!Accept(text, &input)) {
        return false;
    }
    Utf16Output output(input, decoded);
    DecodeInto(input, output, lastCharset);
    return true;
}

std::unique_ptr<char[]> MimeDecodeHeader(const char* text, [[maybe_unused]] bool strict) {
    std::string_view input;
    if (!Accept(text, &input)) {
        return nullptr;
    }
    // Words decode to valid UTF-8 by themselves; only the raw text around them may need the
    // repair, and repairing the whole result would garble the decoded words.
    Utf8Output output(IsWellFormedUtf8(input), true);
    DecodeInto(input, output);
    std::int32_t length = 0;
    return output.Take(&length);
}

}  // namespace sorvan
