#include "platform/win32/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/win32/error.h"
#include "platform/win32/path.h"
#include "platform/win32/resource.h"

namespace win32 {
namespace {

// The handles LoadLibraryA gave out, with their use counts: a stale or foreign handle is refused
// here, where the dynamic linker would follow it.
struct ModuleTable {
    std::mutex mutex;
    std::map<void*, int> uses;
};

// Never destroyed: libraries may still be freed while the process exits.
ModuleTable& Modules() {
    static auto* table = new ModuleTable;
    return *table;
}

void* LinkerHandle(HMODULE module) {
    return reinterpret_cast<void*>(module);
}

bool IsLoaded(ModuleTable& table, void* handle) {
    return handle != nullptr && table.uses.find(handle) != table.uses.end();
}

// Whether `address` lies in the object that `handle` loaded, not in one of its dependencies.
bool DefinedBy(void* handle, void* address) {
    link_map* own = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) {
        return false;
    }
    Dl_info information;
    link_map* found = nullptr;
    if (::dladdr1(address, &information, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0) {
        return false;
    }
    return found == own;
}

}  // namespace
}  // namespace win32

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ::dlerror();
        struct stat status;
        const bool namedFileExists =
            std::strchr(fileName, kPathSeparator) != nullptr && ::stat(fileName, &status) == 0;
        SetLastError(namedFileExists ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    win32::ModuleTable& table = win32::Modules();
    std::lock_guard lock(table.mutex);
    ++table.uses[handle];
    return reinterpret_cast<HMODULE>(handle);
}

BOOL FreeLibrary(HMODULE module) {
    if (win32::IsResourceLibrary(module)) {
        return win32::FreeResourceLibrary(module);
    }
    void* handle = win32::LinkerHandle(module);
    win32::ModuleTable& table = win32::Modules();
    {
        std::lock_guard lock(table.mutex);
        auto entry = table.uses.find(handle);
        if (handle == nullptr || entry == table.uses.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--entry->second == 0) {
            table.uses.erase(entry);
        }
    }
    // The linker keeps its own count, so a concurrent LoadLibraryA of the same library stays
    // valid whichever runs first.
    ::dlclose(handle);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    void* handle = win32::LinkerHandle(module);
    win32::ModuleTable& table = win32::Modules();
    std::lock_guard lock(table.mutex);
    if (!win32::IsLoaded(table, handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (reinterpret_cast<std::uintptr_t>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    ::dlerror();
    void* address = ::dlsym(handle, procName);
    if (address == nullptr || !win32::DefinedBy(handle, address)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}
