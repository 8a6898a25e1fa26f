#include "mapi/protocol/reply/list_parser.h"

#include <vector>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/folder_name_utf7.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

std::u16string CutAtCharacter(std::u16string text, std::size_t units) {
    if (text.size() <= units) {
        return text;
    }
    // A high surrogate left last would lose its partner.
    if (units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) {
        --units;
    }
    text.resize(units);
    return text;
}

std::u16string DecodeListName(std::string_view name, std::size_t limit) {
    const std::string terminated(name.substr(0, name.find('\0')));
    // The decoded name never has more units than the encoded one has bytes.
    std::vector<WCHAR> wide(terminated.size() + 1);
    std::u16string decoded;
    if (SUCCEEDED(DecodeModifiedUtf7(terminated.c_str(), wide.data(), static_cast<int>(wide.size())))) {
        for (const WCHAR* at = wide.data(); *at != 0; ++at) {
            decoded.push_back(static_cast<char16_t>(*at));
        }
    } else {
        for (const char byte : terminated) {
            decoded.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
        }
    }
    // A name cut on the wire may end inside an encoded run, half a pair decoded.
    if (!decoded.empty() && decoded.back() >= 0xD800 && decoded.back() <= 0xDBFF) {
        decoded.pop_back();
    }
    return CutAtCharacter(std::move(decoded), limit > 0 ? limit - 1 : 0);
}

CListParser::CListParser(Stream* input, const char* tag, ProfileContext* context, CProtocolStub* stub)
    : llListFlexLexer(static_cast<std::istream*>(nullptr), static_cast<std::ostream*>(nullptr)),
      frame_(input, tag),
      stub_(stub),
      context_(context) {}

CListParser::~CListParser() = default;

int CListParser::LexerInput(char* buffer, int size) {
    return frame_.Refill(buffer, size, PendingToken(buffer), AtResponseStart());
}

void CListParser::LexerError(const char* message) {
    ThrowScannerError(message);
}

std::string_view CListParser::Text(int skip) const {
    return {yytext + skip, static_cast<std::size_t>(yyleng - skip)};
}

HRESULT CListParser::Run() {
    try {
        yylex();
    } catch (const ScannerError&) {
        Note(MAPI_E_CORRUPT_DATA);
    } catch (const std::bad_alloc&) {
        Note(E_OUTOFMEMORY);
    } catch (...) {
        Note(ResultOfCurrentException("CListParser"));
    }
    return FinishReply(frame_, stub_);
}

HRESULT CListParser::ParseFolderIds(ListFolderIdMap* map) {
    if (map == nullptr) {
        return MAPI_W_ERRORS_RETURNED;
    }
    map->clear();
    ids_ = map;
    const HRESULT result = Run();
    ids_ = nullptr;
    return result;
}

// ---- literals ----

bool CListParser::LiteralCount(std::uint32_t* count) const {
    const std::string_view text(yytext, static_cast<std::size_t>(yyleng));
    const std::size_t open = text.rfind('{');
    const std::size_t close = text.rfind('}');
    return open != std::string_view::npos && close > open &&
           ParseReplyNumber(text.substr(open + 1, close - open - 1), count);
}

bool CListParser::TakeLiteral(std::uint32_t limit, std::uint32_t keep) {
    std::uint32_t count = 0;
    if (!LiteralCount(&count) || count > limit) {
        Note(MAPI_E_CORRUPT_DATA);
        return false;
    }
    return frame_.ReadLiteral([this](char* out, std::size_t max) { return TakeBuffered(out, max); }, count, keep,
                              &literal_);
}

bool CListParser::SkipLiteral() {
    return TakeLiteral(0xFFFFFFFFu, 0);
}

// ---- lines ----

bool CListParser::Completion() {
    const std::string_view line = Text(0);
    if (!frame_.IsOwnTag(line)) {
        // Another command's completion, whatever its status, says nothing of this listing: the
        // folder being read is dropped and the listing goes on.
        inFolder_ = false;
        return false;
    }
    frame_.MarkComplete();
    const std::string_view status = line.substr(line.find(' ') + 1);
    if (AsciiStartsWithIgnoreCase(status, "OK")) {
        if (ids_ != nullptr && !anyFolder_) {
            Note(SORVAN_E_FAILED_VYNLIST);
        }
    } else {
        Note(SORVAN_E_FAILED_VYNLIST);
    }
    return true;
}

