// The vCard scanner with its actions: builds the properties of a card directly from the tokens of
// vCard text, unfolded as it is read. Only VCardReader and the generated code use it.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/mail/vcard/vcard.h"
#include "lib/mail/vcard/vcard_unfolder.h"

// The generated scanner includes its class itself; everyone else includes it here.
#ifndef SORVAN_VCARD_SCANNER
#undef yyFlexLexer
#define yyFlexLexer llvcardFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan::VCARD {

class vCardParser : public llvcardFlexLexer {
public:
    // Scans `length` bytes of text, or the stream, which the caller keeps alive.
    vCardParser(const char* text, std::int32_t length);
    explicit vCardParser(Stream* stream);

    // A fresh card from the text: 0, or -1 for text that is not a card, a source that fails or
    // passes the input cap, or a scanner failure.
    int Parse(bool skipPhoto);
    std::unique_ptr<VCard> TakeCard() { return std::move(card_); }

    int yylex() override;

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;

private:
    // Token actions; -1 when there is no current property.
    void NewProperty(const char* name, int length);
    int AddFlag(std::uint32_t flag);
    int AddEncoding(VCardEncoding mode);
    int AddText(const char* text, int length);
    int Separator();
    void Store();
    VCardProperty* Current() { return current_.get(); }

    VCardUnfolder input_;
    std::unique_ptr<VCard> card_;
    std::unique_ptr<VCardProperty> current_;
    bool valueSeen_ = false;
    bool begun_ = false;
};

}  // namespace sorvan::VCARD
