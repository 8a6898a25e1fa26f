// The open property streams and storages of one store object: what IMAPIProp::OpenProperty hands
// out for writing lives here until the object is saved, with a placeholder in the property list.
//
//   CPropStream   an IStream over the property's backing stream; marks itself written on the
//                 first successful Write.
//   CStorage      an IStorage over a compound file in a stream (HrIStorageFromStream); marks
//                 itself written on any successful change; GetStream gives the stream under it.
//   PropStreamList the object's entries (tag, flags, number, object), called under the object's
//                 lock; ReadValue turns a stream back into a value, FoldStreams moves small
//                 written streams back into the property list before a save.
//
// Data calls on a CPropStream or CStorage go straight to the wrapped object; only the reference
// count and the written mark take the wrapper's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "mapi/common/backend/prop_storage_factory.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/storage.h"

namespace sorvan {

// Entry flags of PropStreamList.
inline constexpr ULONG kStreamEntryStream = 0x1;
inline constexpr ULONG kStreamEntryStorage = 0x2;
inline constexpr ULONG kStreamEntryRead = 0x100;
inline constexpr ULONG kStreamEntryWrite = 0x200;
inline constexpr ULONG kStreamEntryChanged = 0x8000;
inline constexpr ULONG kStreamEntryDeleted = 0x1000;

// Streams of at most this many bytes are folded back into the property list at a save.
inline constexpr ULONG kFoldStreamLimit = 2047;

// {BBDA5410-7708-421C-93C3-4CB307DBB74C}
inline constexpr IID IID_IVynStorage = {0xBBDA5410, 0x7708, 0x421C, {0x93, 0xC3, 0x4C, 0xB3, 0x07, 0xDB, 0xB7, 0x4C}};

// What the list needs of its objects beside IUnknown, and what CPropStream and CStorage share:
// the reference count (a dying object is not revived) and the written mark, each under the
// object's own lock.
class PropStreamObject {
public:
    // Referenced by someone beside the list (count above 1).
    bool IsShared() { return refs_.Count() > 1; }
    void SetWritten(bool written) {
        std::lock_guard lock(mutex_);
        written_ = written;
    }
    bool IsWritten() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    virtual IUnknown* AsUnknown() = 0;

protected:
    PropStreamObject() = default;
    ~PropStreamObject() = default;
    // For the subclasses' AddRef and Release: the new count (0 for a dying object).
    ULONG Raise() { return refs_.AddRef(); }
    ULONG Lower() { return refs_.Release(); }
    // The written mark after a successful change.
    HRESULT Changed(HRESULT result) {
        if (SUCCEEDED(result)) {
            SetWritten(true);
        }
        return result;
    }

private:
    mapi::RefCount refs_;
    std::mutex mutex_;
    bool written_ = false;
};

class CPropStream final : public IStream, public PropStreamObject {
public:
    // Takes a reference on `stream`; count 1.
    CPropStream(IStream* stream, bool writable);
    CPropStream(const CPropStream&) = delete;
    CPropStream& operator=(const CPropStream&) = delete;

    [[nodiscard]] HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    [[nodiscard]] HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    [[nodiscard]] HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER size) override;
    [[nodiscard]] HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override;
    [[nodiscard]] HRESULT Commit(DWORD flags) override;
    [[nodiscard]] HRESULT Revert() override;
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override;
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override;
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD flags) override;
    [[nodiscard]] HRESULT Clone(IStream** clone) override;

    IUnknown* AsUnknown() override { return static_cast<IStream*>(this); }
    bool IsWritable() const { return writable_; }
    IStream* Wrapped() const { return stream_; }

private:
    ~CPropStream();

    const bool writable_;
    IStream* stream_;
};

// IStorage and then IVynStorage's one method of its own.
struct IVynStorage : public IStorage {
    // The stream under the storage; no reference added.
    virtual IStream* GetStream() = 0;
};

class CStorage final : public IVynStorage, public PropStreamObject {
public:
    // Takes a reference on both.
    CStorage(IStream* stream, IStorage* storage, bool writable);
    CStorage(const CStorage&) = delete;
    CStorage& operator=(const CStorage&) = delete;

