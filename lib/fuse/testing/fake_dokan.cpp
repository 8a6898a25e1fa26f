// A stand-in of the file-system library for tests without a kernel: DokanMain keeps the options
// and the operations table it is given and, unless told to return a result at once, waits until
// DokanUnmount or DokanRemoveMountPoint is called, then calls the table's Unmount as the library
// does. Built in variants (fake_dokan.cmake): FAKE_DOKAN_VERSION (0: no DokanVersion symbol),
// FAKE_DOKAN_WITHOUT_MAIN, FAKE_DOKAN_WITHOUT_UNMOUNT, FAKE_DOKAN_WITHOUT_REMOVE.
#include "lib/fuse/testing/fake_dokan.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/dokan/dokan.h"

namespace {

using Options = dokan::VersionTypes<FAKE_DOKAN_VERSION>::Options;
using Operations = dokan::VersionTypes<FAKE_DOKAN_VERSION>::Operations;
using Info = dokan::VersionTypes<FAKE_DOKAN_VERSION>::Info;

FakeDokanState state;
std::mutex lock;
std::condition_variable changed;
bool unmountAsked = false;

[[maybe_unused]] int CallUnmount(Options* options, Operations* table) {
    Info info{};
    info.DokanOptions = options;
    return table->Unmount != nullptr ? table->Unmount(&info) : 0;
}

void Ask() {
    const std::lock_guard<std::mutex> hold(lock);
    unmountAsked = true;
    changed.notify_all();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeDokanState* FakeDokan() {
    return &state;
}

#ifndef FAKE_DOKAN_WITHOUT_MAIN
__attribute__((visibility("default"))) int DokanMain(Options* options, Operations* operations) {
    {
        std::unique_lock<std::mutex> hold(lock);
        state.options = options;
        state.operations = operations;
        ++state.mainCalls;
        state.running = true;
        if (state.resultAtOnce) {
            state.running = false;
            return state.result;
        }
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(30), [] { return unmountAsked; });
        unmountAsked = false;
    }
    CallUnmount(options, operations);
    const std::lock_guard<std::mutex> hold(lock);
    state.running = false;
    return state.result;
}
#endif

#ifndef FAKE_DOKAN_WITHOUT_UNMOUNT
__attribute__((visibility("default"))) BOOL DokanUnmount(WCHAR letter) {
    state.unmountLetter = letter;
    ++state.unmountCalls;
    Ask();
    return TRUE;
}
#endif

#ifndef FAKE_DOKAN_WITHOUT_REMOVE
__attribute__((visibility("default"))) BOOL DokanRemoveMountPoint(LPCWSTR mountPoint) {
    state.removedMountPoint.clear();
    for (LPCWSTR c = mountPoint; c != nullptr && *c != 0; ++c) {
        state.removedMountPoint.push_back(*c);
    }
    ++state.removeCalls;
    Ask();
    return TRUE;
}
#endif

#if FAKE_DOKAN_VERSION > 0
__attribute__((visibility("default"))) ULONG DokanVersion() {
    return FAKE_DOKAN_VERSION;
}
#endif

}  // extern "C"
