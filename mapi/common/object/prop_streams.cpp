/*
 * Lets callers write a property through an open stream or storage and carries the result into the
 * next save of the object. Wrappers forward each call to the COM object they hold and record that
 * something was changed, while a list keeps them with flags telling new, written and deleted
 * entries apart. Before a save, FoldStreams turns small written streams back into plain values;
 * the back end then collects the remaining entries through a registered callback and has the list
 * cleaned by a second one. The list has a single cursor, so one walk must end before another
 * starts.
 */
#include "mapi/common/object/prop_streams.h"

#include <cstring>
#include <limits>
#include <vector>

#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

// ReadValue passes this to the measuring call and to the filling call alike; the two must agree,
// or the text could outgrow the block sized for it.
constexpr UINT kNarrowCodePage = 20127;

LARGE_INTEGER At(LONGLONG offset) {
    LARGE_INTEGER value{};
    value.QuadPart = offset;
    return value;
}

// A stream's bytes made the text of a value of `type`: a terminator after narrow text; after
// UTF-16 text one on a unit boundary, a stray last byte (no unit) dropped, since a reader of the
// value scans whole units and would otherwise read past the buffer for the terminator.
void TerminateText(ULONG type, std::vector<BYTE>* bytes) {
    if (type == PT_STRING8) {
        bytes->push_back(0);
    } else if (type == PT_UNICODE) {
        // Five bytes are cut to four, then grow to six with the terminator. Other types, such as
        // PT_BINARY, pass through unchanged.
        bytes->resize(bytes->size() / 2 * 2);
        bytes->insert(bytes->end(), 2, 0);
    }
}

}  // namespace

// The size is taken from Stat and the content read from offset 0, after which the caller's
// position is put back. `bytes` is replaced, not appended to.
HRESULT ReadWholeStream(IStream* stream, ULONG limit, std::vector<BYTE>* bytes) {
    STATSTG stat{};
    HRESULT result = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(result)) {
        return result;
    }
    // The limit is exclusive: 2048 admits a stream of 2047 bytes and refuses one of 2048. As
    // `limit` is a ULONG, a size that passes also fits the ULONG count that Read takes.
    if (stat.cbSize.QuadPart >= limit) {
        return E_OUTOFMEMORY;
    }
    ULARGE_INTEGER saved{};
    // Moving by zero from the current position changes nothing and reports where the stream
    // stands, which is needed for the way back.
    result = stream->Seek(At(0), STREAM_SEEK_CUR, &saved);
    if (FAILED(result)) {
        return result;
    }
    result = stream->Seek(At(0), STREAM_SEEK_SET, nullptr);
    bytes->assign(static_cast<std::size_t>(stat.cbSize.QuadPart), 0);
    std::size_t got = 0;
    // Read may deliver less than asked, so the loop goes on from `got`. A read of zero bytes ends
    // it even on success, since it would otherwise spin forever on a stream shorter than Stat
    // said.
    while (SUCCEEDED(result) && got < bytes->size()) {
        ULONG read = 0;
        result = stream->Read(bytes->data() + got, static_cast<ULONG>(bytes->size() - got), &read);
        if (read == 0) {
            break;
        }
        got += read;
    }
    // Cuts off the zero filling that no read replaced; after a failed seek to the start nothing
    // remains.
    bytes->resize(got);
    // The position is restored even when reading failed. The earlier error is the one reported; a
    // failure to go back counts only if all before it went well.
    const HRESULT back = stream->Seek(At(static_cast<LONGLONG>(saved.QuadPart)), STREAM_SEEK_SET, nullptr);
    return FAILED(result) ? result : back;
}

// ---- CPropStream

CPropStream::CPropStream(IStream* stream, bool writable) : writable_(writable), stream_(stream) {
    stream_->AddRef();
}

CPropStream::~CPropStream() {
    stream_->Release();
}