    [[nodiscard]] HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    [[nodiscard]] HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                       IStream** stream) override;
    [[nodiscard]] HRESULT OpenStream(const OLECHAR* name, void* reserved1, DWORD mode, DWORD reserved2,
                                     IStream** stream) override;
    [[nodiscard]] HRESULT CreateStorage(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                        IStorage** storage) override;
    [[nodiscard]] HRESULT OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude,
                                      DWORD reserved, IStorage** storage) override;
    [[nodiscard]] HRESULT CopyTo(DWORD excludeCount, const IID* excludeIids, SNB exclude, IStorage* target) override;
    [[nodiscard]] HRESULT MoveElementTo(const OLECHAR* name, IStorage* target, const OLECHAR* newName,
                                        DWORD flags) override;
    [[nodiscard]] HRESULT Commit(DWORD flags) override;
    [[nodiscard]] HRESULT Revert() override;
    [[nodiscard]] HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                                       IEnumSTATSTG** elements) override;
    [[nodiscard]] HRESULT DestroyElement(const OLECHAR* name) override;
    [[nodiscard]] HRESULT RenameElement(const OLECHAR* oldName, const OLECHAR* newName) override;
    [[nodiscard]] HRESULT SetElementTimes(const OLECHAR* name, const FILETIME* created, const FILETIME* accessed,
                                          const FILETIME* modified) override;
    [[nodiscard]] HRESULT SetClass(REFCLSID clsid) override;
    [[nodiscard]] HRESULT SetStateBits(DWORD bits, DWORD mask) override;
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD flags) override;
    IStream* GetStream() override { return stream_; }

    IUnknown* AsUnknown() override { return static_cast<IStorage*>(this); }
    // Whether it was opened for writing; its calls forward either way.
    bool IsWritable() const { return writable_; }

private:
    ~CStorage();

    const bool writable_;
    IStream* stream_;
    IStorage* storage_;
};

// A new storage for a property: over a new memory stream (CSmartStream) made empty
// (STGSTRM_CREATE | STGSTRM_MODIFY), or over `stream` as it stands (STGSTRM_CURRENT |
// STGSTRM_MODIFY), wrapped in a new CStorage.
[[nodiscard]] HRESULT CreatePropStorage(CStorage** storage, bool writable, IStream* stream);

// The storages of OLE attachments the back end reads from the server: a CStorage over the
// downloaded part as it stands (`asked`, the caller's object, is not needed). One for the
// process, never destroyed; the store gives it to each back end it makes.
PropStorageFactory* PartStorageFactory();

class PropStreamList {
public:
    struct Entry {
        ULONG tag;
        ULONG flags;
        ULONG number;
        PropStreamObject* object;  // a reference held by the list
    };

    PropStreamList() = default;
    PropStreamList(const PropStreamList&) = delete;
    PropStreamList& operator=(const PropStreamList&) = delete;
    ~PropStreamList() { Clear(true); }

    // Appends an entry, taking a reference on `object`.
    [[nodiscard]] HRESULT Add(PropStreamObject* object, ULONG flags, ULONG number, ULONG tag);
    // The first entry of the tag's identifier that is not marked deleted, or null.
    Entry* Find(ULONG tag);
    // MAPI_E_NOT_FOUND without an entry of the identifier; a clean entry is marked deleted and
    // stays until the save; a changed one goes, its object released.
    [[nodiscard]] HRESULT Remove(ULONG tag);
    // 0: the first entry; 1: the next one after the last given. Null at the end.
    Entry* Next(int which);
    // Releases every entry; without `force`, entries whose object is referenced elsewhere and
    // that are not marked deleted stay.
    void Clear(bool force);
    // Drops the entries marked deleted, clears the changed flag and the written marks of the rest.
    void MarkClean();
    std::size_t Count() const { return entries_.size(); }

    // The value of the tag's stream (the asked string form in value->ulPropTag), in MAPI memory
    // chained to `parent` (a new block without one), at most `limit` bytes:
    // MAPI_E_NOT_FOUND without an entry or for an empty value; MAPI_E_NOT_ENOUGH_MEMORY for a
    // storage, a failed Stat, or a stream of `limit` bytes or more. The stream's position is kept.
    [[nodiscard]] HRESULT ReadValue(ULONG tag, SPropValue* value, void* parent, ULONG limit);

private:
    std::list<Entry> entries_;
    std::list<Entry>::iterator cursor_ = entries_.end();
};

// Before a save: every written stream of 1 to 2047 bytes that only the list holds becomes a value
// of the property list again (strings terminated), its stream entry removed. A value that cannot be
// stored leaves the placeholder and the entry as they were.
void FoldStreams(PropValueList* list, PropStreamList* streams);

// The stream's whole content from its start, its position kept. E_OUTOFMEMORY for a stream of
// `limit` bytes or more.
[[nodiscard]] HRESULT ReadWholeStream(IStream* stream, ULONG limit, std::vector<BYTE>* bytes);

}  // namespace sorvan
