// Drive letters. This platform has no drives of its own: a letter "X:" stands for a folder, the
// one that value "X:" of HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\DOS Devices in the
// registry file names, else $XDG_RUNTIME_DIR/sorvan/drive-X. The registry file is shared by every
// program and library of the product, so all of them agree on where a letter is (the table of
// DefineDosDeviceA is each copy's own and plays no part here). A letter is in use while a file
// system is mounted on its folder.
#pragma once

#include <string>

#include "platform/win32/types.h"

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

// DRIVE_FIXED for a root ("X:\" or "X:", any case) whose folder has a file system mounted on it;
// DRIVE_NO_ROOT_DIR for any other root, a malformed one or null. A dead drive (its process gone)
// is no drive, as on Windows: it is detached on the way (win32::DetachDeadDrive).
UINT GetDriveTypeW(LPCWSTR rootPathName);

namespace win32 {

inline constexpr char kDosDevicesKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\DOS Devices";

// The folder of drive `letter` ('A' to 'Z', any case), without a trailing '/'; empty for any
// other character or when no runtime folder can be named ($XDG_RUNTIME_DIR unset: /tmp/sorvan-UID).
std::string DriveFolder(char letter);

// Whether a file system is mounted on `folder` (its parent's links resolved). The folder itself
// is never looked at, so a mounted file system is not asked.
bool IsMountPoint(const std::string& folder);
// The device numbers of the file system mounted on `folder`; false when none is.
bool MountDevice(const std::string& folder, unsigned* major, unsigned* minor);

// Detaches the file system mounted on `folder` (lazily: the kernel ends it once nothing uses it):
// umount2 as root, else `fusermount3 -u -z`, waited for at most 10 s. False when neither could be
// started or fusermount3 failed.
bool DetachMount(const std::string& folder);
// A FUSE drive whose serving process died is a dead mount (ENOTCONN) until unmounted. The mount
// helper's auto_unmount normally removes it, but it gives up for good when it looks while the
// process is still dying (its socket closed, the device not yet), which a loaded machine shows.
// Detaches such a mount; true when there was one. A live drive is left alone (it is asked for
// its file system's figures once).
bool DetachDeadDrive(const std::string& folder);

}  // namespace win32
