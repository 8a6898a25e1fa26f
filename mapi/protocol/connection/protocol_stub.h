// One client connection to the mail server: TCP, optionally TLS from the first byte, over which
// text commands are written and responses are read up to their tagged completion line. The
// session (CImapStub) derives from it and supplies the connect wrapper, logon, logout and the
// meaning of completion lines.
//
// At each connect the stub builds a ConnectionStream (lock, line reading, strict alternation of
// commands and responses, replay of prefetched replies) over the socket or the TLS connection.
// When the connection is lost the current stream becomes an ErrorStream, so every later read or
// write fails at once until the next connect.
//
// Ownership: the socket and the TLS connection are counted streams made anew at each connect;
// the stream stack holds counted references on them, and each TLS connection shares the ownership
// of the TLS context it was made over, so the context lives as long as the last of its
// connections. A stream the stub no longer uses is detached and released at once: readers that
// still hold it (a literal stream, a parser) keep it alive with their own reference and see every
// operation fail.
//
// The stub has no lock: its callers use it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/net/inet_socket.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/tls/connection.h"
#include "mapi/protocol/connection/prefetch_input_stream.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/com.h"

namespace sorvan {

class ConnectionStream;

class CProtocolStub {
public:
    // The read and write time-out of a connection, and the longest a connect may take.
    static constexpr std::int32_t kDefaultIoTimeoutMs = 900000;
    // Each stub's session ids form a block of this many ids.
    static constexpr std::uint32_t kSessionIdBlock = 4096;
    // The longest a disconnect waits to write the TLS close notify.
    static constexpr std::int32_t kCloseNotifyTimeoutMs = 500;
    // The longest line piece a response is read in.
    static constexpr std::int32_t kLinePieceSize = 4096;
    // The head of a line that CheckResponseStatus sees when the line is longer (the rest is still
    // read and stored in the caller's buffer).
    static constexpr std::size_t kCheckedLineLimit = 65536;

    // Takes the connection settings of `context` (which may be null, then the stub has none):
    // server, account, method and trust, whatever is missing (a logon without a password fails
    // as such).
    explicit CProtocolStub(ProfileContext* context);
    // With settings of its own in place of the context's (the logon test of values not yet
    // stored); their context is not used.
    CProtocolStub(ProfileContext* context, const ConnectionSettings& settings);
    CProtocolStub(const CProtocolStub&) = delete;
    CProtocolStub& operator=(const CProtocolStub&) = delete;
    // Disconnects and releases the current stream.
    virtual ~CProtocolStub();

    // Which stub an object is: a plain connection, or the IMAP session over it.
    enum class StubKind : int { kPlain = 0, kSession = 1 };
    virtual StubKind Kind() const { return StubKind::kPlain; }
    // Opens the connection with logging; the session's.
    [[nodiscard]] virtual HRESULT ConnectToServer(const WCHAR* host, std::uint16_t port,
                                                  std::uint32_t tls) = 0;
    // ConnectToServer, only when `host` is given (not null, not empty) and the low 16 bits of
    // `port` are not 0 (the port is those bits); true when it connected.
    bool ConnectIfConfigured(const WCHAR* host, std::uint32_t port, std::uint32_t tls);
    // Authenticates; the session's.
    [[nodiscard]] virtual HRESULT Logon(const WCHAR* user, const WCHAR* password,
                                        std::uint32_t* passwordValidity, std::uint32_t* firstFlag,
                                        std::uint32_t* secondFlag) = 0;
    // Ends the logged-on state; the session's.
    [[nodiscard]] virtual HRESULT DoLogout() = 0;
    // Closes the connection and installs an ErrorStream; the profiler's Leave result. A TLS
    // connection first sends its close notify, waiting at most kCloseNotifyTimeoutMs to write it.
    virtual int Disconnect();
    // The status of one response line (with its CR LF; any byte, NUL included, is part of it): a
    // success or a failure for the completion line of the command in progress,
    // HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) for any other line.
    [[nodiscard]] virtual HRESULT CheckResponseStatus(std::string_view line) = 0;

