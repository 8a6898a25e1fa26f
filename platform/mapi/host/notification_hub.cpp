#include "platform/mapi/host/notification_hub.h"

#include <chrono>
#include <cstring>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace mapi::host {
namespace {

HRESULT CopyBytes(ULONG size, const void* source, LPVOID parent, LPALLOCATEMORE more, LPENTRYID* target) {
    *target = nullptr;
    if (size == 0 || source == nullptr) {
        return S_OK;
    }
    void* block = nullptr;
    if (HRESULT hr = more(size, parent, &block); FAILED(hr)) {
        return hr;
    }
    std::memcpy(block, source, size);
    *target = static_cast<LPENTRYID>(block);
    return S_OK;
}

HRESULT CopyValueArray(ULONG count, const SPropValue* source, LPVOID parent, LPALLOCATEMORE more,
                       LPSPropValue* target) {
    *target = nullptr;
    if (count == 0 || source == nullptr) {
        return S_OK;
    }
    if (count > 0x7FFFFFFF / sizeof(SPropValue)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    if (HRESULT hr = more(static_cast<ULONG>(count * sizeof(SPropValue)), parent, &block); FAILED(hr)) {
        return hr;
    }
    auto* values = static_cast<LPSPropValue>(block);
    for (ULONG i = 0; i < count; ++i) {
        if (HRESULT hr = PropCopyMore(&values[i], &source[i], more, parent); FAILED(hr)) {
            return hr;
        }
    }
    *target = values;
    return S_OK;
}

}  // namespace

HRESULT CopyNotification(const NOTIFICATION& source, LPVOID parent, LPALLOCATEMORE more, NOTIFICATION& target) {
    target = source;
    HRESULT hr = S_OK;
    auto bytes = [&](ULONG size, LPENTRYID from, LPENTRYID& to) {
        if (SUCCEEDED(hr)) {
            hr = CopyBytes(size, from, parent, more, &to);
        }
    };
    switch (source.ulEventType) {
    case fnevCriticalError:
        bytes(source.info.err.cbEntryID, source.info.err.lpEntryID, target.info.err.lpEntryID);
        target.info.err.lpMAPIError = nullptr;  // not carried across
        return hr;
    case fnevNewMail: {
        const NEWMAIL_NOTIFICATION& mail = source.info.newmail;
        bytes(mail.cbEntryID, mail.lpEntryID, target.info.newmail.lpEntryID);
        bytes(mail.cbParentID, mail.lpParentID, target.info.newmail.lpParentID);
        if (SUCCEEDED(hr) && mail.lpszMessageClass != nullptr) {
            const size_t size = (mail.ulFlags & MAPI_UNICODE) != 0
                                    ? (std::char_traits<char16_t>::length(
                                           reinterpret_cast<const char16_t*>(mail.lpszMessageClass)) + 1) * 2
                                    : std::strlen(mail.lpszMessageClass) + 1;
            LPENTRYID copied = nullptr;
            hr = CopyBytes(static_cast<ULONG>(size), mail.lpszMessageClass, parent, more, &copied);
            target.info.newmail.lpszMessageClass = reinterpret_cast<LPTSTR>(copied);
        }
        return hr;
    }
    case fnevObjectCreated:
    case fnevObjectDeleted:
    case fnevObjectModified:
    case fnevObjectMoved:
    case fnevObjectCopied:
    case fnevSearchComplete: {
        const OBJECT_NOTIFICATION& object = source.info.obj;
        bytes(object.cbEntryID, object.lpEntryID, target.info.obj.lpEntryID);
        bytes(object.cbParentID, object.lpParentID, target.info.obj.lpParentID);
        bytes(object.cbOldID, object.lpOldID, target.info.obj.lpOldID);
        bytes(object.cbOldParentID, object.lpOldParentID, target.info.obj.lpOldParentID);
        if (SUCCEEDED(hr) && object.lpPropTagArray != nullptr) {
            LPENTRYID copied = nullptr;
            hr = CopyBytes(static_cast<ULONG>(CbNewSPropTagArray(object.lpPropTagArray->cValues)),
                           object.lpPropTagArray, parent, more, &copied);
            target.info.obj.lpPropTagArray = reinterpret_cast<LPSPropTagArray>(copied);
        }
        return hr;
    }
    case fnevTableModified: {
        const TABLE_NOTIFICATION& table = source.info.tab;
        hr = PropCopyMore(&target.info.tab.propIndex, &table.propIndex, more, parent);
        if (SUCCEEDED(hr)) {
            hr = PropCopyMore(&target.info.tab.propPrior, &table.propPrior, more, parent);
        }
        if (SUCCEEDED(hr)) {
            hr = CopyValueArray(table.row.cValues, table.row.lpProps, parent, more,
                                &target.info.tab.row.lpProps);
        }
        return hr;
    }
    case fnevStatusObjectModified:
        bytes(source.info.statobj.cbEntryID, source.info.statobj.lpEntryID, target.info.statobj.lpEntryID);
        if (SUCCEEDED(hr)) {
            hr = CopyValueArray(source.info.statobj.cValues, source.info.statobj.lpPropVals, parent, more,
                                &target.info.statobj.lpPropVals);
        }
        return hr;
    case fnevExtended: {
        LPENTRYID copied = nullptr;
        hr = CopyBytes(source.info.ext.cb, source.info.ext.pbEventParameters, parent, more, &copied);
        target.info.ext.pbEventParameters = reinterpret_cast<LPBYTE>(copied);
        return hr;
    }
    default:
        return MAPI_E_INVALID_PARAMETER;
    }
}

namespace {

std::vector<BYTE> NotifKeyBytes(const NOTIFKEY* key) {
    return std::vector<BYTE>(key->ab, key->ab + key->cb);
}

}  // namespace

HRESULT CopyNotifications(ULONG count, const NOTIFICATION* notifications, LPNOTIFICATION* copy) {
    *copy = nullptr;
    if (count == 0 || notifications == nullptr || count > 0x7FFFFFFF / sizeof(NOTIFICATION)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(count * sizeof(NOTIFICATION)), &block); FAILED(hr)) {
        return hr;
    }
    auto* target = static_cast<LPNOTIFICATION>(block);
    for (ULONG i = 0; i < count; ++i) {
        if (HRESULT hr = CopyNotification(notifications[i], block, MAPIAllocateMore, target[i]); FAILED(hr)) {
            MAPIFreeBuffer(block);
            return hr;
        }
    }
    *copy = target;
    return S_OK;
}

