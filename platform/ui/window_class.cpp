/*
 * Keeps one process-wide table from window handle to class name and answers FindWindowA from it.
 * The search goes through ui::TopLevelWindows in the order given, passes over windows with no
 * entry or another name, and compares the text as UTF-8. One mutex guards the table.
 */
#include "platform/ui/window_class.h"

#include <map>
#include <mutex>

#include "platform/win32/utf.h"

namespace ui {
namespace {

struct ClassNames {
    std::mutex mutex;
    std::map<HWND, std::string> names;
};

ClassNames& Names() {
    static auto* names = new ClassNames;
    return *names;
}

}  // namespace

void SetWindowClassName(HWND window, const std::string& name) {
    ClassNames& table = Names();
    std::lock_guard lock(table.mutex);
    table.names[window] = name;
}

}  // namespace ui

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    if (className == nullptr) {
        return nullptr;
    }
    for (HWND window : ui::TopLevelWindows()) {
        {
            // This block ends the lock before the window's text is fetched, so the text calls
            // below run without it.
            ui::ClassNames& table = ui::Names();
            std::lock_guard lock(table.mutex);
            const auto found = table.names.find(window);
            if (found == table.names.end() || found->second != className) {
                continue;
            }
        }
        if (windowName == nullptr) {
            return window;
        }
        const int length = GetWindowTextLengthW(window);
        std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
        (void)GetWindowTextW(window, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(length));
        if (win32::Utf16ToUtf8(text) == windowName) {
            return window;
        }
    }
    return nullptr;
}
