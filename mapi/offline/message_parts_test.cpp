// The message wrapper's attachments, streams and storages, submission and read flag over a real
// local store file opened through a cached store wrapper, with the local store's PR_MESSAGE_FLAGS
// rule on and off: what each change marks (the owner's modified tags, the parent message, the
// sync keys of a message reached without its wrapper), the submission offline and online (the
// polls of the synchroniser's answer counted, never timed), and where a read flag is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/attach_wrapper.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/property_wrappers.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/storage.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/win32/test_hooks.h"

namespace sorvan {
namespace {

using Method = testing::RecordingSync::Method;
using testing::RecordingSync;
using testing::ScopedLogCapture;

constexpr ULONG kClearReadFlag = 0x4;

// The tags a wrapper holds as changed offline (its record not cleared).
std::vector<ULONG> TagsOf(GenericWrapper* wrapper) {
    LPSPropTagArray tags = nullptr;
    ULONG actions = 0;
    std::vector<ULONG> out;
    if (SUCCEEDED(wrapper->TakeModifiedProps(&tags, &actions, false, true)) && tags != nullptr) {
        out.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    }
    MAPIFreeBuffer(tags);
    return out;
}

using test::WrapperOf;

class MessagePartsTest : public test::CachedWrapperFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        storeOptions_.messageFlagsWritable = GetParam();
        CachedWrapperFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        context_.SetSynchroniser(sync_);
        inboxId_ = test::BinaryOf(inbox_, PR_ENTRYID);
        win32::test::SetSleepHook([this](DWORD ms) -> DWORD {
            sleeps_.push_back(ms);
            if (onSleep) {
                onSleep();
            }
            return 0;
        });
    }
    void TearDown() override {
        win32::test::SetSleepHook({});
        context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        if (standIn_ != nullptr) {
            standIn_->Release();
        }
        context_.SetSynchroniser(nullptr);
        CachedWrapperFixture::TearDown();
    }
    template <typename T = IMessage>
    T* OpenIn(IMsgStore* store, const std::vector<BYTE>& id, ULONG flags = MAPI_MODIFY) {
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
    void Online() {
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "server.db", {}, &standIn_), S_OK);
        context_.AttachStore(ProfileContext::kStoreSideServerStore, standIn_);
    }
    // A new message made through the wrapped Inbox (a message wrapper, not yet saved).
    LPMESSAGE CreateWrapped(LPMAPIFOLDER* folderOut = nullptr) {
        LPMAPIFOLDER folder = OpenIn<IMAPIFolder>(wrapper_, inboxId_);
        LPMESSAGE message = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        if (folderOut != nullptr) {
            *folderOut = folder;
        } else {
            folder->Release();
        }
        return message;
    }

    std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
    std::vector<BYTE> inboxId_;
    LPMDB standIn_ = nullptr;
    std::vector<DWORD> sleeps_;
    std::function<void()> onSleep;
};

// ---- Streams and storages

