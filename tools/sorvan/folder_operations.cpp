#include "tools/sorvan/folder_operations.h"

#include <memory>

#include "mapi/msgstore/ms_store.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

using HeldFolder = Holder<IMAPIFolder>;

HRESULT OpenFolder(CMsgStore* store, StoreEntryId id, HeldFolder* folder) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT result = store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id),
                                            &IID_IMAPIFolder, MAPI_MODIFY, &type, &object);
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
    explicit OneEntry(const StoreEntryId& id) : entry(id) {
        bin.cb = kStoreEntryIdSize;
        bin.lpb = reinterpret_cast<LPBYTE>(&entry);
        list.cValues = 1;
        list.lpbin = &bin;
    }
    StoreEntryId entry;
    SBinary bin{};
    ENTRYLIST list{};
};

}  // namespace

HRESULT MoveMessage(CMsgStore* store, const StoreEntryId& source, const StoreEntryId& message,
                    const StoreEntryId& destination) {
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

HRESULT DeleteMessage(CMsgStore* store, const StoreEntryId& folder, const StoreEntryId& message) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, folder, &opened);
    if (FAILED(result)) {
        return result;
    }
    OneEntry one(message);
    return opened->DeleteMessages(&one.list, 0, nullptr, 0);
}

HRESULT CreateFolderBelow(CMsgStore* store, const StoreEntryId& parent, const std::string& name) {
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

HRESULT MoveFolderInto(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& folder,
                       const StoreEntryId& destination) {
    HeldFolder from;
    HeldFolder to;
    HRESULT result = OpenFolder(store, parent, &from);
    if (SUCCEEDED(result)) {
        result = OpenFolder(store, destination, &to);
    }
    if (FAILED(result)) {
        return result;
    }
    StoreEntryId moved = folder;
    return from->CopyFolder(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&moved), nullptr, to.get(),
                            nullptr, 0, nullptr, FOLDER_MOVE);
}

HRESULT DeleteFolderBelow(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& folder,
                          bool withMessages) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, parent, &opened);
    if (FAILED(result)) {
        return result;
    }
    StoreEntryId target = folder;
    return opened->DeleteFolder(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&target), 0, nullptr,
                                withMessages ? DEL_MESSAGES : 0);
}

HRESULT EmptyFolderAt(CMsgStore* store, const StoreEntryId& folder) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, folder, &opened);
    if (FAILED(result)) {
        return result;
    }
    return opened->EmptyFolder(0, nullptr, 0);
}

}  // namespace sorvan::cli
