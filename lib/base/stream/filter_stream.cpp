/*
 * Wraps one inner stream in three ways: plain forwarding, forwarding with byte counts, and
 * conversion through Convert in both directions. Convert may take only part of its input or give
 * more output than fits, so the converting stream carries unconverted input and undelivered output
 * from call to call, and older output goes out before newer input is converted. A refused
 * conversion sets a failure flag for its direction, which lasts until SetStream. Flush ends a run
 * of writes by requiring the kept input to convert down to its last byte.
 */
#include "lib/base/stream/filter_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Sets the last error and hands the given failure value back, so a single conditional expression
// can both report and return.
template <class T>
T Unsupported(T value) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return value;
}

}  // namespace

FilterStream::FilterStream(Stream* inner) {
    inner_.Assign(AddStreamRef(inner));
}

FilterStream::~FilterStream() = default;

void* FilterStream::CastTo(ClassIdentifier id) {
    return CastAmong<FilterStream, ComposableStream>(this, id);
}

std::int32_t FilterStream::Read(void* buffer, std::int32_t count) {
    return inner_ ? inner_->Read(buffer, count) : Unsupported<std::int32_t>(-1);
}

std::int32_t FilterStream::Write(const void* data, std::int32_t count) {
    return inner_ ? inner_->Write(data, count) : Unsupported<std::int32_t>(-1);
}

int FilterStream::Flush() {
    return inner_ ? inner_->Flush() : Unsupported(-1);
}

// Without an inner stream this gives 0 and leaves the last error alone, unlike Read, which gives
// -1 and sets it. The two byte counters below behave the same way.
std::int32_t FilterStream::ReadAvailable() {
    return inner_ ? inner_->ReadAvailable() : 0;
}

std::int32_t FilterStream::WriteAvailable() {
    return inner_ ? inner_->WriteAvailable() : 0;
}

std::int32_t FilterStream::BytesRead(bool reset) {
    return inner_ ? inner_->BytesRead(reset) : 0;
}

std::int32_t FilterStream::BytesWritten(bool reset) {
    return inner_ ? inner_->BytesWritten(reset) : 0;
}

std::int64_t FilterStream::Seek(std::int64_t offset, int whence) {
    return inner_ ? inner_->Seek(offset, whence) : Unsupported<std::int64_t>(-1);
}

std::int64_t FilterStream::Size() {
    return inner_ ? inner_->Size() : Unsupported<std::int64_t>(-1);
}

int FilterStream::Truncate(std::int64_t size) {
    return inner_ ? inner_->Truncate(size) : Unsupported(-1);
}

StreamState FilterStream::ReadState() {
    return inner_ ? inner_->ReadState() : kStreamError;
}

StreamState FilterStream::WriteState() {
    return inner_ ? inner_->WriteState() : kStreamError;
}

std::int32_t FilterStream::GetReadTimeout() {
    return inner_ ? inner_->GetReadTimeout() : Unsupported<std::int32_t>(-1);
}

std::int32_t FilterStream::GetWriteTimeout() {
    return inner_ ? inner_->GetWriteTimeout() : Unsupported<std::int32_t>(-1);
}

int FilterStream::SetReadTimeout(std::int32_t milliseconds) {
    return inner_ ? inner_->SetReadTimeout(milliseconds) : Unsupported(-1);
}

int FilterStream::SetWriteTimeout(std::int32_t milliseconds) {
    return inner_ ? inner_->SetWriteTimeout(milliseconds) : Unsupported(-1);
}

Stream* FilterStream::GetStream() {
    return inner_.Get();
}

// Passing the stream already held changes nothing, so no further reference is added for it.
int FilterStream::SetStream(Stream* stream) {
    if (stream != inner_.Get()) {
        inner_.Assign(AddStreamRef(stream));
    }
    return 0;
}

