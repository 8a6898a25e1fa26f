// The folder wrapper over folders of a real local store, opened through a cached store wrapper:
// the frame every slot runs in, the access a folder of another user is refused, the wrapper
// store's value, folder names, sort keys, search criteria read back as they were set, the depth
// limit, the detached wrapper after ReleaseOffline, and the records of deleted and moved folders.
#include "mapi/offline/folder_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/guarded_folder_calls.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/win32/test_hooks.h"

namespace sorvan {
namespace {

using Slot = CMAPIFolderWrapper::Slot;
using sorvan::testing::RecordingSync;
using testing::ScopedLogCapture;

// SetUp installs this as the profile's user. A folder whose server ID carries this owner counts as
// the user's own; one that carries kOtherUser gets reduced rights, so the two values must differ.
constexpr std::uint32_t kUser = 7;
constexpr std::uint32_t kOtherUser = 9;
// Rights cached on a folder count for the session whose key is stored next to them. SetUp gives
// this key to the recording synchroniser, and tests write it, or it plus one, into
// PR_PROP_SYNC_KEY to make cached rights current or stale.
constexpr std::uint32_t kSessionKey = 0x5EED;

// The vector gets its full size before MakeFolderEntryId runs, because that call receives a bare
// pointer and cannot grow the buffer.
std::vector<BYTE> ServerFolderId(std::uint32_t owner, std::uint32_t folder) {
    std::vector<BYTE> id(kStoreEntryIdSize);
    MakeFolderEntryId(owner, folder, id.data());
    return id;
}

// Copies the ID out before the MAPI buffer is freed, so the result does not depend on the object.
// An object without PR_ENTRYID gives an empty vector and no test failure here; callers see it when
// the ID is used.
std::vector<BYTE> EntryIdOf(LPMAPIPROP object) {
    LPSPropValue value = nullptr;
    std::vector<BYTE> id;
    if (HrGetOneProp(object, PR_ENTRYID, &value) == S_OK) {
        id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return id;
}

// MAPI takes names as non-const LPTSTR, hence the cast. The text is 8-bit, so it has to go to
// calls made without MAPI_UNICODE.
LPTSTR Name(const char* text) {
    return const_cast<LPTSTR>(text);
}

// What the frame observer saw of each slot.
struct Seen {
    bool called = false;
    bool locked = false;
    bool bracketed = false;
};
// Global because the frame observer is a plain function and cannot capture a fixture or local
// state. It is indexed by slot and must be cleared before each probe, or an earlier call's record
// would be taken for the current one.
Seen g_seen[CMAPIFolderWrapper::kSlotCount];

// Runs inside the slot being called, while its lock and bracket are in force. It has to record
// both here, since they are gone once the call returns.
void Observe(Slot slot, ProfileContext* context) {
    Seen& seen = g_seen[slot];
    seen.called = true;
    seen.bracketed = context->WrapperCallsInProgress() > 0;
    // Another thread cannot take the lock exclusively while this call holds it shared.
    bool taken = false;
    // The attempt needs a thread of its own: calling try_lock on a shared mutex the same thread
    // already holds is undefined. If it succeeds, the probe thread unlocks again itself, and the
    // join makes its write to `taken` visible before it is read.
    std::thread probe([&] {
        taken = context->SyncAccessLock().try_lock();
        if (taken) {
            context->SyncAccessLock().unlock();
        }
    });
    probe.join();
    seen.locked = !taken;
}

// Adds to the base fixture's local store and store wrapper a synchroniser that records its calls,
// a second local store that tests attach where a server store belongs, a hook that replaces
// sleeping, and a wrapped IPM subtree folder. Which side of the context `standIn_` is attached to
// decides what a test exercises: the spooler side turns on call bracketing, the store side makes
// the folders act as online.
class FolderWrapperTest : public test::CachedWrapperFixture {
protected:
    void SetUp() override {
        CachedWrapperFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the code below would go on with stores that were not opened.
        if (HasFatalFailure()) {
            return;
        }
        sync_ = std::make_shared<RecordingSync>();
        sync_->sessionKey = kSessionKey;
        context_.SetSynchroniser(sync_);
        context_.SetIdentifier(ProfileId::kUser, kUser);
        // The spooler side's server store stands in for the bracket's condition; the store
        // side stays without one (offline).
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "standin.db", {}, &standIn_), S_OK);
        // Pauses are recorded and return at once, so no test waits in real time. A test can run
        // code in the middle of a pause through `onSleep`. The lambda captures the fixture, which
        // is why TearDown has to remove it.
        win32::test::SetSleepHook([this](DWORD ms) -> DWORD {
            sleeps_.push_back(ms);
            if (onSleep) {
                onSleep();
            }
            return 0;
        });
        // Opened last, so that the wrapper is built with the synchroniser and the user's
        // identifier already in place.
        top_ = Open(SubtreeId());
    }
    // The observer and the sleep hook are process-wide and the hook points at this fixture, so
    // both go first. The observer is reset here too because a failed ASSERT can leave a test
    // before its own reset. The folder is released and `standIn_` is detached from the context
    // before the base class closes its stores.
    void TearDown() override {
        CMAPIFolderWrapper::SetFrameObserver(nullptr);
        win32::test::SetSleepHook({});
        if (top_ != nullptr) {
            top_->Release();
        }
        context_.AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
        if (standIn_ != nullptr) {
            standIn_->Release();
        }
        context_.SetSynchroniser(nullptr);
        CachedWrapperFixture::TearDown();
    }
    // Asks the raw local store, not the wrapper, so the subtree's ID does not depend on the code
    // under test. The bytes are copied before the property buffer is freed.
    std::vector<BYTE> SubtreeId() {
        LPSPropValue subtree = nullptr;
        EXPECT_EQ(HrGetOneProp(local_, PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
        std::vector<BYTE> id(subtree->Value.bin.lpb, subtree->Value.bin.lpb + subtree->Value.bin.cb);
        MAPIFreeBuffer(subtree);
        return id;
    }
    // A folder opened through the wrapper store: a folder wrapper.
    LPMAPIFOLDER Open(const std::vector<BYTE>& id, ULONG flags = MAPI_MODIFY) {
        // The caller owns the returned reference and must release it. Flags default to write
        // access; the tests that cache limited rights on a folder pass 0 instead.
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(wrapper_->OpenEntry(static_cast<ULONG>(id.size()),
                                      reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                      flags, &type, &object),
                  S_OK);
        return static_cast<LPMAPIFOLDER>(object);
    }
    // Tells a wrapper from a raw folder by asking for IID_GenericWrapper, and returns null if the
    // object does not answer to it. The result is a borrowed pointer, valid for as long as the
    // caller holds `folder`.
    static CMAPIFolderWrapper* AsWrapper(LPMAPIFOLDER folder) {
        void* base = nullptr;
        if (FAILED(folder->QueryInterface(IID_GenericWrapper, &base))) {
            return nullptr;
        }
        // The query added a reference that is given back at once. The object stays alive for the
        // cast below because `folder` still holds it.
        static_cast<GenericWrapper*>(base)->Release();
        return dynamic_cast<CMAPIFolderWrapper*>(static_cast<GenericWrapper*>(base));
    }
    // A local folder below `parent` (raw), with these values set; its entry ID.
    std::vector<BYTE> MakeLocal(LPMAPIFOLDER parent, const char* name, std::vector<SPropValue> values = {},
                                ULONG type = FOLDER_GENERIC) {
        LPMAPIFOLDER made = nullptr;
        // `parent` may also be a wrapper such as `top_`, and then the creation runs through the
        // code under test. Flags of 0 mean the name is 8-bit and an existing folder of the same
        // name is not opened in its place, so names under one parent must be distinct.
        EXPECT_EQ(parent->CreateFolder(type, Name(name), nullptr, nullptr, 0, &made), S_OK);
        if (made == nullptr) {
            return {};
        }
        // Values are set and saved in a second step, as CreateFolder takes only a name and a
        // comment. KEEP_OPEN_READWRITE keeps the object usable after the save, which the read of
        // its entry ID below needs.
        if (!values.empty()) {
            EXPECT_EQ(made->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
            EXPECT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        std::vector<BYTE> id = EntryIdOf(made);
        made->Release();
        return id;
    }
    // Goes around the wrapper, to prepare or inspect what the local store itself holds. The ID is
    // copied because OpenFolder is given a modifiable vector. The caller releases the folder.
    LPMAPIFOLDER Raw(const std::vector<BYTE>& id) {
        std::vector<BYTE> copy = id;
        return OpenFolder(copy);
    }
    // The value points into `bytes` and copies nothing, so the vector must outlive every use of
    // the result. A temporary works only within the one full expression that also consumes the
    // value, as in MakeLocal(..., {Binary(tag, ServerFolderId(...))}).
    static SPropValue Binary(ULONG tag, const std::vector<BYTE>& bytes) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.bin.cb = static_cast<ULONG>(bytes.size());
        value.Value.bin.lpb = const_cast<BYTE*>(bytes.data());
        return value;
    }
    // A local folder of another user's mailbox (its server counterpart is that user's).
    std::vector<BYTE> MakeShared(const char* name, std::vector<SPropValue> more = {}) {
        // Each folder made here names the same server folder, the other user's folder 31. `more`
        // is appended after that ID, which lets a test add cached rights and their session key.
        std::vector<SPropValue> values = {Binary(PR_REMOTE_OBJECT_ENTRYID, sharedServerId_)};
        values.insert(values.end(), more.begin(), more.end());
        return MakeLocal(top_, name, values);
    }
    // Matches a substring of any captured line, so expectations hold just the telling part of a
    // message and not its prefix.
    bool Logged(const ScopedLogCapture& log, const std::string& text) {
        for (const auto& line : log.Lines()) {
            if (line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<RecordingSync> sync_;
    // On the spooler side of the context this store satisfies the condition for bracketing calls;
    // on the store side it makes the wrapper act as online. It is attached by single tests, so the
    // others run offline and without brackets.
    LPMDB standIn_ = nullptr;
    LPMAPIFOLDER top_ = nullptr;
    // The length in milliseconds of each pause asked for, in order. An empty list shows that a
    // call did not pause.
    std::vector<DWORD> sleeps_;
    // Runs on the pausing thread, inside the sleep hook. A test whose function captures its locals
    // by reference has to clear it before those locals go out of scope.
    std::function<void()> onSleep;
    const std::vector<BYTE> sharedServerId_ = ServerFolderId(kOtherUser, 31);
};

TEST_F(FolderWrapperTest, FoldersComeWrappedWithTheStoreAsOwnerAndTheirOwnership) {
    CMAPIFolderWrapper* top = AsWrapper(top_);
    ASSERT_NE(top, nullptr);
    // Pointer identity is meant: the folder refers to the very store wrapper it was opened
    // through.
    EXPECT_EQ(top->Owner(), wrapper_);
    EXPECT_TRUE(top->OwnedFolder()) << "no server counterpart: the user's own";
    EXPECT_EQ(top->AllowedAccess(), kOwnedFolderAccess);
    LPMAPIFOLDER shared = Open(MakeShared("Shared"));
    ASSERT_NE(AsWrapper(shared), nullptr);
    EXPECT_FALSE(AsWrapper(shared)->OwnedFolder());
    // 0x22 is MAPI_ACCESS_READ (0x02) together with MAPI_ACCESS_CREATE_ASSOCIATED (0x20). With no
    // server store attached there are no online rights to use, so the default applies.
    EXPECT_EQ(AsWrapper(shared)->AllowedAccess(), 0x22u) << "offline: read and associated contents";
    // The wrapper's construction reported the folder's level once.
    EXPECT_FALSE(sync_->LevelChanges().empty());
    // A folder opened through a wrapped folder is wrapped too, never twice.
    const std::vector<BYTE> childId = MakeLocal(top_, "Child");
    ULONG type = 0;
    LPUNKNOWN child = nullptr;
    ASSERT_EQ(top_->OpenEntry(static_cast<ULONG>(childId.size()),
                              reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(childId.data())), nullptr, 0,
                              &type, &child),
              S_OK);
    EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
    // OpenEntry was called on the wrapped parent and not on the store, so this shows that the
    // folder's own open path wraps its result as well.
    ASSERT_NE(AsWrapper(static_cast<LPMAPIFOLDER>(child)), nullptr);
    EXPECT_EQ(AsWrapper(static_cast<LPMAPIFOLDER>(child))->Offline() == nullptr, false);
    child->Release();
    shared->Release();
}

// Every slot of the method table, called once on an owned folder: the frame observer sees
// whether the synchroniser lock is held (another thread cannot take it) and whether the call is
// bracketed (the context counts it), as the slot's row says.
TEST_F(FolderWrapperTest, EverySlotTakesTheLockAndBracketItsRowGives) {
    // Bracketing depends on a spooler side server store. Without this line the rows below that
    // expect a bracket would fail. The store side stays empty, so the probes run offline.
    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, standIn_);
    const std::vector<BYTE> childId = MakeLocal(top_, "Probe");
    const std::vector<BYTE> otherId = MakeLocal(top_, "Other");
    LPMAPIFOLDER folder = Open(childId);
    LPMAPIFOLDER other = Open(otherId);
    ASSERT_NE(folder, nullptr);
    const std::vector<BYTE> message = SaveMessage({Text(PR_SUBJECT_A, "m")});
    // No folder with this server ID is created, so the calls that use it reach the frame without
    // touching `folder` or `other`. It also selects the server ID path of GetMessageStatus.
    std::vector<BYTE> serverId = ServerFolderId(kUser, 77);
    // An empty list lets the message calls enter and leave the frame without copying or deleting a
    // message that a later probe needs.
    ENTRYLIST none{0, nullptr};
    SBinary messageBin{static_cast<ULONG>(message.size()), const_cast<BYTE*>(message.data())};
    ENTRYLIST one{1, &messageBin};
    SizedSSortOrderSet<1> order{1, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_ASCEND}}};
    SizedSPropTagArray<1> subject{1, {PR_SUBJECT_A}};
    SizedSPropTagArray<1> storeValue{1, {PR_MSGSTORE_WRAPPER}};
    SPropValue comment = Text(PR_COMMENT_A, "c");
    const auto freeValues = [](ULONG, LPSPropValue values) { MAPIFreeBuffer(values); };
    // One call and what the observer should see during it. The probes drop the call's HRESULT on
    // purpose: a slot may fail on these arguments and still has to run in the right frame.
    struct Probe {
        Slot slot;
        std::function<void()> call;
        // A second row for slots whose lock or bracket depends on the arguments.
        bool lock;
        bool bracket;
    };
    const Probe probes[] = {
        {CMAPIFolderWrapper::kGetLastError,
         [&] {
             LPMAPIERROR e = nullptr;
             (void)folder->GetLastError(E_FAIL, 0, &e);
             MAPIFreeBuffer(e);
         },
         false, true},
        {CMAPIFolderWrapper::kSaveChanges, [&] { (void)folder->SaveChanges(KEEP_OPEN_READWRITE); }, true,
         true},
        {CMAPIFolderWrapper::kGetProps,
         [&] {
             ULONG n = 0;
             LPSPropValue v = nullptr;
             (void)folder->GetProps(subject.AsTagArray(), 0, &n, &v);
             freeValues(n, v);
         },
         false, true},
        {CMAPIFolderWrapper::kGetProps,
         [&] {
             ULONG n = 0;
             LPSPropValue v = nullptr;
             // Asked for alone, this tag takes a path of its own and is expected to run with
             // neither lock nor bracket, unlike the GetProps row above. The value carries a store
             // reference as an integer, which must be adopted and released or the store wrapper
             // would leak.
             if (SUCCEEDED(folder->GetProps(storeValue.AsTagArray(), 0, &n, &v))) {
                 CMsgStoreWrapper::AdoptWrapperValue(static_cast<ULONGLONG>(v->Value.li.QuadPart))->Release();
             }
             freeValues(n, v);
         },
         false, false},
        {CMAPIFolderWrapper::kGetPropList,
         [&] {
             LPSPropTagArray t = nullptr;
             (void)folder->GetPropList(0, &t);
             MAPIFreeBuffer(t);
         },
         false, true},
        {CMAPIFolderWrapper::kOpenProperty,
         [&] {
             LPUNKNOWN u = nullptr;
             if (SUCCEEDED(
                     folder->OpenProperty(PR_COMMENT_A, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &u)))
                 u->Release();
         },
         true, true},
        {CMAPIFolderWrapper::kSetProps, [&] { (void)folder->SetProps(1, &comment, nullptr); }, true, true},
        {CMAPIFolderWrapper::kDeleteProps, [&] { (void)folder->DeleteProps(subject.AsTagArray(), nullptr); },
         true, true},
        {CMAPIFolderWrapper::kCopyTo,
         [&] { (void)folder->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMAPIFolder, other, 0, nullptr); },
         false, true},
        {CMAPIFolderWrapper::kCopyProps,
         [&] {
             (void)folder->CopyProps(subject.AsTagArray(), 0, nullptr, &IID_IMAPIFolder, other, 0, nullptr);
         },
         false, true},
        {CMAPIFolderWrapper::kGetNamesFromIDs,
         [&] {
             LPSPropTagArray t = subject.AsTagArray();
             ULONG n = 0;
             LPMAPINAMEID* names = nullptr;
             (void)folder->GetNamesFromIDs(&t, nullptr, 0, &n, &names);
             MAPIFreeBuffer(names);
         },
         false, false},
        {CMAPIFolderWrapper::kGetIDsFromNames,
         [&] {
             LPSPropTagArray t = nullptr;
             (void)folder->GetIDsFromNames(0, nullptr, 0, &t);
             MAPIFreeBuffer(t);
         },
         false, false},
        {CMAPIFolderWrapper::kGetContentsTable,
         [&] {
             LPMAPITABLE t = nullptr;
             if (SUCCEEDED(folder->GetContentsTable(0, &t)))
                 t->Release();
         },
         false, true},
        {CMAPIFolderWrapper::kGetHierarchyTable,
         [&] {
             LPMAPITABLE t = nullptr;
             if (SUCCEEDED(folder->GetHierarchyTable(0, &t)))
                 t->Release();
         },
         false, true},
        {CMAPIFolderWrapper::kOpenEntry,
         [&] {
             ULONG ty = 0;
             LPUNKNOWN u = nullptr;
             if (SUCCEEDED(folder->OpenEntry(static_cast<ULONG>(message.size()),
                                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(message.data())),
                                             nullptr, 0, &ty, &u)))
                 u->Release();
         },
         true, true},
        {CMAPIFolderWrapper::kSetSearchCriteria,
         [&] { (void)folder->SetSearchCriteria(nullptr, &none, STOP_SEARCH); }, true, true},
        {CMAPIFolderWrapper::kGetSearchCriteria,
         [&] {
             ULONG s = 0;
             (void)folder->GetSearchCriteria(0, nullptr, nullptr, &s);
         },
         true, true},
        {CMAPIFolderWrapper::kCreateMessage,
         [&] {
             LPMESSAGE m = nullptr;
             if (SUCCEEDED(folder->CreateMessage(nullptr, 0, &m)))
                 m->Release();
         },
         true, true},
        {CMAPIFolderWrapper::kCopyMessages,
         [&] { (void)folder->CopyMessages(&none, nullptr, other, 0, nullptr, 0); }, true, true},
        {CMAPIFolderWrapper::kDeleteMessages, [&] { (void)folder->DeleteMessages(&none, 0, nullptr, 0); },
         true, true},
        {CMAPIFolderWrapper::kCreateFolder,
         [&] {
             LPMAPIFOLDER f = nullptr;
             if (SUCCEEDED(folder->CreateFolder(FOLDER_GENERIC, Name("Made"), nullptr, nullptr, 0, &f)))
                 f->Release();
         },
         true, true},
        {CMAPIFolderWrapper::kCopyFolder,
         [&] {
             (void)folder->CopyFolder(static_cast<ULONG>(otherId.size()),
                                      reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(otherId.data())), nullptr,
                                      other, nullptr, 0, nullptr, 0);
         },
         true, true},
        {CMAPIFolderWrapper::kDeleteFolder,
         [&] {
             (void)folder->DeleteFolder(static_cast<ULONG>(serverId.size()),
                                        reinterpret_cast<LPENTRYID>(serverId.data()), 0, nullptr, 0);
         },
         true, true},
        {CMAPIFolderWrapper::kSetReadFlags, [&] { (void)folder->SetReadFlags(&one, 0, nullptr, 0); }, true,
         true},
        {CMAPIFolderWrapper::kGetMessageStatus,
         [&] {
             ULONG s = 0;
             (void)folder->GetMessageStatus(static_cast<ULONG>(message.size()),
                                            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(message.data())), 0,
                                            &s);
         },
         false, true},
        {CMAPIFolderWrapper::kGetMessageStatus,
         [&] {
             // Same slot as the row above, other kind of ID. For a message's local ID no lock is
             // expected; a server ID of kStoreEntryIdSize bytes makes the call take it.
             ULONG s = 0;
             (void)folder->GetMessageStatus(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(serverId.data()),
                                            0, &s);
         },
         true, true},
        {CMAPIFolderWrapper::kSetMessageStatus,
         [&] {
             ULONG s = 0;
             (void)folder->SetMessageStatus(static_cast<ULONG>(message.size()),
                                            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(message.data())), 0,
                                            0, &s);
         },
         true, true},
        {CMAPIFolderWrapper::kSaveContentsSort,
         [&] { (void)folder->SaveContentsSort(order.AsSortOrderSet(), 0); }, true, true},
        {CMAPIFolderWrapper::kEmptyFolder, [&] { (void)folder->EmptyFolder(0, nullptr, 0); }, true, true},
    };
    // Installed after the folders and the message are set up, so their creation is not observed.
    CMAPIFolderWrapper::SetFrameObserver(&Observe);
    bool covered[CMAPIFolderWrapper::kSlotCount] = {};
    for (const Probe& probe : probes) {
        SCOPED_TRACE(CMAPIFolderWrapper::FrameOf(probe.slot).name);
        SCOPED_TRACE(probe.slot);
        // The whole table is cleared, not just this slot's entry, so that `called` can only come
        // from this probe.
        std::fill(std::begin(g_seen), std::end(g_seen), Seen{});
        probe.call();
        const Seen& seen = g_seen[probe.slot];
        ASSERT_TRUE(seen.called);
        EXPECT_EQ(seen.locked, probe.lock);
        EXPECT_EQ(seen.bracketed, probe.bracket);
        covered[probe.slot] = true;
        // The bracket must be closed again when the call returns, also when it returned an error.
        // A count left over would make every later probe look bracketed.
        EXPECT_EQ(context_.WrapperCallsInProgress(), 0u);
    }
    // The table's rows agree with what was seen where the arguments do not decide.
    for (int slot = CMAPIFolderWrapper::kGetLastError; slot < CMAPIFolderWrapper::kSlotCount; ++slot) {
        EXPECT_TRUE(covered[slot]) << "slot " << slot;
    }
    // QueryInterface, AddRef and Release run without the frame.
    std::fill(std::begin(g_seen), std::end(g_seen), Seen{});
    void* asked = nullptr;
    ASSERT_EQ(folder->QueryInterface(IID_IMAPIFolder, &asked), S_OK);
    // QueryInterface returned a reference of its own, so this Release and the AddRef and Release
    // pair below leave the folder's count as it was.
    static_cast<IUnknown*>(asked)->Release();
    folder->AddRef();
    folder->Release();
    for (const Seen& seen : g_seen) {
        EXPECT_FALSE(seen.called);
    }
    CMAPIFolderWrapper::SetFrameObserver(nullptr);
    other->Release();
    folder->Release();
}

