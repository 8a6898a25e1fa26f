/*
 * Turns the reply to an IMAP FETCH command into MAPI property lists, body structure trees,
 * recipient tables and contents rows. Three entry points choose the mode (callback, table or
 * single message) and the targets, then Run drives the flex scanner over the reply. Each response
 * passes from BeginMessage through the item handlers, which store into list_ and root_, to
 * EndMessage, which hands the message on or drops it. In single mode a response is first collected
 * aside and reaches the caller's objects only through DeliverSingle, once its UID is the asked
 * one. Per-message state is cleared by ResetMessage, while failures that count for the whole reply
 * go through Note.
 */
#include "mapi/protocol/reply/fetch_header_parser.h"

#include <algorithm>
#include <cstring>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/header_fields_reader.h"
#include "mapi/protocol/reply/reply_table_row.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// "n1<sep>n2" of an item; false when either number does not fit 32 bits.
bool ParsePair(std::string_view text, char separator, std::uint32_t* first, std::uint32_t* second) {
    // Splits at the first separator: "12_34" with '_' gives 12 and 34, and a text without the
    // separator gives false. When only the second number fails, *first has already been written,
    // so callers must not use either on false.
    const std::size_t at = text.find(separator);
    return at != std::string_view::npos && ParseReplyNumber(text.substr(0, at), first) &&
           ParseReplyNumber(text.substr(at + 1), second);
}

}  // namespace

// The scanner base gets no streams, since its text comes through LexerInput. The provider UID is
// copied, with the store's own as the default, whereas the stub and the context are kept as
// pointers and have to outlive the parser.
CFetchHeaderParser::CFetchHeaderParser(Stream* input, const char* tag, const MAPIUID* providerUid,
                                       ProfileContext* context, CProtocolStub* stub)
    : llFetchHeaderFlexLexer(static_cast<std::istream*>(nullptr), static_cast<std::ostream*>(nullptr)),
      frame_(input, tag),
      stub_(stub),
      providerUid_(providerUid != nullptr ? *providerUid : kStoreProviderUid),
      context_(context),
      headers_(std::make_unique<HeaderFieldsReader>()) {}

// Defined here because headers_ is a unique_ptr, whose deletion needs the complete
// HeaderFieldsReader.
CFetchHeaderParser::~CFetchHeaderParser() = default;

// Flex calls this when its buffer has run out. The bytes come from frame_, which was given the
// connection's stream and the command's tag, instead of from an istream.
int CFetchHeaderParser::LexerInput(char* buffer, int size) {
    return frame_.Refill(buffer, size, PendingToken(buffer), AtResponseStart());
}

// Flex's own version prints the message and ends the process; throwing lets the error leave yylex
// as an exception.
void CFetchHeaderParser::LexerError(const char* message) {
    ThrowScannerError(message);
}

// The view points into the scanner's buffer and holds only until the scanner moves on, so a text
// needed later must be copied. The skip must not exceed the token's length.
std::string_view CFetchHeaderParser::Text(int skip) const {
    return {yytext + skip, static_cast<std::size_t>(yyleng - skip)};
}

// Common to the three modes. Named headers wait in headers_ during the scan, because their look-up
// may send a command of its own and that cannot happen while this reply is still on the stream. An
// incomplete or failed reply drops the waiting ones.
HRESULT CFetchHeaderParser::Run() {
    HRESULT result = RunReplyScanner(frame_, stub_, "CFetchHeaderParser", [this] { yylex(); });
    if (!frame_.Complete() || FAILED(result)) {
        headers_->DropNamedHeaders(0);
        return result;
    }
    // Only now, with the reply read to its completion, may a look-up ask the server.
    const HRESULT stored = CatchAndMap("CFetchHeaderParser::Run", [&]() -> HRESULT {
        headers_->StoreNamedHeaders();
        return S_OK;
    });
    // A failed look-up outweighs the scan's result; otherwise that result is passed on, warnings
    // included.
    return FAILED(stored) ? stored : result;
}

// The list and the tree stay null until the callback supplies them for each message in
// BeginMessage. The callback is used during this call only and is forgotten afterwards.
HRESULT CFetchHeaderParser::ParseWithCallback(CFetchHeaderParserCallback* callback) {
    mode_ = Mode::kCallback;
    callback_ = callback;
    list_ = nullptr;
    root_ = nullptr;
    const HRESULT result = Run();
    callback_ = nullptr;
    return result;
}

