// The text of one header field as it goes out: name, separator and value, folded into lines of
// at most 78 characters where the value allows it, and ended by CR LF. The header list and the
// MIME entity write every field they made in memory through it.
//
// Values made in memory may hold line breaks. A break a reader would take for the end of the
// field (one not followed by a blank, several in a row, or a lone CR) would let the rest of the
// value pass for a field of its own, so each becomes a fold ("\r\n "); breaks at the end of the
// value are dropped, since they would end the header block, and so are blanks after them. A run
// of breaks with blanks between them (a line of blanks alone, which RFC 5322 forbids writing and
// some readers take for the end of the header block) becomes one fold that keeps the blanks.
// Names lose CR and LF altogether, and the blanks they would begin with. A break followed by a
// blank and then text is already a fold and is kept, written as CR LF. So no line the writer
// writes holds blanks alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/stream/stream.h"

namespace sorvan {

inline constexpr std::size_t kHeaderFoldWidth = 78;

// Appends the field's text to `out`. With `fold`, each line longer than 78 characters is cut
// before a blank of the value (never inside the name or the separator): the rightmost TAB, or
// space after ";" or ")", within the first 78 characters of the line after its first, else the
// rightmost other space there, else the first blank after them. A cut leaves something other
// than blanks on both lines, and a line without such a blank stays long. Continuation lines
// begin with the blank they were cut before.
void ComposeHeaderField(std::string_view name, std::string_view separator, std::string_view value, bool fold,
                        std::string* out);

// Writes the composed text to `stream`: the bytes written, or -1 when the stream took fewer.
std::int64_t WriteHeaderField(Stream& stream, std::string_view name, std::string_view separator,
                              std::string_view value, bool fold);

// Writes all of `text`; false when the stream took fewer bytes.
bool WriteText(Stream& stream, std::string_view text);

}  // namespace sorvan
