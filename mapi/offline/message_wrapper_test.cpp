// The message wrapper over messages of a real local store, opened through a cached store wrapper,
// with the local store's PR_MESSAGE_FLAGS rule on and off (the parameter: whether the flags stay
// settable after the first save): the kinds of message with the access they get online and
// offline and what their saves record and signal; the property guards; the save's edge cases (the
// wrapped flags, a read-only sticky note on the main thread and another, an embedded message's
// root marked once, the category list, a new message in another user's folder offline); the
// frame of the slots; and the mends (a folder entry ID of any length, the bounded climb to the
// root message, ReleaseOffline letting go of its own reference only, flags changed while a save
// runs).
#include "mapi/offline/message_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/client_script.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/prop_data.h"
#include "platform/ui/message_box.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using Method = testing::RecordingSync::Method;
using testing::RecordingSync;
using testing::ScopedLogCapture;

constexpr std::uint32_t kUser = 7;
constexpr std::uint32_t kOtherUser = 9;
constexpr std::uint32_t kSessionKey = 0x5EED;
constexpr ULONG kSharedFolderAccess = MAPI_ACCESS_READ;

std::vector<BYTE> ServerId(std::uint32_t owner, std::uint32_t number) {
    std::vector<BYTE> id(kStoreEntryIdSize);
    MakeFolderEntryId(owner, number, id.data());
    return id;
}

using testing::BinaryOf;

// A PT_LONG value, or -1 when it cannot be read.
long long LongOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    long long read = -1;
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        read = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return read;
}

using testing::TextOf;

// The tags of the offline-change record.
std::vector<ULONG> ModifiedTags(LPMAPIPROP object) {
    LPSPropValue value = nullptr;
    std::vector<ULONG> tags;
    if (object != nullptr && HrGetOneProp(object, PR_OFFLINE_MODIFIED_PROPERTIES, &value) == S_OK) {
        for (ULONG i = 0; i < value->Value.MVl.cValues; ++i) {
            tags.push_back(static_cast<ULONG>(value->Value.MVl.lpl[i]));
        }
    }
    MAPIFreeBuffer(value);
    return tags;
}

