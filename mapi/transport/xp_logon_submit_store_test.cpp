// A message saved in the server store and handed to the transport as the spooler does: opened
// from the store, locked, submitted, unlocked. The server already holds it, so the command
// names the stored copy and the server delivers that copy to the recipient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/codec/base64.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/transport/xp_logon.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

constexpr ULONG kResponsibility = 0x0E0F000B;
constexpr char16_t kAlice[] = u"alice@localhost";

class XPLogonSubmitStoreTest : public testing::RemoteStoreSuite<XPLogonSubmitStoreTest> {
protected:
    void SetUp() override {
        RemoteStoreSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The spooler's side of the store: the one that locks messages for the spooler.
        const ConnectionSettings settings = TlsSettings(&context_, kAuthLogin, u"alice", u"alicepw");
        context_.SetConnectionSettings(settings);
        testing::ServiceValues values(u"127.0.0.1", u"alice");
        values.Values()[kUserEmailAddress].ulPropTag = PR_USER_EMAIL_ADDRESS;
        values.Values()[kUserEmailAddress].Value.lpszW =
            reinterpret_cast<LPWSTR>(const_cast<char16_t*>(kAlice));
        IMsgStore* opened = nullptr;
        ASSERT_EQ(OpenRemoteStore(context_, settings, support_, values.Values(), true, &opened), S_OK);
        store_ = static_cast<CMsgStore*>(opened);
        transportSupport_ = host_.NewSupport(mapi::host::SupportKind::kTransport, "demo", kStoreProviderUid,
                                             MAPI_TRANSPORT_PROVIDER);
    }
    ~XPLogonSubmitStoreTest() override {
        if (transportSupport_ != nullptr) {
            transportSupport_->Release();
        }
    }

    struct Recipient {
        ULONG type = MAPI_TO;
        std::u16string name;
        std::u16string address;
        bool operator==(const Recipient&) const = default;
    };

    // A message saved in alice's Inbox with one SMTP recipient; its server entry identifier.
    std::string SavedMessage(const std::u16string& recipient) {
        return SavedMessage(std::vector<Recipient>{{MAPI_TO, u"Bob", recipient}});
    }

