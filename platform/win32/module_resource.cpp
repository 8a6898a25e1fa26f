/*
 * Keeps resources that loaded modules register at run time and serves them through the Win32
 * lookup calls. A module is identified by its base address, which dladdr derives from any address
 * inside it, so registering and GetModuleHandleExW arrive at the same value. A caller gets the
 * module handle, finds the record with FindResourceW, then takes its size and bytes. One mutex
 * guards the table, but the bytes are read without it, so a handle must not be used after its
 * module unregisters.
 */
#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/win32/error.h"
#include "platform/win32/resource.h"

struct HRSRC__ {
    std::string bytes;
};

namespace win32 {
namespace {

// One registered resource by its module's base, its type's name and its id. Records are kept
// until their module takes them back; a handle stays valid that long.
using ResourceKey = std::tuple<std::uintptr_t, std::u16string, UINT>;

// The map owns the records through unique_ptr, so a record's address stays the same while other
// entries come and go.
struct ModuleResources {
    std::mutex mutex;
    std::map<ResourceKey, std::unique_ptr<HRSRC__>> resources;
};

// Never destroyed: libraries may take their resources back while the process exits.
ModuleResources& RegisteredResources() {
    static auto* table = new ModuleResources;
    return *table;
}

// The base address of the loaded object `address` lies in; 0 when there is none.
std::uintptr_t ModuleBaseOf(const void* address) {
    Dl_info information{};
    if (address == nullptr || ::dladdr(address, &information) == 0) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(information.dli_fbase);
}

// A name can carry an integer id in the pointer itself; values below 0x10000 are ids and must not
// be dereferenced.
bool IsIntegerResourceName(LPCWSTR name) {
    return reinterpret_cast<std::uintptr_t>(name) < 0x10000;
}

}  // namespace

bool RegisterModuleResource(const void* addressInModule, const char16_t* type, UINT id, std::string bytes) {
    const std::uintptr_t base = ModuleBaseOf(addressInModule);
    if (base == 0 || type == nullptr) {
        return false;
    }
    auto record = std::make_unique<HRSRC__>();
    record->bytes = std::move(bytes);
    ModuleResources& table = RegisteredResources();
    std::lock_guard lock(table.mutex);
    // Only the low 16 bits of the id are kept, so 0x10005 is stored as 5, within the range a
    // lookup can ask for. Registering the same key again replaces the record and ends the old
    // handle.
    table.resources[ResourceKey{base, std::u16string(type), id & 0xFFFF}] = std::move(record);
    return true;
}

void UnregisterModuleResources(const void* addressInModule) {
    const std::uintptr_t base = ModuleBaseOf(addressInModule);
    ModuleResources& table = RegisteredResources();
    std::lock_guard lock(table.mutex);
    for (auto at = table.resources.begin(); at != table.resources.end();) {
        // erase returns the next entry, which keeps the loop valid. An address in no module gives
        // base 0, which matches nothing because registration refuses it.
        at = std::get<0>(at->first) == base ? table.resources.erase(at) : std::next(at);
    }
}

}  // namespace win32

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    if (module == nullptr || (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    // With the from-address flag `name` is not text but an address inside the module sought.
    const std::uintptr_t base = win32::ModuleBaseOf(name);
    if (base == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = reinterpret_cast<HMODULE>(base);
    return TRUE;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Types are found by text and names by id. This must come before `type` is read as a string,
    // since an integer type points to no text.
    if (type == nullptr || win32::IsIntegerResourceName(type) || !win32::IsIntegerResourceName(name)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const std::u16string typeName(type);
    const auto id = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(name));
    win32::ModuleResources& table = win32::RegisteredResources();
    std::lock_guard lock(table.mutex);
    const auto found = table.resources.find(win32::ResourceKey{base, typeName, id});
    if (found != table.resources.end()) {
        return found->second.get();
    }
    // Reached only after a miss: the scan tells a type this module never registered from a known
    // type without that id.
    bool typeKnown = false;
    for (const auto& [key, record] : table.resources) {
        typeKnown = typeKnown || (std::get<0>(key) == base && std::get<1>(key) == typeName);
    }
    SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// The record already holds its bytes in memory, so the same pointer serves as the data handle.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    return resource;
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
    return resource != nullptr ? static_cast<DWORD>(resource->bytes.size()) : 0;
}

// The pointer leads into the record's own string and is not a copy; SizeofResource gives its
// length.
const void* LockResource(HGLOBAL data) {
    return data != nullptr ? static_cast<HRSRC>(data)->bytes.data() : nullptr;
}
