// A body read line by line, and written back with CR LF line ends: the one loop under the entity
// writer (mime_entity.h) and the part writers (mime/wmime.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

// The longest piece of a body line handed out at once; a longer line comes in pieces, only the
// last of which is delimited.
inline constexpr std::int32_t kBodyLineLimit = 10240;

// -1 when the output's write state shows an error or a time-out, else 0.
int WriteStateResult(Stream& out);

// Reads `body` through a LineTokenizer with `flags` (its line ends, kTokenStripDelimiter and
// kTokenNulIsText as the caller needs them): `onLine(line, delimited)` answers false to stop. 0 at
// the end or when stopped; -1 when a read fails, a line cut by a failing source included.
template <class OnLine>
int ForEachBodyLine(Stream* body, std::uint32_t flags, OnLine onLine) {
    LineTokenizer lines(body, flags, false);
    for (;;) {
        std::int32_t count = kBodyLineLimit;
        const char* data = lines.NextToken(&count);
        if (data == nullptr) {
            return -1;
        }
        const bool delimited = lines.HasDelimiter();
        if (!delimited) {
            const StreamState state = lines.ReadState();
            if (state == kStreamTimedOut || state == kStreamError) {
                return -1;
            }
            if (count == 0) {
                return 0;
            }
        }
        if (!onLine(std::string_view(data, static_cast<std::size_t>(count)), delimited)) {
            return 0;
        }
    }
}

// Copies the lines of `body` (read with `flags`, which must strip the delimiter) to `out`, each
// delimited one ended by CR LF; with `dotMode` up to a line that is "." alone, which is not
// copied. 0, or -1 when a read or a write fails or the output's write state shows an error.
int WriteBodyLines(Stream* body, std::uint32_t flags, bool dotMode, Stream& out);

}  // namespace sorvan
