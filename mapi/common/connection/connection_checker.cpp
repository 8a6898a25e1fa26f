/*
 * Decides, cycle by cycle, whether a profile's server stores should be connected, and connects or
 * drops them. Run makes a first check and then repeats RunSecond, which waits, counts the cycle
 * down and lets EndCycle call CheckConnectionStatus. That picks one of four courses: go offline,
 * handle an error, reconnect, or report synchronisation progress. The chosen course hands back the
 * length of the next cycle through `interval`; what later cycles must know stays in the context,
 * mainly the first error date and the pending loss of connection. A caller's request and the
 * destructor's stop both wake the loop through monitor_.
 */
#include "mapi/common/connection/connection_checker.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/time/clock.h"
#include "mapi/common/log/log_service.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/runtime/connection_registry_values.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Sorvan Raruderiz\\Tarnid";

using Slot = ProfileContext::StoreSlot;

// The connection balloons share one title and one balloon kind; callers choose only text, icon and
// phase.
void ConnectionBalloon(std::uint32_t textId, int icon, int phase) {
    ShowTrayBalloon(BrandingTextUtf8(BrandingText::kProductTitle), LanguageText(textId), icon,
                    kBalloonConnection, false, phase);
}

// Holds a reference to one store of the context for a scope.
class StoreRef {
public:
    // GetStore hands over a counted reference, null when the slot is empty; the destructor gives
    // it back.
    StoreRef(ProfileContext& context, Slot slot) : store_(context.GetStore(slot)) {}
    // A copy would release the same reference twice.
    StoreRef(const StoreRef&) = delete;
    StoreRef& operator=(const StoreRef&) = delete;
    ~StoreRef() {
        if (store_ != nullptr) {
            store_->Release();
        }
    }
    // Borrowed: the pointer must not be used after this StoreRef is gone, unless another reference
    // is held.
    IMsgStore* get() const { return store_; }
    explicit operator bool() const { return store_ != nullptr; }

private:
    IMsgStore* store_;
};

// The display name of the offline folder `entryId`, empty when it cannot be read.
std::string OfflineFolderName(ProfileContext& context, ULONG size, const BYTE* entryId) {
    StoreRef offline(context, ProfileContext::kOfflineStore);
    if (!offline || size == 0) {
        return {};
    }
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    // MAPI takes the entry ID as non-const, hence the cast. Without an interface ID the object
    // comes back with the standard interface of its type.
    if (FAILED(offline.get()->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId)),
                                        nullptr, 0, &type, &unknown)) ||
        unknown == nullptr) {
        return {};
    }
    // A folder's standard interface is IMAPIFolder, which derives from IMAPIProp, so the cast
    // needs no QueryInterface.
    auto* object = static_cast<IMAPIProp*>(unknown);
    SizedSPropTagArray<1> tags = {1, {PR_DISPLAY_NAME_W}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    std::string name;
    // GetProps also succeeds, with a warning, when the property is missing, and then returns a
    // value whose tag has the error type. Only the tag comparison shows that lpszW may be read.
    if (SUCCEEDED(object->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values)) && values != nullptr &&
        count == 1 && values[0].ulPropTag == PR_DISPLAY_NAME_W && values[0].Value.lpszW != nullptr) {
        name = win32::Utf16ToUtf8(values[0].Value.lpszW);
    }
    // Freed only now because the name was converted out of this block; MAPIFreeBuffer accepts
    // null, so the failed case needs no branch.
    MAPIFreeBuffer(values);
    object->Release();
    return name;
}

}  // namespace

// Starts no thread and makes no check. Only a reference to the context is kept, so the context
// must outlive the checker.
ConnectionChecker::ConnectionChecker(ProfileContext& context, Options options)
    : context_(context), options_(options), drive_(context, options.driveEngine) {}

ConnectionChecker::~ConnectionChecker() {
    stop_.store(true, std::memory_order_release);
    {
        // RunSecond tests stop_ and begins its wait under this same monitor. Signalling under it
        // means the stop is either seen before the wait or wakes it, so the join need not sit out
        // the rest of a second.
        MonitorGuard guard(&monitor_);
        monitor_.Signal(0);
    }
    // Set only by Starter once Start has succeeded. A checker whose steps were driven directly, or
    // whose start failed, has no thread to join.
    if (threadStarted_) {
        (void)Join();
    }
    // Run already does this when its loop ends; the call here serves a checker that was driven
    // without its thread.
    Finish();
}

