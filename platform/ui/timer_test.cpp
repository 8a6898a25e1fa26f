// Window timers on the injectable timer clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win32/error.h"

namespace {

using namespace std::chrono_literals;

// The timer clock held by the test for its scope.
class ManualTimerClock {
public:
    // The installed clock reads this object through `this`, so the object must stay put while the
    // clock is in force. Keeping the clock that was there lets the destructor put it back.
    ManualTimerClock() {
        previous_ = ui::SetTimerClock([this] { return now_.load(); });
    }
    ~ManualTimerClock() { ui::SetTimerClock(previous_); }
    void Advance(std::int64_t ms) {
        // The time moves before the wake: a woken thread reads the clock at once and, on the old
        // time, would only go back to waiting.
        now_ += ms;
        ui::TimerClockMoved();
    }

private:
    // Atomic because the thread that waits for messages reads it while the test's thread advances
    // it.
    std::atomic<std::int64_t> now_{1'000'000};
    std::function<std::int64_t()> previous_;
};

// The WM_TIMER ids the calling thread's queue gives now.
std::vector<WPARAM> DrainTimers(HWND window) {
    std::vector<WPARAM> ids;
    MSG message;
    // The loop ends although timers repeat: taking a WM_TIMER moves its due time past the present,
    // and the clock stands still here.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_TIMER && message.hwnd == window) {
            ids.push_back(message.wParam);
        }
    }
    return ids;
}

// Follows one 100 ms timer through exact clock steps, then a peek without removal, a restart and a
// kill, all on one thread.
TEST(TimerTest, FiresOnTheInjectedClockOncePerTakeAndStopsWhenKilled) {
    ManualTimerClock clock;
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, {});
    ASSERT_EQ(SetTimer(window, 4567, 100, nullptr), 4567u);
    struct Step {
        std::int64_t advance;
        std::vector<WPARAM> expected;
    };
    // Counted from the start, the timer fires at 100 and 200. The step of 300 reaches 500 with the
    // due time at 300: one message, next due at 600, so 599 gives nothing and 600 fires.
    const Step steps[] = {
        {0, {}},
        {99, {}},
        {1, {4567}},
        {50, {}},
        {50, {4567}},
        // Late by three intervals: one message, and due one interval after it was taken.
        {300, {4567}},
        {99, {}},
        {1, {4567}},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        clock.Advance(step.advance);
        EXPECT_EQ(DrainTimers(window), step.expected);
    }
    // PM_NOREMOVE leaves a due timer due.
    clock.Advance(100);
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.message, WM_TIMER);
    EXPECT_EQ(DrainTimers(window), std::vector<WPARAM>{4567});

    // Set again: restarted with the new interval.
    ASSERT_EQ(SetTimer(window, 4567, 500, nullptr), 4567u);
    // Under the old interval the timer would fire now; the restart put it 500 ms after the
    // SetTimer call, which the next step of 400 reaches.
    clock.Advance(100);
    EXPECT_TRUE(DrainTimers(window).empty());
    clock.Advance(400);
    EXPECT_EQ(DrainTimers(window), std::vector<WPARAM>{4567});

    EXPECT_TRUE(KillTimer(window, 4567));
    EXPECT_FALSE(KillTimer(window, 4567));
    clock.Advance(1000);
    EXPECT_TRUE(DrainTimers(window).empty());
    EXPECT_TRUE(DestroyWindow(window));
}

TEST(TimerTest, RefusedOffTheWindowsThreadAndEndedWithTheWindow) {
    ManualTimerClock clock;
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, {});
    struct Case {
        const char* what;
        HWND target;
        bool otherThread;
        DWORD error;
    };
    const Case cases[] = {
        {"another thread", window, true, ERROR_ACCESS_DENIED},
        {"no window", reinterpret_cast<HWND>(0x4), false, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts nonzero so that the 0 checked below must come from the call.
        UINT_PTR set = 1;
        DWORD error = 0;
        // The error is read inside the lambda because the last error belongs to the thread that
        // made the call.
        auto attempt = [&] {
            set = SetTimer(c.target, 7, 100, nullptr);
            error = GetLastError();
        };
        if (c.otherThread) {
            std::thread(attempt).join();
        } else {
            attempt();
        }
        EXPECT_EQ(set, 0u);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(ui::TimerCount(window), 0);
    // A refused start leaves room for a start on the window's thread.
    ASSERT_EQ(SetTimer(window, 7, 100, nullptr), 7u);
    // Starts TRUE so that a FALSE afterwards proves the refusal.
    BOOL killed = TRUE;
    std::thread([&] { killed = KillTimer(window, 7); }).join();
    EXPECT_FALSE(killed);
    EXPECT_EQ(ui::TimerCount(window), 1);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(ui::TimerCount(window), 0);
    clock.Advance(1000);
    EXPECT_TRUE(DrainTimers(window).empty());
}

TEST(TimerTest, AWaitingMessageLoopWakesWhenTheClockMoves) {
    ManualTimerClock clock;
    std::atomic<HWND> window{nullptr};
    std::atomic<int> ticks{0};
    std::thread owner([&] {
        HWND own = ui::CreateHeadlessWindow(nullptr, 0, [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_TIMER) {
                ++ticks;
            }
            return DefWindowProcW(w, m, wp, lp);
        });
        SetTimer(own, 1, 100, nullptr);
        // Published after SetTimer, so the first Advance surely comes after the due time was
        // fixed; a timer set later would miss that step.
        window = own;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0)) {
            if (message.message == WM_APP) {
                break;
            }
            DispatchMessageW(&message);
        }
        DestroyWindow(own);
    });
    // One deadline of 10 s covers the waits of the whole test, so a lost wake fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (window.load() == nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    for (int tick = 1; tick <= 3; ++tick) {
        clock.Advance(100);
        // Each tick is awaited before the next step, since two steps without a take between them
        // would give one message.
        while (ticks.load() < tick && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(ticks.load(), tick);
    }
    PostMessageW(window, WM_APP, 0, 0);
    owner.join();
}

}  // namespace
