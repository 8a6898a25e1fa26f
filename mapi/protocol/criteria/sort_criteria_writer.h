// The text of a "UID SORT" command for a sorted or restricted contents table: the sort keys of a
// MAPI sort-order set, the character set and the search criteria (SearchCriteriaWriter). The
// caller adds the tag before and CR LF after. Also the table's two operations on sort-order sets:
// the comparison that lets it reverse its UID list instead of asking again, and the copy.
//
// Keys: PR_CLIENT_SUBMIT_TIME DATE, PR_MESSAGE_DELIVERY_TIME ARRIVAL, PR_MESSAGE_SIZE SIZE, the
// subjects SUBJECT, the sender and sent-representing names and addresses FROM, PR_DISPLAY_TO,
// _CC, _BCC TO, CC, BCC, PR_PARENT_DISPLAY FOLDERNAME, PR_IMPORTANCE and PR_HASATTACH as the
// server's own PROP keys, any other property of a sortable type "PROP <tag> <type word>". A
// descending key is preceded by REVERSE; keys of other types are left out.
#pragma once

#include <cstdint>

#include "mapi/protocol/command/command_buffer.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class SortCriteriaWriter {
public:
    // Appends " UID SORT " to `buffer`, which the writer then appends to.
    static SortCriteriaWriter Begin(CommandBuffer* buffer);

    // "(" the keys ")". S_OK; MAPI_E_NO_SUPPORT for a set with categories (nothing written);
    // MAPI_E_TOO_COMPLEX when no key could be written (the buffer is then as it was); E_INVALIDARG
    // for a null set.
    [[nodiscard]] HRESULT Write(const SSortOrderSet* sortOrders);
    // Keys written by the last Write.
    std::uint32_t KeyCount() const { return keys_; }

    // " UTF-8 ALL" when `extra` is empty, else " UTF-8 " and the text of `extra`; nothing follows
    // " UTF-8 " when `extra` is the writer's own buffer.
    void AppendCharset(CommandBuffer& extra);
    // " UTF-8 " and the criteria of `restriction`; when `extra` holds text, "(" the criteria, a
    // blank, that text and ")". The result of the criteria writer; on failure the buffer is as it
    // was. A null restriction is AppendCharset(extra).
    [[nodiscard]] HRESULT AppendSearch(const SRestriction* restriction, CommandBuffer& extra);

private:
    explicit SortCriteriaWriter(CommandBuffer* buffer) : buffer_(buffer) {}

    CommandBuffer* buffer_;
    std::uint32_t keys_ = 0;
};

// How two sort-order sets relate.
enum class SortOrderRelation {
    kDifferent = 0,
    kEqual = 1,
    // The same keys, every direction reversed: the table may reverse its list.
    kReversed = 2,
};

// kReversed only when every key flips between ascending and descending: a set whose first key
// flips and whose second does not orders ties differently, so reversing the list would be wrong.
// A TABLE_SORT_COMBINE direction makes the sets kDifferent. Null sets are kDifferent.
SortOrderRelation CompareSortOrders(const SSortOrderSet* a, const SSortOrderSet* b);

// A copy of `set` (its counts and all its sort orders) in one private-heap block (freed with
// HeapFreeBlock). S_OK; E_INVALIDARG for a null argument; E_OUTOFMEMORY with *copy null.
[[nodiscard]] HRESULT CopySortOrderSet(const SSortOrderSet* set, SSortOrderSet** copy);

}  // namespace sorvan
