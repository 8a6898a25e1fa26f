/*
 * Loads resource files, parsed from text into tables of strings, icons and bitmaps, and serves
 * them through the Win32 resource calls. A load gives a module handle that is the library's
 * address with its lowest bit set, which tells it from an ordinary module. Libraries, icons and
 * bitmaps are registered in shared sets under one mutex, and a handle is looked up there before it
 * is followed, so a stale one is refused. Images copy their name from the table and outlive the
 * library they came from.
 */
#include "platform/win32/resource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/resource_file.h"
#include "platform/win32/utf.h"

// An icon holds just the text of its table entry, no pixels; ImageName gives it back.
struct HICON__ {
    std::string name;
};
struct HBITMAP__ {
    std::string name;
};

namespace win32 {
namespace {

// Heap objects of this type lie at even addresses, so the lowest bit is free to serve as a mark.
constexpr std::uintptr_t kDataTag = 1;
// A resource file larger than this is refused unread.
constexpr std::streamoff kMaxFileSize = 16 << 20;

struct ResourceLibrary {
    resources::Table table;
};

struct Handles {
    std::mutex mutex;
    std::set<ResourceLibrary*> libraries;
    std::set<HICON> icons;
    std::set<HBITMAP> bitmaps;
};

// Created on first use and not destroyed, so handles can still be released by code that runs while
// the process exits.
Handles& Global() {
    static auto* handles = new Handles;
    return *handles;
}

enum class ReadResult { kRead, kMissing, kMalformed };

// A file that cannot be opened or fully read counts as missing; one that is too large, has no size
// or does not parse counts as malformed. LoadLibraryExA turns the two into different error codes.
ReadResult ReadResourceFile(const std::string& path, resources::Table& table) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return ReadResult::kMissing;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure, which has to be caught before the size is used for the
    // allocation. A file of exactly 16 MiB is still read.
    if (size < 0 || size > kMaxFileSize) {
        return ReadResult::kMalformed;
    }
    in.seekg(0);
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(text.data(), size)) {
        return ReadResult::kMissing;
    }
    std::string error;
    if (!resources::ParseResourceText(text, table, error)) {
        std::fprintf(stderr, "resource file %s refused: %s\n", path.c_str(), error.c_str());
        return ReadResult::kMalformed;
    }
    return ReadResult::kRead;
}

// The library of a handle, with the handles' lock held by the caller.
ResourceLibrary* LibraryOf(Handles& handles, HMODULE module) {
    const auto value = reinterpret_cast<std::uintptr_t>(module);
    if ((value & kDataTag) == 0) {
        return nullptr;
    }
    auto* library = reinterpret_cast<ResourceLibrary*>(value & ~kDataTag);
    // The set is searched by address alone, so the pointer is not followed until it is known to
    // belong to a loaded library.
    return handles.libraries.count(library) != 0 ? library : nullptr;
}

}  // namespace

bool IsResourceLibrary(HMODULE module) {
    // Looks at the mark only. A library that was already freed still answers true here and is
    // refused later by LibraryOf.
    return (reinterpret_cast<std::uintptr_t>(module) & kDataTag) != 0;
}

BOOL FreeResourceLibrary(HMODULE module) {
    Handles& handles = Global();
    // Declared outside the locked block, so the tables are destroyed after the lock is released.
    std::unique_ptr<ResourceLibrary> library;
    {
        std::lock_guard lock(handles.mutex);
        library.reset(LibraryOf(handles, module));
        if (library == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        handles.libraries.erase(library.get());
    }
    return TRUE;
}

}  // namespace win32

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
    if (fileName == nullptr || *fileName == '\0' || file != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    constexpr DWORD kAsData = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                              LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
    // Without one of the data flags this is a request for real code and goes to the ordinary
    // loader, whose handle does not come from the set kept here.
    if ((flags & kAsData) == 0) {
        return LoadLibraryA(fileName);
    }
    auto library = std::make_unique<win32::ResourceLibrary>();
    switch (win32::ReadResourceFile(fileName, library->table)) {
    case win32::ReadResult::kMissing:
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    case win32::ReadResult::kMalformed:
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    case win32::ReadResult::kRead:
        break;
    }
    win32::Handles& handles = win32::Global();
    std::lock_guard lock(handles.mutex);
    // Registered before ownership is released: if the insertion throws, the library is still
    // freed. Each load makes its own library, so a file loaded twice has to be freed twice.
    handles.libraries.insert(library.get());
    return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(library.release()) | win32::kDataTag);
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    const std::string name = win32::Utf16ToUtf8(win32::WideView(fileName));
    return LoadLibraryExA(name.c_str(), file, flags);
}

