/*
 * Keeps windows, messages, timers, window menus and hooks in memory behind the platform's window
 * functions, with nothing drawn. One registry under one lock maps handles to windows, and a
 * thread's queue holds its posted messages, the messages other threads sent it and its timers. A
 * send runs the procedure at once on the owner's thread; from another thread it queues the message
 * and blocks until the owner takes it in GetMessageW, PeekMessageW or a waiting send of its own.
 * Procedures and hooks run with the lock released, since they may call back into these functions.
 */
#include "platform/ui/window.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/window_data.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"
#include "platform/win32/utf.h"

namespace {

// Declared ahead because a sent message points to its window and to its sender's queue, and a
// window to its owner's queue.
struct Window;
struct ThreadQueue;

// A message sent from another thread, waiting for the owner to process it.
struct SentMessage {
    // Shared, so the window and its procedure outlive a removal from the registry while the
    // message is still being processed.
    std::shared_ptr<Window> window;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // The queue whose `wake` is signalled when the message is done; the sender sleeps on it in
    // SendMessageW.
    std::shared_ptr<ThreadQueue> sender;
    LRESULT result = 0;
    // Set under the registry's lock together with `result`, by the owner or by
    // ReleaseMessagesLocked. The sender's wait ends on this flag, not on the wake alone.
    bool done = false;
};

// One per thread that owns windows or sends messages. `wake` is signalled when a message is
// posted or sent to the thread, and when a message the thread sent has been processed.
// A window timer: due on the timer clock (milliseconds).
struct Timer {
    HWND window = nullptr;
    UINT_PTR id = 0;
    // At least 10, as SetTimer raises smaller values; a timer that is taken is therefore never due
    // again at the same clock reading.
    UINT interval = 0;
    std::int64_t due = 0;
};

// Shared by its thread's QueueHolder, the windows the thread owns and the messages it sent, so it
// can outlive the thread; `ended` then makes others refuse to add to it. The lists and the flag
// change under the registry's lock, and `wake` waits on that same lock.
struct ThreadQueue {
    DWORD threadId = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    // The timers of the thread's windows.
    std::vector<Timer> timers;
    std::condition_variable wake;
    bool ended = false;
};

// `state` holds the MF_GRAYED and MF_DISABLED bits; without either the item is enabled.
struct MenuItem {
    UINT command;
    UINT state;
};

// Guarded by the registry's lock, apart from `procedure`. Relatives are kept as handles, not
// pointers, so a family forms no ownership cycle and a relative already removed is simply not
// found.
struct Window {
    HWND handle = nullptr;
    std::shared_ptr<ThreadQueue> owner;
    HWND parent = nullptr;
    std::vector<HWND> children;
    int controlId = 0;
    // Written before the handle is published and never again: called without the lock.
    ui::WindowProcedure procedure;
    bool enabled = true;
    bool visible = false;
    RECT bounds{0, 0, 0, 0};
    // Destruction has started: other threads' messages are refused.
    bool closing = false;
    // -1 marks a window that is not a dialog; DialogCount counts by this.
    int dialogTemplate = -1;
    // Null until GetSystemMenu is first called for the window, which also fills `menuItems`.
    HMENU systemMenu = nullptr;
    std::vector<MenuItem> menuItems;
    // Names the type behind `data`. GetWindowData gives the data out only for the same kind, so a
    // caller does not cast it to the wrong type.
    int dataKind = -1;
    std::shared_ptr<void> data;
    std::u16string text;
    LPARAM icons[2] = {0, 0};  // ICON_SMALL, ICON_BIG
    std::map<std::u16string, HANDLE> properties;  // by PropertyKey
};

// Copied into a window when its menu is made and again on revert. The order counts for
// MF_BYPOSITION: position 0 is Move, position 1 is Close.
const std::vector<MenuItem> kSystemMenuItems = {{SC_MOVE, MF_ENABLED}, {SC_CLOSE, MF_ENABLED}};

// All windows and menus, under one lock. Never destroyed: threads ending at exit still use it.
struct Registry {
    std::mutex lock;
    // Ordered by handle value, and values only rise, so going through the map visits windows in
    // the order they were created.
    std::map<std::uintptr_t, std::shared_ptr<Window>> windows;
    // From a menu's handle to the window it belongs to.
    std::map<std::uintptr_t, HWND> menus;
    // Windows, menus and hooks draw from this one counter, so a value given to one kind never
    // equals that of another.
    std::uintptr_t nextHandle = 0x10000;
    // The timers' clock (milliseconds); empty: the steady clock.
    std::function<std::int64_t()> timerClock;
    // Every thread queue that has timers, to wake when the clock moves.
    std::vector<std::weak_ptr<ThreadQueue>> timerQueues;
    // The queues by thread, for thread messages.
    std::map<DWORD, std::weak_ptr<ThreadQueue>> threads;
    // WH_GETMESSAGE hooks, oldest first.
    struct Hook {
        std::uintptr_t handle;
        DWORD thread;
        HOOKPROC procedure;
    };
    // Installation order matters: RunGetMessageHooks walks the list backwards to call the newest
    // first.
    std::vector<Hook> hooks;
};

Registry* NewRegistry() {
    return new Registry;
}

}  // namespace

// This copy's windows. Exported by a program built with its symbols exported, so that a library it
// loads (which carries a copy of its own, hidden) keeps its windows where the program's copy finds
// them: as on the platform, a process has one set of windows, and the dialog of a provider is one
// the program's scripted user can answer. Both copies come from the same sources, so they agree on
// what a registry is.
extern "C" __attribute__((visibility("default"))) void* SorvanProcessWindows() {
    static Registry* registry = NewRegistry();
    return registry;
}

