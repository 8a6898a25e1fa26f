// A pass-through stream that keeps the CRC-32 of every byte it reads from or writes to its inner
// stream: a copy checks its data on the way instead of in a second pass.
#pragma once

#include <cstdint>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class Crc32Stream : public Stream, public ComposableStream {
public:
    // Takes a reference on `inner`, which may be null (every transfer then fails).
    explicit Crc32Stream(Stream* inner);
    // Releases the inner stream.
    ~Crc32Stream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Crc32Stream>(); }
    void* CastTo(ClassIdentifier id) override;

    // The inner stream's Read or Write, its result unchanged; the bytes it moved are added to the
    // CRC. Without an inner stream they fail with ERROR_INVALID_FUNCTION.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // The inner stream's, or kStreamError without one.
    StreamState ReadState() override;
    StreamState WriteState() override;

    // ComposableStream: the inner stream. It cannot be replaced, or the CRC would mix two sources.
    Stream* GetStream() override;

    // The standard CRC-32 of all bytes read, or accepted by the inner stream, so far; 0 before any.
    std::uint32_t Crc() const { return crc_; }

private:
    StreamPtr inner_;
    std::uint32_t crc_ = 0;
};

}  // namespace sorvan