HRESULT CPropStream::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    // PropStreamObject is no COM interface, so the IStream base is the only path to IUnknown, and
    // both identifiers give the same pointer.
    if (iid == IID_IUnknown || iid == IID_IStream) {
        AddRef();
        *object = static_cast<IStream*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CPropStream::AddRef() {
    return Raise();
}

ULONG CPropStream::Release() {
    // The count is kept in a local because no member may be touched once the object has deleted
    // itself.
    const ULONG left = Lower();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CPropStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    return stream_->Read(pv, cb, pcbRead);
}

HRESULT CPropStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    // The result comes back unaltered, and a failed write leaves the mark alone. FoldStreams
    // relies on this mark for entries that lack the changed flag.
    return Changed(stream_->Write(pv, cb, pcbWritten));
}

HRESULT CPropStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
    return stream_->Seek(move, origin, position);
}

HRESULT CPropStream::SetSize(ULARGE_INTEGER size) {
    return stream_->SetSize(size);
}

HRESULT CPropStream::CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
    return stream_->CopyTo(target, cb, read, written);
}

HRESULT CPropStream::Commit(DWORD flags) {
    return stream_->Commit(flags);
}

HRESULT CPropStream::Revert() {
    return stream_->Revert();
}

HRESULT CPropStream::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) {
    return stream_->LockRegion(offset, cb, type);
}

HRESULT CPropStream::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) {
    return stream_->UnlockRegion(offset, cb, type);
}

HRESULT CPropStream::Stat(STATSTG* stat, DWORD flags) {
    return stream_->Stat(stat, flags);
}

HRESULT CPropStream::Clone(IStream** clone) {
    return stream_->Clone(clone);
}


// ---- CStorage

CStorage::CStorage(IStream* stream, IStorage* storage, bool writable)
    : writable_(writable), stream_(stream), storage_(storage) {
    // The backing stream is optional, and GetStream then gives null; the storage itself is
    // required.
    if (stream_ != nullptr) {
        stream_->AddRef();
    }
    storage_->AddRef();
}

CStorage::~CStorage() {
    // The storage goes before the stream it was opened over, the reverse of the order in which
    // they were acquired.
    storage_->Release();
    if (stream_ != nullptr) {
        stream_->Release();
    }
}

HRESULT CStorage::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    if (iid == IID_IUnknown || iid == IID_IStorage || iid == IID_IVynStorage) {
        AddRef();
        *object = static_cast<IVynStorage*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CStorage::AddRef() {
    return Raise();
}

ULONG CStorage::Release() {
    const ULONG left = Lower();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CStorage::CreateStream(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2, IStream** stream) {
    return Changed(storage_->CreateStream(name, mode, reserved1, reserved2, stream));
}

HRESULT CStorage::OpenStream(const OLECHAR* name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) {
    // Opening alone counts as a change. The inner stream is handed out unwrapped, so later writes
    // to it never pass through this object and could not set the mark.
    return Changed(storage_->OpenStream(name, reserved1, mode, reserved2, stream));
}

HRESULT CStorage::CreateStorage(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                IStorage** storage) {
    return Changed(storage_->CreateStorage(name, mode, reserved1, reserved2, storage));
}

HRESULT CStorage::OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                              IStorage** storage) {
    // Marked for the same reason as OpenStream: changes made inside the inner storage are not seen
    // here.
    return Changed(storage_->OpenStorage(name, priority, mode, exclude, reserved, storage));
}

HRESULT CStorage::CopyTo(DWORD excludeCount, const IID* excludeIids, SNB exclude, IStorage* target) {
    // Only the target is altered by a copy, so this storage's mark stays as it is.
    return storage_->CopyTo(excludeCount, excludeIids, exclude, target);
}

HRESULT CStorage::MoveElementTo(const OLECHAR* name, IStorage* target, const OLECHAR* newName, DWORD flags) {
    // Marked whatever `flags` asks for, so a copy that leaves the element in place counts as a
    // change too.
    return Changed(storage_->MoveElementTo(name, target, newName, flags));
}

HRESULT CStorage::Commit(DWORD flags) {
    return storage_->Commit(flags);
}

HRESULT CStorage::Revert() {
    return storage_->Revert();
}

HRESULT CStorage::EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** elements) {
    return storage_->EnumElements(reserved1, reserved2, reserved3, elements);
}

