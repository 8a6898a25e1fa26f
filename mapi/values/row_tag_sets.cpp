/*
 * Decides which stored property values may be copied into hierarchy, contents and attachment rows.
 * Four constant tag arrays feed the decisions: each tag predicate searches one array, and the
 * value predicates combine those answers. For hierarchy and contents rows the back-end set is a
 * veto asked first, then the row's own set admits a value of any size, and only then is the size
 * of its data measured. Attachment rows depend on their set alone. There is no mutable state, so
 * the calls need no order, but the searches rely on the arrays staying sorted.
 */
#include "mapi/values/row_tag_sets.h"

#include <algorithm>
#include <iterator>

#include "mapi/values/prop_value.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// The provider's and the server's own properties among the row columns.
constexpr ULONG kMessageSidModificationId = 0x32F40003;
// The low 16 bits of a tag are its type and the high 16 bits its ID, so sorting by tag sorts by ID
// first and by type second.
constexpr ULONG kMessageModificationId = 0x32F50003;
constexpr ULONG kRealMessageId = 0x32F60003;
constexpr ULONG kRealMailboxId = 0x32F70003;
constexpr ULONG kRealOwnerId = 0x32F80003;
constexpr ULONG kLongTermEntryIdFromTable = 0x66700102;
constexpr ULONG kAdminFolderFlags = 0x672D0003;
// One ID in its 8-bit (001E) and UTF-16 (001F) forms. These are two tags to the search, so a set
// that means both has to list both.
constexpr ULONG kElcPolicyCommentA = 0x6733001E;
constexpr ULONG kElcPolicyCommentW = 0x6733001F;

// Each set is sorted by tag, so that a look-up is a binary search.
constexpr ULONG kNeverInRow[] = {
    PR_PARENT_ENTRYID,
    PR_ACCESS,
    PR_INSTANCE_KEY,
    PR_MAPPING_SIGNATURE,
    PR_RECORD_KEY,
    PR_STORE_RECORD_KEY,
    PR_STORE_ENTRYID,
    PR_OBJECT_TYPE,
    PR_ENTRYID,
    PR_DEPTH,
    PR_STORE_SUPPORT_MASK,
    PR_MDB_PROVIDER,
    PR_FOLDER_TYPE,
    kLongTermEntryIdFromTable,
};

// This set also contains the whole of kNeverInRow. IsHierarchyRowProperty therefore says true for
// PR_ENTRYID, and it is the veto in EntersHierarchyRow that keeps the object's own copy out.
constexpr ULONG kHierarchyRow[] = {
    PR_PARENT_ENTRYID,
    PR_ACCESS,
    PR_INSTANCE_KEY,
    PR_MAPPING_SIGNATURE,
    PR_RECORD_KEY,
    PR_STORE_RECORD_KEY,
    PR_STORE_ENTRYID,
    PR_OBJECT_TYPE,
    PR_ENTRYID,
    PR_ATTR_HIDDEN,
    PR_DISPLAY_NAME_A,
    PR_DISPLAY_NAME_W,
    PR_DEPTH,
    PR_STORE_SUPPORT_MASK,
    PR_MDB_PROVIDER,
    PR_FOLDER_TYPE,
    PR_CONTENT_COUNT,
    PR_CONTENT_UNREAD,
    PR_SUBFOLDERS,
    PR_STATUS,
    PR_CONTAINER_CLASS_A,
    PR_CONTAINER_CLASS_W,
    PR_ASSOC_CONTENT_COUNT,
    PR_DISPLAY_TYPE,
    kLongTermEntryIdFromTable,
    kAdminFolderFlags,
    kElcPolicyCommentA,
    kElcPolicyCommentW,
};

