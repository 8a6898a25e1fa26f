// Hierarchy paths of folder names: the checks and splits that surround the per-name check of
// mailbox_name.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvan {

// A user name in "~user/path" has at most this many characters, the path at most
// kMailboxPathLimit.
inline constexpr std::size_t kMailboxUserLimit = 255;
inline constexpr std::size_t kMailboxPathLimit = 10240;

// True when every backslash-separated component passes IsValidMailboxName; a leading '/' is
// skipped and a trailing backslash ignored. False for an empty path or an empty component.
bool IsValidMailboxPath(std::string_view path);

// The number of '/' that follow a non-empty component ("a//b/" has two).
int CountPathLevels(std::string_view path);

// Splits a name into the user of another user's folders and the path: "~user/rest" gives
// "user" and "rest", "~user" gives "user" and "", any name not starting with '~' gives "" and
// the whole name. False, with both outputs cleared, when the user or the path is too long.
bool SplitUserPath(std::string_view name, std::string* user, std::string* path);

}  // namespace sorvan
