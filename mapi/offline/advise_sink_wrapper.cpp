/*
 * Stands between a store's notifications and a client's advise sink: one wrapper serves the server
 * store, the other the offline store. Each OnNotify refuses a batch holding an unknown event,
 * deep-copies the batch into an AsyncSinkNotifier, rewrites entry IDs and property tags in that
 * copy and passes it to the client. The server side delivers on the calling thread; the local side
 * goes through a DeferredSinkQueue, which may leave a batch to a pool job while keeping the order
 * of arrival. Each notifier holds references to the sink and the wrapper store, so a queued batch
 * stays deliverable after the wrapper itself is gone.
 */
#include "mapi/offline/advise_sink_wrapper.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/jobs/cron.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/offline/wrapper_query.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/notify_functions.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The search-folder error a lone critical-error notification may carry: dropped.
constexpr SCODE kSearchFolderError = static_cast<SCODE>(0x80043001);
constexpr ULONG kKnownEvents = fnevCriticalError | fnevNewMail | fnevObjectCreated | fnevObjectDeleted |
                               fnevObjectModified | fnevObjectMoved | fnevObjectCopied | fnevSearchComplete |
                               fnevTableModified | fnevStatusObjectModified | fnevExtended;

// A value array's bytes must fit the allocator's 32-bit size.
constexpr ULONG kValueArrayLimit = 0xFFFFFFFFu / sizeof(SPropValue);

// Clearing the lowest set bit must leave zero, so a union of known events is refused too:
// fnevNewMail | fnevObjectCreated is 6, and 6 & 5 is 4. The switches on the event type rely on
// this, since each of their cases matches a single bit.
bool KnownEvent(ULONG type) {
    // Exactly one bit of the known ones.
    return type != 0 && (type & (type - 1)) == 0 && (type & kKnownEvents) != 0;
}

bool HasId(ULONG size, const void* entryId) {
    return size != 0 && entryId != nullptr;
}

// A text of a notification: wide or narrow as its flags say; empty for null.
std::string NotificationText(const void* text, bool wide) {
    if (text == nullptr) {
        return {};
    }
    if (wide) {
        return win32::Utf16ToUtf8(win32::WideView(static_cast<LPCWSTR>(text)));
    }
    return static_cast<const char*>(text);
}

// "F" for a folder or a message's parent, "M" for a message, empty otherwise.
const char* ObjectLetter(ULONG type) {
    return type == MAPI_FOLDER ? "F" : type == MAPI_MESSAGE ? "M" : "";
}
const char* ParentLetter(ULONG type) {
    return type == MAPI_FOLDER || type == MAPI_MESSAGE ? "F" : "";
}

// Compares without regard to ASCII case, for either string type. The value's string pointer must
// not be null; the caller checks that first.
bool IsPlainMail(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE) {
        const char16_t* text = reinterpret_cast<const char16_t*>(value.Value.lpszW);
        static constexpr char16_t kNote[] = u"ipm.note";
        std::size_t i = 0;
        for (; kNote[i] != 0; ++i) {
            // A text shorter than the pattern stops here, because its terminator differs from the
            // pattern's character, so nothing is read past its end.
            char16_t c = text[i];
            if (c >= u'A' && c <= u'Z') {
                c = static_cast<char16_t>(c - u'A' + u'a');
            }
            if (c != kNote[i]) {
                return false;
            }
        }
        // The whole class must match, not just its start: for "IPM.Note.Custom" the loop ends at i
        // = 8, where the text has '.' instead of the terminator, and the answer is false.
        return text[i] == 0;
    }
    return strcasecmp(value.Value.lpszA, "IPM.Note") == 0;
}

// Copies bytes into memory chained to `parent`, so the copy is freed with the parent block and
// must not be freed by itself. `out` is written on success only.
HRESULT SinkCopyBytes(void* parent, const void* bytes, ULONG size, LPBYTE* out) {
    void* block = nullptr;
    // An empty value still gets one byte, so success comes with a real pointer even for size 0.
    const HRESULT hr = MAPIAllocateMore(size == 0 ? 1 : size, parent, &block);
    if (FAILED(hr) || block == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (size != 0) {
        std::memcpy(block, bytes, size);
    }
    *out = static_cast<LPBYTE>(block);
    return S_OK;
}

// A replacement binary value; when its bytes cannot be had the value becomes an error value.
void SinkReplaceBinary(void* parent, SPropValue& value, const void* bytes, ULONG size) {
    LPBYTE copy = nullptr;
    const HRESULT hr = SinkCopyBytes(parent, bytes, size, &copy);
    if (FAILED(hr)) {
        // The property keeps its ID and changes only its type: PR_STORE_ENTRYID, 0x0FFB0102,
        // becomes 0x0FFB000A with the failure code as its value. The rest of the row stays usable,
        // and a reader that checks the tag does not take the error for bytes.
        value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(value.ulPropTag));
        value.Value.err = hr;
        return;
    }
    value.Value.bin.cb = size;
    value.Value.bin.lpb = copy;
}

}  // namespace

