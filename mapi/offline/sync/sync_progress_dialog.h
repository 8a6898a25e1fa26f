// The synchroniser's progress window and the thread that runs it, one per profile at a time.
//
// Other code never touches the window: it asks through the notification registry, under the
// listener id the profile's SyncProgressWindows keeps (Show, IsVisible). The thread waits
// hidden while the countdown runs (a status read each second; nothing to do at all: no window),
// then runs the dialog modally; the dialog refreshes from the synchroniser's status every
// second, appears only while the host owns the foreground window, and in automatic mode closes
// itself a few seconds after the round completed. Its end releases every held caller.
//
// What the window reads of the profile comes through SyncProgressSource, so that tests can run
// it over scripted status records; the synchroniser gives the real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/offline/sync/sync_progress_display.h"
#include "mapi/offline/sync/sync_progress_listener.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class SyncProgressSource {
public:
    virtual ~SyncProgressSource() = default;
    // Whether the synchroniser runs (a window of a stopped one ends).
    virtual bool IsRunning() = 0;
    // A status record, the display's rows chosen on the way; false when none was reported.
    virtual bool ReadStatus(MsgStoreSyncStatus* status, SyncProgressDisplay* display) = 0;
    virtual std::uint32_t FullSyncCount() = 0;
    virtual std::uint32_t ExpectedFolders() = 0;
    // A folder's display name by its local entry ID; empty when it cannot be read.
    virtual std::string FolderName(const std::vector<BYTE>& entryId) = 0;
    // The profile's choice to show the window automatically, and its change by the check box.
    virtual bool ShowAutomatically() = 0;
    virtual void SetShowAutomatically(bool show) = 0;
    // Joined to the caption.
    virtual std::string AccountText() = 0;
};

class SyncProgressDialog : public CDialog {
public:
    enum : UINT { IDD = 266 };
    enum : int {
        kCommand = 1246,
        kOverallText = 1247,
        kStepText = 1248,
        kOverallBar = 1249,
        kStepBar = 1250,
        kRowText0 = 1252,
        kRowBar0 = 1253,
        kRowText1 = 1254,
        kRowBar1 = 1255,
        kRowText2 = 1256,
        kRowBar2 = 1257,
        kShowAutomatically = 1258,
    };
    static constexpr UINT_PTR kTimer = 1;
    static constexpr UINT kTickMilliseconds = 1000;

    // `currentId` is the profile's progress listener id; `stop` ends the window at once.
    SyncProgressDialog(SyncProgressSource& source, SyncProgressListener& listener,
                       const std::atomic<std::int32_t>& currentId, const std::atomic<bool>& stop);

    // The wait before showing: false when the window is not to be shown at all (nothing to
    // synchronise, or stopped).
    bool WaitBeforeShowing();

    BOOL OnInitDialog() override;
    bool Completed() const { return display_.Completed(); }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool ShowAtStart() const override { return listener_.Countdown() <= 0; }

private:
    bool Stopped() const;
    void OnTick();
    void Refresh();
    void Display(const MsgStoreSyncStatus& status);
    void Appear();
    void SetText(int id, const std::string& text);
    void SetBar(int id, int percent);
    void ShowControl(int id, bool show);

    SyncProgressSource& source_;
    SyncProgressListener& listener_;
    const std::atomic<std::int32_t>& currentId_;
    const std::atomic<bool>& stop_;
    SyncProgressDisplay display_;
    std::unique_ptr<MsgStoreSyncStatus> latest_;
    int closeCountdown_ = 3;
    bool barsShown_ = false;
};

class SyncProgressThread {
public:
    // Registers its listener (Id; -1 when the registry refused it).
    SyncProgressThread(SyncProgressSource& source, std::atomic<std::int32_t>& currentId, bool released,
                       bool automatic, std::int32_t countdown);
    // Stops and joins the thread; held callers go on.
    ~SyncProgressThread();
    SyncProgressThread(const SyncProgressThread&) = delete;
    SyncProgressThread& operator=(const SyncProgressThread&) = delete;

    std::int32_t Id() const { return listener_.Id(); }
    bool Start();
    // Ends the wait or the dialog soon; does not wait.
    void Stop();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    SyncProgressListener& Listener() { return listener_; }
    // The dialog's window while it exists, or null; the timer ticks it handled so far.
    HWND Window() const { return window_.load(std::memory_order_acquire); }
    int Ticks() const { return ticks_.load(std::memory_order_acquire); }

private:
    void Run();

    SyncProgressSource& source_;
    std::atomic<std::int32_t>& currentId_;
    SyncProgressListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> ticks_{0};
    std::atomic<HWND> window_{nullptr};
    std::thread thread_;
};

// The profile's progress window: its listener id and its thread.
class SyncProgressWindows {
public:
    explicit SyncProgressWindows(SyncProgressSource& source) : source_(source) {}
    ~SyncProgressWindows() { Stop(); }
    SyncProgressWindows(const SyncProgressWindows&) = delete;
    SyncProgressWindows& operator=(const SyncProgressWindows&) = delete;

    // Asks the running window, or starts one. With `released` false the caller waits until the
    // window releases it (bounded, SyncProgressListener).
    void Show(bool released, bool automatic, std::int32_t countdown);
    // Whether the window has passed its waiting time; false without one.
    bool IsVisible() const { return IsSyncDialogVisible(listenerId_.load(std::memory_order_acquire)); }
    std::int32_t ListenerId() const { return listenerId_.load(std::memory_order_acquire); }
    // Ends the window and waits for its thread.
    void Stop();
    // The current thread, or null (tests).
    SyncProgressThread* Current();

private:
    SyncProgressSource& source_;
    std::atomic<std::int32_t> listenerId_{-1};
    std::mutex lock_;
    std::unique_ptr<SyncProgressThread> thread_;
};

}  // namespace sorvan
