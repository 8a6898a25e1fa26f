#include "mapi/common/backend/named_prop_cache.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/common/common_internal.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

constexpr GUID kPsetidCommon = MakeOleGuid(0x00062008);
constexpr GUID kPsetidAppointment = MakeOleGuid(0x00062002);
constexpr GUID kPsetidMeeting = {0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}};
constexpr GUID kPsetidTask = MakeOleGuid(0x00062003);
constexpr GUID kPsetidLog = MakeOleGuid(0x0006200A);
constexpr GUID kPsPublicStrings = MakeOleGuid(0x00020329);
char16_t kKeywords[] = u"Keywords";

struct WellKnownGroup {
    const GUID* set;
    std::vector<LONG> numbers;
};

std::vector<MAPINAMEID> MakeWellKnownNames() {
    static GUID sets[] = {kPsetidCommon, kPsetidAppointment, kPsetidMeeting, kPsetidTask,
                          kPsetidLog,    kPsetidAddress,     kPsPublicStrings, kPsetidNote};
    const WellKnownGroup groups[] = {
        {&sets[0], {0x8506, 0x8503, 0x8501, 0x8502, 0x8516, 0x8517, 0x8560, 0x8518, 0x8519, 0x8510, 0x8514, 0x850E,
                    0x8539, 0x8535, 0x8534}},
        {&sets[1], {0x8234, 0x8233, 0x8208, 0x8206, 0x8228, 0x8229, 0x820D, 0x820E, 0x8250, 0x8251,
                    0x8257, 0x8223, 0x8216, 0x8201, 0x8217, 0x8205, 0x8213, 0x8215, 0x8235, 0x8236,
                    0x8231, 0x8238, 0x8214, 0x823D, 0x8202, 0x8203, 0x8204, 0x8218}},
        {&sets[2], {0x001A, 0x0001, 0x0003, 0x0023, 0x0002}},
        {&sets[3], {0x8113, 0x8116, 0x811C, 0x8126, 0x8101, 0x8102, 0x8109, 0x8110, 0x8111, 0x8112, 0x8115,
                    0x811A, 0x812A, 0x8129, 0x8123, 0x811F, 0x8127, 0x8121, 0x8122, 0x8104, 0x8105, 0x810F}},
        {&sets[4], {0x870E, 0x870F, 0x8710, 0x8711, 0x8707, 0x870C, 0x8712, 0x8700, 0x8706, 0x8708}},
        {&sets[5], {0x802B, 0x8083, 0x8082, 0x8080, 0x8093, 0x8092, 0x8090, 0x80A3, 0x80A2, 0x80A0, 0x8005,
                    0x8084, 0x8094, 0x80A4, 0x8028, 0x8029, 0x8085, 0x8095, 0x80A5, 0x8006, 0x8022}},
        {&sets[6], {}},  // entry 101: "Keywords", a string name
        {&sets[5], {0x8055, 0x8054, 0x8053, 0x802C, 0x802D, 0x802E}},
        {&sets[7], {0x8B00}},
    };
    std::vector<MAPINAMEID> names;
    for (const WellKnownGroup& group : groups) {
        if (group.numbers.empty()) {
            MAPINAMEID name{};
            name.lpguid = const_cast<GUID*>(group.set);
            name.ulKind = MNID_STRING;
            name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(kKeywords);
            names.push_back(name);
            continue;
        }
        for (const LONG number : group.numbers) {
            MAPINAMEID name{};
            name.lpguid = const_cast<GUID*>(group.set);
            name.ulKind = MNID_ID;
            name.Kind.lID = number;
            names.push_back(name);
        }
    }
    return names;
}

// The 4-byte signature value as the table keeps it.
struct SignatureValue {
    explicit SignatureValue(ULONG signature) : word(signature) {
        value.ulPropTag = kNamedColumnSignature;
        value.Value.bin.cb = sizeof(word);
        value.Value.bin.lpb = reinterpret_cast<BYTE*>(&word);
    }
    ULONG word;
    SPropValue value{};
};

