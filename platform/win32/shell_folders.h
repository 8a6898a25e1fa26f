// The user's special folders (SHGetFolderPathW) over the XDG base directories:
//   CSIDL_PERSONAL (Documents)    $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR line of
//                                 $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else
//                                 $HOME/Documents
//   CSIDL_LOCAL_APPDATA           $XDG_DATA_HOME, else $HOME/.local/share
// A relative XDG value is ignored, as the XDG rules say. CSIDL_FLAG_CREATE in `folder` creates
// the folder and its parents.
#pragma once

#include "platform/win32/types.h"

struct HWND__;
using HWND = HWND__*;

inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Writes the folder's path (at most MAX_PATH - 1 characters and the terminator) to `path`.
// S_OK; E_INVALIDARG (0x80070057) for another folder or a null `path`; E_FAIL (0x80004005) when
// there is no home to start from, the path is too long (`path` then holds "") or the folder cannot
// be created.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The same path in UTF-8 (at most MAX_PATH - 1 bytes and the terminator), with the same results.
HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);
