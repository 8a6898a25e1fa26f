/*
 * Keeps the contact folders that Outlook shows as address books in step with the server's list, in
 * either direction. A folder is known to the server as a pair of owner and folder number, and to
 * Outlook by an entry ID in hex text. ApplyServerList fetches the server's pairs and, if they
 * differ from Outlook's, hides the present folders and shows the listed ones; SendOutlookList
 * collects Outlook's pairs and sends them. Both walk the address lists through
 * ForEachContactFolder. ABSyncJob is the timed part: it runs a request and sets its next due time
 * by the outcome.
 */
#include "mapi/addin/address_book_sync.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/text_checks.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/common_text.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// Byte positions inside a 36-byte store entry ID: the owner takes bytes 24 to 27 and the folder
// number bytes 28 to 31. Reading and patching an ID both rely on them.
constexpr std::size_t kOwnerOffset = 24;
constexpr std::size_t kFolderOffset = 28;

// Copied rather than cast, because the position in the buffer need not be aligned for a ULONG.
ULONG ReadUlong(const BYTE* bytes) {
    ULONG value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

// Order does not matter: {(1,2), (3,4)} equals {(3,4), (1,2)}. Two empty lists are equal.
bool SameFolderPairs(const FolderPairs& first, const FolderPairs& second) {
    if (first.size() != second.size()) {
        return false;
    }
    auto contains = [](const FolderPairs& list, const std::pair<ULONG, ULONG>& pair) {
        return std::find(list.begin(), list.end(), pair) != list.end();
    };
    // Both ways: a list with a pair twice is not the same as one with two different pairs.
    return std::all_of(first.begin(), first.end(), [&](const auto& pair) { return contains(second, pair); }) &&
           std::all_of(second.begin(), second.end(), [&](const auto& pair) { return contains(first, pair); });
}

// Takes over the caller's reference to the application, which the destructor releases, but adds
// its own reference to the store. Either may be null.
AddressBookSync::AddressBookSync(outlook::_Application* application, CMsgStoreWrapper* store)
    : application_(application), store_(store) {
    if (store_ != nullptr) {
        store_->AddRef();
    }
}

AddressBookSync::~AddressBookSync() {
    if (application_ != nullptr) {
        application_->Release();
    }
    if (store_ != nullptr) {
        store_->Release();
    }
}

// The returned pointer is borrowed: holder keeps the server store behind it alive, so the caller
// must keep holder for as long as it uses the back end. On failure holder is emptied and null
// returned.
CBackEnd* AddressBookSync::BackEnd(ComHeld<IMsgStore>* holder) {
    CMsgStore* server = ConnectedServerStore(store_, holder);
    if (server == nullptr || server->BackEnd() == nullptr) {
        holder->Reset();
        return nullptr;
    }
    return server->BackEnd();
}

// Returns 0 when the lists already agree or every listed folder was shown, and -1 when something
// needed is missing or a folder could not be shown.
int AddressBookSync::ApplyServerList() {
    if (!HasApplicationAndStore()) {
        return -1;
    }
    ComHeld<IMsgStore> held;
    CBackEnd* backEnd = BackEnd(&held);
    if (backEnd == nullptr) {
        return -1;
    }
    FolderPairs server;
    if (FAILED(backEnd->GetABContainers(&server))) {
        return -1;
    }
    // An empty server list changes nothing; going on would hide every address book and show none.
    if (server.empty() || !ListsDiffer(server)) {
        return 0;
    }
    // Hiding must come first, as it would undo the showing below. With all set, the two zeros are
    // not looked at.
    HideAddressLists(0, 0, true);
    bool allShown = true;
    for (const auto& [owner, number] : server) {
        // One folder that fails does not stop the rest, but it makes the result -1.
        if (!ShowFolderInAddressBook(owner, number)) {
            LogWarning("AddressBookSync: folder %u/%u cannot be shown as an address book", owner, number);
            allShown = false;
        }
    }
    return allShown ? 0 : -1;
}

int AddressBookSync::SendOutlookList() {
    if (!HasApplicationAndStore()) {
        return -1;
    }
    ComHeld<IMsgStore> held;
    CBackEnd* backEnd = BackEnd(&held);
    if (backEnd == nullptr) {
        return -1;
    }
    FolderPairs pairs;
    // Stops before sending, so that a list that could not be read does not reach the server as an
    // empty one.
    if (!CollectOutlookAddressLists(&pairs)) {
        return -1;
    }
    return SUCCEEDED(backEnd->SetABContainers(pairs)) ? 0 : -1;
}

// Returns false when the lists cannot be read or an entry failed; anyFolder tells whether at least
// one contacts folder was reached. The folder is released after each call, so a callback that
// keeps it needs its own reference. A _com_error thrown by the callback is caught here and costs
// only that entry.
bool AddressBookSync::ForEachContactFolder(const std::function<void(outlook::MAPIFolder*)>& each, bool* anyFolder) {
    *anyFolder = false;
    ComHeld<outlook::_NameSpace> session;
    ComHeld<outlook::AddressLists> lists;
    LONG count = 0;
    try {
        CheckCom(application_->get_Session(session.Out()), outlook::IID__Application);
        if (!session) {
            return false;
        }
        CheckCom(session->get_AddressLists(lists.Out()), outlook::IID__NameSpace);
        if (!lists) {
            return false;
        }
        CheckCom(lists->get_Count(&count), outlook::IID_AddressLists);
    } catch (const _com_error& error) {
        LogWarning("AddressBookSync: the address lists cannot be read (0x%08X)", static_cast<unsigned>(error.Error()));
        return false;
    }
    bool clean = true;
    // Outlook collections count from 1, so the last index is count itself.
    for (LONG index = 1; index <= count; ++index) {
        try {
            VARIANT item;
            VariantInit(&item);
            item.vt = VT_UI4;
            item.ulVal = static_cast<ULONG>(index);
            ComHeld<outlook::AddressList> list;
            CheckCom(lists->Item(item, list.Out()), outlook::IID_AddressLists);
            ComHeld<outlook::MAPIFolder> folder;
            // An address list without a contacts folder is skipped and does not count as a
            // failure.
            if (list) {
                CheckCom(list->GetContactsFolder(folder.Out()), outlook::IID_AddressList);
            }
            if (folder) {
                *anyFolder = true;
                each(folder.Get());
            }
        } catch (const _com_error& error) {
            LogWarning("AddressBookSync: address list %d passed over (0x%08X)", static_cast<int>(index),
                       static_cast<unsigned>(error.Error()));
            clean = false;
        }
    }
    return clean;
}

bool AddressBookSync::CollectOutlookAddressLists(FolderPairs* pairs) {
    pairs->clear();
    bool anyFolder = false;
    const bool clean = ForEachContactFolder(
        [&](outlook::MAPIFolder* folder) {
            ULONG owner = 0;
            ULONG number = 0;
            if (GetFolderServerIds(folder, &owner, &number)) {
                pairs->emplace_back(owner, number);
            }
        },
        &anyFolder);
    // A partial list is accepted: if one entry fails and another yields a folder, the result is
    // true. It is also true with no pairs when nothing failed. Only a failure with no folder
    // reached gives false.
    return clean || anyFolder;
}

bool AddressBookSync::ListsDiffer(const FolderPairs& server) {
    FolderPairs outlookList;
    // Lists that cannot be read count as equal, so ApplyServerList hides nothing on the strength
    // of an unknown state.
    if (!CollectOutlookAddressLists(&outlookList)) {
        return false;
    }
    return !SameFolderPairs(outlookList, server);
}

// Sets owner and number only when it returns true. A failed COM call throws through CheckCom, so
// it must be called where _com_error is caught, as in the callbacks of ForEachContactFolder.
bool AddressBookSync::GetFolderServerIds(outlook::MAPIFolder* folder, ULONG* owner, ULONG* number) {
    com::BStr entryId;
    com::BStr storeId;
    CheckCom(folder->get_EntryID(entryId.Out()), outlook::IID_MAPIFolder);
    CheckCom(folder->get_StoreID(storeId.Out()), outlook::IID_MAPIFolder);
    const std::u16string text = entryId.Text();
    if (text.size() < kEntryIdTextMin || text.size() > kEntryIdTextMax) {
        return false;
    }
    std::vector<BYTE> bytes;
    // An odd 73rd character is the terminator some hosts count: the 36 bytes are in the first 72.
    const std::u16string even = text.size() % 2 != 0 ? text.substr(0, text.size() - 1) : text;
    if (!HexTextToBytes(even, kEntryIdBytesMax, &bytes)) {
        return false;
    }
    // A server entry ID carries both numbers itself, so no store has to be opened.
    if (bytes.size() == kStoreEntryIdSize) {
        *owner = ReadUlong(bytes.data() + kOwnerOffset);
        *number = ReadUlong(bytes.data() + kFolderOffset);
        return true;
    }
    // Another form (the offline store's): opened from the wrapper store, its entry ID read.
    ULONG type = 0;
    IUnknown* opened = nullptr;
    if (FAILED(store_->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()), nullptr,
                                 0, &type, &opened)) ||
        opened == nullptr) {
        return false;
    }
    // From here the object is released on each way out.
    ComHeld<IUnknown> openedHeld(opened);
    IMAPIProp* prop = nullptr;
    if (FAILED(opened->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&prop))) || prop == nullptr) {
        return false;
    }
    ComHeld<IMAPIProp> propHeld(prop);
    SizedSPropTagArray<1> tags{1, {PR_ENTRYID}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    bool found = false;
    // GetProps can succeed and still return an error value in place of the property, so the tag is
    // checked before the binary is read. The size check keeps both reads inside the buffer.
    if (SUCCEEDED(prop->GetProps(tags.AsTagArray(), 0, &count, &values)) && count == 1 &&
        values[0].ulPropTag == PR_ENTRYID && values[0].Value.bin.cb == kStoreEntryIdSize) {
        *owner = ReadUlong(values[0].Value.bin.lpb + kOwnerOffset);
        *number = ReadUlong(values[0].Value.bin.lpb + kFolderOffset);
        found = true;
    }
    // Freed only after the numbers are copied out, since they are read from this memory. A null
    // pointer is accepted.
    MAPIFreeBuffer(values);
    return found;
}

