// Walks the entries of a directory (optionally of its whole sub-tree) that match a wildcard
// pattern, handing out each entry as a File that carries the entry's full path; also creates a
// directory path or removes a directory.
//
// Paths are joined with the platform's separator and kept as given: the other platform's
// separator is an ordinary character of a name here.
//
// Limits: the path of a search (directory, pending subdirectory and pattern) must fit
// kSearchPathSize bytes with its terminator, an entry's full path kEntryPathSize. Longer ones
// are refused rather than cut (a cut path names another file): a search that does not fit
// finds nothing, and an entry that does not fit is passed over; the walk goes on with the rest,
// and when it ends the last error says ERROR_FILENAME_EXCED_RANGE instead of ERROR_NO_MORE_FILES,
// so that the caller learns that something was left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/file/file_stream.h"
#include "platform/win32/file.h"

namespace sorvan {

class DirectoryLister {
public:
    // Search flags.
    static constexpr std::uint32_t kSkipReadOnly = 0x02;
    // Hidden entries are skipped (and hidden subdirectories not entered) without it.
    static constexpr std::uint32_t kIncludeHidden = 0x08;
    static constexpr std::uint32_t kSkipDirectories = 0x10;
    static constexpr std::uint32_t kSkipFiles = 0x20;
    static constexpr std::uint32_t kRecursive = 0x80;

    static constexpr std::size_t kSearchPathSize = MAX_PATH + 1;
    static constexpr std::size_t kEntryPathSize = 2048;

    // A null path throws hexcept(ERROR_BAD_ARGUMENTS).
    explicit DirectoryLister(const char* path);
    DirectoryLister(const DirectoryLister&) = delete;
    DirectoryLister& operator=(const DirectoryLister&) = delete;
    ~DirectoryLister();

    // Starts a new search for `pattern` (the caller's text, which must live as long as the search)
    // with `flags`, forgetting any earlier one, and returns the first accepted entry. Null when
    // there is none: the last error is ERROR_NO_MORE_FILES, ERROR_FILENAME_EXCED_RANGE (see the
    // limits above), the system's error when the directory cannot be searched at all
    // (ERROR_PATH_NOT_FOUND when it does not exist), or ERROR_BAD_ARGUMENTS for a null pattern.
    //
    // With kRecursive the directory's matches come first, then those of each subdirectory, depth
    // first, subdirectories in the reverse of the order the system lists them in. Directories
    // reached through a symbolic link are not entered: a link back up would never end the walk.
    //
    // The entry belongs to the lister and is reused by the next call: never release it. An
    // out-of-memory during a recursive search throws hexcept(ERROR_OUTOFMEMORY).
    File* Find(const char* pattern, std::uint32_t flags);
    // The next accepted entry, as Find. A handle the caller opened on the previous entry is
    // closed first.
    File* Next();

    // Removes the directory: empty only, or with `recursive` with everything in it. 0 or -1.
    int Remove(bool recursive);
    // Creates every missing directory along the path. 0 when the last one was created; -1 with
    // ERROR_ALREADY_EXISTS when it existed, with the system's error when a creation failed, or
    // with ERROR_PATH_NOT_FOUND for an empty path.
    [[nodiscard]] int CreatePath();

    const char* Path() const { return directory_.c_str(); }

private:
    // Opens the system search of "<directory>/<relative><mask>" into `search`; false when there
    // is nothing to search (no match, no directory, or a path that does not fit).
    bool StartSearch(const std::string& relative, const char* mask, HANDLE* search, WIN32_FIND_DATAA* found);
    // Replaces the pending name on top by its subdirectories and itself again, then searches it.
    // False when it cannot be listed (it is popped then).
    bool ExpandTop();
    // The next accepted entry of the walk, or null at its end.
    File* Advance();
    bool Accepts(const WIN32_FIND_DATAA& found) const;
    bool IsDescendable(const WIN32_FIND_DATAA& found) const;
    void PushPending(std::string name);
    void CloseSearch();

    std::string directory_;
    File entry_;
    const char* pattern_ = nullptr;
    std::uint32_t flags_ = 0;
    // Subdirectories still to search, relative to the directory, each ending in the separator;
    // the top is the one being searched.
    std::vector<std::string> pending_;
    HANDLE search_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA found_{};
    // found_ holds the search's first entry, not yet looked at.
    bool haveFound_ = false;
    // Something did not fit during this walk.
    bool refused_ = false;
};

}  // namespace sorvan
