/*
 * Scripts the user's answer to a file dialog through the installed policy and checks the result
 * and path that DoModal derives from it. Each test installs its policy before DoModal, and the
 * fixture removes it afterwards because it is shared by the whole process.
 */
#include "platform/ui/file_dialog.h"

#include <gtest/gtest.h>

namespace {

class FileDialogTest : public ::testing::Test {
protected:
    // The policies capture locals of the test body by reference, so one left installed could be
    // called after those are gone.
    void TearDown() override { ui::SetFileDialogPolicy(nullptr); }
};

TEST_F(FileDialogTest, WithoutAPolicyTheDialogIsCancelled) {
    CFileDialog dialog(FALSE, u"pst");
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(dialog.GetPathName(), u"");
}

TEST_F(FileDialogTest, ThePolicySeesTheRequestAndAnswers) {
    ui::FileDialogRequest seen;
    ui::SetFileDialogPolicy([&seen](const ui::FileDialogRequest& request) {
        seen = request;
        return std::optional<std::u16string>(u"/tmp/x/store");
    });
    CFileDialog dialog(FALSE, u"pst", u"old.pst", OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY, u"PST Files (*.pst)|*.pst||",
                       nullptr, 4096);
    ASSERT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.GetPathName(), u"/tmp/x/store.pst");
    EXPECT_FALSE(seen.open);
    EXPECT_EQ(seen.defaultExtension, u"pst");
    EXPECT_EQ(seen.fileName, u"old.pst");
    EXPECT_EQ(seen.flags, OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY);
    EXPECT_EQ(seen.filter, u"PST Files (*.pst)|*.pst||");
    EXPECT_EQ(seen.maxFile, 4096u);
}

TEST_F(FileDialogTest, ExtensionsAndBufferSize) {
    struct Case {
        std::u16string chosen;
        DWORD size;
        INT_PTR result;
        std::u16string path;
    };
    // The default extension is added before the size check: "/abcdefg" grows to 12 characters,
    // needs 13 with the terminator and is cancelled at size 12. In "/a.d/b" the dot belongs to the
    // directory, so ".pst" is still added.
    const Case cases[] = {
        {u"/a/b.pst", 0, IDOK, u"/a/b.pst"},
        {u"/a/b.old", 0, IDOK, u"/a/b.old"},
        {u"/a.d/b", 0, IDOK, u"/a.d/b.pst"},
        {u"/abcdef", 12, IDOK, u"/abcdef.pst"},   // 11 characters and the terminator
        {u"/abcdefg", 12, IDCANCEL, u""},
        {u"", 0, IDCANCEL, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chosen.begin(), c.chosen.end()));
        ui::SetFileDialogPolicy([&c](const ui::FileDialogRequest&) { return std::optional<std::u16string>(c.chosen); });
        CFileDialog dialog(FALSE, u"pst", nullptr, 0, nullptr, nullptr, c.size);
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_EQ(dialog.GetPathName(), c.path);
    }
    ui::SetFileDialogPolicy([](const ui::FileDialogRequest&) { return std::optional<std::u16string>(); });
    CFileDialog cancelled(TRUE);
    EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
}

}  // namespace
