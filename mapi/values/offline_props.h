// The private properties the offline side keeps on the local store's own objects (the store,
// folders, messages) and the few the server store reports on its messages. They are never copied
// between the two stores. Ids 0x32D1 to 0x32FF; none is a named property.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// ---- Kept on local objects ----
// Our own, beside the inherited ones: the exactly-once upload's marker (the Message-ID a new
// message is uploaded under, set before the server save and removed with the stamp), and the
// conflict rule's records (the digests of the values both sides last agreed on; on a conflict
// copy, the server message and ids it was taken from). Listed with the private properties from
// the start so that no copy between the stores carries them; their writers own their layout.
inline constexpr ULONG PR_CONFLICT_SOURCE = 0x32D20102;                 // message (a conflict copy)
// Beside PR_OFFLINE_REMOVED_ENTRYIDS on the store: the sync keys the folders removed offline had
// at their removal (each value a server entry ID followed by its key's 8 bytes, low byte first).
inline constexpr ULONG PR_OFFLINE_REMOVED_KEYS = 0x32D11102;            // store
inline constexpr ULONG PR_AGREED_DIGESTS = 0x32D30102;                  // message
inline constexpr ULONG PR_UPLOAD_MESSAGE_ID = 0x32D4001F;               // message
// Saved on a message before the last byte of its submission goes out and deleted once the
// server's answer is read: a message that still has it was submitted by a transport that never
// learnt whether the server took it. Before such a message is submitted again the server is
// asked (its submissions and Sent Items, by the message's PR_INTERNET_MESSAGE_ID). The value is
// the time of that submission. The transport's (outside the offline range), kept with the
// private ones: on a cached profile's Outbox message it is the local copy's alone, and a download
// of the server copy's changes must not take it away.
inline constexpr ULONG PR_SUBMIT_IN_DOUBT = 0x66500040;                 // message
inline constexpr ULONG PR_FOLDER_PENDING_LAST_READ_FLAGS = 0x32D51102;  // folder
inline constexpr ULONG PR_SYNC_PROGRESS_HIDDEN = 0x32D6000B;            // store
inline constexpr ULONG PR_ATTACH_NAMES_W = 0x32D7001F;                  // message: "; name; name"
inline constexpr ULONG PR_ATTACH_NAMES_A = 0x32D7001E;
inline constexpr ULONG PR_WRAPPED_MESSAGE_FLAGS = 0x32D80003;  // message: the flags the client sees
inline constexpr ULONG PR_SYNCHRONIZING_FOLDER = 0x32DD000B;
inline constexpr ULONG PR_OWNED_REMOTE_OBJECT = 0x32DE000B;
inline constexpr ULONG PR_FOLDER_LAST_READ_FLAGS = 0x32DF1102;
inline constexpr ULONG PR_REMOTE_OBJECT_SIZE = 0x32E00003;
inline constexpr ULONG PR_SEARCH_FOLDER_RESTRICTION = 0x32E11102;
inline constexpr ULONG PR_MATCH_SEARCH_FOLDER_LIST = 0x32E2001E;
inline constexpr ULONG PR_LAST_READ_FLAGS = 0x32E31003;
inline constexpr ULONG PR_REMOTE_OBJECT_ACCESS = 0x32E60003;
inline constexpr ULONG PR_FOLDER_SYNC_KEY = 0x32E80014;
inline constexpr ULONG PR_OFFLINE_ACTIONS = 0x32E90003;  // the offline action mask
inline constexpr ULONG PR_REMOTE_PARENT_ENTRYID = 0x32EA0102;
inline constexpr ULONG PR_OFFLINE_MODIFIED_PROPERTIES = 0x32EB1003;  // the tags changed offline
inline constexpr ULONG PR_ORIGINAL_OBJECT_PARENTID = 0x32EC0102;
inline constexpr ULONG PR_ORIGINAL_OBJECT_ENTRYID = 0x32ED0102;
inline constexpr ULONG PR_OFFLINE_SUBMIT = 0x32EE0003;
// Its values: SubmitMessage called on the local copy; the server copy submitted as well; the
// spooler finished the message.
inline constexpr ULONG kOfflineSubmitPending = 1;
inline constexpr ULONG kOfflineSubmitOnServer = 2;
inline constexpr ULONG kOfflineSubmitSent = 3;
inline constexpr ULONG PR_FOLDER_SYNC_DATE = 0x32EF0014;
inline constexpr ULONG PR_PROPS_MODIFICATION_ID = 0x32F00003;
inline constexpr ULONG PR_ATTACH_MODIFICATION_ID = 0x32F10003;
inline constexpr ULONG PR_BODY_MODIFICATION_ID = 0x32F20003;
inline constexpr ULONG PR_RCPT_MODIFICATION_ID = 0x32F30003;
inline constexpr ULONG PR_SYNC_OFFLINE_MOVED = 0x32F90003;
inline constexpr ULONG PR_OFFLINE_REMOVED_ENTRYIDS = 0x32FA1102;  // folder, store
inline constexpr ULONG PR_FOLDER_SYNC_TYPE = 0x32FB0003;
inline constexpr ULONG PR_ATTACH_SYNC_KEY = 0x32FC0003;
inline constexpr ULONG PR_BODY_SYNC_KEY = 0x32FD0003;
inline constexpr ULONG PR_PROP_SYNC_KEY = 0x32FE0003;
inline constexpr ULONG PR_REMOTE_OBJECT_ENTRYID = 0x32FF0102;

// ---- Reported by the server store on its messages ----
inline constexpr ULONG PR_SOURCE_SID_MODIFICATION_ID = 0x32E40003;
inline constexpr ULONG PR_SOURCE_MODIFICATION_ID = 0x32E50003;
inline constexpr ULONG PR_SOURCE_ENTRYID = 0x32E70102;
inline constexpr ULONG PR_MESSAGE_SID_MODIFICATION_ID = 0x32F40003;
inline constexpr ULONG PR_MESSAGE_MODIFICATION_ID = 0x32F50003;
inline constexpr ULONG PR_REAL_MESSAGE_ID = 0x32F60003;
inline constexpr ULONG PR_REAL_MBOX_ID = 0x32F70003;
inline constexpr ULONG PR_REAL_OWNER_ID = 0x32F80003;

}  // namespace sorvan
