/*
 * Converts text between byte code pages and UTF-16 and finds the code page that an Internet
 * charset name stands for. Both conversions check their arguments, replace the two pseudo pages by
 * the process's page, and then take one of two routes: a 256-entry table for a DOS page, or an ICU
 * converter opened for that one call. Either route builds the whole result in a string first, and
 * Deliver then reports its length, copies it or refuses. The state shared between calls is the
 * ANSI code page, an atomic, and the charset list, which is built once and then just read.
 */
#include "platform/mapi/code_page.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/error.h"

namespace {

// Relaxed loads and stores are enough, because the number stands alone: no other data is published
// along with it.
std::atomic<UINT> ansiCodePage{1252};

// Expects a resolved page: CP_ACP and CP_THREAD_ACP fall to the default. Null means ICU does not
// serve the page here, which the conversions report as ERROR_INVALID_PARAMETER. A page added here
// must also be added to the list in CodePageOfCharset, or no charset name will lead to it.
const char* IcuName(UINT codePage) {
    switch (codePage) {
        case 20127:
            return "US-ASCII";
        case CP_UTF8:
            return "UTF-8";
        case 874:
            return "windows-874";
        case 932:
            return "windows-31j";
        case 936:
            return "windows-936";
        case 949:
            return "windows-949";
        case 950:
            return "windows-950";
        case 1250:
            return "windows-1250";
        case 1251:
            return "windows-1251";
        case 1252:
            return "windows-1252";
        case 1253:
            return "windows-1253";
        case 1254:
            return "windows-1254";
        case 1255:
            return "windows-1255";
        case 1256:
            return "windows-1256";
        case 1257:
            return "windows-1257";
        case 1258:
            return "windows-1258";
        case 54936:
            return "GB18030";
        case 28591:
            return "ISO-8859-1";
        case 28592:
            return "ISO-8859-2";
        case 28593:
            return "ISO-8859-3";
        case 28594:
            return "ISO-8859-4";
        case 28595:
            return "ISO-8859-5";
        case 28596:
            return "ISO-8859-6";
        case 28597:
            return "ISO-8859-7";
        case 28598:
            return "ISO-8859-8";
        case 28599:
            return "ISO-8859-9";
        case 28603:
            return "ISO-8859-13";
        case 28605:
            return "ISO-8859-15";
        case 20866:
            return "KOI8-R";
        case 21866:
            return "KOI8-U";
        case 51932:
            return "EUC-JP";
        case 51949:
            return "EUC-KR";
        case 50220:
            return "ISO-2022-JP";
        default:
            return nullptr;
    }
}

#include "platform/mapi/dos_code_page_tables.inc"

// The DOS code pages come from tables of their own: the library's IBM tables read the control
// bytes 0x1A, 0x1C and 0x7F as glyphs and differ in a few letters from what the programs
// written for these pages expect.
const char16_t* DosTable(UINT codePage) {
    // Null is the ordinary answer for a page without a table and sends the conversions on to ICU.
    // The page must already be resolved, since 0 and 3 match no case.
    switch (codePage) {
        case 437:
            return kCodePage437Table;
        case 850:
            return kCodePage850Table;
        case 852:
            return kCodePage852Table;
        case 866:
            return kCodePage866Table;
        default:
            return nullptr;
    }
}

// One byte gives one UTF-16 unit, so the length is known beforehand. The cast to unsigned char
// keeps the index in 0..255: where char is signed, byte 0xE9 would otherwise index at -23 instead
// of 233.
std::u16string DosToUnicode(const char16_t* table, const char* source, std::size_t length) {
    std::u16string out(length, u'\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = table[static_cast<unsigned char>(source[i])];
    }
    return out;
}

// Every character the table lacks (a surrogate pair counts as one) becomes `replacement`.
std::string DosFromUnicode(const char16_t* table, const char16_t* source, std::size_t length,
                           char replacement, bool* usedReplacement) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t unit = source[i];
        // Skipping the low half makes a pair yield one replacement: 'a', D83D, DE00, 'b' is four
        // units and gives the three bytes "a?b". An unpaired surrogate goes on to the table search
        // like an ordinary unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 &&
            source[i + 1] <= 0xDFFF) {
            ++i;
            out.push_back(replacement);
            *usedReplacement = true;
            continue;
        }
        // Searches the table backwards, from character to byte. The lowest matching byte wins, and
        // 256, one past the last index, means the character is not there. The flag is set but
        // never cleared here, so the caller has to start it at false.
        int byte = 0;
        while (byte < 256 && table[byte] != unit) {
            ++byte;
        }
        if (byte == 256) {
            out.push_back(replacement);
            *usedReplacement = true;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

// Closes the converter on each way out of a conversion, the error returns included.
struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// One step is enough: SetAnsiCodePage refuses the pseudo pages, so GetACP cannot return one of
// them.
UINT Resolve(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_THREAD_ACP ? GetACP() : codePage;
}

// Gives null both for a page without an ICU name and when ICU fails to open the converter. Each
// call gets a converter of its own, because a converter holds shift state and callbacks that must
// not leak from one conversion into another.
ConverterPtr OpenConverter(UINT codePage) {
    codePage = Resolve(codePage);
    const char* name = IcuName(codePage);
    if (name == nullptr) {
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr converter(ucnv_open(name, &status));
    // The move is required: the conditional builds a new ConverterPtr, and a unique_ptr cannot be
    // copied from the local.
    return U_FAILURE(status) ? nullptr : std::move(converter);
}

// Bytes a code page does not define become U+FFFD, as on the platform.
void ToUnicodeReplace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* status) {
    // Reasons above UCNV_IRREGULAR announce a reset, close or clone of the converter and not bad
    // bytes, so nothing may be written for them.
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    // ICU enters the callback with the error already in *status. It has to be cleared first, since
    // the write does nothing on a failed status and the conversion would stop at these bytes.
    static const UChar kReplacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// What the callback needs and reports for one conversion. The replacement is borrowed, not owned,
// and must already be encoded in the target code page.
struct FromUnicodeContext {
    const char* replacement;
    int32_t replacementLength;
    bool used;
};

void FromUnicodeReplace(const void* context, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                        UConverterCallbackReason reason, UErrorCode* status) {
    // This test must come before the context is touched. ICU also calls back while closing the
    // converter, and in WideCharToMultiByte the context is declared after the converter, so it is
    // already destroyed by then.
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    auto* c = static_cast<FromUnicodeContext*>(const_cast<void*>(context));
    c->used = true;
    *status = U_ZERO_ERROR;
    // The bytes go out as they are, without a conversion, which is why UTF-8 needs its own
    // three-byte replacement.
    ucnv_cbFromUWriteBytes(args, c->replacement, c->replacementLength, 0, status);
}

// The whole input converted; false when the converter refused it.
bool ToUnicode(UConverter* converter, const char* source, std::size_t length, std::u16string* out) {
    out->clear();
    const char* in = source;
    const char* inEnd = source + length;
    // A starting size and not a limit, as an overflow just takes another pass. The extra 8 keep
    // the buffer from being empty for a length of 0, so a pass has room to make progress.
    std::u16string buffer(length + 8, u'\0');
    for (;;) {
        UChar* target = reinterpret_cast<UChar*>(buffer.data());
        UChar* targetEnd = target + buffer.size();
        UErrorCode status = U_ZERO_ERROR;
        // `in` moves on through the passes while the target starts afresh. Flush is true because
        // the whole input is present: a sequence cut off at the end, such as a lone 0xC3 in UTF-8,
        // is then reported as bad instead of being held back for more input.
        ucnv_toUnicode(converter, &target, targetEnd, &in, inEnd, nullptr, true, &status);
        // Appended before the status is looked at, because a pass that overflowed has also
        // produced output.
        out->append(buffer.data(),
                    static_cast<std::size_t>(target - reinterpret_cast<UChar*>(buffer.data())));
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            continue;
        }
        return U_SUCCESS(status);
    }
}

// The same loop in the other direction, with four bytes a unit and 16 more to start with: 2 units
// get 24 bytes. The flush also lets a stateful page return to its initial state at the end of the
// text.
bool FromUnicode(UConverter* converter, const char16_t* source, std::size_t length, std::string* out) {
    out->clear();
    const UChar* in = reinterpret_cast<const UChar*>(source);
    const UChar* inEnd = in + length;
    std::string buffer(length * 4 + 16, '\0');
    for (;;) {
        char* target = buffer.data();
        char* targetEnd = target + buffer.size();
        UErrorCode status = U_ZERO_ERROR;
        ucnv_fromUnicode(converter, &target, targetEnd, &in, inEnd, nullptr, true, &status);
        out->append(buffer.data(), static_cast<std::size_t>(target - buffer.data()));
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            continue;
        }
        return U_SUCCESS(status);
    }
}

