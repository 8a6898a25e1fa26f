// CMsgStore: construction and destruction, reference counting, IMAPIProp and the IMsgStore
// methods that are no more than a few lines. Opening entries is in ms_store_open.cpp, the
// notifications in ms_store_notify.cpp.
#include "mapi/msgstore/ms_store.h"

#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/base/codec/crc32.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/jobs/cron.h"
#include "mapi/common/object/generic.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/store_folder_events.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/prop_copy.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/validate.h"

namespace sorvan {
namespace {

// LOGOFF_COMPLETE: the store has logged off at once.
constexpr ULONG kLogoffComplete = 0x00010000;
constexpr char kIpcKeyText[] = "Sorvan IPC NOTIF KEY";

// The calling thread's last error (the member GetLastError hides the platform's inside the class).
DWORD ThreadLastError() {
    return GetLastError();
}

[[noreturn]] void ThrowResult(HRESULT result) {
    throw CAException(result == S_OK ? E_FAIL : result);
}

// A numeric service value; 0 when absent or of another type.
ULONG ServiceNumber(const SPropValue* values, int index) {
    if (values == nullptr || PROP_TYPE(values[index].ulPropTag) != PT_LONG) {
        return 0;
    }
    return values[index].Value.ul;
}

// Hands the destruction of a store whose last reference went on the watcher's thread to a cron
// worker, which may join the watcher.
class StoreDestructionJob final : public CronJob {
public:
    explicit StoreDestructionJob(std::function<void()> destroy) : destroy_(std::move(destroy)) {}
    void Run() override {
        destroy_();
        SetDueTime(0);
    }

private:
    std::function<void()> destroy_;
};

}  // namespace

std::uint32_t MailboxMark(const char16_t* server, ULONG port, const char16_t* account) {
    std::uint32_t crc = 0;
    auto add = [&crc](const char16_t* text, bool terminator) {
        for (const char16_t* c = text; *c != 0 || terminator; ++c) {
            char16_t folded = *c;
            if (folded >= u'A' && folded <= u'Z') {
                folded = static_cast<char16_t>(folded + (u'a' - u'A'));
            }
            const BYTE bytes[2] = {static_cast<BYTE>(folded & 0xFF), static_cast<BYTE>(folded >> 8)};
            crc = Crc32Update(bytes, 2, crc, kCrc32Mask);
            if (*c == 0) {
                break;
            }
        }
    };
    add(server != nullptr ? server : u"", true);
    const BYTE portBytes[4] = {static_cast<BYTE>(port), static_cast<BYTE>(port >> 8),
                               static_cast<BYTE>(port >> 16), static_cast<BYTE>(port >> 24)};
    crc = Crc32Update(portBytes, 4, crc, kCrc32Mask);
    add(account != nullptr ? account : u"", false);
    return crc;
}

void CMsgStore::MapiFree::operator()(SPropValue* values) const {
    MAPIFreeBuffer(values);
}

// The processor thread: takes the store's queue until it is stopped.
class CMsgStore::Processor final : public Thread {
public:
    explicit Processor(CMsgStore* store) : store_(store) {}
    unsigned Run() override {
        SetName("notifProcessor");
        LogInfo("Notification processor thread started for message store %p", static_cast<void*>(store_));
        store_->ProcessNotifications();
        LogInfo("Notification processor thread stopped for message store %p", static_cast<void*>(store_));
        return 0;
    }

private:
    CMsgStore* store_;
};

StoreEntryId CMsgStore::OwnEntryId(ProfileContext* context, const MAPIUID& storeUid) {
    if (context == nullptr) {
        return MakeStoreEntryId(storeUid, MAPI_STORE, 0, 0, 0);
    }
    return MakeStoreEntryId(storeUid, MAPI_STORE, context->Identifier(ProfileId::kUser),
                            context->SessionFolderId(0), 0);
}

CMsgStore::CMsgStore(Params params) : CMsgStore(params, OwnEntryId(params.context, params.storeUid)) {}

CMsgStore::CMsgStore(Params& params, const StoreEntryId& own)
    : CGenericProp(params.backEnd, &own, &own, std::move(params.props), params.access),
      context_(params.context),
      wrappedStoreEntryId_(std::move(params.wrappedStoreEntryId)),
      storeUid_(params.storeUid),
      watcher_(std::move(params.watcher)),
      messageCache_(&Generic()) {
    // Every step below that fails throws; what the members and the base hold is then undone by
    // their destructors, so nothing half-built stays behind.
    if (params.spoolerSide) {
        AddState(kStateSpoolerSide);
    }
    ownFolders_ = std::make_unique<StoreFolderEvents>(this);
    openFolders_ = ownFolders_.get();
    // A reference the list took (the watcher computing its set, the dispatch finding a folder)
    // may be the last one when the client has let the folder go meanwhile: it must end the folder
    // as the folder's own Release does, or the folder and the store it holds are never freed.
    openObjects_.SetRelease([](CGenericProp* object) -> ULONG {
        if ((object->EntryId().type & kEntryIdTypeMask) == MAPI_FOLDER) {
            return static_cast<CMAPIFolder*>(object)->Release();
        }
        return object->Generic().ReleaseCount();
    });
    if (watcher_ == nullptr && params.makeWatcher) {
        watcher_ = params.makeWatcher(this);
    }
    if (params.serviceProps != nullptr) {
        SPropValue* copy = nullptr;
        const HRESULT copied =
            CopyPropArrayTransformed(params.serviceProps, kServicePropCount, &copy, nullptr, nullptr);
        if (FAILED(copied)) {
            ThrowResult(copied);
        }
        serviceProps_.reset(copy);
    }

    names_ =
        std::make_unique<NamedPropCache>(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, BackEnd());
    const ULONG signature = context_ != nullptr ? context_->Identifier(ProfileId::kNameSignature) : 0;
    const HRESULT loaded = names_->Load(signature);
    if (FAILED(loaded)) {
        ThrowResult(loaded);
    }
    SetNamedProps(names_.get());

    ipcKey_.assign(kIpcKeySize, 0);
    std::memcpy(ipcKey_.data(), &kStoreProviderUid, sizeof(MAPIUID));
    std::memcpy(ipcKey_.data() + sizeof(MAPIUID), kIpcKeyText, sizeof(kIpcKeyText) - 1);
    // Without the mailbox mark the key would be the same for every mailbox while the events carry
    // server-local numbers: a second profile's store would take the first one's events as its own.
    const std::uint32_t mark = MailboxMark(ServiceText(serviceProps_.get(), kServerName),
                                           ServiceNumber(serviceProps_.get(), kServerPorts),
                                           ServiceText(serviceProps_.get(), kUserAccountName));
    for (int k = 0; k < 4; ++k) {
        ipcKey_[kIpcKeyMarkOffset + k] = static_cast<BYTE>(mark >> (8 * k));
    }

    // The last step that can fail: once the processor runs, nothing may throw (unwinding would
    // wait for a processor nobody stops).
    auto processor = std::make_unique<Processor>(this);
    if (processor->Start() != 0) {
        ThrowResult(HRESULT_FROM_WIN32(ThreadLastError()));
    }
    processorRunning_.store(true);
    processor_ = std::move(processor);

    support_ = params.support;
    if (support_ != nullptr) {
        support_->AddRef();
    }
}

CMsgStore::~CMsgStore() {
    if (support_ != nullptr) {
        ULONG flags = logoffFlags_;
        (void)support_->StoreLogoffTransports(&flags);
    }
    StopProcessor();
    StopWatcher();
    if (support_ != nullptr && ipcConnection_ != 0) {
        (void)support_->Unsubscribe(ipcConnection_);
        ipcConnection_ = 0;
    }
    if (listener_ != nullptr) {
        listener_->Release();
        listener_ = nullptr;
    }
    messageCache_.Reset();
    if (receiveFolders_ != nullptr) {
        receiveFolders_->Release();
        receiveFolders_ = nullptr;
    }
    if (outgoingQueue_ != nullptr) {
        outgoingQueue_->Release();
        outgoingQueue_ = nullptr;
    }
    if (support_ != nullptr) {
        support_->Release();
        support_ = nullptr;
    }
    std::lock_guard lock(queueMutex_);
    for (QueueEntry& entry : queue_) {
        if (entry.notifications != nullptr) {
            MAPIFreeBuffer(entry.notifications);
        }
    }
    queue_.clear();
}

void CMsgStore::DestroyNow() {
    delete this;
}

HRESULT CMsgStore::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMsgStore ||
        riid == IID_SORVAN_IMAPIProp || riid == IID_SORVAN_IMsgStore) {
        *object = static_cast<IMsgStore*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
}

