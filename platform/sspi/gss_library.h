// The GSS-API functions the Kerberos package is served by, bound at run time from MIT's library.
// Its headers give the types only: nothing here links against the library.
#pragma once

#include <gssapi/gssapi.h>

namespace sspi {

struct GssFunctions {
    decltype(&::gss_import_name) importName;
    decltype(&::gss_release_name) releaseName;
    decltype(&::gss_acquire_cred) acquireCred;
    decltype(&::gss_release_cred) releaseCred;
    decltype(&::gss_init_sec_context) initSecContext;
    decltype(&::gss_delete_sec_context) deleteSecContext;
    decltype(&::gss_wrap) wrap;
    decltype(&::gss_unwrap) unwrap;
    decltype(&::gss_wrap_size_limit) wrapSizeLimit;
    decltype(&::gss_release_buffer) releaseBuffer;
    decltype(&::gss_display_status) displayStatus;
};

// The functions, bound at the first call (safe from any thread); null, with the loader's last
// error, when the library or one of the functions is missing. A failed binding is tried again
// at the next call.
const GssFunctions* GssLibrary();

// The krb5 mechanism and the Kerberos principal name type.
gss_OID KerberosMechanism();
gss_OID KerberosPrincipalNameType();

}  // namespace sspi
