// What the server store's sources share: the session-start rows of the folders the store reaches,
// the back end's table kinds and open flag, an object state and the full access, the values the
// store and its folders report alike, and small owners. Only this folder's sources include it.
#pragma once

#include "mapi/common/object/generic_prop.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// Rows of the session start's folder reply (ProfileContext::SessionFolderId).
inline constexpr int kIpmSubtreeRow = ProfileContext::kIpmSubtreeRow;
inline constexpr int kInboxRow = 12;
inline constexpr int kOutboxRow = 13;
inline constexpr int kSentItemsRow = 14;

// Table kinds of the back end's GetTable and UpdateTableRow.
inline constexpr ULONG kTableHierarchy = 1;
inline constexpr ULONG kTableAttachments = 4;

// The back end's OpenObject flag of a request made for the object's own use.
inline constexpr ULONG kOpenInternal = 0x80000000;

// An object's state (beside kStateNew and the others): made here and not yet stored where it
// belongs (a message not yet on the server, an attachment not yet in its message).
inline constexpr ULONG kStateCreatedHere = 0x2000;
inline constexpr ULONG kAllAccess = kAccessModify | kAccessRead | kAccessDelete;

// The tree validity tag and the support mask the store and its folders report.
inline constexpr ULONG kPrTreeValidity = 0x32DC0003;
inline constexpr ULONG kStoreSupportMask = 0x53BFD;

// PR_FLAG_STATUS's "flagged" value.
inline constexpr LONG kFlagStatusFlagged = 2;
// SUBMITFLAG_LOCKED of the submit flags.
inline constexpr ULONG kSubmitFlagLocked = 0x1;

// A Unicode service value's text; empty when absent or of another type.
inline const char16_t* ServiceText(const SPropValue* values, int index) {
    if (values == nullptr || PROP_TYPE(values[index].ulPropTag) != PT_UNICODE ||
        values[index].Value.lpszW == nullptr) {
        return u"";
    }
    return reinterpret_cast<const char16_t*>(values[index].Value.lpszW);
}

// Frees a row allocated as one block of MAPI memory.
struct RowFree {
    void operator()(SRow* row) const { MAPIFreeBuffer(row); }
};

}  // namespace sorvan
