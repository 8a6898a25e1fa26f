/*
 * Runs the synchronisation progress window on a thread of its own and keeps one such window
 * current per SyncProgressWindows. Show first offers its request to the listener of the current
 * window and starts a new thread only if nobody handles it. That thread counts down without a
 * window, then runs a modal dialog whose timer polls the source, redraws the controls and decides
 * when to appear or close. The threads share a stop flag and the id of the current listener, -1
 * for none; a window that finds another id there ends itself. The id must be published before its
 * thread starts.
 */
#include "mapi/offline/sync/sync_progress_dialog.h"

#include <pthread.h>

#include "lib/base/core/log_hook.h"
#include "platform/ui/com_init.h"
#include "platform/ui/controls.h"
#include "platform/ui/shell.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Row i of the display uses entry i of both arrays, so their order must agree.
constexpr int kRowTexts[SyncProgressDisplay::kRows] = {
    SyncProgressDialog::kRowText0, SyncProgressDialog::kRowText1, SyncProgressDialog::kRowText2};
constexpr int kRowBars[SyncProgressDisplay::kRows] = {
    SyncProgressDialog::kRowBar0, SyncProgressDialog::kRowBar1, SyncProgressDialog::kRowBar2};

// Called by each dialog's constructor, so the template exists before DoModal needs it; the flag
// keeps later windows from registering it again.
void RegisterTemplate() {
    static std::once_flag once;
    std::call_once(once, [] {
        using ui::ControlKind;
        ui::RegisterDialogTemplate(static_cast<int>(SyncProgressDialog::IDD),
                                   {{SyncProgressDialog::kCommand, ControlKind::kButton},
                                    {SyncProgressDialog::kOverallText, ControlKind::kStatic},
                                    {SyncProgressDialog::kStepText, ControlKind::kStatic},
                                    {SyncProgressDialog::kOverallBar, ControlKind::kProgressBar},
                                    {SyncProgressDialog::kStepBar, ControlKind::kProgressBar},
                                    {SyncProgressDialog::kRowText0, ControlKind::kStatic},
                                    {SyncProgressDialog::kRowBar0, ControlKind::kProgressBar},
                                    {SyncProgressDialog::kRowText1, ControlKind::kStatic},
                                    {SyncProgressDialog::kRowBar1, ControlKind::kProgressBar},
                                    {SyncProgressDialog::kRowText2, ControlKind::kStatic},
                                    {SyncProgressDialog::kRowBar2, ControlKind::kProgressBar},
                                    {SyncProgressDialog::kShowAutomatically, ControlKind::kCheckBox}});
    });
}

bool NothingToDo(const MsgStoreSyncStatus& status) {
    return status.hierarchyQueue == 0 && status.propertiesQueue == 0 && status.contentQueue == 0;
}

}  // namespace

// Both atomics belong to the caller and are read again at each check, so they must outlive the
// dialog.
SyncProgressDialog::SyncProgressDialog(SyncProgressSource& source, SyncProgressListener& listener,
                                       const std::atomic<std::int32_t>& currentId,
                                       const std::atomic<bool>& stop)
    : CDialog(IDD), source_(source), listener_(listener), currentId_(currentId), stop_(stop) {
    RegisterTemplate();
}

// True after an explicit stop, or once another id, or -1, has replaced this window's own as the
// current one.
bool SyncProgressDialog::Stopped() const {
    return stop_.load(std::memory_order_acquire) ||
           currentId_.load(std::memory_order_acquire) != listener_.Id();
}

// Runs before any window exists and returns whether to create one. A window that is not automatic
// skips the loop. Otherwise a pass takes about a second and lowers the countdown by one: 3 goes to
// 2, 1, then 0 if a status has been read and the host is in front. If not, it is held at 1 and
// tried again each second.
bool SyncProgressDialog::WaitBeforeShowing() {
    while (listener_.Automatic() && listener_.Countdown() > 0) {
        // A stopped synchroniser reports nothing: the wait would never end.
        if (Stopped() || !source_.IsRunning()) {
            return false;
        }
        // A new object per pass, because latest_ takes it over; OnInitDialog later shows the last
        // one reported.
        auto status = std::make_unique<MsgStoreSyncStatus>();
        const bool reported = source_.ReadStatus(status.get(), &display_);
        Sleep(1000);
        if (reported) {
            // Empty queues count as idle only once FullSyncCount has passed 1; with 0 or 1 the
            // wait goes on.
            const bool idle = NothingToDo(*status) && source_.FullSyncCount() > 1;
            latest_ = std::move(status);
            if (idle) {
                // Nothing to synchronise: the window is not shown at all.
                return false;
            }
        }
        std::int32_t countdown = listener_.Countdown() - 1;
        if (countdown <= 0) {
            // Appears only with something to show and the host in the foreground.
            countdown = latest_ != nullptr && ui::HostOwnsForeground() ? 0 : 1;
        }
        listener_.SetCountdown(countdown);
    }
    // Checked again because a stop may have arrived during the last sleep, or with no pass of the
    // loop at all.
    return !Stopped();
}

