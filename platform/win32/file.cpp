/*
 * Offers the Win32 file calls on top of Linux system calls. An open file is a FileObject that owns
 * a descriptor and remembers the access and sharing it was opened with; the process-wide
 * ShareTable compares these between handles of the same inode, so sharing rules hold inside this
 * process and not across processes. Reports about a file run through FileFacts, filled from a path
 * or a descriptor. Searches work on a sorted list of names taken when they start. Failures turn
 * errno into a Win32 code, so errno has to be read before another call can change it.
 */
#include "platform/win32/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/file_time_internal.h"
#include "platform/win32/handle.h"
#include "platform/win32/last_error_internal.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/named_pipe_internal.h"
#include "platform/win32/path.h"
#include "platform/win32/sync.h"

namespace win32 {
namespace {

// Bounds the create-or-open loop of CreateFileA. The attempts count from 0 and the limit is tested
// with >=, so up to 9 rounds run.
constexpr int kOpenRetries = 8;

// ---------------------------------------------------------------------------------------------
// Error codes

bool IsDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The directory part of `path`: "." without a separator, "/" for a name right under the root.
std::string ParentOf(std::string_view path) {
    // Trailing separators go first, so "/a/b/" gives "/a" and not "/a/b". The size test leaves a
    // lone "/" in place.
    while (path.size() > 1 && path.back() == kPathSeparator) {
        path.remove_suffix(1);
    }
    const std::size_t separator = path.rfind(kPathSeparator);
    if (separator == std::string_view::npos) {
        return ".";
    }
    return separator == 0 ? std::string(1, kPathSeparator) : std::string(path.substr(0, separator));
}

// The last component of `path`, trailing separators ignored.
std::string_view LastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == kPathSeparator) {
        path.remove_suffix(1);
    }
    const std::size_t separator = path.rfind(kPathSeparator);
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// The platform's code for an errno value of a file call. ENOENT tells a missing file from a
// missing directory on the way when the path is known.
DWORD ErrorOfErrno(int error, const char* path = nullptr) {
    switch (error) {
        case ENOENT:
            // With "/no/such", a missing "/no" gives ERROR_PATH_NOT_FOUND and an existing one
            // ERROR_FILE_NOT_FOUND. The errno value was passed in, so the stat made here cannot
            // spoil it.
            if (path != nullptr && *path != '\0' && !IsDirectory(ParentOf(path))) {
                return ERROR_PATH_NOT_FOUND;
            }
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY:
        case EISDIR:
        case EBUSY:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOTSUP:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

BOOL FailErrno(int error, const char* path = nullptr) {
    return Fail(ErrorOfErrno(error, path));
}

// ---------------------------------------------------------------------------------------------
// Times

FILETIME FileTimeOfTicks(ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

ULONGLONG TicksOf(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Times before 1601 (which the file system can hold) become 0, the earliest FILETIME.
FILETIME FileTimeOf(const statx_timestamp& time) {
    const auto seconds = static_cast<std::int64_t>(time.tv_sec);
    const std::int64_t earliest = -static_cast<std::int64_t>(kUnixEpochTicks / kTicksPerSecond);
    if (seconds < earliest) {
        return FileTimeOfTicks(0);
    }
    const auto sinceEarliest = static_cast<ULONGLONG>(seconds - earliest);
    // The bound is one second below the largest whole number of seconds, which leaves room for the
    // fraction added in the last line. There 123456789 ns become 1234567 ticks of 100 ns.
    if (sinceEarliest > ~0ULL / kTicksPerSecond - 1) {
        return FileTimeOfTicks(~0ULL);
    }
    return FileTimeOfTicks(sinceEarliest * kTicksPerSecond + time.tv_nsec / 100);
}

timespec TimespecOf(const FILETIME& time) {
    const ULONGLONG ticks = TicksOf(time);
    timespec result{};
    if (ticks >= kUnixEpochTicks) {
        const ULONGLONG since = ticks - kUnixEpochTicks;
        result.tv_sec = static_cast<time_t>(since / kTicksPerSecond);
        result.tv_nsec = static_cast<long>(since % kTicksPerSecond * 100);
        return result;
    }
    // Before 1970: the seconds round down and the nanoseconds count up from there.
    const ULONGLONG before = kUnixEpochTicks - ticks;
    // One tick before 1970 has remainder 1, so the result is second -1 with 999999900 ns. Rounding
    // down is needed because tv_nsec may not be negative.
    const ULONGLONG remainder = before % kTicksPerSecond;
    result.tv_sec = -static_cast<time_t>(before / kTicksPerSecond) - (remainder != 0 ? 1 : 0);
    result.tv_nsec = remainder != 0 ? static_cast<long>((kTicksPerSecond - remainder) * 100) : 0;
    return result;
}

bool IsNoChange(const FILETIME* time) {
    // A null pointer and an all-zero time both mean "leave it", so SetFileTime cannot store the
    // zero time.
    return time == nullptr || (time->dwLowDateTime == 0 && time->dwHighDateTime == 0);
}

// ---------------------------------------------------------------------------------------------
// What the calls report about a file

struct FileFacts {
    DWORD attributes = 0;
    ULONGLONG size = 0;
    FILETIME creation{};
    FILETIME access{};
    FILETIME write{};
    dev_t device = 0;
    ino_t inode = 0;
    DWORD links = 0;
};

// The creation time is asked for, but a file system may not supply it. FactsOf therefore tests the
// returned mask before using it.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

bool IsReadOnly(mode_t mode) {
    // The owner's write bit alone decides, whoever the caller is and whatever group and others may
    // do.
    return (mode & S_IWUSR) == 0;
}

bool IsHiddenName(std::string_view name) {
    return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

// The creation time stored by SetFileTime, read with `getter`; false when there is none.
template <class Getter>
bool StoredCreationTime(Getter getter, FILETIME* time) {
    unsigned char bytes[8];
    // Demands exactly 8 bytes, so a missing attribute, an error and a value of another length all
    // count as no stored time.
    if (getter(bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        return false;
    }
    ULONGLONG ticks = 0;
    // The lowest byte is stored first, so reading starts at the highest. Bytes 02 01 and six zeros
    // give 0x0102, the reverse of the loop in SetFileTime.
    for (int i = 7; i >= 0; --i) {
        ticks = (ticks << 8) | bytes[i];
    }
    *time = FileTimeOfTicks(ticks);
    return true;
}

// Builds the common facts for paths and descriptors. The caller supplies what the status cannot
// tell: the name, whether the path led through a link, and a way to read the stored creation time.
template <class Getter>
FileFacts FactsOf(const struct statx& status, std::string_view name, bool isLink, Getter creationGetter) {
    FileFacts facts;
    const mode_t mode = status.stx_mode;
    if (S_ISDIR(mode)) {
        facts.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        facts.size = status.stx_size;
    }
    if (IsReadOnly(mode) && !S_ISLNK(mode)) {
        facts.attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (IsHiddenName(name)) {
        facts.attributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    if (isLink) {
        facts.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is set when no other attribute was
    // found.
    if (facts.attributes == 0) {
        facts.attributes = FILE_ATTRIBUTE_NORMAL;
    }
    facts.access = FileTimeOf(status.stx_atime);
    facts.write = FileTimeOf(status.stx_mtime);
    // The time stored by SetFileTime wins, then the file system's birth time, and last the write
    // time, so the field is filled in each case.
    if (!StoredCreationTime(creationGetter, &facts.creation)) {
        facts.creation = (status.stx_mask & STATX_BTIME) != 0 ? FileTimeOf(status.stx_btime) : facts.write;
    }
    facts.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    facts.inode = status.stx_ino;
    facts.links = status.stx_nlink;
    return facts;
}

// Facts of a path; a symbolic link is followed unless it dangles. False with errno set.
bool FactsOfPath(const char* path, FileFacts* facts) {
    struct statx status;
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, kStatxMask, &status) != 0) {
        return false;
    }
    const bool isLink = S_ISLNK(status.stx_mode);
    // The second statx follows the link and overwrites the status with the target's, whose mode no
    // longer shows a link; isLink was saved for that reason. If it fails, the link's own status is
    // fetched again.
    bool follow = isLink && ::statx(AT_FDCWD, path, 0, kStatxMask, &status) == 0;
    if (isLink && !follow) {
        ::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, kStatxMask, &status);
    }
    // The attribute is read from the same object as the status: the target if the link was
    // followed, the link itself if it dangles. The name is still the link's, so hiding goes by the
    // link.
    auto getter = [path, follow, isLink](void* value, std::size_t size) {
        return isLink && !follow ? ::lgetxattr(path, kCreationTimeAttribute, value, size)
                                 : ::getxattr(path, kCreationTimeAttribute, value, size);
    };
    *facts = FactsOf(status, LastComponent(path), isLink, getter);
    return true;
}

// The name a descriptor's file has now, for the hidden attribute; empty when unknown.
std::string CurrentNameOf(int descriptor) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link, target.data(), target.size());
    // A result that fills the whole buffer may have been cut, so it is treated as unknown. The
    // file is then not reported as hidden.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return {};
    }
    target.resize(static_cast<std::size_t>(length));
    return std::string(LastComponent(target));
}

bool FactsOfDescriptor(int descriptor, FileFacts* facts) {
    struct statx status;
    if (::statx(descriptor, "", AT_EMPTY_PATH, kStatxMask, &status) != 0) {
        return false;
    }
    auto getter = [descriptor](void* value, std::size_t size) {
        return ::fgetxattr(descriptor, kCreationTimeAttribute, value, size);
    };
    *facts = FactsOf(status, CurrentNameOf(descriptor), false, getter);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Handles and share modes

struct FileKey {
    // Identifies a file by device and inode, so two paths or hard links to it share one key. The
    // comparison gives the multimap its order.
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileKey&) const = default;
};

class FileObject;

// The open file handles of this process by file, to enforce share modes among them.
class ShareTable {
public:
    // Registers `file` unless it conflicts with a handle of the same file. False: it conflicts.
    bool Admit(FileObject* file);
    void Remove(FileObject* file);
    // Whether every handle of the file lets it be deleted or moved.
    bool DeleteAllowed(const FileKey& key);

private:
    std::mutex mutex_;
    // The pointers are not owned. A FileObject takes its own entry out in its destructor, so no
    // entry outlives its object.
    std::multimap<FileKey, FileObject*> open_;
};

// Never destroyed: handles may still close while the process exits.
ShareTable& Shares() {
    static auto* table = new ShareTable;
    return *table;
}

// Owns the descriptor and closes it when destroyed. Access and share mode are fixed at opening;
// the descriptor may allow more than the handle does, so callers test CanRead and CanWrite before
// a transfer.
class FileObject final : public KernelObject {
public:
    FileObject(int descriptor, FileKey key, bool read, bool write, DWORD share)
        : descriptor_(descriptor), key_(key), read_(read), write_(write), share_(share) {}
    ~FileObject() override {
        // The entry is removed while the descriptor is still open. Until it closes, the inode
        // number cannot be given to a new file, so the key in the table stays true.
        if (registered_) {
            Shares().Remove(this);
        }
        ::close(descriptor_);
    }

    // All I/O is synchronous: nothing is ever pending on a file handle.
    DWORD Wait(DWORD) override { return WAIT_OBJECT_0; }

    int Descriptor() const { return descriptor_; }
    const FileKey& Key() const { return key_; }
    bool CanRead() const { return read_; }
    bool CanWrite() const { return write_; }
    DWORD Share() const { return share_; }
    // Called by ShareTable::Admit after the entry is in. A refused handle, or one without data
    // access, stays unregistered, and the destructor then leaves the table alone.
    void SetRegistered() { registered_ = true; }

private:
    const int descriptor_;
    const FileKey key_;
    const bool read_;
    const bool write_;
    const DWORD share_;
    bool registered_ = false;
};

// Tests one direction: what `a` does against what `b` permits, so a reader conflicts with a handle
// opened without FILE_SHARE_READ. Admit asks both ways, since the old handle's access can also
// offend the new handle's share mode.
bool Conflicts(const FileObject& a, const FileObject& b) {
    return (a.CanRead() && (b.Share() & FILE_SHARE_READ) == 0) ||
           (a.CanWrite() && (b.Share() & FILE_SHARE_WRITE) == 0);
}

bool ShareTable::Admit(FileObject* file) {
    // As on the platform, a handle without data access neither checks nor holds a share.
    if (!file->CanRead() && !file->CanWrite()) {
        return true;
    }
    // Check and entry happen under one lock, so of two conflicting opens at the same time only one
    // is admitted.
    std::lock_guard lock(mutex_);
    auto [first, last] = open_.equal_range(file->Key());
    for (auto it = first; it != last; ++it) {
        if (Conflicts(*file, *it->second) || Conflicts(*it->second, *file)) {
            return false;
        }
    }
    open_.emplace(file->Key(), file);
    file->SetRegistered();
    return true;
}

void ShareTable::Remove(FileObject* file) {
    std::lock_guard lock(mutex_);
    auto [first, last] = open_.equal_range(file->Key());
    for (auto it = first; it != last; ++it) {
        if (it->second == file) {
            open_.erase(it);
            return;
        }
    }
}

bool ShareTable::DeleteAllowed(const FileKey& key) {
    std::lock_guard lock(mutex_);
    auto [first, last] = open_.equal_range(key);
    // all_of is true for an empty range: a file that no handle in the table refers to may be
    // deleted. Handles without data access are not in the table and so never object.
    return std::all_of(first, last,
                       [](const auto& entry) { return (entry.second->Share() & FILE_SHARE_DELETE) != 0; });
}

FileObject* FileFromHandle(HANDLE handle) {
    KernelObject* object = ObjectFromHandle(handle);
    auto* file = dynamic_cast<FileObject*>(object);
    if (object != nullptr && file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return file;
}

// The key of a path's own entry (a symbolic link is not followed); false with errno set.
bool KeyOfPath(const char* path, FileKey* key, mode_t* mode) {
    struct stat status;
    if (::lstat(path, &status) != 0) {
        return false;
    }
    *key = FileKey{status.st_dev, status.st_ino};
    *mode = status.st_mode;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Directory searches

int CompareNames(const std::string& a, const std::string& b) {
    // Compares without case first, then by length, then by exact bytes. "a.txt" and "A.TXT" tie in
    // the first two steps and the last puts "A.TXT" first, so different names never compare equal.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

bool SameLetter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// '*' and '?' over the whole name, letters without case.
bool GlobMatches(std::string_view mask, std::string_view name) {
    // Remembers only the latest star. On a mismatch that star swallows one more character and
    // matching resumes behind it: with "*b" and "abb" the star first takes "a", then "ab", and the
    // final "b" matches.
    std::size_t m = 0;
    std::size_t n = 0;
    std::size_t starMask = std::string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        // The star is tested before the plain comparison, or a star in the mask could be used up
        // by a literal '*' in the name.
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == '?' || SameLetter(mask[m], name[n]))) {
            ++m;
            ++n;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') {
        ++m;
    }
    return m == mask.size();
}

// A running search: the names were fixed by FindFirstFileA, while the facts of each are read when
// Next reaches it. It is freed through Destroy, as Close does nothing.
class FindObject final : public KernelObject {
public:
    FindObject(std::string directory, std::vector<std::string> names)
        : directory_(std::move(directory)), names_(std::move(names)) {}

    DWORD Wait(DWORD) override {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Searches end with FindClose, never with CloseHandle.
    void Close() override {}

    // Fills `data` with the next name that still exists; false at the end.
    bool Next(WIN32_FIND_DATAA* data) {
        while (next_ < names_.size()) {
            // The position advances before the file is examined, so a name that has vanished since
            // the listing is skipped and not tried again.
            const std::string& name = names_[next_++];
            const std::string path = directory_ + kPathSeparator + name;
            FileFacts facts;
            if (!FactsOfPath(path.c_str(), &facts)) {
                continue;
            }
            *data = WIN32_FIND_DATAA{};
            data->dwFileAttributes = facts.attributes;
            if (name == "." || name == "..") {
                data->dwFileAttributes &= ~FILE_ATTRIBUTE_HIDDEN;
            }
            data->ftCreationTime = facts.creation;
            data->ftLastAccessTime = facts.access;
            data->ftLastWriteTime = facts.write;
            data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
            data->nFileSizeLow = static_cast<DWORD>(facts.size);
            std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
            return true;
        }
        return false;
    }

    void Destroy() { delete this; }

private:
    const std::string directory_;
    const std::vector<std::string> names_;
    std::size_t next_ = 0;
};

FindObject* FindFromHandle(HANDLE handle) {
    KernelObject* object = ObjectFromHandle(handle);
    auto* find = dynamic_cast<FindObject*>(object);
    if (object != nullptr && find == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return find;
}

}  // namespace

bool MaskMatches(std::string_view mask, std::string_view name) {
    if (GlobMatches(mask, name)) {
        return true;
    }
    // A final ".*" may also match nothing: "*.*" fails on "Makefile", which has no dot, then "*"
    // is tried and matches.
    return mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" &&
           GlobMatches(mask.substr(0, mask.size() - 2), name);
}
}  // namespace win32

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (fileName == nullptr || securityAttributes != nullptr || templateFile != nullptr ||
        creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (*fileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (win32::IsPipeName(fileName)) {
        return win32::OpenPipeWriter(fileName, desiredAccess, creationDisposition);
    }
    // Neither flag need be set. Such a handle gets a read-only descriptor and can serve for
    // queries, but ReadFile and WriteFile refuse it.
    const bool read = (desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    const bool write =
        (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    const bool truncates = creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
    if (creationDisposition == TRUNCATE_EXISTING && !write) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The descriptor may need more than the handle grants: CREATE_ALWAYS cuts an existing file
    // also for a reading handle. The handle's own access is checked at every transfer.
    const int accessFlags = (write || truncates) ? (read || truncates ? O_RDWR : O_WRONLY) : O_RDONLY;
    // The mode affects only a file created here and is further reduced by the umask. With 0444
    // this first handle can still write, since a new file's mode does not limit the open that
    // creates it.
    const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;

    int descriptor = -1;
    bool existed = false;
    for (int attempt = 0; descriptor < 0; ++attempt) {
        if (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING) {
            descriptor = ::open(fileName, accessFlags | O_CLOEXEC);
            existed = true;
            if (descriptor < 0) {
                win32::FailErrno(errno, fileName);
                return INVALID_HANDLE_VALUE;
            }
            break;
        }
        // O_EXCL makes the kernel say who created the file, so `existed` is exact even when
        // another process creates the same name at that moment.
        descriptor = ::open(fileName, accessFlags | O_CLOEXEC | O_CREAT | O_EXCL, mode);
        if (descriptor >= 0) {
            existed = false;
            break;
        }
        if (errno != EEXIST) {
            win32::FailErrno(errno, fileName);
            return INVALID_HANDLE_VALUE;
        }
        if (creationDisposition == CREATE_NEW) {
            win32::Fail(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        // A dangling link takes this path each time: the exclusive create sees the link, the plain
        // open finds no target, and the retry limit ends the loop with ENOENT.
        descriptor = ::open(fileName, accessFlags | O_CLOEXEC);
        existed = true;
        // Deleted between the two opens: create it again, a few times at most.
        if (descriptor < 0 && (errno != ENOENT || attempt >= win32::kOpenRetries)) {
            win32::FailErrno(errno, fileName);
            return INVALID_HANDLE_VALUE;
        }
    }

    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        const int error = errno;
        ::close(descriptor);
        win32::FailErrno(error);
        return INVALID_HANDLE_VALUE;
    }
    // Directories open only with FILE_FLAG_BACKUP_SEMANTICS. The read-only test on an existing
    // file is made here as well, because root may open it for writing regardless of its mode.
    const bool refused =
        (S_ISDIR(status.st_mode) && (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) ||
        (existed && (write || truncates) && win32::IsReadOnly(status.st_mode));
    if (refused) {
        ::close(descriptor);
        win32::Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // From here on the object owns the descriptor, so the failure paths delete the object and do
    // not close the descriptor themselves.
    auto* file = new win32::FileObject(descriptor, win32::FileKey{status.st_dev, status.st_ino}, read, write,
                                       shareMode);
    if (!win32::Shares().Admit(file)) {
        delete file;
        win32::Fail(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // The file is cut only after the share check, which is why O_TRUNC is not given to open: a
    // refused call must leave the content as it was.
    if (existed && truncates && ::ftruncate(descriptor, 0) != 0) {
        const int error = errno;
        delete file;
        win32::FailErrno(error);
        return INVALID_HANDLE_VALUE;
    }
    const bool reportsExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    // Success also sets the last error, which is how a caller of CREATE_ALWAYS or OPEN_ALWAYS
    // learns whether the file was there before.
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : NO_ERROR);
    return file->ToHandle();
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, DWORD* numberOfBytesRead,
              void* overlapped) {
    if (numberOfBytesRead != nullptr) {
        *numberOfBytesRead = 0;
    }
    if (win32::PipeEnd* pipe = win32::PipeFromHandle(file); pipe != nullptr) {
        if (overlapped != nullptr || buffer == nullptr) {
            return win32::Fail(ERROR_INVALID_PARAMETER);
        }
        DWORD read = 0;
        const BOOL done = pipe->Read(buffer, numberOfBytesToRead, &read);
        if (numberOfBytesRead != nullptr) {
            *numberOfBytesRead = read;
        }
        return done;
    }
    win32::FileObject* object = win32::FileFromHandle(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (overlapped != nullptr || (buffer == nullptr && numberOfBytesToRead != 0)) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    if (!object->CanRead()) {
        return win32::Fail(ERROR_ACCESS_DENIED);
    }
    ssize_t got;
    // Repeats only when a signal interrupted the call. Fewer bytes than asked are returned as they
    // are, and for a non-zero request TRUE with 0 bytes means the end of the file.
    do {
        got = ::read(object->Descriptor(), buffer, numberOfBytesToRead);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return win32::FailErrno(errno);
    }
    if (numberOfBytesRead != nullptr) {
        *numberOfBytesRead = static_cast<DWORD>(got);
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite, DWORD* numberOfBytesWritten,
               void* overlapped) {
    if (numberOfBytesWritten != nullptr) {
        *numberOfBytesWritten = 0;
    }
    if (win32::PipeEnd* pipe = win32::PipeFromHandle(file); pipe != nullptr) {
        if (overlapped != nullptr || (buffer == nullptr && numberOfBytesToWrite != 0)) {
            return win32::Fail(ERROR_INVALID_PARAMETER);
        }
        DWORD written = 0;
        const BOOL done = pipe->Write(buffer, numberOfBytesToWrite, &written);
        if (numberOfBytesWritten != nullptr) {
            *numberOfBytesWritten = written;
        }
        return done;
    }
    win32::FileObject* object = win32::FileFromHandle(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (overlapped != nullptr || (buffer == nullptr && numberOfBytesToWrite != 0)) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    if (!object->CanWrite()) {
        return win32::Fail(ERROR_ACCESS_DENIED);
    }
    const auto* data = static_cast<const char*>(buffer);
    DWORD done = 0;
    // Goes on after a short write. If 10 bytes are wanted and an error comes after 6, the call
    // returns TRUE with a count of 6, so callers have to compare the count; the error is reported
    // only when nothing was written.
    while (done < numberOfBytesToWrite) {
        const ssize_t put = ::write(object->Descriptor(), data + done, numberOfBytesToWrite - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (done > 0) {
                break;
            }
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            return win32::FailErrno(put < 0 ? errno : ENOSPC);
        }
        done += static_cast<DWORD>(put);
    }
    if (numberOfBytesWritten != nullptr) {
        *numberOfBytesWritten = done;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    win32::FileObject* object = win32::FileFromHandle(file);
    if (object == nullptr) {
        return FALSE;
    }
    // fsync answers EINVAL for files that do not support synchronisation, which counts as success
    // here.
    if (::fsync(object->Descriptor()) != 0 && errno != EINVAL) {
        return win32::FailErrno(errno);
    }
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod) {
    win32::FileObject* object = win32::FileFromHandle(file);
    if (object == nullptr) {
        return INVALID_SET_FILE_POINTER;
    }
    // With a high part, both halves form one signed 64-bit number: high -1 and low -1 give -1.
    // Without it the low part is a signed 32-bit distance.
    const std::int64_t distance =
        distanceToMoveHigh != nullptr
            ? static_cast<std::int64_t>(
                  (static_cast<ULONGLONG>(static_cast<DWORD>(*distanceToMoveHigh)) << 32) |
                  static_cast<DWORD>(distanceToMove))
            : distanceToMove;
    std::int64_t base;
    switch (moveMethod) {
        case FILE_BEGIN:
            base = 0;
            break;
        case FILE_CURRENT:
            base = ::lseek(object->Descriptor(), 0, SEEK_CUR);
            break;
        case FILE_END: {
            struct stat status;
            // Takes the size from fstat and does not seek, so the position is unchanged if a later
            // check fails.
            base = ::fstat(object->Descriptor(), &status) == 0 ? status.st_size : -1;
            break;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
    }
    if (base < 0) {
        win32::FailErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t target;
    if (__builtin_add_overflow(base, distance, &target)) {
        SetLastError(distance < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the caller sees 32 bits only, and 0xFFFFFFFF is the failure value, so
    // 0xFFFFFFFE is the last position that can be reported.
    if (distanceToMoveHigh == nullptr && target > static_cast<std::int64_t>(0xFFFFFFFE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (::lseek(object->Descriptor(), target, SEEK_SET) < 0) {
        win32::FailErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceToMoveHigh != nullptr) {
        *distanceToMoveHigh = static_cast<LONG>(static_cast<ULONGLONG>(target) >> 32);
    }
    // With a high part the low half may equal INVALID_SET_FILE_POINTER on success. Callers tell
    // the cases apart by the last error, so it has to be cleared.
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(target);
}

BOOL SetEndOfFile(HANDLE file) {
    win32::FileObject* object = win32::FileFromHandle(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (!object->CanWrite()) {
        return win32::Fail(ERROR_ACCESS_DENIED);
    }
    // The file ends at the current position: it is cut if longer and grows with zero bytes if
    // shorter. The position itself does not move.
    const off_t position = ::lseek(object->Descriptor(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(object->Descriptor(), position) != 0) {
        return win32::FailErrno(errno);
    }
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
    win32::FileObject* object = win32::FileFromHandle(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (information == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    win32::FileFacts facts;
    if (!win32::FactsOfDescriptor(object->Descriptor(), &facts)) {
        return win32::FailErrno(errno);
    }
    const auto inode = static_cast<ULONGLONG>(facts.inode);
    *information = BY_HANDLE_FILE_INFORMATION{facts.attributes,
                                              facts.creation,
                                              facts.access,
                                              facts.write,
                                              static_cast<DWORD>(facts.device),
                                              static_cast<DWORD>(facts.size >> 32),
                                              static_cast<DWORD>(facts.size),
                                              facts.links,
                                              static_cast<DWORD>(inode >> 32),
                                              static_cast<DWORD>(inode)};
    return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) {
        return FALSE;
    }
    if (creationTime != nullptr) {
        *creationTime = information.ftCreationTime;
    }
    if (lastAccessTime != nullptr) {
        *lastAccessTime = information.ftLastAccessTime;
    }
    if (lastWriteTime != nullptr) {
        *lastWriteTime = information.ftLastWriteTime;
    }
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime) {
    win32::FileObject* object = win32::FileFromHandle(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (!object->CanWrite()) {
        return win32::Fail(ERROR_ACCESS_DENIED);
    }
    // Index 0 is the access time and 1 the write time, as futimens expects. UTIME_OMIT keeps the
    // stamp, so a time that is not given remains as it was.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (!win32::IsNoChange(lastAccessTime)) {
        times[0] = win32::TimespecOf(*lastAccessTime);
    }
    if (!win32::IsNoChange(lastWriteTime)) {
        times[1] = win32::TimespecOf(*lastWriteTime);
    }
    if (::futimens(object->Descriptor(), times) != 0) {
        return win32::FailErrno(errno);
    }
    // Linux offers no ordinary call to set a file's birth time, so it is kept in an extended
    // attribute, low byte first: 0x0102 is stored as 02 01 and six zeros. This comes last; if it
    // fails, the other two times may already be changed.
    if (!win32::IsNoChange(creationTime)) {
        ULONGLONG ticks = win32::TicksOf(*creationTime);
        unsigned char bytes[8];
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(ticks);
            ticks >>= 8;
        }
        if (::fsetxattr(object->Descriptor(), win32::kCreationTimeAttribute, bytes, sizeof bytes, 0) != 0) {
            return win32::FailErrno(errno);
        }
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(fileName, GetFileExInfoStandard, &data)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return data.dwFileAttributes;
}

BOOL GetFileAttributesExA(LPCSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
    if (fileName == nullptr || infoLevel != GetFileExInfoStandard || fileInformation == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    if (*fileName == '\0') {
        return win32::Fail(ERROR_PATH_NOT_FOUND);
    }
    win32::FileFacts facts;
    if (!win32::FactsOfPath(fileName, &facts)) {
        return win32::FailErrno(errno, fileName);
    }
    *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation) = WIN32_FILE_ATTRIBUTE_DATA{
        facts.attributes,
        facts.creation,
        facts.access,
        facts.write,
        static_cast<DWORD>(facts.size >> 32),
        static_cast<DWORD>(facts.size),
    };
    return TRUE;
}

BOOL SetFileAttributesA(LPCSTR fileName, DWORD fileAttributes) {
    if (fileName == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    struct stat status;
    if (::stat(fileName, &status) != 0) {
        return win32::FailErrno(errno, fileName);
    }
    const mode_t permissions = status.st_mode & 07777;
    // Only the read-only flag has an effect. Setting it turns 0664 into 0444; clearing it then
    // gives 0644, because only the owner's bit returns. A file that is already writable keeps its
    // mode.
    const mode_t wanted = (fileAttributes & FILE_ATTRIBUTE_READONLY) != 0
                              ? permissions & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)
                              : (win32::IsReadOnly(status.st_mode) ? permissions | S_IWUSR : permissions);
    // Skipping a needless chmod lets the call succeed for a user who does not own the file.
    if (wanted != permissions && ::chmod(fileName, wanted) != 0) {
        return win32::FailErrno(errno, fileName);
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    win32::FileKey key;
    mode_t mode;
    if (!win32::KeyOfPath(fileName, &key, &mode)) {
        return win32::FailErrno(errno, fileName);
    }
    // unlink looks at the directory's permissions and not the file's, so the read-only rule is
    // enforced here. A link is exempt, as its target is not touched.
    if (S_ISDIR(mode) || (!S_ISLNK(mode) && win32::IsReadOnly(mode))) {
        return win32::Fail(ERROR_ACCESS_DENIED);
    }
    if (!win32::Shares().DeleteAllowed(key)) {
        return win32::Fail(ERROR_SHARING_VIOLATION);
    }
    if (::unlink(fileName) != 0) {
        return win32::FailErrno(errno, fileName);
    }
    return TRUE;
}

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if (existingFileName == nullptr || newFileName == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    win32::FileKey source;
    mode_t sourceMode;
    if (!win32::KeyOfPath(existingFileName, &source, &sourceMode)) {
        return win32::FailErrno(errno, existingFileName);
    }
    if (!win32::Shares().DeleteAllowed(source)) {
        return win32::Fail(ERROR_SHARING_VIOLATION);
    }
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    win32::FileKey target;
    mode_t targetMode;
    // A target with the same key is the source itself or another hard link to it, so the checks
    // for a foreign target do not apply.
    if (win32::KeyOfPath(newFileName, &target, &targetMode) && target != source) {
        if (!replace) {
            return win32::Fail(ERROR_ALREADY_EXISTS);
        }
        // rename would replace a read-only file without complaint, so the refusal has to come from
        // here.
        if (S_ISDIR(targetMode) || (!S_ISLNK(targetMode) && win32::IsReadOnly(targetMode))) {
            return win32::Fail(ERROR_ACCESS_DENIED);
        }
        if (!win32::Shares().DeleteAllowed(target)) {
            return win32::Fail(ERROR_SHARING_VIOLATION);
        }
    }
    // Without the flag a target that appears meanwhile must still not be replaced.
    const int result = replace
                           ? ::rename(existingFileName, newFileName)
                           : ::renameat2(AT_FDCWD, existingFileName, AT_FDCWD, newFileName, RENAME_NOREPLACE);
    if (result != 0) {
        // The source was found above, so ENOENT is looked up against the new name: if its
        // directory is missing the result is ERROR_PATH_NOT_FOUND. A move to another file system
        // fails with ERROR_NOT_SAME_DEVICE; nothing is copied.
        return win32::FailErrno(errno, errno == ENOENT ? newFileName : nullptr);
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR pathName, void* securityAttributes) {
    if (pathName == nullptr || securityAttributes != nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    if (*pathName == '\0') {
        return win32::Fail(ERROR_PATH_NOT_FOUND);
    }
    if (::mkdir(pathName, 0777) != 0) {
        // mkdir creates the last component, so ENOENT concerns a directory on the way.
        return win32::Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32::ErrorOfErrno(errno));
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
    if (pathName == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    if (::rmdir(pathName) != 0) {
        switch (errno) {
            // POSIX lets rmdir use either value for a directory with entries, and ErrorOfErrno
            // would turn EEXIST into another code.
            case ENOTEMPTY:
            case EEXIST:
                return win32::Fail(ERROR_DIR_NOT_EMPTY);
            // Two cases share ENOTDIR: if the parent is a directory, the name itself is a file; if
            // not, the fault lies with a component on the way.
            case ENOTDIR:
                return win32::Fail(win32::IsDirectory(win32::ParentOf(pathName)) ? ERROR_DIRECTORY
                                                                                 : ERROR_PATH_NOT_FOUND);
            default:
                return win32::FailErrno(errno, pathName);
        }
    }
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findFileData) {
    if (fileName == nullptr || findFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string_view pattern(fileName);
    const std::size_t separator = pattern.rfind(kPathSeparator);
    const std::string directory = separator == std::string_view::npos ? std::string(".")
                                  : separator == 0                    ? std::string(1, kPathSeparator)
                                                   : std::string(pattern.substr(0, separator));
    const std::string_view mask =
        separator == std::string_view::npos ? pattern : pattern.substr(separator + 1);
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) {
        const int error = errno;
        SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32::ErrorOfErrno(error));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be 0 before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        if (!mask.empty() && win32::MaskMatches(mask, entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    const int readError = errno;
    ::closedir(stream);
    if (readError != 0) {
        SetLastError(win32::ErrorOfErrno(readError));
        return INVALID_HANDLE_VALUE;
    }
    // readdir gives no particular order, so sorting makes the results repeatable.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return win32::CompareNames(a, b) < 0; });
    auto* find = new win32::FindObject(directory, std::move(names));
    // Next also fills the first result. If no name matched or all matches have vanished, the
    // object is freed at once, as no handle to it goes out.
    if (!find->Next(findFileData)) {
        find->Destroy();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(NO_ERROR);
    return find->ToHandle();
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData) {
    win32::FindObject* find = win32::FindFromHandle(findFile);
    if (find == nullptr) {
        return FALSE;
    }
    if (findFileData == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER);
    }
    if (!find->Next(findFileData)) {
        return win32::Fail(ERROR_NO_MORE_FILES);
    }
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    win32::FindObject* find = win32::FindFromHandle(findFile);
    if (find == nullptr) {
        return FALSE;
    }
    find->Destroy();
    return TRUE;
}

int SHFileOperationA(SHFILEOPSTRUCTA* fileOperation) {
    if (fileOperation == nullptr || fileOperation->pFrom == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    fileOperation->fAnyOperationsAborted = FALSE;
    if (fileOperation->wFunc != FO_DELETE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return static_cast<int>(ERROR_NOT_SUPPORTED);
    }
    // pFrom is a list of strings ended by an empty one: "a\0b\0\0" names two paths. A single name
    // thus needs a second terminator after its own, or the loop runs past the end.
    for (const char* path = fileOperation->pFrom; *path != '\0'; path += std::strlen(path) + 1) {
        struct stat status;
        // remove_all does not treat a missing path as an error, so existence is checked first.
        // lstat accepts a dangling link, which can then be removed.
        if (::lstat(path, &status) != 0) {
            const DWORD error = win32::ErrorOfErrno(errno, path);
            SetLastError(error);
            return static_cast<int>(error);
        }
        std::error_code failure;
        // Removes directories with their content; a link is removed and not followed. The first
        // failure ends the call, and paths handled before it stay deleted.
        std::filesystem::remove_all(path, failure);
        if (failure) {
            const DWORD error = win32::ErrorOfErrno(failure.value());
            SetLastError(error);
            return static_cast<int>(error);
        }
    }
    SetLastError(NO_ERROR);
    return 0;
}
