/*
 * Checks, counts and splits folder paths given as string views. The three functions share no state
 * and do not call one another. The validity check walks the components between backslashes and
 * hands each one to IsValidMailboxName, while the level count and the user split look for '/'
 * instead.
 */
#include "lib/base/codec/mailbox_path.h"

#include <cstdint>

#include "lib/base/codec/mailbox_name.h"

namespace sorvan {

bool IsValidMailboxPath(std::string_view path) {
    // Only one slash goes: "//a" continues as the single component "/a".
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    // Without this, a trailing backslash would leave an empty last component and fail the whole
    // path.
    if (!path.empty() && path.back() == '\\') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return false;
    }
    while (true) {
        const std::size_t end = path.find('\\');
        const std::string_view component = path.substr(0, end);
        // The length is tested first, so the narrowing to 32 bits sees only sizes below
        // kMailboxNameLimit.
        if (component.size() >= static_cast<std::size_t>(kMailboxNameLimit) ||
            !IsValidMailboxName(component.data(), static_cast<std::int32_t>(component.size()))) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(end + 1);
    }
}

int CountPathLevels(std::string_view path) {
    int levels = 0;
    // Starting at 1 keeps path[i - 1] in range and leaves a leading '/' uncounted.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' && path[i - 1] != '/') {
            ++levels;
        }
    }
    return levels;
}

bool SplitUserPath(std::string_view name, std::string* user, std::string* path) {
    // Both outputs are emptied before `name` is read, so `name` must not view either string.
    user->clear();
    path->clear();
    std::string_view userPart;
    std::string_view pathPart = name;
    if (!name.empty() && name.front() == '~') {
        const std::size_t slash = name.find('/');
        // The count leaves out the '~': in "~bob/inbox/x" the slash is at 4, which gives 3
        // characters from index 1. For "~/x" it gives 0, an empty user.
        userPart = name.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
        pathPart = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    if (userPart.size() > kMailboxUserLimit || pathPart.size() > kMailboxPathLimit) {
        return false;
    }
    user->assign(userPart);
    path->assign(pathPart);
    return true;
}

}  // namespace sorvan
