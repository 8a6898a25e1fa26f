// Sending through libtarnid.so and the host harness against the mailbox test server, as a client
// and MAPI's spooler do it: the message made and saved in the Outbox on the store side,
// SubmitMessage there (its queue row reaches the spooler's side), the spooler's pass (the
// transport's VYNSUBMIT, FinishedMsg), and the move to Sent Items. Python reads the result: the
// server's record of submissions, the recipients' Inboxes over imaplib, the sender's folders in
// the server's database. Faults of the server's control port at each step leave every message once,
// in the Outbox or in Sent Items, and never submitted twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/dll/testing/tarnid_suite.h"
#include "platform/mapi/host/sent_mail.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using mapi::host::MapiSession;
using mapi::host::OpenStoreFolder;

constexpr DWORD kWaitMilliseconds = 60000;

// What the delivery peer answers, a line each.
std::vector<std::string> Ask(const std::string& request) {
    return sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_DELIVERY_PEER, request + "\n");
}

std::string Hex(const std::string& text) {
    return sorvan::testing::PeerHex(text);
}

// A message of a folder as the server keeps it.
struct Kept {
    unsigned uid = 0;
    std::string subject;
    int bccFields = 0;  // inbox only
    std::string flags;
};

// The peer's "message UID SUBJECT-HEX [BCC-FIELDS] FLAGS" lines.
std::vector<Kept> KeptRows(const std::vector<std::string>& lines, bool withBcc) {
    std::vector<Kept> rows;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string kind;
        std::string subject;
        Kept row;
        words >> kind >> row.uid >> subject;
        if (withBcc) {
            words >> row.bccFields;
        }
        std::getline(words, row.flags);
        if (kind != "message") {
            continue;
        }
        row.subject = subject == "-" ? "" : sorvan::testing::PeerUnhex(subject);
        row.flags = row.flags.size() > 1 ? row.flags.substr(1) : "";
        rows.push_back(row);
    }
    return rows;
}

std::vector<Kept> Folder(const sorvan::testing::MailboxPeer& peer, const std::string& user,
                         const std::string& folder) {
    return KeptRows(Ask("census " + peer.Directory() + " " + user + " " + folder), false);
}

// A user's Inbox read over imaplib.
std::vector<Kept> Inbox(const sorvan::testing::MailboxPeer& peer, const std::string& user,
                        const std::string& password) {
    return KeptRows(Ask("inbox " + std::to_string(peer.ImapPort()) + " " + user + " " + Hex(password)), true);
}

// One submission the server accepted.
struct Submission {
    std::string form;
    std::string sender;
    int recipients = 0;
    std::string subject;
    int bccFields = 0;
    std::string delivered;
};

std::vector<Submission> Submissions(const sorvan::testing::MailboxPeer& peer) {
    std::vector<Submission> rows;
    for (const std::string& line : Ask("submissions " + std::to_string(peer.ControlPort()))) {
        std::istringstream words(line);
        std::string kind;
        std::string sender;
        std::string subject;
        Submission row;
        words >> kind >> row.form >> sender >> row.recipients >> subject >> row.bccFields >> row.delivered;
        if (kind != "submission") {
            continue;
        }
        row.sender = sender == "-" ? "" : sorvan::testing::PeerUnhex(sender);
        row.subject = subject == "-" ? "" : sorvan::testing::PeerUnhex(subject);
        rows.push_back(row);
    }
    return rows;
}

// The VYNSUBMIT records of the server's command log.
struct SubmitLog {
    int all = 0;        // cut requests included
    int committed = 0;  // answered OK
    int later = 0;      // records after the first commit
};

// Those after the first `skip` records.
SubmitLog ReadSubmitLog(const sorvan::testing::MailboxPeer& peer, int skip = 0) {
    SubmitLog log;
    for (const std::string& line : Ask("log " + peer.LogPath() + " " + std::to_string(skip))) {
        std::istringstream words(line);
        std::string kind;
        words >> kind >> log.all >> log.committed >> log.later;
    }
    return log;
}

std::size_t CountSubject(const std::vector<Kept>& rows, const std::string& subject) {
    std::size_t count = 0;
    for (const Kept& row : rows) {
        count += row.subject == subject ? 1 : 0;
    }
    return count;
}

