/*
 * Checks the file calls against the real file system, one behaviour per test. A test usually makes
 * a temporary directory, fills it with plain helpers or POSIX calls, runs the platform-style calls
 * on it, and compares the result, the last error and what is left on disk. The last error is a
 * single value that later calls may overwrite, so it is read straight after the call under test.
 * Handles that should be valid live in a scoped owner declared after the directory, so they close
 * before the directory object is destroyed.
 */
#include "platform/win32/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using win32::test::FileSystemKeepsUserAttributes;
using win32::test::ReadTextFile;
using win32::test::TemporaryDirectory;
using win32::test::WriteTextFile;

// Uses lstat, not stat, so a symbolic link counts as present even when its target is gone. Any
// lstat failure reads as absent, not just a missing name.
bool Exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Closes a handle when the scope ends.
class ScopedHandle {
public:
    // Takes over the handle, INVALID_HANDLE_VALUE included, so the result of a failing open can be
    // passed straight in and tested with IsValid.
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    // A copy would make two owners close the same handle, the second time after it had ended.
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() {
        // A refused open leaves nothing to close.
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    // Lends the handle. The caller must not close it, since the destructor still will.
    HANDLE Get() const { return handle_; }
    bool IsValid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Shares everything by default, so that a test about something else can open one file twice
// without a sharing violation. `flags` carries both attributes and FILE_FLAG_BACKUP_SEMANTICS. The
// returned handle has no owner: wrap it in a ScopedHandle, or compare it directly where the open
// is expected to fail.
HANDLE Open(const std::string& path, DWORD access, DWORD disposition,
            DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, DWORD flags = 0) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Runs each of the five dispositions once with the file missing and once with it present.
TEST(CreateFileTest, DispositionsCreateTruncateOrKeep) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        // Also checked for opens that succeed, because ERROR_ALREADY_EXISTS comes together with a
        // valid handle.
        DWORD error;
        const char* contentAfter;  // null: no file afterwards
    };
    // CREATE_ALWAYS and OPEN_ALWAYS on an existing file give the same handle validity and the same
    // error. Only the content tells them apart: "old" becomes "" with the first and stays "old"
    // with the second.
    const Case cases[] = {
        {CREATE_NEW, false, true, NO_ERROR, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, NO_ERROR, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, NO_ERROR, "old"},
        {OPEN_ALWAYS, false, true, NO_ERROR, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, NO_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        // A new directory for each case, so that a file created by one row cannot turn up as
        // existing in a later row marked missing.
        TemporaryDirectory directory;
        const std::string path = directory / "file";
        if (c.exists) {
            WriteTextFile(path, "old");
        }
        // A marker that no row expects. The rows with NO_ERROR thus prove that a successful open
        // sets the last error to 0 and does not just leave it alone.
        SetLastError(12345);
        ScopedHandle file(Open(path, GENERIC_READ | GENERIC_WRITE, c.disposition));
        EXPECT_EQ(file.IsValid(), c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.contentAfter == nullptr) {
            EXPECT_FALSE(Exists(path));
        } else {
            EXPECT_EQ(ReadTextFile(path), c.contentAfter);
        }
    }
}

TEST(CreateFileTest, MissingDirectoryOnTheWayIsPathNotFound) {
    TemporaryDirectory directory;
    // A regular file, used below in the place of a directory: "plain/file" must fail like a path
    // through a missing directory, not like a missing file.
    WriteTextFile(directory / "plain", "x");
    // Sets a missing last component (ERROR_FILE_NOT_FOUND) against a missing earlier one
    // (ERROR_PATH_NOT_FOUND). An empty path belongs to the second kind. Dispositions 0 and 6 are
    // the values just outside the valid range of 1 to 5.
    const struct {
        std::string path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {directory / "missing/file", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {directory / "missing/file", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {directory / "plain/file", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {directory / "absent", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {directory / "file", 0, ERROR_INVALID_PARAMETER},
        {directory / "file", 6, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Open(c.path, GENERIC_READ, c.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(CreateFileTest, DirectoriesNeedBackupSemantics) {
    TemporaryDirectory directory;
    EXPECT_EQ(Open(directory.Path(), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The same open as above, apart from the flag and a narrower share mode, now succeeds.
    ScopedHandle handle(
        Open(directory.Path(), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ, FILE_FLAG_BACKUP_SEMANTICS));
    ASSERT_TRUE(handle.IsValid());
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(GetFileInformationByHandle(handle.Get(), &information));
    EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // stat often gives a directory a size other than 0, so this shows that the size is not simply
    // passed through.
    EXPECT_EQ(information.nFileSizeLow, 0u);
}

TEST(FileIoTest, TransfersFollowTheFilePointer) {
    TemporaryDirectory directory;
    const std::string path = directory / "data";
    ScopedHandle file(Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(file.IsValid());
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.Get(), "hello", 5, &done, nullptr));
    EXPECT_EQ(done, 5u);
    // Past the end: the gap reads back as zero bytes.
    EXPECT_EQ(SetFilePointer(file.Get(), 3, nullptr, FILE_END), 8u);
    ASSERT_TRUE(WriteFile(file.Get(), "!", 1, &done, nullptr));
    // The length is given because the text holds zero bytes: built from the bare literal, the
    // string would stop after "hello". 5 bytes, a gap of 3 and the "!" make 9. The file is read by
    // its path while the handle is still open, so the writes must be visible without a close.
    EXPECT_EQ(ReadTextFile(path), std::string("hello\0\0\0!", 9));

    EXPECT_EQ(SetFilePointer(file.Get(), 1, nullptr, FILE_BEGIN), 1u);
    char buffer[16] = {};
    // Asks for 16 bytes from position 1 of a 9-byte file: 8 arrive and the pointer stops at 9.
    ASSERT_TRUE(ReadFile(file.Get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), std::string("ello\0\0\0!", 8));
    // At the end of the file a read succeeds with a count of 0. Callers must test the count, not
    // the return value, to notice the end.
    ASSERT_TRUE(ReadFile(file.Get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 0u);

    // From 9 back by 2 gives 7. The next move, from 7 back by 8, would land on -1 and is refused.
    EXPECT_EQ(SetFilePointer(file.Get(), -2, nullptr, FILE_CURRENT), 7u);
    EXPECT_EQ(SetFilePointer(file.Get(), -8, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(file.Get(), 0, nullptr, FILE_CURRENT), 7u) << "a refused move keeps the pointer";
    // 3 is the first value after FILE_END, so it names no origin.
    EXPECT_EQ(SetFilePointer(file.Get(), 0, nullptr, 3), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FileIoTest, SixtyFourBitPointerAndEndOfFile) {
    TemporaryDirectory directory;
    const std::string path = directory / "sparse";
    ScopedHandle file(Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(file.IsValid());
    // 5 GiB + 7: the high half is 1, the low half 1 GiB + 7.
    LONG high = 1;
    // `high` is both input and output: it brings in the upper half of the distance and receives
    // the upper half of the new position, here 1 both times.
    EXPECT_EQ(SetFilePointer(file.Get(), 0x40000007, &high, FILE_BEGIN), 0x40000007u);
    EXPECT_EQ(GetLastError(), NO_ERROR);
    EXPECT_EQ(high, 1);
    // A move by 0 is the way to ask for the current position. Without a place for the high half
    // the answer cannot be given in full, so the call fails.
    EXPECT_EQ(SetFilePointer(file.Get(), 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER)
        << "a position beyond 32 bits needs the high half";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Extends the empty file to the pointer. The size found below also proves that the refused
    // query left the pointer at 5 GiB + 7. Nothing is written, so a file system with sparse files
    // needs hardly any disk space for this.
    ASSERT_TRUE(SetEndOfFile(file.Get()));
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(GetFileInformationByHandle(file.Get(), &information));
    EXPECT_EQ(information.nFileSizeHigh, 1u);
    EXPECT_EQ(information.nFileSizeLow, 0x40000007u);

    // The opposite direction: the pointer goes back to 3 and the same call now cuts the file,
    // which must also clear the high half of the size.
    EXPECT_EQ(SetFilePointer(file.Get(), 3, nullptr, FILE_BEGIN), 3u);
    ASSERT_TRUE(SetEndOfFile(file.Get()));
    ASSERT_TRUE(GetFileInformationByHandle(file.Get(), &information));
    EXPECT_EQ(information.nFileSizeHigh, 0u);
    EXPECT_EQ(information.nFileSizeLow, 3u);
}

TEST(FileIoTest, HandlesOnlyDoWhatTheirAccessGrants) {
    TemporaryDirectory directory;
    const std::string path = directory / "file";
    WriteTextFile(path, "abc");
    char buffer[4];
    // Starts at a value that cannot be a real count here, so the 0 expected below shows that a
    // refused write still sets the count.
    DWORD done = 99;
    {
        ScopedHandle reader(Open(path, GENERIC_READ, OPEN_EXISTING));
        EXPECT_FALSE(WriteFile(reader.Get(), "x", 1, &done, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(done, 0u);
        // Changing the length counts as writing, although no data is passed.
        EXPECT_FALSE(SetEndOfFile(reader.Get()));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    {
        ScopedHandle writer(Open(path, GENERIC_WRITE, OPEN_EXISTING));
        EXPECT_FALSE(ReadFile(writer.Get(), buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    {
        // CREATE_ALWAYS cuts the file also for a handle that only reads.
        ScopedHandle reader(Open(path, GENERIC_READ, CREATE_ALWAYS));
        ASSERT_TRUE(reader.IsValid());
        EXPECT_EQ(ReadTextFile(path), "");
    }
    // A handle that names nothing gives ERROR_INVALID_HANDLE, as distinct from a valid handle
    // without the needed access.
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileIoTest, FullDiskIsReported) {
    // On Linux, writes to this device fail with the error of a full disk, so the case can be
    // tested without filling one.
    ScopedHandle full(Open("/dev/full", GENERIC_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(full.IsValid()) << "this test writes to /dev/full";
    DWORD done = 99;
    EXPECT_FALSE(WriteFile(full.Get(), "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(done, 0u);
}

TEST(ShareModeTest, OpensConflictByAccessAndShareMode) {
    constexpr DWORD kRead = GENERIC_READ;
    constexpr DWORD kWrite = GENERIC_WRITE;
    constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The first open always has to succeed; the second is the one judged. The check runs both
    // ways: the access of each must be allowed by the share mode of the other.
    struct Case {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    };
    // In the last row both handles write and both share writing alone, so each allows the other.
    // In the fifth the first handle shares nothing, so even a reader that shares everything is
    // refused.
    const Case cases[] = {
        {kRead, FILE_SHARE_READ, kRead, FILE_SHARE_READ, true},
        {kRead, FILE_SHARE_READ, kWrite, kAll, false},  // the first does not share writing
        {kRead, kAll, kRead, FILE_SHARE_READ, true},
        {kWrite, kAll, kRead, FILE_SHARE_READ, false},  // the second does not share writing
        {kRead | kWrite, 0, kRead, kAll, false},
        {0, 0, kRead | kWrite, kAll, true},  // no data access: nothing to share
        {kWrite, FILE_SHARE_WRITE, kWrite, FILE_SHARE_WRITE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                        << c.secondAccess << "/" << c.secondShare);
        TemporaryDirectory directory;
        const std::string path = directory / "shared";
        WriteTextFile(path, "kept");
        ScopedHandle first(Open(path, c.firstAccess, OPEN_EXISTING, c.firstShare));
        ASSERT_TRUE(first.IsValid());
        // A truncating open that is refused must not have cut the file.
        ScopedHandle second(Open(path, c.secondAccess,
                                 c.secondAccess & kWrite ? TRUNCATE_EXISTING : OPEN_EXISTING, c.secondShare));
        EXPECT_EQ(second.IsValid(), c.secondOpens);
        if (!c.secondOpens) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            // In the fifth row the first handle shares nothing at this moment and the text is
            // still expected, so ReadTextFile must stay outside the share check. The second row is
            // the one where a truncating open is refused.
            EXPECT_EQ(ReadTextFile(path), "kept");
        }
    }
}

TEST(ShareModeTest, DeleteAndMoveNeedEveryHandleToShareDelete) {
    TemporaryDirectory directory;
    const std::string path = directory / "file";
    const std::string other = directory / "other";
    WriteTextFile(path, "a");
    WriteTextFile(other, "b");
    {
        // Shares reading and writing but not deleting, which is what blocks all three calls below.
        ScopedHandle held(Open(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE));
        EXPECT_FALSE(DeleteFileA(path.c_str()));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(MoveFileExA(path.c_str(), (directory / "moved").c_str(), 0));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        // Here the held file is the target, not the source: replacing it would delete it, so its
        // handles count too.
        EXPECT_FALSE(MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(ReadTextFile(path), "a");
    }
    // The default share mode includes FILE_SHARE_DELETE, so this open handle does not stop the
    // replacing move.
    ScopedHandle shared(Open(path, GENERIC_READ, OPEN_EXISTING));
    // Afterwards the path names the file that used to be `other`, while the handle still refers to
    // the replaced one. The delete that follows therefore acts on a file this handle does not
    // hold.
    EXPECT_TRUE(MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_FALSE(Exists(path));
}

TEST(AttributesTest, ReadOnlyHiddenAndDirectory) {
    TemporaryDirectory directory;
    WriteTextFile(directory / "plain", "12345");
    WriteTextFile(directory / ".hidden", "");
    ::mkdir((directory / "sub").c_str(), 0755);
    ::symlink("plain", (directory / "link").c_str());
    ::symlink("nowhere", (directory / "dangling").c_str());
    // Whole attribute values are compared, so a stray extra bit fails too. The link to "plain"
    // shows FILE_ATTRIBUTE_REPARSE_POINT alone, because FILE_ATTRIBUTE_NORMAL is given only when
    // nothing else applies. "sub/" shows that a trailing separator is accepted.
    const struct {
        const char* name;
        DWORD attributes;
    } cases[] = {
        {"plain", FILE_ATTRIBUTE_NORMAL},       {".hidden", FILE_ATTRIBUTE_HIDDEN},
        {"sub", FILE_ATTRIBUTE_DIRECTORY},      {"sub/", FILE_ATTRIBUTE_DIRECTORY},
        {"link", FILE_ATTRIBUTE_REPARSE_POINT}, {"dangling", FILE_ATTRIBUTE_REPARSE_POINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileAttributesA((directory / c.name).c_str()), c.attributes);
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA((directory / "plain").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(GetFileAttributesA((directory / "absent").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesA((directory / "absent/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The read-only attribute refuses writers, deletes and replacing moves for everybody, root included,
// so this holds where the tests run as root.
TEST(AttributesTest, ReadOnlyFileRefusesChangesForEverybody) {
    TemporaryDirectory directory;
    const std::string path = directory / "locked";
    const std::string other = directory / "other";
    WriteTextFile(path, "keep");
    WriteTextFile(other, "new");
    // The archive bit is passed along on purpose: the call accepts it, yet only the read-only bit
    // comes back.
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesA(path.c_str()), FILE_ATTRIBUTE_READONLY);

    // CREATE_NEW is left out because it refuses an existing file for its own reason, with
    // ERROR_FILE_EXISTS.
    for (const DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        SCOPED_TRACE(disposition);
        EXPECT_EQ(Open(path, GENERIC_WRITE, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadTextFile(path), "keep");
    // Stays open to the end of the test. It shares deletion, so it does not get in the way of the
    // replacing move below.
    ScopedHandle reader(Open(path, GENERIC_READ, OPEN_EXISTING));
    EXPECT_TRUE(reader.IsValid());

    // FILE_ATTRIBUTE_NORMAL lacks the read-only bit, so setting it makes the file writable again.
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadTextFile(path), "new");
}

TEST(AttributesTest, NewReadOnlyFileIsWritableThroughItsCreatingHandle) {
    TemporaryDirectory directory;
    const std::string path = directory / "made";
    // The attribute applies to later opens. The creating handle was granted its write access at
    // the open and keeps it, so a program can fill a file that it creates read-only.
    ScopedHandle file(Open(path, GENERIC_WRITE, CREATE_NEW, 0, FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(file.IsValid());
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file.Get(), "x", 1, &done, nullptr));
    EXPECT_EQ(GetFileAttributesA(path.c_str()), FILE_ATTRIBUTE_READONLY);
}

// Joins the two halves into one count of 100 ns units. The high half is widened before the shift,
// since shifting a 32-bit value by 32 is undefined. High 1 and low 2 give 4294967298.
ULONGLONG Ticks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The reverse of Ticks: the first cast keeps the low 32 bits, the shift brings down the high ones.
// The low half comes first in FILETIME.
FILETIME FileTime(ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(FileTimeTest, TimesRoundTripAndZeroMeansNoChange) {
    TemporaryDirectory directory;
    const std::string path = directory / "timed";
    ScopedHandle file(Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(file.IsValid());
    // 2001-09-09 01:46:40 UTC and 1969-12-31 23:59:59.5 UTC (before the POSIX epoch), in ticks.
    const ULONGLONG written = 116444736000000000ULL + 1000000000ULL * 10000000ULL + 1234567;
    // Half a second before the epoch. As a POSIX time this is second -1 plus 500000000 ns; a
    // conversion rounding toward zero would produce negative nanoseconds, which a timespec does
    // not allow.
    const ULONGLONG accessed = 116444736000000000ULL - 5000000;
    const FILETIME writeTime = FileTime(written);
    const FILETIME accessTime = FileTime(accessed);
    // The creation time is left out, so the test also works where the file system has no extended
    // attributes.
    ASSERT_TRUE(SetFileTime(file.Get(), nullptr, &accessTime, &writeTime));
    FILETIME creation, access, write;
    ASSERT_TRUE(GetFileTime(file.Get(), &creation, &access, &write));
    EXPECT_EQ(Ticks(write), written);
    EXPECT_EQ(Ticks(access), accessed);

    const FILETIME zero{0, 0};
    // The zero creation time must be skipped as well, not stored. The read below passes null for
    // it, which leaves that output out.
    ASSERT_TRUE(SetFileTime(file.Get(), &zero, &zero, &zero));
    ASSERT_TRUE(GetFileTime(file.Get(), nullptr, &access, &write));
    EXPECT_EQ(Ticks(write), written);
    EXPECT_EQ(Ticks(access), accessed);

    ScopedHandle reader(Open(path, GENERIC_READ, OPEN_EXISTING));
    EXPECT_FALSE(SetFileTime(reader.Get(), nullptr, nullptr, &writeTime));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FileTimeTest, CreationTimeIsKeptAcrossReopenRenameAndTruncation) {
    TemporaryDirectory directory;
    const std::string path = directory / "born";
    ScopedHandle file(Open(path, GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(file.IsValid());
    // Without user extended attributes SetFileTime could not store a creation time and the
    // assertion below would fail, so the test is skipped. GTEST_SKIP returns from the test at
    // once.
    if (!FileSystemKeepsUserAttributes(path)) {
        GTEST_SKIP() << "the file system of " << directory.Path() << " keeps no user extended attributes";
    }
    // One day and 42 ticks after the POSIX epoch, 116445600000000042. A file made now has neither
    // a birth time nor a last-write time like it, so a match can come only from the stored value.
    const ULONGLONG born = 116444736000000000ULL + 86400ULL * 10000000ULL + 42;
    const FILETIME creation = FileTime(born);
    ASSERT_TRUE(SetFileTime(file.Get(), &creation, nullptr, nullptr));
    const std::string renamed = directory / "renamed";
    ASSERT_TRUE(MoveFileExA(path.c_str(), renamed.c_str(), 0));
    // The file exists, so this open cuts it. The time survives only if the file itself is kept:
    // deleting and recreating it would lose the extended attribute.
    ScopedHandle again(Open(renamed, GENERIC_WRITE, CREATE_ALWAYS));
    ASSERT_TRUE(again.IsValid());
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(renamed.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(Ticks(data.ftCreationTime), born);
}

TEST(MoveFileTest, ReplacesOnlyWhenAskedAndOpenHandlesFollow) {
    TemporaryDirectory directory;
    const std::string source = directory / "source";
    const std::string target = directory / "target";
    WriteTextFile(source, "fresh");
    WriteTextFile(target, "stale");
    // Opened under the old name before either move, to show below that the handle belongs to the
    // file and not to its path.
    ScopedHandle reader(Open(source, GENERIC_READ, OPEN_EXISTING));
    EXPECT_FALSE(MoveFileExA(source.c_str(), target.c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadTextFile(target), "stale");
    ASSERT_TRUE(MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(Exists(source));
    EXPECT_EQ(ReadTextFile(target), "fresh");
    char buffer[8];
    DWORD done = 0;
    // The name `source` is gone by now, but the handle still reads the moved file from its start.
    ASSERT_TRUE(ReadFile(reader.Get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "fresh");

    ::mkdir((directory / "a").c_str(), 0755);
    ::mkdir((directory / "b").c_str(), 0755);
    // POSIX rename would replace an empty directory with another one, so this refusal needs a
    // check of its own.
    EXPECT_FALSE(
        MoveFileExA((directory / "a").c_str(), (directory / "b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(MoveFileExA((directory / "a").c_str(), (directory / "c").c_str(), 0));
    // A missing source gives ERROR_FILE_NOT_FOUND, while a missing directory on the way to the
    // target gives ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(MoveFileExA((directory / "absent").c_str(), (directory / "d").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileExA(target.c_str(), (directory / "missing/d").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(DirectoryTest, CreateRemoveAndDelete) {
    TemporaryDirectory directory;
    const std::string sub = directory / "sub";
    ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA((directory / "missing/deeper").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WriteTextFile(sub + "/file", "x");
    EXPECT_FALSE(RemoveDirectoryA(sub.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // Each of the two removal calls refuses the other's kind, with a different code:
    // ERROR_DIRECTORY for a file here, ERROR_ACCESS_DENIED for a directory given to DeleteFileA
    // below.
    EXPECT_FALSE(RemoveDirectoryA((sub + "/file").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(DeleteFileA(sub.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteFileA((sub + "/file").c_str()));
    EXPECT_TRUE(RemoveDirectoryA(sub.c_str()));
    EXPECT_FALSE(RemoveDirectoryA(sub.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Runs one search from start to end and returns the names in the order delivered. `firstError`
// must not be null; it receives the last error as FindFirstFileA left it, before the later calls
// can change it.
std::vector<std::string> FindAll(const std::string& pattern, DWORD* firstError) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern.c_str(), &data);
    *firstError = GetLastError();
    // No match and a missing directory both end here, with no search to close; the caller tells
    // them apart by `firstError`.
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    // FindFirstFileA has already filled in the first entry, so it is recorded before the next one
    // is asked for.
    do {
        names.emplace_back(data.cFileName);
    } while (FindNextFileA(search, &data));
    // Tells a normal end of the search from a failure halfway, and must come before FindClose can
    // touch the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    return names;
}

TEST(FindFileTest, MasksMatchWithoutCaseInSortedOrder) {
    TemporaryDirectory directory;
    // Created out of order and in mixed case, so that the sorted results cannot come from the
    // order of creation.
    for (const char* name : {"b.txt", "A.TXT", "c.log", "readme", "a1.txt", ".profile"}) {
        WriteTextFile(directory / name, "");
    }
    using Names = std::vector<std::string>;
    // "A.TXT" comes before "a1.txt" because, without case, they first differ at '.' against '1',
    // and '.' is the smaller byte. "?.txt" leaves out "a1.txt", since '?' takes exactly one
    // character. "*e" finds ".profile", so a leading dot gets no special treatment as it would in
    // a shell.
    const struct {
        const char* mask;
        Names names;
    } cases[] = {
        {"*", {".", "..", ".profile", "A.TXT", "a1.txt", "b.txt", "c.log", "readme"}},
        {"*.*", {".", "..", ".profile", "A.TXT", "a1.txt", "b.txt", "c.log", "readme"}},
        {"*.txt", {"A.TXT", "a1.txt", "b.txt"}},
        {"?.txt", {"A.TXT", "b.txt"}},
        {"a*", {"A.TXT", "a1.txt"}},
        {"README", {"readme"}},
        {"readme.*", {"readme"}},
        {"*e", {".profile", "readme"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        DWORD error = 0;
        EXPECT_EQ(FindAll(directory / c.mask, &error), c.names);
        EXPECT_EQ(error, NO_ERROR);
    }
    DWORD error = 0;
    EXPECT_TRUE(FindAll(directory / "*.doc", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(FindAll(directory / "missing/*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST(FindFileTest, EntriesCarryAttributesAndSizes) {
    TemporaryDirectory directory;
    WriteTextFile(directory / "data", "123456");
    WriteTextFile(directory / ".secret", "");
    WriteTextFile(directory / "fixed", "");
    ::mkdir((directory / "sub").c_str(), 0755);
    ASSERT_TRUE(SetFileAttributesA((directory / "fixed").c_str(), FILE_ATTRIBUTE_READONLY));
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA((directory / "*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Names and attributes are collected in order and compared as a whole, so a missing, extra or
    // misplaced entry fails as well.
    std::vector<std::pair<std::string, DWORD>> seen;
    do {
        seen.emplace_back(data.cFileName, data.dwFileAttributes);
        if (std::string(data.cFileName) == "data") {
            EXPECT_EQ(data.nFileSizeLow, 6u);
            EXPECT_EQ(data.nFileSizeHigh, 0u);
        }
        EXPECT_STREQ(data.cAlternateFileName, "");
    } while (FindNextFileA(search, &data));
    FindClose(search);
    const std::vector<std::pair<std::string, DWORD>> expected = {
        {".", FILE_ATTRIBUTE_DIRECTORY},    {"..", FILE_ATTRIBUTE_DIRECTORY},
        {".secret", FILE_ATTRIBUTE_HIDDEN}, {"data", FILE_ATTRIBUTE_NORMAL},
        {"fixed", FILE_ATTRIBUTE_READONLY}, {"sub", FILE_ATTRIBUTE_DIRECTORY},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ShellDeleteTest, DeletesTreesWithoutFollowingLinks) {
    TemporaryDirectory directory;
    // Lies apart from the deleted tree and is reached from it only through the link "escape".
    // Following that link would destroy "precious".
    TemporaryDirectory outside;
    WriteTextFile(outside / "precious", "keep");
    const std::string tree = directory / "tree";
    ::mkdir(tree.c_str(), 0755);
    ::mkdir((tree + "/deep").c_str(), 0755);
    WriteTextFile(tree + "/deep/locked", "x");
    // DeleteFileA would refuse this file; the shell operation must remove it all the same.
    ASSERT_TRUE(SetFileAttributesA((tree + "/deep/locked").c_str(), FILE_ATTRIBUTE_READONLY));
    ::symlink(outside.Path().c_str(), (tree + "/escape").c_str());
    WriteTextFile(directory / "single", "x");

    // Each explicit zero ends one path, and the terminator that c_str() supplies is the extra zero
    // that ends the list. The string must outlive the operation, because pFrom points into it.
    const std::string from = tree + '\0' + (directory / "single") + '\0';
    SHFILEOPSTRUCTA operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    EXPECT_EQ(SHFileOperationA(&operation), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_FALSE(Exists(directory / "single"));
    EXPECT_EQ(ReadTextFile(outside / "precious"), "keep");

    // The same list again: its first path is already gone, and that code is both returned and left
    // as the last error.
    EXPECT_EQ(SHFileOperationA(&operation), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    operation.wFunc = FO_COPY;
    EXPECT_EQ(SHFileOperationA(&operation), static_cast<int>(ERROR_NOT_SUPPORTED));
}

}  // namespace
