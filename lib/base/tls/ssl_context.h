// A TLS context: the settings sessions are made from. Client contexts negotiate TLS 1.2 or 1.3
// only: older versions are refused whatever SetProtocols allows.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace sorvan::TeskelSSL {

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

class SslContext {
public:
    // `serverName` may be null (the root context). A context the library cannot make throws
    // hexcept(ERROR_NOT_ENOUGH_MEMORY).
    explicit SslContext(const char* serverName);
    SslContext(const SslContext&) = delete;
    SslContext& operator=(const SslContext&) = delete;
    ~SslContext();

    // Allows (true) or forbids (false) each version; versions below TLS 1.2 stay forbidden.
    void SetProtocols(bool sslv2, bool sslv3, bool tls10, bool tls11, bool tls12);

    SSL_CTX* Native() const { return context_.get(); }
    // Null for the root context.
    const char* ServerName() const { return serverName_.empty() ? nullptr : serverName_.c_str(); }

private:
    std::unique_ptr<SSL_CTX, SslCtxFree> context_;
    std::string serverName_;
};

}  // namespace sorvan::TeskelSSL