// ---- AsyncSinkNotifier

AsyncSinkNotifier::AsyncSinkNotifier(LPMAPIADVISESINK clientSink, CMsgStoreWrapper* storeWrapper)
    : sink_(clientSink), store_(storeWrapper) {
    if (sink_ != nullptr) {
        sink_->AddRef();
    }
    if (store_ != nullptr) {
        // The count is taken through GenericWrapper, and the destructor gives it back the same
        // way; the two must stay paired. This reference also keeps the store's
        // DeferredBatchCounter alive while the batch is queued.
        store_->GenericWrapper::AddRef();
    }
}

AsyncSinkNotifier::~AsyncSinkNotifier() {
    // Frees the notifications together with all that was chained to them by MAPIAllocateMore
    // during the rewriting.
    MAPIFreeBuffer(copy_);
    if (sink_ != nullptr) {
        sink_->Release();
    }
    if (store_ != nullptr) {
        store_->GenericWrapper::Release();
    }
}

// Makes a private deep copy of the batch in one MAPI block: the size is measured first, then the
// structures and what they point to are copied into it. The caller's notifications are left as
// they are, so they may go away once OnNotify returns, even if delivery comes later.
HRESULT AsyncSinkNotifier::Prepare(ULONG count, const NOTIFICATION* notifications) {
    // The copy routines take the count as an int, so a larger one would turn negative in the casts
    // below. A null array is accepted only with a count of zero.
    if (count > static_cast<ULONG>(INT32_MAX) || (count != 0 && notifications == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    auto* source = const_cast<LPNOTIFICATION>(notifications);
    ULONG size = 0;
    HRESULT hr = ScCountNotifications(static_cast<int>(count), source, &size);
    if (FAILED(hr)) {
        return hr;
    }
    void* block = nullptr;
    hr = MAPIAllocateBuffer(size == 0 ? 1 : size, &block);
    if (FAILED(hr) || block == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    ULONG used = size;
    hr = ScCopyNotifications(static_cast<int>(count), source, block, &used);
    if (FAILED(hr)) {
        MAPIFreeBuffer(block);
        return hr;
    }
    // The earlier copy is given up only now that the new one is complete, so a failed Prepare
    // leaves the notifier as it was.
    MAPIFreeBuffer(copy_);
    copy_ = static_cast<LPNOTIFICATION>(block);
    count_ = count;
    return S_OK;
}

ULONG AsyncSinkNotifier::Deliver() {
    return sink_ != nullptr ? sink_->OnNotify(count_, copy_) : 0;
}

// ---- The deferred queue of a local sink wrapper

// The batches still to deliver, oldest first, and whether a worker (or a caller draining in
// place) is delivering them. A batch that arrives while it is busy goes to the back.
class DeferredSinkQueue : public std::enable_shared_from_this<DeferredSinkQueue> {
public:
    explicit DeferredSinkQueue(DeferredBatchCounter* counter) : counter_(counter) {}

    // Queues the batch when it must wait (deferred, or others wait before it) and makes sure
    // someone delivers; false (the batch handed back) when it may be delivered at once.
    bool Offer(std::unique_ptr<AsyncSinkNotifier>* notifier, bool later);
    // Delivers until the queue is empty.
    void Drain();

private:
    class DrainJob;

    // Guards pending_ and busy_, which must change together. It is never held while the client's
    // sink runs.
    std::mutex mutex_;
    std::deque<std::unique_ptr<AsyncSinkNotifier>> pending_;
    // True from the moment a batch is queued for a new drainer until Drain finds the queue empty.
    // It stays true during the last delivery, when pending_ is already empty, so a batch arriving
    // then still goes behind the one being delivered.
    bool busy_ = false;
    DeferredBatchCounter* counter_;  // the wrapper store's; lives while a batch holds the store
};

// The pool's hold on a queue. It shares ownership, so the queue outlives the sink wrapper that
// created it if that wrapper is released before the job runs.
class DeferredSinkQueue::DrainJob final : public Job {
public:
    explicit DrainJob(std::shared_ptr<DeferredSinkQueue> queue) : queue_(std::move(queue)) {}
    void Run() override {
        // Set before the draining starts, so the destructor does not drain a second time after a
        // normal run.
        ran_ = true;
        queue_->Drain();
    }
    ~DrainJob() override {
        // Discarded by a stopping pool without running: the batches still reach the client, in
        // order, rather than being lost.
        if (!ran_) {
            queue_->Drain();
        }
    }
    static ClassIdentifier ClassId() { return ClassIdOf<DrainJob>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<DrainJob, Job, ACastable>(this, id); }
    void MarkRan() { ran_ = true; }

private:
    std::shared_ptr<DeferredSinkQueue> queue_;
    bool ran_ = false;
};

// The choice between queueing and immediate delivery, and the queueing itself, happen under one
// lock. Otherwise a drainer could finish between the two and leave a batch that nobody delivers.
bool DeferredSinkQueue::Offer(std::unique_ptr<AsyncSinkNotifier>* notifier, bool later) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A batch that need not wait may bypass the queue only when nobody is draining. Suppose a
        // deferred batch A is still being delivered and a plain batch B arrives: B is queued too,
        // or the client would hear B before A.
        if (!later && !busy_) {
            return false;
        }
        pending_.push_back(std::move(*notifier));
        if (counter_ != nullptr) {
            // Counted before the lock is dropped, so a drainer cannot take the batch and count it
            // out before it has been counted in.
            counter_->Add();
        }
        // The current drainer takes the lock again before it stops, so it will find this batch; a
        // second drainer would break the order.
        if (busy_) {
            return true;
        }
        // Claims the drainer's role for this call. From here on some path must reach Drain, since
        // nothing else resets the flag.
        busy_ = true;
    }
    Cron* pool = Cron::Main();
    auto* job = new (std::nothrow) DrainJob(shared_from_this());
    if (job != nullptr && pool != nullptr && pool->Submit(job, WorkPool::kModeTail) == 0) {
        return true;
    }
    if (job != nullptr) {
        // Without this mark the destructor would take the job for one discarded by the pool and
        // drain from inside the delete. The draining is done once, by the call below.
        job->MarkRan();
        delete job;
    }
    // No worker can take it: the caller delivers in place, still in order.
    Drain();
    return true;
}

// Run by one thread at a time, the one for which Offer set busy_. The lock is taken anew for each
// batch and dropped before delivery, so other threads can queue more meanwhile, and a client that
// causes a new notification from within OnNotify does not block on the mutex.
void DeferredSinkQueue::Drain() {
    for (;;) {
        std::unique_ptr<AsyncSinkNotifier> next;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (pending_.empty()) {
                // Cleared under the same lock that found the queue empty: a batch offered just
                // before is seen here, and one offered just after finds the flag false and gets
                // its own delivery.
                busy_ = false;
                return;
            }
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        (void)next->Deliver();
        // Counted out while the batch still holds the wrapper store that owns the counter.
        if (counter_ != nullptr) {
            counter_->Done();
        }
        // May drop the last reference to the wrapper store, and with it the counter, so counter_
        // must not be touched after this until another batch has been taken.
        next.reset();
    }
}

// ---- DeferredBatchCounter

void DeferredBatchCounter::Add() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++pending_;
}