// A stream of a wrapped message: every successful write or resize, zero bytes included, marks
// the message with the opened tag once; a clone marks the same owner; a stream opened read-only
// whose writes fail marks nothing.
TEST_P(MessagePartsTest, AStreamMarksItsOwnerWithTheOpenedTagOnce) {
    const std::vector<BYTE> id = SaveMessage({Text(PR_SUBJECT_A, "body")});
    LPMESSAGE message = OpenWrapped(id);
    CMessageWrapper* owner = WrapperOf<CMessageWrapper>(message);
    ASSERT_NE(owner, nullptr);
    LPSTREAM stream = nullptr;
    ASSERT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<LPUNKNOWN*>(&stream)),
              S_OK);
    StreamWrapper* wrapped = WrapperOf<StreamWrapper>(stream);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->Owner(), static_cast<GenericWrapper*>(owner));
    EXPECT_EQ(wrapped->Tag(), PR_BODY_A);
    void* sequential = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_ISequentialStream, &sequential), S_OK);
    static_cast<IUnknown*>(sequential)->Release();
    EXPECT_TRUE(TagsOf(owner).empty());
    ULONG written = 0;
    ASSERT_EQ(stream->Write("", 0, &written), S_OK);
    EXPECT_EQ(TagsOf(owner), std::vector<ULONG>{PR_BODY_A}) << "zero bytes written still mark";
    ASSERT_EQ(stream->Write("text", 4, &written), S_OK);
    ULARGE_INTEGER four{};
    four.QuadPart = 4;
    ASSERT_EQ(stream->SetSize(four), S_OK);
    ASSERT_EQ(stream->Commit(0), S_OK);
    stream->Release();
    EXPECT_EQ(TagsOf(owner), std::vector<ULONG>{PR_BODY_A}) << "once, however many writes";
    // The stream kept the message alive; the save records the tag for the synchroniser.
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    message->Release();

    LPMESSAGE again = OpenWrapped(id);
    LPSTREAM readOnly = nullptr;
    ASSERT_EQ(again->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&readOnly)),
              S_OK);
    EXPECT_NE(readOnly->Write("x", 1, &written), S_OK);
    EXPECT_FALSE(WrapperOf<CMessageWrapper>(again)->HasUnsavedModProps()) << "a failed write marks nothing";
    EXPECT_EQ(TagsOf(WrapperOf<CMessageWrapper>(again)), std::vector<ULONG>{PR_BODY_A}) << "the saved record";
    readOnly->Release();
    again->Release();
}

// A clone of a wrapped stream is wrapped with the same owner and tag, and its writes mark them
// (the local store's clones are read-only: a memory stream here).
TEST_P(MessagePartsTest, AClonedStreamMarksTheSameOwner) {
    auto* owner = new GenericWrapper();
    StreamWrapper* stream = StreamWrapper::Create(owner, PR_HTML, mapi::test::MemoryStreamOf("<p>"));
    ASSERT_NE(stream, nullptr);
    LPSTREAM clone = nullptr;
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    StreamWrapper* cloned = WrapperOf<StreamWrapper>(clone);
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(cloned->Owner(), owner);
    EXPECT_EQ(cloned->Tag(), PR_HTML);
    EXPECT_TRUE(TagsOf(owner).empty()) << "a clone changes nothing";
    ULONG written = 0;
    ASSERT_EQ(clone->Write("!", 1, &written), S_OK);
    EXPECT_EQ(TagsOf(owner), std::vector<ULONG>{PR_HTML});
    EXPECT_EQ(owner->ReferenceCount(), 3);
    clone->Release();
    stream->Release();
    EXPECT_EQ(owner->ReferenceCount(), 1) << "the streams gave their references back";
    owner->Release();
}

