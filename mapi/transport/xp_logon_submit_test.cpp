// The logon's SubmitMessage against the scripted test server: the exact VYNSUBMIT the server
// reads in both forms, what a message too long or without anyone to send to sends (nothing),
// which recipients end up taken, and what a connection lost before or after the command's last
// byte gives (tried again before it, never after it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "mapi/transport/submit/submit_command.h"
#include "mapi/transport/submit/submit_recipients.h"
#include "mapi/transport/submit/submit_refusal.h"
#include "mapi/transport/xp_logon.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/ui/message_box.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using testing::Exchange;
using testing::Script;
using testing::ScriptedServer;

constexpr ULONG kResponsibility = 0x0E0F000B;
const HRESULT kNoServer = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

struct Recipient {
    ULONG type;
    std::u16string address;  // empty: the row has none
};

class XPLogonSubmitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }

    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        SetFirstLogonFlag(false);
        support_ = host_.NewSupport(SupportKind::kTransport, "demo", pbGlobalProfileSectionGuid,
                                    MAPI_TRANSPORT_PROVIDER);
        store_ = MemoryStore::Create();
        NewMessage();
    }

    // A new message of the store becomes message_.
    void NewMessage() {
        message_ = store_->AddMessage(store_->IpmSubtree());
        message_->NumberRecipientRows(true);
        Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
        Text(PR_SUBJECT_W, u"Plans");
        Text(PR_BODY_W, u"See you.");
        // Fixed identifier and time, and no new ones at submission: the DATA form's MIME text
        // is then the same at each conversion.
        Text(PR_INTERNET_MESSAGE_ID_W, u"<plans.1@example.org>");
        SPropValue value{};
        value.ulPropTag = PR_CLIENT_SUBMIT_TIME;
        value.Value.ft = {0xD53E8000, 0x01D00000};
        ASSERT_EQ(message_->Props().Set(value), S_OK);
        value.ulPropTag = PR_OFFLINE_SUBMIT;
        value.Value.ul = 2;
        ASSERT_EQ(message_->Props().Set(value), S_OK);
    }

    void TearDown() override {
        if (logon_ != nullptr) {
            (void)logon_->TransportLogoff(0);
            logon_->Release();
            logon_ = nullptr;
        }
        store_->Release();
        support_->Release();
    }

    // A new message and support object for the next case of a table.
    void Fresh() {
        TearDown();
        SetUp();
        references_ = 0;
    }

    void Text(ULONG tag, const std::u16string& text) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
        ASSERT_EQ(message_->Props().Set(value), S_OK);
    }

    // The message is stored on the server as UID 1234 of folder 44 of owner 7.
    void StoredOnServer() {
        BYTE id[kStoreEntryIdSize];
        MakeMessageEntryId(7, 44, 1234, id);
        SPropValue value{};
        value.ulPropTag = PR_ENTRYID;
        value.Value.bin = {kStoreEntryIdSize, id};
        ASSERT_EQ(message_->Props().Set(value), S_OK);
    }

    void AddRecipients(const std::vector<Recipient>& recipients) {
        for (const Recipient& r : recipients) {
            SPropValue values[5]{};
            ULONG count = 0;
            values[count].ulPropTag = PR_RECIPIENT_TYPE;
            values[count++].Value.ul = r.type;
            values[count].ulPropTag = PR_DISPLAY_NAME_W;
            values[count++].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Someone"));
            values[count].ulPropTag = PR_ADDRTYPE_W;
            values[count++].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"SMTP"));
            values[count].ulPropTag = kResponsibility;
            values[count++].Value.b = FALSE;
            if (!r.address.empty()) {
                values[count].ulPropTag = PR_EMAIL_ADDRESS_W;
                values[count++].Value.lpszW =
                    reinterpret_cast<LPWSTR>(const_cast<char16_t*>(r.address.c_str()));
            }
            message_->AddRecipient(values, count);
        }
    }

    // PR_RESPONSIBILITY of each recipient, in order.
    // Whether the message carries the mark of a submission whose outcome was never read.
    bool InDoubt() const {
        LPSPropValue value = nullptr;
        const bool marked = HrGetOneProp(message_, PR_SUBMIT_IN_DOUBT, &value) == S_OK;
        MAPIFreeBuffer(value);
        return marked;
    }

    std::vector<bool> Taken() const {
        std::vector<bool> taken;
        for (const auto& recipient : message_->Recipients()) {
            const SPropValue* value = recipient->Find(kResponsibility);
            taken.push_back(value != nullptr && value->Value.b != 0);
        }
        return taken;
    }

    // The logon over `server` (port 0: no server listens), the user alice@example.org.
    void LogOn(std::uint16_t port, const std::u16string& userAddress = u"alice@example.org") {
        context_.SetConnectionSettings(testing::SessionSettings(&context_, port));
        testing::ProfileServiceValues values;
        values.LocalAccount(port, false, userAddress);
        logon_ = CXPLogon::Create(support_, values.Copy(), {}, &context_);
        ASSERT_NE(logon_, nullptr);
        (void)logon_->StatusWord().Initialize(0);
    }

    HRESULT Submit() {
        ULONG_PTR reference = 0;
        ULONG_PTR returned = 99;
        const HRESULT hr = logon_->SubmitMessage(0, message_, &reference, &returned);
        EXPECT_EQ(reference, ++references_);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(logon_->StatusWord().Word() & STATUS_OUTBOUND_ACTIVE, 0u);
        return hr;
    }

    // The MIME text of the DATA form, as the logon converts the message.
    std::string Mime() {
        MailConvertor convertor(logon_->Context(), nullptr, nullptr, nullptr);
        IStream* stream = nullptr;
        EXPECT_EQ(
            convertor.Convert(message_, &stream, kConvertCreateStream | kConvertNewMessage | kConvertNoBcc),
            S_OK);
        return stream != nullptr ? mapi::test::ContentOf(stream) : std::string();
    }

    static Script Logon() { return testing::LoginLogonSteps(); }
    // The continuation request after a DATA command, the MIME text and its closing CR LF read,
    // and the submission accepted.
    static Script DataAccepted(const std::string& mime) {
        return Script().Line("+ go ahead").ExpectBytes(mime).Expect("").Line("${tag} OK VYNSUBMIT completed");
    }
    // The command `line` (without its tag), accepted.
    static Script Accepted(const std::string& line) {
        return Script().Cmd(line).Line("${tag} OK VYNSUBMIT completed");
    }

    // Releases the logon (its connection logs out) and checks the server read what it expected.
    void LogOffAndCheck(ScriptedServer& server) {
        logon_->Release();
        logon_ = nullptr;
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
    static Script Logout() { return Exchange("LOGOUT", {"* BYE logging out"}).ExpectClose(); }

    MapiHost host_;
    CSupport* support_ = nullptr;
    MemoryStore* store_ = nullptr;
    MemoryMessage* message_ = nullptr;
    ProfileContext context_;
    CXPLogon* logon_ = nullptr;
    ULONG_PTR references_ = 0;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(XPLogonSubmitTest, StoredMessageGoesInMessageFormAndItsRecipientsAreTaken) {
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"bob@example.org"}, {MAPI_CC, u"<carol@example.org>"}, {MAPI_TO, u""}});
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        Logon()
            .Then(Accepted("VYNSUBMIT FROM alice@example.org TO (bob@example.org carol@example.org) "
                           "MESSAGE (7 44 1234)"))
            .Then(Logout())));
    LogOn(server.Port());
    EXPECT_EQ(Submit(), S_OK);
    // The recipient without an address was not named: the spooler must report it.
    EXPECT_EQ(Taken(), (std::vector<bool>{true, true, false}));
    // The mark saved before the command, then the message with its recipients. The mark stays
    // until the store's FinishedMsg takes the message out of the Outbox: a process ending before
    // that leaves it marked, to be asked about, never sent blindly again.
    EXPECT_EQ(message_->SaveCount(), 2);
    EXPECT_TRUE(InDoubt());
    EXPECT_EQ(logon_->StatusWord().Word() & STATUS_OFFLINE, 0u);
    LogOffAndCheck(server);
}