// Follows GetStream until a stream is not composable, has no inner stream or names itself as its
// own. A filter with nothing inside is therefore its own innermost stream, and null comes back
// only for a null argument.
Stream* InnermostStream(Stream* stream) {
    while (stream != nullptr) {
        auto* face = CastTo<ComposableStream>(stream);
        Stream* inner = face == nullptr ? nullptr : face->GetStream();
        if (inner == nullptr || inner == stream) {
            return stream;
        }
        stream = inner;
    }
    return nullptr;
}

// This list stands in place of the parent's, so FilterStream and ComposableStream have to be named
// again to stay reachable by cast.
void* CountingStream::CastTo(ClassIdentifier id) {
    return CastAmong<CountingStream, FilterStream, ComposableStream>(this, id);
}

std::int32_t CountingStream::Read(void* buffer, std::int32_t count) {
    const std::int32_t n = FilterStream::Read(buffer, count);
    // Only positive results are counted; adding a -1 failure would lower the total.
    if (n > 0) {
        readCount_ += n;
    }
    return n;
}

std::int32_t CountingStream::Write(const void* data, std::int32_t count) {
    const std::int32_t n = FilterStream::Write(data, count);
    if (n > 0) {
        writeCount_ += n;
    }
    return n;
}

// Reports what passed through this filter and does not ask the inner stream, whose own count is
// neither read nor reset. The old total is returned even when it is reset.
std::int32_t CountingStream::BytesRead(bool reset) {
    const std::int32_t n = readCount_;
    if (reset) {
        readCount_ = 0;
    }
    return n;
}

std::int32_t CountingStream::BytesWritten(bool reset) {
    const std::int32_t n = writeCount_;
    if (reset) {
        writeCount_ = 0;
    }
    return n;
}

// Nothing is flushed here: kept input and pending output are dropped with their buffers unless
// Flush ran earlier.
ConvertingStream::~ConvertingStream() = default;

void* ConvertingStream::CastTo(ClassIdentifier id) {
    return CastAmong<ConvertingStream, FilterStream, ComposableStream>(this, id);
}

// Rounds up to a multiple of 4096 with at least 4097 bytes to spare: 0 and 4095 both give 8192,
// 4096 gives 12288. The spare room means Read never tops up its kept bytes with a zero-length
// read, whose 0 would pass for the end of the input.
std::int32_t ConvertingStream::KeptBufferSize(std::int64_t kept) {
    // Near 2 GiB the rounding passes the 32-bit range: worked in 64 bits and refused there.
    const std::int64_t size = (kept | 4095) + 4097;
    if (kept < 0 || size > std::numeric_limits<std::int32_t>::max()) {
        return -1;
    }
    return static_cast<std::int32_t>(size);
}

// The target buffer and size change only after the allocation and copy succeed, so a false result
// leaves both as they were.
bool ConvertingStream::Keep(Buffer* buffer, std::int32_t* size, const char* bytes, std::int32_t length) {
    const std::int32_t bufferSize = KeptBufferSize(length);
    if (bufferSize < 0) {
        return false;
    }
    Buffer kept(new (std::nothrow) char[static_cast<std::size_t>(bufferSize)]);
    if (!kept) {
        return false;
    }
    std::memcpy(kept.get(), bytes, static_cast<std::size_t>(length));
    *buffer = std::move(kept);
    *size = bufferSize;
    return true;
}

// Gives Convert memory for its output. stepBlocks_ owns the block, so Convert must not free it,
// and the output has to be copied or written before the next ClearStepBlocks call.
char* ConvertingStream::Alloc(std::int32_t size) {
    if (size < 1 || size > kMaxAlloc) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    stepBlocks_.emplace_back(new char[static_cast<std::size_t>(size)]);
    return stepBlocks_.back().get();
}

