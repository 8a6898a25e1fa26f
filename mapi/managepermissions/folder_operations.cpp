#include "mapi/managepermissions/folder_operations.h"

#include <cstring>

#include "lib/base/core/log_hook.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The provider's wrapped store entry ID, by which the host finds the provider's store.
constexpr char16_t kStoreEntryIdTemplate[] =
    u"0000000038A1BB1005E5101AA1BB08002B2A56C200005441524E49442E444C4C00000000000000001653D58E4CD14B68AE4AB6"
    u"3428D831EB02010000000000000000000000000000";

// The folder's EntryID decoded: empty when it is missing, out of 8-129 characters or not
// hexadecimal.
std::vector<unsigned char> FolderEntryIdBytes(outlook::MAPIFolder* folder) {
    std::vector<unsigned char> bytes;
    if (folder == nullptr) {
        return bytes;
    }
    BSTR text = nullptr;
    if (FAILED(folder->get_EntryID(&text)) || text == nullptr) {
        SysFreeString(text);
        return bytes;
    }
    const std::u16string hex(text, SysStringLen(text));
    SysFreeString(text);
    if (hex.size() < kEntryIdTextMin || hex.size() > kEntryIdTextMax ||
        !HexTextToBytes(hex, kEntryIdBytesMax, &bytes)) {
        bytes.clear();
    }
    return bytes;
}

// The provider's own folder behind an EntryID of the wrapper's store (null when the store does
// not open it or the folder is not the provider's), with a reference.
IMAPIProp* OpenProviderFolder(IMsgStore* store, std::vector<unsigned char>& entryId) {
    if (store == nullptr) {
        return nullptr;
    }
    MapiFolderPtr folder;
    if (FAILED(folder.OpenFromStore(store, static_cast<ULONG>(entryId.size()),
                                    reinterpret_cast<LPENTRYID>(entryId.data()), 0)) ||
        folder.Get() == nullptr) {
        return nullptr;
    }
    IMAPIProp* own = nullptr;
    if (FAILED(folder.Get()->QueryInterface(IID_SORVAN_IMAPIFolder, reinterpret_cast<void**>(&own)))) {
        return nullptr;
    }
    return own;
}

// One property of the provider's folder, or false.
bool ReadOne(IMAPIProp* object, ULONG tag, LPSPropValue* value) {
    SizedSPropTagArray<1> tags{1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT hr = object->GetProps(tags.AsTagArray(), 0, &count, &values);
    if (hr != S_OK || count != 1 || values == nullptr || values[0].ulPropTag != tag) {
        MAPIFreeBuffer(values);
        return false;
    }
    *value = values;
    return true;
}

// A binary property's bytes, empty when it cannot be read.
std::vector<unsigned char> ReadBinary(IMAPIProp* object, ULONG tag) {
    std::vector<unsigned char> bytes;
    LPSPropValue value = nullptr;
    if (ReadOne(object, tag, &value)) {
        if (value->Value.bin.lpb != nullptr) {
            bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        }
        MAPIFreeBuffer(value);
    }
    return bytes;
}

// The server entry ID of a folder of the local store as the wrapper's folder objects tell it: the
// profile's map of local to server entry IDs, else the local folder's PR_REMOTE_OBJECT_ENTRYID
// (a folder the synchroniser made keeps its server counterpart there). Empty for a folder made
// offline and never synchronised, a store that is not the provider's wrapper or one without a
// local store.
std::vector<unsigned char> LocalFolderServerId(IMsgStore* store, std::vector<unsigned char>& entryId) {
    std::vector<unsigned char> server;
    CMsgStoreWrapper* wrapper = store != nullptr ? CMsgStoreWrapper::WrapperOfStore(store) : nullptr;
    if (wrapper == nullptr) {
        return server;
    }
    ProfileContext* context = wrapper->Context();
    if (context != nullptr && wrapper->OfflineStore() != nullptr) {
        ULONG size = 0;
        BYTE* mapped = nullptr;
        if (SUCCEEDED(context->OfflineToServerEntryId(static_cast<ULONG>(entryId.size()), entryId.data(),
                                                      &size, &mapped, nullptr)) &&
            mapped != nullptr) {
            server.assign(mapped, mapped + size);
        }
        MAPIFreeBuffer(mapped);
        if (server.empty()) {
            MapiFolderPtr folder;
            if (SUCCEEDED(folder.OpenFromStore(store, static_cast<ULONG>(entryId.size()),
                                               reinterpret_cast<LPENTRYID>(entryId.data()), 0)) &&
                folder.Get() != nullptr) {
                server = ReadBinary(folder.Get(), PR_REMOTE_OBJECT_ENTRYID);
            }
        }
    }
    wrapper->Release();
    return server;
}

// The most folders a path climbs: parents leading round in a circle end the climb.
constexpr int kFolderPathDepthLimit = 64;

}  // namespace