// Called once for each Add, after the batch was delivered. Reaching zero wakes all waiters; the
// count is held at zero rather than going negative, which would keep WaitIdle from ever seeing it
// idle.
void DeferredBatchCounter::Done() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--pending_ <= 0) {
        pending_ = 0;
        idle_.notify_all();
    }
}

// True once no batch is pending, false when the time runs out first. It returns at once if the
// count is already zero, and a negative time is taken as 0, which makes it a plain check.
bool DeferredBatchCounter::WaitIdle(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return pending_ == 0; });
}

int DeferredBatchCounter::Pending() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pending_;
}

// ---- The common part

AdviseSinkWrapperBase::AdviseSinkWrapperBase(LPMAPIADVISESINK clientSink, CMsgStoreWrapper* storeWrapper)
    : sink_(clientSink), store_(storeWrapper) {
    if (store_ != nullptr) {
        store_->GenericWrapper::AddRef();
    }
    if (sink_ != nullptr) {
        sink_->AddRef();
    }
}

AdviseSinkWrapperBase::~AdviseSinkWrapperBase() {
    if (sink_ != nullptr) {
        sink_->Release();
    }
    if (store_ != nullptr) {
        store_->GenericWrapper::Release();
    }
}

HRESULT AdviseSinkWrapperBase::QueryInterface(REFIID riid, void** object) {
    SetLastErrorSource(ErrorSource::kWrapper);
    return QueryWrapperInterface(static_cast<GenericWrapper*>(this), static_cast<IMAPIAdviseSink*>(this),
                                 IID_IMAPIAdviseSink, riid, object);
}

