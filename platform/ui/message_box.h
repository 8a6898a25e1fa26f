// MessageBoxW without a screen: the box goes to a policy the program installs, which answers for
// the user. Tests install one that scripts the answer; the command line one that prints the box
// and takes its default button. Without a policy the box is answered with its default button.
// A library with a copy of its own asks the policy of the program that loaded it, when the
// program exports its symbols (one user a process).
#pragma once

#include <functional>
#include <string>

#include "platform/ui/window.h"

inline constexpr UINT MB_OK = 0x0000;
inline constexpr UINT MB_OKCANCEL = 0x0001;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
inline constexpr UINT MB_YESNOCANCEL = 0x0003;
inline constexpr UINT MB_YESNO = 0x0004;
inline constexpr UINT MB_RETRYCANCEL = 0x0005;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x0006;
inline constexpr UINT MB_TYPEMASK = 0x000F;
inline constexpr UINT MB_ICONERROR = 0x0010;
inline constexpr UINT MB_ICONQUESTION = 0x0020;
inline constexpr UINT MB_SYSTEMMODAL = 0x1000;
inline constexpr UINT MB_ICONWARNING = 0x0030;
inline constexpr UINT MB_ICONINFORMATION = 0x0040;
inline constexpr UINT MB_ICONMASK = 0x00F0;
inline constexpr UINT MB_DEFBUTTON1 = 0x0000;
inline constexpr UINT MB_DEFBUTTON2 = 0x0100;
inline constexpr UINT MB_DEFBUTTON3 = 0x0200;
inline constexpr UINT MB_DEFBUTTON4 = 0x0300;
inline constexpr UINT MB_DEFMASK = 0x0F00;

inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

namespace ui {

struct MessageBoxRequest {
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = MB_OK;
};

// Answers a box with one of its buttons' ids.
using MessageBoxPolicy = std::function<int(const MessageBoxRequest&)>;

// Installs the policy for every thread (an empty one brings back the default); returns the one
// it replaces.
MessageBoxPolicy SetMessageBoxPolicy(MessageBoxPolicy policy);

// The id of the box's default button: MB_DEFBUTTONn of its buttons, the first when there are
// fewer than n.
int DefaultButton(UINT type);

}  // namespace ui

// The policy's answer; 0 (with ERROR_INVALID_PARAMETER) for an unknown button set.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
