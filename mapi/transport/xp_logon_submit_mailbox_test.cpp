// The logon's SubmitMessage against the stateful mailbox test server, whose record of accepted
// submissions is the census: with the connection dropped at each step of a submission (the
// session's first command, LOGIN, the command line, the middle of the MIME text, after the
// server committed and before its reply), the server holds the message once or not at all, the
// result tells the spooler whether it may submit again, and nothing is sent a second time after
// the server may have taken it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/transport/xp_logon.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/crash_harness.h"
#include "platform/win32/time.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;

constexpr ULONG kResponsibility = 0x0E0F000B;
const HRESULT kNoServer = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
// The server's log record of a VYNSUBMIT it read whole or cut.
const std::string kSubmitRecord = "\"command\": \"VYNSUBMIT\"";

class XPLogonSubmitMailboxTest : public testing::MailboxSuite<XPLogonSubmitMailboxTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);
        support_ = host_.NewSupport(SupportKind::kTransport, "demo", pbGlobalProfileSectionGuid,
                                    MAPI_TRANSPORT_PROVIDER);
        store_ = MemoryStore::Create();
        message_ = store_->AddMessage(store_->IpmSubtree());
        message_->NumberRecipientRows(true);
        Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
        Text(PR_SUBJECT_W, u"Census");
        // Long enough for a connection to be cut in its middle.
        Text(PR_BODY_W, std::u16string(4000, u'x'));
        Text(PR_INTERNET_MESSAGE_ID_W, u"<census.1@localhost>");
        SPropValue value{};
        value.ulPropTag = PR_OFFLINE_SUBMIT;
        value.Value.ul = 2;
        ASSERT_EQ(message_->Props().Set(value), S_OK);
        SPropValue recipient[4]{};
        recipient[0].ulPropTag = PR_RECIPIENT_TYPE;
        recipient[0].Value.ul = MAPI_TO;
        recipient[1].ulPropTag = PR_EMAIL_ADDRESS_W;
        recipient[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"bob@localhost"));
        recipient[2].ulPropTag = PR_ADDRTYPE_W;
        recipient[2].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"SMTP"));
        recipient[3].ulPropTag = kResponsibility;
        recipient[3].Value.b = FALSE;
        message_->AddRecipient(recipient, 4);
    }

    void TearDown() override {
        if (logon_ != nullptr) {
            logon_->Release();
        }
        if (store_ != nullptr) {
            store_->Release();
        }
        if (support_ != nullptr) {
            support_->Release();
        }
        (void)peer_->Control(R"({"op": "clear_faults"})");
    }

    // A fresh logon, store and message for the next case of a table.
    void Renew() {
        TearDown();
        logon_ = nullptr;
        store_ = nullptr;
        support_ = nullptr;
        texts_.clear();
        SetUp();
    }

    void Text(ULONG tag, const std::u16string& text) {
        texts_.push_back(text);
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(texts_.back().c_str()));
        ASSERT_EQ(message_->Props().Set(value), S_OK);
    }

    void LogOn(const std::u16string& userAddress = u"alice@localhost") {
        context_.SetConnectionSettings(TlsSettings(&context_, kAuthLogin));
        testing::ProfileServiceValues values;
        values.LocalAccount(peer_->ImapsPort(), true, userAddress);
        logon_ = CXPLogon::Create(support_, values.Copy(), {}, &context_);
        ASSERT_NE(logon_, nullptr);
        (void)logon_->StatusWord().Initialize(0);
    }

    // How many submissions the server has accepted so far.
    static std::size_t Submissions() {
        const std::string answer = peer_->Control(R"({"op": "submissions"})");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        std::size_t count = 0;
        for (std::size_t at = answer.find("\"form\""); at != std::string::npos;
             at = answer.find("\"form\"", at + 1)) {
            ++count;
        }
        return count;
    }

    bool Taken() const {
        const SPropValue* value = message_->Recipients().at(0)->Find(kResponsibility);
        return value != nullptr && value->Value.b != 0;
    }

    MapiHost host_;
    CSupport* support_ = nullptr;
    MemoryStore* store_ = nullptr;
    MemoryMessage* message_ = nullptr;
    std::vector<std::u16string> texts_;
    ProfileContext context_;
    CXPLogon* logon_ = nullptr;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(XPLogonSubmitMailboxTest, DropsAtEachStepLeaveTheMessageOnceOrNotAtAll) {
    struct Case {
        const char* name;
        std::string fault;  // the control request, or empty
        HRESULT result;
        std::size_t accepted;  // submissions the server records
        std::size_t commands;  // VYNSUBMIT commands the server reads
        bool taken;
        std::size_t body = 0;  // characters of the text body (0: the usual 4,000)
        // The connection is cut while the client writes: the result above, or MAPI_E_NOT_ME with
        // nothing accepted after one command.
        bool raced = false;
    };
    const Case cases[] = {
        {"no fault", "", S_OK, 1, 1, true},
        {"dropped at the session's first command",
         R"({"op": "fault", "kind": "drop_request", "command": "VYNSETUSERAGENTINFO"})", kNoServer, 0, 0,
         false},
        {"dropped at LOGIN", R"({"op": "fault", "kind": "drop_request", "command": "LOGIN"})", kNoServer, 0,
         0, false},
        // Nothing ran: sent again on a new connection, once.
        {"command line cut once",
         R"({"op": "fault", "kind": "drop_request", "command": "VYNSUBMIT", "after_bytes": 20})", S_OK, 1, 2,
         true},
        // Cut inside the MIME text, the connection fails on the client's side either before
        // the last byte is written (the text goes again on a new connection, once) or after
        // it, when the sockets' buffers took the whole text (never sent again): which one
        // depends on when the server's close arrives, so both are allowed, each whole.
        {"MIME text cut",
         R"({"op": "fault", "kind": "drop_request", "command": "VYNSUBMIT", "after_bytes": 1500})", S_OK, 1,
         2, true, 256u << 10, true},
        // The server's OK with bytes after it: accepted, whatever follows.
        {"bytes after the reply",
         R"({"op": "fault", "kind": "trailing", "command": "VYNSUBMIT", "data": "* 1 EXISTS\r\n"})", S_OK, 1,
         1, true},
        // The server took it and the reply was lost: never sent again.
        {"reply lost after the commit",
         R"({"op": "fault", "kind": "drop", "command": "VYNSUBMIT", "after_bytes": 0})", MAPI_E_NOT_ME, 1, 1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            Renew();
        }
        if (c.body != 0) {
            Text(PR_BODY_W, std::u16string(c.body, u'y'));
        }
        if (!c.fault.empty()) {
            ASSERT_NE(peer_->Control(c.fault).find("\"ok\": true"), std::string::npos);
        }
        const std::size_t before = Submissions();
        const std::size_t commandsBefore = CommandLogCount(kSubmitRecord);
        LogOn();
        ULONG_PTR reference = 0;
        ULONG_PTR returned = 0;
        const HRESULT result = logon_->SubmitMessage(0, message_, &reference, &returned);
        const bool lostAfterTheLastByte = c.raced && result == MAPI_E_NOT_ME;
        EXPECT_EQ(result, lostAfterTheLastByte ? MAPI_E_NOT_ME : c.result);
        EXPECT_EQ(Submissions() - before, lostAfterTheLastByte ? 0 : c.accepted);
        EXPECT_EQ(Taken(), lostAfterTheLastByte ? false : c.taken);
        logon_->Release();
        logon_ = nullptr;
        EXPECT_EQ(CommandLogCount(kSubmitRecord) - commandsBefore, lostAfterTheLastByte ? 1 : c.commands)
            << CommandLog();
    }
}