// The row is a template the caller owns: its columns go into each table row, and OnUid overwrites
// the UID inside its key columns for each message. Without a deferred list, calendar and vCard
// messages are simply not written.
HRESULT CFetchHeaderParser::ParseTableRows(ULONG flagsBase, SRow* row, ITableData* table,
                                           DeferredMessages* deferred, FolderNameMap* folders) {
    mode_ = Mode::kTable;
    flagsBase_ = flagsBase;
    row_ = row;
    table_ = table;
    deferred_ = deferred;
    folders_ = folders;
    ownList_ = std::make_unique<PropValueList>();
    ownRoot_ = std::make_unique<BodyStructurePart>();
    list_ = ownList_.get();
    root_ = ownRoot_.get();
    ResetMessage();
    return Run();
}

// Reads one message into the caller's objects. MAPI_E_NOT_FOUND means that no response for the UID
// came, MAPI_W_ERRORS_RETURNED that one came but could not be used. A reply may hold several
// responses for the message, and they are merged.
HRESULT CFetchHeaderParser::ParseMessage(std::uint32_t uid, ULONG flagsBase, NamedPropLookup* names,
                                         PropValueList* list, ITableData* recipients, BodyStructurePart* root,
                                         FolderNameMap* folders) {
    mode_ = Mode::kSingle;
    askedUid_ = uid;
    flagsBase_ = flagsBase;
    callerNames_ = names;
    callerList_ = list;
    callerRecipients_ = recipients;
    callerRoot_ = root;
    folders_ = folders;
    delivered_ = false;
    refused_ = false;
    // Every response is read aside first: whose it is may be known only at its end.
    ownList_ = std::make_unique<PropValueList>();
    ownRoot_ = std::make_unique<BodyStructurePart>();
    list_ = ownList_.get();
    root_ = ownRoot_.get();
    // The caller's recipients and names are held back as well, so that a response for another
    // message cannot write to them.
    recipients_ = nullptr;
    names_ = nullptr;
    ResetMessage();
    HRESULT result = Run();
    if (FAILED(result)) {
        return result;
    }
    if (!delivered_) {
        return refused_ ? MAPI_W_ERRORS_RETURNED : MAPI_E_NOT_FOUND;
    }
    // The helpers write through the member pointers, so these have to point at the caller's
    // objects again before the completion below.
    list_ = callerList_;
    root_ = callerRoot_;
    recipients_ = callerRecipients_;
    if (list_ == nullptr) {
        return result;
    }
    // Done after the whole reply and not for each response, so that a class or search key in a
    // later response for the same message still goes before the computed one.
    return CatchAndMap("CFetchHeaderParser::ParseMessage", [&]() -> HRESULT {
        CompleteClassAndSearchKey(deliveredHaveDate_, deliveredDate_, deliveredInternalDate_);
        return result;
    });
}

bool CFetchHeaderParser::IsUnmodified() {
    // Holds the answer for the message finished last, so it is to be asked after that message's
    // end and before the next one's.
    return lastUnmodified_;
}

// ---- literals ----

bool CFetchHeaderParser::TakeLiteral(std::uint32_t limit, std::uint32_t keep, std::uint32_t* count) {
    // Part of the literal may already sit in the scanner's buffer, so the frame takes those bytes
    // through the lambda first. The limit bounds the size accepted; keep bounds how much stays in
    // literal_, so *count may be larger than what is kept.
    return frame_.ReadLiteralToken(
        Text(0), [this](char* out, std::size_t max) { return TakeBuffered(out, max); }, limit, keep, &literal_,
        count);
}

bool CFetchHeaderParser::SkipLiteral() {
    // Keeps nothing, but still reads the bytes: left on the stream they would be scanned as if
    // they were part of the reply.
    std::uint32_t count = 0;
    return TakeLiteral(0xFFFFFFFFu, 0, &count);
}

// ---- responses ----

bool CFetchHeaderParser::Completion() {
    const std::string_view line = Text(0);
    if (!frame_.IsOwnTag(line)) {
        // Another command's completion inside this reply: what was collected is not trusted.
        DropMessage();
        return false;
    }
    frame_.MarkComplete();
    // For "A12 OK Fetch completed" the status is "OK Fetch completed". A status other than OK is
    // noted as a failure of the command, yet the reply still counts as complete, because the
    // stream stands at its end.
    const std::size_t blank = line.find(' ');
    const std::string_view status = line.substr(blank + 1);
    if (!AsciiStartsWithIgnoreCase(status, "OK")) {
        Note(SORVAN_E_FAILED_VYNFETCH);
    }
    return true;
}

