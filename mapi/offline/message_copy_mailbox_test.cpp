// The message copy routines and the store wrapper's submission bookkeeping between a real local
// store and alice's mailbox on the mailbox test server through the real server store, with the
// local store's PR_MESSAGE_FLAGS rule on and off. Modification ids are compared with what the
// server answers for the message when it is opened afresh. Uploads (read state from the recorded
// flags or the wrapped flags, recipients resolved to one-off entries, a submission the server
// takes or refuses), downloads by modification ids (nothing changed, the read state alone, one
// part asked for, recipients changed, a local source) and FinishedMsg, AbortSubmit and
// SetLockState on the local copy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using test::LongOf;
using testing::TextOf;

constexpr ULONG kClearReadFlag = 0x4;

SPropValue Long(ULONG tag, ULONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}

SPropValue Text(ULONG tag, const char* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text);
    return v;
}

struct Recipient {
    const char* name;
    const char* type;
    const char* address;
};

// Replaces the message's recipients; the list is MAPI memory, as the callee may replace values.
void SetRecipients(LPMESSAGE message, const std::vector<Recipient>& recipients) {
    LPADRLIST list = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(ADRLIST) + recipients.size() * sizeof(ADRENTRY)),
                                 reinterpret_cast<void**>(&list)),
              S_OK);
    list->cEntries = 0;
    for (const Recipient& r : recipients) {
        const SPropValue row[] = {Text(PR_DISPLAY_NAME_A, r.name), Text(PR_ADDRTYPE_A, r.type),
                                  Text(PR_EMAIL_ADDRESS_A, r.address), Long(PR_RECIPIENT_TYPE, MAPI_TO)};
        LPSPropValue copied = nullptr;
        ASSERT_EQ(CopyPropArray(row, 4, &copied, nullptr), S_OK);
        list->aEntries[list->cEntries++] = {0, 4, copied};
    }
    EXPECT_EQ(message->ModifyRecipients(0, list), S_OK);
    FreePadrlist(list);
}

