/*
 * Serves folders of a message store as MAPI address book containers. Init fills a property object
 * with the container's own values and subscribes to table changes; contents and hierarchy rows are
 * built on demand into table data, one copy per text width, and handed out as sorted views. Name
 * resolution and the address lookup work on those same contents tables, though the lookup can ask
 * the back end instead when no table is held. Shared slots are guarded by the recursive lock_, and
 * the logon, on which a reference is held, supplies back end, store and notifications.
 */
#include "mapi/addressbook/ab_container.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mapi/addressbook/ab_entry_id.h"
#include "mapi/addressbook/ab_logon.h"
#include "mapi/addressbook/ab_table.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/common/common_internal.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/text_conversion.h"
#include "mapi/values/uid_array.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/string_compare.h"

namespace sorvan {

namespace {

// The two values differ in their lowest bits: 0x4A is 0x40 + 0x08 + 0x02, so the root holds
// subcontainers, while 0x49 is 0x40 + 0x08 + 0x01, so a folder holds recipients.
constexpr ULONG kRootContainerFlags = 0x4A;    // AB_SUBCONTAINERS | AB_UNMODIFIABLE | AB_UNICODE_OK
constexpr ULONG kFolderContainerFlags = 0x49;  // AB_RECIPIENTS | AB_UNMODIFIABLE | AB_UNICODE_OK
constexpr ULONG kDisplayTypeNotSpecific = 0x00050000;
constexpr ULONG kDisplayTypeMailUser = 0;
constexpr ULONG kDisplayTypeDistList = 1;
// The low half, 0x001F, is PT_UNICODE. This tag is not used on messages directly: GetNamedPropTag
// turns it, together with kPsetidAddress, into the tag to read, and the callers treat a result of
// 0 as no such property.
constexpr ULONG kEmail1AddressTag = 0x8083001F;
constexpr char16_t kRootName[] = u"Sorvan Address Book";
constexpr char16_t kProviderComment[] = u"Sorvan Address Book Provider";

// The nine contents columns, 8-bit [0] and Unicode [1].
SizedSPropTagArray<9> ContentsColumns(bool unicode) {
    // The leading 9 becomes cValues and has to match the tags listed. FillContentsRows sets the
    // same nine properties, so a column added here needs a value there too.
    return {9,
            {PR_ENTRYID, PR_INSTANCE_KEY, PR_RECORD_KEY, PR_SEARCH_KEY, PR_DISPLAY_TYPE, PR_OBJECT_TYPE,
             unicode ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME_A, unicode ? PR_ADDRTYPE_W : PR_ADDRTYPE_A,
             unicode ? PR_EMAIL_ADDRESS_W : PR_EMAIL_ADDRESS_A}};
}

// The thirteen columns match the values that FillHierarchyRows sets. PR_INSTANCE_KEY must stay
// among them, because the table data is created with it as the index column.
SizedSPropTagArray<13> HierarchyColumns(bool unicode) {
    return {
        13,
        {PR_INSTANCE_KEY, PR_DEPTH, PR_ACCESS, PR_ENTRYID, PR_OBJECT_TYPE, PR_DISPLAY_TYPE,
         unicode ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME_A,
         unicode ? PR_AB_FOLDER_DISPLAY_NAME_W : PR_AB_FOLDER_DISPLAY_NAME_A, PR_CONTAINER_FLAGS, PR_STATUS,
         unicode ? PR_COMMENT_W : PR_COMMENT_A, PR_AB_PROVIDER_ID, PR_AB_FOLDER_DISPLAY_IN_AB}};
}

// A text value in the column set's form; `narrow` keeps the 8-bit bytes alive.
void SetText(SPropValue* value, ULONG wideTag, const std::u16string& text, bool unicode,
             std::string* narrow) {
    // No text is copied in either form: the value points into `text` or into `narrow`, so both
    // must outlive the use of the row.
    if (unicode) {
        value->ulPropTag = wideTag;
        value->Value.lpszW = const_cast<WCHAR*>(text.c_str());
        return;
    }
    // Text that cannot be converted becomes an empty string, so the row still gets a value of the
    // right type.
    if (FAILED(ConvertToMultiByteText(text, CP_ACP, false, narrow))) {
        narrow->clear();
    }
    value->ulPropTag = CHANGE_PROP_TYPE(wideTag, PT_STRING8);
    value->Value.lpszA = narrow->data();
}

// Stores the pointer without copying. The bytes must stay valid until the row or property set has
// been handed over.
void SetBinary(SPropValue* value, ULONG tag, const void* bytes, ULONG size) {
    value->ulPropTag = tag;
    value->Value.bin.cb = size;
    value->Value.bin.lpb = static_cast<LPBYTE>(const_cast<void*>(bytes));
}

void SetLong(SPropValue* value, ULONG tag, ULONG number) {
    value->ulPropTag = tag;
    value->Value.l = static_cast<LONG>(number);
}

// "SMTP:" and the address upper-cased, 8-bit, with its terminator.
std::string SearchKey(const std::u16string& address) {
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

// A display-name text, or the empty text for a missing or error value.
std::u16string WideValue(const SPropValue& value) {
    // The type is tested before the union is read: a property that could not be read comes back as
    // PT_ERROR, and its error code must not be taken for a string pointer.
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW != nullptr) {
        return value.Value.lpszW;
    }
    return {};
}

// Copies one value chained to `base`: strings, GUIDs and binaries deep, each with exactly its
// own size; multi-valued types are refused.
HRESULT CopyPropValueMore(SPropValue* destination, const SPropValue& source, void* base) {
    if ((PROP_TYPE(source.ulPropTag) & MV_FLAG) != 0) {
        return MAPI_E_NO_SUPPORT;
    }
    // Memory for the copy is chained to `base`, so freeing `base` releases it and the copied value
    // needs no free of its own.
    return PropCopyMore(destination, &source, MAPIAllocateMore, base);
}

// The entry's values first, then each column not yet among them, filled from the row's values of
// the same property identifier (tag 0 when the row has none).
HRESULT MergeResolvedColumns(const SPropTagArray& columns, const SRow& row, ADRENTRY* entry) {
    // Tags are compared whole, type included, so the 8-bit and Unicode forms of a name count as
    // two columns. With an entry holding PR_DISPLAY_NAME_W and PR_OBJECT_TYPE and the nine Unicode
    // contents columns, `own` is 2, seven tags are appended and the new array has 9 values.
    std::vector<ULONG> tags;
    for (ULONG i = 0; i < entry->cValues; ++i) {
        tags.push_back(entry->rgPropVals[i].ulPropTag);
    }
    const std::size_t own = tags.size();
    for (ULONG i = 0; i < columns.cValues; ++i) {
        if (std::find(tags.begin(), tags.end(), columns.aulPropTag[i]) == tags.end()) {
            tags.push_back(columns.aulPropTag[i]);
        }
    }
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(tags.size() * sizeof(SPropValue)), &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* values = static_cast<SPropValue*>(block);
    // Zeroing gives each value tag 0 in advance, which is what a column without a match in the row
    // keeps.
    std::memset(values, 0, tags.size() * sizeof(SPropValue));
    for (std::size_t i = 0; i < own; ++i) {
        if (const HRESULT hr = CopyPropValueMore(&values[i], entry->rgPropVals[i], block); FAILED(hr)) {
            MAPIFreeBuffer(block);
            return hr;
        }
    }
    for (std::size_t i = own; i < tags.size(); ++i) {
        for (ULONG v = 0; v < row.cValues; ++v) {
            // Only the identifier is compared, so the value is taken over with the type it has in
            // the row, even if the column asked for another.
            if (PROP_ID(row.lpProps[v].ulPropTag) == PROP_ID(tags[i])) {
                if (const HRESULT hr = CopyPropValueMore(&values[i], row.lpProps[v], block); FAILED(hr)) {
                    MAPIFreeBuffer(block);
                    return hr;
                }
            }
        }
    }
    // The old array is given up only after all copies have succeeded, so a failure above leaves
    // the entry as it was. The entry's array must be a MAPIAllocateBuffer block of its own, since
    // it is freed here and replaced by another one.
    MAPIFreeBuffer(entry->rgPropVals);
    entry->rgPropVals = values;
    entry->cValues = static_cast<ULONG>(tags.size());
    return S_OK;
}

}  // namespace

CABContainer::CABContainer(CABLogon* logon, IMsgStore* store, const StoreEntryId& id, MapiFolderPtr folder,
                           bool root)
    : logon_(logon), id_(id), folder_(std::move(folder)), root_(root) {
    // Balanced by the Release at the end of the destructor, so the logon outlives each use made of
    // it here.
    logon_->AddRef();
}

CABContainer::~CABContainer() {
    // The subscription ends before the sink is released, because the sink's callbacks hold a plain
    // `this` and must not run on a destroyed container. A connection_ of 0 means there is nothing
    // to unsubscribe.
    if (sink_ != nullptr) {
        if (connection_ != 0 && logon_->Support() != nullptr) {
            static_cast<void>(logon_->Support()->Unsubscribe(connection_));
        }
        sink_->Release();
    }
    {
        RecursiveMutexGuard guard(&lock_);
        for (LPTABLEDATA& data : contents_) {
            if (data != nullptr) {
                data->Release();
                data = nullptr;
            }
        }
        for (LPTABLEDATA& data : hierarchy_) {
            if (data != nullptr) {
                data->Release();
                data = nullptr;
            }
        }
    }
    // Has to come last: the steps above still reach the support object through the logon.
    logon_->Release();
}

HRESULT CABContainer::Init() {
    RecursiveMutexGuard guard(&lock_);
    // props_ doubles as the mark that Init has run, so a repeated call does not create a second
    // property object or subscription.
    if (props_ != nullptr) {
        return S_OK;
    }
    HRESULT hr = CreateIProp(&IID_IMAPIPropData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                             nullptr, &props_);
    if (FAILED(hr)) {
        return hr;
    }
    key_ = root_ ? std::u16string(u"root") : ContainerKey(id_);
    std::u16string name = kRootName;
    if (root_) {
        access_ = 1;
    } else {
        // An unreadable PR_ACCESS grants reading only.
        access_ = MAPI_ACCESS_READ;
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(folder_.Get(), PR_ACCESS, &value)) && value != nullptr) {
            access_ = static_cast<ULONG>(value->Value.l);
        }
        MAPIFreeBuffer(value);
        // Cleared so that, if the next read fails without setting it, the MAPIFreeBuffer below
        // gets null and not the block just freed.
        value = nullptr;
        name.clear();
        if (SUCCEEDED(HrGetOneProp(folder_.Get(), PR_DISPLAY_NAME_W, &value)) && value != nullptr) {
            name = WideValue(*value);
        }
        MAPIFreeBuffer(value);
    }
    // The key is the owner number in the first four bytes and the object number in the last four,
    // the layout FillHierarchyRows uses for its rows. Owner 2 and object 5 give 02 00 00 00 05 00
    // 00 00 on a little-endian machine.
    BYTE instanceKey[8];
    std::memcpy(instanceKey, &id_.owner, 4);
    std::memcpy(instanceKey + 4, &id_.objectNumber, 4);
    SPropValue values[10]{};
    SetLong(&values[0], PR_CONTAINER_FLAGS, root_ ? kRootContainerFlags : kFolderContainerFlags);
    SetBinary(&values[1], PR_ENTRYID, &id_, sizeof id_);
    SetBinary(&values[2], PR_INSTANCE_KEY, instanceKey, sizeof instanceKey);
    SetLong(&values[3], PR_OBJECT_TYPE, MAPI_ABCONT);
    SetLong(&values[4], PR_DISPLAY_TYPE, kDisplayTypeNotSpecific);
    values[5].ulPropTag = PR_DISPLAY_NAME_W;
    values[5].Value.lpszW = name.data();
    values[6].ulPropTag = PR_AB_FOLDER_DISPLAY_NAME_W;
    values[6].Value.lpszW = name.data();
    SetLong(&values[7], PR_DEPTH, 0);
    SetLong(&values[8], PR_ACCESS, access_);
    SetLong(&values[9], PR_STATUS, 0);
    // The values point at locals and members, so this call has to come before `name` and
    // `instanceKey` go out of scope.
    hr = props_->SetProps(10, values, nullptr);
    // Without a support object there is nothing to subscribe with; the container then works
    // without change notifications, and the result is that of SetProps.
    if (FAILED(hr) || logon_->Support() == nullptr) {
        return hr;
    }
    CTblAdviseSink::Target target;
    // Row changes go to the contents tables already built, and the second callback announces this
    // container's entry id as modified. Both capture `this` without a reference, which ties the
    // sink's subscription to the container's lifetime.
    target.modifyRow = [this](LPSRow row) { return ModifyContentsRow(row); };
    target.notifyModified = [this] {
        static_cast<void>(logon_->NotifyObject(fnevObjectModified, nullptr, id_, nullptr));
    };
    sink_ = new (std::nothrow) CTblAdviseSink(std::move(target));
    if (sink_ == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // NOTIFKEY ends in a variable-length array, so the buffer is sized by CbNewNOTIFKEY for the
    // whole entry id and aligned for the cast.
    alignas(NOTIFKEY) BYTE keyBytes[CbNewNOTIFKEY(kStoreEntryIdSize)];
    auto* key = reinterpret_cast<NOTIFKEY*>(keyBytes);
    key->cb = kStoreEntryIdSize;
    std::memcpy(key->ab, &id_, kStoreEntryIdSize);
    // The key is the entry id except for this one byte, which is cleared. A notification meant for
    // this subscription needs a key built the same way.
    key->ab[21] = 0;
    return logon_->Support()->Subscribe(key, fnevTableModified, 0, sink_, &connection_);
}

