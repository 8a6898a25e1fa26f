/*
 * Opens the dialog modally with texts from a branding library and reads its caption, controls and
 * icons back through window calls. The dialog runs on a second thread while the test thread
 * inspects it, presses OK and joins. The registry file, the branding texts and the icon are
 * process-wide, so they are set before the dialog opens and reset at the end.
 */
#include "mapi/runtime/about_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mapi/runtime/branding.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

// Reads at most 511 characters, as the terminator takes the last place in the buffer.
std::string TextOf(HWND window) {
    char16_t buffer[512];
    const int length = GetWindowTextW(window, buffer, 512);
    return win32::Utf16ToUtf8(std::u16string(buffer, static_cast<std::size_t>(length)));
}

TEST(AboutDialogTest, ShowsTheProductItsVersionAndTheAboutText) {
    win32::test::TemporaryDirectory directory;
    win32::SetRegistryFile(directory / "registry.reg");  // no product key: the built-in English texts
    // Opened as a data file: its strings can be loaded without running any of its code.
    HMODULE library = LoadLibraryExW(win32::Utf8ToUtf16(SORVAN_BRANDING_FILE).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(LoadBrandingTexts(library));
    // A made-up handle; the test only compares its value.
    const auto icon = reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x4242));
    SetBrandingIcon(icon);

    INT_PTR result = -2;
    // DoModal returns only once the dialog has closed, hence a thread of its own.
    std::thread shown([&result] {
        CAboutDlg dialog;
        result = dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(static_cast<int>(CAboutDlg::IDD), 10s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(TextOf(dialog), "About Sorvan Connector");
    EXPECT_EQ(TextOf(GetDlgItem(dialog, CAboutDlg::kTitleControl)), "Sorvan Connector");
    EXPECT_EQ(TextOf(GetDlgItem(dialog, CAboutDlg::kVersionControl)), "Version 8.2.0 (build 1060.3)");
    EXPECT_EQ(TextOf(GetDlgItem(dialog, CAboutDlg::kAboutControl)), BrandingTextUtf8(BrandingText::kAboutText));
    EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
    EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(icon));
    EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
    shown.join();
    // The other thread writes the result, so it is read only after the join.
    EXPECT_EQ(result, IDOK);

    SetBrandingIcon(nullptr);
    FreeBrandingTexts();
    FreeLibrary(library);
    win32::SetRegistryFile("");
}

}  // namespace
}  // namespace sorvan
