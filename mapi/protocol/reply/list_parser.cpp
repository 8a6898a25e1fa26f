/*
 * Turns the server's folder listing into a filled row, callbacks, table rows or a map of ids. Each
 * public parse method sets its targets, runs the scanner and clears them again, so the pointers
 * that are set select the mode. For one folder, BeginFolder resets the state, the On methods
 * gather fields into members, NameHandling derives the display and owner names, and EndFolder
 * corrects and delivers the result. NameHandling has to come after the name and delimiter and
 * before EndFolder. Bad data in one folder drops that folder through SkipFolder and notes a
 * warning.
 */
#include "mapi/protocol/reply/list_parser.h"

#include <cstring>
#include <vector>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/reply/fetch_services.h"
#include "mapi/protocol/reply/reply_table_row.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

// Shortens to at most the given number of UTF-16 units without splitting a pair. For "a" followed
// by U+1F600 (three units) and a limit of 2, the unit at index 1 is a high surrogate, so only "a"
// remains.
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

// The limit counts the terminator, so at most limit - 1 units come back and a limit of 0 gives an
// empty string. The input is cut at its first NUL because the decoder takes a terminated string.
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
        // A name that is not valid modified UTF-7 is still listed, each byte becoming the unit of
        // the same value.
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

// The base scanner gets null streams because its input comes from frame_ through LexerInput. The
// context may be null; the special folder and decoration steps are then left out.
CListParser::CListParser(Stream* input, const char* tag, ProfileContext* context, CProtocolStub* stub)
    : llListFlexLexer(static_cast<std::istream*>(nullptr), static_cast<std::ostream*>(nullptr)),
      frame_(input, tag),
      stub_(stub),
      context_(context) {}

CListParser::~CListParser() = default;

int CListParser::LexerInput(char* buffer, int size) {
    return frame_.Refill(buffer, size, PendingToken(buffer), AtResponseStart());
}

// Flex's default handler prints the message and exits the process; this override passes it to
// ThrowScannerError instead.
void CListParser::LexerError(const char* message) {
    ThrowScannerError(message);
}

// The view points into the scanner's buffer and holds only until the next match, so whatever must
// outlive the current token has to be copied.
std::string_view CListParser::Text(int skip) const {
    return {yytext + skip, static_cast<std::size_t>(yyleng - skip)};
}

HRESULT CListParser::Run() {
    return RunReplyScanner(frame_, stub_, "CListParser", [this] { yylex(); });
}

// BeginFolder asks the callback for a row and list before each folder. Both belong to the
// callback, so they are forgotten once the run ends.
HRESULT CListParser::ParseWithCallback(CListParserCallback* callback) {
    callback_ = callback;
    const HRESULT result = Run();
    callback_ = nullptr;
    row_ = nullptr;
    list_ = nullptr;
    return result;
}

// Fills the one row given; with several folders in the reply, each overwrites the last. The name
// column ends up pointing into this parser, so the caller must copy the name before the parser is
// destroyed.
HRESULT CListParser::ParseFolder(ULONG flagsBase, SPropValue* row, PropValueList* list) {
    flagsBase_ = flagsBase;
    row_ = row;
    list_ = list;
    const HRESULT result = Run();
    row_ = nullptr;
    list_ = nullptr;
    return result;
}

