/*
 * Feeds scripted server text to SaslReadAnswer and compares the result code and the data handed
 * out. The tables of IMAP and SMTP answers go through Check, which reads each input from two kinds
 * of stream, so both ways of buffering must agree. The later tests call the function directly for
 * what a table row cannot show: the stream position after an answer, a read that fails and missing
 * arguments. A failure is recognised by kSaslFailed alone; the last error is not compared.
 */
#include "mapi/protocol/sasl/sasl_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan::sasl {
namespace {

using namespace std::string_literals;

// The row with "A0000011" begins with this whole tag, so it fails only because the character after
// the tag must be a space.
constexpr char kTag[] = "A000001";

// One row: what the server sends, and what the call must return and leave in `data`. For a failure
// `data` is empty, except after a BYE that carries text.
struct Case {
    std::string input;
    int kind;
    int result;
    std::string data;
};

// The answers, read from a memory stream (read in place) and from a plain stream that hands out
// one byte per read (read through the call's own buffer, a line arriving in pieces).
void Check(const Case& c) {
    SCOPED_TRACE(c.input);
    std::string block = c.input;
    MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
    // Starting with old content shows that the call clears `data` even when it fails.
    std::string data = "stale";
    EXPECT_EQ(SaslReadAnswer(&memory, &data, c.kind, kTag), c.result);
    EXPECT_EQ(data, c.data);

    // With one byte per read, CR and LF come in separate reads, so the line end must be found
    // across them.
    testing::ScriptedStream trickle(c.input);
    trickle.readChunk = 1;
    data = "stale";
    EXPECT_EQ(SaslReadAnswer(&trickle, &data, c.kind, kTag), c.result);
    EXPECT_EQ(data, c.data);
}

TEST(SaslReadAnswerTest, ImapAnswers) {
    // The BYE rows turn on the sixth character. "* bye" has only five, so it is a BYE with empty
    // text; in "* BYEBYE" a 'B' stands where a space is needed, so the line is skipped like other
    // untagged ones and the completion after it counts.
    const Case cases[] = {
        {"+ \r\n", kSaslImap, kSaslChallenge, ""},
        {"+\r\n", kSaslImap, kSaslChallenge, ""},
        {"+ YWJj\r\n", kSaslImap, kSaslChallenge, "abc"},
        // A real server's completion, whatever its text.
        {"A000001 OK Logged in\r\n", kSaslImap, kSaslCompleted, ""},
        {"A000001 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n", kSaslImap, kSaslCompleted, ""},
        {"A000001 ok done\r\n", kSaslImap, kSaslCompleted, ""},
        {"A000001 OK\r\n", kSaslImap, kSaslCompleted, ""},
        {"A000001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", kSaslImap, kSaslFailed, ""},
        {"A000001 BAD Invalid SASL response\r\n", kSaslImap, kSaslFailed, ""},
        {"A000001 OKAY\r\n", kSaslImap, kSaslFailed, ""},
        {"A000001\r\n", kSaslImap, kSaslFailed, ""},
        // Untagged lines come first and are skipped.
        {"* CAPABILITY IMAP4rev1 AUTH=GSSAPI\r\n* OK still here\r\nA000001 OK Logged in\r\n", kSaslImap,
         kSaslCompleted, ""},
        {"* CAPABILITY IMAP4rev1\r\n+ YWJj\r\n", kSaslImap, kSaslChallenge, "abc"},
        {"* CAPABILITY IMAP4rev1\r\n", kSaslImap, kSaslFailed, ""},
        // A BYE ends the wait at once, its text handed out; the completion after it is not read.
        {"* BYE shutting down\r\nA000001 OK Logged in\r\n", kSaslImap, kSaslFailed, "shutting down"},
        {"* bye\r\n", kSaslImap, kSaslFailed, ""},
        {"* BYEBYE\r\nA000001 OK Logged in\r\n", kSaslImap, kSaslCompleted, ""},
        // Not ended by CR LF.
        {"+ YWJj", kSaslImap, kSaslFailed, ""},
        {"A000001 OK Logged in\n", kSaslImap, kSaslFailed, ""},
        {"", kSaslImap, kSaslFailed, ""},
        // Another command's completion, or no completion at all.
        {"A000002 OK Logged in\r\n", kSaslImap, kSaslFailed, ""},
        {"A0000011 OK Logged in\r\n", kSaslImap, kSaslFailed, ""},
        {"NO AUTHENTICATE failed\r\n", kSaslImap, kSaslFailed, ""},
        {"OK AUTHENTICATE completed\r\n", kSaslImap, kSaslFailed, ""},
        {"+YWJj\r\n", kSaslImap, kSaslFailed, ""},
        {"*\r\n", kSaslImap, kSaslFailed, ""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(SaslReadAnswerTest, SmtpAnswers) {
    // "334" without a space is an empty challenge, while "33" is too short to hold a code. In "334
    // YWJj" the base64 is what follows the last space. The final row has a kind that is neither
    // IMAP nor SMTP and is refused before a line is read.
    const Case cases[] = {
        {"334 \r\n", kSaslSmtp, kSaslChallenge, ""},
        {"334\r\n", kSaslSmtp, kSaslChallenge, ""},
        {"334 YWJj\r\n", kSaslSmtp, kSaslChallenge, "abc"},
        {"334-first\r\n334 YWJj\r\n", kSaslSmtp, kSaslChallenge, "abc"},
        {"235 2.7.0 Authentication successful\r\n", kSaslSmtp, kSaslCompleted, ""},
        {"250-mail.example.com\r\n250 OK\r\n", kSaslSmtp, kSaslCompleted, ""},
        {"535 5.7.8 Authentication credentials invalid\r\n", kSaslSmtp, kSaslFailed, ""},
        {"454 4.7.0 Temporary authentication failure\r\n", kSaslSmtp, kSaslFailed, ""},
        {"hello\r\n", kSaslSmtp, kSaslFailed, ""},
        {"33\r\n", kSaslSmtp, kSaslFailed, ""},
        {"334x YWJj\r\n", kSaslSmtp, kSaslFailed, ""},
        {"334 YWJj", kSaslSmtp, kSaslFailed, ""},
        {"+ YWJj\r\n", 2, kSaslFailed, ""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(SaslReadAnswerTest, ChallengeLongerThanOneReadIsWhole) {
    // 6000 characters: more than one 4096-byte read.
    const std::string bytes(4500, 'z');
    std::string text;
    // 4500 is a multiple of 3, so 1500 rounds give 6000 characters and the text needs no padding.
    for (std::size_t k = 0; k < bytes.size(); k += 3) {
        text += "enp6";  // "zzz"
    }
    Check({"+ " + text + "\r\n", kSaslImap, kSaslChallenge, bytes});
    // Beyond the longest line taken.
    Check({"+ " + std::string(70000, 'A') + "\r\n", kSaslImap, kSaslFailed, ""});
}

TEST(SaslReadAnswerTest, NothingAfterTheAnswerIsLostFromABufferedReader) {
    std::string block = "+ YWJj\r\nA000001 OK done\r\n";
    MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
    std::string data;
    EXPECT_EQ(SaslReadAnswer(&memory, &data, kSaslImap, kTag), kSaslChallenge);
    EXPECT_EQ(data, "abc");
    // The first line is 2 + 4 + 2 = 8 bytes with its CR LF. The reader must stand exactly there,
    // or the second call would miss the start of the tag.
    EXPECT_EQ(memory.Position(), 8);
    EXPECT_EQ(SaslReadAnswer(&memory, &data, kSaslImap, kTag), kSaslCompleted);
}

TEST(SaslReadAnswerTest, TimeOutOrFailureInTheMiddleOfALineFails) {
    for (const DWORD code : {ERROR_TIMEOUT, ERROR_CONNECTION_INVALID}) {
        // The script holds a complete, successful answer, so only the injected read failure can
        // make the call fail.
        testing::ScriptedStream stream("A000001 OK done\r\n");
        stream.readFailures[5] = code;
        std::string data;
        EXPECT_EQ(SaslReadAnswer(&stream, &data, kSaslImap, kTag), kSaslFailed) << code;
    }
}

TEST(SaslReadAnswerTest, MissingArgumentsFail) {
    std::string block = "+ YWJj\r\n";
    MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
    std::string data;
    // Null arguments are refused before anything is read, so `memory` still stands at its start
    // for the next call.
    EXPECT_EQ(SaslReadAnswer(nullptr, &data, kSaslImap, kTag), kSaslFailed);
    EXPECT_EQ(SaslReadAnswer(&memory, nullptr, kSaslImap, kTag), kSaslFailed);
    // Without a tag no completion is recognised.
    std::string done = "A000001 OK done\r\n";
    MemoryStream completion(done.data(), static_cast<std::int64_t>(done.size()));
    // An empty tag switches off the completion branch, so this line, which would succeed with
    // kTag, ends as one of no known form.
    EXPECT_EQ(SaslReadAnswer(&completion, &data, kSaslImap, ""), kSaslFailed);
}

}  // namespace
}  // namespace sorvan::sasl
