// Splits input into logical lines, joining folded continuations: a line end followed by a space or
// tab continues the line. MIME header lines and iCalendar content lines are read through one.
//
// A line end is only known to end the logical line once the byte after it is there, so the
// tokenizer waits for that byte (at the end of the data the line ends anyway). An empty line is
// never folded: the blank line before a body that starts with a space ends the headers. The
// unfolding bits choose what happens to the folds: neither keeps the line breaks inside the token,
// kTokenUnfold (or kTokenUnfoldBlank) removes them and keeps the blank after each, both remove the
// blank as well. Unfolded lines are assembled in the tokenizer's own buffer.
//
// The tokenizer always reads through a BufferedReaderImpl of its own (4096 bytes unless raised
// with SetBufferSize), and a logical line longer than the limit or the buffer comes in pieces
// without a delimiter, each unfolded by itself; GetRawLength adds up the raw bytes of the pieces.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/stream/buffered_tokenizer.h"

namespace sorvan {

class BufferedReaderImpl;

class FoldedLineTokenizer : public BufferedTokenizer {
public:
    // Reads `stream` (which may be null) with `flags`; kTokenZeroTerminate is set from
    // `nulTerminate`.
    FoldedLineTokenizer(Stream* stream, std::uint32_t flags, bool nulTerminate);
    // Without a source (attach one with Reset), every flag bit set.
    FoldedLineTokenizer();

    static ClassIdentifier ClassId() { return ClassIdOf<FoldedLineTokenizer>(); }
    void* CastTo(ClassIdentifier id) override;

    char* NextToken(std::int32_t* count) override;

    // A new source for the tokenizer's reader (bytes it still holds come first) and new flags. The
    // scan starts over; whether the last line was complete and the raw-length count stay. The
    // result of the reader's SetStream.
    int Reset(Stream* stream, std::uint32_t flags, bool nulTerminate);
    // Replaces the unfolding bits of the flags by `mode`.
    void SetUnfoldMode(std::uint32_t mode);
    // The raw bytes (before unfolding) of the logical line the last token belongs to, summed over
    // its pieces (held at INT32_MAX).
    std::int32_t GetRawLength() const { return rawLength_; }

protected:
    void RestartScan() override;
    void ForgetLine() override;
    void BeforeWrite() override;
    void BeforeReposition() override;

private:
    // Nothing new arrived: n bytes without a usable delimiter; `endDelimiter` is the length of one
    // ending exactly at n (its next byte is missing), else 0.
    char* TakeUndelimited(char* data, std::int32_t n, std::int32_t limit, std::int32_t endDelimiter,
                          std::int32_t* count);
    // Hands out the first `length` bytes as the token (unfolded, stripped and terminated as the
    // flags ask) and consumes them. `complete`: the logical line may have ended here; otherwise the
    // next token continues it.
    char* Finish(char* data, std::int32_t length, bool complete, std::int32_t* count);
    // The line's bytes up to `end` without the line breaks of its folds, in the tokenizer's buffer.
    char* Unfold(const char* data, std::int32_t end, std::int32_t* length);

    BufferedReaderImpl* ownReader_ = nullptr;
    // Where each folded line break of the line being assembled begins.
    std::vector<std::int32_t> folds_;
    std::int32_t rawLength_ = 0;
    bool rawLengthReset_ = true;
    // The read position begins a logical line, so a line break right there is an empty line and
    // not a fold. Kept across a time-out, which hands out pending bytes without taking them.
    bool lineStart_;
};

}  // namespace sorvan