namespace {

// The registry this copy of the code works on: the program's when the program exports the function
// above, else its own. The choice is made once per copy, on first use, and kept from then on.
Registry& TheRegistry() {
    static Registry* registry = [] {
        using Windows = void* (*)();
        const auto program = reinterpret_cast<Windows>(::dlsym(RTLD_DEFAULT, "SorvanProcessWindows"));
        if (program == nullptr) {
            // The C library keeps the failed look-up's message (allocated) for this thread until
            // it was handed out and asked for once more: both here, so none is left behind.
            (void)::dlerror();
            (void)::dlerror();
        }
        return static_cast<Registry*>(program != nullptr ? program() : SorvanProcessWindows());
    }();
    return *registry;
}

std::uintptr_t NewHandleValue(Registry& registry) {
    // The first handle is 0x10004, the next 0x10008. Because no value comes back, a stale handle
    // fails its look-up instead of reaching a newer window.
    registry.nextHandle += 4;  // handles are never reused
    return registry.nextHandle;
}

// The caller holds the lock. The shared pointer returned keeps the window alive after the lock is
// released, even if the window is removed meanwhile.
std::shared_ptr<Window> FindLocked(Registry& registry, HWND handle) {
    auto found = registry.windows.find(reinterpret_cast<std::uintptr_t>(handle));
    return found != registry.windows.end() ? found->second : nullptr;
}

// Completes every message sent to one of `windows` that the queue still holds, with 0, and
// drops the messages posted to them.
void ReleaseMessagesLocked(ThreadQueue& queue, const std::vector<std::shared_ptr<Window>>& windows) {
    auto concerns = [&](HWND handle) {
        return std::any_of(windows.begin(), windows.end(),
                           [handle](const std::shared_ptr<Window>& w) { return w->handle == handle; });
    };
    // The senders of these messages are asleep in SendMessageW; without `done` and the wake they
    // would wait for an answer that no one will give.
    for (auto it = queue.sent.begin(); it != queue.sent.end();) {
        if (concerns((*it)->window->handle)) {
            (*it)->result = 0;
            (*it)->done = true;
            (*it)->sender->wake.notify_all();
            it = queue.sent.erase(it);
        } else {
            ++it;
        }
    }
    // Thread messages have a null window, which matches none of `windows`, so they stay queued.
    std::erase_if(queue.posted, [&](const MSG& message) { return concerns(message.hwnd); });
}

// Undoes every link to the window: its timers, its place in the parent's list, its menu and its
// registry entry. The caller holds the lock, must not be iterating over `registry.windows`, and
// passes a pointer of its own, since the registry's is erased here.
void RemoveLocked(Registry& registry, const std::shared_ptr<Window>& window) {
    std::erase_if(window->owner->timers, [&window](const Timer& timer) { return timer.window == window->handle; });
    if (window->parent != nullptr) {
        // The parent may be gone already: when a thread ends, its windows are removed oldest
        // first, so a parent goes before its children.
        if (auto parent = FindLocked(registry, window->parent)) {
            std::erase(parent->children, window->handle);
        }
    }
    if (window->systemMenu != nullptr) {
        registry.menus.erase(reinterpret_cast<std::uintptr_t>(window->systemMenu));
    }
    registry.windows.erase(reinterpret_cast<std::uintptr_t>(window->handle));
}

// The window and its descendants, parents first.
void CollectFamilyLocked(Registry& registry, const std::shared_ptr<Window>& window,
                         std::vector<std::shared_ptr<Window>>* family) {
    // DestroyWindow relies on this order: it walks the list forward for WM_DESTROY and backward
    // for removal.
    family->push_back(window);
    for (HWND child : window->children) {
        if (auto found = FindLocked(registry, child)) {
            CollectFamilyLocked(registry, found, family);
        }
    }
}

// The calling thread's queue. When the thread ends, the windows it still owns go without hearing
// WM_DESTROY (the objects behind their procedures may have gone already), and whoever waits on a
// message sent to them gets 0.
class QueueHolder {
public:
    // Runs at thread end, as the holder is thread-local. A thread that never asked for its queue
    // has nothing to clean up.
    ~QueueHolder() {
        if (!queue_) {
            return;
        }
        Registry& registry = TheRegistry();
        std::lock_guard guard(registry.lock);
        queue_->ended = true;
        // Collected first and removed afterwards, because RemoveLocked erases from the map this
        // loop walks.
        std::vector<std::shared_ptr<Window>> owned;
        for (const auto& [value, window] : registry.windows) {
            if (window->owner == queue_) {
                window->closing = true;
                owned.push_back(window);
            }
        }
        ReleaseMessagesLocked(*queue_, owned);
        for (const auto& window : owned) {
            RemoveLocked(registry, window);
        }
        // The entry is erased only while it still refers to this queue; one that has since been
        // made for another queue under the same id stays.
        const auto thread = registry.threads.find(queue_->threadId);
        if (thread != registry.threads.end() && thread->second.lock() == queue_) {
            registry.threads.erase(thread);
        }
        // Thread ids can be used again, and a hook left behind would then run on an unrelated new
        // thread.
        std::erase_if(registry.hooks, [this](const Registry::Hook& hook) { return hook.thread == queue_->threadId; });
    }

