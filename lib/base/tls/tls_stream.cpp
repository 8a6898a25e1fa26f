/*
 * Moves plain data through a TLS session whose transport may time out, and keeps separate read and
 * write states so that a caller can tell a time-out, an end and an error apart. Failed library
 * calls go through FailedTransfer, which sets the thread's last error and logs what is worth
 * logging. Write sends from a buffer of its own, because an unfinished library write must be
 * repeated with the same bytes; a caller therefore has to offer unaccepted bytes again before any
 * new ones.
 */
#include "lib/base/tls/tls_stream.h"

#include <openssl/err.h>

#include <cstdarg>
#include <cstring>

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_client.h"
#include "lib/base/tls/tls_private.h"
#include "platform/win32/error.h"
#include "platform/win32/winsock.h"

namespace sorvan::TeskelSSL {

void LogTlsFailure(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogClientRecord* record = CurrentLogClientRecord();
    // The line goes to the thread's current log client if there is one, otherwise to the hook.
    // Only one branch runs, since a va_list cannot be walked twice.
    if (record != nullptr && record->client != nullptr) {
        record->client->PrintV(2, record->mask, nullptr, format, arguments);
    } else {
        LogHookPrintV(3, format, arguments);
    }
    va_end(arguments);
}

// Empties the queue, oldest error first, and returns the count. Only the first error's reason is
// copied out; with an empty queue the reason buffer is left untouched.
int LogQueuedTlsErrors(const char* operation, char* reason, std::size_t length) {
    int count = 0;
    for (unsigned long error; (error = ERR_get_error()) != 0;) {
        char text[512];
        ERR_error_string_n(error, text, sizeof text);
        LogTlsFailure("%s %s", operation, text);
        if (count == 0 && reason != nullptr && length > 0) {
            const char* why = ERR_reason_error_string(error);
            std::snprintf(reason, length, "%s", why != nullptr ? why : text);
        }
        ++count;
    }
    return count;
}

namespace {

// The peer closed the transport without a close notify. The library reports it as an error of
// its own; it is kept an error (the data may be cut short) but is not worth a log line.
bool IsUnexpectedEnd(int sslError) {
    if (sslError != SSL_ERROR_SSL) {
        return false;
    }
    // Only peeks, so that any other error stays queued for logging.
    const unsigned long error = ERR_peek_error();
    return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The error of a failed SSL_read or SSL_write, logged as the operation; returns the new state.
StreamState FailedTransfer(SSL* session, int result, const char* operation, StreamState* otherState) {
    // Must come before any other library call, because it judges the result together with the
    // thread's error queue.
    const int error = SSL_get_error(session, result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            *otherState = kStreamTimedOut;
            SetLastError(ERROR_TIMEOUT);
            return kStreamTimedOut;
        case SSL_ERROR_ZERO_RETURN:
            return kStreamEnd;
        default:
            break;
    }
    if (IsUnexpectedEnd(error)) {
        ERR_clear_error();
        SetLastError(static_cast<DWORD>(WSAECONNRESET));
        return kStreamError;
    }
    // Nothing is queued, so the transport failed. With -1 the last error already tells why;
    // otherwise a connection reset is recorded.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (result == -1) {
            LogTlsFailure("%s error (%s)", operation, GetLastErrorText());
        } else {
            SetLastError(static_cast<DWORD>(WSAECONNRESET));
        }
        return kStreamError;
    }
    char reason[256] = "";
    LogQueuedTlsErrors(operation, reason, sizeof reason);
    SetErrorText(reason);
    return kStreamError;
}

}  // namespace

Stream::Stream(SslSession* session)
    : session_(session), retry_(std::make_unique<unsigned char[]>(kRetryBufferSize)) {}

Stream::~Stream() = default;

