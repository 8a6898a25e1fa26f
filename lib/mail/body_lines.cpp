/*
 * Copies a body to a stream line by line with CRLF endings, and reports a failed write or a bad
 * stream state as -1.
 */
#include "lib/mail/body_lines.h"

#include "lib/mail/header_line_writer.h"

namespace sorvan {

int WriteStateResult(Stream& out) {
    const StreamState state = out.WriteState();
    return state == kStreamError || state == kStreamTimedOut ? -1 : 0;
}

int WriteBodyLines(Stream* body, std::uint32_t flags, bool dotMode, Stream& out) {
    bool written = true;
    bool lineStart = true;
    const int result = ForEachBodyLine(body, flags, [&](std::string_view line, bool delimited) {
        // A "." counts only at the start of a line. This stop leaves `written` true, which tells
        // it apart from a failed write.
        if (dotMode && lineStart && line == ".") {
            return false;
        }
        written = WriteText(out, line) && (!delimited || WriteText(out, "\r\n"));
        lineStart = delimited;
        return written;
    });
    if (result != 0 || !written) {
        return -1;
    }
    return WriteStateResult(out);
}

}  // namespace sorvan