HRESULT CABContainer::QueryInterface(REFIID riid, void** object) {
    // The two MAPI interfaces are answered with the IABContainer pointer; other identifiers, and a
    // null `object`, go on to the base class.
    if (object != nullptr && (riid == IID_IMAPIContainer || riid == IID_IMAPIProp)) {
        AddRef();
        *object = static_cast<IABContainer*>(this);
        return S_OK;
    }
    return ComObject::QueryInterface(riid, object);
}

HRESULT CABContainer::SaveChanges(ULONG) {
    // Nothing is written here. The answer depends on the access bits Init stored, so a folder
    // whose PR_ACCESS could not be read gives E_ACCESSDENIED.
    return (access_ & MAPI_ACCESS_MODIFY) != 0 ? S_OK : E_ACCESSDENIED;
}

HRESULT CABContainer::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG,
                                   LPUNKNOWN* lppUnk) {
    RecursiveMutexGuard guard(&lock_);
    if (ulPropTag != PR_CONTAINER_HIERARCHY && ulPropTag != PR_CONTAINER_CONTENTS) {
        return MAPI_E_NO_SUPPORT;
    }
    if (lpiid == nullptr || *lpiid != IID_IMAPITable || lppUnk == nullptr) {
        return E_NOINTERFACE;
    }
    LPMAPITABLE table = nullptr;
    // Both getters may take lock_ again, which works because it is recursive. In this class
    // GetHierarchyTable refuses, so a hierarchy request ends in MAPI_E_NO_SUPPORT with a null
    // table; the root's list comes from GetRootHierarchyTable.
    const HRESULT hr = ulPropTag == PR_CONTAINER_HIERARCHY ? GetHierarchyTable(ulInterfaceOptions, &table)
                                                           : GetContentsTable(ulInterfaceOptions, &table);
    *lppUnk = table;
    return hr;
}

