// Loads optional libraries by short name at run time, keeps each one loaded once per short name,
// runs the library's own set-up and tear-down entry points when it has them, and hands out its
// symbols.
//
// A short name becomes the platform's library file name ("fsdriver" becomes "libfsdriver.so" here);
// a name with a directory keeps it ("dir/fsdriver" becomes "dir/libfsdriver.so"). The system's search
// order applies to a name without one.
//
// Entry points, looked up by name in every library loaded:
//   int lib_init(void)  -- 0 means success; anything else refuses the load
//   int lib_fini(void)  -- its result is what the unloading call returns
//
// Failures: null or -1 with the thread's last error: the system's code for a failed load,
// ERROR_INVALID_HANDLE for an unknown entry, or ERROR_TEXT_SET with "Library initialization
// failed" when lib_init refuses. One table is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/loader.h"

namespace sorvan {

class DynamicLibrary {
public:
    // Room for `initialCapacity` libraries before the table grows (a negative one counts as 0).
    // Sets the last error to 0.
    explicit DynamicLibrary(std::int32_t initialCapacity);
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    // Unloads every library, as UnloadAll.
    ~DynamicLibrary();

    // The handle of the library loaded under exactly this name (compared byte by byte), or else
    // the newly loaded and set-up library's. Sets the last error to 0 first. Null on failure; a
    // null name fails with ERROR_BAD_ARGUMENTS.
    HMODULE Load(const char* name);
    // The handle at `index` (load order) with the last error 0; null with ERROR_INVALID_HANDLE
    // outside [0, Count).
    HMODULE HandleAt(std::int32_t index);
    // A symbol of a library; null for a null handle (ERROR_INVALID_HANDLE) or a missing symbol.
    static FARPROC Symbol(HMODULE handle, const char* symbolName);
    // Load, then Symbol; null when either fails.
    FARPROC LoadSymbol(const char* name, const char* symbolName);
    // The short name a library was loaded under, or null with ERROR_INVALID_HANDLE.
    const char* NameOf(HMODULE handle) const;

    // Unload one library (its lib_fini, then the system's unload) and remove its entry; later
    // entries move down one place. The result is lib_fini's (0 without one); -1 with
    // ERROR_INVALID_HANDLE for an unknown index, name or handle.
    int UnloadAt(std::int32_t index);
    int UnloadByName(const char* name);
    int UnloadByHandle(HMODULE handle);
    // lib_fini and the system's unload of a module, outside any table. -1 with
    // ERROR_INVALID_HANDLE for a null handle.
    static int UnloadModule(HMODULE handle);
    // Unloads every library in load order, empties the table and sets the last error to 0.
    void UnloadAll();

    std::int32_t Count() const { return static_cast<std::int32_t>(entries_.size()); }

private:
    struct Entry {
        HMODULE handle;
        std::string name;
    };

    int UnloadEntry(std::size_t index);

    std::vector<Entry> entries_;
};

}  // namespace sorvan