// A sender the account may not use is refused before the message is sent, and the user is told.
// A process killed around its VYNSUBMIT (after the in-doubt mark was saved and before the
// command, after its last byte and before the reply, after the reply): the next submission of
// the message finds the mark the store kept and asks the server first. Taken, it is finished as
// sent without a second command. Not taken, this logon (no session start, so no Sent Items to
// look in) cannot rule out an earlier delivery: the message stays marked and the spooler is told
// it is not sent, nothing goes out twice.
TEST_F(XPLogonSubmitMailboxTest, AProcessKilledAroundTheSubmissionNeverSendsTwice) {
    struct Killed {
        const char* point;
        std::size_t accepted;  // by the server, before and after the restart
        HRESULT result;        // of the submission after the restart
    };
    const Killed rounds[] = {
        {"submit.marked", 0, MAPI_E_NOT_ME}, {"submit.sent", 1, S_OK}, {"submit.answered", 1, S_OK}};
    for (const Killed& k : rounds) {
        SCOPED_TRACE(k.point);
        if (&k != &rounds[0]) {
            Renew();
        }
        // A Message-ID of its own: the server's record answers the check by it.
        const std::string point(k.point);
        Text(PR_INTERNET_MESSAGE_ID_W,
             u"<killed." + std::u16string(point.begin(), point.end()) + u"@localhost>");
        const std::size_t before = Submissions();
        win32::test::CrashRoundOptions options;
        options.crashPoint = k.point;
        options.timeoutMilliseconds = 60000;
        const win32::test::CrashRound round = win32::test::RunCrashRound(
            [&](win32::test::Announcer&) {
                LogOn();
                ULONG_PTR reference = 0;
                ULONG_PTR returned = 0;
                (void)logon_->SubmitMessage(0, message_, &reference, &returned);
            },
            options);
        ASSERT_FALSE(round.timedOut);
        ASSERT_TRUE(round.killed) << "exit " << round.exitCode;
        // The server may still be reading the command the child wrote before it died.
        EXPECT_TRUE(testing::Eventually([&] { return Submissions() - before == k.accepted; }))
            << Submissions() - before;
        // The child saved the mark before anything went out; the message store keeps it, this
        // process's copy of the message is the one the restart opens.
        SPropValue mark{};
        mark.ulPropTag = PR_SUBMIT_IN_DOUBT;
        GetSystemTimeAsFileTime(&mark.Value.ft);
        ASSERT_EQ(message_->Props().Set(mark), S_OK);
        const std::size_t commandsBefore = CommandLogCount(kSubmitRecord);
        LogOn();
        ULONG_PTR reference = 0;
        ULONG_PTR returned = 0;
        EXPECT_EQ(logon_->SubmitMessage(0, message_, &reference, &returned), k.result);
        EXPECT_EQ(Submissions() - before, k.accepted);
        EXPECT_EQ(Taken(), k.accepted == 1);
        EXPECT_NE(message_->Props().Find(PR_SUBMIT_IN_DOUBT), nullptr) << "the mark stays until FinishedMsg";
        logon_->Release();
        logon_ = nullptr;
        EXPECT_EQ(CommandLogCount(kSubmitRecord) - commandsBefore, 0u) << CommandLog();
    }
}

TEST_F(XPLogonSubmitMailboxTest, ASenderTheAccountMayNotUseIsRefusedWithABox) {
    const std::size_t before = Submissions();
    LogOn(u"bob@localhost");
    ULONG_PTR reference = 0;
    EXPECT_EQ(logon_->SubmitMessage(0, message_, &reference, nullptr), MAPI_E_NOT_ME);
    EXPECT_EQ(Submissions(), before);
    EXPECT_FALSE(Taken());
    EXPECT_EQ(support_->CallCount("SpoolerNotify"), 1u);
}

}  // namespace
}  // namespace sorvan