HRESULT CABContainer::ContentsData(bool unicode, LPTABLEDATA* out) {
    // The caller must hold lock_, and the pointer returned is borrowed from the slot, so the
    // caller must not release it.
    LPTABLEDATA& slot = contents_[unicode ? 1 : 0];
    // With a cached logon the rows are read again on each request. Otherwise the table is kept,
    // and ModifyContentsRow applies later changes to it.
    if (slot != nullptr && logon_->IsCached()) {
        slot->Release();
        slot = nullptr;
    }
    if (slot == nullptr) {
        auto columns = ContentsColumns(unicode);
        LPTABLEDATA data = nullptr;
        HRESULT hr = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                 nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, columns.AsTagArray(), &data);
        if (FAILED(hr)) {
            return hr;
        }
        // The slot is assigned only after a successful fill, so a failed attempt leaves it null
        // and the next request starts over. The fill's own error code is replaced by E_INVALIDARG.
        if (FAILED(FillContentsRows(data, unicode))) {
            data->Release();
            return E_INVALIDARG;
        }
        slot = data;
    }
    *out = slot;
    return S_OK;
}

// Wraps a view of `data` sorted ascending by `sortTag`.
static HRESULT WrappedView(LPTABLEDATA data, ULONG sortTag, LPMAPITABLE* out) {
    LPMAPITABLE view = nullptr;
    HRESULT hr = data->HrGetView(nullptr, nullptr, 0, &view);
    if (FAILED(hr)) {
        return hr;
    }
    // The wrapper takes over the reference to the view. That is why the view is released here only
    // when the wrapper could not be created, while a failed sort releases the wrapper alone.
    auto* table = new (std::nothrow) CABTable(view);
    if (table == nullptr) {
        view->Release();
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // One sort column, with no categories and none expanded.
    SizedSSortOrderSet<1> sort = {1, 0, 0, {{sortTag, TABLE_SORT_ASCEND}}};
    hr = table->SortTable(sort.AsSortOrderSet(), 0);
    if (FAILED(hr)) {
        table->Release();
        return hr;
    }
    *out = table;
    return S_OK;
}

HRESULT CABContainer::GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    RecursiveMutexGuard guard(&lock_);
    if (lppTable == nullptr) {
        return E_INVALIDARG;
    }
    // The root lists containers and has no recipients of its own.
    if (root_) {
        return MAPI_E_NO_SUPPORT;
    }
    // The flag picks the slot, the column types and the sort column together; they have to agree
    // for the view to sort on a column it contains.
    const bool unicode = (ulFlags & MAPI_UNICODE) != 0;
    LPTABLEDATA data = nullptr;
    if (const HRESULT hr = ContentsData(unicode, &data); FAILED(hr)) {
        return hr;
    }
    return WrappedView(data, unicode ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME_A, lppTable);
}