void CListParser::BeginFolder() {
    inFolder_ = true;
    delimiter_ = 0;
    name_.clear();
    displayName_.clear();
    ownerName_.clear();
    folder_ = owner_ = parentFolder_ = parentOwner_ = 0;
    messages_ = unread_ = associated_ = 0;
    subfolders_ = false;
    folderType_ = 1;
    access_ = 0;
    syncKey_ = 0;
    untyped_ = true;
}

void CListParser::SkipFolder() {
    Note(MAPI_W_ERRORS_RETURNED);
    inFolder_ = false;
}

void CListParser::OnQuotedName() {
    name_.clear();
    for (int i = 1; i + 1 < yyleng && name_.size() < kWireNameLimit; ++i) {
        if (yytext[i] == '\\' && i + 2 < yyleng) {
            ++i;
        }
        name_.push_back(yytext[i]);
    }
}

void CListParser::OnAtomName() {
    name_.assign(yytext, static_cast<std::size_t>(yyleng) < kWireNameLimit ? yyleng : kWireNameLimit);
}

bool CListParser::OnLiteralName() {
    if (!TakeLiteral(0xFFFFFFFFu, kWireNameLimit)) {
        return false;
    }
    name_ = literal_;
    return true;
}

void CListParser::OnNumber(std::uint32_t* target, int skip) {
    if (!ParseReplyNumber(Text(skip), target)) {
        // A number past 32 bits is no id of this store: the folder is not trusted.
        SkipFolder();
    }
}

void CListParser::OnType(std::string_view word) {
    static constexpr struct {
        const char* word;
        bool typed;
    } kTypes[] = {{"CONTACTS", true}, {"EVENTS", true}, {"JOURNAL", true}, {"NOTES", true},
                  {"TASKS", true},    {"NORMAL", false}, {"SEARCH", false}};
    for (const auto& type : kTypes) {
        if (AsciiEqualIgnoreCase(word, type.word)) {
            untyped_ = !type.typed;
            return;
        }
    }
}

void CListParser::OnRights(std::string_view letters) {
    for (const char letter : letters) {
        switch (letter) {
            case 'r': access_ |= 2; break;
            case 's':
            case 'w': access_ |= 1; break;
            case 'x': access_ |= 5; break;
            case 'k': access_ |= 9; break;
            case 'i': access_ |= 49; break;
            case 'e':
            case 't': access_ |= 21; break;
            default: break;
        }
    }
}

void CListParser::OnSyncKey(std::string_view text) {
    const std::size_t at = text.find('_');
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    if (!ParseReplyNumber(text.substr(0, at), &high) || !ParseReplyNumber(text.substr(at + 1), &low)) {
        SkipFolder();
        return;
    }
    syncKey_ = (static_cast<std::uint64_t>(high) << 32) | low;
}

void CListParser::NameHandling() {
    std::string_view name(name_);
    if (delimiter_ != 0 && !name.empty() && name.back() == delimiter_) {
        name.remove_suffix(1);
    }
    std::string_view last = name;
    std::string_view owner;
    if (delimiter_ != 0) {
        const std::size_t lastAt = name.rfind(delimiter_);
        if (lastAt != std::string_view::npos) {
            last = name.substr(lastAt + 1);
        }
        const std::size_t first = name.find(delimiter_);
        if (first != std::string_view::npos) {
            const std::size_t second = name.find(delimiter_, first + 1);
            if (second != std::string_view::npos) {
                owner = name.substr(first + 1, second - first - 1);
            }
        }
    }
    if (!last.empty() && last.front() == '~') {
        last.remove_prefix(1);
    }
    displayName_ = DecodeListName(last, kNameLimit);
    ownerName_ = DecodeListName(owner, kNameLimit);
}

void CListParser::EndFolder() {
    if (!inFolder_) {
        return;
    }
    inFolder_ = false;
    anyFolder_ = true;
    if (context_ != nullptr && !untyped_ && owner_ != context_->Identifier(ProfileId::kUser)) {
        std::u16string decorated = u"~" + displayName_;
        if (owner_ != 0 && owner_ == context_->Identifier(ProfileId::kPublicOwner)) {
            decorated += u" (Public)";
            displayName_ = CutAtCharacter(std::move(decorated), kNameLimit - 1);
        } else if (!ownerName_.empty()) {
            decorated += u" (" + ownerName_ + u")";
            displayName_ = CutAtCharacter(std::move(decorated), kNameLimit - 1);
        }
    }
    if (ids_ != nullptr) {
        (*ids_)[displayName_] = ListFolderIds{owner_, folder_};
    }
}

}  // namespace sorvan
