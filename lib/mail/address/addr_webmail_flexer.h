// The parser of the webmail address syntax: the generated scanner with its input, the string
// pool of the grammar's values and the accumulator of quoted strings and encoded words. Only
// MailAddressList and the generated code use it.
#pragma once

#include <cstddef>
#include <string>

#include "lib/mail/address/parser_input.h"
#include "lib/mail/address/parser_string_pool.h"

// The generated scanner includes its class itself; everyone else includes it here.
#ifndef SORVAN_ADDR_WEBMAIL_SCANNER
#undef yyFlexLexer
#define yyFlexLexer addrWebmailFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {

class MailAddressList;

class AddrWebmailFlexer : public addrWebmailFlexLexer {
public:
    explicit AddrWebmailFlexer(MailAddressList& owner);

    // Parses `text` into the owner's list: 0, or -1 on a syntax error or a parse stack of more
    // than 10000 states. The mailboxes recognised before an error stay in the list.
    int Parse(const char* text);

    // For the grammar: the next token with its value (a pool index), and the pool.
    int NextToken(int* value);
    ParserStringPool& Pool() { return pool_; }
    // Appends a Single named by pool string `name` (none when negative) with address `address`.
    void AddMailbox(int name, int address);

    int yylex() override;

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;

private:
    // Generated with the grammar and the scanner.
    int RunGrammar();
    // Back to INITIAL with an empty buffer.
    void RestartScanner();
    void Reset();

    MailAddressList& owner_;
    ParserStringPool pool_;
    std::string accumulator_;
    ParserInput input_;
};

}  // namespace sorvan
