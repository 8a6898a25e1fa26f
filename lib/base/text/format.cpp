/*
 * Formats the platform's printf dialect by translating one conversion at a time for the local C
 * library. FormatTextV copies the plain text, parses each conversion, reads its argument at the
 * width the dialect gives it and rebuilds a spec that the C library reads the same way. All pieces
 * go through Output, which stores what fits and counts the rest, so one pass both writes and
 * measures. FormatToStringV relies on that count to size its string for a second pass.
 */
#include "lib/base/text/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/base/text/utf16_to_utf8.h"
#include "lib/base/thread/object_pool.h"

namespace sorvan {

namespace {

// Appends to a bounded buffer, counting everything that would have been written.
class Output {
public:
    // The buffer may be null when size is 0, since both writing methods test the size before they
    // touch it.
    Output(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    void Append(const char* text, std::size_t length) {
        // The test keeps the last byte for the terminator and keeps the subtraction below from
        // wrapping. With size 4 and 2 written, a piece of 3 finds room for 1; written_ becomes 5
        // and later pieces store nothing.
        if (size_ > 0 && written_ + 1 < size_) {
            const std::size_t room = size_ - 1 - written_;
            std::memcpy(buffer_ + written_, text, length < room ? length : room);
        }
        written_ += length;
    }

    // Formats one conversion with the C library, which sees only a spec it agrees on.
    template <class T>
    void AppendConversion(const char* spec, T value) {
        char small[128];
        const int length = std::snprintf(small, sizeof small, spec, value);
        // A conversion the C library cannot carry out adds nothing, and the rest of the format
        // still runs.
        if (length < 0) {
            return;
        }
        if (static_cast<std::size_t>(length) < sizeof small) {
            Append(small, static_cast<std::size_t>(length));
            return;
        }
        // The first call only measured a text this long. The extra byte takes the terminator of
        // the second call and is not appended.
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        std::snprintf(large.data(), large.size(), spec, value);
        Append(large.data(), static_cast<std::size_t>(length));
    }

    int Finish() {
        if (size_ > 0) {
            // The terminator follows the text when it fits, otherwise it takes the last byte.
            buffer_[written_ < size_ ? written_ : size_ - 1] = '\0';
        }
        // A length beyond the range of int is reported as -1, though the buffer is already
        // terminated.
        return written_ > 0x7FFFFFFF ? -1 : static_cast<int>(written_);
    }

private:
    char* buffer_;
    std::size_t size_;
    // The length of the whole text so far, which may exceed size_.
    std::size_t written_ = 0;
};

// UTF-16 text, at most `limit` code units of it, as UTF-8 (a lone surrogate becomes U+FFFD).
std::string Utf16ToUtf8(const char16_t* text, std::size_t limit) {
    if (text == nullptr) {
        return "(null)";
    }
    std::size_t units = 0;
    // The limit is tested before the unit is read, so a text with a precision needs no terminator
    // within that many units. The second bound keeps the byte count, twice the units, within an
    // int32.
    while (units < limit && units < 0x3FFFFFFF && text[units] != 0) {
        ++units;
    }
    if (units == 0) {
        return {};
    }
    std::int32_t length = static_cast<std::int32_t>(units * sizeof(char16_t));
    // The qualified name selects the library's converter, which this function's own name would
    // hide. The length goes in as bytes of UTF-16 and is then read as the size of the result.
    char* utf8 = sorvan::Utf16ToUtf8(text, &length);
    if (utf8 == nullptr) {
        return {};
    }
    // The result is copied by its length, and the converter's buffer must then be released with
    // MemFree.
    std::string result(utf8, static_cast<std::size_t>(length));
    MemFree(utf8);
    return result;
}

}  // namespace

int FormatTextV(char* buffer, std::size_t size, const char* format, va_list arguments) {
    Output out(buffer, size);
    if (format == nullptr) {
        // Leaves an empty, terminated text when the buffer has any room.
        out.Finish();
        return -1;
    }
    va_list args;
    // Where va_list is an array type, the parameter refers to the caller's own list; reading from
    // a copy leaves that list where it was.
    va_copy(args, arguments);
    const char* p = format;
    bool malformed = false;
    while (*p != '\0' && !malformed) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            out.Append(p, std::strlen(p));
            break;
        }
        out.Append(p, static_cast<std::size_t>(percent - p));
        p = percent + 1;

