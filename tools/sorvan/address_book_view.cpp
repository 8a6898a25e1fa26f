/*
 * Reads the provider library's address book for a message store: its containers, their rows,
 * search and name resolution hits, and one entry in full. Every public call starts with Read,
 * which logs on through the library's entry point and lists the containers; their entry
 * identifiers then open the contents tables and objects that the other helpers query. The calls
 * share no state: each makes its own logon and releases it before returning, also when Read fails
 * after the logon was made. Values are copied out of MAPI memory into strings and vectors before
 * that memory is freed, so results outlive the logon. Failures come back as an HRESULT, and output
 * gathered before a failure can remain.
 */
#include "tools/sorvan/address_book_view.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "mapi/runtime/known_properties.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/display_table.h"
#include "platform/win32/loader.h"
#include "platform/win32/string_compare.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

using StoreABLogon = HRESULT(IMsgStore*, IABLogon**, LPMAPITABLE*);

// The provider library's address book logon of `store` and the root's folder list.
HRESULT OpenBook(IMsgStore* store, IABLogon** logon, LPMAPITABLE* folders) {
    // A missing current host, a library that does not load and a missing entry point all end in
    // MAPI_E_NOT_FOUND, so a caller cannot tell these cases from a name that was not found.
    mapi::host::MapiHost* host = mapi::host::MapiHost::Current();
    HMODULE module = nullptr;
    std::string error;
    if (host == nullptr || FAILED(host->LoadProviderLibrary("libtarnid.so", &module, &error))) {
        return MAPI_E_NOT_FOUND;
    }
    auto* open = win32::ProcAs<StoreABLogon>(host->EntryPoint(module, "SorvanStoreABLogon"));
    return open == nullptr ? MAPI_E_NOT_FOUND : open(store, logon, folders);
}

// Checks the type as well as the pointer, because a property MAPI could not deliver arrives with
// PT_ERROR in its tag and an error code in the union. Such a value, like a missing one, becomes an
// empty string.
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
    // OpenEntry takes a non-const LPENTRYID, so the identifier is copied rather than cast from the
    // caller's const vector.
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    std::vector<BYTE> copy = id;
    HRESULT hr = logon->OpenEntry(static_cast<ULONG>(copy.size()), reinterpret_cast<LPENTRYID>(copy.data()),
                                  &IID_IABContainer, 0, &type, &object);
    if (FAILED(hr)) {
        return hr;
    }
    hr = static_cast<IABContainer*>(object)->GetContentsTable(MAPI_UNICODE, table);
    // The table holds its own reference, so the container object can go at once, whether or not
    // the table was obtained.
    object->Release();
    return hr;
}

// Leaves the logon with the caller, even when a later step fails: *logon may be set although the
// result is a failure, so callers release it on every path. Containers are appended to the view,
// not replaced.
HRESULT Read(IMsgStore* store, IABLogon** logon, AddressBookView* view) {
    LPMAPITABLE folders = nullptr;
    HRESULT hr = OpenBook(store, logon, &folders);
    if (FAILED(hr)) {
        return hr;
    }
    ULONG type = 0;
    LPUNKNOWN root = nullptr;
    // A zero-length identifier opens the address book's root container. Its name is optional: if
    // the open or the property read fails, view->name is left alone and the result is unaffected.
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
    // The result is tested before rows is touched, since rows stays null when the query fails. The
    // same loop condition is used wherever rows are walked with a running result.
    for (ULONG r = 0; SUCCEEDED(hr) && r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        ABContainerRow container;
        container.name = Text(PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W));
        if (const SPropValue* id = PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID)) {
            // The bytes are copied because FreeProws below frees the row set that holds them.
            container.entryId.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        }
        view->containers.push_back(std::move(container));
    }
    FreeProws(rows);
    return hr;
}

// The low 16 bits of a property tag give its type: 001F is PT_UNICODE, so the search text goes
// into lpszW, and 0102 is PT_BINARY, the type Bytes insists on.
constexpr ULONG kAnrTag = 0x360C001F;  // PR_ANR_W
constexpr ULONG kDetailsTableTag = 0x3605000D;
constexpr ULONG kOriginalEntryIdTag = 0x01000102;