    // Makes the queue on the first call and registers it by thread id. It takes the registry's
    // lock, which is not recursive, so callers must fetch their queue before locking. The
    // reference stays valid as long as the thread's holder does.
    const std::shared_ptr<ThreadQueue>& Get() {
        if (!queue_) {
            queue_ = std::make_shared<ThreadQueue>();
            queue_->threadId = GetCurrentThreadId();
            Registry& registry = TheRegistry();
            std::lock_guard guard(registry.lock);
            // Another copy of this library in the process may have made the thread's queue.
            const auto known = registry.threads.find(queue_->threadId);
            if (known != registry.threads.end()) {
                // The queue just made is dropped in favour of the existing one, so both copies see
                // the same messages and ownership tests by pointer agree. An expired entry is
                // overwritten below.
                if (auto existing = known->second.lock()) {
                    queue_ = std::move(existing);
                    return queue_;
                }
            }
            registry.threads[queue_->threadId] = queue_;
        }
        return queue_;
    }

private:
    std::shared_ptr<ThreadQueue> queue_;
};

thread_local QueueHolder t_queue;

// Returns false so that a BOOL function can set the error and return in one statement.
bool FailInvalidWindow() {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

// Runs `action` on the window under the lock; `missing` (with ERROR_INVALID_WINDOW_HANDLE) when
// there is no such window.
template <class Result, class Action>
Result WithWindow(HWND handle, Result missing, Action action) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> window = FindLocked(registry, handle);
    if (!window) {
        FailInvalidWindow();
        return missing;
    }
    // The action runs with the lock held, so it must not call a window procedure or any function
    // here that locks: the thread would block on itself.
    return action(registry, *window);
}

// Processes one message sent to the calling thread, when there is one; `lock` is held on entry
// and on return.
bool ProcessOneSentLocked(ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
    if (queue.sent.empty()) {
        return false;
    }
    std::shared_ptr<SentMessage> sent = queue.sent.front();
    // Taken off the queue before it runs, so a message loop inside the procedure does not process
    // it twice and ReleaseMessagesLocked does not answer it early.
    queue.sent.pop_front();
    // The procedure may send, post or destroy windows, which all need the lock. The local `sent`
    // keeps the message and its window alive meanwhile. Anything the caller read from the queue
    // before may be out of date afterwards.
    lock.unlock();
    const LRESULT result =
        sent->window->procedure(sent->window->handle, sent->message, sent->wParam, sent->lParam);
    lock.lock();
    sent->result = result;
    sent->done = true;
    sent->sender->wake.notify_all();
    return true;
}

// An injected clock is called with the registry's lock held, so it must not call back into the
// window functions.
std::int64_t TimerNowLocked(Registry& registry) {
    if (registry.timerClock) {
        return registry.timerClock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes a message for the calling thread without waiting: a sent one is processed (true, with
// nothing in *message), else the first posted one, else a WM_TIMER of a due timer (the timer
// then falls due again one interval later). With `remove` false a posted message stays queued.
// `lock` is held on entry and on return.
enum class Taken { kNone, kSent, kMessage };
Taken TakeOneLocked(Registry& registry, ThreadQueue& queue, std::unique_lock<std::mutex>& lock, MSG* message,
                    bool remove) {
    // Sent messages go first because another thread is blocked on each. They are processed even
    // when `remove` is false, as looking at them without answering would leave the sender waiting.
    if (ProcessOneSentLocked(queue, lock)) {
        return Taken::kSent;
    }
    // Timers are looked at only once no posted message is left, so a steady flow of posts holds
    // WM_TIMER back.
    if (!queue.posted.empty()) {
        *message = queue.posted.front();
        if (remove) {
            queue.posted.pop_front();
        }
        return Taken::kMessage;
    }
    if (queue.timers.empty()) {
        return Taken::kNone;
    }
    const std::int64_t now = TimerNowLocked(registry);
    // The first due timer in the order they were set wins, not the one longest overdue. Once taken
    // it is no longer due, so the next take reaches the others.
    for (Timer& timer : queue.timers) {
        if (timer.due <= now) {
            if (remove) {
                // Counted from the take, not from the missed due time: with an interval of 100, a
                // timer due at 300 and taken at 500 is next due at 600, and the intervals it
                // missed give no extra messages.
                timer.due = now + timer.interval;
            }
            *message = MSG{timer.window, WM_TIMER, timer.id, 0, GetTickCount(), POINT{0, 0}};
            return Taken::kMessage;
        }
    }
    return Taken::kNone;
}

// Waits for the thread's next message: until woken, or until its first timer falls due.
void WaitLocked(Registry& registry, ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
    // The caller has just found nothing to take and has held the lock since, so no message can
    // slip in unseen before the wait releases it. A wake proves nothing by itself; GetMessageW
    // looks again after each one.
    if (queue.timers.empty()) {
        queue.wake.wait(lock);
        return;
    }
    std::int64_t first = queue.timers.front().due;
    for (const Timer& timer : queue.timers) {
        first = std::min(first, timer.due);
    }
    // On an injected clock the time waited is real time: ui::TimerClockMoved wakes the thread
    // earlier, and a clock that has not moved far enough only makes it wait again.
    const std::int64_t wait = std::clamp<std::int64_t>(first - TimerNowLocked(registry), 1, 60 * 1000);
    // The wait stays within 1 and 60,000 ms: a timer due in 250 ms waits 250, one that fell due
    // since the last look waits 1, and one ten minutes away wakes the thread each minute to wait
    // again.
    queue.wake.wait_for(lock, std::chrono::milliseconds(wait));
}

// The menu's window, or null (ERROR_INVALID_MENU_HANDLE).
std::shared_ptr<Window> MenuWindowLocked(Registry& registry, HMENU menu) {
    auto found = registry.menus.find(reinterpret_cast<std::uintptr_t>(menu));
    std::shared_ptr<Window> window =
        found != registry.menus.end() ? FindLocked(registry, found->second) : nullptr;
    if (!window) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
    }
    return window;
}

// The pointer leads into the window's own list, so it is good only while the lock is held. By
// position, item 1 of a fresh window menu is Close; otherwise `item` is compared with the
// commands, such as SC_CLOSE.
MenuItem* FindMenuItem(Window& window, UINT item, UINT flags) {
    if ((flags & MF_BYPOSITION) != 0) {
        return item < window.menuItems.size() ? &window.menuItems[item] : nullptr;
    }
    for (MenuItem& entry : window.menuItems) {
        if (entry.command == item) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

// On the owner's thread this is a plain call of the procedure. From another thread the message
// goes into the owner's queue and the caller sleeps until the owner, or the end of the window,
// completes it; an owner that never handles its messages keeps the caller waiting.
LRESULT SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::unique_lock lock(registry.lock);
    std::shared_ptr<Window> window = FindLocked(registry, handle);
    if (!window) {
        FailInvalidWindow();
        return 0;
    }
    if (window->owner == self) {
        // Released because the procedure may call back in. The local `window` keeps the procedure
        // alive even if it destroys its own window.
        lock.unlock();
        return window->procedure(handle, message, wParam, lParam);
    }
    // Nothing would answer a message queued now: the release of waiting senders has already
    // happened, so this one would sleep for ever.
    if (window->closing || window->owner->ended) {
        return 0;
    }
    auto sent = std::make_shared<SentMessage>();
    sent->window = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = self;
    window->owner->sent.push_back(sent);
    window->owner->wake.notify_all();
    // While waiting, messages sent to this thread's own windows are processed, so two threads
    // sending to each other do not block for ever.
    while (!sent->done) {
        if (!ProcessOneSentLocked(*self, lock)) {
            // The same `wake` tells of an answer and of a new message to this thread, so both are
            // checked again after every wake.
            self->wake.wait(lock);
        }
    }
    return sent->result;
}

// Queues the message and returns without waiting for it to be handled. A null handle is refused
// like any unknown one; messages without a window go through PostThreadMessageW.
BOOL PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> window = FindLocked(registry, handle);
    if (!window || window->closing || window->owner->ended) {
        return FailInvalidWindow();
    }
    window->owner->posted.push_back(MSG{handle, message, wParam, lParam, GetTickCount(), POINT{0, 0}});
    window->owner->wake.notify_all();
    return TRUE;
}

namespace {

// The hooks of the message being handed out on this thread, and the next one CallNextHookEx
// calls.
struct HookChain {
    std::vector<HOOKPROC> procedures;
    std::size_t next = 0;
};
// Points to a chain on the stack of RunGetMessageHooks, and is null while no hook runs on this
// thread.
thread_local HookChain* t_hookChain = nullptr;

// Calls the thread's WH_GETMESSAGE hooks, newest first, outside the lock (a hook may post,
// send or unhook); the lock is held again on return.
void RunGetMessageHooks(Registry& registry, std::unique_lock<std::mutex>& lock, DWORD thread, WPARAM removal,
                        MSG* message) {
    // The procedures are copied under the lock, so a hook that unhooks itself or another does not
    // disturb the run in progress.
    HookChain chain;
    for (auto it = registry.hooks.rbegin(); it != registry.hooks.rend(); ++it) {
        if (it->thread == thread) {
            chain.procedures.push_back(it->procedure);
        }
    }
    if (chain.procedures.empty()) {
        return;
    }
    lock.unlock();
    // A hook may fetch messages itself and so start a chain inside this one; the outer chain is
    // put back afterwards.
    HookChain* outer = t_hookChain;
    t_hookChain = &chain;
    // Only the newest hook is called here; the rest run if each passes the call on. With A
    // installed before B, B runs first, its CallNextHookEx runs A, and a CallNextHookEx from A
    // returns 0.
    chain.next = 1;
    (void)chain.procedures[0](HC_ACTION, removal, reinterpret_cast<LPARAM>(message));
    t_hookChain = outer;
    lock.lock();
}

}  // namespace

// The message carries a null window, so DispatchMessageW ignores it and the receiving loop must
// handle it itself. It needs a queue to go to: a thread that has not yet called a function that
// makes one is refused.
BOOL PostThreadMessageW(DWORD thread, UINT message, WPARAM wParam, LPARAM lParam) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    const auto found = registry.threads.find(thread);
    std::shared_ptr<ThreadQueue> queue = found != registry.threads.end() ? found->second.lock() : nullptr;
    if (!queue || queue->ended) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    queue->posted.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount(), POINT{0, 0}});
    queue->wake.notify_all();
    return TRUE;
}

