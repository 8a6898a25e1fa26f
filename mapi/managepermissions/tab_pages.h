// The pages of a dialog's tab control: every page placed in the tab's display area (the tab's
// client area adjusted below its tabs, in the dialog's coordinates) and hidden, then the page of
// the selected tab shown and enabled on top. Nothing is laid out while no tab is selected.
//
// Threading: the dialog's thread.
#pragma once

#include <span>

#include "platform/ui/window.h"

namespace sorvan {

void LayOutTabPages(HWND tab, std::span<const HWND> pages);

}  // namespace sorvan