// A Bcc recipient sends the whole text, whose headers do not name it; an address that is no
// atom goes as a literal.
TEST_F(XPLogonSubmitTest, BccRecipientGivesTheDataFormWithoutABccHeader) {
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"\"John Smith\""}, {MAPI_BCC, u"hidden@example.org"}});
    LogOn(0);
    const std::string mime = Mime();
    ASSERT_FALSE(mime.empty());
    EXPECT_EQ(mime.find("hidden@example.org"), std::string::npos) << mime;
    EXPECT_EQ(mime.find("\r\nBcc:"), std::string::npos) << mime;
    logon_->Release();
    logon_ = nullptr;

    ScriptedServer server;
    ASSERT_TRUE(server.Start(Logon()
                                 .Cmd("VYNSUBMIT FROM alice@example.org TO ({10+}")
                                 .ExpectBytes("John Smith")
                                 .Expect(" hidden@example.org) DATA {" + std::to_string(mime.size()) + "}")
                                 .Then(DataAccepted(mime))
                                 .Then(Logout())));
    LogOn(server.Port());
    EXPECT_EQ(Submit(), S_OK);
    EXPECT_EQ(Taken(), (std::vector<bool>{true, true}));
    LogOffAndCheck(server);
}

// The CR LF that closes the DATA literal goes out in one write with the MIME text's last piece:
// written alone it would wait for the server's acknowledgement of the bytes before it, which a
// server answering only the complete command delays. One write a 64 KiB piece, sizes around
// the pieces' bounds.
TEST_F(XPLogonSubmitTest, TheDataLiteralsEndGoesOutWithItsLastPiece) {
    constexpr std::size_t kPiece = 64 * 1024;
    for (const std::size_t target :
         {std::size_t{0}, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, 3 * kPiece + 10}) {
        SCOPED_TRACE(target);
        Fresh();
        AddRecipients({{MAPI_TO, u"bob@example.org"}});
        LogOn(0);
        // Lines of plain letters: the text grows with the body byte for byte.
        const auto body = [](std::size_t size) {
            std::u16string text;
            while (text.size() < size) {
                text += text.size() % 62 == 60 ? u"\r\n" : u"a";
            }
            text.resize(size);
            return text;
        };
        std::size_t bodySize = target;
        std::string mime;
        for (int round = 0; round < 8; ++round) {
            Text(PR_BODY_W, body(bodySize));
            mime = Mime();
            if (target == 0 || mime.size() == target) {
                break;
            }
            bodySize =
                mime.size() < target ? bodySize + (target - mime.size()) : bodySize - (mime.size() - target);
        }
        if (target != 0) {
            ASSERT_EQ(mime.size(), target);
        }
        logon_->Release();
        logon_ = nullptr;

        ScriptedServer server;
        ASSERT_TRUE(server.Start(Logon()
                                     .Cmd("VYNSUBMIT FROM alice@example.org TO (bob@example.org) DATA {" +
                                          std::to_string(mime.size()) + "}")
                                     .Then(DataAccepted(mime))
                                     .Then(Logout())));
        LogOn(server.Port());
        testing::CountingProfiler profiler;
        {
            testing::ScopedProfiler installed(&profiler);
            EXPECT_EQ(Submit(), S_OK);
        }
        // The writes after the continuation request and before the completion is read.
        std::vector<int> codes = profiler.codes;
        while (!codes.empty() && codes.back() != kProfileNetworkWrite) {
            codes.pop_back();
        }
        int writes = 0;
        while (!codes.empty() && codes.back() == kProfileNetworkWrite) {
            codes.pop_back();
            ++writes;
        }
        EXPECT_EQ(writes, static_cast<int>(std::max<std::size_t>(1, (mime.size() + kPiece - 1) / kPiece)));
        LogOffAndCheck(server);
    }
}

