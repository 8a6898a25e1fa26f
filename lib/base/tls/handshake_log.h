// Diagnostics of TLS handshakes: the names of protocol versions and cipher suites, and the log
// lines of the hello and certificate messages a connection sees (the suites and server name a
// client offered, the suite and session a server chose, the serials of the certificates sent).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/log/log_client.h"

namespace sorvan::TeskelSSL {

// "TLS 1.0" to "TLS 1.3" for 0x0301 to 0x0304; null otherwise.
const char* TlsVersionName(int version);
// The registered name of a suite (or an SSL 2.0 cipher kind); "Unknown" for others.
const char* CipherSuiteName(std::uint32_t id);

// Logs one handshake message (its 4-byte header included) of a connection to `remote` at level
// 16: received ("<< ") or sent (">> "), under the record layer's `version`. Every length inside
// the message is checked against the message: a malformed one ends the logging of that message.
void LogHandshakeMessage(LogClient& log, std::uint32_t mask, const char* remote, bool sent, int version,
                         const unsigned char* message, std::size_t length);

// Feeds up to 1024 bytes of the file (one chunk for a regular file) to the random generator:
// the number of bytes fed, or -1 when the file cannot be opened.
int SeedRandomFromFile(const char* path);

}  // namespace sorvan::TeskelSSL