bool Holds(const std::vector<ULONG>& tags, ULONG tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

SPropValue Binary(ULONG tag, const std::vector<BYTE>& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin.cb = static_cast<ULONG>(bytes.size());
    v.Value.bin.lpb = const_cast<BYTE*>(bytes.data());
    return v;
}

class MessageWrapperTest : public test::CachedWrapperFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        storeOptions_.messageFlagsWritable = GetParam();
        CachedWrapperFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        sync_->sessionKey = kSessionKey;
        context_.SetSynchroniser(sync_);
        context_.SetIdentifier(ProfileId::kUser, kUser);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "standin.db", {}, &standIn_), S_OK);
        // The Inbox is the user's own (its server copy is the user's, rights never cached); Shared
        // is another user's folder whose rights the synchroniser read in this session.
        inboxId_ = BinaryOf(inbox_, PR_ENTRYID);
        const std::vector<BYTE> inboxRemote = ServerId(kUser, 11);
        std::vector<SPropValue> inboxValues{Binary(PR_REMOTE_OBJECT_ENTRYID, inboxRemote)};
        ASSERT_EQ(inbox_->SetProps(1, inboxValues.data(), nullptr), S_OK);
        ASSERT_EQ(inbox_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        std::vector<BYTE> subtree = SubtreeId();
        LPMAPIFOLDER top = OpenFolder(subtree);
        ASSERT_NE(top, nullptr);
        ASSERT_EQ(
            top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Shared")),
                              nullptr, nullptr, MAPI_UNICODE, &shared_),
            S_OK);
        top->Release();
        const std::vector<BYTE> sharedRemote = ServerId(kOtherUser, 12);
        std::vector<SPropValue> sharedValues{Binary(PR_REMOTE_OBJECT_ENTRYID, sharedRemote),
                                             Long(PR_REMOTE_OBJECT_ACCESS, kSharedFolderAccess),
                                             Long(PR_PROP_SYNC_KEY, kSessionKey)};
        ASSERT_EQ(shared_->SetProps(3, sharedValues.data(), nullptr), S_OK);
        ASSERT_EQ(shared_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        sharedId_ = BinaryOf(shared_, PR_ENTRYID);
    }
    void TearDown() override {
        CMessageWrapper::SetFrameObserver(nullptr);
        Thread::SetMainThreadIdForTesting(0);
        if (shared_ != nullptr) {
            shared_->Release();
        }
        context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
        if (standIn_ != nullptr) {
            standIn_->Release();
        }
        context_.SetSynchroniser(nullptr);
        CachedWrapperFixture::TearDown();
    }
    std::vector<BYTE> SubtreeId() { return BinaryOf(local_, PR_IPM_SUBTREE_ENTRYID); }
    // The store side's server store: the stand-in (online) or none (offline).
    void Online(bool online) {
        context_.AttachStore(ProfileContext::kStoreSideServerStore, online ? standIn_ : nullptr);
    }
    // A message saved into `folder` (the local store's own) with these values; its entry ID.
    static std::vector<BYTE> SaveIn(LPMAPIFOLDER folder, std::vector<SPropValue> values, ULONG flags = 0) {
        LPMESSAGE message = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, flags, &message), S_OK);
        if (message == nullptr) {
            return {};
        }
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        std::vector<BYTE> id = BinaryOf(message, PR_ENTRYID);
        message->Release();
        return id;
    }
    // The object of `id` opened through `store` for writing.
    template <typename T = IMessage>
    static T* OpenIn(IMsgStore* store, const std::vector<BYTE>& id, ULONG flags = MAPI_MODIFY) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags,
                                   &type, &object),
                  S_OK);
        return static_cast<T*>(object);
    }
    LPMESSAGE OpenWrapped(const std::vector<BYTE>& id) { return OpenIn(wrapper_, id); }
    LPMESSAGE OpenLocal(const std::vector<BYTE>& id) { return OpenIn(local_, id); }
    static CMessageWrapper* AsWrapper(IUnknown* object) { return test::WrapperOf<CMessageWrapper>(object); }
    // A top-level message holding one embedded message (class IPM.Note, with these values); the
    // root's entry ID.
    std::vector<BYTE> SaveWithEmbedded(LPMAPIFOLDER folder, std::vector<SPropValue> embeddedValues) {
        LPMESSAGE root = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &root), S_OK);
        LPATTACH attach = nullptr;
        ULONG number = 0;
        EXPECT_EQ(root->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        SPropValue method = Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
        EXPECT_EQ(attach->SetProps(1, &method, nullptr), S_OK);
        LPMESSAGE inner = nullptr;
        EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                       reinterpret_cast<LPUNKNOWN*>(&inner)),
                  S_OK);
        embeddedValues.push_back(Text(PR_MESSAGE_CLASS_A, "IPM.Note"));
        EXPECT_EQ(inner->SetProps(static_cast<ULONG>(embeddedValues.size()), embeddedValues.data(), nullptr),
                  S_OK);
        EXPECT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(root->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        std::vector<BYTE> id = BinaryOf(root, PR_ENTRYID);
        inner->Release();
        attach->Release();
        root->Release();
        return id;
    }
    // The embedded message of the root's first attachment, as the attachment wrapper will hand it
    // out: a message wrapper without a known folder.
    CMessageWrapper* OpenEmbedded(const std::vector<BYTE>& rootId) {
        LPMESSAGE root = OpenLocal(rootId);
        LPATTACH attach = nullptr;
        EXPECT_EQ(root->OpenAttach(0, nullptr, MAPI_MODIFY, &attach), S_OK);
        LPMESSAGE inner = nullptr;
        EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY,
                                       reinterpret_cast<LPUNKNOWN*>(&inner)),
                  S_OK);
        attach->Release();
        root->Release();
        return inner != nullptr ? CMessageWrapper::Create(inner, wrapper_) : nullptr;
    }
    std::vector<RecordingSync::Call> ChangeCalls() {
        std::vector<RecordingSync::Call> calls;
        for (const auto& call : sync_->Calls()) {
            if (call.method == Method::kOfflineObjChanged || call.method == Method::kCheckOfflineHierarchy) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
    LPMDB standIn_ = nullptr;
    LPMAPIFOLDER shared_ = nullptr;
    std::vector<BYTE> inboxId_;
    std::vector<BYTE> sharedId_;
};

// ---- The kinds

enum class Saved {
    kRecorded,          // the subject in the change record, SyncObjectModified with the folder
    kSignalledOnly,     // nothing recorded, SyncObjectModified with the folder
    kRecordedNoFolder,  // recorded, SyncObjectModified without the folder
    kNothing,           // saved locally; nothing recorded or signalled
    kRootFullSync,      // the root message gains MESSAGE_FULL_SYNC; the message itself records nothing
    kRefused,           // the save is refused (a read-only sticky note off the main thread)
};

struct KindCase {
    const char* name;
    MessageKind kind;
    // Access offline owned, offline shared, online owned, online shared.
    ULONG access[4];
    bool readOnlySticky[4];
    bool noRemoteSync;
    Saved saved[4];  // a subject set and saved, in the four situations
};

// Every kind in every situation: its access, its NoRemoteSync, and what a save of a changed
// subject records and signals. A message without MAPI_ACCESS_MODIFY is refused the change and its
// save records nothing.
TEST_P(MessageWrapperTest, EveryKindGetsItsAccessAndItsSaveRecordsWhatItsKindSays) {
    constexpr Saved R = Saved::kRecorded;
    constexpr Saved N = Saved::kNothing;
    const KindCase cases[] = {
        {"ordinary", MessageKind::kOrdinary, {7, 2, 7, 2}, {}, false, {R, N, R, N}},
        {"associated", MessageKind::kAssociated, {7, 7, 7, 7}, {}, true, {N, N, N, N}},
        {"category list",
         MessageKind::kCategoryList,
         {7, 7, 7, 7},
         {},
         false,
         {Saved::kRecordedNoFolder, Saved::kRecordedNoFolder, Saved::kRecordedNoFolder,
          Saved::kRecordedNoFolder}},
        {"sticky note",
         MessageKind::kStickyNote,
         {7, 3, 7, 3},
         {false, true, false, true},
         false,
         {R, Saved::kRefused, R, Saved::kRefused}},
        {"embedded",
         MessageKind::kEmbedded,
         {7, 2, 7, 2},
         {},
         false,
         {Saved::kRootFullSync, N, Saved::kRootFullSync, N}},
        {"submitted remotely",
         MessageKind::kSubmittedRemotely,
         {7, 2, 7, 2},
         {},
         true,
         {Saved::kSignalledOnly, N, Saved::kSignalledOnly, N}},
    };
    // Saves run off the main thread here.
    Thread::SetMainThreadIdForTesting(Thread::CurrentId() + 1);
    for (const KindCase& c : cases) {
        for (int situation = 0; situation < 4; ++situation) {
            const bool online = situation >= 2;
            const bool owned = situation % 2 == 0;
            SCOPED_TRACE(std::string(c.name) + (online ? " online" : " offline") +
                         (owned ? " owned" : " shared"));
            Online(online);
            LPMAPIFOLDER folder = owned ? inbox_ : shared_;
            std::vector<SPropValue> values{Text(PR_SUBJECT_A, "before")};
            const std::vector<BYTE> remote = ServerId(owned ? kUser : kOtherUser, 100 + situation);
            if (!owned) {
                values.push_back(Binary(PR_REMOTE_OBJECT_ENTRYID, remote));
            }
            ULONG createFlags = 0;
            switch (c.kind) {
                case MessageKind::kAssociated:
                    values.push_back(Text(PR_MESSAGE_CLASS_A, "IPM.Configuration.Other"));
                    createFlags = MAPI_ASSOCIATED;
                    break;
                case MessageKind::kCategoryList:
                    values.push_back(Text(PR_MESSAGE_CLASS_A, kCategoryListClass));
                    createFlags = MAPI_ASSOCIATED;
                    break;
                case MessageKind::kStickyNote:
                    values.push_back(Text(PR_MESSAGE_CLASS_A, kStickyNoteClass));
                    break;
                case MessageKind::kSubmittedRemotely:
                    values.push_back(Long(PR_OFFLINE_SUBMIT, 2));
                    break;
                default:
                    values.push_back(Text(PR_MESSAGE_CLASS_A, "IPM.Note"));
                    break;
            }
            std::vector<BYTE> id;
            std::vector<BYTE> rootId;
            LPMESSAGE message = nullptr;
            if (c.kind == MessageKind::kEmbedded) {
                rootId = SaveWithEmbedded(folder, values);
                CMessageWrapper* embedded = OpenEmbedded(rootId);
                ASSERT_NE(embedded, nullptr);
                message = embedded;
                EXPECT_EQ(embedded->FolderEntryId(), owned ? inboxId_ : sharedId_) << "the root's folder";
                EXPECT_NE(embedded->Root(), nullptr);
            } else {
                id = SaveIn(folder, values, createFlags);
                message = OpenWrapped(id);
            }
            CMessageWrapper* wrapped = AsWrapper(message);
            ASSERT_NE(wrapped, nullptr);
            EXPECT_EQ(wrapped->Kind(), c.kind);
            EXPECT_EQ(wrapped->AllowedAccess(), c.access[situation]);
            EXPECT_EQ(wrapped->IsReadOnlyStickyNote(), c.readOnlySticky[situation]);
            EXPECT_EQ(wrapped->NoRemoteSync(), c.noRemoteSync);

            sync_->Clear();
            SPropValue subject = Text(PR_SUBJECT_A, "after");
            const HRESULT set = message->SetProps(1, &subject, nullptr);
            const bool modify = (c.access[situation] & MAPI_ACCESS_MODIFY) != 0;
            EXPECT_EQ(set, modify ? S_OK : MAPI_E_NO_ACCESS);
            const HRESULT saved = message->SaveChanges(KEEP_OPEN_READWRITE);
            const Saved expected = c.saved[situation];
            EXPECT_EQ(saved, expected == Saved::kRefused ? MAPI_E_NO_ACCESS : S_OK);
            const std::vector<RecordingSync::Call> calls = ChangeCalls();
            if (c.kind == MessageKind::kEmbedded) {
                message->Release();
                LPMESSAGE root = OpenLocal(rootId);
                const long long actions = LongOf(root, PR_OFFLINE_ACTIONS);
                EXPECT_EQ(actions >= 0 && (actions & GenericWrapper::MESSAGE_FULL_SYNC) != 0,
                          expected == Saved::kRootFullSync);
                EXPECT_TRUE(ModifiedTags(root).empty());
                root->Release();
                continue;
            }
            message->Release();
            LPMESSAGE stored = OpenLocal(id);
            const std::vector<ULONG> tags = ModifiedTags(stored);
            const bool recorded = expected == Saved::kRecorded || expected == Saved::kRecordedNoFolder;
            EXPECT_EQ(Holds(tags, PR_SUBJECT_A), recorded);
            EXPECT_EQ(TextOf(stored, PR_SUBJECT_A),
                      modify && expected != Saved::kRefused ? "after" : "before");
            stored->Release();
            const bool signalled = expected == Saved::kRecorded || expected == Saved::kSignalledOnly ||
                                   expected == Saved::kRecordedNoFolder;
            // The release signals SyncObjectClosed after the save's own signal.
            ASSERT_GE(calls.size(), signalled ? 1u : 0u);
            if (signalled) {
                EXPECT_EQ(calls[0].kind, OfflineChange::kModified);
                EXPECT_EQ(calls[0].entryId, id);
                EXPECT_EQ(calls[0].withFolder, expected != Saved::kRecordedNoFolder);
                if (calls[0].withFolder) {
                    EXPECT_EQ(calls[0].folderEntryId, owned ? inboxId_ : sharedId_);
                }
            } else {
                EXPECT_TRUE(calls.empty() || calls[0].kind != OfflineChange::kModified);
            }
        }
    }
}

// ---- Property access

TEST_P(MessageWrapperTest, PropertyGuardsKeepPrivateTagsAndReadOnlyMessagesAsTheyWere) {
    const std::vector<BYTE> own = SaveIn(inbox_, {Text(PR_SUBJECT_A, "own")});
    const std::vector<BYTE> other = SaveIn(
        shared_, {Text(PR_SUBJECT_A, "other"), Binary(PR_REMOTE_OBJECT_ENTRYID, ServerId(kOtherUser, 5)),
                  Long(PR_ITEM_TMPFLAGS, 1)});
    LPMESSAGE message = OpenWrapped(own);
    ASSERT_NE(message, nullptr);

    // The store wrapper asked alone; among others the tag goes to the local message.
    const std::int32_t before = wrapper_->ReferenceCount();
    SizedSPropTagArray<1> alone{1, {PR_MSGSTORE_WRAPPER}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ASSERT_EQ(message->GetProps(alone.AsTagArray(), 0, &count, &values), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(CMsgStoreWrapper::AdoptWrapperValue(static_cast<ULONGLONG>(values[0].Value.li.QuadPart)),
              wrapper_);
    EXPECT_EQ(wrapper_->ReferenceCount(), before + 1) << "a reference for the reader";
    wrapper_->Release();
    MAPIFreeBuffer(values);
    SizedSPropTagArray<2> mixed{2, {PR_MSGSTORE_WRAPPER, PR_SUBJECT_A}};
    EXPECT_EQ(message->GetProps(mixed.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(values[0].ulPropTag), PT_ERROR);
    MAPIFreeBuffer(values);

    // Only private tags: nothing reaches the message, nothing is recorded.
    SPropValue privateOnly[2] = {Long(PR_OFFLINE_SUBMIT, 1), Long(PR_PROP_SYNC_KEY, 3)};
    EXPECT_EQ(message->SetProps(2, privateOnly, nullptr), S_OK);
    EXPECT_EQ(LongOf(message, PR_OFFLINE_SUBMIT), -1);
    // DeleteProps passes private tags.
    SPropValue stamp = Long(PR_PROP_SYNC_KEY, 3);
    ASSERT_EQ(AsWrapper(message)->Offline()->SetProps(1, &stamp, nullptr), S_OK);
    SizedSPropTagArray<1> key{1, {PR_PROP_SYNC_KEY}};
    EXPECT_EQ(message->DeleteProps(key.AsTagArray(), nullptr), S_OK);
    EXPECT_EQ(LongOf(AsWrapper(message)->Offline(), PR_PROP_SYNC_KEY), -1);
    // PR_MESSAGE_FLAGS reads as the wrapped flags.
    SPropValue wrappedFlags = Long(PR_WRAPPED_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_SUBMIT);
    ASSERT_EQ(AsWrapper(message)->Offline()->SetProps(1, &wrappedFlags, nullptr), S_OK);
    EXPECT_EQ(LongOf(message, PR_MESSAGE_FLAGS), MSGFLAG_READ | MSGFLAG_SUBMIT);
    // The store's identity properties are refused as streams, modifiable or not.
    LPUNKNOWN stream = nullptr;
    EXPECT_EQ(message->OpenProperty(PR_STORE_ENTRYID, &IID_IStream, 0, 0, &stream), MAPI_E_NO_SUPPORT);
    message->Release();

    // Another user's message offline: read-only but for PR_ITEM_TMPFLAGS.
    LPMESSAGE readOnly = OpenWrapped(other);
    ASSERT_EQ(AsWrapper(readOnly)->AllowedAccess(), MAPI_ACCESS_READ);
    SPropValue tmp = Long(PR_ITEM_TMPFLAGS, 4);
    EXPECT_EQ(readOnly->SetProps(1, &tmp, nullptr), S_OK);
    SPropValue both[2] = {Text(PR_SUBJECT_A, "changed"), Long(PR_ITEM_TMPFLAGS, 5)};
    EXPECT_EQ(readOnly->SetProps(2, both, nullptr), MAPI_E_NO_ACCESS) << "without a problem array";
    EXPECT_EQ(LongOf(readOnly, PR_ITEM_TMPFLAGS), 4);
    LPSPropProblemArray problems = nullptr;
    EXPECT_EQ(readOnly->SetProps(2, both, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_SUBJECT_A);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NO_ACCESS);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(LongOf(readOnly, PR_ITEM_TMPFLAGS), 5);
    EXPECT_EQ(TextOf(readOnly, PR_SUBJECT_A), "other");
    SizedSPropTagArray<1> subject{1, {PR_SUBJECT_A}};
    EXPECT_EQ(readOnly->DeleteProps(subject.AsTagArray(), nullptr), MAPI_E_NO_ACCESS);
    EXPECT_EQ(readOnly->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, &stream), MAPI_E_NO_ACCESS);
    EXPECT_TRUE(AsWrapper(readOnly)->Offline() != nullptr && ModifiedTags(readOnly).empty());
    readOnly->Release();
}

// Copies into other open wrapped messages of the local store: CopyTo never carries the private
// tags and marks an existing destination changed from outside (its next save asks for a full
// sync); CopyProps of private tags alone into an existing one copies nothing, into a new one it
// copies what was asked; a read-only destination is refused. A move needs the right to change the
// source in both methods (CopyTo too); a plain copy from a read-only message is allowed.
TEST_P(MessageWrapperTest, CopiesIntoOpenWrappersKeepThePrivateTagsOutAndMovesNeedTheModifyRight) {
    const std::vector<BYTE> sourceId =
        SaveIn(inbox_, {Text(PR_SUBJECT_A, "source"), Long(PR_PROP_SYNC_KEY, 3),
                        Binary(PR_REMOTE_OBJECT_ENTRYID, ServerId(kUser, 12))});
    const std::vector<BYTE> targetId = SaveIn(inbox_, {Text(PR_SUBJECT_A, "target")});
    const std::vector<BYTE> otherId = SaveIn(
        shared_, {Text(PR_SUBJECT_A, "other"), Binary(PR_REMOTE_OBJECT_ENTRYID, ServerId(kOtherUser, 6))});
    LPMESSAGE source = OpenWrapped(sourceId);
    LPMESSAGE target = OpenWrapped(targetId);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    ASSERT_FALSE(AsWrapper(target)->ExternalModified());

    ASSERT_EQ(source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, target, 0, nullptr), S_OK);
    LPMESSAGE targetLocal = AsWrapper(target)->Offline();
    EXPECT_EQ(TextOf(targetLocal, PR_SUBJECT_A), "source");
    EXPECT_EQ(LongOf(targetLocal, PR_PROP_SYNC_KEY), -1);
    EXPECT_TRUE(BinaryOf(targetLocal, PR_REMOTE_OBJECT_ENTRYID).empty());
    EXPECT_TRUE(AsWrapper(target)->ExternalModified());

    SizedSPropTagArray<1> privateOnly{1, {PR_PROP_SYNC_KEY}};
    EXPECT_EQ(source->CopyProps(privateOnly.AsTagArray(), 0, nullptr, &IID_IMessage, target, 0, nullptr),
              S_OK);
    EXPECT_EQ(LongOf(targetLocal, PR_PROP_SYNC_KEY), -1);

    LPMAPIFOLDER inbox = OpenIn<IMAPIFolder>(wrapper_, inboxId_);
    LPMESSAGE fresh = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &fresh), S_OK);
    ASSERT_TRUE(AsWrapper(fresh)->IsNewMessage());
    SizedSPropTagArray<2> withPrivate{2, {PR_PROP_SYNC_KEY, PR_SUBJECT_A}};
    EXPECT_EQ(source->CopyProps(withPrivate.AsTagArray(), 0, nullptr, &IID_IMessage, fresh, 0, nullptr),
              S_OK);
    EXPECT_EQ(LongOf(AsWrapper(fresh)->Offline(), PR_PROP_SYNC_KEY), 3)
        << "a new message takes the list as asked";
    EXPECT_FALSE(AsWrapper(fresh)->ExternalModified());

    LPMESSAGE readOnly = OpenWrapped(otherId);
    ASSERT_EQ(AsWrapper(readOnly)->AllowedAccess(), MAPI_ACCESS_READ);
    EXPECT_EQ(source->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, readOnly, 0, nullptr),
              MAPI_E_NO_ACCESS);
    EXPECT_EQ(TextOf(readOnly, PR_SUBJECT_A), "other");
    EXPECT_EQ(readOnly->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, fresh, MAPI_MOVE, nullptr),
              MAPI_E_NO_ACCESS);
    SizedSPropTagArray<1> subject{1, {PR_SUBJECT_A}};
    EXPECT_EQ(readOnly->CopyProps(subject.AsTagArray(), 0, nullptr, &IID_IMessage, fresh, MAPI_MOVE, nullptr),
              MAPI_E_NO_ACCESS);
    EXPECT_EQ(TextOf(AsWrapper(fresh)->Offline(), PR_SUBJECT_A), "source");
    EXPECT_EQ(readOnly->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, fresh, 0, nullptr), S_OK);
    EXPECT_EQ(TextOf(AsWrapper(fresh)->Offline(), PR_SUBJECT_A), "other");

    readOnly->Release();
    fresh->Release();
    inbox->Release();
    target->Release();
    source->Release();
}

