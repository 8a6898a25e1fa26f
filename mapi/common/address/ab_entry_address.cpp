/*
 * Turns address-book entries into SMTP addresses, and SMTP addresses into contacts, through MAPI
 * calls. One path opens an entry, reads its texts into locals and hands them out after the reads
 * have succeeded. The other walks two folder levels below the IPM subtree to the domain contacts
 * folder, then searches that folder's contents table with a single restriction and builds a
 * one-off identifier from the row it finds. Nothing is kept between calls, and each call frees the
 * MAPI objects and row sets it obtained itself.
 */
#include "mapi/common/address/ab_entry_address.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "mapi/common/common_internal.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/common_text.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The entry as the interface `iid` of the object type `type`, or null.
LPMAPIPROP OpenAs(LPADRBOOK book, ULONG size, LPENTRYID entryId, const IID& iid, ULONG type) {
    ULONG objectType = 0;
    LPUNKNOWN unknown = nullptr;
    // Asking for a specific interface makes the open fail for entries that cannot supply it, which
    // is how the caller moves on from mail user to distribution list.
    if (FAILED(book->OpenEntry(size, entryId, &iid, MAPI_BEST_ACCESS, &objectType, &unknown)) ||
        unknown == nullptr) {
        return nullptr;
    }
    LPMAPIPROP entry = nullptr;
    // The type the open reported is handed over along with the type wanted, and a failure here
    // gives null just as a failed open does.
    return SUCCEEDED(AdoptOpenedObject(unknown, objectType, type, iid, &entry)) ? entry : nullptr;
}

// One text property as UTF-16.
HRESULT ReadEntryText(LPMAPIPROP entry, ULONG tag, std::u16string* text) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(entry, tag, &value);
    if (SUCCEEDED(hr)) {
        // The whole tag is compared, type included, so a value that came back with another type
        // counts as missing and its union is not read as a string.
        if (value == nullptr || value->ulPropTag != tag || value->Value.lpszW == nullptr) {
            hr = MAPI_E_NOT_FOUND;
        } else {
            *text = reinterpret_cast<const char16_t*>(value->Value.lpszW);
        }
    }
    // Reached on success and failure alike. The text has been copied by now, and MAPIFreeBuffer
    // accepts null.
    MAPIFreeBuffer(value);
    return hr;
}

}  // namespace

HRESULT GetABEntryAddress(LPADRBOOK book, ULONG size, LPENTRYID entryId, std::string* address,
                          std::u16string* displayName, MapiPropPtr* searchKey) {
    // S_FALSE is a success code, so a caller has to compare with S_OK: SUCCEEDED would also accept
    // the case where nothing was written.
    if (book == nullptr || size == 0 || entryId == nullptr || address == nullptr) {
        return S_FALSE;
    }
    LPMAPIPROP entry = OpenAs(book, size, entryId, IID_IMailUser, MAPI_MAILUSER);
    if (entry == nullptr) {
        entry = OpenAs(book, size, entryId, IID_IDistList, MAPI_DISTLIST);
    }
    if (entry == nullptr) {
        return S_FALSE;
    }
    std::u16string wide;
    HRESULT hr = ReadEntryText(entry, PR_SMTP_ADDRESS_W, &wide);
    // Any failure of the first read leads here, not just a missing property, and the result of
    // this second read replaces the first one.
    if (FAILED(hr)) {
        hr = ReadEntryText(entry, PR_EMAIL_ADDRESS_W, &wide);
    }
    std::string narrow;
    if (SUCCEEDED(hr)) {
        hr = ConvertToMultiByteText(wide, CP_ACP, false, &narrow);
    }
    std::u16string name;
    // The name is read only on request, but once requested it is required: an entry without it
    // fails the whole call even though its address was found.
    if (SUCCEEDED(hr) && displayName != nullptr) {
        hr = ReadEntryText(entry, PR_DISPLAY_NAME_W, &name);
    }
    if (SUCCEEDED(hr) && searchKey != nullptr) {
        hr = searchKey->GetOneProp(PR_SEARCH_KEY, entry);
    }
    // Every path after a successful open passes this point, so the entry is released exactly once.
    entry->Release();
    if (FAILED(hr)) {
        return hr;
    }
    *address = std::move(narrow);
    if (displayName != nullptr) {
        *displayName = std::move(name);
    }
    return S_OK;
}