    // Opens the connection to `host`:`port`, with TLS when `tls` is nonzero. S_OK when connected
    // (at once when already connected); MAPI_E_USER_CANCEL when the profile's connect was
    // cancelled; otherwise HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) with the stub disconnected
    // and the cause in LastConnectError (and logged): no host, a host that cannot be resolved, a
    // connect that fails or times out, or a failed TLS handshake (an untrusted certificate, a name
    // mismatch, a refused protocol, a malformed pin, a peer that stays silent or does not finish
    // within the I/O time-out, the user's OK in the progress dialog, which the handshake shows as
    // a read does). The trust settings taken at construction decide which certificates TLS
    // accepts beyond the system's store. Nothing is thrown: a failure to build the connection
    // (exhausted memory, a TLS session the library cannot make) is its mapped result
    // (mapi/values/exception_result.h), with the stub disconnected.
    [[nodiscard]] HRESULT OpenConnection(const WCHAR* host, std::uint16_t port, std::uint32_t tls);

    // Writes all `length` bytes. S_OK (also for a length of 0 or less). A failed write
    // disconnects and returns HRESULT_FROM_WIN32 of its error (MAPI_E_NETWORK_ERROR when it left
    // none); after a disconnect that is HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), without any
    // network traffic. Before the first connect: HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION).
    [[nodiscard]] HRESULT SendData(const void* bytes, std::int32_t length);

    // Reads the response up to its completion line and returns the completion's status. The
    // buffer receives the response text, every line with its CR LF (and every literal's data),
    // cut to size - 1 bytes and zero-terminated. CheckResponseStatus sees each line without the
    // data of its literals: an untagged data line that ends in "{n}" or "{n+}" goes on after
    // the n bytes of the literal, which are never checked. An untagged line that the check
    // answers with a failure (a refusal sent untagged) gives the result, but the reading goes on
    // to the completion line, so that the connection ends up at the next reply; a null buffer or a size of 0
    // or less reads the response and stores nothing. A read that ends, fails or times out before the
    // completion, a response that brought no more than PrefetchInputStream::kProgressFloor bytes within a
    // window of the I/O time-out (counted from the command's send, window after window: a trickle ends, a
    // long transfer that keeps coming does not), and an untagged BYE (its text logged; but see
    // SetByeExpected): HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) and a disconnect. Bytes left unread after a
    // successful completion on a strict stream: HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID), without a
    // disconnect.
    [[nodiscard]] HRESULT ReceiveResponse(char* buffer, std::int32_t size);
    // The same, the response text going to *text (which may be null), cut to `limit` bytes.
    [[nodiscard]] HRESULT ReceiveResponse(std::string* text, std::size_t limit);

    // The prefetched replies of the current ConnectionStream. Without one, AddPrefetchedReply
    // releases the streams when it would have taken the caller's references over.
    void AddPrefetchedReply(const char* commandText, Stream* body, Stream* completion, bool addReferences);
    void RemovePrefetchedReply(const char* commandText);
    void ClearPrefetchedReplies();
    // Stops strict reading: on this connection and on every later one. For the idle connection,
    // where unsolicited lines may wait unread.
    void ClearStreamFlag();
    // Detaches the current ConnectionStream (when it is one) and releases the stub's reference.
    void RetireStream();

    // The read and write time-out of later connects (and the longest a connect may take, and the
    // window within which a TLS handshake or a response must bring more than a trickle), in
    // milliseconds; kDefaultIoTimeoutMs unless changed.
    void SetIoTimeout(std::int32_t milliseconds) { ioTimeoutMs_ = milliseconds; }
    std::int32_t IoTimeout() const { return ioTimeoutMs_; }
    // The clock the waits of later connections are measured with (see PrefetchInputStream); for
    // tests.
    void SetClockForTesting(PrefetchInputStream::Clock clock) { clock_ = std::move(clock); }

    // Makes `raw` (which gets a reference) the connection, as a connect over a socket would: for
    // fuzz targets and tests that play a server's bytes from memory. The stub counts as connected.
    void AttachStreamForTesting(Stream* raw);

