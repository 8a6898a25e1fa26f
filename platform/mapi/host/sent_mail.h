// What MAPI does with a message once its transport has sent it and the store has finished it
// (the support object's DoSentMail), and the read receipt it builds for a message that was read
// (the support object's ReadReceipt).
#pragma once

#include "platform/mapi/mapi_interfaces.h"

namespace mapi::host {

// Files a sent message: PR_DELETE_AFTER_SUBMIT TRUE deletes it from its folder (the parent's
// DeleteMessages); otherwise it moves, by the parent's CopyMessages(MESSAGE_MOVE), to the folder
// PR_SENTMAIL_ENTRYID names, or without one to the store's Sent Items (PR_IPM_SENTMAIL_ENTRYID).
// Folders are opened through `store`.
//
// Ownership: the message is taken over and released on every path, before the folder call (a
// store may refuse to move a message that is still open). Results: S_OK; MAPI_E_INVALID_PARAMETER
// for a null message; MAPI_E_NO_SUPPORT without a store; MAPI_E_NOT_FOUND when the message has no
// entry identifier or parent, or neither it nor the store names a sent-mail folder; a folder call
// that reports MAPI_W_PARTIAL_COMPLETION left the message where it was: MAPI_E_CALL_FAILED; any
// other failure as the store gave it.
[[nodiscard]] HRESULT FileSentMessage(LPMDB store, LPMESSAGE message);

// The store's folder whose entry identifier the store holds under `tag` (PR_IPM_OUTBOX_ENTRYID,
// PR_IPM_SENTMAIL_ENTRYID, ...), opened for writing; the caller releases it. MAPI_E_NOT_FOUND when
// the store names none; the store's failure otherwise (*folder untouched on failure).
[[nodiscard]] HRESULT OpenStoreFolder(LPMDB store, ULONG tag, IMAPIFolder** folder);

// Fills `receipt` (a new message of the caller's) as the read receipt of `original`: class
// "REPORT.IPM.Note.IPNRN", one MAPI_TO recipient who is the original's sent-representing party
// (else its sender) with name, address type, address and entry identifier as the original holds
// them, subject "Read: " and the original subject, the original's subject, display-to, display-cc,
// submit and delivery times, sender and sent-representing names as PR_ORIGINAL_*, the report
// time (now), disposition "displayed" in mode "manual-action/MDN-sent-automatically", and a short
// body. Nothing is saved or submitted: the caller does that.
//
// Results: S_OK; MAPI_E_INVALID_PARAMETER for a null message; MAPI_E_NOT_FOUND when the original
// names neither a sent-representing nor a sender address (nobody to send to; the receipt is left
// untouched); a failure of the original's GetProps or of the receipt's SetProps or
// ModifyRecipients as given (the receipt may then hold part of what was set).
[[nodiscard]] HRESULT FillReadReceipt(LPMESSAGE original, LPMESSAGE receipt);

}  // namespace mapi::host