HHOOK SetWindowsHookExW(int kind, HOOKPROC procedure, HMODULE__*, DWORD thread) {
    if (kind != WH_GETMESSAGE || procedure == nullptr || thread == 0) {
        SetLastError(kind != WH_GETMESSAGE ? ERROR_INVALID_HOOK_FILTER : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Done before the lock is taken below, since Get locks the registry itself. For another thread
    // the queue must exist already.
    if (thread == GetCurrentThreadId()) {
        (void)t_queue.Get();  // the calling thread's queue, made on its first user call
    }
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    const auto found = registry.threads.find(thread);
    if (found == registry.threads.end() || found->second.expired()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::uintptr_t handle = NewHandleValue(registry);
    registry.hooks.push_back(Registry::Hook{handle, thread, procedure});
    return reinterpret_cast<HHOOK>(handle);
}

// A chain already running holds its own copy of the procedures, so a hook removed during it may
// still be called once.
BOOL UnhookWindowsHookEx(HHOOK hook) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    const auto before = registry.hooks.size();
    std::erase_if(registry.hooks,
                  [hook](const Registry::Hook& each) { return each.handle == reinterpret_cast<std::uintptr_t>(hook); });
    // An unchanged size means no hook had this handle.
    if (registry.hooks.size() == before) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The hook handle passed in is not used: the position comes from the chain running on this thread.
// Outside a chain, or past its end, the answer is 0.
LRESULT CallNextHookEx(HHOOK, int code, WPARAM wParam, LPARAM lParam) {
    HookChain* chain = t_hookChain;
    if (chain == nullptr || chain->next >= chain->procedures.size()) {
        return 0;
    }
    // `next` moves on before the procedure runs, so a call made from inside it reaches the
    // following hook and not the same one again.
    return chain->procedures[chain->next++](code, wParam, lParam);
}

// Blocks until there is a posted message or a due timer, and meanwhile answers messages from other
// threads. The window and range arguments are not used, so it takes whatever comes next for the
// thread.
BOOL GetMessageW(MSG* message, HWND, UINT, UINT) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::unique_lock lock(registry.lock);
    for (;;) {
        switch (TakeOneLocked(registry, *self, lock, message, true)) {
        // Back to the start of the loop: the lock was released while the procedure ran, so the
        // queue may hold something new.
        case Taken::kSent: continue;
        case Taken::kMessage: RunGetMessageHooks(registry, lock, self->threadId, PM_REMOVE, message); return TRUE;
        case Taken::kNone: break;
        }
        WaitLocked(registry, *self, lock);
    }
}

// Like GetMessageW but without waiting. Sent messages are processed on the way even when it
// returns FALSE, so a thread that only peeks still answers its senders.
BOOL PeekMessageW(MSG* message, HWND, UINT, UINT, UINT removeFlags) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::unique_lock lock(registry.lock);
    for (;;) {
        switch (TakeOneLocked(registry, *self, lock, message, (removeFlags & PM_REMOVE) != 0)) {
        case Taken::kSent: continue;
        case Taken::kMessage:
            RunGetMessageHooks(registry, lock, self->threadId, removeFlags & PM_REMOVE, message);
            return TRUE;
        case Taken::kNone: return FALSE;
        }
    }
}

UINT_PTR SetTimer(HWND handle, UINT_PTR id, UINT interval, void* timerProc) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> window = FindLocked(registry, handle);
    if (!window || window->closing) {
        FailInvalidWindow();
        return 0;
    }
    // The timer list belongs to the window's own thread, which also takes the messages; that
    // thread is running this call, so it need not be woken for the new due time.
    if (window->owner != self) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (timerProc != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);  // timer procedures are not kept here
        return 0;
    }
    // The platform raises intervals below 10 ms to 10 ms.
    const UINT effective = std::max<UINT>(interval, 10);
    // At a clock reading of 1,000,000 an interval of 5 counts as 10, so the timer is due at
    // 1,000,010.
    const std::int64_t due = TimerNowLocked(registry) + effective;
    // Id 0 becomes 1, so the value returned cannot be mistaken for the 0 of a failure. KillTimer
    // needs the id returned here.
    const UINT_PTR timerId = id == 0 ? 1 : id;
    auto found = std::find_if(self->timers.begin(), self->timers.end(), [&](const Timer& timer) {
        return timer.window == handle && timer.id == timerId;
    });
    // The same window and id restart the existing timer, so one pair never has two.
    if (found != self->timers.end()) {
        found->interval = effective;
        found->due = due;
    } else {
        self->timers.push_back(Timer{handle, timerId, effective, due});
    }
    // Queues of ended threads are dropped here, and the test below adds a live one only once, so
    // the list does not grow with every timer set.
    std::erase_if(registry.timerQueues, [](const std::weak_ptr<ThreadQueue>& queue) { return queue.expired(); });
    if (std::none_of(registry.timerQueues.begin(), registry.timerQueues.end(),
                     [&self](const std::weak_ptr<ThreadQueue>& queue) { return queue.lock() == self; })) {
        registry.timerQueues.push_back(self);
    }
    return timerId;
}