void CFetchHeaderParser::BeginMessage() {
    anyResponse_ = true;
    if (callback_ != nullptr) {
        FetchMessageObjects objects;
        callback_->BeginMessage(&objects);
        // The callback supplies new targets for each message. The recipient table is not among
        // them: it comes from SetUid, once the UID is known.
        flagsBase_ = objects.flagsBase;
        names_ = objects.names;
        list_ = objects.list;
        folders_ = objects.folders;
        root_ = objects.root;
        recipients_ = nullptr;
    }
    // The reset has to go before the line after it, since it clears inMessage_.
    ResetMessage();
    inMessage_ = true;
    // Remembers how many named headers were waiting, so that dropping this message removes its own
    // and leaves those of earlier messages.
    namedMark_ = headers_->WaitingNamedHeaders();
    if (mode_ != Mode::kCallback) {
        if (!ownList_) {
            ownList_ = std::make_unique<PropValueList>();
        }
        if (!ownRoot_) {
            ownRoot_ = std::make_unique<BodyStructurePart>();
        }
        list_ = ownList_.get();
        root_ = ownRoot_.get();
        root_->Init();
        // The tags are collected first because deleting during the walk would shift the positions
        // still to be visited.
        std::vector<ULONG> tags;
        for (std::int32_t i = 0; i < list_->Count(); ++i) {
            tags.push_back(list_->TagAt(i, nullptr));
        }
        for (const ULONG tag : tags) {
            (void)list_->Delete(tag, nullptr, kDeleteRemove);
        }
    }
    if (HasTarget() && list_ != nullptr) {
        // Values for a message that says nothing about them: normal priority and importance, no
        // sensitivity. They go in before the items are read, so what the header says later
        // replaces them.
        SetLong(PR_INTERNET_CPID, 1252);
        SetLong(PR_PRIORITY, 0);
        SetLong(PR_IMPORTANCE, 1);
        SetLong(PR_SENSITIVITY, 0);
    }
}

// Clears what belongs to one message. The lists and trees are not touched, nor are lastUnmodified_
// and the delivered values, which must survive until ParseMessage has finished. A new member that
// describes one message has to be cleared here too.
void CFetchHeaderParser::ResetMessage() {
    inMessage_ = false;
    partsLeftOut_ = false;
    structureRead_ = false;
    sizeRead_ = false;
    flagsRead_ = false;
    headerPending_ = false;
    pendingHeader_.clear();
    messageResult_ = S_OK;
    uid_ = kNoUid;
    propsSeen_ = false;
    storedDeliveryTime_ = false;
    mdnSent_ = false;
    haveSourceUid_ = false;
    sourceUid_ = 0;
    pendingTag_ = 0;
    internalDate_ = {};
    haveInternalDate_ = false;
    headers_->ResetMessage();
}

// Marks the message as failed but does not stop the scan: its remaining items are still read, and
// EndMessage then drops it. The worse of two results is kept.
void CFetchHeaderParser::SkipMessage(HRESULT result) {
    messageResult_ = WorseResult(messageResult_, result);
    // In single mode only the asked message's failure counts, and whose a response is may be
    // known only at its end.
    if (mode_ != Mode::kSingle) {
        Note(result);
    }
}

// Gives up a message in the middle. The flags, dates and properties read so far are not handed on,
// and in single mode it counts as a refusal only if the UID was already known to be the asked one.
void CFetchHeaderParser::DropMessage() {
    // Between responses there is nothing to drop: a message already handed on stays as it was.
    if (!inMessage_) {
        return;
    }
    if (mode_ == Mode::kSingle) {
        if (uid_ == askedUid_ && uid_ != kNoUid) {
            refused_ = true;
            // Without a recorded failure the message was merely cut short, which is still noted as
            // a warning so that the caller does not take it for a clean read.
            Note(messageResult_ != S_OK ? messageResult_ : MAPI_W_ERRORS_RETURNED);
        }
        ResetMessage();
        return;
    }
    if (recipients_ != nullptr) {
        // The table was handed out by the callback for this message's UID, so emptying it removes
        // the recipients of the half-read message.
        ULONG deleted = 0;
        (void)recipients_->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
    }
    if (mode_ == Mode::kTable && root_ != nullptr) {
        root_->Init();
    }
    headers_->DropNamedHeaders(namedMark_);
    ResetMessage();
}