        // spec holds what the C library will see: flags, width, precision, then our length.
        char spec[64] = "%";
        std::size_t specLength = 1;
        auto put = [&](char c) {
            // Keeps the spec and its terminator inside the array. A spec that is too long makes
            // the whole call return -1.
            if (specLength < format_check::kMaxSpecLength) {
                spec[specLength++] = c;
                spec[specLength] = '\0';
            } else {
                malformed = true;
            }
        };
        auto putNumber = [&](int value) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%d", value);
            for (const char* d = digits; *d != '\0'; ++d) {
                put(*d);
            }
        };
        const format_check::Conversion parsed = format_check::ParseConversion(p);
        p = parsed.end;
        for (std::size_t k = 0; k < parsed.flagCount; ++k) {
            put(parsed.flags[k]);
        }
        // Stays -1 when no precision applies; wide text needs the number itself and not just its
        // digits in the spec.
        int precision = -1;
        // Arguments must be read in the order width, precision, value. A negative width needs no
        // special case: -5 turns "%*d" into "%-5d", which aligns to the left.
        if (parsed.widthFromArgument) {
            putNumber(va_arg(args, int));
        } else {
            for (std::size_t k = 0; k < parsed.widthDigits; ++k) {
                put(parsed.width[k]);
            }
        }
        if (parsed.hasPrecision) {
            put('.');
            if (parsed.precisionFromArgument) {
                precision = va_arg(args, int);
                // A negative precision is first written as 0, so that exactly two characters,
                // ".0", have to be taken back.
                putNumber(precision < 0 ? 0 : precision);
                if (precision < 0) {
                    // A negative precision means none at all.
                    specLength -= 2;
                    spec[specLength] = '\0';
                    precision = -1;
                }
            } else {
                // A '.' without digits means a precision of 0.
                precision = 0;
                for (std::size_t k = 0; k < parsed.precisionDigits; ++k) {
                    precision = precision * 10 + (parsed.precision[k] - '0');
                    put(parsed.precision[k]);
                }
            }
        }

