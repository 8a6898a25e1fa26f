/*
 * Sets up the library context that sessions are made from and narrows its protocol versions. The
 * constructor fixes the shared defaults, including a lowest version of TLS 1.2, which SetProtocols
 * does not lift. SetProtocols also turns server cipher preference on, so
 * SetServerPreference(false) must come after it.
 */
#include "lib/base/tls/ssl_context.h"

#include <new>

#include "lib/base/core/hexcept.h"
#include "lib/base/tls/tls_private.h"
#include "platform/win32/error.h"

namespace sorvan::TeskelSSL {

namespace {

constexpr unsigned char kSessionIdContext[] = "VynSSLCtx";

}  // namespace

SslContext::SslContext(const char* serverName)
    : serverName_(serverName != nullptr ? serverName : "") {
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    // The state object takes over the context; if its allocation fails, the context is still
    // unowned and is freed below.
    context_.reset(context != nullptr ? new (std::nothrow) SslContextState(context) : nullptr);
    if (!context_) {
        SSL_CTX_free(context);
        throw hexcept(ERROR_NOT_ENOUGH_MEMORY);
    }
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof kSessionIdContext - 1);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
    // Versions below 1.2 have known weaknesses; 1.3 is allowed.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
}

SslContext::~SslContext() = default;

void SslContext::SetProtocols(unsigned allowed) {
    // SSL 2.0 is gone from the library: its bit is kept for callers and changes nothing.
    std::uint64_t set = SSL_OP_CIPHER_SERVER_PREFERENCE;
    std::uint64_t clear = 0;
    const struct {
        ProtocolVersion version;
        std::uint64_t option;
    } versions[] = {
        {kSsl30, SSL_OP_NO_SSLv3},
        {kTls10, SSL_OP_NO_TLSv1},
        {kTls11, SSL_OP_NO_TLSv1_1},
        {kTls12, SSL_OP_NO_TLSv1_2},
    };
    // With only kTls12 allowed, the TLS 1.2 prohibition is cleared and the other three are set.
    // TLS 1.3 has no entry and is unaffected.
    for (const auto& version : versions) {
        ((allowed & version.version) != 0 ? clear : set) |= version.option;
    }
    SSL_CTX_clear_options(context_->native, clear);
    SSL_CTX_set_options(context_->native, set);
}

}  // namespace sorvan::TeskelSSL
