#include "tools/sorvan/folder_operations.h"

#include <memory>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

using HeldFolder = Holder<IMAPIFolder>;

HRESULT OpenFolder(IMsgStore* store, const EntryIdBytes& id, HeldFolder* folder) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT result = OpenById(store, id, &IID_IMAPIFolder, MAPI_MODIFY, &type, &object);
    if (FAILED(result)) {
        return result;
    }
    if (type != MAPI_FOLDER) {
        object->Release();
        return MAPI_E_INVALID_ENTRYID;
    }
    folder->reset(static_cast<IMAPIFolder*>(object));
    return S_OK;
}

// A one-entry list over `entry`.
struct OneEntry {
    explicit OneEntry(const EntryIdBytes& id) : entry(id) {
        bin.cb = static_cast<ULONG>(entry.size());
        bin.lpb = entry.data();
        list.cValues = 1;
        list.lpbin = &bin;
    }
    EntryIdBytes entry;
    SBinary bin{};
    ENTRYLIST list{};
};

}  // namespace

HRESULT MoveMessage(IMsgStore* store, const EntryIdBytes& source, const EntryIdBytes& message,
                    const EntryIdBytes& destination) {
    HeldFolder from;
    HeldFolder to;
    HRESULT result = OpenFolder(store, source, &from);
    if (SUCCEEDED(result)) {
        result = OpenFolder(store, destination, &to);
    }
    if (FAILED(result)) {
        return result;
    }
    OneEntry one(message);
    return from->CopyMessages(&one.list, nullptr, to.get(), 0, nullptr, MESSAGE_MOVE);
}

HRESULT DeleteMessage(IMsgStore* store, const EntryIdBytes& folder, const EntryIdBytes& message) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, folder, &opened);
    if (FAILED(result)) {
        return result;
    }
    OneEntry one(message);
    return opened->DeleteMessages(&one.list, 0, nullptr, 0);
}

HRESULT CreateFolderBelow(IMsgStore* store, const EntryIdBytes& parent, const std::string& name) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, parent, &opened);
    if (FAILED(result)) {
        return result;
    }
    std::u16string wide = win32::Utf8ToUtf16(name);
    IMAPIFolder* created = nullptr;
    const HRESULT made = opened->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(wide.data()), nullptr,
                                              nullptr, MAPI_UNICODE, &created);
    if (created != nullptr) {
        created->Release();
    }
    return made;
}

HRESULT MoveFolderInto(IMsgStore* store, const EntryIdBytes& parent, const EntryIdBytes& folder,
                       const EntryIdBytes& destination) {
    HeldFolder from;
    HeldFolder to;
    HRESULT result = OpenFolder(store, parent, &from);
    if (SUCCEEDED(result)) {
        result = OpenFolder(store, destination, &to);
    }
    if (FAILED(result)) {
        return result;
    }
    EntryIdBytes moved = folder;
    return from->CopyFolder(static_cast<ULONG>(moved.size()), reinterpret_cast<LPENTRYID>(moved.data()),
                            nullptr, to.get(), nullptr, 0, nullptr, FOLDER_MOVE);
}

HRESULT DeleteFolderBelow(IMsgStore* store, const EntryIdBytes& parent, const EntryIdBytes& folder,
                          bool withMessages) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, parent, &opened);
    if (FAILED(result)) {
        return result;
    }
    EntryIdBytes target = folder;
    return opened->DeleteFolder(static_cast<ULONG>(target.size()), reinterpret_cast<LPENTRYID>(target.data()),
                                0, nullptr, withMessages ? DEL_MESSAGES : 0);
}

HRESULT RenameFolderAt(IMsgStore* store, const EntryIdBytes& folder, const std::string& name) {
    HeldFolder opened;
    HRESULT result = OpenFolder(store, folder, &opened);
    if (FAILED(result)) {
        return result;
    }
    std::u16string wide = win32::Utf8ToUtf16(name);
    SPropValue value{};
    value.ulPropTag = PR_DISPLAY_NAME_W;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
    LPSPropProblemArray problems = nullptr;
    result = opened->SetProps(1, &value, &problems);
    if (problems != nullptr) {
        result = SUCCEEDED(result) ? MAPI_E_CALL_FAILED : result;
        MAPIFreeBuffer(problems);
    }
    return FAILED(result) ? result : opened->SaveChanges(0);
}

HRESULT EmptyFolderAt(IMsgStore* store, const EntryIdBytes& folder) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, folder, &opened);
    if (FAILED(result)) {
        return result;
    }
    return opened->EmptyFolder(0, nullptr, 0);
}

}  // namespace sorvan::cli