// The client may delete the private properties, the change record's own among them; the record
// the wrapper holds outlives the deletion and is saved again, also when the deletion is repeated
// after a save (no new tag then marks the record changed).
TEST_P(MessageWrapperTest, DeletingTheChangeRecordsPropertiesKeepsTheRecord) {
    const std::vector<BYTE> id = SaveIn(inbox_, {Text(PR_SUBJECT_A, "recorded")});
    LPMESSAGE local = OpenLocal(id);
    SPropValue earlier[2] = {{}, Long(PR_OFFLINE_ACTIONS, GenericWrapper::MESSAGE_READ_FLAGS_SYNC)};
    LONG subjectTag = static_cast<LONG>(PR_SUBJECT_A);
    earlier[0].ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
    earlier[0].Value.MVl = {1, &subjectTag};
    ASSERT_EQ(local->SetProps(2, earlier, nullptr), S_OK);
    ASSERT_EQ(local->SaveChanges(0), S_OK);
    local->Release();

    LPMESSAGE message = OpenWrapped(id);
    ASSERT_NE(message, nullptr);
    SizedSPropTagArray<2> records{2, {PR_OFFLINE_MODIFIED_PROPERTIES, PR_OFFLINE_ACTIONS}};
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(message->DeleteProps(records.AsTagArray(), nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        LPMESSAGE saved = OpenLocal(id);
        const std::vector<ULONG> tags = ModifiedTags(saved);
        EXPECT_TRUE(Holds(tags, PR_SUBJECT_A)) << "the earlier change";
        EXPECT_TRUE(Holds(tags, PR_OFFLINE_MODIFIED_PROPERTIES)) << "the deletion itself";
        const long long actions = LongOf(saved, PR_OFFLINE_ACTIONS);
        EXPECT_TRUE(actions >= 0 && (actions & GenericWrapper::MESSAGE_READ_FLAGS_SYNC) != 0) << actions;
        saved->Release();
    }
    message->Release();
}

// PR_MESSAGE_FLAGS set through the wrapper on a saved message: where the local store keeps the
// flags to SetReadFlag, the change is reported as a problem and the wrapped flags keep the old
// value; where it takes them, the saved wrapped flags follow.
TEST_P(MessageWrapperTest, TheWrappedFlagsFollowWhatTheLocalStoreKept) {
    const std::vector<BYTE> id =
        SaveIn(inbox_, {Text(PR_SUBJECT_A, "flags"), Long(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT)});
    LPMESSAGE message = OpenWrapped(id);
    SPropValue flags = Long(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT | MSGFLAG_READ);
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(message->SetProps(1, &flags, &problems), S_OK);
    EXPECT_EQ(problems != nullptr && problems->cProblem == 1, !GetParam());
    MAPIFreeBuffer(problems);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    message->Release();
    LPMESSAGE stored = OpenLocal(id);
    const ULONG expected = GetParam() ? (MSGFLAG_UNSENT | MSGFLAG_READ) : MSGFLAG_UNSENT;
    EXPECT_EQ(LongOf(stored, PR_MESSAGE_FLAGS) & 0xFF, expected);
    EXPECT_EQ(LongOf(stored, PR_WRAPPED_MESSAGE_FLAGS) & 0xFF, expected);
    stored->Release();

    // The submit bits from PR_OFFLINE_SUBMIT.
    struct SubmitCase {
        long long submit;  // -1: absent
        ULONG flags;
    } cases[] = {{-1, MSGFLAG_UNSENT},
                 {0, MSGFLAG_UNSENT},
                 {1, MSGFLAG_UNSENT | MSGFLAG_SUBMIT},
                 {2, MSGFLAG_UNSENT | MSGFLAG_SUBMIT},
                 {3, 0},
                 {4, MSGFLAG_UNSENT}};
    for (const SubmitCase& c : cases) {
        SCOPED_TRACE(c.submit);
        std::vector<SPropValue> values{Long(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT)};
        if (c.submit >= 0) {
            values.push_back(Long(PR_OFFLINE_SUBMIT, static_cast<ULONG>(c.submit)));
        }
        LPMESSAGE submitted = OpenWrapped(SaveIn(inbox_, values));
        ASSERT_EQ(AsWrapper(submitted)->UpdateWrappedFlags(false), S_OK);
        EXPECT_EQ(LongOf(AsWrapper(submitted)->Offline(), PR_WRAPPED_MESSAGE_FLAGS) & 0xFF, c.flags);
        submitted->Release();
    }
}

// ---- Saving

// A read-only sticky note keeps none of its changes: on the main thread the save succeeds (a body
// change shows the box with its text), on another it is refused; the file is never written.
TEST_P(MessageWrapperTest, AReadOnlyStickyNoteKeepsNoChangeOnTheMainThreadOrAnother) {
    const std::vector<BYTE> id =
        SaveIn(shared_, {Text(PR_SUBJECT_A, "note"), Text(PR_MESSAGE_CLASS_A, kStickyNoteClass),
                         Binary(PR_REMOTE_OBJECT_ENTRYID, ServerId(kOtherUser, 40))});
    std::vector<std::u16string> boxes;
    const ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& box) {
        boxes.push_back(box.text);
        return IDOK;
    });
    struct Case {
        const char* name;
        bool mainThread;
        ULONG tag;
        HRESULT result;
        bool box;
    } cases[] = {{"subject on the main thread", true, PR_SUBJECT_A, S_OK, false},
                 {"body on the main thread", true, PR_BODY_A, S_OK, true},
                 {"body on another thread", false, PR_BODY_A, MAPI_E_NO_ACCESS, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        Thread::SetMainThreadIdForTesting(c.mainThread ? Thread::CurrentId() : Thread::CurrentId() + 1);
        LPMESSAGE message = OpenWrapped(id);
        ASSERT_TRUE(AsWrapper(message)->IsReadOnlyStickyNote());
        SPropValue change = Text(c.tag, "changed");
        ASSERT_EQ(message->SetProps(1, &change, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), c.result);
        EXPECT_FALSE(AsWrapper(message)->HasUnsavedModProps()) << "the record was emptied";
        message->Release();
        ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(win32::Utf16ToUtf8(boxes[0]), LoadLanguageString(15041));
        }
        LPMESSAGE stored = OpenLocal(id);
        EXPECT_EQ(TextOf(stored, PR_SUBJECT_A), "note");
        EXPECT_EQ(TextOf(stored, PR_BODY_A), "");
        EXPECT_TRUE(ModifiedTags(stored).empty());
        stored->Release();
    }
    ui::SetMessageBoxPolicy(previous);
}

