// What the offline wrappers' benchmarks share: a failed call ends the program (a benchmark cannot
// go on without its fixture), a fresh folder for the store file (on tmpfs, /dev/shm, when it has
// room, else in the folder the benchmark runs from), and the main that brings up the thread
// system and MAPI's allocators around the fixture.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/base/thread/thread.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"

namespace sorvan::bench {

inline void Check(HRESULT hr) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "failed: %08X\n", static_cast<unsigned>(hr));
        std::abort();
    }
}

// An empty folder named `name`, made anew.
inline std::string FreshFolder(const std::string& name) {
    const std::string shm = "/dev/shm/" + name;
    std::error_code error;
    std::filesystem::remove_all(shm, error);
    std::filesystem::create_directories(shm, error);
    if (!error) {
        return shm;
    }
    std::filesystem::remove_all(name, error);
    std::filesystem::create_directories(name);
    return name;
}

// The cached store wrapper over `local` (the offline store `context` holds) for a user ann of
// imap.example; one reference, the caller's.
inline CMsgStoreWrapper* CachedStoreWrapper(LPMDB local, ProfileContext* context) {
    ConnectionSettings settings;
    settings.context = context;
    settings.host = u"imap.example";
    settings.user = u"ann";
    CMsgStoreWrapper* wrapper = CMsgStoreWrapper::Create(nullptr, nullptr, local, settings, false);
    if (wrapper == nullptr || wrapper->OfflineStore() != local) {
        std::abort();
    }
    return wrapper;
}

// The profile context's locks need the thread system, and the stores MAPI's allocators.
inline int RunWrapperBenchmarks(int argc, char** argv, void (*make)(), void (*drop)()) {
    benchmark::Initialize(&argc, argv);
    InitThreadSystem();
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    make();
    benchmark::RunSpecifiedBenchmarks();
    drop();
    benchmark::Shutdown();
    Thread::WaitForThreads(0, 5000);
    ShutdownThreadSystem();
    return 0;
}

}  // namespace sorvan::bench