namespace {

constexpr ULONG kDomainOwner = 0xFFFFFFFD;
// The low word 0x101F is PT_MV_UNICODE, a list of strings, which is why a comparison with it needs
// a multi-value.
constexpr ULONG kContactEmailAddresses = 0x3A56101F;
// A numeric name within the kPsetidAddress set, not a property tag: the folder has to map it to a
// tag before it can be used in a restriction.
constexpr LONG kEmail1AddressId = 0x8083;
constexpr ULONG kRowsAtATime = 16;

// A hierarchy row's server identifier: PR_REMOTE_OBJECT_ENTRYID, else PR_ENTRYID, of 36 bytes.
bool ServerIdOf(const SRow& row, StoreEntryId* id) {
    // The remote identifier is preferred, and one that is absent or of the wrong size falls
    // through to the row's own PR_ENTRYID.
    for (const ULONG tag : {PR_REMOTE_OBJECT_ENTRYID, PR_ENTRYID}) {
        const SPropValue* value = PpropFindProp(row.lpProps, row.cValues, tag);
        // The size must match exactly because the bytes are copied straight over a StoreEntryId.
        if (value != nullptr && value->Value.bin.cb == kStoreEntryIdSize && value->Value.bin.lpb != nullptr) {
            std::memcpy(id, value->Value.bin.lpb, kStoreEntryIdSize);
            return true;
        }
    }
    return false;
}

// Opens the first subfolder of `parent` whose server identifier `wanted` accepts.
template <class Wanted>
HRESULT OpenFirstSubfolder(LPMAPIFOLDER parent, Wanted wanted, MapiFolderPtr* out) {
    LPMAPITABLE table = nullptr;
    // With flags 0 the table lists direct children only, so folders deeper down are not
    // considered.
    HRESULT hr = parent->GetHierarchyTable(0, &table);
    if (FAILED(hr)) {
        return hr;
    }
    Holder<IMAPITable> held(table);
    SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID}};
    if (hr = table->SetColumns(columns.AsTagArray(), 0); FAILED(hr)) {
        return hr;
    }
    for (;;) {
        LPSRowSet rows = nullptr;
        // Each call continues where the last one stopped, and only an empty batch means the end.
        // With 20 subfolders and no match the batches may be 16, 4 and 0 rows, and the third gives
        // MAPI_E_NOT_FOUND.
        if (hr = table->QueryRows(kRowsAtATime, 0, &rows); FAILED(hr)) {
            return hr;
        }
        if (rows == nullptr || rows->cRows == 0) {
            FreeProws(rows);
            return MAPI_E_NOT_FOUND;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            StoreEntryId id{};
            // The match may rest on the remote identifier, but the folder is opened by PR_ENTRYID,
            // so a row lacking it is skipped.
            const SPropValue* entry = PpropFindProp(rows->aRow[r].lpProps, rows->aRow[r].cValues, PR_ENTRYID);
            if (!ServerIdOf(rows->aRow[r], &id) || !wanted(id) || entry == nullptr) {
                continue;
            }
            // The identifier points into the row set, so the rows are freed only after the open.
            // The first match is final: if it does not open, its error is returned and later rows
            // are not tried.
            hr = out->OpenFromFolder(parent, entry->Value.bin.cb,
                                     reinterpret_cast<LPENTRYID>(entry->Value.bin.lpb), MAPI_BEST_ACCESS);
            FreeProws(rows);
            return hr;
        }
        FreeProws(rows);
    }
}

}  // namespace

