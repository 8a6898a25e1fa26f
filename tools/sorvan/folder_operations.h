// What the `move`, `delete`, `edit` and `folder` verbs do to a logged-on store: each opens the
// folder concerned and calls its MAPI method as a client would (CopyMessages with MESSAGE_MOVE,
// DeleteMessages, CreateFolder, CopyFolder with FOLDER_MOVE, DeleteFolder, EmptyFolder). Each
// returns the method's result, or the opening's failure.
#pragma once

#include <string>

#include "platform/mapi/mapi_types.h"
#include "tools/sorvan/mailbox_view.h"

namespace sorvan::cli {

// `message` (of folder `source`) into folder `destination`.
[[nodiscard]] HRESULT MoveMessage(IMsgStore* store, const EntryIdBytes& source, const EntryIdBytes& message,
                                  const EntryIdBytes& destination);
[[nodiscard]] HRESULT DeleteMessage(IMsgStore* store, const EntryIdBytes& folder,
                                    const EntryIdBytes& message);
// A folder named `name` (UTF-8) below `parent`.
[[nodiscard]] HRESULT CreateFolderBelow(IMsgStore* store, const EntryIdBytes& parent,
                                        const std::string& name);
// `folder` (a child of `parent`) with its messages and subfolders into `destination`.
[[nodiscard]] HRESULT MoveFolderInto(IMsgStore* store, const EntryIdBytes& parent, const EntryIdBytes& folder,
                                     const EntryIdBytes& destination);
// `folder` (a child of `parent`): MAPI_E_HAS_MESSAGES when it holds messages and not
// `withMessages`, MAPI_E_HAS_FOLDERS when it has subfolders.
[[nodiscard]] HRESULT DeleteFolderBelow(IMsgStore* store, const EntryIdBytes& parent,
                                        const EntryIdBytes& folder, bool withMessages);
// `folder` given the display name `name` (UTF-8), as a client renames one: SetProps, then
// SaveChanges.
[[nodiscard]] HRESULT RenameFolderAt(IMsgStore* store, const EntryIdBytes& folder, const std::string& name);
// `message` given the subject `subject` (UTF-8), as a client saves an edited message: opened for
// writing, SetProps, then SaveChanges.
[[nodiscard]] HRESULT RetitleMessage(IMsgStore* store, const EntryIdBytes& message,
                                     const std::string& subject);
// Every message and subfolder of `folder` (its associated messages kept).
[[nodiscard]] HRESULT EmptyFolderAt(IMsgStore* store, const EntryIdBytes& folder);

// The folders a mail client keeps in every store it uses, made where missing as the client does
// at its first logon on a new store: the store's tree (HrValidateIPMSubtree), then Calendar, Contacts,
// Drafts, Journal, Notes, Tasks and Junk E-mail below the top folder, each named on the Inbox
// (PR_IPM_APPOINTMENT_ENTRYID ...; the Junk E-mail folder as the fifth value of PR_ADDITIONAL_REN_ENTRYIDS).
// A folder the Inbox names and that opens is kept; a missing one is made, or taken over when a folder of its
// name is there (one brought down from the server). *made counts the folders named anew: 0 on a store that
// has them all, and then nothing is written.
[[nodiscard]] HRESULT MakeClientFolders(IMsgStore* store, unsigned* made);

}  // namespace sorvan::cli
