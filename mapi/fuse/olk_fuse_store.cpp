// Store directories and folder directories with their status files.
#include <cstring>

#include "lib/base/stream/stream_print.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/fuse/olk_fuse_status.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/stored_restriction.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The low word 0x1102 is PT_MV_BINARY, which is why the folder refresh below may read the value
// through MVbin once the property has been fetched successfully.
inline constexpr ULONG kPrSearchFolderRestriction = 0x32E11102;

// Whether two identifiers name one folder: a server identifier by its provider, object type,
// owner and folder number (the store fills bytes 32-35 as it opened the folder), any other by its
// bytes after the four flag bytes.
bool SameFolder(const HeldEntryId& first, const HeldEntryId& second) {
    const ULONG size = first.Size();
    // Two empty identifiers do not count as the same folder, so a folder whose identifier could
    // not be read never matches another one.
    if (size != second.Size() || size == 0) {
        return false;
    }
    const BYTE* a = first.Data();
    const BYTE* b = second.Data();
    // Three pieces are compared: bytes 4 to 20, the low half of byte 21, and bytes 24 to 31.
    // Identifiers that differ only in byte 33, or that hold 0x12 and 0x22 in byte 21, therefore
    // still name one folder. The flag bytes 0 to 3 take no part either.
    if (size == kStoreEntryIdSize) {
        return std::memcmp(a + 4, b + 4, 17) == 0 && (a[21] & 0x0F) == (b[21] & 0x0F) &&
               std::memcmp(a + 24, b + 24, 8) == 0;
    }
    return CompareEntryIds(size, a, size, b) == 0;
}

}  // namespace

// Asks the object for its wrapper interface and lets the wrapper print itself; otherwise one line
// gives the reason. The starting value of hr is what a null object reports, since no query is made
// for it.
void OlkFuseWriteWrapperSection(Stream& text, IUnknown* object) {
    HRESULT hr = MAPI_E_INVALID_OBJECT;
    void* face = nullptr;
    if (object != nullptr) {
        hr = object->QueryInterface(IID_GenericWrapper, &face);
    }
    if (SUCCEEDED(hr) && face != nullptr) {
        auto* wrapper = static_cast<GenericWrapper*>(face);
        StreamPrintLine(text, "%-22s: %p", "GenericWrapper", face);
        wrapper->Dump(text);
        // Balances the reference that QueryInterface added; the caller's own reference to the
        // object is untouched.
        wrapper->Release();
        return;
    }
    // A query that succeeds but hands back no interface is reported as E_NOINTERFACE, so this line
    // never shows a success code.
    StreamPrintLine(text, "%-22s: %s", "GenericWrapper",
                    OlkFuseErrorText(FAILED(hr) ? hr : E_NOINTERFACE).c_str());
}

// ---- Store directory

OlkFuseMsgStore::OlkFuseMsgStore(Rido::Entry* root, IMsgStore* store, const char* name, std::uint32_t kind)
    : OlkFuseObject(kind), Rido::ListDirEntry(root), store_(store) {
    // The directory holds its own reference to the store, released in the destructor. A null store
    // is allowed: the directory then gets a status file only.
    if (store_ != nullptr) {
        store_->AddRef();
    }
    name_ = name;
    Rido::MakeEntryName(name_);
}

OlkFuseMsgStore::~OlkFuseMsgStore() {
    if (store_ != nullptr) {
        store_->Release();
    }
}

// Children are created on the first call only, while time_ is still zero. Later calls either
// return early or just renew time_, so unlike a folder directory this one does not rebuild its
// list.
void OlkFuseMsgStore::Fill() {
    const std::int64_t now = OlkFuseNow();
    if (time_ != 0 && OlkFuseFresh(time_, now, 3)) {
        return;
    }
    if (time_ == 0) {
        if (store_ != nullptr) {
            MapiFolderPtr folder;
            // The directory listed is the parent of the IPM subtree, reached by opening the
            // subtree first and then replacing it in the same holder. If either step fails the
            // store simply shows no folder directory.
            if (SUCCEEDED(folder.OpenIPMSubtree(store_, 0)) &&
                SUCCEEDED(folder.OpenParentInFolder(folder.Get(), 0))) {
                auto* directory = new OlkFuseFolder(this, folder.Get(), storeKind_);
                // When AddChild returns false the new entry still belongs to the caller and has to
                // be deleted here. The same pattern follows each AddChild in these directories.
                if (!AddChild(directory, false)) {
                    delete directory;
                }
            }
            (void)folder.Reset();
        }
        auto* status = new OlkFuseMsgStoreStatus(this);
        if (!AddChild(status, false)) {
            delete status;
        }
        if (store_ != nullptr) {
            auto* properties = new OlkFuseProperties(this, store_, &propertiesResult_, storeKind_);
            if (!AddChild(properties, false)) {
                delete properties;
            }
            auto* named = new OlkFuseNamedProperties(this, store_, &namedPropertiesResult_, storeKind_);
            if (!AddChild(named, false)) {
                delete named;
            }
        }
    }
    time_ = now;
}

