// Crash rounds through folder wrappers: a child process creates, renames, copies, moves and
// deletes folders through the folder wrappers of a cached store wrapper over a local store file,
// synchronised ones among them (stamped with server entry IDs of the user's own mailbox), and
// announces each operation that returned. It is killed with SIGKILL at a seeded time or inside
// the local store's commit. After each round, over the reopened store: every announced operation
// is in the store, and every synchronised folder of the rounds that is gone has its server entry
// ID in the store's removed-folders record (a lost record would let the server bring it back).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/testing/crash_rounds.h"
#include "mapi/offline/testing/wrapper_session.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::DescriptorsOf;
using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using test::WrapperSession;
using win32::test::Announcer;
using win32::test::CrashRound;
using win32::test::CrashRoundOptions;

constexpr std::uint32_t kUser = 3;

std::vector<BYTE> ServerId(int round) {
    std::vector<BYTE> id(kStoreEntryIdSize);
    MakeFolderEntryId(kUser, 1000 + static_cast<ULONG>(round), id.data());
    return id;
}

std::string Name(int round, const char* what) {
    return "r" + std::to_string(round) + "-" + what;
}

// The child of `parent` named `name` (a wrapper when `parent` is one); null when there is none.
LPMAPIFOLDER Child(LPMAPIFOLDER parent, const std::string& name) {
    const std::u16string wide(name.begin(), name.end());
    MapiFolderPtr child;
    if (FAILED(child.OpenChildByName(parent, reinterpret_cast<const WCHAR*>(wide.c_str()), MAPI_MODIFY))) {
        return nullptr;
    }
    LPMAPIFOLDER folder = child.Get();
    folder->AddRef();
    return folder;
}

bool Exists(LPMAPIFOLDER parent, const std::string& name) {
    LPMAPIFOLDER folder = Child(parent, name);
    if (folder != nullptr) {
        folder->Release();
    }
    return folder != nullptr;
}

// The child's work: one round's operations, each announced once it returned.
void RunOperations(const std::string& path, const std::vector<BYTE>& topId, int round, Announcer& announcer) {
    WrapperSession session;
    if (!session.Open(path, 20000, kUser)) {
        ::_exit(21);
    }
    LPMAPIFOLDER top = nullptr;
    if (FAILED(session.OpenFolder(topId, &top))) {
        ::_exit(22);
    }
    LPMAPIFOLDER made = nullptr;
    // An own folder never synchronised, renamed.
    if (FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(Name(round, "a").c_str()), nullptr,
                                 nullptr, 0, &made))) {
        ::_exit(23);
    }
    announcer.Announce("created");
    SPropValue rename{};
    rename.ulPropTag = PR_DISPLAY_NAME_A;
    const std::string renamed = Name(round, "b");
    rename.Value.lpszA = const_cast<LPSTR>(renamed.c_str());
    if (FAILED(made->SetProps(1, &rename, nullptr)) || FAILED(made->SaveChanges(KEEP_OPEN_READWRITE))) {
        ::_exit(24);
    }
    announcer.Announce("renamed");
    const std::vector<BYTE> plainId = EntryIdOf(made);
    made->Release();
    // An own synchronised folder (its server entry ID stamped as the synchroniser writes it).
    if (FAILED(top->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(Name(round, "s").c_str()), nullptr,
                                 nullptr, 0, &made))) {
        ::_exit(25);
    }
    const std::vector<BYTE> serverId = ServerId(round);
    SPropValue stamp{};
    stamp.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    stamp.Value.bin.cb = static_cast<ULONG>(serverId.size());
    stamp.Value.bin.lpb = const_cast<BYTE*>(serverId.data());
    if (FAILED(made->SetProps(1, &stamp, nullptr)) || FAILED(made->SaveChanges(KEEP_OPEN_READWRITE))) {
        ::_exit(26);
    }
    announcer.Announce("synchronised");
    const std::vector<BYTE> syncedId = EntryIdOf(made);
    // The plain folder copied into it, then the copy moved up beside it.
    if (FAILED(top->CopyFolder(static_cast<ULONG>(plainId.size()),
                               reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(plainId.data())),
                               &IID_IMAPIFolder, made, const_cast<LPTSTR>(Name(round, "c").c_str()), 0,
                               nullptr, 0))) {
        ::_exit(27);
    }
    announcer.Announce("copied");
    LPMAPIFOLDER copy = Child(made, Name(round, "c"));
    if (copy == nullptr) {
        ::_exit(28);
    }
    const std::vector<BYTE> copyId = EntryIdOf(copy);
    copy->Release();
    if (FAILED(made->CopyFolder(static_cast<ULONG>(copyId.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(copyId.data())),
                                &IID_IMAPIFolder, top, nullptr, 0, nullptr, FOLDER_MOVE))) {
        ::_exit(29);
    }
    announcer.Announce("moved");
    made->Release();
    // The synchronised folder deleted.
    if (FAILED(top->DeleteFolder(static_cast<ULONG>(syncedId.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(syncedId.data())), 0, nullptr,
                                 DEL_FOLDERS | DEL_MESSAGES))) {
        ::_exit(30);
    }
    announcer.Announce("deleted");
    top->Release();
}

