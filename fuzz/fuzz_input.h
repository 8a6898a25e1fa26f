// Reading a fuzz input piece by piece for structure-aware targets: bytes, little-endian words and
// runs, with zeros and short runs once the input is used up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sorvan::fuzz {

// Ends the run (libFuzzer reports it as a crash) when a property of the code under test fails,
// naming the check's line first: the targets' checks are inlined into one frame of the trace.
inline void Check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
        std::abort();
    }
}

// The input read as UTF-16 text: its bytes two by two, little-endian; an odd last byte is dropped.
inline std::u16string Utf16Pairs(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    text.reserve(size / 2);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    return text;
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

// A copy of some bytes placed `offset` bytes past a 64-byte boundary, so that a target reaches
// every alignment of the paths that load many bytes at once.
class AlignedCopy {
public:
    AlignedCopy(const std::vector<std::uint8_t>& bytes, std::size_t offset)
        : storage_(bytes.size() + offset + 64) {
        const auto start = reinterpret_cast<std::uintptr_t>(storage_.data());
        data_ = storage_.data() + ((64 - start % 64) % 64) + offset;
        std::copy(bytes.begin(), bytes.end(), data_);
    }

    unsigned char* data() const { return data_; }

private:
    std::vector<unsigned char> storage_;
    unsigned char* data_;
};

}  // namespace sorvan::fuzz