// Lets a function with several early returns give up its logon reference on each of them. The
// holder is declared before the holders of opened objects, so it is destroyed after them and the
// logon outlives what was opened through it.
struct LogonRelease {
    void operator()(IABLogon* logon) const {
        if (logon != nullptr) {
            logon->Release();
        }
    }
};
using LogonHolder = std::unique_ptr<IABLogon, LogonRelease>;

// Two upper-case digits a byte with no separator: the bytes 0x0A and 0xFF give "0AFF". The
// three-character buffer is two digits and the terminator.
std::string Hex(const BYTE* bytes, ULONG size) {
    std::string out;
    char pair[3];
    for (ULONG i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        out += pair;
    }
    return out;
}

std::vector<BYTE> Bytes(const SPropValue* value) {
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_BINARY || value->Value.bin.lpb == nullptr) {
        return {};
    }
    return std::vector<BYTE>(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
}

// Properties absent from the row give empty fields, and an absent object type counts as not a
// list.
ABCandidate CandidateOf(const std::string& container, const SRow& row) {
    ABCandidate found;
    found.container = container;
    found.name = Text(PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W));
    found.address = Text(PpropFindProp(row.lpProps, row.cValues, PR_EMAIL_ADDRESS_W));
    found.entryId = Bytes(PpropFindProp(row.lpProps, row.cValues, PR_ENTRYID));
    found.searchKey = Bytes(PpropFindProp(row.lpProps, row.cValues, PR_SEARCH_KEY));
    const SPropValue* type = PpropFindProp(row.lpProps, row.cValues, PR_OBJECT_TYPE);
    found.list = type != nullptr && type->Value.l == static_cast<LONG>(MAPI_DISTLIST);
    return found;
}

// The entries of one container matching `text` as the search box matches.
HRESULT SearchContainer(IABLogon* logon, const ABContainerRow& container, const std::u16string& text,
                        std::vector<ABCandidate>* found) {
    LPMAPITABLE table = nullptr;
    HRESULT hr = Contents(logon, container.entryId, &table);
    if (FAILED(hr)) {
        return hr;
    }
    // Ambiguous name resolution is asked for as a restriction: the provider matches the text by
    // its own rules, and RELOP_EQ on this tag does not mean an exact comparison. Both the
    // restriction and the value carry the tag. The const_cast only satisfies the structure's
    // non-const pointer; the text must stay alive until the query returns.
    SPropValue anr{};
    anr.ulPropTag = kAnrTag;
    anr.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_EQ;
    restriction.res.resProperty.ulPropTag = kAnrTag;
    restriction.res.resProperty.lpProp = &anr;
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table, nullptr, &restriction, nullptr, 0, &rows);
    table->Release();
    for (ULONG r = 0; SUCCEEDED(hr) && r < rows->cRows; ++r) {
        found->push_back(CandidateOf(container.name, rows->aRow[r]));
    }
    FreeProws(rows);
    return hr;
}