// A message to send, as a client fills it.
struct Outgoing {
    std::u16string subject;
    std::vector<std::u16string> to;
    std::vector<std::u16string> bcc;
    bool readReceipt = false;
    // The bodies: PR_BODY (none when empty), binary PR_HTML (none when empty), PR_INTERNET_CPID
    // (none when 0).
    std::u16string body = u"Sent through the spooler.";
    std::string html{};
    LONG codePage = 0;
};

// PR_INTERNET_CPID: the code page a client chose for the message.
constexpr ULONG kInternetCodePage = 0x3FDE0003;

SPropValue Wide(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
    return value;
}

HRESULT AddRecipients(IMessage* message, const Outgoing& outgoing) {
    const ULONG count = static_cast<ULONG>(outgoing.to.size() + outgoing.bcc.size());
    ADRLIST* list = nullptr;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(count)), reinterpret_cast<void**>(&list));
    if (FAILED(hr)) {
        return hr;
    }
    list->cEntries = 0;
    const std::pair<ULONG, const std::vector<std::u16string>*> kinds[] = {{MAPI_TO, &outgoing.to},
                                                                          {MAPI_BCC, &outgoing.bcc}};
    for (const auto& [type, addresses] : kinds) {
        for (const std::u16string& address : *addresses) {
            SPropValue* values = nullptr;
            // Each row a block of its own: the address book's preparation replaces the rows.
            hr = MAPIAllocateBuffer(4 * sizeof(SPropValue), reinterpret_cast<void**>(&values));
            if (FAILED(hr)) {
                FreePadrlist(list);
                return hr;
            }
            values[0].ulPropTag = PR_RECIPIENT_TYPE;
            values[0].Value.l = static_cast<LONG>(type);
            values[1] = Wide(PR_DISPLAY_NAME_W, address.c_str());
            values[2] = Wide(PR_EMAIL_ADDRESS_W, address.c_str());
            values[3] = Wide(PR_ADDRTYPE_W, u"SMTP");
            list->aEntries[list->cEntries++] = ADRENTRY{0, 4, values};
        }
    }
    hr = message->ModifyRecipients(MODRECIP_ADD, list);
    FreePadrlist(list);
    return hr;
}

// Made in the Outbox, saved, submitted, released: what a client does to send.
void SendFromOutbox(LPMDB store, const Outgoing& outgoing) {
    IMAPIFolder* opened = nullptr;
    ASSERT_EQ(OpenStoreFolder(store, PR_IPM_OUTBOX_ENTRYID, &opened), S_OK);
    const Holder<IMAPIFolder> outbox(opened);
    LPMESSAGE made = nullptr;
    ASSERT_EQ(outbox->CreateMessage(nullptr, 0, &made), S_OK);
    const Holder<IMessage> message(made);
    std::vector<SPropValue> values = {
        Wide(PR_MESSAGE_CLASS_W, u"IPM.Note"), Wide(PR_SUBJECT_W, outgoing.subject.c_str()), {}, {}};
    values[2].ulPropTag = PR_MESSAGE_FLAGS;
    values[2].Value.l = MSGFLAG_READ | MSGFLAG_UNSENT;
    values[3].ulPropTag = PR_READ_RECEIPT_REQUESTED;
    values[3].Value.b = outgoing.readReceipt ? TRUE : FALSE;
    if (!outgoing.body.empty()) {
        values.push_back(Wide(PR_BODY_W, outgoing.body.c_str()));
    }
    if (!outgoing.html.empty()) {
        SPropValue html{};
        html.ulPropTag = PR_HTML;
        html.Value.bin.cb = static_cast<ULONG>(outgoing.html.size());
        html.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(outgoing.html.data()));
        values.push_back(html);
    }
    if (outgoing.codePage != 0) {
        SPropValue page{};
        page.ulPropTag = kInternetCodePage;
        page.Value.l = outgoing.codePage;
        values.push_back(page);
    }
    ASSERT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    ASSERT_EQ(AddRecipients(message.get(), outgoing), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(message->SubmitMessage(0), S_OK);
}

// The rows of a contents table as far as it shows them now.
ULONG RowCount(IMAPITable* table) {
    ULONG count = 0;
    return SUCCEEDED(table->GetRowCount(0, &count)) ? count : ~0u;
}

class TarnidSendTest : public testing::TarnidSuite {
protected:
    void SetUp() override {
        TarnidSuite::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (!peer_.Start()) {
            GTEST_SKIP() << peer_.SkipReason();
        }
    }

