// The writer's piece shared with its tests: user texts into the script.
#pragma once

namespace sorvan {
class Stream;
}

namespace sorvan::WMFilters {

// Writes `text` for a quoted string (a backslash before every backslash and double quote) or, with
// `dotStuffing`, for a text block (a '.' that starts the text or follows a CR or LF doubled,
// nothing escaped). Pieces of at most 254 bytes; 0, or -1 when a write takes fewer bytes than it
// was given. No text or an empty text writes nothing.
int WriteEscaped(const char* text, Stream& stream, bool dotStuffing);

}  // namespace sorvan::WMFilters
