// The values that hold text: TEXT, quoted text, relaxed text and (in cal_address_value.h)
// CAL-ADDRESS. The text is bytes, UTF-8 by the calendar code's convention; nothing here converts
// character sets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/calendar/value.h"

namespace sorvan::Calendar {

// The most bytes a text value writes unless raised.
inline constexpr std::size_t kMaxValueText = 16384;

// Construction flag: the text is iCalendar-escaped and is unescaped while it is stored.
inline constexpr int kUnescapeText = 1;

class StrValue : public Value {
public:
    const std::string& GetString() const { return text_; }
    // The most bytes Write, WriteRaw and WriteEscaped give of the text (16384 unless raised; a
    // DESCRIPTION raises its values' to 1 MiB).
    void SetWriteLimit(std::size_t limit) { writeLimit_ = limit; }

    // Replace the text as it is (no unescaping). A null text is empty.
    virtual void Assign(const std::string& text);
    virtual void Assign(const char* text);

    // The text as a value in an iCalendar line: its first 16384 bytes (never a split UTF-8
    // sequence), line breaks and parameter delimiters protected as AppendProtectedText says.
    int Write(Stream* stream, const char* context) override;
    // The first 16384 bytes as they are.
    int WriteRaw(Stream* stream) override;

    // iCalendar's escaped TEXT form: the stored text is first cut to 16384 bytes (the value
    // keeps the cut text); then, up to its first NUL, CR LF, CR and LF become backslash-n and
    // comma, semicolon and backslash get a backslash before them.
    int WriteEscaped(Stream* stream);

    void PrintTo(std::string* out) const override;

protected:
    // A null text is empty; with kUnescapeText the text is unescaped. The second form reads at
    // most `length` bytes, and stops at a NUL.
    StrValue(const char* text, int flags);
    StrValue(const char* text, std::size_t length, int flags);
    StrValue(const StrValue& other) = default;

    // The value's text between its delimiters. `raw` writes it as it is; otherwise protected for
    // the place `context` names.
    virtual int WriteText(Stream* stream, const char* context, bool raw);

    // The first 16384 bytes of the text, cut at a code point.
    std::string_view WrittenText() const;

    std::string text_;
    std::size_t writeLimit_ = kMaxValueText;
};

// TEXT (kind 10): text that the writer escapes where the property asks for it.
class StrValueRestricted : public StrValue {
public:
    explicit StrValueRestricted(const char* text, int flags = 0) : StrValue(text, flags) {}
    StrValueRestricted(const char* text, std::size_t length, int flags) : StrValue(text, length, flags) {}
    StrValueRestricted(const StrValueRestricted& other) = default;

    int GetType() const override;
    Value* Clone() const override;
};

// `part`, or a new empty TEXT value when it is null (new throws when memory is exhausted).
inline StrValueRestricted* PartOrEmpty(StrValueRestricted* part) {
    return part != nullptr ? part : new StrValueRestricted(nullptr);
}

// Quoted text (kind 18): written between double quotes. One pair of surrounding quotes is
// removed when the value is built.
class QuotedStrValue : public StrValueRestricted {
public:
    explicit QuotedStrValue(const char* text, int flags = 0);
    QuotedStrValue(const QuotedStrValue& other) = default;

    int GetType() const override;
    Value* Clone() const override;

protected:
    int WriteText(Stream* stream, const char* context, bool raw) override;
};

// Relaxed text (kind 19): the data and operations of TEXT under its own kind.
class StrValueRelaxed : public StrValue {
public:
    explicit StrValueRelaxed(const char* text, int flags = 0) : StrValue(text, flags) {}
    StrValueRelaxed(const char* text, std::size_t length, int flags) : StrValue(text, length, flags) {}
    StrValueRelaxed(const StrValueRelaxed& other) = default;

    int GetType() const override;
    Value* Clone() const override;
};

// iCalendar's escaped TEXT form of `text` up to its first NUL: CR LF, CR and LF become
// backslash-n; comma, semicolon and backslash get a backslash before them.
std::string EscapeText(std::string_view text);

// A TEXT value when `restricted`, a relaxed one otherwise; null when memory is exhausted.
StrValue* NewTextValue(const char* text, bool restricted, int flags);

// The value when it holds text (CAL-ADDRESS, TEXT, quoted or relaxed text), else null.
StrValue* AsStrValue(Value* value);
const StrValue* AsStrValue(const Value* value);

}  // namespace sorvan::Calendar
