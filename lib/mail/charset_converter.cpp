/*
 * Turns bytes of mail text into UTF-16 or UTF-8 according to a charset name that may be missing,
 * unknown or malformed. A named charset goes through a check of its characters, then the library,
 * then the alias table, and the converter found reads the bytes. Without a usable converter the
 * text is taken as UTF-8 if all of it is well formed, and otherwise by the fallback code page.
 * Converters are opened for each call and closed by their owning pointer, so no state is shared
 * between calls.
 */
#include "lib/mail/charset_converter.h"

#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "lib/mail/charset_alias.h"

namespace sorvan {

namespace {

// Letters, digits and the punctuation of registered charset names and their common spellings.
bool IsCharsetNameChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also finds the terminating NUL of its list, so that character has to be ruled out
    // first. Comma, slash, space and asterisk are absent from the list, and a name holding one is
    // refused.
    return c != '\0' && std::strchr("!#$%&'+-^_`{}~.:", c) != nullptr;
}

// The longest charset name read (registered names have at most 40 characters).
constexpr std::size_t kLongestCharsetName = 99;

// The library's tables of GB 2312 alone: EUC-CN, and the double-byte table that some of its names
// ("gb_2312-80", "chinese", "csISO58GB231280") open, which holds no ASCII at all.
bool IsGb2312Table(UConverter* converter) {
    UErrorCode error = U_ZERO_ERROR;
    const char* name = ucnv_getName(converter, &error);
    // The names are compared exactly, as the library's own canonical names: whichever alias opened
    // the converter, it reports the same one.
    return U_SUCCESS(error) && name != nullptr &&
           (std::strcmp(name, "ibm-1383_P110-1999") == 0 || std::strcmp(name, "ibm-5478_P100-1995") == 0);
}

// What a byte sequence that the charset does not define reads as: U+FFFD, as in UTF-8 (the
// library's own substitute is U+001A for some single-byte charsets).
void ReplaceUndefined(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* error) {
    // The library also calls this when a converter is reset or closed. Those reasons lie above
    // UCNV_IRREGULAR and come with no bytes to replace, so nothing may be written for them.
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    static const UChar kReplacement = 0xFFFD;
    *error = U_ZERO_ERROR;
    // The callback is entered with the error of the bad sequence already set. It has to be cleared
    // first, or this write would do nothing and the conversion would stop there.
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

// Bytes read by `converter` (null: UTF-8), each byte sequence it does not define as U+FFFD.
std::u16string ConvertWith(UConverter* converter, std::string_view bytes) {
    std::u16string text;
    // The limit of 1073741823 bytes keeps the buffer size computed below within the library's
    // 32-bit lengths. A longer text gives an empty result, just as an empty one does.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
        return text;
    }
    UErrorCode error = U_ZERO_ERROR;
    const auto length = static_cast<std::int32_t>(bytes.size());
    if (converter == nullptr) {
        std::int32_t units = 0;
        // A first pass without a buffer only measures: "a\xFF" "b" gives 3 units, the middle one
        // U+FFFD. It reports a buffer overflow, which must be cleared before the second pass or
        // that pass would do nothing.
        u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), length, 0xFFFD, nullptr, &error);
        text.resize(static_cast<std::size_t>(units));
        error = U_ZERO_ERROR;
        u_strFromUTF8WithSub(reinterpret_cast<UChar*>(text.data()), units, &units, bytes.data(), length, 0xFFFD,
                             nullptr, &error);
        return U_SUCCESS(error) ? text : std::u16string();
    }
    ucnv_reset(converter);
    ucnv_setToUCallBack(converter, ReplaceUndefined, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error)) {
        return text;
    }
    // Most charsets give at most a unit a byte; one that gives more is converted again.
    text.resize(bytes.size() + 1);
    // If 4 bytes needed 9 units, the first round's 5 would overflow, the library would report 9,
    // and the second round would run with 10. The additional unit leaves room for the terminating
    // NUL; the final resize cuts it off.
    for (int round = 0; round < 2; ++round) {
        error = U_ZERO_ERROR;
        const std::int32_t units = ucnv_toUChars(converter, reinterpret_cast<UChar*>(text.data()),
                                                 static_cast<std::int32_t>(text.size()), bytes.data(), length,
                                                 &error);
        if (error == U_BUFFER_OVERFLOW_ERROR && round == 0) {
            text.resize(static_cast<std::size_t>(units) + 1);
            ucnv_reset(converter);
            continue;
        }
        if (U_FAILURE(error)) {
            return std::u16string();
        }
        text.resize(static_cast<std::size_t>(units));
        return text;
    }
    return std::u16string();
}

bool IsCharsetName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    // One character outside the set refuses the whole name; nothing is stripped or repaired.
    // "utf-8,version=1" fails at the comma, "../../tmp/x" at its first slash.
    for (const char* at = name; *at != '\0'; ++at) {
        if (!IsCharsetNameChar(*at)) {
            return false;
        }
    }
    return true;
}

}  // namespace