    // Both sides of a profile of the library's store and transport for `user`, the spooler on its
    // own thread.
    std::unique_ptr<MapiSession> LogOn(const std::string& profile, const char16_t* user,
                                       const char16_t* password, const char16_t* address) {
        Account account;
        account.user = user;
        account.password = password;
        account.address = address;
        account.providers = Providers::kStoreAndTransport;
        MakeMailboxProfile(profile, peer_.ImapPort(), account);
        std::unique_ptr<MapiSession> session;
        std::string error;
        EXPECT_EQ(MapiSession::Logon(host_, profile, 0, &session, &error), S_OK) << error;
        if (session == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(session->SpoolerLogon(&error), S_OK) << error;
        EXPECT_EQ(session->StartSpooler(), S_OK);
        return session;
    }

    std::unique_ptr<MapiSession> LogOnAlice(const std::string& profile) {
        return LogOn(profile, u"alice", u"alicepw", u"alice@localhost");
    }

    // Waits (bounded) until `subject` has left alice's Outbox.
    bool WaitOutboxLeft(const std::string& subject) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
        while (CountSubject(Folder(peer_, "alice", "Outbox"), subject) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // A request of the control port (a fault rule, a delivery, a deletion) answered "ok".
    bool ControlOk(const std::string& request) {
        return peer_.Control(request).find("\"ok\": true") != std::string::npos;
    }

    sorvan::testing::MailboxPeer peer_;
};

// The whole way once with the Outbox's contents table open and once without: the message leaves
// the Outbox for Sent Items (the open view shows it go), the server takes it once by reference to
// the stored copy, and bob's Inbox holds it.
TEST_F(TarnidSendTest, AMessageSubmittedInTheOutboxReachesBobAndSentItems) {
    for (const bool viewOpen : {false, true}) {
        SCOPED_TRACE(viewOpen ? "Outbox view open" : "no Outbox view");
        const std::string subject = viewOpen ? "Seen leaving" : "Sent unseen";
        std::unique_ptr<MapiSession> session = LogOnAlice(viewOpen ? "alice-view" : "alice-plain");
        ASSERT_NE(session, nullptr);
        Holder<IMAPIFolder> outbox;
        Holder<IMAPITable> view;
        if (viewOpen) {
            IMAPIFolder* opened = nullptr;
            ASSERT_EQ(OpenStoreFolder(session->Store(), PR_IPM_OUTBOX_ENTRYID, &opened), S_OK);
            outbox.reset(opened);
            LPMAPITABLE table = nullptr;
            ASSERT_EQ(outbox->GetContentsTable(0, &table), S_OK);
            view.reset(table);
            ASSERT_EQ(RowCount(view.get()), 0u);
        }
        const std::size_t before = Submissions(peer_).size();
        ASSERT_NO_FATAL_FAILURE(
            SendFromOutbox(session->Store(), {win32::Utf8ToUtf16(subject), {u"bob@localhost"}, {}}));
        EXPECT_TRUE(session->WaitSubmitted(1, kWaitMilliseconds));
        EXPECT_TRUE(WaitOutboxLeft(subject));

        const std::vector<Submission> submissions = Submissions(peer_);
        ASSERT_EQ(submissions.size(), before + 1);
        const Submission& taken = submissions.back();
        EXPECT_EQ(taken.form, "MESSAGE") << "the stored copy named";
        EXPECT_EQ(taken.sender, "alice@localhost");
        EXPECT_EQ(taken.recipients, 1);
        EXPECT_EQ(taken.subject, subject);
        EXPECT_EQ(taken.delivered, "bob");

        EXPECT_EQ(CountSubject(Folder(peer_, "alice", "Outbox"), subject), 0u);
        EXPECT_EQ(CountSubject(Folder(peer_, "alice", "Sent"), subject), 1u);
        EXPECT_EQ(CountSubject(Inbox(peer_, "bob", "bob secret"), subject), 1u);
        EXPECT_TRUE(session->Reports().empty());
        if (view != nullptr) {
            // The view follows the store's notifications; give it a bounded moment.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (RowCount(view.get()) != 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(RowCount(view.get()), 0u);
        }
        view.reset();
        outbox.reset();
        EXPECT_EQ(session->Logoff(), S_OK);
    }
    const SubmitLog log = ReadSubmitLog(peer_);
    EXPECT_EQ(log.all, 2);
    EXPECT_EQ(log.committed, 2);
}

// The text parts of the first message of a folder with that subject, as Python reads what the
// server keeps: "TYPE CHARSET ENCODING" and the decoded text; no encoded line passes 76 characters.
std::vector<std::pair<std::string, std::string>> Bodies(const sorvan::testing::MailboxPeer& peer,
                                                        const std::string& user, const std::string& folder,
                                                        const std::string& subject) {
    std::vector<std::pair<std::string, std::string>> bodies;
    for (const std::string& line :
         Ask("bodies " + peer.Directory() + " " + user + " " + folder + " " + Hex(subject))) {
        std::istringstream words(line);
        std::string kind, type, charset, encoding, longest, text;
        words >> kind >> type >> charset >> encoding >> longest >> text;
        if (kind != "body") {
            ADD_FAILURE() << line;
            continue;
        }
        EXPECT_LE(std::stoi(longest), 76) << type;
        bodies.emplace_back(type + " " + charset + " " + encoding,
                            text == "-" ? "" : sorvan::testing::PeerUnhex(text));
    }
    return bodies;
}

// Bodies as a client leaves them, sent through the provider library and the spooler: an HTML-only
// message gets its plain text derived, each part goes in the message's charset when that holds
// every character (an HTML body already in it byte for byte), else in UTF-8; bob's copy reads
// back to the texts written.
TEST_F(TarnidSendTest, BodiesReachBobInTheirCharsets) {
    struct Case {
        const char* subject;
        std::u16string body;
        std::string html;
        LONG codePage;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"HTML only",
         u"",
         "<p>Привет, 日本</p><p>zweite &amp; Zeile</p>",
         65001,
         {{"text/plain utf-8 quoted-printable", "\\r\\nПривет, 日本\\r\\nzweite & Zeile"},
          {"text/html utf-8 quoted-printable", "<p>Привет, 日本</p><p>zweite &amp; Zeile</p>"}}},
        {"Western both",
         u"Grüße, Jörg",
         "<p>Gr\xfc\xdf"
         "e, J\xf6rg</p>",
         1252,
         {{"text/plain windows-1252 quoted-printable", "Grüße, Jörg"},
          {"text/html windows-1252 quoted-printable", "<p>Grüße, Jörg</p>"}}},
        {"Western code page, Cyrillic text",
         u"Grüße, Дмитрий",
         "",
         1252,
         {{"text/plain utf-8 quoted-printable", "Grüße, Дмитрий"}}},
    };
    std::unique_ptr<MapiSession> session = LogOnAlice("alice-bodies");
    ASSERT_NE(session, nullptr);
    for (const Case& c : cases) {
        Outgoing outgoing{win32::Utf8ToUtf16(c.subject), {u"bob@localhost"}, {}};
        outgoing.body = c.body;
        outgoing.html = c.html;
        outgoing.codePage = c.codePage;
        ASSERT_NO_FATAL_FAILURE(SendFromOutbox(session->Store(), outgoing));
    }
    EXPECT_TRUE(session->WaitSubmitted(static_cast<ULONG>(cases.size()), kWaitMilliseconds));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_TRUE(WaitOutboxLeft(c.subject));
        std::vector<std::pair<std::string, std::string>> read = Bodies(peer_, "bob", "INBOX", c.subject);
        for (auto& [form, text] : read) {
            // Compared with line breaks written out.
            std::string shown;
            for (const char ch : text) {
                shown += ch == '\r'   ? std::string("\\r")
                         : ch == '\n' ? std::string("\\n")
                                      : std::string(1, ch);
            }
            text = shown;
        }
        EXPECT_EQ(read, c.expected);
    }
    EXPECT_EQ(session->Logoff(), S_OK);
}

