// MAPI restrictions written as the server's search criteria: IMAP search keys (HEADER, TEXT,
// SMALLER, LARGER, BEFORE/ON/SINCE, SENT*, SEEN, DRAFT, NOT, parenthesised lists) extended with the
// server's own (ORLIST, PROP ... DWORD_EQ, PARENTFLD_EQ, CHANGES, recipient keys TO/CC/BCC).
// The server evaluates the search; a restriction the criteria cannot say is MAPI_E_TOO_COMPLEX and
// the caller evaluates it locally or refuses it.
//
// The server's own reading of what is written (kept as it is):
//   - RELOP_LT and RELOP_LE are both written "_LE ", RELOP_GT and RELOP_GE "_GE "; dates LT and LE
//     as BEFORE, GT and GE as SINCE;
//   - BMR_NEZ of MSGFLAG_READ | MSGFLAG_UNSENT on PR_MESSAGE_FLAGS is "SEEN DRAFT";
//   - PR_BODY is "TEXT "; the header forms match substrings whatever the fuzzy level (so a
//     RES_PROPERTY RELOP_EQ on the subject finds subjects that contain the value: FindRow looks
//     at the rows it names, a restriction keeps them all); a string RES_PROPERTY on any other
//     property (RELOP_EQ only) is "FULLSTRING", the whole value;
//   - recipient keys (PR_DISPLAY_NAME, PR_EMAIL_ADDRESS) are "TO v CC v BCC v", for the recipient
//     types a recipients sub-restriction named (all three when it named none), separated by blanks;
//   - the name and the address of one role are one header key: a direct OR member on one of them
//     right after a member on its partner with the same text writes nothing.
//
// Every text travels as a literal (a header form as UTF-8, 8-bit texts through the thread's ANSI
// code page; any other property as its UTF-16LE bytes), so no byte of a value can end the key or
// the command. Lengths are whole 32-bit counts.
//
// Message sizes are written exactly: LT as "SMALLER n", LE as "NOT LARGER n", GT as "LARGER n", GE
// as "NOT SMALLER n". A comment is written as its restriction. What the criteria cannot say is
// never written as nothing, which would narrow an OR or widen an AND: a size restriction
// (RES_SIZE), a comment without restriction and an empty AND or OR are MAPI_E_TOO_COMPLEX.
//
// Lists and NOT take account of what their children wrote: a member that holds for every message
// (a zero BMR_EQZ flags mask) is absent from an AND and makes an OR hold for every message; a
// NOT over it, or a tree that holds for every message as a whole, is MAPI_E_TOO_COMPLEX; blanks
// only separate written criteria.
//
// Trees are bounded: deeper than kDepthLimit levels or with more than kNodeLimit nodes is
// MAPI_E_TOO_COMPLEX, so a hostile or cyclic tree ends the walk instead of the stack.
//
// One writer belongs to one thread.
#pragma once

#include <cstdint>

#include "mapi/protocol/command/command_buffer.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class SearchCriteriaWriter {
public:
    static constexpr int kDepthLimit = 64;
    static constexpr std::uint32_t kNodeLimit = 65536;
    // The longest binary value the criteria carry.
    static constexpr ULONG kBinaryLimit = 256;

    // Writes into `buffer`, after what it holds; clears everything else.
    void Init(CommandBuffer* buffer);

    // The criteria of `restriction` appended to the buffer. S_OK; MAPI_E_TOO_COMPLEX when some part
    // cannot be written (the buffer is then as it was), when nothing at all would be written, or
    // when the folder-changes key (PR_FOLDER_SYNC_KEY) meets any other criterion. Exhausted memory
    // throws CAException(E_OUTOFMEMORY) from the buffer, which is then also as it was.
    [[nodiscard]] HRESULT Write(const SRestriction* restriction);
    // Whether the last Write wrote the folder-changes key, which the server takes only in a plain
    // "UID SEARCH", never in a sort.
    bool PlainSearchOnly() const { return changesWritten_; }

private:
    // kNothing: a member an earlier member of its OR already says; kAlways: nothing written, it
    // holds for every message (absent from an AND, making an OR hold for every message).
    enum class Walk { kWritten, kNothing, kAlways, kUnsupported };

    Walk WalkNode(const SRestriction* node, const SRestriction* previousOrMember, int depth);
    Walk WalkList(ULONG count, const SRestriction* children, bool isOr, int depth);
    Walk WalkNot(const SRestriction* child, int depth);
    Walk WalkContent(const SContentRestriction& content, const SRestriction* previousOrMember);
    Walk WalkProperty(const SPropertyRestriction& property);
    Walk WalkGenericProperty(const SPropertyRestriction& property);
    Walk WalkBitmask(const SBitMaskRestriction& bitmask);
    Walk WalkRecipients(const SSubRestriction& sub, int depth);
    Walk WriteRecipientKeys(const SPropValue& value);
    Walk WriteDate(const char* keys[4], const SPropertyRestriction& property);
    Walk WriteSize(const SPropertyRestriction& property);

    void AppendPropertyKey(ULONG tag);
    bool AppendRelation(ULONG relop);
    // A text or binary value as a literal: UTF-8 for header forms, else UTF-16LE bytes. False for
    // another type, a null pointer, a binary past kBinaryLimit or a text that cannot convert.
    bool AppendValue(const SPropValue& value, bool asUtf8);

    CommandBuffer* buffer_ = nullptr;
    bool inRecipients_ = false;
    // Bit (1 << type) for MAPI_TO, MAPI_CC and MAPI_BCC seen in the current recipients list.
    ULONG recipientTypes_ = 0;
    bool changesWritten_ = false;
    bool otherWritten_ = false;
    std::uint32_t nodes_ = 0;
};

// Whether the server reads the texts of property id `id` as UTF-8 (those it matches in headers and
// bodies); other texts travel as their UTF-16LE bytes.
bool IsUtf8CriteriaProperty(ULONG id);

// writer->Write(restriction), for a writer the caller has given its buffer with Init.
[[nodiscard]] HRESULT RestrictionToSearchCriteria(SearchCriteriaWriter* writer,
                                                  const SRestriction* restriction);

}  // namespace sorvan
