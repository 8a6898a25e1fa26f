// The process-wide values the server protocol client reads: the product's names and version as
// the branding shows them, the number this process sends to tell its sessions apart from other
// processes', a description of the system, the window that owns the logon message boxes, and the
// process-wide lock held while the session stores the user's texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/base/sync/recursive_mutex.h"
#include "platform/ui/window.h"

namespace sorvan {

// The client's version: major, minor, micro, build and revision. The first three are sent in
// "VYNSTART".
// The five numbers of the product version CMake sets (SORVAN_PRODUCT_VERSION).
using ClientVersion = std::array<std::uint32_t, 5>;

// The product's display name: the caption of message boxes and the title of tray balloons.
const std::string& ProductTitle();
// The product's short name, inserted into the password-expiry balloon.
const std::string& ProductString();
// The version banner: the product name followed by its version, "<name> 8.2.0 (build 1060.3)"
// (FormatVersionBanner of GetClientVersion).
const std::string& ProductText();
const ClientVersion& GetClientVersion();

// A random number from 1 to 65535, drawn once per process.
std::uint32_t ProcessInstanceNumber();

// A description of the operating system ("Linux 6.1.0-18-amd64 x86_64"), computed once.
const std::string& SystemInformationText();

// The window that owns the logon message boxes; null until the program sets it.
HWND MainWindow();
void SetMainWindow(HWND window);

// The process-wide recursive lock.
RecursiveMutex& ProcessMutex();

}  // namespace sorvan