HRESULT CListParser::ParseHierarchy(ULONG flagsBase, SRow* row, ITableData* table, FolderNameMap* folders) {
    if (row == nullptr || row->lpProps == nullptr || row->cValues < kListHierarchyRowCount) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const SPropValue* columns = row->lpProps;
    // FillHierarchyRow writes ids into these buffers with no check of its own. Columns 0 and 6
    // take 8 bytes at offset 0, columns 1 and 7 take 8 bytes at offset 24, hence the minimum sizes
    // of 8 and 32.
    if (columns[0].Value.bin.cb < 8 || columns[6].Value.bin.cb < 8 || columns[1].Value.bin.cb < 32 ||
        columns[7].Value.bin.cb < 32 || columns[0].Value.bin.lpb == nullptr ||
        columns[6].Value.bin.lpb == nullptr || columns[1].Value.bin.lpb == nullptr ||
        columns[7].Value.bin.lpb == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    flagsBase_ = flagsBase;
    hierarchyRow_ = row;
    table_ = table;
    folderNames_ = folders;
    ownList_ = std::make_unique<PropValueList>();
    list_ = ownList_.get();
    const HRESULT result = Run();
    hierarchyRow_ = nullptr;
    table_ = nullptr;
    folderNames_ = nullptr;
    list_ = nullptr;
    return result;
}

// Fills only the map: no row is written and no property stored. Names are decoded to UTF-16
// whatever the flags base, since the map is keyed by them.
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

bool CListParser::TakeLiteral(std::uint32_t limit, std::uint32_t keep) {
    std::uint32_t count = 0;
    return frame_.ReadLiteralToken(
        std::string_view(yytext, static_cast<std::size_t>(yyleng)),
        [this](char* out, std::size_t max) { return TakeBuffered(out, max); }, limit, keep, &literal_, &count);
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
    // For "A1 OK done" the space is at 2 and the status is "OK done". Without a space, npos + 1
    // wraps to 0 and the whole line is tested, which cannot read out of range.
    const std::string_view status = line.substr(line.find(' ') + 1);
    if (AsciiStartsWithIgnoreCase(status, "OK")) {
        // An OK without a single delivered folder counts as a failure for one row or the id map,
        // whose caller would have nothing to read. Callback and table modes accept an empty
        // listing.
        if (callback_ == nullptr && hierarchyRow_ == nullptr && !anyFolder_) {
            Note(SORVAN_E_FAILED_VYNLIST);
        }
    } else {
        Note(SORVAN_E_FAILED_VYNLIST);
    }
    return true;
}

void CListParser::BeginFolder() {
    // The callback's pointers must be in place before the defaults are stored below, or they would
    // go to the previous folder's list. Clearing them first means a callback that sets nothing
    // gets no row.
    if (callback_ != nullptr) {
        flagsBase_ = 0;
        row_ = nullptr;
        list_ = nullptr;
        callback_->BeginFolder(&flagsBase_, &row_, &list_);
    }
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
    pendingTag_ = 0;
    if (ownList_ != nullptr && list_ == ownList_.get()) {
        // Table mode: each folder's row starts from an empty list.
        ownList_ = std::make_unique<PropValueList>();
        list_ = ownList_.get();
    }
    // These defaults stand unless the reply says otherwise: OnType replaces the class when the
    // folder has a typed one.
    if (list_ != nullptr && ids_ == nullptr) {
        SPropValue value{};
        value.ulPropTag = PR_CONTAINER_CLASS_A;
        value.Value.lpszA = const_cast<char*>("IPF.Note");
        (void)list_->Set(&value, 0);
        value.ulPropTag = PR_STATUS;
        value.Value.l = 0;
        (void)list_->Set(&value, 0);
    }
}

// Clearing inFolder_ is what drops the folder: EndFolder then returns at once and StoreProp
// ignores the properties still to come. The listing itself goes on.
void CListParser::SkipFolder() {
    Note(MAPI_W_ERRORS_RETURNED);
    inFolder_ = false;
}

bool CListParser::OnQuotedName() {
    name_.clear();
    // The loop runs between the two quotes. A backslash is dropped and the next character taken as
    // it is, but never the closing quote: "a\"b" gives a"b.
    for (int i = 1; i + 1 < yyleng; ++i) {
        if (yytext[i] == '\\' && i + 2 < yyleng) {
            ++i;
        }
        // No mailbox name holds a NUL: kept, it would end the name there ("Fo\0o" listed as "Fo").
        if (yytext[i] == '\0') {
            SkipFolder();
            return false;
        }
        // Bytes past the limit are not kept, yet the scan goes on so that a NUL further along is
        // still found.
        if (name_.size() < kWireNameLimit) {
            name_.push_back(yytext[i]);
        }
    }
    return true;
}

void CListParser::OnAtomName() {
    name_.assign(yytext, static_cast<std::size_t>(yyleng) < kWireNameLimit ? yyleng : kWireNameLimit);
}

bool CListParser::OnLiteralName() {
    if (!TakeLiteral(0xFFFFFFFFu, kWireNameLimit)) {
        return false;
    }
    name_ = literal_;
    if (name_.find('\0') != std::string::npos) {
        SkipFolder();
    }
    return true;
}

void CListParser::OnNumber(std::uint32_t* target, int skip) {
    if (!ParseReplyNumber(Text(skip), target)) {
        // A number past 32 bits is no id of this store: the folder is not trusted.
        SkipFolder();
    }
}

// EVENTS, for instance, stores IPF.Appointment and marks the folder as typed, which lets EndFolder
// decorate its name. NORMAL, SEARCH and unknown words leave it untyped with the default class.
void CListParser::OnType(std::string_view word) {
    static constexpr struct {
        const char* word;
        const char* containerClass;  // null: untyped
    } kTypes[] = {{"CONTACTS", "IPF.Contact"}, {"EVENTS", "IPF.Appointment"}, {"JOURNAL", "IPF.Journal"},
                  {"NOTES", "IPF.StickyNote"}, {"TASKS", "IPF.Task"},          {"NORMAL", nullptr},
                  {"SEARCH", nullptr}};
    for (const auto& type : kTypes) {
        if (!AsciiEqualIgnoreCase(word, type.word)) {
            continue;
        }
        untyped_ = type.containerClass == nullptr;
        if (!untyped_ && list_ != nullptr && ids_ == nullptr) {
            SPropValue value{};
            value.ulPropTag = PR_CONTAINER_CLASS_A;
            value.Value.lpszA = const_cast<char*>(type.containerClass);
            (void)list_->Set(&value, 0);
        }
        return;
    }
}

// The token's last character is not part of the number and is cut off. The tag is held in
// pendingTag_ until StoreProp receives the value.
bool CListParser::OnPropTag() {
    return ParseReplyNumber(Text(0).substr(0, static_cast<std::size_t>(yyleng - 1)), &pendingTag_);
}

bool CListParser::OnPropLiteral() {
    if (!TakeLiteral(kPropsLiteralLimit, kPropsLiteralLimit)) {
        return false;
    }
    StoreProp(literal_);
    return true;
}

void CListParser::OnPropText(std::string_view quoted) {
    std::string bytes;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size()) {
            ++i;
        }
        bytes.push_back(quoted[i]);
    }
    StoreProp(bytes);
}

