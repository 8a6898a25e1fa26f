/*
 * Checks the base64 codec against fixed examples, its size formula and a second implementation.
 * The tables pin down padding, line breaks and the characters the decoder skips; the refusal tests
 * also look at what the size and the buffer hold after a failed call. The last test sends random
 * data with each combination of flags to a Python process, compares the texts, and decodes them
 * again to get the data back.
 */
#include "mapi/protocol/sasl/sasl_base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/mapi/atl_exception.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::sasl {
namespace {

using namespace std::string_literals;

std::string Encode(const std::string& data, DWORD flags) {
    return Base64EncodeText(data, flags);
}

TEST(SaslBase64Test, EncodesGroupsPaddingAndLines) {
    const std::string line(76, 'x');
    struct Case {
        std::string data;
        DWORD flags;
        std::string text;
    };
    // 57 zero bytes are 19 groups of three, and each group becomes "AAAA": exactly one full line.
    const std::string b57(57, '\0');  // 76 'A's
    const std::string a76(76, 'A');
    // The s suffix matters in "\0"s: a plain literal would end at the zero byte and add nothing.
    // The bytes FF FE FD split into 63, 63, 59 and 61, which reaches the end of the alphabet.
    const Case cases[] = {
        {"abc", kBase64NoCrLf, "YWJj"},
        {"ab", kBase64NoCrLf, "YWI="},
        {"ab", kBase64NoCrLf | kBase64NoPad, "YWI"},
        {"a", 0, "YQ=="},
        {"a", kBase64NoPad, "YQ"},
        {"", 0, ""},
        {"\xFF\xFE\xFD"s, 0, "//79"},
        // One full line ends without CR LF; the next character starts a new line.
        {b57, 0, a76},
        {b57 + "\0"s, 0, a76 + "\r\nAA=="},
        {b57 + "\0"s, kBase64NoPad, a76 + "\r\nAA"},
        {b57 + b57, 0, a76 + "\r\n" + a76},
        {b57 + b57 + b57, kBase64NoCrLf, a76 + a76 + a76},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(Encode(c.data, c.flags), c.text);
    }
}

TEST(SaslBase64Test, EncodedSizeFollowsItsFormulaAndBoundsTheText) {
    struct Case {
        int count;
        DWORD flags;
        int size;
    };
    // Some rows show that the size is a bound: 2 bytes with both flags need 3 characters but get
    // 4, and 114 bytes with flags 0 need 154 but get 152 + 4 + 2 = 158. The last row is the
    // largest count allowed.
    const Case cases[] = {
        {0, 0, 2},   {0, kBase64NoCrLf, 0}, {1, kBase64NoCrLf, 4},
        {2, 3, 4},   {3, kBase64NoCrLf, 4}, {57, 0, 80},
        {58, 0, 84}, {114, 0, 158},         {0x1FFFFFFF, kBase64NoCrLf, 715827884},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(Base64EncodedSize(c.count, c.flags), c.size);
    }
    // 399 bytes fill seven lines exactly, so the loop meets full and partly filled lines and each
    // remainder of 3, with all four combinations of the two flags.
    for (int count = 0; count < 400; ++count) {
        for (const DWORD flags : {0u, 1u, 2u, 3u}) {
            const std::string text = Encode(std::string(static_cast<std::size_t>(count), 'q'), flags);
            ASSERT_LE(static_cast<int>(text.size()), Base64EncodedSize(count, flags))
                << count << " " << flags;
        }
    }
}

TEST(SaslBase64Test, CountsBeyondTheLimitThrowTheFailure) {
    // 0x20000000 is the first count above the limit; four times that no longer fits in an int.
    for (const int count : {0x20000000, 0x7FFFFFFF, -1}) {
        SCOPED_TRACE(count);
        // A try block instead of EXPECT_THROW, because the HRESULT inside the exception is checked
        // too.
        try {
            Base64EncodedSize(count, 0);
            ADD_FAILURE() << "no exception";
        } catch (const CAtlException& e) {
            EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
        }
        BYTE byte = 0;
        char text[8];
        int size = sizeof text;
        // The size check throws before the data is read or the text written, so one source byte is
        // enough for these counts.
        EXPECT_THROW(Base64Encode(&byte, count, text, &size, 0), CAtlException);
    }
}

TEST(SaslBase64Test, EncoderRefusesMissingPointersAndShortRoom) {
    const BYTE data[] = {'a', 'b', 'c', 'd'};
    char text[16];
    std::memset(text, '#', sizeof text);
    // Four bytes give b = 5 + 1 = 6, rounded up to 8, so the room is one character short at 7.
    int size = Base64EncodedSize(4, kBase64NoCrLf) - 1;
    EXPECT_FALSE(Base64Encode(data, 4, text, &size, kBase64NoCrLf));
    // A refused call leaves the caller's size as it was.
    EXPECT_EQ(size, 7);
    EXPECT_EQ(text[0], '#');
    size = sizeof text;
    EXPECT_FALSE(Base64Encode(nullptr, 4, text, &size, 0));
    EXPECT_FALSE(Base64Encode(data, 4, nullptr, &size, 0));
    EXPECT_FALSE(Base64Encode(data, 4, text, nullptr, 0));
    // Room equal to the bound must be accepted; here the text fills all 8 characters.
    size = Base64EncodedSize(4, kBase64NoCrLf);
    ASSERT_TRUE(Base64Encode(data, 4, text, &size, kBase64NoCrLf));
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(size)), "YWJjZA==");
}

