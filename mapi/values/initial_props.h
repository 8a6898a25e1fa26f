// Property lists made in one call: values added to a list that may not exist yet, and the first
// properties of a new folder, message or attachment before anything is read from the server.
#pragma once

#include <memory>

#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

// Stores each of `count` values with `flags` (kPropChanged marks them for the next save), making
// the list first when the holder is empty. PT_ERROR values are passed over, as SetProps does.
// S_OK; MAPI_W_ERRORS_RETURNED when another value could not be stored (the rest are);
// E_OUTOFMEMORY when the list or a value finds no memory; E_INVALIDARG for a null holder, or null
// values with a count.
[[nodiscard]] HRESULT AddPropValues(ULONG count, const SPropValue* values,
                                    std::unique_ptr<PropValueList>* list, ULONG flags);

// A new folder's list: empty counts, no subfolders, status 0, the folder type, full access
// (0x3F), the name, the container class "IPF.Note" (unflagged), and the comment, when given,
// flagged changed so that the save carries it. E_INVALIDARG for a null name or holder.
[[nodiscard]] HRESULT NewFolderProps(ULONG folderType, const WCHAR* displayName, const WCHAR* comment,
                                     std::unique_ptr<PropValueList>* list);

// A new message's list, every value flagged changed: flags read, unmodified and associated
// (0x43) or unsent (0x0B), creation and modification time now (UTC), no attachments, normal
// priority, sensitivity and importance, the 16-byte search key, class "IPM.Note", status 0.
// E_INVALIDARG for a null search key or holder.
[[nodiscard]] HRESULT NewMessageProps(bool associated, const BYTE* searchKey,
                                      std::unique_ptr<PropValueList>* list);

// A new attachment's list, unflagged: no method yet, size 0, creation and modification time now
// (UTC), an empty name. E_INVALIDARG for a null holder.
[[nodiscard]] HRESULT NewAttachmentProps(std::unique_ptr<PropValueList>* list);

// The length of the search key NewMessageProps stores.
inline constexpr ULONG kSearchKeySize = 16;

}  // namespace sorvan
