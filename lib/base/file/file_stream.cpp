/*
 * Wraps a system file handle together with an optional path, either of which can be there without
 * the other. Open connects them, reads and writes go through the handle, and Stat uses the handle
 * when there is one and the path when not. readState_ and writeState_ keep the outcome of reads
 * and writes until Open, AssignPath, Seek or Truncate resets them.
 */
#include "lib/base/file/file_stream.h"

#include <atomic>
#include <limits>

#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/file/guarded_close.h"
#include "lib/base/time/time_units.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"

namespace sorvan {

namespace {

// Others may read, write, move or delete the file while it is open; Rename relies on this, as it
// moves the path without closing the handle.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int kDiskFullLogInterval = 100;

// Writes that met a full disk in this process. Only every hundredth is logged: a full disk fails
// every write of every file until someone makes room, and the log would fill up with it.
std::atomic<std::uint32_t> g_diskFullWrites{0};

// fetch_add gives the count before this write, so the 1st, 101st and 201st are logged. The error
// is saved first and put back last, since logging may change it and Write's caller still needs it.
void CountDiskFull() {
    const DWORD error = GetLastError();
    if (g_diskFullWrites.fetch_add(1, std::memory_order_relaxed) % kDiskFullLogInterval == 0) {
        LogHookPrint(kLogError, "File write error (%s)", GetErrorText(error));
    }
    SetLastError(error);
}

// Whole seconds since 1970, the remainder dropped towards zero.
std::int64_t SecondsOf(const FILETIME& time) {
    // The two halves form an unsigned count of ticks. Values above the signed maximum are cut to
    // it, as the cast would make them negative. A time 1.5 seconds before 1970 gives -1.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const auto signedTicks =
        static_cast<std::int64_t>(ticks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                      ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                      : ticks);
    return (signedTicks - kUnixEpochAsFileTime) / kTicksPerSecond;
}

std::int64_t SizeOf(DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

}  // namespace

File::File(const char* path) : handle_(INVALID_HANDLE_VALUE) {
    if (path != nullptr) {
        path_.emplace(path);
    }
}

File::File(const char* path, DWORD access, DWORD disposition) : handle_(INVALID_HANDLE_VALUE) {
    if (path == nullptr) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    path_.emplace(path);
    if (Open(access, disposition) != 0) {
        readState_ = kStreamError;
        writeState_ = kStreamError;
    }
}

File::~File() {
    CloseHandleOnly();
}

void* File::CastTo(ClassIdentifier id) {
    return CastAmong<File>(this, id);
}

// Closes the old handle first, so after a failed open the File is closed and its states are those
// from before.
int File::Open(DWORD access, DWORD disposition) {
    CloseHandleOnly();
    HANDLE handle = CreateFileA(path_ ? path_->c_str() : nullptr, access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    // The open's own answer (ERROR_ALREADY_EXISTS or not) stays for the caller to read.
    const DWORD openResult = GetLastError();
    // NO_ERROR after these dispositions means the file did not exist; an existing one gives
    // ERROR_ALREADY_EXISTS and is left alone here.
    if (openResult == NO_ERROR && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) {
        // A new file is born when it is first written, not when some earlier file of the same
        // name was.
        FILETIME written;
        if (GetFileTime(handle, nullptr, nullptr, &written)) {
            SetFileTime(handle, &written, nullptr, nullptr);
        }
    }
    SetLastError(openResult);
    handle_ = handle;
    readState_ = kStreamOk;
    writeState_ = kStreamOk;
    return 0;
}

int File::OpenAlways(DWORD access) {
    return Open(access, OPEN_ALWAYS);
}

int File::Close(bool flush) {
    if (!IsOpen()) {
        return 0;
    }
    int result = 0;
    // A failed flush still goes on to the close, so the handle is not left open.
    if (flush && !FlushFileBuffers(handle_)) {
        writeState_ = kStreamError;
        result = -1;
    }
    if (!SafeCloseHandle(&handle_)) {
        result = -1;
    }
    return result;
}

bool File::IsOpen() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

int File::CloseHandleOnly() {
    return IsOpen() ? (SafeCloseHandle(&handle_) ? 0 : -1) : 0;
}

// The result points into the object, and the next successful Stat overwrites it.
const FileStat* File::Stat() {
    DWORD attributes;
    FILETIME accessed;
    FILETIME modified;
    FILETIME created;
    std::int64_t size;
    if (IsOpen()) {
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(handle_, &information)) {
            return nullptr;
        }
        attributes = information.dwFileAttributes;
        accessed = information.ftLastAccessTime;
        modified = information.ftLastWriteTime;
        created = information.ftCreationTime;
        size = SizeOf(information.nFileSizeHigh, information.nFileSizeLow);
    } else {
        if (!path_) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return nullptr;
        }
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(path_->c_str(), GetFileExInfoStandard, &data)) {
            return nullptr;
        }
        attributes = data.dwFileAttributes;
        accessed = data.ftLastAccessTime;
        modified = data.ftLastWriteTime;
        created = data.ftCreationTime;
        size = SizeOf(data.nFileSizeHigh, data.nFileSizeLow);
    }
    stat_ = FileStat{attributes, size, SecondsOf(accessed), SecondsOf(modified), SecondsOf(created), 0};
    return &stat_;
}

