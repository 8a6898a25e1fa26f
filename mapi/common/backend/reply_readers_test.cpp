// The tree-validity reader over a session whose connection is a stream of the server's bytes:
// its results, what it leaves for the next reply, and the same answers whatever sizes the reads
// come in; and the scan of one line for the item.
#include "mapi/common/backend/reply_readers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/base/testing/scripted_stream.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
// The reply to the next command, which every reply read to its completion leaves in place.
const std::string kNextReply = "* LIST () \"/\" \"\" (TREEVALIDITY 99)\r\nA000002 OK done\r\n";

// `data` as a literal: its announcement and its bytes.
std::string Literal(const std::string& data) {
    return "{" + std::to_string(data.size()) + "}\r\n" + data;
}

// A session whose connection hands out `input` at most `chunk` bytes per read, with lenient
// reading: bytes of the next reply may come with the completion of this one.
struct Session {
    Session(std::string input, std::int32_t chunk, std::map<std::size_t, DWORD> failures = {}) {
        auto* stream = new ScriptedStream(std::move(input));
        stream->readChunk = chunk;
        stream->readFailures = std::move(failures);
        stub.AttachStreamForTesting(stream);
        ReleaseStream(stream);
        stub.ClearStreamFlag();
        stub.NextTag(1);
    }
    CImapStub stub{nullptr};
};

struct Case {
    const char* name;
    std::string reply;
    HRESULT expected;
    std::uint32_t validity;  // when S_OK
};

// Replies read to their completion, each followed by the next command's reply in the same
// input: that one is read next and must be whole.
TEST(TreeValidityReplyTest, ResultsAndTheNextReplyLeftInPlace) {
    const std::string list = "* LIST () \"/\" ";
    std::string overLimit;
    while (overLimit.size() <= kSmallReplyLimit) {
        overLimit += "* NO [ALERT] " + std::string(1000, 'n') + "\r\n";
    }
    const std::vector<Case> cases = {
        {"plain", list + "\"\" (TREEVALIDITY 42)\r\nA000001 OK done\r\n", S_OK, 42},
        {"a literal name holding a completion, then the item",
         list + Literal("A000001 OK \r\nx (TREEVALIDITY 9)") + " (TREEVALIDITY 3)\r\nA000001 OK done\r\n",
         S_OK, 3},
        {"a literal far longer than a line",
         list + Literal(std::string(70000, 'n')) +
             " (TREEVALIDITY 2)\r\n"
             "A000001 OK done\r\n",
         S_OK, 2},
        {"a status line's text announces nothing",
         "* OK {3}\r\n" + list + "\"\" (TREEVALIDITY 1)\r\nA000001 OK\r\n", S_OK, 1},
        {"an untagged NO is read over",
         "* NO [ALERT] slow\r\n" + list + "\"\" (TREEVALIDITY 4)\r\nA000001 OK\r\n", S_OK, 4},
        {"without the item", "A000001 OK done\r\n", MAPI_E_NOT_FOUND, 0},
        {"refused", list + "\"\" (TREEVALIDITY 3)\r\nA000001 NO no such folder\r\n", E_FAIL, 0},
        {"a literal announced by the completion is no literal", "A000001 NO {5}\r\n", E_FAIL, 0},
        {"bad", "A000001 BAD what\r\n", E_INVALIDARG, 0},
        {"denied", "* NO ACL denied\r\n" + list + "\"\" (TREEVALIDITY 4)\r\nA000001 OK\r\n", E_ACCESSDENIED,
         0},
        {"another command's completion", "A999999 OK someone else's\r\nA000001 OK done\r\n",
         MAPI_E_CORRUPT_DATA, 0},
        {"a continuation request", "+ go on\r\nA000001 OK done\r\n", MAPI_E_CORRUPT_DATA, 0},
        {"a tag that only starts like ours", "A0000010 OK done\r\nA000001 OK done\r\n", MAPI_E_CORRUPT_DATA,
         0},
        {"our tag without a status", "A000001 MAYBE\r\nA000001 OK\r\n", MAPI_E_CORRUPT_DATA, 0},
        {"a reply past the limit", overLimit + list + "\"\" (TREEVALIDITY 42)\r\nA000001 OK done\r\n",
         MAPI_E_CORRUPT_DATA, 0},
    };
    for (const Case& c : cases) {
        for (const std::int32_t chunk : {1, 3, 8192}) {
            if (chunk == 1 && c.reply.size() > 100000) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            Session session(c.reply + kNextReply, chunk);
            std::uint32_t validity = 7777;
            EXPECT_EQ(ReadTreeValidityReply(session.stub, &validity), c.expected);
            EXPECT_EQ(validity, c.expected == S_OK ? c.validity : 7777u);
            ASSERT_TRUE(session.stub.IsConnected());
            session.stub.NextTag(1);
            EXPECT_EQ(ReadTreeValidityReply(session.stub, &validity), S_OK);
            EXPECT_EQ(validity, 99u);
        }
    }
}