// With all set, hides each contacts folder whose server numbers can be read; otherwise only the
// one matching owner and number. Folders without such numbers keep their state.
void AddressBookSync::HideAddressLists(ULONG owner, ULONG number, bool all) {
    bool anyFolder = false;
    (void)ForEachContactFolder(
        [&](outlook::MAPIFolder* folder) {
            ULONG folderOwner = 0;
            ULONG folderNumber = 0;
            if (GetFolderServerIds(folder, &folderOwner, &folderNumber) &&
                (all || (folderOwner == owner && folderNumber == number))) {
                CheckCom(folder->put_ShowAsOutlookAB(VARIANT_FALSE), outlook::IID_MAPIFolder);
            }
        },
        &anyFolder);
}

bool AddressBookSync::ShowFolderInAddressBook(ULONG owner, ULONG number) {
    // Takes over the reference that GetOutlookFolder returns.
    ComHeld<outlook::MAPIFolder> folder(GetOutlookFolder(owner, number));
    if (!folder) {
        return false;
    }
    try {
        CheckCom(folder->put_ShowAsOutlookAB(VARIANT_TRUE), outlook::IID_MAPIFolder);
    } catch (const _com_error& error) {
        LogWarning("AddressBookSync: ShowAsOutlookAB failed (0x%08X)", static_cast<unsigned>(error.Error()));
        return false;
    }
    return true;
}