HRESULT CABContainer::FillContentsRows(LPTABLEDATA data, bool unicode) {
    const ULONG email = logon_->GetNamedPropTag(kPsetidAddress, kEmail1AddressTag);
    // A copy does the walking, so the iteration is not run on the folder_ member itself.
    MapiFolderPtr walk = folder_;
    MapiMessagePtr message;
    HRESULT last = S_OK;
    // Counts each message passed, also those that give no row, and serves as instance and record
    // key. If the second of three messages does not open and the others are contacts, the rows get
    // keys 1 and 3.
    ULONG n = 0;
    for (HRESULT step = walk.FirstMessage(&message, MAPI_BEST_ACCESS); step != MAPI_E_NOT_FOUND;
         step = walk.NextMessage(&message, MAPI_BEST_ACCESS)) {
        if (FAILED(step)) {
            // A message that does not open still counts.
            ++n;
            continue;
        }
        ++n;
        // When the named property is unknown only the first four tags are requested, and the tag 0
        // in the last place is not read.
        SizedSPropTagArray<5> tags = {
            email != 0 ? 5u : 4u,
            {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID, PR_MESSAGE_CLASS_A, PR_DISPLAY_NAME_W, email}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        if (FAILED(message.Get()->GetProps(tags.AsTagArray(), 0, &count, &values)) || values == nullptr) {
            continue;
        }
        std::unique_ptr<SPropValue, decltype(&MAPIFreeBuffer)> held(values, MAPIFreeBuffer);
        StoreEntryId server{};
        // GetProps returns values in the order requested and puts an error tag where one is
        // missing, so each position is checked by tag before use. The message's own entry id is
        // preferred, the remote one is the fallback, and without either in the exact size the
        // message is skipped.
        if (values[0].ulPropTag == PR_ENTRYID && values[0].Value.bin.cb == kStoreEntryIdSize) {
            std::memcpy(&server, values[0].Value.bin.lpb, kStoreEntryIdSize);
        } else if (values[1].ulPropTag == PR_REMOTE_OBJECT_ENTRYID &&
                   values[1].Value.bin.cb == kStoreEntryIdSize) {
            std::memcpy(&server, values[1].Value.bin.lpb, kStoreEntryIdSize);
        } else {
            continue;
        }
        if (values[2].ulPropTag != PR_MESSAGE_CLASS_A || values[2].Value.lpszA == nullptr) {
            continue;
        }
        const std::string_view messageClass = values[2].Value.lpszA;
        BYTE type = 0;
        // The comparison is exact and case-sensitive: a class such as "IPM.Contact.Custom" gives
        // no row.
        if (messageClass == "IPM.Contact") {
            type = kABMailUserType;
        } else if (messageClass == "IPM.DistList") {
            type = kABDistListType;
        } else {
            continue;
        }
        const std::u16string name = WideValue(values[3]);
        // The count is checked first because values[4] exists only when five tags were requested.
        // A contact without an address is still listed, with an empty one.
        const std::u16string address = count > 4 && values[4].ulPropTag == email ? WideValue(values[4]) : u"";
        // Joins this container's owner and folder number with the message's number and kind, so
        // the entry id names both the folder and the message.
        const StoreEntryId id = MakeABEntryId(id_.owner, id_.objectNumber, server.objectNumber, type);
        const std::string searchKey = SearchKey(address);
        // Declared out here because the row points into these strings until HrModifyRow has taken
        // it; inside SetText they would be gone too early.
        std::string narrowName;
        std::string narrowType;
        std::string narrowAddress;
        const std::u16string smtp = u"SMTP";
        SPropValue row[9]{};
        SetBinary(&row[0], PR_ENTRYID, &id, sizeof id);
        SetBinary(&row[1], PR_INSTANCE_KEY, &n, sizeof n);
        SetBinary(&row[2], PR_RECORD_KEY, &n, sizeof n);
        SetBinary(&row[3], PR_SEARCH_KEY, searchKey.data(), static_cast<ULONG>(searchKey.size()));
        SetLong(&row[4], PR_DISPLAY_TYPE,
                type == kABMailUserType ? kDisplayTypeMailUser : kDisplayTypeDistList);
        SetLong(&row[5], PR_OBJECT_TYPE, type);
        SetText(&row[6], PR_DISPLAY_NAME_W, name, unicode, &narrowName);
        SetText(&row[7], PR_ADDRTYPE_W, smtp, unicode, &narrowType);
        SetText(&row[8], PR_EMAIL_ADDRESS_W, address, unicode, &narrowAddress);
        SRow one{0, 9, row};
        // Rows are matched on PR_INSTANCE_KEY, and since `n` differs for each message, each call
        // adds a row and replaces none.
        last = data->HrModifyRow(&one);
    }
    return last;
}

HRESULT CABContainer::GetHierarchyTable(ULONG, LPMAPITABLE*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABContainer::GetRootHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    RecursiveMutexGuard guard(&lock_);
    if (lppTable == nullptr) {
        return E_INVALIDARG;
    }
    if (!root_) {
        return MAPI_E_NO_SUPPORT;
    }
    const bool unicode = (ulFlags & MAPI_UNICODE) != 0;
    LPTABLEDATA& slot = hierarchy_[unicode ? 1 : 0];
    // Same rule as for the contents: built anew for a cached logon, otherwise kept. Row
    // notifications go to contents_ alone, so a kept hierarchy stays as it was first read.
    if (slot != nullptr && logon_->IsCached()) {
        slot->Release();
        slot = nullptr;
    }
    if (slot == nullptr) {
        auto columns = HierarchyColumns(unicode);
        LPTABLEDATA data = nullptr;
        const HRESULT hr =
            CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                        TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, columns.AsTagArray(), &data);
        if (FAILED(hr)) {
            return hr;
        }
        if (const HRESULT filled = FillHierarchyRows(data, unicode); FAILED(filled)) {
            data->Release();
            // Without a back end there is no list to read.
            return filled == E_FAIL ? E_FAIL : E_INVALIDARG;
        }
        slot = data;
    }
    return WrappedView(slot, unicode ? PR_DISPLAY_NAME_W : PR_DISPLAY_NAME_A, lppTable);
}