std::function<std::unique_ptr<ConnectionCheckerHandle>(ProfileContext&)> ConnectionChecker::Starter(
    Options options) {
    return [options](ProfileContext& context) -> std::unique_ptr<ConnectionCheckerHandle> {
        // The captured options are const inside the lambda and shared by its calls, so each
        // context adjusts a copy of its own.
        Options own = options;
        own.startIdle = !context.HasOfflineStore();
        auto checker = std::make_unique<ConnectionChecker>(context, own);
        // On failure the unique_ptr destroys the checker while threadStarted_ is still false, so
        // the destructor does not try to join.
        if (checker->Start() != 0) {
            LogError("Unable to start the connection checker of profile '%s'", context.ProfileName().c_str());
            return nullptr;
        }
        checker->threadStarted_ = true;
        return checker;
    };
}

void ConnectionChecker::RequestCheck(int ms) {
    if (ms <= 0) {  // a negative time would wait without limit
        return;
    }
    MonitorGuard guard(&monitor_);
    // Callers that arrive while a request is pending share it; the Broadcast in EndCycle wakes
    // them together. A caller that times out leaves the flag raised, so the check still takes
    // place.
    if (!checkRequested_) {
        checkRequested_ = true;
        monitor_.Signal(0);
    }
    // One bounded wait: a wake-up ends it, and a time-out answers whatever the store is then.
    if (checkRequested_) {
        (void)monitor_.Wait(1, ms);
    }
}

unsigned ConnectionChecker::Run() {
    SetName("connChecker");
    // Must come before the loop: it sets the countdowns that RunSecond decrements.
    FirstCheck();
    while (!RunSecond()) {
    }
    Finish();
    return 0;
}

// Keeps the handle open between drive steps. After a failure productKey_ stays null, so the next
// drive step tries again and a key created later is found.
bool ConnectionChecker::OpenProductKey() {
    if (productKey_ != nullptr) {
        return true;
    }
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &productKey_) == ERROR_SUCCESS) {
        return true;
    }
    // Null is the mark for "not open" that this method and CloseProductKey rely on, so nothing a
    // failed call may have left in the variable is kept.
    productKey_ = nullptr;
    // The second try looks in the 32-bit registry view, where a 64-bit process would otherwise not
    // see a key written by a 32-bit program.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &productKey_) ==
        ERROR_SUCCESS) {
        return true;
    }
    productKey_ = nullptr;
    return false;
}

// Resetting the handle lets this run twice, as it does when both Run and the destructor call
// Finish.
void ConnectionChecker::CloseProductKey() {
    if (productKey_ != nullptr) {
        RegCloseKey(productKey_);
        productKey_ = nullptr;
    }
}

void ConnectionChecker::FirstCheck() {
    // The idle value does not outlast the first check: a failed connect turns it into
    // min(0x7FFF0000 + 1, 30) = 30 seconds, and the other courses set 1 or 10.
    interval_ = options_.startIdle ? kIdleInterval : 1;
    (void)OpenProductKey();
    CheckConnectionStatus(&interval_, IsWorkOffline(false));
    started_ = true;
    LogInfo("Start checking connection for profile '%s'", context_.ProfileName().c_str());
    // With 1 the drive step is due in the very first call of RunSecond.
    driveCountdown_ = 1;
    // -1 means no countdown is armed; EndCycle arms it only from this value.
    balloonCountdown_ = -1;
    secondsLeft_ = interval_;
}

