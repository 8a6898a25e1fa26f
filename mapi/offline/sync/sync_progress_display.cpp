/*
 * Turns the synchroniser's status records and folder objects into the texts and percentages of the
 * progress window. ChooseRows ranks the folders by the work they have left and stores the leading
 * ones in rows_, from which Row later formats a text and a bar; Show handles the current step and
 * the overall line from the status alone. Show keeps state between calls: the largest pending
 * counts seen so far, which serve as the whole for its bars, and whether completion was already
 * announced. No lock is taken here, so calls on one display must not overlap.
 */
#include "mapi/offline/sync/sync_progress_display.h"

#include <algorithm>

#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/runtime/language_strings.h"

namespace sorvan {

namespace {

constexpr std::size_t kLineMax = 256;

// A text of the language library formatted with its arguments, cut to a line's length.
template <typename... Args>
std::string Text(std::uint32_t id, Args... arguments) {
    std::string text = LanguageText(id, arguments...);
    if (text.size() > kLineMax) {
        text.resize(kLineMax);
    }
    return text;
}

// An empty result stands for an ID that could not be read; callers test for it before comparing
// IDs or asking for a name.
std::vector<BYTE> LocalId(GenericSyncObject* object) {
    ULONG size = 0;
    const BYTE* id = nullptr;
    if (object->GetLocalEntryId(&size, &id) != 0 || id == nullptr) {
        return {};
    }
    return std::vector<BYTE>(id, id + size);
}

// Falls back to text 15226 in three cases: there is no entry ID, no name function was given, or
// the function returned an empty name.
std::string NameOr(const SyncProgressDisplay::FolderName& name, const std::vector<BYTE>& entryId) {
    std::string text = entryId.empty() || !name ? std::string() : name(entryId);
    return text.empty() ? Text(15226) : text;
}

// A count as the texts' %d takes it: saturated, so that a count past 2^31 never shows negative.
int AsInt(std::uint64_t value) {
    return static_cast<int>(std::min<std::uint64_t>(value, 0x7FFFFFFF));
}

// The defaults describe a free slot: no object and a score of 0, which a folder with work left
// beats.
struct Candidate {
    GenericSyncObject* object = nullptr;
    std::uint32_t score = 0;
    std::uint32_t pendingLocal = 0;
    std::uint32_t pendingRemote = 0;
    int kind = SyncProgressRow::kNoScan;
};

}  // namespace

// Rounds down and stops at 100: 1 of 3 gives 33, 5 of 4 gives 100. A whole of 0 gives kNoPercent,
// which callers must keep apart from a real 0. The 64-bit parameters leave room for the
// multiplication by 100 with 32-bit counts.
int ProgressPercent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return SyncProgressDisplay::kNoPercent;
    }
    return static_cast<int>(std::min<std::uint64_t>(part * 100 / whole, 100));
}