HRESULT LookupContactBySmtpAddress(const std::u16string& address, IMsgStore* store, ProfileContext* context,
                                   ULONG nameSize, WCHAR* name, ULONG* entryIdSize, LPENTRYID entryId) {
    if (store == nullptr || context == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    MapiFolderPtr subtree;
    HRESULT hr = subtree.OpenIPMSubtree(store, MAPI_BEST_ACCESS);
    if (FAILED(hr)) {
        return hr;
    }
    MapiFolderPtr domain;
    hr = OpenFirstSubfolder(
        subtree.Get(), [](const StoreEntryId& id) { return id.owner == kDomainOwner; }, &domain);
    if (FAILED(hr)) {
        return hr;
    }
    const ULONG number = context->Identifier(ProfileId::kDomainContacts);
    MapiFolderPtr contacts;
    // Both parts are compared, since the object number alone does not say whose folder it is.
    hr = OpenFirstSubfolder(
        domain.Get(),
        [number](const StoreEntryId& id) { return id.owner == kDomainOwner && id.objectNumber == number; },
        &contacts);
    if (FAILED(hr)) {
        return hr;
    }
    return LookupContactInFolder(address, contacts.Get(), nameSize, name, entryIdSize, entryId);
}

HRESULT LookupContactInFolder(const std::u16string& address, LPMAPIFOLDER folder, ULONG nameSize, WCHAR* name,
                              ULONG* entryIdSize, LPENTRYID entryId) {
    if (folder == nullptr) {
        return E_INVALIDARG;
    }
    LPMAPITABLE table = nullptr;
    HRESULT hr = folder->GetContentsTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) {
        return hr;
    }
    Holder<IMAPITable> held(table);
    // The order matters: the row is later read by position, with the display name at index 1.
    SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
    if (hr = table->SetColumns(columns.AsTagArray(), 0); FAILED(hr)) {
        return hr;
    }
    MAPINAMEID email1{};
    email1.lpguid = const_cast<GUID*>(&kPsetidAddress);
    email1.ulKind = MNID_ID;
    email1.Kind.lID = kEmail1AddressId;
    LPMAPINAMEID names[] = {&email1};
    LPSPropTagArray tags = nullptr;
    ULONG email1Tag = 0;
    // Without MAPI_CREATE an unknown name is not added. The call can then succeed with a warning
    // and a tag of type PT_ERROR, so the type is tested as well as the result.
    if (SUCCEEDED(folder->GetIDsFromNames(1, names, 0, &tags)) && tags != nullptr && tags->cValues == 1 &&
        PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR) {
        // The returned tag carries no usable type of its own, so the string type is set before the
        // tag goes into the restriction.
        email1Tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_UNICODE);
    }
    MAPIFreeBuffer(tags);

    // MAPI structures take non-const pointers, so the restriction points into a local copy that
    // lives until the search is over.
    std::u16string wanted = address;
    constexpr char16_t kContactClass[] = u"IPM.Contact";
    SPropValue classValue{};
    classValue.ulPropTag = PR_MESSAGE_CLASS_W;
    classValue.Value.lpszW = const_cast<WCHAR*>(kContactClass);
    SPropValue addressValue{};
    LPWSTR one[] = {wanted.data()};
    SRestriction parts[4]{};
    parts[0].rt = RES_EXIST;
    parts[0].res.resExist.ulPropTag = PR_MESSAGE_CLASS_W;
    parts[1].rt = RES_EXIST;
    parts[1].res.resExist.ulPropTag = kContactEmailAddresses;
    parts[2].rt = RES_PROPERTY;
    parts[2].res.resProperty.relop = RELOP_EQ;
    parts[2].res.resProperty.ulPropTag = PR_MESSAGE_CLASS_W;
    parts[2].res.resProperty.lpProp = &classValue;
    if (email1Tag != 0) {
        addressValue.ulPropTag = email1Tag;
        addressValue.Value.lpszW = wanted.data();
        parts[3].rt = RES_CONTENT;
        parts[3].res.resContent.ulFuzzyLevel = FL_FULLSTRING | FL_IGNORECASE;
        parts[3].res.resContent.ulPropTag = email1Tag;
        parts[3].res.resContent.lpProp = &addressValue;
    } else {
        // The tag is a list type, so the address is wrapped as a list of one. A property
        // comparison has no ignore-case flag, so here the treatment of case is left to the table.
        addressValue.ulPropTag = kContactEmailAddresses;
        addressValue.Value.MVszW.cValues = 1;
        addressValue.Value.MVszW.lppszW = one;
        parts[3].rt = RES_PROPERTY;
        parts[3].res.resProperty.relop = RELOP_EQ;
        parts[3].res.resProperty.ulPropTag = kContactEmailAddresses;
        parts[3].res.resProperty.lpProp = &addressValue;
    }
    SRestriction all{};
    all.rt = RES_AND;
    all.res.resAnd.cRes = 4;
    all.res.resAnd.lpRes = parts;
    // FindRow leaves the cursor on the matching row, which the QueryRows below then reads. Without
    // a match its MAPI_E_NOT_FOUND is returned as it is.
    if (hr = table->FindRow(&all, BOOKMARK_BEGINNING, 0); FAILED(hr)) {
        return hr;
    }
    LPSRowSet rows = nullptr;
    if (hr = table->QueryRows(1, 0, &rows); FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<SRowSet, decltype(&FreeProws)> heldRows(rows, FreeProws);
    if (rows == nullptr || rows->cRows == 0) {
        return MAPI_E_NOT_FOUND;
    }
    const SRow& row = rows->aRow[0];
    if (row.cValues != 2) {
        return MAPI_E_MISSING_REQUIRED_COLUMN;
    }
    // A contact without a display name has an error-typed value in this column, so the tag is
    // checked before the string is used.
    if (row.lpProps[1].ulPropTag != PR_DISPLAY_NAME_W || row.lpProps[1].Value.lpszW == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    const std::u16string displayName = reinterpret_cast<const char16_t*>(row.lpProps[1].Value.lpszW);
    if (nameSize != 0 && name != nullptr) {
        // One character is kept back for the terminator: with nameSize 4, "Anna" gives min(4, 3) =
        // 3, so "Ann" and a null are written.
        const std::size_t kept = std::min<std::size_t>(displayName.size(), nameSize - 1);
        std::memcpy(name, displayName.data(), kept * sizeof(char16_t));
        name[kept] = 0;
    }
    // A caller that wants only the name stops here, and entryId may then be null.
    if (entryIdSize == nullptr || *entryIdSize == 0) {
        return S_OK;
    }
    if (entryId == nullptr) {
        return E_INVALIDARG;
    }
    // The identifier is built from the full display name, even where `name` was cut, and from the
    // address as the caller spelled it. The contact's own PR_ENTRYID is not handed out.
    return CreateOneOffEntryId(
        reinterpret_cast<const WCHAR*>(displayName.c_str()), reinterpret_cast<const WCHAR*>(u"SMTP"),
        reinterpret_cast<const WCHAR*>(address.c_str()), entryIdSize, reinterpret_cast<BYTE*>(entryId));
}

}  // namespace sorvan
