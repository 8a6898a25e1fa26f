#include "mapi/protocol/reply/table_fetch_items.h"

#include <string_view>

#include "mapi/protocol/reply/fetch_props.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The bit of one header field, by its name in kTableHeaderFieldNames (checked at compile time).
constexpr TableFetchItems Field(std::string_view name) {
    for (std::size_t k = 0; k < kTableHeaderFieldCount; ++k) {
        if (name == kTableHeaderFieldNames[k]) {
            return TableFetchItems{1} << k;
        }
    }
    throw "not a table header field";
}

struct ColumnItems {
    ULONG tag;
    TableFetchItems items;
};

// Columns filled without the stored properties, the structure and the header: the UID, flags,
// INTERNALDATE, size and the server's own identifiers of every row fetch, or the values the row
// template carries.
constexpr ULONG kBareColumns[] = {
    PR_ENTRYID, PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_SIZE, PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME,
    PR_SOURCE_SID_MODIFICATION_ID, PR_SOURCE_MODIFICATION_ID, PR_SOURCE_ENTRYID, PR_MESSAGE_SID_MODIFICATION_ID, PR_MESSAGE_MODIFICATION_ID,
    PR_REAL_MESSAGE_ID, PR_REAL_MBOX_ID, PR_REAL_OWNER_ID,
};

// Every other known column asks for the stored properties too: a message saved through the store
// keeps values of its own there, and they stand in the row beside (or instead of) the header's.
constexpr TableFetchItems kFrom = Field("FROM");
constexpr TableFetchItems kSender = Field("SENDER") | Field("FROM");
constexpr TableFetchItems kReceipt = Field("DISPOSITION-NOTIFICATION-TO");
constexpr ColumnItems kColumns[] = {
    // The row template's columns.
    {PR_INSTANCE_KEY, 0}, {PR_RECORD_KEY, 0}, {PR_STORE_ENTRYID, 0}, {PR_STORE_RECORD_KEY, 0},
    {PR_MAPPING_SIGNATURE, 0}, {PR_MDB_PROVIDER, 0}, {PR_STORE_SUPPORT_MASK, 0}, {0x66700102, 0},
    {PR_OBJECT_TYPE, 0}, {PR_PARENT_ENTRYID, 0},
    // From the flags (and what the stored properties held).
    {PR_MSG_STATUS, 0}, {PR_FLAG_STATUS, 0}, {PR_ICON_INDEX, 0}, {PR_INTERNET_CPID, 0},
    // The flags, whether a receipt was asked for, and whether the structure shows attachments.
    {PR_MESSAGE_FLAGS, kReceipt | kFetchStructure},
    {PR_HASATTACH, kFetchStructure},
    // The class the header names, else the one the structure gives (signed, encrypted, a calendar
    // or a vCard completed before the row is stored).
    {PR_MESSAGE_CLASS_W, Field("X-MAPI-MESSAGE-CLASS") | kFetchStructure},
    {PR_SUBJECT_W, Field("SUBJECT")}, {PR_SUBJECT_PREFIX_W, Field("SUBJECT")},
    {PR_NORMALIZED_SUBJECT_W, Field("SUBJECT")}, {PR_CONVERSATION_TOPIC_W, Field("SUBJECT")},
    {PR_CLIENT_SUBMIT_TIME, Field("DATE")}, {PR_SEARCH_KEY, Field("DATE")},
    {PR_INTERNET_MESSAGE_ID_W, Field("MESSAGE-ID")}, {PR_INTERNET_ORGANIZATION_W, Field("ORGANIZATION")},
    {PR_IN_REPLY_TO_ID_W, Field("IN-REPLY-TO")},
    {PR_IMPORTANCE, Field("IMPORTANCE")}, {PR_PRIORITY, Field("PRIORITY")}, {PR_SENSITIVITY, Field("SENSITIVITY")},
    {PR_SENT_REPRESENTING_ENTRYID, kFrom}, {PR_SENT_REPRESENTING_NAME_W, kFrom},
    {PR_SENT_REPRESENTING_ADDRTYPE_W, kFrom}, {PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, kFrom},
    {PR_SENT_REPRESENTING_SEARCH_KEY, kFrom},
    {PR_SENDER_ENTRYID, kSender}, {PR_SENDER_NAME_W, kSender}, {PR_SENDER_ADDRTYPE_W, kSender},
    {PR_SENDER_EMAIL_ADDRESS_W, kSender}, {PR_SENDER_SEARCH_KEY, kSender},
    {PR_READ_RECEIPT_ENTRYID, kReceipt}, {PR_READ_RECEIPT_EMAIL_DISPLAY_NAME_W, kReceipt},
    {PR_READ_RECEIPT_EMAIL_ADDR_TYPE_W, kReceipt}, {PR_READ_RECEIPT_EMAIL_ADDR_W, kReceipt},
    {PR_READ_RECEIPT_SEARCH_KEY, kReceipt}, {PR_READ_RECEIPT_REQUESTED, kReceipt},
    {PR_REPLY_RECIPIENT_ENTRIES, Field("REPLY-TO")}, {PR_REPLY_RECIPIENT_NAMES_W, Field("REPLY-TO")},
    {PR_DISPLAY_TO_W, Field("TO")}, {PR_DISPLAY_CC_W, Field("CC")}, {PR_DISPLAY_BCC_W, Field("BCC")},
};

}  // namespace

TableFetchItems TableFetchItemsOf(ULONG tag) {
    const ULONG id = PROP_ID(tag);
    for (const ULONG bare : kBareColumns) {
        if (PROP_ID(bare) == id) {
            return 0;
        }
    }
    for (const ColumnItems& column : kColumns) {
        if (PROP_ID(column.tag) == id) {
            return column.items | kFetchStoredProps;
        }
    }
    return kFetchEverything;
}

}  // namespace sorvan
