#include "lib/base/text/int_array.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The largest index whose rounded-up capacity, (index | 15) + 1, is still a 32-bit count.
constexpr std::int32_t kLargestIndex = std::numeric_limits<std::int32_t>::max() - 16;

}  // namespace

IntArray::IntArray(IntArray&& other) noexcept
    : values_(std::exchange(other.values_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

IntArray& IntArray::operator=(IntArray&& other) noexcept {
    if (this != &other) {
        delete[] values_;
        values_ = std::exchange(other.values_, nullptr);
        count_ = std::exchange(other.count_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

IntArray::~IntArray() {
    delete[] values_;
}

bool IntArray::Reserve(std::int32_t capacity) {
    if (capacity < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    if (capacity == 0) {
        // The count goes too: left standing it would let At hand out entries of no array.
        delete[] values_;
        values_ = nullptr;
        count_ = 0;
        capacity_ = 0;
        return true;
    }
    if (capacity == capacity_) {
        return true;
    }
    auto* values = new std::int32_t[static_cast<std::size_t>(capacity)]();
    const std::int32_t kept = std::min(count_, capacity);
    std::copy(values_, values_ + kept, values);
    delete[] values_;
    values_ = values;
    count_ = kept;
    capacity_ = capacity;
    return true;
}

std::int32_t* IntArray::At(std::int32_t index) {
    if (index < 0 || index > kLargestIndex) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    if (index >= count_) {
        const std::int32_t needed = (index | 15) + 1;
        if (needed > capacity_ && !Reserve(needed)) {
            return nullptr;
        }
        count_ = index + 1;
    }
    return values_ + index;
}

bool IntArray::Resize(std::int32_t n) {
    if (n < 0 || n > kLargestIndex) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    const std::int32_t rounded = n == 0 ? 0 : ((n - 1) | 15) + 1;
    if (!Reserve(rounded)) {
        return false;
    }
    if (n < count_) {
        // Dropped entries are cleared: a later At that grows over them must find zeros.
        std::fill(values_ + n, values_ + count_, 0);
    }
    count_ = n;
    return true;
}

}  // namespace sorvan
