// The outgoing-queue reader against a real IMAP server: messages with Date headers in many forms
// are appended to a throwaway Dovecot and flagged with Python's imaplib (outgoing_queue_peer.py),
// then read back with the queue's UID FETCH; each row's date is compared with Python's
// email.utils.parsedate_to_datetime and its flags with the ones stored.
//
// Differences from Python, by design: comments in the Date value are skipped (Python does not
// parse such a date), and a two-digit year 50-68 is read with RFC 5322's rule (1950-1968), where
// Python reads 2050-2068; the peer gives those dates separately.
#include <gtest/gtest.h>

#include <sstream>

#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/reply/outgoing_queue_parser.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/session/dovecot_raw_logon.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

struct Queued {
    std::uint32_t uid = 0;
    bool seen = false;
    bool draft = false;
    std::string seconds;  // "-": no date
    std::string rfc;      // "-": as Python
};

std::uint64_t Ticks(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

class OutgoingQueueDovecotTest : public testing::DovecotSuite<OutgoingQueueDovecotTest> {
protected:
    static void SetUpTestSuite() {
        StartDovecot();
        if (!skipReason_.empty()) {
            return;
        }
        for (const std::string& line :
             testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_QUEUE_PEER,
                                    "append " + std::to_string(peer_->ImapPort()) + " alice alicepw\n")) {
            std::istringstream in(line);
            std::string key;
            Queued q;
            int seen = 0;
            int draft = 0;
            if (in >> key >> q.uid >> seen >> draft >> q.seconds >> q.rfc && key == "message") {
                q.seen = seen != 0;
                q.draft = draft != 0;
                expected_.push_back(q);
            }
        }
    }
    static void TearDownTestSuite() {
        expected_.clear();
        DovecotSuite::TearDownTestSuite();
    }
    static inline std::vector<Queued> expected_;
};

TEST_F(OutgoingQueueDovecotTest, RowsMatchPython) {
    ASSERT_EQ(expected_.size(), 10u) << "the messages did not come";
    // The Date item as the client sends it; then with items the reader does not ask for, which the
    // server puts among the others (MODSEQ turns the server's modification sequences on).
    for (const char* items : {"UID FLAGS BODY.PEEK[HEADER.FIELDS (DATE)]",
                              "MODSEQ INTERNALDATE UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (DATE)] "
                              "BODYSTRUCTURE ENVELOPE"}) {
        SCOPED_TRACE(items);
        CImapStub stub(nullptr);
        ASSERT_EQ(testing::RawLogonAndSelect(stub, peer_->ImapPort(), "alice", "alicepw"), S_OK);
        ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " UID FETCH 1:* (" + items + ")\r\n", false),
                  S_OK);
        ITableData* table = testing::NewTableKeyedBy(PR_INSTANCE_KEY);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(testing::ReadQueueReply(stub.CurrentStream(), stub.Tag(), &stub, table), S_OK);
        EXPECT_TRUE(stub.IsConnected());
        {
            testing::TableRows rows(table);
            ASSERT_EQ(rows.rows.size(), expected_.size());
            for (std::size_t i = 0; i < rows.rows.size(); ++i) {
                const Queued& q = expected_[i];
                SCOPED_TRACE(q.uid);
                const BYTE* b = rows.Value(i, PR_INSTANCE_KEY)->Value.bin.lpb;
                EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24, q.uid);
                EXPECT_EQ(rows.Value(i, PR_MESSAGE_FLAGS)->Value.l, 4 | (q.seen ? 1 : 0) | (q.draft ? 8 : 0));
                const FILETIME time = rows.Value(i, PR_CLIENT_SUBMIT_TIME)->Value.ft;
                const std::uint64_t got =
                    (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
                const std::string& want = q.rfc != "-" ? q.rfc : q.seconds;
                EXPECT_EQ(got, want == "-" ? 0 : Ticks(std::stoll(want)));
            }
        }
        table->Release();
        stub.Disconnect();
    }
}

}  // namespace
}  // namespace sorvan
