// Names of MAPI flag words and enumeration values for the mailbox drive's files, the offline
// wrappers' state dumps and logs: one formatter per kind of value, each over a fixed table.
//
// A flag-list formatter writes the names of the known bits that are set, in the table's order,
// separated by one space; bits outside the table add "UNKNOWN [%08X]" with exactly those bits
// after the last name. 0 gives the empty text. An enumeration formatter writes the name of the
// matching value, else "UNKNOWN".
//
// Every formatter writes into the caller's `buffer` of `size` characters and returns it, except
// where its comment names a constant text. Callers give at least kFlagTextBufferSize characters,
// which holds the longest text of every table; a smaller buffer gets the text cut short, always
// terminated. A size of 0 leaves the buffer untouched and gives a static empty text.
// Formatters hold no state and take no lock: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvan {

// The documented minimum buffer of the formatters below.
inline constexpr std::size_t kFlagTextBufferSize = 1024;

// The four flag bytes at the start of an entry identifier: MAPI_SHORTTERM ... MAPI_COMPOUND;
// stray bits give "UNKNOWN [%08X][%08X][%08X][%08X]" (byte 0 & 0x07, byte 1 & 0x7F, bytes 2, 3).
const char* EntryIdFlagsText(std::span<const std::uint8_t, 4> flags, char* buffer, std::size_t size);

// The object type: the low four bits name the object (MAPI_STORE ... MAPI_FORMINFO, else
// "UNKNOWN"), then " MAPI_ASSOCIATED" for bit 0x40, or else " UNKNOWN [%08X]" for bits 0xF0.
// Bits above the low byte are ignored.
const char* MapiObjectTypeText(std::uint32_t value, char* buffer, std::size_t size);

// PR_ACCESS and the remote object's access: MAPI_ACCESS_MODIFY ... MAPI_ACCESS_CREATE_ASSOCIATED.
const char* MapiAccessFlagsText(std::uint32_t value, char* buffer, std::size_t size);
// PR_ACCESS_LEVEL: MAPI_MODIFY.
const char* AccessLevelText(std::uint32_t value, char* buffer, std::size_t size);
// PR_FOLDER_TYPE (enumeration): FOLDER_ROOT, FOLDER_GENERIC, FOLDER_SEARCH.
const char* FolderTypeText(std::uint32_t value, char* buffer, std::size_t size);
// PR_ATTACH_METHOD (enumeration): NO_ATTACHMENT ... ATTACH_OLE.
const char* AttachMethodText(std::uint32_t value, char* buffer, std::size_t size);
// PR_ATTACH_FLAGS: ATT_INVISIBLE_IN_HTML, ATT_INVISIBLE_IN_RTF, ATT_MHTML_REF.
const char* AttachFlagsText(std::uint32_t value, char* buffer, std::size_t size);
// PR_STORE_SUPPORT_MASK and PR_STORE_UNICODE_MASK (STORE_UNICODE_OK is named before STORE_ANSI_OK).
const char* StoreSupportMaskText(std::uint32_t value, char* buffer, std::size_t size);
// PR_STORE_STATE: STORE_HAS_SEARCHES.
const char* StoreStateText(std::uint32_t value, char* buffer, std::size_t size);
// PR_MESSAGE_FLAGS and the synchroniser's message-flag values: MSGFLAG_READ ... MSGFLAG_NRN_PENDING.
const char* MessageFlagsText(std::uint32_t value, char* buffer, std::size_t size);
// PR_SUBMIT_FLAGS: SUBMITFLAG_LOCKED, SUBMITFLAG_PREPROCESS.
const char* SubmitFlagsText(std::uint32_t value, char* buffer, std::size_t size);
// PR_ITEM_TMPFLAGS: ITEM_READ_BUT_NOT_MARKED.
const char* ItemTmpFlagsText(std::uint32_t value, char* buffer, std::size_t size);

// PR_RECIPIENT_TYPE: the value without bit 31 names MAPI_TO, MAPI_CC, MAPI_BCC or MAPI_P1 (else
// "UNKNOWN"), then bit 31 adds " MAPI_SUBMITTED".
const char* RecipientTypeText(std::uint32_t value, char* buffer, std::size_t size);

// PR_FLAG_STATUS (enumeration): FOLLOWUP_COMPLETE, FOLLOWUP_FLAGGED.
const char* FlagStatusText(std::uint32_t value, char* buffer, std::size_t size);
// PR_DISPLAY_TYPE (enumeration of whole values; combinations are not taken apart).
const char* DisplayTypeText(std::uint32_t value, char* buffer, std::size_t size);
// PR_RECIPIENT_FLAGS: RECIP_SENDABLE ... RECIP_ORIGINAL.
const char* RecipientFlagsText(std::uint32_t value, char* buffer, std::size_t size);
// PR_RECIPIENT_TRACKSTATUS (enumeration): RESP_NONE, RESP_TENTATIVE, RESP_ACCEPTED, RESP_DECLINED.
const char* TrackStatusText(std::uint32_t value, char* buffer, std::size_t size);
// The flags word of a one-off entry identifier: MAPI_ONE_OFF_NO_RICH_INFO, MAPI_ONE_OFF_UNICODE.
const char* OneOffFlagsText(std::uint32_t value, char* buffer, std::size_t size);

