/*
 * Holds the fixed table of special folders and turns it into the request vector of a session
 * start. Table row, request entry and identifier slot share one index, so the order of the rows is
 * a contract: moving a row also shifts the positions that the header names.
 */
#include "mapi/common/backend/session_folders.h"

namespace sorvan {

const SpecialFolderRow kSpecialFolderRows[kSpecialFolderCount] = {
    {"MAPI_STORE", true, nullptr},
    {"MAPI_STORE/MAPI_ROOT", true, nullptr},
    {"MAPI_STORE/MAPI_ROOT/IPM_COMMON_VIEWS", true, nullptr},
    {"MAPI_STORE/MAPI_ROOT/IPM_VIEWS", true, nullptr},
    {"MAPI_STORE/MAPI_ROOT/SEARCH_ROOT", true, nullptr},
    {"MAPI_STORE/MAPI_ROOT/IPM_ROOT", true, nullptr},
    {"Calendar", false, "IPF.Appointment"},
    {"Contacts", false, "IPF.Contact"},
    {"Journal", false, "IPF.Journal"},
    {"Notes", false, "IPF.StickyNote"},
    {"Tasks", false, "IPF.Task"},
    {"Drafts", false, nullptr},
    {"INBOX", false, nullptr},
    {"Outbox", false, nullptr},
    {"Sent", false, nullptr},
    {"Trash", false, nullptr},
    {"Spam", false, nullptr},
};

std::vector<SpecialFolder> MakeSpecialFolderRequest(std::span<std::uint32_t, kSpecialFolderCount> ids) {
    std::vector<SpecialFolder> folders(kSpecialFolderCount);
    for (std::size_t k = 0; k < kSpecialFolderCount; ++k) {
        folders[k].name = kSpecialFolderRows[k].path;
        folders[k].status = kSpecialFolderRows[k].hidden ? SpecialFolder::kHidden : 0;
        // The entry only points into the caller's array, which must therefore outlive the returned
        // request.
        folders[k].id = &ids[k];
    }
    return folders;
}

}  // namespace sorvan
