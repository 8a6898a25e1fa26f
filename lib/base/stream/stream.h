// The one byte-stream interface of the program, as its callers see it. Sockets, TLS connections,
// files, memory blocks, growing strings, codecs, buffered readers and writers and tokenizers are
// all a Stream. What a class implementing one needs beyond this is in stream_impl.h.
//
// Failures follow the foundation: -1 (or a short count) and the cause in the thread's last error.
// An operation a stream does not support fails with ERROR_INVALID_FUNCTION, except those whose
// comment names another default. End of data is not a failure: Read returns 0 and ReadState
// answers kStreamEnd. A time-out is a failure with ERROR_TIMEOUT and state kStreamTimedOut, so
// callers can tell a slow peer from a broken one.
//
// Ownership: a stream is born with one reference, held by its creator. Every further owner (a
// filter that stores the stream it was given, a holder) takes one with AddStreamRef and gives it
// back with ReleaseStream; nothing deletes a stream directly. A stream that lives on the calling
// thread's stack is never counted down or deleted by ReleaseStream (its count only grows), so a
// local stream can be handed to filters and holders and still ends with its scope.
//
// Threads: a stream and the objects that share it are used by one thread at a time. The count is a
// plain integer and no operation locks; a class that must be shared locks around its own
// operations. A stack stream must be released on the thread whose stack holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/core/castable.h"

namespace sorvan {

// What the last transfer in one direction came to. Distinct bits; 3 is never used.
enum StreamState : int {
    kStreamOk = 0,        // it moved at least one byte
    kStreamEnd = 1,       // it returned 0: end of data, or a writer that takes nothing more
    kStreamTimedOut = 2,  // it failed with ERROR_TIMEOUT
    kStreamError = 4,     // it failed otherwise, or the stream cannot transfer in this direction
};

// Origins of Seek.
inline constexpr int kSeekBegin = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

class Stream : public virtual ACastable {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Releases nothing: the derived parts release what they hold.
    ~Stream() override = default;

    // A plain stream answers no identifier: derived classes answer for themselves and for the
    // interfaces they expose (BufferedReader, BufferedWriter, ComposableStream, ...).
    void* CastTo(ClassIdentifier id) override;
    // Stream has no identifier of its own; this keeps ACastable's from being taken for one.
    static ClassIdentifier ClassId() = delete;

    // Bytes read (> 0), 0 at end of data, -1 on failure. `count` <= 0 asks for nothing.
    virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
    // Bytes accepted, possibly fewer than `count`; -1 on failure.
    [[nodiscard]] virtual std::int32_t Write(const void* data, std::int32_t count) = 0;
    // 0 or -1. Default: 0.
    [[nodiscard]] virtual int Flush();
    // Bytes that can be read or written now without waiting. Default: 0.
    virtual std::int32_t ReadAvailable();
    virtual std::int32_t WriteAvailable();
    // Bytes moved so far; `reset` restarts the counter at 0 after reading it. Default: 0.
    virtual std::int32_t BytesRead(bool reset);
    virtual std::int32_t BytesWritten(bool reset);
    // The new position (whence kSeekBegin, kSeekCurrent or kSeekEnd), or -1.
    virtual std::int64_t Seek(std::int64_t offset, int whence);
    // The size in bytes, or -1.
    virtual std::int64_t Size();
    // 0 or -1.
    [[nodiscard]] virtual int Truncate(std::int64_t size);

    // Copies from this stream into `target`. *count = 0 on entry copies everything up to the end of
    // data; *count > 0 copies at most that many bytes. On return *count holds the bytes the target
    // accepted, also on failure; a negative *count fails with ERROR_BAD_ARGUMENTS and moves
    // nothing. 0 on success (a source that ends early is a success with a smaller
    // *count: compare it), -1 when the source fails or the target takes fewer bytes than offered.
    // The default moves 4096 bytes at a time through a stack buffer.
    [[nodiscard]] virtual int CopyTo(Stream& target, std::int64_t* count);
    // Read (Write) until `count` bytes have moved or a call returns 0 or less; the bytes moved. A
    // failure on the first call gives 0, not -1: the cause is in ReadState (WriteState).
    virtual std::int32_t ReadFully(void* buffer, std::int32_t count);
    [[nodiscard]] virtual std::int32_t WriteFully(const void* data, std::int32_t count);

    // State of the last read and of the last write. A stream that only reads answers kStreamError
    // for writes, and one that only writes for reads.
    virtual StreamState ReadState() = 0;
    virtual StreamState WriteState() = 0;

    // Time-outs in milliseconds; a negative value means none (Get gives -1 when none is known).
    virtual std::int32_t GetReadTimeout();
    virtual std::int32_t GetWriteTimeout();
    [[nodiscard]] virtual int SetReadTimeout(std::int32_t milliseconds);
    [[nodiscard]] virtual int SetWriteTimeout(std::int32_t milliseconds);

    // A text naming the stream (a path, a generated label). It may be formatted into the caller's
    // buffer of `length` bytes; it stays valid until the next operation on the stream. Default: "".
    virtual const char* GetName(char* buffer, std::size_t length);
    virtual int SetName(const char* name);

    // Whether dropping the last reference destroys the object (see stream_impl.h). Default: true.
    virtual bool DeleteOnRelease();

    // The number of owners; for diagnostics and tests.
    std::int32_t RefCount() const { return refCount_; }

private:
    friend Stream* AddStreamRef(Stream* stream);
    friend void ReleaseStream(Stream* stream);

    std::int32_t refCount_ = 1;
};

// Takes one more reference to `stream` (null: nothing) and returns it, so that a filter can store
// and count in one step: `source_.Assign(AddStreamRef(stream))`.
Stream* AddStreamRef(Stream* stream);

// Drops one reference (null: nothing). A stream on the calling thread's stack is left alone; the
// last reference destroys the stream when its DeleteOnRelease answers true.
void ReleaseStream(Stream* stream);

}  // namespace sorvan