// The bytes are stored under the tag read last. Nothing is kept for a dropped folder, without a
// list, or when only ids are wanted.
void CListParser::StoreProp(std::string_view bytes) {
    if (list_ == nullptr || !inFolder_ || ids_ != nullptr) {
        return;
    }
    if (list_->SetFromBytes(pendingTag_, bytes.data(), static_cast<ULONG>(bytes.size()), 0) != 0) {
        // The value is left out; the folder and the rest of its list are still good.
        Note(MAPI_W_ERRORS_RETURNED);
    }
}

// The bits are combined, so order and repeats do not matter and unlisted letters add nothing. "lr"
// gives 2, "rwk" gives 2 | 1 | 9 = 11, and all the letters handled here together give 0x3F.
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
    // The part before the underscore is the upper half: "1_2" becomes 4294967298.
    syncKey_ = (static_cast<std::uint64_t>(high) << 32) | low;
}

// Takes the last path component as display name and the second of three or more as owner. With
// delimiter '/', "shared/alice/Team Calendar" gives "Team Calendar" and "alice", while
// "INBOX/Lists" has no owner.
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
    // A leading tilde is removed because EndFolder may add its own, which would otherwise double
    // it.
    if (!last.empty() && last.front() == '~') {
        last.remove_prefix(1);
    }
    if (ids_ != nullptr || (flagsBase_ & 0x80000000u) != 0) {
        displayName_ = DecodeListName(last, kNameLimit);
        ownerName_ = DecodeListName(owner, kNameLimit);
    } else {
        // An 8-bit caller gets the server's bytes, one unit each, narrowed back into its row.
        const auto widen = [](std::string_view bytes) {
            std::u16string wide;
            for (const char byte : bytes.substr(0, kNameLimit - 1)) {
                wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
            }
            return wide;
        };
        displayName_ = widen(last);
        ownerName_ = widen(owner);
    }
}

void CListParser::CorrectSpecialFolders() {
    if (context_ == nullptr) {
        return;
    }
    const std::uint32_t own = context_->Identifier(ProfileId::kUser);
    std::uint32_t special[ProfileContext::kSpecialFolderCount];
    for (int i = 0; i < ProfileContext::kSpecialFolderCount; ++i) {
        special[i] = context_->SpecialFolderId(i);
    }
    // With special ids 10, 11, 12 and 13, the user's folder 11 below 10 becomes its own parent
    // with type 0, and a folder below 12 is moved below 13. A special id of 0 matches nothing.
    if (parentOwner_ == own && special[0] != 0 && parentFolder_ == special[0] && folder_ == special[1]) {
        parentFolder_ = special[1];
        folderType_ = 0;
    } else if (parentOwner_ == own && special[2] != 0 && parentFolder_ == special[2]) {
        parentFolder_ = special[3];
    }
    // Folder 13 of that example must report subfolders, since others are moved below it whatever
    // the server said of it.
    if (owner_ == own && special[3] != 0 && folder_ == special[3]) {
        subfolders_ = true;
    }
}

