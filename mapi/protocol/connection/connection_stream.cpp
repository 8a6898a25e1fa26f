/*
 * Gives a raw network stream a buffered face behind one lock, and can answer a command from a
 * stored reply instead of sending it. Reads pass from the reader through the prefetch input to its
 * current source, which is the network or a replay. Write first looks for a stored reply that
 * matches the command and points the prefetch input at it; otherwise the bytes go to the raw
 * stream and the wait for the response begins. The private helpers for the replies take no lock
 * themselves and rely on their caller for it. Detach ends this for good: the replies and streams
 * are released, and later reads and writes are refused.
 */
#include "mapi/protocol/connection/connection_stream.h"

#include <atomic>
#include <cstring>

#include "lib/base/core/hexcept.h"
#include "lib/base/stream/cat_stream.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/string_utils.h"
#include "mapi/protocol/connection/connection_internal.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// A tagged command: "A", six characters, a space, then the command text ending in CR LF.
constexpr std::int32_t kTagLength = 8;
// The tag with its space plus CR LF. A command this long has an empty text, and the checks of its
// first eight and last two bytes do not overlap.
constexpr std::int32_t kShortestTagged = 10;

// Relaxed order is enough for it: the number stands alone and no other data is published through
// it.
std::atomic<std::int64_t> g_liveCount{0};

// The refusal for methods that return a pointer. The count is cleared as well, so a caller that
// looks only at the count finds no bytes.
char* NoBytes(std::int32_t* count) {
    *count = 0;
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
}

// The length is tested first because the other tests index by it. In "A000001 NOOP\r\n", 14 bytes,
// the A is at 0, the space at 7 and CR LF at 12 and 13. The six characters between are not
// checked. A command split over several writes does not match as a whole and goes to the network.
bool IsTaggedCommand(const char* data, std::int32_t count) {
    return count >= kShortestTagged && data[0] == 'A' && data[kTagLength - 1] == ' ' &&
           data[count - 2] == '\r' && data[count - 1] == '\n';
}

}  // namespace

ConnectionStream::ConnectionStream(Stream* raw) {
    // Refused before any reference is taken, so a failed construction has nothing to undo here.
    if (raw == nullptr) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    raw_.Assign(AddStreamRef(raw));
    prefetch_.Assign(new PrefetchInputStream(raw));
    reader_.Assign(new BufferedReaderImpl(prefetch_.Get(), kReaderSize));
    // Counted last: when a constructor throws, the destructor does not run, and an earlier
    // increment would never be taken back.
    g_liveCount.fetch_add(1, std::memory_order_relaxed);
}

// The replies hold plain pointers that nothing else frees, so they must be released by hand. After
// Detach the list is already empty and the loop ends at once.
ConnectionStream::~ConnectionStream() {
    ReleaseReplies();
    g_liveCount.fetch_sub(1, std::memory_order_relaxed);
}

void* ConnectionStream::CastTo(ClassIdentifier id) {
    return CastAmong<ConnectionStream, BufferedReader, ComposableStream>(this, id);
}

// A snapshot taken without the stream's lock; it can be out of date as soon as it is returned.
std::int64_t ConnectionStream::LiveCount() {
    return g_liveCount.load(std::memory_order_relaxed);
}

void ConnectionStream::Detach() {
    MonitorGuard guard(&lock_);
    // A second call finds the flag set and returns, which matters because prefetch_ is null by
    // then.
    if (detached_) {
        return;
    }
    detached_ = true;
    // The replies can never be replayed again: they go now, not when the last reader lets go.
    ReleaseReplies();
    // The order counts: the exchange is ended while prefetch_ can still be called, and the reader
    // lets go of it before this object does. The reader itself stays.
    prefetch_->EndExchange();
    reader_->SetStream(nullptr);
    prefetch_.Assign(nullptr);
    raw_.Assign(nullptr);
}

bool ConnectionStream::IsDetached() {
    MonitorGuard guard(&lock_);
    return detached_;
}

bool ConnectionStream::Strict() {
    MonitorGuard guard(&lock_);
    return strict_;
}

void ConnectionStream::SetStrict(bool strict) {
    MonitorGuard guard(&lock_);
    strict_ = strict;
}

// Null after Detach. The lock covers fetching the pointer, not what the caller does with it.
PrefetchInputStream* ConnectionStream::PrefetchInput() {
    MonitorGuard guard(&lock_);
    return prefetch_.Get();
}

// Prefetched replies.

std::int32_t ConnectionStream::FindReply(const char* text, std::size_t length) {
    // A linear search that ignores ASCII case. The length is passed in because Replay searches
    // with a piece of the caller's buffer that has no terminator.
    const std::int32_t count = replies_.Count();
    for (std::int32_t i = 0; i < count; ++i) {
        const auto* reply = static_cast<const Reply*>(replies_.At(i));
        if (AsciiEqualIgnoreCase(reply->text, std::string_view(text, length))) {
            return i;
        }
    }
    return -1;
}

