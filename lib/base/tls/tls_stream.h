// The stream face of a TLS session: reads and writes of one session, with the library's rule
// that a write it could not finish must be retried with the same bytes made to hold for callers
// that retry a timed-out write with their own (same) data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/base/stream/stream.h"

namespace sorvan::TeskelSSL {

// The library's session, defined in tls_private.h for the layer's own sources.
struct SslSession;

// One TLS record's worth: the most a single Write takes.
inline constexpr std::int32_t kRetryBufferSize = 16384;

class Stream : public sorvan::Stream {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<Stream>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Stream>(this, id); }

    // One read step: what the session has decrypted, up to `count` bytes. 0 with kStreamEnd at the
    // peer's close notify; -1 with kStreamTimedOut when the transport timed out; -1 with
    // kStreamError otherwise (a transport that ended without close notify included: the data
    // may have been cut short).
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // At most kRetryBufferSize bytes per call. After a write that timed out, the caller must
    // retry with data that begins with the same bytes; other data fails with ERROR_BAD_ARGUMENTS
    // and kStreamError.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    StreamState ReadState() override { return readState_; }
    StreamState WriteState() override { return writeState_; }

protected:
    // `session` is not owned here.
    explicit Stream(SslSession* session);
    ~Stream() override;

    SslSession* Session() const { return session_; }
    void SetSession(SslSession* session) { session_ = session; }
    void SetReadState(StreamState state) { readState_ = state; }
    void SetWriteState(StreamState state) { writeState_ = state; }

private:
    std::int32_t WriteStep(const void* data, std::int32_t count);
    std::int32_t FailRetry();

    SslSession* session_;
    StreamState readState_ = kStreamOk;
    StreamState writeState_ = kStreamOk;
    std::unique_ptr<unsigned char[]> retry_;
    std::int32_t retryLength_ = 0;
    std::int32_t retrySent_ = 0;
    std::int64_t owed_ = 0;
};

// Writes a failure of the layer to the calling thread's log client, or to the log hook when
// the thread has none.
void LogTlsFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs every queued TLS error as "<operation> <text>" and empties the queue. The text of the
// first one's reason goes to `reason` (up to `length` bytes) when given. The number logged.
int LogQueuedTlsErrors(const char* operation, char* reason, std::size_t length);

}  // namespace sorvan::TeskelSSL
