// Format strings of the program's printf dialect (format.h), checked by the compiler.
//
// Every function that reads the dialect takes its format as a DialectFormat<Args...>: a literal
// converts to it only when each conversion fits the argument passed for it, so a format that the
// compiler's own printf checking would misread ("%I64u", "%S", 32-bit "%ld") is still checked,
// against the widths of the dialect:
//   - "%d" "%i" "%u" "%o" "%x" "%X" "%c" "%C" (also with "h", "hh", "l", "w", "I32") and the
//     '*' of a width or precision take an integer or enumeration of at most 32 bits: `long` is 32
//     bits in the dialect, so a 64-bit `long` or `size_t` needs "%I64u", "%Iu" or "%zu";
//   - the same with "I64", "ll", "q", "j", "I", "z" or "t" take a 64-bit integer;
//   - "%s" ("%hs", "%hS") takes 8-bit text, "%S" ("%ls", "%ws", "%lc" for one unit) UTF-16 text
//     (char16_t), each also a null pointer;
//   - "%p" and "%n" take any pointer, "%f" and its kin a float or double ("L": long double);
//   - "%%" takes nothing; the count of arguments must be the count the format reads.
// A format known only at run time (a language text, a table of formats) is passed as
// RuntimeFormat(text): it is not checked, and the formatter then reports a malformed conversion
// as its contract says.
#pragma once

#include <cstddef>
#include <type_traits>