// A blind copy recipient: the transport sends the MIME text itself (DATA), which names no Bcc,
// and both recipients get the message.
TEST_F(TarnidSendTest, ABccRecipientSendsTheTextWithoutItsBccField) {
    std::unique_ptr<MapiSession> session = LogOnAlice("alice-bcc");
    ASSERT_NE(session, nullptr);
    ASSERT_NO_FATAL_FAILURE(
        SendFromOutbox(session->Store(), {u"Blind copy", {u"bob@localhost"}, {u"carol@localhost"}}));
    EXPECT_TRUE(session->WaitSubmitted(1, kWaitMilliseconds));
    EXPECT_TRUE(WaitOutboxLeft("Blind copy"));
    const std::vector<Submission> submissions = Submissions(peer_);
    ASSERT_EQ(submissions.size(), 1u);
    EXPECT_EQ(submissions[0].form, "DATA");
    EXPECT_EQ(submissions[0].recipients, 2);
    EXPECT_EQ(submissions[0].bccFields, 0);
    EXPECT_EQ(submissions[0].delivered, "bob,carol");
    const std::vector<Kept> inbox = Inbox(peer_, "bob", "bob secret");
    ASSERT_EQ(CountSubject(inbox, "Blind copy"), 1u);
    EXPECT_EQ(inbox.back().bccFields, 0);
    EXPECT_EQ(CountSubject(Folder(peer_, "carol", "INBOX"), "Blind copy"), 1u);
    EXPECT_EQ(CountSubject(Folder(peer_, "alice", "Sent"), "Blind copy"), 1u);
    EXPECT_EQ(session->Logoff(), S_OK);
}

