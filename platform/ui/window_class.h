// Window class names, for FindWindowA: the stand-in's windows have no classes of their own, so a
// program names the windows another component looks for (the host's main window).
#pragma once

#include <string>

#include "platform/ui/window.h"

namespace ui {
// Gives the top-level `window` the class name `name` (kept until the window is destroyed).
void SetWindowClassName(HWND window, const std::string& name);
}  // namespace ui

// The first live top-level window of class `className` (exact) whose text is `windowName` (null:
// any); null when none.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
