// The row texts of the check list (CCheckListCtrl): plain text, links written "<{" text "#" id
// ["#" ignored text] "}>", and "$" marks that divide a row's visible text into the segments the
// context menu works on. A backslash makes the character after it plain text, so that a value
// taken from a filter (a subject, an address, a header name) is shown as typed whatever it holds:
// EscapeMarkup writes such a value, and every reader here honours it.
//
// Layout is in the fixed metrics of the drawing context (every character one advance wide):
// where each run is drawn, the rectangle of every link and of every segment, and which of them a
// point hits. Pure functions; no window, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/window.h"

namespace sorvan {

// `text` with a backslash before every character the markup reads ("<", ">", "{", "}", "#", "$"
// and the backslash itself).
std::u16string EscapeMarkup(std::u16string_view text);
std::string EscapeMarkup(std::string_view text);

// One piece of a row as drawn: plain text or a link's text, with the link's identifier.
struct MarkupRun {
    std::u16string text;  // what is shown (escapes resolved, segment marks removed)
    bool link = false;
    std::u16string id;  // the link's identifier (links only)
};

struct RowMarkup {
    std::vector<MarkupRun> runs;
    // The visible text split at the segment marks (at least one, possibly empty, segment).
    std::vector<std::u16string> segments;
    // The shown text (the runs' texts one after the other).
    std::u16string Visible() const;
};

// Reads a row's text. A "<{" without a closing "}>" ends the row there: nothing after it is shown.
RowMarkup ParseRowMarkup(std::u16string_view text);

// A link as laid out: its rectangle, its text and identifier.
struct LinkBox {
    RECT rect{};
    std::u16string text;
    std::u16string id;
};
// A segment as laid out (the rectangle the context menu's focus frame is drawn around).
struct SegmentBox {
    RECT rect{};
    int index = 0;
    std::u16string text;
};
// A piece drawn: where, what, and how: a link, or plain text of fewer than two characters between
// two links, is underlined in the link colour (so links one space apart read as one run).
struct DrawnRun {
    LONG x = 0;
    std::u16string text;
    bool underlined = false;
};

struct RowLayout {
    std::vector<DrawnRun> runs;
    std::vector<LinkBox> links;  // none on a greyed row: its links cannot be clicked
    std::vector<SegmentBox> segments;
    LONG width = 0;  // the shown text's width
};

// Lays out `text` from (x, y) with characters `advance` wide and `height` high.
RowLayout LayoutRow(std::u16string_view text, LONG x, LONG y, LONG advance, LONG height, bool greyed);

// The index of the first link (segment) whose rectangle holds the point; none when none does.
std::optional<std::size_t> HitLink(const RowLayout& layout, POINT point);
std::optional<std::size_t> HitSegment(const RowLayout& layout, POINT point);

// The text with its markup dropped (links as their text, escapes resolved, marks removed): how a
// description reads as plain text.
std::u16string PlainRowText(std::u16string_view text);

}  // namespace sorvan
