// A wrapper over a local folder the synchroniser opened itself, so that it can use the wrapper
// records (the tags changed offline, the list of server IDs removed offline, the wrapper's locks)
// on that folder as a client's folder wrapper would. It lives on the stack around one piece of
// work: when it goes it writes what changed in both records to the folder, the removed-entries
// list last.
//
// The folder is not counted: the caller keeps it open while the wrapper lives. Its entry ID is the
// key under which the profile finds the client's own wrappers of the same folder.
#pragma once

#include <span>
#include <vector>

#include "lib/base/core/castable.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class GenericFolderWrapper final : public GenericWrapper, public virtual ACastable {
public:
    // `folder` is the open local folder, `entryId` the ID it was opened with.
    GenericFolderWrapper(IMAPIFolder* folder, std::span<const BYTE> entryId);
    // Saves the modified-properties record (with the folder's SaveChanges) and then the
    // removed-entries list; their failures are not reported.
    ~GenericFolderWrapper() override;

    static ClassIdentifier ClassId() { return ClassIdOf<GenericFolderWrapper>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<GenericFolderWrapper, ACastable>(this, id); }

    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(entryId_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return entryId_.empty() ? nullptr : entryId_.data(); }
    IMAPIFolder* Folder() const { return folder_; }

protected:
    // Lives on its owner's stack: references others took and gave back never delete it.
    void Destroy() override {}

private:
    IMAPIFolder* folder_;
    std::vector<BYTE> entryId_;
};

}  // namespace sorvan
