// The face of a filter stream (buffering, decoding, tokenizing) through which the stream it reads
// from or writes to, its inner stream, can be reached or replaced.
#pragma once

#include "lib/base/core/castable.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

class ComposableStream : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<ComposableStream>(); }

    // The inner stream, or null. No reference is added.
    virtual Stream* GetStream() = 0;

    // Replaces the inner stream; 0 on success. A filter that supports it takes a reference on the
    // new stream and drops its reference on the old one; replacing a stream by itself changes
    // nothing. Default: fails with ERROR_INVALID_FUNCTION.
    virtual int SetStream(Stream* stream);

    // Throws away what the filter has buffered but not yet delivered or written; 0 on success.
    // Default: fails with ERROR_INVALID_FUNCTION.
    virtual int Discard();
};

}  // namespace sorvan
