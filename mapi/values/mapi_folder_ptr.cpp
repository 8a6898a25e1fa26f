/*
 * Holds one MAPI folder with its entry identifier, the result of the last attempt to fill the
 * holder, and the two tables used to walk subfolders and messages. The methods that open a folder
 * first let go of the current one through Discard, saving it if it is marked changed, and then go
 * through OpenFromStore or OpenFromFolder to OpenHeldEntry. Because an argument may belong to the
 * folder being dropped, they copy the identifier or take a reference before that step. FirstChild
 * and FirstMessage open a table, and NextChild and NextMessage read on from it, so a First call
 * has to come before its Next calls.
 */
#include "mapi/values/mapi_folder_ptr.h"

#include <algorithm>
#include <cstring>

#include "lib/base/core/log_hook.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

void ReleaseTable(LPMAPITABLE* table) {
    ReleaseTracked(*table, __FILE__, __LINE__);
    *table = nullptr;
}

}  // namespace

// An empty holder reports MAPI_E_UNCONFIGURED, the same state that Reset leaves behind.
MapiFolderPtr::MapiFolderPtr() : result_(MAPI_E_UNCONFIGURED) {}

MapiFolderPtr::MapiFolderPtr(const MapiFolderPtr& other) : result_(other.result_) {
    // The identifier, which can fail, is copied before a reference is taken, so a failure has
    // nothing to give back. Open tables and the changed mark are not carried over to the copy.
    if (FAILED(entryId_.Assign(other.entryId_))) {
        result_ = E_OUTOFMEMORY;
        return;
    }
    folder_ = other.folder_;
    AddRefTracked(folder_, __FILE__, __LINE__);
}

MapiFolderPtr& MapiFolderPtr::operator=(const MapiFolderPtr& other) {
    // Going on would let Discard save the folder and close its tables for nothing.
    if (this == &other) {
        return *this;
    }
    // `other` may be reachable only through this holder's folder: keep it alive meanwhile.
    LPMAPIFOLDER folder = other.folder_;
    AddRefTracked(folder, __FILE__, __LINE__);
    // The identifier and the result are copied to locals as well, since `other` may be gone once
    // Discard has run.
    HeldEntryId entryId;
    const HRESULT copied = entryId.Assign(other.entryId_);
    const HRESULT result = other.result_;
    Discard();
    // The old folder has been dropped by now in any case; a failed copy leaves an empty holder
    // with the error as its result.
    if (FAILED(copied)) {
        ReleaseTracked(folder, __FILE__, __LINE__);
        result_ = copied;
        return *this;
    }
    // A long identifier is allocated again here, and that can fail like the first copy.
    const HRESULT kept = entryId_.Assign(entryId);
    if (FAILED(kept)) {
        ReleaseTracked(folder, __FILE__, __LINE__);
        result_ = kept;
        return *this;
    }
    // The reference taken at the start becomes the holder's own, so there is no second AddRef.
    folder_ = folder;
    result_ = result;
    return *this;
}

void MapiFolderPtr::Discard() {
    // Nobody is left to answer for the save of a folder that is being replaced or dropped: the log
    // keeps the failure.
    const HRESULT saved = Reset();
    if (FAILED(saved)) {
        LogWarning("MapiFolderPtr: saving the folder before letting it go failed: 0x%08X",
                   static_cast<unsigned>(saved));
    }
}

// Tables go first, then the save, then the folder, which must still be held for SaveChanges. A
// failed save is returned, but the holder is emptied all the same, so the save cannot be tried
// again through it.
HRESULT MapiFolderPtr::Reset() {
    ReleaseTable(&hierarchy_);
    ReleaseTable(&contents_);
    HRESULT saved = S_OK;
    if (folder_ != nullptr) {
        if (changed_) {
            saved = folder_->SaveChanges(0);
        }
        ReleaseTracked(folder_, __FILE__, __LINE__);
        folder_ = nullptr;
    }
    changed_ = false;
    entryId_.Clear();
    result_ = MAPI_E_UNCONFIGURED;
    return saved;
}

