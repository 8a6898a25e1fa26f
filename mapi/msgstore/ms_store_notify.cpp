// CMsgStore's notifications: its clients' subscriptions (the store-wide key and per-object keys),
// its own subscription on the IPC key, the publishing of events on that key, and the processor
// thread that takes the received events off the store's queue and dispatches them
// (ms_store_dispatch.cpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/msgstore/ms_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/notify_functions.h"

namespace sorvan {
namespace {

// The processor's wait for new entries between looks at the stop conditions, and its pause
// after an entry that was alone in the queue while a burst runs (SetLonePause changes it for
// every store).
constexpr auto kQueueWait = std::chrono::milliseconds(1000);
std::atomic<std::int64_t> lonePauseMs{1500};
// A burst: this many entries taken with less than the pause between one and the next. A
// delivery reaches the processor as two entries, so a new message, or a few, are dispatched at
// once; under a storm of events the pause lets the queue gather between them again.
constexpr std::uint64_t kBurstEntries = 64;

// A counted key (NOTIFKEY) of `size` bytes in a buffer of its own.
std::vector<BYTE> CountedKey(const void* bytes, ULONG size) {
    std::vector<BYTE> key(CbNewNOTIFKEY(size), 0);
    auto* counted = reinterpret_cast<NOTIFKEY*>(key.data());
    counted->cb = size;
    std::memcpy(counted->ab, bytes, size);
    return key;
}

NOTIFKEY* AsKey(std::vector<BYTE>& key) {
    return reinterpret_cast<NOTIFKEY*>(key.data());
}

}  // namespace

HRESULT CMsgStore::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                          LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) {
    if (lpulConnection == nullptr || lpAdviseSink == nullptr || (cbEntryID != 0 && lpEntryID == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpulConnection = 0;
    bool storeWide = cbEntryID == 0;
    if (!storeWide && cbEntryID == wrappedStoreEntryId_.size() &&
        std::memcmp(lpEntryID, wrappedStoreEntryId_.data(), cbEntryID) == 0) {
        storeWide = true;
    }
    StoreEntryId object{};
    if (!storeWide) {
        if (cbEntryID != kStoreEntryIdSize || IsValidEntryId(cbEntryID, lpEntryID) == 0) {
            return FinishMapiMethod(Generic(), MAPI_E_INVALID_ENTRYID);
        }
        std::memcpy(&object, lpEntryID, kStoreEntryIdSize);
    }
    std::vector<BYTE> key =
        storeWide ? CountedKey(&storeUid_, sizeof(MAPIUID)) : CountedKey(&object, kStoreEntryIdSize);
    HRESULT result = S_OK;
    {
        CBackEnd::ScopedLock lock(BackEnd());
        result = support_ != nullptr
                     ? support_->Subscribe(AsKey(key), ulEventMask, 0, lpAdviseSink, lpulConnection)
                     : MAPI_E_NO_SUPPORT;
        if (SUCCEEDED(result)) {
            if (storeWide) {
                storeWideAdvises_.fetch_add(1);
            } else {
                try {
                    advises_.push_back(AdviseNode{object, *lpulConnection});
                } catch (const std::bad_alloc&) {
                    (void)support_->Unsubscribe(*lpulConnection);
                    result = E_OUTOFMEMORY;
                }
            }
        }
    }
    if (FAILED(result)) {
        *lpulConnection = 0;
    }
    return FinishMapiMethod(Generic(), result);
}

HRESULT CMsgStore::Unadvise(ULONG_PTR ulConnection) {
    if (support_ == nullptr) {
        return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
    }
    const HRESULT result = support_->Unsubscribe(ulConnection);
    if (SUCCEEDED(result)) {
        // The store-wide count stays: it only says whether anyone ever asked for the whole store.
        CBackEnd::ScopedLock lock(BackEnd());
        for (auto it = advises_.begin(); it != advises_.end(); ++it) {
            if (it->connection == ulConnection) {
                advises_.erase(it);
                break;
            }
        }
    }
    return FinishMapiMethod(Generic(), result);
}

HRESULT CMsgStore::SetupIPCNotification() {
    if (support_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    LPMAPIADVISESINK sink = nullptr;
    HRESULT result = HrAllocAdviseSink(&CMsgStore::QueueNotifications, this, &sink);
    if (FAILED(result)) {
        return result;
    }
    std::vector<BYTE> key = CountedKey(ipcKey_.data(), kIpcKeySize);
    ULONG_PTR connection = 0;
    // New mail (NotifyNewMail) and completed searches (the watcher) travel on this key too: a
    // subscription for extended events alone would never see them.
    result = support_->Subscribe(AsKey(key), fnevExtended | fnevNewMail | fnevSearchComplete, 0, sink,
                                 &connection);
    // MAPI keeps its own reference for as long as the subscription lives.
    sink->Release();
    if (SUCCEEDED(result)) {
        ipcConnection_ = connection;
    }
    return result;
}

HRESULT CMsgStore::Notify(const NOTIFKEY* key, ULONG count, LPNOTIFICATION notifications, ULONG* flags) {
    messageCache_.Reset();
    if (listener_ != nullptr) {
        (void)listener_->OnNotify(count, notifications);
    }
    if (support_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    ULONG ignored = 0;
    return support_->Notify(const_cast<NOTIFKEY*>(key), count, notifications,
                            flags != nullptr ? flags : &ignored);
}

void CMsgStore::TellListener(ULONG event) {
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = event;
    CBackEnd::ScopedLock lock(BackEnd());
    if (listener_ != nullptr) {
        (void)listener_->OnNotify(1, &notification);
    }
    // A client holds only the IMsgStore MAPI handed it (a wrapper, maybe): its store-wide sink is
    // how it learns that it hears nothing of the server for now. Straight to the support object:
    // Notify would tell the listener twice and empty the message cache for nothing.
    if (storeWideAdvises_.load() != 0 && support_ != nullptr) {
        std::vector<BYTE> key = CountedKey(&storeUid_, sizeof(MAPIUID));
        ULONG ignored = 0;
        (void)support_->Notify(AsKey(key), 1, &notification, &ignored);
    }
}

void CMsgStore::WatchChanged() {
    // On the watcher's thread, as a push would: the cache is the back end's lock's to guard.
    CBackEnd::ScopedLock lock(BackEnd());
    messageCache_.Reset();
}

HRESULT CMsgStore::RaiseObjectNotification(const StoreEntryId* entryId, ULONG count,
                                           LPNOTIFICATION notifications) {
    CBackEnd::ScopedLock lock(BackEnd());
    if (storeWideAdvises_.load() != 0) {
        std::vector<BYTE> key = CountedKey(&storeUid_, sizeof(MAPIUID));
        const HRESULT result = Notify(AsKey(key), count, notifications, nullptr);
        if (FAILED(result)) {
            return result;
        }
    }
    if (entryId == nullptr) {
        return S_OK;
    }
    for (const AdviseNode& node : advises_) {
        if (std::memcmp(&node.entryId, entryId, kStoreEntryIdSize) == 0) {
            std::vector<BYTE> key = CountedKey(entryId, kStoreEntryIdSize);
            return Notify(AsKey(key), count, notifications, nullptr);
        }
    }
    return S_OK;
}

HRESULT CMsgStore::PublishOnIpcKey(ULONG count, LPNOTIFICATION notifications) {
    // The watcher publishes from its own thread: the listener and the message cache are the
    // back end's lock's to guard.
    CBackEnd::ScopedLock lock(BackEnd());
    std::vector<BYTE> key = CountedKey(ipcKey_.data(), kIpcKeySize);
    return Notify(AsKey(key), count, notifications, nullptr);
}

HRESULT CMsgStore::NotifyNewMail(LPNOTIFICATION lpNotification) {
    if (lpNotification == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (!SpoolerSide()) {
        return FinishMapiMethod(Generic(), MAPI_E_NO_SUPPORT);
    }
    return FinishMapiMethod(Generic(), PublishOnIpcKey(1, lpNotification));
}

LONG CMsgStore::QueueNotifications(LPVOID context, ULONG count, LPNOTIFICATION notifications) {
    auto* store = static_cast<CMsgStore*>(context);
    if (count == 0) {
        store->PushStopEntries();
        return 0;
    }
    if (notifications == nullptr || count > static_cast<ULONG>(std::numeric_limits<int>::max())) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ULONG size = 0;
    SCODE result = ScCountNotifications(static_cast<int>(count), notifications, &size);
    if (FAILED(result)) {
        return result;
    }
    void* buffer = nullptr;
    result = MAPIAllocateBuffer(size, &buffer);
    if (FAILED(result)) {
        return result;
    }
    result = ScCopyNotifications(static_cast<int>(count), notifications, buffer, &size);
    if (FAILED(result)) {
        MAPIFreeBuffer(buffer);
        return result;
    }
    try {
        std::lock_guard lock(store->queueMutex_);
        store->queue_.push_back(QueueEntry{count, static_cast<LPNOTIFICATION>(buffer)});
    } catch (const std::bad_alloc&) {
        MAPIFreeBuffer(buffer);
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    store->queueChanged_.notify_all();
    return 0;
}

void CMsgStore::SetLonePause(std::chrono::milliseconds pause) {
    lonePauseMs.store(std::max<std::int64_t>(pause.count(), 0));
}

std::chrono::milliseconds CMsgStore::LonePause() {
    return std::chrono::milliseconds(lonePauseMs.load());
}

std::size_t CMsgStore::QueuedNotifications() {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

void CMsgStore::ProcessNotifications() {
    std::unique_lock lock(queueMutex_);
    auto stopping = [] {
        Thread* self = Thread::Self();
        return GlobalAbortFlag.load() || (self != nullptr && self->StopRequested());
    };
    auto stopAtHead = [this] { return !queue_.empty() && queue_.front().count == 0; };
    // Entries of the burst under way, and when the last one was taken.
    std::uint64_t burst = 0;
    auto lastTaken = std::chrono::steady_clock::time_point{};
    while (!stopping()) {
        while (!loggedOff_.load() && queue_.empty() && !stopping()) {
            queueChanged_.wait_for(lock, kQueueWait);
        }
        if (loggedOff_.load() || queue_.empty()) {
            break;
        }
        const QueueEntry entry = queue_.front();
        if (entry.count == 0) {
            queue_.pop_front();
            break;
        }
        const bool alone = queue_.size() == 1;
        const auto pause = std::chrono::milliseconds(lonePauseMs.load());
        const auto now = std::chrono::steady_clock::now();
        burst = now - lastTaken < pause ? burst + 1 : 1;
        lastTaken = now;
        lock.unlock();
        {
            CBackEnd::ScopedLock backEndLock(BackEnd());
            // A sink call may carry several notifications: each is dispatched.
            for (ULONG i = 0; i < entry.count; ++i) {
                DispatchNotification(entry.notifications[i]);
            }
        }
        processed_.fetch_add(1);
        lock.lock();
        if (alone && burst >= kBurstEntries && pause.count() > 0) {
            // The pause ends early for a stop: a logoff does not wait for it.
            pauses_.fetch_add(1);
            queueChanged_.wait_for(lock, pause, [&] { return stopAtHead() || loggedOff_.load(); });
            burst = 0;
        }
        // Stop entries may have been put in front of it meanwhile: remove this very entry.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->notifications == entry.notifications) {
                queue_.erase(it);
                break;
            }
        }
        MAPIFreeBuffer(entry.notifications);
    }
}

}  // namespace sorvan
