/*
 * Checks the checksum and the sealed words in two ways: against fixed values with the error cases,
 * and against a Python peer on seeded random input. The peer gets all requests in one batch, so
 * its answers are matched to the inputs by position.
 */
#include "lib/base/codec/check_byte.h"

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

std::uint8_t Check8Of(const std::string& text) {
    return Check8Update(text.data(), static_cast<std::int32_t>(text.size()), 0, 0);
}

TEST(CheckByteTest, KnownValues) {
    EXPECT_EQ(Check8Of("123456789"), 0x86);
    EXPECT_EQ(Check8Of("abc"), 0x55);
    EXPECT_EQ(Check8Of(""), 0);
    // The mask is applied on the way in and out, so pieces chain.
    const std::uint8_t first = Check8Update("1234", 4, 0, 0xFF);
    EXPECT_EQ(Check8Update("56789", 5, first, 0xFF), Check8Update("123456789", 9, 0, 0xFF));
    // Cleared first so that the error code read below can only come from the rejected call.
    SetLastError(0);
    EXPECT_EQ(Check8Update(nullptr, 2, 0x12, 0), 0x12);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);

    std::uint32_t word = 0x00332211;
    SealCheckByte(&word);
    // The check byte of the low 24 bits is 0x5A, and its complement 0xA5 goes on top.
    EXPECT_EQ(word, 0xA5332211u);
    EXPECT_EQ(VerifyCheckByte(word), 0);
    // Only the top byte differs here, by one bit, so the result is 0x01.
    EXPECT_NE(VerifyCheckByte(0xA4332211), 0);
    EXPECT_NE(VerifyCheckByte(0xA5332311), 0) << "a changed low byte shows";
    word = 0xFF332211;
    SealCheckByte(&word);
    EXPECT_EQ(word, 0xA5332211u) << "the old top byte does not count";
    // Passes by returning: the null check comes before the word is read.
    SealCheckByte(nullptr);
}

// The definitions, computed in Python from the table's single-bit entries, over random inputs
// and words.
TEST(CheckByteTest, MatchesThePythonReference) {
    const std::uint32_t seed = 88;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::string> inputs;
    std::vector<std::uint32_t> words;
    std::string requests;
    for (int k = 0; k < 100; ++k) {
        std::string bytes(rng() % 100, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(rng());
        }
        inputs.push_back(bytes);
        requests += "check8 " + testing::PeerHex(bytes) + "\n";
        words.push_back(static_cast<std::uint32_t>(rng()));
        char word[16];
        std::snprintf(word, sizeof word, "%08x", words.back());
        requests += std::string("seal ") + word + "\n";
    }
    const auto lines = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CHECKSUM_PEER, requests);
    ASSERT_EQ(lines.size(), 2 * inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // Room for two hex digits and the terminator.
        char check[4];
        std::snprintf(check, sizeof check, "%02x", Check8Of(inputs[k]));
        EXPECT_EQ(check, lines[2 * k]) << "input " << k;
        std::uint32_t word = words[k];
        SealCheckByte(&word);
        char sealed[16];
        std::snprintf(sealed, sizeof sealed, "%08x", word);
        EXPECT_EQ(sealed, lines[2 * k + 1]) << "word " << k;
        EXPECT_EQ(VerifyCheckByte(word), 0);
        // Holds for each of the 32 bits. A flip in the top byte changes the comparison directly; a
        // flip lower down changes the computed byte by one byte of a single-bit table entry, and
        // none of those bytes is zero.
        EXPECT_NE(VerifyCheckByte(word ^ (1u << (rng() % 32))), 0) << "a flipped bit shows";
    }
}

}  // namespace
}  // namespace sorvan