// The column receives a pointer to the parser's buffer, not a copy, so it holds only until the
// next folder. Narrowing loses nothing in the 8-bit case, as each unit there came from one byte.
void CListParser::PutDisplayName(SPropValue& column) {
    std::size_t i = 0;
    if ((flagsBase_ & 0x80000000u) != 0) {
        for (; i < displayName_.size() && i + 1 < kNameLimit; ++i) {
            displayW_[i] = static_cast<WCHAR>(displayName_[i]);
        }
        displayW_[i] = 0;
        column.Value.lpszW = displayW_;
        return;
    }
    // Bytes as the server sent them (NameHandling widened them one unit each).
    for (; i < displayName_.size() && i + 1 < kNameLimit; ++i) {
        displayA_[i] = static_cast<char>(displayName_[i]);
    }
    displayA_[i] = 0;
    column.Value.lpszA = displayA_;
}

void CListParser::FillRow() {
    if (row_ == nullptr) {
        return;
    }
    SBinary& parent = row_[0].Value.bin;
    // The parent ids go into the entry id the caller already placed in column 0, owner at byte 24
    // and folder at 28. If it is missing or too short, only this column is left alone.
    if (parent.lpb != nullptr && parent.cb >= 32) {
        std::memcpy(parent.lpb + 24, &parentOwner_, 4);
        std::memcpy(parent.lpb + 28, &parentFolder_, 4);
    }
    row_[1].Value.l = static_cast<LONG>(messages_);
    row_[2].Value.l = static_cast<LONG>(unread_);
    row_[3].Value.l = static_cast<LONG>(associated_);
    row_[4].Value.b = subfolders_ ? 1 : 0;
    PutDisplayName(row_[5]);
    row_[6].Value.l = static_cast<LONG>(folderType_);
    row_[7].Value.l = static_cast<LONG>(access_);
    row_[8].Value.li.QuadPart = static_cast<LONGLONG>(syncKey_);
}

namespace {

void PutIds(SPropValue& column, std::uint32_t first, std::uint32_t second, std::size_t at) {
    std::memcpy(column.Value.bin.lpb + at, &first, 4);
    std::memcpy(column.Value.bin.lpb + at + 4, &second, 4);
}

}  // namespace

// Column 0 holds folder before owner, the reverse of the other three id columns. Columns 8, 11 to
// 15 and 18 are not touched and keep what the caller put there for every row.
void CListParser::FillHierarchyRow() {
    SPropValue* columns = hierarchyRow_->lpProps;
    PutIds(columns[0], folder_, owner_, 0);
    PutIds(columns[1], owner_, folder_, 24);
    PutIds(columns[6], owner_, folder_, 0);
    PutIds(columns[7], parentOwner_, parentFolder_, 24);
    PutDisplayName(columns[2]);
    columns[3].Value.b = subfolders_ ? 1 : 0;
    columns[4].Value.l = static_cast<LONG>(unread_);
    columns[5].Value.l = static_cast<LONG>(messages_);
    columns[9].Value.l = 1;
    columns[10].Value.l = 0x1000000;
    columns[16].Value.l = static_cast<LONG>(associated_);
    columns[17].Value.l = static_cast<LONG>(folderType_);
    columns[19].Value.l = static_cast<LONG>(access_);
    columns[20].Value.li.QuadPart = static_cast<LONGLONG>(syncKey_);
}

void CListParser::EndFolder() {
    if (!inFolder_) {
        return;
    }
    inFolder_ = false;
    anyFolder_ = true;
    CorrectSpecialFolders();
    // Only typed folders of another owner are decorated. A calendar of alice becomes "~Team
    // Calendar (alice)"; the public owner's gets " (Public)" even if an owner name was found. With
    // neither, the plain name stays, without the tilde.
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
    // Two folders with the same final name share one entry, and the later one wins.
    if (ids_ != nullptr) {
        (*ids_)[displayName_] = ListFolderIds{owner_, folder_};
        return;
    }
    if (hierarchyRow_ != nullptr) {
        FillHierarchyRow();
        // A row the table refuses is noted and its name is not recorded in folderNames_, but the
        // listing continues with the next folder.
        if (table_ != nullptr && FAILED(ModifyRowWithList(table_, list_, hierarchyRow_))) {
            Note(MAPI_W_ERRORS_RETURNED);
            return;
        }
        if (folderNames_ != nullptr) {
            folderNames_->Set(folder_, displayName_);
        }
        return;
    }
    // The row has to be complete before the callback is told, because it reads the name and
    // numbers from there.
    FillRow();
    if (callback_ != nullptr) {
        callback_->EndFolder(owner_, folder_);
    }
}

}  // namespace sorvan
