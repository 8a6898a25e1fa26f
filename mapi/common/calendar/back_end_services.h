// What the provider gives every server back end it makes for completing messages: the calendar
// mapper, so that a message's iCalendar part becomes its properties and recipients when it is
// opened or read into a contents table's row, and the user's sticky-note colour from the
// registry. The mapper keeps nothing between calls, so one object serves every back end.
#pragma once

#include "mapi/common/backend/completion_services.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class CServerBackEnd;

// The services with the shared mapper and the registry's note colour.
MessageCompletionServices ProviderCompletionServices();

// Gives `backEnd` ProviderCompletionServices().
void InstallCompletionServices(CServerBackEnd& backEnd);

// The 32-bit "NoteColor" of HKEY_CURRENT_USER's Office 14.0 note options, or of 12.0's when the
// 14.0 key does not open; false when the key read holds no such value.
bool ReadNoteColorOption(DWORD* color);

}  // namespace sorvan
