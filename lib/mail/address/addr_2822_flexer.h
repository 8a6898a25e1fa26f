// The parsers of the RFC 2822 and the sendmail address syntaxes: one generated scanner and one
// grammar, with the input, the string pool of the grammar's values and the records and groups
// built but not yet handed on. The sendmail parser adds its options to the same machine. Only
// MailAddressList and the generated code use them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "lib/mail/address/address.h"
#include "lib/mail/address/parser_input.h"
#include "lib/mail/address/parser_string_pool.h"
#include "lib/mail/address/pending_set.h"

// The generated scanner includes its class itself; everyone else includes it here.
#ifndef SORVAN_ADDR_2822_SCANNER
#undef yyFlexLexer
#define yyFlexLexer addr2822FlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {

class MailAddressList;

class Addr2822Flexer : public addr2822FlexLexer {
public:
    explicit Addr2822Flexer(MailAddressList& owner);

    // Parses `text`, appending to the owner's list: 0, or -1 on a syntax error or a parse stack
    // of more than 10000 states. Addresses completed before an error stay in the list.
    int Parse(const char* text);

    // For the grammar.
    int NextToken(int* value);
    ParserStringPool& Pool() { return pool_; }
    // New pending records and groups, named by pool strings (none when negative). A record's
    // name is decoded from encoded words; a group's is not.
    NamedAddress* NewRecord(int name, int address);
    // The mailbox "<>", or null when the empty address is not allowed.
    NamedAddress* NewEmptyAddress(int name);
    Group* NewGroup(int name);
    void NameGroup(Group* group, int name);
    // Moves a pending record (null is ignored) into a pending group.
    void AddToGroup(Group* group, NamedAddress* record);
    // Move a finished mailbox or group into the list; true when the limit is reached and the
    // parse ends here.
    bool MailboxDone(NamedAddress* record);
    bool GroupDone(Group* group);
    // Ends a bare local part: false when it fails the parse.
    bool CompleteLocalPart(int local);
    // Cuts trailing spaces and unquotes each quoted word of a display name.
    void TrimDisplayName(int name);
    // Deletes the spaces of an address outside its quoted sections.
    void RemoveUnquotedSpaces(int address);

    int yylex() override;

protected:
    struct SendmailOptions {
        int limit = 0;
        std::optional<std::string> defaultDomain;
        bool allowEmpty = false;
    };

    // The sendmail parse: the options given, and the number of mailboxes taken (or -1).
    int Parse(const char* text, const SendmailOptions& options);

    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;

private:
    // Generated with the grammar and the scanner.
    int RunGrammar();
    // Back to INITIAL with an empty buffer and an empty start-condition stack.
    void RestartScanner();
    int Run(const char* text);

    MailAddressList& owner_;
    ParserStringPool pool_;
    PendingSet<NamedAddress> pendingRecords_;
    PendingSet<Group> pendingGroups_;
    int commentDepth_ = 0;
    ParserInput input_;
    // Set only during a sendmail parse.
    std::optional<SendmailOptions> sendmail_;
    int count_ = 0;
};

class AddrSendmailFlexer : public Addr2822Flexer {
public:
    using Addr2822Flexer::Addr2822Flexer;

    // The number of mailboxes taken (a group counts its members), or -1.
    int Parse(const char* text, int limit, const char* defaultDomain, bool allowEmpty);
};

}  // namespace sorvan