// A folder's sync type, the default sync type and the cache level. 0xFFFFFFFF gives the constant
// text "SYNC_DISABLED". Otherwise the names of bits 0x1 to 0x8 (or MSG_SYNC_NONE when none is set)
// and of 0x10, and in the detailed form those of 0x100, 0x200 and 0x400. A low byte with bits
// outside these adds "UNKNOWN [%08X]" with every unnamed bit of the value. The short form ends in
// "AGE=%u", the value with its low byte cleared, in decimal and not shifted.
const char* SyncTypeText(std::uint32_t value, bool detailed, char* buffer, std::size_t size);

// PR_MSG_STATUS: MSGSTATUS_DELMARKED, MSGSTATUS_HIDDEN, MSGSTATUS_HIGHLIGHTED,
// MSGSTATUS_REMOTE_DELETE, MSGSTATUS_REMOTE_DOWNLOAD, MSGSTATUS_TAGGED (in this order).
const char* MessageStatusText(std::uint32_t value, char* buffer, std::size_t size);
// PR_OFFLINE_ACTIONS, the offline actions a wrapper records: GenericWrapper::SEARCH_CRITERIA_CHANGED
// ... GenericWrapper::FOLDER_FULL_SYNC_DOWNLOAD.
const char* OfflineActionsText(std::uint32_t value, char* buffer, std::size_t size);
// Store-opening flags: MAPI_DEFERRED_ERRORS, MAPI_UNICODE, MDB_NO_DIALOG, MDB_NO_MAIL,
// MDB_TEMPORARY, MDB_WRITE (in this order).
const char* StoreOpenFlagsText(std::uint32_t value, char* buffer, std::size_t size);
// The connection's authentication type (enumeration): AUTH_LOGIN ... MACL_SUPP.
const char* AuthTypeText(std::uint32_t value, char* buffer, std::size_t size);
// PR_SYSTRAY_MESSAGE_FILTER: MESSAGE_SYNC_INFO ... MESSAGE_QUOTA_WARNINGS.
const char* TrayMessageFilterText(std::uint32_t value, char* buffer, std::size_t size);
// PR_AUTO_CONFIG_OPTION: ACO_SERVER_ASK ... ACO_IGNORE_CONFLICT.
const char* AutoConfigOptionText(std::uint32_t value, char* buffer, std::size_t size);

// A user identifier of the server: the reserved principals by name (DAPI::PRINCIPAL_ID_...), any
// other value "USER".
const char* PrincipalIdText(std::int32_t id, char* buffer, std::size_t size);

// The profile's special folder and container identifiers of the server account, in the order
// ResourceIdText names them; 0 when unknown. ProfileContext::SpecialIds() fills it.
struct SpecialFolderIds {
    std::uint32_t container = 0;
    std::uint32_t mapiRootFolder = 0;
    std::uint32_t sharedRootContainer = 0;
    std::uint32_t publicRootContainer = 0;
    std::uint32_t domainContacts = 0;
    std::uint32_t publicContacts = 0;
    std::uint32_t ipmCommonViewsFolder = 0;
    std::uint32_t ipmViewsFolder = 0;
    std::uint32_t ipmFinderFolder = 0;
    std::uint32_t ipmSubtreeFolder = 0;
    std::uint32_t ipmAppointmentFolder = 0;
    std::uint32_t ipmContactFolder = 0;
    std::uint32_t ipmDraftsFolder = 0;
    std::uint32_t ipmJournalFolder = 0;
    std::uint32_t ipmNoteFolder = 0;
    std::uint32_t ipmTaskFolder = 0;
    std::uint32_t ipmOutboxFolder = 0;
    std::uint32_t ipmInboxFolder = 0;
    std::uint32_t ipmSentmailFolder = 0;
    std::uint32_t ipmWastebasketFolder = 0;
    std::uint32_t ipmSpamFolder = 0;
};

// A folder or container identifier of the server. 0 gives the constant text "NONE"; -1, -2 and
// -3 the reserved resources (DAPI::RESOURCE_ID_...). Any other identifier gets the label
// ("profileContext->CONTAINER_ID" ...) of every nonzero special identifier it equals, in the
// struct's order, separated by one space; "CONTAINER" when it equals none.
const char* ResourceIdText(std::int32_t id, const SpecialFolderIds& ids, char* buffer, std::size_t size);

// Whether `tag` is one of the 28 entry-identifier tags whose values the property renderer
// decodes (PR_ENTRYID, PR_PARENT_ENTRYID, PR_IPM_SUBTREE_ENTRYID, PR_ADDITIONAL_REN_ENTRYIDS ...).
bool IsEntryIdTag(std::uint32_t tag);

}  // namespace sorvan
