// The requests other code sends the sync progress window through the notification registry, and
// the window thread's listener that takes them: a request to show the window (released,
// automatic, countdown) and a question whether it is visible.
//
// The state is shared by the callers (on their own threads, inside the registry's call) and the
// window thread, hence atomic. A caller that asks with released false waits until the window
// releases it, in 100 ms steps, but never longer than the countdown it found plus 60 s: the
// registry holds every other caller of the listener meanwhile (the connection checker's
// visibility question among them), and one may be the application's main thread. A wait cut
// short is logged; the end of the window thread always releases.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/base/core/castable.h"
#include "lib/base/thread/listener_registry.h"
#include "platform/win32/types.h"

namespace sorvan {

class SyncProgressSignal final : public virtual ACastable {
public:
    SyncProgressSignal(bool released, bool automatic, std::int32_t countdown)
        : released(released), automatic(automatic), countdown(countdown) {}
    static ClassIdentifier ClassId() { return ClassIdOf<SyncProgressSignal>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<SyncProgressSignal, ACastable>(this, id); }

    const bool released;
    const bool automatic;
    const std::int32_t countdown;  // negative: leaves the countdown alone
    bool handled = false;
};

class SyncDialogVisibleSignal final : public virtual ACastable {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<SyncDialogVisibleSignal>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<SyncDialogVisibleSignal, ACastable>(this, id);
    }

    bool visible = false;
};

class SyncProgressListener final : public NotificationListener {
public:
    // Seconds a held caller waits beyond the countdown it found.
    static constexpr std::int32_t kHoldSlackSeconds = 60;
    static constexpr DWORD kHoldStepMilliseconds = 100;

    // The first request's values. Not registered yet (Register does it).
    SyncProgressListener(bool released, bool automatic, std::int32_t countdown)
        : released_(released), automatic_(automatic), countdown_(countdown) {}
    // Releases anybody still held, then unregisters (which waits for their callbacks).
    ~SyncProgressListener() override;

    [[nodiscard]] int Register() { return NotificationListenerBase::Register(this); }

    // `payload` is an ACastable: 0 when taken (a SyncProgressSignal or SyncDialogVisibleSignal),
    // -1 otherwise.
    int Notify(void* payload) override;

    // The window thread's side.
    bool Released() const { return released_.load(std::memory_order_acquire); }
    void Release() { released_.store(true, std::memory_order_release); }
    bool Automatic() const { return automatic_.load(std::memory_order_acquire); }
    std::int32_t Countdown() const { return countdown_.load(std::memory_order_acquire); }
    void SetCountdown(std::int32_t seconds) { countdown_.store(seconds, std::memory_order_release); }

private:
    void Hold(std::int32_t countdown);

    std::atomic<bool> released_;
    std::atomic<bool> automatic_;
    std::atomic<std::int32_t> countdown_;
};

// Asks the listener `id` (-1: none) whether the window is visible; false when nobody answers.
bool IsSyncDialogVisible(std::int32_t listenerId);

}  // namespace sorvan