namespace {

// The string `id`, copied out under the lock (the library may be freed right after).
bool FindString(HINSTANCE instance, UINT id, std::u16string& text, const char16_t** stored) {
    win32::Handles& handles = win32::Global();
    std::lock_guard lock(handles.mutex);
    win32::ResourceLibrary* library = win32::LibraryOf(handles, instance);
    if (library == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto found = library->table.strings.find(id);
    if (found == library->table.strings.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    text = found->second;
    if (stored != nullptr) {
        *stored = found->second.data();
    }
    return true;
}

}  // namespace

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
    // A size of 0 is valid here, unlike in LoadStringA, because it asks for a pointer instead of a
    // copy.
    if (buffer == nullptr || bufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    const char16_t* stored = nullptr;
    if (!FindString(instance, id, text, &stored)) {
        return 0;
    }
    if (bufferMax == 0) {
        // The buffer receives the address of the stored text, and the result is its full length.
        // The address points into the library's table and must not be used once the library is
        // freed.
        std::memcpy(buffer, &stored, sizeof stored);
        return static_cast<int>(text.size());
    }
    // One unit is kept for the terminator: a text of 10 units and a buffer of 5 give 4 units and a
    // result of 4.
    const size_t copied = std::min(text.size(), static_cast<size_t>(bufferMax) - 1);
    std::memcpy(buffer, text.data(), copied * sizeof(WCHAR));
    buffer[copied] = u'\0';
    return static_cast<int>(copied);
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
    if (buffer == nullptr || bufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Emptied first, so the caller has a valid string even when the lookup fails.
    buffer[0] = '\0';
    std::u16string text;
    if (!FindString(instance, id, text, nullptr)) {
        return 0;
    }
    const std::string narrow = win32::Utf16ToUtf8(text);
    size_t copied = std::min(narrow.size(), static_cast<size_t>(bufferMax) - 1);
    // Never end inside a UTF-8 sequence.
    while (copied > 0 && copied < narrow.size() && (static_cast<unsigned char>(narrow[copied]) & 0xC0) == 0x80) {
        --copied;
    }
    std::memcpy(buffer, narrow.data(), copied);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
}

HICON ExtractIconW(HINSTANCE /*instance*/, LPCWSTR fileName, UINT index) {
    win32::resources::Table table;
    const std::string name = win32::Utf16ToUtf8(win32::WideView(fileName));
    if (name.empty() || win32::ReadResourceFile(name, table) != win32::ReadResult::kRead) {
        // The value 1 stands for a file that gives no icons and is not a registered handle, so
        // DestroyIcon refuses it. A null result means that the file was read but has no such
        // index.
        return reinterpret_cast<HICON>(1);
    }
    if (index == 0xFFFFFFFF) {
        // This index asks for the number of icons, returned in place of a handle; nothing is
        // created and nothing has to be destroyed.
        return reinterpret_cast<HICON>(table.icons.size());
    }
    const auto found = table.icons.find(index);
    if (found == table.icons.end()) {
        return nullptr;
    }
    auto* icon = new HICON__{found->second};
    win32::Handles& handles = win32::Global();
    std::lock_guard lock(handles.mutex);
    handles.icons.insert(icon);
    return icon;
}

BOOL DestroyIcon(HICON icon) {
    win32::Handles& handles = win32::Global();
    {
        std::lock_guard lock(handles.mutex);
        // Erasing under the lock decides who owns the icon: of two callers with the same handle,
        // one gets 1 and deletes it, the other gets an error.
        if (handles.icons.erase(icon) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete icon;
    return TRUE;
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int /*cx*/, int /*cy*/, UINT /*flags*/) {
    const auto id = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(name));
    // Tested on the full pointer value, since id may have lost its upper bits. A number up to
    // 0xFFFF is an identifier, anything larger is the address of a name.
    if (reinterpret_cast<std::uintptr_t>(name) > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);  // only numbered images here
        return nullptr;
    }
    if (type != IMAGE_ICON && type != IMAGE_BITMAP) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    win32::Handles& handles = win32::Global();
    std::lock_guard lock(handles.mutex);
    win32::ResourceLibrary* library = win32::LibraryOf(handles, instance);
    if (library == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The lock is held from the library lookup until the name has been copied, so the table cannot
    // be freed in between.
    const auto& images = type == IMAGE_ICON ? library->table.icons : library->table.bitmaps;
    const auto found = images.find(id);
    if (found == images.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (type == IMAGE_ICON) {
        auto* icon = new HICON__{found->second};
        handles.icons.insert(icon);
        return icon;
    }
    auto* bitmap = new HBITMAP__{found->second};
    handles.bitmaps.insert(bitmap);
    return bitmap;
}

BOOL win32::DeleteBitmap(HGDIOBJ object) {
    auto* bitmap = static_cast<HBITMAP>(object);
    win32::Handles& handles = win32::Global();
    {
        std::lock_guard lock(handles.mutex);
        // Other kinds of drawing objects may be passed in as well; one that is not in the set is
        // refused without being touched.
        if (handles.bitmaps.erase(bitmap) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete bitmap;
    return TRUE;
}

namespace win32 {

std::string ImageName(HICON icon) {
    Handles& handles = Global();
    std::lock_guard lock(handles.mutex);
    // The lock is held while the name is copied. Destroying an icon first needs the same lock to
    // remove it from the set, so a registered icon cannot vanish during the copy.
    return handles.icons.count(icon) != 0 ? icon->name : std::string();
}

std::string ImageName(HBITMAP bitmap) {
    Handles& handles = Global();
    std::lock_guard lock(handles.mutex);
    return handles.bitmaps.count(bitmap) != 0 ? bitmap->name : std::string();
}

}  // namespace win32
