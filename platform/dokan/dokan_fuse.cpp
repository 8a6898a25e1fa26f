// libdokan.so: the user-mode file-system library's interface (dokan.h) served over FUSE 3.
//
// A drive letter's folder (platform/win32/drives.h) is mounted with libfuse's high-level,
// multi-threaded loop; each FUSE request becomes one call of the operations table DokanMain was
// given, with UTF-8 paths turned into UTF-16 ones with '\' separators and a file-info record per
// open handle. Built for one interface version (SORVAN_DOKAN_VERSION: 600, 387 or 372).
//
//   open, create   CreateFile: O_CREAT with O_EXCL CREATE_NEW, with O_TRUNC CREATE_ALWAYS, alone
//                  OPEN_ALWAYS; O_TRUNC TRUNCATE_EXISTING; else OPEN_EXISTING
//   unlink, rmdir  DeleteFile or DeleteDirectory, then Cleanup with DeleteOnClose
//   release        Cleanup, then CloseFile
//   rename         refused (EACCES); statfs constant
//
// Results: -2, -3 and -123 ENOENT, -5 EACCES, -267 ENOTDIR, -183 EEXIST, -160 and -8 EINVAL, any
// other EIO. Directories show 0555, files 0444 (0644 when writable); every read and write goes
// to the file system (direct_io: a file's size may change between stat and read); entries and
// attributes are cached for a second. The mount uses auto_unmount, so a process that dies
// leaves no mount behind; where the helper missed it, the next start on the letter takes the dead
// mount over (win32::DetachDeadDrive).
#define FUSE_USE_VERSION 312

#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/dokan/dokan.h"
#include "platform/dokan/path_text.h"
#include "platform/win32/drives.h"

#ifndef SORVAN_DOKAN_VERSION
// A build may set another version on the command line; this value picks the Options, Operations
// and Info records below and decides which entry points are compiled in.
#define SORVAN_DOKAN_VERSION 600
#endif

