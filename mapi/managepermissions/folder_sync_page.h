// What the synchronisation page of the folder properties shows and writes, apart from its
// window: the texts of the last synchronisation and of the offline copy's size, the state of
// its boxes for a folder, and whether OK has anything to write.
//
// Pure functions over the platform's clock and zone (the date is shown in the machine's zone);
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32/types.h"

namespace sorvan {

// The offline copy's size: "N bytes" below 1 KB, else "N.HH KB|MB|GB (N bytes)" with the
// hundredths truncated.
std::string FolderSizeText(std::uint64_t bytes);

// The last synchronisation (seconds since 1970 UTC, as the synchroniser keeps it on the local
// folder) in the machine's zone, as "Tue, 15 Dec 2026 14:05:09 +0100"; nullopt for a folder never
// synchronised (0 or all ones). A time the calendar cannot hold shows as
// "Sun, 0 Jan 1900 00:00:00 +0000".
std::optional<std::string> SyncDateText(std::uint64_t seconds);

// The boxes of the page for a folder: kind is the folder's sync kind as read (0-3, or 256 for
// the profile's default, possibly on top of a kind).
struct SyncPageBoxes {
    bool exclusionShown = true;  // the IPM subtree cannot be excluded
    bool excludeEnabled = true;
    bool excludeTicked = false;
    bool subfoldersEnabled = true;
    bool cleanEnabled = false;
};
inline constexpr ULONG kSyncKindExcluded = 2;
inline constexpr ULONG kSyncKindDefault = 0x100;
SyncPageBoxes SyncPageBoxesFor(ULONG kind, bool isRoot, bool nonMail, bool hasSubfolders);

// What OK writes: the kind (2 when excluded, else the default) and whether for the subfolders
// too; nothing for the IPM subtree or when neither box changed (writing anyway would reset an
// explicit kind 0, 1 or 3 to the default and announce the folder again).
struct SyncKindWrite {
    ULONG kind;
    bool subfolders;
    friend bool operator==(const SyncKindWrite&, const SyncKindWrite&) = default;
};
std::optional<SyncKindWrite> SyncKindToWrite(const SyncPageBoxes& atStart, bool excludeTicked,
                                             bool subfoldersTicked);

}  // namespace sorvan
