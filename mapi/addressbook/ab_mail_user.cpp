/*
 * Serves address book entries as MAPI property objects: one kind stands for a single address, the
 * other for a list without members. Both need a successful Init, which creates the in-memory
 * property object that reads go to. A mail user fills that object from an opened contact message
 * or from three given texts: first its identity properties, then, for a contact, the message
 * properties that pass the filter. GetProps adds computed values on request, and OpenProperty
 * builds the details page, whose edit fields refer to properties by tag. The property object is
 * shared between threads, so it is used under the object's recursive lock.
 */
#include "mapi/addressbook/ab_mail_user.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "mapi/addressbook/ab_entry_id.h"
#include "mapi/addressbook/ab_logon.h"
#include "mapi/common/common_internal.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/language_library.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/display_table.h"
#include "platform/win32/string_compare.h"

namespace sorvan {

namespace {

// Identifier 0x8083 with the Unicode text type, as it is named inside the address property set. A
// message uses whatever identifier the logon maps this to, so the constant serves as the argument
// of GetNamedPropTag and not as a tag to read with.
constexpr ULONG kUserEmail1Tag = 0x8083001F;
constexpr ULONG kUserDisplayType = 0;
constexpr ULONG kOneOffAccess = MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE;
constexpr char16_t kHelpComponent[] = u"Sorvan Outlook Address Book Help";
constexpr char16_t kAnyCharacter[] = u"*";
constexpr ULONG kDetailsTextLimit = 260;

// The contact properties a mail user carries: its own properties and the personal and business
// contact fields.
constexpr ULONG kCopiedTags[] = {
    // The message's own properties.
    0x3001001F, 0x0FFF0102, 0x39020102, 0x0FF90102, 0x300B0102, 0x0FF60102, 0x39FF001E, 0x3A20001F,
    0x0FFE0003, 0x39000003, 0x3002001F, 0x3003001F, 0x30070040, 0x30080040, 0x3A40000B, 0x3A710003,
    0x3A00001F, 0x39FE001F, 0x3004001F, 0x0FF80102, 0x3A120102, 0x3A13001F, 0x3A140102, 0x3F080003,
    0x1000001F,
    // The personal and business contact fields.
    0x3A11001F, 0x3A06001F, 0x3A4F001F, 0x3A45001F, 0x3A0A001F, 0x3A05001F, 0x3A17001F, 0x3A19001F,
    0x3A18001F, 0x3A16001F, 0x3A30001F, 0x3A4E001F, 0x3A15001F, 0x3A29001F, 0x3A2B001F, 0x3A27001F,
    0x3A28001F, 0x3A2A001F, 0x3A26001F, 0x3A5D001F, 0x3A5E001F, 0x3A59001F, 0x3A5C001F, 0x3A5B001F,
    0x3A5A001F, 0x3A63001F, 0x3A64001F, 0x3A5F001F, 0x3A62001F, 0x3A61001F, 0x3A60001F, 0x3A1A001F,
    0x3A08001F, 0x3A09001F, 0x3A1B001F, 0x3A2F001F, 0x3A02001F, 0x3A1C001F, 0x3A1D001F, 0x3A1E001F,
    0x3A1F001F, 0x3A21001F, 0x3A23001F, 0x3A24001F, 0x3A25001F, 0x3A57001F, 0x3A2C001F, 0x3A2D001F,
    0x3A2E001F, 0x3A0B001F, 0x3A07001F, 0x3A0F001F, 0x3A0C001F, 0x3A0D001F, 0x3A10001F, 0x3A220102,
    0x3A43001F, 0x3A46001F, 0x3A48001F, 0x3A4D0002, 0x3A49001F, 0x3A4A001F, 0x3A4C001F, 0x3A50001F,
    0x3A51001F, 0x3A420040, 0x3A410040};

// Identifiers the mail user sets itself: never taken from the contact.
constexpr ULONG kOwnIds[] = {0x0FF9, 0x0FFE, 0x0FFF, 0x3001, 0x3002, 0x300B, 0x3414, 0x3900};

// "SMTP:" and the address upper-cased, 8-bit, with its terminator.
std::string SearchKeyOf(const std::u16string& address) {
    // CharUpperW works in place, so the copy keeps the caller's address unchanged. For
    // bob@localhost the key becomes SMTP:BOB@LOCALHOST and a zero byte, 19 bytes in total. A
    // failed conversion empties the text, which leaves the six bytes of SMTP: and the terminator,
    // the same key an empty address gets.
    std::u16string upper = address;
    CharUpperW(upper.data());
    std::string narrow;
    if (FAILED(ConvertToMultiByteText(upper, CP_ACP, false, &narrow))) {
        narrow.clear();
    }
    std::string key = "SMTP:" + narrow;
    key.push_back('\0');
    return key;
}

// The value borrows the bytes: whatever is passed has to stay alive and unchanged until the
// SetProps call that takes the value has returned. The const cast is there because the MAPI
// structure has no const pointer.
void SetUserBinary(SPropValue* value, ULONG tag, const void* bytes, ULONG size) {
    value->ulPropTag = tag;
    value->Value.bin.cb = size;
    value->Value.bin.lpb = static_cast<LPBYTE>(const_cast<void*>(bytes));
}

void SetUserLong(SPropValue* value, ULONG tag, ULONG number) {
    value->ulPropTag = tag;
    value->Value.l = static_cast<LONG>(number);
}

// Points into the string's own buffer, so the string must not be changed or destroyed before
// SetProps has read it.
void SetUserText(SPropValue* value, ULONG tag, const std::u16string& text) {
    value->ulPropTag = tag;
    value->Value.lpszW = const_cast<WCHAR*>(text.c_str());
}

// The whole tag is compared, type included: a request for the same identifier with another type,
// such as PT_UNSPECIFIED, does not count, and the computed value is not set for it.
bool Requested(const SPropTagArray* tags, ULONG tag) {
    return std::find(tags->aulPropTag, tags->aulPropTag + tags->cValues, tag) !=
           tags->aulPropTag + tags->cValues;
}

}  // namespace

// The exclusions come first because the two lists overlap: 0x3001 stands in both and is refused,
// while 0x3A08 stands in the copied list alone and passes. Types play no part except PT_ERROR,
// which marks a property that could not be read. A zero email1Tag means the named property has no
// mapping, and that exclusion is then skipped.
bool IsCopiedContactProperty(ULONG tag, ULONG email1Tag) {
    const ULONG id = PROP_ID(tag);
    if (PROP_TYPE(tag) == PT_ERROR ||
        std::find(std::begin(kOwnIds), std::end(kOwnIds), id) != std::end(kOwnIds) ||
        (email1Tag != 0 && id == PROP_ID(email1Tag))) {
        return false;
    }
    return std::any_of(std::begin(kCopiedTags), std::end(kCopiedTags),
                       [id](ULONG listed) { return PROP_ID(listed) == id; });
}

// ---- CMailUser

CMailUser::CMailUser(CABLogon* logon, const StoreEntryId& id, MapiMessagePtr message)
    : logon_(logon), id_(id), message_(std::move(message)), oneOff_(false) {
    // The logon pointer is raw, so this reference keeps the logon alive until the destructor gives
    // it back.
    logon_->AddRef();
}

// id_ stays zeroed and message_ empty here, so code that touches either must test oneOff_ first,
// as Init does.
CMailUser::CMailUser(CABLogon* logon, std::u16string address, std::u16string addressType,
                     std::u16string displayName)
    : logon_(logon),
      oneOff_(true),
      address_(std::move(address)),
      addressType_(std::move(addressType)),
      displayName_(std::move(displayName)) {
    logon_->AddRef();
}

CMailUser::~CMailUser() {
    logon_->Release();
}

// Order matters: the name and address are settled first, the identifier and keys are derived from
// them, the eleven values are set, and the contact's properties come last. A copied contact
// property therefore replaces a value set before it unless its identifier is excluded; 0x3003, for
// example, is copied and not excluded.
HRESULT CMailUser::Init() {
    RecursiveMutexGuard guard(&lock_);
    if (props_ != nullptr) {
        return S_OK;
    }
    HRESULT hr = CreateIProp(&IID_IMAPIPropData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                             nullptr, &props_);
    if (FAILED(hr)) {
        return hr;
    }
    const ULONG email = logon_->GetNamedPropTag(kPsetidAddress, kUserEmail1Tag);
    if (oneOff_) {
        access_ = kOneOffAccess;
    } else {
        LPMESSAGE message = message_.Get();
        LPSPropValue value = nullptr;
        // If the access cannot be read, access_ keeps its 0 and SaveChanges will refuse.
        if (SUCCEEDED(HrGetOneProp(message, PR_ACCESS, &value)) && value != nullptr) {
            access_ = static_cast<ULONG>(value->Value.l);
        }
        MAPIFreeBuffer(value);
        // Without a mapped email tag the count is 1, so the zero in the second slot is not
        // requested. The answers come back in request order, and a property that could not be read
        // has its type changed to PT_ERROR; comparing the complete tag before using the pointer
        // filters those out.
        SizedSPropTagArray<2> tags = {email != 0 ? 2u : 1u, {PR_DISPLAY_NAME_W, email}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        if (SUCCEEDED(message->GetProps(tags.AsTagArray(), 0, &count, &values)) && values != nullptr) {
            if (values[0].ulPropTag == PR_DISPLAY_NAME_W && values[0].Value.lpszW != nullptr) {
                displayName_ = values[0].Value.lpszW;
            }
            if (count > 1 && email != 0 && values[1].ulPropTag == email && values[1].Value.lpszW != nullptr) {
                address_ = values[1].Value.lpszW;
            }
        }
        MAPIFreeBuffer(values);
    }
    // Whatever type a one-off identifier named, the address is served as SMTP.
    addressType_ = u"SMTP";

    BYTE* oneOffId = nullptr;
    ULONG oneOffSize = 0;
    // A one-off's identifier is built from its texts, so this has to follow the assignment of name
    // and address. The holder below frees the buffer when Init returns, after SetProps has used
    // it; for a contact it holds null.
    if (oneOff_ &&
        BuildOneOffEntryId(displayName_.c_str(), address_.c_str(), true, &oneOffId, &oneOffSize) != 0) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    std::unique_ptr<BYTE, decltype(&MAPIFreeBuffer)> oneOffHeld(oneOffId, MAPIFreeBuffer);
    // One string backs both the record key and the search key, so it must live until SetProps
    // below.
    const std::string key = SearchKeyOf(address_);
    const ULONG signature =
        logon_->Context() != nullptr ? logon_->Context()->Identifier(ProfileId::kNameSignature) : 0;
    BYTE signatureBytes[4];
    // Least significant byte first, whatever the machine's byte order: 0x11223344 is stored as 44
    // 33 22 11.
    for (int i = 0; i < 4; ++i) {
        signatureBytes[i] = static_cast<BYTE>(signature >> (8 * i));
    }
    // The array size, the indexes and the count given to SetProps have to agree; a new property
    // needs a change in each of these places.
    SPropValue values[11]{};
    if (oneOff_) {
        SetUserBinary(&values[0], PR_ENTRYID, oneOffId, oneOffSize);
    } else {
        SetUserBinary(&values[0], PR_ENTRYID, &id_, sizeof id_);
    }
    SetUserBinary(&values[1], PR_RECORD_KEY, key.data(), static_cast<ULONG>(key.size()));
    SetUserBinary(&values[2], PR_SEARCH_KEY, key.data(), static_cast<ULONG>(key.size()));
    SetUserLong(&values[3], PR_OBJECT_TYPE, MAPI_MAILUSER);
    SetUserLong(&values[4], PR_DISPLAY_TYPE, kUserDisplayType);
    SetUserText(&values[5], PR_DISPLAY_NAME_W, displayName_);
    SetUserText(&values[6], PR_ADDRTYPE_W, addressType_);
    SetUserText(&values[7], PR_EMAIL_ADDRESS_W, address_);
    SetUserText(&values[8], PR_SMTP_ADDRESS_W, address_);
    SetUserLong(&values[9], PR_STORE_SUPPORT_MASK, kMailUserStoreSupport);
    SetUserBinary(&values[10], PR_MAPPING_SIGNATURE, signatureBytes, sizeof signatureBytes);
    hr = props_->SetProps(11, values, nullptr);
    // A one-off has no message to copy from, so its work ends here.
    if (FAILED(hr) || oneOff_) {
        return hr;
    }
    ULONG count = 0;
    LPSPropValue all = nullptr;
    if (SUCCEEDED(message_.Get()->GetProps(nullptr, MAPI_UNICODE, &count, &all)) && all != nullptr) {
        for (ULONG i = 0; i < count; ++i) {
            if (IsCopiedContactProperty(all[i].ulPropTag, email)) {
                // Set one at a time with the result dropped, so a property the object refuses does
                // not keep the others out. The return value stays that of the eleven.
                static_cast<void>(props_->SetProps(1, &all[i], nullptr));
            }
        }
    }
    MAPIFreeBuffer(all);
    return hr;
}

HRESULT CMailUser::QueryInterface(REFIID riid, void** object) {
    if (object != nullptr && riid == IID_IMAPIProp) {
        AddRef();
        *object = static_cast<IMailUser*>(this);
        return S_OK;
    }
    return ComObject::QueryInterface(riid, object);
}

// access_ is filled in by Init: a one-off has the modify bit, while a contact has what its message
// reported.
HRESULT CMailUser::SaveChanges(ULONG) {
    return (access_ & MAPI_ACCESS_MODIFY) != 0 ? S_OK : E_ACCESSDENIED;
}

HRESULT CMailUser::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                            LPSPropValue* lppPropArray) {
    ULONG originalSize = 0;
    LPENTRYID original = nullptr;
    // A null tag list asks for whatever the object already holds, so it triggers neither the
    // lookup nor the computed values.
    const bool wantsOriginal = lpPropTagArray != nullptr && Requested(lpPropTagArray, PR_ORIGINAL_ENTRYID);
    // Looked up before the lock is taken: the containers are opened, maybe over the network.
    if (wantsOriginal && !address_.empty()) {
        // The result is dropped because a contact that is not found is no error for the caller:
        // the null test on original below decides whether the value is set.
        static_cast<void>(
            logon_->FindEntryIdBySmtp(address_, addressType_, displayName_, &originalSize, &original));
    }
    std::unique_ptr<ENTRYID, decltype(&MAPIFreeBuffer)> originalHeld(original, MAPIFreeBuffer);
    // The computed values go into the property object under the lock: other threads read it.
    RecursiveMutexGuard guard(&lock_);
    if (lpPropTagArray != nullptr) {
        SPropValue value{};
        if (Requested(lpPropTagArray, PR_STORE_SUPPORT_MASK)) {
            SetUserLong(&value, PR_STORE_SUPPORT_MASK, kMailUserStoreSupport);
            static_cast<void>(props_->SetProps(1, &value, nullptr));
        }
        if (Requested(lpPropTagArray, PR_MDB_PROVIDER)) {
            SetUserBinary(&value, PR_MDB_PROVIDER, &kABProviderUid, sizeof kABProviderUid);
            static_cast<void>(props_->SetProps(1, &value, nullptr));
        }
        if (original != nullptr) {
            SetUserBinary(&value, PR_ORIGINAL_ENTRYID, original, originalSize);
            static_cast<void>(props_->SetProps(1, &value, nullptr));
        }
    }
    // Tags the object does not hold come back as PT_ERROR values together with
    // MAPI_W_ERRORS_RETURNED, which counts as success.
    return props_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
}

// The property is tested before the interface, so an unsupported tag answers MAPI_E_NO_SUPPORT
// even when the interface is wrong too. The page is described by structures on the stack that
// point at one another; they have to exist until BuildDisplayTable has returned.
HRESULT CMailUser::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG, LPUNKNOWN* lppUnk) {
    RecursiveMutexGuard guard(&lock_);
    if (ulPropTag != PR_DETAILS_TABLE) {
        return MAPI_E_NO_SUPPORT;
    }
    if (lpiid == nullptr || *lpiid != IID_IMAPITable || lppUnk == nullptr) {
        return E_NOINTERFACE;
    }
    *lppUnk = nullptr;
    DTBLPAGE page{};
    // Entry i belongs to editItems[i] below, so the two arrays must keep the same order.
    DTBLEDIT edits[3] = {{0, 0, kDetailsTextLimit, PR_DISPLAY_NAME_W},
                         {0, 0, kDetailsTextLimit, PR_ADDRTYPE_W},
                         {0, 0, kDetailsTextLimit, PR_EMAIL_ADDRESS_W}};
    DTBLLABEL labels[3]{};
    auto* any = reinterpret_cast<LPTSTR>(const_cast<char16_t*>(kAnyCharacter));
    DTCTL controls[7]{};
    controls[0].ulCtlType = DTCT_PAGE;
    controls[0].ctl.lppage = &page;
    const ULONG editItems[3] = {kDetailsDisplayNameItem, kDetailsAddressTypeItem, kDetailsAddressItem};
    // Slot 0 is the page, 1 to 3 are the edit fields and 4 to 6 the labels. With i = 1 the address
    // type field goes to slot 2 as item 1229 and its label to slot 5 as item 1233; the label
    // numbers do not follow the order of the edit numbers.
    for (int i = 0; i < 3; ++i) {
        controls[1 + i].ulCtlType = DTCT_EDIT;
        controls[1 + i].lpszFilter = any;
        controls[1 + i].ulItemID = editItems[i];
        controls[1 + i].ctl.lpedit = &edits[i];
        controls[4 + i].ulCtlType = DTCT_LABEL;
        controls[4 + i].ulItemID = kDetailsLabelItems[i];
        controls[4 + i].ctl.lplabel = &labels[i];
    }
    DTPAGE pages[1]{};
    pages[0].cctl = 7;
    // The template is named by number: an integer stored in the pointer, not an address to read
    // text from.
    pages[0].lpszResourceName = reinterpret_cast<LPTSTR>(static_cast<std::uintptr_t>(kDetailsTemplateId));
    pages[0].lpszComponent = reinterpret_cast<LPTSTR>(const_cast<char16_t*>(kHelpComponent));
    pages[0].lpctl = controls;
    // The page's labels are texts of the language library; without one, the module's own.
    const void* instance = LanguageLibrary();
    if (instance == nullptr && logon_->Context() != nullptr) {
        instance = logon_->Context()->MapiInstance();
    }
    LPMAPITABLE table = nullptr;
    // On success the table's reference passes to the caller; on failure lppUnk keeps the null
    // written earlier.
    const HRESULT hr = BuildDisplayTable(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                                         static_cast<HINSTANCE>(const_cast<void*>(instance)), 1, pages,
                                         MAPI_UNICODE, &table, nullptr);
    if (SUCCEEDED(hr)) {
        *lppUnk = table;
    }
    return hr;
}