// Decides what becomes of a finished response. Whatever way it takes, ResetMessage comes last, so
// nothing of it is left for the next one.
void CFetchHeaderParser::EndMessage() {
    const bool failed = messageResult_ != S_OK;
    if (mode_ == Mode::kSingle) {
        // Another message's response (an update another session caused) is dropped whole.
        if (uid_ == askedUid_ && uid_ != kNoUid) {
            if (failed) {
                // Kept apart from "not delivered", so that ParseMessage can tell a message it
                // could not read from one that does not exist.
                refused_ = true;
                Note(messageResult_);
            } else {
                DeliverSingle();
            }
        }
        ResetMessage();
        return;
    }
    // A response without UID is an unsolicited update: it names no row and no message. So is, in
    // table mode, one without the size every row fetch asks for (another message's flags changed
    // meanwhile): written, it would replace that message's row with its flags alone.
    if (failed || uid_ == kNoUid || list_ == nullptr || (mode_ == Mode::kTable && !sizeRead_)) {
        headers_->DropNamedHeaders(namedMark_);
        ResetMessage();
        return;
    }
    // The message is still handed on without the parts left out; only the result of the whole
    // reply becomes a warning.
    if (partsLeftOut_) {
        Note(MAPI_W_ERRORS_RETURNED);
    }
    // Has to come before TableRowStep, which may move the property list away to the deferred
    // messages.
    lastUnmodified_ = IsUnmodifiedList();
    if (mode_ == Mode::kTable) {
        TableRowStep();
    } else if (callback_ != nullptr) {
        // The class and the search key are added before the callback hears of the end, so it sees
        // a finished list. For a message dropped above the callback's EndMessage is not called.
        CompleteClassAndSearchKey(headers_->HaveDate(), headers_->Date(), internalDate_);
        callback_->EndMessage(uid_, lastUnmodified_);
    }
    ResetMessage();
}

// Points the members at the caller's objects, so that the helpers used while reading aside now
// write there, and copies over what this response held. It may run more than once in a reply, so
// it must not wipe what an earlier response brought.
void CFetchHeaderParser::DeliverSingle() {
    PropValueList* const aside = list_;
    BodyStructurePart* const asideRoot = root_;
    list_ = callerList_;
    root_ = callerRoot_;
    recipients_ = callerRecipients_;
    names_ = callerNames_;
    // Back to reading aside whatever happens below.
    struct Restore {
        CFetchHeaderParser* parser;
        PropValueList* list;
        BodyStructurePart* root;
        ~Restore() {
            parser->list_ = list;
            parser->root_ = root;
            parser->recipients_ = nullptr;
            parser->names_ = nullptr;
        }
    } restore{this, aside, asideRoot};
    if (list_ != nullptr) {
        // A message's defaults go first, once: a later update of the same message (its flags
        // changed meanwhile) must not reset what its header said.
        if (!delivered_ && recipients_ != nullptr) {
            SetLong(PR_INTERNET_CPID, 1252);
            SetLong(PR_PRIORITY, 0);
            SetLong(PR_IMPORTANCE, 1);
            SetLong(PR_SENSITIVITY, 0);
        }
        // Entries are copied in their serialized form. One marked withTag is passed with tag 0,
        // the others with the tag they were stored under.
        for (std::int32_t k = 0; k < aside->Count(); ++k) {
            ULONG tag = 0;
            const PropValueList::Entry* entry = aside->RawEntryAt(k, &tag);
            if (entry != nullptr) {
                (void)list_->SetSerialized(entry->withTag ? 0 : entry->tag, entry->bytes.data(),
                                           static_cast<ULONG>(entry->bytes.size()), nullptr);
            }
        }
        // Comes after the copy because ApplyFlags merges with the flag values in the list; done
        // earlier, a copied value would overwrite the merged one.
        if (flagsRead_) {
            ApplyFlags();
        }
    }
    if (root_ != nullptr && structureRead_) {
        // Saved before TakeContent replaces the content of the root, and put back when the new
        // structure brings no known size.
        const std::uint32_t size = root_->size;
        const std::int32_t known = root_->sizeKnown;
        root_->TakeContent(*asideRoot);
        // As a structure read into the caller's root keeps the size the root had.
        if (root_->sizeKnown == 0) {
            root_->size = size;
            root_->sizeKnown = known;
        }
    } else if (root_ != nullptr && sizeRead_) {
        // This response had a size but no structure, so the caller's tree stays and only its size
        // is renewed.
        root_->size = asideRoot->size;
        root_->sizeKnown = asideRoot->sizeKnown;
    }
    if (headerPending_ && list_ != nullptr) {
        HeaderTargets targets;
        targets.list = list_;
        targets.recipients = recipients_;
        targets.names = names_;
        targets.context = context_;
        targets.unicode = (flagsBase_ & 0x80000000u) != 0;
        targets.mdnSent = mdnSent_;
        const HRESULT read = headers_->Read(pendingHeader_, targets);
        // Unlike in the other modes, a header that cannot be read in full does not drop the
        // message here: its properties are already in the caller's list, so the result becomes a
        // warning or failure instead.
        if (read != S_OK) {
            Note(read);
        }
        // Copied because ResetMessage clears the header reader before ParseMessage gets to build
        // the search key.
        deliveredHaveDate_ = headers_->HaveDate();
        deliveredDate_ = headers_->Date();
    }
    // A later flags update has no INTERNALDATE and must not replace the date already delivered by
    // an empty one.
    if (haveInternalDate_) {
        deliveredInternalDate_ = internalDate_;
    }
    // For the same reason, a response without stored properties leaves the earlier answer alone.
    if (propsSeen_ && list_ != nullptr) {
        lastUnmodified_ = IsUnmodifiedList();
    }
    if (partsLeftOut_) {
        Note(MAPI_W_ERRORS_RETURNED);
    }
    delivered_ = true;
}

