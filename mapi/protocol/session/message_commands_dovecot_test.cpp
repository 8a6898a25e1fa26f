// The standard message commands and the quota against a real IMAP server, a throwaway Dovecot
// with a quota root, each result checked through Python's imaplib (imap_commands_peer.py).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/run_tool.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::EntryList;

class MessageCommandsDovecotTest : public testing::DovecotSuite<MessageCommandsDovecotTest> {
protected:
    static void SetUpTestSuite() { StartDovecot({"--quota"}); }

    // The lines imaplib's side prints for `arguments`.
    static std::vector<std::string> Peer(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {SORVAN_IMAP_PEER, std::to_string(peer_->ImapPort())};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const testing::ToolResult result = testing::RunTool(SORVAN_PYTHON3, all);
        EXPECT_TRUE(result.Succeeded()) << result.err;
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    static std::string PeerBytes(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {SORVAN_IMAP_PEER, std::to_string(peer_->ImapPort())};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const testing::ToolResult result = testing::RunTool(SORVAN_PYTHON3, all);
        EXPECT_TRUE(result.Succeeded()) << result.err;
        return result.out;
    }

    // A session logged on as alice with plain IMAP commands (the server has no session start of
    // ours) and `box` selected.
    void Open(CImapStub& stub, const std::string& box) {
        ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", peer_->ImapPort(), 0), S_OK);
        for (const std::string& command : {std::string("LOGIN alice alicepw"), "SELECT " + box}) {
            ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " " + command + "\r\n", false), S_OK);
            ASSERT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK) << command;
        }
    }

    static std::vector<std::uint32_t> Uids(const std::vector<std::string>& lines) {
        std::vector<std::uint32_t> uids;
        for (const std::string& line : lines) {
            uids.push_back(static_cast<std::uint32_t>(std::stoul(line)));
        }
        return uids;
    }
};

TEST_F(MessageCommandsDovecotTest, StoreFlagsWithEveryWordAndBothSigns) {
    const std::vector<std::uint32_t> uids = Uids(Peer({"setup", "Flags", "3"}));
    ASSERT_EQ(uids.size(), 3u);
    CImapStub stub(nullptr);
    Open(stub, "Flags");
    const EntryList firstAndLast({uids[0], uids[2]});
    EXPECT_EQ(stub.StoreFlags(firstAndLast.get(), true, 0xFF), S_OK);
    const std::string all = " $Completed $Forwarded $MDNSent \\Answered \\Deleted \\Draft \\Flagged \\Seen";
    EXPECT_EQ(Peer({"flags", "Flags"}),
              (std::vector<std::string>{std::to_string(uids[0]) + all, std::to_string(uids[1]),
                                        std::to_string(uids[2]) + all}));
    // Removed from all: \Seen and \Flagged go, the rest stays.
    EXPECT_EQ(stub.StoreFlags(nullptr, false, 0x05 | 0x20), S_OK);
    const std::string rest = " $Completed $Forwarded \\Answered \\Deleted \\Draft";
    EXPECT_EQ(Peer({"flags", "Flags"}),
              (std::vector<std::string>{std::to_string(uids[0]) + rest, std::to_string(uids[1]),
                                        std::to_string(uids[2]) + rest}));
    stub.Disconnect();
}

TEST_F(MessageCommandsDovecotTest, ExpungeOfListsAndOfAll) {
    const std::vector<std::uint32_t> uids = Uids(Peer({"setup", "Gone", "4"}));
    ASSERT_EQ(uids.size(), 4u);
    CImapStub stub(nullptr);
    Open(stub, "Gone");
    const EntryList deleted({uids[0], uids[1], uids[3]});
    ASSERT_EQ(stub.StoreFlags(deleted.get(), true, CImapStub::kFlagDeleted), S_OK);
    // Only the listed messages marked deleted go.
    const EntryList some({uids[0], uids[2]});
    EXPECT_EQ(stub.Expunge(some.get()), S_OK);
    EXPECT_EQ(Uids(Peer({"uids", "Gone"})), (std::vector<std::uint32_t>{uids[1], uids[2], uids[3]}));
    EXPECT_EQ(stub.Expunge(nullptr), S_OK);
    EXPECT_EQ(Uids(Peer({"uids", "Gone"})), (std::vector<std::uint32_t>{uids[2]}));
    stub.Disconnect();
}

TEST_F(MessageCommandsDovecotTest, SearchAllListsWhatImaplibLists) {
    Peer({"setup", "Search", "5"});
    CImapStub stub(nullptr);
    Open(stub, "Search");
    UidArray uids;
    EXPECT_EQ(stub.SearchAll(&uids), S_OK);
    EXPECT_EQ(uids.Stored(), Uids(Peer({"uids", "Search"})));
    stub.Disconnect();
}