// A folder of another user refuses exactly the bits its rights lack: with rights equal to a
// slot's mask the call passes the check, with one bit less it is refused with 0x80070005 and
// changes nothing.
TEST_F(FolderWrapperTest, AFolderOfAnotherUserRefusesExactlyItsSlotsAccessMask) {
    // Online through a stand-in server store on which the folder cannot be opened: the rights
    // the synchroniser cached in this session stay.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, standIn_);
    const std::vector<BYTE> sourceId = MakeLocal(top_, "Source");
    SPropValue comment = Text(PR_COMMENT_A, "changed");
    SizedSPropTagArray<1> commentTag{1, {PR_COMMENT_A}};
    const auto rows = testing::GuardedFolderCalls({sourceId, inbox_, ServerFolderId(kOtherUser, 99)});
    int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(CMAPIFolderWrapper::FrameOf(row.slot).name);
        // Ties the helper's masks to the frame table. If one of them changes without the other,
        // this fails before the rights derived from the mask can mislead.
        EXPECT_EQ(row.mask, CMAPIFolderWrapper::FrameOf(row.slot).access);
        // Finds the top bit of the mask, starting from 0x20, the highest of the MAPI_ACCESS flags.
        // For a mask of 0x12 the loop tests 0x20, then stops at 0x10, and the two rights tried are
        // 0x12 and 0x02. The mask must have a bit in this range, as the loop ends only when it
        // finds one.
        ULONG highest = 0x20;
        while ((row.mask & highest) == 0) {
            highest >>= 1;
        }
        // First exactly the rights the slot needs, then the same without the top bit. A mask of
        // one bit leaves 0 in the second round, and the folder then opens with the default 0x22,
        // so the refusal expected below relies on that bit not being 0x02 or 0x20.
        for (const ULONG rights : {row.mask, row.mask & ~highest}) {
            SCOPED_TRACE(rights);
            // Each rights value on a folder of its own, opened with it cached for this session.
            const std::string name = "Shared" + std::to_string(++made);
            // Both values are needed: rights whose key is not this session's are ignored, and the
            // folder would open with the default instead of the value under test.
            SPropValue cached[2] = {Long(PR_REMOTE_OBJECT_ACCESS, rights),
                                    Long(PR_PROP_SYNC_KEY, kSessionKey)};
            const std::vector<BYTE> id = MakeShared(name.c_str(), {cached[0], cached[1]});
            // Pairs the new folder's local ID with the other user's server ID in the context
            // before the folder is opened. All folders of this test share that one server ID.
            ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(id.size()), id.data(), kStoreEntryIdSize,
                                            sharedServerId_.data(), true),
                      S_OK);
            LPMAPIFOLDER folder = Open(id, 0);
            ASSERT_NE(folder, nullptr);
            // No rights at all fall back to the default (read and associated contents).
            ASSERT_EQ(AsWrapper(folder)->AllowedAccess(), rights != 0 ? rights : kSharedFolderAccess);
            // Opening the folder already reported to the synchroniser, so the record is emptied to
            // leave just what the call below adds.
            sync_->Clear();
            const HRESULT hr = row.call(folder);
            // With sufficient rights the call may still fail for other reasons, such as arguments
            // the local store rejects. The one result ruled out is the access refusal.
            if (rights == row.mask) {
                EXPECT_NE(hr, MAPI_E_NO_ACCESS);
            } else {
                EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
                EXPECT_TRUE(sync_->Calls().empty()) << "a refusal reports nothing";
            }
            folder->Release();
        }
    }
    // Offline, such a folder holds read and associated contents: it reads but changes nothing.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    // Opened after the store side was detached, and without cached rights, so the offline default
    // decides its access.
    LPMAPIFOLDER offline = Open(MakeShared("Offline"), 0);
    EXPECT_EQ(AsWrapper(offline)->AllowedAccess(), 0x22u);
    EXPECT_EQ(offline->SetProps(1, &comment, nullptr), MAPI_E_NO_ACCESS);
    LPMESSAGE message = nullptr;
    EXPECT_EQ(offline->CreateMessage(nullptr, 0, &message), MAPI_E_NO_ACCESS);
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // The read itself is allowed. The warning comes from the comment not being there, which also
    // shows that the refused SetProps above left nothing behind.
    EXPECT_EQ(offline->GetProps(commentTag.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    MAPIFreeBuffer(values);
    offline->Release();
}

TEST_F(FolderWrapperTest, CachedRightsNeedThisSessionsKeyAndRightsOfZeroFallBackToTheDefault) {
    // Cached rights matter while online, so the store side needs a server store before the folders
    // are opened.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, standIn_);
    // Rights and key as stored on the folder, the access it should end up with, and the log text
    // that names the decision. Rights 0x3 with the right key stay 0x3; the same rights with a key
    // one higher give 0x22; rights of 0 give 0x22 even with the right key.
    struct Case {
        ULONG rights;
        ULONG key;
        ULONG expected;
        const char* logged;
    } cases[] = {
        {0x3, kSessionKey, 0x3, "switched to online mode with cachedAccess=00000003"},
        {0x3, kSessionKey + 1, 0x22, "reset defaultAccess=00000022"},
        {0x0, kSessionKey, 0x22, "reset defaultAccess=00000022"},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // Starts before the folder is opened, so that what the open logs is captured, and is
        // renewed per case so that one case cannot match another's line.
        ScopedLogCapture log;
        const std::string name = "Cached" + std::to_string(++made);
        const std::vector<BYTE> id = MakeShared(
            name.c_str(), {Long(PR_REMOTE_OBJECT_ACCESS, c.rights), Long(PR_PROP_SYNC_KEY, c.key)});
        ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(id.size()), id.data(), kStoreEntryIdSize,
                                        sharedServerId_.data(), true),
                  S_OK);
        LPMAPIFOLDER folder = Open(id, 0);
        EXPECT_EQ(AsWrapper(folder)->AllowedAccess(), c.expected);
        EXPECT_TRUE(Logged(log, c.logged));
        folder->Release();
    }
}