// Calls made through the sink interface end in the count GenericWrapper keeps, so the object has a
// single lifetime whichever of its interfaces a caller holds.
ULONG AdviseSinkWrapperBase::AddRef() {
    return GenericWrapper::AddRef();
}

ULONG AdviseSinkWrapperBase::Release() {
    return GenericWrapper::Release();
}

// Writes one log line for an event and changes nothing. The union member to read follows from
// ulEventType, so each case may touch only its own part of `info`.
void AdviseSinkWrapperBase::LogNotification(const char* name, const NOTIFICATION& notification) const {
    // Gives the short hash of an entry ID and sets `letter` to R or L by what the hash function
    // reports. It must run before the snprintf that prints the letter.
    const auto shortId = [&](ULONG size, const void* id, char* letter) {
        bool server = false;
        const std::uint32_t hash =
            CMsgStoreWrapper::ShortEntryIdWith(store_ != nullptr ? store_->WrappedUid() : kStoreProviderUid,
                                               size, static_cast<const BYTE*>(id), &server);
        *letter = server ? 'R' : 'L';
        return static_cast<unsigned>(hash);
    };
    char prefix[256];
    char letter = 'L';
    switch (notification.ulEventType) {
        case fnevCriticalError: {
            const ERROR_NOTIFICATION& err = notification.info.err;
            const unsigned id = shortId(err.cbEntryID, err.lpEntryID, &letter);
            std::snprintf(prefix, sizeof prefix, "[%cEID=%08X]", letter, id);
            const bool wide = (err.ulFlags & MAPI_UNICODE) != 0;
            if (err.lpMAPIError == nullptr) {
                LogWarning("%s: %s notified error %08X", prefix, name, static_cast<unsigned>(err.scode));
            } else if (err.lpMAPIError->lpszComponent != nullptr) {
                LogWarning("%s: %s notified error %08X for component %s (%s)", prefix, name,
                           static_cast<unsigned>(err.scode),
                           NotificationText(err.lpMAPIError->lpszComponent, wide).c_str(),
                           NotificationText(err.lpMAPIError->lpszError, wide).c_str());
            } else {
                LogWarning("%s: %s notified error %08X (%s)", prefix, name, static_cast<unsigned>(err.scode),
                           NotificationText(err.lpMAPIError->lpszError, wide).c_str());
            }
            break;
        }
        case fnevNewMail: {
            const NEWMAIL_NOTIFICATION& mail = notification.info.newmail;
            char parentLetter = 'L';
            const unsigned parent = shortId(mail.cbParentID, mail.lpParentID, &parentLetter);
            const unsigned id = shortId(mail.cbEntryID, mail.lpEntryID, &letter);
            std::snprintf(prefix, sizeof prefix, "[F%cEID=%08X; M%cEID=%08X]", parentLetter, parent, letter,
                          id);
            LogDebug("%s: %s notified new mail (flags=%08X; class=%s)", prefix, name,
                     static_cast<unsigned>(mail.ulMessageFlags),
                     NotificationText(mail.lpszMessageClass, (mail.ulFlags & MAPI_UNICODE) != 0).c_str());
            break;
        }
        case fnevObjectCreated:
        case fnevObjectDeleted:
        case fnevObjectModified:
        case fnevObjectMoved:
        case fnevObjectCopied:
        case fnevSearchComplete: {
            const OBJECT_NOTIFICATION& obj = notification.info.obj;
            std::string text = "[";
            // Appends one ID to the bracketed list, with a separator before all but the first. A
            // message with a parent yields text such as "[MREID=00000012; FREID=00000034]".
            const auto add = [&](const char* kind, ULONG size, const void* id, bool first) {
                char part[64];
                const unsigned hash = shortId(size, id, &letter);
                std::snprintf(part, sizeof part, "%s%s%cEID=%08X", first ? "" : "; ", kind, letter, hash);
                text += part;
            };
            add(ObjectLetter(obj.ulObjType), obj.cbEntryID, obj.lpEntryID, true);
            if (HasId(obj.cbParentID, obj.lpParentID)) {
                add(ParentLetter(obj.ulObjType), obj.cbParentID, obj.lpParentID, false);
            }
            if (HasId(obj.cbOldID, obj.lpOldID)) {
                add(ObjectLetter(obj.ulObjType), obj.cbOldID, obj.lpOldID, false);
            }
            if (HasId(obj.cbOldParentID, obj.lpOldParentID)) {
                add(ParentLetter(obj.ulObjType), obj.cbOldParentID, obj.lpOldParentID, false);
            }
            text += "]";
            const char* word = notification.ulEventType == fnevObjectCreated    ? "created"
                               : notification.ulEventType == fnevObjectDeleted  ? "deleted"
                               : notification.ulEventType == fnevObjectModified ? "modified"
                               : notification.ulEventType == fnevObjectMoved    ? "moved"
                               : notification.ulEventType == fnevObjectCopied   ? "copied"
                                                                                : "search complete";
            LogDebug("%s: %s notified %s", text.c_str(), name, word);
            break;
        }
        case fnevTableModified:
            LogDebug("%s notified table modified", name);
            break;
        case fnevStatusObjectModified: {
            const STATUS_OBJECT_NOTIFICATION& status = notification.info.statobj;
            const unsigned id = shortId(status.cbEntryID, status.lpEntryID, &letter);
            std::snprintf(prefix, sizeof prefix, "[%cEID=%08X]", letter, id);
            LogDebug("%s: %s notified status change", prefix, name);
            break;
        }
        case fnevExtended:
            LogDebug("%s notified extended event type", name);
            break;
        // Reached from CheckEvents, which logs the event it refuses as well; a value with several
        // bits set also ends up here.
        default:
            LogError("%s notified unknown event type", name);
            break;
    }
}

