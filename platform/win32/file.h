// Files and directories: opening with the platform's dispositions and share modes, reading and
// writing, the file pointer, attributes and times, directory searches, moves and deletes.
//
// Over the POSIX calls. Where this system has no equal of the platform's notion:
// - Share modes hold among the handles of this process (other processes are not seen): an open
//   whose access or share mode conflicts with an open handle of the same file fails with
//   ERROR_SHARING_VIOLATION, and so does a delete or a move of a file (source or replaced target)
//   that a handle holds without FILE_SHARE_DELETE.
// - Attributes: FILE_ATTRIBUTE_DIRECTORY from the file type; FILE_ATTRIBUTE_READONLY for a file
//   without its owner's write permission; FILE_ATTRIBUTE_HIDDEN for a name beginning with '.';
//   FILE_ATTRIBUTE_REPARSE_POINT for a symbolic link (besides its target's attributes);
//   FILE_ATTRIBUTE_NORMAL when none of these applies. As on the platform, the read-only attribute
//   refuses a writing open, a delete and a move onto the file with ERROR_ACCESS_DENIED, whoever
//   asks: this system would let a privileged user through.
// - Times: access and last-write times are the file's own. The creation time is the one stored
//   by SetFileTime (kept in the extended attribute kCreationTimeAttribute), else the birth time
//   when the file system records one, else the last-write time.
// - A directory's size is reported as 0.
#pragma once

#include <string_view>

#include "platform/win32/path.h"
#include "platform/win32/types.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Opening a directory needs it; without it CreateFileA refuses directories.
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

// Origins of SetFilePointer.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

enum GET_FILEEX_INFO_LEVELS {
    GetFileExInfoStandard,
    GetFileExMaxInfoLevel,
};

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    // Short names do not exist here: always empty.
    CHAR cAlternateFileName[14];
};

// The wide form, as file systems fill it for a directory listing.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

namespace win32 {
// Where SetFileTime keeps a creation time: 8 bytes, the FILETIME's ticks in little-endian order.
inline constexpr char kCreationTimeAttribute[] = "user.sorvan.creation_time";

// Whether a FindFirstFile mask matches a file name: '*' any run, '?' any one character, letters
// without case, over the whole name; a mask ending in ".*" also matches the name without them.
bool MaskMatches(std::string_view mask, std::string_view name);
}  // namespace win32

// Opens or creates a file. `securityAttributes` and `templateFile` must be null. New files get
// the permissions 0666 less the process's mask, or no write permission with
// FILE_ATTRIBUTE_READONLY; the other attributes are not kept. On success the last error is 0,
// or ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS met an existing file. Failures
// return INVALID_HANDLE_VALUE: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND (a directory on the
// way is missing), ERROR_FILE_EXISTS (CREATE_NEW), ERROR_ACCESS_DENIED (no permission, a
// read-only file opened for writing, a directory without FILE_FLAG_BACKUP_SEMANTICS),
// ERROR_SHARING_VIOLATION, ERROR_INVALID_PARAMETER (an unknown disposition). A file that is to be
// truncated is cut only after the share check passed.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous transfers (`overlapped` must be null). ReadFile makes one read: fewer bytes than
// asked come at the end of a file and from devices, 0 bytes at the end. WriteFile writes
// everything, or fails; when it fails after a part went, it reports that part and the cause shows
// at the next call. A handle without the access fails with ERROR_ACCESS_DENIED; a full disk with
// ERROR_DISK_FULL.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, DWORD* numberOfBytesRead,
              void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite, DWORD* numberOfBytesWritten,
               void* overlapped);
BOOL FlushFileBuffers(HANDLE file);