HRESULT CStorage::DestroyElement(const OLECHAR* name) {
    return Changed(storage_->DestroyElement(name));
}

HRESULT CStorage::RenameElement(const OLECHAR* oldName, const OLECHAR* newName) {
    return Changed(storage_->RenameElement(oldName, newName));
}

HRESULT CStorage::SetElementTimes(const OLECHAR* name, const FILETIME* created, const FILETIME* accessed,
                                  const FILETIME* modified) {
    return Changed(storage_->SetElementTimes(name, created, accessed, modified));
}

HRESULT CStorage::SetClass(REFCLSID clsid) {
    return Changed(storage_->SetClass(clsid));
}

HRESULT CStorage::SetStateBits(DWORD bits, DWORD mask) {
    return Changed(storage_->SetStateBits(bits, mask));
}

HRESULT CStorage::Stat(STATSTG* stat, DWORD flags) {
    return storage_->Stat(stat, flags);
}


// On success the caller owns the one reference of the new CStorage; on failure `*storage` is null.
HRESULT CreatePropStorage(CStorage** storage, bool writable, IStream* stream) {
    if (storage == nullptr) {
        return E_INVALIDARG;
    }
    *storage = nullptr;
    IStream* backing = stream;
    if (backing == nullptr) {
        backing = new CSmartStream();
    } else {
        // A given stream gets an extra reference to match the one a new stream starts with, so the
        // single Release further down is right for both cases.
        backing->AddRef();
    }
    IStorage* opened = nullptr;
    const ULONG flags = stream == nullptr ? (STGSTRM_CREATE | STGSTRM_MODIFY) : (STGSTRM_CURRENT | STGSTRM_MODIFY);
    const HRESULT result = HrIStorageFromStream(backing, &IID_IStorage, flags, &opened);
    if (SUCCEEDED(result)) {
        *storage = new (std::nothrow) CStorage(backing, opened, writable);
        // CStorage has taken its own references by now, so the local ones on the storage and the
        // stream are dropped. If its allocation failed, these releases leave nothing behind.
        opened->Release();
    }
    backing->Release();
    if (FAILED(result)) {
        return result;
    }
    return *storage == nullptr ? E_OUTOFMEMORY : S_OK;
}

namespace {

// Adapts CreatePropStorage to the factory interface. The storage is made writable, and its first
// reference passes to the caller through `made`.
class PartStorages final : public PropStorageFactory {
public:
    HRESULT CreateOver(IUnknown* /*asked*/, IStream* content, IUnknown** made) override {
        if (content == nullptr || made == nullptr) {
            return E_INVALIDARG;
        }
        *made = nullptr;
        CStorage* storage = nullptr;
        const HRESULT result = CreatePropStorage(&storage, true, content);
        if (FAILED(result)) {
            return result;
        }
        *made = static_cast<IVynStorage*>(storage);
        return S_OK;
    }
};

}  // namespace

PropStorageFactory* PartStorageFactory() {
    // Initialisation of a local static is thread-safe, and as the object is never deleted it stays
    // usable while other statics are destroyed at exit.
    static PartStorages* const factory = new PartStorages();
    return factory;
}

// ---- PropStreamList

HRESULT PropStreamList::Add(PropStreamObject* object, ULONG flags, ULONG number, ULONG tag) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    object->AsUnknown()->AddRef();
    entries_.push_back(Entry{tag, flags, number, object});
    return S_OK;
}