namespace {

using Options = dokan::VersionTypes<SORVAN_DOKAN_VERSION>::Options;
using Operations = dokan::VersionTypes<SORVAN_DOKAN_VERSION>::Operations;
using Info = dokan::VersionTypes<SORVAN_DOKAN_VERSION>::Info;

constexpr DWORD kDirectory = 0x10;
constexpr DWORD kReadOnly = 0x01;

struct Handle;

// State of one served drive. DokanMain creates it, hands it to libfuse as private data and deletes
// it after the loop has ended. The options and operations are the caller's pointers, kept without
// a copy, so both must stay valid until DokanMain returns.
struct Mount {
    Options* options = nullptr;
    Operations* operations = nullptr;
    std::string folder;
    struct fuse* fuse = nullptr;
    // Minor device number of the mount, which names its directory under /sys/fs/fuse/connections.
    // 0 means it could not be read, and EndMount then skips the abort.
    unsigned connection = 0;
    // Handles the kernel has not released; those left when the loop ends are freed then.
    std::mutex handlesLock;
    // Filled by Keep and emptied by Release from several loop threads, hence the lock.
    std::set<Handle*> handles;
};

// Guards the map and also the lifetime of what it points to: DokanMain erases its entry under this
// lock before destroying the mount, so a pointer found while holding the lock stays usable until
// the lock is dropped.
std::mutex mountsLock;
// Keyed by the drive's folder; holds the drives served by this process only.
std::map<std::string, Mount*> mounts;

// Works only on a thread that is handling a FUSE request, because libfuse keeps the context per
// thread.
Mount* Current() {
    return static_cast<Mount*>(fuse_get_context()->private_data);
}

// The other fields start at zero, so Context is 0 until an operation stores something there.
// ProcessId is the caller of the current request; a record kept in a Handle therefore goes on
// naming the process that opened it.
Info NewInfo(Mount* mount) {
    Info info{};
    info.DokanOptions = mount->options;
    info.ProcessId = static_cast<ULONG>(fuse_get_context()->pid);
    return info;
}

// One open file or directory. It lives on the heap because the table receives the address of the
// same info in each call from open to close, and whatever it leaves in Context must still be
// there. The path is the one used at open; Rename refuses everything, so it does not go stale
// through a rename.
struct Handle {
    Info info;
    std::u16string path;
};

// Null when the request carries no fuse_file_info or when fh is 0, as after ReleaseFile. Callers
// then either fail with EBADF or go on by path with a fresh record.
Handle* HandleOf(const struct fuse_file_info* fi) {
    return fi != nullptr ? reinterpret_cast<Handle*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
}

// "/a/b" as "\a\b"; false for text that is not UTF-8.
bool WidePath(const char* path, std::u16string* wide) {
    if (!dokan::TextToWide(path, wide)) {
        return false;
    }
    for (char16_t& c : *wide) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    // An empty path means the root. "/" itself has already become "\" in the loop above.
    if (wide->empty()) {
        wide->push_back(u'\\');
    }
    return true;
}

// Turns a table result into the negated errno libfuse expects. Callers test for a nonzero result
// first or pass the result straight through, so 0 has to stay 0.
int Errno(int result) {
    switch (result) {
        case 0:
            return 0;
        case -2:
        case -3:
        case -123:
            return -ENOENT;
        case -5:
            return -EACCES;
        case -267:
            return -ENOTDIR;
        case -183:
            return -EEXIST;
        case -160:
        case -8:
            return -EINVAL;
        default:
            return -EIO;
    }
}

// Splits 100-nanosecond ticks into seconds and nanoseconds. Ticks 15000000 above the offset give 1
// second and 500000000 nanoseconds. A value below the offset, such as an unset time of 0, yields a
// zero timespec instead of wrapping the unsigned subtraction.
timespec ToTimespec(const FILETIME& time) {
    const std::uint64_t value = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    timespec spec{};
    if (value >= 116444736000000000ULL) {
        spec.tv_sec = static_cast<time_t>((value - 116444736000000000ULL) / 10000000ULL);
        spec.tv_nsec = static_cast<long>((value - 116444736000000000ULL) % 10000000ULL * 100);
    }
    return spec;
}

// The inverse of ToTimespec; anything finer than 100 nanoseconds is dropped, so 1 second and 250
// nanoseconds add 10000002 ticks to the offset. Seconds before 1970 are negative, and the unsigned
// arithmetic wraps back to the right value once the offset is added.
FILETIME ToFileTime(const timespec& spec) {
    const std::uint64_t value =
        static_cast<std::uint64_t>(spec.tv_sec) * 10000000ULL + static_cast<std::uint64_t>(spec.tv_nsec) / 100 +
        116444736000000000ULL;
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Passes ownership of the handle to the kernel's open file: fh carries the pointer until
// ReleaseFile gets it back. It is called only after the table has accepted the open, so a failed
// open leaves nothing in the set.
void Keep(Mount* mount, Handle* handle, struct fuse_file_info* fi) {
    {
        const std::lock_guard<std::mutex> hold(mount->handlesLock);
        mount->handles.insert(handle);
    }
    fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// Cleanup must come before CloseFile, and both need the handle's info, so the delete is last. The
// lock is dropped before the table is called, so a slow Cleanup does not hold up other opens.
// Erasing a handle that was never kept, as MakeDir's is, does nothing.
void Release(Mount* mount, Handle* handle) {
    {
        const std::lock_guard<std::mutex> hold(mount->handlesLock);
        mount->handles.erase(handle);
    }
    mount->operations->Cleanup(handle->path.c_str(), &handle->info);
    mount->operations->CloseFile(handle->path.c_str(), &handle->info);
    delete handle;
}

// ---- FUSE operations ----

void* Init(struct fuse_conn_info*, struct fuse_config* config) {
    config->entry_timeout = 1;
    config->attr_timeout = 1;
    // Names that were not found are not cached, so a file that appears without going through the
    // kernel is seen at the next lookup.
    config->negative_timeout = 0;
    config->direct_io = 1;
    // GetAttr leaves st_ino at 0; libfuse assigns the inode numbers itself.
    config->use_ino = 0;
    // libfuse replaces the private data with what init returns. Returning anything but the same
    // Mount would break Current().
    return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    Mount* mount = Current();
    std::u16string wide;
    if (!WidePath(path, &wide)) {
        return -ENOENT;
    }
    BY_HANDLE_FILE_INFORMATION record{};
    // fstat on an open file arrives with its handle, and the table then sees the record holding
    // its Context; a plain stat gets a fresh one.
    Handle* handle = HandleOf(fi);
    Info fresh = NewInfo(mount);
    const int r = mount->operations->GetFileInformation(wide.c_str(), &record, handle != nullptr ? &handle->info : &fresh);
    if (r != 0) {
        return Errno(r);
    }
    std::memset(st, 0, sizeof *st);
    if ((record.dwFileAttributes & kDirectory) != 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | ((record.dwFileAttributes & kReadOnly) != 0 ? 0444 : 0644);
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>((std::uint64_t{record.nFileSizeHigh} << 32) | record.nFileSizeLow);
    }
    // Everything appears to belong to the user running this process, whoever asks.
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_blksize = 4096;
    // Counted in 512-byte units whatever st_blksize says, rounded up: 1000 bytes give 2 blocks. A
    // directory's size is still 0 here, so it gets 0.
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_atim = ToTimespec(record.ftLastAccessTime);
    st->st_mtim = ToTimespec(record.ftLastWriteTime);
    // The record has no change time, so the last write stands in for it.
    st->st_ctim = ToTimespec(record.ftLastWriteTime);
    return 0;
}

// Shared by Open and Create, which differ only in disposition and attributes. The handle is made
// before the call because CreateFile fills its info. If the table refuses, the handle is deleted
// without Cleanup or CloseFile, since nothing was opened.
int OpenWith(const char* path, struct fuse_file_info* fi, DWORD disposition, DWORD attributes) {
    Mount* mount = Current();
    auto* handle = new Handle{NewInfo(mount), {}};
    if (!WidePath(path, &handle->path)) {
        delete handle;
        return -ENOENT;
    }
    DWORD access = GENERIC_READ;
    switch (fi->flags & O_ACCMODE) {
        case O_WRONLY: access = GENERIC_WRITE; break;
        case O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
        default: break;
    }
    const int r = mount->operations->CreateFile(handle->path.c_str(), access, 0, disposition, attributes, &handle->info);
    if (r != 0) {
        delete handle;
        return Errno(r);
    }
    Keep(mount, handle, fi);
    fi->direct_io = 1;
    return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
    return OpenWith(path, fi, (fi->flags & O_TRUNC) != 0 ? TRUNCATE_EXISTING : OPEN_EXISTING, 0);
}

int Create(const char* path, mode_t, struct fuse_file_info* fi) {
    DWORD disposition = OPEN_ALWAYS;
    // O_EXCL is tested first, so O_EXCL together with O_TRUNC still fails on an existing file
    // instead of emptying it.
    if ((fi->flags & O_EXCL) != 0) {
        disposition = CREATE_NEW;
    } else if ((fi->flags & O_TRUNC) != 0) {
        disposition = CREATE_ALWAYS;
    }
    return OpenWith(path, fi, disposition, FILE_ATTRIBUTE_NORMAL);
}

int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    Mount* mount = Current();
    Handle* handle = HandleOf(fi);
    if (handle == nullptr) {
        return -EBADF;
    }
    DWORD read = 0;
    // The length is capped at INT_MAX because the byte count is returned as an int, where negative
    // values mean errors. The path from the open is used, not the one in the request.
    const int r = mount->operations->ReadFile(handle->path.c_str(), buffer, static_cast<DWORD>(std::min<size_t>(size, INT_MAX)),
                                              &read, offset, &handle->info);
    return r != 0 ? Errno(r) : static_cast<int>(read);
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    Mount* mount = Current();
    Handle* handle = HandleOf(fi);
    if (handle == nullptr) {
        return -EBADF;
    }
    DWORD written = 0;
    // A count smaller than requested goes back as a short write, and the caller has to continue
    // from there.
    const int r = mount->operations->WriteFile(handle->path.c_str(), buffer,
                                               static_cast<DWORD>(std::min<size_t>(size, INT_MAX)), &written, offset,
                                               &handle->info);
    return r != 0 ? Errno(r) : static_cast<int>(written);
}

// Serves both truncate by path and ftruncate. By path no CreateFile comes first, so the table gets
// a record whose Context is 0 and has to find the file by name.
int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    Mount* mount = Current();
    Handle* handle = HandleOf(fi);
    std::u16string wide;
    if (!WidePath(path, &wide)) {
        return -ENOENT;
    }
    Info fresh = NewInfo(mount);
    return Errno(mount->operations->SetEndOfFile(handle != nullptr ? handle->path.c_str() : wide.c_str(), size,
                                                 handle != nullptr ? &handle->info : &fresh));
}

// Used for files and directories alike, since both kinds of open store a Handle in fh. The kernel
// sends it once, when the last descriptor of an open is gone. Clearing fh makes HandleOf return
// null afterwards.
int ReleaseFile(const char*, struct fuse_file_info* fi) {
    if (Handle* handle = HandleOf(fi)) {
        Release(Current(), handle);
        fi->fh = 0;
    }
    return 0;
}

int OpenDir(const char* path, struct fuse_file_info* fi) {
    Mount* mount = Current();
    auto* handle = new Handle{NewInfo(mount), {}};
    if (!WidePath(path, &handle->path)) {
        delete handle;
        return -ENOENT;
    }
    const int r = mount->operations->OpenDirectory(handle->path.c_str(), &handle->info);
    if (r != 0) {
        delete handle;
        return Errno(r);
    }
    Keep(mount, handle, fi);
    return 0;
}

// What FillFindData needs to reach libfuse. It sits on ReadDir's stack, so it is valid only while
// FindFiles runs.
struct Listing {
    void* buffer;
    fuse_fill_dir_t filler;
};

// The table calls this once per entry, and the only thing it gets from ReadDir is info, so the
// Listing travels in DokanContext. Names that cannot be shown are skipped and the listing goes on:
// text that is not valid UTF-16, empty names, and names containing '/'. "." and ".." are skipped
// because ReadDir has already added them.
int FillFindData(WIN32_FIND_DATAW* data, Info* info) {
    auto* listing = reinterpret_cast<Listing*>(static_cast<std::uintptr_t>(info->DokanContext));
    std::string name;
    if (listing == nullptr || !dokan::WideToText(data->cFileName, &name) || name.empty() || name == "." ||
        name == ".." || name.find('/') != std::string::npos) {
        return 0;
    }
    // Offset 0 tells libfuse to collect the whole directory in one pass, which is why ReadDir
    // ignores its own offset. No attributes are passed; they come from GetAttr.
    listing->filler(listing->buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
            enum fuse_readdir_flags) {
    Mount* mount = Current();
    Handle* handle = HandleOf(fi);
    if (handle == nullptr) {
        return -EBADF;
    }
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    Listing listing{buffer, filler};
    handle->info.DokanContext = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&listing));
    const int r = mount->operations->FindFiles(handle->path.c_str(), FillFindData, &handle->info);
    // The pointer would dangle once this function returns. With 0 here, FillFindData sees a null
    // listing and does nothing.
    handle->info.DokanContext = 0;
    return Errno(r);
}

