/*
 * Exercises the menu calls through their public functions, with a scripted policy standing in for
 * the user. One test builds a menu item by item and checks order, bitmaps and enabled state. The
 * other loads a registered template once for each case, tracks its popup and compares the return
 * value and the posted commands with a table. The policy is process-wide, so a scope object puts
 * the earlier one back after each case.
 */
#include "platform/ui/menu.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/error.h"

namespace {

// The policy held by the test for its scope.
class ScopedMenuPolicy {
public:
    // Installing returns the policy it replaces, and the destructor puts that one back, so nested
    // scopes unwind in the right order even when an assertion leaves the test early.
    explicit ScopedMenuPolicy(ui::PopupMenuPolicy policy) : previous_(ui::SetPopupMenuPolicy(std::move(policy))) {}
    ~ScopedMenuPolicy() { ui::SetPopupMenuPolicy(previous_); }

private:
    ui::PopupMenuPolicy previous_;
};

// Empties the calling thread's queue and drops other messages on the way, so commands from one
// case cannot be counted in the next.
std::vector<UINT> PostedCommands() {
    std::vector<UINT> commands;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_COMMAND) {
            commands.push_back(LOWORD(message.wParam));
        }
    }
    return commands;
}

TEST(MenuTest, InsertsByPositionAndCommandAndRecordsBitmaps) {
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 10, u"ten"));
    ASSERT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING | MF_GRAYED, 5, u"five"));
    // Only two items exist, so position 99 is clamped to the end.
    ASSERT_TRUE(InsertMenuW(menu, 99, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(InsertMenuW(menu, 10, MF_BYCOMMAND | MF_STRING, 7, u"seven"));
    // An arbitrary value: the menu stores bitmap handles and hands them back without using them.
    auto bitmap = reinterpret_cast<HBITMAP>(0x1230);
    ASSERT_TRUE(InsertMenuW(menu, 1, MF_BYPOSITION | MF_BITMAP, 8, reinterpret_cast<LPCWSTR>(bitmap)));
    ASSERT_TRUE(SetMenuItemBitmaps(menu, 7, MF_BYCOMMAND, bitmap, nullptr));
    EXPECT_FALSE(InsertMenuW(reinterpret_cast<HMENU>(0x44), 0, MF_BYPOSITION, 1, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);

    std::vector<ui::MenuItemInfo> items;
    ASSERT_TRUE(ui::ReadMenu(menu, &items));
    ASSERT_EQ(items.size(), 5u);
    // The list grows as 10; 5 10; 5 10 0; 5 7 10 0; 5 8 7 10 0. The last 0 is the separator, which
    // has no command.
    const UINT commands[] = {5, 8, 7, 10, 0};
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].command, commands[i]) << i;
        EXPECT_EQ(GetMenuItemID(menu, static_cast<int>(i)), commands[i]) << i;
    }
    EXPECT_EQ(items[0].flags & MF_GRAYED, MF_GRAYED);
    EXPECT_EQ(items[1].bitmap, bitmap);
    EXPECT_EQ(items[2].uncheckedBitmap, bitmap);
    EXPECT_EQ(items[4].flags & MF_SEPARATOR, MF_SEPARATOR);
    EXPECT_EQ(GetMenuState(menu, 5, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
    // The return value is the state before the call, so it still shows the item grayed; the next
    // line sees the change.
    EXPECT_EQ(EnableMenuItem(menu, 5, MF_BYCOMMAND | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
    EXPECT_EQ(GetMenuState(menu, 5, MF_BYCOMMAND), MF_ENABLED);
    EXPECT_EQ(EnableMenuItem(menu, 99, MF_BYCOMMAND | MF_GRAYED), -1);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
}

TEST(MenuTest, TrackPopupMenuAsksThePolicyAndPostsTheCommand) {
    // The template is a bar with a single popup, since loading returns the outer menu and the
    // popup to track is its item 0.
    ui::RegisterMenuTemplate(9217, {ui::MenuPopup(u"tray", {ui::MenuCommand(MF_STRING, 32780, u"Quota"),
                                                            ui::MenuCommand(MF_GRAYED, 32781, u"Notifications"),
                                                            ui::MenuCommand(MF_SEPARATOR, 0, u""),
                                                            ui::MenuCommand(MF_STRING, 32782, u"About")})});
    HWND owner = ui::CreateHeadlessWindow(nullptr, 0, {});
    struct Case {
        const char* what;
        UINT answer;
        UINT flags;
        BOOL result;
        std::vector<UINT> posted;
    };
    // A grayed item and an unknown command must both look like a dismissal. With TPM_RETURNCMD the
    // result is the command itself and nothing may be posted.
    const Case cases[] = {
        {"chosen", 32780, TPM_RIGHTBUTTON, TRUE, {32780}},
        {"dismissed", 0, TPM_RIGHTBUTTON, FALSE, {}},
        {"grayed item", 32781, TPM_RIGHTBUTTON, FALSE, {}},
        {"no such item", 4242, TPM_RIGHTBUTTON, FALSE, {}},
        {"returned, not posted", 32782, TPM_RETURNCMD, 32782, {}},
        {"grayed, returned", 32781, TPM_RETURNCMD, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HMENU loaded = LoadMenuW(nullptr, MAKEINTRESOURCEW(9217));
        ASSERT_NE(loaded, nullptr);
        HMENU popup = GetSubMenu(loaded, 0);
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(GetMenuItemCount(popup), 4);
        // Declared before the policy that writes to it by reference, so it outlives that policy.
        ui::PopupMenuRequest seen;
        ScopedMenuPolicy policy([&](const ui::PopupMenuRequest& request) {
            seen = request;
            return c.answer;
        });
        EXPECT_EQ(TrackPopupMenu(popup, c.flags, 30, 40, 0, owner, nullptr), c.result);
        EXPECT_EQ(seen.owner, owner);
        EXPECT_EQ(seen.point.x, 30);
        EXPECT_EQ(seen.flags, c.flags);
        ASSERT_EQ(seen.items.size(), 4u);
        EXPECT_EQ(seen.items[1].text, u"Notifications");
        EXPECT_EQ(PostedCommands(), c.posted);
        EXPECT_TRUE(DestroyMenu(loaded));
        // The popup was reached through `loaded`, so destroying that menu must invalidate this
        // handle too.
        EXPECT_EQ(GetMenuItemCount(popup), -1) << "submenus go with their menu";
    }
    EXPECT_EQ(LoadMenuW(nullptr, MAKEINTRESOURCEW(9218)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    HMENU popup = CreatePopupMenu();
    // The menu is valid here, so the failure can come from the owner alone.
    EXPECT_FALSE(TrackPopupMenu(popup, 0, 0, 0, 0, reinterpret_cast<HWND>(0x8), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    {
        ScopedMenuPolicy none({});
        // The item is enabled, so the dismissal below is due to the empty policy and not to the
        // state of the menu.
        AppendMenuW(popup, MF_STRING, 1, u"one");
        EXPECT_FALSE(TrackPopupMenu(popup, 0, 0, 0, 0, owner, nullptr)) << "no policy: dismissed";
    }
    DestroyMenu(popup);
    DestroyWindow(owner);
}

}  // namespace