        using Width = format_check::Length;
        const Width width = parsed.length;
        const char conversion = parsed.letter;
        // The format ended inside a conversion. Leaving the loop still reaches va_end and Finish,
        // so the text so far is terminated.
        if (conversion == '\0') {
            malformed = true;
            break;
        }
        using format_check::LetterKind;
        switch (format_check::KindOf(conversion)) {
            case LetterKind::kPercent:
                out.Append("%", 1);
                break;
            case LetterKind::kSigned:
                // The dialect's own prefixes never reach the C library: "%I64d" becomes "%lld",
                // and the cast gives the value the type that "ll" demands.
                if (format_check::Is64Bit(parsed)) {
                    put('l');
                    put('l');
                    put(conversion);
                    out.AppendConversion(spec, static_cast<long long>(va_arg(args, std::int64_t)));
                } else {
                    // Short and char arguments arrive promoted to int, so they are narrowed here
                    // and the spec carries no 'h': 70000 under "%hd" prints 4464. "%ld" also comes
                    // this way, because `long` has 32 bits in the dialect.
                    int value = va_arg(args, int);
                    value = width == Width::kShort
                                ? static_cast<short>(value)
                                : (width == Width::kChar ? static_cast<signed char>(value) : value);
                    put(conversion);
                    out.AppendConversion(spec, value);
                }
                break;
            case LetterKind::kUnsigned:
                if (format_check::Is64Bit(parsed)) {
                    put('l');
                    put('l');
                    put(conversion);
                    out.AppendConversion(spec, static_cast<unsigned long long>(va_arg(args, std::uint64_t)));
                } else {
                    // Narrowed like the signed case: 300 under "%hhu" prints 44.
                    unsigned value = va_arg(args, unsigned);
                    value = width == Width::kShort
                                ? static_cast<unsigned short>(value)
                                : (width == Width::kChar ? static_cast<unsigned char>(value) : value);
                    put(conversion);
                    out.AppendConversion(spec, value);
                }
                break;
            case LetterKind::kCharacter: {
                const int value = va_arg(args, int);
                // 'h' makes both letters narrow, as it does in that dialect.
                if (format_check::IsWideText(parsed)) {
                    // One unit may need several bytes of UTF-8, so it is printed as a string with
                    // 's'. A unit of 0 gives an empty string.
                    const char16_t wide[2] = {static_cast<char16_t>(value), 0};
                    put('s');
                    out.AppendConversion(spec, Utf16ToUtf8(wide, 1).c_str());
                } else {
                    put('c');
                    out.AppendConversion(spec, value);
                }
                break;
            }
            case LetterKind::kText:
                if (format_check::IsWideText(parsed)) {
                    const auto* text = va_arg(args, const char16_t*);
                    // The precision counts UTF-16 units of the source, as it does there.
                    const std::string utf8 =
                        Utf16ToUtf8(text, precision >= 0 ? static_cast<std::size_t>(precision) : SIZE_MAX);
                    // The precision has already been applied in UTF-16 units. Left in the spec, it
                    // would cut bytes: "%.2S" of two letters that take two bytes each would keep
                    // only the first. A width stays and counts bytes of UTF-8.
                    char* dot = std::strchr(spec, '.');
                    if (dot != nullptr) {
                        *dot = '\0';
                        specLength = static_cast<std::size_t>(dot - spec);
                    }
                    put('s');
                    out.AppendConversion(spec, utf8.c_str());
                } else {
                    const char* text = va_arg(args, const char*);
                    put('s');
                    // The C library does not define "%s" for a null pointer, so a text stands in
                    // for it. A precision still applies: "%.2s" prints "(n".
                    out.AppendConversion(spec, text != nullptr ? text : "(null)");
                }
                break;
            case LetterKind::kPointer: {
                const auto value = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
                char digits[32];
                // The digits are made first and then printed with 's', so a width or '-' pads the
                // finished text: 0xABC gives 0000000000000ABC.
                std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(value));
                put('s');
                out.AppendConversion(spec, digits);
                break;
            }
            // The argument must still be consumed, or the conversions after it would read the
            // wrong ones.
            case LetterKind::kCount:
                (void)va_arg(args, void*);
                break;
            case LetterKind::kFloating:
                put(conversion);
                // A long double has to be read as one, but is then narrowed so that the spec needs
                // no 'L'.
                out.AppendConversion(spec, width == Width::kLongDouble
                                               ? static_cast<double>(va_arg(args, long double))
                                               : va_arg(args, double));
                break;
            case LetterKind::kUnknown:
                malformed = true;
                break;
        }
    }
    va_end(args);
    // Finish comes before the malformed flag is looked at, so a failed call also leaves a
    // terminated text.
    const int length = out.Finish();
    return malformed ? -1 : length;
}

int format_internal::FormatText(char* buffer, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = FormatTextV(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

std::string FormatToStringV(const char* format, va_list arguments) {
    char small[256];
    va_list copy;
    // The first pass may use up its list, and a long text needs the arguments again from the
    // start.
    va_copy(copy, arguments);
    const int length = FormatTextV(small, sizeof small, format, copy);
    va_end(copy);
    // The part formatted before a malformed conversion is dropped, unlike in the buffer form.
    if (length < 0) {
        return {};
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        return std::string(small, static_cast<std::size_t>(length));
    }
    // Reached from 256 characters on. FormatTextV keeps one byte for its terminator, so the string
    // is made one longer and then cut back to the text.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    FormatTextV(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string format_internal::FormatToString(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatToStringV(format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace sorvan