// Prepares the controls hidden, so that nothing blank shows, and fills them before the timer
// starts and the window may appear.
BOOL SyncProgressDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    for (const int bar : {kOverallBar, kStepBar}) {
        ::SendMessageW(GetDlgItem(bar), PBM_SETRANGE32, 0, 100);
        SetBar(bar, 0);
        ::EnableWindow(GetDlgItem(bar), FALSE);
        ShowControl(bar, false);
    }
    CheckDlgButton(m_hWnd, kShowAutomatically, source_.ShowAutomatically() ? BST_CHECKED : BST_UNCHECKED);
    for (int i = 0; i < SyncProgressDisplay::kRows; ++i) {
        SetText(kRowTexts[i], std::string());
        ::SendMessageW(GetDlgItem(kRowBars[i]), PBM_SETRANGE32, 0, 100);
        SetBar(kRowBars[i], 0);
        ::EnableWindow(GetDlgItem(kRowBars[i]), FALSE);
        ShowControl(kRowBars[i], false);
    }
    ::EnableWindow(GetDlgItem(kCommand), FALSE);
    ShowControl(kCommand, false);
    // The length excludes the terminator but the size passed to GetWindowTextW includes it: a
    // caption of 4 characters needs 5, the fifth being the string's own terminator.
    std::u16string caption(static_cast<std::size_t>(GetWindowTextLengthW(m_hWnd)), u'\0');
    if (!caption.empty()) {
        GetWindowTextW(m_hWnd, caption.data(), static_cast<int>(caption.size()) + 1);
    }
    const std::u16string account = win32::Utf8ToUtf16(source_.AccountText());
    const std::u16string title = caption.empty() ? account : caption + u" - " + account;
    SetWindowTextW(m_hWnd, title.c_str());
    // Null when the wait was skipped or read no status; the Refresh below is then the first to
    // fill the window.
    if (latest_ != nullptr) {
        Display(*latest_);
        latest_.reset();
    }
    Sleep(500);
    Refresh();
    SetTimer(m_hWnd, kTimer, kTickMilliseconds, nullptr);
    // With a countdown still running the window exists but stays hidden, and OnTick carries the
    // countdown on.
    if (listener_.Countdown() <= 0) {
        Appear();
    }
    // Stop can post a cancel only once the window handle is stored. A stop raised earlier has
    // posted nothing and is caught here instead of at the first tick.
    if (stop_.load(std::memory_order_acquire)) {
        EndDialog(0);
    }
    return TRUE;
}