std::size_t NameBytes(const WCHAR* name) {
    return (std::u16string_view(reinterpret_cast<const char16_t*>(name)).size() + 1) * sizeof(WCHAR);
}

}  // namespace

const MAPINAMEID* WellKnownNames() {
    static const std::vector<MAPINAMEID> names = MakeWellKnownNames();
    return names.data();
}

NamedPropCache::NamedPropCache(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                               LPFREEBUFFER freeBuffer, CBackEnd* backEnd)
    : allocateBuffer_(allocateBuffer), allocateMore_(allocateMore), freeBuffer_(freeBuffer), backEnd_(backEnd) {
    if (backEnd_ != nullptr) {
        backEnd_->AddRef();
    }
    for (ULONG& tag : wellKnown_.aulPropTag) {
        tag = PT_ERROR;
    }
}

NamedPropCache::~NamedPropCache() NO_THREAD_SAFETY_ANALYSIS /* the last owner, alone */ {
    if (view_ != nullptr) {
        view_->Release();
    }
    if (table_ != nullptr) {
        table_->Release();
    }
    if (backEnd_ != nullptr) {
        backEnd_->Release();
    }
}

ULONG NamedPropCache::Signature() const {
    MonitorGuard lock(&section_);
    return signature_;
}

HRESULT NamedPropCache::EnsureTable() {
    if (table_ == nullptr) {
        SizedSPropTagArray<6> columns = {6,
                                         {kNamedColumnSignature, kNamedColumnSet, kNamedColumnId, kNamedColumnKind,
                                          kNamedColumnName, kNamedColumnNumber}};
        const HRESULT result = CreateTable(&IID_IMAPITableData, allocateBuffer_, allocateMore_, freeBuffer_, nullptr,
                                           TBLTYPE_DYNAMIC, kNamedColumnId, columns.AsTagArray(), &table_);
        if (FAILED(result)) {
            table_ = nullptr;
            return result;
        }
        nextLocalId_ = kFirstLocalNamedId;
    }
    if (view_ == nullptr) {
        HRESULT result = table_->HrGetView(nullptr, nullptr, 0, &view_);
        if (FAILED(result)) {
            view_ = nullptr;
            return result;
        }
        SizedSPropTagArray<6> columns = {6,
                                         {kNamedColumnSignature, kNamedColumnSet, kNamedColumnId, kNamedColumnKind,
                                          kNamedColumnName, kNamedColumnNumber}};
        result = view_->SetColumns(columns.AsTagArray(), 0);
        if (FAILED(result)) {
            return result;
        }
    }
    return S_OK;
}

std::string NamedPropCache::NameKey(ULONG signature, const GUID& set, ULONG kind, const WCHAR* name,
                                    ULONG number) {
    std::string key(reinterpret_cast<const char*>(&signature), sizeof(signature));
    key.append(reinterpret_cast<const char*>(&set), sizeof(GUID));
    key.push_back(kind == MNID_STRING ? 's' : 'n');
    if (kind == MNID_STRING) {
        key.append(reinterpret_cast<const char*>(name), NameBytes(name) - sizeof(WCHAR));
    } else {
        key.append(reinterpret_cast<const char*>(&number), sizeof(number));
    }
    return key;
}

