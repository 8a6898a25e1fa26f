// Holders of a text or a byte buffer that either own it (allocated with new[], freed with
// delete[]) or only borrow it from someone who outlives the holder.
#pragma once

#include <utility>

namespace sorvan {

namespace internal {

// The rules both holders share; the pointer is a text for one, bytes for the other.
class OwnedChars {
public:
    OwnedChars() = default;
    OwnedChars(const OwnedChars&) = delete;
    OwnedChars& operator=(const OwnedChars&) = delete;
    OwnedChars(OwnedChars&& other) noexcept
        : pointer_(std::exchange(other.pointer_, nullptr)),
          borrowed_(std::exchange(other.borrowed_, false)) {}
    OwnedChars& operator=(OwnedChars&& other) noexcept {
        if (this != &other) {
            FreeOwned();
            pointer_ = std::exchange(other.pointer_, nullptr);
            borrowed_ = std::exchange(other.borrowed_, false);
        }
        return *this;
    }
    ~OwnedChars() { FreeOwned(); }

    char* Get() const { return pointer_; }
    bool IsBorrowed() const { return borrowed_; }

    // Frees the old pointer unless it is borrowed and takes ownership of `pointer` (null allowed).
    // Adopting the pointer already held only marks it owned: freeing it first would leave the
    // holder with freed memory.
    void Adopt(char* pointer) {
        if (pointer != pointer_) {
            FreeOwned();
            pointer_ = pointer;
        }
        borrowed_ = false;
    }

    // Frees the old pointer unless it is borrowed and holds `pointer` without owning it.
    void Borrow(char* pointer) {
        if (pointer != pointer_) {
            FreeOwned();
            pointer_ = pointer;
        }
        borrowed_ = true;
    }

protected:
    // Frees and clears an owned pointer; a borrowed one is left as it is.
    void FreeOwned() {
        if (!borrowed_) {
            delete[] pointer_;
            pointer_ = nullptr;
        }
    }

private:
    char* pointer_ = nullptr;
    bool borrowed_ = false;
};

}  // namespace internal

class OwnedString : public internal::OwnedChars {
public:
    // Frees and clears the text unless it is borrowed (a borrowed text stays held).
    void Free() { FreeOwned(); }
};

class OwnedBuffer : public internal::OwnedChars {
public:
    // Frees and clears the buffer unless it is borrowed (a borrowed buffer stays held).
    void Release() { FreeOwned(); }
};

}  // namespace sorvan