TEST(SaslBase64Test, DecoderIsLenient) {
    struct Case {
        std::string text;
        int length;  // -2: the whole text
        std::string bytes;
    };
    // The length limits the text as well as a NUL does: 6 characters of "YWJjYWJj" are one full
    // group and "YW", which gives one more 'a'. A lone "Y" gives no byte, yet the call still
    // succeeds.
    const Case cases[] = {
        {"YWJj", -2, "abc"},
        {"YWI=", -2, "ab"},
        {"YWI", -2, "ab"},
        {"YQ==", -2, "a"},
        {"YQ", -2, "a"},
        {"Y", -2, ""},
        {"", -2, ""},
        {"YW\r\nJj", -2, "abc"},
        {"  YW Jj\t", -2, "abc"},
        {"!!YW*Jj**", -2, "abc"},
        {"Y=Q=", -2, "a"},
        {"YQ==YQ==", -2, "a\x06\x10"},
        {"YWJj\0YWJj"s, -2, "abc"},
        {"YWJjYWJj", 4, "abc"},
        {"YWJjYWJj", 6, "abca"},
        {"//79", -2, "\xFF\xFE\xFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int length = c.length == -2 ? static_cast<int>(c.text.size()) : c.length;
        BYTE out[32];
        int size = sizeof out;
        ASSERT_TRUE(Base64Decode(c.text.data(), length, out, &size));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(size)), c.bytes);
    }
}

TEST(SaslBase64Test, DecoderCountsWhatDoesNotFit) {
    BYTE out[8];
    // The fill value shows whether a byte beyond the room was touched.
    std::memset(out, 0xEE, sizeof out);
    // The text decodes to the six bytes "abcdef", so with room for two the call fails but still
    // reports 6.
    int size = 2;
    EXPECT_FALSE(Base64Decode("YWJjZGVm", 8, out, &size));
    EXPECT_EQ(size, 6);
    EXPECT_EQ(out[2], 0xEE);  // nothing beyond the room
    size = 0;
    // A null buffer is a failure, yet it reports the length, which a caller can use to allocate
    // and call again.
    EXPECT_FALSE(Base64Decode("YWJjZGVm", 8, nullptr, &size));
    EXPECT_EQ(size, 6);
    size = 6;
    EXPECT_TRUE(Base64Decode("YWJjZGVm", 8, out, &size));
    EXPECT_EQ(size, 6);
    EXPECT_FALSE(Base64Decode("YWJj", 4, out, nullptr));
    size = 8;
    EXPECT_FALSE(Base64Decode(nullptr, 4, out, &size));
    size = 8;
    EXPECT_FALSE(Base64Decode("YWJj", -1, out, &size));
    // Unlike a result that does not fit, a bad argument sets the size to 0.
    EXPECT_EQ(size, 0);
}

// Python's base64 is the oracle of random data; our decoder reads our text back.
TEST(SaslBase64Test, RandomDataMatchesPython) {
    // The seed is fixed and mt19937 gives the same sequence everywhere, so a failure can be
    // repeated.
    const unsigned seed = 20240611;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::pair<std::string, DWORD>> cases;
    std::string requests;
    for (int k = 0; k < 240; ++k) {
        std::string data(random() % 300, '\0');
        for (char& c : data) {
            c = static_cast<char>(random());
        }
        // Runs through 0 to 3, so each combination of the two flags gets 60 of the 240 cases.
        const DWORD flags = static_cast<DWORD>(k % 4);
        cases.emplace_back(data, flags);
        const unsigned char flagByte = static_cast<unsigned char>(flags);
        // One request a line: the data and the flag byte, both in hexadecimal. All are gathered
        // first so that one run of the peer answers them together.
        requests += "b64 " + testing::PeerHex(data) + " " + testing::PeerHex(&flagByte, 1) + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SASL_PEER, requests);
    // Stops here on a wrong count, because the loop below indexes `answers` by case.
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [data, flags] = cases[k];
        const std::string text = Encode(data, flags);
        // The peer writes "-" for an empty text.
        ASSERT_EQ(text, answers[k] == "-" ? "" : testing::PeerUnhex(answers[k])) << k;
        // This holds for all flags because the decoder skips line breaks and needs no padding.
        ASSERT_EQ(Base64DecodeText(text), data) << k;
    }
}

}  // namespace
}  // namespace sorvan::sasl