// An embedded message's saves mark its root message for a full sync once, and leave the
// embedded message without a change record.
TEST_P(MessageWrapperTest, AnEmbeddedMessageMarksItsRootOnce) {
    const std::vector<BYTE> rootId = SaveWithEmbedded(inbox_, {Text(PR_SUBJECT_A, "inner")});
    CMessageWrapper* embedded = OpenEmbedded(rootId);
    ASSERT_NE(embedded, nullptr);
    EXPECT_EQ(embedded->Kind(), MessageKind::kEmbedded);
    EXPECT_FALSE(embedded->IsStickyNote());
    EXPECT_EQ(embedded->FolderEntryId(), inboxId_);
    ScopedLogCapture log;
    for (const char* subject : {"one", "two"}) {
        SPropValue change = Text(PR_SUBJECT_A, subject);
        ASSERT_EQ(embedded->SetProps(1, &change, nullptr), S_OK);
        ASSERT_EQ(embedded->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_TRUE(ModifiedTags(embedded->Offline()).empty());
        EXPECT_FALSE(embedded->HasUnsavedModProps());
    }
    int marked = 0;
    for (const auto& line : log.Lines()) {
        marked += line.text.find("MESSAGE_FULL_SYNC flag set for root") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(marked, 1);
    embedded->Release();
    LPMESSAGE root = OpenLocal(rootId);
    EXPECT_EQ(LongOf(root, PR_OFFLINE_ACTIONS), static_cast<long long>(GenericWrapper::MESSAGE_FULL_SYNC));
    root->Release();
}

// New messages through the folder wrapper: an ordinary one is signalled created with its folder
// and gets its submit time; a new associated message of the category-list class becomes the
// special message and asks for a hierarchy check instead.
TEST_P(MessageWrapperTest, NewMessagesAreSignalledAtTheirFirstSave) {
    LPMAPIFOLDER inbox = OpenIn<IMAPIFolder>(wrapper_, inboxId_);
    ASSERT_NE(inbox, nullptr);
    LPMESSAGE message = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &message), S_OK);
    CMessageWrapper* wrapped = AsWrapper(message);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_TRUE(wrapped->IsNewMessage());
    SPropValue subject = Text(PR_SUBJECT_A, "new");
    ASSERT_EQ(message->SetProps(1, &subject, nullptr), S_OK);
    sync_->Clear();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_FALSE(wrapped->IsNewMessage());
    EXPECT_TRUE(wrapped->WasNewMessage());
    const std::vector<BYTE> id = BinaryOf(message, PR_ENTRYID);
    ASSERT_EQ(ChangeCalls().size(), 1u);
    EXPECT_EQ(ChangeCalls()[0].kind, OfflineChange::kCreated);
    EXPECT_EQ(ChangeCalls()[0].entryId, id);
    EXPECT_EQ(ChangeCalls()[0].folderEntryId, inboxId_);
    message->Release();
    LPMESSAGE stored = OpenLocal(id);
    EXPECT_TRUE(Holds(ModifiedTags(stored), PR_SUBJECT_A));
    LPSPropValue time = nullptr;
    EXPECT_EQ(HrGetOneProp(stored, PR_CLIENT_SUBMIT_TIME, &time), S_OK);
    MAPIFreeBuffer(time);
    stored->Release();

    ASSERT_EQ(inbox->CreateMessage(nullptr, MAPI_ASSOCIATED, &message), S_OK);
    SPropValue cls = Text(PR_MESSAGE_CLASS_A, kCategoryListClass);
    ASSERT_EQ(message->SetProps(1, &cls, nullptr), S_OK);
    sync_->Clear();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_TRUE(AsWrapper(message)->IsSpecialMessage());
    const auto calls = ChangeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, Method::kCheckOfflineHierarchy);
    EXPECT_EQ(calls[0].entryId, BinaryOf(local_, PR_STORE_ENTRYID));
    message->Release();
    inbox->Release();
}

