// MSNotificationsThread, the folder watcher of one server store: a second connection of its own
// in the server's notification mode ("VYNIDLE"), told which folders to watch ("+"/"-" lines), kept
// alive ("A" after a quiet spell) and opened again after any failure. What the server pushes is
// read by CNotificationsParser and published on the store's IPC key, where every store of the
// mailbox picks it up on its processor thread.
//
// A run: logon, VYNIDLE, the whole watched set as "+" lines, then a wait over three events (stop,
// set changed, the socket). A lost connection, a refused idle, unreadable data or a failed write
// abort the run: the listener gets event 6, the watcher pauses and starts over with the whole
// set; once restored the listener gets event 7 and every store event 5 (refresh the open folders).
// Each set the server is told, the whole one on connecting or a change of it, is reported to the
// host (WatchChanged): a folder's changes while it was not watched were never pushed.
// The stop event ends every wait at once, the pause between runs included.
//
// Mends of the obvious behaviour: a wait that fails is an abort (retry), not the end of the
// watcher, unless the stop event is set; the set-changed event is reset before the set is
// computed, so that a change made while it is computed is not lost; the bytes already buffered
// by the connection (a TLS record, the reader's buffer) are read before each wait, for they wake
// no poll; a flood of pushed lines is read a slice at a time, the stop and set-changed events
// looked at between slices, so a store's shutdown never waits for the server to pause.
//
// Threading: Run is the watcher's thread; RequestStop and FolderSetChanged may be called from any
// thread. The host is not counted: its owner stops and joins the watcher before it goes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "platform/win32/winsock.h"

namespace sorvan {

class CImapStub;
class CNotificationsParser;

// The watcher's waits, shortened by tests.
struct WatcherTimes {
    // Without any event for this long the watcher sends a keep-alive.
    DWORD keepAliveMs = 900000;
    // The pause before a connection is opened again.
    DWORD retryMs = 5000;
    // How long one read of pushed lines waits for the rest of a line, and how long one call of the
    // notification reader reads while lines keep coming.
    std::int32_t readSliceMs = 100;
};

// The times the watchers of stores opened from now on get (OpenRemoteStore); tests shorten them.
// Process-wide. A process starts with the defaults but for the pause before connecting again,
// which kWatcherRetryVariable sets (10 to 60000 ms; another value is ignored): the way a test
// shortens it in a program that hosts the provider library.
inline constexpr char kWatcherRetryVariable[] = "SORVAN_WATCHER_RETRY_MS";
void SetWatcherTimes(const WatcherTimes& times);
WatcherTimes CurrentWatcherTimes();

class MSNotificationsThread final : public StoreWatcher {
public:
    // Not started. `host` and `context` are not owned; the connection uses `settings`.
    MSNotificationsThread(WatcherHost* host, ProfileContext* context, ConnectionSettings settings,
                          WatcherTimes times = {});
    MSNotificationsThread(const MSNotificationsThread&) = delete;
    MSNotificationsThread& operator=(const MSNotificationsThread&) = delete;
    ~MSNotificationsThread() override;

    unsigned Run() override;
    void RequestStop() override;
    void FolderSetChanged() override;

    // The wait of the idle loop (WSAWaitForMultipleEvents's arguments and result); tests replace
    // it to make it fail. Set before Start.
    using IdleWait = std::function<DWORD(DWORD count, const WSAEVENT* events, DWORD milliseconds)>;
    void SetIdleWaitForTesting(IdleWait wait) { idleWait_ = std::move(wait); }

    // The set the last run told the server (for tests; read after the thread ended).
    const WatchedFolderSet& Watched() const { return watched_; }

private:
    enum class Outcome { kLeave, kAbort, kRetry };
    class Publisher;

    // One connection from logon to its end: kLeave (stopped), kRetry (it never got going: wait
    // and start again), kAbort (it failed on the way).
    Outcome RunConnection(CImapStub& stub, bool connectedBefore, HRESULT* last);
    Outcome WaitLoop(CImapStub& stub, CNotificationsParser& parser, HRESULT* last);
    Outcome UpdateWatchedSet(CImapStub& stub, HRESULT* last);
    Outcome SocketEvent(CImapStub& stub, CNotificationsParser& parser, WSAEVENT socketEvent);
    // Reads what the connection holds already; false when the parser gave up.
    bool DrainBuffered(CImapStub& stub, CNotificationsParser& parser);
    // Waits up to `milliseconds` for the stop event; true when it is set.
    bool StopWithin(DWORD milliseconds);
    void Leave(CImapStub& stub);
    void PublishRestored();

    WatcherHost* host_;
    ProfileContext* context_;
    ConnectionSettings settings_;
    WatcherTimes times_;
    WSAEVENT stop_ = WSA_INVALID_EVENT;
    WSAEVENT changed_ = WSA_INVALID_EVENT;
    WatchedFolderSet watched_;
    std::unique_ptr<Publisher> publisher_;
    IdleWait idleWait_;
};

}  // namespace sorvan
