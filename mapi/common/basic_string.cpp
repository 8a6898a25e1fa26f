/*
 * Implements a string that owns or borrows its buffer, plus conversions between the narrow and
 * wide forms. Allocation goes through Grow, which the text constructor, Reserve and FormatV call;
 * it zero-fills, so the terminator needs no separate write. The text pointer aliases the owned
 * buffer or a borrowed one, and the two must change together. Borrowed strings are refused before
 * anything is reallocated. The conversions measure first, convert into a temporary buffer, and
 * assign the result last.
 */
#include "mapi/common/basic_string.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// In bytes. The bound also lets any length fit the signed 32-bit length field.
constexpr std::uint64_t kMaxCapacity = 0x7FFFFFFF;
constexpr std::uint32_t kDefaultGrowth = 8;

// The limit is tested before the unit is read, so a buffer without a terminator is not read past
// its end.
template <typename CharT>
std::size_t CountUnits(const CharT* text, std::size_t limit) {
    std::size_t length = 0;
    while (length < limit && text[length] != 0) {
        ++length;
    }
    return length;
}

}  // namespace

template <typename CharT>
BasicString<CharT>::BasicString(const CharT* text) {
    if (text == nullptr) {
        return;
    }
    // A text that reaches the limit is not cut: length + 2 then exceeds the capacity bound, Grow
    // refuses and the constructor throws. "abc" gets room for five characters, and the zero after
    // it comes from the fresh buffer.
    const std::size_t length = CountUnits(text, kMaxCapacity / sizeof(CharT));
    if (!Grow(static_cast<std::uint32_t>(length + 2))) {
        throw std::bad_alloc();
    }
    std::memcpy(text_, text, length * sizeof(CharT));
    length_ = static_cast<std::int32_t>(length);
}

template <typename CharT>
BasicString<CharT> BasicString<CharT>::Borrow(CharT* buffer, std::uint32_t capacityBytes) {
    // The length stays 0, meaning not counted, so the first Length() call reads the text. The
    // caller keeps the buffer alive for as long as the string is used.
    BasicString borrowed;
    borrowed.text_ = buffer;
    borrowed.capacity_ = buffer != nullptr ? capacityBytes : 0;
    borrowed.borrowed_ = true;
    return borrowed;
}

template <typename CharT>
BasicString<CharT>::BasicString(BasicString&& other) noexcept
    : owned_(std::move(other.owned_)),
      text_(other.text_),
      length_(other.length_),
      capacity_(other.capacity_),
      borrowed_(other.borrowed_) {
    // The heap buffer does not move with its owner, so the copied pointer stays valid here; the
    // source is cleared so that it no longer points at it.
    other.text_ = nullptr;
    other.length_ = 0;
    other.capacity_ = 0;
    other.borrowed_ = false;
}

template <typename CharT>
BasicString<CharT>& BasicString<CharT>::operator=(BasicString&& other) noexcept {
    // Without this test a self-move would clear the string's own text pointer and length below.
    if (this != &other) {
        owned_ = std::move(other.owned_);
        text_ = other.text_;
        length_ = other.length_;
        capacity_ = other.capacity_;
        borrowed_ = other.borrowed_;
        other.text_ = nullptr;
        other.length_ = 0;
        other.capacity_ = 0;
        other.borrowed_ = false;
    }
    return *this;
}

template <typename CharT>
std::int32_t BasicString<CharT>::Length() {
    // 0 doubles as "not counted", so an empty text is counted again on each call, at the cost of
    // one unit read.
    if (length_ <= 0) {
        length_ = text_ == nullptr ? 0
                                   : static_cast<std::int32_t>(CountUnits(text_, capacity_ / sizeof(CharT)));
    }
    return length_;
}

template <typename CharT>
bool BasicString<CharT>::Grow(std::uint32_t characters) {
    if (borrowed_) {
        return false;
    }
    // Computed in 64 bits, so a huge count meets the bound check instead of wrapping to a small
    // size.
    const std::uint64_t added = std::uint64_t{characters == 0 ? kDefaultGrowth : characters} * sizeof(CharT);
    const std::uint64_t capacity = capacity_ + added;
    if (capacity > kMaxCapacity) {
        return false;
    }
    // Whole characters, so that a terminator always fits in the last one.
    auto grown = std::make_unique<CharT[]>(static_cast<std::size_t>(capacity / sizeof(CharT)));
    if (text_ != nullptr) {
        // Must come before the new buffer is moved into the owner, which frees the old one that
        // the text pointer still refers to.
        std::memcpy(grown.get(), text_, capacity_);
    }
    owned_ = std::move(grown);
    text_ = owned_.get();
    capacity_ = static_cast<std::uint32_t>(capacity);
    if (length_ == -1) {
        length_ = 0;
    }
    return true;
}

