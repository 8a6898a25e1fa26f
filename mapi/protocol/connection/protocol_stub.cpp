#include "mapi/protocol/connection/protocol_stub.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/tls/ssl_context.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "mapi/protocol/connection/error_stream.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/winsock.h"

namespace sorvan {

namespace {

// The buffer in front of the socket that the TLS connection reads through.
constexpr std::int32_t kTlsReadBuffer = 4096;

// The next stub's first session id.
std::atomic<std::uint32_t> g_nextSessionBlock{0};

// A stake in the TLS context a connection is made over. As the first base of the connection below
// it is taken before the connection is built and given up after the connection is gone, so the
// context outlives it whoever releases the connection last (the stub, or a stream stack that
// outlived a disconnect).
struct TlsContextShare {
    explicit TlsContextShare(std::shared_ptr<TeskelSSL::SslContext> shared) : context(std::move(shared)) {}
    std::shared_ptr<TeskelSSL::SslContext> context;
};

class SharedContextConnection : private TlsContextShare, public TeskelSSL::Connection {
public:
    SharedContextConnection(std::shared_ptr<TeskelSSL::SslContext> context, sorvan::Stream* reader,
                            sorvan::Stream* writer)
        : TlsContextShare(std::move(context)),
          TeskelSSL::Connection(*TlsContextShare::context, reader, writer, nullptr, 0, nullptr) {}
};

// The result of a failed write whose last error is `error`: the system error as an HRESULT, a
// code that is one already unchanged, MAPI_E_NETWORK_ERROR when the write left none.
[[nodiscard]] HRESULT WriteFailure(DWORD error) {
    const auto code = static_cast<HRESULT>(error);
    if (code > 0) {
        return HRESULT_FROM_WIN32(error);
    }
    return code < 0 ? code : MAPI_E_NETWORK_ERROR;
}

}  // namespace

bool IsByeLine(std::string_view line) {
    if (line.size() < 5 || line[0] != '*' || line[1] != ' ') {
        return false;
    }
    if (!AsciiEqualIgnoreCase(line.substr(2, 3), "BYE")) {
        return false;
    }
    return line.size() == 5 || line[5] == ' ' || line[5] == '\r';
}

std::string ServerText(std::string_view text) {
    constexpr std::size_t kLimit = 200;
    std::string out;
    for (const char c : text.substr(0, std::min(text.size(), kLimit))) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n') {
            continue;
        }
        out.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    if (text.size() > kLimit) {
        out += "...";
    }
    return out;
}

void AppendLineTail(std::string* tail, std::string_view text) {
    if (text.size() >= kLineTailSize) {
        tail->assign(text.substr(text.size() - kLineTailSize));
        return;
    }
    tail->append(text);
    if (tail->size() > kLineTailSize) {
        tail->erase(0, tail->size() - kLineTailSize);
    }
}

bool MayCarryLiterals(std::string_view line) {
    // Only untagged data lines carry literals; a status line's text (the greeting, "* NO ...",
    // "* BYE ...") and a tagged completion never do, whatever they end with.
    if (line.size() < 2 || line[0] != '*' || line[1] != ' ') {
        return false;
    }
    std::string_view rest = line.substr(2);
    const std::size_t end = rest.find_first_of(" \r");
    const std::string_view word = rest.substr(0, end);
    for (const std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
        if (AsciiEqualIgnoreCase(word, status)) {
            return false;
        }
    }
    return true;
}

