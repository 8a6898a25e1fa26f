/*
 * Builds the text of a sort command piece by piece in a CommandBuffer that the caller passes in
 * and the writer only points to, so the buffer must outlive the writer. Begin puts down the
 * command head, Write adds the key list, and AppendCharset or AppendSearch adds what follows; the
 * text comes out right only in that order. Where a method can fail after it has written, it notes
 * the buffer's length first and truncates back to it, which keeps the earlier pieces. Comparing
 * and copying sort-order sets share no state with the writer.
 */
#include "mapi/protocol/criteria/sort_criteria_writer.h"

#include <cstring>

#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/values/provider_allocation.h"

namespace sorvan {
namespace {

// Write asks this before it looks up a name, so a key with a well-known id but a type outside this
// list is dropped too.
bool IsSortableType(ULONG type) {
    switch (type) {
        case PT_LONG:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_BOOLEAN:
        case PT_I8:
        case PT_STRING8:
        case PT_UNICODE:
        case PT_SYSTIME:
            return true;
        default:
            return false;
    }
}

// The server's name of a key, or null for the generic form.
const char* NamedKey(ULONG id) {
    // Only the id counts here, so the STRING8 and UNICODE forms of a property give the same key.
    switch (id) {
        case 0x0039:
            return "DATE";
        case 0x0E06:
            return "ARRIVAL";
        case 0x0E08:
            return "SIZE";
        case 0x0037:
        case 0x0070:
        case 0x0E1D:
            return "SUBJECT";
        case 0x0042:
        case 0x0065:
        case 0x0C1A:
        case 0x0C1F:
            return "FROM";
        case 0x0E04:
            return "TO";
        case 0x0E03:
            return "CC";
        case 0x0E02:
            return "BCC";
        case 0x0E05:
            return "FOLDERNAME";
        // The number is a whole property tag in decimal: 0x00170003, id 0x0017 with type PT_LONG,
        // is 1507331.
        case 0x0017:
            return "PROP 1507331 IMPORTANCE";
        case 0x0E1B:
            return "PROP 236650507 ATTACHMENT";
        default:
            return nullptr;
    }
}

const char* TypeWord(ULONG type) {
    switch (type) {
        case PT_LONG:
            return " INT32";
        case PT_CURRENCY:
        case PT_I8:
            return " INT64";
        case PT_APPTIME:
        case PT_SYSTIME:
            return " UINT64";
        case PT_BOOLEAN:
            return " UINT16";
        case PT_STRING8:
            return " STR";
        // Of the types IsSortableType accepts, only PT_UNICODE gets here. A type added there needs
        // its own case, or it goes out as a string.
        default:
            return " USTR";
    }
}

}  // namespace

SortCriteriaWriter SortCriteriaWriter::Begin(CommandBuffer* buffer) {
    buffer->Append(" UID SORT ");
    return SortCriteriaWriter(buffer);
}

HRESULT SortCriteriaWriter::Write(const SSortOrderSet* sortOrders) {
    // Reset before the argument checks, so KeyCount is 0 after a refused set as well.
    keys_ = 0;
    if (sortOrders == nullptr) {
        return E_INVALIDARG;
    }
    if (sortOrders->cCategories != 0) {
        return MAPI_E_NO_SUPPORT;
    }
    const std::uint32_t start = buffer_->Length();
    buffer_->AppendChar('(');
    for (ULONG i = 0; i < sortOrders->cSorts; ++i) {
        const SSortOrder& order = sortOrders->aSort[i];
        const ULONG type = PROP_TYPE(order.ulPropTag);
        if (!IsSortableType(type)) {
            continue;
        }
        // Tests the keys written, not the index: a skipped first key must not leave a blank after
        // the parenthesis.
        if (keys_ != 0) {
            buffer_->AppendChar(' ');
        }
        if (order.ulOrder == TABLE_SORT_DESCEND) {
            buffer_->Append("REVERSE ");
        }
        if (const char* key = NamedKey(PROP_ID(order.ulPropTag)); key != nullptr) {
            buffer_->Append(key);
        } else {
            buffer_->Append("PROP ").AppendNumber(order.ulPropTag).Append(TypeWord(type));
        }
        ++keys_;
    }
    // Reached with no keys at all or with only unsortable ones; the truncation takes the opening
    // parenthesis away again.
    if (keys_ == 0) {
        buffer_->Truncate(start);
        return MAPI_E_TOO_COMPLEX;
    }
    buffer_->AppendChar(')');
    return S_OK;
}

void SortCriteriaWriter::AppendCharset(CommandBuffer& extra) {
    // The own buffer is recognised by its address, because it already holds text and a length test
    // would not tell it apart.
    if (&extra != buffer_ && extra.Length() == 0) {
        buffer_->Append(" UTF-8 ALL");
        return;
    }
    buffer_->Append(" UTF-8 ");
    buffer_->AppendBuffer(extra);
}

HRESULT SortCriteriaWriter::AppendSearch(const SRestriction* restriction, CommandBuffer& extra) {
    if (restriction == nullptr) {
        AppendCharset(extra);
        return S_OK;
    }
    const std::uint32_t start = buffer_->Length();
    // Settled before anything is appended. With "UNDELETED" as extra and criteria SEEN the result
    // is " UTF-8 (SEEN UNDELETED)"; without extra there are no parentheses.
    const bool withExtra = &extra != buffer_ && extra.Length() != 0;
    buffer_->Append(" UTF-8 ");
    if (withExtra) {
        buffer_->AppendChar('(');
    }
    SearchCriteriaWriter criteria;
    criteria.Init(buffer_);
    if (const HRESULT hr = criteria.Write(restriction); FAILED(hr)) {
        // Removes the charset, the parenthesis and whatever part of the criteria was already
        // written.
        buffer_->Truncate(start);
        return hr;
    }
    if (withExtra) {
        buffer_->AppendChar(' ').AppendBuffer(extra).AppendChar(')');
    }
    return S_OK;
}

SortOrderRelation CompareSortOrders(const SSortOrderSet* a, const SSortOrderSet* b) {
    if (a == nullptr || b == nullptr || a->cSorts != b->cSorts || a->cCategories != b->cCategories ||
        a->cExpanded != b->cExpanded) {
        return SortOrderRelation::kDifferent;
    }
    if (a->cSorts == 0) {
        return SortOrderRelation::kEqual;
    }
    bool allFlipped = true;
    bool allEqual = true;
    for (ULONG i = 0; i < a->cSorts; ++i) {
        const SSortOrder& x = a->aSort[i];
        const SSortOrder& y = b->aSort[i];
        if (x.ulPropTag != y.ulPropTag || x.ulOrder == TABLE_SORT_COMBINE ||
            y.ulOrder == TABLE_SORT_COMBINE) {
            return SortOrderRelation::kDifferent;
        }
        // Ascending is 0 and descending 1, so the XOR is 1 exactly for a flipped pair; combine was
        // ruled out above.
        const bool flipped = (x.ulOrder ^ y.ulOrder) == 1;
        allFlipped = allFlipped && flipped;
        allEqual = allEqual && x.ulOrder == y.ulOrder;
    }
    if (allEqual) {
        return SortOrderRelation::kEqual;
    }
    return allFlipped ? SortOrderRelation::kReversed : SortOrderRelation::kDifferent;
}

HRESULT CopySortOrderSet(const SSortOrderSet* set, SSortOrderSet** copy) {
    // Returns before *copy is cleared, so with a null set the caller's pointer keeps its old
    // value.
    if (set == nullptr || copy == nullptr) {
        return E_INVALIDARG;
    }
    *copy = nullptr;
    const std::size_t size = CbNewSSortOrderSet(set->cSorts);
    void* block = nullptr;
    if (const HRESULT hr = HeapAllocBlock(size, &block); FAILED(hr)) {
        return hr;
    }
    // A flat copy is enough, since the set holds counts and an inline array but no pointers.
    std::memcpy(block, set, size);
    *copy = static_cast<SSortOrderSet*>(block);
    return S_OK;
}

}  // namespace sorvan