TEST_F(FolderWrapperTest, ARemoteNeedWithoutServerIdSaysRetryLaterAndTheNextNeedTriesAgain) {
    context_.AttachStore(ProfileContext::kStoreSideServerStore, standIn_);
    // Made without PR_REMOTE_OBJECT_ENTRYID, so although a server store is attached there is no
    // server folder to go to.
    const std::vector<BYTE> id = MakeLocal(top_, "Unpaired");
    LPMAPIFOLDER folder = Open(id);
    // Two rounds on the same wrapper with a fresh log capture each. The second must log the failed
    // lookup again, which shows that the first failure was not remembered as final.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ScopedLogCapture log;
        void* asked = nullptr;
        EXPECT_EQ(folder->QueryInterface(IID_SORVAN_IMAPIFolder, &asked), E_NOINTERFACE);
        EXPECT_TRUE(Logged(log, "unable to get remote entry id")) << "attempt " << attempt;
        EXPECT_TRUE(Logged(log, "; retry later"));
    }
    folder->Release();
    // Offline the server folder's interface is not there at all.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    // Opened anew, so that this wrapper is built while the context has no server store.
    folder = Open(id);
    void* asked = nullptr;
    EXPECT_EQ(folder->QueryInterface(IID_SORVAN_IMAPIFolder, &asked), E_NOINTERFACE);
    folder->Release();
}

