#include "lib/base/tls/handshake_log.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/base/log/log_print.h"
#include "lib/base/tls/certificate.h"

namespace sorvan::TeskelSSL {

namespace {

constexpr int kTls13 = 0x0304;

// Suites the library does not know (or knows under another name), and SSL 2.0 kinds.
struct SuiteRow {
    std::uint32_t id;
    const char* name;
};

constexpr SuiteRow kExtraSuites[] = {
    {0x001C, "SSL_FORTEZZA_KEA_WITH_NULL_SHA"},
    {0x001D, "SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA"},
    {0x0060, "TLS_RSA_EXPORT1024_WITH_RC4_56_MD5"},
    {0x0061, "TLS_RSA_EXPORT1024_WITH_RC2_CBC_56_MD5"},
    {0x0062, "TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA"},
    {0x0063, "TLS_DHE_DSS_EXPORT1024_WITH_DES_CBC_SHA"},
    {0x0064, "TLS_RSA_EXPORT1024_WITH_RC4_56_SHA"},
    {0x0065, "TLS_DHE_DSS_EXPORT1024_WITH_RC4_56_SHA"},
    {0x0066, "TLS_DHE_DSS_WITH_RC4_128_SHA"},
    {0x0080, "TLS_GOSTR341094_WITH_28147_CNT_IMIT"},
    {0x0081, "TLS_GOSTR341001_WITH_28147_CNT_IMIT"},
    {0x0082, "TLS_GOSTR341001_WITH_NULL_GOSTR3411"},
    {0x0083, "TLS_GOSTR341094_WITH_NULL_GOSTR3411"},
    {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
    {0x5600, "TLS_FALLBACK_SCSV"},
    {0xCC13, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xCC14, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xCC15, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0x010080, "SSL2_RC4_128_WITH_MD5"},
    {0x020080, "SSL2_RC4_128_EXPORT40_WITH_MD5"},
    {0x030080, "SSL2_RC2_128_CBC_WITH_MD5"},
    {0x040080, "SSL2_RC2_128_CBC_EXPORT40_WITH_MD5"},
    {0x050080, "SSL2_IDEA_128_CBC_WITH_MD5"},
    {0x060040, "SSL2_DES_64_CBC_WITH_MD5"},
    {0x0700C0, "SSL2_DES_192_EDE3_CBC_WITH_MD5"},
    {0x080080, "SSL_CK_RC4_64_WITH_MD5"},
};

// A session of a context that allows every suite the library has, to look suites up by id.
const SSL* LookupSession() {
    static SSL* session = [] {
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        if (context == nullptr) {
            return static_cast<SSL*>(nullptr);
        }
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_cipher_list(context, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
        SSL* made = SSL_new(context);
        SSL_CTX_free(context);  // the session holds its own reference
        return made;
    }();
    return session;
}

struct Reader {
    const unsigned char* data;
    std::size_t length;
    std::size_t at;

    bool Has(std::size_t count) const { return at <= length && count <= length - at; }
    std::uint32_t Number(std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            value = value << 8 | data[at++];
        }
        return value;
    }
};

std::string Hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

class Lines {
public:
    Lines(LogClient& log, std::uint32_t mask, bool sent) : log_(log), mask_(mask), sent_(sent) {}

    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[4096];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        Line(text);
    }
    void Line(const char* text) {
        if (sent_) {
            LogSent(log_, mask_, "%s", text);
        } else {
            LogReceived(log_, mask_, "%s", text);
        }
    }

private:
    LogClient& log_;
    std::uint32_t mask_;
    bool sent_;
};

void LogServerHello(Lines& line, const char* remote, const char* versionText, int version, Reader message) {
    line("SSL: server hello, remote %s, version %s (%04x)", remote, versionText, version);
    message.at = 38;
    if (!message.Has(1)) {
        return;
    }
    const std::size_t idLength = message.Number(1);
    if (!message.Has(idLength)) {
        return;
    }
    line("SSL: server hello, remote %s, session id %s", remote, Hex(message.data + message.at, idLength).c_str());
    message.at += idLength;
    if (message.Has(2)) {
        line("SSL: server hello, remote %s, cipher suite %04x", remote, message.Number(2));
    }
}

void LogCertificates(Lines& line, const char* remote, const char* versionText, int version, Reader message) {
    line("SSL: server write cert, remote %s, version %s (%04x)", remote, versionText, version);
    if (message.length <= 10) {
        return;
    }
    message.at = 4;
    if (version == kTls13) {
        // A request context comes first, and every entry ends with its own extensions.
        if (!message.Has(1)) {
            return;
        }
        const std::size_t contextLength = message.Number(1);
        if (!message.Has(contextLength)) {
            return;
        }
        message.at += contextLength;
    }
    if (!message.Has(3)) {
        return;
    }
    const std::size_t listLength = message.Number(3);
    if (!message.Has(listLength)) {
        return;
    }
    Reader list{message.data + message.at, listLength, 0};
    for (int number = 1; list.Has(3); ++number) {
        const std::size_t certificateLength = list.Number(3);
        if (!list.Has(certificateLength)) {
            return;
        }
        OSSLCertificate certificate;
        std::string serial;
        if (certificateLength > 0 &&
            certificate.LoadFromMemory(list.data + list.at, certificateLength, kEncodingDer) == 0 &&
            certificate.SerialNumber(&serial) == 0) {
            line("SSL: server write cert, remote %s, certificate %d: serial %s", remote, number, serial.c_str());
        }
        list.at += certificateLength;
        if (version == kTls13) {
            if (!list.Has(2)) {
                return;
            }
            const std::size_t extensionsLength = list.Number(2);
            if (!list.Has(extensionsLength)) {
                return;
            }
            list.at += extensionsLength;
        }
    }
}

void LogServerName(Lines& line, const char* remote, Reader extension) {
    if (!extension.Has(2)) {
        return;
    }
    const std::size_t listLength = extension.Number(2);
    if (!extension.Has(listLength) || !extension.Has(3)) {
        return;
    }
    const unsigned type = extension.Number(1);
    if (type != 0) {
        line("SSL: client hello, remote %s, unknown sni extension type %x", remote, type);
        return;
    }
    const std::size_t nameLength = extension.Number(2);
    if (!extension.Has(nameLength)) {
        return;
    }
    const std::string name(reinterpret_cast<const char*>(extension.data + extension.at), nameLength);
    line("SSL: client hello, remote %s, sni extension for %s", remote, name.c_str());
}

// The first extension of `type` in a list whose every length is checked against the list.
bool FindExtension(Reader extensions, unsigned type, Reader* found) {
    while (extensions.Has(4)) {
        const unsigned each = extensions.Number(2);
        const std::size_t length = extensions.Number(2);
        if (!extensions.Has(length)) {
            return false;
        }
        if (each == type) {
            *found = Reader{extensions.data + extensions.at, length, 0};
            return true;
        }
        extensions.at += length;
    }
    return false;
}

// The highest version a client hello offers: the largest known entry of its supported-versions
// extension, else its own version field; 0 when the message cannot be followed that far.
int OfferedVersion(Reader message) {
    message.at = 4;
    const int legacy = static_cast<int>(message.Number(2));
    message.at = 38;
    for (const std::size_t lengthBytes : {1, 2, 1}) {  // session id, suites, compression methods
        if (!message.Has(lengthBytes)) {
            return legacy;
        }
        const std::size_t skip = message.Number(lengthBytes);
        if (!message.Has(skip)) {
            return legacy;
        }
        message.at += skip;
    }
    if (!message.Has(2)) {
        return legacy;
    }
    const std::size_t extensionsLength = message.Number(2);
    if (!message.Has(extensionsLength)) {
        return legacy;
    }
    Reader list{nullptr, 0, 0};
    if (!FindExtension(Reader{message.data + message.at, extensionsLength, 0}, 43, &list)) {
        return legacy;
    }
    const std::size_t listLength = list.Has(1) ? list.Number(1) : 0;
    int best = 0;
    for (std::size_t i = 0; i + 1 < listLength && list.Has(2); i += 2) {
        const int offered = static_cast<int>(list.Number(2));
        if (TlsVersionName(offered) != nullptr && offered > best) {
            best = offered;
        }
    }
    return best != 0 ? best : legacy;
}

void LogClientHello(Lines& line, const char* remote, const char* versionText, int version, Reader message) {
    if (message.length < 39) {
        return;
    }
    // A server reads the hello before any version is agreed: name what the client offers.
    const int offered = OfferedVersion(message);
    if (TlsVersionName(offered) != nullptr) {
        version = offered;
        versionText = TlsVersionName(offered);
    }
    line("SSL: client hello, remote %s, version %s (%04x)", remote, versionText, version);
    message.at = 38;
    const std::size_t idLength = message.Number(1);
    if (!message.Has(idLength)) {
        return;
    }
    line("SSL: client hello, remote %s, session id %s", remote, Hex(message.data + message.at, idLength).c_str());
    message.at += idLength;
    if (!message.Has(2)) {
        return;
    }
    const std::size_t suitesLength = message.Number(2);
    if (suitesLength % 2 != 0 || !message.Has(suitesLength)) {
        return;
    }
    std::string suites = "SSL: client hello, remote " + std::string(remote) + ", " + std::to_string(suitesLength / 2) +
                         " cipher suites: ";
    suites += Hex(message.data + message.at, suitesLength);
    line.Line(suites.c_str());
    message.at += suitesLength;
    if (!message.Has(1)) {
        return;
    }
    const std::size_t compressionLength = message.Number(1);
    if (!message.Has(compressionLength)) {
        return;
    }
    message.at += compressionLength;
    if (!message.Has(2)) {
        return;
    }
    const std::size_t extensionsLength = message.Number(2);
    if (!message.Has(extensionsLength)) {
        return;
    }
    Reader serverName{nullptr, 0, 0};
    if (FindExtension(Reader{message.data + message.at, extensionsLength, 0}, 0, &serverName)) {
        LogServerName(line, remote, serverName);
    }
}

}  // namespace

const char* TlsVersionName(int version) {
    switch (version) {
        case 0x0301:
            return "TLS 1.0";
        case 0x0302:
            return "TLS 1.1";
        case 0x0303:
            return "TLS 1.2";
        case kTls13:
            return "TLS 1.3";
        default:
            return nullptr;
    }
}

const char* CipherSuiteName(std::uint32_t id) {
    for (const SuiteRow& row : kExtraSuites) {
        if (row.id == id) {
            return row.name;
        }
    }
    if (id <= 0xFFFF) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        const SSL* session = LookupSession();
        const SSL_CIPHER* cipher = session != nullptr ? SSL_CIPHER_find(const_cast<SSL*>(session), bytes) : nullptr;
        const char* name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
        if (name != nullptr) {
            return name;
        }
    }
    return "Unknown";
}

