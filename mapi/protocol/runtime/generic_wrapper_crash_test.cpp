// A child process records offline changes through wrappers over the messages of a local store
// file (a changed tag, an action bit and a removed entry ID each time, and again an ID it added
// before) and saves them, announcing every save that returned; it is killed with SIGKILL at a
// seeded random moment. Afterwards every announced record is in the file, no removed-entries list
// holds an ID twice, and a second run in this process goes on from what the file holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/testing/offline_folders.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using testing::Bytes;

// A save goes to message save % 4, so saves 1, 5 and 9 all add to the records of message 1.
constexpr int kMessages = 4;
constexpr int kSaves = 240;

// Each save gets a tag of its own: saves 0 to 479 (two runs of 240) give property IDs 0x6800 to
// 0x69DF, so a lost save can't hide behind another one's tag.
ULONG TagOf(int save) {
    return PROP_TAG(PT_LONG, 0x6800 + save);
}

// The server entry ID a save records as removed (flag bytes that vary: they never count).
Bytes RemovedId(int save) {
    // Bytes 28 and 29 hold the save number, low byte first, and byte 0 lies among the flag bytes
    // that comparison skips. Save 300 (0x12C) gives 0x2C and 0x01 with flag 0; save 200 gives 0xC8
    // and 0x00 with flag 0x80. Two saves therefore never share an ID.
    Bytes id(36, 0);
    id[0] = static_cast<BYTE>(save & 0x80);
    id[28] = static_cast<BYTE>(save);
    id[29] = static_cast<BYTE>(save >> 8);
    return id;
}

// The position of an ID in the result is the message number used by both RunSaves and ReadHeld, so
// the checks rely on the contents table listing the messages in the same order at each opening of
// the file.
std::vector<Bytes> MessageIds(IMsgStore* store) {
    Ref<IMAPIFolder> top;
    EXPECT_EQ(mapi::localstore::test::OpenSubtree(store, &top), S_OK);
    Ref<IMAPITable> table;
    EXPECT_EQ(top->GetContentsTable(0, &table), S_OK);
    SPropTagArray columns{1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.get(), &columns, nullptr, nullptr, 0, &rows), S_OK);
    std::vector<Bytes> ids;
    for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
        const SBinary& bin = rows->aRow[i].lpProps[0].Value.bin;
        // The bytes are copied because the row set owns them and FreeProws below releases it.
        ids.emplace_back(bin.lpb, bin.lpb + bin.cb);
    }
    FreeProws(rows);
    return ids;
}

// MAPI_MODIFY is asked for because RunSaves writes properties and saves through the result. The
// caller owns the reference returned in `message`.
HRESULT OpenMessage(IMsgStore* store, const Bytes& id, IMessage** message) {
    ULONG type = 0;
    return store->OpenEntry(static_cast<ULONG>(id.size()),
                            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, MAPI_MODIFY,
                            &type, reinterpret_cast<LPUNKNOWN*>(message));
}

