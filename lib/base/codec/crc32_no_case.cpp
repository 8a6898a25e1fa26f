/*
 * Lower-cases the input into a stack buffer and chains the pieces through Crc32Update, so the
 * caller's bytes stay untouched and nothing is allocated.
 */
#include "lib/base/codec/crc32_no_case.h"

#include <cstddef>

#include "lib/base/codec/crc32.h"
#include "lib/base/text/ascii_case.h"
#include "platform/win32/error.h"

namespace sorvan {

std::uint32_t Crc32UpdateNoCase(const void* data, std::int32_t length, std::uint32_t crc,
                                std::uint32_t mask) {
    // Checked here because a negative length would skip the loop and return without setting an
    // error.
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
            folded[k] = static_cast<unsigned char>(AsciiLower(static_cast<char>(p[done + k])));
        }
        // Each result continues the next piece: 2500 bytes go through as 1024, 1024 and 452.
        c = Crc32Update(folded, piece, c, mask);
        done += piece;
    }
    return c;
}

}  // namespace sorvan