TEST_F(FolderWrapperTest, TheWrapperStoreValueAloneIsTheStoreWithOtherTagsTheFoldersOwn) {
    SizedSPropTagArray<1> alone{1, {PR_MSGSTORE_WRAPPER}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // The store wrapper travels as a 64-bit integer in a property value. Success without a warning
    // shows that the wrapper answered the tag, since the mixed request below shows that no store
    // has it.
    ASSERT_EQ(top_->GetProps(alone.AsTagArray(), 0, &count, &values), S_OK);
    ASSERT_EQ(count, 1u);
    CMsgStoreWrapper* store =
        CMsgStoreWrapper::AdoptWrapperValue(static_cast<ULONGLONG>(values[0].Value.li.QuadPart));
    EXPECT_EQ(store, wrapper_);
    store->Release();  // the reference the value carried
    MAPIFreeBuffer(values);
    SizedSPropTagArray<2> mixed{2, {PR_DISPLAY_NAME_A, PR_MSGSTORE_WRAPPER}};
    // With a second tag in the request the special case does not apply: the name is read from the
    // folder and the wrapper tag comes back as an error in its own position, which turns the
    // result into a warning. No store reference is handed out here, so none is released.
    ASSERT_EQ(top_->GetProps(mixed.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(values[1].ulPropTag), static_cast<ULONG>(PT_ERROR)) << "no store holds it";
    MAPIFreeBuffer(values);
    // The store's own entry ID opens the store; PR_STORE_ENTRYID is never opened as a property.
    ULONG type = 0;
    LPUNKNOWN opened = nullptr;
    // The store may have no entry ID, in which case this part is skipped and not failed.
    std::vector<BYTE> storeId = wrapper_->StoreEntryId();
    if (!storeId.empty()) {
        ASSERT_EQ(top_->OpenEntry(static_cast<ULONG>(storeId.size()),
                                  reinterpret_cast<LPENTRYID>(storeId.data()), nullptr, 0, &type, &opened),
                  S_OK);
        EXPECT_EQ(type, static_cast<ULONG>(MAPI_STORE));
        // The cast selects the IMsgStore base, so that the comparison is made on the interface
        // pointer an open of the store returns.
        EXPECT_EQ(opened, static_cast<IMsgStore*>(wrapper_));
        opened->Release();
    }
    LPUNKNOWN property = nullptr;
    EXPECT_EQ(top_->OpenProperty(PR_STORE_ENTRYID, &IID_IStream, 0, 0, &property), MAPI_E_NO_SUPPORT);
    // A server ID without a local partner is not opened.
    std::vector<BYTE> unknown = ServerFolderId(kUser, 5);
    ScopedLogCapture log;
    // The ID is well formed and names the user as owner, but no local folder was paired with it.
    // The open must end in MAPI_E_NOT_FOUND and not fall back to another object.
    EXPECT_EQ(top_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(unknown.data()), nullptr, 0,
                              &type, &opened),
              MAPI_E_NOT_FOUND);
    EXPECT_TRUE(Logged(log, "mapped LEID not found"));
    // Its status is 0, neither store asked (the remote folder was never tried).
    ULONG status = 0xFF;
    // `status` starts at 0xFF, so the 0 checked below proves that the call writes its output even
    // though it returns an error.
    EXPECT_EQ(
        top_->GetMessageStatus(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(unknown.data()), 0, &status),
        MAPI_E_UNCONFIGURED);
    EXPECT_EQ(status, 0u);
}

TEST_F(FolderWrapperTest, NamesWithASlashAreRefusedBeforeAnythingChanges) {
    LPMAPIFOLDER folder = Open(MakeLocal(top_, "Named"));
    // The slash check has to read the name in the width the flag announces, so both widths are
    // tried: 8-bit characters with 0 and 16-bit ones with MAPI_UNICODE.
    for (const ULONG flags : {ULONG{0}, ULONG{MAPI_UNICODE}}) {
        SCOPED_TRACE(flags);
        const ULONG before = wrapper_->CreatedFoldersCount();
        LPMAPIFOLDER made = nullptr;
        // Both branches are cast to const void* because a conditional expression needs one common
        // type for the two string widths.
        const void* name = flags == 0 ? static_cast<const void*>("a/b") : static_cast<const void*>(u"a/b");
        EXPECT_EQ(folder->CreateFolder(FOLDER_GENERIC, static_cast<LPTSTR>(const_cast<void*>(name)), nullptr,
                                       nullptr, flags, &made),
                  MAPI_E_INVALID_PARAMETER);
        EXPECT_EQ(made, nullptr);
        // The counter goes up before the name is checked, so it counts attempts and not folders
        // made. Code that reads it must not take it for a number of existing folders.
        EXPECT_EQ(wrapper_->CreatedFoldersCount(), before + 1) << "counted on entry";
    }
    sync_->Clear();
    SPropValue rename{};
    rename.ulPropTag = PR_DISPLAY_NAME_W;
    rename.Value.lpszW = const_cast<WCHAR*>(u"x/y");
    EXPECT_EQ(folder->SetProps(1, &rename, nullptr), MAPI_E_INVALID_PARAMETER);
    // Read back through the wrapper with the 8-bit tag after the wide rename was refused; the old
    // name shows that nothing reached the local folder.
    LPSPropValue name = nullptr;
    ASSERT_EQ(HrGetOneProp(folder, PR_DISPLAY_NAME_A, &name), S_OK);
    EXPECT_STREQ(name->Value.lpszA, "Named");
    MAPIFreeBuffer(name);
    EXPECT_TRUE(sync_->Calls().empty());
    // A valid rename is recorded and reported; DeleteProps records, SaveChanges reports once.
    rename.Value.lpszW = const_cast<WCHAR*>(u"Renamed");
    ASSERT_EQ(folder->SetProps(1, &rename, nullptr), S_OK);
    // SetProps reports its change at once, without waiting for SaveChanges. DeleteProps below
    // differs: it stays silent, and the following SaveChanges makes the single report.
    EXPECT_EQ(sync_->Changed().size(), 1u);
    sync_->Clear();
    SizedSPropTagArray<1> comment{1, {PR_COMMENT_A}};
    ASSERT_EQ(folder->DeleteProps(comment.AsTagArray(), nullptr), S_OK);
    EXPECT_TRUE(sync_->Calls().empty());
    ASSERT_EQ(folder->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(sync_->Changed().size(), 1u);
    folder->Release();
}

TEST_F(FolderWrapperTest, SortKeysAreCappedAndTheMessageFlagsKeyReachesTheLocalStoreAsTheWrappersFlags) {
    // Wrapped flags ascending where the store's own flags descend.
    for (ULONG i = 0; i < 3; ++i) {
        (void)SaveMessage({Long(PR_WRAPPED_MESSAGE_FLAGS, i), Long(PR_IMPORTANCE, i)});
    }
    const std::vector<BYTE> inboxId = EntryIdOf(inbox_);
    LPMAPIFOLDER folder = Open(inboxId);
    // Room for one key more than the limit. Static, so that an array of 1025 entries does not sit
    // on the stack.
    static SizedSSortOrderSet<kFolderWrapperMaxSortKeys + 1> many{};
    many.cSorts = kFolderWrapperMaxSortKeys + 1;
    for (ULONG i = 0; i < many.cSorts; ++i) {
        many.aSort[i] = {PR_SUBJECT_A, TABLE_SORT_ASCEND};
    }
    ScopedLogCapture log;
    // One key over the limit: the count checked in the log is 1024 + 1 = 1025. The wrapper refuses
    // the set itself.
    EXPECT_EQ(folder->SaveContentsSort(many.AsSortOrderSet(), 0), MAPI_E_TOO_COMPLEX);
    EXPECT_TRUE(Logged(log, "too many sort criteria: 1025"));
    // Lowering the count is enough, as the entries beyond it are ignored. The call is then
    // compared with the same call on the raw inbox, so the test asks that exactly 1024 keys get
    // through, whatever the local store answers to them.
    many.cSorts = kFolderWrapperMaxSortKeys;
    EXPECT_EQ(folder->SaveContentsSort(many.AsSortOrderSet(), 0),
              inbox_->SaveContentsSort(many.AsSortOrderSet(), 0))
        << "1024 keys reach the local folder";
    SizedSSortOrderSet<1> byFlags{1, 0, 0, {{PR_MESSAGE_FLAGS, TABLE_SORT_DESCEND}}};
    ASSERT_EQ(folder->SaveContentsSort(byFlags.AsSortOrderSet(), 0), S_OK);
    LPMAPITABLE table = nullptr;
    // The table comes from the raw inbox, so the order seen is the one the local store saved and
    // not something the wrapper adds when it builds a table.
    ASSERT_EQ(inbox_->GetContentsTable(0, &table), S_OK);
    // Each message was saved with an importance equal to its wrapped flags (0, 1, 2). Reading the
    // importance therefore identifies the message, and 2, 1, 0 means descending by
    // PR_WRAPPED_MESSAGE_FLAGS, although the caller named PR_MESSAGE_FLAGS.
    SizedSPropTagArray<1> column{1, {PR_IMPORTANCE}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table, column.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    std::vector<LONG> order;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        order.push_back(rows->aRow[i].lpProps[0].Value.l);
    }
    FreeProws(rows);
    table->Release();
    EXPECT_EQ(order, (std::vector<LONG>{2, 1, 0})) << "sorted by the wrapper's flags, descending";
    folder->Release();
}

// The criteria set through the wrapper on a real local search folder come back as they were set:
// the owned-objects form and the wrapper's flags tag stay inside the local store.
TEST_F(FolderWrapperTest, SearchCriteriaComeBackAsSetWhileTheLocalFolderKeepsTheOwnedForm) {
    const std::vector<BYTE> searchId = MakeLocal(top_, "Finder", {}, FOLDER_SEARCH);
    LPMAPIFOLDER folder = Open(searchId);
    std::vector<BYTE> subtree = SubtreeId();
    SBinary container{static_cast<ULONG>(subtree.size()), subtree.data()};
    ENTRYLIST containers{1, &container};
    // A single bit test on PR_MESSAGE_FLAGS, the tag the wrapper replaces. It makes both changes
    // visible below: the tag that is swapped and the AND that is put around the restriction.
    SRestriction restriction{};
    restriction.rt = RES_BITMASK;
    restriction.res.resBitMask.relBMR = BMR_NEZ;
    restriction.res.resBitMask.ulPropTag = PR_MESSAGE_FLAGS;
    restriction.res.resBitMask.ulMask = MSGFLAG_READ;
    // The pause after setting holds neither the lock nor the bracket.
    context_.AttachStore(ProfileContext::kSpoolerSideServerStore, standIn_);
    // Both start with values the checks below reject, false and 99, so the test also fails if the
    // pause does not happen.
    bool lockFreeDuringPause = false;
    std::uint32_t bracketsDuringPause = 99;
    // Runs within the pause, on the thread that called SetSearchCriteria. The lock is tried from
    // another thread for the reason given in Observe, but here the attempt must succeed: others
    // have to be able to work while this call waits.
    onSleep = [&] {
        bracketsDuringPause = context_.WrapperCallsInProgress();
        std::thread probe([&] {
            lockFreeDuringPause = context_.SyncAccessLock().try_lock();
            if (lockFreeDuringPause) {
                context_.SyncAccessLock().unlock();
            }
        });
        probe.join();
    };
    ASSERT_EQ(folder->SetSearchCriteria(&restriction, &containers, RECURSIVE_SEARCH), S_OK);
    EXPECT_EQ(sleeps_, (std::vector<DWORD>{kSearchCriteriaPauseMs}));
    EXPECT_TRUE(lockFreeDuringPause);
    EXPECT_EQ(bracketsDuringPause, 0u);
    EXPECT_EQ(sync_->Changed().size(), 1u);
    // Stopping needs no pause.
    sleeps_.clear();
    // The function refers to locals of this test, and the later stop request is expected not to
    // sleep at all.
    onSleep = nullptr;

    // The local folder holds AND(OR(NOT EXIST owned, owned == TRUE), the wrapper's flags).
    LPMAPIFOLDER raw = Raw(searchId);
    LPSRestriction stored = nullptr;
    ULONG state = 0;
    ASSERT_EQ(raw->GetSearchCriteria(0, &stored, nullptr, &state), S_OK);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->rt, static_cast<ULONG>(RES_AND));
    ASSERT_EQ(stored->res.resAnd.cRes, 2u);
    // The first part of the AND limits the search to owned objects; the second is the caller's
    // restriction with its tag replaced by the wrapper's flags.
    EXPECT_EQ(stored->res.resAnd.lpRes[1].res.resBitMask.ulPropTag, PR_WRAPPED_MESSAGE_FLAGS);
    MAPIFreeBuffer(stored);
    // Its actions say the criteria changed offline.
    LPSPropValue actions = nullptr;
    ASSERT_EQ(HrGetOneProp(raw, PR_OFFLINE_ACTIONS, &actions), S_OK);
    // Compared after masking, because the property is a set of bits and other actions may be
    // recorded in it as well.
    EXPECT_EQ(actions->Value.ul & GenericWrapper::SEARCH_CRITERIA_CHANGED,
              GenericWrapper::SEARCH_CRITERIA_CHANGED);
    MAPIFreeBuffer(actions);
    raw->Release();

    LPSRestriction read = nullptr;
    LPENTRYLIST readContainers = nullptr;
    // Reading through the wrapper has to undo both changes: take the restriction out of the AND
    // and put PR_MESSAGE_FLAGS back. A caller that saves what it read would otherwise wrap the
    // criteria once more each time.
    ASSERT_EQ(folder->GetSearchCriteria(0, &read, &readContainers, &state), S_OK);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->rt, static_cast<ULONG>(RES_BITMASK));
    EXPECT_EQ(read->res.resBitMask.ulPropTag, PR_MESSAGE_FLAGS);
    EXPECT_EQ(read->res.resBitMask.ulMask, static_cast<ULONG>(MSGFLAG_READ));
    ASSERT_NE(readContainers, nullptr);
    EXPECT_EQ(readContainers->cValues, 1u);
    MAPIFreeBuffer(read);
    MAPIFreeBuffer(readContainers);
    // Without a restriction pointer: the state and the containers.
    ASSERT_EQ(folder->GetSearchCriteria(0, nullptr, &readContainers, nullptr), S_OK);
    MAPIFreeBuffer(readContainers);
    // A stop request carries neither a restriction nor containers, so there are no new criteria to
    // wait for and `sleeps_` stays empty.
    ASSERT_EQ(folder->SetSearchCriteria(nullptr, nullptr, STOP_SEARCH), S_OK);
    EXPECT_TRUE(sleeps_.empty());
    folder->Release();
}

