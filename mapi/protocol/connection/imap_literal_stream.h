// An IMAP literal ({n} followed by n bytes) read off the connection as a stream of its own: it
// yields exactly the literal's bytes. Finish reads what the consumer left of it and the lines that
// follow it in the reply (for a FETCH reply, the closing parenthesis line and the completion), so
// that the connection stands at the start of the next reply.
#pragma once

#include <cstdint>

#include "lib/base/stream/chunker_stream.h"

namespace sorvan {

class IMAPLiteralStream : public ChunkerStream {
public:
    // The largest piece Finish reads at once.
    static constexpr std::int32_t kPieceSize = 4096;

    // The `length` bytes that come next in `source`, which gets one reference, followed by
    // `trailingLines` lines. A negative length gives an unusable stream: reads fail and Finish
    // answers false.
    IMAPLiteralStream(std::int64_t length, Stream* source, std::int32_t trailingLines);
    // Finishes the literal.
    ~IMAPLiteralStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<IMAPLiteralStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Reads and drops the rest of the literal, then the trailing lines. True when the whole
    // literal came, each trailing line came whole (none empty), and the source holds no unread
    // bytes after them. The first call decides; later ones answer the same.
    bool Finish();

private:
    bool ReadTrailingLines();

    std::int32_t trailingLines_;
    bool finished_ = false;
    bool result_ = false;
};

}  // namespace sorvan