// Returns false when the entry does not sit under a store directory. A store directory without a
// store still produces text, with the unavailable line and the recorded results.
bool OlkFuseMsgStoreStatus::Produce(Stream& text) {
    auto* store = sorvan::CastTo<OlkFuseMsgStore>(Parent());
    if (store == nullptr) {
        return false;
    }
    if (store->Store() != nullptr) {
        StreamPrintLine(text, "Sorvan Outlook Connector Message Store %p status",
                        static_cast<void*>(store->Store()));
    } else {
        StreamPrintLine(text, "Sorvan Outlook Connector Message Store unavailable");
    }
    StreamPrintLine(text, "%-22s: %s", "ObjectStoreType", SpoolerKindName(storeKind_));
    StreamPrintLine(text, "%-22s: %s", "Properties", OlkFuseErrorText(store->PropertiesResult()).c_str());
    StreamPrintLine(text, "%-22s: %s", "NamedProperties",
                    OlkFuseErrorText(store->NamedPropertiesResult()).c_str());
    // Only the low four bits of the kind are compared, so a kind with higher bits set still gets
    // the wrapper section. The tests for the offline kind compare the whole value instead.
    if ((storeKind_ & 0xF) == kWrapperStoreKind) {
        OlkFuseWriteWrapperSection(text, store->Store());
    }
    return true;
}

// ---- Folder directory

OlkFuseFolder::OlkFuseFolder(Rido::Entry* parent, LPMAPIFOLDER folder, std::uint32_t kind)
    : OlkFuseObject(kind), Rido::ListDirEntry(parent) {
    (void)folder_.FromFolder(folder, true);
    char name[kOlkFuseNameBuffer];
    const HeldEntryId& id = folder_.EntryId();
    // The name matters beyond display: a refresh builds a new directory for each subfolder it
    // meets, and an equal name is what ties it to the directory already listed.
    OlkFuseFolderDirName(id.Size(), id.Data(), folder, name, sizeof name);
    name_ = name;
}

OlkFuseFolder::~OlkFuseFolder() {
    (void)folder_.Reset();
}

// Adds an entry for each message of the normal or the associated contents table, and adds to *size
// and *count rather than setting them, so the caller clears both first. The folder must be open,
// as folder_ is used without a null test. After a failure part way, the totals cover the rows read
// so far.
HRESULT OlkFuseFolder::ListMessages(bool associated, std::uint64_t* size, std::uint32_t* count) {
    LPMAPITABLE table = nullptr;
    HRESULT hr = folder_.Get()->GetContentsTable(associated ? MAPI_ASSOCIATED : 0, &table);
    if (FAILED(hr) || table == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    // The order is relied on below: the identifier is read from position 0 and the size from
    // position 1.
    SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_MESSAGE_SIZE}};
    hr = table->SetColumns(columns.AsTagArray(), 0);
    // A failed SetColumns skips the loop entirely, and its code is returned after the table is
    // released.
    while (SUCCEEDED(hr)) {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(kRowBatch, 0, &rows);
        if (FAILED(hr) || rows == nullptr) {
            break;
        }
        const ULONG batch = rows->cRows;
        for (ULONG r = 0; r < batch; ++r) {
            const SRow& row = rows->aRow[r];
            // A column the table cannot supply comes back with an error type in its tag, so
            // comparing the whole tag also rejects rows without a usable identifier. Such rows are
            // neither listed nor counted.
            if (row.cValues != 2 || row.lpProps == nullptr || row.lpProps[0].ulPropTag != PR_ENTRYID) {
                continue;
            }
            const SBinary& id = row.lpProps[0].Value.bin;
            auto* message = new OlkFuseMessage(this, id.cb, id.lpb, associated);
            if (!AddChild(message, false)) {
                delete message;
            }
            // A message without a size still counts. Rows of 1000, 2000 and an unreadable size
            // give a size of 3000 and a count of 3. The cast to ULONG keeps a size above
            // 0x7FFFFFFF from being sign-extended and subtracted from the 64-bit total.
            if (row.lpProps[1].ulPropTag == PR_MESSAGE_SIZE) {
                *size += static_cast<ULONG>(row.lpProps[1].Value.l);
            }
            ++*count;
        }
        FreeProws(rows);
        // QueryRows signals the end of the table with an empty row set and a success code, so the
        // loop needs this test to finish. The empty set is freed first.
        if (batch == 0) {
            break;
        }
    }
    table->Release();
    return hr;
}

