// Sizes drawn from one seed byte, for targets whose result must not depend on how their input is
// cut into reads or their output asked for: the sizes of reads and writes, and a source that hands
// out its input in pieces of such sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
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

// A PieceStream standing for a server that answers a command: nothing is offered to read before
// the client wrote something, so that a strict connection (which refuses a write while received
// bytes wait unread) takes the command; after it, what follows the reply's completion stays
// offered, as bytes the server sent on would.
class ServerPieceStream : public PieceStream {
public:
    using PieceStream::PieceStream;

    std::int32_t ReadAvailable() override { return output.empty() ? 0 : PieceStream::ReadAvailable(); }
};

// A PieceStream standing for a server that answers commands in turn: each time the client has
// written since the last answer was read, it offers the input up to the end of the next
// completion line (a line that opens with "A", six digits and a blank), and after the last one
// the rest. So a client that writes its next command once it read a completion finds nothing
// unread on a strict connection, as with a server that waits for each command.
class ExchangePieceStream : public PieceStream {
public:
    using PieceStream::PieceStream;

    std::int32_t Read(void* buffer, std::int32_t count) override {
        Advance();
        const std::size_t room = limit_ > position ? limit_ - position : 0;
        if (room == 0) {
            return PieceStream::Read(buffer, 0);
        }
        return PieceStream::Read(buffer, static_cast<std::int32_t>(std::min<std::size_t>(room, count > 0 ? count : 0)));
    }
    std::int32_t ReadAvailable() override {
        Advance();
        const std::size_t room = limit_ > position ? limit_ - position : 0;
        return static_cast<std::int32_t>(std::min<std::size_t>(room, static_cast<std::size_t>(PieceStream::ReadAvailable())));
    }

private:
    void Advance() {
        if (position < limit_ || output.size() <= written_) {
            return;
        }
        written_ = output.size();
        std::size_t at = limit_;
        while (at < input.size()) {
            const std::size_t end = input.find("\r\n", at);
            const std::size_t next = end == std::string::npos ? input.size() : end + 2;
            const bool completion = input.size() - at > 8 && input[at] == 'A' && input[at + 7] == ' ' &&
                                    input.find_first_not_of("0123456789", at + 1) == at + 7;
            at = next;
            if (completion) {
                break;
            }
        }
        limit_ = at;
    }

    std::size_t limit_ = 0;
    std::size_t written_ = 0;
};

}  // namespace sorvan::fuzz