HRESULT CABContainer::FillHierarchyRows(LPTABLEDATA data, bool unicode) {
    CBackEnd* backEnd = logon_->AcquireBackEnd();
    if (backEnd == nullptr) {
        return E_FAIL;
    }
    std::vector<std::pair<ULONG, ULONG>> pairs;
    // The list comes as pairs of owner and folder number. The back end is released straight after
    // the call, before the folders are opened through the store.
    const HRESULT listed = backEnd->GetABContainers(&pairs);
    backEnd->Release();
    if (FAILED(listed)) {
        return listed;
    }
    IMsgStore* store = logon_->AcquireStore();
    if (store == nullptr) {
        return E_FAIL;
    }
    const std::u16string comment = kProviderComment;
    for (const auto& [owner, folderNumber] : pairs) {
        // Two ids are made from each pair: this one opens the folder in the store, and the address
        // book id further down is what the row publishes.
        StoreEntryId storeId = MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, owner, folderNumber, 0);
        MapiFolderPtr folder;
        // A folder that cannot be opened is left out and the rest are still listed. One whose name
        // cannot be read does get a row, with an empty name.
        if (FAILED(folder.OpenFromStore(store, sizeof storeId, reinterpret_cast<LPENTRYID>(&storeId),
                                        MAPI_BEST_ACCESS))) {
            continue;
        }
        std::u16string name;
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(folder.Get(), PR_DISPLAY_NAME_W, &value)) && value != nullptr) {
            name = WideValue(*value);
        }
        MAPIFreeBuffer(value);
        const StoreEntryId id = MakeABEntryId(owner, 0, folderNumber, kABContainerType);
        BYTE instanceKey[8];
        const ULONG ownerNumber = owner;
        const ULONG number = folderNumber;
        std::memcpy(instanceKey, &ownerNumber, 4);
        std::memcpy(instanceKey + 4, &number, 4);
        std::string narrowName;
        std::string narrowFolderName;
        std::string narrowComment;
        SPropValue row[13]{};
        SetBinary(&row[0], PR_INSTANCE_KEY, instanceKey, sizeof instanceKey);
        SetLong(&row[1], PR_DEPTH, 0);
        // The row states read access for each folder; the folder's real PR_ACCESS is read only
        // when Init runs on its container.
        SetLong(&row[2], PR_ACCESS, MAPI_ACCESS_READ);
        SetBinary(&row[3], PR_ENTRYID, &id, sizeof id);
        SetLong(&row[4], PR_OBJECT_TYPE, MAPI_ABCONT);
        SetLong(&row[5], PR_DISPLAY_TYPE, kDisplayTypeNotSpecific);
        SetText(&row[6], PR_DISPLAY_NAME_W, name, unicode, &narrowName);
        SetText(&row[7], PR_AB_FOLDER_DISPLAY_NAME_W, name, unicode, &narrowFolderName);
        SetLong(&row[8], PR_CONTAINER_FLAGS, kFolderContainerFlags);
        SetLong(&row[9], PR_STATUS, 0);
        SetText(&row[10], PR_COMMENT_W, comment, unicode, &narrowComment);
        SetBinary(&row[11], PR_AB_PROVIDER_ID, &kABProviderUid, sizeof kABProviderUid);
        row[12].ulPropTag = PR_AB_FOLDER_DISPLAY_IN_AB;
        row[12].Value.b = 0;
        SRow one{0, 13, row};
        // One row that is refused does not stop the others. The method returns the result of
        // listing, so an empty list is a success with an empty table.
        static_cast<void>(data->HrModifyRow(&one));
    }
    store->Release();
    return listed;
}

