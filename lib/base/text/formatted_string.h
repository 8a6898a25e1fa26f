// printf-style texts (in the platform's dialect, lib/base/text/format.h) with an inline buffer:
// a text shorter than the buffer lives in it, a longer one in a heap copy of its exact length.
// FormattedString64 renders short texts such as error codes, FormattedString4096 log lines.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/base/text/format_string.h"

namespace sorvan {

template <std::size_t N>
class FormattedString {
public:
    static_assert(N > 0);

    // The empty text.
    FormattedString() noexcept;
    // The formatted text; a null format gives the empty text, a malformed one keeps what was
    // formatted before the fault (cut to the inline buffer).
    template <class... Args>
    explicit FormattedString(DialectFormat<Args...> format, Args... arguments)
        : FormattedString(FormatTag{}, format.Text(), format_check::Pass(arguments)...) {}
    FormattedString(const FormattedString& other);
    FormattedString& operator=(const FormattedString& other);
    FormattedString(FormattedString&& other) noexcept;
    FormattedString& operator=(FormattedString&& other) noexcept;
    ~FormattedString();

    // Formats again. The arguments may point into this object's own text: the new text is
    // complete before the old one goes.
    template <class... Args>
    void Format(DialectFormat<Args...> format, Args... arguments) {
        FormatArguments(format.Text(), format_check::Pass(arguments)...);
    }
    void FormatV(const char* format, va_list arguments);

    const char* Text() const { return text_; }
    bool IsInline() const { return text_ == buffer_; }

private:
    struct FormatTag {};
    // The unchecked forms the checked ones forward to.
    FormattedString(FormatTag, const char* format, ...);
    void FormatArguments(const char* format, ...);

    void Assign(const char* text, std::size_t length);
    // Expects no heap text of its own.
    void TakeFrom(FormattedString& other) noexcept;
    void FreeHeapText();

    char buffer_[N];
    char* text_;
};

using FormattedString64 = FormattedString<64>;
using FormattedString4096 = FormattedString<4096>;

extern template class FormattedString<64>;
extern template class FormattedString<4096>;

}  // namespace sorvan
