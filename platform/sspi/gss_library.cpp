/*
 * Loads the GSS-API library on first use and hands out a table of its functions. File name,
 * module, table and bound flag form one binding behind one mutex, and a caller gets the table only
 * when every function was found. Later calls return that same table until a test names another
 * library, which clears the binding so that the next call loads again.
 */
#include "platform/sspi/gss_library.h"

#include <mutex>
#include <string>

#include "platform/sspi/sspi.h"
#include "platform/win32/error.h"
#include "platform/win32/loader.h"

namespace sspi {
namespace {

constexpr char kDefaultLibrary[] = "libgssapi_krb5.so.2";

// 1.2.840.113554.1.2.2 and 1.2.840.113554.1.2.2.1 (RFC 1964).
char kMechanismBytes[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02";
char kPrincipalNameBytes[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01";
// The lengths are written out because each array ends with a terminator that is not part of the
// identifier: 10 bytes of storage hold 9.
gss_OID_desc kMechanism = {9, kMechanismBytes};
gss_OID_desc kPrincipalName = {10, kPrincipalNameBytes};

struct Binding {
    std::mutex mutex;
    std::string fileName = kDefaultLibrary;
    // Never unloaded: MIT's libraries keep per-thread state whose destructors run at thread exit.
    HMODULE module = nullptr;
    GssFunctions functions{};
    bool bound = false;
};

Binding& TheBinding() {
    static auto* binding = new Binding;
    return *binding;
}

template <class Function>
bool Bind(HMODULE module, const char* name, Function** target) {
    FARPROC address = GetProcAddress(module, name);
    *target = address != nullptr ? win32::ProcAs<Function>(address) : nullptr;
    return *target != nullptr;
}

// Stops at the first missing function, so no later lookup can replace the loader's error for it.
bool BindAll(HMODULE module, GssFunctions* f) {
    return Bind(module, "gss_import_name", &f->importName) &&
           Bind(module, "gss_release_name", &f->releaseName) &&
           Bind(module, "gss_acquire_cred", &f->acquireCred) &&
           Bind(module, "gss_release_cred", &f->releaseCred) &&
           Bind(module, "gss_init_sec_context", &f->initSecContext) &&
           Bind(module, "gss_delete_sec_context", &f->deleteSecContext) &&
           Bind(module, "gss_wrap", &f->wrap) && Bind(module, "gss_unwrap", &f->unwrap) &&
           Bind(module, "gss_wrap_size_limit", &f->wrapSizeLimit) &&
           Bind(module, "gss_release_buffer", &f->releaseBuffer) &&
           Bind(module, "gss_display_status", &f->displayStatus);
}

}  // namespace

const GssFunctions* GssLibrary() {
    Binding& binding = TheBinding();
    std::lock_guard lock(binding.mutex);
    if (binding.bound) {
        return &binding.functions;
    }
    // A module that loaded but lacked a function is kept, so the next try only repeats the
    // lookups.
    if (binding.module == nullptr) {
        binding.module = LoadLibraryA(binding.fileName.c_str());
        if (binding.module == nullptr) {
            return nullptr;
        }
    }
    // Filled on the side, so a partly bound table never reaches the shared one.
    GssFunctions functions{};
    if (!BindAll(binding.module, &functions)) {
        return nullptr;
    }
    binding.functions = functions;
    binding.bound = true;
    return &binding.functions;
}

gss_OID KerberosMechanism() {
    return &kMechanism;
}

gss_OID KerberosPrincipalNameType() {
    return &kPrincipalName;
}

}  // namespace sspi

namespace sspi::test {

// Tables handed out earlier are this same object, which is emptied here, so no other thread may be
// using one during the switch.
void UseGssLibrary(const char* fileName) {
    Binding& binding = TheBinding();
    std::lock_guard lock(binding.mutex);
    binding.fileName = fileName != nullptr ? fileName : kDefaultLibrary;
    binding.module = nullptr;
    binding.functions = GssFunctions{};
    binding.bound = false;
}

}  // namespace sspi::test
