// The tree-validity reader over a stream standing for the connection: its results, what it leaves
// unread, and the same answers whatever sizes the reads come in.
#include "mapi/common/backend/tree_validity_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_stream.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// One scripted reply with its outcome. The validity matters only for S_OK, and the unread count
// only for results that come from a completion line.
struct Case {
    const char* name;
    std::string reply;
    HRESULT expected;
    std::uint32_t validity;  // when S_OK
    std::size_t unread;      // bytes the reader must leave
};

TEST(TreeValidityReplyTest, ResultsAndWhereTheReadStops) {
    // One byte over the line limit by itself; with the leading "* " the line has 65539 bytes
    // against 65536 allowed.
    const std::string big(kTreeValidityLineLimit + 1, 'x');
    // The 12-byte literal is "A1 OK", a blank, CR LF, "x", CR LF, "y": its data imitates our
    // completion, so a reader that failed to skip it would stop there and miss the 3. The literal
    // of 65537 bytes is refused on its announcement alone, one above the limit. The bare-LF reply
    // contains no CR LF at all, so the input ends before a single line is complete.
    const std::vector<Case> cases = {
        {"plain", "* LIST () \"/\" \"\" (TREEVALIDITY 42)\r\nA1 OK done\r\n", S_OK, 42, 0},
        {"a literal name, then the item",
         "* LIST () \"/\" {12+}\r\nA1 OK \r\nx\r\ny (TREEVALIDITY 3)\r\nA1 OK done\r\n", S_OK, 3, 0},
        {"a literal announced by a tagged line is no literal", "A1 NO {5}\r\n", E_FAIL, 0, 0},
        {"a status line's text announces nothing",
         "* OK {3}\r\n* LIST () \"/\" \"\" (TREEVALIDITY 1)\r\nA1 OK\r\n", S_OK, 1, 0},
        {"without the item", "A1 OK done\r\n", MAPI_E_NOT_FOUND, 0, 0},
        {"the completion in lower case", "* LIST () \"/\" \"\" (TREEVALIDITY 8)\r\nA1 ok\r\n", S_OK, 8, 0},
        {"a tag that only starts like ours", "A10 OK done\r\n", MAPI_E_CORRUPT_DATA, 0, 0},
        {"our tag without a status", "A1 MAYBE\r\n", MAPI_E_CORRUPT_DATA, 0, 0},
        {"cut before the completion", "* LIST () \"/\" \"\" (TREEVALIDITY 42)\r\nA1 OK", MAPI_E_NETWORK_ERROR,
         0, 0},
        {"cut inside a literal", "* LIST () \"/\" {10}\r\nabc", MAPI_E_NETWORK_ERROR, 0, 0},
        {"a line past the limit", "* " + big + "\r\nA1 OK\r\n", MAPI_E_CORRUPT_DATA, 0, 0},
        {"a literal past the limit", "* LIST () \"/\" {65537}\r\n", MAPI_E_CORRUPT_DATA, 0, 0},
        {"a bare LF ends no line", "* LIST () \"/\" \"\" (TREEVALIDITY 42)\nA1 OK\n", MAPI_E_NETWORK_ERROR, 0,
         0},
        {"BYE", "* BYE going\r\nA1 OK\r\n", MAPI_E_NETWORK_ERROR, 0, 0},
    };
    for (const Case& c : cases) {
        // Reads of one byte split every CR LF across two reads, which exercises the step back by
        // one byte when the line search resumes. Reads of three move the split points around, and
        // 8192 lets several lines arrive together.
        for (const std::int32_t chunk : {1, 3, 8192}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            ScriptedStream stream(c.reply);
            stream.readChunk = chunk;
            // A value that no case expects, so a write on a failing path shows.
            std::uint32_t validity = 7777;
            const HRESULT result = ReadTreeValidityReply(&stream, "A1", nullptr, &validity);
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(validity, result == S_OK ? c.validity : 7777u);
            // Other results may stop in the middle of a reply, so what is left in the stream is
            // not fixed for them.
            if (result == S_OK || result == E_FAIL || result == MAPI_E_NOT_FOUND) {
                EXPECT_EQ(stream.input.size() - stream.position, c.unread);
            }
        }
    }
}

TEST(TreeValidityReplyTest, AFailedReadIsACutReply) {
    ScriptedStream stream("* LIST () \"/\" \"\" (TREEVALIDITY 42)\r\nA1 OK done\r\n");
    // The scripted reply is complete and valid, so only this failed read can account for the
    // error.
    stream.readFailures[10] = ERROR_TIMEOUT;
    std::uint32_t validity = 5;
    EXPECT_EQ(ReadTreeValidityReply(&stream, "A1", nullptr, &validity), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(validity, 5u);
}

TEST(TreeValidityReplyTest, AReplyPastItsLimitIsRefused) {
    std::string reply;
    // Each line takes 1015 bytes (13 + 1000 + 2), far below the line limit, so 1034 of them pass
    // the total of 1048576 without tripping any other check.
    while (reply.size() <= kTreeValidityReplyLimit) {
        reply += "* NO [ALERT] " + std::string(1000, 'n') + "\r\n";
    }
    // A proper ending: the reply would succeed if its total size were not counted.
    reply += "* LIST () \"/\" \"\" (TREEVALIDITY 42)\r\nA1 OK done\r\n";
    ScriptedStream stream(reply);
    std::uint32_t validity = 5;
    EXPECT_EQ(ReadTreeValidityReply(&stream, "A1", nullptr, &validity), MAPI_E_CORRUPT_DATA);
}

TEST(TreeValidityReplyTest, TheItemIsAWholeAtomOutsideQuotes) {
    struct Item {
        const char* line;
        bool found;
        std::uint32_t value;
    };
    // 4294967295 is the largest 32-bit value and one more is refused. Two blanks leave no digits
    // where the number should start. An escaped quote does not close its string, and an
    // unterminated one hides the rest of the line. In the x"y line the quote ends the atom x and
    // opens a string that swallows the 5, so 6 is found. An item at the very start has no blank or
    // "(" before it.
    const Item items[] = {
        {"* LIST () \"/\" \"\" (TREEVALIDITY 0)", true, 0},
        {"* LIST () \"/\" \"\" (A 1 TREEVALIDITY 4294967295)", true, 4294967295u},
        {"* LIST () \"/\" \"\" (TREEVALIDITY 4294967296)", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY  5)", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY-5)", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY", false, 0},
        {"* LIST () \"/\" \"TREEVALIDITY 5\" ()", false, 0},
        {"* LIST () \"/\" \"\\\"(TREEVALIDITY 5\" ()", false, 0},
        {"* LIST () \"/\" \"unterminated (TREEVALIDITY 5)", false, 0},
        {"* LIST () \"/\" x\"y (TREEVALIDITY 5)\" (TREEVALIDITY 6)", true, 6},
        {"TREEVALIDITY 5", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY 9", true, 9},
    };
    for (const Item& item : items) {
        SCOPED_TRACE(item.line);
        // Stays 77 when nothing is found, as the output is written only together with a true
        // result.
        std::uint32_t value = 77;
        EXPECT_EQ(FindTreeValidity(item.line, &value), item.found);
        EXPECT_EQ(value, item.found ? item.value : 77u);
    }
}

}  // namespace
}  // namespace sorvan
