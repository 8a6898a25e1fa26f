/*
 * Takes a stored phone text apart for the dialog's boxes and puts it together again. Parsing eats
 * the text from the front, calling code, then area code, and cuts the extension off the end; the
 * rows found for the calling code are the candidates among which the area code picks one. Where
 * that choice fails, the original text is returned whole as the number. Composing depends on this,
 * since a whole text with no country shown must pass through without a second code.
 */
#include "mapi/accountinfo/phone_number.h"

#include <cwctype>
#include <vector>

#include "mapi/accountinfo/country_tables.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

bool LeadingDigits(std::u16string_view text, std::size_t n) {
    if (text.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] < u'0' || text[i] > u'9') {
            return false;
        }
    }
    return true;
}

std::u16string TrimBlanks(std::u16string_view text) {
    const std::size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(u' ');
    return std::u16string(text.substr(first, last - first + 1));
}

// Starts from fresh parts, so the row stays -1 and anything parsed so far is dropped.
PhoneParts Whole(std::u16string_view text) {
    PhoneParts parts;
    parts.number = std::u16string(text);
    return parts;
}

}  // namespace

PhoneParts ParsePhoneNumber(std::u16string_view text) {
    PhoneParts parts;
    if (text.empty()) {
        return parts;
    }
    std::u16string_view work = text;
    const bool plus = !work.empty() && work[0] == u'+';
    if (plus) {
        work.remove_prefix(1);
    }
    std::vector<std::size_t> rows;
    // The longest run of digits is tried first, so a four-digit code wins over a shorter one that
    // begins it. For "40 21 123", lengths 4 and 3 fail on the blank and length 2 finds "40".
    for (std::size_t n = 4; n >= 1; --n) {
        if (LeadingDigits(work, n)) {
            rows = RowsOfCallingCode(work.substr(0, n));
            if (!rows.empty()) {
                work.remove_prefix(n);
                break;
            }
        }
    }
    // "+" and digits that no row carries: taken apart, the "+" and the code would be lost at OK.
    if (plus && rows.empty()) {
        return Whole(text);
    }
    // Just one blank goes, so that an area code after it starts the remaining text and the digit
    // test below can see it.
    if (!work.empty() && work[0] == u' ') {
        work.remove_prefix(1);
    }
    std::u16string_view area;
    if (!work.empty() && work[0] == u'(') {
        const std::size_t close = work.find(u')');
        if (close == std::u16string_view::npos) {
            return Whole(text);
        }
        area = work.substr(1, close - 1);
        work.remove_prefix(close + 1);
        parts.row = RowByAreaCode(rows, area);
    } else if (!rows.empty()) {
        // Without parentheses, digits count as an area code only if a row knows them. "212 555
        // 123" after code 1 fails at length 4 on the blank and matches at 3; otherwise the digits
        // stay in the number.
        for (std::size_t n = 4; n >= 1; --n) {
            if (LeadingDigits(work, n)) {
                const std::int64_t row = RowByAreaCode(rows, work.substr(0, n));
                if (row >= 0) {
                    parts.row = row;
                    area = work.substr(0, n);
                    work.remove_prefix(n);
                    break;
                }
            }
        }
    }
    if (parts.row < 0) {
        // Several countries share this code and nothing picked one, so guessing a row could store
        // another country. A single row needs no area code match.
        if (rows.size() > 1) {
            return Whole(text);
        }
        if (rows.size() == 1) {
            parts.row = static_cast<std::int64_t>(rows[0]);
        }
    }
    std::u16string_view extension;
    // The last "x" is the separator: " 123 456 x 12" becomes " 123 456 " and " 12", trimmed below.
    if (const std::size_t x = work.rfind(u'x'); x != std::u16string_view::npos) {
        extension = work.substr(x + 1);
        work = work.substr(0, x);
    }
    parts.areaCode = TrimBlanks(area);
    parts.number = TrimBlanks(work);
    parts.extension = TrimBlanks(extension);
    return parts;
}

std::u16string ComposePhoneNumber(std::u16string_view countryShown, std::int64_t chosenRow,
                                  const PhoneParts& parts) {
    std::u16string result;
    // -1 means that no calling code is written.
    std::int32_t code = -1;
    const auto table = CallingCodeTable();
    // Two rows may share a name: the one chosen is the one meant, not the first of that name.
    if (chosenRow >= 0 && static_cast<std::size_t>(chosenRow) < table.size() &&
        table[static_cast<std::size_t>(chosenRow)].name != nullptr &&
        std::u16string_view(table[static_cast<std::size_t>(chosenRow)].name) == countryShown) {
        code = table[static_cast<std::size_t>(chosenRow)].callingCode;
    } else if (!countryShown.empty()) {
        code = CallingCodeForCountry(countryShown);
    }
    if (code >= 0) {
        result += win32::Utf8ToUtf16("+" + std::to_string(code));
    }
    if (!parts.areaCode.empty()) {
        result += u"(" + parts.areaCode + u") ";
    } else if (code >= 0 && !parts.number.empty()) {
        // Without a blank "+881 234" would read back as the code 8812 and the number 34.
        result += u' ';
    }
    result += parts.number;
    if (!parts.extension.empty()) {
        result += u" x " + parts.extension;
    }
    return result;
}

}  // namespace sorvan
