/*
 * Wraps a property's IStream or IStorage so that a successful change made through it is recorded
 * as a modified tag on the object the property belongs to. Both Create functions go through
 * MakePropertyWrapper, which settles who holds the two references, and the destructors give the
 * same two back. Calls that change the property send the inner result through Marked, while calls
 * that open or clone a child send it through WrapHandedOut, which passes on the same owner_ and
 * tag_. The remaining calls go straight to inner_.
 */
#include "mapi/offline/property_wrappers.h"

#include <new>

#include "mapi/offline/wrapper_query.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {

namespace {

// A new wrapper over `inner` for `owner`, or null with `inner` released (out of memory, or an
// owner that is being destroyed).
template <class Wrapper, class Inner, class Make>
Wrapper* MakePropertyWrapper(GenericWrapper* owner, Inner* inner, Make&& make) {
    // With no object there is nothing to release, and the owner's count stays untouched.
    if (inner == nullptr) {
        return nullptr;
    }
    // The owner's reference is taken before the wrapper exists, because the constructor just
    // stores the pointer and the destructor releases it unconditionally. When TryAddRef refuses,
    // the caller's reference on inner is dropped here, since Create has already taken it over.
    if (owner == nullptr || !owner->TryAddRef()) {
        inner->Release();
        return nullptr;
    }
    Wrapper* wrapper = make();
    // Without a wrapper no destructor will run, so both references are given back by hand.
    if (wrapper == nullptr) {
        inner->Release();
        owner->Release();
    }
    return wrapper;
}

// `*object` (what a successful call handed out) replaced by its wrapper; STG_E_INSUFFICIENTMEMORY
// (and null) when that cannot be made.
template <class Wrapper, class Inner>
HRESULT WrapHandedOut(HRESULT hr, Inner** object, GenericWrapper* owner, ULONG tag) {
    // The inner call has finished before this body starts, so *object already holds its output. A
    // failure, a null out pointer or a null result goes back exactly as the inner call left it.
    if (FAILED(hr) || object == nullptr || *object == nullptr) {
        return hr;
    }
    *object = Wrapper::Create(owner, tag, *object);
    // Create has used up the inner reference on either outcome, so nothing remains to release when
    // it returns null. On success the inner call's own code is kept, even if it is not S_OK.
    return *object != nullptr ? hr : STG_E_INSUFFICIENTMEMORY;
}

}  // namespace

// ---- StreamWrapper

StreamWrapper* StreamWrapper::Create(GenericWrapper* owner, ULONG tag, LPSTREAM inner) {
    // The lambda delays the allocation until the owner's reference is held, and std::nothrow turns
    // lack of memory into the null that MakePropertyWrapper checks for.
    return MakePropertyWrapper<StreamWrapper>(
        owner, inner, [&] { return new (std::nothrow) StreamWrapper(owner, tag, inner); });
}

// inner_ goes first, while the owner is still held. Releasing owner_ may end the owner's life, so
// it must stay the last step.
StreamWrapper::~StreamWrapper() {
    inner_->Release();
    owner_->Release();
}

// Takes the result of a call already made, so the tag is recorded after the change and not for a
// failed one. Just the result counts: a Write of zero bytes that succeeds is recorded too.
HRESULT StreamWrapper::Marked(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        owner_->AddModifiedPropTags(1, &tag_);
    }
    return hr;
}

// The cast picks the IStream base explicitly, since the class has two bases and the client must
// receive the pointer of the interface it asked for.
HRESULT StreamWrapper::QueryInterface(REFIID riid, void** object) {
    return QueryWrapperInterface(this, static_cast<IStream*>(this),
                                 {&IID_IStream, &IID_ISequentialStream, &IID_IUnknown}, riid, object);
}
// The qualified call is needed, as a plain AddRef() would call this override again without end.
// Release follows the same pattern, so both work on the one count in GenericWrapper.
ULONG StreamWrapper::AddRef() {
    return GenericWrapper::AddRef();
}
ULONG StreamWrapper::Release() {
    return GenericWrapper::Release();
}
HRESULT StreamWrapper::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    return inner_->Read(pv, cb, pcbRead);
}
HRESULT StreamWrapper::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    return Marked(inner_->Write(pv, cb, pcbWritten));
}
HRESULT StreamWrapper::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
    return inner_->Seek(dlibMove, dwOrigin, plibNewPosition);
}
HRESULT StreamWrapper::SetSize(ULARGE_INTEGER libNewSize) {
    return Marked(inner_->SetSize(libNewSize));
}
// Copies out of this stream into pstm, so this property does not change and no tag is recorded.
HRESULT StreamWrapper::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                              ULARGE_INTEGER* pcbWritten) {
    return inner_->CopyTo(pstm, cb, pcbRead, pcbWritten);
}
HRESULT StreamWrapper::Commit(DWORD grfCommitFlags) {
    return inner_->Commit(grfCommitFlags);
}
// Nothing is unmarked here: a tag recorded by an earlier Write or SetSize is not taken back by
// this call.
HRESULT StreamWrapper::Revert() {
    return inner_->Revert();
}
HRESULT StreamWrapper::LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
    return inner_->LockRegion(libOffset, cb, dwLockType);
}
HRESULT StreamWrapper::UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) {
    return inner_->UnlockRegion(libOffset, cb, dwLockType);
}
HRESULT StreamWrapper::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
    return inner_->Stat(pstatstg, grfStatFlag);
}
HRESULT StreamWrapper::Clone(IStream** ppstm) {
    return WrapHandedOut<StreamWrapper>(inner_->Clone(ppstm), ppstm, owner_, tag_);
}

