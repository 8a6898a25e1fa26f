#include "mapi/common/calendar/back_end_services.h"

#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "platform/win32/registry.h"

namespace sorvan {

namespace {

bool ReadNoteColorUnder(HKEY key, DWORD* color) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExA(key, "NoteColor", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return false;
    }
    *color = value;
    return true;
}

}  // namespace

bool ReadNoteColorOption(DWORD* color) {
    if (color == nullptr) {
        return false;
    }
    for (const char* path : {"Software\\Microsoft\\Office\\14.0\\Outlook\\Options\\Note",
                             "Software\\Microsoft\\Office\\12.0\\Outlook\\Options\\Note"}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            continue;
        }
        // The first key that opens decides, with or without the value.
        const bool read = ReadNoteColorUnder(key, color);
        RegCloseKey(key);
        return read;
    }
    return false;
}

MessageCompletionServices ProviderCompletionServices() {
    // Shared by every back end of the process and never destroyed: a back end may complete a
    // message on any thread until the very end.
    static CalendarMapping::CalendarMapper* const mapper = new CalendarMapping::CalendarMapper();
    MessageCompletionServices services;
    services.calendar = mapper;
    services.readNoteColor = ReadNoteColorOption;
    return services;
}

void InstallCompletionServices(CServerBackEnd& backEnd) {
    backEnd.SetCompletionServices(ProviderCompletionServices());
}

}  // namespace sorvan
