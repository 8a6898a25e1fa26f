/*
 * Keeps a message store with folders, messages, recipients and attachments in memory and serves
 * them through MAPI interfaces, with failures and refusals that a test can switch on. Property
 * values live in a PropBag per object: GetProps and SetProps work on the bag directly, while a
 * PropertyStream edits a separate buffer that reaches the bag at Commit. MemoryStore::Create comes
 * first, because it builds the root folder and the store then hands out the entry IDs. The store
 * owns its registered folders and messages, folders list them without a reference, and a message
 * owns its attachments. Tables are built by MakeTableView from the lists as they stand at the
 * call. MemoryStream is a separate byte stream with its own failure switches.
 */
#include "platform/mapi/testing/memory_objects.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"
#include "platform/mapi/table/table_data.h"

namespace mapi::test {
namespace {

// The objects' own identifiers and names: a test built on an object that lacks them would
// check nothing, so a failure to set one ends the building loudly.
void SetBuilt(PropBag& props, const SPropValue& value) {
    if (FAILED(props.Set(value))) {
        throw std::bad_alloc();
    }
}

// One value in its own MAPI block, its data chained to it.
LPSPropValue CopyValue(const SPropValue& value) {
    // The value and its data share one allocation chain, so a single MAPIFreeBuffer on the
    // returned pointer frees both. That is also why a failed copy needs no cleanup beyond freeing
    // the block.
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), &block))) {
        return nullptr;
    }
    auto* copy = static_cast<LPSPropValue>(block);
    if (FAILED(PropCopyMore(copy, &value, MAPIAllocateMore, block))) {
        MAPIFreeBuffer(block);
        return nullptr;
    }
    return copy;
}

// The bytes a binary or text value holds (text without its terminator); 0 for other types.
std::size_t ValueBytes(const SPropValue& value) {
    // Text is measured in bytes, not characters: "abc" counts 3 as PT_STRING8 and 6 as PT_UNICODE.
    // GetProps compares this number with the store's large value limit.
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_BINARY:
            return value.Value.bin.cb;
        case PT_STRING8:
            return std::strlen(value.Value.lpszA);
        case PT_UNICODE:
            return std::char_traits<char16_t>::length(value.Value.lpszW) * sizeof(char16_t);
        default:
            return 0;
    }
}

// The result borrows the memory of `bytes`, so `bytes` must outlive every use of the value. The
// const_cast is there because the MAPI structure has a non-const pointer; callers here pass the
// value on to be copied.
SPropValue BinaryValue(ULONG tag, const Bytes& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = const_cast<LPBYTE>(bytes.data());
    return value;
}

}  // namespace

// ---- PropBag

PropBag::~PropBag() {
    // Each entry is the head of its own MAPI block, so one call per value also frees the data
    // chained to it.
    for (LPSPropValue value : values_) {
        MAPIFreeBuffer(value);
    }
}

// Stores a deep copy, so the caller may free its value afterwards. The bag holds at most one value
// per property ID, whatever the type: setting a PT_UNICODE name drops a PT_STRING8 value stored
// under the same ID. A replaced value moves to the end of the order that GetPropList and GetProps
// report.
HRESULT PropBag::Set(const SPropValue& value) {
    // Copying before removing keeps the old value when memory runs out, and lets `value` point
    // into this same bag.
    LPSPropValue copy = CopyValue(value);
    if (copy == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    Remove(PROP_TAG(PT_UNSPECIFIED, PROP_ID(value.ulPropTag)));
    values_.push_back(copy);
    return S_OK;
}

// Matches the ID and then the type, where PT_UNSPECIFIED in `tag` accepts whatever type is stored.
// No conversion takes place: asking for the PT_STRING8 form of a value stored as PT_UNICODE gives
// nullptr. The pointer stays owned by the bag and is good until that property is set again or
// removed.
const SPropValue* PropBag::Find(ULONG tag) const {
    for (LPSPropValue value : values_) {
        if (PROP_ID(value->ulPropTag) != PROP_ID(tag)) {
            continue;
        }
        if (PROP_TYPE(tag) == PT_UNSPECIFIED || PROP_TYPE(tag) == PROP_TYPE(value->ulPropTag)) {
            return value;
        }
    }
    return nullptr;
}

// Compares IDs and ignores the type in `tag`. An absent property is no error.
void PropBag::Remove(ULONG tag) {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
        if (PROP_ID((*it)->ulPropTag) == PROP_ID(tag)) {
            // Set keeps IDs unique, so the search can stop at the first match. It also has to,
            // because erase invalidates the iterator.
            MAPIFreeBuffer(*it);
            values_.erase(it);
            return;
        }
    }
}

// ---- Folder tables

// A view of the table engine over rows in the given order, each row numbered by PR_ROWID.
[[nodiscard]] HRESULT MakeTableView(const std::vector<std::vector<SPropValue>>& rows, LPMAPITABLE* view) {
    // PR_ROWID is the index column of the table data, so the number added to each row below keeps
    // rows with equal contents apart.
    ITableData* data = nullptr;
    HRESULT hr = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                             nullptr, TBLTYPE_DYNAMIC, PR_ROWID, nullptr, &data);
    if (FAILED(hr)) {
        return hr;
    }
    // The loop stops at the first row that fails, and no view is made then. The row is copied into
    // `values` so that the number can be added without changing the caller's rows.
    for (std::size_t k = 0; k < rows.size() && SUCCEEDED(hr); ++k) {
        std::vector<SPropValue> values = rows[k];
        SPropValue number{};
        number.ulPropTag = PR_ROWID;
        number.Value.l = static_cast<LONG>(k);
        values.push_back(number);
        SRow row{0, static_cast<ULONG>(values.size()), values.data()};
        hr = data->HrModifyRow(&row);
    }
    if (SUCCEEDED(hr)) {
        hr = data->HrGetView(nullptr, nullptr, 0, view);
    }
    data->Release();  // the view holds its table data
    return hr;
}

// Lets the inner table answer and then gives every returned row one more column holding `extra_`,
// whatever columns the inner table delivered. On a failure part way the whole row set is freed and
// the caller gets a null pointer, not a mixture of widened and plain rows.
HRESULT ExtraColumnTable::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
    HRESULT hr = inner_->QueryRows(lRowCount, ulFlags, lppRows);
    if (FAILED(hr)) {
        return hr;
    }
    for (ULONG r = 0; r < (*lppRows)->cRows; ++r) {
        SRow& row = (*lppRows)->aRow[r];
        void* block = nullptr;
        // A row's array cannot grow in place, so a new block with room for one more value replaces
        // it. A row of 3 values gets room for 4, and the extra one lands at index 3.
        if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>((row.cValues + 1) * sizeof(SPropValue)), &block))) {
            FreeProws(*lppRows);
            *lppRows = nullptr;
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        auto* values = static_cast<LPSPropValue>(block);
        SCODE copied = S_OK;
        // The values are copied deeply into the new block, because data they point to may be
        // chained to the old array, which is freed below.
        for (ULONG c = 0; c < row.cValues && SUCCEEDED(copied); ++c) {
            copied = PropCopyMore(&values[c], &row.lpProps[c], MAPIAllocateMore, block);
        }
        if (SUCCEEDED(copied)) {
            copied = PropCopyMore(&values[row.cValues], &extra_, MAPIAllocateMore, block);
        }
        if (FAILED(copied)) {
            MAPIFreeBuffer(block);
            FreeProws(*lppRows);
            *lppRows = nullptr;
            return copied;
        }
        // The swap comes after all copies have succeeded. The new array is a block of its own like
        // the old one, so FreeProws can still free the set row by row.
        MAPIFreeBuffer(row.lpProps);
        row.lpProps = values;
        ++row.cValues;
    }
    return S_OK;
}

