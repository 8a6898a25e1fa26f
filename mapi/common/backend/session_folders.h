// The folders every session start validates or creates on the server, in the order of the
// request: the hidden MAPI tree first, then the visible folders Outlook expects by name. Their
// identifiers are the profile's special-folder identifiers (the store, the IPM root, the
// inbox, ...), and the order is what ties each reported identifier to its folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mapi/protocol/session/imap_stub.h"

namespace sorvan {

struct SpecialFolderRow {
    const char* path;
    bool hidden;
    // The container class given to the folder when this session start created it; null for the
    // folders whose class the server's default suits.
    const char* containerClass;
};

inline constexpr std::size_t kSpecialFolderCount = 17;
// Positions in the request of the folders the code refers to.
inline constexpr std::size_t kSpecialFolderStore = 0;
inline constexpr std::size_t kSpecialFolderIpmRoot = 5;
inline constexpr std::size_t kSpecialFolderFirstTyped = 6;  // calendar ... tasks: 6 to 10
inline constexpr std::size_t kSpecialFolderLastTyped = 10;

extern const SpecialFolderRow kSpecialFolderRows[kSpecialFolderCount];

// The session start's request for the special folders: folder k's identifier lands in ids[k]
// and its status (exists, created, error) in the request's k-th status.
std::vector<SpecialFolder> MakeSpecialFolderRequest(std::span<std::uint32_t, kSpecialFolderCount> ids);

}  // namespace sorvan