    // A message saved in alice's Inbox with these SMTP recipients; its server entry identifier.
    std::string SavedMessage(const std::vector<Recipient>& recipients) {
        StoreEntryId inboxId =
            store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), context_.SessionFolderId(12));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&inboxId), nullptr,
                                    MAPI_MODIFY, &type, &object),
                  S_OK);
        auto* inbox = static_cast<IMAPIFolder*>(object);
        LPMESSAGE message = nullptr;
        EXPECT_EQ(inbox->CreateMessage(nullptr, 0, &message), S_OK);
        inbox->Release();
        if (message == nullptr) {
            return {};
        }
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_SUBJECT_W;
        values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Stored and sent"));
        values[1].ulPropTag = PR_BODY_W;
        values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Sent from the store."));
        values[2].ulPropTag = PR_MESSAGE_FLAGS;
        values[2].Value.l = MSGFLAG_READ | MSGFLAG_UNSENT;
        EXPECT_EQ(message->SetProps(3, values, nullptr), S_OK);
        // The store may replace an entry's values: the list and the values are MAPI memory.
        LPADRLIST list = nullptr;
        EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(recipients.size())),
                                     reinterpret_cast<void**>(&list)),
                  S_OK);
        list->cEntries = 0;
        for (const Recipient& recipient : recipients) {
            SPropValue row[5] = {};
            row[0].ulPropTag = PR_RECIPIENT_TYPE;
            row[0].Value.l = static_cast<LONG>(recipient.type);
            row[1].ulPropTag = PR_DISPLAY_NAME_W;
            row[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(recipient.name.c_str()));
            row[2].ulPropTag = PR_EMAIL_ADDRESS_W;
            row[2].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(recipient.address.c_str()));
            row[3].ulPropTag = PR_ADDRTYPE_W;
            row[3].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"SMTP"));
            row[4].ulPropTag = kResponsibility;
            row[4].Value.b = FALSE;
            LPSPropValue copied = nullptr;
            EXPECT_EQ(MAPIAllocateBuffer(sizeof row, reinterpret_cast<void**>(&copied)), S_OK);
            for (ULONG k = 0; k < 5; ++k) {
                EXPECT_EQ(PropCopyMore(&copied[k], &row[k], MAPIAllocateMore, copied), S_OK);
            }
            list->aEntries[list->cEntries++] = {0, 5, copied};
        }
        EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, list), S_OK);
        FreePadrlist(list);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        LPSPropValue id = nullptr;
        std::string entryId;
        if (HrGetOneProp(message, PR_ENTRYID, &id) == S_OK) {
            entryId.assign(reinterpret_cast<const char*>(id->Value.bin.lpb), id->Value.bin.cb);
        }
        MAPIFreeBuffer(id);
        message->Release();
        return entryId;
    }

    // The message's recipients in table order.
    static std::vector<Recipient> Recipients(LPMESSAGE message) {
        std::vector<Recipient> recipients;
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(message->GetRecipientTable(MAPI_UNICODE, &table), S_OK);
        if (table == nullptr) {
            return recipients;
        }
        SizedSPropTagArray<3> columns{3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        table->Release();
        for (ULONG r = 0; rows != nullptr && r < rows->cRows; ++r) {
            const SPropValue* values = rows->aRow[r].lpProps;
            const auto text = [](const SPropValue& value) {
                return PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW != nullptr
                           ? std::u16string(reinterpret_cast<const char16_t*>(value.Value.lpszW))
                           : std::u16string(u"(none)");
            };
            recipients.push_back({PROP_TYPE(values[0].ulPropTag) == PT_LONG
                                      ? static_cast<ULONG>(values[0].Value.l) & 0x0FFFFFFFu
                                      : 0u,
                                  text(values[1]), text(values[2])});
        }
        FreeProws(rows);
        return recipients;
    }

    // Opens the message by its identifier.
    LPMESSAGE Open(const std::string& entryId) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(entryId.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())), nullptr,
                                    MAPI_MODIFY, &type, &object),
                  S_OK);
        return static_cast<LPMESSAGE>(static_cast<IMessage*>(static_cast<CMessage*>(object)));
    }

    CXPLogon* TransportLogon() {
        testing::ProfileServiceValues values;
        values.LocalAccount(peer_->ImapsPort(), true, kAlice);
        values.Text(kUserDisplayName, u"Alice");
        CXPLogon* logon = CXPLogon::Create(transportSupport_, values.Copy(), {}, &context_);
        if (logon != nullptr) {
            (void)logon->StatusWord().Initialize(0);
        }
        return logon;
    }

    // Locks `message` and hands it to `logon` as the spooler does, up to EndMessage; the
    // submission's reference.
    ULONG_PTR LockAndSubmit(CXPLogon* logon, LPMESSAGE message) {
        EXPECT_EQ(store_->SetLockState(message, MSG_LOCKED), S_OK);
        ULONG_PTR reference = 0;
        ULONG_PTR returned = 7;
        EXPECT_EQ(logon->SubmitMessage(0, message, &reference, &returned), S_OK);
        EXPECT_EQ(returned, 0u);
        ULONG endFlags = 1;
        EXPECT_EQ(logon->EndMessage(reference, &endFlags), S_OK);
        EXPECT_EQ(endFlags, 0u);
        return reference;
    }

    // PR_RESPONSIBILITY of the message's one recipient.
    static bool Responsible(LPMESSAGE message) {
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(message->GetRecipientTable(MAPI_UNICODE, &table), S_OK);
        if (table == nullptr) {
            return false;
        }
        SizedSPropTagArray<1> columns{1, {kResponsibility}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        table->Release();
        const bool taken = rows != nullptr && rows->cRows == 1 &&
                           rows->aRow[0].lpProps[0].ulPropTag == kResponsibility &&
                           rows->aRow[0].lpProps[0].Value.b != 0;
        FreeProws(rows);
        return taken;
    }

    mapi::host::CSupport* transportSupport_ = nullptr;
};

