// The small operations between the host's object model and the provider: the server ids behind a
// host folder, a folder's name as the provider knows it, the folder a ribbon menu was opened on,
// the provider's store wrapper among the host's stores and its connected server store, and the
// cut of a picked address into a caller's narrow buffer.
//
// None of them reports to the user: failures are 1, empty text, null or false as each says. They
// run on the host's UI thread; no exception leaves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mapi/managepermissions/com_calls.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/outlook/outlook.h"

namespace sorvan {

class CMsgStore;
class CMsgStoreWrapper;

// The provider's store wrapper among the application's stores (with a reference for the caller),
// or null: the host's store of the provider's wrapped store entry ID, asked for
// PR_MSGSTORE_WRAPPER, whose value is accepted only when it names a live wrapper.
CMsgStoreWrapper* FindStoreWrapper(outlook::_Application* application);

// The connected server store of the wrapper's profile, its reference in `holder`; null without a
// wrapper, its profile's context or a connection.
CMsgStore* ConnectedServerStore(CMsgStoreWrapper* store, ComHeld<IMsgStore>* holder);

// The owner and folder ids of a host folder (and, when `entryId` is given with *size at least
// 36, the server folder's 36-byte entry ID, *size set to 36). A 36-byte EntryID is the server's
// and read directly; a shorter one is opened through `store` (the provider's wrapper) and asked
// for its server entry ID through the provider's private folder interface, or, when the wrapper
// hands the local store's folder out as it is, found by the profile's map of local to server
// entry IDs or the local folder's PR_REMOTE_OBJECT_ENTRYID. 0 on success; 1 when
// the EntryID text is missing, not 8-129 hexadecimal characters, or the folder is not the
// provider's. Outputs are written only on success.
int GetServerFolderIds(IMsgStore* store, outlook::MAPIFolder* folder, ULONG* ownerId, ULONG* folderId,
                       BYTE* entryId, ULONG* size);

// A host folder opened (with `flags`) from `store` by its EntryID text (at most 64 bytes), with a
// reference for the caller; null when the text is missing or does not decode or the store does
// not open it.
IMAPIFolder* OpenHostFolder(IMsgStore* store, outlook::MAPIFolder* folder, ULONG flags);

// The display name of a host folder as the provider's folder object holds it, or empty text (no
// wrapper, a server EntryID, a folder of another store).
std::u16string GetProviderFolderName(IMsgStore* store, outlook::MAPIFolder* folder);

// The server path of a host folder: the names the provider's folders hold (through the private
// folder interface) from the store's IPM subtree down to the folder, joined by the server's
// delimiter "/". Empty text when it cannot be told: no wrapper, a server EntryID, a folder of
// another store, a folder on the way that is not the provider's, a chain that never reaches the
// subtree (bounded), the subtree itself.
std::u16string GetProviderFolderPath(IMsgStore* store, outlook::MAPIFolder* folder);

// The folder a ribbon control was shown for: S_OK with a counted folder; E_INVALIDARG for a null
// argument; E_NOINTERFACE (or the query's own error) when the control carries none. `control` is
// asked for the ribbon control's Context, and failing that for IMAPIFolder itself.
HRESULT GetRibbonContextFolder(IUnknown* control, IUnknown** folder);

// Copies `text` in the calling thread's ANSI code page into `buffer` (`size` bytes, at least 1),
// always terminated. A text longer than the buffer is cut before the first character that would
// not fit whole, so the copy never ends inside a multi-byte character; the cut is logged. The
// number of bytes written before the terminator.
std::size_t CopyNarrowAtCharacter(const std::u16string& text, char* buffer, std::size_t size);

}  // namespace sorvan