// Returns a folder with a reference for the caller, or null. It first builds the wanted entry ID
// from the default contacts folder's, and if Outlook does not find that, has the ID translated by
// the store.
outlook::MAPIFolder* AddressBookSync::GetOutlookFolder(ULONG owner, ULONG number) {
    try {
        ComHeld<outlook::_NameSpace> session;
        com::BStr mapi(u"MAPI");
        CheckCom(application_->GetNamespace(mapi.Get(), session.Out()), outlook::IID__Application);
        if (!session) {
            return nullptr;
        }
        ComHeld<outlook::MAPIFolder> contacts;
        CheckCom(session->GetDefaultFolder(outlook::olFolderContacts, contacts.Out()), outlook::IID__NameSpace);
        if (!contacts) {
            return nullptr;
        }
        com::BStr templateText;
        CheckCom(contacts->get_EntryID(templateText.Out()), outlook::IID_MAPIFolder);
        std::u16string text = templateText.Text();
        // Two hex characters make a byte, so this keeps the first 36 bytes of a longer ID.
        if (text.size() > kStoreEntryIdSize * 2) {
            text.resize(kStoreEntryIdSize * 2);
        }
        std::vector<BYTE> bytes;
        if (!HexTextToBytes(text, kStoreEntryIdSize, &bytes)) {
            return nullptr;
        }
        bytes.resize(kStoreEntryIdSize, 0);  // a shorter template: the lookup below then fails
        // Only these eight bytes change. For owner 5 and number 7, bytes 24 to 27 hold 5 and 28 to
        // 31 hold 7, while the rest stays as in the default contacts folder's ID.
        std::memcpy(bytes.data() + kOwnerOffset, &owner, sizeof owner);
        std::memcpy(bytes.data() + kFolderOffset, &number, sizeof number);
        com::BStr wanted(BytesToHexW(bytes.data(), bytes.size()));
        ComHeld<outlook::MAPIFolder> folder;
        // Not passed to CheckCom: a folder not found here is expected and leads to the second way
        // below.
        const HRESULT hr = session->GetFolderFromID(wanted.Get(), com::MissingArgument(), folder.Out());
        if (SUCCEEDED(hr) && folder) {
            outlook::MAPIFolder* result = folder.Get();
            // The holder releases its own reference on return, so the caller needs another.
            result->AddRef();
            return result;
        }
    } catch (const _com_error&) {
    }
    // Also reached after a COM error above, which is why the catch block is empty.
    return OpenFolderByServerId(owner, number);
}