// ResolveNames of one container for `text`: MAPI_RESOLVED, MAPI_AMBIGUOUS or MAPI_UNRESOLVED, and
// the resolved entry's identifier.
HRESULT ResolveInContainer(IABLogon* logon, const ABContainerRow& container, const std::u16string& text,
                           ULONG* flag, std::vector<BYTE>* entryId) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    std::vector<BYTE> id = container.entryId;
    HRESULT hr = logon->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                  &IID_IABContainer, 0, &type, &object);
    if (FAILED(hr)) {
        return hr;
    }
    Holder<IUnknown> held(object);
    LPADRLIST list = nullptr;
    if (FAILED(
            hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)))) {
        return hr;
    }
    // The entry is emptied before anything else can fail, because FreePadrlist frees each entry's
    // property array and would otherwise follow an uninitialised pointer.
    list->cEntries = 1;
    list->aEntries[0] = {0, 0, nullptr};
    void* block = nullptr;
    // Size in bytes with the terminator: a text of 3 units needs (3 + 1) * 2 = 8.
    const ULONG bytes = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
    // The property array is its own MAPIAllocateBuffer block, not part of the list: FreePadrlist
    // frees it separately, and ResolveNames may replace it with a larger array when it resolves
    // the name.
    if (FAILED(hr = MAPIAllocateBuffer(sizeof(SPropValue), &block))) {
        FreePadrlist(list);
        return hr;
    }
    auto* value = static_cast<SPropValue*>(block);
    void* copy = nullptr;
    // The string is chained to the property block, so freeing that block frees both. Until the
    // block is put into the list, a failure has to free block and list separately.
    if (FAILED(hr = MAPIAllocateMore(bytes, block, &copy))) {
        MAPIFreeBuffer(block);
        FreePadrlist(list);
        return hr;
    }
    std::memcpy(copy, text.c_str(), bytes);
    value->ulPropTag = PR_DISPLAY_NAME_W;
    value->Value.lpszW = static_cast<LPWSTR>(copy);
    // From here the list owns the block, and FreePadrlist alone frees everything. The members are
    // the reserved field, the value count and the array.
    list->aEntries[0] = {0, 1, value};
    BYTE flagBytes[CbNewFlagList(1)];
    auto* flags = reinterpret_cast<FlagList*>(flagBytes);
    flags->cFlags = 1;
    flags->ulFlag[0] = MAPI_UNRESOLVED;
    // The single flag goes in as MAPI_UNRESOLVED and comes back with the outcome. The identifier
    // is read from the list entry afterwards, because a resolved entry's properties are returned
    // there, and it is copied before the list is freed.
    hr = static_cast<IABContainer*>(object)->ResolveNames(nullptr, MAPI_UNICODE, list, flags);
    *flag = flags->ulFlag[0];
    if (SUCCEEDED(hr) && *flag == MAPI_RESOLVED) {
        *entryId = Bytes(PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues, PR_ENTRYID));
    }
    FreePadrlist(list);
    return hr;
}

// The entry's display name, address and search key, as its object reports them.
HRESULT ReadEntryIdentity(IABLogon* logon, ABCandidate* entry) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    std::vector<BYTE> id = entry->entryId;
    HRESULT hr = logon->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                  nullptr, 0, &type, &object);
    if (FAILED(hr)) {
        return hr;
    }
    Holder<IUnknown> held(object);
    // The type reported by OpenEntry decides this, so the flag is set even if reading the
    // properties below fails.
    entry->list = type == MAPI_DISTLIST;
    // Mail users and lists alike answer as property objects.
    void* asProp = nullptr;
    if (FAILED(hr = object->QueryInterface(IID_IMAPIProp, &asProp)) || asProp == nullptr) {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    Holder<IMAPIProp> prop(static_cast<IMAPIProp*>(asProp));
    SizedSPropTagArray<3> tags = {3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_SEARCH_KEY}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    hr = prop->GetProps(tags.AsTagArray(), 0, &count, &values);
    // GetProps can succeed while single properties are missing; these come back in their requested
    // position with the type in the tag changed to PT_ERROR. Comparing each whole tag keeps the
    // field's earlier value in that case, so an entry without an address still gets its name and
    // search key.
    if (SUCCEEDED(hr) && values != nullptr && count == 3) {
        if (values[0].ulPropTag == PR_DISPLAY_NAME_W) {
            entry->name = Text(&values[0]);
        }
        if (values[1].ulPropTag == PR_EMAIL_ADDRESS_W) {
            entry->address = Text(&values[1]);
        }
        if (values[2].ulPropTag == PR_SEARCH_KEY) {
            entry->searchKey = Bytes(&values[2]);
        }
    }
    MAPIFreeBuffer(values);
    return hr;
}