// ---- items ----

void CFetchHeaderParser::OnUid(std::string_view digits) {
    std::uint32_t uid = 0;
    // kNoUid marks a message whose UID has not been seen, so a response claiming that very number
    // is refused like one that does not fit 32 bits.
    if (!ParseReplyNumber(digits, &uid) || uid == kNoUid) {
        SkipMessage(MAPI_W_ERRORS_RETURNED);
        return;
    }
    uid_ = uid;
    // recipients_ is null until this point in callback mode, so the recipients of a header can be
    // stored only if the UID came before it.
    if (callback_ != nullptr) {
        ITableData* table = nullptr;
        callback_->SetUid(uid, &table);
        recipients_ = table;
    }
    if (mode_ == Mode::kTable && row_ != nullptr && row_->cValues >= 3) {
        // Offset of the UID and the size the column needs for it. The first column gets it in
        // bytes 0 to 3, the second in bytes 28 to 31, the third in bytes 4 to 7.
        const std::size_t places[3][2] = {{0, 4}, {28, 32}, {4, 8}};
        for (int i = 0; i < 3; ++i) {
            SPropValue& column = row_->lpProps[i];
            // A column of another type or too short for its place is left alone; the copy would
            // otherwise write past its buffer.
            if (PROP_TYPE(column.ulPropTag) == PT_BINARY && column.Value.bin.lpb != nullptr &&
                column.Value.bin.cb >= places[i][1]) {
                std::memcpy(column.Value.bin.lpb + places[i][0], &uid, 4);
            }
        }
    }
}

void CFetchHeaderParser::StartFlags() {
    flagStatusBits_ = 0;
    // Keeps only the 0x40 bit of the base and adds 2: a base of 0x80000040 starts as 0x42, one of
    // 0x80000000 as 2.
    flagMessage_ = (flagsBase_ & 0x40) | 2;
    flagStatus_ = 0;
    flagIcon_ = 0;
}

void CFetchHeaderParser::StoreFlags() {
    // Recorded even when nothing is applied yet, since DeliverSingle looks at it later.
    flagsRead_ = true;
    // In single mode the flags join the caller's values of the message once it is known to be the
    // asked one, over what the caller's list holds by then.
    if (mode_ != Mode::kSingle) {
        ApplyFlags();
    }
}

// Merges the flags of this response with the values the list already holds. Bits the response
// decides are taken from it alone; the others are kept from the old value. With old message flags
// 0x11 and new flags 2 the result is 0x12: 0x10 stays, and the old 1 goes.
void CFetchHeaderParser::ApplyFlags() {
    if (list_ == nullptr) {
        return;
    }
    const SPropValue* old = nullptr;
    ULONG status = flagStatusBits_;
    ULONG message = flagMessage_;
    if (list_->Lookup(PR_MSG_STATUS, &old) == 0 && old != nullptr && PROP_TYPE(old->ulPropTag) == PT_LONG) {
        // The bits 2 and 8 of the status follow the server's flags, so old ones are masked out; a
        // flag taken away would otherwise stay forever.
        status |= static_cast<ULONG>(old->Value.l) & ~0xAu;
    }
    if (list_->Lookup(PR_MESSAGE_FLAGS, &old) == 0 && old != nullptr &&
        PROP_TYPE(old->ulPropTag) == PT_LONG) {
        message |= static_cast<ULONG>(old->Value.l) & ~0xDu;
        // The mask takes away the 0x300 bits, which in MAPI mark receipts still to be sent, once a
        // receipt is known to have gone out.
        if (mdnSent_) {
            message &= ~0x300u;
        }
    }
    SetLong(PR_MSG_STATUS, static_cast<std::int32_t>(status));
    SetLong(PR_MESSAGE_FLAGS, static_cast<std::int32_t>(message));
    // A zero is not written; whatever the list held for this property stays. The icon below is
    // treated the same way.
    if (flagStatus_ != 0) {
        SetLong(PR_FLAG_STATUS, static_cast<std::int32_t>(flagStatus_));
    }
    if (flagIcon_ != 0) {
        SetLong(PR_ICON_INDEX, static_cast<std::int32_t>(flagIcon_));
    }
}

