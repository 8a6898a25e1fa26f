// What a class implementing a Stream needs beyond the callers' interface (stream.h).
//
// Read, Write, ReadState and WriteState are pure: every stream answers them. Every other operation
// has a default in Stream, so a concrete stream overrides only what it supports: Flush, the
// Available and Bytes counters answer 0, GetName "", DeleteOnRelease true, CopyTo, ReadFully and
// WriteFully loop over Read and Write, and the rest (Seek, Size, Truncate, the time-outs, SetName)
// fail the same way everywhere: -1 with the last error ERROR_INVALID_FUNCTION.
//
// The last ReleaseStream deletes a stream that answers true from DeleteOnRelease and leaves one
// that answers false to whoever manages its storage. Streams on a thread's stack need neither:
// ReleaseStream never counts them down.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"

namespace sorvan {

// For streams that implement Seek: the target of `offset` from the origin `whence` names, on a
// stream of `size` bytes standing at `position`, saturated at the ends of the 64-bit range (the
// caller clamps it to what it supports). False, with ERROR_BAD_ARGUMENTS, for another whence.
bool SeekTarget(std::int64_t offset, int whence, std::int64_t position, std::int64_t size,
                std::int64_t* target);

// The state a transfer with this result leaves behind, for streams that keep their own states: a
// negative result reads the calling thread's last error, so call it before anything can change it.
StreamState StateOfTransfer(std::int64_t result);

// The failure of CopyTo for a negative *count: sets it to 0 and the last error to
// ERROR_BAD_ARGUMENTS, and returns -1. For streams that replace CopyTo.
int RejectCount(std::int64_t* count);

}  // namespace sorvan