// Walks from this directory up through its parents, looking for the given folder. Fill asks this
// before adding a subfolder, so that a folder reachable from itself does not produce endless
// nesting.
bool OlkFuseFolder::IsAncestorOrSelf(const HeldEntryId& id) {
    ULONG depth = 0;
    for (Rido::Entry* entry = this; entry != nullptr; entry = entry->Parent()) {
        auto* folder = sorvan::CastTo<OlkFuseFolder>(entry);
        if (folder == nullptr) {
            break;  // the store directory
        }
        // Reaching the depth limit also answers true, which bounds the tree even when identifiers
        // do not match. With a limit of 3, the second folder level would still list subfolders and
        // the third would list none.
        if (++depth >= kFolderDepthLimit || SameFolder(folder->folder_.EntryId(), id)) {
            return true;
        }
    }
    return false;
}

void OlkFuseFolder::Fill() {
    const std::int64_t now = OlkFuseNow();
    if (time_ != 0 && OlkFuseFresh(time_, now, 10)) {
        return;
    }
    // A refresh marks all existing children, and each one found again loses its mark by being
    // re-added or kept. RemoveMarkedChildren then drops the rest, so a child that is skipped in
    // between disappears from the directory.
    MarkChildren(true);
    if (time_ == 0) {
        auto* status = new OlkFuseFolderStatus(this);
        if (!AddChild(status, false)) {
            delete status;
        }
    } else if (Rido::Entry* status = FindChild("status.txt"); status != nullptr) {
        // Re-adding it clears its mark: an equal name keeps the old entry.
        auto* again = new OlkFuseFolderStatus(this);
        if (!AddChild(again, false)) {
            delete again;
        }
    }
    LPMAPIFOLDER folder = folder_.Get();
    if (folder != nullptr) {
        // An equal name keeps the listed directory and clears its mark.
        auto* properties = new OlkFuseProperties(this, folder, &propertiesResult, storeKind_);
        if (!AddChild(properties, false)) {
            delete properties;
        }
        MapiFolderPtr child;
        HRESULT hr = folder_.FirstChild(&child, 0, false);
        while (SUCCEEDED(hr)) {
            // The result of the walk is judged by hr alone; a skipped ancestor does not end it,
            // and the next subfolder is still fetched.
            if (!IsAncestorOrSelf(child.EntryId())) {
                auto* directory = new OlkFuseFolder(this, child.Get(), storeKind_);
                if (!AddChild(directory, false)) {
                    delete directory;
                }
            }
            hr = folder_.NextChild(&child, 0);
        }
        // Not found is the normal end of the list, or the answer for a folder without subfolders,
        // so it is recorded as success. Another failure code is kept for the status file.
        subfoldersResult = hr == MAPI_E_NOT_FOUND ? S_OK : hr;
        (void)child.Reset();
        // ListMessages adds to these totals, so without the reset each refresh would pile its
        // figures onto the previous ones.
        messagesSize = assocMessagesSize = 0;
        messagesCount = assocMessagesCount = 0;
        messagesResult = ListMessages(false, &messagesSize, &messagesCount);
        assocMessagesResult = ListMessages(true, &assocMessagesSize, &assocMessagesCount);
        LPSRestriction restriction = nullptr;
        LPENTRYLIST containers = nullptr;
        ULONG state = 0;
        // Only the result and the state are kept here. The restriction and the container list are
        // freed at once, because the criteria file asks for them again when it is read.
        searchCriteriaResult = folder->GetSearchCriteria(0, &restriction, &containers, &state);
        searchState = SUCCEEDED(searchCriteriaResult) ? state : 0;
        MAPIFreeBuffer(restriction);
        MAPIFreeBuffer(containers);
        // A folder that returns no criteria gets no criteria file, and one left from an earlier
        // refresh stays marked and is removed below.
        if (SUCCEEDED(searchCriteriaResult)) {
            auto* criteria = new OlkFuseSearchCriteria(this);
            if (!AddChild(criteria, false)) {
                delete criteria;
            }
        }
        if (storeKind_ == kOfflineStoreKind) {
            MapiPropPtr stored;
            searchFolderRestrictionResult = stored.GetOneProp(kPrSearchFolderRestriction, folder);
            LPSRestriction kept = nullptr;
            // The order of the tests matters: an already listed file is found before the decoding,
            // so a refresh does not decode the restriction again but goes to the branch that keeps
            // the file. If decoding fails for a new file, none is added.
            if (SUCCEEDED(searchFolderRestrictionResult) &&
                FindChild("searchFolderRestriction.txt") == nullptr &&
                SUCCEEDED(RestrictionFromPropArray(&stored.Values()[0].Value.MVbin, &kept, nullptr))) {
                // The file takes over the decoded restriction and frees it in its destructor, so
                // deleting a rejected file below releases the restriction too.
                auto* file = new OlkFuseSearchFolderRestriction(this, kept);
                if (!AddChild(file, false)) {
                    delete file;
                }
            } else if (SUCCEEDED(searchFolderRestrictionResult)) {
                (void)KeepChild("searchFolderRestriction.txt");
            }
        } else {
            searchFolderRestrictionResult = MAPI_E_NO_SUPPORT;
        }
    }
    RemoveMarkedChildren();
    time_ = now;
}

