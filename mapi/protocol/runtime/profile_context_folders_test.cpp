// Folder sync levels and offline-store maintenance of a profile context whose offline store is a
// real local store file: the effective types and levels, the folder information, compaction, the
// mailbox resynchronisation over 2,000 messages, a folder loop edited into the file, and two
// resynchronisations at once. Folder sizes are checked against Python's sqlite3 reading the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/offline_folders.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using mapi::localstore::test::SetTextProp;
using testing::AsEntryId;
using testing::Bytes;
using testing::kFolderSyncDateTag;
using testing::kFolderSyncKeyTag;
using testing::kFolderSyncTypeTag;
using testing::kModificationIdTags;
using testing::kRemoteObjectEntryIdTag;
using testing::MakeFolder;
using testing::NodeOf;
using testing::QueryOne;
using testing::RecordingSync;
using testing::SaveSyncedMessage;

constexpr ULONG kOwnUser = 7;
constexpr ULONG kOtherUser = 99;
constexpr LONG kAbsent = -1;

class FolderLevelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        allocators_ = InstalledMapiAllocators();
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        saved_ = GetProfileServices();
        ProfileServices services;
        services.openServiceAndLogon = [this](ProfileContext&, LPMAPISUP, ULONG_PTR, bool, bool,
                                              LPSPropValue* values) {
            *values = values_.Copy();
            return *values != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
        };
        SetProfileServices(services);
        context_->SetIdentifier(ProfileId::kUser, kOwnUser);
        context_->SetSynchroniser(sync_);
        CacheLevel(0x300);
        OpenStore();
    }
    void TearDown() override {
        CloseStore();
        context_.reset();
        SetProfileServices(saved_);
        InstallMapiAllocators(allocators_.allocateBuffer, allocators_.allocateMore, allocators_.freeBuffer);
    }

    // The profile's PR_CACHE_LEVEL (cached mode), through the context's logon.
    void CacheLevel(ULONG value) {
        values_.values[kUseCachedStore].Value.b = 1;
        values_.values[kCacheLevel].Value.ul = value;
        ASSERT_EQ(context_->Logon(nullptr, 0, 0, true, true), S_OK);
    }

    void OpenStore() {
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path_, {}, &store_), S_OK);
        context_->AttachStore(ProfileContext::kOfflineStore, store_.get());
    }
    void CloseStore() {
        context_->AttachStore(ProfileContext::kOfflineStore, nullptr);
        store_.Reset();
    }

    void Subtree(Ref<IMAPIFolder>& folder) {
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &folder), S_OK);
    }
    Bytes SubtreeId() {
        Ref<IMAPIFolder> top;
        Subtree(top);
        return top ? EntryIdOf(top.get()) : Bytes();
    }

    void Open(const Bytes& id, Ref<IMAPIFolder>& folder) {
        ULONG type = 0;
        ASSERT_EQ(store_->OpenEntry(static_cast<ULONG>(id.size()), AsEntryId(id), nullptr, MAPI_MODIFY, &type,
                                    reinterpret_cast<LPUNKNOWN*>(&folder)),
                  S_OK);
    }

    // A folder below the subtree: shared (its server entry ID names another user's mailbox) or
    // the user's own, with a container class and a stored sync type when given.
    Bytes Folder(const std::string& name, bool shared, const char16_t* containerClass, LONG stored) {
        Ref<IMAPIFolder> top;
        Subtree(top);
        Ref<IMAPIFolder> folder;
        EXPECT_EQ(MakeFolder(top.get(), name, &folder), S_OK);
        if (!folder) {
            return {};
        }
        if (shared) {
            const StoreEntryId remote = MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, kOtherUser, 40, 0);
            SPropValue value{};
            value.ulPropTag = kRemoteObjectEntryIdTag;
            value.Value.bin = {sizeof remote, reinterpret_cast<LPBYTE>(const_cast<StoreEntryId*>(&remote))};
            EXPECT_EQ(HrSetOneProp(folder.get(), &value), S_OK);
        }
        if (containerClass != nullptr) {
            EXPECT_EQ(SetTextProp(folder.get(), PR_CONTAINER_CLASS_W, containerClass), S_OK);
        }
        if (stored != kAbsent) {
            EXPECT_EQ(mapi::localstore::test::SetLongProp(folder.get(), kFolderSyncTypeTag, stored), S_OK);
        }
        return EntryIdOf(folder.get());
    }

    // The folder's stored sync type read afresh from the store, kAbsent when it has none.
    LONG StoredType(const Bytes& id) {
        Ref<IMAPIFolder> folder;
        Open(id, folder);
        LPSPropValue value = nullptr;
        LONG type = kAbsent;
        if (folder && SUCCEEDED(HrGetOneProp(folder.get(), kFolderSyncTypeTag, &value))) {
            type = value->Value.l;
        }
        MAPIFreeBuffer(value);
        return type;
    }

    std::string Count(const std::string& where) {
        return QueryOne(path_, "SELECT count(*) FROM props WHERE " + where);
    }

    testing::ProfileServiceValues values_;
    MapiAllocators allocators_{};
    ProfileServices saved_;
    MemoryFolder directory_;
    std::string path_ = directory_ / "offline.db";
    Ref<IMsgStore> store_;
    std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
    // Destroyed before the allocators go: its maps free MAPI memory.
    std::unique_ptr<ProfileContext> context_ = std::make_unique<ProfileContext>();
};

