// Line-end flag bits, shared by the line-ending printers (stream_print.h) and the tokenizers that
// split lines: an ending a printer chooses from a set of flags is one that a tokenizer given the
// same flags takes as a delimiter.
#pragma once

#include <cstdint>

namespace sorvan {

enum LineEndFlag : std::uint32_t {
    kLineEndCr = 0x01,    // a lone CR
    kLineEndLf = 0x02,    // a lone LF
    kLineEndCrLf = 0x04,  // the pair CR LF
    kLineEndLfCr = 0x08,  // the pair LF CR
};

}  // namespace sorvan
