// Inside the stand-in only: data a built-in control keeps beside its procedure, so that it can be
// read from any thread (ui::ReadProgressState) without a message to the owner.
#pragma once

#include <memory>

#include "platform/ui/window.h"

namespace ui::detail {

// Attaches `data` of kind `kind` to the window; false when the window does not exist.
bool SetWindowData(HWND window, int kind, std::shared_ptr<void> data);
// The window's data when it is of kind `kind`, else null.
std::shared_ptr<void> GetWindowData(HWND window, int kind);

// EnableMenuItem and GetMenuState of a popup menu (menu.cpp); false when `menu` is none.
bool PopupMenuEnable(HMENU menu, UINT item, UINT enable, BOOL* previous);
bool PopupMenuState(HMENU menu, UINT item, UINT flags, UINT* state);

// A list control of ControlKind `kind` (list_controls.cpp).
HWND CreateListControl(HWND parent, int id, int kind, DWORD style);
// A tab control or a tooltip control (tab_control.cpp).
HWND CreateTabOrToolTip(HWND parent, int id, bool tab);
// A rich edit control (rich_edit.cpp).
HWND CreateRichEdit(HWND parent, int id);

}  // namespace ui::detail