// The saves from `first` on, each through a new wrapper over a newly opened message; `announce`
// after each save that returned.
HRESULT RunSaves(const std::string& path, int first, const std::function<void(int)>& announce) {
    Ref<IMsgStore> store;
    if (const HRESULT hr = mapi::localstore::OpenLocalStore(path, {}, &store); FAILED(hr)) {
        return hr;
    }
    const std::vector<Bytes> ids = MessageIds(store.get());
    // Checked before the loop, which indexes `ids` with save % kMessages.
    if (ids.size() != kMessages) {
        return E_FAIL;
    }
    for (int save = first; save < first + kSaves; ++save) {
        Ref<IMessage> message;
        if (const HRESULT hr = OpenMessage(store.get(), ids[save % kMessages], &message); FAILED(hr)) {
            return hr;
        }
        // The wrapper does not count the message, so `message` must outlive it. Being new, it
        // holds nothing loaded: each save has to read the stored records and extend them, which is
        // how an earlier save's tag and ID come to survive a later one.
        GenericWrapper* wrapper = new GenericWrapper(message.get());
        const ULONG tag = TagOf(save);
        wrapper->AddModifiedPropTags(1, &tag);
        // The bit cycles through all eight actions: save 0 sets 0x01, save 7 sets 0x80. As
        // messages repeat every four saves, message 1 only gets 0x02 and 0x20.
        wrapper->AddOfflineActions(1U << (save % 8));
        const Bytes removed = RemovedId(save);
        HRESULT hr = wrapper->AddOfflineRmEntry(36, removed.data());
        // Going back kMessages saves lands on the same message, as (save - 4) % 4 equals save % 4.
        // In a run that follows a kill, save 240 adds the ID of save 236, which the file may lack;
        // it is then simply added, and still held once.
        if (save >= kMessages) {
            // Added again, as the synchroniser does for an ID it retries.
            const Bytes again = RemovedId(save - kMessages);
            if (SUCCEEDED(hr)) {
                hr = wrapper->AddOfflineRmEntry(36, again.data());
            }
        }
        if (SUCCEEDED(hr)) {
            // With false the wrapper leaves the object's SaveChanges to the call below, so the
            // tags, the mask and the removed IDs are committed together by one save of the
            // message.
            hr = wrapper->SaveModProps(false);
        }
        if (SUCCEEDED(hr)) {
            hr = wrapper->SaveOfflineRmEntries();
        }
        if (SUCCEEDED(hr)) {
            hr = message->SaveChanges(KEEP_OPEN_READWRITE);
        }
        // Drops the only reference, which deletes the wrapper. It comes before the check of `hr`
        // so that a failed save frees it too.
        wrapper->Release();
        if (FAILED(hr)) {
            return hr;
        }
        // Announced only after SaveChanges returned. A kill between the two leaves a record in the
        // file that nobody announced, which the checks allow; announcing earlier would report
        // saves the file may not hold.
        announce(save);
    }
    return S_OK;
}

// What the file holds per message: the tags, and the removed IDs as stored (copies kept).
struct Held {
    std::set<ULONG> tags;
    std::vector<Bytes> removed;
};

// A message without one of the properties yields an empty record, and the result has kMessages
// entries even when fewer messages are found, so a missing message shows up as lost saves.
std::vector<Held> ReadHeld(const std::string& path) {
    std::vector<Held> held(kMessages);
    Ref<IMsgStore> store;
    EXPECT_EQ(mapi::localstore::OpenLocalStore(path, {}, &store), S_OK);
    const std::vector<Bytes> ids = MessageIds(store.get());
    for (std::size_t m = 0; m < ids.size() && m < held.size(); ++m) {
        Ref<IMessage> message;
        EXPECT_EQ(OpenMessage(store.get(), ids[m], &message), S_OK);
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(message.get(), PR_OFFLINE_MODIFIED_PROPERTIES, &value))) {
            for (ULONG i = 0; i < value->Value.MVl.cValues; ++i) {
                held[m].tags.insert(static_cast<ULONG>(value->Value.MVl.lpl[i]));
            }
        }
        MAPIFreeBuffer(value);
        // Cleared so that, if the next read fails without setting it, the second MAPIFreeBuffer
        // gets null and not the buffer just freed.
        value = nullptr;
        if (SUCCEEDED(HrGetOneProp(message.get(), PR_OFFLINE_REMOVED_ENTRYIDS, &value))) {
            for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
                const SBinary& bin = value->Value.MVbin.lpbin[i];
                held[m].removed.emplace_back(bin.lpb, bin.lpb + bin.cb);
            }
        }
        MAPIFreeBuffer(value);
    }
    return held;
}

class WrapperRecordsCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Remembered before the first assertion, since TearDown restores them even when SetUp
        // fails part way.
        allocators_ = InstalledMapiAllocators();
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        Ref<IMsgStore> store;
        ASSERT_EQ(mapi::localstore::OpenLocalStore(template_, {}, &store), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store.get(), &top), S_OK);
        for (int m = 0; m < kMessages; ++m) {
            Ref<IMessage> message;
            ASSERT_EQ(top->CreateMessage(nullptr, 0, &message), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
        }
    }
    void TearDown() override {
        InstallMapiAllocators(allocators_.allocateBuffer, allocators_.allocateMore, allocators_.freeBuffer);
    }

    // Every announced save is in the file and no list holds an ID twice.
    static void CheckHeld(const std::string& path, const std::vector<int>& announced) {
        const std::vector<Held> held = ReadHeld(path);
        for (const int save : announced) {
            const Held& message = held[static_cast<std::size_t>(save % kMessages)];
            EXPECT_EQ(message.tags.count(TagOf(save)), 1u) << "save " << save << " lost its tag";
            const Bytes id = RemovedId(save);
            // Zero copies means the save was lost, two or more that adding again made a duplicate.
            int copies = 0;
            for (const Bytes& removed : message.removed) {
                copies +=
                    CompareEntryIds(36, id.data(), static_cast<ULONG>(removed.size()), removed.data()) == 0;
            }
            EXPECT_EQ(copies, 1) << "save " << save << ": its removed ID held " << copies << " times";
        }
        // Compares every pair, because the loop above looks only at announced IDs: a save
        // committed just before the kill, but not announced, is covered here.
        for (std::size_t m = 0; m < held.size(); ++m) {
            for (std::size_t i = 0; i < held[m].removed.size(); ++i) {
                for (std::size_t j = i + 1; j < held[m].removed.size(); ++j) {
                    EXPECT_NE(CompareEntryIds(
                                  static_cast<ULONG>(held[m].removed[i].size()), held[m].removed[i].data(),
                                  static_cast<ULONG>(held[m].removed[j].size()), held[m].removed[j].data()),
                              0)
                        << "message " << m << " holds an ID twice";
                }
            }
        }
    }

    MapiAllocators allocators_{};
    // Declared before `template_`, whose initialiser uses it.
    MemoryFolder directory_;
    std::string template_ = directory_ / "template.db";
};

TEST_F(WrapperRecordsCrashTest, EverySaveThatReturnedIsInTheFileOnceAfterAKill) {
    const std::uint32_t seed = win32::test::CrashSeed(78);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    std::chrono::milliseconds whole{};
    {
        // A run without a kill comes first: it checks the saves by themselves and measures how
        // long they take, which bounds the random kill moment.
        const std::string path = directory_ / "whole.db";
        std::filesystem::copy_file(template_, path);
        std::vector<int> saved;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(RunSaves(path, 0, [&](int save) { saved.push_back(save); }), S_OK);
        whole =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(saved.size(), static_cast<std::size_t>(kSaves));
        CheckHeld(path, saved);
    }
    std::mt19937 random(seed);
    // The upper bound is at least 2, so the range stays valid when the whole run took under two
    // milliseconds. A run of 900 ms gives kills from 1 to 900 ms after the start.
    std::uniform_int_distribution<int> when(1, std::max<int>(2, static_cast<int>(whole.count())));
    int killed = 0;
    for (int round = 1; round <= win32::test::CrashRounds(4); ++round) {
        const std::string path = directory_ / ("round" + std::to_string(round) + ".db");
        std::filesystem::copy_file(template_, path, std::filesystem::copy_options::overwrite_existing);
        win32::test::CrashRoundOptions options;
        options.killAfterMilliseconds = when(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " +
                     std::to_string(options.killAfterMilliseconds) + " ms");
        const win32::test::CrashRound result = win32::test::RunCrashRound(
            [&](win32::test::Announcer& announcer) {
                // This runs in the child, whose memory the test can't see, so progress comes back
                // only as announced lines.
                const HRESULT hr =
                    RunSaves(path, 0, [&](int save) { announcer.Announce("saved " + std::to_string(save)); });
                announcer.Announce(hr == S_OK ? "done" : "failed");
            },
            options);
        ASSERT_FALSE(result.timedOut);
        killed += result.killed ? 1 : 0;
        std::vector<int> announced;
        for (const std::string& line : result.announced) {
            if (line.rfind("saved ", 0) == 0) {
                announced.push_back(std::stoi(line.substr(6)));
            } else {
                // A child that finished before its kill ends with "done"; "failed" makes the test
                // fail here.
                EXPECT_EQ(line, "done");
            }
        }
        CheckHeld(path, announced);
        // The next run goes on from the file: its saves and the announced ones are all there.
        std::vector<int> next;
        // Starting at kSaves gives this run the numbers 240 to 479, so its tags and IDs are
        // distinct from those of the killed run and both sets can be checked together.
        ASSERT_EQ(RunSaves(path, kSaves, [&](int save) { next.push_back(save); }), S_OK);
        announced.insert(announced.end(), next.begin(), next.end());
        CheckHeld(path, announced);
        std::filesystem::remove(path);
    }
    // Only reported, not asserted: the timing may let a child finish before its kill.
    RecordProperty("killed", killed);
}

}  // namespace
}  // namespace sorvan
