// The progress display's numbers from status records and sync objects: the step and overall
// texts and percents, the three folder rows, and counts at the ends of 32 bits.
#include "mapi/offline/sync/sync_progress_display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/runtime/language_strings.h"

namespace sorvan {
namespace {

// A sync object that only reports counts.
class CountingObject final : public GenericSyncObject {
public:
    // `n` fills a 16-byte entry ID, the same form SetCurrent writes, so an object and a status
    // record given the same number name the same folder. The defaults describe a folder without
    // table rows; rows left are count less position, so 100 rows at position 40 leave 60.
    CountingObject(BYTE n, std::uint32_t pendingLocal, std::uint32_t pendingRemote,
                   std::uint32_t localRows = 0, std::uint32_t localAt = 0, std::uint32_t remoteRows = 0,
                   std::uint32_t remoteAt = 0)
        : id_(16, n),
          pendingLocal_(pendingLocal),
          pendingRemote_(pendingRemote),
          localRows_(localRows),
          localAt_(localAt),
          remoteRows_(remoteRows),
          remoteAt_(remoteAt) {}
    // The body runs while id_ and the counts still exist; by the time a base class destructor
    // runs, they are gone.
    ~CountingObject() override { RemoveFromAllContainers(); }

    // Lends a pointer into id_, so the caller has nothing to free and may use it only while this
    // object lives.
    int GetLocalEntryId(ULONG* size, const BYTE** id) override {
        *size = static_cast<ULONG>(id_.size());
        *id = id_.data();
        return 0;
    }
    int GetRemoteEntryId(ULONG* size, const BYTE** id) override { return GetLocalEntryId(size, id); }
    std::uint32_t GetPendingLocalChanges() override { return pendingLocal_; }
    std::uint32_t GetPendingRemoteChanges() override { return pendingRemote_; }
    std::uint32_t GetLocalRowCount() override { return localRows_; }
    std::uint32_t GetLocalRowPosition() override { return localAt_; }
    std::uint32_t GetRemoteRowCount() override { return remoteRows_; }
    std::uint32_t GetRemoteRowPosition() override { return remoteAt_; }
    const std::vector<BYTE>& Id() const { return id_; }

