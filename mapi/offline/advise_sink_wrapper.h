// The advise sinks the wrapper store hands to the local store and the server store in place of
// the client's: each copies a notification batch, logs it, rewrites the copy into the wrapped
// view (the same rewrites the table wrappers apply to rows) and passes it to the client's sink.
//
// - COffAdviseSinkWrapper (local tables, the local store's own Advise): PR_MESSAGE_FLAGS where the
//   local store reports the wrapped flags, the store identity values, a search folder's lone
//   "not found" error dropped; batches that add rows of messages other than plain mail are
//   delivered later by a worker of the main cron (AsyncSinkNotifier).
// - CVynAdviseSinkWrapper (server tables): server entry IDs and named-property tags translated to
//   their offline forms, always delivered on the notifying thread.
//
// Ordering: once a batch of a sink is deferred, that sink's later batches queue behind it until
// the queue is empty, so the client never sees a row changed or deleted before it was added.
// The queue is the only state that changes; it has its own mutex, never held while the client's
// sink runs (a sink may call back into the wrappers from OnNotify).
//
// Failures abort a batch (the client's sink is not called) and are OnNotify's answer: Prepare's,
// an entry-ID translation's, a value-array allocation's; MAPI_E_TOO_COMPLEX for an event type the
// wrappers do not know; MAPI_E_NO_SUPPORT for a local batch without a local store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/base/jobs/work_pool.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMsgStoreWrapper;

// One batch's copy with the client's sink; a Job so that a worker can deliver it later. Holds a
// reference on the sink and on the wrapper store until it goes.
class AsyncSinkNotifier final : public Job {
public:
    // Either may be null (tests); references are taken on both.
    AsyncSinkNotifier(LPMAPIADVISESINK clientSink, CMsgStoreWrapper* storeWrapper);
    ~AsyncSinkNotifier() override;

    static ClassIdentifier ClassId() { return ClassIdOf<AsyncSinkNotifier>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<AsyncSinkNotifier, Job, ACastable>(this, id);
    }

    // Copies the batch into one MAPI block; the first failing step's error.
    [[nodiscard]] HRESULT Prepare(ULONG count, const NOTIFICATION* notifications);
    // Calls the client's OnNotify with the copy; its answer (0 without a sink).
    ULONG Deliver();
    void Run() override { (void)Deliver(); }

    LPNOTIFICATION Notifications() const { return copy_; }
    ULONG Count() const { return count_; }

private:
    LPMAPIADVISESINK sink_;
    CMsgStoreWrapper* store_;
    LPNOTIFICATION copy_ = nullptr;
    ULONG count_ = 0;
};

// The base of both sink wrappers: IMAPIAdviseSink with the GenericWrapper protocol.
class AdviseSinkWrapperBase : public IMAPIAdviseSink, public GenericWrapper {
public:
    // IID_IMAPIAdviseSink and IID_IUnknown give the wrapper, IID_GenericWrapper its base.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    CMsgStoreWrapper* StoreWrapper() const { return store_; }
    LPMAPIADVISESINK ClientSink() const { return sink_; }

protected:
    AdviseSinkWrapperBase(LPMAPIADVISESINK clientSink, CMsgStoreWrapper* storeWrapper);
    ~AdviseSinkWrapperBase() override;
    // Logs one notification the way both wrappers do; `name` is "local" or "remote".
    void LogNotification(const char* name, const NOTIFICATION& notification) const;
    // Logs the batch up to its first unknown event; MAPI_E_TOO_COMPLEX when there is one.
    HRESULT CheckEvents(const char* name, ULONG count, const NOTIFICATION* notifications) const;

    LPMAPIADVISESINK sink_;
    CMsgStoreWrapper* store_;
};

class CVynAdviseSinkWrapper final : public AdviseSinkWrapperBase {
public:
    // One reference, the caller's; null when out of memory.
    static CVynAdviseSinkWrapper* Create(LPMAPIADVISESINK clientSink, CMsgStoreWrapper* storeWrapper);
    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

private:
    using AdviseSinkWrapperBase::AdviseSinkWrapperBase;
    HRESULT Rewrite(AsyncSinkNotifier& notifier, NOTIFICATION& notification);
    HRESULT TranslateEntryId(void* parent, ULONG* size, LPENTRYID* entryId);
    HRESULT RewriteValues(void* parent, ULONG count, LPSPropValue* values);
    ULONG MapTag(ULONG tag);
};

// The deferred batches of one local sink wrapper, in arrival order.
class DeferredSinkQueue;

class COffAdviseSinkWrapper final : public AdviseSinkWrapperBase {
public:
    // One reference, the caller's; null when out of memory.
    static COffAdviseSinkWrapper* Create(LPMAPIADVISESINK clientSink, bool associated,
                                         CMsgStoreWrapper* storeWrapper);
    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override;
    bool Associated() const { return associated_; }

private:
    COffAdviseSinkWrapper(LPMAPIADVISESINK clientSink, bool associated, CMsgStoreWrapper* storeWrapper);
    // Whether the lone critical error names a search folder of the local store.
    bool IsSearchFolderError(const NOTIFICATION& notification);
    HRESULT RewriteValues(void* parent, ULONG count, LPSPropValue* values, bool* later);
    // Hands the batch to the queue (deferred, or behind deferred ones) or delivers it here.
    ULONG Dispatch(std::unique_ptr<AsyncSinkNotifier> notifier, bool later);

    const bool associated_;
    std::shared_ptr<DeferredSinkQueue> queue_;
};

// A count of deferred batches that have not been delivered yet, kept by the wrapper store so that
// its logoff can let them run first.
class DeferredBatchCounter {
public:
    void Add();
    void Done();
    // True when none is pending within `ms` milliseconds.
    bool WaitIdle(int ms);
    int Pending();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
};

}  // namespace sorvan
