/*
 * Lists a directory through the system's find calls, as a loop that can stop at each entry and
 * resume. Find resets the state and starts a search, then Advance pulls entries until one passes
 * the filters; Next enters the same loop again. A recursive walk keeps a stack of relative
 * directory names in pending_, whose top must stay the directory being searched, because Advance
 * builds entry paths from it. Remove and CreatePath work on the stored path alone and take no part
 * in a walk.
 */
#include "lib/base/file/directory_lister.h"

#include <cctype>
#include <new>
#include <utility>

#include "lib/base/core/hexcept.h"
#include "platform/win32/error.h"
#include "platform/win32/path.h"

namespace sorvan {

namespace {

bool IsDotName(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

DirectoryLister::DirectoryLister(const char* path) : entry_(nullptr) {
    if (path == nullptr) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    directory_ = path;
}

DirectoryLister::~DirectoryLister() {
    CloseSearch();
}

// Can be called with no search open. haveFound_ is cleared too, since found_ then belongs to a
// search that is gone.
void DirectoryLister::CloseSearch() {
    if (search_ != INVALID_HANDLE_VALUE) {
        FindClose(search_);
        search_ = INVALID_HANDLE_VALUE;
    }
    haveFound_ = false;
}

File* DirectoryLister::Find(const char* pattern, std::uint32_t flags) {
    CloseSearch();
    pending_.clear();
    // The entry object is reused, so a handle the caller left open on it must go before its path
    // changes.
    entry_.CloseHandleOnly();
    refused_ = false;
    pattern_ = pattern;
    flags_ = flags;
    if (pattern == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    bool started;
    if ((flags & kRecursive) != 0) {
        // The directory itself is the empty name at the bottom of its own subtree.
        PushPending(std::string());
        started = ExpandTop();
    } else {
        started = haveFound_ = StartSearch(std::string(), pattern_, &search_, &found_);
    }
    // A directory that cannot be searched at all is a failure of its own, not an empty listing.
    if (!started && !refused_ && GetLastError() != ERROR_FILE_NOT_FOUND) {
        // The last error is still the failed search's here; Advance would overwrite it.
        return nullptr;
    }
    return Advance();
}

File* DirectoryLister::Next() {
    entry_.CloseHandleOnly();
    return Advance();
}

bool DirectoryLister::StartSearch(const std::string& relative, const char* mask, HANDLE* search,
                                  WIN32_FIND_DATAA* found) {
    std::string path = directory_;
    path += kPathSeparator;
    path += relative;
    path += mask;
    // The size leaves out the terminator, so the longest path let through has MAX_PATH characters.
    // A refusal leaves *search untouched, which is why callers pass one that is already
    // INVALID_HANDLE_VALUE.
    if (path.size() >= kSearchPathSize) {
        refused_ = true;
        return false;
    }
    *search = FindFirstFileA(path.c_str(), found);
    return *search != INVALID_HANDLE_VALUE;
}

// The stack makes the walk depth first. If "sub1/" on top contains "sub1/a/" and "sub1/b/", it
// becomes "sub1/a/", "sub1/b/", "sub1/": the directory itself is searched next, then b, then a.
// Two searches are needed, since the caller's pattern need not match the subdirectories.
bool DirectoryLister::ExpandTop() {
    const std::string top = pending_.back();
    pending_.pop_back();
    HANDLE listing = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA data;
    if (!StartSearch(top, "*", &listing, &data)) {
        return false;
    }
    std::vector<std::string> children;
    try {
        do {
            if (IsDescendable(data)) {
                children.push_back(top + data.cFileName + kPathSeparator);
            }
        } while (FindNextFileA(listing, &data));
    } catch (const std::bad_alloc&) {
        FindClose(listing);
        CloseSearch();
        pending_.clear();
        throw hexcept(ERROR_OUTOFMEMORY);
    }
    FindClose(listing);
    for (std::string& child : children) {
        PushPending(std::move(child));
    }
    PushPending(top);
    // No match for the pattern is not a failure here: the children are already on the stack and
    // the walk has to reach them.
    haveFound_ = StartSearch(top, pattern_, &search_, &found_);
    return true;
}

void DirectoryLister::PushPending(std::string name) {
    try {
        pending_.push_back(std::move(name));
    } catch (const std::bad_alloc&) {
        CloseSearch();
        pending_.clear();
        throw hexcept(ERROR_OUTOFMEMORY);
    }
}

bool DirectoryLister::Accepts(const WIN32_FIND_DATAA& found) const {
    const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((directory && (flags_ & kSkipDirectories) != 0) || (!directory && (flags_ & kSkipFiles) != 0)) {
        return false;
    }
    if (IsDotName(found.cFileName)) {
        return false;
    }
    if ((flags_ & kSkipReadOnly) != 0 && (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    return (flags_ & kIncludeHidden) != 0 || (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0;
}

// Takes no account of kSkipDirectories or kSkipReadOnly: a directory those flags drop from the
// results is still searched.
bool DirectoryLister::IsDescendable(const WIN32_FIND_DATAA& found) const {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !IsDotName(found.cFileName) &&
           ((flags_ & kIncludeHidden) != 0 || (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0);
}

File* DirectoryLister::Advance() {
    const bool recursive = (flags_ & kRecursive) != 0;
    for (;;) {
        while (search_ != INVALID_HANDLE_VALUE) {
            // The system hands out the first entry with the open, so it must be used before
            // FindNextFileA is asked for more.
            if (!haveFound_ && !FindNextFileA(search_, &found_)) {
                CloseSearch();
                break;
            }
            haveFound_ = false;
            if (!Accepts(found_)) {
                continue;
            }
            std::string path = directory_;
            path += kPathSeparator;
            if (recursive) {
                path += pending_.back();
            }
            path += found_.cFileName;
            if (path.size() >= kEntryPathSize) {
                refused_ = true;
                continue;
            }
            entry_.AssignPath(path);
            return &entry_;
        }
        if (!recursive || pending_.empty()) {
            break;
        }
        // The directory on top has been searched; the next one that can be listed follows.
        pending_.pop_back();
        // ExpandTop pops a name it cannot list, so this loop shrinks the stack on each failure and
        // ends.
        while (!pending_.empty() && !ExpandTop()) {
        }
        if (pending_.empty()) {
            break;
        }
    }
    SetLastError(refused_ ? ERROR_FILENAME_EXCED_RANGE : ERROR_NO_MORE_FILES);
    return nullptr;
}

int DirectoryLister::Remove(bool recursive) {
    if (!recursive) {
        return RemoveDirectoryA(directory_.c_str()) ? 0 : -1;
    }
    // An empty list would delete nothing and report success.
    if (directory_.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    // A list of paths, each ended by a zero and the list by one more.
    std::string from = directory_;
    // This adds the first zero; c_str() supplies the second, which ends the list.
    from.push_back('\0');
    SHFILEOPSTRUCTA operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    return SHFileOperationA(&operation) == 0 ? 0 : -1;
}

int DirectoryLister::CreatePath() {
    SetLastError(ERROR_ALREADY_EXISTS);
    const std::string& path = directory_;
    // "Already exists" would tell the caller that an empty path names a directory.
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    std::size_t i = 0;
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':') {
        i = 2;
    }
    // The root is there already.
    while (i < path.size() && path[i] == kPathSeparator) {
        ++i;
    }
    bool createdLast = false;
    for (; i < path.size(); ++i) {
        // Acts only on the first separator of a run, so "a//b" creates "a" once. At i = 0 the
        // character is never a separator, so path[i - 1] is not read there.
        if (path[i] != kPathSeparator || path[i - 1] == kPathSeparator) {
            continue;
        }
        if (CreateDirectoryA(path.substr(0, i).c_str(), nullptr)) {
            createdLast = true;
        } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
            createdLast = false;
        } else {
            return -1;
        }
    }
    if (path.back() != kPathSeparator) {
        return CreateDirectoryA(path.c_str(), nullptr) ? 0 : -1;
    }
    // With a trailing separator the last directory was handled inside the loop: "a/b/" creates "a"
    // and "a/b" there, and createdLast holds the outcome for "a/b".
    if (createdLast) {
        return 0;
    }
    SetLastError(ERROR_ALREADY_EXISTS);
    return -1;
}

}  // namespace sorvan
