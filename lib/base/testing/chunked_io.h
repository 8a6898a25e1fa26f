// Test support for filters whose result must not depend on how their input arrives: a scripted
// source that hands out its input in pieces of given sizes, every cut of a short input into
// pieces, random cuts of a long one, reading through a filter in reads of random sizes, and
// writing through one in random pieces with flushes between them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/stream.h"
#include "lib/base/testing/scripted_stream.h"

namespace sorvan::testing {

// A ScriptedStream whose reads give the pieces of `cuts` in turn (each read stops at the end of
// its piece), then whatever readChunk allows.
class CutStream : public ScriptedStream {
public:
    CutStream(std::string input, std::vector<std::size_t> pieces)
        : ScriptedStream(std::move(input)), cuts(std::move(pieces)) {}

    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (next < cuts.size()) {
            readChunk = static_cast<std::int32_t>(std::max<std::size_t>(cuts[next++], 1));
        } else {
            readChunk = std::numeric_limits<std::int32_t>::max();
        }
        return ScriptedStream::Read(buffer, count);
    }

    std::vector<std::size_t> cuts;
    std::size_t next = 0;
};

// Every way to cut `size` bytes into non-empty pieces (2^(size-1) of them; one empty list for 0).
inline std::vector<std::vector<std::size_t>> AllCuts(std::size_t size) {
    std::vector<std::vector<std::size_t>> all;
    if (size == 0) {
        all.emplace_back();
        return all;
    }
    for (std::size_t mask = 0; mask < (std::size_t{1} << (size - 1)); ++mask) {
        std::vector<std::size_t> pieces;
        std::size_t piece = 1;
        for (std::size_t k = 0; k + 1 < size; ++k) {
            if ((mask >> k & 1) != 0) {
                pieces.push_back(piece);
                piece = 1;
            } else {
                ++piece;
            }
        }
        pieces.push_back(piece);
        all.push_back(std::move(pieces));
    }
    return all;
}

// Random piece sizes of 1 to `maxPiece` bytes that add up to `size`.
inline std::vector<std::size_t> RandomCuts(std::size_t size, std::size_t maxPiece, std::mt19937& rng) {
    std::vector<std::size_t> pieces;
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min<std::size_t>(size - done, 1 + rng() % maxPiece);
        pieces.push_back(piece);
        done += piece;
    }
    return pieces;
}

// What reading a stream to its end gave: the bytes, the result of the last Read (0 at the end,
// -1 on failure) and the state after it.
struct ReadOutcome {
    std::string bytes;
    std::int32_t last = 0;
    StreamState state = kStreamOk;
};

// Reads until a Read gives 0 or -1, each asking for 1 to `maxAsk` bytes (random), or always
// `maxAsk` bytes when `rng` is null.
inline ReadOutcome ReadToEnd(Stream& stream, std::int32_t maxAsk, std::mt19937* rng = nullptr) {
    ReadOutcome outcome;
    std::string buffer(static_cast<std::size_t>(maxAsk), '\0');
    while (true) {
        const auto ask = rng == nullptr
                             ? maxAsk
                             : static_cast<std::int32_t>(1 + (*rng)() % static_cast<std::uint32_t>(maxAsk));
        outcome.last = stream.Read(buffer.data(), ask);
        outcome.state = stream.ReadState();
        if (outcome.last <= 0) {
            return outcome;
        }
        if (outcome.last > ask) {
            ADD_FAILURE() << "a Read of " << ask << " bytes reported " << outcome.last;
            return outcome;
        }
        outcome.bytes.append(buffer.data(), static_cast<std::size_t>(outcome.last));
    }
}

// Reads `text` through a `Reader` (a filter constructed over its source) over a source that hands
// the text out in `cuts`, asking for `maxAsk` bytes a time (with `rng`, 1 to `maxAsk` at random);
// the bytes up to the end. A failure on the way fails the test.
template <class Reader>
std::string ReadThroughCuts(const std::string& text, std::vector<std::size_t> cuts, std::int32_t maxAsk,
                            std::mt19937* rng = nullptr) {
    CutStream source(text, std::move(cuts));
    Reader reader(&source);
    const ReadOutcome outcome = ReadToEnd(reader, maxAsk, rng);
    EXPECT_EQ(outcome.last, 0);
    EXPECT_EQ(outcome.state, kStreamEnd);
    return outcome.bytes;
}

// ReadThroughCuts for every cut of `text` and read sizes of 1, 2, 3 and 100 bytes: each gives
// `expected`. For short texts: the cuts are 2^(size-1).
template <class Reader>
void ExpectSameForEveryCut(const std::string& text, const std::string& expected) {
    for (const auto& cuts : AllCuts(text.size())) {
        for (const std::int32_t ask : {1, 2, 3, 100}) {
            ASSERT_EQ(ReadThroughCuts<Reader>(text, cuts, ask), expected)
                << "text \"" << text << "\", ask " << ask << ", " << cuts.size() << " pieces";
        }
    }
}

// Writes `data` through a `Writer` (a filter constructed over its output and `args`, with a
// Finish) in random pieces of 1 to `maxPiece` bytes, each of which it must take whole, into an
// output that takes a random number of bytes per call. After about every third piece it flushes
// and calls `afterFlush` with what the output holds; at the end it finishes. What the output
// received.
template <class Writer, class AfterFlush, class... Args>
std::string WriteThroughCuts(const std::string& data, std::size_t maxPiece, std::mt19937& rng,
                             AfterFlush afterFlush, Args... args) {
    ScriptedStream output;
    output.writeChunk = 1 + rng() % 9000;
    Writer writer(&output, args...);
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t piece = std::min<std::size_t>(data.size() - done, 1 + rng() % maxPiece);
        EXPECT_EQ(writer.Write(data.data() + done, static_cast<std::int32_t>(piece)),
                  static_cast<std::int32_t>(piece));
        done += piece;
        if (rng() % 3 == 0) {
            EXPECT_EQ(writer.Flush(), 0);
            afterFlush(output.output);
        }
    }
    EXPECT_EQ(writer.Finish(), 0);
    return output.output;
}

}  // namespace sorvan::testing