PropStreamList::Entry* PropStreamList::Find(ULONG tag) {
    for (Entry& entry : entries_) {
        // The type half of the tag is ignored, so asking for 0x1001001F finds an entry stored as
        // 0x10010102.
        if (PROP_ID(entry.tag) == PROP_ID(tag) && (entry.flags & kStreamEntryDeleted) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

HRESULT PropStreamList::Remove(ULONG tag) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (PROP_ID(it->tag) != PROP_ID(tag)) {
            continue;
        }
        // An entry without the changed flag is kept, marked, so that the save can still report the
        // deletion to the server.
        if ((it->flags & kStreamEntryChanged) == 0) {
            it->flags |= kStreamEntryDeleted;
            return S_OK;
        }
        // The cursor must leave the node before it is erased, or the following Next would use a
        // dead iterator. It then already stands on the successor.
        if (cursor_ == it) {
            ++cursor_;
        }
        it->object->AsUnknown()->Release();
        entries_.erase(it);
        return S_OK;
    }
    return MAPI_E_NOT_FOUND;
}

// At the end, asking for the next entry keeps returning null until a walk is restarted with 0.
// Entries marked deleted are returned as well, so callers test the flag themselves.
PropStreamList::Entry* PropStreamList::Next(int which) {
    if (which == 0) {
        cursor_ = entries_.begin();
    } else if (cursor_ != entries_.end()) {
        ++cursor_;
    }
    return cursor_ == entries_.end() ? nullptr : &*cursor_;
}

void PropStreamList::Clear(bool force) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!force && (it->flags & kStreamEntryDeleted) == 0 && it->object->IsShared()) {
            ++it;
            continue;
        }
        it->object->AsUnknown()->Release();
        it = entries_.erase(it);
    }
    // The cursor may have stood on an erased entry, so it is always parked at the end. Calling
    // this in the middle of a walk therefore ends the walk.
    cursor_ = entries_.end();
}

void PropStreamList::MarkClean() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if ((it->flags & kStreamEntryDeleted) != 0) {
            it->object->AsUnknown()->Release();
            it = entries_.erase(it);
            continue;
        }
        it->flags &= ~kStreamEntryChanged;
        // The mark is cleared along with the flag, so that FoldStreams passes over the stream
        // until someone writes to it again.
        it->object->SetWritten(false);
        ++it;
    }
    cursor_ = entries_.end();
}

