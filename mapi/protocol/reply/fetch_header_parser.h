// CFetchHeaderParser reads the reply of the UID FETCH commands that list or open messages and
// turns each untagged FETCH response into the properties of one message: a property list, a
// BODYSTRUCTURE part tree, recipient rows and, for a contents table, a table row.
//
// Three modes, chosen by the entry operation:
//   - ParseWithCallback: each message's objects come from the callback, which receives the
//     message at its end;
//   - ParseTableRows: a fresh list and tree per message, written as a row of the contents table
//     (messages with a calendar or vCard part go to the deferred list instead);
//   - ParseMessage: the one message with the UID asked for, into the caller's list and tree.
//
// A server sends other messages' responses inside a command's reply whenever another session
// changes them (a flag update, with or without UID). A response is the message its UID names and
// no other: in single mode every response is read aside and handed to the caller only once its
// UID is known to be the one asked for; the others are dropped. A response without UID touches
// no row and ends no message in any mode; in table mode neither does one without RFC822.SIZE,
// which every row fetch asks for and no flag update carries.
//
// Results: S_OK; MAPI_W_ERRORS_RETURNED when a message was skipped for a value that could not be
// read (the messages after it are still delivered; in single mode: the asked message's response
// could not be read, and nothing of it was handed to the caller), or when a part of a structure
// was left out for a string no server may send; SORVAN_E_FAILED_VYNFETCH for a NO or BAD
// completion; MAPI_E_NOT_FOUND in single mode when no response carried the UID asked for;
// MAPI_E_CORRUPT_DATA for text between responses that is no response; MAPI_E_NETWORK_ERROR when
// the reply was cut short. A run that did not reach its completion line disconnects `stub` (when
// given), since the connection is then out of step. A message whose reading failed is never
// handed on. In single mode another message's response, readable or not, changes neither the
// caller's objects nor the result.
//
// A BODYSTRUCTURE deeper than kMaxBodyDepth levels of parts is refused whole (the message is
// skipped, MAPI_W_ERRORS_RETURNED), never cut; a part one of whose own strings holds a NUL, or a
// quoted one a bare CR or LF, is left out of the tree (its siblings keep their part numbers) with
// MAPI_W_ERRORS_RETURNED, and a root part with such a string refuses the message.
//
// The "X-" headers of the messages read (outside table mode) are stored in their lists only after
// the reply's completion line: their named-property look-up may send a command on the same
// connection. So in callback mode a list handed out by BeginMessage must live until the entry
// operation returns, and receives those values after the message's EndMessage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/protocol/reply/fetch_services.h"
#include "mapi/protocol/reply/reply_frame.h"
#include "mapi/values/prop_value_list.h"

// The generated scanner includes its class itself; everyone else includes it here.
#ifndef SORVAN_FETCH_HEADER_SCANNER
#undef yyFlexLexer
#define yyFlexLexer llFetchHeaderFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {

class CProtocolStub;
class ProfileContext;
class HeaderFieldsReader;

// Messages set aside in table mode for the caller to complete: their list and part tree.
using DeferredMessages =
    std::vector<std::pair<std::unique_ptr<PropValueList>, std::unique_ptr<BodyStructurePart>>>;

class CFetchHeaderParser : public llFetchHeaderFlexLexer {
public:
    // The UID of a message without one.
    static constexpr std::uint32_t kNoUid = 0xFFFFFFFFu;
    // The longest PROPS or structure literal.
    static constexpr std::uint32_t kLiteralLimit = 65536;
    // The bytes of a header block that are read; the rest of a larger block is skipped, and the
    // line it cuts with it. A thousand recipients with long names pass 64 KB, and a list read
    // short here is written back short by the next save.
    static constexpr std::uint32_t kHeaderBlockLimit = 1u << 20;
    // The bytes of the block kept as the transport headers.
    static constexpr std::uint32_t kTransportHeaderLimit = 16384;
    // What one BODYSTRUCTURE item may hold: items and the bytes of their texts.
    static constexpr std::size_t kMaxBodyItems = 1u << 16;
    static constexpr std::size_t kMaxBodyText = 1u << 20;

