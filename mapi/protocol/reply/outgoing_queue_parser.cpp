/*
 * Turns the reply to the queue's UID FETCH into table rows, filling one caller-owned SRow again
 * for each message. Parse checks that row, lends it and the table to the members while Run drives
 * yylex, then takes them back. Within a response, BeginMessage clears the per-message state, the
 * item handlers fill uid_, messageFlags_, list_ and date_, and EndMessage turns them into a row.
 * Problems that need not stop the reading go to the frame through Note, and written_ remembers
 * across messages which UIDs have a row.
 */
#include "mapi/protocol/reply/outgoing_queue_parser.h"

#include <cstring>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/reply/header_fields_reader.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

// The flex base gets null streams because its input comes through LexerInput, which refills from
// frame_.
CFetchOutgoingQParser::CFetchOutgoingQParser(Stream* input, const char* tag, CProtocolStub* stub)
    : llFetchOutgoingQFlexLexer(static_cast<std::istream*>(nullptr), static_cast<std::ostream*>(nullptr)),
      frame_(input, tag),
      stub_(stub),
      list_(std::make_unique<PropValueList>()),
      headers_(std::make_unique<HeaderFieldsReader>()) {}

// Defined here, where PropValueList and HeaderFieldsReader are complete types; the header only
// declares them, and unique_ptr cannot delete an incomplete type.
CFetchOutgoingQParser::~CFetchOutgoingQParser() = default;

int CFetchOutgoingQParser::LexerInput(char* buffer, int size) {
    return frame_.Refill(buffer, size, PendingToken(buffer), AtResponseStart());
}

void CFetchOutgoingQParser::LexerError(const char* message) {
    ThrowScannerError(message);
}

// The view points into yytext, so it must be used or copied before the next match; skip must not
// exceed yyleng.
std::string_view CFetchOutgoingQParser::Text(int skip) const {
    return {yytext + skip, static_cast<std::size_t>(yyleng - skip)};
}

HRESULT CFetchOutgoingQParser::Run() {
    return RunReplyScanner(frame_, stub_, "CFetchOutgoingQParser", [this] { yylex(); });
}

HRESULT CFetchOutgoingQParser::Parse(ULONG /*flags*/, SRow* row, ITableData* table) {
    // EndMessage writes up to column 8 and copies the UID unchecked into bytes 0-3 of column 0 and
    // 28-31 of column 1, hence 9 columns and 28 + 4 = 32 bytes.
    if (row == nullptr || row->lpProps == nullptr || row->cValues < kOutgoingQueueRowCount ||
        row->lpProps[0].Value.bin.lpb == nullptr || row->lpProps[0].Value.bin.cb < 4 ||
        row->lpProps[1].Value.bin.lpb == nullptr || row->lpProps[1].Value.bin.cb < 32) {
        return MAPI_E_INVALID_PARAMETER;
    }
    row_ = row;
    table_ = table;
    const HRESULT result = Run();
    row_ = nullptr;
    table_ = nullptr;
    return result;
}

// ---- literals ----

bool CFetchOutgoingQParser::TakeLiteral(std::uint32_t limit, std::uint32_t keep) {
    std::uint32_t count = 0;
    return frame_.ReadLiteralToken(
        std::string_view(yytext, static_cast<std::size_t>(yyleng)),
        [this](char* out, std::size_t max) { return TakeBuffered(out, max); }, limit, keep, &literal_, &count);
}

bool CFetchOutgoingQParser::SkipLiteral() {
    return TakeLiteral(0xFFFFFFFFu, 0);
}

// ---- responses ----

bool CFetchOutgoingQParser::Completion() {
    const std::string_view line = Text(0);
    if (!frame_.IsOwnTag(line)) {
        // Another command's completion: the message being read is not trusted, the rows written
        // before it are.
        DropMessage();
        return false;
    }
    frame_.MarkComplete();
    // "A000001 OK done" leaves "OK done"; without a space, npos + 1 is 0 and the whole line is
    // tested.
    const std::string_view status = line.substr(line.find(' ') + 1);
    if (!AsciiStartsWithIgnoreCase(status, "OK")) {
        Note(SORVAN_E_FAILED_VYNFETCH);
    } else if (!anyResponse_) {
        // A response without a usable UID also sets anyResponse_, so this means that no response
        // began at all.
        Note(MAPI_E_NOT_FOUND);
    }
    return true;
}

