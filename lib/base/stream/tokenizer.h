// The face of a stream that hands out its input a token at a time: a line, or a piece of one,
// pointed at in place inside a buffer, with its length.
//
// Which byte sequences end a token is chosen by flag bits: the line-end bits of line_end.h
// (kLineEndCr, kLineEndLf, kLineEndCrLf, kLineEndLfCr), kTokenNulIsText, and the way a token is
// handed out (kTokenStripDelimiter, kTokenZeroTerminate); DelimiterRule states the rule. The
// folded-line tokenizer adds the unfolding bits. The program's modes are kLineEndCrLf (with or
// without stripping), kLineEndLf | kLineEndCrLf, kLineEndCrLf | kTokenNulIsText with stripping,
// and the protocol client's kLineEndCrLf with zero termination.
#pragma once

#include <cstdint>

#include "lib/base/core/castable.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

enum TokenizerFlag : std::uint32_t {
    // NUL is data; without this bit a NUL byte ends a token.
    kTokenNulIsText = 0x10,
    // The token is handed out without its delimiter.
    kTokenStripDelimiter = 0x80,
    // The token is followed by a zero byte.
    kTokenZeroTerminate = 0x100,
    // Folded lines: either bit removes the line breaks of the folds, keeping the blank that
    // follows each (header unfolding); both together also remove that one blank (content-line
    // unfolding). With neither, folded lines are joined but keep their breaks.
    kTokenUnfold = 0x200,
    kTokenUnfoldBlank = 0x400,
};

// The bits that choose the delimiters.
inline constexpr std::uint32_t kTokenModeBits = 0x1F;
inline constexpr std::uint32_t kTokenUnfoldBits = kTokenUnfold | kTokenUnfoldBlank;

class Tokenizer : public virtual Stream {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<Tokenizer>(); }
    void* CastTo(ClassIdentifier id) override;

    // The next token. On entry *count is the most the token may hold (0 or less: the reader's
    // buffer size); on return it is the token's length. The bytes stay valid until the next
    // operation on the tokenizer. At the end of the data the result is non-null with *count 0;
    // null means the reader failed (*count 0, the cause in the last error and in ReadState).
    virtual char* NextToken(std::int32_t* count) = 0;

    // Whether the last token ended at a delimiter: false for a piece of a line (cut at the limit
    // or at a full buffer, the rest of the data at its end, or what had arrived at a time-out).
    virtual bool HasDelimiter() const = 0;
};

}  // namespace sorvan
