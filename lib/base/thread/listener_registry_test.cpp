#include "lib/base/thread/listener_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/jobs/job_test_support.h"
#include "lib/base/testing/eventually.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::Eventually;
using testing::Gate;

// A listener whose Notify is a function. Unregisters in its own destructor, as every derived
// listener must.
class FunctionListener : public NotificationListener {
public:
    explicit FunctionListener(std::function<int(void*)> body = {}) : body_(std::move(body)) {}
    ~FunctionListener() override { Unregister(this); }
    int Notify(void* payload) override {
        ++calls;
        return body_ ? body_(payload) : 0;
    }
    std::atomic<int> calls{0};

private:
    std::function<int(void*)> body_;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NotificationListenerBase::CreateRegistry(64), 0); }
    void TearDown() override {
        if (NotificationListenerBase::RegistryMask() != 0) {
            EXPECT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
        }
    }
    static int Register(NotificationListenerBase* listener) {
        return NotificationListenerBase::Register(listener);
    }
    static int Unregister(NotificationListenerBase* listener) {
        return NotificationListenerBase::Unregister(listener);
    }
    static int Notify(std::int32_t id, void* payload = nullptr) {
        return NotificationListenerBase::NotifyListener(id, payload);
    }
};

TEST_F(RegistryTest, ARequestOf64Gives127SlotsAndIdsStartAtZero) {
    EXPECT_EQ(NotificationListenerBase::RegistryMask(), 127u);
    FunctionListener a, b, c;
    EXPECT_EQ(a.Id(), -1);
    ASSERT_EQ(Register(&a), 0);
    ASSERT_EQ(Register(&b), 0);
    ASSERT_EQ(Register(&c), 0);
    EXPECT_EQ(a.Id(), 0);
    EXPECT_EQ(b.Id(), 1);
    EXPECT_EQ(c.Id(), 2);
    EXPECT_EQ(Register(&b), -1);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(RegistryTest, CreateChecksItsArguments) {
    EXPECT_EQ(NotificationListenerBase::CreateRegistry(64), -1);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
    EXPECT_EQ(NotificationListenerBase::DestroyRegistry(), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(NotificationListenerBase::CreateRegistry(0), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(NotificationListenerBase::CreateRegistry(0x1000000), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    ASSERT_EQ(NotificationListenerBase::CreateRegistry(1), 0);
    EXPECT_EQ(NotificationListenerBase::RegistryMask(), 15u);
    ASSERT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
    ASSERT_EQ(NotificationListenerBase::CreateRegistry(0xFFFFFF), 0);  // slots come on demand
    EXPECT_EQ(NotificationListenerBase::RegistryMask(), 0xFFFFFFu);
    FunctionListener listener;
    ASSERT_EQ(Register(&listener), 0);
    EXPECT_EQ(listener.Id(), 0);
}

TEST_F(RegistryTest, NotifyPassesThePayloadAndReturnsTheListenersResult) {
    std::atomic<void*> seen{nullptr};
    FunctionListener listener([&](void* payload) {
        seen = payload;
        return 42;
    });
    ASSERT_EQ(Register(&listener), 0);
    int payload = 7;
    EXPECT_EQ(Notify(listener.Id(), &payload), 42);
    EXPECT_EQ(seen.load(), &payload);
    EXPECT_EQ(Notify(5), -1);  // a slot nobody holds
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Notify(127), -1);  // the end marker is no slot
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Notify(static_cast<std::int32_t>(0x80000000)), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A freed slot goes to the tail of the free list and comes back with the next generation; the
// old id then reaches nobody.
TEST_F(RegistryTest, FreedSlotsAreReusedLastWithANewGeneration) {
    FunctionListener first;
    ASSERT_EQ(Register(&first), 0);
    ASSERT_EQ(first.Id(), 0);
    ASSERT_EQ(Unregister(&first), 0);
    EXPECT_EQ(first.Id(), -1);
    EXPECT_EQ(Unregister(&first), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    std::vector<std::unique_ptr<FunctionListener>> others;
    for (int i = 1; i <= 126; ++i) {
        others.push_back(std::make_unique<FunctionListener>());
        ASSERT_EQ(Register(others.back().get()), 0);
        EXPECT_EQ(others.back()->Id(), i);
    }
    FunctionListener reuser;
    ASSERT_EQ(Register(&reuser), 0);
    EXPECT_EQ(reuser.Id(), 0x80);
    EXPECT_EQ(Notify(0), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(reuser.calls.load(), 0);
    EXPECT_EQ(Notify(0x80), 0);
    EXPECT_EQ(reuser.calls.load(), 1);
}

// With every slot in use, ids come from the overflow table: bit 31 set, counting up.
TEST_F(RegistryTest, OverflowIdsWhenEverySlotIsInUse) {
    std::vector<std::unique_ptr<FunctionListener>> listeners;
    for (int i = 0; i < 127; ++i) {
        listeners.push_back(std::make_unique<FunctionListener>());
        ASSERT_EQ(Register(listeners.back().get()), 0);
    }
    FunctionListener overflow1([](void*) { return 11; });
    FunctionListener overflow2([](void*) { return 12; });
    ASSERT_EQ(Register(&overflow1), 0);
    ASSERT_EQ(Register(&overflow2), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(overflow1.Id()), 0x80000000u);
    EXPECT_EQ(static_cast<std::uint32_t>(overflow2.Id()), 0x80000001u);
    EXPECT_EQ(Notify(overflow1.Id()), 11);
    EXPECT_EQ(Notify(overflow2.Id()), 12);
    const std::int32_t gone = overflow1.Id();
    ASSERT_EQ(Unregister(&overflow1), 0);
    EXPECT_EQ(Notify(gone), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Notify(overflow2.Id()), 12);
    FunctionListener overflow3;
    ASSERT_EQ(Register(&overflow3), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(overflow3.Id()), 0x80000002u);
}

// Notify that unregisters its own listener returns normally; the removal completes when Notify
// returns, and later notifications fail.
TEST_F(RegistryTest, UnregisteringFromInsideNotify) {
    std::atomic<int> unregisterResult{-2};
    FunctionListener* self = nullptr;
    FunctionListener listener([&](void*) {
        unregisterResult = NotificationListenerBase::Unregister(self);
        return 5;
    });
    self = &listener;
    ASSERT_EQ(Register(&listener), 0);
    const std::int32_t id = listener.Id();
    EXPECT_EQ(Notify(id), 5);
    EXPECT_EQ(unregisterResult.load(), 0);
    EXPECT_EQ(listener.Id(), -1);
    EXPECT_EQ(Notify(id), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(listener.calls.load(), 1);
    // The slot is free again, with the next generation, at the end of the free list.
    FunctionListener next;
    ASSERT_EQ(Register(&next), 0);
    EXPECT_EQ(next.Id(), 1);
}

// A listener may even delete itself inside Notify: the registry touches only its entry after.
TEST_F(RegistryTest, AListenerDeletingItselfInsideNotify) {
    struct SelfDeleting : NotificationListener {
        ~SelfDeleting() override { Unregister(this); }
        int Notify(void*) override {
            delete this;
            return 9;
        }
    };
    auto* doomed = new SelfDeleting();
    ASSERT_EQ(Register(doomed), 0);
    const std::int32_t id = doomed->Id();
    EXPECT_EQ(Notify(id), 9);
    EXPECT_EQ(Notify(id), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(RegistryTest, ANestedNotificationOfTheSameListenerFails) {
    std::atomic<int> nested{0};
    std::atomic<std::uint32_t> nestedError{0};
    std::int32_t id = -1;
    FunctionListener listener([&](void*) {
        nested = NotificationListenerBase::NotifyListener(id, nullptr);
        nestedError = GetLastError();
        return 1;
    });
    ASSERT_EQ(Register(&listener), 0);
    id = listener.Id();
    EXPECT_EQ(Notify(id), 1);
    EXPECT_EQ(nested.load(), -1);
    EXPECT_EQ(nestedError.load(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(listener.calls.load(), 1);
}

// Calls to one listener are serialised: a second notifier waits for the running callback.
TEST_F(RegistryTest, CallsToOneListenerAreSerialised) {
    Gate gate;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    FunctionListener listener([&](void*) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        gate.Wait();
        --inside;
        return 0;
    });
    ASSERT_EQ(Register(&listener), 0);
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 3; ++i) {
        notifiers.emplace_back([&] { EXPECT_EQ(Notify(listener.Id()), 0); });
    }
    ASSERT_TRUE(Eventually([&] { return inside.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(most.load(), 1);
    gate.Open();
    for (auto& notifier : notifiers) {
        notifier.join();
    }
    EXPECT_EQ(listener.calls.load(), 3);
    EXPECT_EQ(most.load(), 1);
}

// Unregistering from another thread returns only after the running callback has returned, and
// no callback starts afterwards.
TEST_F(RegistryTest, UnregisteringFromAnotherThreadWaitsForTheRunningCallback) {
    Gate gate;
    std::atomic<bool> inside{false};
    std::atomic<bool> callbackDone{false};
    FunctionListener listener([&](void*) {
        inside = true;
        gate.Wait();
        callbackDone = true;
        return 0;
    });
    ASSERT_EQ(Register(&listener), 0);
    const std::int32_t id = listener.Id();
    std::thread notifier([&] { Notify(id); });
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    std::atomic<bool> unregistered{false};
    std::atomic<bool> doneWhenUnregistered{false};
    std::thread unregisterer([&] {
        EXPECT_EQ(Unregister(&listener), 0);
        doneWhenUnregistered = callbackDone.load();
        unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unregistered.load());
    EXPECT_EQ(Notify(id), -1);  // unregistering: further notifications fail at once
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    gate.Open();
    notifier.join();
    unregisterer.join();
    EXPECT_TRUE(doneWhenUnregistered.load());
    EXPECT_EQ(listener.calls.load(), 1);
}

// The fault: the base destructor unregistered, so a callback running on another thread could
// reach a listener whose derived part had already gone. A derived listener unregisters first in
// its own destructor; that waits for the callback, which still sees the derived state intact.
class StatefulListener : public NotificationListener {
public:
    StatefulListener(Gate* entered, Gate* release) : entered_(entered), release_(release) {}
    ~StatefulListener() override {
        Unregister(this);  // before `state_` goes
        destroyedAfterCallback = callbackReturned.load();
        state_.reset();
    }
    int Notify(void*) override {
        entered_->Open();
        release_->Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int value = *state_;  // must still be there
        callbackReturned = true;
        return value;
    }
    static inline std::atomic<bool> callbackReturned{false};
    static inline std::atomic<bool> destroyedAfterCallback{false};

private:
    Gate* entered_;
    Gate* release_;
    std::unique_ptr<int> state_ = std::make_unique<int>(77);
};

TEST_F(RegistryTest, ADerivedListenerUnregistersBeforeItsStateGoes) {
    Gate entered;
    Gate release;
    auto* listener = new StatefulListener(&entered, &release);
    ASSERT_EQ(Register(listener), 0);
    const std::int32_t id = listener->Id();
    std::atomic<int> result{0};
    std::thread notifier([&] { result = Notify(id); });
    ASSERT_TRUE(entered.Wait());
    std::thread destroyer([&] { delete listener; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release.Open();
    destroyer.join();
    notifier.join();
    EXPECT_EQ(result.load(), 77);
    EXPECT_TRUE(StatefulListener::destroyedAfterCallback.load());
    EXPECT_EQ(Notify(id), -1);
}

// A listener that leaves unregistering to the base destructor is still taken out (the safety
// net), and its id reaches nobody afterwards.
TEST_F(RegistryTest, TheBaseDestructorUnregistersAsASafetyNet) {
    struct Lazy : NotificationListener {
        int Notify(void*) override { return 3; }
    };
    std::int32_t id = -1;
    {
        Lazy lazy;
        ASSERT_EQ(Register(&lazy), 0);
        id = lazy.Id();
        EXPECT_EQ(Notify(id), 3);
    }
    EXPECT_EQ(Notify(id), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The fault: a listener destroyed after the registry (the runtime's shut-down order) unregistered
// into freed memory. Now it finds no registry and only clears its id.
TEST_F(RegistryTest, AListenerOutlivingTheRegistryIsDestroyedSafely) {
    auto* listener = new FunctionListener();
    ASSERT_EQ(Register(listener), 0);
    ASSERT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
    EXPECT_EQ(Notify(0), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    auto* other = new FunctionListener();
    EXPECT_EQ(Register(other), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(NotificationListenerBase::RegistryMask(), 0u);
    delete listener;  // unregisters into no registry
    delete other;

    // An id left from a registry that has gone is not taken for one in a new registry.
    auto* survivor = new FunctionListener();
    ASSERT_EQ(NotificationListenerBase::CreateRegistry(64), 0);
    ASSERT_EQ(Register(survivor), 0);
    ASSERT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
    ASSERT_EQ(NotificationListenerBase::CreateRegistry(64), 0);
    FunctionListener fresh;
    ASSERT_EQ(Register(&fresh), 0);
    EXPECT_EQ(fresh.Id(), survivor->Id());  // the same number, another registry
    EXPECT_EQ(Unregister(survivor), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(survivor->Id(), -1);
    EXPECT_EQ(Notify(fresh.Id()), 0);  // the fresh listener is untouched
    EXPECT_EQ(fresh.calls.load(), 1);
    ASSERT_EQ(Register(survivor), 0);  // and the survivor can register anew
    delete survivor;
}

// DestroyRegistry waits for notifications in progress; from inside one it would wait for
// itself, and refuses.
TEST_F(RegistryTest, DestroyWaitsForCallbacksAndIsRefusedFromInsideOne) {
    std::atomic<int> insideResult{0};
    std::atomic<std::uint32_t> insideError{0};
    FunctionListener selfish([&](void*) {
        insideResult = NotificationListenerBase::DestroyRegistry();
        insideError = GetLastError();
        return 0;
    });
    ASSERT_EQ(Register(&selfish), 0);
    EXPECT_EQ(Notify(selfish.Id()), 0);
    EXPECT_EQ(insideResult.load(), -1);
    EXPECT_EQ(insideError.load(), ERROR_INVALID_FUNCTION);
    ASSERT_EQ(Unregister(&selfish), 0);

    Gate gate;
    std::atomic<bool> inside{false};
    std::atomic<bool> callbackDone{false};
    FunctionListener slow([&](void*) {
        inside = true;
        gate.Wait();
        callbackDone = true;
        return 0;
    });
    ASSERT_EQ(Register(&slow), 0);
    std::thread notifier([&] { Notify(slow.Id()); });
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    std::atomic<bool> doneWhenDestroyed{false};
    std::thread destroyer([&] {
        EXPECT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
        doneWhenDestroyed = callbackDone.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.Open();
    notifier.join();
    destroyer.join();
    EXPECT_TRUE(doneWhenDestroyed.load());
}

// Many threads notifying, registering and unregistering at once: calls to one listener never
// overlap, and no listener is called after unregistering has returned.
TEST_F(RegistryTest, ConcurrentUseKeepsEveryPromise) {
    struct Counted : NotificationListener {
        ~Counted() override { Unregister(this); }
        int Notify(void*) override {
            if (++inside != 1) {
                overlapped = true;
            }
            if (gone.load()) {
                calledAfterUnregister = true;
            }
            std::this_thread::yield();
            --inside;
            return 0;
        }
        std::atomic<int> inside{0};
        std::atomic<bool> gone{false};
        std::atomic<bool> overlapped{false};
        std::atomic<bool> calledAfterUnregister{false};
    };
    constexpr int kListeners = 150;  // more than the slots: some overflow
    std::vector<std::unique_ptr<Counted>> listeners;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(std::make_unique<Counted>());
        ASSERT_EQ(Register(listeners.back().get()), 0);
        ids.push_back(listeners.back()->Id());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 4; ++t) {
        notifiers.emplace_back([&, t] {
            for (int i = t; !stop.load(); i = (i + 7) % kListeners) {
                NotificationListenerBase::NotifyListener(ids[i], nullptr);
            }
        });
    }
    for (int i = 0; i < kListeners; i += 3) {
        ASSERT_EQ(Unregister(listeners[i].get()), 0);
        listeners[i]->gone = true;
    }
    for (int i = 0; i < kListeners; i += 3) {
        auto replacement = std::make_unique<Counted>();
        ASSERT_EQ(Register(replacement.get()), 0);
        listeners.push_back(std::move(replacement));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& notifier : notifiers) {
        notifier.join();
    }
    for (auto& listener : listeners) {
        EXPECT_FALSE(listener->overlapped.load());
        EXPECT_FALSE(listener->calledAfterUnregister.load());
    }
}

}  // namespace
}  // namespace sorvan