bool ConnectionChecker::RunSecond() {
    if (--driveCountdown_ == 0) {
        // Until the first logon opens the log folder the service drops every line: a drive refused
        // then (it is told once) would go untold. The step waits for the folder, a second at a time.
        if (MAPILogService::IsRunning() && MAPILogService::CurrentFolder().empty()) {
            driveCountdown_ = 1;
        } else {
            DriveStep();
            driveCountdown_ = 5;
        }
    }
    // Falls by one per call of RunSecond, not per check, and only while the connection is down and
    // the user has not been told. A countdown of 30 therefore takes about 30 seconds with the
    // default options.
    if (balloonCountdown_ > 0 && IsDisconnected() && context_.ConnectionLostPending()) {
        if (--balloonCountdown_ == 0) {
            ShowConnectionLostBalloon();
        }
    }
    bool requested = false;
    {
        MonitorGuard guard(&monitor_);
        // Flags and wait share one hold of the monitor, so a request or stop raised just before
        // the wait is not missed. A request that is already pending skips the wait.
        if (!checkRequested_ && !stop_.load(std::memory_order_acquire)) {
            (void)monitor_.Wait(0, options_.secondMs);
        }
        // Only read here. EndCycle lowers the flag after the check, so callers are not released
        // before there is a result.
        requested = checkRequested_;
    }
    // Tested after the wait and before the check, so a stopping loop does not begin another
    // connect or disconnect.
    if (GlobalAbortFlag.load(std::memory_order_acquire) || StopRequested() ||
        stop_.load(std::memory_order_acquire)) {
        return true;
    }
    (void)MAPILogService::FlushLogs();
    // The decrement comes first and so happens on a requested check too. With an interval of 10
    // the tenth call ends the cycle; a request ends it at once, and EndCycle starts the count
    // afresh.
    if (--secondsLeft_ <= 0 || requested) {
        EndCycle();
    }
    return false;
}

void ConnectionChecker::EndCycle() {
    // Judged by the state in which the last cycle left the stores, before the check below can
    // change it.
    if (context_.HasStore(ProfileContext::kOfflineStore) && !IsDisconnected()) {
        RequestUIThreadAction(kConnectedUIAction);
    }
    CheckConnectionStatus(&interval_, IsWorkOffline(false));
    // Once the loss is no longer pending, the countdown is disarmed. While it is pending, the test
    // for -1 keeps a running countdown from being restarted at every cycle.
    if (!context_.ConnectionLostPending()) {
        balloonCountdown_ = -1;
    } else if (balloonCountdown_ == -1) {
        balloonCountdown_ = kLostBalloonCycles;
    }
    {
        MonitorGuard guard(&monitor_);
        // Lowered after the check, so a request that came in while it ran is answered by it as
        // well.
        if (checkRequested_) {
            checkRequested_ = false;
            monitor_.Broadcast(1);
        }
    }
    secondsLeft_ = interval_;
}

void ConnectionChecker::Finish() {
    drive_.Stop();
    CloseProductKey();
}

void ConnectionChecker::DriveStep() {
    // Without the key there is no setting to follow, so a drive that is running is stopped.
    if (!OpenProductKey()) {
        drive_.Stop();
        return;
    }
    // The setting is read anew at each step, so a change in the registry takes effect at the next
    // step without a restart.
    drive_.Apply(ReadFuseDriveSetting(productKey_));
}

bool ConnectionChecker::IsWorkOffline(bool force) {
    if (!ReadWorkOfflineSwitch(context_.ProfileName(), GetOutlookVersionLevel())) {
        workOfflineSeen_ = false;
        return false;
    }
    // workOfflineSeen_ remembers the last reading, so the cancelled mark is cleared only when the
    // switch goes from off to on, not at each check while it stays on.
    if (!workOfflineSeen_) {
        context_.SetConnectCancelled(false);
    }
    workOfflineSeen_ = true;
    // Pairs still waiting are worked off online before the profile goes offline.
    return force || !context_.HasEntryIdPairs();
}

// One such side is enough. A side without a wrapper does not count, so a context with no wrappers
// at all is not disconnected and is not sent to Reconnect.
bool ConnectionChecker::IsDisconnected() {
    return (context_.HasStore(ProfileContext::kStoreSideWrapper) &&
            !context_.HasStore(ProfileContext::kStoreSideServerStore)) ||
           (context_.HasStore(ProfileContext::kSpoolerSideWrapper) &&
            !context_.HasStore(ProfileContext::kSpoolerSideServerStore));
}

// The first call logs and sets the count to 30, the next 30 calls use it up, and call 32 logs
// again. All throttled texts share the one count; code that sets it to 0 makes the next text
// appear at once.
void ConnectionChecker::ThrottledDebug(const char* text) {
    if (checkLogCountdown_ == 0) {
        LogDebug("%s", text);
        checkLogCountdown_ = kLogThrottle;
    } else {
        --checkLogCountdown_;
    }
}