// A storage over a compound file: the operations that change it mark the owner, the others do
// not; streams and storages opened inside come back wrapped with the same owner and tag, those
// created inside as they are.
TEST_P(MessagePartsTest, AStorageMarksItsOwnerOnlyWhenItChanges) {
    auto* owner = new GenericWrapper();
    IStream* backing = mapi::test::MemoryStreamOf("");
    LPSTORAGE inner = nullptr;
    ASSERT_EQ(HrIStorageFromStream(backing, nullptr, STGSTRM_CREATE | STGSTRM_MODIFY, &inner), S_OK);
    backing->Release();
    StorageWrapper* storage = StorageWrapper::Create(owner, PR_ATTACH_DATA_OBJ, inner);
    ASSERT_NE(storage, nullptr);
    const std::u16string streamName = u"Contents";
    const std::u16string storageName = u"Inner";
    const auto* sName = reinterpret_cast<const OLECHAR*>(streamName.c_str());
    const auto* gName = reinterpret_cast<const OLECHAR*>(storageName.c_str());
    constexpr DWORD kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    // What a call handed out, checked (wrapped with the storage's owner and tag, or as it is) and
    // released; the call's result.
    const auto handed = [&](HRESULT hr, IUnknown* object, bool wrapped) {
        GenericWrapper* base = nullptr;
        if (auto* stream = WrapperOf<StreamWrapper>(object);
            stream != nullptr && stream->Tag() == PR_ATTACH_DATA_OBJ) {
            base = stream->Owner();
        } else if (auto* inner = WrapperOf<StorageWrapper>(object);
                   inner != nullptr && inner->Tag() == PR_ATTACH_DATA_OBJ) {
            base = inner->Owner();
        }
        EXPECT_EQ(base, wrapped ? owner : nullptr);
        if (object != nullptr) {
            object->Release();
        }
        return hr;
    };
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        bool marks;
    } cases[] = {
        {"CreateStream",
         [&] {
             LPSTREAM made = nullptr;
             return handed(storage->CreateStream(sName, kMode | STGM_CREATE, 0, 0, &made), made, false);
         },
         true},
        {"CreateStorage",
         [&] {
             LPSTORAGE made = nullptr;
             return handed(storage->CreateStorage(gName, kMode | STGM_CREATE, 0, 0, &made), made, false);
         },
         true},
        {"OpenStream",
         [&] {
             LPSTREAM opened = nullptr;
             return handed(storage->OpenStream(sName, nullptr, kMode, 0, &opened), opened, true);
         },
         false},
        {"OpenStorage",
         [&] {
             LPSTORAGE opened = nullptr;
             return handed(storage->OpenStorage(gName, nullptr, kMode, nullptr, 0, &opened), opened, true);
         },
         false},
        {"Stat",
         [&] {
             STATSTG stat{};
             return storage->Stat(&stat, STATFLAG_NONAME);
         },
         false},
        {"Commit", [&] { return storage->Commit(STGC_DEFAULT); }, false},
        {"SetClass", [&] { return storage->SetClass(IID_IStorage); }, true},
        {"RenameElement",
         [&] {
             const std::u16string renamed = u"Renamed";
             return storage->RenameElement(sName, reinterpret_cast<const OLECHAR*>(renamed.c_str()));
         },
         true},
        {"DestroyElement of a missing element", [&] { return storage->DestroyElement(sName); }, false},
        {"DestroyElement", [&] { return storage->DestroyElement(gName); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner->ClearModifiedProps(false);
        const HRESULT hr = c.call();
        EXPECT_EQ(SUCCEEDED(hr), c.marks || std::string(c.name).find("missing") == std::string::npos);
        EXPECT_EQ(TagsOf(owner), c.marks ? std::vector<ULONG>{PR_ATTACH_DATA_OBJ} : std::vector<ULONG>{});
    }
    // The storage held the owner: it goes with the storage's last reference.
    EXPECT_EQ(owner->ReferenceCount(), 2);
    storage->Release();
    EXPECT_EQ(owner->ReferenceCount(), 1);
    owner->Release();
}

// ---- Attachments

// Through the message wrapper: the attachment's changes mark the message, never the local sync
// keys; its save marks again once a stream of it changed; the wrapper store value alone answers
// the store wrapper, with another tag it is the attachment's own request; a copy marks nothing.
TEST_P(MessagePartsTest, AnAttachmentOfTheMessageWrapperMarksItsParent) {
    const std::vector<BYTE> id =
        SaveMessage({Text(PR_SUBJECT_A, "with attachment"), Long(PR_PROP_SYNC_KEY, 5)});
    LPMESSAGE message = OpenWrapped(id);
    CMessageWrapper* parent = WrapperOf<CMessageWrapper>(message);
    ASSERT_NE(parent, nullptr);
    LPATTACH attach = nullptr;
    ULONG number = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
    CAttachWrapper* wrapped = WrapperOf<CAttachWrapper>(attach);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->Parent(), parent);
    EXPECT_EQ(wrapped->LocalParent(), nullptr);
    EXPECT_TRUE(parent->HasDirtyAttach()) << "created";
    EXPECT_FALSE(parent->AttachContentDirty());

    SPropValue name = Text(PR_ATTACH_LONG_FILENAME_A, "a.txt");
    ASSERT_EQ(attach->SetProps(1, &name, nullptr), S_OK);
    EXPECT_TRUE(parent->AttachContentDirty());

    SizedSPropTagArray<1> alone{1, {PR_MSGSTORE_WRAPPER}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ASSERT_EQ(attach->GetProps(alone.AsTagArray(), 0, &count, &values), S_OK);
    ASSERT_EQ(count, 1u);
    CMsgStoreWrapper* store =
        CMsgStoreWrapper::AdoptWrapperValue(static_cast<ULONGLONG>(values[0].Value.li.QuadPart));
    EXPECT_EQ(store, wrapper_);
    if (store != nullptr) {
        store->GenericWrapper::Release();
    }
    MAPIFreeBuffer(values);
    SizedSPropTagArray<2> mixed{2, {PR_MSGSTORE_WRAPPER, PR_ATTACH_LONG_FILENAME_A}};
    ASSERT_EQ(attach->GetProps(mixed.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(values[0].ulPropTag), PT_ERROR) << "the attachment's own answer";
    EXPECT_STREQ(values[1].Value.lpszA, "a.txt");
    MAPIFreeBuffer(values);

    // A stream of the attachment records its tag on the attachment wrapper; the attachment's
    // saves mark the parent from then on.
    LPSTREAM data = nullptr;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(&data)),
              S_OK);
    ULONG written = 0;
    ASSERT_EQ(data->Write("data", 4, &written), S_OK);
    data->Release();
    EXPECT_EQ(TagsOf(wrapped), std::vector<ULONG>{PR_ATTACH_DATA_BIN});
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    attach->Release();
    message->Release();
    LPMESSAGE local = OpenLocal(id);
    EXPECT_EQ(test::LongOf(local, PR_PROP_SYNC_KEY), 5) << "the wrapper's message keeps its keys";
    local->Release();
}

