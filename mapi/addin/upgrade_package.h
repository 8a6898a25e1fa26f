// The upgrade task's decisions, apart from the connection and the files: reading the head of the
// server's offer, which archive entries apply to the running host version, and the updater's
// command lines for what was unpacked.
//
// The offer reads "* VYNUPGRADE <name> {<size>}" CR LF and then <size> bytes. The name becomes a
// file in the temporary folder and the entries' names become files there too, later handed to the
// updater: a name that could reach outside that folder is refused rather than written.
//
// Names are tested by entry name (the name relative to the temporary folder), never by the full
// path: a temporary folder whose own path holds "ver" or ".msi" would otherwise change what is
// installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan {

// The reply's fixed start; anything else means no update.
inline constexpr std::string_view kUpgradeReplyStart = "* VYNUPGRADE ";
// How much of the reply after its start is read for the head (name, size and first data bytes).
inline constexpr std::size_t kUpgradeHeadRead = 140;
// The largest package taken.
inline constexpr std::int64_t kUpgradeMaxSize = std::int64_t{256} * 1024 * 1024;

struct UpgradeHead {
    std::string name;        // a plain file name
    std::int64_t size = 0;   // the package's bytes, 0 to kUpgradeMaxSize
    std::size_t dataAt = 0;  // where the package's first bytes start in the text read
};

// The head of an offer from the first bytes after kUpgradeReplyStart (up to kUpgradeHeadRead of
// them): the name before " {" with blanks trimmed, the decimal size up to "}", then CR LF. False
// when a delimiter or the CR LF is missing, the size is not a plain decimal within 0 to
// kUpgradeMaxSize, or the name is not a plain file name.
bool ReadUpgradeHead(std::string_view read, UpgradeHead* head);

// A name that stays in the folder it is joined to: not empty, no '/' or '\\', not "." or "..",
// no ':' and no control character.
bool IsPlainFileName(std::string_view name);

// Where an archive entry goes for host version `level` (0: the oldest host, which takes the
// "_2003" variants under the ordinary names): its name relative to the temporary folder, or empty
// when the entry does not apply (it is then written to kUnusedEntryName).
inline constexpr char kUnusedEntryName[] = "unused.dat";
std::string UpgradeEntryTarget(int level, std::string_view entryName);

// The copy of the updater that is run, in the temporary folder.
inline constexpr char kUpdaterCopyName[] = "TarnidUpgradeTmp.exe";
inline constexpr char kUpdaterName[] = "TarnidUpgrade.exe";

// One unpacked entry that applies: its name relative to the temporary folder and its full path.
struct UnpackedEntry {
    std::string name;
    std::string path;
};

// What the updater is asked to do with the unpacked entries (`installFolder` ends with its
// separator).
struct UpdaterPlan {
    // Step A: a new updater in the package, run first with `updaterParameters`.
    std::string newUpdater;  // its full path; empty: no step A
    std::string updaterParameters;
    // After a successful step A: the task ends there (the package held the updater and one more
    // entry, its version file).
    bool endAfterUpdater = false;
    // Step B: the installed updater with these parameters.
    std::string installParameters;
};
UpdaterPlan PlanUpdater(const std::vector<UnpackedEntry>& entries, const std::string& installFolder);

}  // namespace sorvan