void SyncProgressDisplay::ChooseRows(const std::vector<GenericSyncObject*>& objects,
                                     const MsgStoreSyncStatus& status) {
    // The reported size is limited to the array's own, as a larger one would read past its end.
    const std::vector<BYTE> current(
        status.contentFolder, status.contentFolder + std::min<std::uint32_t>(status.contentFolderSize,
                                                                             sizeof status.contentFolder));
    std::array<Candidate, kRows> slots;
    for (GenericSyncObject* object : objects) {
        if (!current.empty()) {
            // The current folder has lines of its own.
            const std::vector<BYTE> id = LocalId(object);
            // While a current folder is known, an object without a readable ID is left out too,
            // since it could be that very folder.
            if (id.empty() || id == current) {
                continue;
            }
        }
        Candidate candidate;
        candidate.object = object;
        std::uint64_t left = 0;
        const std::uint32_t remoteCount = object->GetRemoteRowCount();
        const std::uint32_t remotePosition = object->GetRemoteRowPosition();
        // Compared before subtracting, because the counts are unsigned: a position past the end
        // would otherwise wrap to a huge remainder.
        if (remoteCount > remotePosition) {
            left = remoteCount - remotePosition;
            candidate.kind = SyncProgressRow::kRemoteScan;
        }
        const std::uint32_t localCount = object->GetLocalRowCount();
        const std::uint32_t localPosition = object->GetLocalRowPosition();
        // Adds to the remote remainder, and the local scan decides the kind when both are
        // unfinished. Remote 40 of 100 and local 20 of 50 leave 60 + 30 = 90 rows, marked as a
        // local scan.
        if (localCount > localPosition) {
            left += localCount - localPosition;
            candidate.kind = SyncProgressRow::kLocalScan;
        }
        candidate.pendingLocal = object->GetPendingLocalChanges();
        candidate.pendingRemote = object->GetPendingRemoteChanges();
        // Saturated rather than wrapped: a huge count must not rank as a small one.
        const std::uint64_t score = left + candidate.pendingLocal + candidate.pendingRemote;
        candidate.score = static_cast<std::uint32_t>(std::min<std::uint64_t>(score, 0xFFFFFFFF));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // The slots stay sorted by falling score. The strict comparison keeps the earlier
            // object ahead on a tie, and a folder with a score of 0 never takes a slot.
            if (slots[i].score < candidate.score) {
                // Moves from the back so that no entry is overwritten before it is copied; the
                // last one drops out.
                for (std::size_t j = slots.size() - 1; j > i; --j) {
                    slots[j] = slots[j - 1];
                }
                slots[i] = candidate;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Candidate& slot = slots[i];
        std::uint32_t total = slot.score;
        std::vector<BYTE> id = slot.object != nullptr ? LocalId(slot.object) : std::vector<BYTE>();
        if (!id.empty()) {
            // A folder's denominator does not shrink while it stays listed, unless its table scan
            // just ended.
            for (const SyncProgressRow& row : rows_) {
                if (row.entryId == id) {
                    if (total < row.total &&
                        (slot.kind != SyncProgressRow::kNoScan || row.kind == SyncProgressRow::kNoScan)) {
                        total = row.total;
                    }
                    break;
                }
            }
        }
        // A free slot gives a row with a total of 0, which Row leaves hidden, so a shorter choice
        // also clears rows filled earlier.
        SyncProgressRow next;
        next.kind = slot.kind;
        next.total = total;
        next.localLeft = slot.pendingLocal;
        next.remoteLeft = slot.pendingRemote;
        if (slot.object != nullptr) {
            next.pendingLocal = slot.object->GetPendingLocalChanges();
            next.pendingRemote = slot.object->GetPendingRemoteChanges();
            if (slot.kind != SyncProgressRow::kNoScan) {
                const std::uint32_t remoteCount = slot.object->GetRemoteRowCount();
                const std::uint32_t localCount = slot.object->GetLocalRowCount();
                // During a table scan the bar measures rows, not changes. Remote 40 of 100 and
                // local 20 of 50 give a total of 150 with 60 and 30 left. The pending changes set
                // above stay separate, for the text.
                next.total = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(std::uint64_t{remoteCount} + localCount, 0xFFFFFFFF));
                // The counts are read afresh here and the position may have passed the end, so it
                // is limited to the count and the remainder is then 0.
                next.localLeft = localCount - std::min(localCount, slot.object->GetLocalRowPosition());
                next.remoteLeft = remoteCount - std::min(remoteCount, slot.object->GetRemoteRowPosition());
            }
            next.entryId = std::move(id);
        }
        rows_[i] = std::move(next);
    }
}

