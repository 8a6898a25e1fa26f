/*
 * Checks path classification, joining and thread names through the public functions. The two table
 * tests walk lists of inputs, while the rest probe the length limits and the separation of
 * threads. Name checks run in threads of their own, because a name stays with its thread and would
 * otherwise carry over into later tests.
 */
#include "lib/base/core/thread_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace sorvan {
namespace {

struct AbsoluteCase {
    const char* path;
    bool absolute;
};

// A drive letter and colon are enough, so "z:rel" counts as absolute; a lone "C" does not, since
// its second character is the terminator.
TEST(IsAbsolutePathTest, Cases) {
    const AbsoluteCase cases[] = {
        {nullptr, true}, {"/", true},    {"/etc/passwd", true}, {"C:", true},   {"c:\\dir", true},
        {"z:rel", true}, {"", false},    {"rel/path", false},   {"1:x", false}, {":x", false},
        {"C", false},    {"\\x", false}, {"./x", false},        {"é:", false},
    };
    for (const AbsoluteCase& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
    }
}

struct JoinCase {
    const char* directory;
    const char* file;
    const char* joined;  // null: the result is null
};

TEST(JoinPathTest, Cases) {
    const JoinCase cases[] = {
        {"/var/log", "a.log", "/var/log/a.log"},
        {"dir/", "file", "dir//file"},  // separators are never removed or doubled
        {"dir", "sub/file", "dir/sub/file"},
        {"dir", "/abs/file", "/abs/file"},
        {"dir", "D:\\file", "D:\\file"},
        {"", "file", "file"},
        {nullptr, "file", "file"},
        {"dir", nullptr, "dir"},
        {"dir", "", "dir/"},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(std::string(c.directory ? c.directory : "(null)") + " + " +
                     (c.file ? c.file : "(null)"));
        const char* joined = JoinPath(c.directory, c.file);
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined, c.joined);
    }
    // A null file name is looked at before the directory, so two nulls give back the null
    // directory.
    EXPECT_EQ(JoinPath(nullptr, nullptr), nullptr);
}

TEST(JoinPathTest, LongestPathFitsAndLongerIsRefused) {
    const std::string directory(1000, 'd');
    // 1000 for the directory, 1 for the separator and 22 here make exactly 1023.
    const std::string fits(1023 - 1000 - 1, 'f');
    const char* joined = JoinPath(directory.c_str(), fits.c_str());
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::strlen(joined), 1023u);

    const std::string tooLong = fits + "g";
    // Cleared so that the code read below can only come from this join.
    SetLastError(0);
    EXPECT_EQ(JoinPath(directory.c_str(), tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST(JoinPathTest, ConcurrentThreadsJoinIntoTheirOwnBuffers) {
    std::vector<std::thread> threads;
    // One int per thread: each thread writes its own element, so the counters need no lock and are
    // read only after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            const std::string directory = "dir" + std::to_string(t);
            const std::string expected = directory + "/file";
            for (int i = 0; i < 2000; ++i) {
                // Compares the text at once, before this thread's next join overwrites the same
                // buffer.
                if (expected != JoinPath(directory.c_str(), "file")) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(ThreadNameTest, NamesArePerThreadAndCutAt62) {
    std::thread([] {
        SetCurrentThreadName("mainCronScheduler");
        EXPECT_STREQ(CurrentThreadName(), "mainCronScheduler");
        const std::string longName(100, 'n');
        SetCurrentThreadName(longName.c_str());
        EXPECT_EQ(std::string(CurrentThreadName()), std::string(62, 'n'));
        SetCurrentThreadName("%s%d");  // formatted as text, never as a format
        EXPECT_STREQ(CurrentThreadName(), "%s%d");
    }).join();
    std::thread([] { EXPECT_STREQ(CurrentThreadName(), ""); }).join();
}

}  // namespace
}  // namespace sorvan