// A local attachment that names its message as PR_PARENT_ENTRYID (the local store's attachments
// name none): the attachment a store with such attachments hands out.
class ParentNamingAttach final : public IAttach {
public:
    ParentNamingAttach(LPATTACH inner, std::vector<BYTE> parent)
        : inner_(inner), parent_(std::move(parent)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IAttachment || riid == IID_IMAPIProp || riid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IAttach*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            inner_->Release();
            delete this;
        }
        return left;
    }
    HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return inner_->GetLastError(h, f, e);
    }
    HRESULT SaveChanges(ULONG f) override { return inner_->SaveChanges(f); }
    HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        if (t != nullptr && t->cValues == 1 && t->aulPropTag[0] == PR_PARENT_ENTRYID) {
            EXPECT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(v)), S_OK);
            EXPECT_EQ(MAPIAllocateMore(static_cast<ULONG>(parent_.size()), *v,
                                       reinterpret_cast<void**>(&(*v)->Value.bin.lpb)),
                      S_OK);
            (*v)->ulPropTag = PR_PARENT_ENTRYID;
            (*v)->Value.bin.cb = static_cast<ULONG>(parent_.size());
            std::copy(parent_.begin(), parent_.end(), (*v)->Value.bin.lpb);
            *c = 1;
            return S_OK;
        }
        return inner_->GetProps(t, f, c, v);
    }
    HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return inner_->GetPropList(f, t); }
    HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
        return inner_->OpenProperty(t, i, o, f, u);
    }
    HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        return inner_->SetProps(c, v, p);
    }
    HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        return inner_->DeleteProps(t, p);
    }
    HRESULT CopyTo(ULONG n, LPCIID x, LPSPropTagArray e, ULONG_PTR u, LPMAPIPROGRESS p, LPCIID i, LPVOID d,
                   ULONG f, LPSPropProblemArray* pr) override {
        return inner_->CopyTo(n, x, e, u, p, i, d, f, pr);
    }
    HRESULT CopyProps(LPSPropTagArray t, ULONG_PTR u, LPMAPIPROGRESS p, LPCIID i, LPVOID d, ULONG f,
                      LPSPropProblemArray* pr) override {
        return inner_->CopyProps(t, u, p, i, d, f, pr);
    }
    HRESULT GetNamesFromIDs(LPSPropTagArray* t, LPGUID g, ULONG f, ULONG* c, LPMAPINAMEID** n) override {
        return inner_->GetNamesFromIDs(t, g, f, c, n);
    }
    HRESULT GetIDsFromNames(ULONG c, LPMAPINAMEID* n, ULONG f, LPSPropTagArray* t) override {
        return inner_->GetIDsFromNames(c, n, f, t);
    }