CMsgStoreWrapper* FindStoreWrapper(outlook::_Application* application) {
    if (application == nullptr) {
        return nullptr;
    }
    try {
        ComHeld<outlook::_NameSpace> session;
        CheckCom(application->get_Session(session.Out()), outlook::IID__Application);
        if (!session) {
            return nullptr;
        }
        ComHeld<outlook::_Store> store;
        com::BStr templateId(kStoreEntryIdTemplate);
        if (FAILED(session->GetStoreFromID(templateId.Get(), store.Out())) || !store) {
            return nullptr;  // no store of this provider in the profile
        }
        ComHeld<IUnknown> object;
        CheckCom(store->get_MAPIOBJECT(object.Out()), outlook::IID__Store);
        if (!object) {
            return nullptr;
        }
        ComHeld<IMsgStore> msgStore;
        if (FAILED(object->QueryInterface(IID_IMsgStore, reinterpret_cast<void**>(msgStore.Out()))) ||
            !msgStore) {
            return nullptr;
        }
        // Any store may answer the tag: only the address of a live wrapper of ours is taken.
        bool answered = false;
        CMsgStoreWrapper* wrapper = CMsgStoreWrapper::WrapperOfStore(msgStore.Get(), &answered);
        if (answered && wrapper == nullptr) {
            LogWarning("Add-in: the store's wrapper value names no wrapper of this library");
        }
        return wrapper;
    } catch (const _com_error& error) {
        LogWarning("Add-in: the provider's store cannot be found (0x%08X)",
                   static_cast<unsigned>(error.Error()));
        return nullptr;
    }
}

CMsgStore* ConnectedServerStore(CMsgStoreWrapper* store, ComHeld<IMsgStore>* holder) {
    holder->Reset();
    if (store == nullptr || store->Context() == nullptr) {
        return nullptr;
    }
    *holder->Out() = store->Context()->GetRemoteBackEnd(store->SpoolerSide());
    auto* server = dynamic_cast<CMsgStore*>(holder->Get());
    if (server == nullptr) {
        holder->Reset();
    }
    return server;
}

int GetServerFolderIds(IMsgStore* store, outlook::MAPIFolder* folder, ULONG* ownerId, ULONG* folderId,
                       BYTE* entryId, ULONG* size) {
    if (ownerId == nullptr || folderId == nullptr) {
        return 1;
    }
    std::vector<unsigned char> bytes = FolderEntryIdBytes(folder);
    if (bytes.empty()) {
        return 1;
    }
    if (bytes.size() != kStoreEntryIdSize) {
        // Seen through the offline store: the provider's folder knows its server entry ID; a
        // folder the wrapper hands out as the local store made it is told by the profile.
        std::vector<unsigned char> server;
        if (IMAPIProp* own = OpenProviderFolder(store, bytes)) {
            server = ReadBinary(own, PR_ENTRYID);
            own->Release();
        } else {
            server = LocalFolderServerId(store, bytes);
        }
        if (server.size() != kStoreEntryIdSize) {
            return 1;
        }
        bytes = std::move(server);
    }
    StoreEntryId server;
    std::memcpy(&server, bytes.data(), kStoreEntryIdSize);
    *ownerId = server.owner;
    *folderId = server.objectNumber;
    if (entryId != nullptr && size != nullptr && *size >= kStoreEntryIdSize) {
        std::memcpy(entryId, bytes.data(), kStoreEntryIdSize);
        *size = kStoreEntryIdSize;
    }
    return 0;
}

IMAPIFolder* OpenHostFolder(IMsgStore* store, outlook::MAPIFolder* folder, ULONG flags) {
    std::vector<unsigned char> bytes = FolderEntryIdBytes(folder);
    if (store == nullptr || bytes.empty()) {
        return nullptr;
    }
    ULONG type = 0;
    LPUNKNOWN opened = nullptr;
    if (FAILED(store->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                                &IID_IMAPIFolder, flags, &type, &opened)) ||
        opened == nullptr) {
        return nullptr;
    }
    if (type != MAPI_FOLDER) {
        opened->Release();
        return nullptr;
    }
    return static_cast<IMAPIFolder*>(opened);
}