// A new message in another user's folder is saved only online when it is sent as somebody
// (address type SMTP); any other sender saves as it is.
TEST_P(MessageWrapperTest, ANewSharedMessageSentAsSomebodyIsRefusedOffline) {
    Online(false);
    struct Case {
        const char* type;
        HRESULT result;
    } cases[] = {{"SMTP", MAPI_E_NO_ACCESS}, {"smtp", MAPI_E_NO_ACCESS}, {"EX", S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // As the folder wrapper makes it for a folder of another user.
        LPMESSAGE created = nullptr;
        ASSERT_EQ(shared_->CreateMessage(nullptr, 0, &created), S_OK);
        CMessageWrapper* message = CMessageWrapper::Create(
            created, wrapper_, static_cast<ULONG>(sharedId_.size()), sharedId_.data(), true, false);
        ASSERT_NE(message, nullptr);
        SPropValue sender[2] = {Text(0x0064001E, c.type), Text(0x0065001E, "ann@example.org")};
        ASSERT_EQ(message->SetProps(2, sender, nullptr), S_OK);
        sync_->Clear();
        ScopedLogCapture log;
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), c.result);
        if (FAILED(c.result)) {
            EXPECT_TRUE(ChangeCalls().empty());
            EXPECT_TRUE(message->IsNewMessage());
            bool said = false;
            for (const auto& line : log.Lines()) {
                said = said ||
                       line.text.find("reject saving shared message in offline mode") != std::string::npos;
            }
            EXPECT_TRUE(said);
        } else {
            EXPECT_EQ(TextOf(message, 0x0065001E), "ann@example.org") << "unchanged";
            EXPECT_EQ(TextOf(message, 0x0042001F), "");
        }
        message->Release();
    }
}

