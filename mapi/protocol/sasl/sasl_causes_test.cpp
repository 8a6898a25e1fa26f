// Every failing SASL step leaves its cause in the thread's last error, where the logon reads it
// for its log line.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/base/stream/memory_stream.h"
#include "mapi/protocol/sasl/cram_md5.h"
#include "mapi/protocol/sasl/digest_md5.h"
#include "mapi/protocol/sasl/gssapi_client.h"
#include "mapi/protocol/sasl/sasl_answer.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "mapi/protocol/sasl/sasl_kind.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/error.h"

namespace sorvan::sasl {
namespace {

using namespace std::string_literals;

// This challenge carries a nonce and offers qop "auth", so the step that passes it along with
// protocol 7 does not fail for a missing nonce or an unusable protection level.
constexpr char kChallenge[] =
    R"(realm="elwood.innosoft.com",nonce="OA6MG9tEQGm2hh",qop="auth",algorithm=md5-sess,charset=utf-8)";

// The answer to `input` read by SaslReadAnswer, as a step that must fail.
bool ReadFails(const std::string& input, int kind) {
    // The stream is given a writable buffer, which the const input cannot supply. The copy is
    // declared before the stream so that it outlives it.
    std::string block = input;
    MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
    std::string data;
    // The tag is fixed here, which decides how the inputs read: "A000001 NO" answers this command,
    // while "A000002 OK" belongs to some other one and counts as an unknown line.
    return SaslReadAnswer(&memory, &data, kind, "A000001") == kSaslFailed;
}

struct Step {
    const char* name;
    std::function<bool()> fails;  // runs the step; true when it failed as it must
    // Compared with GetLastError right after the step has run.
    DWORD cause;
};

// The lambdas capture the locals below by reference, so the table and the loop that runs it must
// stay in the same scope as those locals.
TEST(SaslCauseTest, EachFailingStepLeavesItsCause) {
    std::string out;
    // Two bytes encode to four characters, so this size is too small for the row without a buffer
    // as well. That row still expects ERROR_INVALID_PARAMETER: the missing buffer is reported
    // ahead of the lack of room.
    int size = 2;
    BYTE bytes[2];
    char text[4];
    // The s suffix on the CRAM-MD5 password matters: it builds a std::string of six bytes with the
    // NUL inside, where a plain literal would end at "tan" and the step would not see the NUL.
    const Step steps[] = {
        {"base64 encode into too little room",
         [&] {
             // Two bytes become four Base64 characters with padding, so room for three falls
             // short. The count is a local of its own and leaves the shared size alone.
             int room = 3;
             return !Base64Encode(bytes, 2, text, &room, 0);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"base64 encode without a buffer", [&] { return !Base64Encode(bytes, 2, nullptr, &size, 0); },
         ERROR_INVALID_PARAMETER},
        {"base64 decode into too little room",
         [&] {
             // The four characters "YWJj" decode to the three bytes "abc", one more than the room
             // given.
             int room = 2;
             return !Base64Decode("YWJj", 4, bytes, &room);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"base64 decode of a negative length", [&] { return !Base64Decode("YWJj", -1, bytes, &size); },
         ERROR_INVALID_PARAMETER},
        {"CRAM-MD5 with a NUL in the password",
         [&] { return !doCramMD5("<1896.697170952@postoffice>", "tim", "tan\0ka"s, &out); },
         ERROR_INVALID_DATA},
        {"DIGEST-MD5 challenge with a nonce twice",
         [&] {
             DigestChallenge parsed;
             return !ParseDigestChallenge(R"(nonce="a",nonce="b")", &parsed);
         },
         ERROR_INVALID_DATA},
        {"DIGEST-MD5 for another protocol",
         [&] {
             // 7 is neither kSaslImap (0) nor kSaslSmtp (1).
             return !doDigestMD5(kChallenge, "elwood.innosoft.com", "chris", "secret", &out, 7, "c", nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"DIGEST-MD5 without a nonce",
         [&] { return !doDigestMD5("qop=auth", "elwood", "chris", "secret", &out, kSaslImap, "c", nullptr); },
         ERROR_INVALID_DATA},
        {"DIGEST-MD5 with only integrity protection offered",
         [&] {
             // The nonce is present, so the cause comes from the qop list and differs from the
             // ERROR_INVALID_DATA of the row without a nonce.
             return !doDigestMD5(R"(nonce="x",qop="auth-int")", "elwood", "chris", "secret", &out, kSaslImap,
                                 "c", nullptr);
         },
         ERROR_NOT_SUPPORTED},
        {"DIGEST-MD5 user name that ISO-8859-1 cannot carry",
         [&] {
             // The bytes E2 82 AC are U+20AC in UTF-8. The challenge names no charset=utf-8, so
             // the name would have to go out in ISO-8859-1, which ends at U+00FF.
             return !doDigestMD5(R"(nonce="x")", "elwood", "\xE2\x82\xAC", "secret", &out, kSaslImap, "c",
                                 nullptr);
         },
         ERROR_NO_UNICODE_TRANSLATION},
        {"DIGEST-MD5 server proof that differs",
         [&] {
             // The proof is well formed, 32 hexadecimal digits, so the comparison is what fails. A
             // challenge with no rspauth at all, as in the next row, is ERROR_INVALID_DATA
             // instead.
             return !DigestMD5CheckRspAuth("rspauth=00000000000000000000000000000000",
                                           "ea40f60335c427b5527b84dbabcdfffd");
         },
         ERROR_ACCESS_DENIED},
        {"DIGEST-MD5 second challenge without a proof",
         [&] { return !DigestMD5CheckRspAuth("nonce=\"x\"", "ea40f60335c427b5527b84dbabcdfffd"); },
         ERROR_INVALID_DATA},
        {"IMAP refusal", [&] { return ReadFails("A000001 NO [AUTHENTICATIONFAILED] bad\r\n", kSaslImap); },
         ERROR_ACCESS_DENIED},
        {"IMAP goodbye", [&] { return ReadFails("* BYE going away\r\n", kSaslImap); },
         ERROR_HOST_UNREACHABLE},
        {"IMAP line of no known form", [&] { return ReadFails("A000002 OK other\r\n", kSaslImap); },
         ERROR_INVALID_DATA},
        {"IMAP answer cut short", [&] { return ReadFails("+ YWJ", kSaslImap); }, ERROR_INVALID_DATA},
        {"IMAP end of data", [&] { return ReadFails("", kSaslImap); }, ERROR_HANDLE_EOF},
        {"SMTP refusal", [&] { return ReadFails("535 5.7.8 failed\r\n", kSaslSmtp); }, ERROR_ACCESS_DENIED},
        {"another kind of exchange", [&] { return ReadFails("+\r\n", 5); }, ERROR_INVALID_PARAMETER},
        {"GSSAPI step before the start",
         [&] {
             // The context is freshly constructed and no start was made on it.
             GssapiContext gss;
             std::string token;
             return GssapiStep(&gss, {}, &token) == kGssapiFailed;
         },
         ERROR_INVALID_FUNCTION},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Neighbouring rows can expect the same code, as two IMAP rows in a row do with
        // ERROR_INVALID_DATA. Without this reset, a step that sets nothing would pass on the cause
        // its predecessor left.
        SetLastError(ERROR_SUCCESS);
        // A step that does not fail ends the whole test, whereas a wrong cause below is only
        // recorded and the loop goes on.
        ASSERT_TRUE(step.fails());
        EXPECT_EQ(GetLastError(), step.cause);
    }
}

}  // namespace
}  // namespace sorvan::sasl