    // Over `input` (one reference held), after the command tagged `tag` was sent. `stub`, when
    // given, is disconnected by a run that stops before its completion line. `providerUid` builds
    // the source entry ids (null: the store's); `context` maps aliases (may be null).
    CFetchHeaderParser(Stream* input, const char* tag, const MAPIUID* providerUid, ProfileContext* context,
                       CProtocolStub* stub = nullptr);
    ~CFetchHeaderParser() override;

    [[nodiscard]] HRESULT ParseWithCallback(CFetchHeaderParserCallback* callback);
    // `row`: the caller's row of the contents table, whose first three columns are binary values
    // (at least 4, 32 and 8 bytes) that receive the UID; written per message with `table`'s
    // HrModifyRow after all values of the message. `deferred` and `folders` may be null.
    [[nodiscard]] HRESULT ParseTableRows(ULONG flagsBase, SRow* row, ITableData* table,
                                         DeferredMessages* deferred, FolderNameMap* folders);
    // `uid`: the message asked for (kNoUid matches no response). `recipients` may be null (then
    // neither recipient rows nor the defaults of a message are stored); `names` may be null.
    [[nodiscard]] HRESULT ParseMessage(std::uint32_t uid, ULONG flagsBase, NamedPropLookup* names,
                                       PropValueList* list, ITableData* recipients, BodyStructurePart* root,
                                       FolderNameMap* folders);

    // Whether the last message read was unmodified (PROPS seen, creation and modification times
    // equal).
    bool IsUnmodified();
    // Single mode: whether the asked message was handed to the caller's objects.
    bool Delivered() const { return delivered_; }

    int yylex() override;

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;

private:
    enum class Mode { kCallback, kTable, kSingle };
    enum PairKind { kRealMailbox, kModification, kSourceMailbox, kSourceModification };

    HRESULT Run();
    void Note(HRESULT result) { frame_.Note(result); }
    std::string_view Text(int skip) const;
    // The scanner's side of the frame (in the scanner's file): the bytes it read ahead, the token
    // it is matching when it refills at `refill`, and whether it stands between responses.
    std::size_t TakeBuffered(char* out, std::size_t max);
    std::string_view PendingToken(const char* refill);
    bool AtResponseStart();
    // Reads the literal whose token is in yytext into literal_ (its first `keep` bytes); a count
    // above `limit` (or past 32 bits) is MAPI_E_CORRUPT_DATA. False when the parse must end.
    bool TakeLiteral(std::uint32_t limit, std::uint32_t keep, std::uint32_t* count);

    // Actions.
    bool Completion();
    void BeginMessage();
    void EndMessage();
    void SkipMessage(HRESULT result);
    void DropMessage();
    // Single mode: the response just read is the asked message's; its values go to the caller.
    void DeliverSingle();
    // The flag values read from FLAGS, stored into list_.
    void ApplyFlags();
    void OnUid(std::string_view digits);
    void StartFlags();
    void StoreFlags();
    void OnInternalDate();
    void OnSize(std::string_view digits);
    void OnParent(std::string_view text);
    void OnPair(PairKind kind, std::string_view text);
    void OnRealUid(std::string_view digits);
    void OnSourceUid(std::string_view digits);
    bool OnPropTag();
    bool OnPropLiteral();
    bool OnHeaderLiteral();
    bool SkipLiteral();
    void StartBodyStructure();
    bool BodyOpen();
    bool BodyClose();
    void BodyNil();
    void BodyQuoted();
    bool BodyLiteral();
    void BodyAtom();

    // Message steps.
    void ResetMessage();
    bool HasTarget() const { return callback_ != nullptr || table_ != nullptr || recipients_ != nullptr; }
    // The message class (when missing) and the search key from the Date header (when the block
    // had one) or the delivery time, and the delivery time.
    void CompleteClassAndSearchKey(bool haveDate, const FILETIME& date, const FILETIME& delivered);
    bool IsUnmodifiedList();
    void TableRowStep();
    void SetLong(ULONG tag, std::int32_t value);
    void SetTime(ULONG tag, const FILETIME& time);
    void Store(const SPropValue& value);

    ReplyFrame frame_;
    CProtocolStub* stub_;
    MAPIUID providerUid_;
    ProfileContext* context_;
    Mode mode_ = Mode::kSingle;

