/*
 * Keeps a formatted text either in the object's own buffer or in a heap array that the object
 * owns. The text is inline exactly when text_ equals buffer_, and that comparison alone decides
 * whether there is something to free. Formatting tries a buffer of N bytes first and formats a
 * second time into the heap if the text did not fit. Formatting and copying finish the new text
 * before the old heap text is freed, since the source may lie inside it.
 */
#include "lib/base/text/formatted_string.h"

#include <cstring>
#include <memory>

#include "lib/base/text/format.h"

namespace sorvan {

namespace {

// Formats into `inlineBuffer` of `size` bytes, or, when the text is longer, into a new heap
// buffer of its length + 1 that `heap` receives. Returns the text and its length; a formatting
// error leaves the cut inline text.
const char* FormatInto(char* inlineBuffer, std::size_t size, std::unique_ptr<char[]>& heap,
                       std::size_t& length, const char* format, va_list arguments) {
    // Terminated before the null check, so that a null format yields the empty text.
    inlineBuffer[0] = '\0';
    length = 0;
    if (format == nullptr) {
        return inlineBuffer;
    }
    // The first pass uses up `arguments`, so a second pass needs a copy taken before it.
    va_list again;
    va_copy(again, arguments);
    const int whole = FormatTextV(inlineBuffer, size, format, arguments);
    if (whole < 0) {
        va_end(again);
        length = std::strlen(inlineBuffer);
        return inlineBuffer;
    }
    length = static_cast<std::size_t>(whole);
    // The terminator needs a byte too: with a size of 64, a length of 63 stays inline and 64 goes
    // to a heap array of 65 bytes.
    if (length < size) {
        va_end(again);
        return inlineBuffer;
    }
    heap = std::make_unique<char[]>(length + 1);
    FormatTextV(heap.get(), length + 1, format, again);
    va_end(again);
    return heap.get();
}

}  // namespace

template <std::size_t N>
FormattedString<N>::FormattedString() noexcept : text_(buffer_) {
    buffer_[0] = '\0';
}

template <std::size_t N>
FormattedString<N>::FormattedString(FormatTag, const char* format, ...) : text_(buffer_) {
    buffer_[0] = '\0';
    va_list arguments;
    va_start(arguments, format);
    std::unique_ptr<char[]> heap;
    std::size_t length;
    // The returned pointer can be ignored: the text is already in buffer_ or is held by `heap`.
    FormatInto(buffer_, N, heap, length, format, arguments);
    va_end(arguments);
    if (heap) {
        text_ = heap.release();
    }
}

template <std::size_t N>
FormattedString<N>::FormattedString(const FormattedString& other) : text_(buffer_) {
    buffer_[0] = '\0';
    // Assign ends in FreeHeapText, which reads text_, so text_ must already point to buffer_ here.
    Assign(other.text_, std::strlen(other.text_));
}

template <std::size_t N>
FormattedString<N>& FormattedString<N>::operator=(const FormattedString& other) {
    if (this != &other) {
        Assign(other.text_, std::strlen(other.text_));
    }
    return *this;
}

template <std::size_t N>
FormattedString<N>::FormattedString(FormattedString&& other) noexcept : text_(buffer_) {
    TakeFrom(other);
}

template <std::size_t N>
FormattedString<N>& FormattedString<N>::operator=(FormattedString&& other) noexcept {
    if (this != &other) {
        // TakeFrom overwrites text_ when it takes a heap text and leaves it alone otherwise, so
        // the old heap text must be freed and text_ reset first.
        FreeHeapText();
        TakeFrom(other);
    }
    return *this;
}

template <std::size_t N>
FormattedString<N>::~FormattedString() {
    FreeHeapText();
}

template <std::size_t N>
void FormattedString<N>::FormatArguments(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    FormatV(format, arguments);
    va_end(arguments);
}

template <std::size_t N>
void FormattedString<N>::FormatV(const char* format, va_list arguments) {
    // Formatting straight into buffer_ would overwrite an argument that points to the current
    // inline text.
    char scratch[N];
    std::unique_ptr<char[]> heap;
    std::size_t length;
    const char* text = FormatInto(scratch, N, heap, length, format, arguments);
    FreeHeapText();
    if (heap) {
        text_ = heap.release();
    } else {
        // FreeHeapText has set text_ back to buffer_, so filling the buffer is enough; the extra
        // byte is the terminator.
        std::memcpy(buffer_, text, length + 1);
    }
}

template <std::size_t N>
void FormattedString<N>::Assign(const char* text, std::size_t length) {
    if (length < N) {
        // Copied before the heap text goes: `text` may be that very text.
        std::memmove(buffer_, text, length + 1);
        FreeHeapText();
        return;
    }
    // Allocated before anything changes, so a failed allocation leaves the old text in place.
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text, length + 1);
    FreeHeapText();
    text_ = copy.release();
}

template <std::size_t N>
void FormattedString<N>::TakeFrom(FormattedString& other) noexcept {
    // An inline text is copied, as a pointer into the other object's buffer would dangle once that
    // object is gone. The other object keeps its text in this case.
    if (other.IsInline()) {
        std::memcpy(buffer_, other.buffer_, std::strlen(other.buffer_) + 1);
        return;
    }
    // A heap text changes hands; the other object is left empty.
    text_ = other.text_;
    other.text_ = other.buffer_;
    other.buffer_[0] = '\0';
}

template <std::size_t N>
void FormattedString<N>::FreeHeapText() {
    // Resetting text_ makes a repeated call harmless and restores the inline state the callers
    // build on.
    if (text_ != buffer_) {
        delete[] text_;
        text_ = buffer_;
    }
}

// The member bodies are visible in this source file alone, so another N needs its own
// instantiation here to link.
template class FormattedString<64>;
template class FormattedString<4096>;

}  // namespace sorvan