// The stored copy is the message delivered: it is made whole before the command goes out (the
// transport's sender, date and identifier saved with the mark of the submission, one upload),
// after the command the transport's save records what changed (the recipient taken, the mark
// gone) with the property-change form alone, and the copy keeps the text the recipient got, its
// Message-ID included.
TEST_F(XPLogonSubmitStoreTest, AStoredMessageIsSubmittedByReferenceAndReachesTheRecipient) {
    const std::string entryId = SavedMessage(u"bob@localhost");
    ASSERT_EQ(entryId.size(), kStoreEntryIdSize);
    StoreEntryId id{};
    std::memcpy(&id, entryId.data(), sizeof id);
    const std::size_t logBefore = CommandLog().size();

    CXPLogon* logon = TransportLogon();
    ASSERT_NE(logon, nullptr);
    LPMESSAGE message = Open(entryId);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(LockAndSubmit(logon, message), 1u);
    // The spooler's message shows the recipient taken.
    EXPECT_TRUE(Responsible(message));
    EXPECT_EQ(store_->SetLockState(message, MSG_UNLOCKED), S_OK);
    message->Release();
    logon->Release();

    // The submission's commands in their order: no upload (the in-doubt mark and the transport's
    // properties go as property changes, since the stored copy is what is sent), the command once,
    // after it property changes only.
    const std::string log = CommandLog().substr(logBefore);
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const char* name : {"VYNSAVE", "VYNSUBMIT", "VYNSETMSG"}) {
        const std::string text = std::string("\"command\": \"") + name + "\"";
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            found.emplace_back(at, name);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> order;
    std::string shown;
    for (const auto& [at, name] : found) {
        order.push_back(name);
        shown += name + " ";
    }
    const auto submit = std::find(order.begin(), order.end(), "VYNSUBMIT");
    ASSERT_NE(submit, order.end()) << shown;
    EXPECT_EQ(std::count(order.begin(), order.end(), "VYNSUBMIT"), 1) << shown;
    EXPECT_EQ(std::count(order.begin(), submit, "VYNSAVE"), 0) << shown;
    EXPECT_EQ(std::count(submit, order.end(), "VYNSAVE"), 0) << shown;
    EXPECT_GE(std::count(submit, order.end(), "VYNSETMSG"), 1) << shown;
    const std::string record = peer_->Control(R"({"op": "submissions"})");
    const std::string named = "\"message\": [" + std::to_string(id.owner) + ", " +
                              std::to_string(id.folderNumber) + ", " + std::to_string(id.objectNumber) + "]";
    EXPECT_NE(record.find(named), std::string::npos) << record;
    EXPECT_NE(record.find("\"delivered\": [\"bob\"]"), std::string::npos) << record;

    // The Message-ID bob got is the one of alice's copy as the store reads it back.
    const std::string key = "\"mime_b64\": \"";
    const std::size_t at = record.rfind(key);
    ASSERT_NE(at, std::string::npos) << record;
    const std::string encoded =
        record.substr(at + key.size(), record.find('"', at + key.size()) - at - key.size());
    std::string mime(encoded.size(), '\0');
    auto length = static_cast<std::int32_t>(mime.size());
    ASSERT_EQ(
        Base64Decode(encoded.data(), static_cast<std::int32_t>(encoded.size()), mime.data(), &length, false),
        0);
    mime.resize(static_cast<std::size_t>(length));
    const std::size_t field = mime.find("Message-ID: ");
    ASSERT_NE(field, std::string::npos) << mime;
    const std::string delivered = mime.substr(field + 12, mime.find("\r\n", field) - field - 12);
    store_->MessageCache().Reset();  // read from the server, not the instance the spooler had
    LPMESSAGE kept = Open(entryId);
    ASSERT_NE(kept, nullptr);
    LPSPropValue value = nullptr;
    ASSERT_EQ(HrGetOneProp(kept, PR_INTERNET_MESSAGE_ID_W, &value), S_OK);
    EXPECT_EQ(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value->Value.lpszW)), delivered);
    MAPIFreeBuffer(value);
    kept->Release();
}

// A thousand recipients, some with long names, names in other scripts and names with commas,
// come back from the server as they were set: after the save, and after the submission whose
// SaveChanges writes the recipients back.
TEST_F(XPLogonSubmitStoreTest, AThousandRecipientsComeBackAsTheyWereSet) {
    std::vector<Recipient> set;
    for (int i = 0; i < 1000; ++i) {
        const std::u16string number = win32::Utf8ToUtf16(std::to_string(i));
        const std::u16string name = i % 4 == 0   ? u"Grüße Ünal Ωmega " + number
                                    : i % 4 == 1 ? u"Long, Name " + number + u" " + std::u16string(70, u'n')
                                    : i % 4 == 2 ? u"R " + number
                                                 : u"日本語 " + number;
        set.push_back({i % 10 == 9 ? static_cast<ULONG>(MAPI_CC) : static_cast<ULONG>(MAPI_TO), name,
                       u"r" + number + u"@localhost"});
    }
    // The table lists the To rows, then the Cc rows, each in the order set.
    std::vector<Recipient> expected;
    for (const ULONG type : {static_cast<ULONG>(MAPI_TO), static_cast<ULONG>(MAPI_CC)}) {
        std::copy_if(set.begin(), set.end(), std::back_inserter(expected),
                     [type](const Recipient& r) { return r.type == type; });
    }
    const std::string entryId = SavedMessage(set);
    ASSERT_EQ(entryId.size(), kStoreEntryIdSize);
    {
        LPMESSAGE message = Open(entryId);
        ASSERT_NE(message, nullptr);
        const std::vector<Recipient> read = Recipients(message);
        message->Release();
        ASSERT_EQ(read.size(), expected.size());
        EXPECT_TRUE(read == expected);
    }

    CXPLogon* logon = TransportLogon();
    ASSERT_NE(logon, nullptr);
    LPMESSAGE message = Open(entryId);
    ASSERT_NE(message, nullptr);
    (void)LockAndSubmit(logon, message);
    EXPECT_EQ(store_->SetLockState(message, MSG_UNLOCKED), S_OK);
    message->Release();
    logon->Release();

    LPMESSAGE again = Open(entryId);
    ASSERT_NE(again, nullptr);
    const std::vector<Recipient> read = Recipients(again);
    again->Release();
    ASSERT_EQ(read.size(), expected.size());
    EXPECT_TRUE(read == expected);
}

}  // namespace
}  // namespace sorvan