// A property's bytes in a memory stream; Commit sets the property from them when the stream was
// opened for writing. Keeps its object alive.
class PropertyStream final : public ::mapi::ComObject<IStream, IID_IStream> {
public:
    // Takes over the caller's reference to `buffer`, which the destructor releases. The reference
    // taken on `owner` keeps alive the object that holds `props`, so the stream stays usable after
    // the caller has released that object.
    PropertyStream(IUnknown* owner, PropBag& props, ULONG tag, bool writable, IStream* buffer)
        : owner_(owner), props_(props), tag_(tag), writable_(writable), buffer_(buffer) {
        owner_->AddRef();
    }

    // Reads give the first `bytes` bytes, then fail with `failure`.
    void FailReads(std::size_t bytes, HRESULT failure) {
        readLimit_ = bytes;
        readFailure_ = failure;
    }

    [[nodiscard]] HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    // Written bytes go to the buffer alone; the property keeps its old value until Commit.
    [[nodiscard]] HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        return writable_ ? buffer_->Write(pv, cb, pcbWritten) : MAPI_E_NO_ACCESS;
    }
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        return buffer_->Seek(move, origin, position);
    }
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER size) override {
        return writable_ ? buffer_->SetSize(size) : MAPI_E_NO_ACCESS;
    }
    // Reads from here and writes there, a chunk at a time, `size` bytes or up to the end.
    [[nodiscard]] HRESULT CopyTo(IStream* destination, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override;
    [[nodiscard]] HRESULT Commit(DWORD) override;
    [[nodiscard]] HRESULT Revert() override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD flags) override { return buffer_->Stat(stat, flags); }
    [[nodiscard]] HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    // The owner goes last, since releasing it may destroy the bag that `props_` refers to.
    ~PropertyStream() override {
        buffer_->Release();
        owner_->Release();
    }

    IUnknown* const owner_;
    // Belongs to `owner_`, so it is valid just as long as the reference on the owner is held.
    PropBag& props_;
    const ULONG tag_;
    const bool writable_;
    IStream* const buffer_;
    // Counts from the start of the stream, and has a meaning just while `readFailure_` is a
    // failure code. With S_OK there, reads are not limited.
    std::size_t readLimit_ = 0;
    HRESULT readFailure_ = S_OK;
};

// The limit applies to the stream position and not to a running total, so seeking back makes the
// first bytes readable again.
HRESULT PropertyStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (SUCCEEDED(readFailure_)) {
        return buffer_->Read(pv, cb, pcbRead);
    }
    if (pcbRead != nullptr) {
        *pcbRead = 0;
    }
    // A move of zero from the current position changes nothing and reports where the buffer
    // stands.
    ULARGE_INTEGER position{};
    LARGE_INTEGER none{};
    if (const HRESULT hr = buffer_->Seek(none, STREAM_SEEK_CUR, &position); FAILED(hr)) {
        return hr;
    }
    if (position.QuadPart >= readLimit_) {
        return readFailure_;
    }
    // Shortens the read that would cross the limit, so the bytes before it are still delivered.
    // With a limit of 10, a read of 4 bytes at position 8 gives 2, and the next read, at position
    // 10, gives the failure.
    const auto left = static_cast<ULONG>(std::min<ULONGLONG>(readLimit_ - position.QuadPart, cb));
    return buffer_->Read(pv, left, pcbRead);
}

// Goes through this class's own Read, so a failure set by FailReads shows up here too. The two
// counters grow chunk by chunk, and after a failure they tell how much had been moved by then.
HRESULT PropertyStream::CopyTo(IStream* destination, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                               ULARGE_INTEGER* written) {
    if (read != nullptr) {
        read->QuadPart = 0;
    }
    if (written != nullptr) {
        written->QuadPart = 0;
    }
    if (destination == nullptr) {
        return STG_E_INVALIDPOINTER;
    }
    char chunk[65536];
    // A `size` beyond the content is allowed: the copy then ends at the first read that returns
    // nothing. With 100000 bytes and a larger `size`, the reads give 65536, 34464 and then 0.
    ULONGLONG left = size.QuadPart;
    while (left > 0) {
        ULONG got = 0;
        if (const HRESULT hr = Read(chunk, static_cast<ULONG>(std::min<ULONGLONG>(left, sizeof chunk)), &got);
            FAILED(hr)) {
            return hr;
        }
        if (got == 0) {
            break;
        }
        if (read != nullptr) {
            read->QuadPart += got;
        }
        ULONG put = 0;
        if (const HRESULT hr = destination->Write(chunk, got, &put); FAILED(hr)) {
            return hr;
        }
        if (written != nullptr) {
            written->QuadPart += put;
        }
        // A destination that accepts less than it was given counts as full. The bytes it did take
        // are already in `written`.
        if (put != got) {
            return STG_E_MEDIUMFULL;
        }
        left -= got;
    }
    return S_OK;
}

// Copies the whole buffer, from its start and not from the current position, into the property. A
// stream opened without write access has nothing to store and reports success.
HRESULT PropertyStream::Commit(DWORD) {
    if (!writable_) {
        return S_OK;
    }
    // STATFLAG_NONAME leaves the name out, so there is no string to free afterwards.
    STATSTG stat{};
    if (const HRESULT hr = buffer_->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) {
        return hr;
    }
    ULARGE_INTEGER position{};
    // This zero offset serves twice: from the current position it asks where the stream stands,
    // and from the beginning it rewinds.
    LARGE_INTEGER start{};
    if (const HRESULT hr = buffer_->Seek(start, STREAM_SEEK_CUR, &position); FAILED(hr)) {
        return hr;
    }
    // The buffer holds text without its terminator, so two zero bytes are added, enough for one
    // char16_t. An empty stream thus becomes an empty string. Binary values leave them out,
    // because their size comes from `read`.
    std::vector<char> bytes(static_cast<std::size_t>(stat.cbSize.QuadPart) + 2, '\0');
    ULONG read = 0;
    HRESULT hr = buffer_->Seek(start, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) {
        hr = buffer_->Read(bytes.data(), static_cast<ULONG>(stat.cbSize.QuadPart), &read);
    }
    // The position goes back before the result of the read is looked at, so the caller finds the
    // stream where it left it after a failed read as well.
    LARGE_INTEGER back{};
    back.QuadPart = static_cast<LONGLONG>(position.QuadPart);
    (void)buffer_->Seek(back, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    SPropValue value{};
    value.ulPropTag = tag_;
    switch (PROP_TYPE(tag_)) {
        case PT_BINARY:
            value.Value.bin = {read, reinterpret_cast<LPBYTE>(bytes.data())};
            break;
        case PT_STRING8:
            value.Value.lpszA = bytes.data();
            break;
        // OpenProperty admits PT_BINARY, PT_STRING8 and PT_UNICODE, so what arrives here is
        // PT_UNICODE.
        default:
            value.Value.lpszW = reinterpret_cast<LPWSTR>(bytes.data());
            break;
    }
    // `bytes` dies with this call; the bag keeps its own copy.
    return props_.Set(value);
}

// ---- MemoryPropObject

template <typename Interface>
HRESULT MemoryPropObject<Interface>::QueryInterface(REFIID riid, void** ppvObject) {
    // Answers for the base interfaces and the object's own `iid_`, then for one additional
    // interface that a test may have set. An unknown interface gives E_NOINTERFACE and a null
    // pointer.
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    // IMAPIFolder derives from IMAPIContainer, so a folder pointer can be handed out for both.
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == iid_ ||
        (riid == IID_IMAPIContainer && iid_ == IID_IMAPIFolder)) {
        AddRef();
        *ppvObject = static_cast<Interface*>(this);
        return S_OK;
    }
    // The additional interface is either a separate object, which then receives the reference, or
    // this object under another identifier. The reference has to go to the one whose pointer is
    // returned, because the caller will release that one.
    if (answersAlso_ && riid == alsoIid_) {
        if (alsoFace_ != nullptr) {
            alsoFace_->AddRef();
            *ppvObject = alsoFace_;
        } else {
            AddRef();
            *ppvObject = static_cast<Interface*>(this);
        }
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

// Named properties are kept once, in the store, so every object that answers gives the same IDs.
// An object answers when its own switch or the store-wide one is on; an object without a store
// gives E_NOTIMPL.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                                     LPSPropTagArray* lppPropTags) {
    if (store_ == nullptr || (!namesFromStore_ && !store_->ObjectsAnswerNames())) {
        return E_NOTIMPL;
    }
    return store_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
}

// Follows the same two switches as GetIDsFromNames, so an object supports both directions or
// neither.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                                     ULONG ulFlags, ULONG* lpcPropNames,
                                                     LPMAPINAMEID** lpppPropNames) {
    if (store_ == nullptr || (!namesFromStore_ && !store_->ObjectsAnswerNames())) {
        return E_NOTIMPL;
    }
    return store_->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
}

