#include "tools/sorvan/address_book_view.h"

#include <strings.h>

#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/win32/loader.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

using StoreABLogon = HRESULT(IMsgStore*, IABLogon**, LPMAPITABLE*);

// The provider library's address book logon of `store` and the root's folder list.
HRESULT OpenBook(IMsgStore* store, IABLogon** logon, LPMAPITABLE* folders) {
    mapi::host::MapiHost* host = mapi::host::MapiHost::Current();
    HMODULE module = nullptr;
    std::string error;
    if (host == nullptr || FAILED(host->LoadProviderLibrary("libtarnid.so", &module, &error))) {
        return MAPI_E_NOT_FOUND;
    }
    auto* open = win32::ProcAs<StoreABLogon>(host->EntryPoint(module, "SorvanStoreABLogon"));
    return open == nullptr ? MAPI_E_NOT_FOUND : open(store, logon, folders);
}

std::string Text(const SPropValue* value) {
    return value != nullptr && PROP_TYPE(value->ulPropTag) == PT_UNICODE && value->Value.lpszW != nullptr
               ? win32::Utf16ToUtf8(value->Value.lpszW)
               : std::string();
}

HRESULT AllRows(LPMAPITABLE table, LPSRowSet* rows) {
    return HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, rows);
}

// The container of an identifier's contents table (MAPI_UNICODE).
HRESULT Contents(IABLogon* logon, const std::vector<BYTE>& id, LPMAPITABLE* table) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    std::vector<BYTE> copy = id;
    HRESULT hr = logon->OpenEntry(static_cast<ULONG>(copy.size()), reinterpret_cast<LPENTRYID>(copy.data()),
                                  &IID_IABContainer, 0, &type, &object);
    if (FAILED(hr)) {
        return hr;
    }
    hr = static_cast<IABContainer*>(object)->GetContentsTable(MAPI_UNICODE, table);
    object->Release();
    return hr;
}

HRESULT Read(IMsgStore* store, IABLogon** logon, AddressBookView* view) {
    LPMAPITABLE folders = nullptr;
    HRESULT hr = OpenBook(store, logon, &folders);
    if (FAILED(hr)) {
        return hr;
    }
    ULONG type = 0;
    LPUNKNOWN root = nullptr;
    if (SUCCEEDED((*logon)->OpenEntry(0, nullptr, &IID_IABContainer, 0, &type, &root))) {
        LPSPropValue name = nullptr;
        if (SUCCEEDED(HrGetOneProp(static_cast<IABContainer*>(root), PR_DISPLAY_NAME_W, &name))) {
            view->name = Text(name);
        }
        MAPIFreeBuffer(name);
        root->Release();
    }
    LPSRowSet rows = nullptr;
    hr = AllRows(folders, &rows);
    folders->Release();
    for (ULONG r = 0; SUCCEEDED(hr) && r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        ABContainerRow container;
        container.name = Text(PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W));
        if (const SPropValue* id = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID)) {
            container.entryId.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        }
        view->containers.push_back(std::move(container));
    }
    FreeProws(rows);
    return hr;
}

}  // namespace

HRESULT ReadAddressBook(IMsgStore* store, AddressBookView* view) {
    IABLogon* logon = nullptr;
    HRESULT hr = Read(store, &logon, view);
    for (ABContainerRow& container : view->containers) {
        LPMAPITABLE table = nullptr;
        if (SUCCEEDED(hr) && SUCCEEDED(Contents(logon, container.entryId, &table))) {
            static_cast<void>(table->GetRowCount(0, &container.entries));
            table->Release();
        }
    }
    if (logon != nullptr) {
        logon->Release();
    }
    return hr;
}

HRESULT ReadAddressBookEntries(IMsgStore* store, const std::string& name, std::vector<ABEntryRow>* entries) {
    IABLogon* logon = nullptr;
    AddressBookView view;
    HRESULT hr = Read(store, &logon, &view);
    const ABContainerRow* found = nullptr;
    for (const ABContainerRow& container : view.containers) {
        if (found == nullptr && strcasecmp(container.name.c_str(), name.c_str()) == 0) {
            found = &container;
        }
    }
    if (SUCCEEDED(hr) && found == nullptr) {
        hr = MAPI_E_NOT_FOUND;
    }
    LPMAPITABLE table = nullptr;
    if (SUCCEEDED(hr)) {
        hr = Contents(logon, found->entryId, &table);
    }
    LPSRowSet rows = nullptr;
    if (SUCCEEDED(hr)) {
        hr = AllRows(table, &rows);
        table->Release();
    }
    for (ULONG r = 0; SUCCEEDED(hr) && r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        ABEntryRow entry;
        entry.name = Text(PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W));
        entry.address = Text(PpropFindProp(row.lpProps, row.cValues, PR_EMAIL_ADDRESS_W));
        const SPropValue* type = PpropFindProp(row.lpProps, row.cValues, PR_OBJECT_TYPE);
        entry.list = type != nullptr && type->Value.l == static_cast<LONG>(MAPI_DISTLIST);
        entries->push_back(std::move(entry));
    }
    FreeProws(rows);
    if (logon != nullptr) {
        logon->Release();
    }
    return hr;
}

}  // namespace sorvan
