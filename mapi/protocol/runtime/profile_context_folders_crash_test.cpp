// A child process resynchronises the mailbox of a local store file (or sets a level on the whole
// folder tree) and is killed with SIGKILL at a seeded random moment. Afterwards the file passes
// SQLite's integrity check and opens again; every message has kept its four modification IDs (and
// is unchanged) or has lost all four (and nothing else of it changed but the save's modification
// time); every folder has its sync key or not, its type old or new; no other row changed. A second
// run in this process then completes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/offline_folders.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using testing::Bytes;
using testing::kFolderSyncKeyTag;
using testing::kFolderSyncTypeTag;
using testing::PropRows;

constexpr std::int64_t kSyncKeyId = PROP_ID(kFolderSyncKeyTag);
constexpr std::int64_t kSyncTypeId = PROP_ID(kFolderSyncTypeTag);
constexpr std::int64_t kModifiedId = PROP_ID(PR_LAST_MODIFICATION_TIME);
constexpr LONG kOldType = 7;  // level 1 at the context's age 0
constexpr LONG kNewType = 15;

bool IsModificationId(std::int64_t pid) {
    return pid >= 0x32F0 && pid <= 0x32F3;
}

LONG LongOf(const std::string& bytes) {
    LONG value = -1;
    if (bytes.size() == sizeof value) {
        std::memcpy(&value, bytes.data(), sizeof value);
    }
    return value;
}

enum class Work { kResync, kLevel };

// What a run does, in the child or here: the context over the file's store.
HRESULT RunWork(const std::string& path, Work work) {
    Ref<IMsgStore> store;
    if (HRESULT hr = mapi::localstore::OpenLocalStore(path, {}, &store); FAILED(hr)) {
        return hr;
    }
    ProfileContext context;
    context.AttachStore(ProfileContext::kOfflineStore, store.get());
    HRESULT hr = S_OK;
    if (work == Work::kResync) {
        hr = context.ResyncMailbox();
    } else {
        Ref<IMAPIFolder> top;
        hr = mapi::localstore::test::OpenSubtree(store.get(), &top);
        if (SUCCEEDED(hr)) {
            const Bytes id = EntryIdOf(top.get());
            hr = context.SetFolderCacheLevel(static_cast<ULONG>(id.size()), id.data(), 3, true);
        }
    }
    context.AttachStore(ProfileContext::kOfflineStore, nullptr);
    return hr;
}