private:
    LPATTACH inner_;
    std::vector<BYTE> parent_;
    ULONG references_ = 1;
};

// Reached without the message wrapper: a change resets the three sync keys of the top-level
// message and that is saved (read back from the file); an associated message's attachment and a
// failed change reset nothing.
TEST_P(MessagePartsTest, AnAttachmentWithoutItsWrapperResetsTheRootsSyncKeysForGood) {
    struct Case {
        const char* name;
        ULONG createFlags;
        bool change;  // DeleteProps of a present tag; else of a tag that is refused
        bool reset;
    } cases[] = {
        {"ordinary message", 0, true, true},
        {"associated message", MAPI_ASSOCIATED, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPMESSAGE raw = nullptr;
        ASSERT_EQ(inbox_->CreateMessage(nullptr, c.createFlags, &raw), S_OK);
        SPropValue keys[3] = {Long(PR_PROP_SYNC_KEY, 5), Long(PR_BODY_SYNC_KEY, 6),
                              Long(PR_ATTACH_SYNC_KEY, 7)};
        ASSERT_EQ(raw->SetProps(3, keys, nullptr), S_OK);
        LPATTACH made = nullptr;
        ULONG number = 0;
        ASSERT_EQ(raw->CreateAttach(nullptr, 0, &number, &made), S_OK);
        SPropValue name = Text(PR_ATTACH_LONG_FILENAME_A, "b.txt");
        ASSERT_EQ(made->SetProps(1, &name, nullptr), S_OK);
        ASSERT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        made->Release();
        ASSERT_EQ(raw->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const std::vector<BYTE> id = test::BinaryOf(raw, PR_ENTRYID);
        LPATTACH opened = nullptr;
        ASSERT_EQ(raw->OpenAttach(number, nullptr, MAPI_MODIFY, &opened), S_OK);
        raw->Release();
        LPUNKNOWN object = new ParentNamingAttach(opened, id);
        ASSERT_EQ(wrapper_->WrapObject(S_OK, &object, 0, 0, nullptr), S_OK);
        CAttachWrapper* wrapped = WrapperOf<CAttachWrapper>(object);
        ASSERT_NE(wrapped, nullptr);
        EXPECT_EQ(wrapped->Parent(), nullptr);
        EXPECT_EQ(wrapped->LocalParent() != nullptr, c.reset);
        SizedSPropTagArray<1> tag{1, {PR_ATTACH_LONG_FILENAME_A}};
        ASSERT_EQ(
            static_cast<LPATTACH>(static_cast<IUnknown*>(object))->DeleteProps(tag.AsTagArray(), nullptr),
            S_OK);
        object->Release();
        LPMESSAGE reread = OpenLocal(id);
        EXPECT_EQ(test::LongOf(reread, PR_PROP_SYNC_KEY), c.reset ? 0 : 5);
        EXPECT_EQ(test::LongOf(reread, PR_BODY_SYNC_KEY), c.reset ? 0 : 6);
        EXPECT_EQ(test::LongOf(reread, PR_ATTACH_SYNC_KEY), c.reset ? 0 : 7);
        reread->Release();
    }
}

// DeleteAttach of a message that keeps no record logs ok and marks nothing.
TEST_P(MessagePartsTest, AnAssociatedMessageMarksNoAttachmentChange) {
    const std::vector<BYTE> id = SaveMessage({Text(PR_SUBJECT_A, "hidden")}, MAPI_ASSOCIATED);
    LPMESSAGE message = OpenWrapped(id);
    CMessageWrapper* wrapper = WrapperOf<CMessageWrapper>(message);
    ASSERT_TRUE(wrapper->NoRemoteSync());
    LPATTACH attach = nullptr;
    ULONG number = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
    EXPECT_EQ(WrapperOf<CAttachWrapper>(attach)->Parent(), nullptr) << "an associated message is no parent";
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    attach->Release();
    ScopedLogCapture log;
    ASSERT_EQ(message->DeleteAttach(number, 0, nullptr, 0), S_OK);
    EXPECT_TRUE(log.Contains("MsgDeleteAttach(attachNum=0, flags=00000000): ok"));
    EXPECT_FALSE(wrapper->HasDirtyAttach());
    message->Release();
}

// A message of another user's mailbox offline (read access only): attachments open read-only
// when the best access is asked, and every change is refused before the local store is called.
TEST_P(MessagePartsTest, AReadOnlyMessageOpensAttachmentsReadOnlyAndRefusesChanges) {
    context_.SetIdentifier(ProfileId::kUser, 7);
    std::vector<BYTE> otherUsers(kStoreEntryIdSize);
    MakeFolderEntryId(9, 5, otherUsers.data());
    LPMESSAGE raw = nullptr;
    ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, &raw), S_OK);
    SPropValue remote{};
    remote.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    remote.Value.bin.cb = static_cast<ULONG>(otherUsers.size());
    remote.Value.bin.lpb = otherUsers.data();
    ASSERT_EQ(raw->SetProps(1, &remote, nullptr), S_OK);
    LPATTACH made = nullptr;
    ULONG number = 0;
    ASSERT_EQ(raw->CreateAttach(nullptr, 0, &number, &made), S_OK);
    ASSERT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    made->Release();
    ASSERT_EQ(raw->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const std::vector<BYTE> id = test::BinaryOf(raw, PR_ENTRYID);
    raw->Release();

    LPMESSAGE message = OpenWrapped(id);
    CMessageWrapper* wrapper = WrapperOf<CMessageWrapper>(message);
    ASSERT_EQ(wrapper->AllowedAccess(), static_cast<ULONG>(MAPI_ACCESS_READ));
    LPATTACH attach = nullptr;
    EXPECT_EQ(message->OpenAttach(number, nullptr, MAPI_MODIFY, &attach), MAPI_E_NO_ACCESS);
    EXPECT_EQ(attach, nullptr);
    ASSERT_EQ(message->OpenAttach(number, nullptr, MAPI_BEST_ACCESS, &attach), S_OK);
    EXPECT_EQ(WrapperOf<CAttachWrapper>(attach)->Parent(), wrapper);
    attach->Release();
    ULONG created = 0;
    EXPECT_EQ(message->CreateAttach(nullptr, 0, &created, &attach), MAPI_E_NO_ACCESS);
    EXPECT_EQ(message->DeleteAttach(number, 0, nullptr, 0), MAPI_E_NO_ACCESS);
    EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, nullptr), MAPI_E_NO_ACCESS);
    EXPECT_FALSE(wrapper->HasDirtyAttach());
    message->Release();
    LPMESSAGE local = OpenLocal(id);
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(local->GetAttachmentTable(0, &table), S_OK);
    ULONG rows = 0;
    EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 1u) << "the attachment is still there";
    table->Release();
    local->Release();
}