// Depths count from the root's children (0): the IPM subtree's children have depth 1.
TEST_F(FolderWrapperTest, FoldersAreMadeAtDepthFifteenNotSixteenAndCopiesCountTheirLevels) {
    std::vector<std::vector<BYTE>> chain;  // chain[d] has depth d + 1
    LPMAPIFOLDER parent = top_;
    // The loop releases `parent` at each step. This extra reference is the one it gives up for
    // `top_`, so the fixture's own stays for TearDown.
    parent->AddRef();
    // Goes one level past the deepest folder that may still get children. L16 can be made because
    // its parent, L15, has depth 15; it then serves as the parent that must refuse.
    for (int depth = 1; depth <= 16; ++depth) {
        LPMAPIFOLDER made = nullptr;
        ASSERT_EQ(parent->CreateFolder(FOLDER_GENERIC, Name(("L" + std::to_string(depth)).c_str()), nullptr,
                                       nullptr, 0, &made),
                  S_OK)
            << depth;
        chain.push_back(EntryIdOf(made));
        parent->Release();
        // The reference to the new folder passes to `parent`, so the loop holds one folder at a
        // time and the Release after it frees the last one.
        parent = made;
    }
    parent->Release();
    for (const int depth : {15, 16}) {
        SCOPED_TRACE(depth);
        // chain[14] is the folder at depth 15 and chain[15] the one at depth 16. The limit is
        // judged by the parent's depth: below 15 a folder is still made, below 16 it is refused.
        LPMAPIFOLDER folder = Open(chain[depth - 1]);
        ScopedLogCapture log;
        const ULONG before = wrapper_->CreatedFoldersCount();
        LPMAPIFOLDER made = nullptr;
        const HRESULT hr = folder->CreateFolder(FOLDER_GENERIC, Name("Deeper"), nullptr, nullptr, 0, &made);
        EXPECT_EQ(wrapper_->CreatedFoldersCount(), before + 1);
        if (depth == 15) {
            EXPECT_EQ(hr, S_OK);
            ASSERT_NE(made, nullptr);
            EXPECT_NE(AsWrapper(made), nullptr) << "the new folder comes wrapped";
            made->Release();
        } else {
            EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
            EXPECT_TRUE(Logged(log, "folder depth exceeded"));
        }
        folder->Release();
    }
    // A folder with two levels below it (three levels) goes below depth 13, not below 14.
    LPMAPIFOLDER tree = nullptr;
    ASSERT_EQ(top_->CreateFolder(FOLDER_GENERIC, Name("Tree"), nullptr, nullptr, 0, &tree), S_OK);
    const std::vector<BYTE> treeId = EntryIdOf(tree);
    LPMAPIFOLDER middle = nullptr;
    ASSERT_EQ(tree->CreateFolder(FOLDER_GENERIC, Name("Middle"), nullptr, nullptr, 0, &middle), S_OK);
    LPMAPIFOLDER leaf = nullptr;
    ASSERT_EQ(middle->CreateFolder(FOLDER_GENERIC, Name("Leaf"), nullptr, nullptr, 0, &leaf), S_OK);
    leaf->Release();
    middle->Release();
    tree->Release();
    // Below depth 13 the copy puts Tree at 14, Middle at 15 and Leaf at 16, the deepest level
    // allowed. Below depth 14, Leaf would land at 17, so that copy is refused.
    for (const int depth : {14, 13}) {
        SCOPED_TRACE(depth);
        LPMAPIFOLDER destination = Open(chain[depth - 1]);
        // The flags do not include COPY_SUBFOLDERS, and still the levels below the source count
        // towards the limit, as the refusal at depth 14 shows.
        const HRESULT hr = top_->CopyFolder(static_cast<ULONG>(treeId.size()),
                                            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(treeId.data())),
                                            &IID_IMAPIFolder, destination, nullptr, 0, nullptr, 0);
        EXPECT_EQ(hr, depth == 14 ? MAPI_E_NO_ACCESS : S_OK);
        destination->Release();
    }
}