BOOL KillTimer(HWND handle, UINT_PTR id) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> window = FindLocked(registry, handle);
    if (!window) {
        return FailInvalidWindow();
    }
    if (window->owner != self) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const auto removed = std::erase_if(
        self->timers, [&](const Timer& timer) { return timer.window == handle && timer.id == id; });
    // A WM_TIMER already taken is not taken back; none is queued here, so none follows.
    if (removed == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* message) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::shared_ptr<Window> window;
    {
        std::lock_guard guard(registry.lock);
        // The window may have been destroyed since the message was taken, or the message may have
        // none; both end in 0 without a call.
        window = FindLocked(registry, message->hwnd);
    }
    if (!window || window->owner != self) {
        return 0;
    }
    return window->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// Answers for windows without a procedure of their own and for messages a procedure passes on. It
// works on the window's data under the lock and never goes through the owner's queue, so it can be
// called from any thread without waiting for the owner.
LRESULT DefWindowProcW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        // Copied before the lock is taken; a null text counts as empty.
        std::u16string value = text != nullptr ? std::u16string(text) : std::u16string();
        return WithWindow(handle, LRESULT{FALSE}, [&value](Registry&, Window& window) {
            window.text = std::move(value);
            return LRESULT{TRUE};
        });
    }
    case WM_GETTEXT:
        return WithWindow(handle, LRESULT{0}, [wParam, lParam](Registry&, Window& window) {
            auto* out = reinterpret_cast<char16_t*>(lParam);
            if (out == nullptr || wParam == 0) {
                return LRESULT{0};
            }
            // `wParam` counts the terminator: with a text of 10 characters and a `wParam` of 5,
            // four are copied, the terminator follows and 4 is returned.
            const std::size_t count = std::min<std::size_t>(window.text.size(), wParam - 1);
            std::copy_n(window.text.data(), count, out);
            out[count] = u'\0';
            return static_cast<LRESULT>(count);
        });
    case WM_GETTEXTLENGTH:
        return WithWindow(handle, LRESULT{0},
                          [](Registry&, Window& window) { return static_cast<LRESULT>(window.text.size()); });
    case WM_SETICON:
    case WM_GETICON:
        return WithWindow(handle, LRESULT{0}, [message, wParam, lParam](Registry&, Window& window) {
            // Any size other than ICON_BIG uses the small slot. Setting and getting both return
            // the icon held before the call.
            LPARAM& icon = window.icons[wParam == ICON_BIG ? 1 : 0];
            const LPARAM previous = icon;
            if (message == WM_SETICON) {
                icon = lParam;
            }
            return static_cast<LRESULT>(previous);
        });
    default:
        return 0;
    }
}