void ConnectionStream::RemoveReplyAt(std::int32_t position) {
    std::int32_t offset = position;
    // `offset` goes in as the position in the whole list and comes back as the position within the
    // leaf, which is what EraseAt takes.
    BTreeNode* leaf = replies_.LeafAt(&offset);
    if (leaf == nullptr) {
        return;
    }
    // Copied before the erase, which gives up the slot. The text and streams are released only
    // afterwards, so the list does not hold an entry with released streams.
    const Reply reply = *static_cast<const Reply*>(replies_.At(position));
    replies_.EraseAt(leaf, offset);
    delete[] reply.text;
    ReleaseStream(reply.body);
    ReleaseStream(reply.completion);
}

void ConnectionStream::ReleaseReplies() {
    // Removes from the end, so the index is valid on each pass and reaches zero with the count.
    while (replies_.Count() > 0) {
        RemoveReplyAt(replies_.Count() - 1);
    }
}

void ConnectionStream::DropPendingReplay() {
    // The source goes back to the network only when the reader reports nothing left to read.
    // Otherwise a reply already being read would break off in the middle.
    if (Attached() && reader_->ReadAvailable() == 0) {
        prefetch_->BackToNetwork();
    }
}

void ConnectionStream::AddPrefetchedReply(const char* commandText, Stream* body, Stream* completion,
                                          bool addReferences) {
    // With `addReferences` the caller keeps its own references and the registry takes further
    // ones; without it the caller's pass to the registry. `commandText` is the command without its
    // tag but with its CR LF, since Replay compares everything after the tag.
    MonitorGuard guard(&lock_);
    if (commandText == nullptr || body == nullptr || completion == nullptr || !Attached()) {
        // References handed over belong to the registry, which keeps none of them.
        if (!addReferences) {
            ReleaseStream(body);
            ReleaseStream(completion);
        }
        return;
    }
    // A text has at most one entry: the new reply replaces the old one, whose streams are released
    // first.
    const std::int32_t existing = FindReply(commandText, std::strlen(commandText));
    if (existing >= 0) {
        RemoveReplyAt(existing);
    }
    auto* reply = static_cast<Reply*>(replies_.Append());
    // The text is copied, so the caller may free its own afterwards.
    reply->text = StrDupNew(commandText);
    reply->body = addReferences ? AddStreamRef(body) : body;
    reply->completion = addReferences ? AddStreamRef(completion) : completion;
}

void ConnectionStream::RemovePrefetchedReply(const char* commandText) {
    MonitorGuard guard(&lock_);
    if (commandText == nullptr) {
        return;
    }
    const std::int32_t position = FindReply(commandText, std::strlen(commandText));
    if (position < 0) {
        return;
    }
    RemoveReplyAt(position);
    DropPendingReplay();
}

void ConnectionStream::ClearPrefetchedReplies() {
    MonitorGuard guard(&lock_);
    if (replies_.Count() == 0) {
        return;
    }
    ReleaseReplies();
    DropPendingReplay();
}

std::int32_t ConnectionStream::PrefetchedReplyCount() {
    MonitorGuard guard(&lock_);
    return replies_.Count();
}

// Returns false when the command has to go to the network, be it for lack of a match or because a
// stored stream failed. On success the entry stays in the list and can answer the same command
// again.
bool ConnectionStream::Replay(const char* data, std::int32_t count) {
    if (replies_.Count() == 0 || !IsTaggedCommand(data, count)) {
        return false;
    }
    // The key is what follows the tag: for the 14 bytes of "A000001 NOOP\r\n" it is the 6 bytes
    // "NOOP\r\n".
    const std::int32_t position = FindReply(data + kTagLength, static_cast<std::size_t>(count - kTagLength));
    if (position < 0) {
        return false;
    }
    const Reply reply = *static_cast<const Reply*>(replies_.At(position));
    // Both streams are rewound because an earlier replay may have read them. The first eight bytes
    // of the completion are then overwritten with the current command's tag, so the caller finds
    // the tag it has just sent; the stored completion must therefore begin with a tag of that
    // length. The write moves the position, hence the last rewind.
    if (reply.body->Seek(0, kSeekBegin) != 0 || reply.completion->Seek(0, kSeekBegin) != 0 ||
        reply.completion->Write(data, kTagLength) != kTagLength ||
        reply.completion->Seek(0, kSeekBegin) != 0) {
        return false;
    }
    StreamPtr replay(new CATStream(reply.body, reply.completion));
    if (replay->Seek(0, kSeekBegin) != 0) {
        return false;
    }
    MapiProfiler& profiler = GetThreadMapiProfiler();
    profiler.Enter(kProfileReplayStart);
    profiler.Leave(0);
    // The source is switched only after the steps that can fail, so a false return leaves reads
    // where they were.
    prefetch_->SetStream(replay.Get());
    return true;
}

