/*
 * Keeps menus as plain data in one table from handle to item list, and answers the menu calls from
 * it without drawing anything. A submenu is a table entry of its own and its parent item holds
 * just the handle, so walking a tree means a lookup at each level. Calls that touch the table
 * fetch the shared state, take its lock and use the Locked helpers, which rely on the lock being
 * held; the mutex is not recursive, so a helper must not call a public function that locks.
 * TrackPopupMenu copies the items, asks the policy with the lock released, then checks the answer
 * against the menu as it stands afterwards.
 */
#include "platform/ui/menu.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/window_data.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace {

// One entry of a menu. MF_POPUP in `flags` decides which field counts: a popup item has a submenu
// handle and command 0, another item has a command and a null submenu. MF_BYPOSITION describes a
// call, not an item, so InsertMenuW strips it before storing.
struct Item {
    UINT flags = 0;
    UINT command = 0;
    std::u16string text;
    HBITMAP bitmap = nullptr;
    HBITMAP checkedBitmap = nullptr;
    HBITMAP uncheckedBitmap = nullptr;
    HMENU submenu = nullptr;
};

struct Menu {
    std::vector<Item> items;
};

// Menu handles of their own range, apart from the windows' system menus.
constexpr std::uintptr_t kFirstMenuHandle = 0x70000000;

// `lock` guards every other member. The state crosses between a program and its libraries as a
// void pointer, so all copies must agree on the layout of this struct, Menu and Item.
struct MenuState {
    std::mutex lock;
    std::map<HMENU, Menu> menus;
    std::uintptr_t next = kFirstMenuHandle;
    std::map<int, std::vector<ui::MenuItemInfo>> templates;
    ui::PopupMenuPolicy policy;
};

}  // namespace

// This copy's menus, exported (as the windows are) so that a loaded library's copy uses the
// program's, and a menu it loads is one the program's policy answers.
extern "C" __attribute__((visibility("default"))) void* SorvanProcessMenus() {
    // Allocated once and never deleted, so menus can still be used while static objects are being
    // destroyed at exit.
    static auto* state = new MenuState;
    return state;
}