HRESULT NamedPropCache::FindId(ULONG signature, const MAPINAMEID& name, ULONG* id) {
    if (view_ == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    if (name.lpguid == nullptr || (name.ulKind == MNID_STRING && name.Kind.lpwstrName == nullptr)) {
        return MAPI_E_NOT_FOUND;
    }
    // The table's rows by name: what FindRow on the signature, name and set columns would find,
    // without scanning every row for each name.
    const auto found = idOfName_.find(NameKey(signature, *name.lpguid, name.ulKind, name.Kind.lpwstrName,
                                              static_cast<ULONG>(name.Kind.lID)));
    if (found == idOfName_.end()) {
        return MAPI_E_NOT_FOUND;
    }
    *id = found->second;
    return S_OK;
}

HRESULT NamedPropCache::InsertRow(ULONG signature, const GUID& set, ULONG kind, const WCHAR* name, ULONG number,
                                  ULONG id) {
    if (table_ == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    SignatureValue sig(signature);
    GUID setCopy = set;
    SPropValue values[5] = {};
    values[0] = sig.value;
    values[1].ulPropTag = kNamedColumnSet;
    values[1].Value.lpguid = &setCopy;
    values[2].ulPropTag = kNamedColumnId;
    values[2].Value.l = static_cast<LONG>(id);
    values[3].ulPropTag = kNamedColumnKind;
    values[3].Value.l = static_cast<LONG>(kind);
    if (kind == MNID_STRING) {
        values[4].ulPropTag = kNamedColumnName;
        values[4].Value.lpszW = const_cast<LPWSTR>(name);
    } else {
        values[4].ulPropTag = kNamedColumnNumber;
        values[4].Value.l = static_cast<LONG>(number);
    }
    SRow row{};
    row.cValues = 5;
    row.lpProps = values;
    const HRESULT result = table_->HrModifyRow(&row);
    if (FAILED(result)) {
        return result;
    }
    // The row replaced the one with this identifier, whatever its name.
    const auto previous = nameOfId_.find(id);
    if (previous != nameOfId_.end()) {
        idOfName_.erase(previous->second);
    }
    std::string key = NameKey(signature, set, kind, name, number);
    idOfName_[key] = id;
    nameOfId_[id] = std::move(key);
    return S_OK;
}

HRESULT NamedPropCache::GetPropId(ULONG signature, const GUID& set, const WCHAR* name, ULONG number, ULONG kind,
                                  ULONG* id, ULONG flags) {
    if (id == nullptr || (kind == MNID_STRING && name == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    MonitorGuard lock(&section_);
    if (view_ == nullptr || table_ == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    if ((flags & kNamedSkipLookup) == 0) {
        MAPINAMEID asked{};
        asked.lpguid = const_cast<GUID*>(&set);
        asked.ulKind = kind;
        if (kind == MNID_STRING) {
            asked.Kind.lpwstrName = const_cast<LPWSTR>(name);
        } else {
            asked.Kind.lID = static_cast<LONG>(number);
        }
        const HRESULT found = FindId(signature, asked, id);
        if (found != MAPI_E_NOT_FOUND) {
            return found;
        }
    }
    if ((flags & kNamedInsert) == 0) {
        return MAPI_E_NOT_FOUND;
    }
    const bool local = (flags & kNamedAssignLocal) != 0;
    if (local && nextLocalId_ >= 0xFFFF) {
        return MAPI_E_NOT_ENOUGH_RESOURCES;
    }
    const ULONG newId = local ? nextLocalId_ : *id;
    const HRESULT result = InsertRow(signature, set, kind, name, number, newId);
    if (FAILED(result)) {
        return result;
    }
    if (local) {
        *id = newId;
        ++nextLocalId_;
    }
    return S_OK;
}

HRESULT NamedPropCache::Load(ULONG signature) {
    // The back end first, then the cache (see the header).
    std::optional<CBackEnd::ScopedLock> backEndLock;
    if (backEnd_ != nullptr) {
        const MapiProfilerBracket wait(kProfileLockWait);
        backEndLock.emplace(backEnd_);
    }
    MonitorGuard lock(&section_);
    HRESULT result = EnsureTable();
    if (FAILED(result)) {
        return result;
    }
    if (backEnd_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    for (ULONG& tag : wellKnown_.aulPropTag) {
        tag = PT_ERROR;
    }
    ULONG positions[kWellKnownNameCount];
    const MAPINAMEID* records[kWellKnownNameCount];
    for (ULONG i = 0; i < kWellKnownNameCount; ++i) {
        positions[i] = i;
        records[i] = &WellKnownNames()[i];
    }
    ULONG mapping = signature;
    result = backEnd_->GetNamedPropIds(kWellKnownNameCount, positions, records,
                                       reinterpret_cast<SPropTagArray*>(&wellKnown_), &mapping, MAPI_CREATE);
    bool unresolved = false;
    if (SUCCEEDED(result)) {
        signature_ = mapping;
    }
    for (ULONG i = 0; i < kWellKnownNameCount; ++i) {
        ULONG& tag = wellKnown_.aulPropTag[i];
        const ULONG id = PROP_ID(tag);
        if (FAILED(result) || tag == PT_ERROR || id == 0) {
            tag = PT_ERROR;
            unresolved = true;
            continue;
        }
        const MAPINAMEID& name = WellKnownNames()[i];
        if (FAILED(InsertRow(signature_, *name.lpguid, name.ulKind, name.Kind.lpwstrName,
                             static_cast<ULONG>(name.Kind.lID), id))) {
            tag = PT_ERROR;
            unresolved = true;
        }
    }
    if (FAILED(result)) {
        return result;
    }
    return unresolved ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT NamedPropCache::GetPropIds(ULONG count, MAPINAMEID* const* names, ULONG flags, ULONG signature,
                                   SPropTagArray** tags) {
    if (tags == nullptr || (count != 0 && names == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *tags = nullptr;
    void* block = nullptr;
    HRESULT result = allocateBuffer_(static_cast<ULONG>(CbNewSPropTagArray(count)), &block);
    if (FAILED(result)) {
        return result;
    }
    auto* out = static_cast<SPropTagArray*>(block);
    out->cValues = count;
    std::vector<ULONG> missing;
    // What the table knows needs only the cache's lock.
    {
        MonitorGuard lock(&section_);
        for (ULONG i = 0; i < count; ++i) {
            ULONG id = 0;
            HRESULT found = MAPI_E_NOT_FOUND;
            if ((flags & kNamedSkipLookup) == 0 && names[i] != nullptr) {
                found = FindId(signature, *names[i], &id);
            }
            if (found == S_OK) {
                out->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, id);
            } else {
                out->aulPropTag[i] = PT_ERROR;
                missing.push_back(i);
            }
        }
    }
    result = S_OK;
    if (!missing.empty()) {
        result = AskServerForIds(missing, names, flags, signature, out);
    }
    *tags = out;
    if (FAILED(result)) {
        return result;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (PROP_TYPE(out->aulPropTag[i]) == PT_ERROR) {
            return MAPI_W_ERRORS_RETURNED;
        }
    }
    return result;
}

HRESULT NamedPropCache::AskServerForIds(std::vector<ULONG>& missing, MAPINAMEID* const* names, ULONG flags,
                                        ULONG signature, SPropTagArray* out) {
    if (backEnd_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    // The back end's mutex before the cache's: the reader of a FETCH reply holds the back end's
    // and asks the cache.
    std::optional<CBackEnd::ScopedLock> backEndLock;
    {
        const MapiProfilerBracket wait(kProfileLockWait);
        backEndLock.emplace(backEnd_);
    }
    MonitorGuard lock(&section_);
    // Another thread may have asked for the same names while this one waited.
    std::vector<ULONG> still;
    for (const ULONG i : missing) {
        ULONG id = 0;
        if (names[i] != nullptr && (flags & kNamedSkipLookup) == 0 && FindId(signature, *names[i], &id) == S_OK) {
            out->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, id);
        } else {
            still.push_back(i);
        }
    }
    if (still.empty()) {
        return S_OK;
    }
    ULONG mapping = signature;
    const HRESULT result = backEnd_->GetNamedPropIds(static_cast<ULONG>(still.size()), still.data(), names, out,
                                                     &mapping, flags & MAPI_CREATE);
    if (FAILED(result)) {
        for (const ULONG i : still) {
            out->aulPropTag[i] = PT_ERROR;
        }
        return result;
    }
    signature_ = mapping;
    for (const ULONG i : still) {
        const ULONG id = PROP_ID(out->aulPropTag[i]);
        const MAPINAMEID* name = names[i];
        if (id == 0 || name == nullptr || name->lpguid == nullptr ||
            FAILED(InsertRow(mapping, *name->lpguid, name->ulKind, name->Kind.lpwstrName,
                             static_cast<ULONG>(name->Kind.lID), id))) {
            out->aulPropTag[i] = PT_ERROR;
            continue;
        }
        out->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, id);
    }
    return S_OK;
}

HRESULT NamedPropCache::FindName(ULONG tag, const GUID* set, void* parent, MAPINAMEID* record, ULONG signature) {
    if (view_ == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    SignatureValue sig(signature);
    SPropValue id{};
    id.ulPropTag = kNamedColumnId;
    id.Value.l = static_cast<LONG>(PROP_ID(tag));
    SPropValue setValue{};
    setValue.ulPropTag = kNamedColumnSet;
    setValue.Value.lpguid = const_cast<GUID*>(set);
    SRestriction parts[3] = {};
    const SPropValue* values[3] = {&sig.value, &id, &setValue};
    const ULONG used = set != nullptr ? 3 : 2;
    for (ULONG i = 0; i < used; ++i) {
        parts[i].rt = RES_PROPERTY;
        parts[i].res.resProperty.relop = RELOP_EQ;
        parts[i].res.resProperty.ulPropTag = values[i]->ulPropTag;
        parts[i].res.resProperty.lpProp = const_cast<SPropValue*>(values[i]);
    }
    SRestriction all{};
    all.rt = RES_AND;
    all.res.resAnd.cRes = used;
    all.res.resAnd.lpRes = parts;
    HRESULT result = view_->FindRow(&all, BOOKMARK_BEGINNING, 0);
    if (FAILED(result)) {
        return result;
    }
    SRowSet* rows = nullptr;
    result = view_->QueryRows(1, TBL_NOADVANCE, &rows);
    if (FAILED(result)) {
        return result;
    }
    std::unique_ptr<SRowSet, void (*)(SRowSet*)> holder(rows, FreeProws);
    if (rows == nullptr || rows->cRows != 1) {
        return MAPI_E_NOT_FOUND;
    }
    const SRow& row = rows->aRow[0];
    const SPropValue* foundSet = PpropFindProp(row.lpProps, row.cValues, kNamedColumnSet);
    const SPropValue* kind = PpropFindProp(row.lpProps, row.cValues, kNamedColumnKind);
    if (foundSet == nullptr || kind == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    void* guid = nullptr;
    result = allocateMore_(sizeof(GUID), parent, &guid);
    if (FAILED(result)) {
        return result;
    }
    std::memcpy(guid, foundSet->Value.lpguid, sizeof(GUID));
    *record = MAPINAMEID{};
    record->lpguid = static_cast<GUID*>(guid);
    record->ulKind = static_cast<ULONG>(kind->Value.l);
    if (record->ulKind == MNID_STRING) {
        const SPropValue* name = PpropFindProp(row.lpProps, row.cValues, kNamedColumnName);
        if (name == nullptr) {
            return MAPI_E_NOT_FOUND;
        }
        const std::size_t bytes = NameBytes(name->Value.lpszW);
        void* copy = nullptr;
        result = allocateMore_(static_cast<ULONG>(bytes), parent, &copy);
        if (FAILED(result)) {
            return result;
        }
        std::memcpy(copy, name->Value.lpszW, bytes);
        record->Kind.lpwstrName = static_cast<LPWSTR>(copy);
    } else {
        const SPropValue* number = PpropFindProp(row.lpProps, row.cValues, kNamedColumnNumber);
        if (number == nullptr) {
            return MAPI_E_NOT_FOUND;
        }
        record->Kind.lID = number->Value.l;
    }
    return S_OK;
}

HRESULT NamedPropCache::GetName(ULONG tag, const GUID* set, void* parent, MAPINAMEID** record, ULONG signature) {
    if (record == nullptr || parent == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    HRESULT result = allocateMore_(sizeof(MAPINAMEID), parent, &block);
    if (FAILED(result)) {
        return result;
    }
    MonitorGuard lock(&section_);
    result = FindName(tag, set, parent, static_cast<MAPINAMEID*>(block), signature);
    *record = SUCCEEDED(result) ? static_cast<MAPINAMEID*>(block) : nullptr;
    return result;
}

HRESULT NamedPropCache::GetNames(SPropTagArray* tags, const GUID* set, ULONG flags, ULONG signature, ULONG* count,
                                 MAPINAMEID*** names) {
    if (tags == nullptr || count == nullptr || names == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *names = nullptr;
    *count = 0;
    const ULONG total = tags->cValues;
    void* block = nullptr;
    HRESULT result = allocateBuffer_(static_cast<ULONG>(std::max<std::size_t>(total, 1) * sizeof(MAPINAMEID*)),
                                     &block);
    if (FAILED(result)) {
        return result;
    }
    auto** out = static_cast<MAPINAMEID**>(block);
    std::vector<ULONG> missing;
    {
        MonitorGuard lock(&section_);
        for (ULONG i = 0; i < total; ++i) {
            out[i] = nullptr;
            void* record = nullptr;
            if (FAILED(allocateMore_(sizeof(MAPINAMEID), block, &record))) {
                missing.push_back(i);
                continue;
            }
            if (FindName(tags->aulPropTag[i], set, block, static_cast<MAPINAMEID*>(record), signature) == S_OK) {
                out[i] = static_cast<MAPINAMEID*>(record);
            } else {
                missing.push_back(i);
            }
        }
    }
    *names = out;
    *count = total;
    if (missing.empty()) {
        return S_OK;
    }
    return AskServerForNames(missing, tags, set, flags, signature, out);
}

HRESULT NamedPropCache::AskServerForNames(const std::vector<ULONG>& missing, SPropTagArray* tags, const GUID* set,
                                          ULONG flags, ULONG signature, MAPINAMEID** out) {
    const auto failAll = [&](HRESULT result) {
        for (const ULONG i : missing) {
            tags->aulPropTag[i] = PROP_TAG(PT_ERROR, PROP_ID(tags->aulPropTag[i]));
        }
        return result;
    };
    if (backEnd_ == nullptr) {
        return failAll(MAPI_E_NO_SUPPORT);
    }
    std::optional<CBackEnd::ScopedLock> backEndLock;
    {
        const MapiProfilerBracket wait(kProfileLockWait);
        backEndLock.emplace(backEnd_);
    }
    MonitorGuard lock(&section_);
    const HRESULT result = backEnd_->GetNamesFromPropIds(static_cast<ULONG>(missing.size()), missing.data(),
                                                         tags->aulPropTag, tags->cValues, set, flags, signature, out);
    if (FAILED(result)) {
        for (const ULONG i : missing) {
            out[i] = nullptr;
        }
        return failAll(result);
    }
    bool errors = false;
    for (const ULONG i : missing) {
        const MAPINAMEID* name = out[i];
        const ULONG id = PROP_ID(tags->aulPropTag[i]);
        if (name == nullptr || name->lpguid == nullptr ||
            FAILED(InsertRow(signature, *name->lpguid, name->ulKind, name->Kind.lpwstrName,
                             static_cast<ULONG>(name->Kind.lID), id))) {
            tags->aulPropTag[i] = PROP_TAG(PT_ERROR, id);
            errors = true;
        }
    }
    return errors ? MAPI_W_ERRORS_RETURNED : result;
}

HRESULT NamedPropCache::NamedTagsOf(const SPropTagArray* tags, SPropTagArray** named) const {
    if (tags == nullptr || named == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ULONG n = 0;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        n += PROP_ID(tags->aulPropTag[i]) >= 0x8000 ? 1 : 0;
    }
    void* block = nullptr;
    const HRESULT result = allocateBuffer_(static_cast<ULONG>(CbNewSPropTagArray(n)), &block);
    if (FAILED(result)) {
        *named = nullptr;
        return result;
    }
    auto* out = static_cast<SPropTagArray*>(block);
    out->cValues = 0;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        const ULONG id = PROP_ID(tags->aulPropTag[i]);
        if (id >= 0x8000) {
            out->aulPropTag[out->cValues++] = PROP_TAG(PT_UNSPECIFIED, id);
        }
    }
    *named = out;
    return S_OK;
}

HRESULT NamedPropCache::MapiNamesOf(const SPropTagArray* tags, SPropTagArray** outTags, MAPINAMEID*** names,
                                    ULONG* count) const {
    if (tags == nullptr || outTags == nullptr || names == nullptr || count == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *outTags = nullptr;
    *names = nullptr;
    *count = 0;
    ULONG n = 0;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        n += PROP_ID(tags->aulPropTag[i]) < 0x8000 ? 1 : 0;
    }
    void* tagBlock = nullptr;
    HRESULT result = allocateBuffer_(static_cast<ULONG>(CbNewSPropTagArray(n)), &tagBlock);
    if (FAILED(result)) {
        return result;
    }
    void* nameBlock = nullptr;
    result = allocateBuffer_(static_cast<ULONG>(std::max<ULONG>(n, 1) * sizeof(MAPINAMEID*)), &nameBlock);
    if (FAILED(result)) {
        freeBuffer_(tagBlock);
        return result;
    }
    auto* outTagArray = static_cast<SPropTagArray*>(tagBlock);
    auto** outNames = static_cast<MAPINAMEID**>(nameBlock);
    outTagArray->cValues = 0;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        const ULONG tag = tags->aulPropTag[i];
        if (PROP_ID(tag) >= 0x8000) {
            continue;
        }
        void* record = nullptr;
        void* guid = nullptr;
        if (FAILED(result = allocateMore_(sizeof(MAPINAMEID), nameBlock, &record)) ||
            FAILED(result = allocateMore_(sizeof(GUID), nameBlock, &guid))) {
            freeBuffer_(tagBlock);
            freeBuffer_(nameBlock);
            return result;
        }
        std::memcpy(guid, &PS_MAPI, sizeof(GUID));
        auto* name = static_cast<MAPINAMEID*>(record);
        *name = MAPINAMEID{};
        name->lpguid = static_cast<GUID*>(guid);
        name->ulKind = MNID_ID;
        name->Kind.lID = static_cast<LONG>(PROP_ID(tag));
        outNames[outTagArray->cValues] = name;
        outTagArray->aulPropTag[outTagArray->cValues++] = tag;
    }
    *outTags = outTagArray;
    *names = outNames;
    *count = outTagArray->cValues;
    return S_OK;
}

HRESULT NamedPropCache::GetPropId(const GUID& propertySet, const WCHAR* name, bool create, std::uint16_t* id) {
    if (name == nullptr || id == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    MAPINAMEID asked{};
    asked.lpguid = const_cast<GUID*>(&propertySet);
    asked.ulKind = MNID_STRING;
    asked.Kind.lpwstrName = const_cast<LPWSTR>(name);
    MAPINAMEID* list[] = {&asked};
    SPropTagArray* tags = nullptr;
    const HRESULT result = GetPropIds(1, list, create ? MAPI_CREATE : 0, Signature(), &tags);
    HRESULT answer = FAILED(result) ? result : MAPI_E_NOT_FOUND;
    if (tags != nullptr) {
        if (SUCCEEDED(result) && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR) {
            *id = static_cast<std::uint16_t>(PROP_ID(tags->aulPropTag[0]));
            answer = S_OK;
        }
        freeBuffer_(tags);
    }
    return answer;
}

}  // namespace sorvan
