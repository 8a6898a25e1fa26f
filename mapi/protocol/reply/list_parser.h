// CListParser reads the reply of the extended folder listing: one untagged LIST line per folder
// with its flags, hierarchy delimiter, name and status items, up to the command's completion.
//
// Modes, chosen by the entry operation:
//   - ParseWithCallback: each folder's row and property list come from the callback, which
//     receives the folder's ids at its end;
//   - ParseFolder: one folder into the caller's row and list;
//   - ParseHierarchy: each folder as a row of the hierarchy table (its PROPS values, then the
//     caller's row of kListHierarchyRowCount columns), its name entered in the folder-name map;
//   - ParseFolderIds: a map from each folder's (decorated) display name to its owner and folder
//     ids; the map is emptied first.
//
// The folder row has kListFolderRowCount values whose tags the caller sets: the parent's store
// entry id (owner at bytes 24-27, folder at 28-31 of the caller's bytes), the message, unread and
// associated counts, subfolders, the display name (pointing into the parser, valid until the next
// folder starts), folder type, access rights and the 64-bit sync key. PROPS values go into the
// property list; one that does not decode is left out with MAPI_W_ERRORS_RETURNED, the rest of
// the list kept.
//
// Names are modified UTF-7; the display name (the last component, without a leading "~") and the
// owner name (the component after the first delimiter) are decoded and cut to kNameLimit - 1
// characters at a character boundary, whatever their length on the wire, and so is the name a
// folder of another owner is shown under.
//
// Results: S_OK; MAPI_W_ERRORS_RETURNED when a folder line could not be read (it is skipped, the
// folders after it still count), a name with a NUL in it among them; SORVAN_E_FAILED_VYNLIST for a NO or BAD
// completion, and in folder-id mode for a listing without folders; MAPI_E_CORRUPT_DATA for text between
// folders that is no response; MAPI_E_NETWORK_ERROR when the reply was cut short. A run that did not reach
// its completion line disconnects `stub` (when given). A completion line of another command drops the folder
// being read and the listing goes on, whatever its status. Between folders, the news a server may send in
// any reply (status lines, a folder's counts, the FETCH responses of messages another session changed,
// literals and all) is read over.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mapi/protocol/reply/reply_frame.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/table/table_data.h"

#ifndef SORVAN_LIST_SCANNER
#undef yyFlexLexer
#define yyFlexLexer llListFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {

class CProtocolStub;
class ProfileContext;
class PropValueList;

inline constexpr int kListFolderRowCount = 9;
inline constexpr int kListHierarchyRowCount = 21;
class FolderNameMap;

class CListParserCallback {
public:
    virtual ~CListParserCallback() = default;
    // At the start of each folder: the flags base (0x80000000 Unicode names), the folder's row of
    // kListFolderRowCount values and its property list; either may stay null.
    virtual void BeginFolder(ULONG* flagsBase, SPropValue** row, PropValueList** list) = 0;
    // The folder read whole.
    virtual void EndFolder(std::uint32_t owner, std::uint32_t folder) = 0;
};

struct ListFolderIds {
    std::uint32_t owner = 0;
    std::uint32_t folder = 0;
    bool operator==(const ListFolderIds&) const = default;
};
using ListFolderIdMap = std::map<std::u16string, ListFolderIds>;

class CListParser : public llListFlexLexer {
public:
    // The display-name and owner-name buffers, in UTF-16 units with the terminator.
    static constexpr std::size_t kNameLimit = 256;
    // What is kept of a folder name on the wire.
    static constexpr std::uint32_t kWireNameLimit = 1024;
    // The largest PROPS literal.
    static constexpr std::uint32_t kPropsLiteralLimit = 0x40000;

    // Over `input` (one reference held) after the command tagged `tag` was sent; `context` gives
    // the own and public owner ids (may be null: no folder is then decorated).
    CListParser(Stream* input, const char* tag, ProfileContext* context, CProtocolStub* stub = nullptr);
    ~CListParser() override;

