// The registry: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER (and the other roots) over one file in the
// registry editor's text form (registry_file.h).
//
// Every call reads the file anew; a change reads it, changes it and writes it whole to a new
// file that is renamed over the old one, under an exclusive lock of "<file>.lock" (waited for at
// most ten seconds, then ERROR_TIMEOUT). So readers never see half a file, and two processes or
// threads changing keys at once lose nothing. A missing file is an empty registry; the first
// change makes it (and its folder).
//
// A file that does not parse fails every call with ERROR_BADDB and is never rewritten, so a
// damaged file is kept for the user to mend; the reason and the line are logged to the standard
// error once and kept for RegistryFileError.
//
// The 32-bit view: KEY_WOW64_32KEY on a key under HKEY_LOCAL_MACHINE\SOFTWARE reaches the same
// path under HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node; without it (or with KEY_WOW64_64KEY) the
// 64-bit keys are reached. A key opened in one view keeps it for its subkeys.
//
// Names are UTF-16 at the interface and UTF-8 in the file. Key and value names holding a
// control character are refused with ERROR_INVALID_PARAMETER: the file form has no way to keep
// them. Results are Win32 codes (LSTATUS); the thread's last error is left alone, as the
// platform's registry calls leave it.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/error.h"
#include "platform/win32/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003));

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;

namespace win32 {
// The registry's file for this process: `path`, or, when empty, $SORVAN_REGISTRY_FILE, or else
// $XDG_STATE_HOME/sorvan/registry.reg ($HOME/.local/state when XDG_STATE_HOME is not set). Keys
// opened before keep their paths and are looked up in the new file.
void SetRegistryFile(const std::string& path);
std::string RegistryFile();
// "line N: reason" of the last file that did not parse; empty when the last one read did.
std::string RegistryFileError();
// Merges registry text (registry_file.h's form) into the registry: its keys made, its values set
// over those of the same names, all in one change of the file. ERROR_BADDB, nothing changed, for
// a text that does not parse.
LSTATUS ImportRegistryText(std::string_view text);
}  // namespace win32

// ERROR_FILE_NOT_FOUND when the key does not exist. A null or empty subkey opens the key itself
// again (a new handle).
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Opens the key or makes it with every missing key above it; *disposition tells which.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        void* security, PHKEY result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);

// Without `data` the size goes to *size. With a *size too small: ERROR_MORE_DATA and the size
// needed in *size, nothing written. Strings come back as stored, with their terminator.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some, as the platform answers).
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM access, DWORD reserved);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the subkey and everything below it; a null subkey deletes the key's subkeys and values.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// The index-th subkey or value; ERROR_NO_MORE_ITEMS past the last. *nameChars is the buffer's
// size in characters on entry and the name's length (terminator excluded) on success;
// ERROR_MORE_DATA when the name or the data does not fit.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classChars, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* size);

// The narrow forms: names in UTF-8 (this stand-in's narrow form); the data of REG_SZ,
// REG_EXPAND_SZ and REG_MULTI_SZ converted between the stored UTF-16 and UTF-8, the other types
// as they are. Sizes are of the narrow data.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        void* security, PHKEY result, DWORD* disposition);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameChars, DWORD* reserved, LPSTR keyClass,
                      DWORD* classChars, FILETIME* lastWriteTime);

namespace win32 {
// A run of changes that belong together (a class table's registration), written to the file
// once: while the object lives, this thread's calls read and change the tree as the file held it
// when the object was made, with the run's own changes, and the file is written once, at
// Commit() or when the object goes (a write with its sync a call was nearly all a long run of
// calls cost). The file's lock is held meanwhile, so the changes of other threads and processes
// wait for the write (for the lock's ten seconds at most) and lose nothing; until then they read
// the file as it was. A failure to lock or read the file at the start is every call's answer.
// A batch made while this thread runs one adds to it and writes nothing itself; a call about
// another registry file (SetRegistryFile) goes to that file as without a batch.
class RegistryBatch {
public:
    RegistryBatch();
    RegistryBatch(const RegistryBatch&) = delete;
    RegistryBatch& operator=(const RegistryBatch&) = delete;
    ~RegistryBatch();

    // Writes the run's changes (nothing when none changed the tree) and ends the batch; later
    // calls change the file one by one again. The write's result, or the start's failure; an
    // inner batch answers the outer one's start.
    LSTATUS Commit();

private:
    bool outer_ = false;
    bool done_ = false;
    LSTATUS result_ = ERROR_SUCCESS;
};

// Owns an open key and closes it when it goes. Receive() gives the place an opening or creating
// call writes the new key to, closing the key held before.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() { Close(); }

    HKEY Get() const { return key_; }
    PHKEY Receive() {
        Close();
        return &key_;
    }

private:
    void Close() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
            key_ = nullptr;
        }
    }

    HKEY key_ = nullptr;
};
}  // namespace win32
