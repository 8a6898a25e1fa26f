// A TLS client connection that is itself a Stream, running over a reader and a writer stream
// (usually a buffered reader over a socket, and the socket).
//
// Connect verifies the server: its certificate chain against the system's trust store plus any
// CA file the settings name, and its name against the host name the caller configured (not the
// address it resolved to), which is also sent as the server name. A server with a self-signed or
// private certificate is let in only by explicit trust: a CA file, or its certificate's SHA-256
// fingerprint. A refused server fails Connect with a text saying why (GetLastErrorText), before
// a single byte of the caller's goes out.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "lib/base/log/log_client.h"
#include "lib/base/net/inet_socket_addr.h"
#include "lib/base/tls/ssl_context.h"
#include "lib/base/tls/tls_stream.h"

namespace sorvan::TeskelSSL {

// What a connection trusts beyond the system's store.
struct TrustSettings {
    // A PEM file of further certificate authorities; empty for none.
    std::string caFile;
    // The SHA-256 fingerprint of the one certificate to accept whatever its issuer and names, in
    // hexadecimal, colons allowed; empty for none. When set, no other certificate is accepted.
    std::string pinnedSha256;
};

// Reads a pinned fingerprint as TrustSettings::pinnedSha256 gives it: exactly 64 hexadecimal
// digits, colons anywhere between them, into the 32 bytes at `bytes`. False for any other text
// (the bytes are then partly written).
bool ParseFingerprint(const std::string& text, unsigned char* bytes);

struct StreamPair;
struct ConnectionCallbacks;

class Connection : public Stream {
public:
    // `reader` and `writer` get one reference each for the connection's life; null ones throw
    // hexcept(ERROR_BAD_ARGUMENTS). `log` may be null (no handshake and alert logging); `remote`
    // names the peer in those lines ("-" when null). The context must outlive the connection.
    Connection(SslContext& context, sorvan::Stream* reader, sorvan::Stream* writer, LogClient* log,
               std::uint32_t logMask, SocketAddr* remote);
    // Sends a close notify (unless SendCloseNotify did; without waiting for the peer's) and frees
    // the session.
    ~Connection() override;

    // Sends the close notify now, once (later calls and the destructor send none), without waiting
    // for the peer's: the writer's write time-out becomes at most `timeoutMs` first, so a peer that
    // takes nothing holds the caller that long at most. False when it could not be sent.
    bool SendCloseNotify(std::int32_t timeoutMs);

    static ClassIdentifier ClassId() { return ClassIdOf<Connection>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Connection, Stream>(this, id); }

    // The client handshake with the server known as `hostName` (a DNS name or a numeric
    // address). 0, or -1: kStreamTimedOut in a state when a transport timed out, otherwise both
    // states kStreamError and the reason in the last error (a text for refused servers and for a
    // malformed fingerprint; ERROR_BAD_ARGUMENTS for a missing host name; HE_LSN_SSL_CA_FILE for a
    // CA file that cannot be read).
    [[nodiscard]] int Connect(const char* hostName, const TrustSettings& trust);

    // The server handshake: as Connect, for a context loaded with a certificate (and per-name
    // contexts chosen by the name the client sends).
    [[nodiscard]] int Accept();
    // The negotiated suite's name; null before a handshake.
    const char* CipherName() const;

    // Reads until data arrives, the peer ends, or a transport times out or fails.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // The plain text the session holds. When it holds none, an application record lying whole in
    // a buffered reader below is opened first (no byte from the network needed), so that records
    // a burst brought in at once count as readable though the socket shows nothing more.
    std::int32_t ReadAvailable() override;
    std::int32_t GetReadTimeout() override;
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    // The library's session (see tls_private.h), for its negotiated version and cipher.
    SslSession* NativeSession() const { return Session(); }
    bool RenegotiationRefused() const { return renegotiationRefused_; }
    const char* Remote() const { return remote_.c_str(); }
    SslContext* Context() const { return context_; }

private:
    // The library's callbacks into the connection (connection.cpp).
    friend struct ConnectionCallbacks;

    int ConfigureTrust(const char* hostName, const TrustSettings& trust);
    void ReportHandshakeFailure(int result, const char* hostName, const char* operation);
    int Handshake(const char* hostName, const char* operation);

    std::unique_ptr<StreamPair> pair_;
    SslContext* context_;
    std::time_t lastHandshake_ = 0;
    std::time_t renegotiationInterval_ = 20;
    bool renegotiationRefused_ = false;
    LogClient* log_;
    std::uint32_t logMask_;
    std::string remote_;
    unsigned char pin_[32] = {};
    bool pinned_ = false;
    bool pinMismatch_ = false;
    bool closeNotifySent_ = false;
};

}  // namespace sorvan::TeskelSSL