// The Message-ID look-up as Dovecot reads it: every message whose field holds the identifier,
// none for another one, and identifiers that go as literals (a quote, CR LF with a command after
// it, 8-bit) are searched for as text, the session going on after them.
TEST_F(MessageCommandsDovecotTest, MessageIdSearchFindsTheMessagesWithThatField) {
    const std::vector<std::uint32_t> uids =
        Uids(Peer({"ids", "Ids", "<one.1@example.com>", "<two.2@example.com>", "<one.1@example.com>"}));
    ASSERT_EQ(uids.size(), 3u);
    CImapStub stub(nullptr);
    Open(stub, "Ids");
    UidArray found;
    EXPECT_EQ(stub.SearchMessageId("<one.1@example.com>", &found), S_OK);
    EXPECT_EQ(found.Stored(), (std::vector<std::uint32_t>{uids[0], uids[2]}));
    EXPECT_EQ(stub.SearchMessageId("<two.2@example.com>", &found), S_OK);
    EXPECT_EQ(found.Stored(), (std::vector<std::uint32_t>{uids[1]}));
    for (const char* other :
         {"<three.3@example.com>", "<a\"b@c> OR ALL", "<x@y>\r\nA999 LOGOUT", "<caf\xc3\xa9@example.com>"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(stub.SearchMessageId(other, &found), S_OK);
        EXPECT_TRUE(found.Empty());
    }
    EXPECT_EQ(stub.SearchMessageId("<two.2@example.com>", &found), S_OK);
    EXPECT_EQ(found.Stored(), (std::vector<std::uint32_t>{uids[1]}));
    stub.Disconnect();
}

// The literal of a FETCH reply read raw: the FETCH reply parser reads these replies in the
// product; here the bytes are compared with imaplib's.
std::string LiteralOf(const std::string& response) {
    const std::size_t open = response.find('{');
    const std::size_t close = response.find("}\r\n", open);
    if (open == std::string::npos || close == std::string::npos) {
        return "no literal in: " + response;
    }
    const std::size_t length = std::stoul(response.substr(open + 1, close - open - 1));
    return response.substr(close + 3, length);
}

TEST_F(MessageCommandsDovecotTest, BodyPartsAreThoseImaplibFetches) {
    const std::vector<std::uint32_t> uids = Uids(Peer({"setup", "Parts", "2"}));
    ASSERT_EQ(uids.size(), 2u);
    CImapStub stub(nullptr);
    Open(stub, "Parts");
    const StoreEntryId message = testing::Message(uids[1]);
    for (const char* section : {"1", "2", "TEXT"}) {
        SCOPED_TRACE(section);
        ASSERT_EQ(stub.FetchBodyPart(message, section), S_OK);
        std::string response;
        ASSERT_EQ(stub.ReceiveResponse(&response, 1 << 20), S_OK);
        EXPECT_EQ(LiteralOf(response), PeerBytes({"fetch", "Parts", std::to_string(uids[1]), section}));
    }
    for (const char* section : {"1", "2"}) {
        SCOPED_TRACE(section);
        ASSERT_EQ(stub.FetchBodyPartMime(message, section), S_OK);
        std::string response;
        ASSERT_EQ(stub.ReceiveResponse(&response, 1 << 20), S_OK);
        EXPECT_EQ(LiteralOf(response),
                  PeerBytes({"fetch", "Parts", std::to_string(uids[1]), std::string(section) + ".MIME"}));
    }
    stub.Disconnect();
}

// One prefetch answers every later fetch of its parts from the spool, byte for byte what the
// server sends for each: the messages are gone from the server by then, so an answer that asked
// it again would be empty.
TEST_F(MessageCommandsDovecotTest, PrefetchedBodiesAreThoseImaplibFetches) {
    const std::vector<std::uint32_t> uids = Uids(Peer({"setup", "Prefetch", "12"}));
    ASSERT_EQ(uids.size(), 12u);
    std::vector<std::string> expected;
    for (const std::uint32_t uid : uids) {
        expected.push_back(PeerBytes({"fetch", "Prefetch", std::to_string(uid), "1"}));
    }
    CImapStub stub(nullptr);
    Open(stub, "Prefetch");
    UidArray array;
    for (const std::uint32_t uid : uids) {
        array.Add(uid);
    }
    array.ToggleReversed();
    ASSERT_EQ(stub.FetchBodies(array, "1"), S_OK);
    Peer({"expunge", "Prefetch"});
    ASSERT_TRUE(Uids(Peer({"uids", "Prefetch"})).empty());
    for (std::size_t k = 0; k < uids.size(); ++k) {
        SCOPED_TRACE(uids[k]);
        ASSERT_EQ(stub.FetchBodyPart(testing::Message(uids[k]), "1"), S_OK);
        std::string response;
        ASSERT_EQ(stub.ReceiveResponse(&response, 1 << 20), S_OK);
        EXPECT_EQ(LiteralOf(response), expected[k]);
    }
    stub.Disconnect();
}

TEST_F(MessageCommandsDovecotTest, QuotaOfBothRootForms) {
    const std::vector<std::uint32_t> uids = Uids(Peer({"setup", "Quota", "3"}));
    CImapStub stub(nullptr);
    Open(stub, "Quota");
    std::array<std::uint32_t, 4> numbers = {};
    EXPECT_EQ(stub.GetQuota("User quota", numbers), S_OK);
    EXPECT_GE(numbers[0], 1u);
    EXPECT_EQ(numbers[1], 51200u);
    EXPECT_GE(numbers[2], uids.size());
    EXPECT_EQ(numbers[3], 100u);
    // The server has no root "": a refusal, the numbers untouched.
    std::array<std::uint32_t, 4> untouched = {9, 9, 9, 9};
    EXPECT_EQ(stub.GetQuota(nullptr, untouched), E_FAIL);
    EXPECT_EQ(untouched, (std::array<std::uint32_t, 4>{9, 9, 9, 9}));
    stub.Disconnect();
}

}  // namespace
}  // namespace sorvan
