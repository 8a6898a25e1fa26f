// Encodes what is written to it as base64 (standard alphabet, '=' padding) into an output stream:
// the MIME writer writes body parts through it. With line breaks the text is cut into lines of
// 76 characters, each ending in CR LF, the last one too.
//
// Input is gathered in blocks of 5700 bytes (100 lines) and encoded with one encoder for the
// whole text: a Flush writes the whole groups gathered so far and keeps up to two bytes back, and
// only Finish (or releasing the writer) writes the last group with its padding. The output is
// therefore Base64Encode over the whole input (followed by CR LF with line breaks), however it
// was cut into writes and flushes.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/encoding_writer.h"

namespace sorvan {

class Base64Writer : public EncodingWriter {
public:
    // Input bytes gathered before a block is encoded: 100 lines.
    static constexpr std::int32_t kBlockSize = 100 * kBase64LineBytes;

    // Takes one reference to `output`.
    Base64Writer(Stream* output, bool lineBreaks);
    // Finishes the text, then releases the output.
    ~Base64Writer() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Base64Writer>(); }
    void* CastTo(ClassIdentifier id) override;

    // Takes all `count` bytes, encoding and writing each block as it fills. When the output fails
    // the bytes taken so far are returned (they stay in the writer), or -1 when none were.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Encodes and writes the whole groups gathered (the output itself is not flushed). 0 or -1.
    [[nodiscard]] int Flush() override;
    int Finish() override;

private:
    Base64Encoder encoder_;
    bool lineBreaks_;
    // Some text of the current input has been encoded, so Finish ends its last line.
    bool textStarted_ = false;
    unsigned char block_[kBlockSize];
    std::int32_t fill_ = 0;
    std::vector<char> text_;
};

}  // namespace sorvan