// Types without a case are shown by number instead of being dropped: a PT_SYSTIME value, type
// 0x0040, prints as "(type 0x0040)".
std::string ValueText(const SPropValue& value) {
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_UNICODE:
            return Text(&value);
        case PT_STRING8:
            return value.Value.lpszA != nullptr ? value.Value.lpszA : "";
        case PT_LONG:
            return std::to_string(value.Value.l);
        case PT_I2:
            return std::to_string(value.Value.i);
        case PT_BOOLEAN:
            return value.Value.b != 0 ? "true" : "false";
        case PT_BINARY:
            return Hex(value.Value.bin.lpb, value.Value.bin.cb);
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "(type 0x%04X)",
                          static_cast<unsigned>(PROP_TYPE(value.ulPropTag)));
            return text;
        }
    }
}

// Relies on the known property table having been built; ReadAddressBookEntry does so before its
// first use. A tag without a name is printed as 0x and eight hexadecimal digits.
std::string TagName(ULONG tag) {
    const KnownProperty known = FindKnownProperty(tag);
    if (known.name != nullptr) {
        return known.name;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(tag));
    return text;
}

// A details table row as "kind detail".
std::string ControlText(const SRow& row) {
    const SPropValue* type = PpropFindProp(row.lpProps, row.cValues, PR_CONTROL_TYPE);
    const SPropValue* structure = PpropFindProp(row.lpProps, row.cValues, PR_CONTROL_STRUCTURE);
    if (type == nullptr) {
        return "control";
    }
    switch (static_cast<ULONG>(type->Value.l)) {
        case DTCT_PAGE:
            return "page";
        case DTCT_LABEL:
            return "label";
        case DTCT_EDIT: {
            DTBLEDIT edit{};
            // The structure is a binary blob, so its length is checked before it is copied into an
            // aligned DTBLEDIT. A missing or short blob still reports the edit control, without
            // its property.
            if (structure != nullptr && structure->Value.bin.cb >= sizeof edit) {
                std::memcpy(&edit, structure->Value.bin.lpb, sizeof edit);
                return "edit " + TagName(edit.ulPropTag);
            }
            return "edit";
        }
        default:
            return "control " + std::to_string(type->Value.l);
    }
}

}  // namespace

// Hits are appended container by container, so an entry held by two containers is reported twice,
// unlike in ResolveAddressBookName. The first failing container stops the search, and earlier hits
// stay in the output.
HRESULT SearchAddressBook(IMsgStore* store, const std::string& text, std::vector<ABCandidate>* found) {
    IABLogon* logon = nullptr;
    AddressBookView view;
    HRESULT hr = Read(store, &logon, &view);
    LogonHolder held(logon);
    const std::u16string wide = win32::Utf8ToUtf16(text);
    for (const ABContainerRow& container : view.containers) {
        if (SUCCEEDED(hr)) {
            hr = SearchContainer(logon, container, wide, found);
        }
    }
    return hr;
}

HRESULT ResolveAddressBookName(IMsgStore* store, const std::string& text,
                               std::vector<ABCandidate>* candidates) {
    IABLogon* logon = nullptr;
    AddressBookView view;
    HRESULT hr = Read(store, &logon, &view);
    LogonHolder held(logon);
    const std::u16string wide = win32::Utf8ToUtf16(text);
    std::vector<ABCandidate> found;
    for (const ABContainerRow& container : view.containers) {
        if (FAILED(hr)) {
            break;
        }
        ULONG flag = MAPI_UNRESOLVED;
        ABCandidate one;
        one.container = container.name;
        hr = ResolveInContainer(logon, container, wide, &flag, &one.entryId);
        // Only one match per container can be resolved; its identity is then read from the opened
        // object. An ambiguous answer identifies no entry, so the container is searched instead
        // and each match becomes a candidate. An unresolved name adds nothing.
        if (SUCCEEDED(hr) && flag == MAPI_RESOLVED && !one.entryId.empty()) {
            hr = ReadEntryIdentity(logon, &one);
            found.push_back(std::move(one));
        } else if (SUCCEEDED(hr) && flag == MAPI_AMBIGUOUS) {
            hr = SearchContainer(logon, container, wide, &found);
        }
    }
    // One address in several containers is one entry.
    for (ABCandidate& entry : found) {
        bool known = false;
        for (const ABCandidate& kept : *candidates) {
            known = known ||
                    (!entry.address.empty() && strcasecmp(kept.address.c_str(), entry.address.c_str()) == 0);
        }
        if (!known) {
            candidates->push_back(std::move(entry));
        }
    }
    return hr;
}

