// The spooler of a session: its passes over the outgoing queue, its thread and its reports
// (session.h).
#include "platform/mapi/host/session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/notify_functions.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

// Failures after which nothing went out: the message may be submitted again.
bool NothingWentOut(HRESULT hr) {
    return hr == MAPI_E_BUSY || hr == MAPI_E_WAIT || hr == MAPI_E_NETWORK_ERROR ||
           hr == HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
}

// Identifiers become strings so that they can be set keys; the explicit length keeps zero bytes
// inside them. KeyBytes turns them back.
std::string BytesKey(const SBinary& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.lpb), bytes.cb);
}

std::vector<BYTE> KeyBytes(const std::string& key) {
    return std::vector<BYTE>(key.begin(), key.end());
}

struct ReleaseMessage {
    void operator()(LPMESSAGE message) const { message->Release(); }
};
using HeldMessage = std::unique_ptr<IMessage, ReleaseMessage>;

// The message's subject (UTF-8) and search key, as far as it answers them.
void ReadIdentity(LPMESSAGE message, std::string* subject, std::string* searchKey) {
    // The order fixes the indexes used below: 0 is the wide subject, 1 the char subject, 2 the
    // search key. A property the message lacks comes back in its slot with an error tag, so each
    // tag is compared before its value is read.
    SizedSPropTagArray<3> tags{3, {PR_SUBJECT_W, PR_SUBJECT_A, PR_SEARCH_KEY}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    if (FAILED(message->GetProps(tags.AsTagArray(), 0, &count, &values)) || values == nullptr || count != 3) {
        MAPIFreeBuffer(values);
        return;
    }
    if (values[0].ulPropTag == PR_SUBJECT_W && values[0].Value.lpszW != nullptr) {
        *subject = win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(values[0].Value.lpszW));
    } else if (values[1].ulPropTag == PR_SUBJECT_A && values[1].Value.lpszA != nullptr) {
        *subject = values[1].Value.lpszA;
    }
    // The prefix keeps search keys apart from entry identifiers, as both go into delivered_.
    if (values[2].ulPropTag == PR_SEARCH_KEY && values[2].Value.bin.cb != 0) {
        *searchKey = "key:" + BytesKey(values[2].Value.bin);
    }
    MAPIFreeBuffer(values);
}

// The recipients the transport did not take (PR_RESPONSIBILITY FALSE or missing): display names,
// else addresses.
std::vector<std::string> UntakenRecipients(LPMESSAGE message) {
    std::vector<std::string> names;
    LPMAPITABLE table = nullptr;
    if (FAILED(message->GetRecipientTable(MAPI_UNICODE, &table))) {
        return names;
    }
    SizedSPropTagArray<3> columns{3, {PR_RESPONSIBILITY, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
    LPSRowSet rows = nullptr;
    const HRESULT hr = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
    table->Release();
    if (FAILED(hr)) {
        return names;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (row.cValues < 3 || (row.lpProps[0].ulPropTag == PR_RESPONSIBILITY && row.lpProps[0].Value.b != 0)) {
            continue;
        }
        const SPropValue& name = row.lpProps[1];
        const SPropValue& address = row.lpProps[2];
        if (name.ulPropTag == PR_DISPLAY_NAME_W && name.Value.lpszW != nullptr && name.Value.lpszW[0] != 0) {
            names.push_back(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(name.Value.lpszW)));
        } else if (address.ulPropTag == PR_EMAIL_ADDRESS_W && address.Value.lpszW != nullptr) {
            names.push_back(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(address.Value.lpszW)));
        } else {
            // A recipient with neither name nor address still gets an entry, since an empty list
            // would mean that there is nothing to report.
            names.emplace_back("?");
        }
    }
    FreeProws(rows);
    return names;
}

}  // namespace

