// BasicString: a small owned-buffer string in a narrow (8-bit) and a wide (UTF-16) form, with
// explicit code-page conversion between the two. The providers use it for short texts they build
// (the provider icon's text) and to turn wide property texts into narrow protocol text and back.
//
// A string either owns its zero-filled buffer or borrows one: a borrowed buffer belongs to
// somebody else, is never freed, and the operations that would reallocate it leave it alone.
// The length is in characters, counted on demand and cached (0 or less: not counted yet; -1
// after the text was dropped); the capacity is in bytes. Growth past 2^31 - 1 bytes is refused.
// Not thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "platform/mapi/com.h"

namespace sorvan {

template <typename CharT>
class BasicString {
public:
    BasicString() = default;
    // Null gives the empty string (no buffer). Otherwise the buffer holds the text and room for
    // two more characters, zero-filled.
    explicit BasicString(const CharT* text);
    // A string over `buffer` of `capacityBytes`, holding a terminated text.
    static BasicString Borrow(CharT* buffer, std::uint32_t capacityBytes);

    BasicString(BasicString&& other) noexcept;
    BasicString& operator=(BasicString&& other) noexcept;
    BasicString(const BasicString&) = delete;
    BasicString& operator=(const BasicString&) = delete;
    ~BasicString() = default;

    // The text, or null while there is no buffer.
    const CharT* Text() const { return text_; }
    // The cached length, counted first (up to the first terminator inside the buffer) when it is
    // 0 or less.
    std::int32_t Length();
    std::uint32_t Capacity() const { return capacity_; }
    bool IsBorrowed() const { return borrowed_; }

    // Unless borrowed: capacity += n characters (8 when n is 0), the new buffer zero-filled and
    // the old bytes kept; a length of -1 becomes 0. False when borrowed or the size is refused.
    bool Grow(std::uint32_t characters);
    // Unless borrowed: with `keep`, the capacity becomes at least n characters (8 when 0) and at
    // least the text and its terminator, the text kept; without, as Grow(n). A length of -1
    // becomes 0.
    bool Reserve(std::uint32_t characters, bool keep);

    // Narrow form only, the C library's printf: measures the text, drops the old buffer, grows
    // by the size plus 2 and prints; length = the size. False (the string unchanged) when
    // borrowed, when the format fails to measure or the size is refused.
    bool Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool FormatV(const char* format, va_list arguments);

private:
    void Drop();

    std::unique_ptr<CharT[]> owned_;
    CharT* text_ = nullptr;
    std::int32_t length_ = 0;
    std::uint32_t capacity_ = 0;
    bool borrowed_ = false;
};

using NarrowString = BasicString<char>;
using WideString = BasicString<WCHAR>;

// Narrow to wide in `codePage` (0: the thread's ANSI code page) into *out. The conversion's
// failure as an HRESULT, *out unchanged.
[[nodiscard]] HRESULT ToWide(const NarrowString& text, UINT codePage, WideString* out);
// Wide to narrow; characters the code page lacks become its replacement character. A failed size
// query or conversion fails (never a cut or empty text in its place), *out unchanged.
[[nodiscard]] HRESULT ToNarrow(const WideString& text, UINT codePage, NarrowString* out);

extern template class BasicString<char>;
extern template class BasicString<WCHAR>;

}  // namespace sorvan
