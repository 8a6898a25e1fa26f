#include "lib/base/codec/crc32_no_case.h"

#include <cstddef>

#include "lib/base/codec/crc32.h"
#include "platform/win32/error.h"

namespace sorvan {

std::uint32_t Crc32UpdateNoCase(const void* data, std::int32_t length, std::uint32_t crc,
                                std::uint32_t mask) {
    if (length < 0 || (data == nullptr && length > 0)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return crc;
    }
    // Folded in stack-sized pieces so that the table-driven update does the work.
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned char folded[1024];
    std::uint32_t c = crc;
    for (std::int32_t done = 0; done < length;) {
        const std::int32_t piece = length - done < static_cast<std::int32_t>(sizeof folded)
                                       ? length - done
                                       : static_cast<std::int32_t>(sizeof folded);
        for (std::int32_t k = 0; k < piece; ++k) {
            const unsigned char b = p[done + k];
            folded[k] = b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
        }
        c = Crc32Update(folded, piece, c, mask);
        done += piece;
    }
    return c;
}

}  // namespace sorvan