    [[nodiscard]] HRESULT ParseWithCallback(CListParserCallback* callback);
    [[nodiscard]] HRESULT ParseFolder(ULONG flagsBase, SPropValue* row, PropValueList* list);
    // `row`: at least kListHierarchyRowCount columns (tags set by the caller), binary columns 1
    // and 7 of at least 8 bytes, 2 and 8 of at least 32; a shorter row is refused with
    // MAPI_E_INVALID_PARAMETER before anything is read. `folders` may be null.
    [[nodiscard]] HRESULT ParseHierarchy(ULONG flagsBase, SRow* row, ITableData* table, FolderNameMap* folders);
    // Null map: MAPI_W_ERRORS_RETURNED, nothing read.
    [[nodiscard]] HRESULT ParseFolderIds(ListFolderIdMap* map);

    int yylex() override;

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;

private:
    HRESULT Run();
    void Note(HRESULT result) { frame_.Note(result); }
    std::string_view Text(int skip) const;
    std::size_t TakeBuffered(char* out, std::size_t max);
    std::string_view PendingToken(const char* refill);
    bool AtResponseStart();
    bool TakeLiteral(std::uint32_t limit, std::uint32_t keep);

    // Actions.
    bool Completion();
    void BeginFolder();
    void SkipFolder();
    void OnDelimiter(char delimiter) { delimiter_ = delimiter; }
    // False when the name is refused (the folder is skipped).
    bool OnQuotedName();
    void OnAtomName();
    bool OnLiteralName();
    void OnNumber(std::uint32_t* target, int skip);
    void OnType(std::string_view word);
    void OnRights(std::string_view letters);
    void OnSyncKey(std::string_view text);
    bool SkipLiteral();
    bool OnPropTag();
    bool OnPropLiteral();
    void OnPropText(std::string_view bytes);
    void StoreProp(std::string_view bytes);
    void EndFolder();
    void CorrectSpecialFolders();
    void FillRow();
    void FillHierarchyRow();
    void PutDisplayName(SPropValue& column);

    void NameHandling();

    ReplyFrame frame_;
    CProtocolStub* stub_;
    ProfileContext* context_;
    ListFolderIdMap* ids_ = nullptr;
    CListParserCallback* callback_ = nullptr;
    SPropValue* row_ = nullptr;
    SRow* hierarchyRow_ = nullptr;
    ITableData* table_ = nullptr;
    FolderNameMap* folderNames_ = nullptr;
    std::unique_ptr<PropValueList> ownList_;
    PropValueList* list_ = nullptr;
    ULONG flagsBase_ = 0;
    ULONG pendingTag_ = 0;
    WCHAR displayW_[kNameLimit] = {};
    char displayA_[kNameLimit] = {};
    bool anyFolder_ = false;

    // The folder being read.
    bool inFolder_ = false;
    char delimiter_ = 0;
    std::string name_;
    std::u16string displayName_;
    std::u16string ownerName_;
    std::uint32_t folder_ = 0;
    std::uint32_t owner_ = 0;
    std::uint32_t parentFolder_ = 0;
    std::uint32_t parentOwner_ = 0;
    std::uint32_t messages_ = 0;
    std::uint32_t unread_ = 0;
    std::uint32_t associated_ = 0;
    std::uint32_t* numberTarget_ = nullptr;
    bool subfolders_ = false;
    std::uint32_t folderType_ = 1;
    std::uint32_t access_ = 0;
    std::uint64_t syncKey_ = 0;
    bool untyped_ = true;
    std::string literal_;
};

// The decoded form of a modified UTF-7 name, cut to `limit` - 1 UTF-16 units without splitting a
// surrogate pair; an undecodable name is widened byte by byte.
std::u16string DecodeListName(std::string_view name, std::size_t limit);
// `text` cut to at most `units` UTF-16 units without splitting a surrogate pair.
std::u16string CutAtCharacter(std::u16string text, std::size_t units);

}  // namespace sorvan
