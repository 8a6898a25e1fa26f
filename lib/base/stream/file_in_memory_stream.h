// A random-access stream held in memory as a chain of pooled 4000-byte sectors, for data that may
// grow large (downloaded bodies and literals, log buffers, replies) without one big contiguous
// block and without copying when it grows. It behaves like a file: one position for reading and
// writing, overwriting inside the data, appending at the end, seeking, truncating and extending.
//
// Every sector but the last holds exactly 4000 bytes, so a position's sector and offset follow
// from division. Sizes and positions are 32-bit: the stream holds at most kMaxSize bytes, and
// anything that would pass that is refused rather than wrapped.
//
// As a BufferedReader, Peek and Consume hand out pointers into the sectors whenever the bytes lie
// in one sector; only a second request for a run that spans sectors gathers it into a 4096-byte
// staging block. As a BufferedWriter, Reserve hands out room inside the existing data only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "lib/base/stream/bladder_stream_sector.h"
#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/buffered_writer.h"

namespace sorvan {

class FileInMemoryStream : public BufferedReader, public BufferedWriter {
public:
    static constexpr std::int32_t kStagingSize = 4096;
    // Less than 2 GiB: the largest size a signed 32-bit position can reach.
    static constexpr std::int32_t kMaxSize = std::numeric_limits<std::int32_t>::max();

    // One empty sector, size and position 0. Out of memory throws std::bad_alloc.
    FileInMemoryStream();
    // Gives every sector back to the pool.
    ~FileInMemoryStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<FileInMemoryStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Stream face.
    // Up to `count` bytes from the position, across sectors; 0 at the end or for a count of 0 or
    // less.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Overwrites from the position and appends what reaches past the end; takes all `count` bytes.
    // 0 for a count of 0 or less. A write that would pass kMaxSize is refused whole (-1,
    // ERROR_NOT_ENOUGH_MEMORY); so is one that finds no memory for a sector before the first byte
    // (after it, the bytes stored are the result).
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // size - position, for both directions.
    std::int32_t ReadAvailable() override;
    std::int32_t WriteAvailable() override;
    // A negative target becomes 0; one beyond the size fails with ERROR_NOT_ENOUGH_MEMORY and
    // leaves the position; a whence other than 0, 1, 2 fails with ERROR_BAD_ARGUMENTS.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    // Cuts the data to `length` (sectors behind it go back to the pool, the position is lowered to
    // it) or extends it with zero bytes. A negative length fails with ERROR_BAD_ARGUMENTS, one
    // above kMaxSize (or one that finds no memory) with ERROR_NOT_ENOUGH_MEMORY and no change.
    [[nodiscard]] int Truncate(std::int64_t length) override;
    // Hands the data from the position to the target's WriteFully a sector piece at a time;
    // *count = 0 means everything that is left. The position advances by what the target took,
    // and *count receives it. 0, or -1 when the target took less than it was given.
    int CopyTo(Stream& target, std::int64_t* count) override;
    // kStreamEnd at or past the size, else kStreamOk.
    StreamState ReadState() override;
    // Always kStreamOk.
    StreamState WriteState() override;

    // BufferedReader face. Peek answers from the position's sector when that sector holds the
    // whole count, or when it holds any byte and the last call was a Consume; otherwise it gathers
    // up to 4096 bytes into the staging block. Consume is Peek, then moves over what it gave.
    char* Consume(std::int32_t* count) override;
    char* Peek(std::int32_t* count) override;
    // Both faces: the staging size, 4096.
    std::int32_t GetBufferSize() override;

    // BufferedWriter face. Reserve gives room inside the existing data at the position, *count
    // lowered to what lies in that sector; null with *count 0 at the end (new data goes through
    // Write). Commit moves the position over the bytes written there, as Consume does.
    char* Reserve(std::int32_t* count) override;
    std::int32_t Commit(std::int32_t count) override;
    // Not supported: ERROR_INVALID_FUNCTION.
    std::int32_t GetPending() override;

    std::int32_t Position() const { return position_; }

private:
    // Moves the position to `target` (at most the size), walking forward from the sector that
    // holds the position when that lies before the target, else from the head.
    void Locate(std::int32_t target);
    // The same, always from the head: for when current_ may have gone back to the pool.
    void Relocate(std::int32_t target);
    // Puts the position on `target`, found `offset` bytes from the start of `sector`.
    void Walk(BladderStreamSector* sector, std::int32_t offset, std::int32_t target);
    // Moves the position over `count` bytes that lie in the data.
    void Advance(std::int32_t count);
    // Copies up to `count` bytes from the position into `buffer` without moving it; the number
    // copied.
    std::int32_t CopyOut(char* buffer, std::int32_t count) const;
    // Appends `count` zero bytes at the tail; false when no sector could be had.
    bool AppendZeros(std::int32_t count);
    // Shortens the data to `length` (at most the size) and gives the sectors behind it back.
    void Cut(std::int32_t length);

    BladderStreamSector* head_ = nullptr;
    BladderStreamSector* tail_ = nullptr;
    // The sector that holds the position, and the position inside it. The offset is kCapacity
    // only at the end of a full last sector: otherwise a position on a sector boundary belongs to
    // the next sector.
    BladderStreamSector* current_ = nullptr;
    std::int32_t offset_ = 0;
    std::int32_t position_ = 0;
    std::unique_ptr<char[]> staging_;
    std::int32_t size_ = 0;
    // Set by Consume, cleared when Peek answers from a sector: after a Consume, the next Peek
    // hands out what lies in one sector rather than copying across the boundary.
    bool contiguous_ = true;
};

}  // namespace sorvan
