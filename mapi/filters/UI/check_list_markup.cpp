/*
 * Reads the markup of a row's text and turns it into drawable runs, link rectangles and segment
 * rectangles. MarkupReader makes one pass and feeds each shown character both to a run and to the
 * current segment, so the two are separate cuts of the same visible text. LayoutRow parses the
 * text afresh and places runs and segments in two independent walks; HitLink and HitSegment then
 * search the finished layout. Escape is the reverse side: what it writes, the reader must give
 * back unchanged.
 */
#include "mapi/filters/UI/check_list_markup.h"

namespace sorvan {

namespace {

// The characters Escape protects. It has to cover each character MarkupReader gives a meaning to;
// a new mark in the reader must be added here too, or escaped values containing it would no longer
// read back whole.
template <class Char>
bool IsMarkupChar(Char c) {
    return c == '<' || c == '>' || c == '{' || c == '}' || c == '#' || c == '$' || c == '\\';
}

template <class String, class View>
String Escape(View text) {
    String out;
    out.reserve(text.size());
    for (const auto c : text) {
        if (IsMarkupChar(c)) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Reads the row left to right, resolving escapes; collects runs and segments.
class MarkupReader {
public:
    // Only a view is held, so the caller's text must outlive the reader. Read moves the result
    // out, so a reader serves for one call.
    explicit MarkupReader(std::u16string_view text) : text_(text) {}

    RowMarkup Read() {
        std::size_t at = 0;
        while (at < text_.size()) {
            const char16_t c = text_[at];
            if (c == '\\') {
                at = Literal(at);
            } else if (c == '<' && at + 1 < text_.size() && text_[at + 1] == '{') {
                const std::size_t close = FindClose(at + 2);
                if (close == std::u16string_view::npos) {
                    break;  // an unclosed link ends what is shown
                }
                Link(at + 2, close);
                at = close + 2;
            } else if (c == '$') {
                NextSegment();
                ++at;
            } else {
                Shown(c);
                ++at;
            }
        }
        // Reached after an unclosed link as well, so the text before it is kept: "x<{unclosed"
        // gives the run "x".
        FlushPlain();
        // The last segment is added even when empty, so empty text has one segment and "$" alone
        // has two.
        result_.segments.push_back(std::move(segment_));
        return std::move(result_);
    }

private:
    // The escaped character at `at` (a backslash at the very end stands for itself); the position
    // after it.
    std::size_t Literal(std::size_t at) {
        // The escaped character goes straight to Shown, so an escaped "$" starts no segment and an
        // escaped "<" opens no link.
        if (at + 1 < text_.size()) {
            Shown(text_[at + 1]);
            return at + 2;
        }
        Shown(u'\\');
        return at + 1;
    }

    void Shown(char16_t c) {
        plain_.push_back(c);
        segment_.push_back(c);
    }

    void NextSegment() {
        result_.segments.push_back(std::move(segment_));
        // A moved-from string has no guaranteed content, so it is cleared before the next segment
        // is collected.
        segment_.clear();
    }

    void FlushPlain() {
        if (!plain_.empty()) {
            result_.runs.push_back({std::move(plain_), false, {}});
            plain_.clear();
        }
    }

    // The position of the unescaped "}>" from `from`, or npos.
    std::size_t FindClose(std::size_t from) const {
        for (std::size_t at = from; at < text_.size(); ++at) {
            if (text_[at] == '\\') {
                // Steps over the escaped character, so in "a\}>b}>" the first "}" does not close
                // the link.
                ++at;
            } else if (text_[at] == '}' && at + 1 < text_.size() && text_[at + 1] == '>') {
                return at;
            }
        }
        return std::u16string_view::npos;
    }

    // The link inside [begin, end): its text up to the first "#", its identifier up to the next.
    void Link(std::size_t begin, std::size_t end) {
        // Plain text before the link becomes its own run first, which keeps the runs in reading
        // order. The segment is not cut here, so "ab <{T#I}>" is one segment, "ab T".
        FlushPlain();
        MarkupRun run;
        run.link = true;
        int part = 0;  // 0 text, 1 identifier, 2 ignored
        for (std::size_t at = begin; at < end; ++at) {
            char16_t c = text_[at];
            bool escaped = false;
            if (c == '\\' && at + 1 < end) {
                c = text_[++at];
                escaped = true;
            }
            if (!escaped && c == '#') {
                // Stays at 2 from the second "#" on, so "T#I#ignored" gives text "T" and
                // identifier "I".
                part = part < 2 ? part + 1 : 2;
                continue;
            }
            if (part == 0) {
                // A mark inside link text cuts the segment but not the run: "A$B#1" is one link
                // "AB" over the segments "A" and "B".
                if (!escaped && c == '$') {
                    NextSegment();
                    continue;
                }
                run.text.push_back(c);
                segment_.push_back(c);
            } else if (part == 1) {
                run.id.push_back(c);
            }
        }
        result_.runs.push_back(std::move(run));
    }

    std::u16string_view text_;
    RowMarkup result_;
    std::u16string plain_;
    std::u16string segment_;
};

// Left and top edges are inside, right and bottom outside, so two rectangles that touch never both
// hold a point.
bool Holds(const RECT& rect, POINT point) {
    return point.x >= rect.left && point.x < rect.right && point.y >= rect.top && point.y < rect.bottom;
}

LONG Width(std::size_t characters, LONG advance) {
    return static_cast<LONG>(characters) * advance;
}

}  // namespace

std::u16string EscapeMarkup(std::u16string_view text) {
    return Escape<std::u16string>(text);
}

std::string EscapeMarkup(std::string_view text) {
    return Escape<std::string>(text);
}

std::u16string RowMarkup::Visible() const {
    std::u16string out;
    for (const MarkupRun& run : runs) {
        out += run.text;
    }
    return out;
}

RowMarkup ParseRowMarkup(std::u16string_view text) {
    return MarkupReader(text).Read();
}

RowLayout LayoutRow(std::u16string_view text, LONG x, LONG y, LONG advance, LONG height, bool greyed) {
    const RowMarkup markup = ParseRowMarkup(text);
    RowLayout layout;
    LONG at = x;
    for (std::size_t i = 0; i < markup.runs.size(); ++i) {
        const MarkupRun& run = markup.runs[i];
        const LONG width = Width(run.text.size(), advance);
        // The checks on i come first, since they keep the looks at the neighbouring runs within
        // the vector.
        const bool betweenLinks = !run.link && i > 0 && i + 1 < markup.runs.size() &&
                                  markup.runs[i - 1].link && markup.runs[i + 1].link && run.text.size() < 2;
        layout.runs.push_back({at, run.text, run.link || betweenLinks});
        if (run.link && !greyed) {
            layout.links.push_back({RECT{at, y, at + width, y + height}, run.text, run.id});
        }
        at += width;
    }
    layout.width = at - x;
    // Segments are placed on their own, each one pixel after the last, so they drift right of the
    // drawn text. With x 10 and advance 6, "ab T" spans 10 to 34 and " cd" 35 to 53, while the
    // drawn text ends at 52.
    LONG segmentAt = x;
    for (std::size_t i = 0; i < markup.segments.size(); ++i) {
        const std::u16string& segment = markup.segments[i];
        const RECT rect{segmentAt, y, segmentAt + Width(segment.size(), advance), y + height};
        layout.segments.push_back({rect, static_cast<int>(i), segment});
        segmentAt = rect.right + 1;
    }
    return layout;
}

std::optional<std::size_t> HitLink(const RowLayout& layout, POINT point) {
    for (std::size_t i = 0; i < layout.links.size(); ++i) {
        if (Holds(layout.links[i].rect, point)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> HitSegment(const RowLayout& layout, POINT point) {
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        if (Holds(layout.segments[i].rect, point)) {
            return i;
        }
    }
    return std::nullopt;
}

std::u16string PlainRowText(std::u16string_view text) {
    return ParseRowMarkup(text).Visible();
}

}  // namespace sorvan
