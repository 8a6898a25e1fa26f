/*
 * Drives a cached store's synchroniser through entry points looked up by name in a provider
 * library, and turns what they report into text and JSON. One path asks for a pass and polls once
 * a second until it completes or a deadline passes; another counts outbox mail as sent or not sent
 * in the same outcome, which the pending text and pass JSON then describe. The status path waits
 * briefly for lock ownership to settle, then walks the folder tree and fills one report for both
 * status formatters. Owner-only figures are shown only when this process holds the store.
 */
#include "tools/sorvan/sync_command.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/loader.h"
#include "tools/sorvan/mailbox_view.h"

namespace sorvan::cli {

namespace {

using StoreSyncState = HRESULT(IMsgStore*, BOOL, SyncStateReport*);
// Upper bound, in seconds, on how long ReadSyncStatus polls for the store's owner to become known.
constexpr int kStatusWaitSeconds = 10;
using StoreSyncFolder = HRESULT(IMsgStore*, ULONG, const BYTE*, SyncFolderReport*);
using StoreSyncNow = HRESULT(IMsgStore*);

// The provider library's entry point `name`; null when the library or the entry is missing.
template <typename Function>
Function* LibraryEntry(const char* name) {
    mapi::host::MapiHost* host = mapi::host::MapiHost::Current();
    HMODULE module = nullptr;
    std::string error;
    // The loader's error text is dropped here: callers see only null, which they turn into
    // MAPI_E_NO_SUPPORT.
    if (host == nullptr || FAILED(host->LoadProviderLibrary("libtarnid.so", &module, &error))) {
        return nullptr;
    }
    return win32::ProcAs<Function>(host->EntryPoint(module, name));
}

// A missing entry point becomes an ordinary failure code, so callers test one HRESULT for both "no
// such function" and "the call failed".
HRESULT ReadState(IMsgStore* store, bool progress, SyncStateReport* report) {
    auto* read = LibraryEntry<StoreSyncState>("SorvanStoreSyncState");
    return read == nullptr ? MAPI_E_NO_SUPPORT : read(store, progress ? TRUE : FALSE, report);
}

// Asks the started synchroniser to run now rather than at its scheduled time.
HRESULT AskSyncNow(IMsgStore* store) {
    auto* now = LibraryEntry<StoreSyncNow>("SorvanStoreSyncNow");
    return now == nullptr ? MAPI_E_NO_SUPPORT : now(store);
}

// Looks at the three work queues only; messages waiting for a download retry are counted
// separately, so a caller that needs a finished pass must check those too.
bool QueuesEmpty(const MsgStoreSyncStatus& status) {
    return status.hierarchyQueue == 0 && status.propertiesQueue == 0 && status.contentQueue == 0;
}

// The display's lines, each made safe for a terminal.
std::vector<std::string> Lines(const char* text) {
    std::vector<std::string> lines;
    const std::string all = text;
    std::size_t from = 0;
    while (from < all.size()) {
        // The last line may have no newline: find then gives npos, and the minimum cuts it back to
        // the end of the text.
        const std::size_t end = std::min(all.find('\n', from), all.size());
        if (end > from) {
            // Cleaning happens after the split, so the newlines still serve as separators. Empty
            // lines are dropped, and each kept line after the first is indented: "a\n\nb" gives
            // "a" and "  b".
            lines.push_back((lines.empty() ? "" : "  ") + Printable(all.substr(from, end - from)));
        }
        // Steps over the newline; after the last line this lands past the end, which ends the
        // loop.
        from = end + 1;
    }
    return lines;
}

nlohmann::ordered_json QueuesJson(const MsgStoreSyncStatus& status) {
    return {{"hierarchy", status.hierarchyQueue},
            {"properties", status.propertiesQueue},
            {"content", status.contentQueue}};
}

nlohmann::ordered_json CountsJson(const SyncMessageCounts& counts) {
    return {{"uploaded", counts.uploaded},
            {"downloaded", counts.downloaded},
            {"deleted", counts.deleted},
            {"conflict_copies", counts.conflictCopies}};
}

// Several bits can be set at once. Names come out in the table's order, whatever the bits' values,
// and a bit missing from the table is silently left out.
std::vector<std::string> QueueNames(std::uint32_t bits) {
    static const std::pair<std::uint32_t, const char*> kNames[] = {
        {kInHierarchyQueue, "hierarchy"},
        {kInPropertiesQueue, "properties"},
        {kInContentQueue, "content"},
        {kInHierarchyErrorQueue, "hierarchy-error"},
        {kInPropertiesErrorQueue, "properties-error"},
        {kInContentErrorQueue, "content-error"},
    };
    std::vector<std::string> names;
    for (const auto& [bit, name] : kNames) {
        if ((bits & bit) != 0) {
            names.emplace_back(name);
        }
    }
    return names;
}

// A folder's failed step: the error queue it waits in, as words; "" when none.
std::string ErrorText(std::uint32_t bits) {
    // Only the first match is reported, in the order hierarchy, properties, content. A folder in
    // both the hierarchy and content error queues gets the subfolders' text; QueueNames still
    // lists both.
    if ((bits & kInHierarchyErrorQueue) != 0) {
        return "its subfolders' step failed; retried next round";
    }
    if ((bits & kInPropertiesErrorQueue) != 0) {
        return "its properties' step failed; retried next round";
    }
    if ((bits & kInContentErrorQueue) != 0) {
        return "its messages' step failed; retried next round";
    }
    return {};
}

// The messages a pass still waits for, in words.
std::string RetryText(const SyncPassOutcome& outcome) {
    // Each noun takes its own plural: 1 message in 2 folders reads "1 server message of 2 folders
    // waiting for a download retry".
    return std::to_string(outcome.retryMessages) + " server message" +
           (outcome.retryMessages == 1 ? "" : "s") + " of " + std::to_string(outcome.retryFolders) +
           " folder" + (outcome.retryFolders == 1 ? "" : "s") + " waiting for a download retry";
}

// Which process synchronises the local store, as far as this one knows.
const char* OwnerText(const SyncStatusReport& report) {
    // Ownership wins over everything, even a synchroniser that is not running. Without ownership,
    // a stopped one gives "none", a lock found held gives "another process", and a running one
    // that has reported neither gives "not known yet".
    return report.ownsStore || !report.running ? (report.ownsStore ? "this process" : "none")
           : report.lockedElsewhere            ? "another process"
                                               : "not known yet";
}

}  // namespace

// Returns the latest state seen, whether the pass completed or the time ran out; callers tell the
// two apart by the outcome's complete flag.
SyncPassOutcome RunSyncPass(IMsgStore* store, int seconds, const SyncProgressPrinter& print) {
    SyncPassOutcome outcome;
    // Zero or negative seconds are raised to one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 1 ? 1 : seconds);
    auto report = std::make_unique<SyncStateReport>();
    bool asked = false;
    for (;;) {
        // Taken before the read, so the time spent reading and printing counts towards the
        // one-second period instead of being added to it.
        const auto round = std::chrono::steady_clock::now();
        // Progress text is requested only when there is a printer for it. A failure in a later
        // round also ends the wait, keeping what earlier rounds gathered.
        if (FAILED(ReadState(store, static_cast<bool>(print), report.get()))) {
            return outcome;  // no cached profile's store: nothing to watch
        }
        outcome.installed = true;
        // Sticky: once seen running, the synchroniser counts as started even if a later read says
        // otherwise.
        outcome.started = outcome.started || report->running != FALSE;
        // The user asked for a pass now: the job runs at once, not at its scheduled time (a new
        // local store's first run is otherwise put off for half a minute after the logon).
        if (outcome.started && !asked) {
            // Set only on success, so a refused request is repeated in the next round, and an
            // accepted one is not sent again.
            asked = SUCCEEDED(AskSyncNow(store));
        }
        outcome.ownsStore = report->ownsStore != FALSE;
        outcome.fullSyncCount = report->fullSyncCount;
        outcome.counts = report->counts;
        outcome.retryMessages = report->retryMessages;
        outcome.retryFolders = report->retryFolders;
        if (report->statusRead != FALSE) {
            outcome.statusRead = true;
            outcome.last = report->status;
            // Empty queues alone do not prove a finished pass. With all queues at 0 and a
            // full-round count of 1 the loop keeps waiting; at 2 the round counts as done.
            const bool roundDone = QueuesEmpty(report->status) && report->fullSyncCount > 1;
            if (roundDone && report->retryMessages == 0) {
                outcome.complete = true;
                return outcome;
            }
            if (print) {
                std::vector<std::string> lines = Lines(report->progress);
                if (roundDone) {
                    // With the queues empty the progress lines would not say why the pass is still
                    // open, so the waiting retries are added.
                    lines.push_back(RetryText(outcome));
                }
                print(lines);
            }
        }
        // Checked after the read, so there is at least one read, and one more at the deadline
        // itself: with one second allowed, the state is normally read at 0 s and again at 1 s.
        if (round >= deadline) {
            return outcome;
        }
        // Once a second, never past the deadline.
        std::this_thread::sleep_until(std::min(round + std::chrono::seconds(1), deadline));
    }
}

// If submitting fails, the outcome is left untouched, so neither count changes.
void FlushOutbox(mapi::host::MapiSession& session, SyncPassOutcome* outcome) {
    // The session's reports may already hold entries from earlier work. With 2 before and 5 after,
    // only indexes 2 to 4 are examined.
    const std::size_t reportsBefore = session.Reports().size();
    ULONG submitted = 0;
    if (FAILED(session.SubmitQueued(&submitted))) {
        return;
    }
    outcome->sent = submitted;
    const std::vector<mapi::host::MapiSession::Report> reports = session.Reports();
    for (std::size_t k = reportsBefore; k < reports.size(); ++k) {
        outcome->notSent += reports[k].kind == mapi::host::MapiSession::ReportKind::kFailed ? 1 : 0;
    }
}

// The checks run from the earliest obstacle to the latest, and each relies on those above having
// passed: queue figures mean something only once a store is installed, started, owned and read.
// Reordering them would hide the real cause behind a later symptom.
std::string PendingText(const SyncPassOutcome& outcome) {
    if (outcome.complete) {
        return {};
    }
    if (!outcome.installed) {
        return "the profile keeps no local store to synchronise (profile edit NAME --cached)";
    }
    if (!outcome.started) {
        return "the synchroniser did not start (no connection to the server)";
    }
    if (!outcome.ownsStore) {
        return "another process synchronises the local store; this one waited for it";
    }
    if (!outcome.statusRead) {
        return "the synchroniser reported no status";
    }
    const MsgStoreSyncStatus& s = outcome.last;
    // Same test as the finished round in RunSyncPass, but with retries left; queue figures here
    // would be all zeros and explain nothing.
    if (QueuesEmpty(s) && outcome.fullSyncCount > 1 && outcome.retryMessages != 0) {
        return RetryText(outcome);
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "%u folders in the hierarchy queue, %u in the properties queue, %u in the content queue "
                  "(%u server and %u local changes); %u full rounds",
                  static_cast<unsigned>(s.hierarchyQueue), static_cast<unsigned>(s.propertiesQueue),
                  static_cast<unsigned>(s.contentQueue), static_cast<unsigned>(s.queueCountA),
                  static_cast<unsigned>(s.queueCountB), static_cast<unsigned>(outcome.fullSyncCount));
    return text;
}

nlohmann::ordered_json SyncPassJson(const SyncPassOutcome& outcome) {
    nlohmann::ordered_json out = {{"ok", outcome.complete}, {"complete", outcome.complete}};
    if (!outcome.complete) {
        out["pending"] = PendingText(outcome);
        // Present only for an incomplete pass. Messages that could not be sent are listed in the
        // result but do not change "ok" or "exit".
        out["exit"] = 1;
    }
    out["counts"] = CountsJson(outcome.counts);
    // Must follow the assignment of "counts", which replaces the whole object.
    out["counts"]["sent"] = outcome.sent;  // a change on the server the next pass brings down
    if (outcome.notSent != 0) {
        out["not_sent"] = outcome.notSent;
    }
    out["full_rounds"] = outcome.fullSyncCount;
    out["queues"] = QueuesJson(outcome.last);
    out["retries_waiting"] = outcome.retryMessages;
    return out;
}

std::string SyncCountsText(const SyncMessageCounts& counts) {
    char text[160];
    std::snprintf(text, sizeof text, "uploaded: %u\ndownloaded: %u\ndeleted: %u\nconflict copies: %u\n",
                  static_cast<unsigned>(counts.uploaded), static_cast<unsigned>(counts.downloaded),
                  static_cast<unsigned>(counts.deleted), static_cast<unsigned>(counts.conflictCopies));
    return text;
}

// Clears the report, waits for ownership to settle, copies the store-wide state, then adds the
// folders. When a later step fails, the store-wide part stays filled in beside the error code.
HRESULT ReadSyncStatus(IMsgStore* store, SyncStatusReport* report) {
    *report = SyncStatusReport{};
    auto state = std::make_unique<SyncStateReport>();
    // The connection checker starts the synchroniser a moment after the logon and its job takes
    // the store's lock at its first run: both are waited for, a few seconds at most. A job that
    // found the lock held answers at once: another process synchronises the store.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStatusWaitSeconds);
    for (;;) {
        if (const HRESULT read = ReadState(store, false, state.get()); FAILED(read)) {
            return read;
        }
        // Running alone is not enough, since the lock may not have been tried yet. Reaching the
        // time limit is not an error: the last state read is used, and OwnerText can then say
        // "none" or "not known yet".
        if ((state->running != FALSE && (state->ownsStore != FALSE || state->lockedElsewhere != FALSE)) ||
            std::chrono::steady_clock::now() >= until) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    report->installed = true;
    report->running = state->running != FALSE;
    report->ownsStore = state->ownsStore != FALSE;
    report->lockedElsewhere = state->lockedElsewhere != FALSE;
    report->statusRead = state->statusRead != FALSE;
    report->fullSyncCount = state->fullSyncCount;
    report->retryMessages = state->retryMessages;
    report->status = state->status;
    auto* readFolder = LibraryEntry<StoreSyncFolder>("SorvanStoreSyncFolder");
    if (readFolder == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    std::vector<FolderRow> rows;
    if (const HRESULT tree = ReadFolderTree(store, &rows); FAILED(tree)) {
        return tree;
    }
    for (const FolderRow& row : rows) {
        FolderSyncState folder;
        folder.path = row.path;
        SyncFolderReport one;
        // A folder whose state cannot be read is still listed, with its path and default values,
        // so one failure does not lose the rest of the tree.
        if (SUCCEEDED(readFolder(store, static_cast<ULONG>(row.entryId.size()), row.entryId.data(), &one))) {
            folder.syncType = one.syncType;
            folder.defaultType = one.defaultType != FALSE;
            folder.syncDate = one.syncDate;
            folder.known = one.known != FALSE;
            folder.pendingLocal = one.pendingLocal;
            folder.pendingRemote = one.pendingRemote;
            folder.queues = one.queues;
            folder.retriesWaiting = one.retriesWaiting;
        }
        report->folders.push_back(std::move(folder));
    }
    return S_OK;
}

nlohmann::ordered_json SyncStatusJson(const SyncStatusReport& report) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::array();
    for (const FolderSyncState& folder : report.folders) {
        nlohmann::ordered_json one = {
            {"path", folder.path},
            {"sync_type", folder.syncType},
            {"default_type", folder.defaultType},
            {"last_sync", FormatDelivery(static_cast<std::int64_t>(folder.syncDate))}};
        // These keys are left out, not set to zero, when another process may own the store, so a
        // reader cannot mistake unknown for "nothing pending".
        if (report.ownsStore) {
            one["local_changes"] = folder.pendingLocal;
            one["server_changes"] = folder.pendingRemote;
            one["queues"] = QueueNames(folder.queues);
            one["download_retries"] = folder.retriesWaiting;
            one["error"] = ErrorText(folder.queues);
        }
        folders.push_back(std::move(one));
    }
    // "ok" is fixed because this only formats a finished report; failures reach the caller through
    // ReadSyncStatus's result.
    nlohmann::ordered_json out = {{"ok", true},
                                  {"running", report.running},
                                  {"owner", OwnerText(report)},
                                  {"view", report.ownsStore ? "owner" : "local"},
                                  {"full_rounds", report.fullSyncCount}};
    if (report.statusRead) {
        out["queues"] = QueuesJson(report.status);
    }
    if (report.ownsStore) {
        out["retries_waiting"] = report.retryMessages;
    }
    // Added last because ordered_json keeps insertion order, which puts the long folder list after
    // the summary.
    out["folders"] = std::move(folders);
    return out;
}

std::string SyncStatusText(const SyncStatusReport& report) {
    std::string text = std::string("synchroniser: ") + (report.running ? "running" : "stopped") +
                       " (the local store's: " + OwnerText(report) + ")\n";
    if (!report.ownsStore) {
        // Nothing crosses from the owner to this process: its counts and queues are its own.
        text += "shown: this process's local view (its synchroniser does not work on the store)\n";
    }
    text += "full rounds: " + std::to_string(report.fullSyncCount) + "\n";
    if (report.statusRead) {
        const MsgStoreSyncStatus& s = report.status;
        text += "queues: hierarchy " + std::to_string(s.hierarchyQueue) + ", properties " +
                std::to_string(s.propertiesQueue) + ", content " + std::to_string(s.contentQueue) + "\n";
    }
    if (report.ownsStore && report.retryMessages != 0) {
        text += "download retries waiting: " + std::to_string(report.retryMessages) + " messages\n";
    }
    for (const FolderSyncState& folder : report.folders) {
        const std::string date = FormatDelivery(static_cast<std::int64_t>(folder.syncDate));
        // Any nonzero type reads as "everything"; the JSON form keeps the number itself. An empty
        // formatted date is shown as "never".
        text += Printable(folder.path) + "  sync: " + (folder.syncType == 0 ? "nothing" : "everything") +
                (folder.defaultType ? " (default)" : "") + "  last: " + (date.empty() ? "never" : date);
        if (report.ownsStore) {
            text += "  local changes: " + std::to_string(folder.pendingLocal) + "  queue: ";
            const std::vector<std::string> names = QueueNames(folder.queues);
            for (std::size_t k = 0; k < names.size(); ++k) {
                // Comma-separated without spaces, as in "hierarchy,content"; an empty list becomes
                // "none" below.
                text += (k == 0 ? "" : ",") + names[k];
            }
            text += names.empty() ? "none" : "";
            if (const std::string error = ErrorText(folder.queues); !error.empty()) {
                text += "  error: " + error;
            }
        }
        text += "\n";
    }
    return text;
}

}  // namespace sorvan::cli