ConverterPtr OpenCharsetConverter(const char* charset, UErrorCode* error) {
    *error = U_ZERO_ERROR;
    // The library opens its default converter for a null or empty name, and reads option lists
    // and package paths out of others: neither may come from a message.
    if (!IsCharsetName(charset)) {
        *error = U_ILLEGAL_ARGUMENT_ERROR;
        return nullptr;
    }
    // Settles the plain name before the library sees it. Other names of the same charset, such as
    // "chinese", are recognised further down by the table they open.
    const char* name = AsciiEqualIgnoreCase(charset, "GB2312") ? "GB18030" : charset;
    ConverterPtr converter(ucnv_open(name, error));
    // This is the code ucnv_open gives for a name it does not know. Other failures are not
    // retried, and a failed retry leaves its own code for the caller.
    if (*error == U_FILE_ACCESS_ERROR) {
        if (const char* alias = CharsetAliasLookup(name)) {
            *error = U_ZERO_ERROR;
            converter.reset(ucnv_open(alias, error));
        }
    }
    if (U_FAILURE(*error)) {
        return nullptr;
    }
    if (IsGb2312Table(converter.get())) {
        converter.reset(ucnv_open("GB18030", error));
        if (U_FAILURE(*error)) {
            return nullptr;
        }
    }
    return converter;
}

// The name is copied into the result, since the library's pointer must not outlast the converter,
// which closes on return.
std::string CharsetConverterName(const char* charset) {
    UErrorCode error = U_ZERO_ERROR;
    const ConverterPtr converter = OpenCharsetConverter(charset, &error);
    if (!converter) {
        return {};
    }
    const char* name = ucnv_getName(converter.get(), &error);
    return U_SUCCESS(error) && name != nullptr ? name : "";
}

std::u16string UndeclaredTextToUtf16(std::string_view bytes) {
    std::u16string text;
    if (IsAscii(bytes.data(), bytes.size())) {
        text.assign(bytes.begin(), bytes.end());
        return text;
    }
    // The choice is made once for the whole text: a single malformed byte sends all of it, valid
    // UTF-8 sequences included, to the fallback.
    return IsWellFormedUtf8(bytes) ? ConvertWith(nullptr, bytes) : FallbackTextToUtf16(bytes);
}

std::string UndeclaredTextToUtf8(std::string_view bytes) {
    return IsWellFormedUtf8(bytes) ? std::string(bytes) : FallbackTextToUtf8(bytes);
}

std::u16string FallbackTextToUtf16(std::string_view bytes) {
    UErrorCode error = U_ZERO_ERROR;
    const ConverterPtr fallback(ucnv_open(kUndeclaredTextCharset, &error));
    std::u16string text;
    if (U_FAILURE(error)) {
        // Without the fallback converter each byte becomes the code unit of the same value. The
        // cast to unsigned char matters where char is signed: 0x93 would otherwise become 0xFF93
        // and not 0x0093.
        for (const char c : bytes) {
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        }
        return text;
    }
    return ConvertWith(fallback.get(), bytes);
}

std::string FallbackTextToUtf8(std::string_view bytes) {
    const std::u16string wide = FallbackTextToUtf16(bytes);
    std::string text;
    std::int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    // Measures first, because the byte count differs from the unit count: 0x80 is the one unit
    // U+20AC in windows-1252 but three bytes in UTF-8.
    u_strToUTF8WithSub(nullptr, 0, &length, reinterpret_cast<const UChar*>(wide.data()),
                       static_cast<std::int32_t>(wide.size()), 0xFFFD, nullptr, &error);
    text.resize(static_cast<std::size_t>(length));
    error = U_ZERO_ERROR;
    u_strToUTF8WithSub(text.data(), length, &length, reinterpret_cast<const UChar*>(wide.data()),
                       static_cast<std::int32_t>(wide.size()), 0xFFFD, nullptr, &error);
    return U_SUCCESS(error) ? text : std::string();
}

std::u16string CharsetTextToUtf16(std::string_view bytes, std::string_view charset) {
    if (charset.empty() || AsciiEqualIgnoreCase(charset, "us-ascii") ||
        charset.size() > kLongestCharsetName) {
        return UndeclaredTextToUtf16(bytes);
    }
    UErrorCode error = U_ZERO_ERROR;
    // The view need not end in a NUL, so the name is copied into a string for the C interface.
    const ConverterPtr converter = OpenCharsetConverter(std::string(charset).c_str(), &error);
    if (!converter) {
        return UndeclaredTextToUtf16(bytes);
    }
    return ConvertWith(converter.get(), bytes);
}

bool IsWellFormedUtf8(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    if (IsAscii(bytes.data(), bytes.size())) {
        return true;
    }
    std::int32_t units = 0;
    UErrorCode error = U_ZERO_ERROR;
    // Only measures. A malformed sequence gives an error of its own, while an overflow means that
    // the text was read to its end, and so it counts as success below.
    u_strFromUTF8(nullptr, 0, &units, bytes.data(), static_cast<std::int32_t>(bytes.size()), &error);
    return error == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(error);
}

}  // namespace sorvan
