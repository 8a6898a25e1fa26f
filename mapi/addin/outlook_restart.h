// Restarting the host: a restart thread shows a countdown dialog, starts a helper process
// ("rundll32" with this library's RestartOutlook entry) and asks the host's main window to close;
// the helper then ends every host process left and starts the host again from its registered
// path.
//
// The helper waits for the host's processes to end by themselves (up to kHostEndWaitSeconds)
// before it terminates those left: terminating them at once would cut a host in the middle of
// its own shut-down (its stores closing, its files being written).
//
// Processes go through the platform's process table (process_control.h); every wait goes
// through Sleep, so tests shorten them with the platform's Sleep hook.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/win32/types.h"

namespace sorvan {

inline constexpr char kHostImageName[] = "OUTLOOK.EXE";
inline constexpr char kHostWindowClass[] = "rctrl_renwnd32";
inline constexpr char kHostAppPathKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
inline constexpr int kHostEndWaitSeconds = 60;
inline constexpr std::uint32_t kTextRestartFailed = 15022;
inline constexpr std::uint32_t kTextNoHostPath = 15023;
inline constexpr std::uint32_t kTextHelperFailed = 15024;
inline constexpr std::uint32_t kTextCountdown = 15228;

// Terminates every process whose image base name is `name` (exact, case-sensitive); processes
// that cannot be opened are skipped; a failed termination ends the scan. The number terminated.
int TerminateProcessesByName(const char* name);
// How many processes named `name` run (those that can be opened).
int CountProcessesByName(const char* name);

// The helper's work: the host's path from the registry, the host's processes ended (waiting for
// them first), Sleep(3000), the host started. 0 when it started again; 1 after a message box.
int RestartHostProcesses();

// The countdown dialog (template 184): its text (control 1219) counts 9 to 1 once a second, then
// the dialog ends; OK, Cancel or closing end it sooner. Whichever way it ends, the restart goes on.
class CRestartDialog : public CDialog {
public:
    static constexpr UINT IDD = 184;
    static constexpr int kCountdownText = 1219;

    CRestartDialog() : CDialog(IDD) {}
    ~CRestartDialog() override;
    // Starts the countdown thread and runs the dialog until it ends; joins the countdown thread.
    void RunCountdown();
    BOOL OnInitDialog() override;

protected:
    void OnOK() override;
    void OnCancel() override;

private:
    void Countdown();
    void Close();

    std::thread countdown_;
    std::atomic<bool> closing_{false};
    std::mutex closingLock_;
    std::condition_variable closingWake_;
    // The dialog's window once it was initialised, for the countdown thread.
    std::atomic<HWND> window_{nullptr};
};

// The restart thread's work: the countdown, then the helper started with `modulePath` (the
// library's path) and the host's main window asked to close; 15024 when the helper does not start.
// `command` receives the helper's parameters.
void RestartHostThread(const std::string& modulePath, std::string* command = nullptr);

// Registers template 184 (once).
void RegisterRestartTemplate();

}  // namespace sorvan
