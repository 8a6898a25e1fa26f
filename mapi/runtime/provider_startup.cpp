#include "mapi/runtime/provider_startup.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kIdle = 0x10000;
constexpr std::uint32_t kTransition = 0;
constexpr std::uint32_t kStartedOnce = 0x10001;

std::atomic<std::uint32_t> g_counter{kIdle};
std::atomic<int> g_pollMs{100};

// Written at load and by tests while idle; read by the one thread that starts or stops.
std::mutex g_stepsLock;
std::vector<StartupStep> g_steps;
std::size_t g_started = 0;  // steps whose start succeeded, touched only inside a transition

std::atomic<LPALLOCATEBUFFER> g_allocateBuffer{nullptr};
std::atomic<LPALLOCATEMORE> g_allocateMore{nullptr};
std::atomic<LPFREEBUFFER> g_freeBuffer{nullptr};

void Poll() {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_pollMs.load()));
}

std::vector<StartupStep> Steps() {
    std::lock_guard guard(g_stepsLock);
    return g_steps;
}

// Stops the first `count` steps, the last first.
void StopSteps(const std::vector<StartupStep>& steps, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
        if (steps[i].stop != nullptr) {
            steps[i].stop();
        }
    }
}

void ClearRoutines() {
    g_allocateBuffer.store(nullptr);
    g_allocateMore.store(nullptr);
    g_freeBuffer.store(nullptr);
}

// Runs inside the transition (counter 0): no other thread starts or stops meanwhile.
bool StartRuntime(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer) {
    g_allocateBuffer.store(allocateBuffer);
    g_allocateMore.store(allocateMore);
    g_freeBuffer.store(freeBuffer);
    const std::vector<StartupStep> steps = Steps();
    std::size_t done = 0;
    for (; done < steps.size(); ++done) {
        if (!steps[done].start()) {
            LogError("ProviderGlobalInit: the start-up step \"%s\" failed", steps[done].name);
            // A failed start undoes what it did: otherwise a retry would start the thread
            // system, the registry and the cron a second time.
            StopSteps(steps, done);
            ClearRoutines();
            return false;
        }
    }
    g_started = done;
    return true;
}

void StopRuntime() {
    StopSteps(Steps(), g_started);
    g_started = 0;
    ClearRoutines();
}

}  // namespace

void RegisterStartupStep(const StartupStep& step) {
    std::lock_guard guard(g_stepsLock);
    g_steps.push_back(step);
}

int ProviderGlobalInit(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                       LPFREEBUFFER freeBuffer) {
    for (;;) {
        std::uint32_t seen = g_counter.load();
        if (seen == kIdle) {
            if (!g_counter.compare_exchange_strong(seen, kTransition)) {
                continue;
            }
            const bool started = StartRuntime(allocateBuffer, allocateMore, freeBuffer);
            g_counter.store(started ? kStartedOnce : kIdle);
            return started ? 1 : 0;
        }
        if (seen > kIdle) {
            // Started: take a reference, unless the count moved meanwhile (look again).
            if (!g_counter.compare_exchange_strong(seen, seen + 1)) {
                continue;
            }
            if (g_allocateBuffer.load() == allocateBuffer && g_allocateMore.load() == allocateMore &&
                g_freeBuffer.load() == freeBuffer) {
                return 1;
            }
            (void)ProviderGlobalUninit();
            return 0;
        }
        Poll();  // starting or stopping
    }
}

int ProviderGlobalAddRef() {
    for (;;) {
        std::uint32_t seen = g_counter.load();
        if (seen == kIdle) {
            return 0;
        }
        if (seen > kIdle) {
            if (g_counter.compare_exchange_strong(seen, seen + 1)) {
                return 1;
            }
            continue;
        }
        Poll();  // starting or stopping
    }
}

int ProviderGlobalUninit() {
    for (;;) {
        std::uint32_t seen = g_counter.load();
        if (seen <= kIdle) {
            return 0;  // no reference to give back: a caller's fault, ignored
        }
        if (seen == kStartedOnce) {
            // The last reference: released and stopping in one step, so no entry can start
            // the runtime while it still runs, nor take a reference of a stopping one.
            if (!g_counter.compare_exchange_strong(seen, kTransition)) {
                continue;
            }
            StopRuntime();
            g_counter.store(kIdle);
            return 0;
        }
        if (g_counter.compare_exchange_strong(seen, seen - 1)) {
            return 0;
        }
    }
}

[[nodiscard]] HRESULT EnterProvider(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                                    LPFREEBUFFER freeBuffer, ULONG mapiSpiVersion, ULONG* providerSpiVersion,
                                    IUnknown* (*create)(HINSTANCE instance), HINSTANCE instance,
                                    IUnknown** provider) {
    if (ProviderGlobalInit(allocateBuffer, allocateMore, freeBuffer) == 0) {
        return E_FAIL;
    }
    if (providerSpiVersion != nullptr) {
        *providerSpiVersion = kProviderSpiVersion;
    }
    if (mapiSpiVersion < kProviderSpiVersion) {
        (void)ProviderGlobalUninit();
        return MAPI_E_VERSION;
    }
    if (provider == nullptr || providerSpiVersion == nullptr) {
        (void)ProviderGlobalUninit();
        return MAPI_E_INVALID_PARAMETER;
    }
    IUnknown* created = create(instance);
    if (created == nullptr) {
        (void)ProviderGlobalUninit();
        return E_OUTOFMEMORY;
    }
    *provider = created;
    return S_OK;
}

ProviderAllocationRoutines StartedAllocationRoutines() {
    return {g_allocateBuffer.load(), g_allocateMore.load(), g_freeBuffer.load()};
}

namespace testing {

std::uint32_t StartupCounter() {
    return g_counter.load();
}

void ClearStartupSteps() {
    std::lock_guard guard(g_stepsLock);
    g_steps.clear();
}

void SetStartupPollInterval(int milliseconds) {
    g_pollMs.store(milliseconds);
}

}  // namespace testing

}  // namespace sorvan
