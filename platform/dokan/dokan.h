// The user-mode file-system library the mailbox drive runs on, in the three interface versions
// the engine drives: 0.3.7.2, 0.3.8.7 and 0.6.0. The library is loaded at run time ("dokan");
// its entry points are found by name:
//
//   int   DokanMain(options, operations)    serves the drive until it is unmounted
//   BOOL  DokanUnmount(driveLetter)         asks the loop of a drive letter to end
//   BOOL  DokanRemoveMountPoint(mountPoint) the same by mount point (0.6.0 only)
//   ULONG DokanVersion()                    the interface version (600 for 0.6.0); a library
//                                           without it speaks 0.3.7.2
//
// The options, operations and file-info records differ between the versions; each is declared
// here in its version's form. The operations record is a row of function slots: 22 in 0.3.7.2,
// 23 in 0.3.8.7 (SetAllocationSize joins after SetEndOfFile) and 25 in 0.6.0 (GetFileSecurity and
// SetFileSecurity at the end). Each operation answers 0 or a negated Win32 error code.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/win32/file.h"
#include "platform/win32/types.h"

namespace dokan {

using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;

// DokanMain's results.
inline constexpr int DOKAN_SUCCESS = 0;
inline constexpr int DOKAN_ERROR = -1;
inline constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
inline constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;
inline constexpr int DOKAN_START_ERROR = -4;
inline constexpr int DOKAN_MOUNT_ERROR = -5;
inline constexpr int DOKAN_MOUNT_POINT_ERROR = -6;  // 0.6.0 only

inline constexpr ULONG kVersion372 = 372;
inline constexpr ULONG kVersion387 = 387;
inline constexpr ULONG kVersion600 = 600;

struct DOKAN_OPTIONS_372 {
    WCHAR DriveLetter;
    USHORT ThreadCount;
    UCHAR DebugMode;
    UCHAR UseStdErr;
    UCHAR UseAltStream;
    UCHAR UseKeepAlive;
    std::uint64_t GlobalContext;
};

struct DOKAN_OPTIONS_387 {
    WCHAR DriveLetter;
    USHORT ThreadCount;
    ULONG Options;
    std::uint64_t GlobalContext;
};

struct DOKAN_OPTIONS_600 {
    USHORT Version;
    USHORT ThreadCount;
    ULONG Options;
    std::uint64_t GlobalContext;
    LPCWSTR MountPoint;  // "X:\"
};

// 0.3.7.2 keeps the options pointer after the flags.
struct DOKAN_FILE_INFO_372 {
    std::uint64_t Context;
    std::uint64_t DokanContext;
    ULONG ProcessId;
    UCHAR IsDirectory;
    UCHAR DeleteOnClose;
    UCHAR PagingIo;
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;
    DOKAN_OPTIONS_372* DokanOptions;
};

// 0.3.8.7 and 0.6.0 share a layout: the options pointer before the flags.
template <class Options>
struct DOKAN_FILE_INFO_T {
    std::uint64_t Context;
    std::uint64_t DokanContext;
    Options* DokanOptions;
    ULONG ProcessId;
    UCHAR IsDirectory;
    UCHAR DeleteOnClose;
    UCHAR PagingIo;
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;
};
using DOKAN_FILE_INFO_387 = DOKAN_FILE_INFO_T<DOKAN_OPTIONS_387>;
using DOKAN_FILE_INFO_600 = DOKAN_FILE_INFO_T<DOKAN_OPTIONS_600>;

// The slots every version has, in order up to SetEndOfFile.
template <class Info>
struct OperationSlots {
    using FillFindData = int (*)(WIN32_FIND_DATAW* data, Info* info);

