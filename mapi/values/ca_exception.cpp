#include "mapi/values/ca_exception.h"

#include <cstdint>
#include <cstring>

namespace sorvan {

CAException::CAException(HRESULT code) noexcept : code_(code) {
    static constexpr char kPrefix[] = "CAException 0x";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    static_assert(sizeof kPrefix - 1 + 8 < sizeof text_);
    std::memcpy(text_, kPrefix, sizeof kPrefix - 1);
    char* digit = text_ + sizeof kPrefix - 1;
    const auto value = static_cast<std::uint32_t>(code);
    for (int shift = 28; shift >= 0; shift -= 4) {
        *digit++ = kDigits[(value >> shift) & 0xF];
    }
    *digit = '\0';
}

}  // namespace sorvan
