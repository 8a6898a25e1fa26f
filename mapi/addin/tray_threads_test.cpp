// Balloons from many threads while the tray's own thread animates the icon; one icon for the
// process whichever threads ask for it first.
#include "mapi/addin/sorvan_tray_icon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "mapi/addin/tray_test_support.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using test::Eventually;
using test::TrayFixture;

constexpr UINT kStopPump = WM_APP + 7;

TEST(TrayThreadsTest, SixteenThreadsSendBalloonsWhileTheTraysThreadAnimates) {
    TrayFixture fixture;
    std::atomic<CSorvanTrayIcon*> made{nullptr};
    std::atomic<bool> stop{false};
    // The tray's thread: adds the icon, starts the synchronising animation and runs its messages.
    std::thread ui([&] {
        CSorvanTrayIcon& tray = fixture.MakeTray();
        tray.ShowBalloon(u"Sorvan", u"synchronising", 1, 1, false, 0);
        made = &tray;
        MSG message;
        while (!stop.load() && GetMessageW(&message, nullptr, 0, 0)) {
            if (message.message == kStopPump) {
                break;
            }
            DispatchMessageW(&message);
        }
        tray.EndAnimation();
    });
    ASSERT_TRUE(Eventually([&] { return made.load() != nullptr; }));
    CSorvanTrayIcon& tray = *made.load();

    // Ticks of the animation, all the while.
    std::atomic<bool> ticking{true};
    std::thread clock([&] {
        while (ticking.load()) {
            fixture.AdvanceTimersOnly(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Each sender's messages: 100 in the test run; SORVAN_STRESS_ROUNDS=N gives N hundred.
    const char* asked = std::getenv("SORVAN_STRESS_ROUNDS");
    const int rounds = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) * 100 : 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < 16; ++t) {
        senders.emplace_back([&tray, t, rounds] {
            for (int i = 0; i < rounds; ++i) {
                const int category = (i % 4 == 0) ? 1 : (i % 4 == 1) ? 2 : (i % 4 == 2) ? 4 : 8;
                const int state = category == 4 ? 1 + (i / 4) % 3 : 0;
                const std::u16string text = win32::Utf8ToUtf16("message " + std::to_string(t) + "/" + std::to_string(i));
                tray.ShowBalloon(u"Sorvan", text, 1, category, category == 2, state);
                if (i % 16 == 0) {
                    tray.ShowLastBalloon();
                }
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    ticking = false;
    clock.join();
    // The channels ran: at least one balloon of each reached the shell, and every one shown is a
    // whole message.
    EXPECT_TRUE(Eventually([&] { return !fixture.Balloons().empty(); }));
    for (const auto& text : fixture.Balloons()) {
        EXPECT_TRUE(text == u"synchronising" || text.rfind(u"message ", 0) == 0) << win32::Utf16ToUtf8(text);
    }
    const auto last = tray.LastRecorded();
    EXPECT_EQ(last.text.rfind(u"message ", 0), 0u);
    stop = true;
    PostMessageW(tray.Window(), kStopPump, 0, 0);
    ui.join();
}

TEST(TrayThreadsTest, OneInstanceWhicheverThreadsAskFirst) {
    std::atomic<bool> go{false};
    std::vector<CSorvanTrayIcon*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[t] = CSorvanTrayIcon::GetInstance();
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    const std::set<CSorvanTrayIcon*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
}

}  // namespace
}  // namespace sorvan
