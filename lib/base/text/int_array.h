// A growable array of signed 32-bit values that grows in steps of 16 entries and zero-fills
// what it grows by. Entries at and past Count() always read 0, so growing never reveals old
// values.
#pragma once

#include <cstdint>

namespace sorvan {

class IntArray {
public:
    IntArray() = default;
    IntArray(const IntArray&) = delete;
    IntArray& operator=(const IntArray&) = delete;
    IntArray(IntArray&& other) noexcept;
    IntArray& operator=(IntArray&& other) noexcept;
    ~IntArray();

    // 0 frees the array and empties it. Otherwise reallocates to `capacity` entries, keeping the
    // first values and zero-filling the rest; a capacity below Count() lowers Count() to it.
    // Nothing changes when the capacity is the current one. False with ERROR_BAD_ARGUMENTS for a
    // negative capacity.
    [[nodiscard]] bool Reserve(std::int32_t capacity);

    // The address of the entry at `index`. An index at or past Count() first grows the array to
    // at least (index | 15) + 1 entries and makes Count() index + 1. Null with ERROR_BAD_ARGUMENTS
    // for a negative index or one the count cannot reach.
    std::int32_t* At(std::int32_t index);

    // Count() = n, the capacity n rounded up to a multiple of 16. False with ERROR_BAD_ARGUMENTS
    // for a negative n or one too large to round.
    [[nodiscard]] bool Resize(std::int32_t n);

    std::int32_t Count() const { return count_; }
    std::int32_t Capacity() const { return capacity_; }
    const std::int32_t* Values() const { return values_; }

private:
    std::int32_t* values_ = nullptr;
    std::int32_t count_ = 0;
    std::int32_t capacity_ = 0;
};

}  // namespace sorvan
