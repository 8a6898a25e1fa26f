/*
 * Turns address text into entries of the owner's list by running a generated grammar over a
 * generated scanner. The grammar pulls tokens through NextToken and passes strings around as
 * indexes into pool_, with -1 for none. Records and groups wait in the pending sets until
 * MailboxDone or GroupDone moves them to the list. Whether sendmail_ is set decides between the
 * two syntaxes, and Run clears the per-parse state after each parse.
 */
#include "lib/mail/address/addr_2822_flexer.h"

#include "addr_2822.tab.h"
#include "lib/mail/address/mail_address_list.h"

namespace sorvan {

Addr2822Flexer::Addr2822Flexer(MailAddressList& owner) : owner_(owner) {}

int Addr2822Flexer::Parse(const char* text) {
    sendmail_.reset();
    return Run(text);
}

int Addr2822Flexer::Parse(const char* text, const SendmailOptions& options) {
    sendmail_ = options;
    const int result = Run(text);
    sendmail_.reset();
    // count_ is still valid here because Run zeroes it only at its start.
    return result < 0 ? -1 : count_;
}

int Addr2822Flexer::Run(const char* text) {
    input_.Set(text);
    count_ = 0;
    const int result = RunGuarded([this] { return RunGrammar(); });
    // The cleanup also follows a failed parse. "Team: a@x" without its semicolon leaves a group
    // pending, which is dropped here and never reaches the list.
    input_.Clear();
    pool_.Reset();
    pendingRecords_.Clear();
    pendingGroups_.Clear();
    // A parse that stops at the limit leaves text in the scanner's buffer, which the next parse
    // would otherwise read first.
    RestartScanner();
    return result;
}

int Addr2822Flexer::NextToken(int* value) {
    const int token = yylex();
    *value = token == 0 || token == CFWS ? -1 : pool_.Get({yytext, static_cast<std::size_t>(yyleng)});
    return token;
}

NamedAddress* Addr2822Flexer::NewRecord(int name, int address) {
    auto record = std::make_unique<NamedAddress>(nullptr, pool_[address].c_str());
    if (name >= 0) {
        record->SetDecodedName(pool_[name].c_str());
    }
    // The unique_ptr lets go only after Insert has returned, so the record is not lost if Insert
    // throws. From then on the set owns it and the grammar holds a plain pointer.
    pendingRecords_.Insert(record.get());
    return record.release();
}

NamedAddress* Addr2822Flexer::NewEmptyAddress(int name) {
    if (!sendmail_.has_value() || !sendmail_->allowEmpty) {
        return nullptr;
    }
    const int address = pool_.Get("<>");
    return NewRecord(name, address);
}

Group* Addr2822Flexer::NewGroup(int name) {
    auto group = std::make_unique<Group>(name < 0 ? nullptr : pool_[name].c_str());
    pendingGroups_.Insert(group.get());
    return group.release();
}

void Addr2822Flexer::NameGroup(Group* group, int name) {
    group->SetName(pool_[name].c_str());
}

void Addr2822Flexer::AddToGroup(Group* group, NamedAddress* record) {
    if (std::unique_ptr<NamedAddress> owned = pendingRecords_.Take(record)) {
        group->AddMember(std::move(owned));
    }
}

bool Addr2822Flexer::MailboxDone(NamedAddress* record) {
    // Appending comes before the limit check, so the mailbox that reaches the limit is kept. With
    // limit 1, "a@x, b@y" stores a@x and returns true, and b@y is not read. A limit of 0 means no
    // limit.
    owner_.Append(std::make_unique<Single>(pendingRecords_.Take(record)));
    if (!sendmail_.has_value()) {
        return false;
    }
    ++count_;
    return sendmail_->limit > 0 && count_ >= sendmail_->limit;
}

bool Addr2822Flexer::GroupDone(Group* group) {
    std::unique_ptr<Group> owned = pendingGroups_.Take(group);
    if (!sendmail_.has_value()) {
        owner_.Append(std::move(owned));
        return false;
    }
    const int limit = sendmail_->limit;
    if (limit == 0) {
        count_ += owned->GetCount();
        owner_.Append(std::move(owned));
        return false;
    }
    // Members are cut from the end. For "a@x, T: b@y, c@z, d@w;" with limit 3, count_ is 1, so the
    // group may keep 2: d@w goes, count_ becomes 3 and the parse ends.
    while (owned->GetCount() > limit - count_) {
        owned->RemoveMember(owned->GetCount() - 1);
    }
    // A group left without members is dropped: every mailbox it held lies beyond the limit.
    if (owned->GetCount() > 0) {
        count_ += owned->GetCount();
        owner_.Append(std::move(owned));
    }
    return count_ >= limit;
}

bool Addr2822Flexer::CompleteLocalPart(int local) {
    if (!sendmail_.has_value()) {
        return true;
    }
    if (!sendmail_->defaultDomain.has_value()) {
        return false;
    }
    pool_[local] += '@';
    pool_[local] += *sendmail_->defaultDomain;
    return true;
}

void Addr2822Flexer::TrimDisplayName(int name) {
    std::string& text = pool_[name];
    // Trimming precedes unquoting, so spaces inside the quotes at the end of a name survive.
    const std::size_t last = text.find_last_not_of(' ');
    if (last == std::string::npos) {
        return;
    }
    text.resize(last + 1);
    // Every quoted word loses its quotes and the backslashes of its quoted pairs, not only a
    // name quoted as a whole: "John" "Smith" is John Smith.
    std::string plain;
    plain.reserve(text.size());
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\' && i + 1 < text.size()) {
            plain += text[++i];
        } else {
            plain += c;
        }
    }
    text.swap(plain);
}

// Compacts in place: out never passes i, so no unread character is overwritten. The address "a b"
// @ x becomes "a b"@x.
void Addr2822Flexer::RemoveUnquotedSpaces(int address) {
    std::string& text = pool_[address];
    std::size_t out = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            // A quoted pair is copied whole: an escaped quote does not end the section.
            text[out++] = c;
            text[out++] = text[++i];
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            continue;
        }
        text[out++] = c;
    }
    text.resize(out);
}

int Addr2822Flexer::LexerInput(char* buffer, int size) {
    return input_.Read(buffer, size);
}

void Addr2822Flexer::LexerError(const char* message) {
    ThrowScannerError(message);
}

int AddrSendmailFlexer::Parse(const char* text, int limit, const char* defaultDomain, bool allowEmpty) {
    SendmailOptions options;
    options.limit = limit;
    // Null leaves the domain unset, which makes CompleteLocalPart refuse a bare local part.
    if (defaultDomain != nullptr) {
        options.defaultDomain = defaultDomain;
    }
    options.allowEmpty = allowEmpty;
    return Addr2822Flexer::Parse(text, options);
}

}  // namespace sorvan