// ---- CDistList

CDistList::~CDistList() = default;

// No property is set afterwards, which is why a list answers requested tags with errors.
HRESULT CDistList::Init() {
    RecursiveMutexGuard guard(&lock_);
    if (props_ != nullptr) {
        return S_OK;
    }
    return CreateIProp(&IID_IMAPIPropData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                       &props_);
}

// IDistList derives from both interfaces named here, so one pointer serves them.
HRESULT CDistList::QueryInterface(REFIID riid, void** object) {
    if (object != nullptr && (riid == IID_IMAPIProp || riid == IID_IMAPIContainer)) {
        AddRef();
        *object = static_cast<IDistList*>(this);
        return S_OK;
    }
    return ComObject::QueryInterface(riid, object);
}

HRESULT CDistList::SaveChanges(ULONG) {
    return E_ACCESSDENIED;
}

HRESULT CDistList::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG,
                                LPUNKNOWN* lppUnk) {
    RecursiveMutexGuard guard(&lock_);
    if (ulPropTag != PR_CONTAINER_HIERARCHY && ulPropTag != PR_CONTAINER_CONTENTS) {
        return MAPI_E_NO_SUPPORT;
    }
    if (lpiid == nullptr || *lpiid != IID_IMAPITable || lppUnk == nullptr) {
        return E_NOINTERFACE;
    }
    // table starts as null because the getters return without touching it; the caller thus gets
    // null along with MAPI_E_NO_SUPPORT.
    LPMAPITABLE table = nullptr;
    const HRESULT hr = ulPropTag == PR_CONTAINER_HIERARCHY ? GetHierarchyTable(ulInterfaceOptions, &table)
                                                           : GetContentsTable(ulInterfaceOptions, &table);
    *lppUnk = table;
    return hr;
}

HRESULT CDistList::GetContentsTable(ULONG, LPMAPITABLE*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::GetHierarchyTable(ULONG, LPMAPITABLE*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::CreateEntry(ULONG, LPENTRYID, ULONG, LPMAPIPROP*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::CopyEntries(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::DeleteEntries(LPENTRYLIST, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CDistList::ResolveNames(LPSPropTagArray, ULONG, LPADRLIST, LPFlagList) {
    return MAPI_E_NO_SUPPORT;
}

}  // namespace sorvan