// ---- Submission

// Offline: PR_OFFLINE_SUBMIT 1 and the action saved, the client's flags show the submission, the
// private properties a new message was given are gone, and the call waits for nothing.
TEST_P(MessagePartsTest, SubmittingOfflineMarksTheMessageAndWaitsForNothing) {
    LPMESSAGE message = CreateWrapped();
    CMessageWrapper* wrapper = WrapperOf<CMessageWrapper>(message);
    ASSERT_NE(wrapper, nullptr);
    ASSERT_TRUE(wrapper->IsNewMessage());
    SPropValue subject = Text(PR_SUBJECT_A, "to send");
    ASSERT_EQ(message->SetProps(1, &subject, nullptr), S_OK);
    // Copied in from another message behind the wrapper's back.
    const std::vector<BYTE> stale(24, 0x5A);
    SPropValue copied[2] = {Long(PR_PROP_SYNC_KEY, 9), Long(PR_MESSAGE_MODIFICATION_ID, 3)};
    ASSERT_EQ(wrapper->Offline()->SetProps(2, copied, nullptr), S_OK);
    context_.SetSubmitQueueFlag(true);
    ASSERT_EQ(message->SubmitMessage(0), S_OK);
    const std::vector<BYTE> id = wrapper->EntryId();
    message->Release();
    EXPECT_TRUE(sleeps_.empty()) << "offline: no wait";
    EXPECT_FALSE(context_.SubmitQueueFlag()) << "a client's submission clears the submit queue's flag";
    for (const auto& call : sync_->Calls()) {
        EXPECT_NE(call.kind, OfflineChange::kSelected);
    }
    LPMESSAGE local = OpenLocal(id);
    EXPECT_EQ(test::LongOf(local, PR_OFFLINE_SUBMIT), 1);
    EXPECT_EQ(test::LongOf(local, PR_OFFLINE_ACTIONS) & GenericWrapper::MESSAGE_SUBMITED,
              GenericWrapper::MESSAGE_SUBMITED);
    EXPECT_EQ(test::LongOf(local, PR_WRAPPED_MESSAGE_FLAGS) & MSGFLAG_SUBMIT, MSGFLAG_SUBMIT);
    EXPECT_EQ(test::LongOf(local, PR_PROP_SYNC_KEY), -1);
    EXPECT_EQ(test::LongOf(local, PR_MESSAGE_MODIFICATION_ID), -1);
    local->Release();
}

