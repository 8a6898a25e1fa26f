// Sizes drawn from one seed byte, for targets whose result must not depend on how their input is
// cut into reads or their output asked for: the sizes of reads and writes, and a source that hands
// out its input in pieces of such sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "lib/base/testing/scripted_stream.h"

namespace sorvan::fuzz {

// A small xorshift generator, so that one seed byte gives a whole sequence of sizes (the committed
// seeds rely on the sequence: keep it).
class Sizes {
public:
    explicit Sizes(std::uint8_t seed) : state_(0x9E3779B9u ^ seed * 0x01000193u) {}
    // 1 to `most`.
    std::size_t Next(std::size_t most) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % most;
    }

private:
    std::uint32_t state_;
};

// A scripted source whose reads give pieces of 1 to `most` bytes, drawn from the seed.
class PieceStream : public sorvan::testing::ScriptedStream {
public:
    PieceStream(std::string input, std::uint8_t seed, std::size_t most)
        : ScriptedStream(std::move(input)), sizes_(seed), most_(most) {}

    std::int32_t Read(void* buffer, std::int32_t count) override {
        readChunk = static_cast<std::int32_t>(sizes_.Next(most_));
        return ScriptedStream::Read(buffer, count);
    }

private:
    Sizes sizes_;
    std::size_t most_;
};

}  // namespace sorvan::fuzz