    int (*CreateFile)(LPCWSTR path, DWORD access, DWORD shareMode, DWORD disposition, DWORD flags, Info* info);
    int (*OpenDirectory)(LPCWSTR path, Info* info);
    int (*CreateDirectory)(LPCWSTR path, Info* info);
    int (*Cleanup)(LPCWSTR path, Info* info);
    int (*CloseFile)(LPCWSTR path, Info* info);
    int (*ReadFile)(LPCWSTR path, void* buffer, DWORD length, DWORD* read, std::int64_t offset, Info* info);
    int (*WriteFile)(LPCWSTR path, const void* buffer, DWORD length, DWORD* written, std::int64_t offset, Info* info);
    int (*FlushFileBuffers)(LPCWSTR path, Info* info);
    int (*GetFileInformation)(LPCWSTR path, BY_HANDLE_FILE_INFORMATION* record, Info* info);
    int (*FindFiles)(LPCWSTR path, FillFindData fill, Info* info);
    int (*FindFilesWithPattern)(LPCWSTR path, LPCWSTR pattern, FillFindData fill, Info* info);
    int (*SetFileAttributes)(LPCWSTR path, DWORD attributes, Info* info);
    int (*SetFileTime)(LPCWSTR path, const FILETIME* creation, const FILETIME* access, const FILETIME* write,
                       Info* info);
    int (*DeleteFile)(LPCWSTR path, Info* info);
    int (*DeleteDirectory)(LPCWSTR path, Info* info);
    int (*MoveFile)(LPCWSTR path, LPCWSTR newPath, BOOL replace, Info* info);
    int (*SetEndOfFile)(LPCWSTR path, std::int64_t length, Info* info);
};

template <class Info>
using LockSlot = int (*)(LPCWSTR path, std::int64_t offset, std::int64_t length, Info* info);
template <class Info>
using DiskFreeSlot = int (*)(std::uint64_t* available, std::uint64_t* total, std::uint64_t* free, Info* info);
template <class Info>
using VolumeSlot = int (*)(LPWSTR name, DWORD nameSize, DWORD* serial, DWORD* maxComponent, DWORD* flags,
                           LPWSTR fileSystem, DWORD fileSystemSize, Info* info);
template <class Info>
using UnmountSlot = int (*)(Info* info);
template <class Info>
using SecuritySlot = int (*)(LPCWSTR path, DWORD* information, void* descriptor, ULONG length, ULONG* needed,
                             Info* info);

struct DOKAN_OPERATIONS_372 : OperationSlots<DOKAN_FILE_INFO_372> {
    using Info = DOKAN_FILE_INFO_372;
    LockSlot<Info> LockFile;
    LockSlot<Info> UnlockFile;
    DiskFreeSlot<Info> GetDiskFreeSpace;
    VolumeSlot<Info> GetVolumeInformation;
    UnmountSlot<Info> Unmount;
};

struct DOKAN_OPERATIONS_387 : OperationSlots<DOKAN_FILE_INFO_387> {
    using Info = DOKAN_FILE_INFO_387;
    int (*SetAllocationSize)(LPCWSTR path, std::int64_t length, Info* info);
    LockSlot<Info> LockFile;
    LockSlot<Info> UnlockFile;
    DiskFreeSlot<Info> GetDiskFreeSpace;
    VolumeSlot<Info> GetVolumeInformation;
    UnmountSlot<Info> Unmount;
};

struct DOKAN_OPERATIONS_600 : OperationSlots<DOKAN_FILE_INFO_600> {
    using Info = DOKAN_FILE_INFO_600;
    int (*SetAllocationSize)(LPCWSTR path, std::int64_t length, Info* info);
    LockSlot<Info> LockFile;
    LockSlot<Info> UnlockFile;
    DiskFreeSlot<Info> GetDiskFreeSpace;
    VolumeSlot<Info> GetVolumeInformation;
    UnmountSlot<Info> Unmount;
    SecuritySlot<Info> GetFileSecurity;
    SecuritySlot<Info> SetFileSecurity;
};

static_assert(sizeof(DOKAN_OPERATIONS_372) == 22 * sizeof(void*));
static_assert(sizeof(DOKAN_OPERATIONS_387) == 23 * sizeof(void*));
static_assert(sizeof(DOKAN_OPERATIONS_600) == 25 * sizeof(void*));

// The entry points' types, by version.
using DokanMain372 = int (*)(DOKAN_OPTIONS_372* options, DOKAN_OPERATIONS_372* operations);
using DokanMain387 = int (*)(DOKAN_OPTIONS_387* options, DOKAN_OPERATIONS_387* operations);
using DokanMain600 = int (*)(DOKAN_OPTIONS_600* options, DOKAN_OPERATIONS_600* operations);
using DokanUnmountFunction = BOOL (*)(WCHAR driveLetter);
using DokanRemoveMountPointFunction = BOOL (*)(LPCWSTR mountPoint);
using DokanVersionFunction = ULONG (*)();

// The options, operations table and file information of the interface a library of `Version`
// (600, 387, or anything older: 372) takes.
template <int Version>
struct VersionTypes {
    using Options = std::conditional_t<(Version >= 600), DOKAN_OPTIONS_600,
                                       std::conditional_t<(Version >= 387), DOKAN_OPTIONS_387, DOKAN_OPTIONS_372>>;
    using Operations =
        std::conditional_t<(Version >= 600), DOKAN_OPERATIONS_600,
                           std::conditional_t<(Version >= 387), DOKAN_OPERATIONS_387, DOKAN_OPERATIONS_372>>;
    using Info = std::conditional_t<(Version >= 600), DOKAN_FILE_INFO_600,
                                    std::conditional_t<(Version >= 387), DOKAN_FILE_INFO_387, DOKAN_FILE_INFO_372>>;
};

}  // namespace dokan
