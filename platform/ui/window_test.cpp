/*
 * Tests windows within one thread and across threads: sends, posts, destruction, states, the
 * system menu, texts, icons, properties and message hooks. Headless windows get small procedures,
 * often lambdas that record what reaches them, and a second thread either owns the window or sends
 * to it. Steps between threads are ordered by atomics polled through Eventually, which gives up at
 * a limit instead of waiting for ever. Where destroying a window has to succeed, the thread that
 * created it makes the call, since any other is refused.
 */
#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace {

using namespace std::chrono_literals;

// Both ids lie above WM_APP, in the range left to applications, so they do not collide with system
// messages.
constexpr UINT kPing = WM_APP + 1;
constexpr UINT kStop = WM_APP + 2;

// Polls `condition` about every millisecond and returns true as soon as it holds; false means that
// `limit` ran out. The condition is tested before the clock, so it is tried at least once even
// with a limit of zero. The steady clock keeps changes of the system time out of the deadline.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A thread that owns one window and pumps its messages once told to, until kStop. The window's
// procedure records which thread ran it and answers kPing with wParam + 1.
class OwnerThread {
public:
    // Returns when the window exists, so that callers can use Window() at once; if none appears
    // within the limit, a test failure is recorded. With `pumpAtOnce` false the owner takes no
    // messages until StartPumping.
    explicit OwnerThread(bool pumpAtOnce = true, ui::WindowProcedure onDestroy = {})
        : pump_(pumpAtOnce), onDestroy_(std::move(onDestroy)) {
        // Started here rather than in the initializer list: Body uses the other members from the
        // new thread, so they must all be initialized first.
        thread_ = std::thread([this] { Body(); });
        EXPECT_TRUE(Eventually([this] { return window_.load() != nullptr; }));
    }
    // Pumping has to be on before the join, since an owner still idling would never take kStop and
    // the join would not return. The window itself is destroyed by Body, on the thread that owns
    // it.
    ~OwnerThread() {
        StartPumping();
        PostMessageW(window_, kStop, 0, 0);
        thread_.join();
    }

    HWND Window() const { return window_; }
    DWORD ThreadId() const { return threadId_; }
    void StartPumping() { pump_ = true; }
    bool Ended() const { return ended_; }

    // Written by the procedure on the owner's thread and read by the test's thread, hence atomic.
    std::atomic<int> pings{0};
    std::atomic<DWORD> procedureThread{0};
    std::atomic<int> destroyedHeard{0};

private:
    void Body() {
        // Stored before window_ is, so whoever sees the window through the constructor's wait can
        // also rely on ThreadId().
        threadId_ = GetCurrentThreadId();
        HWND window = ui::CreateHeadlessWindow(nullptr, 0, [this](HWND w, UINT m, WPARAM wp, LPARAM lp) {
            procedureThread = GetCurrentThreadId();
            if (m == kPing) {
                ++pings;
                return static_cast<LRESULT>(wp + 1);
            }
            if (m == WM_DESTROY) {
                ++destroyedHeard;
                if (onDestroy_) {
                    onDestroy_(w, m, wp, lp);
                }
            }
            return LRESULT{0};
        });
        window_ = window;
        // While this loop sleeps the thread takes no messages, so a send from another thread stays
        // pending.
        while (!pump_) {
            std::this_thread::sleep_for(1ms);
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0)) {
            // kStop ends the loop before it is dispatched, so the procedure does not see it.
            if (message.message == kStop) {
                break;
            }
            DispatchMessageW(&message);
        }
        DestroyWindow(window);
        ended_ = true;
    }

    std::atomic<bool> pump_;
    ui::WindowProcedure onDestroy_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// With 4 and 2 the procedure returns 4 * 10 + 2 = 42, which shows that both parameters arrive in
// their own places. No message loop runs here, so the one call must have been made inside
// SendMessageW.
TEST(WindowTest, SendOnTheOwningThreadCallsTheProcedureDirectly) {
    int calls = 0;
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, [&](HWND, UINT m, WPARAM wp, LPARAM lp) {
        ++calls;
        return m == kPing ? static_cast<LRESULT>(wp * 10 + lp) : 0;
    });
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(ui::IsOwnWindow(window));
    EXPECT_EQ(SendMessageW(window, kPing, 4, 2), 42);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
}

