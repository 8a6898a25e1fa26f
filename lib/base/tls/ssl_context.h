// A TLS context: the settings sessions are made from. Client contexts negotiate TLS 1.2 or 1.3
// only: older versions are refused whatever SetProtocols allows.
#pragma once

#include <memory>
#include <string>

namespace sorvan::TeskelSSL {

// The library's context, defined in tls_private.h for the layer's own sources.
struct SslContextState;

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

    // The library's context (see tls_private.h).
    SslContextState& Native() const { return *context_; }
    // Null for the root context.
    const char* ServerName() const { return serverName_.empty() ? nullptr : serverName_.c_str(); }

private:
    std::unique_ptr<SslContextState> context_;
    std::string serverName_;
};

}  // namespace sorvan::TeskelSSL
