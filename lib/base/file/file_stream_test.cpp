/*
 * Runs File against real files, mostly in a temporary directory that each test makes for itself.
 * The tests drive opening, transfers, seeking, truncation, renaming and Stat through File, then
 * check the outcome by another route: the text helpers, the platform calls or, in the random test,
 * a string model. Where an error code matters, GetLastError is read straight after the failing
 * call, since a later system call may overwrite it. State checks depend on order too, because
 * Seek, Truncate and a successful Open reset the states a test is looking at.
 */
#include "lib/base/file/file_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "lib/base/core/hexcept.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/sync.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::BytePattern;
using win32::test::FileSystemKeepsUserAttributes;
using win32::test::ReadTextFile;
using win32::test::TemporaryDirectory;
using win32::test::WriteTextFile;

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Asks for the attributes, so a directory counts as existing too, and a query that fails for any
// reason counts as absent.
bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(FileOpenTest, FailedOpenLeavesBothStatesInError) {
    TemporaryDirectory directory;
    // The path string is a temporary that dies at the end of this statement. The Open further down
    // works because File keeps its own copy.
    File file((directory / "missing").c_str(), GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.ReadState(), kStreamError);
    EXPECT_EQ(file.WriteState(), kStreamError);
    char buffer[4];
    // The object outlives its failed open, but without a handle both transfers return -1 instead
    // of touching the file system.
    EXPECT_EQ(file.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(file.Write("x", 1), -1);

    // A later open that works starts afresh.
    WriteTextFile(directory / "missing", "now");
    ASSERT_EQ(file.Open(GENERIC_READ, OPEN_EXISTING), 0);
    EXPECT_EQ(file.ReadState(), kStreamOk);
    EXPECT_EQ(file.WriteState(), kStreamOk);
    EXPECT_EQ(testing::ReadString(file, 10), "now");
}

TEST(FileOpenTest, NullPathIsRefusedWhenAnOpenIsAsked) {
    try {
        // The exception leaves the constructor, so no File exists afterwards. Reaching the next
        // line means that the null path was accepted.
        File file(nullptr, GENERIC_READ, OPEN_EXISTING);
        FAIL() << "no exception";
    } catch (const hexcept& error) {
        EXPECT_EQ(error.code, static_cast<std::int32_t>(ERROR_BAD_ARGUMENTS));
    }
    // Without an open request a null path is legal. Asking later is reported by -1 and the last
    // error, not by an exception as in the three-argument constructor.
    File pathless(nullptr);
    EXPECT_EQ(pathless.Path(), nullptr);
    // The name comes back as a pointer, so no buffer is needed and a null one of length 0 will do.
    EXPECT_STREQ(pathless.GetName(nullptr, 0), "");
    EXPECT_EQ(pathless.Open(GENERIC_READ, OPEN_EXISTING), -1);
    EXPECT_EQ(pathless.Stat(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(FileOpenTest, DispositionsAndWhatTheOpenReports) {
    struct Case {
        DWORD disposition;
        bool exists;
        int result;
        DWORD error;
        const char* contentAfter;  // null: no file
    };
    // Each disposition is tried on a missing and on an existing file. Success does not imply
    // NO_ERROR: CREATE_ALWAYS and OPEN_ALWAYS return 0 but report ERROR_ALREADY_EXISTS when the
    // file was there, which is how a caller tells opened from created. The content separates those
    // two: "old" survives OPEN_ALWAYS and is emptied by CREATE_ALWAYS.
    const Case cases[] = {
        {CREATE_NEW, false, 0, NO_ERROR, ""},
        {CREATE_NEW, true, -1, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, 0, NO_ERROR, ""},
        {CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, -1, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, 0, NO_ERROR, "old"},
        {OPEN_ALWAYS, false, 0, NO_ERROR, ""},
        {OPEN_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, -1, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, 0, NO_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        // A fresh directory for each row keeps a file created by one disposition from turning the
        // next row's missing file into an existing one.
        TemporaryDirectory directory;
        const std::string path = directory / "file";
        if (c.exists) {
            WriteTextFile(path, "old");
        }
        File file(path.c_str());
        EXPECT_EQ(file.Open(kReadWrite, c.disposition), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(file.IsOpen(), c.result == 0);
        if (c.contentAfter == nullptr) {
            EXPECT_FALSE(Exists(path));
        } else {
            // The file is read while File still holds it open for writing, which works only
            // because File shares its handle.
            EXPECT_EQ(ReadTextFile(path), c.contentAfter);
        }
    }
}

TEST(FileOpenTest, NewFilesAreBornWhenFirstWrittenAndOldOnesKeepTheirBirth) {
    TemporaryDirectory directory;
    const std::string path = directory / "born";
    {
        File file(path.c_str(), kReadWrite, CREATE_ALWAYS);
        const FileStat* stat = file.Stat();
        ASSERT_NE(stat, nullptr);
        // Equality holds because an open that creates the file copies its last-write time into the
        // creation time.
        EXPECT_EQ(stat->created, stat->modified);
        EXPECT_EQ(stat->reserved, 0);
    }
    // The probe needs an existing file, so it comes after the first block. Where creation times
    // cannot be stored, the birth set below would be lost and the remaining checks would mean
    // nothing.
    if (!FileSystemKeepsUserAttributes(path)) {
        GTEST_SKIP() << "the file system of " << directory.Path() << " keeps no creation times";
    }
    // An old birth, set through the platform; opening the file again must leave it.
    constexpr std::int64_t kBorn = 1000000000;  // 2001-09-09 01:46:40 UTC
    {
        HANDLE handle =
            CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // FILETIME counts 100-nanosecond ticks from 1601, and 116444736000000000 is the tick count
        // at 1970. With kBorn at 1000000000 seconds the sum is 126444736000000000.
        const std::uint64_t ticks = 116444736000000000ULL + kBorn * 10000000ULL;
        const FILETIME creation{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        // The null pointers leave the access and write times alone, so only the birth moves.
        ASSERT_TRUE(SetFileTime(handle, &creation, nullptr, nullptr));
        // This handle shares reading only, so it must be closed before the loop asks for write
        // access to the same file.
        CloseHandle(handle);
    }
    // Both dispositions may create a file, but here they find one, so neither may stamp a new
    // birth. CREATE_ALWAYS empties the file and still keeps its creation time.
    for (const DWORD disposition : {OPEN_ALWAYS, CREATE_ALWAYS}) {
        SCOPED_TRACE(disposition);
        File file(path.c_str(), kReadWrite, disposition);
        ASSERT_TRUE(file.IsOpen());
        EXPECT_EQ(file.Stat()->created, kBorn);
    }
    // A new file of the same name is born anew.
    ASSERT_TRUE(DeleteFileA(path.c_str()));
    File file(path.c_str(), kReadWrite, OPEN_ALWAYS);
    EXPECT_NE(file.Stat()->created, kBorn);
    EXPECT_EQ(file.Stat()->created, file.Stat()->modified);
}

TEST(FileStreamTest, SeeksPastTheEndAndTruncates) {
    TemporaryDirectory directory;
    const std::string path = directory / "data";
    File file(path.c_str(), kReadWrite, CREATE_NEW);
    ASSERT_EQ(file.Write("hello", 5), 5);
    // Five bytes plus 3 gives position 8, beyond the last byte.
    EXPECT_EQ(file.Seek(3, kSeekEnd), 8);
    EXPECT_EQ(file.Size(), 5) << "seeking alone does not grow the file";
    // The byte lands at offset 8. Offsets 5 to 7 were never written and read as zero, so the size
    // becomes 9.
    ASSERT_EQ(file.Write("!", 1), 1);
    EXPECT_EQ(file.Size(), 9);
    // The explicit length is needed because the text contains zero bytes; without it the string
    // would end after "hello".
    EXPECT_EQ(ReadTextFile(path), std::string("hello\0\0\0!", 9));

    // The write left the pointer at 9, and 9 - 4 is 5, the first byte of the gap.
    EXPECT_EQ(file.Seek(-4, kSeekCurrent), 5);
    EXPECT_EQ(testing::ReadString(file, 100), std::string("\0\0\0!", 4));
    // A null buffer is fine here because a count of 0 returns before any transfer. The read before
    // it was short but moved 4 bytes, so it did not set kStreamEnd either.
    EXPECT_EQ(file.Read(nullptr, 0), 0);
    EXPECT_EQ(file.ReadState(), kStreamOk) << "asking for nothing is no end";
    char buffer[8];
    EXPECT_EQ(file.Read(buffer, -5), 0);
    // The pointer is at 9, the size of the file. This is the first read that asks for bytes and
    // gets none, and that alone turns the state to kStreamEnd.
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(file.ReadState(), kStreamEnd);

    // Cutting leaves the pointer at the new end; extending fills with zero bytes.
    ASSERT_EQ(file.Truncate(2), 0);
    // Checked before the next line, because Seek resets the states as well and would hide a
    // Truncate that did not.
    EXPECT_EQ(file.ReadState(), kStreamOk);
    // A move by 0 from the current position is the way to ask where the pointer stands.
    EXPECT_EQ(file.Seek(0, kSeekCurrent), 2);
    EXPECT_EQ(ReadTextFile(path), "he");
    ASSERT_EQ(file.Truncate(6), 0);
    EXPECT_EQ(ReadTextFile(path), std::string("he\0\0\0\0", 6));

    EXPECT_EQ(file.Seek(-1, kSeekBegin), -1);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(file.Seek(0, 3), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A negative length fails with the same error as a seek before the start.
    EXPECT_EQ(file.Truncate(-1), -1);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // Beyond 32 bits: the file pointer takes the whole offset.
    constexpr std::int64_t kFar = (5LL << 30) + 7;
    // The offset is 5368709127. Cut to 32 bits it would become 1073741831, so a lost high half
    // shows in the returned position.
    EXPECT_EQ(file.Seek(kFar, kSeekBegin), kFar);
    ASSERT_EQ(file.Truncate(kFar + 1), 0);
    EXPECT_EQ(file.Size(), kFar + 1);
}

TEST(FileStreamTest, FailuresStickUntilTheNextSeek) {
    TemporaryDirectory directory;
    const std::string path = directory / "file";
    WriteTextFile(path, "content");
    File reader(path.c_str(), GENERIC_READ, OPEN_EXISTING);
    // The handle was opened for reading only, so the system refuses the write.
    EXPECT_EQ(reader.Write("x", 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reader.WriteState(), kStreamError);
    // The two states are independent: reading still works after the failed write, and its success
    // does not clear the write error.
    EXPECT_EQ(testing::ReadString(reader, 3), "con");
    EXPECT_EQ(reader.WriteState(), kStreamError);
    EXPECT_EQ(reader.Seek(0, kSeekBegin), 0);
    EXPECT_EQ(reader.WriteState(), kStreamOk);

    EXPECT_EQ(testing::ReadString(reader, 100), "content");
    EXPECT_EQ(testing::ReadString(reader, 1), "");
    EXPECT_EQ(reader.ReadState(), kStreamEnd);
    // The new text begins with the 7 bytes already read. The reader's pointer stays at 7, so the
    // next read returns the 9 bytes after it: kStreamEnd does not block reading, it is only
    // remembered.
    WriteTextFile(path, "content and more");
    EXPECT_EQ(testing::ReadString(reader, 100), " and more");
    EXPECT_EQ(reader.ReadState(), kStreamEnd) << "the end stays until a seek";
}

// Random writes, seeks, truncations and reads against a string holding what the file must hold.
TEST(FileStreamTest, RandomOperationsMatchAModel) {
    // A fixed seed makes the generator give the same numbers on each run, so a failure at some
    // step can be repeated.
    constexpr unsigned kSeed = 20240611;
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
    std::mt19937 random(kSeed);
    TemporaryDirectory directory;
    const std::string path = directory / "model";
    File file(path.c_str(), kReadWrite, CREATE_NEW);
    std::string model;
    std::int64_t position = 0;
    for (int step = 0; step < 2000; ++step) {
        SCOPED_TRACE(step);
        switch (random() % 4) {
            case 0: {
                const std::string bytes = BytePattern(random() % 300, step);
                ASSERT_EQ(file.Write(bytes.data(), static_cast<std::int32_t>(bytes.size())),
                          static_cast<std::int32_t>(bytes.size()));
                // A write that starts beyond the end leaves a gap of zero bytes. The model has to
                // grow first, since replace throws when its position is past the end: with size 10
                // and position 14, four zeros are added.
                if (model.size() < static_cast<std::size_t>(position)) {
                    model.resize(static_cast<std::size_t>(position), '\0');
                }
                // The replaced count is clipped at the end of the string, so one call both
                // overwrites and appends. With size 10, position 8 and 5 bytes, two are replaced
                // and the model ends at 13.
                model.replace(static_cast<std::size_t>(position), bytes.size(), bytes);
                position += static_cast<std::int64_t>(bytes.size());
                break;
            }
            case 1: {
                // Targets run from 0 to 199 bytes past the end, so later reads and writes also
                // start beyond it. The added 200 keeps the divisor above zero for an empty model.
                const auto target = static_cast<std::int64_t>(random() % (model.size() + 200));
                ASSERT_EQ(file.Seek(target, kSeekBegin), target);
                position = target;
                break;
            }
            case 2: {
                // Lengths run up to 99 past the current size, so this both cuts and extends.
                const auto length = static_cast<std::int64_t>(random() % (model.size() + 100));
                ASSERT_EQ(file.Truncate(length), 0);
                model.resize(static_cast<std::size_t>(length), '\0');
                // Truncate moves the file pointer to the new length, and the model's position must
                // follow.
                position = length;
                break;
            }
            default: {
                const auto count = static_cast<std::int32_t>(random() % 400);
                const std::string got = testing::ReadString(file, count);
                // The file pointer may lie beyond the end, where substr would throw. Clipped to
                // the size, the start yields an empty string, just as the file yields no bytes.
                const std::size_t from = std::min(model.size(), static_cast<std::size_t>(position));
                ASSERT_EQ(got, model.substr(from, static_cast<std::size_t>(count)));
                // Advances by what was read, not by what was asked, since a read near the end is
                // short.
                position += static_cast<std::int64_t>(got.size());
                break;
            }
        }
        // Comparing sizes after each step pins a divergence to the operation that caused it, not
        // to a later read.
        ASSERT_EQ(file.Size(), static_cast<std::int64_t>(model.size()));
    }
    EXPECT_EQ(ReadTextFile(path), model);
}

TEST(FileStreamTest, FlushAndCloseNeedNoMoreThanAnOpenHandle) {
    TemporaryDirectory directory;
    const std::string path = directory / "file";
    File file(path.c_str());
    EXPECT_EQ(file.Flush(), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // With no handle there is nothing to flush or close, so this counts as success, unlike Flush
    // above.
    EXPECT_EQ(file.Close(true), 0);
    ASSERT_EQ(file.OpenAlways(GENERIC_WRITE), 0);
    EXPECT_EQ(file.Write("abc", 3), 3);
    EXPECT_EQ(file.Flush(), 0);
    EXPECT_EQ(file.Close(true), 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Close(false), 0);
    // The size of a closed file comes from its path.
    EXPECT_EQ(file.Size(), 3);
    EXPECT_EQ(ReadTextFile(path), "abc");
}

TEST(FileStreamTest, FullDiskFailsEveryWriteAndLogsEveryHundredth) {
    // Linux provides this device: it opens normally, but each write to it fails for lack of space.
    File full("/dev/full", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_TRUE(full.IsOpen()) << "this test writes to /dev/full";
    testing::ScopedLogCapture capture;
    // Any 200 successive writes meet exactly two multiples of 100 of the process's counter.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(full.Write("x", 1), -1);
        ASSERT_EQ(GetLastError(), ERROR_DISK_FULL);
        ASSERT_EQ(full.WriteState(), kStreamError);
    }
    const auto lines = capture.Lines();
    // The counter belongs to the process, so its value at the start is unknown. After 37 earlier
    // failures, for example, these writes meet 37 to 236 and are logged at 100 and 200.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, kLogError);
        EXPECT_EQ(line.text, "File write error (There is not enough space on the disk.)");
    }
}

TEST(FileNameTest, ShortAndLongPathsBehaveAlike) {
    TemporaryDirectory directory;
    // Paths of 126 and 127 characters: one below and one at the size kept inside the object.
    for (const std::size_t length : {126u, 127u}) {
        SCOPED_TRACE(length);
        const std::string prefix = directory.Path() + "/";
        // Keeps the unsigned subtractions below from wrapping and leaves room for filler
        // characters and the final digit.
        ASSERT_LT(prefix.size() + 2, length);
        // With a prefix of 20 characters and a length of 126, this gives 105 fillers and one
        // digit.
        const std::string path = prefix + std::string(length - prefix.size() - 1, 'n') + "1";
        // Differs from the first path in its last character only, so the rename keeps the length
        // under test.
        const std::string renamed = prefix + std::string(length - prefix.size() - 1, 'n') + "2";
        ASSERT_EQ(path.size(), length);
        File file(path.c_str(), kReadWrite, CREATE_NEW);
        ASSERT_TRUE(file.IsOpen());
        EXPECT_EQ(file.GetName(nullptr, 0), path);
        EXPECT_EQ(file.Write("x", 1), 1);
        ASSERT_EQ(file.SetName(renamed.c_str()), 0);
        EXPECT_EQ(file.GetName(nullptr, 0), renamed);
        // The file pointer survives the rename as well: the byte goes to offset 1, after the "x".
        EXPECT_EQ(file.Write("y", 1), 1) << "the handle stays open across the rename";
        EXPECT_EQ(ReadTextFile(renamed), "xy");
        EXPECT_FALSE(Exists(path));
    }
}

TEST(FileNameTest, RenameReplacesAnExistingFileAndFailsWithoutChange) {
    TemporaryDirectory directory;
    const std::string path = directory / "draft";
    const std::string target = directory / "final";
    WriteTextFile(target, "previous");
    File file(path.c_str(), kReadWrite, CREATE_NEW);
    ASSERT_EQ(file.Write("draft", 5), 5);
    ASSERT_EQ(file.Rename(target.c_str()), 0);
    EXPECT_EQ(ReadTextFile(target), "draft");
    EXPECT_STREQ(file.Path(), target.c_str());

    // The directory in the middle does not exist, so the move itself must fail. File may take the
    // new path only after a successful move, or it would name a file that is not there.
    const std::string unreachable = directory / "missing/final";
    EXPECT_EQ(file.Rename(unreachable.c_str()), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_STREQ(file.Path(), target.c_str());
    EXPECT_TRUE(file.IsOpen());

    // A null name closes the file and forgets its path; the file itself stays.
    EXPECT_EQ(file.SetName(nullptr), 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_STREQ(file.GetName(nullptr, 0), "");
    EXPECT_EQ(ReadTextFile(target), "draft");

    // Without a path there is nothing to move: the name is only taken.
    File pathless(nullptr);
    // Returns 0 although no file is involved. The path is only remembered, and the OpenAlways
    // below creates the file under it.
    EXPECT_EQ(pathless.Rename((directory / "named").c_str()), 0);
    EXPECT_FALSE(Exists(directory / "named"));
    EXPECT_EQ(pathless.OpenAlways(GENERIC_WRITE), 0);
    EXPECT_TRUE(Exists(directory / "named"));
}

TEST(FileStatTest, AttributesOfFilesAndDirectories) {
    TemporaryDirectory directory;
    WriteTextFile(directory / "plain", "12345");
    WriteTextFile(directory / ".hidden", "");
    WriteTextFile(directory / "locked", "");
    ASSERT_TRUE(SetFileAttributesA((directory / "locked").c_str(), FILE_ATTRIBUTE_READONLY));
    // Attributes are compared as a whole, so an extra flag fails too. FILE_ATTRIBUTE_NORMAL stands
    // alone, for a file with no other attribute, and a leading dot in the name is what makes a
    // file hidden here.
    const struct {
        std::string path;
        std::uint32_t attributes;
        std::int64_t size;
    } cases[] = {
        {directory / "plain", FILE_ATTRIBUTE_NORMAL, 5},
        {directory / ".hidden", FILE_ATTRIBUTE_HIDDEN, 0},
        {directory / "locked", FILE_ATTRIBUTE_READONLY, 0},
        {directory.Path(), FILE_ATTRIBUTE_DIRECTORY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Not opened, so Stat has to go through the path, which also lets it describe a directory.
        // The open file after the loop takes the route through the handle.
        File file(c.path.c_str());
        const FileStat* stat = file.Stat();
        ASSERT_NE(stat, nullptr);
        EXPECT_EQ(stat->attributes, c.attributes);
        EXPECT_EQ(stat->size, c.size);
        EXPECT_GT(stat->modified, 1600000000);  // after 2020
        EXPECT_EQ(stat->reserved, 0);
    }
    File open((directory / "plain").c_str(), GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(open.Stat(), nullptr);
    EXPECT_EQ(open.Stat()->size, 5);
    File missing((directory / "missing").c_str());
    EXPECT_EQ(missing.Stat(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.Size(), -1);
}

TEST(FileStatTest, TimesAreWholeSecondsSince1970DroppingTheRemainder) {
    TemporaryDirectory directory;
    const std::string path = directory / "timed";
    File file(path.c_str(), kReadWrite, CREATE_NEW);
    // The File above holds the file with read and write access, so this second handle must share
    // both or its open would be refused.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // 1234567890.9999999 s and -0.5 s (before 1970): the fraction goes towards zero.
    const std::uint64_t modified = 116444736000000000ULL + 1234567890ULL * 10000000ULL + 9999999;
    // Half a second before 1970, in ticks. The difference from the 1970 count is negative, so it
    // has to be taken as a signed number before it is divided into seconds.
    const std::uint64_t accessed = 116444736000000000ULL - 5000000;
    const FILETIME modifiedTime{static_cast<DWORD>(modified), static_cast<DWORD>(modified >> 32)};
    const FILETIME accessedTime{static_cast<DWORD>(accessed), static_cast<DWORD>(accessed >> 32)};
    ASSERT_TRUE(SetFileTime(handle, nullptr, &accessedTime, &modifiedTime));
    CloseHandle(handle);
    const FileStat* stat = file.Stat();
    ASSERT_NE(stat, nullptr);
    // Rounding to the nearest second would give 1234567891.
    EXPECT_EQ(stat->modified, 1234567890);
    // Dropping the fraction of -0.5 gives 0, where rounding down would give -1.
    EXPECT_EQ(stat->accessed, 0);
}

}  // namespace
}  // namespace sorvan