// A pass works on the rows read at its start; what is queued later waits for the next one. S_OK
// says only that the queue was read: refused messages show up in Reports(), and a delayed one sets
// the retry time. passMutex_ is held throughout, and the other two mutexes are taken briefly
// inside it.
HRESULT MapiSession::SubmitQueued(ULONG* submitted) {
    if (submitted == nullptr || spooler_.store == nullptr || transports_.empty()) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *submitted = 0;
    std::lock_guard pass(passMutex_);
    // Delivered messages whose FinishedMsg failed: finished again, never submitted again.
    for (auto& [entryId, subject] : std::exchange(unfinished_, {})) {
        // The loop walks a list that was taken out of unfinished_ beforehand, because
        // FinishDelivered appends to unfinished_ when the call fails again.
        FinishDelivered(entryId, subject, true);
    }
    LPMAPITABLE queue = nullptr;
    if (HRESULT hr = spooler_.store->GetOutgoingQueue(0, &queue); FAILED(hr)) {
        return hr;
    }
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_CLIENT_SUBMIT_TIME}};
    LPSRowSet rows = nullptr;
    const HRESULT hr = HrQueryAllRows(queue, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
    queue->Release();
    if (FAILED(hr)) {
        return hr;
    }
    struct Queued {
        // The bytes belong to `rows`, so the row set must not be freed before the loop over
        // `order` is done.
        SBinary entryId;
        bool timed;
        ULONGLONG submitTime;
    };
    std::vector<Queued> order;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_ENTRYID || row.lpProps[0].Value.bin.cb == 0) {
            continue;
        }
        const SPropValue& time = row.lpProps[1];
        const bool timed = time.ulPropTag == PR_CLIENT_SUBMIT_TIME;
        // The halves of the FILETIME are joined into one number that can be compared: a high part
        // of 2 and a low part of 5 give 2 * 4294967296 + 5 = 8589934597.
        order.push_back({row.lpProps[0].Value.bin, timed,
                         timed ? (ULONGLONG{time.Value.ft.dwHighDateTime} << 32) | time.Value.ft.dwLowDateTime : 0});
    }
    // Untimed rows all carry a submitTime of 0 and compare equal, so the stable sort leaves them
    // in queue order. Rows with the times 30, none, 10, none come out as 10, 30 and then the two
    // untimed ones as they stood.
    std::stable_sort(order.begin(), order.end(), [](const Queued& a, const Queued& b) {
        return a.timed != b.timed ? a.timed : a.submitTime < b.submitTime;
    });
    PassResult result;
    for (const Queued& queued : order) {
        if (!SubmitOne(queued.entryId, result)) {
            break;
        }
    }
    FreeProws(rows);
    *submitted = result.delivered;
    if (result.retry) {
        const ULONG seconds =
            std::min(result.retrySeconds != 0 ? result.retrySeconds : kDefaultRetrySeconds, kMaxRetrySeconds);
        {
            std::lock_guard lock(spoolerMutex_);
            spoolerRetryAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        }
        spoolerChanged_.notify_all();
    }
    return S_OK;
}