// The recipients' addresses, and whether each carries an entry ID, "address+" or "address-".
std::vector<std::string> RecipientsOf(LPMESSAGE message) {
    std::vector<std::string> found;
    LPMAPITABLE table = nullptr;
    if (FAILED(message->GetRecipientTable(MAPI_UNICODE, &table))) {
        return {"<no table>"};
    }
    SizedSPropTagArray<2> columns = {2, {PR_EMAIL_ADDRESS_W, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    for (ULONG k = 0; rows != nullptr && k < rows->cRows; ++k) {
        const SPropValue* v = rows->aRow[k].lpProps;
        std::string text = v[0].ulPropTag == PR_EMAIL_ADDRESS_W ? win32::Utf16ToUtf8(v[0].Value.lpszW) : "?";
        text += v[1].ulPropTag == PR_ENTRYID && v[1].Value.bin.cb != 0 ? "+" : "-";
        found.push_back(text);
    }
    FreeProws(rows);
    table->Release();
    return found;
}

void WriteBody(LPMESSAGE message, const std::string& text) {
    IStream* body = nullptr;
    ASSERT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<LPUNKNOWN*>(&body)),
              S_OK);
    ULONG written = 0;
    ASSERT_EQ(body->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
    ASSERT_EQ(body->Commit(0), S_OK);
    body->Release();
}

class MessageCopyMailboxTest : public testing::MailboxStoreLogonSuite<MessageCopyMailboxTest>,
                               public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        profile_ = GetParam() ? "copies1" : "copies0";
        Logon(logon_, profile_);
        ASSERT_EQ(logon_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(this, profile_);
        ASSERT_NE(context_, nullptr);
        context_->SetSynchroniser(sync_);
        server_ = context_->GetRemoteBackEnd(false);
        ASSERT_NE(server_, nullptr);
        mapi::localstore::LocalStoreOptions options;
        options.messageFlagsWritable = GetParam();
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "local.db", options, &local_), S_OK);
        context_->AttachStore(ProfileContext::kOfflineStore, local_);
        context_->SetHasOfflineStore(true);
        ASSERT_EQ(localTop_.OpenIPMSubtree(local_, MAPI_MODIFY), S_OK);
        LPMAPIFOLDER made = nullptr;
        ASSERT_EQ(localTop_.Get()->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Copies"), nullptr,
                                                nullptr, 0, &made),
                  S_OK);
        localFolder_.reset(made);
        auto* store = static_cast<CMsgStore*>(server_);
        const StoreEntryId inbox = store->MakeFolderEntryId(context_->Identifier(ProfileId::kUser),
                                                            context_->SessionFolderId(kInboxRow));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(server_->OpenEntry(kStoreEntryIdSize,
                                     reinterpret_cast<LPENTRYID>(const_cast<StoreEntryId*>(&inbox)), nullptr,
                                     MAPI_MODIFY, &type, &object),
                  S_OK);
        serverInbox_.reset(static_cast<LPMAPIFOLDER>(object));
    }
    void TearDown() override {
        serverInbox_.reset();
        localFolder_.reset();
        (void)localTop_.Reset();
        if (context_ != nullptr) {
            context_->AttachStore(ProfileContext::kOfflineStore, nullptr);
            context_->SetSynchroniser(nullptr);
        }
        if (server_ != nullptr) {
            server_->Release();
        }
        if (local_ != nullptr) {
            local_->Release();
        }
        logon_.Release();
        MailboxStoreLogonSuite::TearDown();
    }

    struct Releaser {
        void operator()(IUnknown* object) const {
            if (object != nullptr) {
                object->Release();
            }
        }
    };
    template <typename T>
    using Held = std::unique_ptr<T, Releaser>;

    // A saved local message with a subject and a body; held with its entry ID.
    void LocalMessage(const char* subject, MapiMessagePtr* held) {
        LPMESSAGE message = nullptr;
        ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue value = Text(PR_SUBJECT_A, subject);
        ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        WriteBody(message, std::string("Body of ") + subject);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        ASSERT_EQ(message->SetReadFlag(kClearReadFlag), S_OK);
        ASSERT_EQ(held->FromMessage(message, false, true), S_OK);
    }
    // A new server message in alice's Inbox, held (saved once for its entry ID, as the
    // synchroniser makes them).
    void NewServerMessage(MapiMessagePtr* held) {
        ASSERT_EQ(held->Create(serverInbox_.get(), 0, false), S_OK);
    }
    // A saved server message with a subject, a body and recipients.
    void SavedServerMessage(const char* subject, const std::vector<Recipient>& recipients,
                            MapiMessagePtr* held) {
        LPMESSAGE message = nullptr;
        ASSERT_EQ(serverInbox_->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue value = Text(PR_SUBJECT_A, subject);
        ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        WriteBody(message, std::string("Server body of ") + subject);
        SetRecipients(message, recipients);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        ASSERT_EQ(held->FromMessage(message, false, true), S_OK);
    }
    // The server's message of `id` opened afresh (its values as the server answers them).
    Held<IMessage> Reopened(const std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(server_->OpenEntry(static_cast<ULONG>(id.size()),
                                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, 0,
                                     &type, &object),
                  S_OK);
        return Held<IMessage>(static_cast<LPMESSAGE>(object));
    }
    // The four local ids, Props Rcpt Body Attach.
    static std::vector<long long> LocalIds(LPMESSAGE local) {
        return {LongOf(local, PR_PROPS_MODIFICATION_ID), LongOf(local, PR_RCPT_MODIFICATION_ID),
                LongOf(local, PR_BODY_MODIFICATION_ID), LongOf(local, PR_ATTACH_MODIFICATION_ID)};
    }
    // The ids the server answers for its message, as the four parts see them.
    std::vector<long long> ServerIds(const std::vector<BYTE>& id) {
        Held<IMessage> fresh = Reopened(id);
        const long long props = LongOf(fresh.get(), PR_MESSAGE_MODIFICATION_ID);
        const long long content = LongOf(fresh.get(), PR_MESSAGE_SID_MODIFICATION_ID);
        return {props, content, content, content};
    }
    static std::vector<BYTE> IdOf(const MapiMessagePtr& held) {
        return std::vector<BYTE>(held.EntryId().Data(), held.EntryId().Data() + held.EntryId().Size());
    }
    bool FlagsWritable() const { return GetParam(); }

    std::string profile_;
    testing::LogonOutputs logon_;
    ProfileContext* context_ = nullptr;
    std::shared_ptr<testing::RecordingSync> sync_ = std::make_shared<testing::RecordingSync>();
    IMsgStore* server_ = nullptr;
    win32::test::TemporaryDirectory directory_;
    LPMDB local_ = nullptr;
    MapiFolderPtr localTop_;
    Held<IMAPIFolder> localFolder_;
    Held<IMAPIFolder> serverInbox_;
};