TEST_F(FolderWrapperTest, ReleaseOfflineDetachesTheWrapperWhileTablesKeepTheirReferences) {
    LPMAPIFOLDER folder = Open(EntryIdOf(inbox_));
    LPMAPITABLE table = nullptr;
    // Taken before the wrapper is detached, so that it holds a reference of its own to the local
    // folder. A request made afterwards is refused.
    ASSERT_EQ(folder->GetHierarchyTable(0, &table), S_OK);
    // Borrowed from `folder`, which stays referenced to the end of the test, so the wrapper can
    // still be asked after it let go of its local folder.
    CMAPIFolderWrapper* wrapper = AsWrapper(folder);
    ASSERT_EQ(wrapper->ReleaseOffline(), S_OK);
    EXPECT_TRUE(wrapper->Detached());
    EXPECT_EQ(wrapper->Offline(), nullptr);
    ULONG count = 0;
    SizedSPropTagArray<1> name{1, {PR_DISPLAY_NAME_A}};
    LPSPropValue values = nullptr;
    // A detached wrapper remains a valid COM object: calls that need the local folder return
    // MAPI_E_INVALID_OBJECT, and its holder still has to release it.
    EXPECT_EQ(folder->GetProps(name.AsTagArray(), 0, &count, &values), MAPI_E_INVALID_OBJECT);
    LPMAPITABLE again = nullptr;
    EXPECT_EQ(folder->GetContentsTable(0, &again), MAPI_E_INVALID_OBJECT);
    // The local folder is still alive for the table that holds it.
    ULONG rows = 99;
    EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
    // The inbox is still there for the raw holder too.
    LPSPropValue display = nullptr;
    EXPECT_EQ(HrGetOneProp(inbox_, PR_DISPLAY_NAME_A, &display), S_OK);
    MAPIFreeBuffer(display);
    table->Release();
    folder->Release();
}