// Serves leftover output first, then kept input, then fresh input. The result may be shorter than
// count; after a failure it stays -1, even for a count of 0, until SetStream.
std::int32_t ConvertingStream::Read(void* buffer, std::int32_t count) {
    if (Inner() == nullptr || readFailed_) {
        return Unsupported<std::int32_t>(-1);
    }
    if (count < 1) {
        return 0;
    }
    auto* out = static_cast<char*>(buffer);
    if (readOverflowCount_ > 0) {
        const std::int32_t n = std::min(count, readOverflowCount_);
        std::memcpy(out, readOverflow_.get() + readOverflowOffset_, static_cast<std::size_t>(n));
        readOverflowOffset_ += n;
        readOverflowCount_ -= n;
        return n;
    }
    std::int32_t delivered = 0;
    // A pass may consume input and yield no output. Returning 0 then would look like the end of
    // the stream, so passes repeat until something is delivered or the inner stream ends or fails.
    while (delivered == 0) {
        // The input of this pass: the kept bytes (held here while the next kept buffer is made)
        // topped up from the inner stream, or a read straight into the caller's buffer.
        Buffer held;
        const char* input = nullptr;
        std::int32_t length = 0;
        Mode mode = kReading;
        bool inCaller = false;
        if (readKeptCount_ > 0) {
            // A drained overflow leaves its offset above 0. It shows that the input was kept
            // because output did not fit, not because a unit was incomplete, so it is converted
            // again before more is read. Clearing the offset lets a later pass top the bytes up.
            if (readOverflowOffset_ > 0) {
                readOverflow_.reset();
                readOverflowOffset_ = 0;
                length = readKeptCount_;
            } else {
                const std::int32_t n =
                    Inner()->Read(readKept_.get() + readKeptCount_, readKeptSize_ - readKeptCount_);
                // The kept bytes have not been moved out yet, so a later Read can try again after
                // an inner failure.
                if (n < 0) {
                    return -1;
                }
                length = readKeptCount_ + std::min(n, readKeptSize_ - readKeptCount_);
                mode = n == 0 ? kReadEnd : kReading;
            }
            held = std::move(readKept_);
            input = held.get();
            readKeptCount_ = 0;
            readKeptSize_ = 0;
        } else {
            const std::int32_t n = Inner()->Read(out, count);
            if (n <= 0) {
                return n;
            }
            input = out;
            length = std::min(n, count);
            inCaller = true;
        }
        std::int32_t position = 0;
        while (position < length) {
            ClearStepBlocks();
            const char* output = nullptr;
            std::int32_t outputLength = 0;
            std::int32_t used = Convert(input + position, length - position, mode, &output, &outputLength);
            if (used < 0 || (used == 0 && mode == kReadEnd)) {
                // A unit cut off by the end of the input is as broken as a refused one.
                readFailed_ = true;
                ClearStepBlocks();
                SetLastError(ERROR_INVALID_FUNCTION);
                return -1;
            }
            // Zero means the unit needs more bytes. The tail is kept for the next pass, or for the
            // next call if this one has already delivered something.
            if (used == 0) {
                if (!KeepRead(input + position, length - position)) {
                    return -1;
                }
                break;
            }
            used = std::min(used, length - position);
            outputLength = output == nullptr ? 0 : std::max(outputLength, 0);
            std::int32_t room = count - delivered;
            if (inCaller) {
                // Output written over input not consumed yet would corrupt the next step.
                room = std::min(room, used);
            }
            std::int32_t now = outputLength;
            // With count 100 and 100 bytes read in place, a step using 10 and giving 15 has room
            // for 10; the other 5 go to the overflow. They are saved before the move below, since
            // output may lie in the caller's buffer and be overwritten by it.
            if (outputLength > room) {
                now = room;
                readOverflow_.reset(new char[static_cast<std::size_t>(outputLength - room)]);
                std::memcpy(readOverflow_.get(), output + room,
                            static_cast<std::size_t>(outputLength - room));
                readOverflowCount_ = outputLength - room;
                readOverflowOffset_ = 0;
            }
            if (now > 0 && output != out + delivered) {
                std::memmove(out + delivered, output, static_cast<std::size_t>(now));
            }
            delivered += now;
            position += used;
            // Conversion stops at the first overflow, because a second would replace it. In the
            // example above the remaining 90 input bytes are kept, the next Read returns the 5,
            // and the one after converts the 90 without reading first.
            if (readOverflowCount_ > 0 && position < length) {
                if (!KeepRead(input + position, length - position)) {
                    return -1;
                }
                break;
            }
        }
    }
    ClearStepBlocks();
    return delivered;
}