// `value->ulPropTag` is read for the wanted string form and replaced by the tag of the result.
// `value` is written only once everything has succeeded.
HRESULT PropStreamList::ReadValue(ULONG tag, SPropValue* value, void* parent, ULONG limit) {
    Entry* entry = Find(tag);
    if (entry == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    if ((entry->flags & kStreamEntryStream) == 0) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The entry holds only the shared base, so the flag tested above is what makes this downcast
    // valid; flags given to Add must match the object's real class.
    IStream* stream = static_cast<CPropStream*>(entry->object);
    STATSTG stat{};
    // The limit applies to the stored bytes, before any terminator or conversion, so the returned
    // block can be larger than `limit`.
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart >= 0x100000000ull ||
        stat.cbSize.QuadPart >= limit) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    const ULONG storedType = PROP_TYPE(entry->tag);
    const ULONG terminator = storedType == PT_STRING8 ? 1 : storedType == PT_UNICODE ? 2 : 0;
    const ULONGLONG bufferSize = stat.cbSize.QuadPart + terminator;
    // Only a type without a terminator can come to zero. An empty binary stream is thus reported
    // as not found, while an empty UTF-16 stream yields a string holding just its two-byte
    // terminator.
    if (bufferSize == 0) {
        return MAPI_E_NOT_FOUND;
    }
    std::vector<BYTE> bytes;
    HRESULT result = ReadWholeStream(stream, limit, &bytes);
    if (FAILED(result)) {
        return result == E_OUTOFMEMORY ? MAPI_E_NOT_ENOUGH_MEMORY : result;
    }
    TerminateText(storedType, &bytes);
    const ULONG askedType = PROP_TYPE(value->ulPropTag);
    // Conversion happens only between the two string types; for any other requested type the value
    // comes back in its stored type.
    const bool toNarrow = storedType == PT_UNICODE && askedType == PT_STRING8;
    const bool toWide = storedType == PT_STRING8 && askedType == PT_UNICODE;
    void* block = nullptr;
    if (toNarrow || toWide) {
        // Keeps the identifier and swaps the type: 0x1001001F asked for as PT_STRING8 becomes
        // 0x1001001E.
        const ULONG outTag = CHANGE_PROP_TYPE(entry->tag, askedType);
        ULONG size = 0;
        if (toNarrow) {
            // The call with a null destination only measures; the block is allocated from `size`
            // before the second call fills it.
            result = ConvertToMultiByte(nullptr, &size, reinterpret_cast<LPCWSTR>(bytes.data()), kNarrowCodePage);
        } else {
            result = ConvertToWide(nullptr, &size, reinterpret_cast<LPCSTR>(bytes.data()), kNarrowCodePage);
        }
        if (SUCCEEDED(result)) {
            result = PrivMAPIAllocate(size, &block, parent);
        }
        if (SUCCEEDED(result)) {
            result = toNarrow ? ConvertToMultiByte(static_cast<LPSTR>(block), &size,
                                                   reinterpret_cast<LPCWSTR>(bytes.data()), kNarrowCodePage)
                              : ConvertToWide(static_cast<LPWSTR>(block), &size,
                                              reinterpret_cast<LPCSTR>(bytes.data()), kNarrowCodePage);
        }
        if (FAILED(result)) {
            // A block chained to a parent is freed together with that parent, so only a standalone
            // one is freed here.
            if (parent == nullptr) {
                MAPIFreeBufferAndNull(&block);
            }
            return result;
        }
        value->ulPropTag = outTag;
        if (toNarrow) {
            value->Value.lpszA = static_cast<LPSTR>(block);
        } else {
            value->Value.lpszW = static_cast<LPWSTR>(block);
        }
        return S_OK;
    }
    // The terminator can push the size past a ULONG: 0xFFFFFFFE bytes pass a limit of 0xFFFFFFFF,
    // and two more make 0x100000000, which the cast below would turn into 0.
    if (bytes.size() > std::numeric_limits<ULONG>::max()) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    result = PrivMAPIAllocate(static_cast<ULONG>(bytes.size()), &block, parent);
    if (FAILED(result)) {
        return result;
    }
    std::memcpy(block, bytes.data(), bytes.size());
    value->ulPropTag = entry->tag;
    if (storedType == PT_STRING8) {
        value->Value.lpszA = static_cast<LPSTR>(block);
    } else if (storedType == PT_UNICODE) {
        value->Value.lpszW = static_cast<LPWSTR>(block);
    } else {
        // Any type other than the two strings is returned as a counted block through the binary
        // member.
        value->Value.bin.cb = static_cast<ULONG>(bytes.size());
        value->Value.bin.lpb = static_cast<BYTE*>(block);
    }
    return S_OK;
}