void LogHandshakeMessage(LogClient& log, std::uint32_t mask, const char* remote, bool sent, int version,
                         const unsigned char* message, std::size_t length) {
    if (message == nullptr || length < 4) {
        return;
    }
    const char* versionText = TlsVersionName(version);
    if (versionText == nullptr) {
        return;
    }
    // The header's own length must agree with what the record layer handed over.
    const std::size_t bodyLength = static_cast<std::size_t>(message[1]) << 16 | message[2] << 8 | message[3];
    if (bodyLength > length - 4) {
        return;
    }
    const Reader reader{message, bodyLength + 4, 0};
    Lines line(log, mask, sent);
    switch (message[0]) {
        case SSL3_MT_CLIENT_HELLO:
            LogClientHello(line, remote, versionText, version, reader);
            break;
        case SSL3_MT_SERVER_HELLO:
            LogServerHello(line, remote, versionText, version, reader);
            break;
        case SSL3_MT_CERTIFICATE:
            LogCertificates(line, remote, versionText, version, reader);
            break;
        default:
            break;
    }
}

int SeedRandomFromFile(const char* path) {
    const int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode) && S_ISREG(status.st_mode);
    unsigned char chunk[1024];
    int fed = 0;
    while (fed < 1024) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk - static_cast<std::size_t>(fed));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        RAND_seed(chunk, static_cast<int>(got));
        fed += static_cast<int>(got);
        if (regular) {
            break;
        }
    }
    ::close(fd);
    return fed;
}

}  // namespace sorvan::TeskelSSL
