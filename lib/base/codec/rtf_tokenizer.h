// The one RTF tokenizer of the tree: RtfToText and the RTF to HTML converter both read their
// documents through it. It splits RTF bytes into group marks, control words with their optional
// signed parameter, control symbols, \'hh bytes, runs of plain text and the data of \binN; raw CR
// and LF are not text in RTF and never show in a token.
//
// It holds no state beyond its position, allocates nothing and never reads past the bytes it was
// given: a control word or escape cut by the end of the input is read as far as it goes. What the
// tokens mean (destinations, \uN fallbacks, code pages) is the reader's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvan {

struct RtfToken {
    enum class Kind {
        kEnd,         // no more input
        kGroupStart,  // "{"
        kGroupEnd,    // "}"
        kWord,        // "\word" or "\word-12": `text` the letters, `parameter` when `hasParameter`
        kSymbol,      // "\" and one non-letter: `symbol` (a cut "\" at the end gives none)
        kHexByte,     // "\'hh": `byte`; a digit that is not hex counts as 0, a cut escape ends early
        kText,        // plain bytes (no "\", "{", "}", CR or LF): `text`
        kBinary,      // the N bytes after "\binN" (N > 0, as many as there are): `text`
    };
    Kind kind = Kind::kEnd;
    std::string_view text;
    std::int32_t parameter = 0;
    bool hasParameter = false;
    char symbol = 0;
    std::uint8_t byte = 0;

    bool IsWord(std::string_view word) const { return kind == Kind::kWord && text == word; }
};

// The destinations whose groups hold no text of the document: the font, colour and style tables,
// document information, pictures, embedded objects' data and the like.
bool IsNonTextDestination(std::string_view word);

// What the words of a document's header (after "{\rtf1", before its first group or text) say.
struct RtfHeader {
    bool isRtf = false;         // the bytes begin with "{\rtf"
    std::int32_t codePage = 0;  // \ansicpgN; 0 when absent
    std::int32_t defaultFont = 0;
    bool fromHtml = false;  // \fromhtml1: encapsulated HTML
    bool fromText = false;  // \fromtext: encapsulated plain text
};
RtfHeader ReadRtfHeader(std::string_view rtf);

class RtfTokenizer {
public:
    explicit RtfTokenizer(std::string_view rtf) : rtf_(rtf) {}

    RtfToken Next();
    // Bytes consumed so far.
    std::size_t Position() const { return position_; }

private:
    RtfToken ReadControl();
    RtfToken ReadWord();

    std::string_view rtf_;
    std::size_t position_ = 0;
};

}  // namespace sorvan