// Prints what the last Fill, or a later read of the criteria file, stored in the folder directory;
// the counts and results are not fetched anew. The engine is needed for the context passed to the
// synchronisation section.
bool OlkFuseFolderStatus::Produce(Stream& text) {
    auto* folder = sorvan::CastTo<OlkFuseFolder>(Parent());
    auto* engine = sorvan::CastTo<OlkFuseEngine>(GetEngine());
    if (folder == nullptr || engine == nullptr) {
        return false;
    }
    MapiFolderPtr& held = folder->Folder();
    if (held.Get() != nullptr) {
        char name[1024];
        OlkFuseFolderDirName(held.EntryId().Size(), held.EntryId().Data(), held.Get(), name, sizeof name);
        StreamPrintLine(text, "Sorvan Outlook Connector Folder %s status", name);
    } else {
        StreamPrintLine(text, "Sorvan Outlook Connector Folder unavailable");
    }
    StreamPrintLine(text, "%-22s: %s", "ObjectStoreType", SpoolerKindName(storeKind_));
    StreamPrintLine(text, "%-22s: %s", "Properties", OlkFuseErrorText(folder->propertiesResult).c_str());
    StreamPrintLine(text, "%-22s: %s", "Subfolders", OlkFuseErrorText(folder->subfoldersResult).c_str());
    StreamPrintLine(text, "%-22s: %s", "Messages", OlkFuseErrorText(folder->messagesResult).c_str());
    StreamPrintLine(text, "%-22s: %s", "AssocMessages",
                    OlkFuseErrorText(folder->assocMessagesResult).c_str());
    StreamPrintLine(text, "%-22s: %I64u", "MessagesSize", folder->messagesSize);
    StreamPrintLine(text, "%-22s: %u", "MessagesCount", folder->messagesCount);
    StreamPrintLine(text, "%-22s: %I64u", "AssocMessagesSize", folder->assocMessagesSize);
    StreamPrintLine(text, "%-22s: %u", "AssocMessagesCount", folder->assocMessagesCount);
    StreamPrintLine(text, "%-22s: %s", "SearchCriteria",
                    OlkFuseErrorText(folder->searchCriteriaResult).c_str());
    // SearchStateText gets this local buffer for its text, so the buffer has to stay alive until
    // the line is printed.
    char state[kSearchStateTextSize];
    StreamPrintLine(text, "%-22s: %08X (%s)", "SearchState", folder->searchState,
                    SearchStateText(folder->searchState, state));
    if (storeKind_ == kOfflineStoreKind) {
        StreamPrintLine(text, "%-22s: %s", "SearchFldRestr",
                        OlkFuseErrorText(folder->searchFolderRestrictionResult).c_str());
    }
    OlkFuseWriteFolderSyncSection(text, *folder, engine->Context(), storeKind_);
    if ((storeKind_ & 0xF) == kWrapperStoreKind) {
        OlkFuseWriteWrapperSection(text, held.Get());
    }
    return true;
}