ULONG CMsgStore::AddRef() {
    return Generic().AddRefCount();
}

ULONG CMsgStore::Release() {
    // Nothing of the store is read once this reference is gone: another thread's release may end
    // the store at once. So the kept message, which holds the store, is let go before: when it
    // holds the only other reference, the store must die with this release.
    ULONG left = 0;
    for (;;) {
        const ULONG count = Generic().RefCount();
        if (count == 0) {
            return 0;
        }
        if (count == 2 && !messageCache_.IsEmpty()) {
            messageCache_.Reset();
            continue;
        }
        if (Generic().ReleaseCountFrom(count)) {
            left = count - 1;
            break;
        }
    }
    if (left != 0) {
        return left;
    }
    if (Thread::CurrentId() == watcherThreadId_.load()) {
        // The watcher cannot join itself: a cron worker destroys the store (and joins it).
        Cron* cron = Cron::Main();
        auto* job = new (std::nothrow) StoreDestructionJob([this] { DestroyNow(); });
        if (cron != nullptr && job != nullptr && cron->ScheduleAfter(job, 0) != -1) {
            return 0;
        }
        delete job;
        // No cron runs (a process shutting down): a thread of its own destroys the store.
        try {
            std::thread([this] { DestroyNow(); }).detach();
            return 0;
        } catch (const std::system_error&) {
            LogWarning("CMsgStore %p: the watcher's last release cannot hand the store over; it stays",
                       static_cast<void*>(this));
            return 0;
        }
    }
    DestroyNow();
    return 0;
}