// A reply the connection does not carry to its completion fails and drops the connection.
TEST(TreeValidityReplyTest, ACutReplyDisconnects) {
    const std::vector<std::string> replies = {
        "* LIST () \"/\" \"\" (TREEVALIDITY 42)\r\nA000001 OK",
        "* LIST () \"/\" {10}\r\nabc",
        "* LIST () \"/\" \"\" (TREEVALIDITY 42)\nA000001 OK\n",
        "* BYE going\r\nA000001 OK\r\n",
    };
    for (const std::string& reply : replies) {
        for (const std::int32_t chunk : {1, 8192}) {
            SCOPED_TRACE(reply + ", reads of " + std::to_string(chunk));
            Session session(reply, chunk);
            std::uint32_t validity = 5;
            EXPECT_EQ(ReadTreeValidityReply(session.stub, &validity), kConnectionLost);
            EXPECT_EQ(validity, 5u);
            EXPECT_FALSE(session.stub.IsConnected());
        }
    }
    Session failing("* LIST () \"/\" \"\" (TREEVALIDITY 42)\r\nA000001 OK done\r\n", 8192,
                    {{10, ERROR_GEN_FAILURE}});
    std::uint32_t validity = 5;
    EXPECT_EQ(ReadTreeValidityReply(failing.stub, &validity), kConnectionLost);
    EXPECT_EQ(validity, 5u);
}

TEST(TreeValidityReplyTest, TheItemIsAWholeAtomOutsideQuotes) {
    struct Item {
        const char* line;
        bool found;
        std::uint32_t value;
    };
    const Item items[] = {
        {"* LIST () \"/\" \"\" (TREEVALIDITY 0)", true, 0},
        {"* LIST () \"/\" \"\" (A 1 TREEVALIDITY 4294967295)", true, 4294967295u},
        {"* LIST () \"/\" \"\" (treeValidity 00012)", true, 12},
        {"* LIST () \"/\" \"\" (TREEVALIDITY 4294967296)", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY  5)", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY-5)", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY 5x)", false, 0},
        {"* LIST () \"/\" \"\" (XTREEVALIDITY 5)", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY", false, 0},
        {"* LIST () \"/\" \"TREEVALIDITY 5\" ()", false, 0},
        {"* LIST () \"/\" \"\\\"(TREEVALIDITY 5\" ()", false, 0},
        {"* LIST () \"/\" \"unterminated (TREEVALIDITY 5)", false, 0},
        {"* LIST () \"/\" x\"y (TREEVALIDITY 5)\" (TREEVALIDITY 6)", true, 6},
        {"* LIST () \"/\" {3}\r\n (TREEVALIDITY 7)", true, 7},
        {"TREEVALIDITY 5", false, 0},
        {"* LIST () \"/\" \"\" (TREEVALIDITY 9", true, 9},
    };
    for (const Item& item : items) {
        SCOPED_TRACE(item.line);
        std::uint32_t value = 77;
        EXPECT_EQ(FindTreeValidity(item.line, &value), item.found);
        EXPECT_EQ(value, item.found ? item.value : 77u);
    }
}

}  // namespace
}  // namespace sorvan