void ConnectionChecker::CheckConnectionStatus(int* interval, bool offline) {
    // Without an offline store there is nothing to work on offline, so the switch is overruled and
    // the check goes on as online.
    if (offline && !context_.HasOfflineStore()) {
        offline = false;
        ThrottledDebug("CheckConnectionStatus - non-cached message store; force online mode");
    }
    if (offline) {
        // Going offline is the user's choice, not a loss, so a pending "connection lost" balloon
        // is called off.
        context_.SetConnectionLostPending(false);
        *interval = 1;
        if (!context_.HasStore(ProfileContext::kStoreSideServerStore) &&
            !context_.HasStore(ProfileContext::kSpoolerSideServerStore)) {
            ThrottledDebug("Already disconnected from remote server");
            return;
        }
        // Lets the next check log "Already disconnected" straight away, not up to 30 checks later.
        checkLogCountdown_ = 0;
        LogInfo("Switch to offline mode");
        if (context_.HasStore(ProfileContext::kSpoolerSideServerStore)) {
            PauseSynchroniser();
        }
        DisconnectFromServer();
        // Must follow DisconnectFromServer, which raises this flag when an error date stood.
        // Cleared here, the later connect is logged as an ordinary one.
        context_.SetReconnectAfterError(false);
        LogDebug("Switched to offline mode");
    } else if (context_.FirstErrorDate() != 0) {
        // Tested before IsDisconnected, so a recorded error first gets its grace time and an
        // orderly disconnect; Reconnect's turn comes once the error date is cleared.
        EnterErrorState(interval);
    } else if (IsDisconnected()) {
        Reconnect(interval);
    } else {
        context_.SetConnectionLostPending(false);
        *interval = 1;
        OnlineCheck();
    }
    // A connect that leaves the interval alone must not keep the idle start value: the next
    // check would be 68 years away and no failure would ever be noticed.
    *interval = std::clamp(*interval, 1, kMaxInterval);
}

void ConnectionChecker::PauseSynchroniser() {
    const std::shared_ptr<MsgStoreSync> sync = context_.Synchroniser();
    sync->SetWorkerCount(0);
    // A job stuck on a dead connection would hold the checker (and the log flush) for good: after
    // the limit its connection is interrupted, which ends its server call, and the checker goes on.
    const int step = std::max(options_.jobWaitStepMs, 1);
    // `waited` adds up nominal steps, not measured time: with the defaults the loop sleeps 30
    // times for a second and then interrupts. With a step option of 0 it still counts by 1 and
    // sleeps 0 ms, so the limit is reached all the same.
    for (int waited = 0; sync->RunningJobs() > 0; waited += step) {
        if (waited >= options_.jobWaitLimitMs) {
            LogWarning("Synchronisation jobs still running after %d ms; interrupt the connection",
                       options_.jobWaitLimitMs);
            // The reference keeps the store alive during the interrupt even if its slot is emptied
            // meanwhile.
            StoreRef spooler(context_, ProfileContext::kSpoolerSideServerStore);
            const ProfileServices services = GetProfileServices();
            if (spooler && services.interruptConnection) {
                services.interruptConnection(spooler.get());
            }
            return;
        }
        Thread::Sleep(static_cast<std::uint32_t>(options_.jobWaitStepMs > 0 ? step : 0));
    }
}

