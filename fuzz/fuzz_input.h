// Reading a fuzz input piece by piece for structure-aware targets: bytes, little-endian words and
// runs, with zeros and short runs once the input is used up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace sorvan::fuzz {

// Ends the run (libFuzzer reports it as a crash) when a property of the code under test fails.
inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }
    std::uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    std::uint32_t Word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w |= std::uint32_t{Byte()} << (8 * i);
        }
        return w;
    }
    // Up to n bytes.
    std::vector<std::uint8_t> Take(std::size_t n) {
        n = std::min(n, size_ - std::min(offset_, size_));
        std::vector<std::uint8_t> out(data_ + offset_, data_ + offset_ + n);
        offset_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace sorvan::fuzz