namespace sorvan {

namespace format_check {

enum class ArgClass : unsigned char {
    kInt32,
    kInt64,
    kDouble,
    kLongDouble,
    kNarrowText,
    kWideText,
    kPointer
};

constexpr bool StartsWith(const char* p, const char* prefix) {
    for (; *prefix != '\0'; ++p, ++prefix) {
        if (*p != *prefix) {
            return false;
        }
    }
    return true;
}

constexpr bool IsFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

// The number of decimal digits `p` begins with.
constexpr std::size_t DigitCount(const char* p) {
    std::size_t n = 0;
    while (p[n] >= '0' && p[n] <= '9') {
        ++n;
    }
    return n;
}

// The length modifier of a conversion as the dialect reads it: kWide is 32 bits for numbers and
// UTF-16 for text; kLong64 and kPointerSized are 64 bits.
enum class Length { kInt, kShort, kChar, kLong64, kPointerSized, kWide, kLongDouble };

// One conversion specification, the part of a format after its '%'. The formatter and the
// compile-time check both read formats through this one parser.
struct Conversion {
    const char* flags = nullptr;  // the flag characters, flagCount of them
    std::size_t flagCount = 0;
    bool widthFromArgument = false;  // '*': an int argument gives the width
    const char* width = nullptr;     // the width's digits, widthDigits of them
    std::size_t widthDigits = 0;
    bool hasPrecision = false;
    bool precisionFromArgument = false;  // ".*"
    const char* precision = nullptr;     // the precision's digits, precisionDigits of them
    std::size_t precisionDigits = 0;
    Length length = Length::kInt;
    char letter = '\0';         // the conversion letter; '\0' when the format ends before it
    const char* end = nullptr;  // past the letter, or at the terminator when there is none
};

// The longest specification the formatter hands to the C library ('%', flags, width, precision,
// length and letter); a longer one is malformed.
inline constexpr std::size_t kMaxSpecLength = 59;

// Whether the conversion specification is short enough for the formatter whatever its '*' arguments (each
// may take 11 characters) and its length letters, and its precision fits an int. Errs on the
// safe side: a literal within two characters of the limit is refused.
constexpr bool FitsTheFormatter(const Conversion& c) {
    constexpr std::size_t kStarDigits = 11;
    constexpr std::size_t kLongestEnding = 3;  // "ll" and the letter
    const std::size_t width = c.widthFromArgument ? kStarDigits : c.widthDigits;
    const std::size_t precision =
        !c.hasPrecision ? 0 : 1 + (c.precisionFromArgument ? kStarDigits : c.precisionDigits);
    return 1 + c.flagCount + width + precision + kLongestEnding <= kMaxSpecLength && c.precisionDigits <= 9;
}

// Parses the conversion specification that begins at `p`, just past a '%'.
constexpr Conversion ParseConversion(const char* p) {
    Conversion c;
    c.flags = p;
    while (IsFlag(*p)) {
        ++p;
    }
    c.flagCount = static_cast<std::size_t>(p - c.flags);
    if (*p == '*') {
        c.widthFromArgument = true;
        ++p;
    } else {
        c.width = p;
        c.widthDigits = DigitCount(p);
        p += c.widthDigits;
    }
    if (*p == '.') {
        c.hasPrecision = true;
        ++p;
        if (*p == '*') {
            c.precisionFromArgument = true;
            ++p;
        } else {
            c.precision = p;
            c.precisionDigits = DigitCount(p);
            p += c.precisionDigits;
        }
    }
    if (StartsWith(p, "I64")) {
        c.length = Length::kLong64;
        p += 3;
    } else if (StartsWith(p, "I32")) {
        p += 3;
    } else if (*p == 'I' || *p == 'z' || *p == 't' || *p == 'j') {
        c.length = *p == 'j' ? Length::kLong64 : Length::kPointerSized;
        ++p;
    } else if (StartsWith(p, "ll")) {
        c.length = Length::kLong64;
        p += 2;
    } else if (*p == 'q') {
        c.length = Length::kLong64;
        ++p;
    } else if (StartsWith(p, "hh")) {
        c.length = Length::kChar;
        p += 2;
    } else if (*p == 'h') {
        c.length = Length::kShort;
        ++p;
    } else if (*p == 'l' || *p == 'w') {
        c.length = Length::kWide;
        ++p;
    } else if (*p == 'L') {
        c.length = Length::kLongDouble;
        ++p;
    }
    c.letter = *p;
    c.end = *p == '\0' ? p : p + 1;
    return c;
}

// What a conversion letter formats.
enum class LetterKind {
    kPercent,
    kSigned,
    kUnsigned,
    kCharacter,
    kText,
    kPointer,
    kCount,
    kFloating,
    kUnknown
};

constexpr LetterKind KindOf(char letter) {
    switch (letter) {
        case '%':
            return LetterKind::kPercent;
        case 'd':
        case 'i':
            return LetterKind::kSigned;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            return LetterKind::kUnsigned;
        case 'c':
        case 'C':
            return LetterKind::kCharacter;
        case 's':
        case 'S':
            return LetterKind::kText;
        case 'p':
            return LetterKind::kPointer;
        case 'n':
            return LetterKind::kCount;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return LetterKind::kFloating;
        default:
            return LetterKind::kUnknown;
    }
}

// Whether an integer conversion reads 64 bits.
constexpr bool Is64Bit(const Conversion& c) {
    return c.length == Length::kLong64 || c.length == Length::kPointerSized;
}

// Whether a text conversion ('s', 'S', 'c', 'C') reads UTF-16: 'S' and 'C' unless narrowed by
// 'h', and either letter with 'l' or 'w'.
constexpr bool IsWideText(const Conversion& c) {
    return ((c.letter == 'S' || c.letter == 'C') && c.length != Length::kShort) || c.length == Length::kWide;
}

// Walks the format as the formatter does and calls take(ArgClass) for each argument it would
// read, in order. False for a malformed conversion (unknown or missing conversion letter, or a
// specification that may be too long for the formatter). A null format reads nothing.
template <class Take>
constexpr bool ForEachArgument(const char* p, Take take) {
    if (p == nullptr) {
        return true;
    }
    while (*p != '\0') {
        if (*p++ != '%') {
            continue;
        }
        const Conversion c = ParseConversion(p);
        p = c.end;
        if (!FitsTheFormatter(c)) {
            return false;
        }
        if (c.widthFromArgument) {
            take(ArgClass::kInt32);
        }
        if (c.precisionFromArgument) {
            take(ArgClass::kInt32);
        }
        switch (KindOf(c.letter)) {
            case LetterKind::kPercent:
                break;
            case LetterKind::kSigned:
            case LetterKind::kUnsigned:
                take(Is64Bit(c) ? ArgClass::kInt64 : ArgClass::kInt32);
                break;
            case LetterKind::kCharacter:
                take(ArgClass::kInt32);
                break;
            case LetterKind::kText:
                take(IsWideText(c) ? ArgClass::kWideText : ArgClass::kNarrowText);
                break;
            case LetterKind::kPointer:
            case LetterKind::kCount:
                take(ArgClass::kPointer);
                break;
            case LetterKind::kFloating:
                take(c.length == Length::kLongDouble ? ArgClass::kLongDouble : ArgClass::kDouble);
                break;
            case LetterKind::kUnknown:
                return false;
        }
    }
    return true;
}

template <class T>
constexpr std::size_t IntegerSize() {
    if constexpr (std::is_enum_v<T>) {
        return sizeof(std::underlying_type_t<T>);
    } else if constexpr (std::is_integral_v<T>) {
        return sizeof(T);
    } else {
        return 0;
    }
}

template <class T>
constexpr bool IsCharPointer() {
    if constexpr (std::is_pointer_v<T>) {
        using C = std::remove_cv_t<std::remove_pointer_t<T>>;
        return std::is_same_v<C, char> || std::is_same_v<C, signed char> || std::is_same_v<C, unsigned char>;
    }
    return false;
}

template <class T>
constexpr bool IsChar16Pointer() {
    if constexpr (std::is_pointer_v<T>) {
        return std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char16_t>;
    }
    return false;
}

// Whether an argument of type T (as passed: decayed) is what the dialect reads for `c`.
template <class T>
constexpr bool Fits(ArgClass c) {
    constexpr bool isNull = std::is_null_pointer_v<T>;
    switch (c) {
        case ArgClass::kInt32:
            return IntegerSize<T>() > 0 && IntegerSize<T>() <= 4;
        case ArgClass::kInt64:
            return IntegerSize<T>() == 8;
        case ArgClass::kDouble:
            return std::is_same_v<T, double> || std::is_same_v<T, float>;
        case ArgClass::kLongDouble:
            return std::is_same_v<T, long double>;
        case ArgClass::kNarrowText:
            return isNull || IsCharPointer<T>();
        case ArgClass::kWideText:
            return isNull || IsChar16Pointer<T>();
        case ArgClass::kPointer:
            return isNull || std::is_pointer_v<T>;
    }
    return false;
}

// Whether `format` is well formed and reads exactly the arguments Args, each of a fitting type.
template <class... Args>
constexpr bool Matches(const char* format) {
    constexpr bool (*fits[])(ArgClass) = {&Fits<Args>..., nullptr};
    std::size_t index = 0;
    bool fitting = true;
    const bool wellFormed = ForEachArgument(format, [&](ArgClass c) {
        if (index >= sizeof...(Args) || !fits[index](c)) {
            fitting = false;
        }
        ++index;
    });
    return wellFormed && fitting && index == sizeof...(Args);
}

// An argument as it goes through the variadic call: an enumeration as its integer.
template <class T>
constexpr auto Pass(T value) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(value);
    } else {
        return value;
    }
}

// Not defined: a literal that fails the check calls it while being converted at compile time,
// which the compiler refuses, naming this function.
void FormatStringDoesNotMatchItsArguments();

}  // namespace format_check

// A format known only at run time; see RuntimeFormat.
struct RuntimeFormatText {
    const char* text;
};

// Passes a format the compiler cannot see (a text chosen at run time) without the check.
constexpr RuntimeFormatText RuntimeFormat(const char* text) {
    return {text};
}

template <class... Args>
class BasicDialectFormat {
public:
    // NOLINTNEXTLINE(google-explicit-constructor): a literal converts where the format is expected.
    consteval BasicDialectFormat(const char* text) : text_(text) {
        if (!format_check::Matches<Args...>(text)) {
            format_check::FormatStringDoesNotMatchItsArguments();
        }
    }
    // NOLINTNEXTLINE(google-explicit-constructor)
    constexpr BasicDialectFormat(RuntimeFormatText format) : text_(format.text) {}

    constexpr const char* Text() const { return text_; }

private:
    const char* text_;
};

// The format parameter of a function of the dialect; its Args come from the arguments alone.
template <class... Args>
using DialectFormat = BasicDialectFormat<std::type_identity_t<Args>...>;

}  // namespace sorvan
