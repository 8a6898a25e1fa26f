/*
 * Parses webmail address text into Single entries of the owner's list. The grammar draws tokens
 * from NextToken, which stores their text in pool_ and returns indexes, and AddMailbox turns a
 * finished pair of indexes into an entry. Parse resets the state after success and failure alike.
 */
#include "lib/mail/address/addr_webmail_flexer.h"

#include "addr_webmail.tab.h"
#include "lib/mail/address/mail_address_list.h"

namespace sorvan {

namespace {

constexpr std::size_t kAccumulatorCapacity = 64;

}  // namespace

AddrWebmailFlexer::AddrWebmailFlexer(MailAddressList& owner) : owner_(owner) {
    accumulator_.reserve(kAccumulatorCapacity);
}

int AddrWebmailFlexer::Parse(const char* text) {
    input_.Set(text);
    const int result = RunGuarded([this] { return RunGrammar(); });
    Reset();
    return result;
}

void AddrWebmailFlexer::Reset() {
    input_.Clear();
    pool_.Reset();
    accumulator_.clear();
    RestartScanner();
}

int AddrWebmailFlexer::NextToken(int* value) {
    const int token = yylex();
    // The value comes from accumulator_, since yytext holds only the scanner's last match. The
    // grammar sees an ordinary PHRASE_WORD.
    if (token == TEXT) {
        *value = pool_.Get(accumulator_);
        return PHRASE_WORD;
    }
    *value = token == 0 ? -1 : pool_.Get({yytext, static_cast<std::size_t>(yyleng)});
    return token;
}

void AddrWebmailFlexer::AddMailbox(int name, int address) {
    owner_.Append(std::make_unique<Single>(name < 0 ? nullptr : pool_[name].c_str(), pool_[address].c_str()));
}

int AddrWebmailFlexer::LexerInput(char* buffer, int size) {
    return input_.Read(buffer, size);
}

void AddrWebmailFlexer::LexerError(const char* message) {
    ThrowScannerError(message);
}

}  // namespace sorvan
