// The routines that copy one message between the local store and the server store, and keep the
// local message's derived private properties. Free functions without state of their own; they
// run on the caller's thread and take no lock.
#pragma once

#include <cstddef>

#include "mapi/values/mapi_message_ptr.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ProfileContext;

// The attachment names of a local message (PT_UNICODE): "; " and each distinct name of its
// attachments, so that a search of the body also finds them.
inline constexpr ULONG kAttachNamesTag = 0x32D7001F;
// The longest text kept there, in characters: names that would pass it are left out.
inline constexpr std::size_t kAttachNamesLimit = 16384;

// Rebuilds kAttachNamesTag on `message` from its attachment table (not saved: the caller saves).
// Of each attachment that has all six name columns (the file name, the extension, the long file
// name, the path, the long path and the display name), every name that the text does not yet
// hold as a substring is appended as "; " and the name; a column the attachment lacks counts as
// no name. Rows are read 100 at a time until none are left or a read fails. A message without
// attachments gets the empty text. Results: the failure of GetAttachmentTable or SetColumns,
// else the result of setting the property.
[[nodiscard]] HRESULT UpdateAttachmentNames(LPMESSAGE message);

// What SyncDownloadMsg is asked to copy, a bit set.
inline constexpr ULONG kSyncReadState = 0x1;  // the read state and the message flags
inline constexpr ULONG kSyncProperties = 0x2;
inline constexpr ULONG kSyncBody = 0x4;
inline constexpr ULONG kSyncAttachments = 0x8;
inline constexpr ULONG kSyncEverything = 0xF;

// The modification ids. The server keeps two counters a message (its properties; its recipients,
// body and attachments together), the local copy one a part, the server's value as last copied:
// Props (PR_PROPS_MODIFICATION_ID), Rcpt, Body and Attach. A local id of 0 means the part is copied
// again at the next pass.

// Writes the local message into its server counterpart: the properties with the body and the
// attachments, the read state (replaying the local PR_LAST_READ_FLAGS, which is then removed),
// the recipients; then submits the server message (`submit`) or saves it. Afterwards the local
// ids of the parts copied hold the server's new ids, the others 0. After a submission the server
// took, the local copy gets the server's submit properties and final recipients and
// PR_OFFLINE_SUBMIT 2; a submission the server refused leaves PR_OFFLINE_SUBMIT and the offline
// actions as they were, so the message is submitted again at the next pass. The local message is
// saved (KEEP_OPEN_READWRITE). The result: the first failed copy, replaced by the failed submit or
// save; a failed write of the local ids is logged only.
[[nodiscard]] HRESULT SyncUploadMsg(MapiMessagePtr& local, MapiMessagePtr& server, ProfileContext* context,
                                    bool submit);

// Writes the server message into its local counterpart, only the parts whose server id differs
// from the local one (any bit of kSyncProperties, kSyncBody, kSyncAttachments asks for all four).
// With `localSource` (a local message holding the same content, such as the one a copy was made
// from), the body and the attachments come from it instead of the server. The recipients are
// copied whenever the server's changed. Changed parts get the server's ids when copied, else 0.
// The local message is saved (KEEP_OPEN_READWRITE); a failed save is the result, else the first
// failed copy or id write.
[[nodiscard]] HRESULT SyncDownloadMsg(MapiMessagePtr& server, MapiMessagePtr& local, ULONG whatToSync,
                                      ProfileContext* context, LPMESSAGE localSource);

// Carries the read state and the message flags from `source` to `destination` (not saved).
// Uploads (`checkLastReadFlags`): the source's PR_LAST_READ_FLAGS replayed in order with
// SetReadFlag and removed from the source (its result: the last SetReadFlag's when every replay
// worked); else the read state of the source's wrapped flags (PR_MESSAGE_FLAGS without them).
// Downloads: the read state of the source's PR_MESSAGE_FLAGS, and the flags with the submission
// state of PR_OFFLINE_SUBMIT written as the destination's wrapped flags. Then the flags are
// written as the destination's PR_MESSAGE_FLAGS; a store that refuses that write keeps its own
// flags and the failure is not reported (the result is then the last SetReadFlag's).
[[nodiscard]] HRESULT SyncReadFlags(MapiMessagePtr& source, MapiMessagePtr& destination,
                                    bool checkLastReadFlags);

// Replaces the destination's recipients with the source's (none: emptied). The rows are resolved
// through the address book of the profile's logon first; an address book that cannot be opened
// or resolve them stops nothing. The result: the failure of reading the source's recipients or
// of ModifyRecipients.
[[nodiscard]] HRESULT SyncRecipientTable(MapiMessagePtr& source, MapiMessagePtr& destination,
                                         ProfileContext* context);

}  // namespace sorvan