HRESULT ReadAddressBookEntry(IMsgStore* store, const std::vector<BYTE>& entryId, ABEntryDetails* details) {
    IABLogon* logon = nullptr;
    AddressBookView view;
    // The container list is not used here; Read is called for the logon it opens.
    HRESULT hr = Read(store, &logon, &view);
    LogonHolder held(logon);
    if (FAILED(hr)) {
        return hr;
    }
    if (KnownPropertyCount() == 0) {
        BuildKnownPropertyTable();
    }
    details->entry.entryId = entryId;
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    std::vector<BYTE> id = entryId;
    hr = logon->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                          &type, &object);
    if (FAILED(hr)) {
        return hr;
    }
    Holder<IUnknown> opened(object);
    details->entry.list = type == MAPI_DISTLIST;
    // A list carries nothing more.
    if (details->entry.list) {
        return S_OK;
    }
    void* asProp = nullptr;
    if (FAILED(hr = object->QueryInterface(IID_IMAPIProp, &asProp)) || asProp == nullptr) {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    Holder<IMAPIProp> prop(static_cast<IMAPIProp*>(asProp));
    IMAPIProp* user = prop.get();
    if (FAILED(hr = ReadEntryIdentity(logon, &details->entry))) {
        return hr;
    }
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // A null tag array asks for all properties the object has. From here on each part is optional:
    // a failure leaves its portion of the details empty and the call still returns S_OK.
    if (SUCCEEDED(user->GetProps(nullptr, MAPI_UNICODE, &count, &values)) && values != nullptr) {
        for (ULONG i = 0; i < count; ++i) {
            // Properties that could not be returned carry an error code instead of a value and are
            // left out.
            if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR) {
                details->properties.push_back({TagName(values[i].ulPropTag), ValueText(values[i])});
            }
        }
    }
    MAPIFreeBuffer(values);
    LPSPropValue original = nullptr;
    if (SUCCEEDED(HrGetOneProp(user, kOriginalEntryIdTag, &original)) && original != nullptr) {
        details->originalEntryId = Bytes(original);
    }
    MAPIFreeBuffer(original);
    LPUNKNOWN table = nullptr;
    // The details table is an object property, so it is opened as an interface rather than read
    // with GetProps. Its rows describe the controls of the entry's details page, in the table's
    // order.
    if (SUCCEEDED(user->OpenProperty(kDetailsTableTag, &IID_IMAPITable, 0, 0, &table)) && table != nullptr) {
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(AllRows(static_cast<LPMAPITABLE>(table), &rows))) {
            for (ULONG r = 0; r < rows->cRows; ++r) {
                details->controls.push_back(ControlText(rows->aRow[r]));
            }
        }
        FreeProws(rows);
        table->Release();
    }
    return S_OK;
}

HRESULT ReadAddressBook(IMsgStore* store, AddressBookView* view) {
    IABLogon* logon = nullptr;
    HRESULT hr = Read(store, &logon, view);
    for (ABContainerRow& container : view->containers) {
        LPMAPITABLE table = nullptr;
        // A container whose contents cannot be opened or counted does not fail the call; it stays
        // in the view with its entry count unchanged.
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
    // Points into view.containers, which must not change while it is used. With several containers
    // of the same name, ignoring ASCII case, the first one is taken.
    const ABContainerRow* found = nullptr;
    for (const ABContainerRow& container : view.containers) {
        if (found == nullptr && strcasecmp(container.name.c_str(), name.c_str()) == 0) {
            found = &container;
        }
    }
    // An earlier failure from Read is kept; only a successful read without a matching container
    // becomes MAPI_E_NOT_FOUND. This also guarantees that found is set when it is dereferenced
    // below.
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
