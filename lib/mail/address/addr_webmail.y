/* The webmail address-list grammar: mailboxes separated by commas, semicolons or line ends,
   each appended to the list as soon as it is recognised. Semantic values are indices of the
   parser's string pool; a longer phrase is built by appending to its first part. */
%define api.pure full
%define api.prefix {addrwm_}
%define api.value.type {int}
%parse-param {sorvan::AddrWebmailFlexer* parser}
%lex-param {sorvan::AddrWebmailFlexer* parser}

%code requires {
namespace sorvan {
class AddrWebmailFlexer;
}
}

%code {
#include "lib/mail/address/addr_webmail_flexer.h"

static int addrwm_lex(ADDRWM_STYPE* value, sorvan::AddrWebmailFlexer* parser) {
    return parser->NextToken(value);
}

static void addrwm_error(sorvan::AddrWebmailFlexer*, const char*) {}

#define POOL (parser->Pool())
}

%token OTHER SEPARATOR SPACE ADDRESS PHRASE_WORD TEXT

%%

list
    : list SEPARATOR mailbox
    | list SEPARATOR
    | mailbox
    ;

phrase
    : phrase PHRASE_WORD            { POOL[$1] += POOL[$2]; $$ = $1; }
    | phrase SPACE PHRASE_WORD      { POOL[$1] += ' '; POOL[$1] += POOL[$3]; $$ = $1; }
    | phrase SEPARATOR PHRASE_WORD  { POOL[$1] += POOL[$2]; POOL[$1] += POOL[$3]; $$ = $1; }
    | PHRASE_WORD
    ;

mailbox
    : ADDRESS                               { parser->AddMailbox(-1, $1); }
    | '<' ADDRESS '>'                       { parser->AddMailbox(-1, $2); }
    | '<' ADDRESS '>' '<' ADDRESS '>'       { parser->AddMailbox($2, $5); }
    | '<' ADDRESS '>' SPACE '<' ADDRESS '>' { parser->AddMailbox($2, $6); }
    | phrase '<' ADDRESS '>'                { parser->AddMailbox($1, $3); }
    | phrase SPACE '<' ADDRESS '>'          { parser->AddMailbox($1, $4); }
    ;

%%

int sorvan::AddrWebmailFlexer::RunGrammar() { return addrwm_parse(this); }