    // The caller's objects.
    CFetchHeaderParserCallback* callback_ = nullptr;
    ITableData* table_ = nullptr;
    SRow* row_ = nullptr;
    DeferredMessages* deferred_ = nullptr;
    PropValueList* list_ = nullptr;
    BodyStructurePart* root_ = nullptr;
    ITableData* recipients_ = nullptr;
    FolderNameMap* folders_ = nullptr;
    NamedPropLookup* names_ = nullptr;
    ULONG flagsBase_ = 0;
    // Table mode's own list and tree; in single mode what each response is read into first.
    std::unique_ptr<PropValueList> ownList_;
    std::unique_ptr<BodyStructurePart> ownRoot_;

    // Single mode: the caller's objects, and what was handed to them.
    std::uint32_t askedUid_ = kNoUid;
    PropValueList* callerList_ = nullptr;
    BodyStructurePart* callerRoot_ = nullptr;
    ITableData* callerRecipients_ = nullptr;
    NamedPropLookup* callerNames_ = nullptr;
    bool delivered_ = false;
    bool refused_ = false;
    bool deliveredHaveDate_ = false;
    FILETIME deliveredDate_{};
    FILETIME deliveredInternalDate_{};
    // Of the response being read aside: the root was given a structure, or a size, FLAGS was
    // read, the header block waits to be read into the caller's objects.
    bool structureRead_ = false;
    bool sizeRead_ = false;
    bool flagsRead_ = false;
    bool headerPending_ = false;
    std::string pendingHeader_;

    // The current message.
    bool inMessage_ = false;
    // A part was left out of its structure.
    bool partsLeftOut_ = false;
    // How deep the value of an item being passed over nests.
    std::uint32_t itemDepth_ = 0;
    // The "X-" headers waiting when the current message began: a message not handed on drops its own.
    std::size_t namedMark_ = 0;
    bool anyResponse_ = false;
    HRESULT messageResult_ = S_OK;
    std::uint32_t uid_ = kNoUid;
    bool propsSeen_ = false;
    // The message's PROPS carried a delivery time: it is the one a client stored, and the
    // INTERNALDATE (whole seconds) does not replace it, whichever of the two comes first.
    bool storedDeliveryTime_ = false;
    bool mdnSent_ = false;
    bool haveSourceUid_ = false;
    std::uint32_t sourceUid_ = 0;
    ULONG pendingTag_ = 0;
    FILETIME internalDate_{};
    bool haveInternalDate_ = false;
    bool lastUnmodified_ = false;
    // FLAGS being read.
    ULONG flagStatusBits_ = 0;
    ULONG flagMessage_ = 0;
    ULONG flagStatus_ = 0;
    ULONG flagIcon_ = 0;

    // BODYSTRUCTURE being read: the items as nested lists, interpreted at its end.
    // kBad: a string no server may send (a NUL in it, or a bare CR or LF in a quoted one).
    struct BodyItem {
        enum Kind : std::uint8_t { kList, kString, kNil, kBad } kind;
        std::uint32_t offset;
        std::uint32_t length;
        std::int32_t first;
        std::int32_t last;
        std::int32_t next;
    };
    void AddBodyItem(BodyItem::Kind kind, std::string_view text);
    void BuildPart(std::int32_t list, BodyStructurePart& part, int depth);
    // Whether the part whose list is `list` has a kBad string among its own fields (its child
    // parts are not its own), or anywhere within `list` for `whole`.
    bool HasBadString(std::int32_t list, bool whole) const;
    void ReadPartExtensions(std::int32_t item, BodyStructurePart& part, bool single);
    void ReadParameters(std::int32_t item, BodyStructurePart& part, bool own);
    std::string_view BodyText(std::int32_t item) const;
    std::int32_t Next(std::int32_t item) const { return item < 0 ? -1 : body_[item].next; }
    std::vector<BodyItem> body_;
    std::string bodyTexts_;
    std::vector<std::int32_t> bodyOpen_;
    bool bodyOverflow_ = false;
    // The structure has parts deeper than kMaxBodyDepth levels.
    bool bodyTooDeep_ = false;

    std::string literal_;
    std::unique_ptr<HeaderFieldsReader> headers_;

    friend class HeaderFieldsReader;
};

}  // namespace sorvan