// Returns true to go on with the next row, whether this message was sent, skipped or refused, and
// false only to end the pass for a retry. The caller holds passMutex_, which guards delivered_ and
// refused_.
bool MapiSession::SubmitOne(const SBinary& entryId, PassResult& result) {
    const std::string key = BytesKey(entryId);
    if (delivered_.count(key) != 0 || refused_.count(key) != 0) {
        return true;
    }
    std::string subject;
    // `subject` is captured by reference: a refusal before ReadIdentity reports an empty subject,
    // a later one the subject that was read.
    auto refuse = [&](HRESULT code) {
        refused_.insert(key);
        AddReport(Report{ReportKind::kFailed, KeyBytes(key), subject, code, {}});
        return true;
    };
    auto retry = [&](ULONG seconds) {
        result.retry = true;
        result.retrySeconds = seconds;
        return false;
    };
    ULONG objectType = 0;
    LPUNKNOWN object = nullptr;
    HRESULT hr = spooler_.store->OpenEntry(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), nullptr,
                                           MAPI_MODIFY, &objectType, &object);
    LPMESSAGE opened = nullptr;
    if (SUCCEEDED(hr)) {
        // A success without an object becomes MAPI_E_NOT_FOUND, which is not a transient code, so
        // the message is refused and not tried again.
        hr = object != nullptr ? object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&opened))
                               : MAPI_E_NOT_FOUND;
        if (object != nullptr) {
            object->Release();
        }
    }
    if (FAILED(hr)) {
        return NothingWentOut(hr) ? retry(0) : refuse(hr);
    }
    HeldMessage message(opened);
    std::string searchKey;
    ReadIdentity(message.get(), &subject, &searchKey);
    if (!searchKey.empty() && delivered_.count(searchKey) != 0) {
        return true;  // delivered already under another identifier
    }
    if (hr = spooler_.store->SetLockState(message.get(), MSG_LOCKED); FAILED(hr)) {
        return NothingWentOut(hr) ? retry(0) : refuse(hr);
    }
    LPXPLOGON transport = transports_.front().logon;
    ULONG_PTR reference = 0;
    ULONG_PTR returned = 0;
    hr = transport->SubmitMessage(0, message.get(), &reference, &returned);
    // Kept apart from hr, which EndMessage overwrites: MAPI_E_BUSY from SubmitMessage leads to a
    // retry, but the same code from EndMessage to a refusal, as the message may be out by then.
    const bool accepted = SUCCEEDED(hr);
    if (accepted) {
        ULONG endFlags = 0;
        hr = transport->EndMessage(reference, &endFlags);
    }
    static_cast<void>(spooler_.store->SetLockState(message.get(), MSG_UNLOCKED));
    if (!accepted && NothingWentOut(hr)) {
        // The limit is applied before the cast, so a wide value cannot lose its high bits in a
        // ULONG: 5000 becomes 3600. A 0 stays 0 here and is turned into the default of 60 by
        // SubmitQueued.
        return retry(static_cast<ULONG>(std::min<ULONG_PTR>(returned, kMaxRetrySeconds)));
    }
    if (FAILED(hr)) {
        // MAPI_E_NOT_ME, any other refusal, or an EndMessage failure after the transport took
        // the message: it may have gone out, so it is never sent again by this session.
        return refuse(hr);
    }
    delivered_.insert(key);
    {
        // accepted_ repeats the identifier under a lock that is held only briefly, so WasDelivered
        // need not wait for passMutex_ and the end of a pass.
        std::lock_guard lock(reportsMutex_);
        accepted_.insert(key);
    }
    if (!searchKey.empty()) {
        delivered_.insert(searchKey);
    }
    ++result.delivered;
    if (std::vector<std::string> untaken = UntakenRecipients(message.get()); !untaken.empty()) {
        AddReport(Report{ReportKind::kUndeliverable, KeyBytes(key), subject, S_OK, std::move(untaken)});
    }
    message.reset();  // the store opens it again to finish it
    FinishDelivered(key, subject, false);
    return true;
}

// Must run under passMutex_, because a failure puts the message back into unfinished_, from where
// the next pass takes it. By the first call the identifier is already in delivered_, so only
// FinishedMsg is repeated, not the submission.
void MapiSession::FinishDelivered(const std::string& entryId, const std::string& subject, bool again) {
    std::vector<BYTE> bytes = KeyBytes(entryId);
    const HRESULT hr =
        spooler_.store->FinishedMsg(0, static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()));
    if (FAILED(hr)) {
        unfinished_.emplace_back(entryId, subject);
        if (!again) {
            AddReport(Report{ReportKind::kNotFinished, std::move(bytes), subject, hr, {}});
        }
    }
}

void MapiSession::AddReport(Report report) {
    std::lock_guard lock(reportsMutex_);
    reports_.push_back(std::move(report));
}

std::vector<MapiSession::Report> MapiSession::Reports() const {
    std::lock_guard lock(reportsMutex_);
    return reports_;
}

bool MapiSession::WasDelivered(const std::vector<BYTE>& entryId) const {
    std::lock_guard lock(reportsMutex_);
    return accepted_.count(std::string(entryId.begin(), entryId.end())) != 0;
}

HRESULT MapiSession::StartSpooler() {
    if (spooler_.store == nullptr || transports_.empty() || spoolerThread_.joinable()) {
        return MAPI_E_INVALID_PARAMETER;
    }
    spoolerWoken_ = true;  // a first pass for what was queued before
    host_.SetSpoolerWake([this] { WakeSpooler(); });
    WatchQueue();
    // The thread starts last, when the members of the queue watch are already set; StopSpooler
    // touches them again only after the join.
    spoolerThread_ = std::thread([this] { RunSpooler(); });
    return S_OK;
}

// The flag is set under the lock, so a wake cannot fall unseen between the thread's test of it and
// its wait. Several wakes during one pass merge into a single further pass.
void MapiSession::WakeSpooler() {
    {
        std::lock_guard lock(spoolerMutex_);
        spoolerWoken_ = true;
    }
    spoolerChanged_.notify_all();
}

