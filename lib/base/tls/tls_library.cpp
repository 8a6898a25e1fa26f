#include "lib/base/tls/tls_library.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/win32/error.h"

namespace sorvan {

int TlsLibraryInit() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return 0;
}

void TlsLibraryCleanup() {
    // The library frees its global state at process exit by itself; freeing it here would make
    // any later use in the process (another component's) fail.
    OPENSSL_thread_stop();
}

void ClearTlsErrors() {
    ERR_clear_error();
    SetLastError(0);
}

}  // namespace sorvan