// Copies the result out the platform's way: the length only, the text, or a failure.
template <typename Char>
int Deliver(const std::basic_string<Char>& result, Char* out, int capacity) {
    // Checked before the cast, as a larger size would not fit the int that is returned.
    if (result.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const int length = static_cast<int>(result.size());
    // A length query: `out` may be null and is not touched.
    if (capacity == 0) {
        return length;
    }
    // An exact fit passes. A buffer that is too small is left untouched, with no partial text in
    // it.
    if (length > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added here: the copy ends in one just when the result does. The size is in
    // bytes, so 3 UTF-16 units copy 6.
    std::memcpy(out, result.data(), result.size() * sizeof(Char));
    return length;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar) {
    // -1 is the one negative length accepted, and a null target is allowed only together with a
    // capacity of 0.
    if (multiByte == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && wideChar == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator counts: "xyz" gives 4.
    const std::size_t length =
        cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<std::size_t>(cbMultiByte);
    if (const char16_t* table = DosTable(Resolve(codePage))) {
        // Every byte of these pages stands for a character.
        return Deliver(DosToUnicode(table, multiByte, length), wideChar, cchWideChar);
    }
    ConverterPtr converter = OpenConverter(codePage);
    if (converter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    // With the stop callback the first bad sequence fails the call. Otherwise each one is replaced
    // and the conversion goes on.
    if ((flags & MB_ERR_INVALID_CHARS) != 0) {
        ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    } else {
        ucnv_setToUCallBack(converter.get(), ToUnicodeReplace, nullptr, nullptr, nullptr, &status);
    }
    // A terminated text is converted up to its terminator, which then ends the result: read as
    // a byte of the text, a NUL can be taken into a stateful code page's character (the second
    // byte of a two-byte run never closed) and the result would end unterminated.
    const std::size_t textLength = cbMultiByte == -1 ? length - 1 : length;
    std::u16string result;
    // On failure nothing is delivered, not even the part converted before the bad bytes.
    if (U_FAILURE(status) || !ToUnicode(converter.get(), multiByte, textLength, &result)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (cbMultiByte == -1) {
        result.push_back(u'\0');
    }
    return Deliver(result, wideChar, cchWideChar);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (wideChar == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && multiByte == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Resolved first, so that the rules for UTF-8 also hold when CP_ACP stands for it.
    const bool utf8 = Resolve(codePage) == CP_UTF8;
    if (utf8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Counts UTF-16 units, terminator included: u"ab" with -1 gives 3.
    std::size_t length = 0;
    if (cchWideChar == -1) {
        while (wideChar[length] != 0) {
            ++length;
        }
        ++length;
    } else {
        length = static_cast<std::size_t>(cchWideChar);
    }
    if (const char16_t* table = DosTable(Resolve(codePage))) {
        bool used = false;
        const std::string result = DosFromUnicode(table, reinterpret_cast<const char16_t*>(wideChar), length,
                                                  defaultChar != nullptr ? defaultChar[0] : '?', &used);
        const int written = Deliver(result, multiByte, cbMultiByte);
        // Set even when Deliver only returned the length or refused the buffer, because the whole
        // text has been converted by then.
        if (usedDefaultChar != nullptr) {
            *usedDefaultChar = used ? TRUE : FALSE;
        }
        return written;
    }
    ConverterPtr converter = OpenConverter(codePage);
    if (converter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    FromUnicodeContext context{"?", 1, false};
    if (utf8) {
        context.replacement = "\xEF\xBF\xBD";
        context.replacementLength = 3;
    } else if (defaultChar != nullptr) {
        // The length stays 1, so only the first byte of the caller's string is used.
        context.replacement = defaultChar;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The flag has an effect for UTF-8 alone; the other pages replace what they lack whatever the
    // flags say.
    if (utf8 && (flags & WC_ERR_INVALID_CHARS) != 0) {
        ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    } else {
        ucnv_setFromUCallBack(converter.get(), FromUnicodeReplace, &context, nullptr, nullptr, &status);
    }
    std::string result;
    // Here the terminator, if counted, passes through the converter as the last unit, unlike in
    // MultiByteToWideChar, which adds it afterwards.
    if (U_FAILURE(status) || !FromUnicode(converter.get(), wideChar, length, &result)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const int written = Deliver(result, multiByte, cbMultiByte);
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = context.used ? TRUE : FALSE;
    }
    return written;
}

UINT GetACP() {
    return ansiCodePage.load(std::memory_order_relaxed);
}

namespace mapi {

// Brings the name to ICU's canonical form and looks that up among the served pages. The result 0
// means unknown, but it is also the value of CP_ACP, so a caller must test for it before
// converting.
UINT CodePageOfCharset(const char* charset) {
    struct Served {
        UINT codePage;
        const char* name;  // ICU's canonical name, or null when ICU has none
    };
    // The served code pages with their canonical names, looked up once: every encoded word of a
    // header asks for its charset, and the alias look-ups cost more than the decoding.
    static const std::vector<Served> served = [] {
        std::vector<Served> table;
        // The same pages as in IcuName. The DOS pages are absent, so no charset name yields one of
        // them. Should two pages share a canonical name, the earlier one wins.
        for (const UINT codePage : {20127U, CP_UTF8, 874U,   932U,   936U,   949U,   950U,   1250U,
                                    1251U,  1252U,   1253U,  1254U,  1255U,  1256U,  1257U,  1258U,
                                    54936U, 28591U,  28592U, 28593U, 28594U, 28595U, 28596U, 28597U,
                                    28598U, 28599U,  28603U, 28605U, 20866U, 21866U, 51932U, 51949U, 50220U}) {
            UErrorCode error = U_ZERO_ERROR;
            const char* name = ucnv_getAlias(IcuName(codePage), 0, &error);
            table.push_back({codePage, name != nullptr && U_SUCCESS(error) ? name : nullptr});
        }
        return table;
    }();
    if (charset == nullptr || *charset == 0) {
        return 0;
    }
    UErrorCode error = U_ZERO_ERROR;
    // Asks the MIME names first, then the IANA ones, then any alias, since one alias can mean
    // different converters in different standards. The error is reset before each new try because
    // ICU functions return at once when handed a failed status.
    const char* canonical = ucnv_getCanonicalName(charset, "MIME", &error);
    if (canonical == nullptr || U_FAILURE(error)) {
        error = U_ZERO_ERROR;
        canonical = ucnv_getCanonicalName(charset, "IANA", &error);
    }
    if (canonical == nullptr || U_FAILURE(error)) {
        error = U_ZERO_ERROR;
        canonical = ucnv_getAlias(charset, 0, &error);
    }
    if (canonical == nullptr || U_FAILURE(error)) {
        return 0;
    }
    // Both sides are ICU's canonical names, so an exact comparison finds the entry; the loose one
    // is only the fallback.
    for (const Served& entry : served) {
        if (entry.name != nullptr && std::strcmp(entry.name, canonical) == 0) {
            return entry.codePage;
        }
    }
    // This comparison ignores case and punctuation such as '-' and '_'.
    for (const Served& entry : served) {
        if (entry.name != nullptr && ucnv_compareNames(entry.name, canonical) == 0) {
            return entry.codePage;
        }
    }
    return 0;
}

}  // namespace mapi

// The pseudo pages are excluded by name because OpenConverter would resolve them and so find them
// valid. For a page without a DOS table the answer comes from really opening a converter.
BOOL IsValidCodePage(UINT codePage) {
    return codePage != CP_ACP && codePage != CP_THREAD_ACP &&
                   (DosTable(codePage) != nullptr || OpenConverter(codePage) != nullptr)
               ? TRUE
               : FALSE;
}

namespace mapi {

// Checking before the store keeps the process's page always a concrete, served one, which Resolve
// relies on.
bool SetAnsiCodePage(UINT codePage) {
    if (!IsValidCodePage(codePage)) {
        return false;
    }
    ansiCodePage.store(codePage, std::memory_order_relaxed);
    return true;
}

}  // namespace mapi