// The owner holds back its pump, so the send has to block. After StartPumping it returns 41 + 1 =
// 42, and procedureThread shows that the answer was worked out on the owner's thread, not on the
// sender's.
TEST(WindowTest, SendFromAnotherThreadWaitsUntilTheOwnerHasProcessedIt) {
    OwnerThread owner(/*pumpAtOnce=*/false);
    std::atomic<bool> returned{false};
    std::atomic<LRESULT> result{0};
    std::thread sender([&] {
        result = SendMessageW(owner.Window(), kPing, 41, 0);
        returned = true;
    });
    // The owner does not take messages yet: the sender must still be waiting.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    EXPECT_EQ(owner.pings, 0);
    owner.StartPumping();
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    sender.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(owner.pings, 1);
    EXPECT_EQ(owner.procedureThread, owner.ThreadId());
}

// Four threads send 200 pings each with values t * 1000 + i, which no two sends share: thread 0
// uses 0 to 199, thread 3 uses 3000 to 3199. An answer handed to the wrong sender therefore cannot
// equal value + 1 and is counted in `wrong`. The total of 800 shows that no ping was lost or run
// twice.
TEST(WindowTest, ManySendersAllGetTheirOwnAnswers) {
    OwnerThread owner;
    std::vector<std::thread> senders;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const WPARAM value = static_cast<WPARAM>(t * 1000 + i);
                if (SendMessageW(owner.Window(), kPing, value, 0) != static_cast<LRESULT>(value + 1)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(owner.pings, 800);
}

// Once the window is gone its handle is refused: a send returns 0, a post and a second
// DestroyWindow return FALSE. The send from another thread covers the path that would otherwise
// wait for an owner to answer.
TEST(WindowTest, MessagesToAWindowThatIsGoneFailAtOnce) {
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    ASSERT_TRUE(DestroyWindow(window));
    // Cleared first, so that the code read below cannot be left over from an earlier call.
    SetLastError(0);
    EXPECT_EQ(SendMessageW(window, kPing, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessageW(window, kPing, 0, 0));
    EXPECT_FALSE(DestroyWindow(window));
    std::thread other([&] { EXPECT_EQ(SendMessageW(window, kPing, 0, 0), 0); });
    other.join();
}

// The window's WM_DESTROY handler waits for a thread that is blocked sending to the window. That
// thread must be released (with 0) before the handler runs, or both wait for ever.
TEST(WindowTest, ASendPendingWhenDestructionStartsReturnsZeroBeforeWmDestroy) {
    std::atomic<bool> senderReturned{false};
    std::atomic<bool> handlerSawSenderReturn{false};
    std::atomic<bool> sending{false};
    // Starts at -1, which is neither the 0 of a released send nor the 7 + 1 = 8 of an answered
    // one.
    std::atomic<LRESULT> result{-1};
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> destroy{false};
    std::thread owner([&] {
        window = ui::CreateHeadlessWindow(nullptr, 0, [&](HWND, UINT m, WPARAM wp, LPARAM) {
            if (m == WM_DESTROY) {
                // Holds up the destruction until the sender has returned. If the send were
                // released only after this handler, the poll would run into its limit and store
                // false.
                handlerSawSenderReturn = Eventually([&] { return senderReturned.load(); });
            }
            return static_cast<LRESULT>(m == kPing ? wp + 1 : 0);
        });
        // The owner polls here without taking messages, so the ping cannot be answered with 8
        // before the destruction starts.
        EXPECT_TRUE(Eventually([&] { return destroy.load(); }));
        EXPECT_TRUE(DestroyWindow(window));
    });
    ASSERT_TRUE(Eventually([&] { return window.load() != nullptr; }));
    std::thread sender([&] {
        sending = true;
        result = SendMessageW(window, kPing, 7, 0);
        senderReturned = true;
    });
    ASSERT_TRUE(Eventually([&] { return sending.load(); }));
    std::this_thread::sleep_for(20ms);  // most likely queued by now; refused at once otherwise
    destroy = true;
    owner.join();
    sender.join();
    EXPECT_TRUE(handlerSawSenderReturn);
    EXPECT_EQ(result, 0);
}

TEST(WindowTest, PostedMessagesArriveInOrderThroughTheOwnersLoop) {
    std::vector<WPARAM> seen;
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, [&](HWND, UINT m, WPARAM wp, LPARAM) {
        if (m == kPing) {
            seen.push_back(wp);
        }
        return LRESULT{0};
    });
    std::thread poster([&] {
        for (WPARAM i = 0; i < 5; ++i) {
            EXPECT_TRUE(PostMessageW(window, kPing, i, 0));
        }
        EXPECT_TRUE(PostMessageW(window, kStop, 0, 0));
    });
    // Joined before the loop starts, so all five pings and kStop are queued while `seen` must
    // still be empty.
    poster.join();
    EXPECT_TRUE(seen.empty());  // posting never calls the procedure
    MSG message;
    // GetMessageW returns 0 for WM_QUIT, which would end the loop as well. The five pings come out
    // ahead of kStop because posted messages keep their order.
    while (GetMessageW(&message, nullptr, 0, 0) && message.message != kStop) {
        EXPECT_EQ(message.hwnd, window);
        DispatchMessageW(&message);
    }
    EXPECT_EQ(seen, (std::vector<WPARAM>{0, 1, 2, 3, 4}));
    DestroyWindow(window);
}

// The test's thread asks for a window of another thread. The call is refused and the window lives
// on, until the end of OwnerThread destroys it from the right thread.
TEST(WindowTest, OnlyTheOwnerDestroysAWindow) {
    OwnerThread owner;
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(owner.Window()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(owner.Window()));
}

// Both windows share one recorder, so `order` shows the sequence of their WM_DESTROY messages
// although only the parent is destroyed by a call. GetDlgItem finds the child by its id 7, and
// gives null for 8, which no child has.
TEST(WindowTest, DestroyingAParentDestroysItsChildrenParentFirst) {
    std::vector<HWND> order;
    auto record = [&](HWND w, UINT m, WPARAM, LPARAM) {
        if (m == WM_DESTROY) {
            order.push_back(w);
        }
        return LRESULT{0};
    };
    HWND parent = ui::CreateHeadlessWindow(nullptr, 0, record);
    HWND child = ui::CreateHeadlessWindow(parent, 7, record);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_EQ(GetDlgItem(parent, 7), child);
    EXPECT_EQ(GetDlgCtrlID(child), 7);
    EXPECT_EQ(GetDlgItem(parent, 8), nullptr);
    EXPECT_TRUE(DestroyWindow(parent));
    EXPECT_EQ(order, (std::vector<HWND>{parent, child}));
    EXPECT_FALSE(IsWindow(child));
}

TEST(WindowTest, WindowsOfAnEndedThreadAreGoneAndReleaseTheirSenders) {
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> end{false};
    std::atomic<bool> sending{false};
    std::thread owner([&] {
        window = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
        EXPECT_TRUE(Eventually([&] { return end.load(); }));
    });  // ends without destroying its window or taking any message
    ASSERT_TRUE(Eventually([&] { return window.load() != nullptr; }));
    std::atomic<LRESULT> result{-1};
    std::thread sender([&] {
        sending = true;
        result = SendMessageW(window, kPing, 0, 0);
    });
    ASSERT_TRUE(Eventually([&] { return sending.load(); }));
    // Gives the send time to become pending. Should it come only after the owner has ended, it
    // still returns 0, as the window is gone by then.
    std::this_thread::sleep_for(20ms);
    // Lets the owner's thread run out. That alone must release the sender, or the join of the
    // sender would never return.
    end = true;
    owner.join();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(IsWindow(window));
}

// A thread waiting for its own send still answers messages sent to its windows, so two threads
// sending to each other both finish.
TEST(WindowTest, TwoThreadsSendingToEachOtherBothFinish) {
    std::atomic<HWND> windows[2] = {nullptr, nullptr};
    std::atomic<LRESULT> results[2] = {0, 0};
    // Counts two meeting points: 2 when both windows exist, 4 when both message loops are over.
    std::atomic<int> ready{0};
    auto body = [&](int self) {
        windows[self] = ui::CreateHeadlessWindow(nullptr, 0, [](HWND, UINT m, WPARAM wp, LPARAM) {
            return static_cast<LRESULT>(m == kPing ? wp + 1 : 0);
        });
        ++ready;
        EXPECT_TRUE(Eventually([&] { return ready.load() == 2; }));
        // Thread 0 sends 10 to window 1 and gets 11, while thread 1 sends 20 to window 0 and gets
        // 21. Neither pumps at this point, so each must answer the other from inside its own
        // SendMessageW.
        results[self] = SendMessageW(windows[1 - self], kPing, static_cast<WPARAM>(10 * (self + 1)), 0);
        // The other side's message reached this thread before its answer to ours did: it is either
        // processed or waiting, and GetMessageW takes it before the posted kStop.
        PostMessageW(windows[self], kStop, 0, 0);
        MSG message;
        // The body is empty because a message sent from another thread is handled inside
        // GetMessageW and is not handed out by it.
        while (GetMessageW(&message, nullptr, 0, 0) && message.message != kStop) {
        }
        ++ready;
        // Each thread comes here after its own send has returned. At 4 no send is left that
        // destroying a window could cut short with 0.
        EXPECT_TRUE(Eventually([&] { return ready.load() == 4; }));
        DestroyWindow(windows[self]);
    };
    std::thread a(body, 0);
    std::thread b(body, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0], 11);
    EXPECT_EQ(results[1], 21);
}

