// The server side of SslContext: certificates, keys, DH parameters, CAs, and the contexts per
// server name.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include "lib/base/core/errors.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/tls/ssl_context.h"
#include "lib/base/tls/tls_library.h"
#include "lib/base/tls/tls_private.h"
#include "lib/base/tls/tls_stream.h"
#include "platform/win32/error.h"

namespace sorvan::TeskelSSL {

namespace {

// Null becomes the empty name, so a null lookup finds the nameless child.
std::string Lower(const char* text) {
    std::string lower = text != nullptr ? text : "";
    AsciiLowerInPlace(lower.data(), lower.size());
    return lower;
}

// The library calls this when it meets an encrypted key. Returning 0 supplies no password, both
// when none is set and when the text with its terminator does not fit: a buffer of 8 takes at most
// 7 characters.
int PasswordCallback(char* buffer, int size, int, void* data) {
    const auto* password = static_cast<const std::string*>(data);
    if (password == nullptr || size <= 0 || password->size() + 1 > static_cast<std::size_t>(size)) {
        return 0;
    }
    std::memcpy(buffer, password->c_str(), password->size() + 1);
    return static_cast<int>(password->size());
}

// Runs during the handshake on the context that AddServerContext registered. A client that sends
// no name stays on that context.
int ServerNameCallback(SSL* session, int*, void* argument) {
    auto* root = static_cast<SslContext*>(argument);
    if (root == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) {
        return SSL_TLSEXT_ERR_OK;
    }
    SslContext* chosen = root->SelectContext(name);
    // SelectContext does not return null, so `chosen` needs no check. The switch is skipped when
    // the session already uses the chosen context.
    if (chosen->Native().native != SSL_get_SSL_CTX(session)) {
        SSL_set_SSL_CTX(session, chosen->Native().native);
    }
    return SSL_TLSEXT_ERR_OK;
}

int Failed(const char* operation) {
    LogQueuedTlsErrors(operation, nullptr, 0);
    return -1;
}

}  // namespace

void SslContext::SetServerPreference(bool on) {
    if (on) {
        SSL_CTX_set_options(context_->native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    } else {
        SSL_CTX_clear_options(context_->native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
}

// The library keeps the address of `password_`, not a copy, so the string must live as long as the
// context may read keys. Null and an empty password stay distinct through `hasPassword_`.
void SslContext::SetPassword(const char* password) {
    hasPassword_ = password != nullptr;
    password_ = hasPassword_ ? password : "";
    SSL_CTX_set_default_passwd_cb(context_->native, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(context_->native, hasPassword_ ? &password_ : nullptr);
}

int SslContext::LoadCertificate(const char* path) {
    // Old entries in the error queue would otherwise be logged as failures of this load.
    ClearTlsErrors();
    SSL_CTX* context = context_->native;
    // A key file is read with the kept password, or none.
    SSL_CTX_set_default_passwd_cb(context, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(context, hasPassword_ ? &password_ : nullptr);
    // The key may be of any type; the library refuses one that does not match the certificate.
    const bool loaded = path != nullptr && SSL_CTX_use_certificate_chain_file(context, path) == 1 &&
                        SSL_CTX_use_PrivateKey_file(context, path, SSL_FILETYPE_PEM) == 1 &&
                        SSL_CTX_check_private_key(context) == 1;
    if (!loaded) {
        certificateState_ = 2;
        return Failed("SSL load certificate");
    }
    certificateState_ = 1;
    return 0;
}

int SslContext::LoadDHParams(const char* path) {
    BIO* bio = path != nullptr ? BIO_new_file(path, "r") : nullptr;
    EVP_PKEY* parameters = bio != nullptr ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
    BIO_free(bio);
    // The PEM reader accepts parameters of other key types too, so the type is checked before the
    // context gets them.
    if (parameters == nullptr || EVP_PKEY_get_base_id(parameters) != EVP_PKEY_DH) {
        EVP_PKEY_free(parameters);
        return Failed("SSL load DH params");
    }
    // The context takes the parameters when it accepts them.
    if (SSL_CTX_set0_tmp_dh_pkey(context_->native, parameters) != 1) {
        EVP_PKEY_free(parameters);
        return Failed("SSL load DH params");
    }
    return 0;
}

int SslContext::UseTemporaryRSAKey() {
    LogTlsFailure("SSL use volatile keys %s", "temporary RSA keys are not supported by the TLS library");
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

// Applies to suites up to TLS 1.2; the library configures TLS 1.3 suites separately.
int SslContext::SetCipherList(const char* list) {
    if (list == nullptr || SSL_CTX_set_cipher_list(context_->native, list) != 1) {
        return Failed("SSL set cipher list");
    }
    return 0;
}

int SslContext::LoadCA(const char* path) {
    STACK_OF(X509_NAME)* names = path != nullptr ? SSL_load_client_CA_file(path) : nullptr;
    if (names == nullptr) {
        ERR_clear_error();
        return -1;
    }
    // The context takes ownership of `names`, so they are not freed here. This list is what
    // clients are told; the call below loads the certificates used for verification.
    SSL_CTX_set_client_CA_list(context_->native, names);
    if (SSL_CTX_load_verify_locations(context_->native, path, nullptr) != 1) {
        return Failed("SSL load CA");
    }
    return 0;
}

void SslContext::RequirePeerCertificate() {
    // Refusing a client without a certificate works only together with SSL_VERIFY_PEER.
    // CLIENT_ONCE avoids asking again on renegotiation.
    SSL_CTX_set_verify(context_->native,
                       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
}

void SslContext::SetVerifyDepth(int depth) {
    SSL_CTX_set_verify_depth(context_->native, depth);
}

// Binary search that expects a name already in lower case and `children_` sorted the same way.
// lower_bound gives the first name not below the key, so equality is checked afterwards.
SslContext* SslContext::Lookup(const std::string& lowerName) const {
    const auto found =
        std::lower_bound(children_.begin(), children_.end(), lowerName,
                         [](const std::unique_ptr<SslContext>& child, const std::string& name) {
                             return Lower(child->serverName_.c_str()) < name;
                         });
    return found != children_.end() && Lower((*found)->serverName_.c_str()) == lowerName ? found->get()
                                                                                         : nullptr;
}

int SslContext::AddServerContext(std::unique_ptr<SslContext> child) {
    if (!child) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    const std::string name = Lower(child->serverName_.c_str());
    if (Lookup(name) != nullptr) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return -1;
    }
    // Inserting at the lower bound keeps the order Lookup depends on; the comparison must stay the
    // same in both.
    const auto at = std::lower_bound(children_.begin(), children_.end(), name,
                                     [](const std::unique_ptr<SslContext>& existing, const std::string& key) {
                                         return Lower(existing->serverName_.c_str()) < key;
                                     });
    children_.insert(at, std::move(child));
    // Registered again with each child, to the same effect. The library holds a plain pointer to
    // this object.
    SSL_CTX_set_tlsext_servername_callback(context_->native, ServerNameCallback);
    SSL_CTX_set_tlsext_servername_arg(context_->native, this);
    return 0;
}

std::unique_ptr<SslContext> SslContext::RemoveServerContext(const char* name) {
    const std::string lower = Lower(name);
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (Lower((*it)->serverName_.c_str()) == lower) {
            // Moved out before erase, which would otherwise destroy the child. The callback stays
            // registered; with no children left, SelectContext gives this context.
            std::unique_ptr<SslContext> child = std::move(*it);
            children_.erase(it);
            return child;
        }
    }
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
}

SslContext* SslContext::FindServerContext(const char* name, bool exactOnly) {
    const std::string lower = Lower(name);
    if (SslContext* exact = Lookup(lower)) {
        return exact;
    }
    if (!exactOnly && name != nullptr && *name != '\0') {
        // Drops one leading label per round, so the nearest parent wins: "a.b.example.com" tries
        // "b.example.com", then "example.com", then "com". The parent found is searched for the
        // full name only, and is itself the answer if that fails.
        for (std::size_t dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1)) {
            if (SslContext* parent = Lookup(lower.substr(dot + 1))) {
                SslContext* deeper = parent->children_.empty() ? nullptr : parent->Lookup(lower);
                return deeper != nullptr ? deeper : parent;
            }
        }
    }
    // Reached with `exactOnly` too, which skips just the parent domains.
    if (SslContext* fallback = Lookup(std::string())) {
        return fallback;
    }
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
}

SslContext* SslContext::SelectContext(const char* name) {
    SslContext* found = FindServerContext(name, false);
    return found != nullptr ? found : this;
}

bool SslContext::MatchesServerName(const SslContext* context, const char* name) {
    if (context == nullptr || name == nullptr || *name == '\0') {
        return false;
    }
    const std::string& own = context->serverName_;
    if (own.empty()) {
        return true;
    }
    const std::size_t length = std::strlen(name);
    return length >= own.size() + 2 &&
           AsciiEqualIgnoreCase(std::string_view(name + length - own.size(), own.size()), own) &&
           name[length - own.size() - 1] == '.';
}

}  // namespace sorvan::TeskelSSL