void CFetchOutgoingQParser::BeginMessage() {
    anyResponse_ = true;
    inMessage_ = true;
    haveUid_ = false;
    uid_ = 0;
    dateRead_ = false;
    messageFlags_ = 4;
    pendingTag_ = 0;
    date_ = {};
    list_ = std::make_unique<PropValueList>();
}

void CFetchOutgoingQParser::OnUid(std::string_view digits) {
    if (!ParseReplyNumber(digits, &uid_)) {
        SkipItem();
        // 4294967296 does not fit in 32 bits; without a UID EndMessage writes no row, and the
        // caller sees the warning.
        haveUid_ = false;
        return;
    }
    haveUid_ = true;
}

bool CFetchOutgoingQParser::OnPropTag() {
    return ParseReplyNumber(Text(0).substr(0, static_cast<std::size_t>(yyleng - 1)), &pendingTag_);
}

bool CFetchOutgoingQParser::OnPropLiteral() {
    if (!TakeLiteral(kPropsLiteralLimit, kPropsLiteralLimit)) {
        return false;
    }
    if (!literal_.empty() &&
        list_->SetFromBytes(pendingTag_, literal_.data(), static_cast<ULONG>(literal_.size()), 0) != 0) {
        Note(MAPI_W_ERRORS_RETURNED);
    }
    return true;
}

bool CFetchOutgoingQParser::OnDateBlock() {
    // Read within its own count, whatever it holds: nothing inside can end the response.
    if (!TakeLiteral(0xFFFFFFFFu, kHeaderBlockLimit)) {
        return false;
    }
    // Set even when the block is empty or holds no date: its presence marks an answer to the
    // queue's own fetch.
    dateRead_ = true;
    headers_->ResetMessage();
    headerList_ = std::make_unique<PropValueList>();
    HeaderTargets targets;
    targets.list = headerList_.get();
    if (SUCCEEDED(headers_->Read(literal_, targets)) && headers_->HaveDate()) {
        date_ = headers_->Date();
    }
    return true;
}

void CFetchOutgoingQParser::SkipItem() {
    Note(MAPI_W_ERRORS_RETURNED);
}

void CFetchOutgoingQParser::DropMessage() {
    inMessage_ = false;
    haveUid_ = false;
}

// The whole tag must match, type included. The row is reused, so a missing value has to overwrite
// what the previous message left.
void CFetchOutgoingQParser::CopyWhole(int column, ULONG tag) {
    SPropValue& target = row_->lpProps[column];
    const SPropValue* value = nullptr;
    if (list_->Lookup(tag, &value) == 0 && value != nullptr && value->ulPropTag == tag) {
        target = *value;
        return;
    }
    target = SPropValue{};
    target.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    target.Value.err = MAPI_E_NOT_FOUND;
}

void CFetchOutgoingQParser::EndMessage() {
    const bool write = inMessage_ && haveUid_;
    // Cleared before any return, so a second call without BeginMessage writes nothing.
    inMessage_ = false;
    if (!write) {
        // No UID (an unsolicited flag update): no row of the queue is meant.
        return;
    }
    if (!dateRead_ && written_.count(uid_) != 0) {
        // Another session changed the flags of a message whose row is written: that row stays.
        return;
    }
    written_.insert(uid_);
    SPropValue* columns = row_->lpProps;
    std::memcpy(columns[0].Value.bin.lpb, &uid_, 4);
    std::memcpy(columns[1].Value.bin.lpb + 28, &uid_, 4);
    const SPropValue* flags = nullptr;
    ULONG messageFlags = messageFlags_;
    if (list_->Lookup(PR_MESSAGE_FLAGS, &flags) == 0 && flags != nullptr && flags->ulPropTag == PR_MESSAGE_FLAGS) {
        messageFlags |= static_cast<ULONG>(flags->Value.l);
    }
    columns[4].Value.l = static_cast<LONG>(messageFlags);
    CopyWhole(5, PR_SUBMIT_FLAGS);
    columns[6].Value = {};
    columns[7].Value.ft = date_;
    CopyWhole(8, PR_DEFERRED_DELIVERY_TIME);
    // A refused row is noted and reading goes on; its UID already counts as written.
    if (table_ != nullptr && FAILED(table_->HrModifyRow(row_))) {
        Note(MAPI_W_ERRORS_RETURNED);
    }
}

}  // namespace sorvan