// The entry identifier of the message of bob's Inbox with `subject`, read on the store side.
std::vector<BYTE> InboxMessage(LPMDB store, const std::u16string& subject) {
    std::vector<BYTE> found;
    ULONG size = 0;
    LPENTRYID id = nullptr;
    char anyClass[] = "";
    if (FAILED(store->GetReceiveFolder(anyClass, 0, &size, &id, nullptr))) {
        return found;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT opened = store->OpenEntry(size, id, nullptr, 0, &type, &object);
    MAPIFreeBuffer(id);
    if (FAILED(opened)) {
        return found;
    }
    const Holder<IMAPIFolder> inbox(static_cast<IMAPIFolder*>(object));
    LPMAPITABLE table = nullptr;
    if (FAILED(inbox->GetContentsTable(0, &table))) {
        return found;
    }
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_SUBJECT_W}};
    LPSRowSet rows = nullptr;
    const HRESULT read = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
    table->Release();
    if (FAILED(read)) {
        return found;
    }
    for (ULONG k = 0; k < rows->cRows; ++k) {
        const SPropValue* row = rows->aRow[k].lpProps;
        if (row[0].ulPropTag == PR_ENTRYID && row[1].ulPropTag == PR_SUBJECT_W &&
            std::u16string(reinterpret_cast<const char16_t*>(row[1].Value.lpszW)) == subject) {
            found.assign(row[0].Value.bin.lpb, row[0].Value.bin.lpb + row[0].Value.bin.cb);
        }
    }
    FreeProws(rows);
    return found;
}

// Bob reads a message that asks for a read receipt: his store makes the receipt in his Outbox and
// submits it, his spooler sends it to alice, and the server marks his message "$MDNSent". Marked
// unread and read again, the message sends no second receipt.
TEST_F(TarnidSendTest, AReadReceiptGoesOutOnceAndMarksTheMessage) {
    // Alice stays logged on while Bob reads, as the receipt's addressee would.
    std::unique_ptr<MapiSession> alice = LogOnAlice("alice-receipt");
    ASSERT_NE(alice, nullptr);
    Outgoing outgoing{u"Tell me when read", {u"bob@localhost"}, {}};
    outgoing.readReceipt = true;
    ASSERT_NO_FATAL_FAILURE(SendFromOutbox(alice->Store(), outgoing));
    EXPECT_TRUE(alice->WaitSubmitted(1, kWaitMilliseconds));
    std::unique_ptr<MapiSession> bob = LogOn("bob-receipt", u"bob", u"bob secret", u"bob@localhost");
    ASSERT_NE(bob, nullptr);
    const std::vector<BYTE> entryId = InboxMessage(bob->Store(), u"Tell me when read");
    ASSERT_FALSE(entryId.empty());
    {
        // Released before the logoff: a client's object keeps its store alive.
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(bob->Store()->OpenEntry(static_cast<ULONG>(entryId.size()),
                                          reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId.data())),
                                          nullptr, MAPI_MODIFY, &type, &object),
                  S_OK);
        const Holder<IMessage> message(static_cast<IMessage*>(object));
        EXPECT_EQ(message->SetReadFlag(0), S_OK);
        EXPECT_TRUE(bob->WaitSubmitted(1, kWaitMilliseconds));
        constexpr ULONG kClearReadFlag = 0x00000004;  // CLEAR_READ_FLAG
        EXPECT_EQ(message->SetReadFlag(kClearReadFlag), S_OK);
        EXPECT_EQ(message->SetReadFlag(0), S_OK);
        ULONG submitted = 0;
        EXPECT_EQ(bob->SubmitQueued(&submitted), S_OK);
        EXPECT_EQ(submitted, 0u);
    }

    std::size_t receipts = 0;
    for (const Submission& each : Submissions(peer_)) {
        receipts += each.sender == "bob@localhost" ? 1 : 0;
    }
    EXPECT_EQ(receipts, 1u);
    EXPECT_EQ(CountSubject(Folder(peer_, "alice", "INBOX"), "Read: Tell me when read"), 1u);
    EXPECT_EQ(CountSubject(Folder(peer_, "bob", "Outbox"), "Read: Tell me when read"), 0u);
    const std::vector<Kept> inbox = Folder(peer_, "bob", "INBOX");
    ASSERT_EQ(CountSubject(inbox, "Tell me when read"), 1u);
    EXPECT_NE(inbox.front().flags.find("$MDNSent"), std::string::npos) << inbox.front().flags;
    EXPECT_TRUE(bob->Reports().empty());
    EXPECT_EQ(bob->Logoff(), S_OK);
    EXPECT_EQ(alice->Logoff(), S_OK);
}

