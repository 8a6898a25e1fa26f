// What the foundation's encoders and decoders share. Only the foundation's own sources include
// this header.
#pragma once

#include <cstdint>
#include <limits>

#include "lib/base/thread/object_pool.h"

namespace sorvan {

// The longest text a codec takes or makes: lengths travel as std::int32_t.
inline constexpr std::int64_t kMaxCodecLength = std::numeric_limits<std::int32_t>::max();

// Releases a block that MemAlloc gave.
struct MemFreeDeleter {
    void operator()(void* block) const { MemFree(block); }
};

}  // namespace sorvan
