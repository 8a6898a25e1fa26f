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

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sorvan::TeskelSSL {

// Logs the library's next queued error as the failure of `function` at `line`: -1.
int LogOpenSslFailure(const char* function, int line);

// A certificate, owned.
struct CertificateState {
    explicit CertificateState(X509* made) : native(made) {}
    CertificateState(const CertificateState&) = delete;
    CertificateState& operator=(const CertificateState&) = delete;
    ~CertificateState() { X509_free(native); }

    X509* const native;
};

// A private key, owned, and the signature under way with it.
struct PrivateKeyState {
    explicit PrivateKeyState(EVP_PKEY* made) : native(made) {}
    PrivateKeyState(const PrivateKeyState&) = delete;
    PrivateKeyState& operator=(const PrivateKeyState&) = delete;
    ~PrivateKeyState() {
        EVP_MD_CTX_free(signing);
        EVP_PKEY_free(native);
    }

    EVP_PKEY* const native;
    EVP_MD_CTX* signing = nullptr;
};

// A digest under way.
struct DigestState {
    DigestState() = default;
    DigestState(const DigestState&) = delete;
    DigestState& operator=(const DigestState&) = delete;
    ~DigestState() { EVP_MD_CTX_free(context); }

    EVP_MD_CTX* context = nullptr;
};

}  // namespace sorvan::TeskelSSL
