/*
 * Forwards the platform's process calls to one process table, which decides what starts, runs and
 * ends. StartProcess and OpenProcess put a ProcessObject for a process id behind a handle; the
 * calls that take such a handle get the object back through ProcessOf and ask the table it was
 * made with. Tokens take a separate path: OpenProcessToken makes a TokenObject, and
 * AdjustTokenPrivileges keeps its list of enabled privileges and reports changes to the table
 * installed at that moment. CopyFileA uses neither and works on real files.
 */
#include "platform/win32/process_control.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/handle.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace win32 {
namespace {

// Not owned. Atomic because one thread may swap the table while others load it.
std::atomic<ProcessTable*> g_table{nullptr};

// A started or opened process: waits and exit codes go to the table.
class ProcessObject final : public KernelObject {
public:
    // The table is kept with the id, since an id means something only to the table that gave it: a
    // handle goes on asking this one after SetProcessTable installs another.
    ProcessObject(ProcessTable* table, DWORD id, DWORD access) : table_(table), id_(id), access_(access) {}
    DWORD Wait(DWORD milliseconds) override {
        return table_->WaitForEnd(id_, milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    ProcessTable* Table() const { return table_; }
    DWORD Id() const { return id_; }
    DWORD Access() const { return access_; }

private:
    ProcessTable* table_;
    DWORD id_;
    DWORD access_;
};

// The current process's token: not waitable; it remembers the privileges it enabled.
class TokenObject final : public KernelObject {
public:
    explicit TokenObject(DWORD access) : access_(access) {}
    DWORD Wait(DWORD) override {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    DWORD Access() const { return access_; }
    std::vector<std::string>& Enabled() { return enabled_; }

private:
    DWORD access_;
    // Holds a name at most once, in the order of the last enabling; `disableAll` walks this list.
    std::vector<std::string> enabled_;
};

// The cast also turns away handles to other kernel objects, such as tokens. The last error is set
// here, so callers just return on null.
ProcessObject* ProcessOf(HANDLE handle) {
    auto* object = dynamic_cast<ProcessObject*>(ObjectFromHandle(handle));
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

}  // namespace

ProcessTable* SetProcessTable(ProcessTable* table) {
    return g_table.exchange(table);
}

}  // namespace win32

// This copy's table, exported by a program built with its symbols exported, so that a library it
// loads asks the program's table.
extern "C" __attribute__((visibility("default"))) win32::ProcessTable* SorvanProcessTable() {
    return win32::g_table.load();
}

namespace {

win32::ProcessTable* InstalledProcessTable() {
    using Ask = win32::ProcessTable* (*)();
    // The symbol is looked up once, but the function found is called each time, so a table
    // installed after the first call is still seen.
    static const Ask program = [] {
        const auto found = reinterpret_cast<Ask>(::dlsym(RTLD_DEFAULT, "SorvanProcessTable"));
        // Without an exported symbol to find, this copy's own function answers, and with it this
        // copy's table.
        return found != nullptr ? found : &SorvanProcessTable;
    }();
    return program();
}

BOOL StartProcess(const win32::ProcessStart& start, ULONG mask, HANDLE* process) {
    if (process != nullptr) {
        *process = nullptr;
    }
    win32::ProcessTable* table = InstalledProcessTable();
    // Id 0 stands for both no table and a table that could not start the process; the caller sees
    // the same error for either.
    const DWORD id = table != nullptr ? table->Start(start) : 0;
    if (id == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // An object is made only when the caller asked for a handle and so will close it. It carries
    // query access alone, so TerminateProcess refuses this handle; ending the process takes one
    // from OpenProcess.
    if ((mask & SEE_MASK_NOCLOSEPROCESS) != 0 && process != nullptr) {
        *process = (new win32::ProcessObject(table, id, PROCESS_QUERY_INFORMATION))->ToHandle();
    }
    return TRUE;
}

std::string WideToUtf8(LPCWSTR text) {
    return text != nullptr ? win32::Utf16ToUtf8(win32::WideView(text)) : std::string();
}

}  // namespace

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
    if (info == nullptr || info->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A std::string cannot be built from a null pointer, so absent parameters become empty text.
    const win32::ProcessStart start{info->lpFile, info->lpParameters != nullptr ? info->lpParameters : "",
                                    info->nShow, info->fMask};
    return StartProcess(start, info->fMask, &info->hProcess);
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (info == nullptr || info->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const win32::ProcessStart start{WideToUtf8(info->lpFile), WideToUtf8(info->lpParameters), info->nShow,
                                    info->fMask};
    return StartProcess(start, info->fMask, &info->hProcess);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    win32::ProcessObject* object = win32::ProcessOf(process);
    if (object == nullptr || exitCode == nullptr) {
        return FALSE;
    }
    *exitCode = object->Table()->ExitCode(object->Id());
    return TRUE;
}

BOOL EnumProcesses(DWORD* ids, DWORD bytes, DWORD* needed) {
    if (ids == nullptr || needed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::ProcessTable* table = InstalledProcessTable();
    const std::vector<DWORD> running = table != nullptr ? table->Processes() : std::vector<DWORD>();
    // Rounds down to whole ids: with four-byte ids, 10 bytes give room for 2, so of 5 running
    // processes 2 are copied and *needed becomes 8. A *needed that fills the room can therefore
    // mean that the list was cut.
    const std::size_t room = bytes / sizeof(DWORD);
    const std::size_t count = running.size() < room ? running.size() : room;
    // The data pointer of an empty vector may be null, which memcpy must not be given.
    if (count > 0) {
        std::memcpy(ids, running.data(), count * sizeof(DWORD));
    }
    *needed = static_cast<DWORD>(count * sizeof(DWORD));
    return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD id) {
    win32::ProcessTable* table = InstalledProcessTable();
    std::string name;
    // The order matters: the table is asked only once it is known to exist, and id 0, which Start
    // uses for failure, never reaches it. The name is dropped here; GetModuleBaseNameA asks for it
    // again.
    if (table == nullptr || id == 0 || !table->Open(id, access, &name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return (new win32::ProcessObject(table, id, access))->ToHandle();
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    win32::ProcessObject* object = win32::ProcessOf(process);
    if (object == nullptr) {
        return FALSE;
    }
    // The handle's own access is tested first, so a handle opened without PROCESS_TERMINATE never
    // reaches the table.
    if ((object->Access() & PROCESS_TERMINATE) == 0 || !object->Table()->Terminate(object->Id(), exitCode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleBaseNameA(HANDLE process, void*, LPSTR name, DWORD size) {
    win32::ProcessObject* object = win32::ProcessOf(process);
    if (object == nullptr || name == nullptr || size == 0) {
        return 0;
    }
    std::string base;
    // Repeats the opening with the handle's access to get the name, so the table can still refuse
    // at this point.
    if (!object->Table()->Open(object->Id(), object->Access(), &base)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // A long name is cut, not refused: "program" with size 5 gives "prog" and returns 4. The test
    // for size 0 above keeps `size - 1` from wrapping round.
    const std::size_t length = base.size() < size - 1 ? base.size() : size - 1;
    std::memcpy(name, base.data(), length);
    name[length] = '\0';
    return static_cast<DWORD>(length);
}

namespace {

// The privileges a token here knows, by their identifiers' low parts.
constexpr std::pair<DWORD, const char*> kPrivileges[] = {
    {19, SE_SHUTDOWN_NAME}, {20, SE_DEBUG_NAME}, {34, SE_TIME_ZONE_NAME}};

// The reverse of LookupPrivilegeValueA, which hands out these numbers with a zero high part; any
// other value yields null.
const char* PrivilegeName(const LUID& luid) {
    for (const auto& [number, name] : kPrivileges) {
        if (luid.HighPart == 0 && luid.LowPart == number) {
            return name;
        }
    }
    return nullptr;
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // The pseudo handle is the one value accepted; even a handle from OpenProcess is refused.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = (new win32::TokenObject(access))->ToHandle();
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, LUID* luid) {
    if (luid == nullptr || name == nullptr || (system != nullptr && system[0] != '\0')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto& [number, known] : kPrivileges) {
        if (std::strcmp(name, known) == 0) {
            *luid = {number, 0};
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* state, DWORD,
                           TOKEN_PRIVILEGES* previous, DWORD* returnLength) {
    auto* object = dynamic_cast<win32::TokenObject*>(win32::ObjectFromHandle(token));
    if (object == nullptr || (object->Access() & TOKEN_ADJUST_PRIVILEGES) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Collected in full before anything is applied: an unknown entry in third place returns with
    // the first two not applied either. The names are copies because the loop below erases from
    // the very list that `disableAll` reads.
    std::vector<std::pair<std::string, bool>> changes;
    if (disableAll) {
        for (const std::string& name : object->Enabled()) {
            changes.emplace_back(name, false);
        }
    } else if (state != nullptr) {
        for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
            const char* name = PrivilegeName(state->Privileges[i].Luid);
            if (name == nullptr) {
                SetLastError(ERROR_NO_SUCH_PRIVILEGE);
                return FALSE;
            }
            changes.emplace_back(name, (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0);
        }
    }
    win32::ProcessTable* table = InstalledProcessTable();
    std::vector<std::string>& enabled = object->Enabled();
    for (const auto& [name, on] : changes) {
        // Erasing first keeps a privilege that is enabled twice from being listed twice.
        std::erase(enabled, name);
        if (on) {
            enabled.push_back(name);
        }
        if (table != nullptr) {
            table->PrivilegeChanged(name, on);
        }
    }
    // An empty previous state is just its count, which is the length reported below.
    if (previous != nullptr) {
        previous->PrivilegeCount = 0;
    }
    if (returnLength != nullptr) {
        *returnLength = sizeof(DWORD);
    }
    // Success is also told through the last error here, so one left by an earlier call must be
    // cleared.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists) {
    if (existing == nullptr || target == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::error_code error;
    // Without the overwrite option an existing target makes copy_file fail with file_exists, which
    // becomes ERROR_FILE_EXISTS below; other failures are reported as ERROR_FILE_NOT_FOUND.
    const auto options = failIfExists ? std::filesystem::copy_options::none
                                      : std::filesystem::copy_options::overwrite_existing;
    if (!std::filesystem::copy_file(existing, target, options, error)) {
        SetLastError(error == std::errc::file_exists ? ERROR_FILE_EXISTS : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