// Moves the file pointer by the 64-bit distance made of `distanceToMove` (low half) and
// *distanceToMoveHigh (high half; without it the distance is the signed 32-bit value). Returns
// the low half of the new position, its high half in *distanceToMoveHigh, and sets the last error
// to NO_ERROR, so that a position whose low half is INVALID_SET_FILE_POINTER can be told from a
// failure. Moving past the end is allowed; before the start fails with ERROR_NEGATIVE_SEEK.
// Without `distanceToMoveHigh` a new position beyond 32 bits fails with ERROR_INVALID_PARAMETER
// and the pointer stays.
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod);
// Cuts or extends the file (with zero bytes) at the file pointer. Needs write access.
BOOL SetEndOfFile(HANDLE file);

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
BOOL GetFileTime(HANDLE file, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime);
// Needs write access. A null time, or one of 0, leaves that time as it is. A creation time fails
// with ERROR_NOT_SUPPORTED on a file system without extended attributes.
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);

// Attributes of a path (a symbolic link is followed; a dangling one answers for itself).
DWORD GetFileAttributesA(LPCSTR fileName);
BOOL GetFileAttributesExA(LPCSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation);
// Only the read-only attribute is kept (as the write permissions); the others are accepted and
// not kept, and the hidden one follows the name.
BOOL SetFileAttributesA(LPCSTR fileName, DWORD fileAttributes);

// A directory fails with ERROR_ACCESS_DENIED, as does a read-only file.
BOOL DeleteFileA(LPCSTR fileName);
// Renames a file or a directory. An existing target fails with ERROR_ALREADY_EXISTS, unless
// MOVEFILE_REPLACE_EXISTING is given and the target is a file that is not read-only (a directory
// or a read-only file: ERROR_ACCESS_DENIED). A handle open on the file stays open and follows it.
// MOVEFILE_COPY_ALLOWED is not served: a move to another file system fails with
// ERROR_NOT_SAME_DEVICE.
BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);

// `securityAttributes` must be null. An existing name fails with ERROR_ALREADY_EXISTS, a missing
// parent with ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryA(LPCSTR pathName, void* securityAttributes);
// ERROR_DIR_NOT_EMPTY for a directory with entries, ERROR_DIRECTORY for a file.
BOOL RemoveDirectoryA(LPCSTR pathName);

// Searches the directory part of `fileName` (up to its last separator; the current directory
// without one) for names matching the rest: '*' any run, '?' any one character, letters compared
// without case, and a trailing ".*" also matching a name that ends where the ".*" begins (so
// "*.*" matches every name). The names are delivered sorted (compared without case, then byte by
// byte), "." and ".." included where they match; a name that vanishes while the search runs is passed over.
// No match: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND; a missing directory: ERROR_PATH_NOT_FOUND. The
// directory is read once, at the start. FindNextFileA ends with ERROR_NO_MORE_FILES. A search
// ends with FindClose; CloseHandle leaves it alone.
HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findFileData);
BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData);
BOOL FindClose(HANDLE findFile);

// The shell's file operation; only FO_DELETE is served (others: ERROR_NOT_SUPPORTED), always
// silently, without confirmation and recycling. pFrom is a list of paths, each ended by a zero
// and the list by one more; each is deleted with all it holds (read-only entries included;
// symbolic links are deleted, never followed). Returns 0, or the code of the first failure, which
// also becomes the last error: ERROR_FILE_NOT_FOUND for a path that does not exist.
inline constexpr UINT FO_MOVE = 1;
inline constexpr UINT FO_COPY = 2;
inline constexpr UINT FO_DELETE = 3;
inline constexpr UINT FO_RENAME = 4;
inline constexpr WORD FOF_SILENT = 0x0004;
inline constexpr WORD FOF_NOCONFIRMATION = 0x0010;
inline constexpr WORD FOF_ALLOWUNDO = 0x0040;
inline constexpr WORD FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCTA {
    void* hwnd;
    UINT wFunc;
    LPCSTR pFrom;
    LPCSTR pTo;
    WORD fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCSTR lpszProgressTitle;
};

int SHFileOperationA(SHFILEOPSTRUCTA* fileOperation);