// Nothing reaches the server: a sender that alone passes the command's limit, more recipients
// than fit, no recipient with an address, and no SMTP recipient at all.
TEST_F(XPLogonSubmitTest, SubmissionsThatCannotBeSentSendNothing) {
    struct Case {
        const char* name;
        std::u16string user;
        std::vector<Recipient> recipients;
        const char* logged;  // the reason the log gives
    };
    std::vector<Recipient> many;
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "recipient" + std::to_string(i) + "@example.org";
        many.push_back({MAPI_TO, std::u16string(name.begin(), name.end())});
    }
    const Case cases[] = {
        {"too long a sender",
         std::u16string(SubmitCommand::kMaxLength, u'a'),
         {{MAPI_TO, u"bob@example.org"}},
         "the sender cannot be sent: 8007000E"},
        {"5000 recipients", u"alice@example.org", many, "too many recipients"},
        {"no address", u"alice@example.org", {{MAPI_TO, u""}, {MAPI_CC, u""}}, "no recipient can be sent"},
        {"no recipient", u"alice@example.org", {}, "failed to retrive the recipients list: 80040502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        StoredOnServer();
        AddRecipients(c.recipients);
        ScriptedServer server;
        // A failed delivery closes the connection. Reading 5000 recipients under the sanitizers
        // on a loaded machine took more than the default 10 s before the close.
        ASSERT_TRUE(server.Start(Logon().ExpectClose(), {.idleTimeoutSeconds = 60}));
        LogOn(server.Port(), c.user);
        testing::ScopedLogCapture log;
        EXPECT_EQ(Submit(), MAPI_E_NOT_ME);
        bool found = false;
        for (const testing::CapturedLine& line : log.Lines()) {
            found = found || line.text.find(c.logged) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.logged;
        for (const bool taken : Taken()) {
            ASSERT_FALSE(taken);
        }
        EXPECT_EQ(message_->SaveCount(), 0);
        LogOffAndCheck(server);
    }
}

// Where the connection is lost decides: before the last byte the message is sent again on a new
// connection; after it, never.
TEST_F(XPLogonSubmitTest, ALostConnectionIsRetriedOnlyBeforeTheLastByte) {
    const std::string line = "VYNSUBMIT FROM alice@example.org TO (bob@example.org) MESSAGE (7 44 1234)";
    struct Case {
        const char* name;
        Script script;
        HRESULT result;
        bool taken;
        bool inDoubt;  // the message keeps the mark of a submission whose outcome is unknown
    };
    const Case cases[] = {
        {"lost after the command: not again", Logon().Cmd(line).Close(), MAPI_E_NOT_ME, false, true},
        {"lost at logon", testing::LoginSteps().Close(), kNoServer, false, false},
        {"refused", Logon().Cmd(line).Line("${tag} NO VYNSUBMIT failed: quota").ExpectClose(), MAPI_E_NOT_ME,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        StoredOnServer();
        AddRecipients({{MAPI_TO, u"bob@example.org"}});
        ScriptedServer server;
        ASSERT_TRUE(server.Start(Script(c.script)));
        LogOn(server.Port());
        // A retry would connect again, and find no server: the result would be kNoServer.
        EXPECT_EQ(Submit(), c.result);
        EXPECT_EQ(Taken(), std::vector<bool>{c.taken});
        EXPECT_EQ(InDoubt(), c.inDoubt);
        LogOffAndCheck(server);
    }
}

// A message whose earlier submission's outcome is unknown is not sent again until the server says
// it did not take it; a server that cannot say (no VYNSUBMITTED) gets nothing, and the mark stays.
TEST_F(XPLogonSubmitTest, AMessageInDoubtIsNotSentAgainWhenTheServerCannotSay) {
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"bob@example.org"}});
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_SUBMIT_IN_DOUBT;
    values[1].ulPropTag = PR_INTERNET_MESSAGE_ID_W;
    values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"<earlier@example.org>"));
    ASSERT_EQ(message_->SetProps(2, values, nullptr), S_OK);
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Logon()
                                 .Cmd("VYNSUBMITTED \"<earlier@example.org>\"")
                                 .Line("${tag} BAD unknown command")
                                 .Then(Logout())));
    LogOn(server.Port());
    EXPECT_EQ(Submit(), MAPI_E_NOT_ME);
    EXPECT_EQ(Taken(), std::vector<bool>{false});
    EXPECT_TRUE(InDoubt());
    EXPECT_EQ(message_->SaveCount(), 0);
    LogOffAndCheck(server);
}

