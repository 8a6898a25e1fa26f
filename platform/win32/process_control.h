// Starting, listing and ending other processes. Nothing here starts or ends a real process: the
// calls go to a process table the program installs, which plays the processes (tests) or prints
// what would run (the command line). Without a table nothing starts (ERROR_FILE_NOT_FOUND) and no
// process is listed. A library with a copy of its own asks the table of the program that loaded
// it, when the program exports its symbols, as message boxes do.
//
// A started process's handle is a kernel object: waiting on it asks the table, closing it forgets
// the process, GetExitCodeProcess gives what the table answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/types.h"

inline constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
inline constexpr ULONG SEE_MASK_NO_CONSOLE = 0x00008000;
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD STILL_ACTIVE = 259;

struct SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    void* hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    void* hInstApp;
    HANDLE hProcess;
};
struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    void* hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    void* hInstApp;
    HANDLE hProcess;
};

namespace win32 {

struct ProcessStart {
    std::string file;        // UTF-8
    std::string parameters;  // UTF-8
    int show = 0;
    ULONG mask = 0;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // A new process for `start`: its id, or 0 when it cannot start.
    virtual DWORD Start(const ProcessStart& start) = 0;
    // Waits up to `milliseconds` (INFINITE: without a limit) for process `id` to end: true once it
    // has ended.
    virtual bool WaitForEnd(DWORD id, DWORD milliseconds) = 0;
    // The exit code of an ended process, STILL_ACTIVE while it runs.
    virtual DWORD ExitCode(DWORD id) = 0;
    // The ids of the running processes.
    virtual std::vector<DWORD> Processes() = 0;
    // The base name of the process's image, or false when the process cannot be opened with
    // `access` (another user's, a protected one).
    virtual bool Open(DWORD id, DWORD access, std::string* name) = 0;
    virtual bool Terminate(DWORD id, UINT exitCode) = 0;
    // A privilege of the process's token enabled or disabled (AdjustTokenPrivileges). Nothing
    // here holds privileges: the calls succeed, and a table that plays processes may record them.
    virtual void PrivilegeChanged(const std::string& name, bool enabled) {}
};

// Installs the table for every thread (null: none); returns the one it replaces. The table must
// outlive its use.
ProcessTable* SetProcessTable(ProcessTable* table);

}  // namespace win32

// The table's start; with SEE_MASK_NOCLOSEPROCESS the process's handle in hProcess. FALSE with
// ERROR_FILE_NOT_FOUND when it does not start.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info);
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
// The running processes' ids into `ids` (`bytes` of room); *needed the bytes written.
BOOL EnumProcesses(DWORD* ids, DWORD bytes, DWORD* needed);
// A handle to process `id` for TerminateProcess and GetModuleBaseNameA; null (ERROR_ACCESS_DENIED)
// when the table refuses it.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD id);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// The process's image base name (the module argument is ignored: the first module); its length.
DWORD GetModuleBaseNameA(HANDLE process, void* module, LPSTR name, DWORD size);
// Copies the file, replacing an existing one unless `failIfExists`.
BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists);

// The process's token and its privileges. The token of the current process opens (a handle for
// CloseHandle); any other process handle gives ERROR_INVALID_HANDLE. The privileges are the
// names below, looked up on the local machine only; AdjustTokenPrivileges tells the installed
// table of each change and succeeds (ERROR_SUCCESS as the last error), as a token holding them
// all would.
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr char SE_SHUTDOWN_NAME[] = "SeShutdownPrivilege";
inline constexpr char SE_DEBUG_NAME[] = "SeDebugPrivilege";
inline constexpr char SE_TIME_ZONE_NAME[] = "SeTimeZonePrivilege";

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
// PrivilegeCount entries follow the first (a caller allocates room for them).
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// FALSE with ERROR_NO_SUCH_PRIVILEGE for a name not listed; ERROR_INVALID_PARAMETER for a system
// name (only this machine is known).
BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, LUID* luid);
// Each entry of `state` enabled (SE_PRIVILEGE_ENABLED) or disabled; `disableAll` disables those
// listed in earlier calls. The previous state is not kept: `previous` gets no entries.
// ERROR_INVALID_HANDLE for a handle that is not a token opened with TOKEN_ADJUST_PRIVILEGES,
// ERROR_NO_SUCH_PRIVILEGE for an entry no name has.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* state, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previous, DWORD* returnLength);