// EnableWindow returns whether the window was disabled before the call, and ShowWindow whether it
// was visible, so these results speak of the old state. A new window starts enabled and hidden,
// and a destroyed one counts as not enabled.
TEST(WindowTest, EnabledAndVisibleStates) {
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    EXPECT_TRUE(IsWindowEnabled(window));
    EXPECT_FALSE(EnableWindow(window, FALSE));  // was enabled
    EXPECT_FALSE(IsWindowEnabled(window));
    EXPECT_TRUE(EnableWindow(window, TRUE));  // was disabled
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_FALSE(ShowWindow(window, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(ShowWindow(window, SW_HIDE));
    DestroyWindow(window);
    EXPECT_FALSE(IsWindowEnabled(window));
}

// EnableMenuItem returns the item's earlier state, or -1 for an unknown command, where
// GetMenuState gives 0xFFFFFFFF. Asking for the menu again yields the same handle. Passing TRUE
// returns null and puts the items back, and the handle still works after that; it ends with the
// window.
TEST(WindowTest, SystemMenuItemsCanBeGrayedAndReverted) {
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    HMENU menu = GetSystemMenu(window, FALSE);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetSystemMenu(window, FALSE), menu);
    EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), MF_ENABLED);
    EXPECT_EQ(EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
    EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(GetMenuState(menu, 1, MF_BYPOSITION), MF_GRAYED);  // Move, then Close
    EXPECT_EQ(GetMenuState(menu, SC_MOVE, MF_BYCOMMAND), MF_ENABLED);
    EXPECT_EQ(EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(menu, 0x1234, MF_BYCOMMAND | MF_GRAYED), -1);
    EXPECT_EQ(GetMenuState(menu, 0x1234, MF_BYCOMMAND), 0xFFFFFFFFu);
    // MF_BYCOMMAND is 0, so leaving it out still looks the item up by command.
    EnableMenuItem(menu, SC_CLOSE, MF_GRAYED);
    EXPECT_EQ(GetSystemMenu(window, TRUE), nullptr);
    EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), MF_ENABLED);
    DestroyWindow(window);
    EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
}