int MakeDir(const char* path, mode_t) {
    Mount* mount = Current();
    auto* handle = new Handle{NewInfo(mount), {}};
    if (!WidePath(path, &handle->path)) {
        delete handle;
        return -ENOENT;
    }
    const int r = mount->operations->CreateDirectory(handle->path.c_str(), &handle->info);
    if (r != 0) {
        delete handle;
        return Errno(r);
    }
    // mkdir leaves nothing open, so the handle is closed at once and never goes through Keep.
    Release(mount, handle);
    return 0;
}

// The table is asked in two steps: the Delete call says whether the removal is allowed, and
// Cleanup with DeleteOnClose set carries it out. One info record serves all the calls, so a
// Context set by the first reaches the others. A refusal returns before Cleanup, leaving the entry
// in place.
template <bool kDirectoryRemoval>
int Remove(const char* path) {
    Mount* mount = Current();
    std::u16string wide;
    if (!WidePath(path, &wide)) {
        return -ENOENT;
    }
    Info info = NewInfo(mount);
    const int r = kDirectoryRemoval ? mount->operations->DeleteDirectory(wide.c_str(), &info)
                                    : mount->operations->DeleteFile(wide.c_str(), &info);
    if (r != 0) {
        return Errno(r);
    }
    info.DeleteOnClose = 1;
    mount->operations->Cleanup(wide.c_str(), &info);
    mount->operations->CloseFile(wide.c_str(), &info);
    return 0;
}

