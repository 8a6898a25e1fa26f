/*
 * Runs the watcher thread's connection cycle. Run builds a fresh connection each time and passes
 * it to RunConnection, which logs on, starts the idle, sends the folder set and enters WaitLoop.
 * There, each wake-up leads to a stop, an update of the folder set, a read or a keep-alive, while
 * pushed data passes through the parser and Publisher to the host. The two manual-reset events are
 * the channel from other threads, and watched_ is the set that later changes are compared with.
 */
#include "mapi/msgstore/folder_watcher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "mapi/protocol/reply/notifications_parser.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/error_names.h"
#include "platform/mapi/notify_functions.h"

namespace sorvan {
namespace {

// Appears only in log texts; the real pause is times_.retryMs, which tests or the environment
// variable may change.
constexpr int kRetrySecondsShown = 5;
constexpr char kEndIdle[] = "D\r\n";
// Rounds of reading what the connection holds before a wait; each round reads until the
// connection has nothing more, so more than one means bytes kept arriving meanwhile.
constexpr int kDrainRounds = 64;

// std::set_difference needs both inputs sorted alike, which the sets provide. From {Inbox, Sent}
// without {Sent, Drafts}, the result is {Inbox}.
WatchedFolderSet Difference(const WatchedFolderSet& from, const WatchedFolderSet& without) {
    WatchedFolderSet result;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                        std::inserter(result, result.end()));
    return result;
}

// The times a process starts with: the default ones, the pause before connecting again taken
// from kWatcherRetryVariable when it holds 10 to 60000 milliseconds.
WatcherTimes InitialTimes() {
    WatcherTimes times;
    if (const char* retry = std::getenv(kWatcherRetryVariable); retry != nullptr && *retry != '\0') {
        char* end = nullptr;
        const unsigned long milliseconds = std::strtoul(retry, &end, 10);
        // The whole text must be a number: "250" is taken, while "250ms" fails at the leftover
        // characters and "5" at the lower bound, both leaving the default pause.
        if (*end == '\0' && milliseconds >= 10 && milliseconds <= 60000) {
            times.retryMs = static_cast<DWORD>(milliseconds);
        }
    }
    return times;
}

// Guards the whole structure, so a reader copies either the old times or the new ones, not a
// mixture.
std::mutex timesMutex;
WatcherTimes configuredTimes = InitialTimes();

}  // namespace

void SetWatcherTimes(const WatcherTimes& times) {
    std::lock_guard lock(timesMutex);
    configuredTimes = times;
}

WatcherTimes CurrentWatcherTimes() {
    std::lock_guard lock(timesMutex);
    return configuredTimes;
}

static_assert(kObjectCountedByFolder == kEventCountedByFolder);

// The parser's side of the store: what it reads goes out on the IPC key.
class MSNotificationsThread::Publisher final : public NotificationStore {
public:
    explicit Publisher(WatcherHost* host) : host_(host) {}
    HRESULT Notify(void*, ULONG count, NOTIFICATION* notifications, ULONG*) override {
        return host_->PublishOnIpcKey(count, notifications);
    }
    MAPIUID ProviderUid() override { return host_->ProviderUid(); }

private:
    WatcherHost* host_;
};

// WSACreateEvent makes manual-reset events: once stop_ is set it stays set, so every later wait
// sees it too. A failed creation is not reported here but by Run.
MSNotificationsThread::MSNotificationsThread(WatcherHost* host, ProfileContext* context,
                                             ConnectionSettings settings, WatcherTimes times)
    : host_(host),
      context_(context),
      settings_(std::move(settings)),
      times_(times),
      stop_(WSACreateEvent()),
      changed_(WSACreateEvent()),
      publisher_(std::make_unique<Publisher>(host)) {}

// The events are closed here, so the thread must have ended before destruction, and nobody may
// still call RequestStop or FolderSetChanged.
MSNotificationsThread::~MSNotificationsThread() {
    for (WSAEVENT event : {stop_, changed_}) {
        if (event != WSA_INVALID_EVENT) {
            (void)WSACloseEvent(event);
        }
    }
}

void MSNotificationsThread::RequestStop() {
    if (stop_ != WSA_INVALID_EVENT) {
        (void)WSASetEvent(stop_);
    }
}

void MSNotificationsThread::FolderSetChanged() {
    if (changed_ != WSA_INVALID_EVENT) {
        (void)WSASetEvent(changed_);
    }
}

