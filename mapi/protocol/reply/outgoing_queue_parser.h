// CFetchOutgoingQParser reads the reply of the UID FETCH that lists the outgoing queue (UID,
// FLAGS, PROPS and the Date header field of each queued message) and writes one row per message
// into the queue's table data.
//
// Row columns written (positions from 0 in the caller's row; its tags are the caller's except
// where a whole value is copied): 0 a binary whose bytes 0-3 receive the UID; 1 a store entry id
// whose bytes 28-31 receive the UID; 4 the message flags (4, submitted, OR 1 for \Seen, OR 8 for
// \Draft, OR the PROPS PR_MESSAGE_FLAGS); 5 the whole PR_SUBMIT_FLAGS value of PROPS (PT_ERROR
// MAPI_E_NOT_FOUND when there is none); 6 cleared; 7 the Date header as a FILETIME (zero without
// one); 8 the whole PR_DEFERRED_DELIVERY_TIME value, as column 5.
//
// Results: S_OK; MAPI_W_ERRORS_RETURNED when an item or PROPS value of a message could not be read
// (its row is still written) or a row could not be written; MAPI_E_NOT_FOUND when no response
// came; SORVAN_E_FAILED_VYNFETCH for a NO or BAD completion; MAPI_E_CORRUPT_DATA for text between
// responses that is no response; MAPI_E_NETWORK_ERROR when the reply was cut short (the stub, when
// given, is disconnected then). A response without UID writes no row; nor does one without the
// Date block for a UID whose row this reply wrote already (a flag update of that message, which
// would replace its submit flags and deferred time with nothing); a completion of another
// command drops the message being read, never the rows already written.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "mapi/protocol/reply/reply_frame.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/table/table_data.h"

#ifndef SORVAN_OUTGOING_QUEUE_SCANNER
#undef yyFlexLexer
#define yyFlexLexer llFetchOutgoingQFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {

class CProtocolStub;
class HeaderFieldsReader;
class PropValueList;

inline constexpr int kOutgoingQueueRowCount = 9;

class CFetchOutgoingQParser : public llFetchOutgoingQFlexLexer {
public:
    static constexpr std::uint32_t kPropsLiteralLimit = 65536;
    // The bytes of a Date block that are read; the rest of a larger block is skipped.
    static constexpr std::uint32_t kHeaderBlockLimit = 16384;

    CFetchOutgoingQParser(Stream* input, const char* tag, CProtocolStub* stub = nullptr);
    ~CFetchOutgoingQParser() override;

    // `row`: at least kOutgoingQueueRowCount columns, column 0 of at least 4 bytes and column 1
    // of at least 32 (else MAPI_E_INVALID_PARAMETER before anything is read). `flags` is kept for
    // the caller's interface and read by nobody.
    [[nodiscard]] HRESULT Parse(ULONG flags, SRow* row, ITableData* table);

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

    bool Completion();
    void BeginMessage();
    void OnUid(std::string_view digits);
    void OnFlag(ULONG bit) { messageFlags_ |= bit; }
    bool OnPropTag();
    bool OnPropLiteral();
    bool OnDateBlock();
    bool SkipLiteral();
    void SkipItem();
    void EndMessage();
    void DropMessage();
    void CopyWhole(int column, ULONG tag);

    ReplyFrame frame_;
    CProtocolStub* stub_;
    SRow* row_ = nullptr;
    ITableData* table_ = nullptr;
    std::unique_ptr<PropValueList> list_;
    std::unique_ptr<HeaderFieldsReader> headers_;
    std::unique_ptr<PropValueList> headerList_;
    bool anyResponse_ = false;
    bool inMessage_ = false;
    bool haveUid_ = false;
    // The depth of parentheses inside an item passed over.
    std::uint64_t itemDepth_ = 0;
    std::uint32_t uid_ = 0;
    // Whether the response carried the Date block, which the queue's fetch always asks for and a
    // flag update another session caused never carries; and the UIDs whose rows were written.
    bool dateRead_ = false;
    std::set<std::uint32_t> written_;
    ULONG messageFlags_ = 0;
    ULONG pendingTag_ = 0;
    FILETIME date_{};
    std::string literal_;
};

}  // namespace sorvan
