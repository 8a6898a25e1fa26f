/*
 * Runs the three path functions over tables of inputs and expected results. The rows concentrate
 * on the edges: empty input, lone or doubled separators, and lengths exactly at a limit and one
 * above it.
 */
#include "lib/base/codec/mailbox_path.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

TEST(MailboxPathTest, ValidPaths) {
    struct Case {
        const char* path;
        bool valid;
    };
    // The literals are escaped, so "a\\b" is three characters with one backslash. A lone "/" or
    // "\\" is stripped to nothing and fails as empty, while "a\\\\b" fails on the empty component
    // in its middle.
    const Case cases[] = {
        {"a", true},
        {"/a", true},
        {"a\\b", true},
        {"a\\b\\", true},
        {"&AOk-\\x", true},
        {"", false},
        {"/", false},
        {"\\", false},
        {"a\\\\b", false},
        {"a\\~b", false},
        {"&AOk-\\&AGE-", false},
        {"//a", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidMailboxPath(c.path), c.valid) << c.path;
    }
}

TEST(MailboxPathTest, CountsLevels) {
    struct Case {
        const char* path;
        int levels;
    };
    // In "a//b/" the slashes at 1 and 4 follow a letter and count, and the one at 2 follows a
    // slash and does not. In "//" the first is never looked at and the second follows a slash, so
    // the count is 0.
    const Case cases[] = {{"", 0}, {"a", 0}, {"a/b", 1}, {"a//b/", 2}, {"/a", 0}, {"//", 0}, {"a/b/c", 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(CountPathLevels(c.path), c.levels) << c.path;
    }
}

TEST(MailboxPathTest, SplitsUserAndPath) {
    struct Case {
        std::string name;
        bool ok;
        std::string user;
        std::string path;
    };
    // A user of 255 characters passes and one of 256 fails, with or without a path behind it. The
    // path limit is tried both with and without a user in front.
    const Case cases[] = {
        {"inbox/x", true, "", "inbox/x"},
        {"~bob/inbox/x", true, "bob", "inbox/x"},
        {"~bob", true, "bob", ""},
        {"~bob/", true, "bob", ""},
        {"~/x", true, "", "x"},
        {"~" + std::string(kMailboxUserLimit, 'u') + "/p", true, std::string(kMailboxUserLimit, 'u'), "p"},
        {"~" + std::string(kMailboxUserLimit + 1, 'u') + "/p", false, "", ""},
        {"~" + std::string(kMailboxUserLimit + 1, 'u'), false, "", ""},
        {std::string(kMailboxPathLimit, 'p'), true, "", std::string(kMailboxPathLimit, 'p')},
        {std::string(kMailboxPathLimit + 1, 'p'), false, "", ""},
        {"~u/" + std::string(kMailboxPathLimit + 1, 'p'), false, "", ""},
    };
    for (const Case& c : cases) {
        // The old contents prove that the outputs are replaced on success and emptied on failure.
        std::string user = "old";
        std::string path = "old";
        // The message is cut to 40 characters because some names run past ten thousand.
        EXPECT_EQ(SplitUserPath(c.name, &user, &path), c.ok) << c.name.substr(0, 40);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(path, c.path);
    }
}

}  // namespace
}  // namespace sorvan