// Other messages, among them the cancel command that Stop posts, go on to CDialog.
LRESULT SyncProgressDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kTimer) {
        OnTick();
        return 0;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == kShowAutomatically && HIWORD(wParam) == BN_CLICKED) {
        source_.SetShowAutomatically(IsDlgButtonChecked(m_hWnd, kShowAutomatically) == BST_CHECKED);
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

// Refresh comes before the closing test, which therefore judges the status just read.
void SyncProgressDialog::OnTick() {
    if (Stopped()) {
        EndDialog(0);
        return;
    }
    if (!source_.IsRunning()) {
        EndDialog(0);
    }
    Refresh();
    // Closing: only an automatic window that appeared, on the fourth tick from the one that
    // first showed the completion text.
    if (!display_.Completed() || !listener_.Automatic()) {
        // Rearmed on each tick that does not qualify. Once completion shows, the value goes 2, 1,
        // 0, -1 and the fourth tick closes the window.
        closeCountdown_ = 3;
    } else if (listener_.Countdown() > 0) {
        // Completed while still counting down: the window ends without having appeared.
        EndDialog(0);
    } else if (--closeCountdown_ < 0) {
        EndDialog(0);
    }
    // Appearing.
    std::int32_t countdown = listener_.Countdown();
    // The same countdown as before the window existed, now one step per tick.
    if (countdown > 0) {
        listener_.SetCountdown(--countdown);
        if (countdown == 0 && ui::HostOwnsForeground()) {
            Appear();
            return;
        }
        if (countdown == 0) {
            // Back to 1, not left at 0, because the closing test above takes a countdown of 0 as a
            // window that has appeared.
            listener_.SetCountdown(1);
        }
        ShowWindow(m_hWnd, SW_HIDE);
    }
}

void SyncProgressDialog::Appear() {
    ShowWindow(m_hWnd, SW_SHOW);
    SetForegroundWindow(m_hWnd);
}

// Without a new status the controls keep what they showed last.
void SyncProgressDialog::Refresh() {
    MsgStoreSyncStatus status;
    if (source_.ReadStatus(&status, &display_)) {
        Display(status);
    }
}

// Turns one status into control updates. An empty step text or kNoPercent means no news, so the
// old text or bar position stays, whereas the overall text is written each time.
void SyncProgressDialog::Display(const MsgStoreSyncStatus& status) {
    const auto name = [this](const std::vector<BYTE>& id) { return source_.FolderName(id); };
    const SyncProgressDisplay::View view =
        display_.Show(status, source_.FullSyncCount(), source_.ExpectedFolders(), name);
    // The two main bars stay hidden from OnInitDialog until the first status arrives.
    if (!barsShown_) {
        ShowControl(kOverallBar, true);
        ShowControl(kStepBar, true);
        barsShown_ = true;
    }
    if (!view.step.empty()) {
        SetText(kStepText, view.step);
    }
    if (view.stepPercent != SyncProgressDisplay::kNoPercent) {
        SetBar(kStepBar, view.stepPercent);
    }
    if (view.overallPercent != SyncProgressDisplay::kNoPercent) {
        SetBar(kOverallBar, view.overallPercent);
    }
    SetText(kOverallText, view.overall);
    // Frees a caller that is held in Show until the display says it may go on.
    if (view.release) {
        listener_.Release();
    }
    for (int i = 0; i < SyncProgressDisplay::kRows; ++i) {
        const SyncProgressDisplay::RowView row = display_.Row(i, name);
        SetText(kRowTexts[i], row.text);
        // The position is set before the bar is shown, so it does not appear with an old value; a
        // hidden row's percentage is ignored.
        if (row.shown) {
            SetBar(kRowBars[i], row.percent);
        }
        ShowControl(kRowBars[i], row.shown);
    }
}

void SyncProgressDialog::SetText(int id, const std::string& text) {
    SetDlgItemTextW(m_hWnd, id, win32::Utf8ToUtf16(text).c_str());
}

// Caps at the top of the range set in OnInitDialog: 130 is shown as 100.
void SyncProgressDialog::SetBar(int id, int percent) {
    ::SendMessageW(GetDlgItem(id), PBM_SETPOS, static_cast<WPARAM>(percent > 100 ? 100 : percent), 0);
}

void SyncProgressDialog::ShowControl(int id, bool show) {
    ShowWindow(GetDlgItem(id), show ? SW_SHOW : SW_HIDE);
}

// ---- The thread ----

SyncProgressThread::SyncProgressThread(SyncProgressSource& source, std::atomic<std::int32_t>& currentId,
                                       bool released, bool automatic, std::int32_t countdown)
    : source_(source), currentId_(currentId), listener_(released, automatic, countdown) {
    if (listener_.Register() != 0) {
        LogWarning("SyncProgress: unable to register the window's listener");
    }
}

// Blocks until Run has returned, since Run uses this object's members to its last line. It must
// not be called on the window's own thread, which cannot join itself. The last Release covers an
// object whose thread was not started.
SyncProgressThread::~SyncProgressThread() {
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    listener_.Release();
}

bool SyncProgressThread::Start() {
    if (Id() == -1) {
        return false;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Only asks, without waiting for the window to close, and may be called twice. The flag is set
// before the handle is read, so that a window created in between finds the flag in OnInitDialog.
void SyncProgressThread::Stop() {
    stop_.store(true, std::memory_order_seq_cst);
    if (HWND window = window_.load(std::memory_order_seq_cst); window != nullptr) {
        PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    }
}

void SyncProgressThread::Run() {
    const std::int32_t id = Id();
    // If another window became current before this thread got going, no dialog is made and just
    // the listener is cleaned up.
    if (currentId_.load(std::memory_order_acquire) == id) {
        pthread_setname_np(pthread_self(), "syncProgress");
        if (SUCCEEDED(CoInitialize(nullptr))) {
            {
                // The window is created on this thread; Stop may post to it from then on.
                struct Dialog final : SyncProgressDialog {
                    Dialog(SyncProgressThread& thread)
                        : SyncProgressDialog(thread.source_, thread.listener_, thread.currentId_,
                                             thread.stop_),
                          thread_(thread) {}
                    BOOL OnInitDialog() override {
                        // Stored before the base method, which sleeps and then looks at the stop
                        // flag.
                        thread_.window_.store(m_hWnd, std::memory_order_seq_cst);
                        return SyncProgressDialog::OnInitDialog();
                    }
                    // From here on Stop finds no window to post to.
                    void OnDestroy() override { thread_.window_.store(nullptr, std::memory_order_seq_cst); }
                    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
                        const LRESULT result = SyncProgressDialog::WindowProc(message, wParam, lParam);
                        if (message == WM_TIMER) {
                            // Counted after the base has handled the message, so a higher count
                            // means that tick's work is done.
                            thread_.ticks_.fetch_add(1, std::memory_order_acq_rel);
                        }
                        return result;
                    }
                    SyncProgressThread& thread_;
                };
                Dialog dialog(*this);
                // When the wait says no, no window is created and that is not an error.
                if (dialog.WaitBeforeShowing() && dialog.DoModal() == -1) {
                    LogWarning("SyncProgress: unable to run the window: %u",
                               static_cast<unsigned>(GetLastError()));
                }
            }
            // The inner block has already destroyed the dialog, so COM outlives it.
            CoUninitialize();
        }
        std::int32_t expected = id;
        // Clears the id only if it is still this window's: with own id 7 and a current id of 9,
        // the 9 stays.
        currentId_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
    }
    // Frees any held caller, then no request reaches this window any more.
    listener_.Release();
    (void)listener_.Unregister(&listener_);
    // Set last, after the listener is gone, so whoever reads true knows the cleanup is over.
    finished_.store(true, std::memory_order_release);
}

// ---- The profile's window ----

void SyncProgressWindows::Show(bool released, bool automatic, std::int32_t countdown) {
    SyncProgressSignal request(released, automatic, countdown);
    const std::int32_t id = listenerId_.load(std::memory_order_acquire);
    // Delivery alone is not enough: a request that arrived but was not handled also leads to a new
    // window.
    if (id != -1 && NotificationListenerBase::NotifyListener(id, static_cast<ACastable*>(&request)) == 0 &&
        request.handled) {
        return;
    }
    std::int32_t started = -1;
    {
        // Held while the old thread is joined and the new one started, so Stop and Current wait
        // for the whole exchange.
        std::lock_guard guard(lock_);
        // A thread whose listener no longer answers has ended or is ending.
        thread_.reset();
        auto thread =
            std::make_unique<SyncProgressThread>(source_, listenerId_, released, automatic, countdown);
        if (thread->Id() == -1) {
            return;
        }
        // Must precede Start: Run compares this value with its own id at once and would leave
        // without a window if it were not there yet.
        listenerId_.store(thread->Id(), std::memory_order_release);
        if (!thread->Start()) {
            LogWarning("SyncProgress: unable to start the window's thread");
            std::int32_t expected = thread->Id();
            // Takes back only its own id, leaving one that someone else has stored since.
            listenerId_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
            return;
        }
        // Copied while the lock is held; afterwards thread_ may already belong to another call.
        started = thread->Id();
        thread_ = std::move(thread);
    }
    // The new window takes the request; a caller with released false waits here.
    SyncProgressSignal again(released, automatic, countdown);
    (void)NotificationListenerBase::NotifyListener(started, static_cast<ACastable*>(&again));
}

// Takes the thread out under the lock but joins it outside, so other callers are not blocked while
// the window closes. The id of -1 already counts as stopped for the dialog, even before the
// destructor sets the flag.
void SyncProgressWindows::Stop() {
    std::unique_ptr<SyncProgressThread> thread;
    {
        std::lock_guard guard(lock_);
        thread = std::move(thread_);
    }
    listenerId_.store(-1, std::memory_order_release);
    thread.reset();
}

// The lock covers only the reading of the pointer. It stays valid until the next Show replaces the
// thread or Stop destroys it, so callers must not keep it beyond that.
SyncProgressThread* SyncProgressWindows::Current() {
    std::lock_guard guard(lock_);
    return thread_.get();
}

}  // namespace sorvan
