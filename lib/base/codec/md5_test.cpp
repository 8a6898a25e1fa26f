/*
 * Checks MD5, HMAC-MD5 and the hexadecimal form of digests against published vectors and against
 * Python. Small helpers turn a digest into hexadecimal text, so the tests compare strings and a
 * failure prints readable values. The MD5 calls depend on order: a context must be started before
 * it takes data, and finishing ends it until it is started again. HMAC takes its key and message
 * as C strings, which keeps NUL bytes out of the inputs used here.
 */
#include "lib/base/codec/md5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::RunPythonPeer;

// The array is returned as a C string, so this relies on HexEncode16 ending the text with a NUL
// within kMd5HexSize.
std::string Hex(const unsigned char* digest) {
    char text[kMd5HexSize];
    HexEncode16(digest, text);
    return text;
}

std::string Md5Hex(const std::string& data) {
    Md5Context context;
    unsigned char digest[kMd5DigestSize];
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a string.
    EXPECT_EQ(Md5Init(&context), &context);
    EXPECT_EQ(Md5Update(&context, data.data(), static_cast<std::uint32_t>(data.size())), 0);
    EXPECT_EQ(Md5Final(&context, digest), 0);
    Md5Free(&context);
    return Hex(digest);
}

// No lengths are passed to HmacMd5, so key and message must hold no NUL: the text would end there
// for the callee.
std::string HmacHex(const std::string& key, const std::string& message) {
    unsigned char digest[kMd5DigestSize];
    EXPECT_EQ(HmacMd5(key.c_str(), message.c_str(), digest), 0);
    return Hex(digest);
}

TEST(Md5Test, Rfc1321Vectors) {
    struct Case {
        std::string data;
        std::string expected;
    };
    // The lengths matter too: 62 characters fit one 64-byte block but leave no room for the
    // padding and length (62 + 1 + 8 = 71), and 80 characters need a second block for the data
    // itself.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Md5Hex(c.data), c.expected) << '"' << c.data << '"';
    }
}

TEST(Md5Test, PiecesGiveTheDigestOfTheWhole) {
    const std::string data(1000, 'q');
    Md5Context context;
    ASSERT_EQ(Md5Init(&context), &context);
    // The pieces are 1, 4, 13, 40, 24 bytes and so on, ending at 1, 5, 18, 58, 82, so the fifth
    // crosses the 64-byte block border. The remainder by 97 keeps a piece between 1 and 97 bytes.
    for (std::size_t done = 0, piece = 1; done < data.size(); done += piece, piece = piece * 3 % 97 + 1) {
        piece = std::min(piece, data.size() - done);
        ASSERT_EQ(Md5Update(&context, data.data() + done, static_cast<std::uint32_t>(piece)), 0);
    }
    unsigned char digest[kMd5DigestSize];
    ASSERT_EQ(Md5Final(&context, digest), 0);
    EXPECT_EQ(Hex(digest), Md5Hex(data));
}

TEST(Md5Test, ContextLifecycle) {
    unsigned char digest[kMd5DigestSize];
    Md5Context context;
    SetLastError(0);
    EXPECT_FALSE(context.IsActive());
    EXPECT_EQ(Md5Update(&context, "a", 1), -1) << "not started";
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Md5Final(&context, digest), -1);

    ASSERT_EQ(Md5Init(&context), &context);
    EXPECT_TRUE(context.IsActive());
    EXPECT_EQ(Md5Update(&context, nullptr, 1), -1);
    EXPECT_EQ(Md5Update(&context, nullptr, 0), 0);
    EXPECT_EQ(Md5Final(&context, nullptr), -1);
    // The refused calls above must leave the context active and its data untouched, so this gives
    // the digest of the empty input.
    ASSERT_EQ(Md5Final(&context, digest), 0);
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_FALSE(context.IsActive());
    EXPECT_EQ(Md5Update(&context, "a", 1), -1) << "finished";

    // Started again, the same context gives a fresh digest.
    ASSERT_EQ(Md5Init(&context), &context);
    // These three bytes are dropped by the next Md5Init without an Md5Final, so the digest is that
    // of "a" and not of "abca".
    ASSERT_EQ(Md5Update(&context, "abc", 3), 0);
    ASSERT_EQ(Md5Init(&context), &context);
    ASSERT_EQ(Md5Update(&context, "a", 1), 0);
    ASSERT_EQ(Md5Final(&context, digest), 0);
    EXPECT_EQ(Hex(digest), "0cc175b9c0f1b6a831c399e269772661");

    Md5Free(&context);
    Md5Free(&context);
    EXPECT_EQ(Md5Update(&context, "a", 1), -1) << "freed";
    ASSERT_EQ(Md5Init(&context), &context);

    // A moved context carries its digest along; the source is empty.
    ASSERT_EQ(Md5Update(&context, "ab", 2), 0);
    // Moved in mid-message: "ab" went into the old object and "c" goes into the new one, so the
    // result must be the digest of "abc".
    Md5Context moved = std::move(context);
    ASSERT_EQ(Md5Update(&moved, "c", 1), 0);
    ASSERT_EQ(Md5Final(&moved, digest), 0);
    EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
    // Left started on purpose: the destructor releases it (LeakSanitizer would see otherwise).
    ASSERT_EQ(Md5Init(&moved), &moved);

    EXPECT_EQ(Md5Init(nullptr), nullptr);
}

