// A cursor over the text of a whole server reply as ReceiveResponse keeps it (every line with its
// CR LF, each literal's bytes after its line, the completion line last), for the back end's
// readers of small replies. Every step checks the bytes it takes and moves only when they fit, so
// a reader never reads past the text; a reader that meets anything else gives up on the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvan {

class ReplyCursor {
public:
    explicit ReplyCursor(std::string_view text) : text_(text) {}

    // Takes `word` when the text goes on with it.
    bool Take(std::string_view word);
    bool AtDigit() const;
    bool AtEnd() const { return at_ >= text_.size(); }
    // Whether the text goes on with `word` (nothing taken).
    bool LooksAt(std::string_view word) const { return text_.substr(at_).starts_with(word); }
    // A decimal number below 2^32 (no sign, at most 10 digits).
    bool Number(std::uint32_t* value);
    // A quoted string (a backslash escapes '"' or '\'; no CR or LF inside) or a literal ("{n}"
    // CR LF and n bytes), at most `limit` bytes.
    bool String(std::size_t limit, std::string* bytes);
    // An atom (the bytes up to a blank, a parenthesis or a control byte; none of '"', '{', '\',
    // '%', '*'), or a String.
    bool AString(std::size_t limit, std::string* bytes);
    // The bytes up to the next CR LF, which is taken too; false when the text holds none.
    bool RestOfLine(std::string_view* rest);
    // Moves past the current line, and past the data of literals it announces (an untagged line
    // goes on after them); false when the text ends first, nothing taken.
    bool SkipLine() { return Line(nullptr); }
    // The same, the line's text going to *text (may be null) without its last CR LF and without
    // the data of its literals: each announcement keeps its CR LF, and the text after the literal
    // follows it.
    bool Line(std::string* text);

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace sorvan
