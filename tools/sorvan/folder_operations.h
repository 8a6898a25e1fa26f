// What the `move`, `delete` and `folder` verbs do to a logged-on server store: each opens the
// folder concerned and calls its MAPI method as a client would (CopyMessages with MESSAGE_MOVE,
// DeleteMessages, CreateFolder, CopyFolder with FOLDER_MOVE, DeleteFolder, EmptyFolder). Each
// returns the method's result, or the opening's failure.
#pragma once

#include <string>

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {
class CMsgStore;
}  // namespace sorvan

namespace sorvan::cli {

// `message` (of folder `source`) into folder `destination`.
[[nodiscard]] HRESULT MoveMessage(CMsgStore* store, const StoreEntryId& source, const StoreEntryId& message,
                                  const StoreEntryId& destination);
[[nodiscard]] HRESULT DeleteMessage(CMsgStore* store, const StoreEntryId& folder,
                                    const StoreEntryId& message);
// A folder named `name` (UTF-8) below `parent`.
[[nodiscard]] HRESULT CreateFolderBelow(CMsgStore* store, const StoreEntryId& parent,
                                        const std::string& name);
// `folder` (a child of `parent`) with its messages and subfolders into `destination`.
[[nodiscard]] HRESULT MoveFolderInto(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& folder,
                                     const StoreEntryId& destination);
// `folder` (a child of `parent`): MAPI_E_HAS_MESSAGES when it holds messages and not
// `withMessages`, MAPI_E_HAS_FOLDERS when it has subfolders.
[[nodiscard]] HRESULT DeleteFolderBelow(CMsgStore* store, const StoreEntryId& parent,
                                        const StoreEntryId& folder, bool withMessages);
// Every message and subfolder of `folder` (its associated messages kept).
[[nodiscard]] HRESULT EmptyFolderAt(CMsgStore* store, const StoreEntryId& folder);

}  // namespace sorvan::cli