// Bob marks every message of his Inbox read in one call (flags 0): each message that owes a read
// receipt (it asks for one, is unread and has none sent yet) sends it, once; one already read,
// one whose receipt went out earlier ("$MDNSent") and the many that ask for none send nothing,
// and all of them are read on the server afterwards.
TEST_F(TarnidSendTest, MarkingMessagesReadSendsTheReceiptsDueAndNoOthers) {
    // The text as a JSON string of the control request (its line ends escaped).
    const auto deliver = [&](const std::string& subject, bool receipt, const std::string& flags) {
        std::string mime = R"(From: alice@localhost\r\nTo: bob@localhost\r\nSubject: )" + subject + R"(\r\n)";
        if (receipt) {
            mime += R"(Disposition-Notification-To: alice@localhost\r\n)";
        }
        mime += R"(\r\nx\r\n)";
        return ControlOk(R"({"op": "deliver", "user": "bob", "mime": ")" + mime + R"(", "flags": ")" + flags +
                         R"("})");
    };
    ASSERT_TRUE(deliver("Owes one", true, ""));
    ASSERT_TRUE(deliver("Read already", true, R"(\\Seen)"));
    ASSERT_TRUE(deliver("Receipt sent", true, "$MDNSent"));
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(deliver("Plain " + std::to_string(k), false, ""));
    }
    ASSERT_TRUE(deliver("Owes one too", true, ""));

    std::unique_ptr<MapiSession> bob = LogOn("bob-marks", u"bob", u"bob secret", u"bob@localhost");
    ASSERT_NE(bob, nullptr);
    {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        char anyClass[] = "";
        ASSERT_EQ(bob->Store()->GetReceiveFolder(anyClass, 0, &size, &id, nullptr), S_OK);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        const HRESULT opened = bob->Store()->OpenEntry(size, id, nullptr, MAPI_MODIFY, &type, &object);
        MAPIFreeBuffer(id);
        ASSERT_EQ(opened, S_OK);
        const Holder<IMAPIFolder> inbox(static_cast<IMAPIFolder*>(object));
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(inbox->GetContentsTable(0, &table), S_OK);
        const Holder<IMAPITable> view(table);
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        // Read window after window to the end (a query of every row at once gets one window).
        std::vector<std::vector<BYTE>> entries;
        for (;;) {
            LPSRowSet rows = nullptr;
            ASSERT_EQ(table->QueryRows(21, 0, &rows), S_OK);
            const ULONG count = rows->cRows;
            for (ULONG k = 0; k < count; ++k) {
                const SBinary& id = rows->aRow[k].lpProps[0].Value.bin;
                entries.emplace_back(id.lpb, id.lpb + id.cb);
            }
            FreeProws(rows);
            if (count == 0) {
                break;
            }
        }
        std::vector<SBinary> ids;
        for (std::vector<BYTE>& entry : entries) {
            ids.push_back(SBinary{static_cast<ULONG>(entry.size()), entry.data()});
        }
        ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
        EXPECT_EQ(list.cValues, 24u);
        // The folder's unread count follows, the rows of this view being placeholders.
        const auto unread = [&] {
            SizedSPropTagArray<1> tags{1, {PR_CONTENT_UNREAD}};
            ULONG count = 0;
            LPSPropValue values = nullptr;
            LONG found = -1;
            if (inbox->GetProps(tags.AsTagArray(), 0, &count, &values) == S_OK &&
                values[0].ulPropTag == PR_CONTENT_UNREAD) {
                found = values[0].Value.l;
            }
            MAPIFreeBuffer(values);
            return found;
        };
        EXPECT_EQ(unread(), 23);
        EXPECT_EQ(inbox->SetReadFlags(&list, 0, nullptr, 0), S_OK);
        EXPECT_EQ(unread(), 0);
    }
    EXPECT_TRUE(bob->WaitSubmitted(2, kWaitMilliseconds));
    ULONG submitted = 0;
    EXPECT_EQ(bob->SubmitQueued(&submitted), S_OK);
    EXPECT_EQ(submitted, 0u);

    std::vector<std::string> receipts;
    for (const Submission& each : Submissions(peer_)) {
        if (each.sender == "bob@localhost") {
            receipts.push_back(each.subject);
        }
    }
    std::sort(receipts.begin(), receipts.end());
    EXPECT_EQ(receipts, (std::vector<std::string>{"Read: Owes one", "Read: Owes one too"}));
    const std::vector<Kept> inbox = Folder(peer_, "bob", "INBOX");
    ASSERT_EQ(inbox.size(), 24u);
    for (const Kept& row : inbox) {
        SCOPED_TRACE(row.subject);
        EXPECT_NE(row.flags.find("\\Seen"), std::string::npos) << row.flags;
        const bool marked = row.subject.starts_with("Owes one") || row.subject == "Receipt sent";
        EXPECT_EQ(row.flags.find("$MDNSent") != std::string::npos, marked) << row.flags;
    }
    EXPECT_TRUE(bob->Reports().empty());
    EXPECT_EQ(bob->Logoff(), S_OK);
}