// Moves the file on disk when there is a path, replacing a file already under the new name;
// without one it only takes the name. Null closes the handle and forgets the path. If the move
// fails, the old path stays.
int File::Rename(const char* newPath) {
    if (newPath == nullptr) {
        CloseHandleOnly();
        path_.reset();
        return 0;
    }
    // Copied first: once the file has moved, running out of memory must not leave the old name.
    std::string copy(newPath);
    if (path_ && !MoveFileExA(path_->c_str(), newPath, MOVEFILE_REPLACE_EXISTING)) {
        return -1;
    }
    path_ = std::move(copy);
    return 0;
}

const char* File::Path() const {
    return path_ ? path_->c_str() : nullptr;
}

// Leaves an open handle as it is, still on the old file. DirectoryLister therefore calls
// CloseHandleOnly before it gets here.
void File::AssignPath(std::string_view path) {
    path_.emplace(path);
    readState_ = kStreamOk;
    writeState_ = kStreamOk;
}

std::int32_t File::Read(void* buffer, std::int32_t count) {
    // A negative count would reach the system as a huge unsigned one.
    if (count <= 0) {
        return 0;
    }
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(count), &got, nullptr)) {
        readState_ = kStreamError;
        return -1;
    }
    // The count asked for is above zero here, so zero bytes mean the end; a short read leaves the
    // state alone.
    if (got == 0) {
        readState_ = kStreamEnd;
    }
    return static_cast<std::int32_t>(got);
}

std::int32_t File::Write(const void* data, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    DWORD put = 0;
    if (!WriteFile(handle_, data, static_cast<DWORD>(count), &put, nullptr)) {
        writeState_ = kStreamError;
        if (GetLastError() == ERROR_DISK_FULL) {
            CountDiskFull();
        }
        return -1;
    }
    if (put == 0) {
        writeState_ = kStreamEnd;
    }
    return static_cast<std::int32_t>(put);
}

// Only checks for an open handle: Write passes data straight to the system, so the File holds
// nothing back. Close(true) is what calls FlushFileBuffers.
int File::Flush() {
    if (!IsOpen()) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return 0;
}

std::int64_t File::Seek(std::int64_t offset, int whence) {
    readState_ = kStreamOk;
    writeState_ = kStreamOk;
    // The offset is split into halves: -1 becomes high = -1 and low = 0xFFFFFFFF, which the system
    // joins again as -1, so negative offsets from the end work.
    LONG high = static_cast<LONG>(static_cast<std::uint64_t>(offset) >> 32);
    const DWORD low = SetFilePointer(handle_, static_cast<LONG>(static_cast<std::uint32_t>(offset)), &high,
                                     static_cast<DWORD>(whence));
    // 0xFFFFFFFF is also the low half of a real position such as 4294967295, so only the last
    // error tells a failure apart.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        return -1;
    }
    return SizeOf(static_cast<DWORD>(high), low);
}

std::int64_t File::Size() {
    const FileStat* stat = Stat();
    return stat != nullptr ? stat->size : -1;
}

// Moves to length before cutting or extending there, so the file position ends up at the new end.
int File::Truncate(std::int64_t length) {
    LONG high = static_cast<LONG>(static_cast<std::uint64_t>(length) >> 32);
    const DWORD low =
        SetFilePointer(handle_, static_cast<LONG>(static_cast<std::uint32_t>(length)), &high, FILE_BEGIN);
    if ((low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) ||
        SizeOf(static_cast<DWORD>(high), low) != length) {
        return -1;
    }
    readState_ = kStreamOk;
    writeState_ = kStreamOk;
    return SetEndOfFile(handle_) ? 0 : -1;
}

const char* File::GetName(char*, std::size_t) {
    return path_ ? path_->c_str() : "";
}

// More than a label: with a path set, the file itself is moved.
int File::SetName(const char* name) {
    return Rename(name);
}

}  // namespace sorvan