// The copying itself is a function that the store's Copier supplies; without one the call is not
// implemented. The source is passed as an `Interface` pointer together with `iid_`, so that
// pointer and identifier agree. The window handle and the progress object are dropped.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                            LPSPropTagArray lpExcludeProps, ULONG_PTR, LPMAPIPROGRESS,
                                            LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                            LPSPropProblemArray* lppProblems) {
    if (store_ == nullptr || store_->Copier().copyTo == nullptr) {
        return E_NOTIMPL;
    }
    return store_->Copier().copyTo(&iid_, static_cast<Interface*>(this), ciidExclude, rgiidExclude,
                                   lpExcludeProps, lpInterface, lpDestObj, ulFlags, lppProblems);
}

// Works as CopyTo does, but depends on the Copier's separate `copyProps`, so a test can supply one
// function without the other.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR, LPMAPIPROGRESS,
                                               LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                               LPSPropProblemArray* lppProblems) {
    if (store_ == nullptr || store_->Copier().copyProps == nullptr) {
        return E_NOTIMPL;
    }
    return store_->Copier().copyProps(&iid_, static_cast<Interface*>(this), lpIncludeProps, lpInterface,
                                      lpDestObj, ulFlags, lppProblems);
}

// The count is kept in a local because the members are gone once the object has deleted itself.
template <typename Interface>
ULONG MemoryPropObject<Interface>::Release() {
    const ULONG count = refs_.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

// Property changes are already in the bag, so saving has no data to write. A failure set by the
// test returns before OnSave and before the counter, so a failed save neither assigns a deferred
// entry ID nor counts.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::SaveChanges(ULONG) {
    if (FAILED(saveFailure_)) {
        return saveFailure_;
    }
    OnSave();
    ++saves_;
    return S_OK;
}

