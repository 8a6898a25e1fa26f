/*
 * Gives the value classes their shared output steps: escaping text for a calendar line, cutting it
 * at a character boundary and writing it whole to a stream. The text helpers work on bytes and
 * need no valid UTF-8.
 */
#include "lib/calendar/value_support.h"

#include <climits>

#include "lib/base/stream/stream.h"

namespace sorvan::Calendar {

namespace {

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A caret before one of these would be read by an RFC 6868 decoder as part of an escape.
bool CaretNeedsDoubling(char next) {
    return next == 'n' || next == 'N' || next == '\'' || next == '^' || next == '"' || next == '\r' ||
           next == '\n';
}

}  // namespace

int WriteBytes(Stream* stream, std::string_view bytes) {
    // The stream takes a 32-bit length, so a larger size is refused before the cast below.
    if (stream == nullptr || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (bytes.empty()) {
        return 0;
    }
    const auto length = static_cast<std::int32_t>(bytes.size());
    return stream->WriteFully(bytes.data(), length) == length ? 0 : -1;
}

std::size_t CutAtCodePoint(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t length = limit;
    // The byte at the cut tells whether a sequence is split: "aé" is three bytes, and limit 2
    // lands on the last, so the cut moves back to 1.
    for (int given = 0; given < 3 && length > 0 && IsContinuationByte(text[length]); ++given) {
        --length;
    }
    return IsContinuationByte(text[length]) ? limit : length;
}

void AppendProtectedText(std::string* out, std::string_view text, bool parameterValue, bool quoted) {
    const bool caretEscapes = parameterValue || quoted;
    out->reserve(out->size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '\r' || c == '\n') {
            if (c == '\r' && next == '\n') {
                // CR LF counts as one break, so its LF is skipped.
                ++i;
            }
            out->append(parameterValue ? "^n" : "\\n");
        } else if (c == '"' && caretEscapes) {
            out->append("^'");
        } else if (c == '^' && caretEscapes && CaretNeedsDoubling(next)) {
            // The text "^n" becomes "^^n", which decodes back to a caret and an n instead of a
            // line break; a caret before "a" stays single.
            out->append("^^");
        } else {
            out->push_back(c);
        }
    }
}

}  // namespace sorvan::Calendar