// Texts and icons kept by the default procedure: cut to the buffer, never past it, gone with the
// window.
TEST(WindowTest, TextsAndIcons) {
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    ASSERT_NE(window, nullptr);
    char16_t buffer[8];
    EXPECT_EQ(GetWindowTextLengthW(window), 0);
    EXPECT_EQ(GetWindowTextW(window, buffer, 8), 0);
    EXPECT_EQ(buffer[0], u'\0');
    struct Case {
        const char16_t* text;
        int bufferMax;
        std::u16string read;
    };
    // A size of 8 holds seven characters and the terminator: "A longer title" is cut to "A longe",
    // while "1234567" just fits. A size of 1 has room for the terminator alone, and a null text
    // reads back as empty.
    const Case cases[] = {
        {u"About", 8, u"About"},
        {u"A longer title", 8, u"A longe"},
        {u"1234567", 8, u"1234567"},
        {u"xy", 1, u""},
        {nullptr, 8, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bufferMax);
        ASSERT_TRUE(SetWindowTextW(window, c.text));
        // Filling with '#' makes a missing terminator show, as the text read back would then carry
        // these characters.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(GetWindowTextW(window, buffer, c.bufferMax), static_cast<int>(c.read.size()));
        EXPECT_EQ(std::u16string(buffer), c.read);
    }
    ASSERT_TRUE(SetWindowTextW(window, u"from here"));
    EXPECT_EQ(GetWindowTextLengthW(window), 9);

    // WM_SETICON returns the icon it replaces, 0 at first. The big and the small icon are kept
    // apart: 0x99 as the small one leaves 0x1234 as the big one. The values are plain numbers that
    // are stored and given back.
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, 0x1234), 0);
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_SMALL, 0x99), 0);
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0x1234);
    EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, 0x5678), 0x1234);
    EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0x99);
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(SetWindowTextW(window, u"gone"));
    EXPECT_EQ(GetWindowTextLengthW(window), 0);
}