TEST_F(FolderWrapperTest, DeletingARecordsSynchronisedOwnFoldersFirstAndTakesTheRecordBackOnFailure) {
    // A wrapper of its own on the subtree, the parent of the folders deleted below.
    LPMAPIFOLDER folder = Open(SubtreeId());
    const std::vector<BYTE> plainId = MakeLocal(top_, "Plain");
    const std::vector<BYTE> ownServer = ServerFolderId(kUser, 41);
    SPropValue syncKey{};
    syncKey.ulPropTag = PR_FOLDER_SYNC_KEY;
    // The key does not fit in 32 bits: the high half is 1 and the low half 7. A record that kept
    // just the low half would give back 7 and fail the comparison below.
    syncKey.Value.li.QuadPart = 0x0000000100000007;
    const std::vector<BYTE> syncedId =
        MakeLocal(top_, "Synced", {Binary(PR_REMOTE_OBJECT_ENTRYID, ownServer), syncKey});
    const std::vector<BYTE> busyServer = ServerFolderId(kUser, 42);
    const std::vector<BYTE> busyId = MakeLocal(top_, "Busy", {Binary(PR_REMOTE_OBJECT_ENTRYID, busyServer)});
    {
        // Gives Busy a subfolder through the raw folder. That makes a delete without DEL_FOLDERS
        // fail in the local store, after the wrapper has come to its recording step.
        LPMAPIFOLDER busy = Raw(busyId);
        (void)MakeLocal(busy, "Inside");
        busy->Release();
    }
    // Drops what the set-up reported, so that the empty list checked after the first delete is
    // about that delete alone.
    sync_->Clear();
    // Never synchronised: deleted, nothing recorded or reported.
    ASSERT_EQ(
        folder->DeleteFolder(static_cast<ULONG>(plainId.size()),
                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(plainId.data())), 0, nullptr, 0),
        S_OK);
    EXPECT_TRUE(sync_->Calls().empty());
    // Synchronised: recorded on the store, reported deleted, the parent's hierarchy checked.
    ASSERT_EQ(
        folder->DeleteFolder(static_cast<ULONG>(syncedId.size()),
                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(syncedId.data())), 0, nullptr, 0),
        S_OK);
    // The record is kept on the store wrapper under the server's ID and not the local one, since
    // the local folder is gone and the server copy is what remains to be removed.
    EXPECT_TRUE(wrapper_->IsRemovedFolder(static_cast<ULONG>(ownServer.size()), ownServer.data()));
    // with the key it was last synchronised at, for a later process's pass to compare
    EXPECT_EQ(wrapper_->OfflineRmEntryKey(static_cast<ULONG>(ownServer.size()), ownServer.data()),
              std::optional<std::uint64_t>(0x0000000100000007));
    // The order matters: the deletion is reported first, under the folder's local ID, and then the
    // parent's hierarchy is checked.
    const auto calls = sync_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, RecordingSync::Method::kOfflineObjChanged);
    EXPECT_EQ(calls[0].kind, OfflineChange::kDeleted);
    EXPECT_EQ(calls[0].entryId, syncedId);
    EXPECT_EQ(calls[1].method, RecordingSync::Method::kCheckOfflineHierarchy);
    // A local delete that fails (subfolders, no DEL_FOLDERS) leaves no record behind.
    sync_->Clear();
    // Busy has a server counterpart, so it would be recorded like Synced. When the local delete is
    // refused, that record has to be withdrawn, or a later pass would remove on the server a
    // folder that still exists here.
    EXPECT_EQ(
        folder->DeleteFolder(static_cast<ULONG>(busyId.size()),
                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(busyId.data())), 0, nullptr, 0),
        MAPI_E_HAS_FOLDERS);
    EXPECT_FALSE(wrapper_->IsRemovedFolder(static_cast<ULONG>(busyServer.size()), busyServer.data()));
    EXPECT_TRUE(sync_->Calls().empty());
    // The stored list (on the local store) holds the first one only.
    LPSPropValue stored = nullptr;
    ASSERT_EQ(HrGetOneProp(local_, PR_OFFLINE_REMOVED_ENTRYIDS, &stored), S_OK);
    // One entry after three attempts: Plain had no server copy to record, and Busy's record was
    // taken back.
    ASSERT_EQ(stored->Value.MVbin.cValues, 1u);
    EXPECT_EQ(std::vector<BYTE>(stored->Value.MVbin.lpbin[0].lpb,
                                stored->Value.MVbin.lpbin[0].lpb + stored->Value.MVbin.lpbin[0].cb),
              ownServer);
    MAPIFreeBuffer(stored);
    // Another user's folder cannot be deleted offline.
    const std::vector<BYTE> sharedId = MakeShared("Theirs");
    context_.SetIdentifier(ProfileId::kUser, kUser);
    // The folder's server ID names another owner, so it is refused even though its parent is the
    // user's own and allowed the deletes above.
    EXPECT_EQ(
        folder->DeleteFolder(static_cast<ULONG>(sharedId.size()),
                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(sharedId.data())), 0, nullptr, 0),
        MAPI_E_NO_ACCESS);
    folder->Release();
}

