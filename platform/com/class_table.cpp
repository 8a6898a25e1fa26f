/*
 * Serves class objects and writes or deletes registry keys from a table of class entries. A
 * request for a class object finds the entry by its identifier and wraps its create function in a
 * short factory object, which later calls that function with the table. Registration and
 * unregistration walk the same entries and extra keys inside a registry batch, carry on after a
 * failure, and fold the outcomes into one result. The two walks must stay in step: a new top-level
 * key written by one has to be deleted by the other.
 */
#include "platform/com/class_table.h"

#include <dlfcn.h>

#include <new>
#include <utility>

#include "platform/mapi/com_object.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace com {

namespace {

// Holds the table by reference, so the table must outlive each factory made from it.
class ClassFactory final : public mapi::ComObject<IClassFactory, IID_IClassFactory, E_POINTER> {
public:
    ClassFactory(ClassTable& table, CreateFunction create) : table_(table), create_(create) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // The out pointer is already null here, so a refused aggregation leaves the caller nothing
        // to release.
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return create_(table_, riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        // Any nonzero BOOL counts as a lock. The table keeps a plain count, so each lock needs its
        // own unlock.
        if (lock != FALSE) {
            table_.Lock();
        } else {
            table_.Unlock();
        }
        return S_OK;
    }

private:
    ClassTable& table_;
    CreateFunction create_;
};

bool WriteValue(HKEY key, const RegistryValue& value) {
    // A null name addresses the key's default value.
    const char* name = value.name.empty() ? nullptr : value.name.c_str();
    if (value.type == REG_DWORD) {
        return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number),
                              sizeof value.number) == ERROR_SUCCESS;
    }
    // Every type other than REG_DWORD is written as text. The size includes the terminator: "Both"
    // takes 5 bytes.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                          static_cast<DWORD>(value.text.size() + 1)) == ERROR_SUCCESS;
}

// Opens the key if it exists and creates it otherwise, so registering again overwrites the values.
// An empty list still creates the key, which is how a bare marker key is made.
bool WriteKey(HKEY root, const std::string& path, const std::vector<RegistryValue>& values) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool written = true;
    for (const RegistryValue& value : values) {
        // The write stands to the left of && so that it runs even after an earlier one failed;
        // swapped round, the first failure would skip the remaining values. The callers below use
        // the same order.
        written = WriteValue(key, value) && written;
    }
    (void)RegCloseKey(key);
    return written;
}

// A text value; an empty name makes it the key's default value.
RegistryValue Text(std::string name, std::string text) {
    return RegistryValue{std::move(name), REG_SZ, std::move(text), 0};
}

// Where the keys go: class keys under `classes` with `prefix` put before the path, the extra keys
// under `extra` without a prefix.
struct Roots {
    HKEY classes;
    std::string prefix;
    HKEY extra;
};

Roots RootsFor(bool perUser) {
    return perUser ? Roots{HKEY_CURRENT_USER, "Software\\Classes\\", HKEY_CURRENT_USER}
                   : Roots{HKEY_CLASSES_ROOT, "", HKEY_LOCAL_MACHINE};
}

}  // namespace

ClassTable::ClassTable(std::vector<ClassEntry> classes, GUID appId, std::string appName,
                       std::vector<ExtraKey> extraKeys)
    : classes_(std::move(classes)), appId_(appId), appName_(std::move(appName)), extraKeys_(std::move(extraKeys)) {}

