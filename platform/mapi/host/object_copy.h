// MAPI's generic copy of one object into another, which the support object gives providers as
// DoCopyTo and DoCopyProps. Everything goes through the objects' own interfaces (IMAPIProp, and
// IMessage and IAttach for a message's recipients and attachments), so the objects of any provider
// can be source and destination.
//
// What is copied:
// - Property values as GetProps gives them; a value GetProps reports as too big
//   (MAPI_E_NOT_ENOUGH_MEMORY) goes as a stream (OpenProperty IID_IStream on both sides, the
//   destination's with MAPI_CREATE | MAPI_MODIFY, then Commit). Tags the source does not hold are
//   not copied. The destination's SetProps decides what it takes.
// - Never the values that name the object itself (entry identifier, record and instance keys,
//   parent and store identity, object type, access, attachment number): the destination keeps
//   its own. DoCopyTo leaves them out; DoCopyProps reports them as MAPI_E_COMPUTED problems.
// - For a message (both sides IID_IMessage): its recipients, which replace the destination's
//   (ModifyRecipients 0, row identifiers left to the destination), and its attachments, each made
//   anew on the destination (CreateAttach, copied, SaveChanges). For an attachment (both sides
//   IID_IAttachment) of method ATTACH_EMBEDDED_MSG: its message (OpenProperty PR_ATTACH_DATA_OBJ
//   with IID_IMessage; on the destination with MAPI_CREATE | MAPI_MODIFY, then SaveChanges).
//   DoCopyTo copies these unless PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS or
//   PR_ATTACH_DATA_OBJ are excluded, or IID_IMessage (for all three) or IID_IAttachment (for the
//   attachments) is among the excluded interfaces; DoCopyProps copies those whose tag it is
//   given. Tag exclusions and inclusions name the given object's sub-objects; its attachments
//   and attached messages are copied whole, only the excluded interfaces holding at every level.
//   Messages nest at most kMaxCopyDepth deep: deeper ones fail with MAPI_E_TOO_COMPLEX.
//   A folder's messages and subfolders are not copied.
//
// Flags: MAPI_MOVE deletes the copied values from the source once they are all set (the
// sub-objects stay); MAPI_NOREPLACE leaves the values the destination already holds (and a
// message's recipients when it has any); MAPI_DECLINE_OK and MAPI_DIALOG are taken and have no
// effect (no progress is shown). Any other flag: MAPI_E_UNKNOWN_FLAGS.
//
// Results: MAPI_E_INVALID_PARAMETER for a null interface or object (or a null tag list for
// DoCopyProps), MAPI_E_NO_ACCESS when source and destination are the same object, otherwise the
// first failure of a call on either object, or S_OK. Problems (values the destination refused,
// streams that could not be copied, identity tags asked for) go to *lppProblems when it is given,
// one MAPIAllocateBuffer block, null when there are none; on failure it is null.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

namespace mapi::host {

inline constexpr int kMaxCopyDepth = 32;

[[nodiscard]] HRESULT CopyObject(LPCIID lpSrcInterface, LPVOID lpSrcObj, ULONG ciidExclude, LPCIID rgiidExclude,
                                 LPSPropTagArray lpExcludeProps, LPCIID lpDestInterface, LPVOID lpDestObj,
                                 ULONG ulFlags, LPSPropProblemArray* lppProblems);

[[nodiscard]] HRESULT CopyObjectProps(LPCIID lpSrcInterface, LPVOID lpSrcObj, LPSPropTagArray lpIncludeProps,
                                      LPCIID lpDestInterface, LPVOID lpDestObj, ULONG ulFlags,
                                      LPSPropProblemArray* lppProblems);

// MAPI's generic copy of messages and folders between folders of any stores (the support
// object's CopyMessages and CopyFolder). Each message is made anew in the destination
// (CreateMessage, MAPI_ASSOCIATED for an associated one), copied whole with CopyObject and saved:
// the copy has the destination's entry identifier. A folder is made anew in the destination
// (CreateFolder with its type and its name, or `newName`; a name the destination already holds
// is MAPI_E_COLLISION from its CreateFolder), its properties copied, then its messages (normal and
// associated) and, with COPY_SUBFOLDERS or FOLDER_MOVE, its subfolders, depth first. Moves
// delete the sources only once everything was copied (DeleteMessages of the copied messages;
// DeleteFolder with DEL_MESSAGES | DEL_FOLDERS). `unicode` says whether `newName` is wide.
// Results: the first failure of a call on either side, S_OK otherwise; MAPI_E_INVALID_PARAMETER
// for a null folder or list; MAPI_E_NOT_FOUND for an entry that is not a message (a folder).
[[nodiscard]] HRESULT CopyMessagesBetween(LPMAPIFOLDER source, LPENTRYLIST list, LPMAPIFOLDER dest, ULONG flags);
[[nodiscard]] HRESULT CopyFolderBetween(LPMAPIFOLDER sourceParent, ULONG cbEntryID, LPENTRYID entryId,
                                        LPMAPIFOLDER dest, LPTSTR newName, ULONG flags);

}  // namespace mapi::host
