// The class table of a library that serves COM classes: its class objects, the count of locks
// that keeps it loaded, and its registration, all from data (no registration script, no type
// library). What DllGetClassObject, DllCanUnloadNow, DllRegisterServer and DllUnregisterServer
// of such a library answer.
//
// Registration per user writes under HKEY_CURRENT_USER\Software\Classes (and the extra keys under
// HKEY_CURRENT_USER), per machine under HKEY_CLASSES_ROOT (the extra keys under
// HKEY_LOCAL_MACHINE). Unregistration deletes the keys registration made, and nothing else: their
// parents stay.
//
// Threading: the lock count is atomic; the rest is fixed at construction.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/com/com_runtime.h"
#include "platform/win32/registry.h"

namespace com {

class ClassTable;

// Makes a new object of the class and answers `riid` of it (the object's own reference given
// up); the object locks the table while it lives.
using CreateFunction = HRESULT (*)(ClassTable& table, REFIID riid, void** object);

struct ClassEntry {
    CLSID clsid;
    std::string description;
    std::string progId;                    // empty: none
    std::string versionIndependentProgId;  // empty: none; its CurVer names progId
    std::string threadingModel;            // "Apartment", "Both", ...
    bool programmable = false;             // the empty key "Programmable"
    CreateFunction create = nullptr;
    std::string typeLib;  // empty: none; else the key "TypeLib" naming it
};

struct RegistryValue {
    std::string name;
    DWORD type = REG_SZ;  // REG_SZ or REG_DWORD
    std::string text;
    DWORD number = 0;
};

// A key of the library's own under HKEY_LOCAL_MACHINE (or HKEY_CURRENT_USER per user).
struct ExtraKey {
    std::string path;
    std::vector<RegistryValue> values;
};

class ClassTable {
public:
    ClassTable(std::vector<ClassEntry> classes, GUID appId, std::string appName, std::vector<ExtraKey> extraKeys);
    ClassTable(const ClassTable&) = delete;
    ClassTable& operator=(const ClassTable&) = delete;

    void Lock() { locks_.fetch_add(1, std::memory_order_acq_rel); }
    void Unlock() { locks_.fetch_sub(1, std::memory_order_acq_rel); }
    long LockCount() const { return locks_.load(std::memory_order_acquire); }

    // A class factory of a class of the table; CLASS_E_CLASSNOTAVAILABLE for another class.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object);
    // S_OK without locks, else S_FALSE.
    HRESULT CanUnloadNow() const { return LockCount() == 0 ? S_OK : S_FALSE; }
    // SELFREG_E_CLASS when a key cannot be written (what was written stays; Unregister removes it).
    HRESULT Register(bool perUser, const std::string& modulePath) const;
    // S_OK also when nothing was registered.
    HRESULT Unregister(bool perUser) const;

    const std::vector<ClassEntry>& Classes() const { return classes_; }

private:
    std::vector<ClassEntry> classes_;
    GUID appId_;
    std::string appName_;
    std::vector<ExtraKey> extraKeys_;
    std::atomic<long> locks_{0};
};

// A path of the library that holds `address` (dladdr); empty when unknown.
std::string ModulePathOf(const void* address);

}  // namespace com
