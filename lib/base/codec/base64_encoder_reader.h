// A reader that delivers the base64 text of its source (standard alphabet, '=' padding, lines of
// 76 characters each ending in CR LF, the last one too): it reads the source in pieces, pushes
// them through a Base64Writer into an internal bladder pipe and reads the text back out of it.
// Line breaks do not depend on how the source hands its bytes out.
#pragma once

#include <cstdint>

#include "lib/base/codec/base64_writer.h"
#include "lib/base/stream/bladder_stream.h"
#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class Base64EncoderReader : public Stream, public ComposableStream {
public:
    // Takes one reference to `source`; a null source fails every Read.
    explicit Base64EncoderReader(Stream* source);
    // Releases the encoder and the source.
    ~Base64EncoderReader() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Base64EncoderReader>(); }
    void* CastTo(ClassIdentifier id) override;

    // Up to `count` characters of the text; 0 at its end. A source failure gives -1 and keeps the
    // text encoded so far for the next call.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Fails with ERROR_INVALID_FUNCTION.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // The pipe's read state; kStreamError for writing.
    StreamState ReadState() override;
    StreamState WriteState() override;
    // The source's.
    std::int32_t GetReadTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;

    // The source.
    Stream* GetStream() override;

private:
    // Source bytes read at a time.
    static constexpr std::int32_t kPiece = 8192;

    BladderStream pipe_{BladderStreamSector::kCapacity};
    StreamPtr source_;
    BasicStreamPtr<Base64Writer> encoder_;
};

}  // namespace sorvan