// A message delivered whose process ended before FinishedMsg took it out of the Outbox: the next
// logon's submission asks the server, which took it, and finishes it as sent without sending it
// again.
TEST_F(XPLogonSubmitTest, AMessageDeliveredButNotFinishedIsNotSentAgainByTheNextLogon) {
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"bob@example.org"}});
    SPropValue id{};
    id.ulPropTag = PR_INTERNET_MESSAGE_ID_W;
    id.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"<once@example.org>"));
    ASSERT_EQ(message_->SetProps(1, &id, nullptr), S_OK);
    ScriptedServer first;
    ASSERT_TRUE(first.Start(
        Logon()
            .Then(Accepted("VYNSUBMIT FROM alice@example.org TO (bob@example.org) MESSAGE (7 44 1234)"))
            .Then(Logout())));
    LogOn(first.Port());
    EXPECT_EQ(Submit(), S_OK);
    LogOffAndCheck(first);

    ScriptedServer next;
    ASSERT_TRUE(next.Start(Logon()
                               .Cmd("VYNSUBMITTED \"<once@example.org>\"")
                               .Line("* VYNSUBMITTED 31")
                               .Line("${tag} OK VYNSUBMITTED completed")
                               .Then(Logout())));
    LogOn(next.Port());
    references_ = 0;  // a new logon numbers its submissions from 1
    EXPECT_EQ(Submit(), S_OK);
    EXPECT_EQ(Taken(), std::vector<bool>{true});
    LogOffAndCheck(next);
}

