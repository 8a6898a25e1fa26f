// A window [start, start + length) of another stream shown as a stream of its own, with positions
// counted from the window's start: an IMAP literal of a known size, a downloaded body section, a
// member of a tar archive, a serialised array read back in place.
//
// The source is moved to the window lazily, by the first transfer or Seek, so a window can be
// built over a stream that is still being positioned. A window whose start or end cannot be known
// is unusable: every transfer fails, and its states answer kStreamError.
#pragma once

#include <cstdint>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class ChunkerStream : public Stream, public ComposableStream {
public:
    // The window of `length` bytes from `start` in `source`, which gets one reference. A length of
    // -1 reaches to the end of the source: its Size, or where Seek(0, kSeekEnd) lands (the source
    // is put back afterwards). A null source, a negative start, a length below -1 or an end that
    // cannot be found make the window unusable; an end before the start makes it empty.
    ChunkerStream(Stream* source, std::int64_t start, std::int64_t length);
    // The window of `length` bytes from where `source` stands now. A source that cannot tell its
    // position is read on from wherever it is, without ever being moved; a length of -1 then needs
    // its Size.
    ChunkerStream(std::int64_t length, Stream* source);
    // Releases the source.
    ~ChunkerStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<ChunkerStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // At most length - position bytes through the source's Read or Write; 0 at the end of the
    // window or for a count below 1. An unusable window, or a source that cannot be moved into the
    // window, fails (ERROR_INVALID_FUNCTION unless the source's Seek gave a cause).
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // The source's.
    [[nodiscard]] int Flush() override;
    // Moves inside the window only: a target below 0 or past the length fails with
    // ERROR_BAD_ARGUMENTS, an unusable window with ERROR_INVALID_FUNCTION. The position becomes
    // where the source landed; a source that lands outside the window fails, and the next
    // transfer moves it back to the position first.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The window's length.
    std::int64_t Size() override;
    // Sets the window's length; the source is not touched. A negative length fails with
    // ERROR_BAD_ARGUMENTS.
    [[nodiscard]] int Truncate(std::int64_t length) override;
    // kStreamError for an unusable window, kStreamEnd at or past its end, else the source's.
    StreamState ReadState() override;
    StreamState WriteState() override;
    // The source's.
    std::int32_t GetReadTimeout() override;
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    // ComposableStream: the source. It cannot be replaced.
    Stream* GetStream() override;

    std::int64_t Position() const { return position_; }
    std::int64_t Start() const { return start_; }
    bool IsUsable() const { return start_ >= 0; }

private:
    // Finds the length for `length` (-1: to the end of the source); false when the end cannot be
    // found.
    bool ResolveLength(std::int64_t length, bool canSeek);
    void MakeUnusable();
    // Moves the source to start + position when it still must be; false (with the window made
    // unusable) when it does not land there, or for an unusable window.
    bool PrepareSource();
    template <class Transfer>
    std::int32_t Move(std::int32_t count, Transfer transfer);

    StreamPtr source_;
    std::int64_t position_ = 0;
    // -1 marks an unusable window.
    std::int64_t start_ = -1;
    std::int64_t length_ = 0;
    // The source does not stand at start + position yet.
    bool needsSeek_ = false;
};

}  // namespace sorvan
