// A first-in, first-out byte pipe in memory, built of pooled sectors: the producer appends at the
// tail (Write, or Reserve and Commit), the consumer takes from the head (Read, Peek, Consume,
// CopyTo). It grows a sector at a time and gives drained sectors back at once, so its memory
// follows the unread data, and it never moves data already in it: runs inside one sector are
// handed out in place, and only runs that span sectors pass through the staging block.
//
// The producer marks the end of the data with Close; until then an empty pipe answers reads with
// -1 and ReadState kStreamTimedOut ("no data yet", no error code) rather than the end.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/stream/bladder_stream_sector.h"
#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/buffered_writer.h"

namespace sorvan {

class BladderStream : public BufferedReader, public BufferedWriter {
public:
    // The read state a RestrictedBladderStream that closed itself on a refused write reports.
    static constexpr StreamState kStreamFull = static_cast<StreamState>(8);

    // `stagingSize` bounds the runs that Peek and Consume gather across sectors and the
    // reservations outside the tail sector. Throws std::bad_alloc without memory.
    explicit BladderStream(std::int32_t stagingSize);
    // Gives every sector back to the pool.
    ~BladderStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<BladderStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // The producer's end-of-data mark: later writes take nothing, reads drain what is left and
    // then report the end.
    void Close() { closed_ = true; }
    bool IsClosed() const { return closed_; }

    // Up to `count` bytes from the head; with none, 0 at the end once closed, else -1.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Appends all `count` bytes (0 once closed); fewer, or -1 with ERROR_NOT_ENOUGH_MEMORY, when
    // no sector can be had.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    [[nodiscard]] int Flush() override;
    // The unread bytes (up to 2 GiB - 1), and 0.
    std::int32_t ReadAvailable() override;
    std::int32_t WriteAvailable() override;
    // Only Seek(0, kSeekCurrent) and Seek(0, kSeekBegin) (which forgets the last Peek): 0. The
    // rest fails with ERROR_INVALID_FUNCTION.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The unread bytes.
    std::int64_t Size() override;
    [[nodiscard]] int Truncate(std::int64_t size) override;
    // Hands the unread bytes to the target sector by sector; see Stream::CopyTo. With nothing to
    // copy: 0 at the end once closed, else -1.
    [[nodiscard]] int CopyTo(Stream& target, std::int64_t* count) override;
    StreamState ReadState() override;
    // kStreamEnd once closed, else kStreamOk.
    StreamState WriteState() override;

    // After a Read or Consume, Peek shows the bytes of the head sector in place; asking again for
    // more than that gathers them across sectors into the staging block (also after Close).
    char* Peek(std::int32_t* count) override;
    // Takes bytes from the head sector in place, or, after a Peek that gathered across sectors,
    // into the staging block.
    char* Consume(std::int32_t* count) override;
    // Room in the tail sector when the count is below what it has left, else the staging block
    // with the count lowered to its size. Null with count 0 once closed.
    char* Reserve(std::int32_t* count) override;
    // Appends what the last Reserve handed out; the number of bytes taken (a tail-sector
    // reservation takes at most what the sector had room for).
    std::int32_t Commit(std::int32_t count) override;
    // The staging size, for both faces.
    std::int32_t GetBufferSize() override;
    // Not supported: ERROR_INVALID_FUNCTION.
    std::int32_t GetPending() override;

protected:
    // The plain pipe operations, which the restricted pipe wraps without going through its own
    // overrides again.
    std::int32_t ReadBytes(void* buffer, std::int32_t count);
    std::int32_t Append(const char* data, std::int32_t count);

    StreamState readState_ = kStreamOk;

private:
    void AdvanceHead();
    // The state of a read that found nothing: the end once closed, else "no data yet".
    void NothingToRead() { readState_ = closed_ ? kStreamEnd : kStreamTimedOut; }
    // Rewinds a lone, drained sector so appends reuse its room.
    void RewindDrained();

    BladderStreamSector* head_ = nullptr;
    BladderStreamSector* tail_ = nullptr;
    bool closed_ = false;
    std::int32_t stagingSize_;
    std::unique_ptr<char[]> staging_;
    bool contiguous_ = true;
    std::int32_t peeked_ = 0;
    bool reservedInSector_ = false;
};

// A bladder with a capacity: writes use it up, reads give it back. A write at capacity 0 is
// refused with -1, leaving ReadState kStreamTimedOut, or, with `closeWhenFull`, closing the pipe
// and leaving kStreamFull.
class RestrictedBladderStream : public BladderStream {
public:
    RestrictedBladderStream(std::int32_t stagingSize, std::int32_t capacity, bool closeWhenFull)
        : BladderStream(stagingSize), capacity_(capacity), closeWhenFull_(closeWhenFull) {}

    static ClassIdentifier ClassId() { return ClassIdOf<RestrictedBladderStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Appends min(count, capacity) bytes and lowers the capacity by them.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // While there is capacity the pipe's; at capacity 0 the read state a refused write left.
    StreamState WriteState() override;
    // Bytes delivered give capacity back.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    char* Consume(std::int32_t* count) override;
    [[nodiscard]] int CopyTo(Stream& target, std::int64_t* count) override;
    // The count is lowered to the capacity; none left gives null with count 0.
    char* Reserve(std::int32_t* count) override;
    // Commits at most the capacity and lowers it by what the pipe actually took.
    std::int32_t Commit(std::int32_t count) override;

    std::int32_t Capacity() const { return capacity_; }

private:
    std::int32_t capacity_;
    bool closeWhenFull_;
};

}  // namespace sorvan