// A failed wait counts as not stopped, just like a timeout. With 0 milliseconds this only polls
// the event.
bool MSNotificationsThread::StopWithin(DWORD milliseconds) {
    return WSAWaitForMultipleEvents(1, &stop_, FALSE, milliseconds, FALSE) == WSA_WAIT_EVENT_0;
}

// The return value is the thread's result: the last HRESULT stored by the connection steps, which
// may be a failure from an earlier step even when a stop ended the thread.
unsigned MSNotificationsThread::Run() {
    SetName("folderWatcher");
    LogInfo("Folder notifications watcher started for message storage %p", static_cast<void*>(host_));
    HRESULT last = S_OK;
    if (stop_ == WSA_INVALID_EVENT || changed_ == WSA_INVALID_EVENT) {
        LogError("Folder notifications watcher: no event objects");
        return static_cast<unsigned>(E_OUTOFMEMORY);
    }
    bool connectedBefore = false;
    for (;;) {
        CImapStub stub(context_, settings_);
        const Outcome outcome = RunConnection(stub, connectedBefore, &last);
        (void)stub.Disconnect();
        if (outcome == Outcome::kLeave) {
            break;
        }
        // Only a connection that had got going ends in kAbort. For kRetry, RunConnection has
        // already told the listener, and connectedBefore keeps its value, so failed first attempts
        // do not count as a connection to restore.
        if (outcome == Outcome::kAbort) {
            LogWarning("Retry opening notifications connection in %d seconds", kRetrySecondsShown);
            host_->TellListener(kEventWatcherLost);
            connectedBefore = true;
        }
        // A stop during the pause ends the watcher at once.
        if (StopWithin(times_.retryMs)) {
            break;
        }
        // A new connection starts with no folders on the server's side. Both exits from the loop
        // come before this line, so after a stop Watched() still gives the last set.
        watched_.clear();
    }
    LogInfo("Folder notifications watcher stopped for message storage %p", static_cast<void*>(host_));
    return static_cast<unsigned>(last);
}

MSNotificationsThread::Outcome MSNotificationsThread::RunConnection(CImapStub& stub, bool connectedBefore,
                                                                    HRESULT* last) {
    // Before anything is sent: the server takes a logon of an account without a password as
    // the lost connection it would become.
    HRESULT result = settings_.user.empty() || settings_.password.empty() ? E_INVALIDARG : stub.Relogon();
    // Names the step tried last, so that one log call below serves every failure. Each text must
    // take the same two arguments, the seconds and the error text.
    const char* failure = "Unable to logon to start VYNIDLE; retry in %d seconds: %s";
    std::string idle;
    if (SUCCEEDED(result)) {
        // Unsolicited lines may wait unread while the watcher writes.
        stub.ClearStreamFlag();
        // The reply is not awaited here; a refusal turns up later as a completion line that makes
        // the parser give up.
        idle = std::string(stub.NextTag(1)) + " VYNIDLE\r\n";
        result = stub.SendData(idle.data(), static_cast<std::int32_t>(idle.size()));
        failure = "Unable to start VYNIDLE; retry in %d seconds: %s";
    }
    if (SUCCEEDED(result)) {
        (void)WSAResetEvent(changed_);
        result = host_->GetWatchedFolders(&watched_);
        if (SUCCEEDED(result)) {
            // SetWatchedFolders takes a mutable pointer, so it gets a copy; watched_ must stay
            // complete as the base of the next difference.
            WatchedFolderSet sent = watched_;
            result = stub.SetWatchedFolders(&sent, true);
            if (SUCCEEDED(result) && !watched_.empty()) {
                host_->WatchChanged();
            }
        }
        failure = "Unable to set watched folders; retry in %d seconds: %s";
    }
    *last = result;
    if (FAILED(result)) {
        LogWarning(failure, kRetrySecondsShown, FormatResult(result).Text());
        host_->TellListener(kEventWatcherLost);
        return Outcome::kRetry;
    }
    // Reported only after the folder set was sent: a refresh made earlier could miss a change that
    // falls between the refresh and the start of the watch.
    if (connectedBefore) {
        LogInfo("Notifications connection restored");
        host_->TellListener(kEventWatcherRestored);
        PublishRestored();
    } else {
        LogInfo("Notifications connection established");
    }
    Stream* stream = stub.CurrentStream();
    (void)stream->SetReadTimeout(times_.readSliceMs);
    CNotificationsParser parser(stream, publisher_.get(), nullptr, context_);
    // A flood must not hold one read for as long as it lasts: the stop and the set changes are
    // looked at between reads.
    parser.SetReadSlice(times_.readSliceMs);
    const Outcome outcome = WaitLoop(stub, parser, last);
    if (outcome == Outcome::kAbort) {
        LogWarning("Abort notifications connection");
    }
    return outcome;
}

