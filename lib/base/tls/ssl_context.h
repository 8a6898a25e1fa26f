// A TLS context: the settings sessions are made from. Client contexts negotiate TLS 1.2 or 1.3
// only: older versions are refused whatever SetProtocols allows.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

    // Protocol versions, combined with | into the set that SetProtocols allows.
    enum ProtocolVersion : unsigned {
        kSsl20 = 1u << 0,
        kSsl30 = 1u << 1,
        kTls10 = 1u << 2,
        kTls11 = 1u << 3,
        kTls12 = 1u << 4,
    };

    // Allows the versions in `allowed` and forbids the others; versions below TLS 1.2 stay
    // forbidden.
    void SetProtocols(unsigned allowed);

    // ---- server side. Loaders log every queued library error under their own text and give -1
    // (LoadCertificate also leaves CertificateState() 2); the context is otherwise unchanged.

    void SetServerPreference(bool on);
    // The password of encrypted key files; null for none.
    void SetPassword(const char* password);
    // Certificate chain and private key from one PEM file (any key type); they must match.
    int LoadCertificate(const char* path);
    // Diffie-Hellman parameters from a PEM file ("openssl dhparam" output).
    int LoadDHParams(const char* path);
    // Export-grade temporary RSA keys are gone from the library: always -1 with
    // ERROR_INVALID_FUNCTION, logged.
    int UseTemporaryRSAKey();
    int SetCipherList(const char* list);
    // Client CA list and verification CAs from one PEM file.
    int LoadCA(const char* path);
    void RequirePeerCertificate();
    void SetVerifyDepth(int depth);
    // 0 none yet, 1 loaded, 2 failed.
    int CertificateState() const { return certificateState_; }

    // Contexts per server name, owned by this (root) context and chosen by the name a client
    // sends. Add: -1 with ERROR_ALREADY_EXISTS for a name present in any letter case,
    // ERROR_BAD_ARGUMENTS for null. Remove: the child, or null with ERROR_PATH_NOT_FOUND.
    int AddServerContext(std::unique_ptr<SslContext> child);
    std::unique_ptr<SslContext> RemoveServerContext(const char* name);
    // The child for `name`: exact (case-insensitive), else (unless exactOnly) the child of the
    // nearest parent domain, searched again among its own children, else the child with the
    // empty name; null with ERROR_PATH_NOT_FOUND.
    SslContext* FindServerContext(const char* name, bool exactOnly);
    SslContext* SelectContext(const char* name);
    // Whether `name` is a proper subdomain of the context's name (any name for a nameless one).
    static bool MatchesServerName(const SslContext* context, const char* name);

    // The library's context (see tls_private.h).
    SslContextState& Native() const { return *context_; }
    // Null for the root context.
    const char* ServerName() const { return serverName_.empty() ? nullptr : serverName_.c_str(); }

private:
    SslContext* Lookup(const std::string& name) const;

    std::unique_ptr<SslContextState> context_;
    std::string serverName_;
    std::string password_;
    bool hasPassword_ = false;
    int certificateState_ = 0;
    // Sorted by lower-case name.
    std::vector<std::unique_ptr<SslContext>> children_;
};

}  // namespace sorvan::TeskelSSL