void ConnectionChecker::EnterErrorState(int* interval) {
    *interval = 1;
    const std::int64_t first = context_.FirstErrorDate();
    const std::int64_t now = CurrentTimeMillis() / 1000;
    // With a first error at second 100, the check at 104 still waits and the one at 105
    // disconnects. A clock set back below the first error ends the grace time, which could
    // otherwise last as long as the clock was moved.
    if (first != 0 && now >= first && now - first < kErrorGraceSeconds) {
        LogInfo("Remote connection error state; recheck in one second");
        return;
    }
    LogWarning("Sorvan connection is down; disconnect");
    if (context_.HasStore(ProfileContext::kSpoolerSideServerStore)) {
        PauseSynchroniser();
    }
    // Pausing may have taken up to the job wait limit, and the error may have been cleared in that
    // time, so the state is read again before anything is dropped.
    if (IsDisconnected() || context_.FirstErrorDate() != 0) {
        DisconnectFromServer();
        LogInfo("Disconnected from sorvan server");
        // Marks a loss the user has not been told of. Reconnect stays silent while it is set, and
        // EndCycle starts the countdown to the balloon.
        context_.SetConnectionLostPending(true);
        *interval = kErrorRetryInterval;
        return;
    }
    LogInfo("Sorvan connection restored; abort disconnect");
    // Undoes PauseSynchroniser, which left the worker count at 0.
    if (context_.HasStore(ProfileContext::kSpoolerSideServerStore)) {
        context_.Synchroniser()->SetWorkerCount(kSyncWorkers);
    }
}

void ConnectionChecker::DropServerStore(Slot slot) {
    // The slot is emptied first, so HasStore already reports the side as unconnected during the
    // logoff. The detached reference now belongs to this method, which releases it last.
    IMsgStore* store = context_.DetachStore(slot);
    if (store == nullptr) {
        return;
    }
    (void)store->StoreLogoff(nullptr);
    const ProfileServices services = GetProfileServices();
    if (services.interruptConnection) {
        services.interruptConnection(store);
    }
    store->Release();
}

void ConnectionChecker::DisconnectFromServer() {
    // Given back after the lock below (declared first, destroyed last): see GoOfflineAllOpenObjects.
    std::vector<WrapperRef> switched;
    std::unique_lock syncAccess(context_.SyncAccessLock());
    // The error date becomes the "after error" flag. If it stayed set, the next check would enter
    // the error state again and never get to Reconnect. Done before the early return below, so it
    // also happens when no server store is left.
    if (context_.FirstErrorDate() != 0) {
        context_.SetFirstErrorDate(0);
        context_.SetReconnectAfterError(true);
    }
    // These references keep the four stores alive to the end of the method, although
    // DropServerStore gives up the context's own references on the way.
    StoreRef storeWrapper(context_, ProfileContext::kStoreSideWrapper);
    StoreRef spoolerWrapper(context_, ProfileContext::kSpoolerSideWrapper);
    StoreRef storeServer(context_, ProfileContext::kStoreSideServerStore);
    StoreRef spoolerServer(context_, ProfileContext::kSpoolerSideServerStore);
    if (!storeServer && !spoolerServer) {
        LogDebug("Already disconnected from remote server");
        return;
    }
    const ProfileServices services = GetProfileServices();
    for (IMsgStore* wrapper : {storeWrapper.get(), spoolerWrapper.get()}) {
        if (wrapper != nullptr && services.dropServerFolderCache) {
            services.dropServerFolderCache(wrapper);
        }
    }
    // Watching ends while the server stores are still logged on; the stores are dropped only
    // further down.
    if (storeServer && services.stopNotificationsThread) {
        services.stopNotificationsThread(storeServer.get());
    }
    if (spoolerServer) {
        if (services.dropNotificationListener) {
            services.dropNotificationListener(spoolerServer.get());
        }
        if (services.stopNotificationsThread) {
            services.stopNotificationsThread(spoolerServer.get());
        }
    }
    LogDebug("Signal wrappers to go offline");
    // Open objects are switched away from the server before its stores are logged off below.
    switched = context_.GoOfflineAllOpenObjects();
    context_.Synchroniser()->StopSync();
    DropServerStore(ProfileContext::kStoreSideServerStore);
    DropServerStore(ProfileContext::kSpoolerSideServerStore);
    // MAPI property IDs for named properties are valid only for the store that assigned them, so
    // mappings learnt from the dropped stores must not be used with the next connection.
    context_.ClearNamedPropTagMaps();
}

