// The framework's file dialog without a screen: the user's answer comes from a policy the program
// installs (tests script it), as message boxes do; a loaded library's file dialogs ask the
// program's policy (`SorvanProcessFileDialog`, exported by a program built with its symbols
// exported). Without a policy every file dialog is cancelled.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/dialog.h"

inline constexpr DWORD OFN_READONLY = 0x00000001;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

namespace ui {

struct FileDialogRequest {
    bool open = false;  // an Open dialog, else Save As
    std::u16string defaultExtension;
    std::u16string fileName;  // the name proposed
    DWORD flags = 0;
    std::u16string filter;  // "Name (*.x)|*.x||"
    DWORD maxFile = 0;      // the name buffer, in characters, terminator included
};

// The name the user chose, or nothing for Cancel.
using FileDialogPolicy = std::function<std::optional<std::u16string>(const FileDialogRequest&)>;

// Installs the policy for every thread (an empty one cancels every dialog); returns the one it
// replaces.
FileDialogPolicy SetFileDialogPolicy(FileDialogPolicy policy);

}  // namespace ui

class CFileDialog {
public:
    // `size` is the name buffer in characters (0: MAX_PATH).
    explicit CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension = nullptr, LPCWSTR fileName = nullptr,
                         DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
                         CWnd* parent = nullptr, DWORD size = 0, BOOL vistaStyle = TRUE);

    // IDOK with the chosen name, IDCANCEL when the user cancelled or the name does not fit the
    // buffer. A name whose last part has no extension gets the default one.
    INT_PTR DoModal();
    std::u16string GetPathName() const { return pathName_; }

private:
    ui::FileDialogRequest request_;
    std::u16string pathName_;
};
