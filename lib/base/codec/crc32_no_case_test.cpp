/*
 * Checks that the case-blind CRC equals the plain CRC of the lower-cased bytes. Fixed cases pin
 * down which bytes are folded, and random inputs are sent in one batch to a Python peer whose
 * reply lines are matched by position.
 */
#include "lib/base/codec/crc32_no_case.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/crc32.h"
#include "lib/base/testing/python_peer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

std::uint32_t NoCaseOf(const std::string& text) {
    return Crc32UpdateNoCase(text.data(), static_cast<std::int32_t>(text.size()), 0, kCrc32Mask);
}

TEST(Crc32NoCaseTest, FoldsAsciiLettersOnly) {
    EXPECT_EQ(NoCaseOf("ABC"), 0x352441C2u);
    EXPECT_EQ(NoCaseOf("ABC"), Crc32Update("abc", 3, 0, kCrc32Mask));
    EXPECT_EQ(NoCaseOf("Inbox/Sent Items"), NoCaseOf("INBOX/sent items"));
    // Bytes beyond ASCII are not folded, whatever the locale: 0xC9 is not 0xE9.
    EXPECT_NE(NoCaseOf("\xC9"), NoCaseOf("\xE9"));
    // These four sit just outside A-Z and a-z, so a range that is off by one would change the
    // checksum.
    EXPECT_EQ(NoCaseOf("@[`{"), Crc32Update("@[`{", 4, 0, kCrc32Mask)) << "the neighbours of the letters";
    EXPECT_EQ(Crc32UpdateNoCase("x", 0, 0x1234, kCrc32Mask), 0x1234u);
}

// Python's zlib over the folded bytes, for random inputs long enough to cross the folding buffer.
TEST(Crc32NoCaseTest, MatchesZlibOverTheFoldedBytes) {
    const std::uint32_t seed = 3232;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::string> inputs;
    std::string requests;
    for (int k = 0; k < 100; ++k) {
        // The first 50 inputs have at most 39 bytes; the rest reach 4999, which takes up to five
        // folding pieces.
        std::string bytes(rng() % (k < 50 ? 40 : 5000), '\0');
        for (char& b : bytes) {
            // Even inputs draw from 'A' to '|', dense in letters of both cases with the
            // punctuation between them; odd ones take any byte value.
            b = static_cast<char>(k % 2 == 0 ? 'A' + rng() % 60 : rng());
        }
        requests += "nocase " + testing::PeerHex(bytes) + "\n";
        inputs.push_back(bytes);
    }
    const auto lines = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CHECKSUM_PEER, requests);
    // Fatal, since `lines` is indexed by input number below.
    ASSERT_EQ(lines.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        char ours[12];
        std::snprintf(ours, sizeof ours, "%08x", NoCaseOf(inputs[k]));
        EXPECT_EQ(ours, lines[k]) << "input " << k;
    }
}

}  // namespace
}  // namespace sorvan
