// The upgrade task: once the profile is connected, ask the server over a private connection
// whether a newer package exists ("VYNUPGRADE"), download it into the temporary folder, unpack
// it, let the product's updater install it, and offer to close the host so that the new modules
// take effect. The pieces are separate so that each can be run alone; RunUpgradeTask chains them
// and UpgradeThread waits for the connection first.
//
// Processes start through the platform's process table and message boxes go to its message box
// policy: nothing here starts a real program unless the program installs a table that does.
//
// Threading: UpgradeThread's own thread does the work; Stop (also the destructor) wakes its wait
// and joins it. The thread keeps its own reference to the store wrapper and its own copy of the
// version level, so the add-in's hook may go while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/addin/upgrade_package.h"

namespace sorvan {

class CMsgStoreWrapper;
class Stream;
struct ConnectionSettings;

inline constexpr std::uint32_t kTextUpgradeCaption = 15005;
inline constexpr std::uint32_t kTextUpdaterUpdating = 15006;
inline constexpr std::uint32_t kTextUpdaterUpdated = 15007;
inline constexpr std::uint32_t kTextUpgradeReady = 15008;
inline constexpr std::uint32_t kTextUpdaterFailed = 15009;

// What one run did, for the program's report and the tests.
struct UpgradeReport {
    bool offered = false;
    std::string package;  // the downloaded package's path; empty when none was written
    std::int64_t size = 0;
    std::vector<UnpackedEntry> entries;     // the unpacked entries that apply
    std::size_t unused = 0;                 // entries written to kUnusedEntryName
    std::vector<std::string> commandLines;  // "<file> <parameters>" of each start asked for
    std::vector<std::uint32_t> boxes;       // the text ids of the message boxes shown
    bool quitRequested = false;
};

struct UpgradeOptions {
    std::string product;        // the product name sent with the version
    std::string installFolder;  // ends with its separator
    int level = 4;              // the host's version level
    // Asks the host to quit (the UI thread's action 1).
    std::function<void()> quit;
};

// Reads an offer from `reply`, positioned after "* VYNUPGRADE ": the head line, then the package
// into `folder` + its name (`folder` ends with its separator). 0 with the path when the whole
// package was written; -1 for a head that does not read (nothing written) or a package cut short
// or unwritable (the partial file deleted).
int DownloadUpgradePackage(Stream* reply, const std::string& folder, UpgradeReport* report);

// Unpacks the tar archive `package` into `folder`: the entries that apply for `options.level`
// under their names (listed, at most 128), the others to kUnusedEntryName. An archive the reader
// refuses ends the unpacking where it stands. 0 when the walk reached the end.
int UnpackUpgradePackage(const std::string& package, const std::string& folder, int level,
                         UpgradeReport* report);

// The updater's steps for the listed entries: a new updater first, then the install. 0 when it
// went through, -1 when it ended early.
int InstallUpgrade(const std::string& folder, const UpgradeOptions& options, UpgradeReport* report);

// Steps after the connection, over a private session made from `settings`.
int RunUpgradeTask(const ConnectionSettings& settings, const UpgradeOptions& options, UpgradeReport* report);

class UpgradeThread {
public:
    // How many one-second waits for a connection before the task gives up.
    static constexpr int kConnectionWaits = 300;

    UpgradeThread() = default;
    UpgradeThread(const UpgradeThread&) = delete;
    UpgradeThread& operator=(const UpgradeThread&) = delete;
    ~UpgradeThread() { Stop(); }

    // Starts the thread over `wrapper` (a reference of its own is taken; null: the task waits in
    // vain). False when it was started before.
    bool Start(CMsgStoreWrapper* wrapper, const UpgradeOptions& options);
    // Ends the wait at its next second and joins the thread.
    void Stop();
    bool Running() const { return running_.load(); }
    // The last run's report (valid once the thread ended).
    UpgradeReport Report();

private:
    void Run(CMsgStoreWrapper* wrapper, UpgradeOptions options);

    // One second of the connection wait (as Sleep would take it); false when Stop woke it.
    bool WaitASecond();

    std::thread thread_;
    std::mutex stopLock_;
    std::condition_variable stopWake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    bool started_ = false;
    std::mutex reportLock_;
    UpgradeReport report_;
};

}  // namespace sorvan