TEST_F(XPLogonSubmitTest, DataLostBeforeItsEndIsSentAgainOnANewConnection) {
    AddRecipients({{MAPI_TO, u"bob@example.org"}});
    LogOn(0);
    const std::string mime = Mime();
    logon_->Release();
    logon_ = nullptr;
    const std::string head =
        "VYNSUBMIT FROM alice@example.org TO (bob@example.org) DATA {" + std::to_string(mime.size()) + "}";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Logon()
                                 .Cmd(head)
                                 .Close()
                                 .NextConnection()
                                 .Then(Logon())
                                 .Cmd(head)
                                 .Then(DataAccepted(mime))
                                 .Then(Logout())));
    LogOn(server.Port());
    EXPECT_EQ(Submit(), S_OK);
    EXPECT_EQ(Taken(), std::vector<bool>{true});
    LogOffAndCheck(server);
}

TEST_F(XPLogonSubmitTest, WithoutAServerTheLogonGoesOfflineUntilAConnectionWorks) {
    AddRecipients({{MAPI_TO, u"bob@example.org"}});
    LogOn(0);
    EXPECT_EQ(Submit(), kNoServer);
    EXPECT_NE(logon_->StatusWord().Word() & STATUS_OFFLINE, 0u);
    ULONG flags = 0;
    EXPECT_EQ(logon_->EndMessage(1, &flags), S_OK);
    EXPECT_EQ(flags, static_cast<ULONG>(END_DONT_RESEND));
    EXPECT_EQ(Taken(), std::vector<bool>{false});
}

