// The process-wide start-up of the provider runtime: one reference-counted start shared by every
// entry point. The first reference runs the start-up steps in order, the release of the last one
// runs their stops in reverse order; a step that fails undoes the steps done before it (so a
// retry starts every piece once).
//
// Steps are registered at load by the library that owns the entry points (mapi/dll), in order;
// this file only keeps the counter, the steps and the allocation routines of the first caller.
//
// Counter: 0x10000 idle, 0x10000 + n started with n references, 0 starting or stopping. The last
// release and a start are one transition each (0x10001 -> 0 -> 0x10000, 0x10000 -> 0 ->
// 0x10001): an entry never begins a start while a stop runs, nor takes a reference from a
// runtime that is stopping; it waits in 100 ms steps instead. Thread-safe.
#pragma once

#include <cstdint>

#include "platform/mapi/mapi_types.h"
#include "platform/win32/resource.h"

namespace sorvan {

struct StartupStep {
    const char* name;
    // True when the step's piece runs; on false the start fails and the steps done are undone.
    bool (*start)();
    // Undoes a started step; null for a step with nothing to undo.
    void (*stop)();
};

// Appends a step (at load, before any entry point runs).
void RegisterStartupStep(const StartupStep& step);

// Takes one reference, starting the runtime with the first: 1 when the caller holds a reference,
// 0 when the start failed or the runtime runs with other allocation routines (no reference).
int ProviderGlobalInit(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer);
// Takes one reference on a runtime that is already started, whatever routines started it: 1
// when the caller holds a reference, 0 when the runtime is not running (no reference).
int ProviderGlobalAddRef();
// Gives back one reference; the last one stops the runtime. 0.
int ProviderGlobalUninit();

struct ProviderAllocationRoutines {
    LPALLOCATEBUFFER allocateBuffer = nullptr;
    LPALLOCATEMORE allocateMore = nullptr;
    LPFREEBUFFER freeBuffer = nullptr;
};
// The routines of the caller that started the runtime; null ones while it is idle. Set before
// the first step runs and cleared after the last stop.
ProviderAllocationRoutines StartedAllocationRoutines();

inline constexpr ULONG kProviderSpiVersion = 0x10010;

// The steps every provider entry point shares: takes a start-up reference with the routines MAPI
// passed (E_FAIL without one), writes kProviderSpiVersion to *providerSpiVersion always, refuses
// a MAPI older than it (MAPI_E_VERSION), then asks `create` for the provider object, which from
// then on owns the reference and gives it back when destroyed (E_OUTOFMEMORY when it gives none).
// On every failure the reference is given back.
[[nodiscard]] HRESULT EnterProvider(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                                    LPFREEBUFFER freeBuffer, ULONG mapiSpiVersion, ULONG* providerSpiVersion,
                                    IUnknown* (*create)(HINSTANCE instance), HINSTANCE instance,
                                    IUnknown** provider);

namespace testing {
// The counter as it is now.
std::uint32_t StartupCounter();
// Forgets every registered step (tests register their own); only while idle.
void ClearStartupSteps();
// The sleep between two looks at a busy counter, in milliseconds (100 by default).
void SetStartupPollInterval(int milliseconds);
}  // namespace testing

}  // namespace sorvan