// PR_PARENT_ENTRYID is the one tag shared with kNeverInRow, and the veto in EntersContentsRow wins
// over its listing here. PR_BODY_A, PR_BODY_W and PR_HTML are listed, so bodies are admitted
// without being measured.
constexpr ULONG kContentsRow[] = {
    PR_IMPORTANCE,
    PR_MESSAGE_CLASS_A,
    PR_MESSAGE_CLASS_W,
    PR_PRIORITY,
    PR_RECEIPT_TIME,
    PR_RECIPIENT_REASSIGNMENT_PROHIBITED,
    PR_REDIRECTION_HISTORY,
    PR_RELATED_IPMS,
    PR_LANGUAGES_A,
    PR_LANGUAGES_W,
    PR_REPLY_TIME,
    PR_REPORT_TAG,
    PR_REPORT_TIME,
    PR_RETURNED_IPM,
    PR_SECURITY,
    PR_INCOMPLETE_COPY,
    PR_SENSITIVITY,
    PR_SUBJECT_A,
    PR_SUBJECT_W,
    PR_SUBJECT_IPM,
    PR_CLIENT_SUBMIT_TIME,
    PR_REPORT_NAME_A,
    PR_REPORT_NAME_W,
    PR_SENT_REPRESENTING_SEARCH_KEY,
    PR_X400_CONTENT_TYPE,
    PR_NON_RECEIPT_REASON,
    PR_RECEIVED_BY_ENTRYID,
    PR_RECEIVED_BY_NAME_A,
    PR_RECEIVED_BY_NAME_W,
    PR_SENT_REPRESENTING_ENTRYID,
    PR_SENT_REPRESENTING_NAME_A,
    PR_SENT_REPRESENTING_NAME_W,
    PR_RCVD_REPRESENTING_ENTRYID,
    PR_RCVD_REPRESENTING_NAME_A,
    PR_RCVD_REPRESENTING_NAME_W,
    PR_REPORT_ENTRYID,
    PR_READ_RECEIPT_ENTRYID,
    PR_MESSAGE_SUBMISSION_ID,
    PR_PROVIDER_SUBMIT_TIME,
    PR_ORIGINAL_SUBJECT_A,
    PR_ORIGINAL_SUBJECT_W,
    PR_DISC_VAL,
    PR_ORIG_MESSAGE_CLASS_A,
    PR_ORIG_MESSAGE_CLASS_W,
    PR_ORIGINAL_AUTHOR_ENTRYID,
    PR_ORIGINAL_AUTHOR_NAME_A,
    PR_ORIGINAL_AUTHOR_NAME_W,
    PR_ORIGINAL_SUBMIT_TIME,
    PR_REPLY_RECIPIENT_ENTRIES,
    PR_REPLY_RECIPIENT_NAMES_W,
    PR_RECEIVED_BY_SEARCH_KEY,
    PR_RCVD_REPRESENTING_SEARCH_KEY,
    PR_READ_RECEIPT_SEARCH_KEY,
    PR_REPORT_SEARCH_KEY,
    PR_ORIGINAL_DELIVERY_TIME,
    PR_ORIGINAL_AUTHOR_SEARCH_KEY,
    PR_MESSAGE_TO_ME,
    PR_MESSAGE_CC_ME,
    PR_MESSAGE_RECIP_ME,
    PR_ORIGINAL_SENDER_NAME_A,
    PR_ORIGINAL_SENDER_NAME_W,
    PR_ORIGINAL_SENDER_ENTRYID,
    PR_ORIGINAL_SENDER_SEARCH_KEY,
    PR_ORIGINAL_SENT_REPRESENTING_NAME_A,
    PR_ORIGINAL_SENT_REPRESENTING_NAME_W,
    PR_ORIGINAL_SENT_REPRESENTING_ENTRYID,
    PR_ORIGINAL_SENT_REPRESENTING_SEARCH_KEY,
    PR_START_DATE,
    PR_END_DATE,
    PR_OWNER_APPT_ID,
    PR_RESPONSE_REQUESTED,
    PR_SENT_REPRESENTING_ADDRTYPE_A,
    PR_SENT_REPRESENTING_ADDRTYPE_W,
    PR_SENT_REPRESENTING_EMAIL_ADDRESS_A,
    PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
    PR_ORIGINAL_SENDER_ADDRTYPE_A,
    PR_ORIGINAL_SENDER_ADDRTYPE_W,
    PR_ORIGINAL_SENDER_EMAIL_ADDRESS_A,
    PR_ORIGINAL_SENDER_EMAIL_ADDRESS_W,
    PR_ORIGINAL_SENT_REPRESENTING_ADDRTYPE_A,
    PR_ORIGINAL_SENT_REPRESENTING_ADDRTYPE_W,
    PR_ORIGINAL_SENT_REPRESENTING_EMAIL_ADDRESS_A,
    PR_ORIGINAL_SENT_REPRESENTING_EMAIL_ADDRESS_W,
    PR_CONVERSATION_TOPIC_A,
    PR_CONVERSATION_TOPIC_W,
    PR_CONVERSATION_INDEX,
    PR_SENDER_ENTRYID,
    PR_SENDER_NAME_A,
    PR_SENDER_NAME_W,
    PR_SENDER_SEARCH_KEY,
    PR_SENDER_ADDRTYPE_A,
    PR_SENDER_ADDRTYPE_W,
    PR_SENDER_EMAIL_ADDRESS_A,
    PR_SENDER_EMAIL_ADDRESS_W,
    PR_DISPLAY_BCC_A,
    PR_DISPLAY_BCC_W,
    PR_DISPLAY_CC_A,
    PR_DISPLAY_CC_W,
    PR_DISPLAY_TO_A,
    PR_DISPLAY_TO_W,
    PR_MESSAGE_DELIVERY_TIME,
    PR_MESSAGE_FLAGS,
    PR_MESSAGE_SIZE,
    PR_PARENT_ENTRYID,
    PR_MSG_STATUS,
    PR_NORMALIZED_SUBJECT_A,
    PR_NORMALIZED_SUBJECT_W,
    PR_BODY_A,
    PR_BODY_W,
    PR_HTML,
    PR_FLAG_STATUS,
    PR_FLAG_ICON,
    PR_CREATION_TIME,
    PR_LAST_MODIFICATION_TIME,
    PR_SEARCH_KEY,
    kMessageSidModificationId,
    kMessageModificationId,
    kRealMessageId,
    kRealMailboxId,
    kRealOwnerId,
};