// Losing these bytes would leave a gap in the converted data, so a failed allocation ends reading
// for good rather than for one call.
bool ConvertingStream::KeepRead(const char* bytes, std::int32_t length) {
    if (!Keep(&readKept_, &readKeptSize_, bytes, length)) {
        readFailed_ = true;
        ClearStepBlocks();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    readKeptCount_ = length;
    return true;
}

// Returns 1 once nothing is pending; otherwise it passes on the inner stream's 0 or negative
// result and keeps the unsent bytes for another try.
std::int32_t ConvertingStream::DrainPending() {
    while (writePendingCount_ > 0) {
        const std::int32_t n = Inner()->Write(writePending_.get() + writePendingOffset_, writePendingCount_);
        if (n <= 0) {
            return n;
        }
        const std::int32_t taken = std::min(n, writePendingCount_);
        writePendingOffset_ += taken;
        writePendingCount_ -= taken;
    }
    writePending_.reset();
    writePendingOffset_ = 0;
    return 1;
}

// The input behind this output already counts as consumed and will not be converted again, so
// whatever the inner stream refuses is saved as pending. Pending must be empty on entry, as it is
// overwritten; callers drain first and stop at the first false.
bool ConvertingStream::WriteOut(const char* output, std::int32_t length) {
    if (output == nullptr || length <= 0) {
        return true;
    }
    const std::int32_t written = std::clamp(Inner()->WriteFully(output, length), 0, length);
    if (written == length) {
        return true;
    }
    writePending_.reset(new char[static_cast<std::size_t>(length - written)]);
    std::memcpy(writePending_.get(), output + written, static_cast<std::size_t>(length - written));
    writePendingCount_ = length - written;
    writePendingOffset_ = 0;
    return false;
}

std::int32_t ConvertingStream::Write(const void* data, std::int32_t count) {
    if (Inner() == nullptr || writeFailed_) {
        return Unsupported<std::int32_t>(-1);
    }
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Older output has to go out first. If it cannot, none of the new data is taken and the caller
    // may offer it again.
    if (const std::int32_t drained = DrainPending(); drained <= 0) {
        return drained;
    }
    if (count > 0) {
        // The sum is formed in 64 bits, so it cannot wrap before KeptBufferSize refuses it.
        const std::int32_t size = KeptBufferSize(std::int64_t{writeKeptCount_} + count);
        if (size < 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        // A failed allocation leaves the earlier kept bytes untouched, with none of the new data
        // added.
        if (size > writeKeptSize_) {
            Buffer larger(new (std::nothrow) char[static_cast<std::size_t>(size)]);
            if (!larger) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return -1;
            }
            if (writeKeptCount_ > 0) {
                std::memcpy(larger.get(), writeKept_.get(), static_cast<std::size_t>(writeKeptCount_));
            }
            writeKept_ = std::move(larger);
            writeKeptSize_ = size;
        }
        std::memcpy(writeKept_.get() + writeKeptCount_, data, static_cast<std::size_t>(count));
        writeKeptCount_ += count;
    }
    std::int32_t position = 0;
    while (position < writeKeptCount_) {
        ClearStepBlocks();
        const char* output = nullptr;
        std::int32_t outputLength = 0;
        std::int32_t used = Convert(writeKept_.get() + position, writeKeptCount_ - position, kWriting,
                                    &output, &outputLength);
        if (used < 0) {
            writeFailed_ = true;
            ClearStepBlocks();
            SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
        // An incomplete unit is no error while writing; it waits for the next Write or for Flush.
        if (used == 0) {
            break;
        }
        position += std::min(used, writeKeptCount_ - position);
        if (!WriteOut(output, outputLength)) {
            break;
        }
    }
    // The rest moves to the front; the buffer is large enough for it already.
    writeKeptCount_ -= position;
    if (writeKeptCount_ > 0 && position > 0) {
        std::memmove(writeKept_.get(), writeKept_.get() + position,
                     static_cast<std::size_t>(writeKeptCount_));
    }
    ClearStepBlocks();
    // The whole count is reported because every byte is now converted or kept here, even if the
    // inner stream has accepted less.
    return count;
}

// Drains pending output, converts all kept input, and flushes the inner stream only when nothing
// remains in either buffer.
int ConvertingStream::Flush() {
    if (Inner() == nullptr || writeFailed_) {
        return Unsupported(-1);
    }
    if (const std::int32_t drained = DrainPending(); drained <= 0) {
        // A 0 from the inner stream may come without an error code, so one is set here; after a
        // negative result the inner stream's own error stands.
        if (drained == 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        return -1;
    }
    std::int32_t position = 0;
    while (position < writeKeptCount_) {
        ClearStepBlocks();
        const char* output = nullptr;
        std::int32_t outputLength = 0;
        const std::int32_t used = Convert(writeKept_.get() + position, writeKeptCount_ - position, kFlushing,
                                          &output, &outputLength);
        // Zero is a failure here, unlike in Write: no further input will come to complete the
        // unit.
        if (used <= 0) {
            writeFailed_ = true;
            break;
        }
        position += std::min(used, writeKeptCount_ - position);
        // A refused write does not set writeFailed_, so a later Flush can drain the rest and carry
        // on from the unconverted input.
        if (!WriteOut(output, outputLength)) {
            break;
        }
    }
    ClearStepBlocks();
    writeKeptCount_ -= position;
    if (writeKeptCount_ > 0) {
        if (position > 0) {
            std::memmove(writeKept_.get(), writeKept_.get() + position,
                         static_cast<std::size_t>(writeKeptCount_));
        }
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    writeKept_.reset();
    writeKeptSize_ = 0;
    if (writePendingCount_ > 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return Inner()->Flush();
}

// Convert can use and produce different numbers of bytes, so inner positions and sizes do not
// match the converted data. Seek, Size and Truncate are refused even when an inner stream is
// present.
std::int64_t ConvertingStream::Seek(std::int64_t, int) {
    return Unsupported<std::int64_t>(-1);
}

std::int64_t ConvertingStream::Size() {
    return Unsupported<std::int64_t>(-1);
}

int ConvertingStream::Truncate(std::int64_t) {
    return Unsupported(-1);
}

StreamState ConvertingStream::ReadState() {
    return Inner() == nullptr || readFailed_ ? kStreamError : Inner()->ReadState();
}

StreamState ConvertingStream::WriteState() {
    return Inner() == nullptr || writeFailed_ ? kStreamError : Inner()->WriteState();
}

// Flush must come before the switch, while Inner() is still the old stream. Its result is ignored,
// and Forget then discards what could not be written. Setting the same stream again also clears
// the buffers and both failure flags.
int ConvertingStream::SetStream(Stream* stream) {
    (void)Flush();
    FilterStream::SetStream(stream);
    readFailed_ = false;
    writeFailed_ = false;
    Forget();
    return 0;
}

// Counts and offsets are cleared along with their buffers; a leftover overflow offset would make
// Read treat the new stream's first incomplete unit as ready to convert. The failure flags are
// left to the caller.
void ConvertingStream::Forget() {
    ClearStepBlocks();
    readKept_.reset();
    readKeptCount_ = readKeptSize_ = 0;
    readOverflow_.reset();
    readOverflowCount_ = readOverflowOffset_ = 0;
    writeKept_.reset();
    writeKeptCount_ = writeKeptSize_ = 0;
    writePending_.reset();
    writePendingCount_ = writePendingOffset_ = 0;
}

}  // namespace sorvan
