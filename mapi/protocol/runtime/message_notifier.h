// The message boxes of the server protocol client (a failed connect or logon) go through a
// notifier, so that the program decides how they reach the user: the add-in shows them, tests
// record them, and a program without a user drops them (the default).
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/window.h"

namespace sorvan {

// The box's icon (the platform's MB_ICONERROR).
inline constexpr UINT kMessageBoxIconError = 0x10;

class MessageNotifier {
public:
    MessageNotifier() = default;
    MessageNotifier(const MessageNotifier&) = delete;
    MessageNotifier& operator=(const MessageNotifier&) = delete;
    virtual ~MessageNotifier() = default;

    // Shows the language text `textId` (its wording in `text`, UTF-8) with `caption` and `icon`,
    // owned by `owner` (null: no owner). Returns when the user closed it.
    virtual void ShowMessageBox(HWND owner, std::uint32_t textId, const std::string& text,
                                const std::string& caption, UINT icon) = 0;
};

// Installs `notifier` (not owned; null removes it) and returns the one replaced.
MessageNotifier* SetMessageNotifier(MessageNotifier* notifier);

// Shows the box through the installed notifier; nothing without one.
void ShowMessageBox(HWND owner, std::uint32_t textId, const std::string& text, const std::string& caption,
                    UINT icon);

}  // namespace sorvan