int Rename(const char*, const char*, unsigned int) {
    return -EACCES;
}

// Block and file counts stay 0, so tools that report free space see none; the table's
// GetDiskFreeSpace is not consulted.
int StatFs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_namemax = 255;
    return 0;
}

// A null pointer passed to SetFileTime means that time is left alone. UTIME_OMIT keeps the pointer
// null, while UTIME_NOW or a null times array takes the clock. The clock is read once, so both
// times come out equal when both are set to now. The creation time is never passed.
int UpdateTimes(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
    Mount* mount = Current();
    std::u16string wide;
    if (!WidePath(path, &wide)) {
        return -ENOENT;
    }
    Handle* handle = HandleOf(fi);
    Info fresh = NewInfo(mount);
    FILETIME access{};
    FILETIME write{};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const FILETIME* accessPointer = nullptr;
    const FILETIME* writePointer = nullptr;
    if (times == nullptr || times[0].tv_nsec != UTIME_OMIT) {
        access = ToFileTime(times == nullptr || times[0].tv_nsec == UTIME_NOW ? now : times[0]);
        accessPointer = &access;
    }
    if (times == nullptr || times[1].tv_nsec != UTIME_OMIT) {
        write = ToFileTime(times == nullptr || times[1].tv_nsec == UTIME_NOW ? now : times[1]);
        writePointer = &write;
    }
    return Errno(mount->operations->SetFileTime(handle != nullptr ? handle->path.c_str() : wide.c_str(), nullptr,
                                                accessPointer, writePointer, handle != nullptr ? &handle->info : &fresh));
}