void CMsgStore::PushStopEntries() {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_front(QueueEntry{});
        queue_.push_front(QueueEntry{});
    }
    queueChanged_.notify_all();
}

void CMsgStore::StopProcessor() {
    if (processor_ == nullptr || processorStopped_.exchange(true)) {
        return;
    }
    PushStopEntries();
    try {
        (void)processor_->Join();
    } catch (...) {
        // A failed join leaves nothing to undo here.
    }
    processorRunning_.store(false);
}

void CMsgStore::StopWatcher() {
    if (watcher_ == nullptr) {
        return;
    }
    watcher_->RequestStop();
    if (watcher_->IsActive()) {
        try {
            (void)watcher_->Join();
        } catch (...) {
            // Never started, or already joined.
        }
    }
    {
        // WatchedFolderChanged looks at the watcher under this lock.
        CBackEnd::ScopedLock lock(BackEnd());
        watcher_.reset();
    }
    watcherThreadId_.store(static_cast<std::uint64_t>(-1));
}

bool CMsgStore::StopNotificationsThread() {
    const bool had = watcher_ != nullptr;
    StopWatcher();
    return had;
}

void CMsgStore::WatchedFolderChanged() {
    CBackEnd::ScopedLock lock(BackEnd());
    if (watcher_ != nullptr) {
        watcher_->FolderSetChanged();
    }
}