std::uint64_t AnnouncedLiteral(std::string_view tail) {
    // "{n}" or "{n+}" right before the line's CR LF.
    if (tail.size() < 5 || tail.substr(tail.size() - 3) != "}\r\n") {
        return kNoLiteral;
    }
    std::string_view inner = tail.substr(0, tail.size() - 3);
    if (!inner.empty() && inner.back() == '+') {
        inner.remove_suffix(1);
    }
    const std::size_t open = inner.rfind('{');
    if (open == std::string_view::npos || open + 1 == inner.size()) {
        return kNoLiteral;
    }
    std::uint64_t value = 0;
    for (const char c : inner.substr(open + 1)) {
        if (c < '0' || c > '9') {
            return kNoLiteral;
        }
        // A count beyond any real literal is still skipped byte by byte until the data ends.
        value = value > kLiteralCountLimit ? value : value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

CProtocolStub::CProtocolStub(ProfileContext* context)
    : context_(context),
      sessionId_(g_nextSessionBlock.fetch_add(kSessionIdBlock, std::memory_order_relaxed)) {
    if (context == nullptr) {
        return;
    }
    const std::unique_ptr<ConnectionSettings> settings = context->GetConnectionSettings();
    if (settings == nullptr) {
        return;
    }
    // The server is taken even from an account that lacks a user or a password: the logon then
    // says what is missing, instead of the connect finding no server to reach.
    if (settings->context != nullptr) {
        context_ = settings->context;
    }
    TakeSettings(*settings);
}

CProtocolStub::CProtocolStub(ProfileContext* context, const ConnectionSettings& settings)
    : context_(context),
      sessionId_(g_nextSessionBlock.fetch_add(kSessionIdBlock, std::memory_order_relaxed)) {
    TakeSettings(settings);
}

void CProtocolStub::TakeSettings(const ConnectionSettings& settings) {
    trust_ = settings.trust;
    host_ = settings.host;
    user_ = settings.user;
    password_ = settings.password;
    port_ = settings.port;
    authenticationMethod_ = settings.authenticationMethod;
    tls_ = settings.tls;
}

bool CProtocolStub::ConnectIfConfigured(const WCHAR* host, std::uint32_t port, std::uint32_t tls) {
    const auto configuredPort = static_cast<std::uint16_t>(port & 0xFFFF);
    if (host == nullptr || host[0] == 0 || configuredPort == 0) {
        return false;
    }
    return SUCCEEDED(ConnectToServer(host, configuredPort, tls));
}

CProtocolStub::~CProtocolStub() {
    CProtocolStub::Disconnect();
    current_.Assign(nullptr);
}

ConnectionStream* CProtocolStub::CurrentConnection() const {
    return CastTo<ConnectionStream>(current_.Get());
}

HRESULT CProtocolStub::OpenConnection(const WCHAR* host, std::uint16_t port, std::uint32_t tls) {
    bool finished = false;
    const HRESULT hr = CatchAndMap("CProtocolStub::OpenConnection", [&] {
        const HRESULT built = BuildConnection(host, port, tls);
        finished = true;
        return built;
    });
    if (!finished) {
        // The connection was left half built: it goes as after any failed connect.
        try {
            lastConnectError_ = "the connection could not be built";
        } catch (const std::bad_alloc&) {
            lastConnectError_.clear();
        }
        Disconnect();
    }
    return hr;
}

HRESULT CProtocolStub::BuildConnection(const WCHAR* host, std::uint16_t port, std::uint32_t tls) {
    if (connected_) {
        return S_OK;
    }
    if (context_ != nullptr && context_->IsConnectCancelled()) {
        return MAPI_E_USER_CANCEL;
    }
    lastConnectError_.clear();
    std::string hostName;
    if (host == nullptr || host[0] == u'\0') {
        return FailConnect("no server host name");
    }
    if (FAILED(ConvertToMultiByteText(host, CP_ACP, false, &hostName))) {
        return FailConnect(std::string("the server host name cannot be converted: ") + GetLastErrorText());
    }
    InetAddr address;
    if (ResolveInetAddr(hostName.c_str(), &address) != 0) {
        return FailConnect("cannot resolve " + hostName + ": " + GetLastErrorText());
    }
    // A connection the session ended without a disconnect (a logout) still holds its socket.
    CloseTransport();
    socket_.Assign(new InetSocket());
    // Bounded, like every later transfer: a connect must not hang the caller either.
    if (socket_->Connect(InetSocketAddr(address, port), ioTimeoutMs_) != 0) {
        return FailConnect("cannot connect to " + hostName + ":" + std::to_string(port) + ": " +
                           GetLastErrorText());
    }
    ++sessionId_;
    // The time-outs go on before the first byte moves: a peer that accepts and then stays silent
    // would otherwise hold the TLS handshake, and the caller, forever. The system's send buffer
    // stays: a buffer of 0 is the smallest one on this system and throttles every write.
    if (socket_->SetReadTimeout(ioTimeoutMs_) != 0 || socket_->SetWriteTimeout(ioTimeoutMs_) != 0) {
        return FailConnect(std::string("cannot set the socket's time-outs: ") + GetLastErrorText());
    }
    Stream* raw = socket_.Get();
    if (tls != 0) {
        std::shared_ptr<TeskelSSL::SslContext> context;
        try {
            context = std::make_shared<TeskelSSL::SslContext>(nullptr);
        } catch (const std::exception&) {
            return FailConnect(std::string("no TLS context: ") + GetLastErrorText());
        }
        context->SetProtocols(TeskelSSL::SslContext::kTls11 | TeskelSSL::SslContext::kTls12);
        // The handshake waits as a reply does: in slices, under the progress dialog and its
        // cancel, and within the I/O time-out as a whole however slowly the server's bytes come.
        // Afterwards the connection's own input does that, over the TLS connection.
        const BasicStreamPtr<PrefetchInputStream> handshakeInput(new PrefetchInputStream(socket_.Get()));
        handshakeInput->SetClock(clock_);
        handshakeInput->SetCountsLines(false);
        // Without its time-out the handshake would wait on a silent peer for ever.
        if (handshakeInput->SetReadTimeout(ioTimeoutMs_) != 0) {
            return FailConnect(std::string("cannot set the socket's time-outs: ") + GetLastErrorText());
        }
        handshakeInput->StartExchange();
        const StreamPtr reader(new BufferedReaderImpl(handshakeInput.Get(), kTlsReadBuffer));
        tlsConnection_.Assign(new SharedContextConnection(std::move(context), reader.Get(), socket_.Get()));
        const int handshake = tlsConnection_->Connect(hostName.c_str(), trust_);
        handshakeInput->EndExchange();
        handshakeInput->SetShowsProgress(false);
        // Under the connection's own input each read of the TLS layer is one slice.
        const int sliced = handshakeInput->SetReadTimeout(PrefetchInputStream::kSliceMs);
        if (handshake != 0) {
            // The TLS layer's text says why (an untrusted certificate, a name mismatch, a refused
            // protocol, a time-out); its last error is no system error to hand on as a result.
            const bool explained = GetLastError() == ERROR_TEXT_SET;
            return FailConnect(explained
                                   ? std::string(GetLastErrorText())
                                   : "TLS handshake with " + hostName + " failed: " + GetLastErrorText());
        }
        if (sliced != 0) {
            return FailConnect(std::string("cannot set the socket's time-outs: ") + GetLastErrorText());
        }
        raw = tlsConnection_.Get();
    }
    RetireStream();
    auto* stream = new ConnectionStream(raw);
    current_.Assign(stream);
    stream->PrefetchInput()->SetClock(clock_);
    if (!strictReading_) {
        stream->SetStrict(false);
    }
    host_ = host;
    port_ = port;
    tls_ = tls;
    if (stream->SetReadTimeout(ioTimeoutMs_) != 0 || socket_->SetWriteTimeout(ioTimeoutMs_) != 0) {
        return FailConnect(std::string("cannot set the socket's time-outs: ") + GetLastErrorText());
    }
    connected_ = true;
    return S_OK;
}

void CProtocolStub::AttachStreamForTesting(Stream* raw) {
    RetireStream();
    CloseTransport();
    auto* stream = new ConnectionStream(raw);
    current_.Assign(stream);
    stream->PrefetchInput()->SetClock(clock_);
    // A memory stream may have no time-outs to set; nothing waits on one.
    (void)stream->SetReadTimeout(ioTimeoutMs_);
    connected_ = true;
}

HRESULT CProtocolStub::FailConnect(const std::string& cause) {
    lastConnectError_ = cause;
    LogError("OpenConnection(sessionId=%08X): %s", sessionId_, lastConnectError_.c_str());
    Disconnect();
    return kConnectionLost;
}

HRESULT CProtocolStub::SendData(const void* bytes, std::int32_t length) {
    if (length <= 0) {
        return S_OK;
    }
    if (bytes == nullptr) {
        return E_INVALIDARG;
    }
    if (!current_) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
    }
    const char* rest = static_cast<const char*>(bytes);
    while (length > 0) {
        const std::int32_t written = current_->Write(rest, length);
        if (written <= 0) {
            // A write that takes nothing counts as failed too: retrying it would spin forever.
            const DWORD error = written < 0 ? GetLastError() : 0;
            Disconnect();
            return WriteFailure(error);
        }
        rest += written;
        length -= written;
    }
    return S_OK;
}

HRESULT CProtocolStub::ReceiveResponse(char* buffer, std::int32_t size) {
    const bool storing = buffer != nullptr && size > 0;
    if (storing) {
        std::memset(buffer, 0, static_cast<std::size_t>(size));
    }
    struct Sink {
        char* buffer;
        std::int32_t room;
        std::int32_t stored;
    } sink{buffer, storing ? size - 1 : 0, 0};
    const HRESULT status = ReadResponse(
        [](void* context, const char* piece, std::int32_t count) {
            auto* target = static_cast<Sink*>(context);
            const std::int32_t take = std::min(count, target->room - target->stored);
            if (take > 0) {
                std::memcpy(target->buffer + target->stored, piece, static_cast<std::size_t>(take));
                target->stored += take;
            }
        },
        &sink);
    if (storing) {
        buffer[sink.stored] = '\0';
    }
    return status;
}

HRESULT CProtocolStub::ReceiveResponse(std::string* text, std::size_t limit) {
    return CatchAndMap("CProtocolStub::ReceiveResponse", [&]() -> HRESULT {
        struct Sink {
            std::string* text;
            std::size_t limit;
        } sink{text, limit};
        if (text != nullptr) {
            text->clear();
        }
        return ReadResponse(
            [](void* context, const char* piece, std::int32_t count) {
                auto* target = static_cast<Sink*>(context);
                if (target->text == nullptr || target->text->size() >= target->limit) {
                    return;
                }
                const std::size_t take =
                    std::min(static_cast<std::size_t>(count), target->limit - target->text->size());
                target->text->append(piece, take);
            },
            &sink);
    });
}

HRESULT CProtocolStub::ReadResponse(void (*store)(void* context, const char* piece, std::int32_t count),
                                    void* context) {
    HRESULT status = kConnectionLost;
    {
        // A NUL is text: taken as a line end, it would let the bytes after it pass for a line of
        // their own (a completion inside an untagged line).
        LineTokenizer tokenizer(current_.Get(), std::uint32_t{kLineEndCrLf} | kTokenNulIsText, true);
        // The line in progress as CheckResponseStatus sees it: a line longer than one piece is
        // checked whole (up to its first kCheckedLineLimit bytes), not by its last piece alone.
        // The data of a literal is left out: a message body holding "A000004 OK" must not
        // complete command A000004.
        std::string line;
        // The last bytes of the line's text since the last literal, where a literal's "{n}" is.
        std::string tail;
        // Bytes of literal data still to come.
        std::uint64_t literalLeft = 0;
        // A refusal the server sent as an untagged line ("* NO ACL denied"): it decides the
        // result, but the reply goes on to the completion, which must be read too, or the next
        // command would read it as its own.
        HRESULT untaggedRefusal = S_OK;
        for (;;) {
            std::int32_t count = kLinePieceSize;
            const char* piece = tokenizer.NextToken(&count);
            if (piece == nullptr || count <= 0) {
                status = kConnectionLost;
                break;
            }
            store(context, piece, count);
            std::int32_t skip = 0;
            if (literalLeft > 0) {
                skip = static_cast<std::int32_t>(
                    std::min<std::uint64_t>(literalLeft, static_cast<std::uint64_t>(count)));
                literalLeft -= static_cast<std::uint64_t>(skip);
            }
            const std::string_view text(piece + skip, static_cast<std::size_t>(count - skip));
            if (line.size() < kCheckedLineLimit) {
                line.append(text.substr(0, std::min(text.size(), kCheckedLineLimit - line.size())));
            }
            AppendLineTail(&tail, text);
            // A CR LF whose CR is the literal's last byte ends no line: the LF after it is text.
            const bool lineEnded = tokenizer.HasDelimiter() && count - skip >= 2;
            if (!lineEnded) {
                // Literal data, or a piece of a longer line; a piece cut for any other reason than
                // the limit is the end of the data, a time-out or a failure before the line was
                // complete.
                if (!tokenizer.HasDelimiter() && tokenizer.ReadState() != kStreamOk) {
                    status = kConnectionLost;
                    break;
                }
                continue;
            }
            if (MayCarryLiterals(line)) {
                const std::uint64_t announced = AnnouncedLiteral(tail);
                tail.clear();
                if (announced != kNoLiteral) {
                    // The line goes on after the literal's data.
                    literalLeft = announced;
                    continue;
                }
            }
            tail.clear();
            status = CheckResponseStatus(line);
            if (status == kConnectionLost) {
                // The server closes the connection after a BYE: waiting on would only wait out
                // the time-out.
                if (!byeExpected_ && IsByeLine(line)) {
                    LogWarning("ReceiveResponse(sessionId=%08X): the server ends the connection: %s",
                               sessionId_,
                               ServerText(line.substr(std::min<std::size_t>(6, line.size()))).c_str());
                    break;
                }
                line.clear();
                continue;  // not the completion line
            }
            if (FAILED(status) && line.starts_with("* ")) {
                untaggedRefusal = status;
                line.clear();
                continue;
            }
            line.clear();
            if (FAILED(untaggedRefusal)) {
                status = untaggedRefusal;
            } else if (SUCCEEDED(status)) {
                ConnectionStream* connection = CurrentConnection();
                if (connection != nullptr && connection->Strict() && connection->ReadAvailable() > 0) {
                    status = kBytesLeftUnread;
                }
            }
            break;
        }
    }
    if (ConnectionStream* connection = CurrentConnection()) {
        connection->EndExchange();
    }
    if (status == kConnectionLost) {
        LogError("ReceiveResponse(sessionId=%08X): communication failed: %s", sessionId_,
                 FormatResult(status).Text());
        Disconnect();
    } else if (FAILED(status)) {
        LogWarning("ReceiveResponse(sessionId=%08X): failed: %s", sessionId_, FormatResult(status).Text());
    }
    return status;
}

int CProtocolStub::Disconnect() {
    MapiProfiler& profiler = GetThreadMapiProfiler();
    profiler.Enter(kProfileDisconnect);
    if (connected_ && tlsConnection_) {
        // Before the socket goes: the server learns that the session was ended, not cut off. A
        // server that takes nothing holds the disconnect no longer than the bound.
        (void)tlsConnection_->SendCloseNotify(kCloseNotifyTimeoutMs);
    }
    if (socket_) {
        socket_->Shutdown(SD_BOTH);
        socket_->Close();
    }
    ++sessionId_;
    connected_ = false;
    loggedOn_ = false;
    responseMode_ = 0;
    RetireStream();
    CloseTransport();
    current_.Assign(new ErrorStream());
    return profiler.Leave(0);
}

void CProtocolStub::CloseTransport() {
    if (socket_) {
        socket_->Shutdown(SD_BOTH);
        socket_->Close();
    }
    tlsConnection_.Assign(nullptr);
    socket_.Assign(nullptr);
}

void CProtocolStub::RetireStream() {
    if (ConnectionStream* connection = CurrentConnection()) {
        connection->Detach();
    }
    // Readers that still hold the stream keep it alive and see it fail; nobody else needs it.
    current_.Assign(nullptr);
}

void CProtocolStub::AddPrefetchedReply(const char* commandText, Stream* body, Stream* completion,
                                       bool addReferences) {
    if (ConnectionStream* connection = CurrentConnection()) {
        connection->AddPrefetchedReply(commandText, body, completion, addReferences);
        return;
    }
    if (!addReferences) {
        ReleaseStream(body);
        ReleaseStream(completion);
    }
}

void CProtocolStub::RemovePrefetchedReply(const char* commandText) {
    if (ConnectionStream* connection = CurrentConnection()) {
        connection->RemovePrefetchedReply(commandText);
    }
}

void CProtocolStub::ClearPrefetchedReplies() {
    if (ConnectionStream* connection = CurrentConnection()) {
        connection->ClearPrefetchedReplies();
    }
}

void CProtocolStub::ClearStreamFlag() {
    strictReading_ = false;
    if (ConnectionStream* connection = CurrentConnection()) {
        connection->SetStrict(false);
    }
}

}  // namespace sorvan