template <typename CharT>
bool BasicString<CharT>::Reserve(std::uint32_t characters, bool keep) {
    if (borrowed_) {
        return false;
    }
    if (!keep) {
        return Grow(characters);
    }
    const std::uint64_t wanted = characters == 0 ? kDefaultGrowth : characters;
    // The extra one is the terminator. With "abc" in 5 narrow characters, a request for 10
    // compares 10 with 4, needs 10 bytes and grows by 5; a request for 2 needs 4 and leaves the
    // buffer as it is.
    const std::uint64_t held = static_cast<std::uint64_t>(Length()) + 1;
    const std::uint64_t needed = std::max(wanted, held) * sizeof(CharT);
    if (needed > kMaxCapacity) {
        return false;
    }
    // Rounds up to whole characters. The shortfall is at least one byte, so the count is never 0
    // and Grow's default step does not apply.
    if (needed > capacity_ && !Grow(static_cast<std::uint32_t>((needed - capacity_ + sizeof(CharT) - 1) / sizeof(CharT)))) {
        return false;
    }
    if (length_ == -1) {
        length_ = 0;
    }
    return true;
}

template <typename CharT>
void BasicString<CharT>::Drop() {
    owned_.reset();
    text_ = nullptr;
    length_ = -1;
    capacity_ = 0;
}

template <typename CharT>
bool BasicString<CharT>::Format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool formatted = FormatV(format, arguments);
    va_end(arguments);
    return formatted;
}

template <typename CharT>
bool BasicString<CharT>::FormatV(const char* format, va_list arguments) {
    if constexpr (sizeof(CharT) != 1) {
        return false;
    } else {
        if (borrowed_ || format == nullptr) {
            return false;
        }
        // Measuring consumes the argument list; printing needs its own copy.
        va_list measuring;
        va_copy(measuring, arguments);
        const int size = std::vsnprintf(nullptr, 0, format, measuring);
        va_end(measuring);
        if (size < 0 || static_cast<std::uint64_t>(size) + 2 > kMaxCapacity) {
            return false;
        }
        // Dropping first makes the capacity exactly size + 2 instead of adding to the old one. The
        // old text is freed before printing, so no argument may point into this string.
        Drop();
        if (!Grow(static_cast<std::uint32_t>(size) + 2)) {
            return false;
        }
        std::vsnprintf(text_, capacity_, format, arguments);
        length_ = size;
        return true;
    }
}

// The member definitions live here and the header declares both forms extern, so other sources
// link against these two instantiations.
template class BasicString<char>;
template class BasicString<WCHAR>;

[[nodiscard]] HRESULT ToWide(const NarrowString& text, UINT codePage, WideString* out) {
    if (out == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // A string without a buffer converts as an empty text.
    const char* source = text.Text() != nullptr ? text.Text() : "";
    ULONG size = 0;
    HRESULT result = ConvertToWide(nullptr, &size, source, codePage);
    if (FAILED(result)) {
        return result;
    }
    // The reported size is in bytes, hence the division; the additional zero unit keeps the buffer
    // terminated and non-empty.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, 0);
    result = ConvertToWide(buffer.data(), &size, source, codePage);
    if (FAILED(result)) {
        return result;
    }
    *out = WideString(buffer.data());
    return S_OK;
}

[[nodiscard]] HRESULT ToNarrow(const WideString& text, UINT codePage, NarrowString* out) {
    if (out == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    static const WCHAR kEmpty[] = {0};
    const WCHAR* source = text.Text() != nullptr ? text.Text() : kEmpty;
    ULONG size = 0;
    // A failed size query fails the conversion: guessing a size would give a cut or empty text.
    HRESULT result = ConvertToMultiByte(nullptr, &size, source, codePage);
    if (FAILED(result)) {
        return result;
    }
    // One zero character beyond the reported size, so the constructor that reads this buffer finds
    // a terminator.
    std::vector<char> buffer(std::size_t{size} + 1, 0);
    result = ConvertToMultiByte(buffer.data(), &size, source, codePage);
    if (FAILED(result)) {
        return result;
    }
    *out = NarrowString(buffer.data());
    return S_OK;
}

}  // namespace sorvan
