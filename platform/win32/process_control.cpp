#include "platform/win32/process_control.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/win32/error.h"
#include "platform/win32/handle.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace win32 {
namespace {

std::atomic<ProcessTable*> g_table{nullptr};

// A started or opened process: waits and exit codes go to the table.
class ProcessObject final : public KernelObject {
public:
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
    static const Ask program = [] {
        const auto found = reinterpret_cast<Ask>(::dlsym(RTLD_DEFAULT, "SorvanProcessTable"));
        return found != nullptr ? found : &SorvanProcessTable;
    }();
    return program();
}

BOOL StartProcess(const win32::ProcessStart& start, ULONG mask, HANDLE* process) {
    if (process != nullptr) {
        *process = nullptr;
    }
    win32::ProcessTable* table = InstalledProcessTable();
    const DWORD id = table != nullptr ? table->Start(start) : 0;
    if (id == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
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
    const std::size_t room = bytes / sizeof(DWORD);
    const std::size_t count = running.size() < room ? running.size() : room;
    if (count > 0) {
        std::memcpy(ids, running.data(), count * sizeof(DWORD));
    }
    *needed = static_cast<DWORD>(count * sizeof(DWORD));
    return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD id) {
    win32::ProcessTable* table = InstalledProcessTable();
    std::string name;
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
    if (!object->Table()->Open(object->Id(), object->Access(), &base)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const std::size_t length = base.size() < size - 1 ? base.size() : size - 1;
    std::memcpy(name, base.data(), length);
    name[length] = '\0';
    return static_cast<DWORD>(length);
}

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists) {
    if (existing == nullptr || target == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::error_code error;
    const auto options = failIfExists ? std::filesystem::copy_options::none
                                      : std::filesystem::copy_options::overwrite_existing;
    if (!std::filesystem::copy_file(existing, target, options, error)) {
        SetLastError(error == std::errc::file_exists ? ERROR_FILE_EXISTS : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
