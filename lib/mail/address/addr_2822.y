/* The RFC 2822 address-list grammar with its obsolete forms, and the sendmail additions: the
   empty address "<>", a default domain for bare local parts and a limit on the mailboxes taken
   (the parser's options; the RFC 2822 parser has none of them set).

   Text values are indices of the parser's string pool, built by appending to the first part.
   Records and groups stay in the parser's pending sets until a rule hands them on, so that a
   failed parse frees whatever it left half built. */
%define api.pure full
%define api.prefix {addr2822_}
%parse-param {sorvan::Addr2822Flexer* parser}
%lex-param {sorvan::Addr2822Flexer* parser}

%code requires {
namespace sorvan {
class Addr2822Flexer;
class Group;
class NamedAddress;
}
}

%union {
    int text;
    sorvan::NamedAddress* record;
    sorvan::Group* group;
}

%code {
#include "lib/mail/address/addr_2822_flexer.h"

static int addr2822_lex(ADDR2822_STYPE* value, sorvan::Addr2822Flexer* parser) {
    return parser->NextToken(&value->text);
}

static void addr2822_error(sorvan::Addr2822Flexer*, const char*) {}

#define POOL (parser->Pool())
}

%token <text> DQUOTE ERROR1 ATEXT_PLUS FWS CFWS QCONTENT DCONTENT
%token <text> ',' ':' ';' '<' '>' '@' '.' '[' ']'

%type <text> obs_route_opt obs_domain_list comma_cfws_star addr_spec local_part domain obs_domain
%type <text> domain_literal fws_opt_dcontent_star phrase_base phrase display_name word atom
%type <text> quoted_string fws_opt_qcontent_star fws_opt cfws_opt obs_angle_addr
%type <record> mailbox name_addr mbox_elem
%type <group> group mailbox_list obs_mbox_list

%%

address_list
    : cfws_opt obs_addr_list address
    | cfws_opt obs_addr_list
    | cfws_opt address
    ;

obs_addr_list
    : obs_addr_list addr_elem
    | addr_elem
    ;

addr_elem
    : address ',' cfws_opt
    | ',' cfws_opt
    ;

address
    : mailbox   { if (parser->MailboxDone($1)) YYACCEPT; }
    | group     { if (parser->GroupDone($1)) YYACCEPT; }
    ;

group
    : display_name ':' cfws_opt mailbox_list ';' cfws_opt   { parser->NameGroup($4, $1); $$ = $4; }
    | display_name ':' cfws_opt ';' cfws_opt                { $$ = parser->NewGroup($1); }
    ;

mailbox_list
    : obs_mbox_list mailbox     { parser->AddToGroup($1, $2); $$ = $1; }
    | obs_mbox_list
    | mailbox                   { $$ = parser->NewGroup(-1); parser->AddToGroup($$, $1); }
    ;

obs_mbox_list
    : obs_mbox_list mbox_elem   { parser->AddToGroup($1, $2); $$ = $1; }
    | mbox_elem                 { $$ = parser->NewGroup(-1); parser->AddToGroup($$, $1); }
    ;

mbox_elem
    : mailbox ',' cfws_opt      { $$ = $1; }
    | ',' cfws_opt              { $$ = nullptr; }
    ;

display_name
    : phrase                    { parser->TrimDisplayName($1); $$ = $1; }
    ;

mailbox
    : name_addr
    | addr_spec                 { $$ = parser->NewRecord(-1, $1); }
    | '<' '>' cfws_opt          { $$ = parser->NewEmptyAddress(-1); if ($$ == nullptr) YYABORT; }
    ;

name_addr
    : display_name obs_angle_addr           { $$ = parser->NewRecord($1, $2); }
    | obs_angle_addr                        { $$ = parser->NewRecord(-1, $1); }
    | display_name '<' '>' cfws_opt         { $$ = parser->NewEmptyAddress($1); if ($$ == nullptr) YYABORT; }
    ;

/* The route is read and dropped. */
obs_angle_addr
    : '<' cfws_opt obs_route_opt addr_spec '>' cfws_opt     { $$ = $4; }
    ;