void CFetchHeaderParser::OnInternalDate() {
    // The date with its quotes, as the INTERNALDATE reader takes it.
    std::string text(yytext + 13, static_cast<std::size_t>(yyleng - 13));
    FILETIME time{};
    // A date that cannot be read leaves the message without these times but does not fail it.
    if (!ParseInternalDate(text.c_str(), &time)) {
        return;
    }
    internalDate_ = time;
    haveInternalDate_ = true;
    // A delivery time stored with the message goes before the server's date. If it comes later in
    // the response it replaces the value set here, so the order of the two items does not matter.
    if (!storedDeliveryTime_) {
        SetTime(PR_MESSAGE_DELIVERY_TIME, time);
    }
    SetTime(PR_CREATION_TIME, time);
    SetTime(PR_LAST_MODIFICATION_TIME, time);
}

// A size that does not fit 32 bits fails the message. The size also goes to the root part, where a
// structure read afterwards may replace it.
void CFetchHeaderParser::OnSize(std::string_view digits) {
    std::uint32_t size = 0;
    if (!ParseReplyNumber(digits, &size)) {
        SkipMessage(MAPI_W_ERRORS_RETURNED);
        return;
    }
    SetLong(PR_MESSAGE_SIZE, static_cast<std::int32_t>(size));
    if (root_ != nullptr) {
        root_->size = size;
        root_->sizeKnown = 1;
        // EndMessage takes a table-mode response for a real row only when this is set.
        sizeRead_ = true;
    }
}

// The text is two numbers with a blank between them. Only the second, the folder, is looked up; a
// malformed pair is passed over without failing the message.
void CFetchHeaderParser::OnParent(std::string_view text) {
    std::uint32_t owner = 0;
    std::uint32_t folder = 0;
    if (!ParsePair(text, ' ', &owner, &folder) || list_ == nullptr) {
        return;
    }
    // A folder the map does not know, or a missing map, gives the fixed name below.
    const std::u16string* name = folders_ != nullptr ? folders_->Find(folder) : nullptr;
    static const std::u16string kSearchFolder = u"Search Folder";
    SPropValue value{};
    value.ulPropTag = PR_PARENT_DISPLAY_W;
    value.Value.lpszW = const_cast<WCHAR*>(name != nullptr ? name->c_str() : kSearchFolder.c_str());
    Store(value);
}

// Handles the items of the form "12_34", whose halves go to two properties. A pair that cannot be
// read fails the message.
void CFetchHeaderParser::OnPair(PairKind kind, std::string_view text) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (!ParsePair(text, '_', &first, &second)) {
        SkipMessage(MAPI_W_ERRORS_RETURNED);
        return;
    }
    switch (kind) {
        case kRealMailbox:
            SetLong(PR_REAL_OWNER_ID, static_cast<std::int32_t>(first));
            SetLong(PR_REAL_MBOX_ID, static_cast<std::int32_t>(second));
            break;
        case kModification:
            // Zero is raised to 1 in either half, so "0_7" is stored as 1 and 7.
            SetLong(PR_MESSAGE_MODIFICATION_ID, static_cast<std::int32_t>(first == 0 ? 1 : first));
            SetLong(PR_MESSAGE_SID_MODIFICATION_ID, static_cast<std::int32_t>(second == 0 ? 1 : second));
            break;
        case kSourceMailbox:
            // The entry ID needs three numbers, and the UID comes from OnSourceUid. The source UID
            // item must therefore have been read before this pair; otherwise no entry ID is made.
            if (haveSourceUid_ && list_ != nullptr) {
                BYTE id[kStoreEntryIdSize];
                MakeMessageEntryId(first, second, sourceUid_, id);
                // The provider's 16 bytes follow the four flag bytes at the head of an entry ID;
                // this puts in the UID given to the constructor.
                std::memcpy(id + 4, &providerUid_, sizeof(providerUid_));
                SPropValue value{};
                value.ulPropTag = PR_SOURCE_ENTRYID;
                value.Value.bin.cb = kStoreEntryIdSize;
                value.Value.bin.lpb = id;
                Store(value);
                // Used up, so that another pair in the same message cannot be joined with an old
                // UID.
                haveSourceUid_ = false;
            }
            break;
        case kSourceModification:
            SetLong(PR_SOURCE_MODIFICATION_ID, static_cast<std::int32_t>(first));
            SetLong(PR_SOURCE_SID_MODIFICATION_ID, static_cast<std::int32_t>(second));
            break;
    }
}

void CFetchHeaderParser::OnRealUid(std::string_view digits) {
    std::uint32_t uid = 0;
    if (ParseReplyNumber(digits, &uid)) {
        SetLong(PR_REAL_MESSAGE_ID, static_cast<std::int32_t>(uid));
    } else {
        SkipMessage(MAPI_W_ERRORS_RETURNED);
    }
}