// ---- StorageWrapper

StorageWrapper* StorageWrapper::Create(GenericWrapper* owner, ULONG tag, LPSTORAGE inner) {
    return MakePropertyWrapper<StorageWrapper>(
        owner, inner, [&] { return new (std::nothrow) StorageWrapper(owner, tag, inner); });
}

StorageWrapper::~StorageWrapper() {
    inner_->Release();
    owner_->Release();
}

// Same contract as StreamWrapper::Marked: call first, record on success, return hr unchanged.
HRESULT StorageWrapper::Marked(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        owner_->AddModifiedPropTags(1, &tag_);
    }
    return hr;
}

HRESULT StorageWrapper::QueryInterface(REFIID riid, void** object) {
    return QueryWrapperInterface(this, static_cast<IStorage*>(this), {&IID_IStorage, &IID_IUnknown}, riid,
                                 object);
}
ULONG StorageWrapper::AddRef() {
    return GenericWrapper::AddRef();
}
ULONG StorageWrapper::Release() {
    return GenericWrapper::Release();
}
HRESULT StorageWrapper::CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                     IStream** ppstm) {
    return Marked(inner_->CreateStream(pwcsName, grfMode, reserved1, reserved2, ppstm));
}
// Opening changes nothing, so no tag is recorded yet. A later Write on the returned stream records
// tag_, the tag of the whole storage property, because elements inside a storage have no property
// tag of their own.
HRESULT StorageWrapper::OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                                   IStream** ppstm) {
    return WrapHandedOut<StreamWrapper>(inner_->OpenStream(pwcsName, reserved1, grfMode, reserved2, ppstm),
                                        ppstm, owner_, tag_);
}
HRESULT StorageWrapper::CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1,
                                      DWORD reserved2, IStorage** ppstg) {
    return Marked(inner_->CreateStorage(pwcsName, grfMode, reserved1, reserved2, ppstg));
}
// The nested storage carries owner_ and tag_ on to whatever is opened from it, so a write two
// levels down still reaches the same owner directly, without passing through this wrapper.
HRESULT StorageWrapper::OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode,
                                    SNB snbExclude, DWORD reserved, IStorage** ppstg) {
    return WrapHandedOut<StorageWrapper>(
        inner_->OpenStorage(pwcsName, pstgPriority, grfMode, snbExclude, reserved, ppstg), ppstg, owner_,
        tag_);
}
HRESULT StorageWrapper::CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude,
                               IStorage* pstgDest) {
    return inner_->CopyTo(ciidExclude, rgiidExclude, snbExclude, pstgDest);
}
// Marked whatever grfFlags says, so a copy that leaves the element in place records the tag as
// well as a move does.
HRESULT StorageWrapper::MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                      DWORD grfFlags) {
    return Marked(inner_->MoveElementTo(pwcsName, pstgDest, pwcsNewName, grfFlags));
}
HRESULT StorageWrapper::Commit(DWORD grfCommitFlags) {
    return inner_->Commit(grfCommitFlags);
}
HRESULT StorageWrapper::Revert() {
    return inner_->Revert();
}
// The enumerator yields descriptions of elements, not open objects, so it needs no wrapper.
HRESULT StorageWrapper::EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                                     IEnumSTATSTG** ppenum) {
    return inner_->EnumElements(reserved1, reserved2, reserved3, ppenum);
}
HRESULT StorageWrapper::DestroyElement(const OLECHAR* pwcsName) {
    return Marked(inner_->DestroyElement(pwcsName));
}
HRESULT StorageWrapper::RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) {
    return Marked(inner_->RenameElement(pwcsOldName, pwcsNewName));
}
HRESULT StorageWrapper::SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime,
                                        const FILETIME* patime, const FILETIME* pmtime) {
    return Marked(inner_->SetElementTimes(pwcsName, pctime, patime, pmtime));
}
HRESULT StorageWrapper::SetClass(REFCLSID clsid) {
    return Marked(inner_->SetClass(clsid));
}
HRESULT StorageWrapper::SetStateBits(DWORD grfStateBits, DWORD grfMask) {
    return Marked(inner_->SetStateBits(grfStateBits, grfMask));
}
HRESULT StorageWrapper::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
    return inner_->Stat(pstatstg, grfStatFlag);
}

}  // namespace sorvan
