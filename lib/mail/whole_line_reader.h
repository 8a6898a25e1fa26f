// Whole lines from a line tokenizer, for the header readers. A tokenizer hands a line longer than
// its limit, or one that fills its buffer, out in pieces, and its read state cannot always tell a
// piece from the last line of the data (a memory stream's buffer ends where the data ends). Here
// the pieces are joined up to the limit, so a line is either whole or known to be too long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/stream/tokenizer.h"

namespace sorvan {

class WholeLineReader {
public:
    enum class Kind {
        kLine,     // a line, with its line end when the tokenizer keeps it
        kTooLong,  // a line longer than the limit, read and thrown away
        kEnd,      // no more data
        kFailed,   // the tokenizer failed or timed out (ERROR_TIMEOUT)
    };

    // `limit`: the most a line may hold, as the tokenizer delivers it.
    WholeLineReader(Tokenizer& tokenizer, std::int32_t limit) : tokenizer_(tokenizer), limit_(limit) {}

    // The next line. `*line` stays valid until the next call; for kTooLong it holds the line's
    // first byte only. `*delimited`: the line ended with a line end (the last line of the data
    // may not).
    Kind Next(std::string_view* line, bool* delimited);

private:
    // False, with the cause in the last error, when a token came without its line end because
    // the tokenizer failed or timed out.
    bool Usable();

    Tokenizer& tokenizer_;
    std::int32_t limit_;
    std::string assembled_;
};

}  // namespace sorvan
