// Holders of one stream reference: the owner that gives it back with ReleaseStream when it ends.
//
// A holder takes over a reference the caller already owns; it never adds one. A borrowed stream
// is only pointed at: the holder leaves its count alone. Filters keep their inner stream in one
// and count in the same step: `source_.Assign(AddStreamRef(stream))`.
#pragma once

#include <utility>

#include "lib/base/stream/stream.h"

namespace sorvan {

// T is Stream or an interface derived from it (BufferedReader, BufferedWriter, ...), so that a
// filter can keep its inner reader typed.
template <class T>
class BasicStreamPtr {
public:
    BasicStreamPtr() = default;
    explicit BasicStreamPtr(T* stream, bool borrowed = false) : stream_(stream), borrowed_(borrowed) {}
    BasicStreamPtr(const BasicStreamPtr&) = delete;
    BasicStreamPtr& operator=(const BasicStreamPtr&) = delete;
    BasicStreamPtr(BasicStreamPtr&& other) noexcept
        : stream_(std::exchange(other.stream_, nullptr)), borrowed_(std::exchange(other.borrowed_, false)) {}
    BasicStreamPtr& operator=(BasicStreamPtr&& other) noexcept {
        if (this != &other) {
            Drop();
            stream_ = std::exchange(other.stream_, nullptr);
            borrowed_ = std::exchange(other.borrowed_, false);
        }
        return *this;
    }
    ~BasicStreamPtr() { Drop(); }

    // Releases the stream held (unless it is borrowed or null), then holds `stream`, not borrowed.
    // The pointers are not compared: assigning the stream already held releases one of its
    // references, which the reference handed over with it replaces.
    void Assign(T* stream) {
        Drop();
        stream_ = stream;
        borrowed_ = false;
    }

    // Points at a stream without owning a reference to it (after releasing the one held).
    void Borrow(T* stream) {
        Drop();
        stream_ = stream;
        borrowed_ = true;
    }

    // Hands the reference back to the caller and leaves the holder empty.
    T* Detach() {
        borrowed_ = false;
        return std::exchange(stream_, nullptr);
    }

    T* Get() const { return stream_; }
    T* operator->() const { return stream_; }
    T& operator*() const { return *stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    bool IsBorrowed() const { return borrowed_; }

private:
    void Drop() {
        if (!borrowed_) {
            ReleaseStream(stream_);
        }
    }

    T* stream_ = nullptr;
    bool borrowed_ = false;
};

// One holder for every use, whether it is reassigned or only releases its stream when it ends.
using StreamPtr = BasicStreamPtr<Stream>;

}  // namespace sorvan