HRESULT CABContainer::ModifyContentsRow(LPSRow row) {
    RecursiveMutexGuard guard(&lock_);
    HRESULT result = S_OK;
    // The 8-bit and the Unicode table are changed together, so views of both widths stay alike.
    // Slots not yet built are skipped, as they read the folder when first requested; with no table
    // at all the result is S_OK.
    for (LPTABLEDATA data : contents_) {
        if (data != nullptr) {
            result = data->HrModifyRow(row);
        }
    }
    return result;
}

HRESULT CABContainer::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    // The logon works from the entry id alone; this container's own id plays no part in what is
    // opened.
    return logon_->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
}

HRESULT CABContainer::SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

// Refused like SetSearchCriteria, and the output pointers are left untouched.
HRESULT CABContainer::GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) {
    return MAPI_E_NO_SUPPORT;
}

// Creating, copying and deleting entries are refused, which agrees with the AB_UNMODIFIABLE bit in
// both sets of container flags.
HRESULT CABContainer::CreateEntry(ULONG, LPENTRYID, ULONG, LPMAPIPROP*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABContainer::CopyEntries(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABContainer::DeleteEntries(LPENTRYLIST, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CABContainer::ResolveNames(LPSPropTagArray lpPropTagArray, ULONG, LPADRLIST lpAdrList,
                                   LPFlagList lpFlagList) {
    // The address list and the flag list are walked with one index, so their counts must be equal.
    // A null column list means the default columns, but a list with no columns is an error.
    if (lpAdrList == nullptr || lpFlagList == nullptr || lpAdrList->cEntries != lpFlagList->cFlags ||
        (lpPropTagArray != nullptr && lpPropTagArray->cValues == 0)) {
        return E_INVALIDARG;
    }
    auto defaults = ContentsColumns(true);
    LPSPropTagArray columns = lpPropTagArray != nullptr ? lpPropTagArray : defaults.AsTagArray();
    // The Unicode table data, so that names outside the ANSI code page are searched as they are.
    LPMAPITABLE table = nullptr;
    // On the root this fails with MAPI_E_NO_SUPPORT, so names can be resolved only in a folder
    // container.
    HRESULT hr = GetContentsTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) {
        return hr;
    }
    {
        RecursiveMutexGuard guard(&lock_);
        // Set once before the loop, because the queries below pass no columns and so return the
        // ones set here, which are also the ones merged into the entry.
        hr = table->SetColumns(columns, TBL_BATCH);
    }
    if (FAILED(hr)) {
        table->Release();
        return hr;
    }
    HRESULT result = S_OK;
    for (ULONG i = 0; i < lpAdrList->cEntries; ++i) {
        // Entries already resolved or ambiguous are left alone, so the same lists can be passed to
        // one container after another.
        if (lpFlagList->ulFlag[i] != MAPI_UNRESOLVED) {
            continue;
        }
        ADRENTRY& entry = lpAdrList->aEntries[i];
        const SPropValue* name = PpropFindProp(entry.rgPropVals, entry.cValues, PR_DISPLAY_NAME_W);
        // An entry without a Unicode display name cannot be searched and stays unresolved.
        if (name == nullptr || name->Value.lpszW == nullptr) {
            continue;
        }
        FirstWordSearch search(name->Value.lpszW);
        LPSRowSet rows = nullptr;
        {
            // The logon's lock is held just for the query, not for the merging of its result.
            RecursiveMutexGuard logonGuard(&logon_->Lock());
            if (FAILED(HrQueryAllRows(table, nullptr, search.Restriction(), nullptr, 0, &rows)) ||
                rows == nullptr) {
                FreeProws(rows);
                continue;
            }
        }
        // Exactly one match resolves the entry and extends it with the columns. Two or more mark
        // it ambiguous and leave its values alone; none leaves the flag at MAPI_UNRESOLVED, and a
        // failed query does the same.
        if (rows->cRows == 1) {
            lpFlagList->ulFlag[i] = MAPI_RESOLVED;
            result = MergeResolvedColumns(*columns, rows->aRow[0], &entry);
        } else if (rows->cRows > 1) {
            lpFlagList->ulFlag[i] = MAPI_AMBIGUOUS;
        }
        FreeProws(rows);
    }
    table->Release();
    return result;
}

bool CABContainer::FindContactEntryBySmtp(const std::u16string& address, const std::u16string& addressType,
                                          ULONG* size, LPENTRYID* entryId) {
    // The outputs are written only on success, where the entry id is a MAPIAllocateBuffer block
    // that the caller must free.
    if (size == nullptr || entryId == nullptr || root_) {
        return false;
    }
    bool held = false;
    {
        RecursiveMutexGuard guard(&lock_);
        // The lock covers only this look at the slots, so it is not held during a search on the
        // back end.
        held = contents_[0] != nullptr || contents_[1] != nullptr;
    }
    // A table already held, or a cached logon, makes the contents table the source. Otherwise the
    // back end is asked, which avoids reading the whole folder for one address; if there is no
    // back end, the table is used after all.
    CBackEnd* backEnd = held || logon_->IsCached() ? nullptr : logon_->AcquireBackEnd();
    if (backEnd == nullptr) {
        LPMAPITABLE table = nullptr;
        if (FAILED(GetContentsTable(MAPI_UNICODE, &table))) {
            return false;
        }
        std::string narrowAddress;
        std::string narrowType;
        if (FAILED(ConvertToMultiByteText(address, CP_ACP, false, &narrowAddress)) ||
            FAILED(ConvertToMultiByteText(addressType, CP_ACP, false, &narrowType))) {
            table->Release();
            return false;
        }
        SPropValue values[2]{};
        values[0].ulPropTag = PR_EMAIL_ADDRESS_A;
        values[0].Value.lpszA = narrowAddress.data();
        values[1].ulPropTag = PR_ADDRTYPE_A;
        values[1].Value.lpszA = narrowType.data();
        SRestriction parts[2]{};
        for (int i = 0; i < 2; ++i) {
            parts[i].rt = RES_CONTENT;
            // Asks for a match anywhere in the text and without regard to case, so a longer
            // address that contains the given one also meets this condition. The search on the
            // back end uses FULLSTRING instead.
            parts[i].res.resContent.ulFuzzyLevel = FL_SUBSTRING | FL_IGNORECASE;
            parts[i].res.resContent.ulPropTag = values[i].ulPropTag;
            parts[i].res.resContent.lpProp = &values[i];
        }
        SRestriction both{};
        // Both conditions, address and address type, must hold. The restrictions point at
        // `values`, `parts` and the narrow strings, which therefore stay in scope until the query
        // returns.
        both.rt = RES_AND;
        both.res.resAnd.cRes = 2;
        both.res.resAnd.lpRes = parts;
        auto columns = ContentsColumns(true);
        LPSRowSet rows = nullptr;
        const HRESULT hr = HrQueryAllRows(table, columns.AsTagArray(), &both, nullptr, 0, &rows);
        table->Release();
        bool found = false;
        if (SUCCEEDED(hr) && rows != nullptr) {
            // Takes the first row with a usable entry id. A row without one, or whose copy cannot
            // be allocated, is passed over and the next is tried.
            for (ULONG r = 0; r < rows->cRows && !found; ++r) {
                const SPropValue* id =
                    PpropFindProp(rows->aRow[r].lpProps, rows->aRow[r].cValues, PR_ENTRYID);
                void* copy = nullptr;
                if (id != nullptr && SUCCEEDED(MAPIAllocateBuffer(id->Value.bin.cb, &copy))) {
                    // Copied because the row's own bytes go with FreeProws.
                    std::memcpy(copy, id->Value.bin.lpb, id->Value.bin.cb);
                    *entryId = static_cast<LPENTRYID>(copy);
                    *size = id->Value.bin.cb;
                    found = true;
                }
            }
        }
        FreeProws(rows);
        return found;
    }
    const ULONG email = logon_->GetNamedPropTag(kPsetidAddress, kEmail1AddressTag);
    bool found = false;
    // The catch below turns an exception from building or running the command into "not found", so
    // that the back end is still released.
    try {
        CommandBuffer command;
        command.Init();
        // The command carries two conditions in parentheses, the address property and the message
        // class, each compared as a full string.
        command.Append(" UID SORT (UID) \"UTF-8\" (PROP ");
        command.AppendNumber(email);
        command.Append(" FULLSTRING ");
        const auto bytes = static_cast<std::uint32_t>(address.size() * sizeof(char16_t));
        command.AppendLiteral(ByteSpan(address.data(), bytes)).AppendChar(')');
        // Contacts only, as the contents list them: a message of another class (a list, or a
        // class that only begins with IPM.Contact) with that address is not an entry.
        constexpr char16_t kContactClass[] = u"IPM.Contact";
        // The array includes its terminator, which is taken off: 11 characters make 22 bytes.
        constexpr auto kClassBytes =
            static_cast<std::uint32_t>((std::size(kContactClass) - 1) * sizeof(char16_t));
        command.Append(" (PROP ").AppendNumber(PR_MESSAGE_CLASS_W).Append(" FULLSTRING ");
        command.AppendLiteral(ByteSpan(kContactClass, kClassBytes)).AppendChar(')').AppendCRLF();
        UidArray uids;
        // id_ is in address book form, while the search works on a store folder, hence the
        // conversion.
        const StoreEntryId folder = ABToStoreEntryId(id_);
        // The tag is tested first, so no search is sent when the named property is unknown.
        if (email != 0 && SUCCEEDED(backEnd->SearchOrSort(folder, command, &uids)) && !uids.Empty()) {
            // The first UID found takes the place that FillContentsRows gives to the message's
            // object number, so both ways lead to an id of the same form. The type can be fixed,
            // since the command asked for contacts only.
            const StoreEntryId id =
                MakeABEntryId(id_.owner, id_.objectNumber, uids.GetAt(0), kABMailUserType);
            void* copy = nullptr;
            if (SUCCEEDED(MAPIAllocateBuffer(kStoreEntryIdSize, &copy))) {
                std::memcpy(copy, &id, kStoreEntryIdSize);
                *entryId = static_cast<LPENTRYID>(copy);
                *size = kStoreEntryIdSize;
                found = true;
            }
        }
    } catch (...) {
        found = false;
    }
    // Reached after success, failure and exception alike, and balances AcquireBackEnd.
    backEnd->Release();
    return found;
}

}  // namespace sorvan