TEST_P(MessagePartsTest, OnlyTopLevelOrdinaryMessagesAreSubmitted) {
    const std::vector<BYTE> id = SaveMessage({Text(PR_SUBJECT_A, "hidden")}, MAPI_ASSOCIATED);
    LPMESSAGE associated = OpenWrapped(id);
    EXPECT_EQ(associated->SubmitMessage(0), MAPI_E_NO_SUPPORT);
    associated->Release();
    LPMESSAGE local = OpenLocal(id);
    EXPECT_EQ(test::LongOf(local, PR_OFFLINE_SUBMIT), -1) << "nothing changed";
    local->Release();
}

// Online: the synchroniser is asked to take the folder first and the call polls the message until
// PR_OFFLINE_SUBMIT is no longer 1, at most ten polls; the synchroniser here answers 2 after a
// given number of pauses.
TEST_P(MessagePartsTest, SubmittingOnlinePollsUntilTheSynchroniserAnswers) {
    Online();
    struct Case {
        int answerAfter;  // pauses before the answer; -1: never
        std::size_t pauses;
    } cases[] = {{0, 0}, {3, 3}, {-1, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answerAfter);
        LPMESSAGE message = CreateWrapped();
        CMessageWrapper* wrapper = WrapperOf<CMessageWrapper>(message);
        std::vector<BYTE> id = wrapper->EntryId();
        const auto answer = [&] {
            LPMESSAGE other = OpenLocal(id);
            SPropValue submitted = Long(PR_OFFLINE_SUBMIT, 2);
            EXPECT_EQ(other->SetProps(1, &submitted, nullptr), S_OK);
            EXPECT_EQ(other->SaveChanges(0), S_OK);
            other->Release();
        };
        bool selected = false;
        sleeps_.clear();
        sync_->onOfflineObjChanged = [&](OfflineChange kind, const RecordingSync::Bytes& folder) {
            if (kind != OfflineChange::kSelected) {
                return;
            }
            selected = folder == inboxId_;
            if (c.answerAfter == 0) {
                answer();
            }
        };
        onSleep = [&] {
            if (c.answerAfter > 0 && sleeps_.size() == static_cast<std::size_t>(c.answerAfter)) {
                answer();
            }
        };
        ASSERT_EQ(message->SubmitMessage(0), S_OK);
        EXPECT_TRUE(selected) << "the folder's sync priority raised";
        EXPECT_EQ(sleeps_.size(), c.pauses) << "polls counted, one pause between two";
        EXPECT_TRUE(
            std::all_of(sleeps_.begin(), sleeps_.end(), [](DWORD ms) { return ms == kSubmitWaitPollMs; }));
        sync_->onOfflineObjChanged = nullptr;
        onSleep = nullptr;
        message->Release();
    }
}

// ---- Read flag

