/*
 * Runs the lister against real directory trees built under temporary directories, with links,
 * hidden names and read-only files. Walk turns a Find and Next loop into a list of relative names,
 * so a test compares contents and order in one step. ListerTreeTest gives its tests one common
 * tree layout, built by SetUp, while the others build what they need. Last errors are read soon
 * after the call they belong to, before another lister call can replace them.
 */
#include "lib/base/file/directory_lister.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/core/hexcept.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using win32::test::TemporaryDirectory;
using win32::test::WriteTextFile;
using Names = std::vector<std::string>;

bool IsDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so a missing path must be
    // ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Every entry of a walk, as paths relative to the lister's directory; the last error after it in
// *endError.
Names Walk(DirectoryLister& lister, const char* pattern, std::uint32_t flags, DWORD* endError = nullptr) {
    const std::string prefix = std::string(lister.Path()) + "/";
    Names names;
    for (File* entry = lister.Find(pattern, flags); entry != nullptr; entry = lister.Next()) {
        // Copied, because the next call to the lister writes a new path into the same entry.
        const std::string path = entry->Path();
        EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
        names.push_back(path.substr(prefix.size()));
    }
    if (endError != nullptr) {
        *endError = GetLastError();
    }
    return names;
}

TEST(DirectoryListerTest, RecursiveSearchGivesTheDirectoryFirstThenItsSubdirectory) {
    TemporaryDirectory directory;
    WriteTextFile(directory / "a.txt", "a");
    ::mkdir((directory / "sub").c_str(), 0755);
    WriteTextFile(directory / "sub/b.txt", "b");
    DirectoryLister lister(directory.Path().c_str());
    File* entry = lister.Find("*.txt", DirectoryLister::kRecursive);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->Path(), (directory / "a.txt").c_str());
    entry = lister.Next();
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->Path(), (directory / "sub/b.txt").c_str());
    EXPECT_EQ(lister.Next(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_EQ(lister.Next(), nullptr) << "an ended walk stays ended";

    // The subdirectory is still entered here, but its only match is a file, so nothing is left to
    // return.
    EXPECT_EQ(lister.Find("*.txt", DirectoryLister::kRecursive | DirectoryLister::kSkipFiles), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

// A tree with hidden, read-only and linked entries:
//   a.txt  ro.txt (read-only)  .h.txt  link -> sub1
//   sub1/b.txt  sub1/deep/c.txt  sub2/e.txt  .hdir/d.txt
class ListerTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents stand before their children, because mkdir makes one level only.
        for (const char* name : {"sub1", "sub1/deep", "sub2", ".hdir"}) {
            ::mkdir((directory_ / name).c_str(), 0755);
        }
        for (const char* name : {"a.txt", "ro.txt", ".h.txt", "sub1/b.txt", "sub1/deep/c.txt", "sub2/e.txt",
                                 ".hdir/d.txt", "sub1/notes.log"}) {
            // Each file holds its own relative name, so "a.txt" has 5 bytes;
            // EntriesAreFilesTheCallerMayOpen relies on this.
            WriteTextFile(directory_ / name, name);
        }
        // Set after the file is written, since the attribute stands against writing.
        ASSERT_TRUE(SetFileAttributesA((directory_ / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        // The target is relative to the link's own directory, so it names the tree's sub1.
        ASSERT_EQ(::symlink("sub1", (directory_ / "link").c_str()), 0);
    }

    TemporaryDirectory directory_;
};

// The names are compared in order, so the table also fixes the order of the walk. The link counts
// as a directory for the skip flags, as kSkipFiles keeps it, though a recursive walk does not
// enter it.
TEST_F(ListerTreeTest, FlagsChooseTheEntries) {
    using L = DirectoryLister;
    const struct {
        const char* pattern;
        std::uint32_t flags;
        Names names;
    } cases[] = {
        {"*", 0, {"a.txt", "link", "ro.txt", "sub1", "sub2"}},
        {"*", L::kIncludeHidden, {".h.txt", ".hdir", "a.txt", "link", "ro.txt", "sub1", "sub2"}},
        {"*", L::kSkipDirectories, {"a.txt", "ro.txt"}},
        {"*", L::kSkipFiles, {"link", "sub1", "sub2"}},
        {"*", L::kSkipReadOnly, {"a.txt", "link", "sub1", "sub2"}},
        {"*.TXT", 0, {"a.txt", "ro.txt"}},
        {"*.doc", 0, {}},
        // Subdirectories in the reverse of the listing order, each before its own subdirectories;
        // neither the hidden directory nor the link is entered.
        {"*.txt", L::kRecursive, {"a.txt", "ro.txt", "sub2/e.txt", "sub1/b.txt", "sub1/deep/c.txt"}},
        {"*.txt",
         L::kRecursive | L::kIncludeHidden,
         {".h.txt", "a.txt", "ro.txt", "sub2/e.txt", "sub1/b.txt", "sub1/deep/c.txt", ".hdir/d.txt"}},
        {"*.txt", L::kRecursive | L::kSkipReadOnly, {"a.txt", "sub2/e.txt", "sub1/b.txt", "sub1/deep/c.txt"}},
        {"*", L::kRecursive | L::kSkipFiles, {"link", "sub1", "sub2", "sub1/deep"}},
        {"*.log", L::kRecursive, {"sub1/notes.log"}},
    };
    // One lister serves every case, so each Find also has to cope with the state of the walk
    // before it.
    DirectoryLister lister(directory_.Path().c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pattern << " flags " << std::hex << c.flags);
        DWORD endError = 0;
        EXPECT_EQ(Walk(lister, c.pattern, c.flags, &endError), c.names);
        EXPECT_EQ(endError, ERROR_NO_MORE_FILES);
    }
}

TEST_F(ListerTreeTest, EntriesAreFilesTheCallerMayOpen) {
    DirectoryLister lister(directory_.Path().c_str());
    File* entry = lister.Find("*.txt", 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->IsOpen());
    // No handle is open yet, so the size is looked up by path.
    EXPECT_EQ(entry->Size(), 5);
    ASSERT_EQ(entry->Open(GENERIC_READ, OPEN_EXISTING), 0);
    char buffer[16];
    EXPECT_EQ(entry->Read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "a.txt");
    EXPECT_EQ(entry->Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(entry->ReadState(), kStreamEnd);

    // Next closes the previous entry's handle, and the next entry starts afresh.
    File* next = lister.Next();
    // The lister has a single entry object, so both pointers are the same and the old path is
    // gone.
    ASSERT_EQ(next, entry);
    EXPECT_FALSE(next->IsOpen());
    EXPECT_EQ(next->ReadState(), kStreamOk);
    EXPECT_STREQ(next->Path(), (directory_ / "ro.txt").c_str());
    EXPECT_EQ(next->Stat()->attributes, FILE_ATTRIBUTE_READONLY);
}

TEST_F(ListerTreeTest, ANewSearchForgetsTheOldOne) {
    DirectoryLister lister(directory_.Path().c_str());
    // Stops after one entry, leaving a search open and subdirectories pending, which the next Find
    // must discard.
    ASSERT_NE(lister.Find("*", DirectoryLister::kRecursive), nullptr);
    EXPECT_EQ(Walk(lister, "e.txt", DirectoryLister::kRecursive), Names{"sub2/e.txt"});
}

TEST(DirectoryListerTest, SearchesThatCannotStartSayWhy) {
    TemporaryDirectory directory;
    // Construction only stores the path; the missing directory shows up at Find.
    DirectoryLister missing((directory / "missing").c_str());
    for (const std::uint32_t flags : {0u, DirectoryLister::kRecursive}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(missing.Find("*", flags), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    }
    DirectoryLister lister(directory.Path().c_str());
    // Next before any Find sees no open search and nothing pending, the same state as an ended
    // walk.
    EXPECT_EQ(lister.Next(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_EQ(lister.Find(nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    try {
        DirectoryLister nothing(nullptr);
        FAIL() << "no exception";
    } catch (const hexcept& error) {
        EXPECT_EQ(error.code, static_cast<std::int32_t>(ERROR_BAD_ARGUMENTS));
    }
}

// Search paths longer than the platform's path limit are refused, not cut: the walk goes on
// without them and ends saying that something was left out.
TEST(DirectoryListerTest, SearchPathsBeyondTheLimitAreRefusedAndReported) {
    TemporaryDirectory directory;
    const std::string base = directory.Path();
    const std::size_t limit = DirectoryLister::kSearchPathSize - 1;  // characters that fit
    // Keeps the unsigned subtractions below from wrapping and leaves more than 28 characters for
    // the name of the outer directory.
    ASSERT_LT(base.size() + 40, limit);
    WriteTextFile(directory / "a.txt", "");

    // The pattern alone: "<base>/<pattern>" of exactly the limit, then one more.
    std::string pattern(limit - base.size() - 1, '*');
    DirectoryLister lister(base.c_str());
    EXPECT_EQ(Walk(lister, pattern.c_str(), 0), Names{"a.txt"});
    // One character more makes the search path limit + 1 long, the first length that is refused.
    pattern.insert(0, "*");
    DWORD endError = 0;
    EXPECT_TRUE(Walk(lister, pattern.c_str(), 0, &endError).empty());
    EXPECT_EQ(endError, ERROR_FILENAME_EXCED_RANGE);

    // A subdirectory whose own search does not fit is passed over; its parent's files are not.
    const std::string outer(limit - base.size() - 12, 'o');
    // The outer name is limit - base - 12 long, so searching "*.txt" in it takes limit - 5
    // characters. With "inner/" added that is limit + 1, one too many, while listing inner with
    // "*" takes limit - 3 and still works.
    ASSERT_EQ(::mkdir((directory / outer).c_str(), 0755), 0);
    WriteTextFile(directory / (outer + "/b.txt"), "");
    ASSERT_EQ(::mkdir((directory / (outer + "/inner")).c_str(), 0755), 0);
    WriteTextFile(directory / (outer + "/inner/c.txt"), "");
    EXPECT_EQ(Walk(lister, "*.txt", DirectoryLister::kRecursive, &endError),
              (Names{"a.txt", outer + "/b.txt"}));
    EXPECT_EQ(endError, ERROR_FILENAME_EXCED_RANGE);
}

TEST(DirectoryListerTest, RemoveEmptyOrWithEverythingInIt) {
    TemporaryDirectory directory;
    const std::string tree = directory / "tree";
    ::mkdir(tree.c_str(), 0755);
    ::mkdir((tree + "/deep").c_str(), 0755);
    WriteTextFile(tree + "/deep/locked", "x");
    // Read-only, to show that recursive removal also takes files so marked.
    ASSERT_TRUE(SetFileAttributesA((tree + "/deep/locked").c_str(), FILE_ATTRIBUTE_READONLY));
    DirectoryLister lister(tree.c_str());
    EXPECT_EQ(lister.Remove(false), -1);
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(lister.Remove(true), 0);
    EXPECT_FALSE(IsDirectory(tree));
    // The tree is gone now, so the same call has to fail.
    EXPECT_EQ(lister.Remove(true), -1);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    ::mkdir(tree.c_str(), 0755);
    EXPECT_EQ(lister.Remove(false), 0);
    EXPECT_FALSE(IsDirectory(tree));
    // An empty path is turned down before the shell call, so the last error is set by Remove
    // itself.
    DirectoryLister empty("");
    EXPECT_EQ(empty.Remove(true), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(DirectoryListerTest, CreatePathMakesWhatIsMissing) {
    TemporaryDirectory directory;
    WriteTextFile(directory / "plain", "");
    ::mkdir((directory / "first").c_str(), 0755);
    struct Case {
        std::string path;
        int result;
        DWORD error;  // checked when the result is -1
        const char* made;
    };
    // The cases run in order on one directory and build on each other: the second repeats the
    // first path and must find it there. For "plain/below" the loop passes "plain", as a file of
    // that name also gives ERROR_ALREADY_EXISTS, and the failure comes at the last step.
    const Case cases[] = {
        // Two levels with a trailing separator, the first existing: the second is made; again, it
        // exists.
        {directory / "first/second/", 0, 0, "first/second"},
        {directory / "first/second/", -1, ERROR_ALREADY_EXISTS, "first/second"},
        {directory / "x/y/z", 0, 0, "x/y/z"},
        {directory / "x/y/z", -1, ERROR_ALREADY_EXISTS, "x/y/z"},
        {directory / "runs//of///separators//", 0, 0, "runs/of/separators"},
        {directory / "plain/below", -1, ERROR_PATH_NOT_FOUND, nullptr},
        {"", -1, ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DirectoryLister lister(c.path.c_str());
        EXPECT_EQ(lister.CreatePath(), c.result);
        if (c.result == -1) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        // Also checked after a -1, because an existing directory must still be there.
        if (c.made != nullptr) {
            EXPECT_TRUE(IsDirectory(directory / c.made));
        }
    }
}

}  // namespace
}  // namespace sorvan