// The copy routines refuse a batch with an unknown event outright, so the batch is looked at
// before anything is copied.
HRESULT AdviseSinkWrapperBase::CheckEvents(const char* name, ULONG count,
                                           const NOTIFICATION* notifications) const {
    for (ULONG i = 0; i < count; ++i) {
        if (!KnownEvent(notifications[i].ulEventType)) {
            // Logs the events up to and including the refused one: if the third of four is
            // unknown, three lines are written and the fourth is not looked at. An accepted batch
            // is logged later by OnNotify, so no event is logged twice.
            for (ULONG j = 0; j <= i; ++j) {
                LogNotification(name, notifications[j]);
            }
            return MAPI_E_TOO_COMPLEX;
        }
    }
    return S_OK;
}

// ---- CVynAdviseSinkWrapper

CVynAdviseSinkWrapper* CVynAdviseSinkWrapper::Create(LPMAPIADVISESINK clientSink,
                                                     CMsgStoreWrapper* storeWrapper) {
    return new (std::nothrow) CVynAdviseSinkWrapper(clientSink, storeWrapper);
}

// Turns a server-side named-property tag into the offline one. Without a wrapper store or a
// profile context the tag is returned unchanged.
ULONG CVynAdviseSinkWrapper::MapTag(ULONG tag) {
    ProfileContext* context = store_ != nullptr ? store_->Context() : nullptr;
    return context != nullptr ? context->MapNamedPropTagToOffline(tag) : tag;
}

