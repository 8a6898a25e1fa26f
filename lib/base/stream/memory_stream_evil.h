// A MemoryStream that takes over its block and frees it, exactly once, when it ends.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/stream/memory_stream.h"

namespace sorvan {

class MemoryStreamEvil : public MemoryStream {
public:
    // `block` holds at least `length` bytes; it was allocated with new[].
    MemoryStreamEvil(std::unique_ptr<char[]> block, std::int64_t length)
        : MemoryStream(TakeOver{}, std::move(block), length) {}

    static ClassIdentifier ClassId() { return ClassIdOf<MemoryStreamEvil>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<MemoryStreamEvil, MemoryStream, BufferedReader, BufferedWriter>(this, id);
    }
};

}  // namespace sorvan
