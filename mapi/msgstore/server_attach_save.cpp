// The writing half of CAttach: SaveChanges into the message, the save the message's save runs
// (SaveAfterParent), the records of embedded messages, and creating an embedded message.
#include <memory>
#include <new>

#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_attach.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/validate.h"

namespace sorvan {

HRESULT CAttach::SaveChanges(ULONG ulFlags) {
    // The back end's mutex, then the message's lock, then the attachment's: the order the
    // message's save takes them in (it holds the mutex and its own lock when it saves each
    // attachment). Taking the attachment's lock first deadlocks with it.
    return RunMapiMethod(
        Generic(), "CAttach::SaveChanges", kProfileAttachSaveChanges, MethodLock::kNone,
        [&] { return HrValidateParameters(IMAPIProp_SaveChanges, ulFlags); },
        [&]() -> HRESULT {
            CBackEnd::ScopedLock backEnd(BackEnd());
            CMessage* message = nullptr;
            {
                CGeneric::ScopedLock lock(Generic());
                if ((Access() & kAccessModify) == 0) {
                    return E_ACCESSDENIED;
                }
                // The attachment's caller holds it, so it holds its message.
                message = message_;
                message->AddRef();
            }
            HRESULT result = S_OK;
            {
                CGeneric::ScopedLock messageLock(message->Generic());
                CGeneric::ScopedLock lock(Generic());
                result = SaveChangesLocked(message);
            }
            message->Release();
            return result;
        });
}

HRESULT CAttach::SaveChangesLocked(CMessage* message) {
    if (NeedsContentUpload()) {
        AddState(kStateContentChanged);
        message->AddState(kStateContentChanged);
    }
    message->AddPendingAttachment(EntryId(), this);
    const bool added = (State() & kStateNew) != 0;
    SetState(State() & ~kStateNew);
    return message->NoteAttachmentChange(*Props(), EntryId(), added ? kAttachmentAdded : kAttachmentChanged);
}

void CAttach::EnterRecord() {
    CGeneric::ScopedLock lock(Generic());
    messageHold_.EnterRecord();
}

void CAttach::LeaveRecord() {
    CGeneric::ScopedLock lock(Generic());
    messageHold_.LeaveRecord();
}

void CAttach::AddEmbedded(const StoreEntryId& entryId, CMessage* message) {
    CGeneric::ScopedLock lock(Generic());
    IUnknown* replaced = children_.FindPending(entryId);
    children_.AddPending(entryId, static_cast<IMessage*>(message));
    message->EnterAttachmentRecord();
    if (replaced != nullptr) {
        auto* old = static_cast<CMessage*>(static_cast<IMessage*>(replaced));
        if (old != message) {
            old->LeaveAttachmentRecord();
        }
        replaced->Release();
    }
}

HRESULT CAttach::SaveAfterParent(ULONG flags, ULONG uid) {
    CBackEnd::ScopedLock backEnd(BackEnd());
    CGeneric::ScopedLock lock(Generic());
    SetObjectNumber(uid);
    const ULONG access = Access();
    SetAccess(kAllAccess);
    HRESULT result = CGenericProp::SaveChanges(flags);
    if (SUCCEEDED(result)) {
        // The first failing embedded message is the result, and the change marks stay.
        result = children_.Store([&](IUnknown* child) -> HRESULT {
            return static_cast<CMessage*>(static_cast<IMessage*>(child))->SaveContent(flags, uid);
        });
    }
    if (SUCCEEDED(result)) {
        SetState(State() & ~(kStateContentChanged | kStateNew));
    }
    SetAccess(access);
    return FinishMapiMethod(Generic(), result);
}

HRESULT CAttach::CreateEmbeddedMessage(ULONG flags, LPUNKNOWN* object) {
    MAPIUID searchKey{};
    if (const HRESULT made = store_->Support()->NewUID(&searchKey); FAILED(made)) {
        return made;
    }
    auto props = std::make_unique<PropValueList>();
    StoreEntryId created{};
    ULONG associated = (EntryId().type & kEntryIdAssociated) != 0 ? 1 : 0;
    const HRESULT result = BackEnd()->CreateObject(flags, EntryId(), &created, props.get(), MAPI_MESSAGE, 0,
                                                   &searchKey, &associated);
    if (FAILED(result)) {
        return result;
    }
    const ULONG number = message_->NextAttachNumber();
    StoreEntryId embeddedId = ParentId();
    embeddedId.attachmentNumber = static_cast<WORD>(number);
    const ULONG access = (Access() & kAccessModify) != 0 ? kAllAccess : kAccessRead;
    auto* message = new CMessage(store_, EntryId(), embeddedId, std::move(props), access, this,
                                 store_->NamedProps(), nullptr, nullptr);
    message->UseEmbeddedTree(nullptr);
    message->AddState(kStateNew | kStateCreatedHere | kStateEmbedded);
    if (Props()->SetPlaceholder(PR_ATTACH_DATA_OBJ, number, kPlaceholderEmbeddedMessage, 0) != 0) {
        message->Release();
        return E_OUTOFMEMORY;
    }
    message->LoadTables();
    *object = static_cast<IMessage*>(message);
    return S_OK;
}

}  // namespace sorvan