// Replaces an entry ID of the server store by one the client can use, updating size and pointer
// together. The new bytes are chained to `parent`. On failure both stay as they were.
HRESULT CVynAdviseSinkWrapper::TranslateEntryId(void* parent, ULONG* size, LPENTRYID* entryId) {
    // IDs of another length, and null ones, are not this store's and pass through as a success, so
    // callers may hand over any optional or unrelated binary.
    if (*entryId == nullptr || *size != kStoreEntryIdSize) {
        return S_OK;
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(*entryId);
    // A MAPI entry ID starts with four flag bytes followed by the 16-byte provider UID, so bytes 4
    // to 19 tell whether the server store made it.
    if (std::memcmp(bytes + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab) != 0) {
        return S_OK;
    }
    ProfileContext* context = store_ != nullptr ? store_->Context() : nullptr;
    ULONG outSize = 0;
    BYTE* out = nullptr;
    // A missing context is treated like an object without an offline counterpart, which leads to
    // the fallback below rather than to an error.
    HRESULT hr = context != nullptr ? context->ServerToOfflineEntryId(*size, bytes, &outSize, &out, parent)
                                    : MAPI_E_NOT_FOUND;
    if (hr == MAPI_E_NOT_FOUND) {
        // Without an offline counterpart the client sees an entry ID of the wrapper store.
        hr = SinkCopyBytes(parent, bytes, kStoreEntryIdSize, &out);
        if (FAILED(hr)) {
            return hr;
        }
        const MAPIUID uid = store_ != nullptr ? store_->WrappedUid() : kStoreProviderUid;
        // Only the provider UID is exchanged; the flags, the object's type and its numbers keep
        // their places, and the length does not change.
        std::memcpy(out + 4, uid.ab, sizeof uid.ab);
        outSize = kStoreEntryIdSize;
    } else if (FAILED(hr)) {
        return hr;
    }
    *size = outSize;
    *entryId = reinterpret_cast<LPENTRYID>(out);
    return S_OK;
}

// Works on a new array chained to `parent` and stores it in `values` only when each entry has been
// handled, so a failure leaves the notification pointing at its earlier array.
HRESULT CVynAdviseSinkWrapper::RewriteValues(void* parent, ULONG count, LPSPropValue* values) {
    if (count == 0 || *values == nullptr) {
        return S_OK;
    }
    // The byte size is passed as 32 bits and would wrap for a larger count, giving a block too
    // small for the memcpy. With a 24-byte SPropValue the limit is 178956970 entries.
    if (count > kValueArrayLimit) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    void* block = nullptr;
    HRESULT hr = MAPIAllocateMore(count * sizeof(SPropValue), parent, &block);
    if (FAILED(hr) || block == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* copy = static_cast<LPSPropValue>(block);
    std::memcpy(copy, *values, count * sizeof(SPropValue));
    for (ULONG i = 0; i < count; ++i) {
        copy[i].ulPropTag = MapTag(copy[i].ulPropTag);
        // Binary columns of any kind are tried, whatever their tag; TranslateEntryId changes just
        // those that have the length and UID of a server entry ID, so other keys stay as they are.
        if (PROP_TYPE(copy[i].ulPropTag) == PT_BINARY) {
            auto* id = reinterpret_cast<LPENTRYID>(copy[i].Value.bin.lpb);
            hr = TranslateEntryId(parent, &copy[i].Value.bin.cb, &id);
            if (FAILED(hr)) {
                return hr;
            }
            copy[i].Value.bin.lpb = reinterpret_cast<LPBYTE>(id);
        }
    }
    *values = copy;
    return S_OK;
}

// Rewrites one notification of the copied batch in place. New memory is chained to the batch's own
// block, so it lives as long as the notifier and needs no separate release.
HRESULT CVynAdviseSinkWrapper::Rewrite(AsyncSinkNotifier& notifier, NOTIFICATION& n) {
    void* parent = notifier.Notifications();
    HRESULT hr = S_OK;
    switch (n.ulEventType) {
        case fnevCriticalError:
            return TranslateEntryId(parent, &n.info.err.cbEntryID, &n.info.err.lpEntryID);
        case fnevNewMail:
            hr = TranslateEntryId(parent, &n.info.newmail.cbEntryID, &n.info.newmail.lpEntryID);
            return FAILED(hr)
                       ? hr
                       : TranslateEntryId(parent, &n.info.newmail.cbParentID, &n.info.newmail.lpParentID);
        case fnevObjectMoved:
        case fnevObjectCopied:
            // Moves and copies also carry the object's former ID and parent. These are handled
            // first, then the case falls through to the fields shared by all object events.
            hr = TranslateEntryId(parent, &n.info.obj.cbOldID, &n.info.obj.lpOldID);
            if (SUCCEEDED(hr)) {
                hr = TranslateEntryId(parent, &n.info.obj.cbOldParentID, &n.info.obj.lpOldParentID);
            }
            if (FAILED(hr)) {
                return hr;
            }
            [[fallthrough]];
        case fnevObjectCreated:
        case fnevObjectDeleted:
        case fnevObjectModified:
        case fnevSearchComplete:
            hr = TranslateEntryId(parent, &n.info.obj.cbEntryID, &n.info.obj.lpEntryID);
            if (SUCCEEDED(hr)) {
                hr = TranslateEntryId(parent, &n.info.obj.cbParentID, &n.info.obj.lpParentID);
            }
            if (SUCCEEDED(hr) && n.info.obj.lpPropTagArray != nullptr) {
                LPSPropTagArray tags = n.info.obj.lpPropTagArray;
                for (ULONG i = 0; i < tags->cValues; ++i) {
                    tags->aulPropTag[i] = MapTag(tags->aulPropTag[i]);
                }
            }
            return hr;
        case fnevTableModified:
            hr = RewriteValues(parent, n.info.tab.row.cValues, &n.info.tab.row.lpProps);
            n.info.tab.propIndex.ulPropTag = MapTag(n.info.tab.propIndex.ulPropTag);
            n.info.tab.propPrior.ulPropTag = MapTag(n.info.tab.propPrior.ulPropTag);
            return hr;
        case fnevStatusObjectModified:
            hr = TranslateEntryId(parent, &n.info.statobj.cbEntryID, &n.info.statobj.lpEntryID);
            return FAILED(hr) ? hr
                              : RewriteValues(parent, n.info.statobj.cValues, &n.info.statobj.lpPropVals);
        case fnevExtended:
            return S_OK;
        default:
            return MAPI_E_TOO_COMPLEX;
    }
}

// Delivers on the calling thread and returns the client's own answer. A failure at any event drops
// the whole batch, so the client never gets one that is partly rewritten.
ULONG CVynAdviseSinkWrapper::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
    if (cNotif == 0) {
        return 0;
    }
    if (lpNotifications == nullptr) {
        return static_cast<ULONG>(MAPI_E_INVALID_PARAMETER);
    }
    if (const HRESULT hr = CheckEvents("remote", cNotif, lpNotifications); FAILED(hr)) {
        return static_cast<ULONG>(hr);
    }
    auto notifier = std::unique_ptr<AsyncSinkNotifier>(new (std::nothrow) AsyncSinkNotifier(sink_, store_));
    if (notifier == nullptr) {
        return static_cast<ULONG>(MAPI_E_NOT_ENOUGH_MEMORY);
    }
    if (const HRESULT hr = notifier->Prepare(cNotif, lpNotifications); FAILED(hr)) {
        return static_cast<ULONG>(hr);
    }
    for (ULONG i = 0; i < notifier->Count(); ++i) {
        NOTIFICATION& n = notifier->Notifications()[i];
        LogNotification("remote", n);
        if (const HRESULT hr = Rewrite(*notifier, n); FAILED(hr)) {
            return static_cast<ULONG>(hr);
        }
    }
    return notifier->Deliver();
}

// ---- COffAdviseSinkWrapper

COffAdviseSinkWrapper::COffAdviseSinkWrapper(LPMAPIADVISESINK clientSink, bool associated,
                                             CMsgStoreWrapper* storeWrapper)
    : AdviseSinkWrapperBase(clientSink, storeWrapper),
      associated_(associated),
      queue_(std::make_shared<DeferredSinkQueue>(storeWrapper != nullptr ? &storeWrapper->DeferredBatches()
                                                                         : nullptr)) {}

COffAdviseSinkWrapper* COffAdviseSinkWrapper::Create(LPMAPIADVISESINK clientSink, bool associated,
                                                     CMsgStoreWrapper* storeWrapper) {
    // Besides the object itself, the constructor allocates the shared queue, and std::make_shared
    // throws when memory runs out. The exception is therefore caught here and reported as null.
    try {
        return new COffAdviseSinkWrapper(clientSink, associated, storeWrapper);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Valid only for a critical-error event, because it reads info.err. The entry ID is opened in the
// offline store to learn the folder's type; if any step fails the answer is false, and the error
// goes on to the client.
bool COffAdviseSinkWrapper::IsSearchFolderError(const NOTIFICATION& n) {
    IMsgStore* offline = store_ != nullptr ? store_->OfflineStore() : nullptr;
    if (offline == nullptr || n.info.err.scode != kSearchFolderError || n.info.err.lpEntryID == nullptr) {
        return false;
    }
    ULONG type = 0;
    LPUNKNOWN folder = nullptr;
    if (FAILED(offline->OpenEntry(n.info.err.cbEntryID, n.info.err.lpEntryID, &IID_IMAPIFolder, 0, &type,
                                  &folder)) ||
        folder == nullptr) {
        return false;
    }
    LPSPropValue value = nullptr;
    const bool search = SUCCEEDED(HrGetOneProp(static_cast<LPMAPIFOLDER>(folder), PR_FOLDER_TYPE, &value)) &&
                        value != nullptr && value->ulPropTag == PR_FOLDER_TYPE &&
                        value->Value.l == static_cast<LONG>(FOLDER_SEARCH);
    MAPIFreeBuffer(value);
    folder->Release();
    return search;
}

// Adapts a row of the offline store for the client in a new array, and raises `later` when a
// message class other than IPM.Note is present. It never clears `later`. For an associated table
// the values stay untouched and nothing is asked to wait.
HRESULT COffAdviseSinkWrapper::RewriteValues(void* parent, ULONG count, LPSPropValue* values, bool* later) {
    if (associated_ || count == 0 || *values == nullptr) {
        return S_OK;
    }
    if (count > kValueArrayLimit) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    void* block = nullptr;
    const HRESULT hr = MAPIAllocateMore(count * sizeof(SPropValue), parent, &block);
    if (FAILED(hr) || block == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* copy = static_cast<LPSPropValue>(block);
    std::memcpy(copy, *values, count * sizeof(SPropValue));
    for (ULONG i = 0; i < count; ++i) {
        SPropValue& value = copy[i];
        switch (value.ulPropTag) {
            case PR_MESSAGE_CLASS_A:
            case PR_MESSAGE_CLASS_W:
                // Both string types share the pointer in the value's union, so testing lpszA
                // covers the wide class as well.
                if (value.Value.lpszA != nullptr && !IsPlainMail(value)) {
                    *later = true;
                }
                break;
            case PR_STORE_RECORD_KEY:
            case PR_MDB_PROVIDER:
                // The client is shown the provider's UID in place of the value the offline store
                // put there.
                SinkReplaceBinary(parent, value, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
                break;
            case PR_STORE_ENTRYID:
                // When the wrapper store has no entry ID yet, the offline store's value is kept
                // rather than replaced by an empty one.
                if (store_ != nullptr && !store_->StoreEntryId().empty()) {
                    SinkReplaceBinary(parent, value, store_->StoreEntryId().data(),
                                      static_cast<ULONG>(store_->StoreEntryId().size()));
                }
                break;
            default:
                (void)UnmapMessageFlagsTag(&value.ulPropTag);
                break;
        }
    }
    *values = copy;
    return S_OK;
}

ULONG COffAdviseSinkWrapper::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
    if (cNotif == 0) {
        return 0;
    }
    // The offline store must be present before anything is processed, and this is tested before
    // the null array is.
    if (store_ == nullptr || store_->OfflineStore() == nullptr) {
        return static_cast<ULONG>(MAPI_E_NO_SUPPORT);
    }
    if (lpNotifications == nullptr) {
        return static_cast<ULONG>(MAPI_E_INVALID_PARAMETER);
    }
    if (const HRESULT hr = CheckEvents("local", cNotif, lpNotifications); FAILED(hr)) {
        return static_cast<ULONG>(hr);
    }
    auto notifier = std::unique_ptr<AsyncSinkNotifier>(new (std::nothrow) AsyncSinkNotifier(sink_, store_));
    if (notifier == nullptr) {
        return static_cast<ULONG>(MAPI_E_NOT_ENOUGH_MEMORY);
    }
    if (const HRESULT hr = notifier->Prepare(cNotif, lpNotifications); FAILED(hr)) {
        return static_cast<ULONG>(hr);
    }
    void* parent = notifier->Notifications();
    bool later = false;
    for (ULONG i = 0; i < notifier->Count(); ++i) {
        NOTIFICATION& n = notifier->Notifications()[i];
        LogNotification("local", n);
        HRESULT hr = S_OK;
        switch (n.ulEventType) {
            case fnevCriticalError:
                // A batch of several events is passed on with such an error still in it; the
                // folder is opened only when the error stands alone.
                if (notifier->Count() == 1 && IsSearchFolderError(n)) {
                    return 0;  // a search folder's own error is of no use to the client
                }
                break;
            case fnevObjectCreated:
            case fnevObjectDeleted:
            case fnevObjectModified:
            case fnevObjectMoved:
            case fnevObjectCopied:
            case fnevSearchComplete:
                if (!associated_ && n.info.obj.lpPropTagArray != nullptr) {
                    LPSPropTagArray tags = n.info.obj.lpPropTagArray;
                    for (ULONG t = 0; t < tags->cValues; ++t) {
                        (void)UnmapMessageFlagsTag(&tags->aulPropTag[t]);
                    }
                }
                break;
            case fnevTableModified:
                hr = RewriteValues(parent, n.info.tab.row.cValues, &n.info.tab.row.lpProps, &later);
                // Deferral is for rows being added: a new row of class IPM.Appointment asks to
                // wait, while a modified row of the same class does not and is queued only if the
                // queue is already busy.
                if (n.info.tab.ulTableEvent != TABLE_ROW_ADDED) {
                    later = false;
                }
                if (!associated_) {
                    (void)UnmapMessageFlagsTag(&n.info.tab.propIndex.ulPropTag);
                    (void)UnmapMessageFlagsTag(&n.info.tab.propPrior.ulPropTag);
                }
                break;
            case fnevStatusObjectModified:
                hr = RewriteValues(parent, n.info.statobj.cValues, &n.info.statobj.lpPropVals, &later);
                // Status rows share the rewriting of table rows but never ask for deferral.
                later = false;
                break;
            default:
                break;  // new mail, extended: as they are
        }
        if (FAILED(hr)) {
            return static_cast<ULONG>(hr);
        }
    }
    return Dispatch(std::move(notifier), later);
}

ULONG COffAdviseSinkWrapper::Dispatch(std::unique_ptr<AsyncSinkNotifier> notifier, bool later) {
    // Once queued, the batch belongs to the queue and the client's answer is not known, so the
    // store is told 0. If Offer returns false the notifier has not been moved from and is
    // delivered here.
    if (queue_->Offer(&notifier, later)) {
        return 0;
    }
    return notifier->Deliver();
}

}  // namespace sorvan