void ConnectionChecker::Reconnect(int* interval) {
    LogInfo(context_.ReconnectAfterError() ? "Try to reconnect to sorvan server"
                                           : "Connect to sorvan server");
    // While a loss is pending the user has not heard of it, so the attempt is not announced
    // either. A short outage thus passes without a balloon.
    if (!context_.ConnectionLostPending()) {
        ConnectionBalloon(kTextReconnecting, kBalloonIconInformation, kBalloonPhaseReconnecting);
    }
    context_.ClearNamedPropTagMaps();
    StoreRef storeWrapper(context_, ProfileContext::kStoreSideWrapper);
    StoreRef spoolerWrapper(context_, ProfileContext::kSpoolerSideWrapper);

    const ProfileServices services = GetProfileServices();
    auto supportOf = [&](const StoreRef& wrapper) {
        return services.wrapperSupport ? services.wrapperSupport(wrapper.get()) : nullptr;
    };
    HRESULT result = S_OK;
    bool loggedOn = false;
    // Re-reads the profile; a failure leaves the previous settings in use.
    auto refresh = [&](LPMAPISUP support) {
        const HRESULT logon = context_.Logon(support, 0, 4, true, true);
        if (FAILED(logon)) {
            LogWarning("Unable to update service properties before connecting to sorvan server: 0x%08X",
                       static_cast<unsigned>(logon));
        }
        // Set after a failed refresh too: the profile is read at most once per attempt, and the
        // spooler side does not repeat it.
        loggedOn = true;
    };
    if (storeWrapper) {
        refresh(supportOf(storeWrapper));
        if (!context_.HasStore(ProfileContext::kStoreSideServerStore)) {
            result = context_.ConnectBackEnd(supportOf(storeWrapper), false);
        }
    }
    // The spooler side is not tried once the store side has failed; the attempt counts as failed
    // as a whole.
    if (spoolerWrapper && SUCCEEDED(result)) {
        if (!loggedOn) {
            refresh(supportOf(spoolerWrapper));
        }
        if (!context_.HasStore(ProfileContext::kSpoolerSideServerStore)) {
            result = context_.ConnectBackEnd(supportOf(spoolerWrapper), true);
        }
    }

    // The wait grows by a second per failure: after an error disconnect it runs 10, 11, 12 and so
    // on up to 30. Both server stores are dropped, even one that did connect, so the next attempt
    // starts with neither side half connected.
    if (FAILED(result)) {
        *interval = std::min(*interval + 1, kMaxInterval);
        LogInfo("Reconnect failed; retry in %d seconds", *interval);
        DropServerStore(ProfileContext::kStoreSideServerStore);
        DropServerStore(ProfileContext::kSpoolerSideServerStore);
        if (!context_.ConnectionLostPending()) {
            ConnectionBalloon(kTextConnectionLost, kBalloonIconError, kBalloonPhaseLost);
        }
        return;
    }
    // The next check comes one second after a connect whatever the synchroniser does.
    *interval = 1;
    context_.ResetSyncCounts();
    const std::shared_ptr<MsgStoreSync> sync = context_.Synchroniser();
    // Synchronisation needs the offline store as well as the spooler side's server store. A
    // synchroniser that is already running is not started twice.
    if (context_.SyncEnabled() && context_.HasStore(ProfileContext::kOfflineStore) && spoolerWrapper &&
        context_.HasStore(ProfileContext::kSpoolerSideServerStore) && !sync->IsRunning()) {
        sync->StartSync();
    }
    {
        std::vector<WrapperRef> switched;  // given back after the lock: see GoOnlineAllOpenObjects
        std::unique_lock syncAccess(context_.SyncAccessLock());
        LogDebug("Signal wrappers to go online");
        switched = context_.GoOnlineAllOpenObjects();
        syncAccess.unlock();
    }
    // Allows "sync completed" to be reported once more for this connection.
    syncCompletedReported_ = false;
    if (context_.ConnectionLostPending()) {
        context_.SetConnectionLostPending(false);  // the user was never told of the loss
    } else {
        ConnectionBalloon(15218, kBalloonIconInformation, kBalloonPhaseRestored);
    }
    if (context_.ReconnectAfterError()) {
        LogInfo("Reconnected to sorvan server");
        // An error date recorded before this point belongs to the old connection and would send
        // the next check into the error state.
        context_.SetFirstErrorDate(0);
    } else {
        LogInfo("Connected to sorvan server");
    }
    // Cleared last because the log texts at both ends of this method depend on it.
    context_.SetReconnectAfterError(false);
}