// Has the store turn the server's entry ID into the offline one, then asks Outlook for that. It
// needs a connected server store and a profile context.
outlook::MAPIFolder* AddressBookSync::OpenFolderByServerId(ULONG owner, ULONG number) {
    ComHeld<IMsgStore> held;
    CBackEnd* backEnd = BackEnd(&held);
    if (backEnd == nullptr || store_->Context() == nullptr) {
        return nullptr;
    }
    BYTE serverId[kStoreEntryIdSize];
    MakeFolderEntryId(owner, number, serverId);
    ULONG size = 0;
    BYTE* offline = nullptr;
    if (FAILED(store_->Context()->ServerToOfflineEntryId(kStoreEntryIdSize, serverId, &size, &offline, nullptr)) ||
        offline == nullptr) {
        return nullptr;
    }
    com::BStr text(BytesToHexW(offline, size));
    // The hex text is already a copy, so the buffer can go before Outlook is called.
    MAPIFreeBuffer(offline);
    try {
        ComHeld<outlook::_NameSpace> session;
        com::BStr mapi(u"MAPI");
        CheckCom(application_->GetNamespace(mapi.Get(), session.Out()), outlook::IID__Application);
        if (!session) {
            return nullptr;
        }
        outlook::MAPIFolder* folder = nullptr;
        CheckCom(session->GetFolderFromID(text.Get(), com::MissingArgument(), &folder), outlook::IID__NameSpace);
        // The raw pointer carries its reference to the caller.
        return folder;
    } catch (const _com_error&) {
        return nullptr;
    }
}

ABSyncJob::ABSyncJob(std::function<bool()> request, std::function<std::int64_t()> now)
    : request_(std::move(request)), now_(std::move(now)) {}

// Both functions must be set, as they are called unchecked. The clock is read after the request
// returns, so the wait counts from its end and not from its start.
void ABSyncJob::Run() {
    const bool delivered = request_();
    if (!delivered) {
        LogDebug("Add-in: the address-list request was not delivered; asked again in %d s", kRefusedSeconds);
    }
    SetDueTime(now_() + (delivered ? kDeliveredSeconds : kRefusedSeconds));
}

}  // namespace sorvan