// The busy test and the mark are one step: of two submissions that meet, one is refused.
TEST_F(XPLogonSubmitTest, ASecondSubmissionWhileOneRunsIsBusy) {
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"bob@example.org"}});
    ScriptedServer server;
    // The server holds its reply back long enough for the second call to meet the first.
    ASSERT_TRUE(
        server.Start(Logon()
                         .Cmd("VYNSUBMIT FROM alice@example.org TO (bob@example.org) MESSAGE (7 44 1234)")
                         .Pause(0.5)
                         .Line("${tag} OK VYNSUBMIT completed")
                         .Then(Logout())));
    LogOn(server.Port());
    std::atomic<HRESULT> first{E_FAIL};
    std::thread runner([&] {
        ULONG_PTR reference = 0;
        first = logon_->SubmitMessage(0, message_, &reference, nullptr);
    });
    // Waits until the first submission owns the logon (bounded by the server's idle time-out).
    while ((logon_->StatusWord().Word() & STATUS_OUTBOUND_ACTIVE) == 0 && first == E_FAIL) {
        std::this_thread::yield();
    }
    ULONG_PTR reference = 0;
    const HRESULT second = logon_->SubmitMessage(0, message_, &reference, nullptr);
    runner.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(second, MAPI_E_BUSY);
    LogOffAndCheck(server);
}

// Of the recipients the table lists, the command names each address once: a later duplicate
// (in another case) is removed, a P1 duplicate gives way and its twin is this transport's again;
// an address the thread's code page cannot hold is left out ('?' in its place would name someone
// else) and, like the one without an address, stays the transport's for the spooler to report.
TEST_F(XPLogonSubmitTest, DuplicatesAndAddressesTheCommandCannotCarry) {
    ASSERT_TRUE(mapi::SetAnsiCodePage(1252));
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"bob@example.org"},
                   {MAPI_TO, u"\u0416@example.ru"},
                   {MAPI_CC, u"BOB@Example.org"},
                   {MAPI_P1, u"carol@example.org"},
                   {MAPI_TO, u"Carol@example.org"},
                   {MAPI_TO, u""}});
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        Logon()
            .Then(Accepted("VYNSUBMIT FROM alice@example.org TO (bob@example.org Carol@example.org) "
                           "MESSAGE (7 44 1234)"))
            .Then(Logout())));
    LogOn(server.Port());
    EXPECT_EQ(Submit(), S_OK);
    std::vector<std::u16string> left;
    for (const auto& recipient : message_->Recipients()) {
        const SPropValue* address = recipient->Find(PR_EMAIL_ADDRESS_W);
        left.push_back(address != nullptr ? reinterpret_cast<const char16_t*>(address->Value.lpszW) : u"");
    }
    EXPECT_EQ(left, (std::vector<std::u16string>{u"bob@example.org", u"\u0416@example.ru",
                                                 u"Carol@example.org", u""}));
    EXPECT_EQ(Taken(), (std::vector<bool>{true, false, true, false}));
    LogOffAndCheck(server);
}

// A meeting request sent on someone's behalf still names the user after FROM; another message
// names the one it is sent for.
TEST_F(XPLogonSubmitTest, TheSenderNamedIsTheRepresentedOneButForAMeetingRequest) {
    struct Case {
        const char16_t* messageClass;
        const char* from;
    };
    const Case cases[] = {
        {u"IPM.Note", "boss@example.org"},
        {u"IPM.Schedule.Meeting.Request", "alice@example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        Fresh();
        StoredOnServer();
        Text(PR_MESSAGE_CLASS_W, c.messageClass);
        Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"boss@example.org");
        AddRecipients({{MAPI_TO, u"bob@example.org"}});
        ScriptedServer server;
        ASSERT_TRUE(server.Start(Logon()
                                     .Then(Accepted(std::string("VYNSUBMIT FROM ") + c.from +
                                                    " TO (bob@example.org) MESSAGE (7 44 1234)"))
                                     .Then(Logout())));
        LogOn(server.Port());
        EXPECT_EQ(Submit(), S_OK);
        LogOffAndCheck(server);
    }
}