// What a client does to write a new message (testing/client_script.h): a folder opened,
// CreateMessage, SetProps, CreateAttach with its data written through a stream, the body written
// through a stream, SaveChanges. The attachment and the streams come back wrapped; the file then
// holds the content with the records from one commit, and the synchroniser is told of a new
// message in that folder.
TEST_P(MessageWrapperTest, AClientScriptLeavesContentAndRecordsFromOneCommit) {
    LPMAPIFOLDER inbox = OpenIn<IMAPIFolder>(wrapper_, inboxId_);
    ASSERT_NE(inbox, nullptr);
    const testing::ClientScript script{"Script", "notes.txt", "attached", "Body text"};
    const std::vector<BYTE> id = testing::RunClientScript(inbox, script, [&] { sync_->Clear(); });
    inbox->Release();
    ASSERT_FALSE(id.empty());

    const auto calls = ChangeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].kind, OfflineChange::kCreated);
    EXPECT_EQ(calls[0].entryId, id);
    EXPECT_TRUE(calls[0].withFolder);
    EXPECT_EQ(calls[0].folderEntryId, inboxId_);
    testing::ExpectScriptInFile(directory_ / "local.db", id, script);
}

// ---- The frame

TEST_P(MessageWrapperTest, EverySlotRunsInItsFrame) {
    struct Seen {
        bool called = false;
        bool access = false;
        bool locked = false;
    };
    static Seen seen[CMessageWrapper::kSlotCount];
    static ProfileContext* context = nullptr;
    for (Seen& s : seen) {
        s = Seen{};
    }
    context = &context_;
    CMessageWrapper::SetFrameObserver([](CMessageWrapper::Slot slot, CMessageWrapper* wrapper) {
        Seen& s = seen[slot];
        s.called = true;
        s.access = wrapper->AccessReaders() > 0;
        bool taken = false;
        std::thread probe([&] {
            taken = context->SyncAccessLock().try_lock();
            if (taken) {
                context->SyncAccessLock().unlock();
            }
        });
        probe.join();
        s.locked = !taken;
    });
    LPMESSAGE message = OpenWrapped(SaveIn(inbox_, {Text(PR_SUBJECT_A, "frame")}));
    ULONG count = 0;
    LPSPropValue values = nullptr;
    SizedSPropTagArray<1> tags{1, {PR_SUBJECT_A}};
    ASSERT_EQ(message->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
    MAPIFreeBuffer(values);
    LPSPropTagArray list = nullptr;
    ASSERT_EQ(message->GetPropList(0, &list), S_OK);
    MAPIFreeBuffer(list);
    SPropValue subject = Text(PR_SUBJECT_A, "framed");
    ASSERT_EQ(message->SetProps(1, &subject, nullptr), S_OK);
    ASSERT_EQ(message->DeleteProps(tags.AsTagArray(), nullptr), S_OK);
    LPUNKNOWN stream = nullptr;
    ASSERT_EQ(message->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &stream), S_OK);
    stream->Release();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    MemoryStream dump(1 << 16);
    AsWrapper(message)->Dump(dump);
    for (const auto slot :
         {CMessageWrapper::kGetProps, CMessageWrapper::kGetPropList, CMessageWrapper::kSetProps,
          CMessageWrapper::kDeleteProps, CMessageWrapper::kOpenProperty, CMessageWrapper::kSaveChanges,
          CMessageWrapper::kDump}) {
        const CMessageWrapper::SlotFrame& frame = CMessageWrapper::FrameOf(slot);
        SCOPED_TRACE(frame.name);
        EXPECT_TRUE(seen[slot].called);
        EXPECT_EQ(seen[slot].access, frame.access);
        EXPECT_EQ(seen[slot].locked, frame.lock);
    }
    // The store's identity refused before any frame.
    seen[CMessageWrapper::kOpenProperty] = Seen{};
    EXPECT_EQ(message->OpenProperty(PR_MDB_PROVIDER, &IID_IStream, 0, 0, &stream), MAPI_E_NO_SUPPORT);
    EXPECT_FALSE(seen[CMessageWrapper::kOpenProperty].called);
    CMessageWrapper::SetFrameObserver(nullptr);
    message->Release();
}