void CFetchHeaderParser::OnSourceUid(std::string_view digits) {
    // A number that does not fit only means that no source entry ID is made, whereas OnRealUid
    // fails the message.
    haveSourceUid_ = ParseReplyNumber(digits, &sourceUid_);
}

bool CFetchHeaderParser::OnPropTag() {
    std::uint32_t tag = 0;
    // The token is the number with one more character at its end, which is cut off. The tag waits
    // in pendingTag_ for the literal that OnPropLiteral reads.
    if (!ParseReplyNumber(Text(0).substr(0, static_cast<std::size_t>(yyleng - 1)), &tag)) {
        return false;
    }
    pendingTag_ = tag;
    return true;
}

bool CFetchHeaderParser::OnPropLiteral() {
    std::uint32_t count = 0;
    // The literal is taken from the stream before anything else is decided, even when there is no
    // list to store it in. Limit and keep are equal here, so literal_ holds all of an accepted
    // value.
    if (!TakeLiteral(kLiteralLimit, kLiteralLimit, &count)) {
        return false;
    }
    if (list_ == nullptr) {
        return true;
    }
    // Outside table mode an empty literal leaves a placeholder in the list; in table mode it
    // leaves no entry at all.
    if (count == 0) {
        // A property the server names without a value.
        if (mode_ != Mode::kTable) {
            (void)list_->SetPlaceholder(pendingTag_, 8, 0, 0);
        }
        return true;
    }
    if (list_->SetFromBytes(pendingTag_, literal_.data(), count, 0) != 0) {
        // The message keeps its failure; the messages after it are read as usual.
        SkipMessage(MAPI_W_ERRORS_RETURNED);
    } else if (pendingTag_ == PR_MESSAGE_DELIVERY_TIME) {
        // Keeps OnInternalDate from replacing the stored delivery time later in the same response.
        storedDeliveryTime_ = true;
    }
    return true;
}

bool CFetchHeaderParser::OnHeaderLiteral() {
    std::uint32_t count = 0;
    // A header of any length is read off the stream, but only kHeaderBlockLimit bytes are kept. A
    // very long header thus costs its end and not the message.
    if (!TakeLiteral(0xFFFFFFFFu, kHeaderBlockLimit, &count)) {
        return false;
    }
    if (list_ == nullptr || count == 0) {
        return true;
    }
    if (mode_ != Mode::kTable) {
        std::u16string wide(literal_.begin(),
                            literal_.begin() + std::min<std::size_t>(literal_.size(), kTransportHeaderLimit));
        // The copy above only gives the string its length. Where char is signed it widens 0xE9 to
        // U+FFE9, so each character is written again from the unsigned byte, which gives U+00E9.
        std::transform(literal_.begin(), literal_.begin() + static_cast<std::ptrdiff_t>(wide.size()),
                       wide.begin(),
                       [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });
        SPropValue value{};
        value.ulPropTag = PR_TRANSPORT_MESSAGE_HEADERS_W;
        value.Value.lpszW = wide.data();
        Store(value);
    }
    // When the literal was longer than what was kept, its last line may be cut in the middle; only
    // whole lines are read then, so that no half field is taken for a value.
    const std::string_view block =
        count > literal_.size() ? WholeHeaderLines(literal_) : std::string_view(literal_);
    if (mode_ == Mode::kSingle) {
        // Its recipients and named properties are the caller's: read once the message is known
        // to be the asked one.
        pendingHeader_.assign(block);
        headerPending_ = true;
        return true;
    }
    HeaderTargets targets;
    targets.list = list_;
    targets.recipients = recipients_;
    // Table rows get no named properties, which spares the look-up for them.
    targets.names = mode_ == Mode::kTable ? nullptr : names_;
    targets.context = context_;
    targets.unicode = (flagsBase_ & 0x80000000u) != 0;
    targets.mdnSent = mdnSent_;
    const HRESULT result = headers_->Read(block, targets);
    if (result != S_OK) {
        SkipMessage(result);
    }
    return true;
}

// ---- message completion ----

bool CFetchHeaderParser::IsUnmodifiedList() {
    // OnInternalDate gives the creation and modification time the same value, so without stored
    // properties the two would be equal for an edited message as well. Their equality says
    // something only when propsSeen_ is set.
    if (!propsSeen_ || list_ == nullptr) {
        return false;
    }
    const SPropValue* created = nullptr;
    const SPropValue* modified = nullptr;
    if (list_->Lookup(PR_CREATION_TIME, &created) != 0 || created == nullptr ||
        list_->Lookup(PR_LAST_MODIFICATION_TIME, &modified) != 0 || modified == nullptr) {
        return false;
    }
    return created->Value.ft.dwLowDateTime == modified->Value.ft.dwLowDateTime &&
           created->Value.ft.dwHighDateTime == modified->Value.ft.dwHighDateTime;
}

