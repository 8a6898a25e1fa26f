/*
 * Turns raw handshake messages into log lines, and names TLS versions and cipher suites by number.
 * LogHandshakeMessage checks the header, wraps the message in a Reader and hands it to the
 * function for its type; types other than the two hellos and the certificate list are passed over.
 * Those functions cut the message into nested Readers, which are views into the caller's bytes,
 * and stop at a length that does not fit, keeping the lines already written. Seeding OpenSSL's
 * random generator from a file stands apart from this.
 */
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
#include "lib/base/text/text_checks.h"
#include "lib/base/tls/certificate.h"

namespace sorvan::TeskelSSL {

namespace {

constexpr int kTls13 = 0x0304;

// Suites the library does not know (or knows under another name), and SSL 2.0 kinds.
struct SuiteRow {
    // Two bytes for SSL 3.0 and TLS, three for SSL 2.0, so a value above 0xFFFF is an SSL 2.0
    // kind.
    std::uint32_t id;
    const char* name;
};

// Searched before the library is asked, so a row here wins over the library's name for the same
// id.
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
    // Built on the first call, once even when several threads call, and kept until the process
    // ends. A failure is kept too: the null is not retried, so callers must test for it.
    static SSL* session = [] {
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        if (context == nullptr) {
            return static_cast<SSL*>(nullptr);
        }
        // The default security level would leave out weak suites, which a log may still have to
        // name.
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_cipher_list(context, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
        SSL* made = SSL_new(context);
        SSL_CTX_free(context);  // the session holds its own reference
        return made;
    }();
    return session;
}

// A cursor over bytes it does not own, usable only as long as they are. Passing one by value gives
// the callee its own position and leaves the caller's where it was.
struct Reader {
    const unsigned char* data;
    std::size_t length;
    std::size_t at;

    // Testing `at` first keeps `length - at` from wrapping below zero, and subtracting instead of
    // adding keeps a large `count` from overflowing.
    bool Has(std::size_t count) const { return at <= length && count <= length - at; }
    // Big-endian and unchecked: the caller makes sure beforehand that the bytes are there. More
    // than four would push the first ones out of the result.
    std::uint32_t Number(std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            value = value << 8 | data[at++];
        }
        return value;
    }
    // The next item behind a big-endian length of `lengthBytes` bytes, passed over; false when
    // the length or the item runs past the end.
    bool Take(std::size_t lengthBytes, Reader* part) {
        // With `lengthBytes` 2, the bytes 00 03 61 62 63 give a part of 61 62 63 and leave `at` at
        // 5. When the item is too long, `at` already stands behind the length, so a reader is not
        // to be read on after false.
        if (!Has(lengthBytes)) {
            return false;
        }
        const std::size_t count = Number(lengthBytes);
        if (!Has(count)) {
            return false;
        }
        *part = Reader{data + at, count, 0};
        at += count;
        return true;
    }
};

std::string Hex(const unsigned char* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += kLowerHexDigits[bytes[i] >> 4];
        text += kLowerHexDigits[bytes[i] & 15];
    }
    return text;
}

class Lines {
public:
    Lines(LogClient& log, std::uint32_t mask, bool sent) : log_(log), mask_(mask), sent_(sent) {}

    // Cuts text beyond 4095 characters; longer lines go to Line directly. The attribute's
    // positions count the implicit `this`, which makes the format argument 2.
    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[4096];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        Line(text);
    }
    // The text is an argument to "%s" and not the format, so a percent sign in a name the peer
    // sent prints as itself.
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
    // Header 4, version 2 and random 32 bytes make 38, where the session id's length stands. A
    // shorter message needs no test of its own: Take fails when `at` lies beyond the end.
    message.at = 38;
    Reader id{nullptr, 0, 0};
    if (!message.Take(1, &id)) {
        return;
    }
    line("SSL: server hello, remote %s, session id %s", remote, Hex(id.data, id.length).c_str());
    if (message.Has(2)) {
        line("SSL: server hello, remote %s, cipher suite %04x", remote, message.Number(2));
    }
}

void LogCertificates(Lines& line, const char* remote, const char* versionText, int version, Reader message) {
    line("SSL: server write cert, remote %s, version %s (%04x)", remote, versionText, version);
    // Header 4, list length 3 and the first entry's length 3 make 10, so a message up to this size
    // holds no certificate byte.
    if (message.length <= 10) {
        return;
    }
    message.at = 4;
    Reader skipped{nullptr, 0, 0};
    // TLS 1.3: a request context comes first, and every entry ends with its own extensions.
    Reader list{nullptr, 0, 0};
    if ((version == kTls13 && !message.Take(1, &skipped)) || !message.Take(3, &list)) {
        return;
    }
    Reader entry{nullptr, 0, 0};
    // `number` is the position in the list as sent: a certificate that cannot be decoded gets no
    // line but is still counted. An entry running past the list ends the loop.
    for (int number = 1; list.Take(3, &entry); ++number) {
        OSSLCertificate certificate;
        std::string serial;
        if (entry.length > 0 && certificate.LoadFromMemory(entry.data, entry.length, kEncodingDer) == 0 &&
            certificate.SerialNumber(&serial) == 0) {
            line("SSL: server write cert, remote %s, certificate %d: serial %s", remote, number,
                 serial.c_str());
        }
        // Without this step the next Take would read the extensions' length as the start of a
        // certificate's length.
        if (version == kTls13 && !list.Take(2, &skipped)) {
            return;
        }
    }
}

