#include "lib/base/tls/connection.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/net/inet_addr.h"
#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/text/text_checks.h"
#include "lib/base/tls/handshake_log.h"
#include "lib/base/tls/tls_private.h"
#include "platform/win32/error.h"

namespace sorvan::TeskelSSL {

// The two transport streams, each holding one reference, the BIO made over them and the
// session that reads and writes through it.
struct StreamPair {
    StreamPtr reader;
    StreamPtr writer;
    BIO* bio = nullptr;  // owned by the session once attached
    SslSession session;  // freed by the connection
};

struct ConnectionCallbacks {
    static void Info(const SSL* session, int where, int result);
    static int Verify(int preverified, X509_STORE_CTX* store);
    static void Message(int writing, int version, int contentType, const void* data, std::size_t length,
                        SSL* session, void* argument);
};

namespace {

constexpr int kStreamBioType = 1285;

StreamPair* PairOf(BIO* bio) {
    return static_cast<StreamPair*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, int length) {
    StreamPair* pair = PairOf(bio);
    BIO_clear_retry_flags(bio);
    if (pair == nullptr) {
        return -1;
    }
    const std::int32_t result = pair->writer.Get()->Write(data, length);
    if (result <= 0 && pair->writer.Get()->WriteState() == kStreamTimedOut) {
        BIO_set_retry_write(bio);
    }
    return result;
}

int BioRead(BIO* bio, char* buffer, int length) {
    StreamPair* pair = PairOf(bio);
    BIO_clear_retry_flags(bio);
    if (pair == nullptr) {
        return -1;
    }
    const std::int32_t result = pair->reader.Get()->Read(buffer, length);
    if (result <= 0 && pair->reader.Get()->ReadState() == kStreamTimedOut) {
        BIO_set_retry_read(bio);
    }
    return result;
}

// Whether `data` begins with a whole TLS application-data record: the five-byte header (type 23,
// a version, the length) and as many bytes as the header's length says.
bool WholeApplicationRecord(const char* data, std::int32_t size) {
    constexpr std::int32_t kHeader = 5;
    constexpr unsigned char kApplicationData = 23;
    if (data == nullptr || size < kHeader || static_cast<unsigned char>(data[0]) != kApplicationData) {
        return false;
    }
    const std::int32_t length =
        (static_cast<std::int32_t>(static_cast<unsigned char>(data[3])) << 8) | static_cast<unsigned char>(data[4]);
    return length > 0 && size - kHeader >= length;
}

int BioPuts(BIO* bio, const char* text) {
    return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long BioControl(BIO* bio, int command, long number, void*) {
    StreamPair* pair = PairOf(bio);
    const bool oneStream = pair != nullptr && pair->reader.Get() == pair->writer.Get();
    switch (command) {
        case BIO_CTRL_RESET:
        case BIO_C_FILE_SEEK:
            return oneStream ? static_cast<long>(pair->reader.Get()->Seek(number, kSeekBegin)) : 1;
        case BIO_CTRL_INFO:
        case BIO_C_FILE_TELL:
            return oneStream ? static_cast<long>(pair->reader.Get()->Seek(0, kSeekCurrent)) : 1;
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, static_cast<int>(number));
            return 1;
        case BIO_CTRL_FLUSH:
            if (pair != nullptr) {
                // The writer's flush decides: a failed one must not pass for sent bytes. The
                // reader (when it is another stream) has nothing to send; its flush only passes
                // the call on.
                if (oneStream) {
                    return pair->reader.Get()->Flush() == 0 ? 1 : 0;
                }
                (void)pair->reader.Get()->Flush();
                return pair->writer.Get()->Flush() == 0 ? 1 : 0;
            }
            return 1;
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

int BioCreate(BIO* bio) {
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    BIO_clear_flags(bio, ~0);
    return 1;
}

// The pair owns the streams; the BIO only points at them.
int BioDestroy(BIO*) {
    return 1;
}

struct BioMethodFree {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

const BIO_METHOD* StreamBioMethod() {
    static std::unique_ptr<BIO_METHOD, BioMethodFree> method;
    static std::once_flag once;
    std::call_once(once, [] {
        method.reset(BIO_meth_new(kStreamBioType, "teskel Stream pointer"));
        if (method) {
            BIO_meth_set_write(method.get(), BioWrite);
            BIO_meth_set_read(method.get(), BioRead);
            BIO_meth_set_puts(method.get(), BioPuts);
            BIO_meth_set_ctrl(method.get(), BioControl);
            BIO_meth_set_create(method.get(), BioCreate);
            BIO_meth_set_destroy(method.get(), BioDestroy);
        }
    });
    return method.get();
}

Connection* ConnectionOf(const SSL* session) {
    return static_cast<Connection*>(SSL_get_app_data(session));
}

struct X509StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The trust stores made so far in this process, by CA file and the file's identity (device,
// inode, size, modification time; "" for the system's roots alone). Reading the system's bundle
// of roots into a new store costs tens of milliseconds, which every connection paid; the stores
// are only read once made, and OpenSSL lets sessions on many threads verify against one. A CA
// file rewritten or replaced makes a new store. Never freed: reachable until the process ends.
constexpr std::size_t kMaxTrustStores = 16;

std::string TrustStoreKey(const std::string& caFile) {
    if (caFile.empty()) {
        return {};
    }
    struct stat status {};
    if (::stat(caFile.c_str(), &status) != 0) {
        return {};
    }
    char identity[128];
    std::snprintf(identity, sizeof identity, "%llu:%llu:%lld:%lld.%09ld",
                  static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino), static_cast<long long>(status.st_size),
                  static_cast<long long>(status.st_mtim.tv_sec), static_cast<long>(status.st_mtim.tv_nsec));
    return caFile + '\n' + identity;
}

// A store of the system's roots and `caFile`'s certificates, one reference the caller's; null
// with the error set when it cannot be made.
X509_STORE* SharedTrustStore(const std::string& caFile) {
    static std::mutex lock;
    static auto* stores = new std::map<std::string, X509_STORE*>();
    const std::string key = TrustStoreKey(caFile);
    // A CA file that cannot be read now is read again (and refused) below, never taken from an
    // earlier store.
    const bool cacheable = caFile.empty() || !key.empty();
    if (cacheable) {
        const std::lock_guard<std::mutex> held(lock);
        if (const auto found = stores->find(key); found != stores->end()) {
            X509_STORE_up_ref(found->second);
            return found->second;
        }
    }
    std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        ERR_clear_error();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!caFile.empty() && X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
        ERR_clear_error();
        SetLastError(HE_LSN_SSL_CA_FILE);
        return nullptr;
    }
    if (cacheable) {
        const std::lock_guard<std::mutex> held(lock);
        if (stores->size() >= kMaxTrustStores && stores->find(key) == stores->end()) {
            for (const auto& [name, kept] : *stores) {
                X509_STORE_free(kept);  // sessions using it hold references of their own
            }
            stores->clear();
        }
        if (const auto [at, added] = stores->emplace(key, store.get()); added) {
            X509_STORE_up_ref(store.get());
        }
    }
    return store.release();
}

}  // namespace

bool ParseFingerprint(const std::string& text, unsigned char* bytes) {
    std::size_t digits = 0;
    for (const char c : text) {
        if (c == ':') {
            continue;
        }
        const std::uint8_t value = HexDigitValue(c);
        if (value == 255 || digits >= 64) {
            return false;
        }
        if (digits % 2 == 0) {
            bytes[digits / 2] = static_cast<unsigned char>(value << 4);
        } else {
            bytes[digits / 2] |= static_cast<unsigned char>(value);
        }
        ++digits;
    }
    return digits == 64;
}

Connection::Connection(SslContext& context, sorvan::Stream* reader, sorvan::Stream* writer, LogClient* log,
                       std::uint32_t logMask, SocketAddr* remote)
    : Stream(nullptr), context_(&context), log_(log), logMask_(logMask) {
    if (reader == nullptr || writer == nullptr) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    SSL* session = SSL_new(context.Native().native);
    const BIO_METHOD* method = StreamBioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (session == nullptr || bio == nullptr) {
        BIO_free(bio);
        SSL_free(session);
        throw hexcept(ERROR_NOT_ENOUGH_MEMORY);
    }
    pair_ = std::make_unique<StreamPair>();
    pair_->reader.Assign(AddStreamRef(reader));
    pair_->writer.Assign(AddStreamRef(writer));
    pair_->bio = bio;
    BIO_set_data(bio, pair_.get());
    BIO_set_init(bio, 1);
    SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
    SSL_set_bio(session, bio, bio);
    SSL_set_app_data(session, this);
    SSL_set_info_callback(session, ConnectionCallbacks::Info);
    if (log_ != nullptr) {
        SSL_set_msg_callback(session, ConnectionCallbacks::Message);
    }
    pair_->session.native = session;
    SetSession(&pair_->session);
    if (remote != nullptr) {
        char text[InetSocketAddr::kTextSize];
        remote_ = remote->ToString(text, sizeof text);
    } else {
        remote_.assign(1, '-');  // not = "-", which gcc 12 misreads as an overlapping copy
    }
}

Connection::~Connection() {
    SSL* session = Session()->native;
    // One close notify, not waiting for the peer's; a transport that is gone already fails
    // quietly.
    if (!closeNotifySent_) {
        SSL_shutdown(session);
        ERR_clear_error();
    }
    SSL_free(session);
}

bool Connection::SendCloseNotify(std::int32_t timeoutMs) {
    if (closeNotifySent_) {
        return true;
    }
    closeNotifySent_ = true;
    sorvan::Stream* writer = pair_->writer.Get();
    const std::int32_t current = writer->GetWriteTimeout();
    if (current <= 0 || current > timeoutMs) {
        (void)writer->SetWriteTimeout(timeoutMs);
    }
    const int result = SSL_shutdown(Session()->native);
    ERR_clear_error();
    return result >= 0;
}

int Connection::ConfigureTrust(const char* hostName, const TrustSettings& trust) {
    SSL* session = Session()->native;
    pinned_ = !trust.pinnedSha256.empty();
    if (pinned_ && !ParseFingerprint(trust.pinnedSha256, pin_)) {
        SetErrorText(
            "the pinned SHA-256 fingerprint is malformed: 64 hexadecimal digits are expected, colons "
            "allowed between them");
        return -1;
    }
    std::unique_ptr<X509_STORE, X509StoreFree> store(SharedTrustStore(trust.caFile));
    if (!store) {
        return -1;
    }
    if (SSL_set1_verify_cert_store(session, store.get()) != 1) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    InetAddr numeric;
    if (InetAddr::Parse(hostName, &numeric) == 0) {
        // An address is checked against the certificate's IP entries and never sent as a name.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), hostName) != 1) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
    } else {
        SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(session, hostName) != 1 || SSL_set_tlsext_host_name(session, hostName) != 1) {
            ERR_clear_error();
            SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
    }
    SSL_set_verify(session, SSL_VERIFY_PEER, ConnectionCallbacks::Verify);
    return 0;
}

int ConnectionCallbacks::Verify(int preverified, X509_STORE_CTX* store) {
    auto* session =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Connection* connection = session != nullptr ? ConnectionOf(session) : nullptr;
    if (connection == nullptr || !connection->pinned_) {
        return preverified;
    }
    // With a pin, the server's own certificate decides alone: its issuers and names do not count.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char digest[32];
    unsigned int length = 0;
    if (leaf != nullptr && X509_digest(leaf, EVP_sha256(), digest, &length) == 1 && length == sizeof digest &&
        std::memcmp(digest, connection->pin_, sizeof digest) == 0) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    connection->pinMismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

void Connection::ReportHandshakeFailure(int result, const char* hostName, const char* operation) {
    SSL* session = Session()->native;
    const int error = SSL_get_error(session, result);
    const long verified = SSL_get_verify_result(session);
    char reason[256] = "";
    const bool syscallOnly = error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0;
    if (syscallOnly) {
        if (result == -1) {
            if (std::strcmp(operation, "SSL_accept") == 0) {
                LogTlsFailure("SSL_accept error (%s)", GetLastErrorText());
            } else {
                LogTlsFailure("SSL_connect error (%s)", GetLastErrorText());
            }
        }
    } else if (error != SSL_ERROR_NONE) {
        LogQueuedTlsErrors(operation, reason, sizeof reason);
    }
    ERR_clear_error();
    char text[400];
    if (pinMismatch_) {
        std::snprintf(text, sizeof text,
                      "TLS server %s refused: its certificate does not match the pinned SHA-256 fingerprint",
                      hostName);
    } else if (verified != X509_V_OK) {
        std::snprintf(text, sizeof text, "TLS server %s refused: certificate verification failed: %s",
                      hostName, X509_verify_cert_error_string(verified));
    } else if (reason[0] != '\0') {
        std::snprintf(text, sizeof text, "TLS handshake with %s failed: %s", hostName, reason);
    } else {
        std::snprintf(text, sizeof text, "TLS handshake with %s failed: the connection was closed", hostName);
    }
    SetErrorText(text);
}

int Connection::Connect(const char* hostName, const TrustSettings& trust) {
    if (hostName == nullptr || hostName[0] == '\0') {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    pinMismatch_ = false;
    if (ConfigureTrust(hostName, trust) != 0) {
        return -1;
    }
    return Handshake(hostName, "SSL_connect");
}

int Connection::Accept() {
    SetReadState(kStreamOk);
    SetWriteState(kStreamOk);
    return Handshake("the client", "SSL_accept");
}

const char* Connection::CipherName() const {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(Session()->native);
    return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
}

int Connection::Handshake(const char* hostName, const char* operation) {
    SSL* session = Session()->native;
    const bool accepting = std::strcmp(operation, "SSL_accept") == 0;
    const int result = accepting ? SSL_accept(session) : SSL_connect(session);
    if (result > 0) {
        return 0;
    }
    const int error = SSL_get_error(session, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        SetLastError(ERROR_TIMEOUT);
        // The state the caller inspects is the one of the direction that timed out.
        if (error == SSL_ERROR_WANT_READ) {
            SetReadState(kStreamTimedOut);
        } else {
            SetWriteState(kStreamTimedOut);
        }
        return -1;
    }
    ReportHandshakeFailure(result, hostName, operation);
    SetReadState(kStreamError);
    SetWriteState(kStreamError);
    return -1;
}

std::int32_t Connection::Read(void* buffer, std::int32_t count) {
    if (renegotiationRefused_) {
        SetReadState(kStreamEnd);
        return 0;
    }
    sorvan::Stream* reader = pair_->reader.Get();
    sorvan::Stream* writer = pair_->writer.Get();
    for (;;) {
        const StreamState before = ReadState();
        const std::int32_t result = Stream::Read(buffer, count);
        if (result > 0) {
            return result;
        }
        if (result < 0 && reader->ReadState() == kStreamTimedOut && before != kStreamTimedOut) {
            SetReadState(kStreamTimedOut);
            return result;
        }
        if (result == 0 && SSL_pending(Session()->native) == 0 && reader->ReadState() == kStreamEnd) {
            SetReadState(kStreamEnd);
            return result;
        }
        if ((ReadState() != kStreamOk && ReadState() != kStreamTimedOut) ||
            reader->ReadState() != kStreamOk || writer->WriteState() != kStreamOk) {
            return result;
        }
        // A failure that left every state as it was would only repeat itself.
        if (result < 0 && ReadState() == kStreamOk) {
            return result;
        }
    }
}

std::int32_t Connection::ReadAvailable() {
    SSL* native = Session()->native;
    const int pending = SSL_pending(native);
    if (pending > 0 || renegotiationRefused_ || SSL_has_pending(native) != 0) {
        return pending;
    }
    // A burst of records comes off the socket in one read of a buffered reader: those after the
    // first wait in its buffer, where the socket's readiness no longer shows them, and a caller
    // that waits on the socket after a 0 here would sleep with them in memory. An application
    // record that lies whole in that buffer is opened now: it needs no byte from the network.
    // (A record whose plain text is empty makes the library read the next one, which waits at
    // most the reader's time-out.)
    auto* buffered = static_cast<BufferedReader*>(pair_->reader.Get()->CastTo(BufferedReader::ClassId()));
    if (buffered == nullptr || !WholeApplicationRecord(buffered->WindowData(), buffered->WindowSize())) {
        return 0;
    }
    char first;
    if (SSL_peek(native, &first, 1) <= 0) {
        // The failure is Read's to report, with the error the library keeps for it.
        return 0;
    }
    return SSL_pending(native);
}

std::int32_t Connection::GetReadTimeout() {
    return pair_->reader.Get()->GetReadTimeout();
}

std::int32_t Connection::GetWriteTimeout() {
    return pair_->writer.Get()->GetWriteTimeout();
}

int Connection::SetReadTimeout(std::int32_t milliseconds) {
    return pair_->reader.Get()->SetReadTimeout(milliseconds);
}

int Connection::SetWriteTimeout(std::int32_t milliseconds) {
    return pair_->writer.Get()->SetWriteTimeout(milliseconds);
}

void ConnectionCallbacks::Message(int writing, int version, int contentType, const void* data,
                                  std::size_t length, SSL* session, void*) {
    Connection* connection = ConnectionOf(session);
    if (connection == nullptr || connection->log_ == nullptr || contentType != SSL3_RT_HANDSHAKE) {
        return;
    }
    LogHandshakeMessage(*connection->log_, connection->logMask_, connection->remote_.c_str(), writing != 0,
                        version, static_cast<const unsigned char*>(data), length);
}

void ConnectionCallbacks::Info(const SSL* session, int where, int result) {
    Connection* connection = ConnectionOf(session);
    if (connection == nullptr) {
        return;
    }
    if ((where & SSL_CB_LOOP) != 0 || (where & SSL_ST_ACCEPT) != 0) {
        // A server reading a new client hello this soon after a handshake is being asked to
        // renegotiate again and again, which costs it far more than the client.
        if (SSL_get_state(session) == TLS_ST_SR_CLNT_HELLO && connection->lastHandshake_ != 0 &&
            std::time(nullptr) - connection->lastHandshake_ < connection->renegotiationInterval_) {
            connection->renegotiationRefused_ = true;
        }
        return;
    }
    const char* side = (where & SSL_ST_CONNECT) != 0  ? "SSL_connect"
                       : (where & SSL_ST_ACCEPT) != 0 ? "SSL_accept"
                                                      : "undefined";
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        connection->lastHandshake_ = std::time(nullptr);
    } else if ((where & SSL_CB_ALERT) != 0 && connection->log_ != nullptr) {
        if (std::strcmp(SSL_alert_desc_string(result), "CN") != 0) {
            connection->log_->Print(2, connection->logMask_, nullptr, "SSL alert remote %s, %s:%s:%s",
                                    connection->remote_.c_str(), side, SSL_alert_type_string_long(result),
                                    SSL_alert_desc_string_long(result));
        }
    } else if ((where & SSL_CB_EXIT) != 0 && result <= 0 && connection->log_ != nullptr) {
        connection->log_->Print(2, connection->logMask_, nullptr, "SSL error remote %s, %s:%s in %s",
                                connection->remote_.c_str(), side, result < 0 ? "failed" : "error",
                                SSL_state_string_long(session));
    }
}

}  // namespace sorvan::TeskelSSL
