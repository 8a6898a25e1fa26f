// The pieces of the reply frame that every reply scanner relies on: numbers, the tag test, the
// refill's stop at the own completion and its token bound, results ranked.
#include "mapi/protocol/reply/reply_frame.h"

#include <gtest/gtest.h>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/stream/read_only_memory_stream.h"

namespace sorvan {
namespace {

// The third and fourth inputs probe both widths: 4294967296 is 2^32, and 18446744073709551617 is
// 2^64 + 1, which would wrap to 1 if the bound were checked only after the last digit.
TEST(ReplyFrameTest, NumbersStopAt32Bits) {
    const struct {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {{"0", true, 0},           {"4294967295", true, 0xFFFFFFFFu},
                 {"4294967296", false, 0}, {"18446744073709551617", false, 0},
                 {"", false, 0},           {"12a", false, 0},
                 {"-1", false, 0},         {"007", true, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 99 is a marker: a rejected text must leave the caller's value as it was.
        std::uint32_t value = 99;
        EXPECT_EQ(ParseReplyNumber(c.text, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 99u);
    }
}

TEST(ReplyFrameTest, OwnTagAndCompletion) {
    ReplyFrame frame(nullptr, "A000001");
    EXPECT_TRUE(frame.IsOwnTag("A000001 OK done\r\n"));
    EXPECT_FALSE(frame.IsOwnTag("A0000012 OK done\r\n"));
    // The tag alone fails because no blank follows it.
    EXPECT_FALSE(frame.IsOwnTag("A000001"));
    // The tag is compared by exact case, while the status word after it may be in either case, as
    // "no" shows below.
    EXPECT_FALSE(frame.IsOwnTag("a000001 OK\r\n"));
    EXPECT_TRUE(frame.IsCompletionLine("A000001 no refused\r\n"));
    EXPECT_TRUE(frame.IsCompletionLine("A000001 BAD\r\n"));
    EXPECT_FALSE(frame.IsCompletionLine("A000001 MAYBE\r\n"));
    ReplyFrame untagged(nullptr, "");
    EXPECT_FALSE(untagged.IsOwnTag(" OK\r\n"));
}

TEST(ReplyFrameTest, RefillStopsOnlyAfterTheWholeOwnCompletion) {
    // Four bytes for the four one-byte refills below that must read on; the refill at the
    // completion line has to leave them all in the stream.
    const std::string rest = "more";
    ReadOnlyMemoryStream stream(rest.data(), static_cast<std::int64_t>(rest.size()));
    ReplyFrame frame(&stream, "A000001");
    char buffer[16];
    EXPECT_EQ(frame.Refill(buffer, sizeof buffer, "A000001 OK done\r\n", true), 0);
    // Between responses only, whole, and with the own tag.
    EXPECT_EQ(frame.Refill(buffer, 1, "A000001 OK done\r\n", false), 1);
    EXPECT_EQ(frame.Refill(buffer, 1, "A000001 OK do", true), 1);
    EXPECT_EQ(frame.Refill(buffer, 1, "A000002 OK done\r\n", true), 1);
    // Ends in CRLF and starts with the own tag, but holds two lines, so the first CRLF is not at
    // the end and the refill reads.
    EXPECT_EQ(frame.Refill(buffer, 1, "A000001 OK\r\nX\r\n", true), 1);
    EXPECT_EQ(frame.Result(), S_OK);
    // One byte over the limit; a token of exactly kReplyTokenLimit bytes would still be refilled.
    const std::string huge(kReplyTokenLimit + 1, 'x');
    EXPECT_THROW((void)frame.Refill(buffer, 1, huge, false), ScannerError);
}

TEST(ReplyFrameTest, ResultsKeepTheWorst) {
    EXPECT_EQ(WorseResult(S_OK, MAPI_W_ERRORS_RETURNED), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(WorseResult(MAPI_W_ERRORS_RETURNED, S_OK), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(WorseResult(MAPI_W_ERRORS_RETURNED, E_OUTOFMEMORY), E_OUTOFMEMORY);
    EXPECT_EQ(WorseResult(MAPI_E_CORRUPT_DATA, MAPI_W_ERRORS_RETURNED), MAPI_E_CORRUPT_DATA);
    // Between two failures the first stays, so a later network error does not hide the earlier
    // cause.
    EXPECT_EQ(WorseResult(MAPI_E_CORRUPT_DATA, MAPI_E_NETWORK_ERROR), MAPI_E_CORRUPT_DATA);
    ReplyFrame frame(nullptr, "A000001");
    frame.Note(MAPI_W_ERRORS_RETURNED);
    // A later success must not wipe out the warning already noted.
    frame.Note(S_OK);
    EXPECT_EQ(frame.Result(), MAPI_W_ERRORS_RETURNED);
}

// Without its completion a reply is cut, and FinishReply says so.
TEST(ReplyFrameTest, CutReplyIsANetworkError) {
    const std::string text = "* 1 FETCH";
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    ReplyFrame frame(&stream, "A000001");
    char buffer[64];
    EXPECT_EQ(frame.ReadInput(buffer, sizeof buffer), static_cast<int>(text.size()));
    // The plain end of input notes no failure, so the frame's result is still S_OK here and the
    // error expected next comes from FinishReply alone.
    EXPECT_EQ(frame.ReadInput(buffer, sizeof buffer), 0);
    EXPECT_EQ(FinishReply(frame, nullptr), MAPI_E_NETWORK_ERROR);
    // FinishReply takes the frame as const and changes only its own copy of the result, so the
    // same frame, once marked complete, gives S_OK.
    frame.MarkComplete();
    EXPECT_EQ(FinishReply(frame, nullptr), S_OK);
}

}  // namespace
}  // namespace sorvan