obs_route_opt
    : obs_domain_list ':' cfws_opt  { $$ = -1; }
    | %empty                        { $$ = -1; }
    ;

obs_domain_list
    : obs_domain_list comma_cfws_star '@' cfws_opt domain   { $$ = -1; }
    | obs_domain_list '@' cfws_opt domain                   { $$ = -1; }
    | '@' cfws_opt domain                                   { $$ = -1; }
    ;

comma_cfws_star
    : comma_cfws_star CFWS      { $$ = -1; }
    | comma_cfws_star ','       { $$ = -1; }
    | ','                       { $$ = -1; }
    ;

addr_spec
    : local_part '@' cfws_opt domain
        { POOL[$1] += '@'; POOL[$1] += POOL[$3]; POOL[$1] += POOL[$4]; parser->RemoveUnquotedSpaces($1); $$ = $1; }
    | local_part
        { parser->RemoveUnquotedSpaces($1); if (!parser->CompleteLocalPart($1)) YYABORT; $$ = $1; }
    ;

local_part
    : local_part '.' cfws_opt word  { POOL[$1] += '.'; POOL[$1] += POOL[$3]; POOL[$1] += POOL[$4]; $$ = $1; }
    | word
    ;

domain
    : obs_domain
    | domain_literal
    ;

obs_domain
    : obs_domain '.' cfws_opt atom  { POOL[$1] += '.'; POOL[$1] += POOL[$3]; POOL[$1] += POOL[$4]; $$ = $1; }
    | atom
    ;

domain_literal
    : '[' fws_opt_dcontent_star fws_opt ']' cfws_opt
        { POOL[$1] += POOL[$2]; POOL[$1] += POOL[$3]; POOL[$1] += ']'; POOL[$1] += POOL[$5]; $$ = $1; }
    ;

fws_opt_dcontent_star
    : fws_opt_dcontent_star fws_opt DCONTENT    { POOL[$1] += POOL[$2]; POOL[$1] += POOL[$3]; $$ = $1; }
    | %empty                                    { $$ = POOL.Get(""); }
    ;

phrase_base
    : phrase_base '.' cfws_opt              { POOL[$1] += '.'; POOL[$1] += POOL[$3]; $$ = $1; }
    | phrase_base word                      { POOL[$1] += POOL[$2]; $$ = $1; }
    | local_part word                       { POOL[$1] += POOL[$2]; $$ = $1; }
    | local_part '.' cfws_opt '.' cfws_opt
        { POOL[$1] += '.'; POOL[$1] += POOL[$3]; POOL[$1] += '.'; POOL[$1] += POOL[$5]; $$ = $1; }
    ;

phrase
    : phrase_base
    | local_part
    | local_part '.' cfws_opt               { POOL[$1] += '.'; POOL[$1] += POOL[$3]; $$ = $1; }
    ;

word
    : atom
    | quoted_string
    ;

atom
    : ATEXT_PLUS cfws_opt                   { POOL[$1] += POOL[$2]; $$ = $1; }
    ;

/* Quoted pairs stay as written: an address keeps them, and a display name loses them when its
   quoted words are unquoted. */
quoted_string
    : DQUOTE fws_opt_qcontent_star fws_opt DQUOTE cfws_opt
        { POOL[$1] += POOL[$2]; POOL[$1] += POOL[$3]; POOL[$1] += '"'; POOL[$1] += POOL[$5]; $$ = $1; }
    ;

fws_opt_qcontent_star
    : fws_opt_qcontent_star fws_opt QCONTENT    { POOL[$1] += POOL[$2]; POOL[$1] += POOL[$3]; $$ = $1; }
    | %empty                                    { $$ = POOL.Get(""); }
    ;

fws_opt
    : %empty    { $$ = POOL.Get(""); }
    | FWS       { $$ = POOL.Get(" "); }
    ;

cfws_opt
    : CFWS      { $$ = POOL.Get(" "); }
    | %empty    { $$ = POOL.Get(""); }
    ;

%%

int sorvan::Addr2822Flexer::RunGrammar() { return addr2822_parse(this); }
