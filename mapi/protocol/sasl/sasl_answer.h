// Reading the server's answer to one step of a SASL exchange (IMAP's AUTHENTICATE, SMTP's AUTH).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/stream/stream.h"
#include "mapi/protocol/sasl/sasl_kind.h"

namespace sorvan::sasl {

// Results of SaslReadAnswer.
inline constexpr int kSaslChallenge = 0;
inline constexpr int kSaslCompleted = 2;
inline constexpr int kSaslFailed = -1;

// Reads whole lines (ended by CR LF) from `stream` until one answers the last step, and gives:
//   kSaslChallenge  a challenge, decoded into `data` (empty for an empty one);
//   kSaslCompleted  the exchange ended with success;
//   kSaslFailed     it ended with a refusal, or the answer cannot be read or understood; the
//                   last error says which: ERROR_ACCESS_DENIED (a refusal), ERROR_HOST_UNREACHABLE
//                   (a BYE), ERROR_INVALID_DATA (a line of no known form, or cut short),
//                   ERROR_HANDLE_EOF (the end of the data), ERROR_INVALID_PARAMETER (arguments),
//                   or the reader's own cause.
// Kind 0 (IMAP): a line "+" or "+ <base64>" is a challenge; untagged lines ("* ...", such as a
// capability update) are skipped, except a BYE, which fails at once with its text in `data`; the line that
// starts with `tag` and a space completes the command: OK gives kSaslCompleted, NO, BAD or anything else
// kSaslFailed. Any other line fails. Kind 1 (SMTP): continuation lines ("334-...") are skipped; the last
// line's code decides: 2xx completes, 3xx is a challenge (the base64 after the line's last space), anything
// else fails. Another kind fails. A line without CR LF (the end of the data, a time-out, a line longer than
// 64 KiB or than the caller's reader holds) fails.
//
// A stream that is a BufferedReader (the connection's reader) is read in place, so nothing after
// the answer is lost; any other is read through a buffer of this call, which keeps what it read
// beyond the answer (a server sends nothing more before the client's next step).
int SaslReadAnswer(Stream* stream, std::string* data, int kind, std::string_view tag);

}  // namespace sorvan::sasl
