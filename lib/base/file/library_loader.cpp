/*
 * Keeps a table of loaded libraries in load order, found by short name, index or handle. Load
 * records a library only after its lib_init has accepted. The single unloads find an index and go
 * through UnloadEntry, which drops the entry before UnloadModule runs lib_fini and frees the
 * library. Failures are reported through the thread's last error, so the order of calls that set
 * it matters.
 */
#include "lib/base/file/library_loader.h"

#include <cstring>
#include <new>

#include "lib/base/core/errors.h"
#include "platform/win32/error.h"
#include "platform/win32/path.h"

namespace sorvan {

namespace {

using EntryPoint = int (*)();
using EntryFunction = int();

constexpr char kInitEntry[] = "lib_init";
constexpr char kFiniEntry[] = "lib_fini";

// "dir/name" -> "dir/libname.so": the platform's naming goes around the last component.
std::string LibraryFileName(const char* name) {
    const char* separator = std::strrchr(name, kPathSeparator);
    // The separator stays with the directory: in "dir/name" it is at 3, so the length is 4 and the
    // prefix goes in after "dir/".
    const std::size_t directoryLength =
        separator == nullptr ? 0 : static_cast<std::size_t>(separator - name) + 1;
    std::string file(name, directoryLength);
    file += win32::kLibraryPrefix;
    file += name + directoryLength;
    file += win32::kLibrarySuffix;
    return file;
}

// The entry point's address, without touching the last error when the library has none.
EntryPoint FindEntryPoint(HMODULE handle, const char* entry) {
    // Entry points are optional. Without the restore, loading a library that has no lib_init would
    // succeed but leave ERROR_PROC_NOT_FOUND behind.
    const DWORD error = GetLastError();
    FARPROC address = GetProcAddress(handle, entry);
    SetLastError(error);
    return win32::ProcAs<EntryFunction>(address);
}

}  // namespace

// A negative capacity becomes 0 before the cast; -3 as a size_t would be huge and make reserve
// throw.
DynamicLibrary::DynamicLibrary(std::int32_t initialCapacity) {
    // A table of no room at all must still grow: doubling 0 would give 0.
    entries_.reserve(initialCapacity > 0 ? static_cast<std::size_t>(initialCapacity) : 0);
    SetLastError(0);
}

DynamicLibrary::~DynamicLibrary() {
    UnloadAll();
}

HMODULE DynamicLibrary::Load(const char* name) {
    SetLastError(0);
    if (name == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    for (const Entry& entry : entries_) {
        if (entry.name == name) {
            return entry.handle;
        }
    }
    // Room first: a library that is set up and then cannot be recorded would stay loaded for good.
    std::string fileName;
    Entry entry;
    try {
        entries_.reserve(entries_.size() + 1);
        fileName = LibraryFileName(name);
        entry.name = name;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HMODULE handle = LoadLibraryA(fileName.c_str());
    if (handle == nullptr) {
        return nullptr;
    }
    // A library without lib_init counts as set up. On refusal lib_fini is not run, and the error
    // text is set after FreeLibrary so that the unload cannot overwrite it.
    if (EntryPoint init = FindEntryPoint(handle, kInitEntry); init != nullptr && init() != 0) {
        FreeLibrary(handle);
        SetErrorText("Library initialization failed");
        return nullptr;
    }
    entry.handle = handle;
    // Cannot throw: the room was reserved above, and moving the name allocates nothing.
    entries_.push_back(std::move(entry));
    return handle;
}

HMODULE DynamicLibrary::HandleAt(std::int32_t index) {
    if (index < 0 || index >= Count()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    SetLastError(0);
    return entries_[static_cast<std::size_t>(index)].handle;
}

FARPROC DynamicLibrary::Symbol(HMODULE handle, const char* symbolName) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return GetProcAddress(handle, symbolName);
}

// A missing symbol does not undo the load: the library stays in the table.
FARPROC DynamicLibrary::LoadSymbol(const char* name, const char* symbolName) {
    HMODULE handle = Load(name);
    return handle == nullptr ? nullptr : GetProcAddress(handle, symbolName);
}

// The pointer leads into the table. Unloading this or an earlier entry, or a Load that makes the
// table grow, can invalidate it.
const char* DynamicLibrary::NameOf(HMODULE handle) const {
    for (const Entry& entry : entries_) {
        if (entry.handle == handle && handle != nullptr) {
            return entry.name.c_str();
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

int DynamicLibrary::UnloadModule(HMODULE handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    const EntryPoint fini = FindEntryPoint(handle, kFiniEntry);
    // Runs before FreeLibrary, as the function's code goes away with the library.
    const int result = fini != nullptr ? fini() : 0;
    FreeLibrary(handle);
    return result;
}

// `index` must be in range. The handle is copied first because erase moves later entries down.
int DynamicLibrary::UnloadEntry(std::size_t index) {
    const HMODULE handle = entries_[index].handle;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    return UnloadModule(handle);
}

int DynamicLibrary::UnloadAt(std::int32_t index) {
    if (index < 0 || index >= Count()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return UnloadEntry(static_cast<std::size_t>(index));
}

int DynamicLibrary::UnloadByName(const char* name) {
    // A null name skips the loop and fails below; comparing a std::string with null is undefined.
    for (std::size_t i = 0; name != nullptr && i < entries_.size(); ++i) {
        if (entries_[i].name == name) {
            return UnloadEntry(i);
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
}

int DynamicLibrary::UnloadByHandle(HMODULE handle) {
    for (std::size_t i = 0; handle != nullptr && i < entries_.size(); ++i) {
        if (entries_[i].handle == handle) {
            return UnloadEntry(i);
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
}

void DynamicLibrary::UnloadAll() {
    // The entries stay in the table during this walk, so a lib_fini must not load or unload
    // through the same table.
    for (const Entry& entry : entries_) {
        UnloadModule(entry.handle);
    }
    entries_.clear();
    SetLastError(0);
}

}  // namespace sorvan
