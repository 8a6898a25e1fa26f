// Holds an open folder with its entry identifier, and the hierarchy or contents table being
// walked; opens folders by identifier, store property, name or parent, and walks children and
// messages. Empty, its result is MAPI_E_UNCONFIGURED.
#pragma once

#include "mapi/values/held_entry_id.h"
#include "mapi/values/mapi_message_ptr.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// Walks over parents and children stop after this many levels: a hierarchy whose parent or
// child links form a cycle would otherwise be walked for ever.
inline constexpr ULONG kFolderDepthLimit = 256;

class MapiFolderPtr {
public:
    MapiFolderPtr();
    // A copy takes a reference of its own; the tables are not copied.
    MapiFolderPtr(const MapiFolderPtr& other);
    MapiFolderPtr& operator=(const MapiFolderPtr& other);
    ~MapiFolderPtr() { Discard(); }

    // Releases the tables and the folder (saved first, flags 0, when changed). Returns the save's
    // result; the holder's result becomes MAPI_E_UNCONFIGURED.
    [[nodiscard]] HRESULT Reset();
    // Holds `folder` under the given identifier, taking a reference when asked.
    [[nodiscard]] HRESULT Attach(LPMAPIFOLDER folder, ULONG size, const void* entryId, bool addRef);
    // Holds `folder` with its PR_ENTRYID (an empty identifier, result S_OK, when it cannot be read).
    [[nodiscard]] HRESULT FromFolder(LPMAPIFOLDER folder, bool addRef);

    [[nodiscard]] HRESULT OpenFromStore(LPMDB store, ULONG size, LPENTRYID entryId, ULONG flags);
    [[nodiscard]] HRESULT OpenFromFolder(LPMAPICONTAINER container, ULONG size, LPENTRYID entryId,
                                         ULONG flags);
    // Opens the folder named by an entry-identifier property of the store.
    [[nodiscard]] HRESULT OpenByStoreProperty(LPMDB store, ULONG tag, ULONG flags);
    [[nodiscard]] HRESULT OpenIPMSubtree(LPMDB store, ULONG flags);
    // Replaces the held folder by its parent (PR_PARENT_ENTRYID), opened through the store or a
    // container.
    [[nodiscard]] HRESULT OpenParentInStore(LPMDB store, ULONG flags);
    [[nodiscard]] HRESULT OpenParentInFolder(LPMAPICONTAINER container, ULONG flags);
    // Opens the child of `container` whose PR_DISPLAY_NAME_W is `name`; MAPI_E_NOT_FOUND when
    // there is none, E_FAIL when the table's row is not (PR_ENTRYID, name).
    [[nodiscard]] HRESULT OpenChildByName(LPMAPICONTAINER container, const WCHAR* name, ULONG flags);
    // The child `name` of the store's IPM subtree.
    [[nodiscard]] HRESULT OpenTopLevelByName(LPMDB store, const WCHAR* name, ULONG flags);
    // Creates a folder below the held one (name in UTF-16) into `child`.
    [[nodiscard]] HRESULT CreateChild(MapiFolderPtr* child, ULONG type, const WCHAR* name, ULONG flags);

    // The children one at a time through the hierarchy table (MAPI_UNICODE, and CONVENIENT_DEPTH
    // when asked), opened through the held folder. MAPI_E_NOT_FOUND when there are no more;
    // MAPI_E_BAD_VALUE for a row that is not the single column PR_ENTRYID.
    [[nodiscard]] HRESULT FirstChild(MapiFolderPtr* child, ULONG flags, bool depth);
    [[nodiscard]] HRESULT NextChild(MapiFolderPtr* child, ULONG flags);
    // The same over the contents table, into a message holder.
    [[nodiscard]] HRESULT FirstMessage(MapiMessagePtr* message, ULONG flags);
    [[nodiscard]] HRESULT NextMessage(MapiMessagePtr* message, ULONG flags);
    // Deletes one message of the held folder; MAPI_E_INVALID_OBJECT without a folder.
    [[nodiscard]] HRESULT DeleteMessage(ULONG size, LPENTRYID entryId, ULONG flags);

    // A new MAPI buffer with the identifier; MAPI_E_UNCONFIGURED when none is held.
    [[nodiscard]] HRESULT CopyEntryId(SBinary* out) const;
    bool EntryIdEquals(const SBinary& other) const { return entryId_.Equals(other.cb, other.lpb); }

    // Parent steps from the held folder to the root (the folder that is its own parent); 0
    // without a folder or when the first parent cannot be opened. Stops at kFolderDepthLimit.
    ULONG GetDepth();
    // Adds to *count the levels from the held folder down to its deepest descendant, the folder
    // itself included. E_FAIL without a folder or when a child's walk fails; MAPI_E_FOLDER_CYCLE
    // when the walk goes deeper than kFolderDepthLimit.
    [[nodiscard]] HRESULT SubtreeDepth(ULONG* count);

    void SetChanged(bool changed) { changed_ = changed; }
    LPMAPIFOLDER Get() const { return folder_; }
    [[nodiscard]] HRESULT Result() const { return result_; }
    const HeldEntryId& EntryId() const { return entryId_; }

private:
    // Reset, logging a failed save.
    void Discard();
    [[nodiscard]] HRESULT ReadParentId(HeldEntryId* parent) const;
    // The next row's single PR_ENTRYID from `table`.
    [[nodiscard]] static HRESULT NextEntryId(LPMAPITABLE table, HeldEntryId* entryId);
    [[nodiscard]] HRESULT Subtree(ULONG level, ULONG* levels);

    HRESULT result_;
    HeldEntryId entryId_;
    bool changed_ = false;
    LPMAPIFOLDER folder_ = nullptr;
    LPMAPITABLE hierarchy_ = nullptr;
    LPMAPITABLE contents_ = nullptr;
};

}  // namespace sorvan