// ---- Search files

bool OlkFuseSearchCriteria::Produce(Stream& text) {
    auto* engine = sorvan::CastTo<OlkFuseEngine>(GetEngine());
    auto* folder = sorvan::CastTo<OlkFuseFolder>(Parent());
    if (engine == nullptr || folder == nullptr) {
        return false;
    }
    LPMAPIFOLDER object = folder->Folder().Get();
    if (object == nullptr) {
        StreamPrintLine(text, "Sorvan Outlook Connector Folder unavailable");
        return true;
    }
    StreamPrintLine(text, "Sorvan Outlook Connector Folder %p search crieria", static_cast<void*>(object));
    LPSRestriction restriction = nullptr;
    LPENTRYLIST containers = nullptr;
    ULONG state = 0;
    const HRESULT hr = object->GetSearchCriteria(0, &restriction, &containers, &state);
    // Writing the new result back keeps the status file in step: read after this one, it reports
    // this result and state rather than those of the last Fill.
    folder->searchCriteriaResult = hr;
    folder->searchState = SUCCEEDED(hr) ? state : 0;
    if (FAILED(hr)) {
        StreamPrintLine(text, "GetSearchCriteria failed: %s", OlkFuseErrorText(hr).c_str());
        return true;
    }
    char names[kSearchStateTextSize];
    StreamPrintLine(text, "%-22s: %08X (%s)", "SearchState", static_cast<unsigned>(state),
                    SearchStateText(state, names));
    if (containers == nullptr) {
        StreamPrintLine(text, "%-22s: empty", "ContainerList");
    } else {
        StreamPrintLine(text, "%-22s:", "ContainerList");
        // A list without an array counts as empty, and below an identifier without bytes gets size
        // 0, so neither null pointer is followed.
        const ULONG count = containers->lpbin != nullptr ? containers->cValues : 0;
        for (ULONG i = 0; i < count; ++i) {
            // Written in pieces: an identifier of any length, then the folder's drive name.
            const SBinary& id = containers->lpbin[i];
            const ULONG size = id.lpb != nullptr ? id.cb : 0;
            StreamPrintf(text, "   ");
            for (ULONG b = 0; b < size; ++b) {
                StreamPrintf(text, " %02X", static_cast<unsigned>(id.lpb[b]));
            }
            MapiFolderPtr opened;
            // An identifier that is empty or cannot be opened still gets its line; the name is
            // then made without a folder object, from the identifier alone.
            const bool open = size > 0 && SUCCEEDED(opened.OpenFromFolder(
                                              object, size, reinterpret_cast<LPENTRYID>(id.lpb), 0));
            char name[kOlkFuseNameBuffer];
            OlkFuseFolderDirName(size, id.lpb, open ? opened.Get() : nullptr, name, sizeof name);
            StreamPrintLine(text, ": %s", name);
            (void)opened.Reset();
        }
    }
    if (restriction == nullptr) {
        StreamPrintLine(text, "%-22s: empty", "Restriction");
    } else {
        StreamPrintLine(text, "%-22s:", "Restriction");
        OlkFusePropertyTextContext texts(engine->Context());
        WriteRestrictionText(text, restriction, &texts);
    }
    // Both come from GetSearchCriteria and belong to this method. Either may be null here, which
    // MAPIFreeBuffer accepts.
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(containers);
    return true;
}

OlkFuseSearchFolderRestriction::~OlkFuseSearchFolderRestriction() {
    MAPIFreeBuffer(restriction_);
}

// Prints the restriction decoded when the file entry was created, without asking the folder again.
// The engine supplies the context that the property texts need, so without it nothing is written.
bool OlkFuseSearchFolderRestriction::Produce(Stream& text) {
    auto* engine = sorvan::CastTo<OlkFuseEngine>(GetEngine());
    if (engine == nullptr) {
        return false;
    }
    StreamPrintLine(text, "PR_SEARCH_FOLDER_RESTRICTION:");
    OlkFusePropertyTextContext texts(engine->Context());
    WriteRestrictionText(text, restriction_, &texts);
    return true;
}

}  // namespace sorvan
