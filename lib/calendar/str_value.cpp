/*
 * Stores text as bytes and writes it in plain, raw or escaped form. Write and WriteRaw both end in
 * the virtual WriteText, which quoted text overrides to add its quotes; WriteEscaped bypasses it
 * and so writes no quotes. The write limit is applied to the stored text before protection or
 * escaping, so the output can be longer than the limit. Only WriteEscaped shortens the stored text
 * itself.
 */
#include "lib/calendar/str_value.h"

#include <cstdint>
#include <cstring>

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// Backslash-N and backslash-n become CR LF, a backslash before any other byte gives that byte,
// and a backslash at the very end is dropped.
std::string Unescape(const char* text, std::size_t length) {
    std::string result;
    // Enough for any input, because a two-byte escape yields at most two bytes.
    result.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '\\') {
            result.push_back(text[i]);
            continue;
        }
        // Moves on to the escaped byte and consumes it here, so an escaped backslash cannot begin
        // another escape: backslash, backslash, n gives a backslash and an n, not a line break.
        if (++i == length) {
            break;
        }
        if (text[i] == 'n' || text[i] == 'N') {
            result.append("\r\n");
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

std::string StoredText(const char* text, std::size_t length, int flags) {
    if (text == nullptr) {
        return {};
    }
    // Bounds the read by both the length and the first NUL, so the bytes need no terminator within
    // the length. The constructor without a length passes SIZE_MAX, which leaves only the NUL as
    // the end.
    length = ::strnlen(text, length);
    return (flags & kUnescapeText) != 0 ? Unescape(text, length) : std::string(text, length);
}

}  // namespace

StrValue::StrValue(const char* text, int flags) : StrValue(text, SIZE_MAX, flags) {}

StrValue::StrValue(const char* text, std::size_t length, int flags)
    : text_(StoredText(text, length, flags)) {}

void StrValue::Assign(const std::string& text) {
    text_ = text;
}

void StrValue::Assign(const char* text) {
    text_ = text == nullptr ? "" : text;
}

std::string_view StrValue::WrittenText() const {
    return std::string_view(text_).substr(0, CutAtCodePoint(text_, writeLimit_));
}

int StrValue::Write(Stream* stream, const char* context) {
    return WriteText(stream, context, false);
}

int StrValue::WriteRaw(Stream* stream) {
    return WriteText(stream, nullptr, true);
}

int StrValue::WriteText(Stream* stream, const char* context, bool raw) {
    if (raw) {
        return WriteBytes(stream, WrittenText());
    }
    std::string text;
    // A non-null context marks a parameter value and selects its protection; the context's text is
    // not looked at here. A lone LF grows to two bytes, backslash and n.
    AppendProtectedText(&text, WrittenText(), context != nullptr, false);
    return WriteBytes(stream, text);
}

int StrValue::WriteEscaped(Stream* stream) {
    // The cut is permanent: raising the limit afterwards does not bring the lost bytes back.
    text_.resize(CutAtCodePoint(text_, writeLimit_));
    return WriteBytes(stream, EscapeText(text_));
}

void StrValue::PrintTo(std::string* out) const {
    // Going through c_str ends the output at the first NUL, which a text assigned from a
    // std::string may contain.
    out->append(text_.c_str());
}

int StrValueRestricted::GetType() const {
    return kValueText;
}

Value* StrValueRestricted::Clone() const {
    return NewOrNull<StrValueRestricted>(*this);
}

QuotedStrValue::QuotedStrValue(const char* text, int flags) : StrValueRestricted(text, flags) {
    // Runs on the text the base has already unescaped. The size test keeps a text that is a single
    // quote character, which is both first and last, from being treated as a pair. Assign does no
    // such stripping.
    if (text_.size() >= 2 && text_.front() == '"' && text_.back() == '"') {
        text_.pop_back();
        text_.erase(0, 1);
    }
}

int QuotedStrValue::GetType() const {
    return kValueQuotedText;
}

Value* QuotedStrValue::Clone() const {
    // Copies the stored text directly, so quotes that remain at both of its ends are not stripped
    // a second time.
    return NewOrNull<QuotedStrValue>(*this);
}

int QuotedStrValue::WriteText(Stream* stream, const char* context, bool raw) {
    std::string text = "\"";
    if (raw) {
        // Raw output keeps inner quotes as they are; the other branch protects them so that they
        // cannot close the quoted string early.
        text.append(WrittenText());
    } else {
        AppendProtectedText(&text, WrittenText(), context != nullptr, true);
    }
    text.push_back('"');
    return WriteBytes(stream, text);
}

int StrValueRelaxed::GetType() const {
    return kValueRelaxedText;
}

Value* StrValueRelaxed::Clone() const {
    return NewOrNull<StrValueRelaxed>(*this);
}

std::string EscapeText(std::string_view text) {
    std::string escaped;
    // Room for one escape in eight bytes; the string grows by itself when there are more.
    escaped.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        switch (text[i]) {
            case '\r':
                // Takes the LF together with its CR, so the pair gives one line break rather than
                // two.
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    ++i;
                }
                escaped.append("\\n");
                break;
            case '\n':
                escaped.append("\\n");
                break;
            case ',':
            case ';':
            case '\\':
                escaped.push_back('\\');
                escaped.push_back(text[i]);
                break;
            default:
                escaped.push_back(text[i]);
                break;
        }
    }
    return escaped;
}

StrValue* NewTextValue(const char* text, bool restricted, int flags) {
    if (restricted) {
        return NewOrNull<StrValueRestricted>(text, flags);
    }
    return NewOrNull<StrValueRelaxed>(text, flags);
}

StrValue* AsStrValue(Value* value) {
    // The kind decides whether the cast is valid, so a class that reports a text kind must derive
    // from StrValue.
    return value != nullptr && IsTextKind(value->GetType()) ? static_cast<StrValue*>(value) : nullptr;
}

const StrValue* AsStrValue(const Value* value) {
    return value != nullptr && IsTextKind(value->GetType()) ? static_cast<const StrValue*>(value) : nullptr;
}

}  // namespace sorvan::Calendar
