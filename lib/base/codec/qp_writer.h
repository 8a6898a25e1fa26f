// Encodes what is written to it as quoted-printable body text (lines of at most 76 characters,
// not strict, line breaks as CR LF) into an output stream: the MIME writer writes body parts
// through it.
//
// Input is gathered in blocks of 4094 bytes (4096 when a line break that follows is taken along)
// and encoded with one encoder for the whole text, so line lengths run on across blocks and the
// output is that of QPEncoder::Encode over the whole input, however it was cut into writes and
// flushes. White space at the end of what has been written so far is held back until the next
// byte or Finish shows whether it ends a line.
#pragma once

#include <cstdint>

#include "lib/base/codec/encoding_writer.h"
#include "lib/base/codec/quoted_printable.h"

namespace sorvan {

class QPWriter : public EncodingWriter {
public:
    // Input bytes gathered before a block is encoded; a CR LF pair is never cut, so a block may
    // take up to two more.
    static constexpr std::int32_t kBlockFill = 4094;
    static constexpr std::int32_t kBlockSize = 4096;

    // Takes one reference to `output`.
    explicit QPWriter(Stream* output);
    // Finishes the text, then releases the output.
    ~QPWriter() override;

    static ClassIdentifier ClassId() { return ClassIdOf<QPWriter>(); }
    void* CastTo(ClassIdentifier id) override;

    // Takes all `count` bytes, encoding and writing each block as it fills. When the output fails
    // the bytes taken so far are returned (they stay in the writer), or -1 when none were.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Encodes and writes the gathered bytes (the output itself is not flushed). 0 or -1.
    [[nodiscard]] int Flush() override;
    int Finish() override;

private:
    // Fills the block from data up to kBlockFill and the line break behind it; the bytes taken.
    std::int32_t FillBlock(const unsigned char* data, std::int32_t count);

    QPEncoder encoder_;
    unsigned char block_[kBlockSize];
    std::int32_t fill_ = 0;
};

}  // namespace sorvan
