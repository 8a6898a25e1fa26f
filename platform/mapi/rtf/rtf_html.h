// RTF bodies as HTML, read by our own reader on the caller's thread (no window, clipboard or
// apartment; conversions on several threads at once are independent).
//
// The RTF is read through the foundation's tokenizer (lib/base/codec/rtf_tokenizer.h):
// - encapsulated HTML ("\fromhtml1" in the document's header) gives back the HTML's own bytes:
//   the "{\*\htmltagN ...}" groups and the text between them, without what "\htmlrtf" marks as
//   RTF only and without the other ignorable groups; \par and \line are CR LF, \tab a tab,
//   \'hh its byte, \uN its character. The bytes are read in the charset the HTML declares (a
//   "charset=" in its markup), else in the document's \ansicpg, else 1252;
// - encapsulated text ("\fromtext") gives its text, escaped, in a minimal document;
// - other RTF gives a whole document declaring UTF-8 (the text is wide here; the part writer
//   declares what it writes): paragraphs, line breaks, tabs, bold, italic, underline, strike,
//   HYPERLINK fields as links, simple tables, escaped text; 8-bit text in its font's charset
//   (\fcharset, \cpg) or the document's \ansicpg, \uN with its \ucN fallback skipped; the font,
//   colour, style, information, picture and object destinations, \*-groups and \bin data
//   skipped.
// Nesting, counts and output are bounded by the input: an RTF of more than kMaxRtfForHtml bytes,
// groups nested deeper than kMaxRtfGroupDepth, output past kMaxHtmlPerRtfByte units a byte of RTF
// or past kMaxHtmlUnits give no HTML (logged as a warning), never a crash or a hang. A field's
// result links only once, to a target of at most 4096 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mapi/mapi_interfaces.h"

inline constexpr std::int64_t kMaxRtfForHtml = std::int64_t{64} << 20;
inline constexpr int kMaxRtfGroupDepth = 1000;
inline constexpr std::int64_t kMaxHtmlPerRtfByte = 16;
inline constexpr std::int64_t kMaxHtmlUnits = std::int64_t{1} << 28;

// Reads the RTF from the stream's current position to its end and converts it into *html
// (replaced; no byte-order mark). -1 when the stream or `html` is null; otherwise 1, with *html
// empty when the stream could not be read or the RTF gave no HTML.
int ConvertRtfToHtml(IStream* rtf, std::u16string* html);

// The conversion of RTF bytes already in memory; false (and *html empty) when they give no HTML.
bool RtfBytesToHtml(std::string_view rtf, std::u16string* html);
