// Test support: a profile whose three store slots (offline store, the spooler's server store and
// its wrapper) hold empty in-memory stores, with the offline store file at a given path, for a
// synchroniser to run on. The slots are emptied again on destruction.
#pragma once

#include <cstdint>
#include <string>

#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan::testing {

struct MemoryProfile {
    explicit MemoryProfile(const std::string& storePath, std::uint32_t syncIntervalSeconds = 600) {
        context.SetPstFilePath(std::u16string(storePath.begin(), storePath.end()));
        context.SetSyncInterval(syncIntervalSeconds);
        for (auto slot : kSlots) {
            mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
            context.AttachStore(slot, store);
            store->Release();
        }
    }
    MemoryProfile(const MemoryProfile&) = delete;
    MemoryProfile& operator=(const MemoryProfile&) = delete;
    ~MemoryProfile() {
        for (auto slot : kSlots) {
            context.AttachStore(slot, nullptr);
        }
    }

    static constexpr ProfileContext::StoreSlot kSlots[] = {ProfileContext::kOfflineStore,
                                                           ProfileContext::kSpoolerSideServerStore,
                                                           ProfileContext::kSpoolerSideWrapper};
    ProfileContext context;
};

}  // namespace sorvan::testing
