#include "lib/base/text/random.h"

#include <cstdlib>
#include <utility>

#include "lib/base/text/format.h"
#include "platform/win32/error.h"
#include "platform/win32/random.h"

namespace sorvan {

std::uint32_t Random31() {
    unsigned int value = 0;
    if (rand_s(&value) == 0) {
        return value & 0x7FFFFFFFu;
    }
    // Each draw is cut to the 15 bits the platform's rand gives: this runtime's wider values
    // would carry the combination past 31 bits and the scaled result past its range.
    const auto first = static_cast<std::uint32_t>(std::rand()) & 0x7FFFu;
    const auto second = static_cast<std::uint32_t>(std::rand()) & 0x7FFFu;
    return (first << 15) ^ second;
}

std::uint32_t ScaleToRange(std::uint32_t a, std::uint32_t b, std::uint32_t r) {
    if (a > b) {
        // The width b - a + 1 would wrap to nearly 2^32 and land the result outside both ends.
        std::swap(a, b);
    }
    // In 64 bits the width of the full range, 2^32, does not wrap to 0.
    const double width = static_cast<double>(std::uint64_t{b} - a + 1);
    const double offset = width * static_cast<double>(r & 0x7FFFFFFFu) / 2147483648.0;
    return a + static_cast<std::uint32_t>(offset);
}

std::uint32_t RandomInRange(std::uint32_t a, std::uint32_t b) {
    return ScaleToRange(a, b, Random31());
}

bool RandomId(char* buffer, std::size_t size) {
    if (buffer == nullptr || size <= 13) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    FormatText(buffer, size, "%06XaX1@en", RandomInRange(0, 0xFFFFFF));
    return true;
}

}  // namespace sorvan