void CMsgStore::SetWatchedFolderSource(WatchedFolderSource source) {
    CBackEnd::ScopedLock lock(BackEnd());
    watchedFolderSource_ = std::move(source);
}

HRESULT CMsgStore::GetWatchedFolders(WatchedFolderSet* folders) {
    if (folders == nullptr) {
        return E_INVALIDARG;
    }
    folders->clear();
    CBackEnd::ScopedLock lock(BackEnd());
    if (watchedFolderSource_) {
        return watchedFolderSource_(this, folders);
    }
    return static_cast<StoreFolderEvents*>(ownFolders_.get())->WatchedFolders(folders);
}

HRESULT CMsgStore::StartWatcher() {
    if (watcher_ == nullptr) {
        return S_OK;
    }
    if (watcher_->Start() != 0) {
        return HRESULT_FROM_WIN32(ThreadLastError());
    }
    watcherThreadId_.store(watcher_->GetId());
    return S_OK;
}

// ---- IMAPIProp

HRESULT CMsgStore::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const HRESULT valid = HrValidateParameters(IMAPIProp_GetLastError, hResult, ulFlags, lppMAPIError);
    if (FAILED(valid)) {
        return valid;
    }
    return BuildMapiError(Generic(), hResult, ulFlags, lppMAPIError);
}

HRESULT CMsgStore::SaveChanges(ULONG ulFlags) {
    // The store's properties are saved by SetProps and DeleteProps themselves.
    return HrValidateParameters(IMAPIProp_SaveChanges, ulFlags);
}

HRESULT CMsgStore::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                          LPSPropProblemArray*) {
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

HRESULT CMsgStore::CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                             LPSPropProblemArray*) {
    return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
}

// ---- IMsgStore

HRESULT CMsgStore::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                   LPENTRYID lpEntryID2, ULONG, ULONG* lpulResult) {
    if (lpulResult == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpulResult = FALSE;
    if (cbEntryID1 != kStoreEntryIdSize || cbEntryID2 != kStoreEntryIdSize) {
        return FinishMapiMethod(Generic(), MAPI_E_UNKNOWN_ENTRYID);
    }
    if (lpEntryID1 == nullptr || lpEntryID2 == nullptr) {
        return S_OK;
    }
    const bool same = IsSameStoreObject(reinterpret_cast<const BYTE*>(lpEntryID1),
                                        reinterpret_cast<const BYTE*>(lpEntryID2));
    *lpulResult = same ? TRUE : FALSE;
    return S_OK;
}

HRESULT CMsgStore::AbortSubmit(ULONG, LPENTRYID, ULONG) {
    return FinishMapiMethod(Generic(), MAPI_E_UNABLE_TO_ABORT);
}

HRESULT CMsgStore::StoreLogoff(ULONG* lpulFlags) {
    if (lpulFlags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    {
        CBackEnd::ScopedLock lock(BackEnd());
        loggedOff_.store(true);
        logoffFlags_ = *lpulFlags;
        *lpulFlags = kLogoffComplete;
    }
    StopWatcher();
    (void)BackEnd()->Logout();
    StopProcessor();
    return S_OK;
}

StoreEntryId CMsgStore::MakeFolderEntryId(ULONG owner, ULONG folder) const {
    return MakeStoreEntryId(storeUid_, MAPI_FOLDER, owner, folder, 0);
}

StoreEntryId CMsgStore::RootFolderEntryId() const {
    const ULONG owner = context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
    const ULONG root = context_ != nullptr ? context_->SessionFolderId(1) : 0;
    return MakeFolderEntryId(owner, root);
}

void CMsgStore::SetNotificationListener(LPMAPIADVISESINK sink) {
    CBackEnd::ScopedLock lock(BackEnd());
    if (sink != nullptr) {
        sink->AddRef();
    }
    if (listener_ != nullptr) {
        listener_->Release();
    }
    listener_ = sink;
}

void CMsgStore::InterruptConnection() {
    BackEnd()->AbortConnection();
}

}  // namespace sorvan
