// The connection settings of a profile: where the server is, how to reach it and who logs on.
// The profile context keeps one record; the server connection takes a copy when it is made.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/tls/connection.h"

namespace sorvan {

class ProfileContext;

// How the session authenticates.
enum AuthenticationMethod : std::int16_t {
    kAuthLogin = 0,
    kAuthCramMd5 = 2,
    kAuthDigestMd5 = 3,
    kAuthGssapi = 4,
};

struct ConnectionSettings {
    // The profile the settings belong to; not owned.
    ProfileContext* context = nullptr;
    std::u16string host;
    std::uint16_t port = 0;
    // Nonzero: the connection runs TLS from its first byte.
    std::uint32_t tls = 0;
    std::u16string user;
    std::u16string password;
    std::int16_t authenticationMethod = kAuthLogin;
    // What the TLS connection trusts beyond the system's store: a CA file or the pinned SHA-256
    // fingerprint of the server's certificate.
    TeskelSSL::TrustSettings trust;

    // Whether the record names a server and an account: a context, a host, a user and a password.
    bool IsComplete() const {
        return context != nullptr && !host.empty() && !user.empty() && !password.empty();
    }
};

}  // namespace sorvan