// ---- Types and levels ----

TEST_F(FolderLevelsTest, SyncTypeAndCacheLevelOfAFolder) {
    struct Case {
        const char* name;
        ULONG cacheLevel;  // the profile's PR_CACHE_LEVEL: age 0x300 and the level
        bool shared;
        const char16_t* containerClass;
        LONG stored;
        bool opened;
        ULONG type;
        ULONG defaultFlag;
        ULONG level;  // what GetFolderCacheLevel answers
    } cases[] = {
        {"a type stored under another age counts as none", 0x300, false, u"IPF.Note", 0x200, false, 15, 0x100,
         0x103},
        {"a type of the current age", 0x300, false, u"IPF.Note", 0x300, false, 0, 0, 2},
        {"a stored partial type reads as full", 0x300, false, u"IPF.Note", 0x303, false, 15, 0, 3},
        {"a shared mail folder is not synchronised", 0x300, true, u"IPF.Note", kAbsent, false, 0, 0, 2},
        {"the same folder selected is", 0x300, true, u"IPF.Note", kAbsent, true, 15, 0x100, 2},
        {"a shared folder without a class counts as mail", 0x300, true, nullptr, kAbsent, false, 0, 0, 2},
        {"a shared calendar follows the default", 0x300, true, u"IPF.Appointment", kAbsent, false, 15, 0x100,
         0x103},
        {"an own calendar under cache level 2", 0x302, false, u"IPF.Appointment", kAbsent, false, 0, 0x100,
         0x102},
        {"a shared folder stored at the default shows the default", 0x300, true, u"IPF.Note", 0x30F, false,
         15, 0, 0x103},
        {"an own folder selected under cache level 2", 0x302, false, u"IPF.Note", kAbsent, true, 15, 0x100,
         0x102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheLevel(c.cacheLevel);
        const Bytes id = Folder(c.name, c.shared, c.containerClass, c.stored);
        Ref<IMAPIFolder> folder;
        Open(id, folder);
        ULONG defaultFlag = 77;
        EXPECT_EQ(context_->GetFolderSyncType(folder.get(), c.opened, &defaultFlag), c.type);
        EXPECT_EQ(defaultFlag, c.defaultFlag);
        ULONG level = 0;
        EXPECT_EQ(context_->GetFolderCacheLevel(static_cast<ULONG>(id.size()), id.data(), &level), S_OK);
        EXPECT_EQ(level, c.level);
    }
}

TEST_F(FolderLevelsTest, SettingALevelStoresTheAgedTypeAndTellsTheSynchroniser) {
    struct Case {
        const char* name;
        bool shared;
        ULONG level;
        LONG stored;
    } cases[] = {
        {"level 0: headers", false, 0, 0x303},
        {"level 1: bodies", false, 1, 0x307},
        {"level 2: nothing", false, 2, 0x300},
        {"level 3: everything", false, 3, 0x30F},
        {"levels 4 to 255 count as 1", false, 200, 0x307},
        {"the default drops an own folder's type", false, 0x100, kAbsent},
        {"so does any value above it", false, 0x1000, kAbsent},
        {"the default on a shared folder stores the default type", true, 0x100, 0x30F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sync_->Clear();
        const Bytes id = Folder(c.name, c.shared, u"IPF.Note", 0x301);
        EXPECT_EQ(context_->SetFolderCacheLevel(static_cast<ULONG>(id.size()), id.data(), c.level, false),
                  S_OK);
        EXPECT_EQ(StoredType(id), c.stored);
        EXPECT_EQ(sync_->LevelChanges(), std::vector<Bytes>{id});
    }
}

TEST_F(FolderLevelsTest, ARecursiveLevelReachesEveryFolderBelow) {
    const Bytes parent = Folder("parent", false, u"IPF.Note", kAbsent);
    Ref<IMAPIFolder> p;
    Open(parent, p);
    Ref<IMAPIFolder> c1;
    Ref<IMAPIFolder> c1a;
    Ref<IMAPIFolder> c2;
    ASSERT_EQ(MakeFolder(p.get(), "c1", &c1), S_OK);
    ASSERT_EQ(MakeFolder(c1.get(), "c1a", &c1a), S_OK);
    ASSERT_EQ(MakeFolder(p.get(), "c2", &c2), S_OK);
    const std::vector<Bytes> all = {parent, EntryIdOf(c1.get()), EntryIdOf(c1a.get()), EntryIdOf(c2.get())};

    ASSERT_EQ(context_->SetFolderCacheLevel(static_cast<ULONG>(parent.size()), parent.data(), 2, true), S_OK);
    for (const Bytes& id : all) {
        EXPECT_EQ(StoredType(id), 0x300);
    }
    std::vector<Bytes> told = sync_->LevelChanges();
    ASSERT_EQ(told.size(), all.size());
    EXPECT_EQ(told.front(), parent);
    std::sort(told.begin(), told.end());
    std::vector<Bytes> expected = all;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(told, expected);

    ASSERT_EQ(context_->SetFolderCacheLevel(static_cast<ULONG>(parent.size()), parent.data(), 3, false),
              S_OK);
    EXPECT_EQ(StoredType(parent), 0x30F);
    EXPECT_EQ(StoredType(all[1]), 0x300);
}

// ---- Folder information and entry IDs ----

TEST_F(FolderLevelsTest, FolderInformationByOfflineAndServerEntryIds) {
    const Bytes mail = Folder("mail", false, u"IPF.Note", kAbsent);
    const Bytes calendar = Folder("calendar", false, u"IPF.Appointment", kAbsent);
    const Bytes plain = Folder("plain", false, nullptr, kAbsent);
    Ref<IMAPIFolder> m;
    Open(mail, m);
    Ref<IMAPIFolder> child;
    ASSERT_EQ(MakeFolder(m.get(), "child", &child), S_OK);
    SPropValue date{};
    date.ulPropTag = kFolderSyncDateTag;
    date.Value.li.QuadPart = 133'000'000'000'000'000LL;
    ASSERT_EQ(HrSetOneProp(m.get(), &date), S_OK);
    const Bytes subtree = SubtreeId();

    // A server entry ID the maps know, and one they do not.
    BYTE mapped[kStoreEntryIdSize];
    BYTE unknown[kStoreEntryIdSize];
    MakeFolderEntryId(kOwnUser, 501, mapped);
    MakeFolderEntryId(kOwnUser, 502, unknown);
    ASSERT_EQ(
        context_->AddIdMapping(static_cast<ULONG>(mail.size()), mail.data(), sizeof mapped, mapped, true),
        S_OK);
    const Bytes mappedId(mapped, mapped + sizeof mapped);
    const Bytes unknownId(unknown, unknown + sizeof unknown);
    const Bytes garbage(24, 0x5A);

    struct Case {
        const char* name;
        Bytes id;
        bool root;
        bool nonMail;
        bool subfolders;
        HRESULT date;
        std::uint64_t time;
    } cases[] = {
        {"the subtree", subtree, true, false, true, S_OK, 0},
        {"a mail folder with a subfolder and a sync date", mail, false, false, true, S_OK,
         133'000'000'000'000'000ULL},
        {"its server entry ID", mappedId, false, false, true, S_OK, 133'000'000'000'000'000ULL},
        {"a calendar", calendar, false, true, false, S_OK, 0},
        {"a folder without a class", plain, false, false, false, S_OK, 0},
        {"a server entry ID nobody mapped", unknownId, false, false, false, MAPI_E_NOT_FOUND, 0},
        {"an entry ID of no object", garbage, false, false, false, MAPI_E_INVALID_ENTRYID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = static_cast<ULONG>(c.id.size());
        EXPECT_EQ(context_->IsRootFolder(size, c.id.data()), c.root);
        EXPECT_EQ(context_->IsNonMailFolder(size, c.id.data()), c.nonMail);
        EXPECT_EQ(context_->HasSubfolders(size, c.id.data()), c.subfolders);
        std::uint64_t time = 1;
        const HRESULT hr = context_->GetFolderSyncDate(size, c.id.data(), &time);
        if (c.date == MAPI_E_INVALID_ENTRYID) {
            EXPECT_TRUE(FAILED(hr));
        } else {
            EXPECT_EQ(hr, c.date);
        }
        EXPECT_EQ(time, c.time);
    }
}

TEST_F(FolderLevelsTest, WithoutAnOfflineStoreNothingIsSupported) {
    const Bytes id = Folder("mail", false, u"IPF.Note", kAbsent);
    CloseStore();
    const auto size = static_cast<ULONG>(id.size());
    ULONG level = 0;
    std::uint64_t value = 0;
    EXPECT_EQ(context_->GetFolderCacheLevel(size, id.data(), &level), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(context_->SetFolderCacheLevel(size, id.data(), 2, true), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(context_->GetFolderSyncDate(size, id.data(), &value), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(context_->GetFolderSize(size, id.data(), &value), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(context_->CompactOfflineFolders(size, id.data(), 0, 0, 2), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(context_->CompactOfflineFolders(size, id.data(), 0, 0, 1), E_INVALIDARG);
    {
        testing::ScopedLogCapture log;
        EXPECT_EQ(context_->ResyncMailbox(), MAPI_E_NO_SUPPORT);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "resyncMailbox(): no offline message store");
    }
    EXPECT_FALSE(context_->IsRootFolder(size, id.data()));
    EXPECT_FALSE(context_->IsNonMailFolder(size, id.data()));
    EXPECT_FALSE(context_->HasSubfolders(size, id.data()));
    EXPECT_TRUE(sync_->LevelChanges().empty());
    OpenStore();
}

// ---- Compaction ----

TEST_F(FolderLevelsTest, CompactionGoesChildrenFirstAndIsPostedToARunningSynchroniser) {
    const Bytes p = Folder("p", false, u"IPF.Note", 0x300);
    const Bytes q = Folder("q", false, u"IPF.Note", kAbsent);
    Ref<IMAPIFolder> pf;
    Open(p, pf);
    Ref<IMAPIFolder> c1;
    Ref<IMAPIFolder> c1a;
    Ref<IMAPIFolder> c2;
    ASSERT_EQ(MakeFolder(pf.get(), "c1", &c1), S_OK);
    ASSERT_EQ(MakeFolder(c1.get(), "c1a", &c1a), S_OK);
    ASSERT_EQ(MakeFolder(pf.get(), "c2", &c2), S_OK);
    const Bytes c1Id = EntryIdOf(c1.get());
    const Bytes c1aId = EntryIdOf(c1a.get());
    const Bytes c2Id = EntryIdOf(c2.get());
    const Bytes subtree = SubtreeId();
    const std::vector<Bytes> ours = {p, q, c1Id, c1aId, c2Id};
    auto onlyOurs = [&](const std::vector<Bytes>& ids) {
        std::vector<Bytes> kept;
        std::copy_if(ids.begin(), ids.end(), std::back_inserter(kept),
                     [&](const Bytes& id) { return std::find(ours.begin(), ours.end(), id) != ours.end(); });
        return kept;
    };
    auto compacted = [&] {
        std::vector<Bytes> ids;
        for (const auto& call : sync_->Compacted()) {
            ids.push_back(call.folder);
            // p keeps level 2 (nothing): its type is 0; the others follow the default (everything).
            EXPECT_EQ(call.syncType, call.folder == p ? 0u : 15u);
        }
        return onlyOurs(ids);
    };
    // Children before their parent when the table lists the parent first; the subtree's
    // children in the table's order.
    struct Case {
        const char* name;
        Bytes id;
        ULONG flags;
        bool running;
        std::vector<Bytes> order;
    } cases[] = {
        {"the subtree with its subfolders", subtree, 2, false, {c1aId, c1Id, c2Id, p, q}},
        {"the subtree's own children only", subtree, 0, false, {p, q}},
        {"one folder, its subfolders not", p, 2, false, {p}},
        {"posted to the running synchroniser", subtree, 2, true, {c1aId, c1Id, c2Id, p, q}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sync_->Clear();
        sync_->running = c.running;
        EXPECT_EQ(
            context_->CompactOfflineFolders(static_cast<ULONG>(c.id.size()), c.id.data(), 1, 2, c.flags),
            S_OK);
        EXPECT_EQ(c.running ? onlyOurs(sync_->Posted()) : compacted(), c.order);
        EXPECT_TRUE((c.running ? sync_->Compacted().empty() : sync_->Posted().empty()));
    }
    sync_->running = false;
    for (ULONG flags : {1u, 3u, 4u, 0x80000000u}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(context_->CompactOfflineFolders(static_cast<ULONG>(p.size()), p.data(), 0, 0, flags),
                  E_INVALIDARG);
    }
}

// ---- Sizes ----

// 200 folders (20 below the subtree, 9 below each), messages of varied sizes in most, associated
// ones that contents tables do not show, and messages in the subtree itself that do not count.
TEST_F(FolderLevelsTest, TheSubtreeSizeOfTwoHundredFoldersIsPythonsSumOfTheSameRows) {
    Ref<IMAPIFolder> top;
    Subtree(top);
    int number = 0;
    Bytes leaf;
    std::uint64_t leafSize = 0;
    for (int i = 0; i < 20; ++i) {
        Ref<IMAPIFolder> outer;
        ASSERT_EQ(MakeFolder(top.get(), "outer " + std::to_string(i), &outer), S_OK);
        ASSERT_FALSE(SaveSyncedMessage(outer.get(), ++number, true).empty());
        for (int j = 0; j < 9; ++j) {
            Ref<IMAPIFolder> inner;
            ASSERT_EQ(MakeFolder(outer.get(), "inner " + std::to_string(j), &inner), S_OK);
            for (int k = 0; k < (i + j) % 4; ++k) {
                const Bytes id = SaveSyncedMessage(inner.get(), ++number, k % 2 == 0);
                ASSERT_FALSE(id.empty());
                if (leaf.empty() || leaf == EntryIdOf(inner.get())) {
                    leaf = EntryIdOf(inner.get());
                    Ref<IMessage> message;
                    ULONG type = 0;
                    ASSERT_EQ(inner->OpenEntry(static_cast<ULONG>(id.size()), AsEntryId(id), nullptr, 0,
                                               &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                              S_OK);
                    LPSPropValue size = nullptr;
                    ASSERT_EQ(HrGetOneProp(message.get(), PR_MESSAGE_SIZE, &size), S_OK);
                    leafSize += static_cast<ULONG>(size->Value.l);
                    MAPIFreeBuffer(size);
                }
            }
            if (j == 4) {
                ASSERT_FALSE(SaveSyncedMessage(inner.get(), ++number, true, MAPI_ASSOCIATED).empty());
            }
        }
    }
    for (int k = 0; k < 5; ++k) {
        ASSERT_FALSE(SaveSyncedMessage(top.get(), ++number, true).empty());
    }
    const Bytes subtree = EntryIdOf(top.get());
    EXPECT_EQ(QueryOne(path_,
                       "SELECT count(*) FROM nodes WHERE kind = 3 AND parent IN (SELECT node FROM nodes "
                       "WHERE kind = 3 AND parent = " +
                           std::to_string(NodeOf(subtree)) +
                           ") OR (kind = 3 AND parent = " + std::to_string(NodeOf(subtree)) + ")"),
              std::to_string(200 + 3));  // and the three folders every store starts with

    std::uint64_t size = 0;
    ASSERT_EQ(context_->GetFolderSize(static_cast<ULONG>(subtree.size()), subtree.data(), &size), S_OK);
    const std::vector<std::string> python =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_OFFLINE_STORE_PEER,
                               "size " + path_ + " " + std::to_string(NodeOf(subtree)) + "\n");
    ASSERT_EQ(python.size(), 1u);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(std::to_string(size), python[0]);

    std::uint64_t one = 0;
    ASSERT_EQ(context_->GetFolderSize(static_cast<ULONG>(leaf.size()), leaf.data(), &one), S_OK);
    EXPECT_EQ(one, leafSize);
}

// ---- Resynchronisation ----

// 2,000 messages in nested folders lose their four modification IDs and every folder its sync
// key; nothing else of theirs changes but the save's modification time.
TEST_F(FolderLevelsTest, ResyncDropsTheIdsOfTwoThousandMessagesAndEveryFolderSyncKey) {
    Ref<IMAPIFolder> top;
    Subtree(top);
    ASSERT_EQ(testing::SetSyncKey(top.get(), 1), S_OK);
    int number = 0;
    for (int i = 0; i < 4; ++i) {
        Ref<IMAPIFolder> outer;
        Ref<IMAPIFolder> inner;
        ASSERT_EQ(MakeFolder(top.get(), "outer " + std::to_string(i), &outer), S_OK);
        ASSERT_EQ(MakeFolder(outer.get(), "inner", &inner), S_OK);
        ASSERT_EQ(testing::SetSyncKey(outer.get(), 10 + i), S_OK);
        ASSERT_EQ(testing::SetSyncKey(inner.get(), 20 + i), S_OK);
        for (int k = 0; k < 250; ++k) {
            ASSERT_FALSE(SaveSyncedMessage(outer.get(), ++number, true).empty());
            ASSERT_FALSE(SaveSyncedMessage(inner.get(), ++number, true).empty());
        }
    }
    ASSERT_EQ(number, 2000);
    const std::string ids = "pid IN (13040, 13041, 13042, 13043)";  // 0x32F0 ... 0x32F3
    ASSERT_EQ(Count(ids), "8000");
    ASSERT_EQ(Count("pid = 13032"), "9");  // 0x32E8
    const testing::PropRows before = testing::ReadPropRows(path_);

    sync_->running = true;
    testing::ScopedLogCapture log;
    EXPECT_EQ(context_->ResyncMailbox(), S_OK);
    EXPECT_EQ(sync_->stops, 1);
    EXPECT_EQ(sync_->starts, 0);  // the transport never asked for the synchroniser
    EXPECT_FALSE(context_->ResyncRunning());
    EXPECT_EQ(Count(ids), "0");
    EXPECT_EQ(Count("pid = 13032"), "0");

    const testing::PropRows after = testing::ReadPropRows(path_);
    for (const auto& [key, value] : before) {
        const std::int64_t pid = key.second;
        const bool dropped = pid == 0x32E8 || (pid >= 0x32F0 && pid <= 0x32F3);
        if (dropped) {
            EXPECT_EQ(after.count(key), 0u) << key.first << " " << pid;
        } else if (pid != PROP_ID(PR_LAST_MODIFICATION_TIME)) {
            const auto found = after.find(key);
            EXPECT_TRUE(found != after.end() && found->second == value) << key.first << " " << pid;
        }
    }
    int processed = 0;
    for (const auto& line : log.Lines()) {
        processed +=
            line.text.find("resyncMailbox(): folder with 250 messages processed") != std::string::npos;
    }
    EXPECT_EQ(processed, 8);
}

// A synchroniser the transport wants (and whose stores exist) runs again afterwards; one it does
// not want stays stopped.
TEST_F(FolderLevelsTest, ResyncStartsTheSynchroniserAgainWhenTheTransportWantsIt) {
    Ref<IMsgStore> wrapper;
    Ref<IMsgStore> server;
    ASSERT_EQ(mapi::localstore::OpenLocalStore(path_, {}, &wrapper), S_OK);
    ASSERT_EQ(mapi::localstore::OpenLocalStore(path_, {}, &server), S_OK);
    context_->AttachStore(ProfileContext::kSpoolerSideWrapper, wrapper.get());
    context_->AttachStore(ProfileContext::kSpoolerSideServerStore, server.get());
    context_->StartSync();  // the transport's wish; no synchroniser service starts anything here
    ASSERT_TRUE(context_->SyncEnabled());
    sync_->running = true;
    EXPECT_EQ(context_->ResyncMailbox(), S_OK);
    EXPECT_EQ(sync_->stops, 1);
    EXPECT_EQ(sync_->starts, 1);
    EXPECT_TRUE(sync_->running);
    context_->StopSync();
    sync_->running = false;
    EXPECT_EQ(context_->ResyncMailbox(), S_OK);
    EXPECT_EQ(sync_->stops, 1);
    EXPECT_EQ(sync_->starts, 1);
    context_->AttachStore(ProfileContext::kSpoolerSideWrapper, nullptr);
    context_->AttachStore(ProfileContext::kSpoolerSideServerStore, nullptr);
}

// A store whose IPM subtree is gone from the file: the failure is the result, and the run's
// marks are gone.
TEST_F(FolderLevelsTest, AResyncThatCannotOpenTheSubtreeFailsAndEndsItsRun) {
    const Bytes subtree = SubtreeId();
    CloseStore();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const std::string drop = "DELETE FROM nodes WHERE node = " + std::to_string(NodeOf(subtree));
    EXPECT_EQ(sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    OpenStore();
    sync_->running = true;
    testing::ScopedLogCapture log;
    const HRESULT hr = context_->ResyncMailbox();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(context_->ResyncRunning());
    bool warned = false;
    for (const auto& line : log.Lines()) {
        warned = warned || line.text.rfind("resyncMailbox(): unable to open root folder: ", 0) == 0;
    }
    EXPECT_TRUE(warned);
    // No transition is left marked: the transport's start goes through at once.
    context_->StartSync();
    EXPECT_TRUE(context_->SyncEnabled());
    context_->StopSync();
}

// The subtree's parent link edited (by Python's sqlite3) to point at a folder below it: every walk
// meets the subtree again, skips it, and ends.
TEST_F(FolderLevelsTest, AFolderLoopEditedIntoTheFileIsSkippedWithFolderCycle) {
    Ref<IMAPIFolder> top;
    Subtree(top);
    Ref<IMAPIFolder> x;
    Ref<IMAPIFolder> y;
    ASSERT_EQ(MakeFolder(top.get(), "x", &x), S_OK);
    ASSERT_EQ(MakeFolder(x.get(), "y", &y), S_OK);
    for (int k = 0; k < 3; ++k) {
        ASSERT_FALSE(SaveSyncedMessage(x.get(), 10 + k, true).empty());
        ASSERT_FALSE(SaveSyncedMessage(y.get(), 20 + k, true).empty());
    }
    const Bytes subtree = EntryIdOf(top.get());
    const Bytes yId = EntryIdOf(y.get());
    top.Reset();
    x.Reset();
    y.Reset();
    CloseStore();
    const std::vector<std::string> edited =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_OFFLINE_STORE_PEER,
                               "reparent " + path_ + " " + std::to_string(NodeOf(subtree)) + " " +
                                   std::to_string(NodeOf(yId)) + "\n");
    ASSERT_EQ(edited, std::vector<std::string>{"ok"});
    OpenStore();

    testing::ScopedLogCapture log;
    EXPECT_EQ(context_->ResyncMailbox(), S_OK);
    EXPECT_EQ(Count("pid IN (13040, 13041, 13042, 13043)"), "0");
    bool skipped = false;
    for (const auto& line : log.Lines()) {
        skipped = skipped || (line.text.find("resyncMailbox(): skip folder: 8004060B") != std::string::npos);
    }
    EXPECT_TRUE(skipped);

    const auto size = static_cast<ULONG>(subtree.size());
    std::uint64_t bytes = 0;
    EXPECT_EQ(context_->GetFolderSize(size, subtree.data(), &bytes), S_OK);
    const std::vector<std::string> python =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_OFFLINE_STORE_PEER,
                               "size " + path_ + " " + std::to_string(NodeOf(subtree)) + "\n");
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(std::to_string(bytes), python[0]);
    EXPECT_EQ(context_->SetFolderCacheLevel(size, subtree.data(), 2, true), S_OK);
    EXPECT_EQ(StoredType(yId), 0x300);
    EXPECT_EQ(context_->CompactOfflineFolders(size, subtree.data(), 0, 0, 2), S_OK);
}

// The first resynchronisation is held inside (the synchroniser's stop waits); a second one
// meanwhile is refused at once, and once the first is over the next runs.
TEST_F(FolderLevelsTest, OfTwoResyncsAtOnceOneIsBusy) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    sync_->onStop = [&] {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    };
    sync_->running = true;
    HRESULT first = E_FAIL;
    std::thread runner([&] { first = context_->ResyncMailbox(); });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
    }
    EXPECT_TRUE(context_->ResyncRunning());
    EXPECT_EQ(context_->ResyncMailbox(), MAPI_E_BUSY);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    runner.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_FALSE(context_->ResyncRunning());
    EXPECT_EQ(sync_->stops, 1);
    sync_->onStop = nullptr;
    EXPECT_EQ(context_->ResyncMailbox(), S_OK);
}

}  // namespace
}  // namespace sorvan