// A store tells the spooler of submissions once a process (NOTIFY_READYTOSEND); without a watch
// of the queue every later message of the process would wait for the next flush or retry.
void MapiSession::WatchQueue() {
    LPMAPITABLE view = nullptr;
    if (FAILED(spooler_.store->GetOutgoingQueue(0, &view)) || view == nullptr) {
        return;
    }
    LPMAPIADVISESINK sink = nullptr;
    ULONG_PTR connection = 0;
    // If either step fails, the members stay null: UnwatchQueue then has nothing to do, and the
    // spooler runs without the watch.
    if (FAILED(HrAllocAdviseSink(&MapiSession::OnQueueChanged, this, &sink)) ||
        FAILED(view->Advise(fnevTableModified, sink, &connection))) {
        if (sink != nullptr) {
            sink->Release();
        }
        view->Release();
        return;
    }
    queueView_ = view;
    queueSink_ = sink;
    queueConnection_ = connection;
}

void MapiSession::UnwatchQueue() {
    if (queueView_ == nullptr) {
        return;
    }
    // The sink was made with a bare `this` as its context, so the advise has to end before the
    // session does.
    static_cast<void>(queueView_->Unadvise(queueConnection_));
    queueView_->Release();
    queueSink_->Release();
    queueView_ = nullptr;
    queueSink_ = nullptr;
    queueConnection_ = 0;
}

// `context` is the session given to HrAllocAdviseSink. The callback only wakes the thread and
// leaves the pass to it, so the notifying call does not wait for a submission. Deleted rows are
// passed over, as a message leaving the queue brings no new work.
LONG MapiSession::OnQueueChanged(LPVOID context, ULONG count, LPNOTIFICATION notifications) {
    bool queued = false;
    for (ULONG k = 0; k < count; ++k) {
        const NOTIFICATION& each = notifications[k];
        if (each.ulEventType != fnevTableModified) {
            continue;
        }
        const ULONG kind = each.info.tab.ulTableEvent;
        queued = queued || kind == TABLE_ROW_ADDED || kind == TABLE_ROW_MODIFIED || kind == TABLE_CHANGED ||
                 kind == TABLE_RELOAD;
    }
    if (queued) {
        static_cast<MapiSession*>(context)->WakeSpooler();
    }
    return 0;
}

void MapiSession::RunSpooler() {
    std::unique_lock lock(spoolerMutex_);
    for (;;) {
        // Woken, stopped, or the wait after a transient failure is over (a pass from outside may
        // set or move that time while this waits).
        while (!spoolerWoken_ && !spoolerStopping_) {
            // The deadline is read anew on each turn and compared with the clock again after a
            // timeout. If a pass from outside moved it from 60 to 3600 seconds, a timeout at 60
            // starts nothing and the thread waits on.
            if (!spoolerRetryAt_) {
                spoolerChanged_.wait(lock);
            } else if (spoolerChanged_.wait_until(lock, *spoolerRetryAt_) == std::cv_status::timeout &&
                       spoolerRetryAt_ && std::chrono::steady_clock::now() >= *spoolerRetryAt_) {
                spoolerWoken_ = true;
            }
        }
        if (spoolerStopping_) {
            return;
        }
        // Both are cleared before the pass, not after it, so that a wake or a retry time that
        // arrives during the pass counts for the next turn.
        spoolerWoken_ = false;
        spoolerRetryAt_.reset();
        // SubmitQueued takes spoolerMutex_ itself to set the retry time, so calling it with the
        // lock held would deadlock.
        lock.unlock();
        ULONG submitted = 0;
        static_cast<void>(SubmitQueued(&submitted));
        lock.lock();
        // This counts the messages of the thread's own passes; those sent by a SubmitQueued call
        // from outside do not count for WaitSubmitted.
        spoolerSubmitted_ += submitted;
        spoolerChanged_.notify_all();
    }
}

bool MapiSession::WaitSubmitted(ULONG count, DWORD milliseconds) {
    std::unique_lock lock(spoolerMutex_);
    // The count is a running total, not a number of new messages: after 5, a caller waiting for
    // two more has to ask for 7.
    return spoolerChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [&] { return spoolerSubmitted_ >= count; });
}

void MapiSession::StopSpooler() {
    if (!spoolerThread_.joinable()) {
        return;
    }
    host_.SetSpoolerWake(nullptr);
    {
        std::lock_guard lock(spoolerMutex_);
        spoolerStopping_ = true;
    }
    spoolerChanged_.notify_all();
    // The stop flag is looked at between passes, so this waits for a running pass to end. The
    // queue watch is taken down only afterwards.
    spoolerThread_.join();
    UnwatchQueue();
    teardown_.push_back("spooler stopped");
}

}  // namespace mapi::host