// Stream face.

std::int32_t ConnectionStream::Read(void* buffer, std::int32_t count) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->Read(buffer, count) : StreamCallUnsupported();
}

std::int32_t ConnectionStream::Write(const void* data, std::int32_t count) {
    MonitorGuard guard(&lock_);
    if (!Attached()) {
        return StreamCallUnsupported();
    }
    // Commands and responses alternate strictly: a command written while a response is still
    // unread would have its own response read as the old one's rest.
    if (strict_ && reader_->ReadAvailable() > 0) {
        return StreamCallUnsupported();
    }
    // The full count is reported as if the command had been sent. The exchange timer is not
    // started, since no network reply is awaited.
    if (Replay(static_cast<const char*>(data), count)) {
        return count;
    }
    MapiProfiler& profiler = GetThreadMapiProfiler();
    profiler.Enter(kProfileNetworkWrite);
    const std::int32_t written = raw_->Write(data, count);
    // Saved at once, because the profiler calls that follow may change the thread's last error; it
    // is set again below when the write failed.
    const DWORD error = GetLastError();
    profiler.Leave(written > 0 ? written : 0);
    if (written < 0) {
        profiler.Enter(kProfileWriteFailed);
        profiler.Leave(0);
        SetLastError(error);
    } else if (written > 0) {
        // The reply's whole wait counts from here.
        prefetch_->StartExchange();
    }
    return written;
}

void ConnectionStream::EndExchange() {
    MonitorGuard guard(&lock_);
    if (Attached()) {
        prefetch_->EndExchange();
    }
}

int ConnectionStream::Flush() {
    MonitorGuard guard(&lock_);
    return Attached() ? raw_->Flush() : StreamCallUnsupported();
}

// Answers 0 when detached, not -1, and leaves the last error alone: nothing to read is a valid
// answer here, unlike in WriteAvailable.
std::int32_t ConnectionStream::ReadAvailable() {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->ReadAvailable() : 0;
}

std::int32_t ConnectionStream::WriteAvailable() {
    MonitorGuard guard(&lock_);
    return Attached() ? raw_->WriteAvailable() : StreamCallUnsupported();
}

int ConnectionStream::CopyTo(Stream& target, std::int64_t* count) {
    MonitorGuard guard(&lock_);
    // The count is cleared on refusal so that the caller does not read a value that was never set.
    if (!Attached()) {
        *count = 0;
        return StreamCallUnsupported();
    }
    return reader_->CopyTo(target, count);
}

StreamState ConnectionStream::ReadState() {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->ReadState() : kStreamError;
}

StreamState ConnectionStream::WriteState() {
    MonitorGuard guard(&lock_);
    return Attached() ? raw_->WriteState() : kStreamError;
}

// The read timeout goes through the reader, the write timeout straight to the raw stream, because
// writes are not buffered here.
std::int32_t ConnectionStream::GetReadTimeout() {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->GetReadTimeout() : StreamCallUnsupported();
}

std::int32_t ConnectionStream::GetWriteTimeout() {
    MonitorGuard guard(&lock_);
    return Attached() ? raw_->GetWriteTimeout() : StreamCallUnsupported();
}

int ConnectionStream::SetReadTimeout(std::int32_t milliseconds) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->SetReadTimeout(milliseconds) : StreamCallUnsupported();
}

int ConnectionStream::SetWriteTimeout(std::int32_t milliseconds) {
    MonitorGuard guard(&lock_);
    return Attached() ? raw_->SetWriteTimeout(milliseconds) : StreamCallUnsupported();
}

// BufferedReader face.

char* ConnectionStream::Consume(std::int32_t* count) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->Consume(count) : NoBytes(count);
}

char* ConnectionStream::Peek(std::int32_t* count) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->Peek(count) : NoBytes(count);
}

std::int32_t ConnectionStream::GetBufferSize() {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->GetBufferSize() : StreamCallUnsupported();
}

int ConnectionStream::SetBufferSize(std::int32_t size) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->SetBufferSize(size) : StreamCallUnsupported();
}

char* ConnectionStream::GetBuffer(std::int32_t* size) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->GetBuffer(size) : NoBytes(size);
}

char* ConnectionStream::PeekFully(std::int32_t* count) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->PeekFully(count) : NoBytes(count);
}

char* ConnectionStream::ConsumeFully(std::int32_t* count) {
    MonitorGuard guard(&lock_);
    return Attached() ? reader_->ConsumeFully(count) : NoBytes(count);
}

// ComposableStream.

Stream* ConnectionStream::GetStream() {
    MonitorGuard guard(&lock_);
    return raw_.Get();
}

}  // namespace sorvan
