#include "mapi/protocol/progress/io_progress.h"

#include <mutex>

#include "lib/base/core/log_hook.h"
#include "mapi/protocol/progress/io_progress_dlg.h"
#include "platform/ui/com_init.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kPublishPollMs = 100;
// The seconds already waited before the dialog appears; they count as done.
constexpr int kSecondsBeforeDialog = 10;

int SendSignal(std::int32_t listenerId, std::int32_t kind) {
    IoProgressDlgSignal signal(kind);
    return NotificationListenerBase::NotifyListener(listenerId, static_cast<ACastable*>(&signal));
}

}  // namespace

void RegisterIoProgressTemplate() {
    static std::once_flag once;
    std::call_once(once, [] {
        ui::RegisterDialogTemplate(static_cast<int>(kIoProgressTemplate),
                                   {{kIoProgressBar, ui::ControlKind::kProgressBar},
                                    {IDOK, ui::ControlKind::kButton},
                                    {IDCANCEL, ui::ControlKind::kButton}});
    });
}

IoProgressDlg::IoProgressDlg(std::int32_t timeoutMs, std::atomic<std::int32_t>* idOut, bool lockClose)
    : CDialog(kIoProgressTemplate), timeoutMs_(timeoutMs), idOut_(idOut), lockClose_(lockClose) {}

IoProgressDlg::~IoProgressDlg() {
    Unregister(this);  // normally done when the window went
}

BOOL IoProgressDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    window_ = m_hWnd;
    progress_.Attach(GetDlgItem(kIoProgressBar));
    progress_.SetRange32(0, timeoutMs_ / 1000 + kSecondsBeforeDialog);
    progress_.SetStep(1);
    progress_.SetPos(kSecondsBeforeDialog);
    if (Register(this) != 0) {
        // Nobody could ever reach a dialog without an id, and the reader would wait for one for
        // ever: give up on the dialog instead.
        LogError("IoProgressDlg: cannot register as a notification listener (error %u)", GetLastError());
        EndDialog(IDCANCEL);
        return TRUE;
    }
    if (idOut_ != nullptr) {
        idOut_->store(Id(), std::memory_order_release);
    }
    if (lockClose_) {
        EnableMenuItem(GetSystemMenu(FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
        ::EnableWindow(GetDlgItem(IDCANCEL), FALSE);
    }
    return TRUE;
}

int IoProgressDlg::Notify(void* payload) {
    const auto* signal = CastTo<IoProgressDlgSignal>(static_cast<ACastable*>(payload));
    if (signal == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    switch (signal->kind) {
        case IoProgressDlgSignal::kStep:
            SendMessageW(window_, kIoProgressStepMessage, 0, 0);
            return 0;
        case IoProgressDlgSignal::kClose:
            PostMessageW(window_, kIoProgressCloseMessage, 0, 0);
            return 0;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
    }
}

LRESULT IoProgressDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kIoProgressStepMessage:
            progress_.StepIt();
            return 0;
        case kIoProgressCloseMessage:
            EndDialog(IDCANCEL);
            return 0;
        default:
            return CDialog::WindowProc(message, wParam, lParam);
    }
}

void IoProgressDlg::OnDestroy() {
    // The window already refuses messages from other threads here, so a Notify blocked sending to
    // it has returned, and unregistering (which waits for a running Notify) cannot wait for ever.
    Unregister(this);
    progress_.Detach();
    CDialog::OnDestroy();
}

IOProgressThread::IOProgressThread(std::int32_t timeoutMs, bool lockClose,
                                   std::shared_ptr<std::atomic<std::int32_t>> listenerId,
                                   std::atomic<std::int32_t>* state)
    : timeoutMs_(timeoutMs), lockClose_(lockClose), listenerId_(std::move(listenerId)), state_(state) {}

unsigned IOProgressThread::Run() {
    SetName("IOProgress");
    if (CoInitialize(nullptr) < 0) {
        state_->store(kIoProgressEnded, std::memory_order_release);
        return static_cast<unsigned>(-1);
    }
    RegisterIoProgressTemplate();
    INT_PTR result = -1;
    {
        IoProgressDlg dialog(timeoutMs_, listenerId_.get(), lockClose_);
        result = dialog.DoModal();
    }
    CoUninitialize();
    // Last: the caller may free the state as soon as it sees it change.
    state_->store(result == IDOK ? kIoProgressGaveUp : kIoProgressEnded, std::memory_order_release);
    return static_cast<unsigned>(result);
}

std::int32_t StartIOProgress(std::int32_t timeoutMs, bool lockClose, std::atomic<std::int32_t>* state) {
    state->store(kIoProgressRunning, std::memory_order_release);
    // Shared with the thread, so that neither side's memory can go while the other still uses it.
    auto listenerId = std::make_shared<std::atomic<std::int32_t>>(-1);
    auto* thread = new IOProgressThread(timeoutMs, lockClose, listenerId, state);
    if (thread->Start(true) != 0) {
        delete thread;
        state->store(kIoProgressEnded, std::memory_order_release);
        return -1;
    }
    // The thread deletes itself when it ends: it is not touched again.
    for (;;) {
        const std::int32_t dialogState = state->load(std::memory_order_acquire);
        const std::int32_t id = listenerId->load(std::memory_order_acquire);
        if (id != -1) {
            return id;
        }
        if (dialogState != kIoProgressRunning) {
            return -1;
        }
        Thread::Sleep(kPublishPollMs);
    }
}

int StepIOProgress(std::int32_t listenerId) {
    return SendSignal(listenerId, IoProgressDlgSignal::kStep);
}

int CloseIOProgress(std::int32_t listenerId) {
    return SendSignal(listenerId, IoProgressDlgSignal::kClose);
}

}  // namespace sorvan
