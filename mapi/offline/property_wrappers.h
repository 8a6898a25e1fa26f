// The stream and the storage the wrapper store hands out for a property opened with OpenProperty
// on a wrapped object (a message, an attachment, a folder, the store). Each forwards every call to
// the local store's object and, after every successful call that changes the property (a write,
// a new size, a storage element made, moved, renamed, destroyed, stamped), records the property's
// tag among its owner's offline-modified tags, so that the owner's next save hands the change to
// the synchroniser. A clone of a stream, and a stream or storage opened inside a storage, come
// back wrapped with the same owner and tag; what CreateStream and CreateStorage make comes back
// as the local store made it (the storage itself is marked).
//
// A wrapper holds one wrapper reference on its owner for its whole life: the owner lives as long
// as the client holds the stream.
//
// Threading: the calls pass through as they are; the owner's record is changed under the owner's
// own mutex (GenericWrapper).
#pragma once

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/storage.h"

namespace sorvan {

class StreamWrapper final : public IStream, public GenericWrapper {
public:
    // Takes over the caller's reference on `inner` and a wrapper reference on `owner`. Null (the
    // stream released) when out of memory or when the owner is being destroyed.
    static StreamWrapper* Create(GenericWrapper* owner, ULONG tag, LPSTREAM inner);

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    [[nodiscard]] HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                               ULARGE_INTEGER* plibNewPosition) override;
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
    [[nodiscard]] HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                 ULARGE_INTEGER* pcbWritten) override;
    [[nodiscard]] HRESULT Commit(DWORD grfCommitFlags) override;
    [[nodiscard]] HRESULT Revert() override;
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                       DWORD dwLockType) override;
    [[nodiscard]] HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    [[nodiscard]] HRESULT Clone(IStream** ppstm) override;

    GenericWrapper* Owner() const { return owner_; }
    ULONG Tag() const { return tag_; }
    LPSTREAM Inner() const { return inner_; }

private:
    StreamWrapper(GenericWrapper* owner, ULONG tag, LPSTREAM inner)
        : owner_(owner), tag_(tag), inner_(inner) {}
    ~StreamWrapper() override;
    HRESULT Marked(HRESULT hr);

    GenericWrapper* owner_;  // one wrapper reference
    const ULONG tag_;
    LPSTREAM inner_;
};

class StorageWrapper final : public IStorage, public GenericWrapper {
public:
    // As StreamWrapper::Create.
    static StorageWrapper* Create(GenericWrapper* owner, ULONG tag, LPSTORAGE inner);

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1,
                                       DWORD reserved2, IStream** ppstm) override;
    [[nodiscard]] HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                                     IStream** ppstm) override;
    [[nodiscard]] HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1,
                                        DWORD reserved2, IStorage** ppstg) override;
    [[nodiscard]] HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode,
                                      SNB snbExclude, DWORD reserved, IStorage** ppstg) override;
    [[nodiscard]] HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude,
                                 IStorage* pstgDest) override;
    [[nodiscard]] HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest,
                                        const OLECHAR* pwcsNewName, DWORD grfFlags) override;
    [[nodiscard]] HRESULT Commit(DWORD grfCommitFlags) override;
    [[nodiscard]] HRESULT Revert() override;
    [[nodiscard]] HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                                       IEnumSTATSTG** ppenum) override;
    [[nodiscard]] HRESULT DestroyElement(const OLECHAR* pwcsName) override;
    [[nodiscard]] HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override;
    [[nodiscard]] HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime,
                                          const FILETIME* patime, const FILETIME* pmtime) override;
    [[nodiscard]] HRESULT SetClass(REFCLSID clsid) override;
    [[nodiscard]] HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) override;
    [[nodiscard]] HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

    GenericWrapper* Owner() const { return owner_; }
    ULONG Tag() const { return tag_; }

private:
    StorageWrapper(GenericWrapper* owner, ULONG tag, LPSTORAGE inner)
        : owner_(owner), tag_(tag), inner_(inner) {}
    ~StorageWrapper() override;
    HRESULT Marked(HRESULT hr);

    GenericWrapper* owner_;  // one wrapper reference
    const ULONG tag_;
    LPSTORAGE inner_;
};

}  // namespace sorvan