    // Public, so that a test can change a folder's counts between two ChooseRows calls and see
    // what the display remembers.
    std::vector<BYTE> id_;
    std::uint32_t pendingLocal_, pendingRemote_, localRows_, localAt_, remoteRows_, remoteAt_;
};

// Texts can be matched exactly this way: an ID filled with 5 reads "folder 5". An empty ID gives
// "folder 0", as it has no first byte to read.
std::string Name(const std::vector<BYTE>& id) {
    return "folder " + std::to_string(id.empty() ? 0 : id[0]);
}

// The queues count folders still waiting: 43 objects with 10 in the content queue leave 33 done,
// and 33 × 100 / 43 rounds down to 76 %.
MsgStoreSyncStatus Status(std::uint32_t objects, std::uint32_t hierarchy, std::uint32_t properties,
                          std::uint32_t content) {
    MsgStoreSyncStatus status;
    status.folderTotal = objects;
    status.hierarchyQueue = hierarchy;
    status.propertiesQueue = properties;
    status.contentQueue = content;
    status.valid = true;
    return status;
}

// Size and bytes must both equal those of a CountingObject's ID for ChooseRows to recognise that
// object as the current folder.
void SetCurrent(MsgStoreSyncStatus& status, BYTE n) {
    status.contentFolderSize = 16;
    std::memset(status.contentFolder, n, 16);
}

TEST(SyncProgressDisplayTest, OverallAndStepPercentsFromSingleRecords) {
    struct Case {
        const char* what;
        MsgStoreSyncStatus status;
        std::uint32_t fullSyncs;
        // In both percents -1 is kNoPercent: the bar stays where it is.
        int overall;
        int step;
        const char* stepStart;  // the step text begins so (empty: no step text)
    };
    MsgStoreSyncStatus content = Status(43, 0, 0, 10);
    SetCurrent(content, 5);
    content.totalsKnown = true;
    // B is shown as new and A as changed. On a display's first record the 7 left are also the
    // largest count seen, so the step starts at 0 %.
    content.folderCountA = 3;
    content.folderCountB = 4;
    MsgStoreSyncStatus downloading = Status(10, 0, 0, 2);
    SetCurrent(downloading, 6);
    // 50 of 200 rows read is 25 % of the step, while 2 of 10 folders still queued make 80 %
    // overall.
    downloading.progress1Total = 200;
    downloading.progress1Done = 50;
    MsgStoreSyncStatus uploading = downloading;
    // With the first table's position at 0 the second one decides, and 2 of 3 rounds down to 66 %.
    // When both positions are 0, as in `waiting`, there is no step percent.
    uploading.progress1Done = 0;
    uploading.progress2Total = 3;
    uploading.progress2Done = 2;
    MsgStoreSyncStatus waiting = uploading;
    waiting.progress2Done = 0;
    // One folder done out of 4294967295 is 0 % overall. Both numbers in the text stop at
    // 2147483647, the largest signed 32-bit value.
    MsgStoreSyncStatus extremes = Status(0xFFFFFFFF, 0, 0xFFFFFFFE, 0);
    extremes.queueCountA = 0xFFFFFFFF;
    extremes.queueCountB = 0xFFFFFFFF;
    const Case cases[] = {
        {"33 of 43 folders done", content, 2, 76, 0, "Updating folder 5: 0% done\n4 new and 3 changed"},
        {"a queue longer than the object count", Status(5, 0, 9, 0), 2, 100, 100,
         "Updating folder properties: 9 left of 5"},
        {"hierarchy below the expected count", Status(4, 2, 0, 0), 2, 50, 50,
         "Updating the folder list: 4 left of 8"},
        {"hierarchy at the expected count", Status(20, 5, 0, 0), 2, 75, 25,
         "Updating the folder list: 5 left of 20"},
        {"local table being read", downloading, 2, 80, 25, "Downloading folder 6: 25%"},
        {"remote table being read", uploading, 2, 80, 66, "Uploading folder 6: 66%"},
        {"no table position yet", waiting, 2, 80, -1, "Updating folder 6\n"},
        {"idle after one full pass", Status(7, 0, 0, 0), 1, 100, -1, ""},
        {"idle after two", Status(7, 0, 0, 0), 2, 100, 100, "Your mailbox is up to date."},
        {"no objects", Status(0, 0, 0, 0), 2, -1, 100, "Your mailbox is up to date."},
        {"32-bit extremes", extremes, 2, 0, 99, "Updating folder properties: 2147483647 left of 2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Show remembers the largest counts and whether completion was shown, so a display shared
        // between cases would let one change the next.
        SyncProgressDisplay display;
        const SyncProgressDisplay::View view = display.Show(c.status, c.fullSyncs, 5, Name);
        EXPECT_EQ(view.overallPercent, c.overall);
        EXPECT_EQ(view.stepPercent, c.step);
        // rfind from position 0 matches only at the very start. An empty prefix matches any text,
        // so the check after this one is what catches a step text where none is expected.
        EXPECT_EQ(view.step.rfind(c.stepStart, 0), 0u) << view.step;
        EXPECT_EQ(view.step.empty(), std::string(c.stepStart).empty()) << view.step;
        // Empty queues alone do not release the callers: idle after one full pass has neither the
        // completion text nor a release.
        EXPECT_EQ(view.release, std::string(c.stepStart) == "Your mailbox is up to date.");
        EXPECT_FALSE(view.overall.empty());
    }
}

TEST(SyncProgressDisplayTest, PercentsFollowTheLargestCountSeen) {
    SyncProgressDisplay display;
    MsgStoreSyncStatus status = Status(10, 0, 0, 1);
    SetCurrent(status, 1);
    status.totalsKnown = true;
    struct Tick {
        std::uint32_t headPending;
        std::uint32_t allPending;
        int step;
        int overall;
    };
    // 50 pending, then 20: 60 % of the folder and of the whole; a rise raises the largest.
    const Tick ticks[] = {
        {50, 50, 0, 0}, {20, 20, 60, 60}, {80, 80, 0, 0}, {20, 40, 75, 50}, {0, 0, 100, 90}};
    // Done is the largest count less the present one. After 80 has become the largest, 20 left in
    // the folder is 60 of 80, or 75 %, and 40 left overall is 50 %. Once no messages are left, the
    // overall figure comes from the folders, 9 of 10.
    for (const Tick& tick : ticks) {
        SCOPED_TRACE(tick.headPending);
        status.folderCountA = tick.headPending;
        status.queueCountA = tick.allPending;
        const SyncProgressDisplay::View view = display.Show(status, 2, 5, Name);
        EXPECT_EQ(view.stepPercent, tick.step);
        EXPECT_EQ(view.overallPercent, tick.overall);
    }
    // Another folder starts from 0 %.
    SetCurrent(status, 2);
    // Measured against the previous folder's largest count of 80, 5 left would read 93 %.
    status.folderCountA = 5;
    EXPECT_EQ(display.Show(status, 2, 5, Name).stepPercent, 0);
    // Completion is shown once; the next idle record changes nothing.
    const MsgStoreSyncStatus idle = Status(10, 0, 0, 0);
    EXPECT_TRUE(display.Show(idle, 2, 5, Name).release);
    EXPECT_TRUE(display.Completed());
    EXPECT_TRUE(display.Show(idle, 2, 5, Name).step.empty());
}

TEST(SyncProgressDisplayTest, RowsHoldTheThreeBusiestFoldersButNeverTheCurrentOne) {
    // Its 2000 pending changes would win the first row if the current folder were not left out.
    CountingObject current(1, 1000, 1000);
    CountingObject a(2, 5, 5);                // 10
    CountingObject b(3, 0, 0, 100, 40);       // 60 rows left, local scan
    CountingObject c(4, 1, 2, 0, 0, 30, 10);  // 23, remote scan
    CountingObject d(5, 10, 0);               // 10: ties with a, which came first
    CountingObject idle(6, 0, 0);
    MsgStoreSyncStatus status = Status(6, 0, 0, 1);
    SetCurrent(status, 1);
    SyncProgressDisplay display;
    display.ChooseRows({&current, &a, &b, &c, &d, &idle}, status);
    EXPECT_EQ(display.RowAt(0).entryId, b.Id());
    EXPECT_EQ(display.RowAt(0).kind, SyncProgressRow::kLocalScan);
    EXPECT_EQ(display.RowAt(0).total, 100u);
    EXPECT_EQ(display.RowAt(0).localLeft, 60u);
    EXPECT_EQ(display.RowAt(1).entryId, c.Id());
    EXPECT_EQ(display.RowAt(1).kind, SyncProgressRow::kRemoteScan);
    EXPECT_EQ(display.RowAt(2).entryId, a.Id());
    EXPECT_EQ(display.RowAt(2).total, 10u);

    const SyncProgressDisplay::RowView first = display.Row(0, Name);
    EXPECT_TRUE(first.shown);
    // 60 of 100 rows left means 40 % done. The text counts messages only, hence its zeros beside a
    // folder that still has work.
    EXPECT_EQ(first.percent, 40);
    EXPECT_EQ(first.text, "Updating folder 3\n0 new and 0 changed messages left.");
    const SyncProgressDisplay::RowView third = display.Row(2, Name);
    EXPECT_EQ(third.text, "Updating folder 2: 0% done\n5 new and 5 changed messages left.");

    // A folder's total does not shrink while it stays listed: a done 4 of 10.
    d.pendingLocal_ = 0;
    a.pendingLocal_ = 3;
    a.pendingRemote_ = 3;
    display.ChooseRows({&current, &a, &b, &c, &d, &idle}, status);
    EXPECT_EQ(display.RowAt(2).total, 10u);
    EXPECT_EQ(display.Row(2, Name).percent, 40);

    // Without work the rows empty out.
    CountingObject none(7, 0, 0);
    // Folder 7 is not the current one, so only its lack of work keeps it out. The rows chosen
    // before must be cleared, not left standing.
    display.ChooseRows({&none}, status);
    for (int i = 0; i < SyncProgressDisplay::kRows; ++i) {
        EXPECT_FALSE(display.Row(i, Name).shown);
    }
}

TEST(SyncProgressDisplayTest, CountsAtTheEndsOf32BitsNeitherWrapNorGoNegative) {
    // Pending changes and rows left add up to 4 × 2^32 − 5, which a signed 32-bit score would hold
    // as -5, below the 1 of `small`.
    CountingObject huge(2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 1);
    CountingObject small(3, 1, 0);
    MsgStoreSyncStatus status = Status(2, 0, 0, 0);
    SyncProgressDisplay display;
    // `small` comes first in the pool, so pool order cannot be what puts `huge` in the first row.
    display.ChooseRows({&small, &huge}, status);
    EXPECT_EQ(display.RowAt(0).entryId, huge.Id()) << "a saturated score still ranks first";
    const SyncProgressDisplay::RowView row = display.Row(0, Name);
    EXPECT_GE(row.percent, 0);
    EXPECT_LE(row.percent, 100);
    EXPECT_EQ(row.text.find('-'), std::string::npos) << row.text;
    EXPECT_EQ(ProgressPercent(0xFFFFFFFF, 0xFFFFFFFF), 100);
    // Rounding down keeps 100 for a finished count. A 32-bit product would wrap to 4294967096 and
    // give 0 here.
    EXPECT_EQ(ProgressPercent(0xFFFFFFFE, 0xFFFFFFFF), 99);
    EXPECT_EQ(ProgressPercent(1, 0), SyncProgressDisplay::kNoPercent);
}

}  // namespace
}  // namespace sorvan