// Properties by name (ASCII case aside) or atom, read from another thread, removed once, and gone
// with their window.
TEST(WindowTest, PropertiesAreKeptByNameUntilRemovedOrTheWindowGoes) {
    HWND window = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    ASSERT_NE(window, nullptr);
    // The test only compares these values, so they need not belong to real objects.
    const auto handle = [](std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); };
    EXPECT_EQ(GetPropW(window, u"Used"), nullptr);
    ASSERT_TRUE(SetPropW(window, u"Used", handle(950)));
    ASSERT_TRUE(SetPropW(window, u"Limit", handle(1000)));
    // A name below 0x10000 is an atom and not the address of a string, so it must not be read as
    // text.
    ASSERT_TRUE(SetPropW(window, reinterpret_cast<LPCWSTR>(std::uintptr_t{0xC001}), handle(7)));
    ASSERT_TRUE(SetPropW(window, u"LIMIT", handle(2000)));  // the same name: replaced
    EXPECT_FALSE(SetPropW(window, nullptr, handle(1)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE used = nullptr;
    HANDLE limit = nullptr;
    HANDLE atom = nullptr;
    // "used" has to find the value set as "Used", and "Limit" has to give 2000, because "LIMIT"
    // replaced the 1000.
    std::thread reader([&] {
        used = GetPropW(window, u"used");
        limit = GetPropW(window, u"Limit");
        atom = GetPropW(window, reinterpret_cast<LPCWSTR>(std::uintptr_t{0xC001}));
    });
    reader.join();
    EXPECT_EQ(used, handle(950));
    EXPECT_EQ(limit, handle(2000));
    EXPECT_EQ(atom, handle(7));
    // One more letter makes a different name: a match on the beginning is not enough.
    EXPECT_EQ(GetPropW(window, u"Limit\u00C4"), nullptr);
    EXPECT_EQ(RemovePropW(window, u"Used"), handle(950));
    EXPECT_EQ(RemovePropW(window, u"Used"), nullptr);
    EXPECT_EQ(GetPropW(window, u"Used"), nullptr);
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_EQ(GetPropW(window, u"Limit"), nullptr);
    EXPECT_FALSE(SetPropW(window, u"Limit", handle(1)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// The hooks of the test below: each records its call and the message, the newer one passes on.
std::vector<std::pair<int, UINT>> g_hookCalls;
// NewerHook passes this handle on. It is a global because a hook is a plain function and gets no
// context of its own.
HHOOK g_newerHook = nullptr;
// Records 1 and the id of the message, read from the MSG that the third parameter points to.
LRESULT OlderHook(int code, WPARAM removal, LPARAM message) {
    g_hookCalls.emplace_back(1, reinterpret_cast<MSG*>(message)->message);
    EXPECT_EQ(code, HC_ACTION);
    (void)removal;
    return CallNextHookEx(nullptr, code, removal, message);
}
// Records 2 and `removal`, which tells a peek (PM_NOREMOVE) from a message being taken
// (PM_REMOVE). The older hook runs only because this one calls CallNextHookEx.
LRESULT NewerHook(int code, WPARAM removal, LPARAM message) {
    g_hookCalls.emplace_back(2, static_cast<UINT>(removal));
    return CallNextHookEx(g_newerHook, code, removal, message);
}

TEST(WindowTest, ThreadMessagesReachTheThreadsHooksNewestFirst) {
    // The record is a global, so entries from an earlier run in the same process would upset the
    // exact comparison below.
    g_hookCalls.clear();
    MSG message{};
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) << "makes this thread's queue";
    const DWORD self = GetCurrentThreadId();
    // Two refusals come first: WH_GETMESSAGE with thread id 0, then hook type 2, whose error code
    // is checked too.
    EXPECT_EQ(SetWindowsHookExW(WH_GETMESSAGE, &OlderHook, nullptr, 0), nullptr);
    EXPECT_EQ(SetWindowsHookExW(2, &OlderHook, nullptr, self), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_FILTER);
    HHOOK older = SetWindowsHookExW(WH_GETMESSAGE, &OlderHook, nullptr, self);
    ASSERT_NE(older, nullptr);
    g_newerHook = SetWindowsHookExW(WH_GETMESSAGE, &NewerHook, nullptr, self);
    ASSERT_NE(g_newerHook, nullptr);

    // Posted from another thread, peeked without removal, then taken.
    std::thread poster([self] { EXPECT_TRUE(PostThreadMessageW(self, 0x1AE0, 0, 0)); });
    // PeekMessageW does not wait, so the message must be queued before the peek.
    poster.join();
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.hwnd, nullptr);
    ASSERT_TRUE(GetMessageW(&message, nullptr, 0, 0));
    EXPECT_EQ(message.message, 0x1AE0u);
    // The chain runs twice, newest hook first: the peek adds {2, PM_NOREMOVE} and {1, 0x1AE0}, and
    // GetMessageW adds {2, PM_REMOVE} and {1, 0x1AE0}. A message that was only peeked is thus
    // shown to the hooks again when it is taken.
    const std::vector<std::pair<int, UINT>> expected = {{2, PM_NOREMOVE}, {1, 0x1AE0}, {2, PM_REMOVE}, {1, 0x1AE0}};
    EXPECT_EQ(g_hookCalls, expected);

    EXPECT_TRUE(UnhookWindowsHookEx(g_newerHook));
    // A handle is good for one removal; the second is refused as invalid.
    EXPECT_FALSE(UnhookWindowsHookEx(g_newerHook));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
    EXPECT_TRUE(UnhookWindowsHookEx(older));
    EXPECT_EQ(CallNextHookEx(nullptr, HC_ACTION, 0, 0), 0) << "outside a hook there is nothing next";

    // A thread without a queue, and one that has ended.
    DWORD ended = 0;
    std::thread gone([&ended] {
        MSG none{};
        (void)PeekMessageW(&none, nullptr, 0, 0, PM_REMOVE);
        ended = GetCurrentThreadId();
    });
    gone.join();
    // The thread had a queue, made by its PeekMessageW, so the refusal comes from its having
    // ended.
    EXPECT_FALSE(PostThreadMessageW(ended, 0x1AE0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

}  // namespace