TEST(Md5Test, HexEncode16) {
    unsigned char bytes[kMd5DigestSize];
    for (int k = 0; k < kMd5DigestSize; ++k) {
        bytes[k] = static_cast<unsigned char>(k);
    }
    EXPECT_EQ(Hex(bytes), "000102030405060708090a0b0c0d0e0f");
    // 0xF0 to 0xFF have the top bit set, so a sign-extended byte would show here; the values below
    // 16 above test the leading zero.
    for (int k = 0; k < kMd5DigestSize; ++k) {
        bytes[k] = static_cast<unsigned char>(0xF0 + k);
    }
    EXPECT_EQ(Hex(bytes), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(HmacMd5Test, Rfc2202Vectors) {
    struct Case {
        std::string key;
        std::string message;
        std::string expected;
    };
    std::string key25;
    for (int k = 1; k <= 25; ++k) {
        key25 += static_cast<char>(k);
    }
    const Case cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // RFC 2104 over the empty key and message.
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HmacHex(c.key, c.message), c.expected) << "key of " << c.key.size() << " bytes";
    }
}

TEST(HmacMd5Test, KeysOfTheBlockSizeAreUsedAsTheyAre) {
    // A key of 64 bytes is padded by nothing; one of 65 is replaced by its digest, which differs
    // from using the key's first 64 bytes.
    const std::string key64(64, 'k');
    const std::string key65(65, 'k');
    const std::string digestOf65 = Md5Hex(key65);
    std::string digestKey;
    // Turns the 32 hexadecimal digits back into 16 raw bytes, two digits at a time, since HMAC
    // replaces a long key by the raw digest and not by its text.
    for (std::size_t k = 0; k < digestOf65.size(); k += 2) {
        digestKey += static_cast<char>(std::stoi(digestOf65.substr(k, 2), nullptr, 16));
    }
    ASSERT_EQ(digestKey.find('\0'), std::string::npos) << "the digest must be usable as a text key";
    EXPECT_EQ(HmacHex(key65, "message"), HmacHex(digestKey, "message"));
    EXPECT_NE(HmacHex(key64, "message"), HmacHex(key65, "message"));
}

TEST(HmacMd5Test, RefusesNullArguments) {
    unsigned char digest[kMd5DigestSize];
    SetLastError(0);
    EXPECT_EQ(HmacMd5(nullptr, "m", digest), -1);
    EXPECT_EQ(HmacMd5("k", nullptr, digest), -1);
    EXPECT_EQ(HmacMd5("k", "m", nullptr), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// Python's hashlib and hmac as the reference, over random texts without NUL.
TEST(HmacMd5Test, AgreesWithPython) {
    const std::uint32_t seed = 2104;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto randomText = [&rng](std::size_t size) {
        std::string text(size, '\0');
        for (char& c : text) {
            // The sum runs from 1 to 255 and is never NUL, as HmacHex needs.
            c = static_cast<char>(1 + rng() % 255);
        }
        return text;
    };
    struct Case {
        std::string key;
        std::string message;
    };
    std::vector<Case> cases;
    std::string requests;
    for (int k = 0; k < 200; ++k) {
        // Key lengths around the block size matter most.
        const std::size_t keyLength = k < 20 ? 54 + static_cast<std::size_t>(k) : rng() % 150;
        // Braces evaluate their items from left to right, so the key is drawn before the message
        // and the seed gives the same cases on each run.
        Case c{randomText(keyLength), randomText(rng() % 400)};
        // Each case sends two requests, HMAC first, so case k finds its answers at 2k and 2k + 1.
        requests += "hmac_md5 " + PeerHex(c.key) + " " + PeerHex(c.message) + "\n";
        requests += "md5 " + PeerHex(c.message) + "\n";
        cases.push_back(std::move(c));
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_CODEC_PEER, requests);
    // ASSERT stops the test here, because the loop below indexes the answers by case and would
    // read past the end of a short reply.
    ASSERT_EQ(answers.size(), cases.size() * 2);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(HmacHex(cases[k].key, cases[k].message), answers[2 * k])
            << "case " << k << ": key of " << cases[k].key.size() << " bytes";
        EXPECT_EQ(Md5Hex(cases[k].message), answers[2 * k + 1]) << "case " << k;
    }
}

}  // namespace
}  // namespace sorvan
