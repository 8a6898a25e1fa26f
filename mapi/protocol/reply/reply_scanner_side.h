// The scanner's side of the reply frame (reply_frame.h), the same for every reply scanner: flex's
// buffer fields are in reach only inside the generated scanner, so each .l file expands this
// macro after its rules with its own parser class.
//
//   TakeBuffered  hands the bytes the scanner has read ahead to a literal reader.
//   PendingToken  the token being matched when the scanner refills at `refill` (flex moves it to
//                 the start of its buffer first).
//   AtResponseStart  whether the scanner stands between responses (its INITIAL condition).
#pragma once

#define SORVAN_REPLY_SCANNER_SIDE(Parser)                                                                       \
    std::size_t Parser::TakeBuffered(char* out, std::size_t max) {                                              \
        if (YY_CURRENT_BUFFER == nullptr) {                                                                     \
            return 0;                                                                                           \
        }                                                                                                       \
        return TakeScannerBuffer(&yy_c_buf_p, &yy_hold_char, &YY_CURRENT_BUFFER_LVALUE->yy_ch_buf[yy_n_chars], \
                                 &YY_CURRENT_BUFFER_LVALUE->yy_at_bol, out, max);                               \
    }                                                                                                           \
    std::string_view Parser::PendingToken(const char* refill) {                                                 \
        if (YY_CURRENT_BUFFER == nullptr) {                                                                     \
            return {};                                                                                          \
        }                                                                                                       \
        const char* const start = YY_CURRENT_BUFFER_LVALUE->yy_ch_buf;                                          \
        if (refill <= start || refill > start + YY_CURRENT_BUFFER_LVALUE->yy_buf_size) {                        \
            return {};                                                                                          \
        }                                                                                                       \
        return std::string_view(start, static_cast<std::size_t>(refill - start));                              \
    }                                                                                                           \
    bool Parser::AtResponseStart() {                                                                            \
        return YY_START == INITIAL;                                                                             \
    }
