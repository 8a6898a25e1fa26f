/*
 * Checks the CRAM-MD5 answer against a published example, with a long user name, with input that
 * must be refused, and on random input against Python's hmac. The answers are compared after
 * base64 decoding, so a failure shows the user name and the digest in clear. The random test
 * collects its requests, runs the peer once and matches answers to cases by position, so both
 * lists must keep the same order.
 */
#include "mapi/protocol/sasl/cram_md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::sasl {
namespace {

using namespace std::string_literals;

// RFC 2195's example.
TEST(CramMd5Test, PublishedExample) {
    std::string response;
    ASSERT_TRUE(
        doCramMD5("<1896.697170952@postoffice.reston.mci.net>", "tim", "tanstaaftanstaaf", &response));
    EXPECT_EQ(response, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    EXPECT_EQ(Base64DecodeText(response), "tim b913a602c7eda7a495b4e6e7334d3890");
}

// A long user name used to be cut at 255 bytes of answer without a word.
TEST(CramMd5Test, LongUserNameIsSentWhole) {
    const std::string user(400, 'u');
    std::string response;
    ASSERT_TRUE(doCramMD5("<1.2@host>", user, "pw", &response));
    const std::string answer = Base64DecodeText(response);
    // 400 name bytes, one space and 32 hexadecimal digits: 433 bytes in all.
    ASSERT_EQ(answer.size(), 400u + 1 + 32);
    EXPECT_EQ(answer.substr(0, 401), user + " ");
    EXPECT_EQ(response.find('\r'), std::string::npos);
}

TEST(CramMd5Test, NulInChallengeOrPasswordIsRefused) {
    // The old text shows that a refusal clears the output.
    std::string response = "stale";
    // The `s` suffix keeps the bytes after the NUL; a plain literal would end there and be
    // accepted.
    EXPECT_FALSE(doCramMD5("<1.2@host>\0tail"s, "tim", "pw", &response));
    EXPECT_EQ(response, "");
    EXPECT_FALSE(doCramMD5("<1.2@host>", "tim", "p\0w"s, &response));
    EXPECT_FALSE(doCramMD5("<1.2@host>", "tim", "pw", nullptr));
}

// Random challenges and keys (longer than a block too) against Python's hmac.
TEST(CramMd5Test, DigestMatchesPythonHmac) {
    const unsigned seed = 7321;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::pair<std::string, std::string>> cases;
    std::string requests;
    for (int k = 0; k < 60; ++k) {
        std::string challenge = "<" + std::to_string(random()) + "." + std::to_string(random()) + "@host>";
        // Lengths run from 0 to 99. HMAC hashes a key longer than 64 bytes before using it.
        std::string password(random() % 100, '\0');
        for (char& c : password) {
            // Values 1 to 255, as doCramMD5 refuses a password holding a zero byte.
            c = static_cast<char>(1 + random() % 255);
        }
        cases.emplace_back(challenge, password);
        requests += "hmac_md5 " + testing::PeerHex(password) + " " + testing::PeerHex(challenge) + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SASL_PEER, requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::string response;
        ASSERT_TRUE(doCramMD5(cases[k].first, "user", cases[k].second, &response));
        EXPECT_EQ(Base64DecodeText(response), "user " + answers[k]) << k;
    }
}

}  // namespace
}  // namespace sorvan::sasl