// Slots not set here stay null, and libfuse then answers those requests itself without reaching
// the table.
struct fuse_operations MakeOperations() {
    struct fuse_operations ops {};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.release = ReleaseFile;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = ReleaseFile;
    ops.mkdir = MakeDir;
    ops.unlink = Remove<false>;
    ops.rmdir = Remove<true>;
    ops.rename = Rename;
    ops.statfs = StatFs;
    ops.utimens = UpdateTimes;
    return ops;
}

// Makes the folder and its parent (0700) when missing.
bool MakeFolder(const std::string& folder) {
    // Only one level above is made: for "/a/b/X" that is "/a/b", not "/a". A failure there is not
    // checked because the second mkdir then fails too.
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        ::mkdir(folder.substr(0, slash).c_str(), 0700);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // EEXIST is also reported for a plain file, so the result has to be confirmed as a directory.
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ends the loop serving `folder`: the session is told to exit, the mount is detached (the
// kernel then ends the connection once nothing uses it) and the connection aborted where this
// process may (so that busy files do not keep it).
bool EndMount(const std::string& folder) {
    // Finds only drives served by this process. True means the end was requested; the loop may
    // still be running on return, and DokanMain does the teardown on its own thread.
    unsigned connection = 0;
    {
        const std::lock_guard<std::mutex> hold(mountsLock);
        auto it = mounts.find(folder);
        if (it == mounts.end()) {
            return false;
        }
        connection = it->second->connection;
        // This only sets a flag that the loop notices when it next wakes, so an idle loop needs
        // the abort or detach below to end. The call is made under the lock, as the fuse object
        // may be destroyed once DokanMain has erased the entry.
        fuse_exit(it->second->fuse);
    }
    // Aborting the connection ends the loop even while files are open (the unmount follows
    // when the loop has ended); where this process may not, the mount is detached.
    const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
    bool aborted = false;
    if (connection != 0) {
        if (const int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
            aborted = ::write(fd, "1", 1) == 1;
            ::close(fd);
        }
    }
    if (aborted) {
        return true;
    }
    win32::DetachMount(folder);
    return true;
}

// Gives the letter in upper case, so 'x' and 'X' lead to the same folder, or '\0' for anything
// outside A to Z, which callers treat as a refusal.
char LetterOf(WCHAR c) {
    if (c >= u'a' && c <= u'z') {
        return static_cast<char>(c - u'a' + 'A');
    }
    return c >= u'A' && c <= u'Z' ? static_cast<char>(c) : '\0';
}

}  // namespace

extern "C" {

// Blocks the calling thread until the drive is unmounted. The table is called from several loop
// threads at once, so its functions must tolerate that. Each failure before the loop returns its
// own kind of error and frees what was made so far.
__attribute__((visibility("default"))) int DokanMain(Options* options, Operations* operations) {
    if (options == nullptr || operations == nullptr) {
        return dokan::DOKAN_ERROR;
    }
#if SORVAN_DOKAN_VERSION >= 600
    // Only the first character counts: "X:\" gives 'X'. A null mount point gives 0, which LetterOf
    // rejects.
    const WCHAR first = options->MountPoint != nullptr ? options->MountPoint[0] : 0;
#else
    const WCHAR first = options->DriveLetter;
#endif
    const char letter = LetterOf(first);
    if (letter == '\0') {
        return dokan::DOKAN_DRIVE_LETTER_ERROR;
    }
    const std::string folder = win32::DriveFolder(letter);
    if (folder.empty()) {
        return dokan::DOKAN_MOUNT_ERROR;
    }
    // A drive left by a process that died is taken over; a live one is another process's.
    win32::DetachDeadDrive(folder);
    // This has to follow the detach, because stat on a dead FUSE mount fails and MakeFolder would
    // report the folder as unusable.
    if (!MakeFolder(folder)) {
        return dokan::DOKAN_MOUNT_ERROR;
    }
    if (win32::IsMountPoint(folder)) {
        // Another process's drive: fuse is not asked.
#if SORVAN_DOKAN_VERSION >= 600
        return dokan::DOKAN_MOUNT_POINT_ERROR;
#else
        return dokan::DOKAN_MOUNT_ERROR;
#endif
    }
    // Checked separately so that a missing or inaccessible FUSE device is told apart from a
    // failure of fuse_new.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return dokan::DOKAN_DRIVER_INSTALL_ERROR;
    }
    auto* mount = new Mount;
    mount->options = options;
    mount->operations = operations;
    mount->folder = folder;
    char program[] = "dokan";
    char optionFlag[] = "-o";
    char mountOptions[] = "auto_unmount,fsname=sorvan,subtype=rido";
    char* argv[] = {program, optionFlag, mountOptions, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    const struct fuse_operations ops = MakeOperations();
    // The Mount goes in as private data, which is how Current() finds it during requests.
    mount->fuse = fuse_new(&args, &ops, sizeof ops, mount);
    fuse_opt_free_args(&args);
    if (mount->fuse == nullptr) {
        delete mount;
        return dokan::DOKAN_START_ERROR;
    }
    {
        // Held over the check, the mount and the insertion, so two threads starting the same
        // letter cannot both get through, and EndMount cannot find an entry whose connection
        // number is not yet set.
        const std::lock_guard<std::mutex> hold(mountsLock);
        if (mounts.count(folder) != 0 || fuse_mount(mount->fuse, folder.c_str()) != 0) {
            fuse_destroy(mount->fuse);
            delete mount;
            return dokan::DOKAN_MOUNT_ERROR;
        }
        // Not stat(): the file system is not served yet.
        unsigned major = 0;
        unsigned minor = 0;
        if (win32::MountDevice(folder, &major, &minor)) {
            mount->connection = minor;
        }
        mounts[folder] = mount;
    }
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    // At most 64 requests are served at once, and up to 8 idle threads are kept waiting.
    fuse_loop_cfg_set_max_threads(config, 64);
    fuse_loop_cfg_set_idle_threads(config, 8);
    const int loop = fuse_loop_mt(mount->fuse, config);
    fuse_loop_cfg_destroy(config);
    {
        // Must come before fuse_destroy: after the erase, EndMount can no longer pick up this
        // mount's pointer.
        const std::lock_guard<std::mutex> hold(mountsLock);
        mounts.erase(folder);
    }
    // The tree goes before the session; no request reaches the table after this.
    Info info{};
    // Filled by hand instead of by NewInfo, since no request is being handled here; ProcessId
    // stays 0.
    info.DokanOptions = options;
    // Unmount may be left null. The other slots used in the requests above are called without a
    // test and must be set.
    if (operations->Unmount != nullptr) {
        operations->Unmount(&info);
    }
    fuse_unmount(mount->fuse);
    fuse_destroy(mount->fuse);
    // Their entries went with the tree.
    for (Handle* handle : mount->handles) {
        delete handle;
    }
    delete mount;
    // Only a negative result is an error; a loop ended by unmounting or by a signal counts as
    // success.
    return loop < 0 ? dokan::DOKAN_ERROR : dokan::DOKAN_SUCCESS;
}

// TRUE does not mean the drive is gone yet, only that its loop was told to end. FALSE covers a bad
// letter and a letter this process does not serve.
__attribute__((visibility("default"))) BOOL DokanUnmount(WCHAR driveLetter) {
    const char letter = LetterOf(driveLetter);
    return letter != '\0' && EndMount(win32::DriveFolder(letter)) ? TRUE : FALSE;
}

#if SORVAN_DOKAN_VERSION >= 600
// Reads just the first character, so "X:\" and "X" end the same drive.
__attribute__((visibility("default"))) BOOL DokanRemoveMountPoint(LPCWSTR mountPoint) {
    const char letter = mountPoint != nullptr ? LetterOf(mountPoint[0]) : '\0';
    return letter != '\0' && EndMount(win32::DriveFolder(letter)) ? TRUE : FALSE;
}
#endif

#if SORVAN_DOKAN_VERSION >= 387
__attribute__((visibility("default"))) ULONG DokanVersion() {
    return SORVAN_DOKAN_VERSION;
}
#endif

}  // extern "C"
