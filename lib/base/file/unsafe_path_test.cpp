#include "lib/base/file/unsafe_path.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

TEST(UnsafePathTest, OnlyAnchoredPathsWithoutParentComponentsAreSafe) {
    const struct {
        const char* path;
        bool unsafe;
    } cases[] = {
        {nullptr, false},
        {"a.txt", true},  // relative
        {"C:", true},     // too short
        {"C:\\", false},
        {"C:\\dir\\a..b.txt", false},  // two dots inside a name
        {"C:\\dir\\..\\x", true},
        {"C:\\dir\\..", true},
        {"C:/dir/../x", true},
        {"c:\\dir\\x..", true},  // ".." at the end
        {"C:\\dir\\...\\x", true},
        {"1:\\dir", true},               // no drive letter
        {"\\\\server\\share\\x", true},  // no drive
        {"/srv/mail/box", false},        // this platform's root
        {"/srv/../etc/passwd", true},
        {"/srv/..hidden/x", false},
        {"/a", true},  // too short
        {"../x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        EXPECT_EQ(IsUnsafePath(c.path), c.unsafe);
    }
}

}  // namespace
}  // namespace sorvan
