// The stream of one server connection: a lock, a buffered line reader over the connection's
// input, strict alternation of commands and responses, and the replay of prefetched replies.
//
//   ConnectionStream --reads--> BufferedReaderImpl (4096 bytes) --> PrefetchInputStream --> raw
//                    --writes-----------------------------------------------------------> raw
//
// The raw stream is the socket or the TLS connection. Every operation takes the stream's lock, so
// a connection shared by two threads (a command thread and the folder watcher) sees whole
// operations only.
//
// Prefetched replies: the replies of commands fetched ahead (message bodies fetched in one batch)
// are registered under their command text. Writing such a command with any tag sends nothing:
// the reply is replayed instead, with its completion line rewritten to carry the new command's
// tag.
//
// Detach cuts the stream off its connection for good: every operation fails afterwards. Readers
// that still hold the stream (a literal stream, a parser) hold it with a counted reference, so a
// detached stream lives until the last of them lets go, and they see failures, never a freed
// object.
#pragma once

#include <cstdint>

#include "lib/base/container/btree_array.h"
#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/sync/thread_annotations.h"
#include "mapi/protocol/connection/prefetch_input_stream.h"

namespace sorvan {

class ConnectionStream : public BufferedReader, public ComposableStream {
public:
    // The reader's buffer.
    static constexpr std::int32_t kReaderSize = 4096;

    // Over `raw`, which gets one reference (and one more from the prefetch input built over it).
    // Strict. A null raw stream throws hexcept(ERROR_BAD_ARGUMENTS).
    explicit ConnectionStream(Stream* raw);
    // Releases the registered replies, the reader, the prefetch input and the raw stream.
    ~ConnectionStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<ConnectionStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // ConnectionStreams alive in the process.
    static std::int64_t LiveCount();

    // Cuts the stream off: releases the registered replies, the prefetch input and the raw
    // stream. Afterwards every operation fails (-1 with ERROR_INVALID_FUNCTION, states
    // kStreamError, ReadAvailable 0, null from Peek and Consume). The reader's buffer is kept
    // until the stream is freed, so that bytes a parser peeked at before stay readable memory.
    void Detach();
    bool IsDetached();

    // Strict: a write is refused while received bytes are still unread. Set at construction.
    bool Strict();
    void SetStrict(bool strict);

    // Registers the reply of the command `commandText` (without its tag, with its CR LF): the
    // body and the completion line whose first 8 bytes are the tag. With `addReferences` both
    // streams gain a reference; otherwise the registry takes over the caller's references (and
    // releases them at once when it refuses the entry: a missing argument, or a detached
    // stream). A reply registered under the same text (in any case) is replaced.
    void AddPrefetchedReply(const char* commandText, Stream* body, Stream* completion, bool addReferences);
    // Removes the reply of `commandText`; removes every reply. When something was removed and the
    // reader holds no unread bytes, the input goes back to the network, so that a partly replayed
    // reply is dropped. ClearPrefetchedReplies without replies changes nothing.
    void RemovePrefetchedReply(const char* commandText);
    void ClearPrefetchedReplies();
    std::int32_t PrefetchedReplyCount();

    // Stream face. Read, ReadAvailable, CopyTo, ReadState and the read time-outs go to the reader;
    // Write, Flush, WriteAvailable, WriteState and the write time-outs to the raw stream.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Refused (-1, ERROR_INVALID_FUNCTION) when strict and the reader has unread bytes. A command
    // with a registered reply ("A" and six characters and a space, then the registered text) is
    // not sent: it returns `count` and its reply becomes the next input. Otherwise one Write of
    // the raw stream; bytes sent start an exchange of the prefetch input (its reply's deadline).
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    [[nodiscard]] int Flush() override;
    std::int32_t ReadAvailable() override;
    std::int32_t WriteAvailable() override;
    int CopyTo(Stream& target, std::int64_t* count) override;
    StreamState ReadState() override;
    StreamState WriteState() override;
    std::int32_t GetReadTimeout() override;
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    // BufferedReader face: the reader's.
    char* Consume(std::int32_t* count) override;
    char* Peek(std::int32_t* count) override;
    std::int32_t GetBufferSize() override;
    int SetBufferSize(std::int32_t size) override;
    char* GetBuffer(std::int32_t* size) override;
    char* PeekFully(std::int32_t* count) override;
    char* ConsumeFully(std::int32_t* count) override;

    // ComposableStream: the raw stream, null once detached. It cannot be replaced.
    Stream* GetStream() override;

    // The reply read in full: the prefetch input's exchange ends (its deadline and dialog).
    void EndExchange();
    // For the owner and tests: the prefetch input, null once detached. No reference is added.
    PrefetchInputStream* PrefetchInput();

private:
    // One registered reply, an element of replies_.
    struct Reply {
        char* text;  // new[]
        Stream* body;
        Stream* completion;
    };

    // The caller holds lock_.
    bool Attached() const REQUIRES(lock_) { return !detached_; }
    // Replays the registered reply of the tagged command `data`; false when there is none or it
    // cannot be prepared (the command is then sent).
    bool Replay(const char* data, std::int32_t count) REQUIRES(lock_);
    // The position of the reply registered under `text` of `length` bytes, or -1.
    std::int32_t FindReply(const char* text, std::size_t length) REQUIRES(lock_);
    void RemoveReplyAt(std::int32_t position) REQUIRES(lock_);
    void ReleaseReplies() REQUIRES(lock_);
    // After a removal: a replay whose bytes the reader does not hold yet is dropped.
    void DropPendingReplay() REQUIRES(lock_);

    Monitor lock_;
    StreamPtr raw_ GUARDED_BY(lock_);
    BasicStreamPtr<PrefetchInputStream> prefetch_ GUARDED_BY(lock_);
    BasicStreamPtr<BufferedReaderImpl> reader_ GUARDED_BY(lock_);
    BTreeArray replies_ GUARDED_BY(lock_){64, sizeof(Reply)};
    bool strict_ GUARDED_BY(lock_) = true;
    bool detached_ GUARDED_BY(lock_) = false;
};

}  // namespace sorvan