TEST_F(FolderWrapperTest, AnOwnSynchronisedFolderMovesLocallyAndBothParentsAreChecked) {
    const std::vector<BYTE> fromId = MakeLocal(top_, "From");
    const std::vector<BYTE> toId = MakeLocal(top_, "To");
    LPMAPIFOLDER from = Open(fromId);
    LPMAPIFOLDER to = Open(toId);
    // The folder to be moved is created through the raw parent, so its creation does not pass
    // through the wrapper under test.
    LPMAPIFOLDER rawFrom = Raw(fromId);
    const std::vector<BYTE> movedId =
        MakeLocal(rawFrom, "Moved", {Binary(PR_REMOTE_OBJECT_ENTRYID, ServerFolderId(kUser, 50))});
    rawFrom->Release();
    sync_->Clear();
    // The call goes to the source parent's wrapper and gets the destination as a wrapper too. A
    // null name keeps the folder's name, and FOLDER_MOVE makes it a move.
    ASSERT_EQ(from->CopyFolder(static_cast<ULONG>(movedId.size()),
                               reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(movedId.data())),
                               &IID_IMAPIFolder, to, nullptr, 0, nullptr, FOLDER_MOVE),
              S_OK);
    const auto calls = sync_->Calls();
    // One hierarchy check per parent, source first. There is no deletion report, because a moved
    // folder still exists and must not be removed on the server.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, RecordingSync::Method::kCheckOfflineHierarchy);
    EXPECT_EQ(calls[0].entryId, fromId);
    EXPECT_EQ(calls[1].entryId, toId);
    EXPECT_TRUE(sync_->ShowCalls().empty()) << "nothing waits for the server";
    LPMAPITABLE children = nullptr;
    ASSERT_EQ(to->GetHierarchyTable(0, &children), S_OK);
    ULONG count = 0;
    ASSERT_EQ(children->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 1u);
    children->Release();
    to->Release();
    from->Release();
}

// Deleting, moving and emptying record the server copies of what goes BEFORE the local store
// removes it (emptying with DEL_ASSOCIATED, the associated messages' too); when the local store
// fails, the records of the messages still there are taken out again (and the subfolders' on the
// store), so no record names a message the folder kept.
TEST_F(FolderWrapperTest, ALocalStepThatFailsTakesItsRecordsOutAgain) {
    // The last one is an associated message: emptied with DEL_ASSOCIATED, it is recorded too.
    std::vector<BYTE> serverIds[4];
    // Message k has the server ID numbered 100 + k in the user's folder 11. Messages 0 to 2 are
    // ordinary ones. The local IDs are what the calls take; the server IDs are what the records
    // must contain.
    std::vector<BYTE> localIds[4];
    for (int k = 0; k < 4; ++k) {
        serverIds[k].resize(kStoreEntryIdSize);
        MakeMessageEntryId(kUser, 11, 100 + static_cast<ULONG>(k), serverIds[k].data());
        localIds[k] =
            SaveMessage({Binary(PR_REMOTE_OBJECT_ENTRYID, serverIds[k])}, k == 3 ? MAPI_ASSOCIATED : 0);
    }
    // A synchronised subfolder, so that emptying the inbox also has a folder to record. Such
    // records go to the store, those for messages to the folder.
    const std::vector<BYTE> childServer = ServerFolderId(kUser, 55);
    const std::vector<BYTE> childId =
        MakeLocal(inbox_, "Child", {Binary(PR_REMOTE_OBJECT_ENTRYID, childServer)});
    const std::vector<BYTE> elsewhere = MakeLocal(top_, "Elsewhere");
    LPMAPIFOLDER destination = Raw(elsewhere);
    // Each of the three calls fails the first time it reaches the local folder and goes through
    // after that, so every operation can be run once failing and once succeeding with the same
    // arguments.
    auto plan = std::make_shared<sorvan::testing::FaultPlan>();
    plan->FailCall("IMAPIFolder::DeleteMessages", 1, MAPI_E_DISK_ERROR);
    plan->FailCall("IMAPIFolder::CopyMessages", 1, MAPI_E_DISK_ERROR);
    plan->FailCall("IMAPIFolder::EmptyFolder", 1, MAPI_E_DISK_ERROR);
    // Supplies the reference that the decorated folder takes over, leaving the fixture's own
    // reference to the inbox untouched.
    inbox_->AddRef();
    LPMAPIFOLDER decorated = sorvan::testing::DecorateFolder(inbox_, plan);
    // Built directly and not by opening through the store, so that the failing layer sits between
    // the wrapper and the real folder. The wrapper holds its own reference, so the local one can
    // be released right away.
    CMAPIFolderWrapper* folder = CMAPIFolderWrapper::Create(decorated, wrapper_);
    decorated->Release();
    ASSERT_NE(folder, nullptr);
    // Reads the saved list from the raw inbox, around both the wrapper and the failing layer. A
    // missing property counts as an empty list, which is the state expected before the first
    // successful delete.
    const auto stored = [&] {
        std::vector<std::vector<BYTE>> ids;
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(inbox_, PR_OFFLINE_REMOVED_ENTRYIDS, &value))) {
            for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
                ids.emplace_back(value->Value.MVbin.lpbin[i].lpb,
                                 value->Value.MVbin.lpbin[i].lpb + value->Value.MVbin.lpbin[i].cb);
            }
        }
        MAPIFreeBuffer(value);
        return ids;
    };
    SBinary first{static_cast<ULONG>(localIds[0].size()), localIds[0].data()};
    ENTRYLIST deleted{1, &first};
    SBinary second{static_cast<ULONG>(localIds[1].size()), localIds[1].data()};
    ENTRYLIST moved{1, &second};
    sync_->Clear();
    // Each operation has recorded its server IDs by the time the local folder reports the disk
    // error. The local error must reach the caller unchanged, and the records must be gone again.
    EXPECT_EQ(folder->DeleteMessages(&deleted, 0, nullptr, 0), MAPI_E_DISK_ERROR);
    EXPECT_EQ(folder->CopyMessages(&moved, &IID_IMAPIFolder, destination, 0, nullptr, MESSAGE_MOVE),
              MAPI_E_DISK_ERROR);
    EXPECT_EQ(folder->EmptyFolder(0, nullptr, DEL_ASSOCIATED), MAPI_E_DISK_ERROR);
    EXPECT_TRUE(stored().empty());
    // The entries held in memory are checked besides the saved property, since a leftover here
    // would be written with the next save.
    EXPECT_TRUE(folder->OfflineRmEntries().empty()) << "nothing is left to a later save";
    EXPECT_FALSE(wrapper_->IsRemovedFolder(kStoreEntryIdSize, childServer.data()));
    EXPECT_TRUE(sync_->Calls().empty()) << "a failed step reports nothing";
    // The same calls once the local store takes them.
    ASSERT_EQ(folder->DeleteMessages(&deleted, 0, nullptr, 0), S_OK);
    // The record holds the server ID of message 0, although the call was given the local one.
    EXPECT_EQ(stored(), std::vector<std::vector<BYTE>>{serverIds[0]});
    ASSERT_EQ(folder->CopyMessages(&moved, &IID_IMAPIFolder, destination, 0, nullptr, MESSAGE_MOVE), S_OK);
    ASSERT_EQ(folder->EmptyFolder(0, nullptr, DEL_ASSOCIATED), S_OK);
    // One from the delete, one from the move, and two from emptying: the remaining ordinary
    // message and the associated one, which counts because of DEL_ASSOCIATED.
    EXPECT_EQ(stored().size(), 4u);
    // The subfolder is not among the four. Its record is on the store wrapper, which also shows
    // that emptying handled folders as well as messages.
    EXPECT_TRUE(wrapper_->IsRemovedFolder(kStoreEntryIdSize, childServer.data()));
    (void)childId;
    folder->Release();
    destination->Release();
}

}  // namespace
}  // namespace sorvan