// ---- Mends

// A folder entry ID longer than the 64 bytes a fixed field would hold is kept whole.
TEST_P(MessageWrapperTest, AFolderEntryIdOfAnyLengthIsKeptWhole) {
    const std::vector<BYTE> id = SaveIn(inbox_, {Text(PR_SUBJECT_A, "long")});
    std::vector<BYTE> folder(300);
    for (std::size_t i = 0; i < folder.size(); ++i) {
        folder[i] = static_cast<BYTE>(i * 7);
    }
    CMessageWrapper* wrapped = CMessageWrapper::Create(
        OpenLocal(id), wrapper_, static_cast<ULONG>(folder.size()), folder.data(), false, true);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->FolderEntryId(), folder);
    EXPECT_EQ(wrapped->Fleid(), HashEntryId(static_cast<ULONG>(folder.size()), folder.data()));
    wrapped->Release();
}

// Messages whose parents point at each other (a damaged file): the climb to the root message
// stops after its limit and answers none.
TEST_P(MessageWrapperTest, TheClimbToTheRootMessageEndsInADamagedStore) {
    const std::vector<BYTE> first = SaveIn(inbox_, {Text(PR_SUBJECT_A, "first")});
    const std::vector<BYTE> second = SaveIn(inbox_, {Text(PR_SUBJECT_A, "second")});
    const auto node = [](const std::vector<BYTE>& id) {
        std::uint32_t n = 0;
        std::memcpy(&n, id.data() + id.size() - 4, 4);
        return n;
    };
    const std::string command = "/usr/bin/python3 -c \"import sqlite3; db = sqlite3.connect('" +
                                (directory_ / "local.db") +
                                "'); db.execute('UPDATE nodes SET parent = " + std::to_string(node(second)) +
                                " WHERE node = " + std::to_string(node(first)) +
                                "'); db.execute('UPDATE nodes SET parent = " + std::to_string(node(first)) +
                                " WHERE node = " + std::to_string(node(second)) + "'); db.commit()\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    LPMESSAGE message = OpenLocal(first);
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(BinaryOf(message, PR_PARENT_ENTRYID), second) << "the damage is seen";
    ScopedLogCapture log;
    std::vector<BYTE> folder{1, 2, 3};
    EXPECT_EQ(CMessageWrapper::FindRootMessage(local_, message, &folder), nullptr);
    EXPECT_TRUE(folder.empty());
    bool logged = false;
    for (const auto& line : log.Lines()) {
        logged = logged || line.text.find("no folder within 32 parents") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    message->Release();
}

// ReleaseOffline lets go of the wrapper's own reference only: another holder of the local message
// keeps using it, and the wrapper answers MAPI_E_INVALID_OBJECT from then on.
TEST_P(MessageWrapperTest, ReleaseOfflineLetsGoOfItsOwnReferenceOnly) {
    const std::vector<BYTE> id = SaveIn(inbox_, {Text(PR_SUBJECT_A, "held")});
    LPMESSAGE local = OpenLocal(id);
    local->AddRef();  // the holder's own
    CMessageWrapper* wrapped = CMessageWrapper::Create(local, wrapper_, static_cast<ULONG>(inboxId_.size()),
                                                       inboxId_.data(), false, true);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->ReleaseOffline(), S_OK);
    EXPECT_TRUE(wrapped->Detached());
    EXPECT_EQ(wrapped->Offline(), nullptr);
    EXPECT_EQ(TextOf(local, PR_SUBJECT_A), "held") << "the holder's reference stands";
    SizedSPropTagArray<1> tags{1, {PR_SUBJECT_A}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(wrapped->GetProps(tags.AsTagArray(), 0, &count, &values), MAPI_E_INVALID_OBJECT);
    SPropValue subject = Text(PR_SUBJECT_A, "gone");
    EXPECT_EQ(wrapped->SetProps(1, &subject, nullptr), MAPI_E_INVALID_OBJECT);
    EXPECT_EQ(wrapped->SaveChanges(0), MAPI_E_INVALID_OBJECT);
    wrapped->Release();
    EXPECT_EQ(local->Release(), 0u) << "the wrapper released its own reference once";
}

// The context switches the open wrappers online and offline while another thread saves through
// one: the access and the kind's flags change without a race.
TEST_P(MessageWrapperTest, SwitchingOnlineWhileASaveRunsIsRaceFree) {
    LPMESSAGE message = OpenWrapped(
        SaveIn(shared_, {Text(PR_SUBJECT_A, "race"), Text(PR_MESSAGE_CLASS_A, kStickyNoteClass)}));
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int i = 0; i < 20 && !stop.load(); ++i) {
            Online(i % 2 == 0);
            (void)context_.GoOnlineAllOpenObjects();
            (void)context_.GoOfflineAllOpenObjects();
        }
    });
    for (int i = 0; i < 20; ++i) {
        SPropValue subject = Text(PR_SUBJECT_A, "again");
        (void)message->SetProps(1, &subject, nullptr);
        (void)AsWrapper(message)->AllowedAccess();
        (void)AsWrapper(message)->IsReadOnlyStickyNote();
    }
    stop.store(true);
    switcher.join();
    message->Release();
}

INSTANTIATE_TEST_SUITE_P(MessageFlagsRule, MessageWrapperTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FlagsWritable") : std::string("FlagsKept");
                         });

}  // namespace
}  // namespace sorvan
