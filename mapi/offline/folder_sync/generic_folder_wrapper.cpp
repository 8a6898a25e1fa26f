#include "mapi/offline/folder_sync/generic_folder_wrapper.h"

namespace sorvan {

GenericFolderWrapper::GenericFolderWrapper(IMAPIFolder* folder, std::span<const BYTE> entryId)
    : GenericWrapper(folder), folder_(folder), entryId_(entryId.begin(), entryId.end()) {}

GenericFolderWrapper::~GenericFolderWrapper() {
    // Each save takes the wrapper's mutex itself; the two are written one after the other.
    (void)SaveModProps(true);
    (void)SaveOfflineRmEntries();
}

}  // namespace sorvan