// A refusal is told to the user once, in the words of the language library, and the spooler
// hears of the failure; the connection is closed.
TEST_F(XPLogonSubmitTest, ARefusalIsShownToTheUser) {
    struct Case {
        const char* completion;
        std::string text;
    };
    const Case cases[] = {
        {"NO VYNSUBMIT failed: FROM address not allowed",
         ReplaceRefusalMarks(LoadLanguageString(kTextSubmitFromRefused), "alice@example.org", "Plans")},
        {"NO VYNSUBMIT failed: mailbox full",
         ReplaceRefusalMarks(LoadLanguageString(kTextSubmitRefused), "mailbox full", "Plans")},
        {"NO not today", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.completion);
        Fresh();
        std::vector<std::string> boxes;
        const ui::MessageBoxPolicy previous =
            ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& request) {
                boxes.push_back(win32::Utf16ToUtf8(request.text));
                return IDOK;
            });
        StoredOnServer();
        AddRecipients({{MAPI_TO, u"bob@example.org"}});
        ScriptedServer server;
        ASSERT_TRUE(
            server.Start(Logon()
                             .Cmd("VYNSUBMIT FROM alice@example.org TO (bob@example.org) MESSAGE (7 44 1234)")
                             .Line(std::string("${tag} ") + c.completion)
                             .ExpectClose()));
        LogOn(server.Port());
        EXPECT_EQ(Submit(), MAPI_E_NOT_ME);
        ui::SetMessageBoxPolicy(previous);
        EXPECT_EQ(boxes, c.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.text});
        EXPECT_EQ(support_->CallCount("SpoolerNotify"), 1u);
        EXPECT_EQ(Taken(), std::vector<bool>{false});
        LogOffAndCheck(server);
    }
}

// Python's email package reads the DATA form's text as the server receives it: the Bcc
// recipient is in no header.
TEST_F(XPLogonSubmitTest, PythonReadsTheDataFormWithoutBcc) {
    AddRecipients(
        {{MAPI_TO, u"bob@example.org"}, {MAPI_CC, u"carol@example.org"}, {MAPI_BCC, u"hidden@example.org"}});
    LogOn(0);
    const std::string mime = Mime();
    const std::vector<std::string> lines =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CONVERTOR_PEER, testing::PeerHex(mime) + "\n");
    std::vector<std::string> headers;
    for (const std::string& line : lines) {
        if (line.rfind("to ", 0) == 0 || line.rfind("cc ", 0) == 0 || line.rfind("bcc", 0) == 0 ||
            line.rfind("defects", 0) == 0) {
            headers.push_back(line);
        }
    }
    EXPECT_EQ(headers, (std::vector<std::string>{"to Someone|bob@example.org", "cc Someone|carol@example.org",
                                                 "defects 0"}));
}

// The connection kept after a submission is checked before the next: one the server has closed
// meanwhile is made anew before the command goes out, so the command is not lost after its last
// byte (which would forbid sending it again).
TEST_F(XPLogonSubmitTest, AKeptConnectionTheServerClosedIsMadeAnewFirst) {
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"bob@example.org"}});
    const std::string line = "VYNSUBMIT FROM alice@example.org TO (bob@example.org) MESSAGE (7 44 1234)";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Logon()
                                 .Then(Accepted(line))
                                 .Line("* BYE idle for too long")
                                 .Close()
                                 // The test's own connection: once it is answered, the first one
                                 // has been closed.
                                 .NextConnection()
                                 .Cmd("NOOP")
                                 .Line("${tag} OK synced")
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(Logon())
                                 .Then(Accepted(line))
                                 .Then(Logout())));
    LogOn(server.Port());
    EXPECT_EQ(Submit(), S_OK);
    {
        CImapStub sync(nullptr);
        ASSERT_EQ(sync.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
        ASSERT_EQ(sync.SendCommand(std::string(sync.NextTag(1)) + " NOOP\r\n", false), S_OK);
        EXPECT_EQ(sync.ReceiveResponse(nullptr, 0), S_OK);
        sync.Disconnect();
    }
    NewMessage();
    StoredOnServer();
    AddRecipients({{MAPI_TO, u"bob@example.org"}});
    EXPECT_EQ(Submit(), S_OK);
    EXPECT_EQ(Taken(), std::vector<bool>{true});
    LogOffAndCheck(server);
}

}  // namespace
}  // namespace sorvan
