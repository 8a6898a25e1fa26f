// Shared by this library's sources, not part of its interface: the user's runtime folder, where
// the drive folders and the pipe sockets live.
#pragma once

#include <string>

namespace win32 {

// "$XDG_RUNTIME_DIR/sorvan" when that variable holds an absolute path, else "/tmp/sorvan-<euid>";
// without a trailing '/'. Only named: the caller makes and checks it.
std::string RuntimeFolder();

}  // namespace win32