// Answers with one value per tag, in the order asked for, all in a single MAPI block that the
// caller frees once. A property that cannot be given becomes a PT_ERROR value in its place and
// turns the result into the warning MAPI_W_ERRORS_RETURNED, which is still a success code.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                              LPSPropValue* lppPropArray) {
    if (lpcValues == nullptr || lppPropArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpcValues = 0;
    *lppPropArray = nullptr;
    if (FAILED(getPropsFailure_)) {
        return getPropsFailure_;
    }
    // Acts like an object without wide text support: the flag alone or one wide tag in the list
    // refuses the whole call, even when the other tags could be answered.
    if (refuseWide_) {
        bool wide = (ulFlags & MAPI_UNICODE) != 0;
        for (ULONG k = 0; lpPropTagArray != nullptr && k < lpPropTagArray->cValues; ++k) {
            const ULONG type = PROP_TYPE(lpPropTagArray->aulPropTag[k]);
            wide = wide || type == PT_UNICODE || type == PT_MV_UNICODE;
        }
        if (wide) {
            return MAPI_E_BAD_CHARWIDTH;
        }
    }
    std::vector<ULONG> tags;
    if (lpPropTagArray != nullptr) {
        tags.assign(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
        // Makes the answer one value shorter than the request, for callers that rely on the count.
        // A request for all properties is not shortened.
        if (dropLastValue_ && !tags.empty()) {
            tags.pop_back();
        }
    } else {
        // A null tag array asks for everything, in the order of the bag and with the stored types.
        for (LPSPropValue value : props_.Values()) {
            tags.push_back(value->ulPropTag);
        }
    }
    void* block = nullptr;
    // Room for at least one value, so that an empty request also yields a real block for the
    // caller to free.
    if (FAILED(MAPIAllocateBuffer(
            static_cast<ULONG>(std::max<std::size_t>(1, tags.size()) * sizeof(SPropValue)), &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* values = static_cast<LPSPropValue>(block);
    HRESULT result = S_OK;
    for (std::size_t k = 0; k < tags.size(); ++k) {
        const SPropValue* value = props_.Find(tags[k]);
        // An object without its own support mask reports that of its store. The store is left out,
        // having just been searched. The pointers are compared as void pointers because the two
        // class types need not be related.
        if (value == nullptr && PROP_ID(tags[k]) == PROP_ID(PR_STORE_SUPPORT_MASK) && store_ != nullptr &&
            static_cast<const void*>(store_) != static_cast<const void*>(this)) {
            value = store_->Props().Find(tags[k]);
        }
        HRESULT hr = MAPI_E_NOT_FOUND;
        // Imitates values too big for GetProps, which a caller then has to read through
        // OpenProperty. IDs in `tooLarge_` give this error even when the property is not set. The
        // store's limit is exclusive and 0 turns it off: with a limit of 8, a PT_UNICODE text of 4
        // characters (8 bytes) is returned and one of 5 (10 bytes) is not.
        if (std::find(tooLarge_.begin(), tooLarge_.end(), PROP_ID(tags[k])) != tooLarge_.end() ||
            (value != nullptr && store_ != nullptr && store_->LargeValueLimit() != 0 &&
             ValueBytes(*value) > store_->LargeValueLimit())) {
            hr = MAPI_E_NOT_ENOUGH_MEMORY;
        } else if (value != nullptr) {
            hr = PropCopyMore(&values[k], value, MAPIAllocateMore, block);
        }
        if (FAILED(hr)) {
            // Clears what a failed copy may have left behind. The error value keeps the ID asked
            // for, so `values[k]` still belongs to `tags[k]`.
            values[k] = SPropValue{};
            values[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tags[k]));
            values[k].Value.err = hr;
            result = MAPI_W_ERRORS_RETURNED;
        }
    }
    *lpcValues = static_cast<ULONG>(tags.size());
    *lppPropArray = values;
    return result;
}

// Properties that the test marked as refused are skipped and listed as problems, while the rest
// are set. A value that cannot be stored ends the call at once, and the values before it stay set.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                              LPSPropProblemArray* lppProblems) {
    if (lppProblems != nullptr) {
        *lppProblems = nullptr;
    }
    if (lpPropArray == nullptr && cValues != 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::vector<SPropProblem> problems;
    for (ULONG k = 0; k < cValues; ++k) {
        // Refusals go by property ID, so one entry covers the narrow and the wide form of a text
        // property.
        const auto refusal = std::find_if(refused_.begin(), refused_.end(), [&](const SPropProblem& p) {
            return PROP_ID(p.ulPropTag) == PROP_ID(lpPropArray[k].ulPropTag);
        });
        if (refusal != refused_.end()) {
            problems.push_back({k, lpPropArray[k].ulPropTag, refusal->scode});
            continue;
        }
        const HRESULT hr = props_.Set(lpPropArray[k]);
        if (FAILED(hr)) {
            return hr;
        }
    }
    // A caller that passes no `lppProblems` gets S_OK and learns nothing of the refused values.
    return lppProblems != nullptr ? NewProblemArray(problems, MAPIAllocateBuffer, lppProblems) : S_OK;
}

// Lists the tags with their stored types, in the order of the bag. The flags are ignored, so text
// tags are not changed to the width asked for.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::GetPropList(ULONG, LPSPropTagArray* lppPropTagArray) {
    if (lppPropTagArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppPropTagArray = nullptr;
    const auto count = static_cast<ULONG>(props_.Values().size());
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* tags = static_cast<LPSPropTagArray>(block);
    tags->cValues = count;
    for (ULONG k = 0; k < count; ++k) {
        tags->aulPropTag[k] = props_.Values()[k]->ulPropTag;
    }
    *lppPropTagArray = tags;
    return S_OK;
}

// Removes by ID, so the type in a tag does not matter. Tags that are not set are passed over, and
// the problem array stays null.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::DeleteProps(LPSPropTagArray lpPropTagArray,
                                                 LPSPropProblemArray* lppProblems) {
    if (lppProblems != nullptr) {
        *lppProblems = nullptr;
    }
    if (lpPropTagArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    for (ULONG k = 0; k < lpPropTagArray->cValues; ++k) {
        props_.Remove(lpPropTagArray->aulPropTag[k]);
    }
    return S_OK;
}

// Offers a binary or text property as a stream over a copy of its bytes. The type must match the
// stored one: opening a PT_UNICODE value with a PT_STRING8 tag counts as not found unless
// MAPI_CREATE is given.
template <typename Interface>
HRESULT MemoryPropObject<Interface>::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG, ULONG ulFlags,
                                                  LPUNKNOWN* lppUnk) {
    if (lpiid == nullptr || lppUnk == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppUnk = nullptr;
    if (FAILED(openPropertyFailure_)) {
        return openPropertyFailure_;
    }
    const ULONG type = PROP_TYPE(ulPropTag);
    if (*lpiid != IID_IStream || (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE)) {
        return MAPI_E_NO_SUPPORT;
    }
    const SPropValue* value = props_.Find(ulPropTag);
    if (value == nullptr && (ulFlags & MAPI_CREATE) == 0) {
        return MAPI_E_NOT_FOUND;
    }
    IStream* buffer = nullptr;
    // TRUE makes the stream free its memory with its last reference.
    if (const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &buffer); FAILED(hr)) {
        return hr;
    }
    // MAPI_CREATE starts with an empty stream even when the property exists. The old value stays
    // in the bag until the new stream is committed.
    if (value != nullptr && (ulFlags & MAPI_CREATE) == 0) {
        // Starts from the binary member, and the two text types replace both pointer and size
        // below. Text goes in without its terminator, which Commit adds again.
        const void* data = value->Value.bin.lpb;
        std::size_t size = value->Value.bin.cb;
        if (type == PT_STRING8) {
            data = value->Value.lpszA;
            size = std::strlen(value->Value.lpszA);
        } else if (type == PT_UNICODE) {
            data = value->Value.lpszW;
            size = std::char_traits<char16_t>::length(value->Value.lpszW) * sizeof(char16_t);
        }
        ULONG written = 0;
        LARGE_INTEGER start{};
        // Writing leaves the position at the end, so it is moved back for the caller to read from
        // the first byte.
        if (FAILED(buffer->Write(data, static_cast<ULONG>(size), &written)) ||
            FAILED(buffer->Seek(start, STREAM_SEEK_SET, nullptr))) {
            buffer->Release();
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
    }
    // MAPI_MODIFY alone decides whether the stream accepts writes. From here on the buffer belongs
    // to the stream; it is released below just when the stream could not be made.
    auto* stream =
        new (std::nothrow) PropertyStream(this, props_, ulPropTag, (ulFlags & MAPI_MODIFY) != 0, buffer);
    if (stream == nullptr) {
        buffer->Release();
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The failure applies to every stream opened on this property ID while it is set, whatever
    // type the tag has.
    if (FAILED(streamFailure_.failure) && streamFailure_.id == PROP_ID(ulPropTag)) {
        stream->FailReads(streamFailure_.bytes, streamFailure_.failure);
    }
    *lppUnk = stream;
    return S_OK;
}

// Returns a copy that does not depend on the bag. It is empty while the object has no PR_ENTRYID,
// as with a message whose ID is deferred to its first save.
template <typename Interface>
Bytes MemoryPropObject<Interface>::EntryId() const {
    const SPropValue* value = props_.Find(PR_ENTRYID);
    if (value == nullptr) {
        return {};
    }
    return Bytes(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
}

// The member functions are defined in this source file, so other files can link just against the
// instantiations listed here. A new interface type needs its own line.
template class MemoryPropObject<IMessage>;
template class MemoryPropObject<IMAPIFolder>;
template class MemoryPropObject<IMsgStore>;
template class MemoryPropObject<IAttach>;

// ---- MemoryMessage

MemoryMessage::MemoryMessage(MemoryStore* store) : MemoryPropObject<IMessage>(store, IID_IMessage) {}

// Drops the message's own reference. An attachment that a caller still holds lives on until that
// caller releases it.
MemoryMessage::~MemoryMessage() {
    for (MemoryAttach* attachment : attachments_) {
        attachment->Release();
    }
}

// `recipients_` and `rowIds_` run in parallel, so both grow together here. When a property occurs
// twice in `values`, the later one stays.
void MemoryMessage::AddRecipient(const SPropValue* values, ULONG count) {
    auto row = std::make_unique<PropBag>();
    for (ULONG k = 0; k < count; ++k) {
        SetBuilt(*row, values[k]);
    }
    recipients_.push_back(std::move(row));
    rowIds_.push_back(nextRowId_++);
}

// The attachment's number is its position in `attachments_`, which OpenAttach uses as an index.
// The message keeps the creation reference; the returned pointer is borrowed, and CreateAttach
// adds a reference before handing it out.
MemoryAttach* MemoryMessage::AddAttachment() {
    auto* attachment = new MemoryAttach(store_);
    SPropValue number{};
    number.ulPropTag = PR_ATTACH_NUM;
    number.Value.l = static_cast<LONG>(attachments_.size());
    SetBuilt(attachment->Props(), number);
    attachments_.push_back(attachment);
    return attachment;
}

// Builds one row per attachment with its number and, where set, its method and narrow display
// name. A property that is not set gives no column value in that row.
HRESULT MemoryMessage::GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    if (lppTable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppTable = nullptr;
    if (FAILED(tableFailure_)) {
        return tableFailure_;
    }
    if (RefusesWideTexts() && (ulFlags & MAPI_UNICODE) != 0) {
        return MAPI_E_BAD_CHARWIDTH;
    }
    std::vector<std::vector<SPropValue>> rows;
    for (MemoryAttach* attachment : attachments_) {
        // Relies on the PR_ATTACH_NUM that AddAttachment sets on each attachment. The rows hold
        // shallow copies that point into the attachments' bags, which is enough because the table
        // data takes its own copy.
        std::vector<SPropValue> row{*attachment->Props().Find(PR_ATTACH_NUM)};
        if (const SPropValue* method = attachment->Props().Find(PR_ATTACH_METHOD)) {
            row.push_back(*method);
        }
        if (const SPropValue* name = attachment->Props().Find(PR_DISPLAY_NAME_A)) {
            row.push_back(*name);
        }
        rows.push_back(row);
    }
    return MakeTableView(rows, lppTable);
}

// The number is an index into `attachments_`, so with 2 attachments 0 and 1 are found and 2 is
// not. The caller gets a reference of its own beside the message's.
HRESULT MemoryMessage::OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG, LPATTACH* lppAttach) {
    if (lppAttach == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppAttach = nullptr;
    if (lpInterface != nullptr && *lpInterface != IID_IAttachment) {
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    if (ulAttachmentNum >= attachments_.size()) {
        return MAPI_E_NOT_FOUND;
    }
    attachments_[ulAttachmentNum]->AddRef();
    *lppAttach = attachments_[ulAttachmentNum];
    return S_OK;
}

// The attachment belongs to the message at once and shows up in the attachment table without any
// save.
HRESULT MemoryMessage::CreateAttach(LPCIID, ULONG, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) {
    if (lpulAttachmentNum == nullptr || lppAttach == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    MemoryAttach* attachment = AddAttachment();
    attachment->AddRef();
    *lpulAttachmentNum = static_cast<ULONG>(attachment->Props().Find(PR_ATTACH_NUM)->Value.l);
    *lppAttach = attachment;
    return S_OK;
}

namespace {

// The values of `entry` a recipient keeps: all but errors, nulls and PR_ROWID.
HRESULT CopyRecipientValues(const ADRENTRY& entry, PropBag& recipient) {
    for (ULONG v = 0; v < entry.cValues; ++v) {
        const ULONG tag = entry.rgPropVals[v].ulPropTag;
        // PR_ROWID is kept in `rowIds_` and not in the recipient's bag, so an ID sent by the
        // caller cannot replace the one the message assigned.
        if (PROP_TYPE(tag) == PT_ERROR || PROP_TYPE(tag) == PT_NULL || PROP_ID(tag) == PROP_ID(PR_ROWID)) {
            continue;
        }
        if (const HRESULT hr = recipient.Set(entry.rgPropVals[v]); FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

// Flags of 0 replace the whole list and MODRECIP_ADD appends to it; modifying and removing address
// existing rows and go to ChangeRecipients. Flags that are combined are refused.
HRESULT MemoryMessage::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
    if (ulFlags != 0 && ulFlags != MODRECIP_ADD && ulFlags != MODRECIP_MODIFY && ulFlags != MODRECIP_REMOVE) {
        return MAPI_E_NO_SUPPORT;
    }
    if (lpMods == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (ulFlags == MODRECIP_MODIFY || ulFlags == MODRECIP_REMOVE) {
        return ChangeRecipients(ulFlags, *lpMods);
    }
    // The new recipients are built completely before the list is touched, so a failure leaves the
    // old list as it was.
    std::vector<std::unique_ptr<PropBag>> added;
    for (ULONG k = 0; k < lpMods->cEntries; ++k) {
        auto recipient = std::make_unique<PropBag>();
        if (const HRESULT hr = CopyRecipientValues(lpMods->aEntries[k], *recipient); FAILED(hr)) {
            return hr;
        }
        added.push_back(std::move(recipient));
    }
    // The counter is not reset with the lists. If the last ID given was 4, a replacement by two
    // recipients numbers them 5 and 6, and an ID from the old list finds nothing.
    if (ulFlags == 0) {
        recipients_.clear();
        rowIds_.clear();
    }
    for (std::unique_ptr<PropBag>& recipient : added) {
        recipients_.push_back(std::move(recipient));
        rowIds_.push_back(nextRowId_++);
    }
    return S_OK;
}

// Finds the position of every entry first, and then changes the list. One entry without a
// PR_ROWID, or with an unknown one, therefore fails the call before anything has changed.
HRESULT MemoryMessage::ChangeRecipients(ULONG ulFlags, const ADRLIST& mods) {
    std::vector<std::size_t> positions;
    for (ULONG k = 0; k < mods.cEntries; ++k) {
        const ADRENTRY& entry = mods.aEntries[k];
        const SPropValue* rowId = nullptr;
        for (ULONG v = 0; v < entry.cValues; ++v) {
            if (entry.rgPropVals[v].ulPropTag == PR_ROWID) {
                rowId = &entry.rgPropVals[v];
            }
        }
        const auto found =
            rowId == nullptr ? rowIds_.end() : std::find(rowIds_.begin(), rowIds_.end(), rowId->Value.ul);
        if (found == rowIds_.end()) {
            return MAPI_E_NOT_FOUND;
        }
        positions.push_back(static_cast<std::size_t>(found - rowIds_.begin()));
    }
    if (ulFlags == MODRECIP_REMOVE) {
        // Erasing from the back keeps the remaining positions right, and a row named twice must go
        // once. Positions 3, 1, 3 become 1, 3, and row 3 is erased before row 1; the other way
        // round, row 3 would have moved to 2.
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
            recipients_.erase(recipients_.begin() + static_cast<std::ptrdiff_t>(*at));
            rowIds_.erase(rowIds_.begin() + static_cast<std::ptrdiff_t>(*at));
        }
        return S_OK;
    }
    // An entry replaces the recipient as a whole: properties it does not mention are gone
    // afterwards, while the row ID stays. When two entries name the same row, the later one
    // stands.
    for (ULONG k = 0; k < mods.cEntries; ++k) {
        auto recipient = std::make_unique<PropBag>();
        if (const HRESULT hr = CopyRecipientValues(mods.aEntries[k], *recipient); FAILED(hr)) {
            return hr;
        }
        recipients_[positions[k]] = std::move(recipient);
    }
    return S_OK;
}

// Gives each recipient's properties as one row, in list order. Like the attachment table, it can
// be made to fail or to refuse MAPI_UNICODE.
HRESULT MemoryMessage::GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    if (lppTable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppTable = nullptr;
    if (FAILED(tableFailure_)) {
        return tableFailure_;
    }
    if (RefusesWideTexts() && (ulFlags & MAPI_UNICODE) != 0) {
        return MAPI_E_BAD_CHARWIDTH;
    }
    std::vector<std::vector<SPropValue>> rows;
    for (const auto& recipient : recipients_) {
        std::vector<SPropValue> row;
        if (numberRows_) {
            SPropValue rowId{};
            rowId.ulPropTag = PR_ROWID;
            // The current row is not in `rows` yet, so the size of `rows` is the index of the
            // current recipient.
            rowId.Value.ul = rowIds_[rows.size()];
            row.push_back(rowId);
        }
        for (LPSPropValue value : recipient->Values()) {
            row.push_back(*value);
        }
        rows.push_back(row);
    }
    return MakeTableView(rows, lppTable);
}

// ---- MemoryAttach

MemoryAttach::~MemoryAttach() {
    if (embedded_ != nullptr) {
        embedded_->Release();
    }
}

// Makes the embedded message on first use and returns the same one afterwards. The attachment owns
// it; a caller that keeps the pointer adds a reference, as OpenProperty does.
MemoryMessage* MemoryAttach::EmbeddedMessage() {
    if (embedded_ == nullptr) {
        embedded_ = new MemoryMessage(store_);
    }
    return embedded_;
}

// PR_ATTACH_DATA_OBJ is answered in two forms: as IStorage, built over the bytes of
// PR_ATTACH_DATA_BIN, and as IMessage, which is the embedded message. Other requests go to the
// general stream version.
HRESULT MemoryAttach::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                   LPUNKNOWN* lppUnk) {
    if (ulPropTag == PR_ATTACH_DATA_OBJ && lpiid != nullptr && *lpiid == IID_IStorage && lppUnk != nullptr) {
        *lppUnk = nullptr;
        LPUNKNOWN opened = nullptr;
        // Opened with flags of 0, so the binary data must already be set and the stream under the
        // storage is read-only. Missing data gives MAPI_E_NOT_FOUND, as for any other property.
        HRESULT hr = MemoryPropObject<IAttach>::OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &opened);
        if (FAILED(hr)) {
            return hr;
        }
        LPSTORAGE storage = nullptr;
        hr = HrIStorageFromStream(opened, &IID_IStorage, STGSTRM_RESET, &storage);
        opened->Release();
        *lppUnk = storage;
        return hr;
    }
    if (ulPropTag != PR_ATTACH_DATA_OBJ || lpiid == nullptr || *lpiid != IID_IMessage) {
        return MemoryPropObject<IAttach>::OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
    }
    if (lppUnk == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppUnk = nullptr;
    // Without MAPI_CREATE the embedded message must exist already. With it an existing message is
    // opened again, contents included, and not replaced by a new one.
    if (embedded_ == nullptr && (ulFlags & MAPI_CREATE) == 0) {
        return MAPI_E_NOT_FOUND;
    }
    MemoryMessage* message = EmbeddedMessage();
    message->AddRef();
    *lppUnk = message;
    return S_OK;
}

void MemoryMessage::OnSave() {
    // CreateMessage sets this flag when the folder defers entry IDs. Clearing it here gives the
    // message its ID at the first successful save and leaves that ID alone at later ones.
    if (entryIdOnSave_) {
        entryIdOnSave_ = false;
        const Bytes id = store_->NewEntryId();
        SetBuilt(Props(), BinaryValue(PR_ENTRYID, id));
    }
}

// ---- MemoryFolder

MemoryFolder::MemoryFolder(MemoryStore* store, const std::u16string& name, const Bytes& parentId)
    : MemoryPropObject<IMAPIFolder>(store, IID_IMAPIFolder) {
    // `id` and `name` are borrowed by the values below, and the bag copies them within each call.
    const Bytes id = store->NewEntryId();
    SetBuilt(Props(), BinaryValue(PR_ENTRYID, id));
    // The root folder is made with an empty parent ID and becomes its own parent.
    SetBuilt(Props(), BinaryValue(PR_PARENT_ENTRYID, parentId.empty() ? id : parentId));
    SPropValue display{};
    display.ulPropTag = PR_DISPLAY_NAME_W;
    display.Value.lpszW = const_cast<LPWSTR>(name.c_str());
    SetBuilt(Props(), display);
}

// Gives one row per message holding its entry ID. The table shows the folder at this moment;
// messages added later need a new table.
HRESULT MemoryFolder::GetContentsTable(ULONG, LPMAPITABLE* lppTable) {
    if (lppTable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::vector<std::vector<SPropValue>> rows;
    std::vector<Bytes> ids;
    // The rows point into the elements of `ids`, so these must stay in place and alive until
    // MakeTableView has copied them. Reserving the full size keeps the vector from moving them.
    ids.reserve(messages_.size());
    for (MemoryMessage* message : messages_) {
        ids.push_back(message->EntryId());
        rows.push_back({BinaryValue(PR_ENTRYID, ids.back())});
    }
    const HRESULT hr = MakeTableView(rows, lppTable);
    // With a counter set, the caller gets the view wrapped in a table that is given that counter.
    if (SUCCEEDED(hr) && queryRowsCounts_ != nullptr) {
        *lppTable = new CountingTable(*lppTable, queryRowsCounts_);
    }
    return hr;
}

// Lists the direct children, not the whole tree below the folder: entry ID first, then the display
// name where one is set.
HRESULT MemoryFolder::GetHierarchyTable(ULONG, LPMAPITABLE* lppTable) {
    if (lppTable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::vector<std::vector<SPropValue>> rows;
    std::vector<Bytes> ids;
    ids.reserve(children_.size());
    for (MemoryFolder* child : children_) {
        ids.push_back(child->EntryId());
        std::vector<SPropValue> row{BinaryValue(PR_ENTRYID, ids.back())};
        if (const SPropValue* name = child->Props().Find(PR_DISPLAY_NAME_W)) {
            row.push_back(*name);
        }
        rows.push_back(row);
    }
    LPMAPITABLE view = nullptr;
    const HRESULT hr = MakeTableView(rows, &view);
    if (FAILED(hr)) {
        return hr;
    }
    // A tag of 0: no extra column was added.
    *lppTable = hierarchyExtra_.ulPropTag != 0 ? new ExtraColumnTable(view, hierarchyExtra_) : view;
    return S_OK;
}

HRESULT MemoryFolder::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    // The store looks through all its objects, so a folder also opens entries that lie outside it.
    return store_->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
}

HRESULT MemoryFolder::CreateMessage(LPCIID, ULONG, LPMESSAGE* lppMessage) {
    if (lppMessage == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The new message is in the folder and in the store at once, even if the caller does not save
    // it.
    MemoryMessage* message = store_->AddMessage(this);
    // Takes back the entry ID that AddMessage assigned, for stores that give one at the first
    // save. Until then OpenEntry does not find the message by that ID. The later ID is a new
    // number, not the one removed here.
    if (deferEntryIds_) {
        message->Props().Remove(PR_ENTRYID);
        message->entryIdOnSave_ = true;
    }
    message->FailSaveChanges(newMessageSaveFailure_);
    // The store holds the creation reference, so the caller needs a second one to release.
    message->AddRef();
    *lppMessage = message;
    return S_OK;
}

// Lists the chosen messages in another folder of the same store and, with MESSAGE_MOVE, takes them
// out of this one. IDs that are not in this folder are skipped and turn the result into
// MAPI_W_PARTIAL_COMPLETION, while the others are still handled.
HRESULT MemoryFolder::CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR,
                                   LPMAPIPROGRESS, ULONG ulFlags) {
    if (lpMsgList == nullptr || lpDestFolder == nullptr ||
        (lpInterface != nullptr && *lpInterface != IID_IMAPIFolder)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Recorded before the failure set by the test is returned, so a test also sees the flags of
    // calls that fail.
    copyFlags_.push_back(ulFlags);
    if (FAILED(messageCallFailure_)) {
        return messageCallFailure_;
    }
    // The void pointer must really be an IMAPIFolder pointer, which is why `lpInterface` is
    // checked first. The dynamic cast then tells this class's folders from other implementations,
    // whose message list cannot be reached.
    auto* destination = dynamic_cast<MemoryFolder*>(static_cast<IMAPIFolder*>(lpDestFolder));
    if (destination == nullptr || destination->store_ != store_) {
        return MAPI_E_NO_SUPPORT;
    }
    bool partial = false;
    for (ULONG k = 0; k < lpMsgList->cValues; ++k) {
        const SBinary& id = lpMsgList->lpbin[k];
        const Bytes wanted(id.lpb, id.lpb + id.cb);
        auto it = std::find_if(messages_.begin(), messages_.end(),
                               [&wanted](MemoryMessage* message) { return message->EntryId() == wanted; });
        if (it == messages_.end()) {
            partial = true;
            continue;
        }
        // Both folders list the same MemoryMessage with the same entry ID; no second object is
        // made, so a change made through one folder shows in the other. No reference is taken,
        // because the store owns the message.
        destination->messages_.push_back(*it);
        if ((ulFlags & MESSAGE_MOVE) != 0) {
            messages_.erase(it);
        }
    }
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
}

// Takes messages out of this folder's list. The store keeps them registered, so OpenEntry still
// finds them by ID. Unknown IDs are passed over, and `deletedMessages_` counts real removals, not
// requests.
HRESULT MemoryFolder::DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    if (lpMsgList == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (FAILED(messageCallFailure_)) {
        return messageCallFailure_;
    }
    for (ULONG k = 0; k < lpMsgList->cValues; ++k) {
        const SBinary& id = lpMsgList->lpbin[k];
        const Bytes wanted(id.lpb, id.lpb + id.cb);
        auto it = std::find_if(messages_.begin(), messages_.end(),
                               [&wanted](MemoryMessage* message) { return message->EntryId() == wanted; });
        if (it != messages_.end()) {
            messages_.erase(it);
            ++deletedMessages_;
        }
    }
    return S_OK;
}

// Does not look for an existing folder of that name, so a second call with the same name makes a
// second folder.
HRESULT MemoryFolder::CreateFolder(ULONG, LPTSTR lpszFolderName, LPTSTR, LPCIID, ULONG ulFlags,
                                   IMAPIFolder** lppFolder) {
    if (lpszFolderName == nullptr || lppFolder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::u16string name;
    if ((ulFlags & MAPI_UNICODE) != 0) {
        name = reinterpret_cast<const char16_t*>(lpszFolderName);
    } else {
        // Widens each byte to the character of the same number. The step through unsigned char
        // matters where char is signed: byte 0xE9 becomes 0x00E9 and not 0xFFE9.
        for (const char* p = lpszFolderName; *p != 0; ++p) {
            name.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
        }
    }
    MemoryFolder* folder = store_->AddFolder(this, name);
    folder->AddRef();
    *lppFolder = folder;
    return S_OK;
}

// ---- MemoryStore

MemoryStore* MemoryStore::Create(ULONG entryIdSize) {
    // The root is made by hand because AddFolder needs a parent to take the ID from. The subtree
    // folder comes after it, and its entry ID is then published on the store, where clients look
    // for the top of the visible folders.
    auto* store = new MemoryStore(entryIdSize);
    store->root_ = new MemoryFolder(store, u"", {});
    store->Register(store->root_);
    store->ipmSubtree_ = store->AddFolder(store->root_, u"Top");
    SetBuilt(store->Props(), BinaryValue(PR_IPM_SUBTREE_ENTRYID, store->ipmSubtree_->EntryId()));
    return store;
}

// Passes itself as the store of its own base class, so the property methods work on it as on any
// other object. Entry IDs have at least 8 bytes, because NewEntryId leaves 4 at zero and needs the
// next 4 for the whole number.
MemoryStore::MemoryStore(ULONG entryIdSize)
    : MemoryPropObject<IMsgStore>(this, IID_IMsgStore), entryIdSize_(std::max<ULONG>(entryIdSize, 8)) {}

MemoryStore::~MemoryStore() {
    // Releases the creation references that Register took over. Folders hold plain pointers in
    // their lists and release nothing themselves.
    for (MemoryMessage* message : messages_) {
        message->Release();
    }
    for (MemoryFolder* folder : folders_) {
        folder->Release();
    }
}

// Two names are equal when kind, GUID and then the number or the text agree; the text is compared
// exactly, including case. A name without a GUID, or a string name without text, matches nothing.
const MemoryStore::Name* MemoryStore::FindName(const MAPINAMEID& name) const {
    if (name.lpguid == nullptr || (name.ulKind == MNID_STRING && name.Kind.lpwstrName == nullptr)) {
        return nullptr;
    }
    for (const Name& known : names_) {
        if (known.kind != name.ulKind || !IsEqualGUID(known.guid, *name.lpguid)) {
            continue;
        }
        if (name.ulKind == MNID_ID ? known.id == name.Kind.lID
                                   : known.text == reinterpret_cast<const char16_t*>(name.Kind.lpwstrName)) {
            return &known;
        }
    }
    return nullptr;
}

// The room a name's text takes in GetNamesFromIDs's block: with its terminator, rounded up so
// that the next name starts aligned.
static std::size_t NameTextRoom(const std::u16string& text) {
    // With an alignment of 8, "abc" needs 8 bytes and gets 8, while "abcd" needs 10 and gets 16.
    const std::size_t bytes = (text.size() + 1) * sizeof(char16_t);
    return (bytes + alignof(MAPINAMEID) - 1) / alignof(MAPINAMEID) * alignof(MAPINAMEID);
}

HRESULT MemoryStore::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID, ULONG, ULONG* lpcPropNames,
                                     LPMAPINAMEID** lpppPropNames) {
    // Counted before any check, so calls that fail are included.
    ++namesFromIdsCalls_;
    if (FAILED(namedPropFailure_)) {
        return namedPropFailure_;
    }
    if (lppPropTags == nullptr || lpcPropNames == nullptr || lpppPropNames == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Stays null when the caller named its own tags. That decides later whether a new tag array is
    // handed back and whether there is one to free on failure.
    LPSPropTagArray listed = nullptr;
    if (*lppPropTags == nullptr) {
        // Every name of the store: the tags in a buffer of their own, which the caller frees.
        void* block = nullptr;
        if (const HRESULT hr = MAPIAllocateBuffer(
                static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(names_.size()))), &block);
            FAILED(hr)) {
            return hr;
        }
        listed = static_cast<LPSPropTagArray>(block);
        listed->cValues = static_cast<ULONG>(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) {
            listed->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, names_[i].propId);
        }
    }
    const SPropTagArray* tags = listed != nullptr ? listed : *lppPropTags;
    const ULONG count = tags->cValues;
    // The pointer array, then every name and its text, in one block.
    std::size_t size = sizeof(LPMAPINAMEID) * count;
    // The first pass finds the names and adds up the space, so that the second can fill a single
    // block. A numeric name also reserves room for its empty text, which the second pass leaves
    // unused.
    std::vector<const Name*> found(count, nullptr);
    for (ULONG i = 0; i < count; ++i) {
        for (const Name& name : names_) {
            if (name.propId == PROP_ID(tags->aulPropTag[i])) {
                found[i] = &name;
                size += sizeof(MAPINAMEID) + sizeof(GUID) + NameTextRoom(name.text);
            }
        }
    }
    void* block = nullptr;
    if (const HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(std::max<std::size_t>(size, 1)), &block);
        FAILED(hr)) {
        MAPIFreeBuffer(listed);
        return hr;
    }
    auto* pointers = static_cast<LPMAPINAMEID*>(block);
    // The names start right behind the pointer array, and each takes a MAPINAMEID, its GUID and,
    // for a string name, its text. The cursor moves in this same order that the first pass
    // counted.
    auto* cursor = static_cast<BYTE*>(block) + sizeof(LPMAPINAMEID) * count;
    bool missing = false;
    for (ULONG i = 0; i < count; ++i) {
        pointers[i] = nullptr;
        // An unknown ID keeps its place with a null pointer, so `pointers[i]` still belongs to tag
        // `i`, and the call ends with a warning.
        if (found[i] == nullptr) {
            missing = true;
            continue;
        }
        auto* name = reinterpret_cast<MAPINAMEID*>(cursor);
        cursor += sizeof(MAPINAMEID);
        auto* guid = reinterpret_cast<GUID*>(cursor);
        cursor += sizeof(GUID);
        *guid = found[i]->guid;
        name->lpguid = guid;
        name->ulKind = found[i]->kind;
        // Clears the whole union, since a numeric name fills in just `lID`.
        name->Kind.raw = 0;
        if (found[i]->kind == MNID_ID) {
            name->Kind.lID = found[i]->id;
        } else {
            const std::size_t bytes = (found[i]->text.size() + 1) * sizeof(char16_t);
            std::memcpy(cursor, found[i]->text.c_str(), bytes);
            name->Kind.lpwstrName = reinterpret_cast<LPWSTR>(cursor);
            cursor += NameTextRoom(found[i]->text);
        }
        pointers[i] = name;
    }
    // The outputs are written at the very end, so a failed call leaves the caller's tag pointer
    // unchanged.
    if (listed != nullptr) {
        *lppPropTags = listed;
    }
    *lpcPropNames = count;
    *lpppPropNames = pointers;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// Gives one tag per name, in the order asked for, and with MAPI_CREATE adds names that are new. A
// name that occurs twice in one request is created by its first occurrence and found by the
// second, so both get the same ID.
HRESULT MemoryStore::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                     LPSPropTagArray* lppPropTags) {
    ++idsFromNamesCalls_;
    if (FAILED(namedPropFailure_)) {
        return namedPropFailure_;
    }
    if (lppPropTags == nullptr || (cPropNames != 0 && lppPropNames == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    if (const HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(cPropNames)), &block);
        FAILED(hr)) {
        return hr;
    }
    auto* tags = static_cast<LPSPropTagArray>(block);
    tags->cValues = cPropNames;
    bool missing = false;
    for (ULONG i = 0; i < cPropNames; ++i) {
        const MAPINAMEID* asked = lppPropNames[i];
        const Name* known = asked == nullptr ? nullptr : FindName(*asked);
        // A new name needs a GUID and, for a string name, its text. Without them nothing is
        // stored, even with MAPI_CREATE.
        const bool nameable =
            asked != nullptr && asked->lpguid != nullptr &&
            (asked->ulKind == MNID_ID || (asked->ulKind == MNID_STRING && asked->Kind.lpwstrName != nullptr));
        // 0xFFFE is the last ID given out. After it the counter stands at 0xFFFF and further new
        // names stay unresolved, while known ones are still found.
        if (known == nullptr && (ulFlags & MAPI_CREATE) != 0 && nameable && nextNamedId_ <= 0xFFFE) {
            Name name{*asked->lpguid,
                      asked->ulKind,
                      asked->ulKind == MNID_ID ? asked->Kind.lID : 0,
                      {},
                      nextNamedId_++};
            if (asked->ulKind == MNID_STRING) {
                name.text = reinterpret_cast<const char16_t*>(asked->Kind.lpwstrName);
            }
            names_.push_back(std::move(name));
            known = &names_.back();
        }
        if (known == nullptr) {
            // An unresolved name keeps its slot as PT_ERROR with ID 0, and the call returns a
            // warning instead of failing.
            tags->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
            missing = true;
        } else {
            // A name says nothing of the value's type, so the caller adds the type to the tag.
            tags->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, known->propId);
        }
    }
    *lppPropTags = tags;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// Leaves the first 4 bytes, the flags of an entry ID, at zero. Every following group of 4 holds
// the running number, low byte first, with each byte XORed with the group's index. With 12 bytes
// and number 5, bytes 4 to 7 are 4, 1, 1, 1 and bytes 8 to 11 are 7, 2, 2, 2. The first group
// alone carries the full number, so IDs differ until the 32-bit counter wraps.
Bytes MemoryStore::NewEntryId() {
    Bytes id(entryIdSize_, 0);
    const std::uint32_t number = nextId_++;
    for (std::size_t k = 4; k < id.size(); ++k) {
        id[k] = static_cast<BYTE>((number >> (8 * (k % 4))) ^ (k / 4));
    }
    return id;
}

// Takes over the creation reference, which the store's destructor releases. Each object must be
// registered once, or it would be released twice.
void MemoryStore::Register(MemoryFolder* folder) {
    folders_.push_back(folder);
}

void MemoryStore::Register(MemoryMessage* message) {
    messages_.push_back(message);
}

// The folder goes into the store's list, which owns it and serves OpenEntry, and into the parent's
// list, which serves the hierarchy table. The returned pointer is borrowed.
MemoryFolder* MemoryStore::AddFolder(MemoryFolder* parent, const std::u16string& name) {
    auto* folder = new MemoryFolder(this, name, parent->EntryId());
    Register(folder);
    parent->children_.push_back(folder);
    return folder;
}

MemoryMessage* MemoryStore::AddMessage(MemoryFolder* folder) {
    auto* message = new MemoryMessage(this);
    // The temporary ID lives until the end of this statement, by which time the bag has made its
    // copy.
    SetBuilt(message->Props(), BinaryValue(PR_ENTRYID, NewEntryId()));
    Register(message);
    folder->messages_.push_back(message);
    return message;
}

// Compares with the PR_ENTRYID each object holds now, so a test that changes the property changes
// what is found. The returned pointer carries no reference, and the two outputs are set just when
// something is found.
IUnknown* MemoryStore::Find(const BYTE* id, ULONG size, ULONG* objectType, const IID** iid) {
    const Bytes wanted(id, id + size);
    for (MemoryFolder* folder : folders_) {
        if (folder->EntryId() == wanted) {
            *objectType = MAPI_FOLDER;
            *iid = &IID_IMAPIFolder;
            return static_cast<IMAPIFolder*>(folder);
        }
    }
    for (MemoryMessage* message : messages_) {
        if (message->EntryId() == wanted) {
            *objectType = MAPI_MESSAGE;
            *iid = &IID_IMessage;
            return static_cast<IMessage*>(message);
        }
    }
    return nullptr;
}

HRESULT MemoryStore::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG,
                               ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    if (lpulObjType == nullptr || lppUnk == nullptr || (lpEntryID == nullptr && cbEntryID != 0)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppUnk = nullptr;
    ULONG objectType = 0;
    const IID* iid = nullptr;
    IUnknown* object = Find(reinterpret_cast<const BYTE*>(lpEntryID), cbEntryID, &objectType, &iid);
    if (object == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    void* out = nullptr;
    // QueryInterface adds the reference the caller receives. Without a requested interface the
    // object's own one is used, so a message comes back as IMessage and a folder as IMAPIFolder.
    const HRESULT hr = object->QueryInterface(lpInterface != nullptr ? *lpInterface : *iid, &out);
    if (FAILED(hr)) {
        return hr;
    }
    *lpulObjType = reportObjectTypes_ ? objectType : 0;
    *lppUnk = static_cast<IUnknown*>(out);
    return S_OK;
}

// IDs are equal when size and bytes agree. The sizes are compared first, so the byte comparison
// does not run past the shorter ID.
HRESULT MemoryStore::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                     LPENTRYID lpEntryID2, ULONG, ULONG* lpulResult) {
    if (lpulResult == nullptr || lpEntryID1 == nullptr || lpEntryID2 == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpulResult = cbEntryID1 == cbEntryID2 && std::memcmp(lpEntryID1, lpEntryID2, cbEntryID1) == 0 ? 1 : 0;
    return S_OK;
}

// ---- MemoryStream

MemoryStream* MemoryStream::Create() {
    return new MemoryStream();
}

HRESULT MemoryStream::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    // IStream derives from ISequentialStream, so one pointer serves all three.
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
        AddRef();
        *ppvObject = static_cast<IStream*>(this);
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG MemoryStream::Release() {
    const ULONG count = refs_.Release();
    if (count == 0) {
        delete this;
    }
    return count;
}

// Past the end, where Seek or a smaller SetSize may have left the position, there is nothing to
// read. A short read is a success with a smaller count: with 10 bytes and position 8, asking for 4
// gives 2.
HRESULT MemoryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    const std::size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
    const std::size_t count = std::min<std::size_t>(available, cb);
    if (count != 0) {
        std::memcpy(pv, data_.data() + position_, count);
    }
    position_ += count;
    if (pcbRead != nullptr) {
        *pcbRead = static_cast<ULONG>(count);
    }
    return S_OK;
}

// Overwrites from the position onwards and grows the data where needed. A gap left by seeking past
// the end is filled with zeros: with 3 bytes and position 5, writing 2 gives 7 bytes, of which the
// fourth and fifth are zero. With `failWrites_` on, neither data nor position changes.
HRESULT MemoryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (pcbWritten != nullptr) {
        *pcbWritten = 0;
    }
    if (failWrites_) {
        return STG_E_MEDIUMFULL;
    }
    if (position_ + cb > data_.size()) {
        data_.resize(position_ + cb);
    }
    if (cb != 0) {
        std::memcpy(data_.data() + position_, pv, cb);
    }
    position_ += cb;
    if (pcbWritten != nullptr) {
        *pcbWritten = cb;
    }
    return S_OK;
}

// A target before the start is refused and the position stays. A target past the end is accepted
// without growing the data. With 10 bytes, moving by -4 from the end leads to position 6.
HRESULT MemoryStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
    LONGLONG base = 0;
    if (dwOrigin == STREAM_SEEK_CUR) {
        base = static_cast<LONGLONG>(position_);
    } else if (dwOrigin == STREAM_SEEK_END) {
        base = static_cast<LONGLONG>(data_.size());
    } else if (dwOrigin != STREAM_SEEK_SET) {
        return STG_E_INVALIDFUNCTION;
    }
    const LONGLONG target = base + dlibMove.QuadPart;
    if (target < 0) {
        return STG_E_INVALIDFUNCTION;
    }
    position_ = static_cast<std::size_t>(target);
    if (plibNewPosition != nullptr) {
        plibNewPosition->QuadPart = static_cast<ULONGLONG>(target);
    }
    return S_OK;
}

HRESULT MemoryStream::SetSize(ULARGE_INTEGER libNewSize) {
    if (failSetSize_) {
        return STG_E_MEDIUMFULL;
    }
    // Growing adds zero bytes and shrinking cuts the end off. The position does not move, so after
    // shrinking it may lie past the end.
    data_.resize(static_cast<std::size_t>(libNewSize.QuadPart));
    return S_OK;
}

// Ignores the flags, because the stream has no name to leave out; `pwcsName` stays null and the
// caller has nothing to free.
HRESULT MemoryStream::Stat(STATSTG* pstatstg, DWORD) {
    if (pstatstg == nullptr) {
        return STG_E_INVALIDPOINTER;
    }
    *pstatstg = STATSTG{};
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = data_.size();
    return S_OK;
}

}  // namespace mapi::test