void ConnectionChecker::ShowConnectionLostBalloon() {
    if (context_.ConnectionLostPending()) {
        ConnectionBalloon(15217, kBalloonIconError, kBalloonPhaseLost);
        // Shows the balloon once per loss. From now on the user knows, so Reconnect announces its
        // attempts and their outcome again.
        context_.SetConnectionLostPending(false);
    }
}

void ConnectionChecker::FlushEntryIdPairs(bool* skipSelection) {
    LogDebug("Clear submit queue");
    // Cleared before the list is read: a submission reported meanwhile raises the flag again, so
    // the next check works the list off once more.
    context_.SetSubmitQueueFlag(false);
    const std::shared_ptr<MsgStoreSync> sync = context_.Synchroniser();
    StoreRef offline(context_, ProfileContext::kOfflineStore);
    ProfileContext::EntryIdPair pair;
    // Taking a pair removes it from the list, so a pair lives on only if it is put back below.
    while (context_.TakeEntryIdPair(&pair)) {
        ULONG type = 0;
        LPUNKNOWN message = nullptr;
        // The object is opened only to learn whether the second ID can be found in the offline
        // store; it is released at once.
        const bool opens = offline && !pair.second.empty() &&
                           SUCCEEDED(offline.get()->OpenEntry(static_cast<ULONG>(pair.second.size()),
                                                              reinterpret_cast<LPENTRYID>(pair.second.data()),
                                                              nullptr, 0, &type, &message)) &&
                           message != nullptr;
        if (message != nullptr) {
            message->Release();
        }
        // The pair has already been taken off the list, so skipping it here drops it for good.
        if (!opens) {
            continue;
        }
        sync->OfflineObjChanged(OfflineChange::kSelected, static_cast<ULONG>(pair.first.size()),
                                pair.first.data());
        // A pair with 3 uses is signalled now and put back with 2, and the raised flag brings the
        // next check back to it; with 1 use it is finished and the loop goes on. Returning after
        // the put-back keeps this loop from taking the same pair again right away.
        if (--pair.uses > 0) {
            context_.PutBackEntryIdPair(std::move(pair));
            context_.SetSubmitQueueFlag(true);
            LogWarning("Submit queue cannot be cleared");
            *skipSelection = true;
            return;
        }
    }
    LogInfo("Submit queue cleared");
}