// The first filled queue decides the step, in the order hierarchy, properties, content. With all
// three empty and more than one full sync, completion is announced in a single call: `release` is
// set there, and later idle calls return an empty step until new work clears completed_.
SyncProgressDisplay::View SyncProgressDisplay::Show(const MsgStoreSyncStatus& status,
                                                    std::uint32_t fullSyncCount,
                                                    std::uint32_t expectedFolders, const FolderName& name) {
    View view;
    std::string line1;
    std::string line2;
    int percent = kNoPercent;
    if (status.hierarchyQueue != 0) {
        // Widened before the addition, so that a count near 2^32 does not wrap; the comparison
        // below keeps the subtraction from going under 0.
        const std::uint64_t expected = std::uint64_t{expectedFolders} + 3;
        std::uint64_t first = status.hierarchyQueue;
        std::uint64_t second = status.folderTotal;
        if (expected > status.folderTotal) {
            first = expected - status.folderTotal;
            second = expected;
        }
        line1 = Text(15227, AsInt(first), AsInt(second));
        percent = ProgressPercent(first, second);
        completed_ = false;
    } else if (status.propertiesQueue != 0) {
        line1 = Text(10006, AsInt(status.propertiesQueue), AsInt(status.folderTotal));
        percent = ProgressPercent(status.propertiesQueue, status.folderTotal);
        completed_ = false;
    } else if (status.contentQueue != 0) {
        completed_ = false;
        const std::vector<BYTE> current(
            status.contentFolder,
            status.contentFolder +
                std::min<std::uint32_t>(status.contentFolderSize, sizeof status.contentFolder));
        const std::string folder = NameOr(name, current);
        const std::uint32_t headPendingLocal = status.folderCountB;
        const std::uint32_t headPendingRemote = status.folderCountA;
        const std::uint64_t pending = std::uint64_t{headPendingLocal} + headPendingRemote;
        const std::uint32_t pending32 =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, 0xFFFFFFFF));
        if (status.totalsKnown) {
            // The largest pending count seen for this folder serves as the whole: 40 pending
            // starts at 0 percent, 30 then gives 100 - 75 = 25, and a rise to 50 makes 50 the new
            // whole. Another folder, or a largest count of 0, starts afresh, which also keeps a
            // zero whole out of the division.
            if (!currentFolder_.empty() && currentLargest_ != 0 && currentFolder_ == current) {
                currentLargest_ = std::max(currentLargest_, pending32);
                percent = 100 - ProgressPercent(pending32, currentLargest_);
            } else {
                currentFolder_ = current;
                currentLargest_ = pending32;
                percent = 0;
            }
            line1 = Text(15225, folder.c_str(), percent);
        } else if (status.progress1Total != 0 && status.progress1Done != 0) {
            percent = ProgressPercent(status.progress1Done, status.progress1Total);
            line1 = Text(15223, folder.c_str(), percent);
        } else if (status.progress2Total != 0 && status.progress2Done != 0) {
            percent = ProgressPercent(status.progress2Done, status.progress2Total);
            line1 = Text(15222, folder.c_str(), percent);
        } else {
            // There is no figure to measure by, so the percentage stays at kNoPercent and the text
            // takes the name alone.
            line1 = Text(15221, folder.c_str());
        }
        line2 = Text(15220, AsInt(headPendingLocal), AsInt(headPendingRemote));
    } else if (!completed_ && fullSyncCount > 1) {
        line1 = Text(15031);
        completed_ = true;
        // The next round measures its bar against its own largest count, not the one of the round
        // just finished.
        overallLargest_ = 0;
        view.release = true;
        percent = 100;
    }
    view.step = line2.empty() ? line1 : line1 + "\n" + line2;
    view.stepPercent = percent;

    if (status.folderTotal != 0) {
        const std::uint32_t longest =
            std::max({status.hierarchyQueue, status.propertiesQueue, status.contentQueue});
        int bar = longest > status.folderTotal
                      ? 100
                      : ProgressPercent(status.folderTotal - longest, status.folderTotal);
        const std::uint64_t pending = std::uint64_t{status.queueCountB} + status.queueCountA;
        const std::uint32_t pending32 =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, 0xFFFFFFFF));
        overallLargest_ = std::max(overallLargest_, pending32);
        if (overallLargest_ != 0) {
            // The smaller figure wins, so the bar does not run ahead of either measure. With 2 of
            // 10 folders queued the folders give 80; with 150 changes left of at most 200 the
            // changes give 25, and 25 is shown.
            bar = std::min(bar, ProgressPercent(overallLargest_ - pending32, overallLargest_));
        }
        view.overallPercent = bar;
    }
    view.overall =
        Text(15224, AsInt(status.queueCountB), AsInt(status.queueCountA), AsInt(status.contentQueue));
    return view;
}

// An index out of range or a row without work returns the default view, whose `shown` is not set
// here.
SyncProgressDisplay::RowView SyncProgressDisplay::Row(int index, const FolderName& name) const {
    RowView view;
    if (index < 0 || index >= kRows) {
        return view;
    }
    const SyncProgressRow& row = rows_[static_cast<std::size_t>(index)];
    if (row.total == 0) {
        return view;
    }
    const std::string folder = NameOr(name, row.entryId);
    const std::uint64_t left = std::uint64_t{row.remoteLeft} + row.localLeft;
    // Work can have grown past the stored total; that counts as 0 percent, where the unsigned
    // subtraction would wrap. A total of 150 with 90 left gives 60 * 100 / 150 = 40.
    view.percent = left >= row.total ? 0 : ProgressPercent(row.total - left, row.total);
    // During a table scan the percentage goes to the bar alone; the text names the folder without
    // a figure.
    const std::string line1 = row.kind == SyncProgressRow::kNoScan ? Text(15225, folder.c_str(), view.percent)
                                                                   : Text(15221, folder.c_str());
    view.text = line1 + "\n" + Text(15220, AsInt(row.pendingLocal), AsInt(row.pendingRemote));
    view.shown = true;
    return view;
}

}  // namespace sorvan
