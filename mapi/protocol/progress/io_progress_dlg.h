// What stands behind io_progress.h: the dialog, the signal the waiting read sends it through the
// listener registry, and the thread the dialog runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/base/core/castable.h"
#include "lib/base/thread/listener_registry.h"
#include "lib/base/thread/thread.h"
#include "platform/ui/dialog.h"

namespace sorvan {

// The dialog template (in the language resources) and its progress bar.
inline constexpr UINT kIoProgressTemplate = 265;
inline constexpr int kIoProgressBar = 1245;
// The private messages of the dialog: advance one step (sent), end with IDCANCEL (posted).
inline constexpr UINT kIoProgressStepMessage = WM_APP + 1;
inline constexpr UINT kIoProgressCloseMessage = WM_APP + 2;

// Registers template 265 (its progress bar, OK and Cancel) once.
void RegisterIoProgressTemplate();

// The payload of a notification to the dialog.
class IoProgressDlgSignal : public virtual ACastable {
public:
    static constexpr std::int32_t kStep = 0;
    static constexpr std::int32_t kClose = 1;

    explicit IoProgressDlgSignal(std::int32_t kind) : kind(kind) {}

    static ClassIdentifier ClassId() { return ClassIdOf<IoProgressDlgSignal>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<IoProgressDlgSignal, ACastable>(this, id); }

    std::int32_t kind;
};

// The modal progress dialog. On initialisation it sets its bar to 0..(timeout / 1000) + 10 at
// position 10 with step 1, registers as a listener and publishes its id through `idOut`, and with
// `lockClose` grays the window menu's Close and disables Cancel. It leaves the registry when its
// window is destroyed; by then the window refuses messages from other threads, so a step signal
// blocked in SendMessageW is released with 0 instead of holding up the unregistering.
class IoProgressDlg : public CDialog, public NotificationListener {
public:
    IoProgressDlg(std::int32_t timeoutMs, std::atomic<std::int32_t>* idOut, bool lockClose);
    ~IoProgressDlg() override;

    BOOL OnInitDialog() override;
    // The payload is an ACastable: an IoProgressDlgSignal steps (a message sent to the dialog) or
    // closes the dialog (a posted message) and answers 0; anything else answers -1.
    int Notify(void* payload) override;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnDestroy() override;

private:
    std::int32_t timeoutMs_;
    std::atomic<std::int32_t>* idOut_;
    bool lockClose_;
    CProgressCtrl progress_;
    // The dialog window as Notify addresses it; set before registering and never changed, so that
    // the registry orders it before every Notify.
    HWND window_ = nullptr;
};

// The thread the dialog runs on ("IOProgress"). Started detached: the thread system deletes it
// when it ends. The dialog state it reports is the very last thing it touches of the caller's.
class IOProgressThread : public Thread {
public:
    IOProgressThread(std::int32_t timeoutMs, bool lockClose,
                     std::shared_ptr<std::atomic<std::int32_t>> listenerId, std::atomic<std::int32_t>* state);

    static ClassIdentifier ClassId() { return ClassIdOf<IOProgressThread>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<IOProgressThread, Thread, ACastable>(this, id);
    }

    // The dialog's result (-1 when it could not run); the state becomes kIoProgressGaveUp after
    // IDOK, kIoProgressEnded otherwise.
    unsigned Run() override;

private:
    std::int32_t timeoutMs_;
    bool lockClose_;
    std::shared_ptr<std::atomic<std::int32_t>> listenerId_;
    std::atomic<std::int32_t>* state_;
};

}  // namespace sorvan