HRESULT ClassTable::GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    for (const ClassEntry& entry : classes_) {
        // An entry without a create function can be registered but is passed over here, so asking
        // for it ends in CLASS_E_CLASSNOTAVAILABLE.
        if (entry.clsid == clsid && entry.create != nullptr) {
            // The nothrow form turns a lack of memory into an HRESULT instead of an exception
            // crossing the COM boundary.
            auto* factory = new (std::nothrow) ClassFactory(*this, entry.create);
            if (factory == nullptr) {
                return E_OUTOFMEMORY;
            }
            // QueryInterface gives the caller a reference of its own, and the Release drops the
            // one from creation. If the interface is not supported, that Release is the last and
            // the factory goes away.
            const HRESULT hr = factory->QueryInterface(riid, object);
            factory->Release();
            return hr;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ClassTable::Register(bool perUser, const std::string& modulePath) const {
    const Roots roots = RootsFor(perUser);
    // Some forty keys and values, written to the registry's file at once.
    win32::RegistryBatch batch;
    const std::string appId = GuidText(appId_);
    // Each class below names this application key in its "AppID" value.
    bool written = WriteKey(roots.classes, roots.prefix + "AppID\\" + appId, {Text("", appName_)});
    for (const ClassEntry& entry : classes_) {
        const std::string clsid = GuidText(entry.clsid);
        const std::string classKey = roots.prefix + "CLSID\\" + clsid;
        written = WriteKey(roots.classes, classKey, {Text("", entry.description), Text("AppID", appId)}) && written;
        if (!entry.progId.empty()) {
            written = WriteKey(roots.classes, classKey + "\\ProgID", {Text("", entry.progId)}) && written;
            written = WriteKey(roots.classes, roots.prefix + entry.progId, {Text("", entry.description)}) && written;
            written = WriteKey(roots.classes, roots.prefix + entry.progId + "\\CLSID", {Text("", clsid)}) && written;
        }
        if (!entry.versionIndependentProgId.empty()) {
            // The version-independent name gets its own key pointing back to the class; CurVer is
            // added only if there is a versioned name to point to.
            const std::string independent = roots.prefix + entry.versionIndependentProgId;
            written = WriteKey(roots.classes, classKey + "\\VersionIndependentProgID",
                               {Text("", entry.versionIndependentProgId)}) &&
                      written;
            written = WriteKey(roots.classes, independent, {Text("", entry.description)}) && written;
            written = WriteKey(roots.classes, independent + "\\CLSID", {Text("", clsid)}) && written;
            if (!entry.progId.empty()) {
                written = WriteKey(roots.classes, independent + "\\CurVer", {Text("", entry.progId)}) && written;
            }
        }
        written = WriteKey(roots.classes, classKey + "\\InprocServer32",
                           {Text("", modulePath), Text("ThreadingModel", entry.threadingModel)}) &&
                  written;
        if (entry.programmable) {
            written = WriteKey(roots.classes, classKey + "\\Programmable", {}) && written;
        }
        if (!entry.typeLib.empty()) {
            written = WriteKey(roots.classes, classKey + "\\TypeLib", {Text("", entry.typeLib)}) && written;
        }
    }
    for (const ExtraKey& extra : extraKeys_) {
        written = WriteKey(roots.extra, extra.path, extra.values) && written;
    }
    // Commit runs even when a key failed, so the keys that were written do reach the registry.
    written = batch.Commit() == ERROR_SUCCESS && written;
    return written ? S_OK : SELFREG_E_CLASS;
}

HRESULT ClassTable::Unregister(bool perUser) const {
    const Roots roots = RootsFor(perUser);
    auto remove = [](HKEY root, const std::string& path) {
        const std::u16string wide = win32::Utf8ToUtf16(path);
        // Deletes the key with everything below it. A key that is not there counts as removed, so
        // a second unregistration also succeeds.
        const LSTATUS status = RegDeleteTreeW(root, wide.c_str());
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    };
    win32::RegistryBatch batch;
    bool removed = true;
    for (const ClassEntry& entry : classes_) {
        // Takes the subkeys along, such as InprocServer32, ProgID and TypeLib, so they need no
        // calls of their own.
        removed = remove(roots.classes, roots.prefix + "CLSID\\" + GuidText(entry.clsid)) && removed;
        if (!entry.progId.empty()) {
            removed = remove(roots.classes, roots.prefix + entry.progId) && removed;
        }
        if (!entry.versionIndependentProgId.empty()) {
            removed = remove(roots.classes, roots.prefix + entry.versionIndependentProgId) && removed;
        }
    }
    // One key shared by all the classes, hence outside the loop.
    removed = remove(roots.classes, roots.prefix + "AppID\\" + GuidText(appId_)) && removed;
    for (const ExtraKey& extra : extraKeys_) {
        removed = remove(roots.extra, extra.path) && removed;
    }
    removed = batch.Commit() == ERROR_SUCCESS && removed;
    return removed ? S_OK : SELFREG_E_CLASS;
}

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    // dladdr reports failure with 0, unlike most calls of the C library.
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

}  // namespace com