// Goes through the window's procedure on its own thread, so a control can react to the new text;
// from another thread this waits for the owner.
BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int bufferMax) {
    if (buffer == nullptr || bufferMax <= 0) {
        return 0;
    }
    // Emptied first, so the caller has a terminated text even when the send is refused and nothing
    // is written.
    buffer[0] = 0;
    return static_cast<int>(
        SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(bufferMax), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
    return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

namespace {

// A property's name as the list keeps it: an atom as '#' and its number, a text with its ASCII
// letters in lower case.
std::u16string PropertyKey(LPCWSTR name) {
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    // A value below 0x10000 is an atom, not an address, and must not be read as text. Atom 42
    // gives "#42", while the name "MyProp" gives "myprop".
    if (value < 0x10000) {
        std::u16string key = u"#";
        for (const char digit : std::to_string(value)) {
            key.push_back(static_cast<char16_t>(digit));
        }
        return key;
    }
    std::u16string key(win32::WideView(name));
    for (char16_t& c : key) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return key;
}

}  // namespace

BOOL SetPropW(HWND window, LPCWSTR name, HANDLE data) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string key = PropertyKey(name);
    return WithWindow(window, FALSE, [&key, data](Registry&, Window& target) {
        // Replaces the value of an existing name. Only the handle is stored: when the window goes,
        // the entry goes with it, and what the handle stands for is left alone.
        target.properties[std::move(key)] = data;
        return TRUE;
    });
}

HANDLE GetPropW(HWND window, LPCWSTR name) {
    if (name == nullptr) {
        return nullptr;
    }
    const std::u16string key = PropertyKey(name);
    return WithWindow(window, HANDLE{nullptr}, [&key](Registry&, Window& target) -> HANDLE {
        const auto found = target.properties.find(key);
        // A property set to null and a missing one look the same to the caller.
        return found != target.properties.end() ? found->second : nullptr;
    });
}

HANDLE RemovePropW(HWND window, LPCWSTR name) {
    if (name == nullptr) {
        return nullptr;
    }
    const std::u16string key = PropertyKey(name);
    return WithWindow(window, HANDLE{nullptr}, [&key](Registry&, Window& target) -> HANDLE {
        const auto found = target.properties.find(key);
        if (found == target.properties.end()) {
            return nullptr;
        }
        // Handed back so that the caller can release what the handle stands for.
        HANDLE data = found->second;
        target.properties.erase(found);
        return data;
    });
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control != nullptr ? SetWindowTextW(control, text) : FALSE;
}

BOOL SetDialogItemText(HWND dialog, int id, const std::u16string& text) {
    return SetDlgItemTextW(dialog, id, text.c_str());
}

std::u16string DialogItemText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        return {};
    }
    const int length = GetWindowTextLengthW(control);
    // One more for the terminator: a length of 3 gives a buffer of 4. The text may change between
    // the two sends; the count copied sets the final size, and a text that grew is cut to the
    // buffer.
    std::u16string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, u'\0');
    const int copied = GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return text;
}

// Three stages: under the lock the family is marked as closing and its waiting senders are
// released; without the lock each member hears WM_DESTROY; under the lock again all are removed.
BOOL DestroyWindow(HWND handle) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::vector<std::shared_ptr<Window>> family;
    {
        std::lock_guard guard(registry.lock);
        std::shared_ptr<Window> window = FindLocked(registry, handle);
        // A WM_DESTROY handler that destroys its own window or a member of its family again fails
        // here instead of starting over.
        if (!window || window->closing) {
            return FailInvalidWindow();
        }
        if (window->owner != self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // First of all, other threads can no longer reach the family: a thread blocked sending to
        // it is released now, before any WM_DESTROY handler runs and perhaps waits for that thread.
        CollectFamilyLocked(registry, window, &family);
        for (const auto& member : family) {
            member->closing = true;
            member->visible = false;
        }
        // One queue is enough: CreateHeadlessWindow refuses a parent of another thread, so the
        // whole family has this owner.
        ReleaseMessagesLocked(*self, family);
    }
    // Parents hear it first. The windows are still registered, so handlers can read texts,
    // properties and children by handle.
    for (const auto& member : family) {
        member->procedure(member->handle, WM_DESTROY, 0, 0);
    }
    std::lock_guard guard(registry.lock);
    // Children go before their parents, so each one still finds its parent and takes itself off
    // that list.
    for (auto it = family.rbegin(); it != family.rend(); ++it) {
        RemoveLocked(registry, *it);
    }
    return TRUE;
}

