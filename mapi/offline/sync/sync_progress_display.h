// What the synchroniser's progress display shows, from the status records its job fills: the
// overall line and bar, the current step's text and bar, and three rows for the folders with the
// most work left besides the current one. The window (or a text front end) only places the texts
// and the percents this class computes.
//
// ChooseRows runs on the job's thread as the status reader's callback, before the record is
// marked complete; Show and Row run on the display's thread once the record is complete. The two
// never overlap (the record's completion orders them).
//
// Percents are computed in 64 bits and kept within 0 to 100: counts near 2^32 (any sync object
// may report them) would wrap a 32-bit product and show nonsense.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/msg_store_sync.h"

namespace sorvan {

class GenericSyncObject;

// One folder row: its local entry ID and its counts.
struct SyncProgressRow {
    enum Kind : int { kLocalScan = 1, kRemoteScan = 2, kNoScan = 3 };
    std::vector<BYTE> entryId;
    std::uint32_t total = 0;
    std::uint32_t localLeft = 0;
    std::uint32_t remoteLeft = 0;
    std::uint32_t pendingLocal = 0;
    std::uint32_t pendingRemote = 0;
    int kind = kNoScan;
};

class SyncProgressDisplay {
public:
    static constexpr int kNoPercent = -1;
    static constexpr int kRows = 3;

    // A folder's display name by its local entry ID; empty when it cannot be read.
    using FolderName = std::function<std::string(const std::vector<BYTE>& entryId)>;

    struct View {
        std::string overall;              // the overall line (text 15224)
        int overallPercent = kNoPercent;  // kNoPercent: the bar keeps its position
        std::string step;                 // one or two lines; empty: unchanged
        int stepPercent = kNoPercent;     // kNoPercent: the bar keeps its position
        bool release = false;             // the round just completed: waiting callers go on
    };
    struct RowView {
        bool shown = false;
        std::string text;
        int percent = 0;
    };

    // The status reader's part: the three folders of `objects` (the job's pool, in pool order)
    // with the most pending changes and table rows left, the current folder of `status` never
    // among them.
    void ChooseRows(const std::vector<GenericSyncObject*>& objects, const MsgStoreSyncStatus& status);
    // Turns a reported record into texts and percents. `fullSyncCount` and `expectedFolders` are
    // the profile's.
    View Show(const MsgStoreSyncStatus& status, std::uint32_t fullSyncCount, std::uint32_t expectedFolders,
              const FolderName& name);
    RowView Row(int index, const FolderName& name) const;

    const SyncProgressRow& RowAt(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    bool Completed() const { return completed_; }

private:
    std::array<SyncProgressRow, kRows> rows_;
    bool completed_ = false;
    std::vector<BYTE> currentFolder_;
    std::uint32_t currentLargest_ = 0;
    std::uint32_t overallLargest_ = 0;
};

// `part` × 100 / `whole` in 64 bits, within 0 to 100; kNoPercent when `whole` is 0.
int ProgressPercent(std::uint64_t part, std::uint64_t whole);

}  // namespace sorvan
