// The foundation's stream over a file of the local file system: it carries the file's path,
// opens and closes the handle, reads, writes, seeks, truncates, renames (through its name) and
// reports the file's attributes, size and times.
//
// States: a failed read or write sets its state to kStreamError, a transfer of 0 bytes to
// kStreamEnd, and the state stays until the next Seek, Truncate or successful Open; a transfer
// that moves bytes leaves the state as it was. The handle is always opened sharing reading,
// writing and deleting, so several File objects may work on one file, and a file may be renamed
// or replaced while open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/stream/stream.h"
#include "platform/win32/file.h"
#include "platform/win32/types.h"

namespace sorvan {

// What File::Stat reports. The times are whole seconds since 1970-01-01 00:00 UTC (the remainder
// of a second dropped, towards zero).
struct FileStat {
    // The platform's attributes: FILE_ATTRIBUTE_DIRECTORY, _HIDDEN, _READONLY, ...
    std::uint32_t attributes;
    std::int64_t size;
    std::int64_t accessed;
    std::int64_t modified;
    std::int64_t created;
    // Always 0.
    std::int64_t reserved;
};

class DirectoryLister;

class File : public Stream {
public:
    // Keeps a copy of `path` (null: no path); nothing is opened.
    explicit File(const char* path);
    // As above, then Open(access, disposition). A null path throws hexcept(ERROR_BAD_ARGUMENTS). A
    // failed open leaves both states kStreamError, with the cause in the last error.
    File(const char* path, DWORD access, DWORD disposition);
    // Closes the handle.
    ~File() override;

    static ClassIdentifier ClassId() { return ClassIdOf<File>(); }
    void* CastTo(ClassIdentifier id) override;

    // Closes a handle still open, then opens the path with `access` (GENERIC_READ, GENERIC_WRITE)
    // and `disposition` (CREATE_NEW ... TRUNCATE_EXISTING). A file that CREATE_ALWAYS or
    // OPEN_ALWAYS creates gets its last-write time as creation time. 0 (both states back to
    // kStreamOk), or -1 with the system's error.
    int Open(DWORD access, DWORD disposition);
    // Open with OPEN_ALWAYS.
    int OpenAlways(DWORD access);
    // Closes the handle, with `flush` after forcing the written data to the disk (a failure there
    // sets the write state to kStreamError). 0, or -1 when the flush or the close failed; 0 at
    // once without an open handle.
    [[nodiscard]] int Close(bool flush);
    bool IsOpen() const;

    // The file's attributes, size and times: from the open handle, else from the path. Null with
    // the system's error (ERROR_BAD_ARGUMENTS without a path). The record lives in the object
    // and is refilled by each call.
    const FileStat* Stat();

    // Moves the file to `newPath`, replacing a file there, and keeps the new path; an open handle
    // stays open. Without a path of its own, only takes the new one. -1 with the system's error
    // when the move fails, and nothing changes. A null `newPath` closes the handle and forgets the
    // path. 0 otherwise.
    [[nodiscard]] int Rename(const char* newPath);

    // The path, or null without one.
    const char* Path() const;

    void SetReadState(StreamState state) { readState_ = state; }
    void SetWriteState(StreamState state) { writeState_ = state; }

    // Stream face.
    // One system read of up to `count` bytes; 0 (and kStreamEnd) at the end of the file. A count of
    // 0 or less asks for nothing: 0, and the state stays.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // One system write. A count of 0 or less writes nothing: 0, and the state stays. A full disk is
    // also counted and logged (the first time, then every hundredth time in the process).
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Nothing is buffered here: 0, or -1 with ERROR_BAD_ARGUMENTS when no file is open.
    [[nodiscard]] int Flush() override;
    // Resets both states, then moves the file pointer (past the end is allowed). The new position,
    // or -1 (ERROR_NEGATIVE_SEEK before the start, ERROR_INVALID_PARAMETER for another whence).
    [[nodiscard]] std::int64_t Seek(std::int64_t offset, int whence) override;
    // Stat's size, or -1. Works on a closed file through its path.
    std::int64_t Size() override;
    // Cuts or extends (with zero bytes) the file to `length` and leaves the file pointer there;
    // resets both states. 0 or -1.
    [[nodiscard]] int Truncate(std::int64_t length) override;
    StreamState ReadState() override { return readState_; }
    StreamState WriteState() override { return writeState_; }
    // The path, or "" without one.
    const char* GetName(char* buffer, std::size_t length) override;
    // Rename.
    int SetName(const char* name) override;

private:
    friend class DirectoryLister;

    // Takes `path` as the path, moving nothing: for the entries a directory listing hands out.
    void AssignPath(std::string_view path);
    int CloseHandleOnly();

    std::optional<std::string> path_;
    FileStat stat_{};
    StreamState readState_ = kStreamOk;
    StreamState writeState_ = kStreamOk;
    HANDLE handle_;
};

}  // namespace sorvan