void FoldStreams(PropValueList* list, PropStreamList* streams) {
    std::vector<ULONG> folded;
    for (PropStreamList::Entry* entry = streams->Next(0); entry != nullptr; entry = streams->Next(1)) {
        // A shared stream is left alone because its other holder could still write to it after the
        // value had been taken.
        if ((entry->flags & kStreamEntryStream) == 0 || (entry->flags & kStreamEntryDeleted) != 0 ||
            entry->object->IsShared()) {
            continue;
        }
        // A stream neither created nor written since the save holds what the server has: folding
        // it would mark its entry deleted while the value went in unchanged, and the save would
        // then drop the property.
        if ((entry->flags & kStreamEntryChanged) == 0 && !entry->object->IsWritten()) {
            continue;
        }
        const ULONG type = PROP_TYPE(entry->tag);
        if (type != PT_STRING8 && type != PT_UNICODE && type != PT_BINARY) {
            continue;
        }
        IStream* stream = static_cast<CPropStream*>(entry->object);
        STATSTG stat{};
        // Empty streams and those over the limit stay in the list and go to the server as streams.
        if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart == 0 ||
            stat.cbSize.QuadPart > kFoldStreamLimit) {
            continue;
        }
        std::vector<BYTE> bytes;
        // ReadWholeStream refuses a size equal to its limit, so one is added to let a stream of
        // exactly 2047 bytes through.
        if (FAILED(ReadWholeStream(stream, kFoldStreamLimit + 1, &bytes))) {
            continue;
        }
        TerminateText(type, &bytes);
        SPropValue value{};
        value.ulPropTag = entry->tag;
        if (type == PT_STRING8) {
            value.Value.lpszA = reinterpret_cast<LPSTR>(bytes.data());
        } else if (type == PT_UNICODE) {
            value.Value.lpszW = reinterpret_cast<LPWSTR>(bytes.data());
        } else {
            value.Value.bin.cb = static_cast<ULONG>(bytes.size());
            value.Value.bin.lpb = bytes.data();
        }
        SPropValue kept{};
        // Recorded before the delete, since `kept` is filled only if there was a value; otherwise
        // the zeroed `kept` would be put back as if it were a property.
        const bool hadValue = list->Contains(entry->tag, nullptr);
        (void)list->Delete(entry->tag, &kept, kDeleteRemove);
        // Zero means the value was stored. Only then is the stream entry given up, so the content
        // is at every moment held by one of the two lists.
        if (list->Set(&value, kStreamEntryChanged) == 0) {
            folded.push_back(entry->tag);
        } else if (hadValue) {
            // The placeholder (an inline value) goes back as it was.
            (void)list->Set(&kept, 0);
        }
    }
    // Removal waits until the walk is over. Removing a changed entry under the cursor already
    // advances it, and the following Next(1) would advance again: with A, B and C, removing A
    // during the walk would skip B.
    for (const ULONG tag : folded) {
        (void)streams->Remove(tag);
    }
}

namespace {

// The list as the back end's property save sends it: a stream entry is the stream itself, a
// storage entry the stream under its storage; a deleted entry needs none.
HRESULT ReadStreamsForSave(PropStreamList* list, std::vector<CServerBackEnd::SaveStream>* out) {
    out->clear();
    // Clean entries are included too. The stream pointers are borrowed, without a reference, and
    // stay valid only while the list keeps its entries.
    for (PropStreamList::Entry* entry = list->Next(0); entry != nullptr; entry = list->Next(1)) {
        IStream* stream = nullptr;
        if ((entry->flags & kStreamEntryStream) != 0) {
            stream = static_cast<CPropStream*>(entry->object);
        } else if ((entry->flags & kStreamEntryStorage) != 0) {
            stream = static_cast<CStorage*>(entry->object)->GetStream();
        } else {
            // An entry that is neither stream nor storage fails the whole collection, even when
            // marked deleted.
            return E_INVALIDARG;
        }
        if (stream == nullptr && (entry->flags & kStreamEntryDeleted) == 0) {
            return E_INVALIDARG;
        }
        // The list's own flags are masked directly, so kPropChanged and kPropDeleted must share
        // their bits with kStreamEntryChanged and kStreamEntryDeleted. The stream, storage, read
        // and write bits are left out.
        out->push_back({entry->tag, entry->flags & (kPropChanged | kPropDeleted), stream});
    }
    return S_OK;
}

// Registered before main: the back end lies below this layer and reaches the list only so.
const bool kStreamListAccessRegistered = [] {
    // The first callback collects the entries and the second resets the list. The constant exists
    // only so that its initialiser runs this registration.
    RegisterStreamListAccess({&ReadStreamsForSave, [](PropStreamList* list) { list->MarkClean(); }});
    return true;
}();

}  // namespace

}  // namespace sorvan