std::u16string GetProviderFolderName(IMsgStore* store, outlook::MAPIFolder* folder) {
    std::vector<unsigned char> bytes = FolderEntryIdBytes(folder);
    if (bytes.empty() || bytes.size() == kStoreEntryIdSize) {
        return {};
    }
    IMAPIProp* own = OpenProviderFolder(store, bytes);
    if (own == nullptr) {
        return {};
    }
    std::u16string name;
    LPSPropValue value = nullptr;
    if (ReadOne(own, PR_ENTRYID, &value)) {
        MAPIFreeBuffer(value);
        value = nullptr;
        if (ReadOne(own, PR_DISPLAY_NAME_W, &value) && value->Value.lpszW != nullptr) {
            name = value->Value.lpszW;
        }
        MAPIFreeBuffer(value);
    }
    own->Release();
    return name;
}

std::u16string GetProviderFolderPath(IMsgStore* store, outlook::MAPIFolder* folder) {
    std::vector<unsigned char> bytes = FolderEntryIdBytes(folder);
    if (store == nullptr || bytes.empty() || bytes.size() == kStoreEntryIdSize) {
        return {};
    }
    const std::vector<unsigned char> subtree = ReadBinary(store, PR_IPM_SUBTREE_ENTRYID);
    if (subtree.empty()) {
        return {};
    }
    std::vector<std::u16string> names;  // the folder's name first
    for (int depth = 0; depth < kFolderPathDepthLimit; ++depth) {
        if (bytes == subtree) {
            std::u16string path;
            for (auto name = names.rbegin(); name != names.rend(); ++name) {
                path += (path.empty() ? u"" : u"/") + *name;
            }
            return path;
        }
        MapiFolderPtr local;
        if (FAILED(local.OpenFromStore(store, static_cast<ULONG>(bytes.size()),
                                       reinterpret_cast<LPENTRYID>(bytes.data()), 0)) ||
            local.Get() == nullptr) {
            return {};
        }
        IMAPIProp* own = nullptr;
        if (FAILED(local.Get()->QueryInterface(IID_SORVAN_IMAPIFolder, reinterpret_cast<void**>(&own))) ||
            own == nullptr) {
            return {};  // not the provider's folder
        }
        LPSPropValue value = nullptr;
        const bool named = ReadOne(own, PR_DISPLAY_NAME_W, &value) && value->Value.lpszW != nullptr;
        if (named) {
            names.emplace_back(value->Value.lpszW);
        }
        MAPIFreeBuffer(value);
        own->Release();
        std::vector<unsigned char> parent = ReadBinary(local.Get(), PR_PARENT_ENTRYID);
        if (!named || parent.empty() || parent == bytes) {
            return {};  // a top that is not the subtree
        }
        bytes = std::move(parent);
    }
    LogWarning("Folder path: the parents of a folder lead round in a circle");
    return {};
}

HRESULT GetRibbonContextFolder(IUnknown* control, IUnknown** folder) {
    if (control == nullptr || folder == nullptr) {
        return E_INVALIDARG;
    }
    *folder = nullptr;
    outlook::IRibbonControl* ribbon = nullptr;
    if (SUCCEEDED(control->QueryInterface(outlook::IID_IRibbonControl, reinterpret_cast<void**>(&ribbon))) &&
        ribbon != nullptr) {
        IDispatch* context = nullptr;
        if (SUCCEEDED(ribbon->get_Context(&context)) && context != nullptr) {
            IUnknown* found = nullptr;
            if (SUCCEEDED(
                    context->QueryInterface(outlook::IID_MAPIFolder, reinterpret_cast<void**>(&found))) &&
                found != nullptr) {
                *folder = found;
            }
            context->Release();
        }
        ribbon->Release();
        if (*folder != nullptr) {
            return S_OK;
        }
    }
    IUnknown* found = nullptr;
    const HRESULT hr = control->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&found));
    if (FAILED(hr)) {
        return hr;
    }
    if (found == nullptr) {
        return E_NOINTERFACE;
    }
    *folder = found;
    return S_OK;
}

std::size_t CopyNarrowAtCharacter(const std::u16string& text, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    // A byte cut would end the copy inside a multi-byte character, and the server would then see a
    // broken name: the text is converted one whole character (surrogate pair) at a time.
    auto IsHigh = [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    auto IsLow = [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    std::size_t written = 0;
    char piece[16];
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t units = (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) ? 2 : 1;
        const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, reinterpret_cast<LPCWSTR>(text.data() + i),
                                              static_cast<int>(units), piece, sizeof piece, nullptr, nullptr);
        if (bytes <= 0) {
            break;
        }
        if (written + static_cast<std::size_t>(bytes) > size - 1) {
            LogWarning("Add-in: the picked text is cut at %zu of its %zu characters to fit %zu bytes", i,
                       text.size(), size);
            break;
        }
        std::memcpy(buffer + written, piece, static_cast<std::size_t>(bytes));
        written += static_cast<std::size_t>(bytes);
        i += units;
    }
    buffer[written] = '\0';
    return written;
}

}  // namespace sorvan
