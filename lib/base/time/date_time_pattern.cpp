/*
 * Turns a layout text into a printed date or time in one left-to-right pass that either copies a
 * byte or replaces a run of letters with a number. FieldWidth and MarkerLength tell what starts at
 * a position, and the output goes through BoundedOutput, which keeps to the caller's buffer.
 * FormatTimePattern first searches the whole pattern for a marker, because one at the end changes
 * the hour printed before it.
 */
#include "lib/base/time/date_time_pattern.h"

#include "lib/base/text/ascii_case.h"
#include "lib/base/text/format.h"

namespace sorvan {

namespace {

constexpr DialectFormat<unsigned> kDigits("%u");
constexpr DialectFormat<unsigned> kTwoDigits("%02u");
constexpr DialectFormat<unsigned> kFourDigits("%04u");

class BoundedOutput {
public:
    BoundedOutput(char* buffer, std::size_t size) : buffer_(buffer), size_(buffer == nullptr ? 0 : size) {}

    void Put(char c) {
        // Keeps one byte free for the terminator, so a size of 4 takes three characters. Written
        // as a sum it also holds for size 0, where size_ - 1 would wrap.
        if (length_ + 1 < size_) {
            buffer_[length_++] = c;
        }
    }
    void Number(unsigned value, DialectFormat<unsigned> format) {
        char digits[16];
        FormatText(digits, sizeof digits, format, value);
        for (const char* p = digits; *p != '\0'; ++p) {
            Put(*p);
        }
    }
    int Finish() {
        if (size_ > 0) {
            buffer_[length_] = '\0';
        }
        return static_cast<int>(length_);
    }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// The width of the field that starts at `p` with `letter` (lower case): 2 for a pair, 1 for a
// lone letter, 0 when a run of three begins here, whose first letter is copied.
int FieldWidth(const char* p, char letter) {
    // The third byte is read only if the second matched, so the look-ahead never passes the
    // terminator.
    if (AsciiLower(p[1]) != letter) {
        return 1;
    }
    return AsciiLower(p[2]) == letter ? 0 : 2;
}

// The length of the am/pm marker at `p` ("am" or "a.m", any case), or 0.
int MarkerLength(const char* p) {
    if (AsciiLower(p[0]) != 'a') {
        return 0;
    }
    if (AsciiLower(p[1]) == 'm') {
        return 2;
    }
    return p[1] == '.' && AsciiLower(p[2]) == 'm' ? 3 : 0;
}

bool HasMarker(const char* pattern) {
    // An unclosed quote hides the rest of the pattern, as it does in the printing loop.
    bool quoted = false;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '"') {
            quoted = !quoted;
        } else if (!quoted && MarkerLength(p) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int FormatDatePattern(const Date& date, const char* pattern, char* buffer, std::size_t size) {
    BoundedOutput out(buffer, size);
    for (const char* p = pattern == nullptr ? "" : pattern; *p != '\0';) {
        const char letter = AsciiLower(*p);
        if (letter == 'd' || letter == 'm') {
            const int width = FieldWidth(p, letter);
            // In "dddd" the first two letters each begin a run of three and are copied, so day 5
            // prints as "dd05".
            if (width == 0) {
                out.Put(*p++);
                continue;
            }
            // The month is stored from 0, hence the added 1.
            out.Number(letter == 'd' ? date.day : date.month + 1u, width == 2 ? kTwoDigits : kDigits);
            p += width;
        } else if (letter == 'y' && AsciiLower(p[1]) == 'y') {
            // "yyy" is a pair and a lone letter: 2024 prints as "24y".
            const bool fourDigits = AsciiLower(p[2]) == 'y' && AsciiLower(p[3]) == 'y';
            out.Number(fourDigits ? date.year : date.year % 100u, fourDigits ? kFourDigits : kTwoDigits);
            p += fourDigits ? 4 : 2;
        } else {
            out.Put(*p++);
        }
    }
    return out.Finish();
}

int FormatTimePattern(const TimeOfDay& time, const char* pattern, char* buffer, std::size_t size) {
    BoundedOutput out(buffer, size);
    if (pattern == nullptr) {
        return out.Finish();
    }
    const bool twelveHour = HasMarker(pattern);
    const bool afternoon = time.hour >= 12;
    unsigned hour = time.hour;
    if (twelveHour) {
        // Midnight's 0 becomes 12, 12 stays and 13 becomes 1.
        hour = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
    }
    for (const char* p = pattern; *p != '\0';) {
        if (*p == '"') {
            for (++p; *p != '\0' && *p != '"'; ++p) {
                out.Put(*p);
            }
            // Steps over a closing quote only; in an unclosed text p must stay on the terminator.
            if (*p == '"') {
                ++p;
            }
            continue;
        }
        // Comes before the field letters, or the "m" of "am" would print the minute.
        if (const int marker = MarkerLength(p); marker != 0) {
            out.Put(afternoon ? (IsAsciiUpper(*p) ? 'P' : 'p') : *p);
            for (int i = 1; i < marker; ++i) {
                out.Put(p[i]);
            }
            p += marker;
            continue;
        }
        const char letter = AsciiLower(*p);
        if (letter != 'h' && letter != 'm' && letter != 's') {
            out.Put(*p++);
            continue;
        }
        const int width = FieldWidth(p, letter);
        if (width == 0) {
            out.Put(*p++);
            continue;
        }
        const unsigned value = letter == 'h' ? hour : (letter == 'm' ? time.minute : time.second);
        out.Number(value, width == 2 ? kTwoDigits : kDigits);
        p += width;
    }
    return out.Finish();
}

}  // namespace sorvan