// Returns the bytes read, 0 at the peer's close notify or for a count not above 0, and -1 on
// failure.
std::int32_t Stream::Read(void* buffer, std::int32_t count) {
    readState_ = kStreamOk;
    if (count <= 0) {
        return 0;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    SSL* session = session_->native;
    int result = SSL_read(session, bytes, count);
    if (result > 0) {
        std::int32_t total = result;
        // Takes only bytes already decrypted, so it does not wait for the network. With room for
        // 100, a first read of 40 and 30 more pending, it returns 70.
        while (total < count && SSL_pending(session) > 0) {
            const int more = SSL_read(session, bytes + total, count - total);
            if (more <= 0) {
                break;
            }
            total += more;
        }
        return total;
    }
    const int error = SSL_get_error(session, result);
    if (error == SSL_ERROR_NONE) {
        return -1;
    }
    // WANT_WRITE during a read is the writer's time-out: it lands in the write state.
    StreamState other = writeState_;
    StreamState* wantTarget = error == SSL_ERROR_WANT_WRITE ? &writeState_ : &other;
    const StreamState state = FailedTransfer(session, result, "SSL_read", wantTarget);
    // readState_ stays kStreamOk here, so after -1 a caller must look at the write state too.
    if (error == SSL_ERROR_WANT_WRITE) {
        return -1;
    }
    readState_ = state;
    return state == kStreamEnd ? 0 : -1;
}

// The mirror of Read's failure path: a write that has to wait for input puts its time-out in
// readState_.
std::int32_t Stream::WriteStep(const void* data, std::int32_t count) {
    writeState_ = kStreamOk;
    if (count == 0) {
        return 0;
    }
    SSL* session = session_->native;
    const int result = SSL_write(session, data, count);
    if (result > 0) {
        return result;
    }
    const int error = SSL_get_error(session, result);
    StreamState other = readState_;
    StreamState* wantTarget = error == SSL_ERROR_WANT_READ ? &readState_ : &other;
    const StreamState state = FailedTransfer(session, result, "SSL_write", wantTarget);
    if (error == SSL_ERROR_WANT_READ) {
        return -1;
    }
    writeState_ = state;
    return state == kStreamEnd ? 0 : -1;
}

// Nothing is sent and the pending bytes stay, so the right data can still be offered later.
std::int32_t Stream::FailRetry() {
    writeState_ = kStreamError;
    SetLastError(ERROR_BAD_ARGUMENTS);
    return -1;
}

// The retry buffer holds retryLength_ bytes, of which the library has taken retrySent_. owed_
// counts those taken but not yet reported to the caller.
std::int32_t Stream::Write(const void* data, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (owed_ > 0) {
        // Bytes already sent for the caller: they must be the ones the caller offers now.
        const std::int32_t already = retrySent_ - static_cast<std::int32_t>(owed_);
        const std::int32_t take = static_cast<std::int32_t>(std::min<std::int64_t>(owed_, count));
        if (std::memcmp(bytes, retry_.get() + already, static_cast<std::size_t>(take)) != 0) {
            return FailRetry();
        }
        owed_ -= take;
        if (owed_ == 0 && retrySent_ == retryLength_) {
            retryLength_ = 0;
            retrySent_ = 0;
        }
        return take;
    }
    if (retryLength_ == 0) {
        const std::int32_t take = std::min(count, kRetryBufferSize);
        std::memcpy(retry_.get(), bytes, static_cast<std::size_t>(take));
        retryLength_ = take;
        retrySent_ = 0;
        const std::int32_t result = WriteStep(retry_.get(), take);
        // retryLength_ stays set, so the next call takes the retry path below.
        if (result <= 0) {
            return result;
        }
        if (result < take) {
            // The rest stays pending: the caller's next write must begin with it.
            retrySent_ = result;
            return result;
        }
        retryLength_ = 0;
        retrySent_ = 0;
        return result;
    }
    // An earlier write did not finish: the library must be given the same bytes again.
    const std::int32_t pending = retryLength_ - retrySent_;
    const std::int32_t compared = std::min(count, pending);
    if (std::memcmp(bytes, retry_.get() + retrySent_, static_cast<std::size_t>(compared)) != 0) {
        return FailRetry();
    }
    // All pending bytes are passed even if the caller offers fewer, since the library rejects a
    // retry with a shorter length.
    const std::int32_t result = WriteStep(retry_.get() + retrySent_, pending);
    if (result <= 0) {
        return result;
    }
    retrySent_ += result;
    // Suppose 100 bytes are pending and the caller offers 30. The library takes 100, 30 are
    // reported and owed_ becomes 70. A next write of 50 is only compared, from offset 100 - 70 =
    // 30, and leaves 20 owed.
    if (count < result) {
        owed_ = result - count;
        return count;
    }
    if (retrySent_ == retryLength_) {
        retryLength_ = 0;
        retrySent_ = 0;
    }
    return result;
}

}  // namespace sorvan::TeskelSSL