BOOL IsWindow(HWND handle) {
    // A window being destroyed still counts until it is removed, after its WM_DESTROY has run.
    return WithWindow(handle, FALSE, [](Registry&, Window&) { return TRUE; });
}

HWND GetParent(HWND handle) {
    return WithWindow(handle, HWND{nullptr}, [](Registry&, Window& window) { return window.parent; });
}

HWND GetDlgItem(HWND dialog, int id) {
    HWND found = WithWindow(dialog, HWND{nullptr}, [id](Registry& registry, Window& window) {
        // Looks at direct children only; if several share an id, the one created first is found.
        for (HWND child : window.children) {
            std::shared_ptr<Window> control = FindLocked(registry, child);
            if (control && control->controlId == id) {
                return child;
            }
        }
        return HWND{nullptr};
    });
    if (found == nullptr) {
        FailInvalidWindow();
    }
    return found;
}

int GetDlgCtrlID(HWND handle) {
    return WithWindow(handle, 0, [](Registry&, Window& window) { return window.controlId; });
}

BOOL EnableWindow(HWND handle, BOOL enable) {
    return WithWindow(handle, FALSE, [enable](Registry&, Window& window) {
        const bool wasDisabled = !window.enabled;
        window.enabled = enable != FALSE;
        // The result tells the earlier state, not success: TRUE when the window was disabled
        // before.
        return wasDisabled ? TRUE : FALSE;
    });
}

BOOL IsWindowEnabled(HWND handle) {
    return WithWindow(handle, FALSE, [](Registry&, Window& window) { return window.enabled ? TRUE : FALSE; });
}

BOOL ShowWindow(HWND handle, int command) {
    return WithWindow(handle, FALSE, [command](Registry&, Window& window) {
        const bool wasVisible = window.visible;
        // A window being destroyed cannot be shown again, so FindDialog does not come upon it. The
        // result is the earlier visibility.
        window.visible = command != SW_HIDE && !window.closing;
        return wasVisible ? TRUE : FALSE;
    });
}

BOOL IsWindowVisible(HWND handle) {
    return WithWindow(handle, FALSE, [](Registry&, Window& window) { return window.visible ? TRUE : FALSE; });
}

BOOL MoveWindow(HWND handle, int x, int y, int width, int height, BOOL) {
    return WithWindow(handle, FALSE, [=](Registry&, Window& window) {
        // A negative size counts as 0: x 10, y 20, width -5, height 30 give the rectangle 10, 20,
        // 10, 50.
        window.bounds = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
        return TRUE;
    });
}

BOOL GetWindowRect(HWND handle, RECT* rect) {
    if (rect == nullptr) {
        return FALSE;
    }
    return WithWindow(handle, FALSE, [rect](Registry&, Window& window) {
        *rect = window.bounds;
        return TRUE;
    });
}

BOOL GetClientRect(HWND handle, RECT* rect) {
    if (rect == nullptr) {
        return FALSE;
    }
    // The same size moved to the origin: bounds of 10, 20, 110, 70 give 0, 0, 100, 50. No border
    // or caption is taken off.
    return WithWindow(handle, FALSE, [rect](Registry&, Window& window) {
        *rect = {0, 0, window.bounds.right - window.bounds.left, window.bounds.bottom - window.bounds.top};
        return TRUE;
    });
}

BOOL RedrawWindow(HWND handle, const RECT*, void*, UINT) {
    // Nothing is painted here, so only the handle is checked.
    return IsWindow(handle);
}

HMENU GetSystemMenu(HWND handle, BOOL revert) {
    return WithWindow(handle, HMENU{nullptr}, [handle, revert](Registry& registry, Window& window) {
        // Made on first request and kept, so later calls return the same handle and see the states
        // EnableMenuItem set.
        if (window.systemMenu == nullptr) {
            window.systemMenu = reinterpret_cast<HMENU>(NewHandleValue(registry));
            window.menuItems = kSystemMenuItems;
            registry.menus[reinterpret_cast<std::uintptr_t>(window.systemMenu)] = handle;
        }
        if (revert) {
            window.menuItems = kSystemMenuItems;
            return HMENU{nullptr};
        }
        return window.systemMenu;
    });
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
    // Popup menus are kept elsewhere and asked first; a menu not answered for there is looked up
    // as a window menu.
    if (BOOL previous = 0; ui::detail::PopupMenuEnable(menu, item, enable, &previous)) {
        return previous;
    }
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> window = MenuWindowLocked(registry, menu);
    MenuItem* entry = window ? FindMenuItem(*window, item, enable) : nullptr;
    if (entry == nullptr) {
        return -1;
    }
    const UINT previous = entry->state;
    // Only these two bits are kept. `enable` also carries MF_BYPOSITION or MF_BYCOMMAND, which say
    // how to find the item and are no part of its state.
    entry->state = enable & (MF_GRAYED | MF_DISABLED);
    return static_cast<BOOL>(previous);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    if (UINT state = 0; ui::detail::PopupMenuState(menu, item, flags, &state)) {
        return state;
    }
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> window = MenuWindowLocked(registry, menu);
    MenuItem* entry = window ? FindMenuItem(*window, item, flags) : nullptr;
    // All bits set means no such menu or item; callers must test for it before looking at single
    // bits, as each of them would seem set.
    return entry != nullptr ? entry->state : 0xFFFFFFFFu;
}

