/*
 * Keeps two counts: a thread-local one decides the result and whether CoUninitialize has anything
 * to undo, and a process-wide atomic one is the total that tests read.
 */
#include "platform/ui/com_init.h"

#include <atomic>

#include "platform/ui/test_hooks.h"

namespace {

constexpr HRESULT kOk = 0;
constexpr HRESULT kAlreadyInitialised = 1;
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);

std::atomic<HRESULT> g_nextFailure{kOk};
std::atomic<int> g_initializations{0};
thread_local int t_initializations = 0;

}  // namespace

HRESULT CoInitialize(LPVOID reserved) {
    if (reserved != nullptr) {
        return kInvalidArgument;
    }
    // The exchange gives a requested failure to one caller only. A non-null argument returns
    // earlier and leaves it pending.
    const HRESULT failure = g_nextFailure.exchange(kOk);
    if (failure < 0) {
        return failure;
    }
    g_initializations.fetch_add(1);
    return t_initializations++ == 0 ? kOk : kAlreadyInitialised;
}

void CoUninitialize() {
    if (t_initializations == 0) {
        return;
    }
    --t_initializations;
    g_initializations.fetch_sub(1);
}

namespace ui::test {

void FailNextCoInitialize(HRESULT failure) {
    g_nextFailure.store(failure);
}

int ComInitializations() {
    return g_initializations.load();
}

}  // namespace ui::test
