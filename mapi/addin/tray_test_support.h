// For the add-in's tests: a cron on a clock the test moves, a branding library with the tray's
// icons, a tray icon over both whose window belongs to the test's thread, and the shell calls
// that concern it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/addin/sorvan_tray_icon.h"
#include "platform/ui/shell.h"
#include "platform/win32/resource.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::test {

inline constexpr char kTrayBranding[] =
    "sorvan-resources 1\n"
    "string 106 Sorvan\nstring 107 Connector\nstring 108 Mailbox\nstring 109 About\nstring 142 sorvan\n"
    "icon 0 main\nicon 105 offline\n"
    "icon 120 sync1\nicon 121 sync2\nicon 122 sync3\nicon 123 sync4\n"
    "icon 124 sync5\nicon 125 sync6\nicon 126 sync7\nicon 127 sync8\n"
    "icon 129 connect1\nicon 130 connect2\nicon 131 connect3\nicon 132 connect4\n"
    "icon 133 connect5\nicon 134 connect6\nicon 135 connect7\nicon 136 connect8\n";

// Waits (bounded) for a condition that another thread makes true.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TrayFixture {
public:
    TrayFixture() {
        const std::string path = directory_ / "tarnidRes32";
        win32::test::WriteTextFile(path, kTrayBranding);
        library_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        mainIcon_ = static_cast<HICON>(LoadImageW(library_, MAKEINTRESOURCEW(0), IMAGE_ICON, 0, 0, 0));
        cron_.SetClock([this] { return clockMs_.load(); });
        CronTimings timings;
        timings.busyRecheckMs = 5;
        timings.maxSleepMs = 50;
        cron_.SetTimings(timings);
        cron_.Start(2);
        previousTimerClock_ = ui::SetTimerClock([this] { return timerMs_.load(); });
        ui::test::ClearShellCalls();
    }
    ~TrayFixture() {
        tray_.reset();
        cron_.Stop();
        ui::SetTimerClock(previousTimerClock_);
        DestroyIcon(mainIcon_);
        FreeLibrary(library_);
    }

    // A tray icon whose window is the calling thread's, added and shown as the add-in does.
    CSorvanTrayIcon& MakeTray(DWORD filter = 15, bool add = true) {
        tray_ = std::make_unique<CSorvanTrayIcon>(CSorvanTrayIcon::Environment{&cron_, library_, mainIcon_});
        tray_->SetMessageFilter(filter);
        if (add) {
            tray_->AddIcon(mainIcon_, 1, u"Sorvan Connector");
            tray_->ShowIcon(1);
        }
        return *tray_;
    }
    CSorvanTrayIcon& Tray() { return *tray_; }

    // The cron's clock, in seconds.
    void AdvanceCron(int seconds) {
        clockMs_ += static_cast<std::int64_t>(seconds) * 1000;
        cron_.WakeScheduler();
    }
    // The timers' clock; then the calling thread's messages are handled.
    void AdvanceTimers(std::int64_t ms) {
        timerMs_ += ms;
        ui::TimerClockMoved();
        Pump();
    }
    // The timers' clock only: another thread runs the tray's messages.
    void AdvanceTimersOnly(std::int64_t ms) {
        timerMs_ += ms;
        ui::TimerClockMoved();
    }
    static void Pump() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }

    // The shell calls of the tray's window.
    std::vector<ui::test::ShellCall> Calls() const {
        std::vector<ui::test::ShellCall> mine;
        const HWND window = tray_ != nullptr ? tray_->Window() : nullptr;
        for (auto& call : ui::test::ShellCalls()) {
            if (call.window == window) {
                mine.push_back(call);
            }
        }
        return mine;
    }
    // The balloons the shell was asked to show, their texts.
    std::vector<std::u16string> Balloons() const {
        std::vector<std::u16string> texts;
        for (const auto& call : Calls()) {
            if ((call.flags & NIF_INFO) != 0 && call.result) {
                texts.push_back(call.info);
            }
        }
        return texts;
    }
    std::string ShownIconName() const {
        for (const auto& icon : ui::test::ShellIcons()) {
            if (tray_ != nullptr && icon.window == tray_->Window()) {
                return icon.iconName;
            }
        }
        return "";
    }

    // Returns once no balloon channel of the tray is running, so that a run that showed a balloon
    // has set its next time: each channel is sent a signal it ignores, which waits for it to be
    // idle.
    void WaitForIdleChannels() {
        struct Ignored : public virtual ACastable {
            static ClassIdentifier ClassId() { return ClassIdOf<Ignored>(); }
            void* CastTo(ClassIdentifier id) override { return CastAmong<Ignored, ACastable>(this, id); }
        };
        for (int channel = 0; channel < 3; ++channel) {
            Ignored ignored;
            (void)cron_.Signal(tray_->ChannelId(channel), &ignored, false);
        }
    }

    Cron& TheCron() { return cron_; }
    HMODULE Library() const { return library_; }
    HICON MainIcon() const { return mainIcon_; }

private:
    win32::test::TemporaryDirectory directory_;
    HMODULE library_ = nullptr;
    HICON mainIcon_ = nullptr;
    std::atomic<std::int64_t> clockMs_{1700000000000};
    std::atomic<std::int64_t> timerMs_{5'000'000};
    std::function<std::int64_t()> previousTimerClock_;
    Cron cron_{5};
    std::unique_ptr<CSorvanTrayIcon> tray_;
};

}  // namespace sorvan::test