// Adds the two properties computed from the rest of the message, each only if the list does not
// have it yet, so values stored on the server win. list_ must not be null here.
void CFetchHeaderParser::CompleteClassAndSearchKey(bool haveDate, const FILETIME& date,
                                                   const FILETIME& delivered) {
    // A table row fetched without the structure cannot tell a signed or encrypted message or a
    // read receipt from a plain one: it gets no class rather than a wrong one (the row's fetch
    // asked for neither).
    const bool structureKnown = mode_ != Mode::kTable || structureRead_;
    if ((recipients_ != nullptr || table_ != nullptr) && structureKnown &&
        !list_->Contains(PR_MESSAGE_CLASS_W, nullptr)) {
        const char16_t* text = u"IPM.Note";
        // The first match decides, so a part that passes both of the first two tests gets the
        // signed class.
        if (root_ != nullptr && IsSignedPart(*root_)) {
            text = u"IPM.Note.SMIME.MultipartSigned";
        } else if (root_ != nullptr && IsSmimePart(*root_)) {
            text = u"IPM.Note.SMIME";
        } else if (root_ != nullptr && IsReadReceiptReport(*root_)) {
            // A read receipt sent as a disposition notification (its text names no class).
            text = u"REPORT.IPM.Note.IPNRN";
        }
        SPropValue value{};
        value.ulPropTag = PR_MESSAGE_CLASS_W;
        value.Value.lpszW = const_cast<WCHAR*>(text);
        Store(value);
    }
    if (!list_->Contains(PR_SEARCH_KEY, nullptr)) {
        BYTE key[16];
        // The key is the header's date followed by the delivery date, 8 bytes each. Without a Date
        // header the delivery date fills both halves, so the key still has its 16 bytes.
        const FILETIME first = haveDate ? date : delivered;
        std::memcpy(key, &first, 8);
        std::memcpy(key + 8, &delivered, 8);
        SPropValue value{};
        value.ulPropTag = PR_SEARCH_KEY;
        value.Value.bin.cb = sizeof(key);
        value.Value.bin.lpb = key;
        Store(value);
    }
}

// Finishes a message in table mode: it either becomes a row or, with a calendar or vCard part, is
// set aside with its list and tree for the caller to complete.
void CFetchHeaderParser::TableRowStep() {
    CompleteClassAndSearchKey(headers_->HaveDate(), headers_->Date(), internalDate_);
    const bool calendar = MarkFirstMatch(*root_, IsCalendarPart, BodyStructurePart::kCalendar);
    // The calendar goes first, so a message with both kinds of part is marked as a calendar only.
    const bool vcard = !calendar && MarkFirstMatch(*root_, IsVcardPart, BodyStructurePart::kVcard);
    if (calendar || vcard) {
        if (deferred_ != nullptr) {
            if (row_ != nullptr) {
                // The row's columns, with this message's UID in its keys, are copied in before the
                // move: the template is overwritten by the next message and could not identify
                // this one later.
                for (ULONG i = 0; i < row_->cValues; ++i) {
                    (void)list_->Set(&row_->lpProps[i], 0);
                }
            }
            // The list and the tree now belong to the deferred entry. New ones are made at once,
            // since list_ and root_ would otherwise still point at objects the caller owns and the
            // next message would write into them.
            deferred_->emplace_back(std::move(ownList_), std::move(ownRoot_));
            ownList_ = std::make_unique<PropValueList>();
            ownRoot_ = std::make_unique<BodyStructurePart>();
            list_ = ownList_.get();
            root_ = ownRoot_.get();
        }
        return;
    }
    // Without the structure whether the message has attachments is not known: no value, never
    // "none".
    if (structureRead_) {
        (void)SetHasAttachFromBodyStructure(root_, list_);
    }
    if (table_ == nullptr) {
        return;
    }
    // A row that cannot be written is noted as a warning, and the messages after it are still
    // read.
    if (FAILED(ModifyRowWithList(table_, list_, row_))) {
        Note(MAPI_W_ERRORS_RETURNED);
    }
}

// The tag has to be one of type PT_LONG, since only that member of the value is filled. SetTime
// below needs a PT_SYSTIME tag in the same way.
void CFetchHeaderParser::SetLong(ULONG tag, std::int32_t number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = number;
    Store(value);
}

void CFetchHeaderParser::SetTime(ULONG tag, const FILETIME& time) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.ft = time;
    Store(value);
}

void CFetchHeaderParser::Store(const SPropValue& value) {
    // A value the list refuses is one the server sent wrong: the message goes on without it.
    if (list_ != nullptr) {
        (void)list_->Set(&value, 0);
    }
}

}  // namespace sorvan