// An existing message records at folder level (through the folder wrapper the client holds open,
// else the folder opened here); a new one on itself with its action; the deferral bit is not
// recorded; a message that keeps no record records nothing.
TEST_P(MessagePartsTest, ReadFlagsAreRecordedWhereTheSynchroniserReplaysThem) {
    const std::vector<BYTE> first = SaveMessage({Text(PR_SUBJECT_A, "one")});
    const std::vector<BYTE> second = SaveMessage({Text(PR_SUBJECT_A, "two")});
    const auto pending = [&] {
        LPMAPIFOLDER folder = OpenIn<IMAPIFolder>(local_, inboxId_);
        std::vector<ReadFlagRecord> records;
        LPSPropValue value = nullptr;
        if (HrGetOneProp(folder, PR_FOLDER_PENDING_LAST_READ_FLAGS, &value) == S_OK) {
            for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
                ReadFlagRecord record;
                EXPECT_EQ(ReadReadFlagRecord(value->Value.MVbin.lpbin[i].cb, value->Value.MVbin.lpbin[i].lpb,
                                             &record),
                          ReadFlagRecordFault::kNone);
                record.ids = nullptr;
                records.push_back(record);
            }
        }
        MAPIFreeBuffer(value);
        folder->Release();
        return records;
    };
    {
        // The folder open in the client: its wrapper's folder records.
        LPMAPIFOLDER open = OpenIn<IMAPIFolder>(wrapper_, inboxId_);
        LPMESSAGE message = OpenWrapped(first);
        sync_->Clear();
        ScopedLogCapture log;
        ASSERT_EQ(message->SetReadFlag(MAPI_DEFERRED_ERRORS), S_OK);
        EXPECT_TRUE(log.Contains("ok - last read flags set for opened offline folder"));
        message->Release();
        open->Release();
    }
    {
        LPMESSAGE message = OpenWrapped(second);
        ScopedLogCapture log;
        ASSERT_EQ(message->SetReadFlag(kClearReadFlag), S_OK);
        EXPECT_TRUE(log.Contains("ok - last read flags set for offline folder"));
        message->Release();
    }
    const std::vector<ReadFlagRecord> records = pending();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].flags, 0u) << "the deferral bit is not recorded";
    EXPECT_EQ(records[1].flags, kClearReadFlag);
    EXPECT_EQ(records[1].count, 1u);
    EXPECT_EQ(sync_->Changed(), (std::vector<RecordingSync::Bytes>{inboxId_, inboxId_}));

    // A new message: on itself, with the action, reported created; no longer new afterwards.
    LPMESSAGE created = CreateWrapped();
    CMessageWrapper* wrapper = WrapperOf<CMessageWrapper>(created);
    sync_->Clear();
    ASSERT_EQ(created->SetReadFlag(0), S_OK);
    EXPECT_FALSE(wrapper->IsNewMessage());
    const std::vector<BYTE> createdId = wrapper->EntryId();
    bool reported = false;
    for (const auto& call : sync_->Calls()) {
        reported |= call.method == Method::kOfflineObjChanged && call.kind == OfflineChange::kCreated &&
                    call.entryId == createdId && call.folderEntryId == inboxId_;
    }
    EXPECT_TRUE(reported);
    created->Release();
    LPMESSAGE local = OpenLocal(createdId);
    EXPECT_EQ(test::LongOf(local, PR_OFFLINE_ACTIONS) & GenericWrapper::MESSAGE_READ_FLAGS_SYNC,
              GenericWrapper::MESSAGE_READ_FLAGS_SYNC);
    LPSPropValue flags = nullptr;
    ASSERT_EQ(HrGetOneProp(local, PR_LAST_READ_FLAGS, &flags), S_OK);
    EXPECT_EQ(flags->Value.MVl.cValues, 1u);
    MAPIFreeBuffer(flags);
    local->Release();
    EXPECT_EQ(pending().size(), 2u) << "not on the folder";

    // An associated message keeps no record.
    const std::vector<BYTE> hidden = SaveMessage({Text(PR_SUBJECT_A, "hidden")}, MAPI_ASSOCIATED);
    LPMESSAGE associated = OpenWrapped(hidden);
    {
        ScopedLogCapture log;
        ASSERT_EQ(associated->SetReadFlag(0), S_OK);
        EXPECT_TRUE(log.Contains("ok - no sync requested"));
    }
    associated->Release();
    EXPECT_EQ(pending().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(FlagsRule, MessagePartsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FlagsWritable" : "FlagsStrict";
                         });

}  // namespace
}  // namespace sorvan