namespace ui {

std::function<std::int64_t()> SetTimerClock(std::function<std::int64_t()> nowMillis) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    // The clock is called only under this lock, so once the swap is done no thread is inside the
    // old one and its owner may destroy it. An empty function brings back the steady clock.
    // Waiting threads are woken because their waits were worked out on the old clock.
    std::swap(registry.timerClock, nowMillis);
    for (const auto& weak : registry.timerQueues) {
        if (auto queue = weak.lock()) {
            queue->wake.notify_all();
        }
    }
    return nowMillis;
}

// To be called after the clock has moved. A thread holds the lock from reading the time until it
// sleeps, so the wake cannot fall between the two and be lost.
void TimerClockMoved() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    for (const auto& weak : registry.timerQueues) {
        if (auto queue = weak.lock()) {
            queue->wake.notify_all();
        }
    }
}

std::int64_t TimerNow() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    return TimerNowLocked(registry);
}

int TimerCount(HWND handle) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> window = FindLocked(registry, handle);
    if (!window) {
        return 0;
    }
    // The owner's list is read under the lock, so any thread may ask, not just the window's own.
    return static_cast<int>(std::count_if(window->owner->timers.begin(), window->owner->timers.end(),
                                          [handle](const Timer& timer) { return timer.window == handle; }));
}

std::vector<HWND> TopLevelWindows() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    std::vector<HWND> windows;
    for (const auto& [value, window] : registry.windows) {
        // Windows being destroyed are left out although they are still registered.
        if (window->parent == nullptr && !window->closing) {
            windows.push_back(window->handle);
        }
    }
    return windows;
}

std::vector<HWND> ChildWindows(HWND parent) {
    // A copy, so the caller can go through it while children come and go; a handle in it may be
    // stale by then.
    return WithWindow(parent, std::vector<HWND>(), [](Registry&, Window& window) { return window.children; });
}

// The window belongs to the calling thread, which must handle messages for sends from other
// threads to return. It starts enabled, hidden and with empty bounds, and its procedure hears no
// creation message.
HWND CreateHeadlessWindow(HWND parent, int controlId, WindowProcedure procedure) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    std::lock_guard guard(registry.lock);
    std::shared_ptr<Window> parentWindow;
    if (parent != nullptr) {
        parentWindow = FindLocked(registry, parent);
        if (!parentWindow || parentWindow->closing) {
            FailInvalidWindow();
            return nullptr;
        }
        // Keeps a family on one thread, which DestroyWindow counts on when it releases messages
        // from a single queue.
        if (parentWindow->owner != self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    auto window = std::make_shared<Window>();
    window->handle = reinterpret_cast<HWND>(NewHandleValue(registry));
    window->owner = self;
    window->parent = parent;
    window->controlId = parent != nullptr ? controlId : 0;
    // Without a procedure the window still keeps text and icons, through DefWindowProcW.
    window->procedure = procedure ? std::move(procedure) : WindowProcedure(DefWindowProcW);
    if (parentWindow) {
        parentWindow->children.push_back(window->handle);
    }
    registry.windows[reinterpret_cast<std::uintptr_t>(window->handle)] = window;
    return window->handle;
}

void SetDialogTemplate(HWND handle, int templateId) {
    WithWindow(handle, false, [templateId](Registry&, Window& window) {
        window.dialogTemplate = templateId;
        return true;
    });
}

HWND FindDialog(int templateId) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    for (const auto& [value, window] : registry.windows) {
        // Hidden dialogs and those being destroyed are passed over; of several from one template
        // the oldest is returned.
        if (window->dialogTemplate == templateId && window->visible && !window->closing) {
            return window->handle;
        }
    }
    return nullptr;
}

// Unlike FindDialog this counts hidden dialogs and those being destroyed, until they are removed.
int DialogCount() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    return static_cast<int>(
        std::count_if(registry.windows.begin(), registry.windows.end(),
                      [](const auto& entry) { return entry.second->dialogTemplate != -1; }));
}

bool IsOwnWindow(HWND handle) {
    // Fetched before WithWindow, which takes the lock that Get needs too.
    const std::shared_ptr<ThreadQueue>& self = t_queue.Get();
    return WithWindow(handle, false, [&self](Registry&, Window& window) { return window.owner == self; });
}

namespace detail {

bool SetWindowData(HWND handle, int kind, std::shared_ptr<void> data) {
    return WithWindow(handle, false, [kind, &data](Registry&, Window& window) {
        window.dataKind = kind;
        // Data held before is let go here, under the lock, so its destructor must not call back
        // into the window functions.
        window.data = std::move(data);
        return true;
    });
}

std::shared_ptr<void> GetWindowData(HWND handle, int kind) {
    return WithWindow(handle, std::shared_ptr<void>(), [kind](Registry&, Window& window) {
        // Shared with the caller, so the data stays valid after the window is gone. Another kind
        // gives null, as does a missing window.
        return window.dataKind == kind ? window.data : nullptr;
    });
}

}  // namespace detail

}  // namespace ui