// An extended notification that carries just the event number; the other fields stay zero.
void MSNotificationsThread::PublishRestored() {
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = kEventConnectionRestored;
    (void)host_->PublishOnIpcKey(1, &notification);
}

// Ends the idle politely. The result is ignored because Run disconnects right afterwards in any
// case.
void MSNotificationsThread::Leave(CImapStub& stub) {
    LogInfo("Close notifications connection");
    (void)stub.SendData(kEndIdle, static_cast<std::int32_t>(std::strlen(kEndIdle)));
}

// True does not promise an empty buffer: it is also returned when an event interrupts the drain or
// the rounds are used up. Only a parser result other than kNotificationsPending gives false.
bool MSNotificationsThread::DrainBuffered(CImapStub& stub, CNotificationsParser& parser) {
    Stream* stream = stub.CurrentStream();
    const WSAEVENT own[2] = {stop_, changed_};
    for (int round = 0; round < kDrainRounds && stream->ReadAvailable() > 0; ++round) {
        // A stop or a changed set waits for no flood: the wait after the drain takes it at once.
        if (WSAWaitForMultipleEvents(2, own, FALSE, 0, FALSE) != WSA_WAIT_TIMEOUT) {
            // A failed wait also ends up here, leaving WaitLoop's own wait to meet and handle the
            // failure.
            return true;
        }
        const int read = parser.ReadNotifications();
        if (read != kNotificationsPending) {
            LogWarning("Error reading notification data: %d", read);
            return false;
        }
    }
    return true;
}

// Returns only kLeave or kAbort; inside the loop kRetry means that the connection is still good.
MSNotificationsThread::Outcome MSNotificationsThread::WaitLoop(CImapStub& stub, CNotificationsParser& parser,
                                                               HRESULT* last) {
    // Closes the event on every way out of the function.
    struct SocketEventHolder {
        WSAEVENT event = WSACreateEvent();
        ~SocketEventHolder() {
            if (event != WSA_INVALID_EVENT) {
                (void)WSACloseEvent(event);
            }
        }
    } socketEvent;
    const SOCKET socket = stub.SocketHandle();
    if (socketEvent.event == WSA_INVALID_EVENT || socket == INVALID_SOCKET ||
        WSAEventSelect(socket, socketEvent.event, FD_READ | FD_CLOSE) != 0) {
        LogWarning("Notification socket events cannot be selected: %d", WSAGetLastError());
        *last = E_FAIL;
        return Outcome::kAbort;
    }
    // The order sets the priority: when several events are set, the wait reports the lowest index.
    // A stop therefore wins over a changed set, and both win over a socket that keeps receiving
    // data.
    const WSAEVENT events[3] = {stop_, changed_, socketEvent.event};
    for (;;) {
        if (!DrainBuffered(stub, parser)) {
            return Outcome::kAbort;
        }
        // The timeout starts anew with each wait, so any wake-up postpones the keep-alive. By
        // default it takes 900000 ms, or 15 minutes, without an event.
        const DWORD woken = idleWait_ ? idleWait_(3, events, times_.keepAliveMs)
                                      : WSAWaitForMultipleEvents(3, events, FALSE, times_.keepAliveMs, FALSE);
        Outcome outcome = Outcome::kRetry;  // go on waiting
        if (woken == WSA_WAIT_EVENT_0) {
            Leave(stub);
            return Outcome::kLeave;
        }
        // Socket events are switched off while the folder lines are written. Selecting them again
        // records FD_READ at once if data is already waiting, so arrivals in between still wake
        // the loop.
        if (woken == WSA_WAIT_EVENT_0 + 1) {
            (void)WSAEventSelect(socket, socketEvent.event, 0);
            outcome = UpdateWatchedSet(stub, last);
            (void)WSAEventSelect(socket, socketEvent.event, FD_READ | FD_CLOSE);
        } else if (woken == WSA_WAIT_EVENT_0 + 2) {
            outcome = SocketEvent(stub, parser, socketEvent.event);
        } else if (woken == WSA_WAIT_TIMEOUT) {
            const HRESULT sent = stub.SendKeepAlive();
            if (FAILED(sent)) {
                LogWarning("Unable to send keep-alive message: %s", FormatResult(sent).Text());
                *last = sent;
                outcome = Outcome::kAbort;
            }
        } else if (woken == WSA_WAIT_FAILED) {
            LogError("WSAWaitForMultipleEvents failed: %lu", static_cast<unsigned long>(GetLastError()));
            // Leaving here would leave the store deaf to the server for good: unless a stop was
            // asked for, the connection is opened again.
            if (StopWithin(0)) {
                Leave(stub);
                return Outcome::kLeave;
            }
            outcome = Outcome::kAbort;
        }
        if (outcome == Outcome::kAbort) {
            return outcome;
        }
    }
}