// PR_ATTACH_DATA_BIN is absent, which keeps an attachment's content out of its row, because no
// size rule applies to attachments.
constexpr ULONG kAttachmentRow[] = {
    PR_ATTACH_SIZE,
    PR_DISPLAY_NAME_A,
    PR_DISPLAY_NAME_W,
    PR_CREATION_TIME,
    PR_LAST_MODIFICATION_TIME,
    PR_ATTACH_ENCODING,
    PR_ATTACH_EXTENSION_A,
    PR_ATTACH_EXTENSION_W,
    PR_ATTACH_FILENAME_A,
    PR_ATTACH_FILENAME_W,
    PR_ATTACH_METHOD,
    PR_ATTACH_LONG_FILENAME_A,
    PR_ATTACH_LONG_FILENAME_W,
    PR_ATTACH_PATHNAME_A,
    PR_ATTACH_PATHNAME_W,
    PR_ATTACH_RENDERING,
    PR_ATTACH_TAG,
    PR_RENDERING_POSITION,
    PR_ATTACH_TRANSPORT_NAME_A,
    PR_ATTACH_TRANSPORT_NAME_W,
    PR_ATTACH_MIME_TAG_A,
    PR_ATTACH_MIME_TAG_W,
    PR_ATTACH_CONTENT_BASE_A,
    PR_ATTACH_CONTENT_BASE_W,
    PR_ATTACH_CONTENT_ID_A,
    PR_ATTACH_CONTENT_ID_W,
    PR_ATTACH_CONTENT_LOCATION_A,
    PR_ATTACH_CONTENT_LOCATION_W,
    PR_ATTACHMENT_HIDDEN,
};

// Taking the array by reference lets N be deduced and keeps the bounds right when tags are added.
// Equal neighbours count as sorted, so a repeated tag passes this check; it does not change what a
// search answers.
template <std::size_t N>
constexpr bool IsSorted(const ULONG (&tags)[N]) {
    return std::is_sorted(std::begin(tags), std::end(tags));
}
// Binary search can miss tags in an unsorted array, so a tag put in the wrong place, such as
// 0x3001001F before 0x3001001E, stops the build instead.
static_assert(IsSorted(kNeverInRow) && IsSorted(kHierarchyRow) && IsSorted(kContentsRow) &&
              IsSorted(kAttachmentRow));

// Needs a sorted array. The whole 32-bit tag is compared, type included, and the 120 contents tags
// take about seven steps.
template <std::size_t N>
bool Holds(const ULONG (&tags)[N], ULONG tag) {
    return std::binary_search(std::begin(tags), std::end(tags), tag);
}

// A value outside a row's own set still enters it when its data is small.
constexpr ULONG kSmallValueLimit = 1024;

// The limit itself still counts as small: 1024 bytes pass and 1025 do not. A value whose span
// cannot be obtained is not small, so it enters a row only if the row's set names it.
bool IsSmall(const SPropValue& value) {
    ULONG size = 0;
    const void* data = nullptr;
    // The result is tested before the size, because size starts at 0 and would otherwise let a
    // failed call pass as small.
    return PropValue::DataSpan(&value, &size, &data) == S_OK && size <= kSmallValueLimit;
}

}  // namespace

bool IsBackEndColumn(ULONG tag) {
    return Holds(kNeverInRow, tag);
}

bool IsHierarchyRowProperty(ULONG tag) {
    return Holds(kHierarchyRow, tag);
}

bool IsContentsRowProperty(ULONG tag) {
    return Holds(kContentsRow, tag);
}

bool IsAttachmentRowProperty(ULONG tag) {
    return Holds(kAttachmentRow, tag);
}

// The veto has to come first: a 36-byte PR_ENTRYID is both in the hierarchy set and small, and
// would pass either later test. A tag in the set is accepted without calling IsSmall.
bool EntersHierarchyRow(const SPropValue& value) {
    return !IsBackEndColumn(value.ulPropTag) && (IsHierarchyRowProperty(value.ulPropTag) || IsSmall(value));
}

// A 100 KiB PR_BODY_A enters through the set, while a 2048-byte string under a tag the set does
// not name is refused by the size test.
bool EntersContentsRow(const SPropValue& value) {
    return !IsBackEndColumn(value.ulPropTag) && (IsContentsRowProperty(value.ulPropTag) || IsSmall(value));
}

// No veto is needed because kAttachmentRow shares no tag with kNeverInRow. Small size does not
// help here: an unlisted PT_LONG is refused.
bool EntersAttachmentRow(const SPropValue& value) {
    return IsAttachmentRowProperty(value.ulPropTag);
}

}  // namespace sorvan