namespace {

MenuState& Menus() {
    // Resolved on the first call and kept, so later calls cost no symbol lookup and a copy cannot
    // switch tables midway.
    static MenuState* state = [] {
        using Get = void* (*)();
        const auto program = reinterpret_cast<Get>(::dlsym(RTLD_DEFAULT, "SorvanProcessMenus"));
        // A failed lookup leaves an error text pending in dlerror, and reading it clears it. The
        // fallback is this copy's own table.
        if (program == nullptr) {
            (void)::dlerror();
            (void)::dlerror();
        }
        return static_cast<MenuState*>(program != nullptr ? program() : SorvanProcessMenus());
    }();
    return *state;
}

// The pointer stays good while other menus are added or erased, because map nodes do not move; it
// dies when this menu is erased. It must not be used after the lock is released.
Menu* FindMenuLocked(MenuState& state, HMENU handle) {
    auto found = state.menus.find(handle);
    if (found == state.menus.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    return &found->second;
}

HMENU NewMenuLocked(MenuState& state) {
    // The counter moves before it is used, so the first handle is 0x70000004 and the next
    // 0x70000008. It does not go back when a menu is destroyed, so a stale handle does not come to
    // name a newer menu.
    state.next += 4;
    auto handle = reinterpret_cast<HMENU>(state.next);
    state.menus[handle] = Menu{};
    return handle;
}

// The item by position or command (searching submenus for a command); null when none.
Item* FindItemLocked(MenuState& state, Menu& menu, UINT item, UINT flags) {
    if ((flags & MF_BYPOSITION) != 0) {
        return item < menu.items.size() ? &menu.items[item] : nullptr;
    }
    // Depth first in item order, so the first match wins when a command occurs twice. Popup items
    // are skipped as matches because their command is 0, and a submenu whose handle is no longer
    // in the table is passed over.
    for (Item& entry : menu.items) {
        if ((entry.flags & MF_POPUP) == 0 && entry.command == item) {
            return &entry;
        }
        if ((entry.flags & MF_POPUP) != 0) {
            if (Menu* sub = FindMenuLocked(state, entry.submenu)) {
                if (Item* found = FindItemLocked(state, *sub, item, flags)) {
                    return found;
                }
            }
        }
    }
    return nullptr;
}

// The item of the menu `handle` (see FindItemLocked); null when either is missing.
Item* FindMenuItemLocked(MenuState& state, HMENU handle, UINT item, UINT flags) {
    Menu* menu = FindMenuLocked(state, handle);
    return menu != nullptr ? FindItemLocked(state, *menu, item, flags) : nullptr;
}

// Unlike DestroyMenu, an unknown handle is ignored without an error, since a submenu may already
// have been destroyed through its own handle.
void DestroyLocked(MenuState& state, HMENU handle) {
    auto found = state.menus.find(handle);
    if (found == state.menus.end()) {
        return;
    }
    // The handles are copied out first because erasing the menu frees its items. Erasing before
    // the recursion also means that this menu is already gone when its submenus are visited.
    std::vector<HMENU> submenus;
    for (const Item& item : found->second.items) {
        if (item.submenu != nullptr) {
            submenus.push_back(item.submenu);
        }
    }
    state.menus.erase(found);
    for (HMENU submenu : submenus) {
        DestroyLocked(state, submenu);
    }
}

// Appends to `items` without clearing it, so the caller passes an empty list. The result is a deep
// copy that no longer needs the lock; a submenu missing from the table is read as an empty one.
void ReadLocked(MenuState& state, const Menu& menu, std::vector<ui::MenuItemInfo>* items) {
    for (const Item& item : menu.items) {
        ui::MenuItemInfo info;
        info.flags = item.flags;
        info.command = item.command;
        info.text = item.text;
        info.bitmap = item.bitmap;
        info.checkedBitmap = item.checkedBitmap;
        info.uncheckedBitmap = item.uncheckedBitmap;
        if (item.submenu != nullptr) {
            if (Menu* sub = FindMenuLocked(state, item.submenu)) {
                ReadLocked(state, *sub, &info.submenu);
            }
        }
        items->push_back(std::move(info));
    }
}

HMENU BuildLocked(MenuState& state, const std::vector<ui::MenuItemInfo>& items, bool popup) {
    (void)popup;
    // The parent takes its handle before its children: on a fresh table a template with one popup
    // gives the parent 0x70000004 and the popup 0x70000008. The items are gathered in a local list
    // and stored once all children exist.
    HMENU handle = NewMenuLocked(state);
    std::vector<Item> built;
    for (const ui::MenuItemInfo& info : items) {
        Item item{info.flags, info.command, info.text, info.bitmap, info.checkedBitmap, info.uncheckedBitmap, nullptr};
        if ((info.flags & MF_POPUP) != 0) {
            item.submenu = BuildLocked(state, info.submenu, true);
            item.command = 0;
        }
        built.push_back(std::move(item));
    }
    state.menus[handle].items = std::move(built);
    return handle;
}

// Stricter than FindItemLocked: a grayed or disabled popup hides everything below it, and
// separators do not count. The search goes on past a disabled match, because the same command may
// be enabled elsewhere in the tree.
bool IsChoosableLocked(MenuState& state, const Menu& menu, UINT command) {
    for (const Item& item : menu.items) {
        if ((item.flags & MF_POPUP) != 0) {
            if ((item.flags & (MF_GRAYED | MF_DISABLED)) != 0) {
                continue;
            }
            if (Menu* sub = FindMenuLocked(state, item.submenu); sub != nullptr && IsChoosableLocked(state, *sub, command)) {
                return true;
            }
            continue;
        }
        if ((item.flags & MF_SEPARATOR) == 0 && item.command == command &&
            (item.flags & (MF_GRAYED | MF_DISABLED)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

HMENU CreatePopupMenu() {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    return NewMenuLocked(state);
}

HMENU CreateMenu() {
    return CreatePopupMenu();
}

BOOL DestroyMenu(HMENU menu) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    if (FindMenuLocked(state, menu) == nullptr) {
        return FALSE;
    }
    DestroyLocked(state, menu);
    return TRUE;
}

BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR item, LPCWSTR text) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Menu* target = FindMenuLocked(state, menu);
    if (target == nullptr) {
        return FALSE;
    }
    Item entry;
    entry.flags = flags & ~MF_BYPOSITION;
    if ((flags & MF_POPUP) != 0) {
        // The submenu must already exist, so nested menus are built from the inside out. On
        // failure nothing has been inserted and the error is the one for an invalid menu handle.
        if (FindMenuLocked(state, reinterpret_cast<HMENU>(item)) == nullptr) {
            return FALSE;
        }
        entry.submenu = reinterpret_cast<HMENU>(item);
    } else {
        entry.command = static_cast<UINT>(item);
    }
    if ((flags & MF_BITMAP) != 0) {
        // Here the pointer's value is itself the bitmap handle, so it must not be read as a
        // string.
        entry.bitmap = reinterpret_cast<HBITMAP>(const_cast<WCHAR*>(text));
    } else if ((flags & MF_SEPARATOR) == 0 && text != nullptr) {
        entry.text = std::u16string(win32::WideView(text));
    }
    // Starts at the end, which is the result when no command matches. The search covers this menu
    // alone, not its submenus: with commands 5 and 10, inserting before 10 gives index 1.
    std::size_t at = target->items.size();
    if ((flags & MF_BYPOSITION) != 0) {
        at = std::min<std::size_t>(position, target->items.size());
    } else {
        for (std::size_t i = 0; i < target->items.size(); ++i) {
            if ((target->items[i].flags & MF_POPUP) == 0 && target->items[i].command == position) {
                at = i;
                break;
            }
        }
    }
    target->items.insert(target->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    return TRUE;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR item, LPCWSTR text) {
    // The largest UINT is past the end of the list, and InsertMenuW clamps it to the item count.
    return InsertMenuW(menu, 0xFFFFFFFF, flags | MF_BYPOSITION, item, text);
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Menu* target = FindMenuLocked(state, menu);
    if (target == nullptr) {
        return FALSE;
    }
    for (std::size_t i = 0; i < target->items.size(); ++i) {
        // By command, just this menu's own plain items are candidates; a popup item can be deleted
        // by position only.
        const bool match = (flags & MF_BYPOSITION) != 0 ? i == position
                                                         : (target->items[i].flags & MF_POPUP) == 0 &&
                                                               target->items[i].command == position;
        if (match) {
            // Saved before the erase destroys the item. The submenu goes with it, so its handle is
            // invalid after this call.
            HMENU submenu = target->items[i].submenu;
            target->items.erase(target->items.begin() + static_cast<std::ptrdiff_t>(i));
            if (submenu != nullptr) {
                DestroyLocked(state, submenu);
            }
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

int GetMenuItemCount(HMENU menu) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Menu* target = FindMenuLocked(state, menu);
    return target != nullptr ? static_cast<int>(target->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Menu* target = FindMenuLocked(state, menu);
    if (target == nullptr || position < 0 || static_cast<std::size_t>(position) >= target->items.size() ||
        (target->items[static_cast<std::size_t>(position)].flags & MF_POPUP) != 0) {
        return 0xFFFFFFFF;
    }
    return target->items[static_cast<std::size_t>(position)].command;
}

HMENU GetSubMenu(HMENU menu, int position) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Menu* target = FindMenuLocked(state, menu);
    if (target == nullptr || position < 0 || static_cast<std::size_t>(position) >= target->items.size()) {
        return nullptr;
    }
    return target->items[static_cast<std::size_t>(position)].submenu;
}

// A null buffer or a size of 0 or less asks for the full length. Otherwise the text is cut to
// leave room for the terminator: a text of 13 units and a buffer of 6 copies 5, ends with a null
// and returns 5.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int bufferMax, UINT flags) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Item* entry = FindMenuItemLocked(state, menu, item, flags);
    if (entry == nullptr) {
        return 0;
    }
    if (buffer == nullptr || bufferMax <= 0) {
        return static_cast<int>(entry->text.size());
    }
    const std::size_t count = std::min<std::size_t>(entry->text.size(), static_cast<std::size_t>(bufferMax) - 1);
    std::copy_n(entry->text.data(), count, buffer);
    buffer[count] = u'\0';
    return static_cast<int>(count);
}

BOOL SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Item* entry = FindMenuItemLocked(state, menu, position, flags);
    if (entry == nullptr) {
        // Replaces the error set by the lookup, so an unknown menu and an unknown item report the
        // same code.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    entry->uncheckedBitmap = unchecked;
    entry->checkedBitmap = checked;
    return TRUE;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    // `check` does two jobs: its MF_BYPOSITION bit says how `item` is read, and its MF_CHECKED bit
    // is the new state.
    Item* entry = FindMenuItemLocked(state, menu, item, check);
    if (entry == nullptr) {
        return 0xFFFFFFFF;
    }
    const DWORD previous = entry->flags & MF_CHECKED;
    entry->flags = (entry->flags & ~MF_CHECKED) | (check & MF_CHECKED);
    return previous;
}

HMENU LoadMenuW(HINSTANCE /*instance*/, LPCWSTR name) {
    const auto id = static_cast<int>(reinterpret_cast<std::uintptr_t>(name));
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    const auto found = state.templates.find(id);
    // The id was narrowed to int above, so a real string pointer could match a template by chance.
    // Testing the full value for more than 16 bits rules that out.
    if (reinterpret_cast<std::uintptr_t>(name) > 0xFFFF || found == state.templates.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Each load builds a separate tree, so changes to one loaded menu do not reach the template or
    // another load. The caller destroys the result.
    return BuildLocked(state, found->second, false);
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int /*reserved*/, HWND owner, const RECT* /*rect*/) {
    if (!IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    MenuState& state = Menus();
    ui::PopupMenuRequest request{menu, flags, POINT{x, y}, owner, {}};
    ui::PopupMenuPolicy policy;
    {
        std::lock_guard guard(state.lock);
        Menu* target = FindMenuLocked(state, menu);
        if (target == nullptr) {
            return FALSE;
        }
        ReadLocked(state, *target, &request.items);
        // Copied under the lock, so the call below works on its own policy even if another thread
        // installs a new one meanwhile.
        policy = state.policy;
    }
    // Asked without the lock: a policy may read or change menus.
    UINT command = policy ? policy(request) : 0;
    {
        std::lock_guard guard(state.lock);
        // Looked up again because the policy may have destroyed or altered the menu; the earlier
        // pointer may no longer be valid.
        Menu* target = FindMenuLocked(state, menu);
        if (command != 0 && (target == nullptr || !IsChoosableLocked(state, *target, command))) {
            command = 0;
        }
    }
    if ((flags & TPM_RETURNCMD) != 0) {
        return static_cast<BOOL>(command);
    }
    if (command == 0) {
        return FALSE;
    }
    // Posted rather than sent, so the owner handles it when it next takes messages. The low word
    // carries just 16 bits of the command, and the high word is 0.
    PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(command), 0), 0);
    return TRUE;
}

namespace ui {

MenuItemInfo MenuCommand(UINT flags, UINT command, std::u16string text) {
    MenuItemInfo item;
    item.flags = flags;
    item.command = command;
    item.text = std::move(text);
    return item;
}

MenuItemInfo MenuPopup(std::u16string text, std::vector<MenuItemInfo> items) {
    MenuItemInfo item;
    item.flags = MF_POPUP;
    item.text = std::move(text);
    item.submenu = std::move(items);
    return item;
}

bool ReadMenu(HMENU menu, std::vector<MenuItemInfo>* items) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    Menu* target = FindMenuLocked(state, menu);
    if (target == nullptr) {
        return false;
    }
    items->clear();
    ReadLocked(state, *target, items);
    return true;
}

// A second registration under the same id replaces the first. Menus already loaded keep their
// items, which are copies.
void RegisterMenuTemplate(int templateId, std::vector<MenuItemInfo> items) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    state.templates[templateId] = std::move(items);
}

PopupMenuPolicy SetPopupMenuPolicy(PopupMenuPolicy policy) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    // After the swap the parameter holds the old policy, which a caller can hand back later to
    // restore it.
    std::swap(state.policy, policy);
    return policy;
}

namespace detail {

// False means that the handle is not in this table; a missing item still returns true, with -1 in
// `previous`. The table is searched directly, so an unknown handle leaves the last error as it
// was.
bool PopupMenuEnable(HMENU menu, UINT item, UINT enable, BOOL* previous) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    auto found = state.menus.find(menu);
    if (found == state.menus.end()) {
        return false;
    }
    Item* entry = FindItemLocked(state, found->second, item, enable);
    if (entry == nullptr) {
        *previous = -1;
        return true;
    }
    *previous = static_cast<BOOL>(entry->flags & (MF_GRAYED | MF_DISABLED));
    // Both bits are replaced together, so passing neither enables the item whichever of them was
    // set. Other flags, such as the check mark, are kept.
    entry->flags = (entry->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return true;
}

// Returns false and true on the same terms as PopupMenuEnable. An item's state is masked to the
// bits listed below, so MF_BITMAP is not reported.
bool PopupMenuState(HMENU menu, UINT item, UINT flags, UINT* stateFlags) {
    MenuState& state = Menus();
    std::lock_guard guard(state.lock);
    auto found = state.menus.find(menu);
    if (found == state.menus.end()) {
        return false;
    }
    Item* entry = FindItemLocked(state, found->second, item, flags);
    *stateFlags = entry != nullptr ? (entry->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR))
                                   : 0xFFFFFFFFu;
    return true;
}

}  // namespace detail

}  // namespace ui