    // Why the last OpenConnection failed ("" after a successful one).
    const char* LastConnectError() const { return lastConnectError_.c_str(); }
    std::uint32_t SessionId() const { return sessionId_; }
    bool IsConnected() const { return connected_; }
    bool IsLoggedOn() const { return loggedOn_; }
    // The ConnectionStream while connected, an ErrorStream after a disconnect, null before the
    // first connect. No reference is added.
    Stream* CurrentStream() const { return current_.Get(); }
    // The current stream as a ConnectionStream, or null.
    ConnectionStream* CurrentConnection() const;
    // The connection's socket (under TLS too), for a caller that waits on it beside other
    // events; INVALID_SOCKET when there is none.
    SOCKET SocketHandle() const { return socket_ ? socket_->SocketHandle() : INVALID_SOCKET; }
    ProfileContext* Context() const { return context_; }
    const std::u16string& Host() const { return host_; }
    const std::u16string& User() const { return user_; }
    const std::u16string& Password() const { return password_; }
    std::uint16_t Port() const { return port_; }
    std::uint32_t Tls() const { return tls_; }
    std::int16_t AuthenticationMethod() const { return authenticationMethod_; }
    const TeskelSSL::TrustSettings& Trust() const { return trust_; }
    std::int32_t ResponseMode() const { return responseMode_; }

protected:
    void SetConnected(bool connected) { connected_ = connected; }
    void SetLoggedOn(bool loggedOn) { loggedOn_ = loggedOn; }
    // How CheckResponseStatus reads completion lines: 0 or 3 normal, 1 a continuation request
    // counts as success, 2 a refused subscription is told apart. 0 after every disconnect.
    void SetResponseMode(std::int32_t mode) { responseMode_ = mode; }
    // A method that the server turns out not to offer can be replaced for the stub's later logons.
    void SetAuthenticationMethod(std::int16_t method) { authenticationMethod_ = method; }
    // Set, an untagged BYE is an ordinary line of the response (the reply to LOGOUT); clear, it
    // ends the response at once as a lost connection.
    void SetByeExpected(bool expected) { byeExpected_ = expected; }

private:
    void TakeSettings(const ConnectionSettings& settings);
    // Reads the response up to its completion line, handing every piece read to `store`.
    [[nodiscard]] HRESULT ReadResponse(void (*store)(void* context, const char* piece, std::int32_t count),
                                       void* context);
    // OpenConnection's work, which may throw.
    [[nodiscard]] HRESULT BuildConnection(const WCHAR* host, std::uint16_t port, std::uint32_t tls);
    // Fails the connect: records `cause`, logs it, disconnects; the lost-connection result.
    [[nodiscard]] HRESULT FailConnect(const std::string& cause);
    // Shuts the socket down and closes it, and drops the stub's references to the socket and the
    // TLS connection.
    void CloseTransport();

    std::int16_t authenticationMethod_ = kAuthLogin;
    ProfileContext* context_ = nullptr;
    std::int32_t responseMode_ = 0;
    StreamPtr current_;
    std::u16string host_;
    std::u16string user_;
    std::u16string password_;
    std::uint16_t port_ = 0;
    std::uint32_t tls_ = 0;
    bool connected_ = false;
    bool loggedOn_ = false;
    std::uint32_t sessionId_ = 0;
    BasicStreamPtr<InetSocket> socket_;
    BasicStreamPtr<TeskelSSL::Connection> tlsConnection_;
    TeskelSSL::TrustSettings trust_;
    bool strictReading_ = true;
    bool byeExpected_ = false;
    std::int32_t ioTimeoutMs_ = kDefaultIoTimeoutMs;
    PrefetchInputStream::Clock clock_;
    std::string lastConnectError_;
};

// How ReceiveResponse follows literals, for the stub and its tests.
//
// The bytes at the end of a line kept to find a literal's announcement, and the count above which
// a literal's size stops growing (it still runs to the end of the data).
inline constexpr std::size_t kLineTailSize = 32;
inline constexpr std::uint64_t kLiteralCountLimit = 0xFFFFFFFFFFull;
inline constexpr std::uint64_t kNoLiteral = ~std::uint64_t{0};
// Whether a response line is an untagged BYE ("* BYE", any letter case).
bool IsByeLine(std::string_view line);
// A server's text fit for a log line: line ends dropped, other control bytes as '?', cut to 200
// bytes.
std::string ServerText(std::string_view text);
// Appends `text` to the kept end of a line.
void AppendLineTail(std::string* tail, std::string_view text);
// Whether a line that starts so may announce a literal: an untagged line other than a status line
// (OK, NO, BAD, BYE, PREAUTH).
bool MayCarryLiterals(std::string_view line);
// The size of the literal announced at the end of a line's kept end (which ends in CR LF), or
// kNoLiteral.
std::uint64_t AnnouncedLiteral(std::string_view tail);

}  // namespace sorvan