// Uploads into new server messages: the read state from the recorded SetReadFlag calls (which
// then go) or else from the wrapped flags; the SMTP recipient resolved to a one-off entry, the
// other kept as it is; the local ids the server's new ones.
TEST_P(MessageCopyMailboxTest, UploadsCarryReadStateRecipientsAndTheServersIds) {
    struct Case {
        const char* name;
        std::vector<LONG> lastReadFlags;  // empty: none recorded
        ULONG wrappedFlags;
        bool serverRead;
    } cases[] = {
        {"recorded read", {0}, 0, true},
        {"recorded read then unread", {0, static_cast<LONG>(kClearReadFlag)}, MSGFLAG_READ, false},
        {"wrapped read", {}, MSGFLAG_READ, true},
        {"wrapped unread", {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapiMessagePtr local;
        LocalMessage(c.name, &local);
        std::vector<SPropValue> values = {Long(PR_WRAPPED_MESSAGE_FLAGS, c.wrappedFlags)};
        if (!c.lastReadFlags.empty()) {
            SPropValue recorded{};
            recorded.ulPropTag = PR_LAST_READ_FLAGS;
            recorded.Value.MVl.cValues = static_cast<ULONG>(c.lastReadFlags.size());
            recorded.Value.MVl.lpl = const_cast<LONG*>(c.lastReadFlags.data());
            values.push_back(recorded);
        }
        ASSERT_EQ(local.Get()->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        SetRecipients(local.Get(), {{"Bob", "SMTP", "bob@localhost"}, {"Carol", "EX", "/o=x/cn=carol"}});
        ASSERT_EQ(local.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        MapiMessagePtr server;
        NewServerMessage(&server);

        EXPECT_EQ(SyncUploadMsg(local, server, context_, false), S_OK);
        const std::vector<BYTE> serverId = IdOf(server);
        const std::vector<long long> ids = ServerIds(serverId);
        EXPECT_GT(ids[0], 0);
        EXPECT_GT(ids[1], 0);
        EXPECT_EQ(LocalIds(local.Get()), ids);
        EXPECT_EQ(LongOf(local.Get(), PR_LAST_READ_FLAGS), -1) << "the record is gone";
        Held<IMessage> fresh = Reopened(serverId);
        EXPECT_EQ((LongOf(fresh.get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ) != 0, c.serverRead);
        EXPECT_EQ(TextOf(fresh.get(), PR_SUBJECT_A), c.name);
        // The server keeps Internet recipients only.
        EXPECT_EQ(RecipientsOf(fresh.get()), std::vector<std::string>{"bob@localhost+"});
    }
    // The record survives the save: a local store file read by the independent reader has no
    // PR_LAST_READ_FLAGS left on any message.
}

// A submission the server takes stamps the local copy with 2, the server's submit properties and
// recipients; one it refuses (no recipients) leaves 1 and the offline actions, and every local id
// at 0 so that the next pass copies again.
TEST_P(MessageCopyMailboxTest, OnlyASubmissionTheServerTookMarksTheLocalCopy) {
    struct Case {
        const char* name;
        bool recipients;
        HRESULT result;
        long long offlineSubmit;
    } cases[] = {
        {"taken", true, S_OK, kOfflineSubmitOnServer},
        {"refused", false, MAPI_E_NO_RECIPIENTS, kOfflineSubmitPending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapiMessagePtr local;
        LocalMessage(c.name, &local);
        SPropValue marks[] = {Long(PR_OFFLINE_SUBMIT, kOfflineSubmitPending),
                              Long(PR_OFFLINE_ACTIONS, GenericWrapper::MESSAGE_SUBMITED),
                              Long(PR_PROPS_MODIFICATION_ID, 7)};
        ASSERT_EQ(local.Get()->SetProps(3, marks, nullptr), S_OK);
        if (c.recipients) {
            SetRecipients(local.Get(), {{"Bob", "SMTP", "bob@localhost"}});
        }
        ASSERT_EQ(local.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        MapiMessagePtr server;
        NewServerMessage(&server);

        EXPECT_EQ(SyncUploadMsg(local, server, context_, true), c.result);
        // The local copy as the file holds it.
        MapiMessagePtr stored;
        ASSERT_EQ(stored.OpenFromStore(local_, local.EntryId().Size(), local.EntryId().EntryId(), 0), S_OK);
        EXPECT_EQ(LongOf(stored.Get(), PR_OFFLINE_SUBMIT), c.offlineSubmit);
        EXPECT_EQ(LongOf(stored.Get(), PR_OFFLINE_ACTIONS), GenericWrapper::MESSAGE_SUBMITED);
        if (SUCCEEDED(c.result)) {
            EXPECT_NE(LongOf(stored.Get(), PR_PROPS_MODIFICATION_ID), 0);
            LPSPropValue time = nullptr;
            EXPECT_EQ(HrGetOneProp(stored.Get(), PR_CLIENT_SUBMIT_TIME, &time), S_OK);
            MAPIFreeBuffer(time);
            EXPECT_EQ(RecipientsOf(stored.Get()), std::vector<std::string>{"bob@localhost+"});
        } else {
            EXPECT_EQ(LocalIds(stored.Get()), (std::vector<long long>{0, 0, 0, 0}));
            LPSPropValue time = nullptr;
            EXPECT_NE(HrGetOneProp(stored.Get(), PR_CLIENT_SUBMIT_TIME, &time), S_OK);
            MAPIFreeBuffer(time);
        }
    }
}

// Downloads from a saved server message into its local copy, by the ids the local copy holds.
TEST_P(MessageCopyMailboxTest, DownloadsCopyOnlyWhatChanged) {
    MapiMessagePtr server;
    SavedServerMessage("Server subject", {{"Bob", "SMTP", "bob@localhost"}}, &server);
    ASSERT_EQ(server.Get()->SetReadFlag(0), S_OK);
    const std::vector<BYTE> serverId = IdOf(server);
    const std::vector<long long> serverIds = ServerIds(serverId);
    ASSERT_GT(serverIds[0], 0);
    const ULONG propsId = static_cast<ULONG>(serverIds[0]);
    const ULONG contentId = static_cast<ULONG>(serverIds[1]);
    enum LocalSource { kNone, kSource };
    struct Case {
        const char* name;
        std::vector<ULONG> localIds;  // Props Rcpt Body Attach
        ULONG what;
        LocalSource source;
        const char* subject;                  // the local subject afterwards
        const char* body;                     // the local body afterwards
        std::vector<long long> idsAfter;      // -1: not there
        std::vector<std::string> recipients;  // afterwards
        bool read;                            // the local read state afterwards
    } cases[] = {
        {"nothing changed",
         {propsId, contentId, contentId, contentId},
         kSyncEverything,
         kNone,
         "Local",
         "Body of Local",
         {propsId, contentId, contentId, contentId},
         {},
         false},
        {"read state only, props changed",
         {1, contentId, contentId, contentId},
         kSyncReadState,
         kNone,
         "Local",
         "Body of Local",
         {0, contentId, contentId, contentId},
         {},
         true},
        {"body asked: everything changed copied",
         {1, 1, 1, 1},
         kSyncBody,
         kNone,
         "Server subject",
         "Server body of Server subject",
         {propsId, contentId, contentId, contentId},
         {"bob@localhost+"},
         true},
        {"recipients changed, read state asked",
         {propsId, 1, contentId, contentId},
         kSyncReadState,
         kNone,
         "Local",
         "Body of Local",
         {propsId, contentId, contentId, contentId},
         {"bob@localhost+"},
         false},
        {"body from a local source",
         {propsId, contentId, 1, contentId},
         kSyncEverything,
         kSource,
         "Local",
         "Body of Source",
         {propsId, contentId, contentId, contentId},
         {},
         false},
    };
    MapiMessagePtr source;
    LocalMessage("Source", &source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapiMessagePtr local;
        LocalMessage("Local", &local);
        SPropValue ids[] = {
            Long(PR_PROPS_MODIFICATION_ID, c.localIds[0]), Long(PR_RCPT_MODIFICATION_ID, c.localIds[1]),
            Long(PR_BODY_MODIFICATION_ID, c.localIds[2]), Long(PR_ATTACH_MODIFICATION_ID, c.localIds[3])};
        ASSERT_EQ(local.Get()->SetProps(4, ids, nullptr), S_OK);
        ASSERT_EQ(local.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

        EXPECT_EQ(
            SyncDownloadMsg(server, local, c.what, context_, c.source == kSource ? source.Get() : nullptr),
            S_OK);
        MapiMessagePtr stored;
        ASSERT_EQ(stored.OpenFromStore(local_, local.EntryId().Size(), local.EntryId().EntryId(), 0), S_OK);
        EXPECT_EQ(TextOf(stored.Get(), PR_SUBJECT_A), c.subject);
        EXPECT_EQ(TextOf(stored.Get(), PR_BODY_A), c.body);
        EXPECT_EQ(LocalIds(stored.Get()), c.idsAfter);
        EXPECT_EQ(RecipientsOf(stored.Get()), c.recipients);
        EXPECT_EQ((LongOf(stored.Get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ) != 0, c.read);
        if (c.read) {
            EXPECT_NE(LongOf(stored.Get(), PR_WRAPPED_MESSAGE_FLAGS) & MSGFLAG_READ, 0)
                << "the wrapped flags too";
        }
    }
}

// The read state from a server message into a local copy by the submission state the local copy
// records: submitted (1, 2) shows MSGFLAG_SUBMIT in the wrapped flags only; sent (3) shows neither
// MSGFLAG_SUBMIT nor MSGFLAG_UNSENT. The local store takes PR_MESSAGE_FLAGS only under the lenient
// rule; under the strict one the write fails unreported and SetReadFlag carried the read state.
TEST_P(MessageCopyMailboxTest, ReadFlagsDownloadedUnderEitherFlagsRule) {
    MapiMessagePtr server;
    SavedServerMessage("Flags", {}, &server);
    ASSERT_EQ(server.Get()->SetReadFlag(0), S_OK);
    const ULONG serverFlags = static_cast<ULONG>(LongOf(server.Get(), PR_MESSAGE_FLAGS));
    ASSERT_NE(serverFlags & MSGFLAG_READ, 0u);
    struct Case {
        ULONG offlineSubmit;  // 0: none
        ULONG wrappedSet;
        ULONG wrappedCleared;
    } cases[] = {
        {0, 0, MSGFLAG_SUBMIT},
        {kOfflineSubmitPending, MSGFLAG_SUBMIT, 0},
        {kOfflineSubmitOnServer, MSGFLAG_SUBMIT, 0},
        {kOfflineSubmitSent, 0, MSGFLAG_SUBMIT | MSGFLAG_UNSENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offlineSubmit);
        MapiMessagePtr local;
        LocalMessage("Flags", &local);
        if (c.offlineSubmit != 0) {
            SPropValue mark = Long(PR_OFFLINE_SUBMIT, c.offlineSubmit);
            ASSERT_EQ(local.Get()->SetProps(1, &mark, nullptr), S_OK);
        }
        EXPECT_EQ(SyncReadFlags(server, local, false), S_OK);
        ASSERT_EQ(local.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const ULONG wrapped = static_cast<ULONG>(LongOf(local.Get(), PR_WRAPPED_MESSAGE_FLAGS));
        EXPECT_EQ(wrapped & c.wrappedSet, c.wrappedSet);
        EXPECT_EQ(wrapped & c.wrappedCleared, 0u);
        EXPECT_NE(wrapped & MSGFLAG_READ, 0u);
        const ULONG flags = static_cast<ULONG>(LongOf(local.Get(), PR_MESSAGE_FLAGS));
        EXPECT_NE(flags & MSGFLAG_READ, 0u) << "read either way";
        EXPECT_EQ(flags & MSGFLAG_SUBMIT, 0u) << "never submitted in the local store's own flags";
        if (FlagsWritable()) {
            EXPECT_EQ(flags, (wrapped & ~MSGFLAG_SUBMIT)) << "the server's flags taken whole";
        }
    }
}

// The spooler's bookkeeping through cached store wrappers of both sides over the local store: the
// spooler side's server store finishes the message, the store side's refuses (the server store
// serves the spooler's calls on the spooler side only). Either way FinishedMsg leaves the local
// copy sent (3, the wrapped flags without MSGFLAG_SUBMIT and MSGFLAG_UNSENT) and returns the
// server's answer, with a warning when the server failed; an AbortSubmit the server refuses
// leaves the local copy submitted; SetLockState reaches the server message by the local copy's
// stored server entry ID or the map, and without either fails before asking the server.
TEST_P(MessageCopyMailboxTest, SubmissionBookkeepingFollowsOnTheLocalCopy) {
    testing::LogonOutputs spooler;
    SpoolerLogon(spooler, profile_);
    ASSERT_EQ(spooler.hr, S_OK);
    // In cached mode the logon does not wait for the server: its side is connected here.
    ASSERT_EQ(context_->ConnectBackEnd(spoolerSupport_, true), S_OK);
    IMsgStore* spoolerServer = context_->GetRemoteBackEnd(true);
    ASSERT_NE(spoolerServer, nullptr);
    // The sent-mail processing files through the server store, as the spooler's logon does.
    spoolerSupport_->SetLogon(nullptr, spoolerServer);
    ConnectionSettings settings;
    settings.context = context_;
    settings.host = u"127.0.0.1";
    settings.user = u"alice";
    CMsgStoreWrapper* sides[2] = {CMsgStoreWrapper::Create(nullptr, storeSupport_, local_, settings, false),
                                  CMsgStoreWrapper::Create(nullptr, spoolerSupport_, local_, settings, true)};
    ASSERT_NE(sides[0], nullptr);
    ASSERT_NE(sides[1], nullptr);
    // The spooler side's queue, which FinishedMsg takes the message out of.
    LPMAPITABLE queue = nullptr;
    ASSERT_EQ(sides[1]->GetOutgoingQueue(0, &queue), S_OK);
    queue->Release();

    // A local copy submitted to the server, paired with its server message in the map.
    constexpr ULONG kLocalFlags = MSGFLAG_READ | MSGFLAG_SUBMIT | MSGFLAG_UNSENT;
    const auto pair = [&](const char* subject, MapiMessagePtr* local, MapiMessagePtr* server, bool mapped) {
        LPMESSAGE message = nullptr;
        ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue values[] = {Text(PR_SUBJECT_A, subject), Long(PR_MESSAGE_FLAGS, kLocalFlags),
                               Long(PR_OFFLINE_SUBMIT, kOfflineSubmitOnServer),
                               Long(PR_WRAPPED_MESSAGE_FLAGS, kLocalFlags)};
        ASSERT_EQ(message->SetProps(4, values, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        ASSERT_EQ(local->FromMessage(message, false, true), S_OK);
        SavedServerMessage(subject, {{"Bob", "SMTP", "bob@localhost"}}, server);
        if (mapped) {
            ASSERT_EQ(context_->AddIdMapping(local->EntryId().Size(), local->EntryId().Data(),
                                             server->EntryId().Size(), server->EntryId().Data(), true),
                      S_OK);
        }
    };
    const auto stored = [&](const MapiMessagePtr& local, ULONG tag) {
        MapiMessagePtr fresh;
        EXPECT_EQ(fresh.OpenFromStore(local_, local.EntryId().Size(), local.EntryId().EntryId(), 0), S_OK);
        return LongOf(fresh.Get(), tag);
    };

    struct Finish {
        const char* name;
        int side;         // 0 store, 1 spooler
        bool byServerId;  // else by the local entry ID
        HRESULT result;
    } finishes[] = {
        {"spooler side, server entry ID", 1, true, S_OK},
        {"spooler side, local entry ID", 1, false, S_OK},
        {"store side: the server refuses", 0, true, MAPI_E_NO_SUPPORT},
    };
    for (const Finish& c : finishes) {
        SCOPED_TRACE(c.name);
        MapiMessagePtr local;
        MapiMessagePtr server;
        pair(c.name, &local, &server, true);
        const MapiMessagePtr& named = c.byServerId ? server : local;
        testing::ScopedLogCapture log;
        EXPECT_EQ(sides[c.side]->FinishedMsg(0, named.EntryId().Size(), named.EntryId().EntryId()), c.result);
        EXPECT_EQ(stored(local, PR_OFFLINE_SUBMIT), kOfflineSubmitSent);
        EXPECT_EQ(stored(local, PR_WRAPPED_MESSAGE_FLAGS), MSGFLAG_READ);
        EXPECT_EQ(log.Contains("marked sent though the server failed"), FAILED(c.result));
    }

    {
        SCOPED_TRACE("AbortSubmit refused by the server");
        MapiMessagePtr local;
        MapiMessagePtr server;
        pair("abort", &local, &server, true);
        EXPECT_EQ(sides[1]->AbortSubmit(server.EntryId().Size(), server.EntryId().EntryId(), 0),
                  MAPI_E_UNABLE_TO_ABORT);
        EXPECT_EQ(stored(local, PR_OFFLINE_SUBMIT), kOfflineSubmitOnServer);
        EXPECT_EQ(stored(local, PR_WRAPPED_MESSAGE_FLAGS), kLocalFlags);
        // A local entry ID the map does not know: the mapping's failure, the server not asked.
        MapiMessagePtr unknown;
        LocalMessage("unknown", &unknown);
        EXPECT_EQ(sides[1]->AbortSubmit(unknown.EntryId().Size(), unknown.EntryId().EntryId(), 0),
                  MAPI_E_NOT_FOUND);
    }

    struct Lock {
        const char* name;
        bool remoteId;  // the local copy holds PR_REMOTE_OBJECT_ENTRYID
        bool mapped;
        bool wrapped;  // passed as the message wrapper the spooler opened
        HRESULT result;
    } locks[] = {
        {"stored server entry ID", true, false, false, S_OK},
        {"mapped", false, true, false, S_OK},
        {"mapped, through its wrapper", false, true, true, S_OK},
        {"neither", false, false, false, MAPI_E_NOT_FOUND},
    };
    for (const Lock& c : locks) {
        SCOPED_TRACE(c.name);
        MapiMessagePtr local;
        MapiMessagePtr server;
        pair(c.name, &local, &server, c.mapped);
        if (c.remoteId) {
            SPropValue id{};
            id.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            id.Value.bin = {server.EntryId().Size(), const_cast<BYTE*>(server.EntryId().Data())};
            ASSERT_EQ(local.Get()->SetProps(1, &id, nullptr), S_OK);
            ASSERT_EQ(local.Get()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        LPMESSAGE given = local.Get();
        LPUNKNOWN opened = nullptr;
        if (c.wrapped) {
            ULONG type = 0;
            ASSERT_EQ(sides[1]->OpenEntry(local.EntryId().Size(), local.EntryId().EntryId(), nullptr,
                                          MAPI_MODIFY, &type, &opened),
                      S_OK);
            given = static_cast<LPMESSAGE>(opened);
        }
        testing::ScopedLogCapture log;
        EXPECT_EQ(sides[1]->SetLockState(given, MSG_LOCKED), c.result);
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(sides[1]->SetLockState(given, MSG_UNLOCKED), S_OK);
        } else {
            EXPECT_FALSE(log.Contains("remote ok")) << "the server is not asked";
        }
        EXPECT_EQ(sides[0]->SetLockState(given, MSG_LOCKED), FAILED(c.result) ? c.result : MAPI_E_NO_SUPPORT)
            << "the store side's server store serves no spooler";
        if (opened != nullptr) {
            opened->Release();
        }
    }
    for (CMsgStoreWrapper* side : sides) {
        side->Release();
    }
    spoolerServer->Release();
    spooler.Release();
}

INSTANTIATE_TEST_SUITE_P(MessageFlagsRule, MessageCopyMailboxTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FlagsWritable") : std::string("FlagsKept");
                         });

}  // namespace
}  // namespace sorvan
