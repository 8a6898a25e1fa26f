// HTML bodies kept as encapsulated RTF: the HTML's markup in ignorable "{\*\htmltagN ...}" groups,
// the text between the tags as ordinary RTF text, so that an RTF reader shows the text and a
// de-encapsulating reader gets the HTML's bytes back. Purely textual: the HTML is neither parsed
// nor validated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvan {

class Stream;
class StringStream;

// The most HTML WriteHtmlAsRtf takes (NUL bytes not counted): a body past it is refused.
inline constexpr std::int64_t kMaxEncapsulatedHtml = std::int64_t{32} << 20;

// The encapsulated RTF of `html` into *rtf (replaced), its 8-bit text in `codePage` (the number
// written after "\ansicpg" and after every "\fcharset", 0 for 65001).
//
// The text: "\", "{" and "}" get a backslash, a tab is "\tab " (the blank ends the word), bytes
// of 0x80 and above and control bytes are "\'HH". A line end (CR LF, CR or LF) is a blank for
// RTF readers inside "\htmlrtf ... \htmlrtf0" and the line end itself in an htmltag group
// ("\par" for CR LF), then a raw CR LF; so the HTML's own line ends come back.
// The tags: from each "<" to the first ">" after it, wrapped in "{\*\htmltag8 " (a "</" tag) or
// "{\*\htmltag0 " and "}"; several "<" before one ">" each open a group that closes there. A "<"
// with no ">" after it and a ">" that closes no tag stay characters of the text: shown to RTF
// readers inside "\htmlrtf ... \htmlrtf0" and given to de-encapsulating ones in an htmltag group
// (which may otherwise escape them as text). A tag that starts, case-insensitively, with "p>", "p ", "br>"
// or "br " is led by "\htmlrtf \par \htmlrtf0 ", a paragraph break for RTF readers only.
// One pass over the text; the result is at most 48 times the HTML. False (and *rtf empty) when it
// could pass 2 GiB or `rtf` is null.
bool HtmlToEncapsulatedRtf(std::string_view html, unsigned codePage, std::string* rtf);

// Reads `html` to its end (in pieces of 4096 bytes; NUL bytes are dropped, the rest kept), and
// writes its encapsulated RTF in code page 28591 to `rtf`, in pieces as it is made. The bytes
// written; -1 when either stream is null or a write fails; 0 with nothing written (and a warning
// logged) when a read fails or the HTML passes kMaxEncapsulatedHtml.
int WriteHtmlAsRtf(Stream* html, StringStream* rtf);

}  // namespace sorvan
