// What the foundation's streams and tokenizers share. Only the foundation's own sources include
// this header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "lib/base/stream/tokenizer.h"
#include "platform/win32/error.h"

namespace sorvan {

// CopyTo with *count = 0 moves at most this much.
inline constexpr std::int64_t kWholeCopy = std::numeric_limits<std::int32_t>::max();

// The answer of an operation a stream does not support.
inline int Unsupported() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

inline std::int32_t ClampTo32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Every token flag at once.
inline constexpr std::uint32_t kAllTokenFlags = 0xFFFFFFFFu;

// `flags` with kTokenZeroTerminate set or cleared.
constexpr std::uint32_t WithTermination(std::uint32_t flags, bool nulTerminate) {
    return nulTerminate ? flags | kTokenZeroTerminate
                        : flags & ~static_cast<std::uint32_t>(kTokenZeroTerminate);
}

}  // namespace sorvan
