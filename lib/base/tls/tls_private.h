// The TLS layer's own view of the library it runs on: what the opaque names of its public
// headers stand for. Only lib/base/tls's sources (and its tests) include this header; everything
// above the layer sees our types alone, never the library's headers.
#pragma once

#include <openssl/ssl.h>

namespace sorvan::TeskelSSL {

// A context's library object, owned.
struct SslContextState {
    explicit SslContextState(SSL_CTX* made) : native(made) {}
    SslContextState(const SslContextState&) = delete;
    SslContextState& operator=(const SslContextState&) = delete;
    ~SslContextState() { SSL_CTX_free(native); }

    SSL_CTX* const native;
};

// A session's library object; its owner (the connection) frees it.
struct SslSession {
    SSL* native = nullptr;
};

}  // namespace sorvan::TeskelSSL