class FolderCrashTest : public ::testing::Test {
protected:
    // 60 folders (6 below the subtree, 9 below each), 3 messages each with their four IDs, a sync
    // key and the old type on every folder.
    void SetUp() override {
        allocators_ = InstalledMapiAllocators();
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        Ref<IMsgStore> store;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(template_, {}, &store), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store.get(), &top), S_OK);
        int number = 0;
        auto fill = [&](IMAPIFolder* folder) {
            ASSERT_EQ(testing::SetSyncKey(folder, ++number), S_OK);
            ASSERT_EQ(mapi::localstore::test::SetLongProp(folder, kFolderSyncTypeTag, kOldType), S_OK);
            for (int k = 0; k < 3; ++k) {
                ASSERT_FALSE(testing::SaveSyncedMessage(folder, ++number, true).empty());
            }
        };
        for (int i = 0; i < 6; ++i) {
            Ref<IMAPIFolder> outer;
            ASSERT_EQ(testing::MakeFolder(top.get(), "outer " + std::to_string(i), &outer), S_OK);
            fill(outer.get());
            for (int j = 0; j < 9; ++j) {
                Ref<IMAPIFolder> inner;
                ASSERT_EQ(testing::MakeFolder(outer.get(), "inner " + std::to_string(j), &inner), S_OK);
                fill(inner.get());
            }
        }
        top.Reset();
        store.Reset();
        before_ = testing::ReadPropRows(template_);
        nodes_ = testing::QueryOne(template_, "SELECT count(*) || ' ' || sum(node + parent) FROM nodes");
    }

    void TearDown() override {
        InstallMapiAllocators(allocators_.allocateBuffer, allocators_.allocateMore, allocators_.freeBuffer);
    }

    std::string Copy(int round) {
        const std::string path = directory_ / ("round" + std::to_string(round) + ".db");
        std::filesystem::copy_file(template_, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }

    // Every difference from the template is one the work may leave, message by message whole.
    void CheckConsistent(const std::string& path, Work work) {
        EXPECT_EQ(testing::QueryOne(path, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(testing::QueryOne(path, "SELECT count(*) || ' ' || sum(node + parent) FROM nodes"), nodes_);
        const PropRows after = testing::ReadPropRows(path);
        std::map<std::int64_t, int> idsLeft;  // by node: how many of the four IDs it kept
        for (const auto& [key, value] : before_) {
            if (IsModificationId(key.second)) {
                idsLeft[key.first] += after.count(key) != 0 ? 1 : 0;
            }
        }
        for (const auto& [node, left] : idsLeft) {
            EXPECT_TRUE(left == 0 || left == 4) << "message " << node << " kept " << left << " of its IDs";
        }
        auto processed = [&](std::int64_t node) { return idsLeft.count(node) != 0 && idsLeft[node] == 0; };
        for (const auto& [key, value] : before_) {
            const auto [node, pid] = key;
            const auto found = after.find(key);
            if (found == after.end()) {
                const bool may = work == Work::kResync && (IsModificationId(pid) || pid == kSyncKeyId);
                EXPECT_TRUE(may) << "node " << node << " lost " << pid;
            } else if (found->second != value) {
                const bool may =
                    (work == Work::kResync && pid == kModifiedId && processed(node)) ||
                    (work == Work::kLevel && pid == kSyncTypeId && LongOf(found->second.second) == kNewType);
                EXPECT_TRUE(may) << "node " << node << " changed " << pid;
            }
        }
        for (const auto& [key, value] : after) {
            if (before_.count(key) == 0) {
                const bool may =
                    work == Work::kLevel && key.second == kSyncTypeId && LongOf(value.second) == kNewType;
                EXPECT_TRUE(may) << "node " << key.first << " gained " << key.second;
            }
        }
        Ref<IMsgStore> store;
        EXPECT_EQ(mapi::localstore::OpenLocalStore(path, {}, &store), S_OK);
    }

    void Rounds(Work work, int count, std::uint32_t seed) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
        // A whole run, to know when a kill lands inside one.
        std::chrono::milliseconds whole{};
        {
            const std::string path = Copy(0);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(RunWork(path, work), S_OK);
            whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          start);
            CheckConsistent(path, work);
        }
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> when(1, std::max<int>(2, static_cast<int>(whole.count())));
        int killed = 0;
        for (int round = 1; round <= count; ++round) {
            const std::string path = Copy(round);
            win32::test::CrashRoundOptions options;
            options.killAfterMilliseconds = when(random);
            SCOPED_TRACE("round " + std::to_string(round) + ", kill after " +
                         std::to_string(options.killAfterMilliseconds) + " ms");
            const win32::test::CrashRound result = win32::test::RunCrashRound(
                [&](win32::test::Announcer& announcer) {
                    const HRESULT hr = RunWork(path, work);
                    announcer.Announce(hr == S_OK ? "done" : "failed");
                },
                options);
            ASSERT_FALSE(result.timedOut);
            if (result.killed) {
                ++killed;
            } else {
                EXPECT_EQ(result.announced, std::vector<std::string>{"done"});
            }
            CheckConsistent(path, work);
            ASSERT_EQ(RunWork(path, work), S_OK);
            CheckConsistent(path, work);
            if (work == Work::kResync) {
                EXPECT_EQ(testing::QueryOne(path,
                                            "SELECT count(*) FROM props WHERE pid BETWEEN 13040 AND 13043 OR "
                                            "pid = 13032"),
                          "0");
            } else {
                EXPECT_EQ(testing::QueryOne(path,
                                            "SELECT count(*) FROM nodes n WHERE kind = 3 AND node IN (SELECT "
                                            "node FROM props WHERE pid = 13051 AND value = x'07000000')"),
                          "0");
            }
            std::filesystem::remove(path);
        }
        RecordProperty("killed", killed);
    }

    MapiAllocators allocators_{};
    MemoryFolder directory_;
    std::string template_ = directory_ / "template.db";
    PropRows before_;
    std::string nodes_;
};

TEST_F(FolderCrashTest, AResyncKilledAnywhereLeavesEachMessageWholeAndASecondRunCompletes) {
    Rounds(Work::kResync, win32::test::CrashRounds(5), win32::test::CrashSeed(20261215));
}

TEST_F(FolderCrashTest, ARecursiveLevelKilledAnywhereLeavesEachFolderOldOrNew) {
    Rounds(Work::kLevel, win32::test::CrashRounds(4), win32::test::CrashSeed(4124));
}

}  // namespace
}  // namespace sorvan
