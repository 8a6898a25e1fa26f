/*
 * Checks and rewrites the date texts of cards. A birthday goes through NormaliseDate, which
 * settles which number is the year, the month and the day, while NormaliseBirthday adds the
 * argument checks and the warning. That path and ParseVCardDateTime both put the date to
 * DateExists; IsVCardDate only compares the text with patterns. Nothing is kept between calls.
 */
#include "lib/mail/vcard/vcard_dates.h"

#include <cstdio>
#include <cstring>

#include "lib/base/core/log_hook.h"
#include "lib/base/regex/matcher.h"
#include "lib/base/time/date.h"

namespace sorvan {

namespace {

bool DateExists(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || year < 0 || year > 65535) {
        return false;
    }
    // Date counts months from 0 and takes a 16-bit year, hence the bound of 65535 above.
    Date date;
    date.year = static_cast<std::uint16_t>(year == 0 ? 2000 : year);  // year 0: any leap year
    date.month = static_cast<std::uint8_t>(month - 1);
    date.day = static_cast<std::uint8_t>(day);
    return date.CheckDay() == 0;
}

// NormaliseBirthday without the report.
int NormaliseDate(const char* text, char* out, std::size_t size) {
    int a = 0, b = 0, c = 0, h = 0, m = 0, s = 0;
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.000Z", &a, &b, &c, &h, &m, &s) == 6) {
        if (std::strlen(text) >= size || !DateExists(a, b, c)) {
            return -1;
        }
        std::strcpy(out, text);
        return 0;
    }
    int n1 = 0, n2 = 0, n3 = 0;
    char s1 = 0, s2 = 0;
    if (std::sscanf(text, "%4d%c%4d%c%4d", &n1, &s1, &n2, &s2, &n3) != 5 || s1 != s2) {
        return -1;
    }
    // Taken as year, month, day at first. 1980/17/05 has 17 in the month's place, so the last two
    // swap. 17.05.1980 has its largest number last, so that is the year and 17 the day; in
    // 05/17/1980 the 17 cannot be a month, so 5 is.
    int year = n1, month = n2, day = n3;
    if (n1 > n2 && n1 > n3 && n2 > 12) {
        day = n2;
        month = n3;
    }
    if (day > n1 && day > month) {
        year = n3;
        if (n2 > 12) {
            month = n1;
            day = n2;
        } else {
            month = n2;
            day = n1;
        }
    }
    // Runs once the order is settled: 08 becomes 2008, 17 becomes 1917, and years from 100 up stay
    // as written.
    if (year >= 0 && year <= 10) {
        year += 2000;
    } else if (year >= 11 && year <= 99) {
        year += 1900;
    }
    if (year < 0 || year > 9999 || !DateExists(year, month, day)) {
        return -1;
    }
    std::snprintf(out, size, "%04d-%02d-%02dT00:00:00.000Z", year, month, day);
    return 0;
}

}  // namespace

int NormaliseBirthday(const char* text, char* out, std::size_t size) {
    if (text == nullptr || text[0] == '\0' || out == nullptr || size < 32) {
        return -1;
    }
    if (NormaliseDate(text, out, size) != 0) {
        LogWarning("validateBirthdayFormat failed to parse >%s<", text);
        return -1;
    }
    return 0;
}

int ParseVCardDateTime(const char* text, std::int64_t* value) {
    if (text == nullptr || value == nullptr) {
        return -1;
    }
    int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0, f = 0;
    if (std::sscanf(text, "%d-%d-%dT%d:%d:%d.%dZ", &year, &month, &day, &h, &m, &s, &f) != 7) {
        return -1;
    }
    // Answered before the date check, so month and day do not matter for year 0.
    if (year == 0) {
        *value = 0;
        return 0;
    }
    if (!DateExists(year, month, day)) {
        return -1;
    }
    Date date;
    date.year = static_cast<std::uint16_t>(year);
    date.month = static_cast<std::uint8_t>(month - 1);
    date.day = static_cast<std::uint8_t>(day);
    const FILETIME time = date.ToFileTime();
    *value = static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    return 0;
}

bool IsVCardDate(const char* text) {
    if (text == nullptr) {
        return false;
    }
    static constexpr const char* kPatterns[] = {
        "[1-9][0-9][0-9][0-9][0-1][0-9][0-3][0-9]T[0-2][0-9][0-5][0-9][0-5][0-9]Z",
        "[1-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z",
        "[1-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]"};
    // Digits are checked by place only, so 1980-19-39 passes too. A pattern that does not compile
    // is passed over.
    for (const char* pattern : kPatterns) {
        Matcher matcher;
        if (matcher.Compile(pattern, false) == 0 && matcher.Match(text) == 1) {
            return true;
        }
    }
    return false;
}

}  // namespace sorvan