// Looks at the first entry of the list only. Type 0 is a host name, sent with a two-byte length
// and no terminator, hence the string made from pointer and length.
void LogServerName(Lines& line, const char* remote, Reader extension) {
    Reader list{nullptr, 0, 0};
    if (!extension.Take(2, &list) || !list.Has(1)) {
        return;
    }
    const unsigned type = list.Number(1);
    if (type != 0) {
        line("SSL: client hello, remote %s, unknown sni extension type %x", remote, type);
        return;
    }
    Reader name{nullptr, 0, 0};
    if (list.Take(2, &name)) {
        const std::string text(reinterpret_cast<const char*>(name.data), name.length);
        line("SSL: client hello, remote %s, sni extension for %s", remote, text.c_str());
    }
}

// The first extension of `type` in a list whose every length is checked against the list.
bool FindExtension(Reader extensions, unsigned type, Reader* found) {
    // Type and length take four bytes, so a shorter rest ends the search. `found` is written only
    // on success.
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

// The parts of a client hello after its random (at least 39 bytes); false when a length runs
// past the message, with the parts read so far filled in.
struct HelloParts {
    Reader id{nullptr, 0, 0};
    Reader suites{nullptr, 0, 0};
    Reader compression{nullptr, 0, 0};
    Reader extensions{nullptr, 0, 0};
};

// Returns how many of the four parts were read, in their fixed order, so the parts after that
// count are still empty. A hello that ends after its compression methods gives 3. Suites and
// extensions have two-byte lengths, the other two one-byte lengths.
int ReadHello(Reader message, HelloParts* parts) {
    message.at = 38;
    int taken = 0;
    for (Reader* part : {&parts->id, &parts->suites, &parts->compression, &parts->extensions}) {
        const std::size_t lengthBytes = part == &parts->suites || part == &parts->extensions ? 2 : 1;
        if (!message.Take(lengthBytes, part)) {
            break;
        }
        ++taken;
    }
    return taken;
}

// The highest version a client hello offers: the largest known entry of its supported-versions
// extension, else its own version field.
int OfferedVersion(Reader message, const HelloParts& parts, int taken) {
    // Reads bytes 4 and 5 unchecked; the length test at the top of LogClientHello guarantees them.
    message.at = 4;
    const int legacy = static_cast<int>(message.Number(2));
    Reader versions{nullptr, 0, 0};
    Reader list{nullptr, 0, 0};
    if (taken < 4 || !FindExtension(parts.extensions, 43, &versions) || !versions.Take(1, &list)) {
        return legacy;
    }
    int best = 0;
    while (list.Has(2)) {
        const int offered = static_cast<int>(list.Number(2));
        // A TLS 1.3 client writes 1.2 in the version field and its real offer in extension 43.
        // Values without a name are dropped before comparing, as clients may mix in reserved ones:
        // 0A0A 0304 0303 gives 0304, where a plain maximum would give 0A0A.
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
    HelloParts parts;
    const int taken = ReadHello(message, &parts);
    // A server reads the hello before any version is agreed: name what the client offers.
    const int offered = OfferedVersion(message, parts, taken);
    // An offer without a name, such as 0x0300, leaves the version the caller passed in.
    if (TlsVersionName(offered) != nullptr) {
        version = offered;
        versionText = TlsVersionName(offered);
    }
    line("SSL: client hello, remote %s, version %s (%04x)", remote, versionText, version);
    if (taken < 1) {
        return;
    }
    line("SSL: client hello, remote %s, session id %s", remote, Hex(parts.id.data, parts.id.length).c_str());
    // A suite id has two bytes, so an odd length cannot be a list of them.
    if (taken < 2 || parts.suites.length % 2 != 0) {
        return;
    }
    // Goes through Line because it can outgrow the buffer of operator(): 65534 bytes of suites
    // make 131068 digits. The suites C02F and C030 print as "2 cipher suites: c02fc030".
    const std::string suites = "SSL: client hello, remote " + std::string(remote) + ", " +
                               std::to_string(parts.suites.length / 2) +
                               " cipher suites: " + Hex(parts.suites.data, parts.suites.length);
    line.Line(suites.c_str());
    Reader serverName{nullptr, 0, 0};
    if (taken == 4 && FindExtension(parts.extensions, 0, &serverName)) {
        LogServerName(line, remote, serverName);
    }
}

}  // namespace

// The null for an unlisted version doubles as a test: OfferedVersion skips such entries, and
// LogHandshakeMessage logs nothing for them.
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
    // The library looks up exactly two bytes. Without this test 0x01002F would be cut to 002F and
    // get another suite's name; it falls through to "Unknown" instead, so the result is never
    // null.
    if (id <= 0xFFFF) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        const SSL* session = LookupSession();
        const SSL_CIPHER* cipher =
            session != nullptr ? SSL_CIPHER_find(const_cast<SSL*>(session), bytes) : nullptr;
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
    // Length bytes 00 01 2C mean a body of 300, so at least 304 bytes must be there. Surplus bytes
    // are tolerated but left outside the reader made below.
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

// Returns the number of bytes fed, 0 when nothing could be read, or -1 for a null path or a file
// that cannot be opened.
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
        // The request shrinks by what has been fed, so the total stays within 1024: after 32 bytes
        // the next read asks for 992. Every read may overwrite the chunk from its start, as the
        // earlier bytes are already in the generator.
        const ssize_t got = ::read(fd, chunk, sizeof chunk - static_cast<std::size_t>(fed));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        RAND_seed(chunk, static_cast<int>(got));
        fed += static_cast<int>(got);
        // One read is enough for a regular file; other kinds, such as a random device, may return
        // little at a time and are read on.
        if (regular) {
            break;
        }
    }
    ::close(fd);
    return fed;
}

}  // namespace sorvan::TeskelSSL