// Sends only the differences. If watched_ is {Inbox, Sent} and the host now gives {Sent, Drafts},
// Inbox is removed, Drafts is added and Sent is left alone.
MSNotificationsThread::Outcome MSNotificationsThread::UpdateWatchedSet(CImapStub& stub, HRESULT* last) {
    // Reset first: a change made while the set is computed sets the event again.
    (void)WSAResetEvent(changed_);
    WatchedFolderSet now;
    HRESULT result = host_->GetWatchedFolders(&now);
    if (FAILED(result)) {
        LogWarning("Unable to compute watched folders: %s", FormatResult(result).Text());
        *last = result;
        return Outcome::kAbort;
    }
    WatchedFolderSet removed = Difference(watched_, now);
    WatchedFolderSet added = Difference(now, watched_);
    // Decided before the calls below, which receive mutable pointers to both sets.
    const bool changing = !removed.empty() || !added.empty();
    result = stub.SetWatchedFolders(&removed, false);
    if (FAILED(result)) {
        LogWarning("Unable to remove old watched folders: %s", FormatResult(result).Text());
        *last = result;
        return Outcome::kAbort;
    }
    result = stub.SetWatchedFolders(&added, true);
    if (FAILED(result)) {
        LogWarning("Unable to add new watched folders: %s", FormatResult(result).Text());
        *last = result;
        return Outcome::kAbort;
    }
    // The host hears of the change only once both lists were sent, and not at all when the event
    // was set but the set came out the same.
    if (changing) {
        host_->WatchChanged();
    }
    // Replaced only after both sends succeeded. On the failure paths the old value does no harm,
    // since Run clears it and the next connection sends the full set.
    watched_ = std::move(now);
    return Outcome::kRetry;
}

MSNotificationsThread::Outcome MSNotificationsThread::SocketEvent(CImapStub& stub,
                                                                  CNotificationsParser& parser,
                                                                  WSAEVENT socketEvent) {
    WSANETWORKEVENTS found{};
    // Besides reporting what happened, this call resets the event object and clears the recorded
    // events. Without it the manual-reset event would stay set and the wait would return at once,
    // over and over.
    if (WSAEnumNetworkEvents(stub.SocketHandle(), socketEvent, &found) != 0) {
        LogWarning("WSAEnumNetworkEvents failed: %d", WSAGetLastError());
        return Outcome::kAbort;
    }
    if (found.iErrorCode[FD_READ_BIT] != 0 || found.iErrorCode[FD_CLOSE_BIT] != 0) {
        LogWarning("WSAEnumNetworkEvents errors: READ %x CLOSE %x", found.iErrorCode[FD_READ_BIT],
                   found.iErrorCode[FD_CLOSE_BIT]);
        return Outcome::kAbort;
    }
    bool givenUp = false;
    // FD_READ and FD_CLOSE can arrive together. Reading comes first, so lines pushed just before
    // the close are still given to the parser before the connection is abandoned.
    if ((found.lNetworkEvents & FD_READ) != 0) {
        LogDebug("Notifications received");
        const int read = parser.ReadNotifications();
        if (read == kNotificationsPending) {
            LogDebug("Notifications processed");
        } else {
            // A NO or BAD completion, the idle's end or a line the parser cannot read: nothing
            // more will be notified on this connection.
            LogWarning("Error reading notification data: %d", read);
            givenUp = true;
        }
    }
    if ((found.lNetworkEvents & FD_CLOSE) != 0) {
        LogWarning("Notification socket closed");
        givenUp = true;
    }
    return givenUp ? Outcome::kAbort : Outcome::kRetry;
}

}  // namespace sorvan
