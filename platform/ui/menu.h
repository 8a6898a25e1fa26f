// Menus without a screen: popup menus built in code or loaded from a menu template registered in
// code (in place of a menu resource), and TrackPopupMenu answered by a policy the program
// installs, as message boxes are (message_box.h): tests script the user's choice. Menus are one
// set per process, shared with a loaded library's copy as the windows are.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win32/resource.h"

// Menu item flags (with MF_BYCOMMAND, MF_BYPOSITION, MF_GRAYED, MF_DISABLED of window.h).
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_UNCHECKED = 0x0000;
inline constexpr UINT MF_CHECKED = 0x0008;
inline constexpr UINT MF_BITMAP = 0x0004;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_SEPARATOR = 0x0800;

// A window's context menu is asked for: wParam the window clicked, lParam the point on the screen
// (both coordinates -1 when asked from the keyboard).
inline constexpr UINT WM_CONTEXTMENU = 0x007B;

// TrackPopupMenu flags.
inline constexpr UINT TPM_LEFTALIGN = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_NONOTIFY = 0x0080;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

HMENU CreatePopupMenu();
HMENU CreateMenu();
// Destroys the menu and its submenus; FALSE (ERROR_INVALID_MENU_HANDLE) for an unknown handle.
BOOL DestroyMenu(HMENU menu);
// Inserts before the item `position` (MF_BYPOSITION; a position past the end appends) or before
// the item with that command (MF_BYCOMMAND; appended when there is none). With MF_POPUP, `item`
// is the submenu's handle, which the menu then owns. With MF_BITMAP, `text` is an HBITMAP,
// recorded.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR item, LPCWSTR text);
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR item, LPCWSTR text);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
int GetMenuItemCount(HMENU menu);
// The command of the item at `position`; -1 (as UINT) for a submenu or none.
UINT GetMenuItemID(HMENU menu, int position);
HMENU GetSubMenu(HMENU menu, int position);
// The item's text; 0 when there is none.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int bufferMax, UINT flags);
// The check marks' bitmaps of an item, recorded.
BOOL SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked);
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
// The menu template `id` registered with ui::RegisterMenuTemplate (the instance is not used):
// a new menu bar whose items are the template's; null with ERROR_RESOURCE_NAME_NOT_FOUND.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);

// Shows the popup menu and lets the user choose: the policy answers with a command (0: the menu
// was dismissed). A command that is not an enabled item of the menu or its submenus counts as
// dismissed. With TPM_RETURNCMD the command is returned; else it is posted to `owner` as
// WM_COMMAND (wParam the command) and the result is TRUE, or FALSE when dismissed. FALSE with
// ERROR_INVALID_MENU_HANDLE or ERROR_INVALID_WINDOW_HANDLE for an unknown menu or owner.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);

namespace ui {

struct MenuItemInfo {
    UINT flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_POPUP, MF_SEPARATOR, MF_BITMAP
    UINT command = 0;
    std::u16string text;
    HBITMAP bitmap = nullptr;  // an MF_BITMAP item's
    HBITMAP checkedBitmap = nullptr;
    HBITMAP uncheckedBitmap = nullptr;
    std::vector<MenuItemInfo> submenu;
};

// A template's items: a command (MF_STRING, with MF_GRAYED or MF_SEPARATOR as wanted) and a submenu.
MenuItemInfo MenuCommand(UINT flags, UINT command, std::u16string text);
MenuItemInfo MenuPopup(std::u16string text, std::vector<MenuItemInfo> items);

// The menu's items as the user would see them; false for an unknown handle.
bool ReadMenu(HMENU menu, std::vector<MenuItemInfo>* items);

// A menu template: items with their flags, commands, texts and submenus.
void RegisterMenuTemplate(int templateId, std::vector<MenuItemInfo> items);

struct PopupMenuRequest {
    HMENU menu = nullptr;
    UINT flags = 0;
    POINT point{0, 0};
    HWND owner = nullptr;
    std::vector<MenuItemInfo> items;
};
// Answers a popup menu with a command, 0 to dismiss it.
using PopupMenuPolicy = std::function<UINT(const PopupMenuRequest&)>;
// Installs the policy for every thread (empty: menus are dismissed); returns the one replaced.
PopupMenuPolicy SetPopupMenuPolicy(PopupMenuPolicy policy);

}  // namespace ui
