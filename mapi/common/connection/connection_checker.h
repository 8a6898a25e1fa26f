// The connection checker of a profile context: one thread per context ("connChecker") that once
// a second flushes the log and every few seconds moves the profile's server connection to where
// it should be: it follows Outlook's work-offline switch, drops the server stores after errors
// that last beyond a short grace time and gets them back with a growing interval, reports the
// synchroniser's progress, and every fifth second starts, moves or stops the mailbox drive.
//
// Everything it calls in higher layers (the server stores' watchers and connections, the
// wrapper stores' folder caches, the synchroniser) goes through the context and its
// ProfileServices table; balloons and the add-in's UI action through addin_services.h.
//
// Threading: the steps run on the checker's thread only (tests drive them on their own thread
// instead of starting it). RequestCheck is for every thread. "Now" is the platform clock
// (GetSystemTimeAsFileTime, which tests replace) and the loop's one-second wait a time-out on
// the checker's monitor, whose length the options set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/sync/monitor.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/runtime/drive_engine.h"
#include "mapi/protocol/runtime/mailbox_drive_control.h"
#include "mapi/protocol/runtime/profile_context.h"

namespace sorvan {

class ConnectionChecker final : public Thread, public ConnectionCheckerHandle {
public:
    // The interval a checker started without an offline store begins with; the first check
    // always replaces it.
    static constexpr int kIdleInterval = 0x7FFF0000;
    // The longest wait between two checks, in seconds.
    static constexpr int kMaxInterval = 30;
    // The first reconnection after an error disconnect.
    static constexpr int kErrorRetryInterval = 10;
    // How long a server failure may last before the stores are dropped, in seconds.
    static constexpr std::int64_t kErrorGraceSeconds = 5;
    // A throttled log line is written once in this many checks plus one.
    static constexpr int kLogThrottle = 30;
    // Cycles after an error disconnect before the user is told the connection stays lost.
    static constexpr int kLostBalloonCycles = 30;
    // The synchroniser's worker count while it runs.
    static constexpr int kSyncWorkers = 64;
    // The add-in's UI action requested after each cycle while every side is connected.
    static constexpr int kConnectedUIAction = 2;

    struct Options {
        // The drive engine's factory; null: the program runs no drive.
        Rido::EngineFactory driveEngine = nullptr;
        // The loop's "second", in milliseconds (tests use 0 and step their clock).
        int secondMs = 1000;
        // The step and the limit of the waits for the synchroniser's running jobs to end.
        int jobWaitStepMs = 1000;
        int jobWaitLimitMs = 30000;
        // Whether the checker begins with kIdleInterval (the context has no offline store yet).
        bool startIdle = true;
    };

    ConnectionChecker(ProfileContext& context, Options options);
    // Stops and joins a started thread.
    ~ConnectionChecker() override;
    ConnectionChecker(const ConnectionChecker&) = delete;
    ConnectionChecker& operator=(const ConnectionChecker&) = delete;

    // The ProfileServices::startConnectionChecker of the program: a started checker with
    // `options` (its startIdle replaced by whether the context has an offline store).
    static std::function<std::unique_ptr<ConnectionCheckerHandle>(ProfileContext&)> Starter(Options options);

    // Requests a check and waits up to `ms` for the loop to finish it (0: no wait).
    void RequestCheck(int ms) override;
    unsigned Run() override;

    // ---- The loop's parts; the thread's own, exposed for tests that drive them ----
    // The first check, before any wait (steps 1-3 of the loop).
    void FirstCheck();
    // One second of the loop, ending a cycle with its check when the interval is spent or a
    // check was requested. True when the loop must stop.
    bool RunSecond();
    // Stops a running drive and closes the registry key.
    void Finish();
    int Interval() const { return interval_; }
    // Seconds left of the current cycle.
    int SecondsLeft() const { return secondsLeft_; }
    bool Started() const { return started_; }
    std::string Drive() const { return drive_.Drive(); }

    // One decision step; sets *interval to the next cycle's length.
    void CheckConnectionStatus(int* interval, bool offline);
    // Outlook's work-offline switch of the profile.
    bool IsWorkOffline(bool force);

private:
    void DriveStep();
    bool OpenProductKey();
    void CloseProductKey();
    void EnterErrorState(int* interval);
    void DisconnectFromServer();
    void Reconnect(int* interval);
    void OnlineCheck();
    void ShowConnectionLostBalloon();
    // Logs through the throttle (once in kLogThrottle + 1 calls while the condition lasts).
    void ThrottledDebug(const char* text);
    // Pauses the synchroniser and waits, bounded, until no job runs; a job still running after
    // the limit has its spooler-side server connection interrupted.
    void PauseSynchroniser();
    // Takes the side's server store out, logs it off, interrupts and releases it.
    void DropServerStore(ProfileContext::StoreSlot slot);
    // A side with its wrapper store but without its server store.
    bool IsDisconnected();
    void EndCycle();
    void FlushEntryIdPairs(bool* skipSelection);

    ProfileContext& context_;
    Options options_;
    int interval_ = 1;
    int secondsLeft_ = 0;
    int driveCountdown_ = 1;
    int balloonCountdown_ = -1;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    HKEY productKey_ = nullptr;
    MailboxDriveControl drive_;
    // Channel 0: the loop's one-second wait; channel 1: callers waiting for a requested check.
    Monitor monitor_{2};
    bool checkRequested_ = false;
    bool threadStarted_ = false;

    // Only the checker's thread touches these.
    bool workOfflineSeen_ = false;
    int checkLogCountdown_ = 0;
    std::int64_t lastSyncStamp_ = 0;
    bool syncCompletedReported_ = false;
    std::uint32_t contentProgressTotal_ = 0;
    std::string contentProgressFolder_;
};

// Sets ProfileServices::startConnectionChecker to a checker with the program's options, whose
// drive engines come from `driveEngine` (null: no drive), keeping the table's other entries; the
// provider library's start-up calls it.
void RegisterConnectionChecker(Rido::EngineFactory driveEngine = nullptr);

}  // namespace sorvan