void ConnectionChecker::OnlineCheck() {
    if (!context_.HasStore(ProfileContext::kOfflineStore) ||
        !context_.HasStore(ProfileContext::kSpoolerSideWrapper)) {
        return;
    }
    const std::shared_ptr<MsgStoreSync> sync = context_.Synchroniser();
    const std::int64_t stamp = sync->StartStamp();
    MsgStoreSyncStatus status;
    const bool flush = context_.SubmitQueueFlag();
    // Each start stamp is handled once, unless the submit queue asks for a flush. The stamp is
    // remembered only after a valid status was read, so a failed read is tried again at the next
    // check.
    if (stamp >= 0 && (flush || stamp != lastSyncStamp_) && sync->GetSyncStatus(&status) && status.valid) {
        lastSyncStamp_ = stamp;
        // Makes the closing ThrottledDebug log after each handled status.
        checkLogCountdown_ = 0;
        bool skipSelection = false;
        if (flush) {
            FlushEntryIdPairs(&skipSelection);
        }
        if (!skipSelection) {
            const std::vector<BYTE> selected = context_.CurrentSelectedFolder();
            if (!selected.empty()) {
                LogDebug("Signal selected folder [FLEID=%08X]",
                         HashEntryId(static_cast<ULONG>(selected.size()), selected.data()));
                sync->OfflineObjChanged(OfflineChange::kSelected, static_cast<ULONG>(selected.size()),
                                        selected.data());
            }
        }
        std::string title;
        std::string text;
        // Only the first queue that is not empty is reported, in the order hierarchy, properties,
        // content.
        if (status.hierarchyQueue != 0) {
            syncCompletedReported_ = false;
            // With 7 PST folders n is 10; a folder total of 4 then gives the numbers 6 and 10. The
            // comparison also keeps the unsigned subtraction from wrapping.
            const std::uint32_t n = context_.PstFolderCount() + 3;
            text = status.folderTotal < n ? LanguageText(15227, n - status.folderTotal, n)
                                          : LanguageText(15227, status.hierarchyQueue, status.folderTotal);
            LogDebug("Sync in progress; hierarchyQueueSize=%d (%s)", status.hierarchyQueue, text.c_str());
        } else if (status.propertiesQueue != 0) {
            syncCompletedReported_ = false;
            text = LanguageText(10006, status.propertiesQueue, status.folderTotal);
            LogDebug("Sync in progress; propertiesQueueSize=%d (%s)", status.propertiesQueue, text.c_str());
        } else if (status.contentQueue != 0) {
            syncCompletedReported_ = false;
            // Bounded by the array, since both the name lookup and the key below read this many
            // bytes from it.
            const ULONG size = std::min<ULONG>(status.contentFolderSize, sizeof status.contentFolder);
            std::string name = OfflineFolderName(context_, size, status.contentFolder);
            if (name.empty()) {
                name = LanguageText(15226);
            }
            // The raw ID bytes serve as the key for "same folder as last time". The length is
            // passed because the ID may contain zero bytes.
            const std::string folder(reinterpret_cast<const char*>(status.contentFolder), size);
            if (status.totalsKnown) {
                const std::uint32_t sum = status.folderCountA + status.folderCountB;
                std::uint32_t percent = 0;
                // Progress is measured against the largest sum seen for this folder. With a total
                // of 200 and 50 left it is 100 - 25 = 75 percent; if the sum grows to 250, so does
                // the total, and the result is 0, not negative. A total of 0 counts as a first
                // sight, which avoids dividing by zero.
                if (contentProgressTotal_ != 0 && contentProgressFolder_ == folder) {
                    contentProgressTotal_ = std::max(contentProgressTotal_, sum);
                    // Multiplied in 64 bits, because sums above 42,949,672 times 100 no longer fit
                    // in 32.
                    percent = 100 - static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum) * 100 /
                                                               contentProgressTotal_);
                } else {
                    contentProgressFolder_ = folder;
                    contentProgressTotal_ = sum;
                }
                title = LanguageText(15225, name.c_str(), percent);
                text = LanguageText(15224, status.queueCountB, status.queueCountA, status.contentQueue);
            } else {
                // Divides without a test of its own, so callers must make sure that the total is
                // not 0.
                auto percentOf = [](std::uint32_t done, std::uint32_t total) {
                    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(done) * 100 / total);
                };
                if (status.progress1Done != 0 && status.progress1Total != 0) {
                    title = LanguageText(15223, name.c_str(),
                                         percentOf(status.progress1Done, status.progress1Total));
                } else if (status.progress2Done != 0 && status.progress2Total != 0) {
                    title = LanguageText(15222, name.c_str(),
                                         percentOf(status.progress2Done, status.progress2Total));
                } else {
                    title = LanguageText(15221, name.c_str());
                }
                text = LanguageText(15220, status.folderCountB, status.folderCountA);
            }
            LogDebug("Sync in progress; contentQueueSize=%d (%s)", status.contentQueue, text.c_str());
        } else if (!syncCompletedReported_ && context_.FullSyncCount() > 1) {
            // Reached with all three queues empty. The flag keeps the message to one until a queue
            // fills again or a reconnect resets it.
            text = LanguageText(15031);
            syncCompletedReported_ = true;
            LogInfo("Sync completed");
        }
        // `text` is empty when there is nothing to report; a visible synchronisation dialog
        // replaces the balloon. Only the content branch sets a title, so the others appear under
        // the product's name.
        if (!text.empty() && !sync->IsSyncDialogVisible()) {
            ShowTrayBalloon(title.empty() ? BrandingTextUtf8(BrandingText::kProductTitle) : title, text,
                            kBalloonIconInformation, kBalloonSyncInformation, false, kBalloonPhaseNone);
        }
    }
    ThrottledDebug("Connection check successfull");
}

void RegisterConnectionChecker(Rido::EngineFactory driveEngine) {
    // Works on a copy of the table and writes it back whole. The options stored with the starter
    // serve each context started through it, while startIdle is decided per context at that time.
    ProfileServices services = GetProfileServices();
    ConnectionChecker::Options options;
    options.driveEngine = driveEngine;
    services.startConnectionChecker = ConnectionChecker::Starter(options);
    SetProfileServices(std::move(services));
}

}  // namespace sorvan
