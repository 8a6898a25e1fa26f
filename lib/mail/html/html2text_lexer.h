// The scanner under Html2TextStream: the generated automaton with the actions that write the
// text. The input hook and WriteText are the reader's.
#pragma once

// The generated scanner includes its class itself; everyone else includes it here.
#ifndef SORVAN_HTML2TEXT_SCANNER
#undef yyFlexLexer
#define yyFlexLexer Html2TextLexerFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

#include <cstddef>

namespace sorvan {

// The most the scanner's buffer may grow beyond its own size. The rules keep every token short,
// so only a fault of the rules could ask for more: it ends the scan with a scanner error.
inline constexpr std::size_t kHtml2TextTokenLimit = 1u << 20;

class Html2TextLexer : public Html2TextLexerFlexLexer {
public:
    Html2TextLexer() = default;

    // Scans until WriteText answers non-zero (the receiver is full) or the input ends: 0 either
    // way. A fatal scanner error throws ScannerError (lib/base/scan/scanner_error.h).
    int yylex() override;

protected:
    // Takes the text of one action: 0 to go on, non-zero when the receiver is full (it keeps what
    // did not fit itself).
    virtual int WriteText(const char* bytes, int length) = 0;
    // The input hook stays abstract: a reader supplies the document.
    int LexerInput(char* buffer, int size) override = 0;
    // Bytes no rule takes are dropped; there is no such byte, since every start condition has a
    // rule for any byte.
    void LexerOutput(const char*, int) override {}
    void LexerError(const char* message) override;

private:
    // Pops the start conditions nested in a script or style element, then the element's own.
    void LeaveRawElement(int element);

    // The open tag of a script, style or title element is being read: "/>" ends the element too.
    bool rawTag_ = false;
    // The start condition of the script or style element entered last.
    int rawElement_ = 0;
};

}  // namespace sorvan
