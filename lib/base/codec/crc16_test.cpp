/*
 * Holds the CRC-16 update against fixed check values, against itself on split input, and against a
 * separate Python implementation. The Python comparison gathers all its requests first, sends them
 * in one run and then matches the reply lines to the inputs by position.
 */
#include "lib/base/codec/crc16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

std::uint16_t Crc16Of(const std::string& text, std::uint16_t mask) {
    return Crc16Update(text.data(), static_cast<std::int32_t>(text.size()), 0, mask);
}

// The published check values of the CRC-16 catalogue: ARC (mask 0) and USB (mask 0xFFFF).
TEST(Crc16Test, PublishedCheckValues) {
    struct Case {
        std::string input;
        std::uint16_t mask;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {"123456789", 0, 0xBB3D}, {"123456789", 0xFFFF, 0xB4C8}, {"", 0, 0}, {"", 0xFFFF, 0},
        {"A", 0, 0x30C0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Crc16Of(c.input, c.mask), c.expected);
    }
}

TEST(Crc16Test, PiecewiseEqualsWholeAndRefusedInputChangesNothing) {
    const std::uint16_t first = Crc16Update("1234", 4, 0, 0xFFFF);
    // `first` is already masked; the second call undoes that with the same mask, so the result is
    // the check value of "123456789" in one piece.
    EXPECT_EQ(Crc16Update("56789", 5, first, 0xFFFF), 0xB4C8);
    // Cleared so that the error read below can only come from the refused call.
    SetLastError(0);
    EXPECT_EQ(Crc16Update(nullptr, 3, 0x1234, 0), 0x1234);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Crc16Update("abc", -1, 0x1234, 0), 0x1234);
}

// A bit-by-bit Python reference over random inputs and both masks.
TEST(Crc16Test, MatchesABitwiseReference) {
    const std::uint32_t seed = 1616;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::string> inputs;
    std::string requests;
    for (int k = 0; k < 200; ++k) {
        std::string bytes(rng() % 300, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(rng());
        }
        // Even inputs use mask 0 and odd ones 0xFFFF. The comparison loop works the mask out again
        // from the index, so the two rules must change together.
        const char* mask = k % 2 == 0 ? "0000" : "ffff";
        requests += std::string("crc16 ") + testing::PeerHex(bytes) + " " + mask + "\n";
        inputs.push_back(bytes);
    }
    const auto lines = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CHECKSUM_PEER, requests);
    // Fatal, because the loop below indexes `lines` by input number.
    ASSERT_EQ(lines.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        char ours[8];
        // Four digits with leading zeros, the form the reply lines are compared in.
        std::snprintf(ours, sizeof ours, "%04x", Crc16Of(inputs[k], k % 2 == 0 ? 0 : 0xFFFF));
        EXPECT_EQ(ours, lines[k]) << "input " << k;
    }
}

}  // namespace
}  // namespace sorvan