NotificationHub::NotificationHub() : thread_([this] { Run(); }) {}

NotificationHub::~NotificationHub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (Pending& pending : queue_) {
        MAPIFreeBuffer(pending.notifications);
    }
    for (auto& [connection, subscription] : subscriptions_) {
        subscription.sink->Release();
    }
}

HRESULT NotificationHub::Subscribe(const NOTIFKEY* key, ULONG eventMask, LPMAPIADVISESINK sink,
                                   ULONG_PTR* connection) {
    if (key == nullptr || sink == nullptr || connection == nullptr || eventMask == 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    sink->AddRef();
    std::lock_guard lock(mutex_);
    *connection = nextConnection_++;
    subscriptions_[*connection] = Subscription{NotifKeyBytes(key), eventMask, sink};
    return S_OK;
}

HRESULT NotificationHub::Unsubscribe(ULONG_PTR connection) {
    LPMAPIADVISESINK sink = nullptr;
    {
        std::unique_lock lock(mutex_);
        const auto found = subscriptions_.find(connection);
        if (found == subscriptions_.end()) {
            return MAPI_E_NOT_FOUND;
        }
        sink = found->second.sink;
        subscriptions_.erase(found);
        const bool fromItsCallback = std::this_thread::get_id() == thread_.get_id();
        if (!fromItsCallback) {
            changed_.wait(lock, [&] { return running_ != connection; });
        } else if (running_ == connection) {
            // Released by the delivery loop once the callback has returned.
            deferredReleases_.push_back(sink);
            return S_OK;
        }
    }
    sink->Release();
    return S_OK;
}

HRESULT NotificationHub::Notify(const NOTIFKEY* key, ULONG count, const NOTIFICATION* notifications) {
    if (key == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPNOTIFICATION copy = nullptr;
    if (HRESULT hr = CopyNotifications(count, notifications, &copy); FAILED(hr)) {
        return hr;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Pending{NotifKeyBytes(key), count, copy});
    }
    changed_.notify_all();
    return S_OK;
}

bool NotificationHub::Drain(DWORD milliseconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return queue_.empty() && !delivering_; });
}

void NotificationHub::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        Pending pending = queue_.front();
        queue_.pop_front();
        delivering_ = true;
        lock.unlock();
        Deliver(pending);
        MAPIFreeBuffer(pending.notifications);
        lock.lock();
        delivering_ = false;
        changed_.notify_all();
    }
}

void NotificationHub::Deliver(const Pending& pending) {
    // The connections to reach, fixed now; each is looked up again before its call, so one
    // unsubscribed meanwhile is skipped.
    std::vector<ULONG_PTR> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [connection, subscription] : subscriptions_) {
            if (subscription.key == pending.key) {
                targets.push_back(connection);
            }
        }
    }
    std::vector<NOTIFICATION> chosen;
    for (ULONG_PTR connection : targets) {
        LPMAPIADVISESINK sink = nullptr;
        ULONG mask = 0;
        {
            std::lock_guard lock(mutex_);
            const auto found = subscriptions_.find(connection);
            if (found == subscriptions_.end()) {
                continue;
            }
            sink = found->second.sink;
            mask = found->second.mask;
            chosen.clear();
            for (ULONG i = 0; i < pending.count; ++i) {
                if ((pending.notifications[i].ulEventType & mask) != 0) {
                    chosen.push_back(pending.notifications[i]);
                }
            }
            if (chosen.empty()) {
                continue;
            }
            running_ = connection;
        }
        sink->OnNotify(static_cast<ULONG>(chosen.size()), chosen.data());
        std::vector<LPMAPIADVISESINK> released;
        {
            std::lock_guard lock(mutex_);
            running_ = 0;
            released.swap(deferredReleases_);
        }
        changed_.notify_all();
        for (LPMAPIADVISESINK gone : released) {
            gone->Release();
        }
    }
}

}  // namespace mapi::host