// The server's faults at each step of a submission, one fresh session each, its passes made by
// hand (a flush, then a second for what the first left to retry): the server takes each message
// once at most and never reads a VYNSUBMIT after its commit, and the message is then in the Outbox
// or in Sent Items, never in both or neither. A submission whose fate is unknown (the text cut
// after its last byte went out, the reply lost after the commit) stays in the Outbox, reported.
TEST_F(TarnidSendTest, FaultsAtEachStepLeaveEveryMessageOnce) {
    enum class Ends { kSent, kOutbox };
    struct Case {
        const char* name;
        std::string rule;
        bool bcc;         // the DATA form, long enough to be cut in its text
        int submissions;  // what the server took
        Ends ends;
        bool reported;  // a failure report of the spooler
    };
    const Case cases[] = {
        {"no fault", "", false, 1, Ends::kSent, false},
        {"dropped at connect", R"({"op": "fault", "kind": "drop_request", "command": "VYNSETUSERAGENTINFO"})",
         false, 1, Ends::kSent, false},
        {"dropped at LOGIN", R"({"op": "fault", "kind": "drop_request", "command": "AUTHENTICATE"})", false,
         1, Ends::kSent, false},
        // The DATA form's first line waits for the continuation: cut there, nothing ran and the
        // transport sends it again on a new connection.
        {"command line cut",
         R"({"op": "fault", "kind": "drop_request", "command": "VYNSUBMIT", "after_bytes": 20})", true, 1,
         Ends::kSent, false},
        // The MESSAGE form goes out whole in one write: the client cannot know that it did not run.
        {"stored message's command cut",
         R"({"op": "fault", "kind": "drop_request", "command": "VYNSUBMIT", "after_bytes": 20})", false, 0,
         Ends::kOutbox, true},
        {"text cut", R"({"op": "fault", "kind": "drop_request", "command": "VYNSUBMIT", "after_bytes": 300})",
         true, 0, Ends::kOutbox, true},
        {"reply lost after the commit",
         R"({"op": "fault", "kind": "drop", "command": "VYNSUBMIT", "after_bytes": 0})", false, 1,
         Ends::kOutbox, true},
        // FinishedMsg's save begins with the flags' change: the pass's first UID STORE. The store
        // connects again and its save goes through.
        {"finishing save dropped", R"({"op": "fault", "kind": "drop_request", "command": "UID STORE"})",
         false, 1, Ends::kSent, false},
        {"finishing save's reply lost",
         R"({"op": "fault", "kind": "drop", "command": "UID STORE", "after_bytes": 0})", false, 1,
         Ends::kSent, false},
        // The move not made: FinishedMsg fails, is reported, and the next pass finishes it.
        {"move to Sent Items dropped", R"({"op": "fault", "kind": "drop_request", "command": "UID VYNCOPY"})",
         false, 1, Ends::kSent, true},
        // The move made and its reply lost: the store's own retry finds it done.
        {"move's reply lost",
         R"({"op": "fault", "kind": "drop", "command": "UID VYNCOPY", "after_bytes": 0})", false, 1,
         Ends::kSent, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Outbox empty as on a fresh server: a message an earlier case left queued there
        // would go out with this case's session. (One server for every case: starting one is
        // most of a case's time.)
        for (const Kept& left : Folder(peer_, "alice", "Outbox")) {
            ASSERT_TRUE(ControlOk(R"({"op": "delete", "user": "alice", "folder": "Outbox", "uid": )" +
                                  std::to_string(left.uid) + "}"));
        }
        ASSERT_TRUE(Folder(peer_, "alice", "Outbox").empty());
        const std::string subject = std::string("Fault ") + std::to_string(++round);
        Account account;
        account.address = u"alice@localhost";
        account.providers = Providers::kStoreAndTransport;
        const std::string profile = "fault-" + std::to_string(round);
        MakeMailboxProfile(profile, peer_.ImapPort(), account);
        std::unique_ptr<MapiSession> session;
        std::string error;
        ASSERT_EQ(MapiSession::Logon(host_, profile, 0, &session, &error), S_OK) << error;
        ASSERT_EQ(session->SpoolerLogon(&error), S_OK) << error;
        Outgoing outgoing{win32::Utf8ToUtf16(subject), {u"bob@localhost"}, {}};
        if (c.bcc) {
            outgoing.bcc.push_back(u"carol@localhost");
        }
        ASSERT_NO_FATAL_FAILURE(SendFromOutbox(session->Store(), outgoing));
        const int logBefore = ReadSubmitLog(peer_).all;
        ASSERT_TRUE(ControlOk(R"({"op": "clear_faults"})"));
        if (!c.rule.empty()) {
            ASSERT_TRUE(ControlOk(c.rule)) << c.rule;
        }
        ULONG submitted = 0;
        EXPECT_EQ(session->SubmitQueued(&submitted), S_OK);
        ASSERT_TRUE(ControlOk(R"({"op": "clear_faults"})"));
        EXPECT_EQ(session->SubmitQueued(&submitted), S_OK);

        std::size_t taken = 0;
        for (const Submission& each : Submissions(peer_)) {
            taken += each.subject == subject ? 1 : 0;
        }
        EXPECT_EQ(taken, static_cast<std::size_t>(c.submissions));
        const SubmitLog log = ReadSubmitLog(peer_, logBefore);
        EXPECT_EQ(log.committed, c.submissions);
        EXPECT_EQ(log.later, 0) << "a VYNSUBMIT after the commit";
        const std::size_t inOutbox = CountSubject(Folder(peer_, "alice", "Outbox"), subject);
        const std::size_t inSent = CountSubject(Folder(peer_, "alice", "Sent"), subject);
        EXPECT_EQ(inOutbox + inSent, 1u) << inOutbox << " in the Outbox, " << inSent << " in Sent Items";
        EXPECT_EQ(inSent, c.ends == Ends::kSent ? 1u : 0u);
        EXPECT_EQ(CountSubject(Inbox(peer_, "bob", "bob secret"), subject),
                  static_cast<std::size_t>(c.submissions));
        std::string reports;
        for (const MapiSession::Report& report : session->Reports()) {
            reports += std::to_string(static_cast<int>(report.kind)) + ":" +
                       std::to_string(static_cast<unsigned>(report.code)) + " ";
        }
        EXPECT_EQ(reports.empty(), !c.reported) << reports;
        EXPECT_EQ(session->Logoff(), S_OK);
    }
}

}  // namespace
}  // namespace sorvan