HRESULT MapiFolderPtr::Attach(LPMAPIFOLDER folder, ULONG size, const void* entryId, bool addRef) {
    // Discard clears the held identifier before the new one is copied, so `entryId` must not point
    // into this holder.
    Discard();
    const HRESULT hr = entryId_.Assign(size, entryId);
    if (FAILED(hr)) {
        // Without a reference of our own the caller's was handed over: it goes.
        if (!addRef) {
            ReleaseTracked(folder, __FILE__, __LINE__);
        }
        return result_ = hr;
    }
    folder_ = folder;
    if (addRef) {
        AddRefTracked(folder_, __FILE__, __LINE__);
    }
    return result_ = S_OK;
}

HRESULT MapiFolderPtr::FromFolder(LPMAPIFOLDER folder, bool addRef) {
    Discard();
    if (folder == nullptr) {
        // Set after Discard, so a null folder also leaves the holder empty.
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    // A folder without a readable identifier is still held, with an empty one.
    (void)ReadHeldEntryId(folder, PR_ENTRYID, &entryId_);
    folder_ = folder;
    if (addRef) {
        AddRefTracked(folder_, __FILE__, __LINE__);
    }
    return result_ = S_OK;
}

HRESULT MapiFolderPtr::OpenFromStore(LPMDB store, ULONG size, LPENTRYID entryId, ULONG flags) {
    // The identifier may lie in what Reset frees: work on a copy.
    HeldEntryId id;
    const HRESULT copied = id.Assign(size, entryId);
    Discard();
    if (FAILED(copied)) {
        // The result is always written after Discard, because Reset inside it sets
        // MAPI_E_UNCONFIGURED and would wipe out the error.
        return result_ = copied;
    }
    if (store == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    // OpenHeldEntry writes the folder and identifier only on success, and both were emptied above,
    // so a failure leaves an empty holder that carries the error.
    return result_ = OpenHeldEntry(store, id, IID_IMAPIFolder, MAPI_FOLDER, flags, &folder_, &entryId_);
}

HRESULT MapiFolderPtr::OpenFromFolder(LPMAPICONTAINER container, ULONG size, LPENTRYID entryId, ULONG flags) {
    // The container may be the folder this holder lets go of: keep it alive for the call.
    InterfacePtr keep;
    keep.Attach(container, true);
    HeldEntryId id;
    const HRESULT copied = id.Assign(size, entryId);
    Discard();
    if (FAILED(copied)) {
        return result_ = copied;
    }
    if (container == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    // The extra reference on the container is given back by `keep` when the function returns,
    // after the open has finished.
    return result_ = OpenHeldEntry(container, id, IID_IMAPIFolder, MAPI_FOLDER, flags, &folder_, &entryId_);
}

HRESULT MapiFolderPtr::OpenByStoreProperty(LPMDB store, ULONG tag, ULONG flags) {
    Discard();
    HeldEntryId id;
    const HRESULT hr = ReadHeldEntryId(store, tag, &id);
    if (FAILED(hr)) {
        return result_ = hr;
    }
    // OpenFromStore discards once more, which does nothing to a holder already emptied above.
    return OpenFromStore(store, id.Size(), id.EntryId(), flags);
}

HRESULT MapiFolderPtr::OpenIPMSubtree(LPMDB store, ULONG flags) {
    return OpenByStoreProperty(store, PR_IPM_SUBTREE_ENTRYID, flags);
}

// Reads only: neither the held folder nor the recorded result changes, so GetDepth can use it
// while climbing.
HRESULT MapiFolderPtr::ReadParentId(HeldEntryId* parent) const {
    if (folder_ == nullptr) {
        return MAPI_E_UNCONFIGURED;
    }
    return ReadHeldEntryId(folder_, PR_PARENT_ENTRYID, parent);
}

HRESULT MapiFolderPtr::OpenParentInStore(LPMDB store, ULONG flags) {
    HeldEntryId parent;
    // The parent's identifier has to be read while the folder is still held. If that fails, the
    // folder stays held and only the recorded result becomes the error.
    const HRESULT hr = ReadParentId(&parent);
    if (FAILED(hr)) {
        return result_ = hr;
    }
    return OpenFromStore(store, parent.Size(), parent.EntryId(), flags);
}

HRESULT MapiFolderPtr::OpenParentInFolder(LPMAPICONTAINER container, ULONG flags) {
    HeldEntryId parent;
    const HRESULT hr = ReadParentId(&parent);
    if (FAILED(hr)) {
        return result_ = hr;
    }
    return OpenFromFolder(container, parent.Size(), parent.EntryId(), flags);
}

HRESULT MapiFolderPtr::OpenChildByName(LPMAPICONTAINER container, const WCHAR* name, ULONG flags) {
    InterfacePtr keep;
    // The container may be this holder's own folder, which the next line lets go of.
    keep.Attach(container, true);
    Discard();
    if (container == nullptr || name == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    LPMAPITABLE table = nullptr;
    HRESULT hr = container->GetHierarchyTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) {
        return result_ = hr;
    }
    InterfacePtr tableHolder;
    // The table's reference passes to the holder, so each return below releases it.
    tableHolder.Attach(table, false);
    // The order of the columns matters: the row check below expects the identifier first and the
    // name second.
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
    SPropValue wanted{};
    wanted.ulPropTag = PR_DISPLAY_NAME_W;
    wanted.Value.lpszW = const_cast<LPWSTR>(name);
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_EQ, PR_DISPLAY_NAME_W, &wanted};
    hr = table->SetColumns(columns.AsTagArray(), 0);
    if (SUCCEEDED(hr)) {
        hr = table->Restrict(&restriction, 0);
    }
    LPSRowSet rows = nullptr;
    if (SUCCEEDED(hr)) {
        // One row is enough; if several subfolders share the name, the first one the table gives
        // is taken.
        hr = table->QueryRows(1, 0, &rows);
    }
    if (FAILED(hr)) {
        return result_ = hr;
    }
    HeldEntryId id;
    if (rows == nullptr || rows->cRows == 0) {
        hr = MAPI_E_NOT_FOUND;
    } else if (rows->aRow[0].cValues != 2 || rows->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID) {
        // A row has to carry both columns with the identifier in front. MAPI marks a column it
        // cannot supply by changing the tag's type to PT_ERROR, so comparing the whole tag catches
        // that case too.
        hr = E_FAIL;
    } else {
        // The identifier's bytes lie inside the row set, so they are copied before FreeProws runs.
        hr = id.Assign(rows->aRow[0].lpProps[0].Value.bin.cb, rows->aRow[0].lpProps[0].Value.bin.lpb);
    }
    FreeProws(rows);
    if (FAILED(hr)) {
        return result_ = hr;
    }
    return OpenFromFolder(container, id.Size(), id.EntryId(), flags);
}

HRESULT MapiFolderPtr::OpenTopLevelByName(LPMDB store, const WCHAR* name, ULONG flags) {
    MapiFolderPtr top;
    const HRESULT hr = top.OpenIPMSubtree(store, flags);
    if (FAILED(hr)) {
        // Keeps the rule that a failed open leaves the holder empty, even though only the local
        // `top` was tried.
        Discard();
        return result_ = hr;
    }
    // `top` lives until this call returns, so the subtree folder stays open while its child is
    // looked up.
    return OpenChildByName(top.Get(), name, flags);
}

// The outcome is recorded in `child`, not in this holder. `child` must be another holder: it is
// emptied first, and passing this one would drop the parent and give MAPI_E_UNCONFIGURED.
HRESULT MapiFolderPtr::CreateChild(MapiFolderPtr* child, ULONG type, const WCHAR* name, ULONG flags) {
    child->Discard();
    if (folder_ == nullptr) {
        return child->result_ = MAPI_E_UNCONFIGURED;
    }
    LPMAPIFOLDER created = nullptr;
    // The name is wide text behind an LPTSTR cast; MAPI_UNICODE in the flags tells the provider to
    // read it as such.
    HRESULT hr = folder_->CreateFolder(type, reinterpret_cast<LPTSTR>(const_cast<WCHAR*>(name)), nullptr,
                                       &IID_IMAPIFolder, flags | MAPI_UNICODE, &created);
    if (FAILED(hr)) {
        return child->result_ = hr;
    }
    // Stored before the identifier is read, so that the Discard below releases the new folder if
    // reading fails. The folder already created in the store is not deleted in that case.
    child->folder_ = created;
    hr = ReadHeldEntryId(created, PR_ENTRYID, &child->entryId_);
    if (FAILED(hr)) {
        child->Discard();
        return child->result_ = hr;
    }
    return child->result_ = S_OK;
}

// Reads one row and moves the table's cursor past it. MAPI_E_NOT_FOUND reports the end of the
// table and is what stops a walk; a row that does not consist of exactly one identifier gives
// MAPI_E_BAD_VALUE. The rows are freed on each of these paths.
HRESULT MapiFolderPtr::NextEntryId(LPMAPITABLE table, HeldEntryId* entryId) {
    LPSRowSet rows = nullptr;
    HRESULT hr = table->QueryRows(1, 0, &rows);
    if (FAILED(hr)) {
        return hr;
    }
    if (rows == nullptr || rows->cRows == 0) {
        hr = MAPI_E_NOT_FOUND;
    } else if (rows->aRow[0].cValues != 1 || rows->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID) {
        hr = MAPI_E_BAD_VALUE;
    } else {
        hr = entryId->Assign(rows->aRow[0].lpProps[0].Value.bin.cb, rows->aRow[0].lpProps[0].Value.bin.lpb);
    }
    FreeProws(rows);
    return hr;
}

HRESULT MapiFolderPtr::FirstChild(MapiFolderPtr* child, ULONG flags, bool depth) {
    // A walk already under way is given up: one holder can run only one subfolder walk at a time.
    ReleaseTable(&hierarchy_);
    if (folder_ == nullptr) {
        return MAPI_E_UNCONFIGURED;
    }
    // With `depth` set, the table lists all folders below this one, not just the direct children.
    HRESULT hr = folder_->GetHierarchyTable(MAPI_UNICODE | (depth ? CONVENIENT_DEPTH : 0), &hierarchy_);
    if (FAILED(hr)) {
        hierarchy_ = nullptr;
        return hr;
    }
    // A single column, because NextEntryId accepts only rows with exactly one value.
    SPropTagArray columns{1, {PR_ENTRYID}};
    hr = hierarchy_->SetColumns(&columns, 0);
    if (FAILED(hr)) {
        ReleaseTable(&hierarchy_);
        return hr;
    }
    return NextChild(child, flags);
}

HRESULT MapiFolderPtr::NextChild(MapiFolderPtr* child, ULONG flags) {
    if (folder_ == nullptr || hierarchy_ == nullptr) {
        return MAPI_E_UNCONFIGURED;
    }
    HeldEntryId id;
    const HRESULT hr = NextEntryId(hierarchy_, &id);
    if (FAILED(hr)) {
        return hr;
    }
    // The cursor has already moved on, so if this subfolder cannot be opened, the next call tries
    // the one after it. The error goes to the caller and into the child's result, not into this
    // holder's.
    return child->OpenFromFolder(folder_, id.Size(), id.EntryId(), flags);
}

HRESULT MapiFolderPtr::FirstMessage(MapiMessagePtr* message, ULONG flags) {
    // The message walk has its own table, so it can run beside a subfolder walk on the same
    // holder.
    ReleaseTable(&contents_);
    if (folder_ == nullptr) {
        return MAPI_E_UNCONFIGURED;
    }
    HRESULT hr = folder_->GetContentsTable(0, &contents_);
    if (FAILED(hr)) {
        contents_ = nullptr;
        return hr;
    }
    SPropTagArray columns{1, {PR_ENTRYID}};
    hr = contents_->SetColumns(&columns, 0);
    if (FAILED(hr)) {
        ReleaseTable(&contents_);
        return hr;
    }
    return NextMessage(message, flags);
}

HRESULT MapiFolderPtr::NextMessage(MapiMessagePtr* message, ULONG flags) {
    if (folder_ == nullptr || contents_ == nullptr) {
        return MAPI_E_UNCONFIGURED;
    }
    HeldEntryId id;
    const HRESULT hr = NextEntryId(contents_, &id);
    if (FAILED(hr)) {
        return hr;
    }
    // As with subfolders, the row is used up even when opening the message fails.
    return message->OpenFromFolder(folder_, id.Size(), id.EntryId(), flags);
}

HRESULT MapiFolderPtr::DeleteMessage(ULONG size, LPENTRYID entryId, ULONG flags) {
    if (folder_ == nullptr) {
        return MAPI_E_INVALID_OBJECT;
    }
    // A list of one entry on the stack, pointing at the caller's identifier without copying it.
    SBinary one{size, reinterpret_cast<LPBYTE>(entryId)};
    ENTRYLIST list{1, &one};
    return folder_->DeleteMessages(&list, 0, nullptr, flags);
}

HRESULT MapiFolderPtr::CopyEntryId(SBinary* out) const {
    *out = SBinary{0, nullptr};
    if (entryId_.Size() == 0) {
        return MAPI_E_UNCONFIGURED;
    }
    // The copy is a MAPI buffer that passes to the caller. On failure the output stays empty, as
    // set at the top.
    void* block = nullptr;
    const HRESULT hr = PrivMAPIAllocate(entryId_.Size(), &block, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    std::memcpy(block, entryId_.Data(), entryId_.Size());
    *out = SBinary{entryId_.Size(), static_cast<LPBYTE>(block)};
    return S_OK;
}

// Climbs from parent to parent and counts the steps. A root folder names itself as its parent,
// which ends the climb: the root gives 0, a folder two levels below it gives 2. An error on the
// way also ends it, and the steps counted so far are returned. kFolderDepthLimit bounds the climb
// if the parents form a loop.
ULONG MapiFolderPtr::GetDepth() {
    if (folder_ == nullptr) {
        return 0;
    }
    // The climb works on a copy, so this holder keeps its folder and tables. If copying fails, the
    // first parent read fails too and the depth is 0.
    MapiFolderPtr current(*this);
    ULONG depth = 0;
    while (depth < kFolderDepthLimit) {
        HeldEntryId parent;
        if (FAILED(current.ReadParentId(&parent)) ||
            parent.Equals(current.entryId_.Size(), current.entryId_.Data())) {
            break;
        }
        MapiFolderPtr next;
        if (FAILED(next.OpenFromFolder(current.folder_, parent.Size(), parent.EntryId(), 0))) {
            break;
        }
        ++depth;
        // Assigning takes a reference of its own, so the parent stays open when `next` is
        // destroyed at the end of this pass.
        current = next;
    }
    return depth;
}

// Counts the levels from this folder down, itself included, by recursion. A folder without
// subfolders gives 1; with a child that has a child of its own, the results are 1 for the lowest,
// 2 for the middle and 3 for the top. `level` is the distance from the starting folder and stops
// the descent when folders contain one another.
HRESULT MapiFolderPtr::Subtree(ULONG level, ULONG* levels) {
    if (level >= kFolderDepthLimit) {
        return MAPI_E_FOLDER_CYCLE;
    }
    ULONG deepest = 0;
    MapiFolderPtr child;
    // Direct children only: each child walks its own subfolders, so a deep table would visit
    // folders repeatedly.
    HRESULT hr = FirstChild(&child, 0, false);
    while (SUCCEEDED(hr)) {
        ULONG below = 0;
        const HRESULT walked = child.Subtree(level + 1, &below);
        if (FAILED(walked)) {
            // The walk is broken off, so its table is closed here. A cycle keeps its own code all
            // the way up through the recursion, while other errors become E_FAIL.
            ReleaseTable(&hierarchy_);
            return walked == MAPI_E_FOLDER_CYCLE ? walked : E_FAIL;
        }
        deepest = std::max(deepest, below);
        hr = NextChild(&child, 0);
    }
    ReleaseTable(&hierarchy_);
    // Running out of rows shows as MAPI_E_NOT_FOUND; the loop ending with another code means that
    // the count is incomplete, and `levels` is then left unset.
    if (hr != MAPI_E_NOT_FOUND) {
        return E_FAIL;
    }
    *levels = 1 + deepest;
    return S_OK;
}

// Adds to `*count` and does not set it, so the caller must give it a starting value; on failure it
// is unchanged. The walk uses this holder's own subfolder table, so a FirstChild walk in progress
// here is lost.
HRESULT MapiFolderPtr::SubtreeDepth(ULONG* count) {
    if (folder_ == nullptr) {
        return E_FAIL;
    }
    ULONG levels = 0;
    const HRESULT hr = Subtree(0, &levels);
    if (SUCCEEDED(hr)) {
        *count += levels;
    }
    return hr;
}

}  // namespace sorvan