std::set<std::vector<BYTE>> RemovedFolders(IMsgStore* local) {
    std::set<std::vector<BYTE>> removed;
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(local, PR_OFFLINE_REMOVED_ENTRYIDS, &value)) &&
        value->ulPropTag == PR_OFFLINE_REMOVED_ENTRYIDS) {
        for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
            const SBinary& id = value->Value.MVbin.lpbin[i];
            removed.emplace(id.lpb, id.lpb + id.cb);
        }
    }
    MAPIFreeBuffer(value);
    return removed;
}

TEST(FolderWrapperCrashTest, KilledFolderOperationsKeepWhatReturnedAndRecordEveryDeletedSynchronisedFolder) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MemoryFolder directory;
    const std::string path = directory / "folders.db";
    const std::uint32_t seed = win32::test::CrashSeed(20261216);
    const int rounds = win32::test::CrashRounds(12);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    std::mt19937 random(seed);
    std::vector<BYTE> topId;
    {
        LPMDB local = nullptr;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path, {}, &local), S_OK);
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local, &top), S_OK);
        topId = EntryIdOf(top);
        top->Release();
        local->Release();
    }
    std::map<int, std::set<std::string>> announced;
    int killedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        const CrashRoundOptions options = testing::CommitOrKillRound(round, 10, 300);
        SCOPED_TRACE(testing::CrashRoundTrace(round, options));
        ASSERT_EQ(DescriptorsOf(path), std::vector<std::string>{});
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) { RunOperations(path, topId, round, announcer); }, options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        announced[round].insert(result.announced.begin(), result.announced.end());

        WrapperSession session;
        ASSERT_TRUE(session.Open(path, 5000, kUser));
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(session.OpenFolder(topId, &top), S_OK);
        const std::set<std::vector<BYTE>> removed = RemovedFolders(session.Local());
        for (int earlier = 0; earlier <= round; ++earlier) {
            SCOPED_TRACE("operations of round " + std::to_string(earlier));
            const std::set<std::string>& done = announced[earlier];
            if (done.count("renamed") != 0) {
                EXPECT_TRUE(Exists(top, Name(earlier, "b")));
                EXPECT_FALSE(Exists(top, Name(earlier, "a")));
            } else if (done.count("created") != 0) {
                EXPECT_TRUE(Exists(top, Name(earlier, "a")) || Exists(top, Name(earlier, "b")));
            }
            if (done.count("moved") != 0) {
                EXPECT_TRUE(Exists(top, Name(earlier, "c"))) << "the moved copy is beside its old parent";
            }
            LPMAPIFOLDER synced = Child(top, Name(earlier, "s"));
            if (done.count("deleted") != 0) {
                EXPECT_EQ(synced, nullptr);
            } else if (done.count("copied") != 0 && done.count("moved") == 0 && synced != nullptr) {
                EXPECT_TRUE(Exists(synced, Name(earlier, "c")) || Exists(top, Name(earlier, "c")));
            }
            if (synced != nullptr) {
                synced->Release();
            } else if (done.count("synchronised") != 0) {
                EXPECT_EQ(removed.count(ServerId(earlier)), 1u)
                    << "a synchronised folder is gone without its record";
            }
        }
        top->Release();
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(killedRounds, 0);
}

}  // namespace
}  // namespace sorvan
