// The balloon channels of the tray icon: a BalloonMessageJob on a cron shows at most one
// balloon a minute and drops a message equal to the one it showed last; a BalloonMessageSignal
// carries one message to it (on the sender's stack, its texts borrowed for the Signal call).
//
// The first message after a quiet minute is shown at once; during the next 60 seconds later
// ones only replace the pending one, which is shown when the minute ends (unless it equals the
// one shown); a run that finds nothing new parks the channel until the next signal.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/jobs/cron.h"

namespace sorvan {

class CSysTrayIcon;

class BalloonMessageSignal : public virtual ACastable {
public:
    BalloonMessageSignal(const std::u16string* title, const std::u16string* text, DWORD infoFlags)
        : title(title), text(text), infoFlags(infoFlags) {}

    static ClassIdentifier ClassId() { return ClassIdOf<BalloonMessageSignal>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<BalloonMessageSignal, ACastable>(this, id); }

    const std::u16string* title;
    const std::u16string* text;
    DWORD infoFlags;
};

class BalloonMessageJob : public SignalableCronJob {
public:
    // The seconds a channel waits after each balloon.
    static constexpr int kPacingSeconds = 60;
    // The balloon's time on screen, in seconds.
    static constexpr UINT kBalloonTimeout = 10;

    // `icon` (not owned) shows the balloons (icon id 1); `cron` gives the time.
    BalloonMessageJob(CSysTrayIcon* icon, Cron* cron) : icon_(icon), cron_(cron) {}

    static ClassIdentifier ClassId() { return ClassIdOf<BalloonMessageJob>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<BalloonMessageJob, SignalableCronJob, CronJob, Job, ACastable>(this, id);
    }

    // On the sender's thread, while the channel is not running: the message becomes the pending
    // one; a parked channel is made due at once.
    void HandleSignal(ACastable* signal) override;
    // On a worker: shows the pending message unless it is the one shown, then waits a minute;
    // with nothing new, parks.
    void Run() override;

private:
    CSysTrayIcon* icon_;
    Cron* cron_;
    // Written by HandleSignal and Run, which the cron never lets overlap.
    std::u16string shownTitle_;
    std::u16string shownText_;
    DWORD shownInfoFlags_ = 0;
    std::u16string pendingTitle_;
    std::u16string pendingText_;
    DWORD pendingInfoFlags_ = 0;
};

// A balloon's title or text cut for the shell: a text longer than `keepWhole` units becomes its
// first `cutAt` units and "...". A surrogate pair is never split: the cut falls before it.
std::u16string CutBalloonText(const std::u16string& text, std::size_t keepWhole, std::size_t cutAt);

}  // namespace sorvan
