// Test support: the parts of a job whose store object is scripted and, at its first hierarchy
// step, adds `objects` scripted sync objects to the job (local IDs from 10 up, server IDs from
// 0x80000000 up), named "f0", "f1", ... in the journal when one is given.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/testing/scripted_sync_object.h"

namespace sorvan::testing {

class SeededParts final : public SyncJobParts {
public:
    explicit SeededParts(std::uint32_t objects, SyncJournal* journal = nullptr)
        : objects(objects), journal_(journal) {}

    GenericSyncObject* CreateStoreObject(MsgStoreSyncJob& job) override {
        auto* store = new ScriptedSyncObject("store", ScriptedSyncObject::Id(1),
                                             ScriptedSyncObject::Id(0x7FFFFFFF), journal_);
        store->hierarchy = storeHierarchy;
        store->gate = storeGate;
        store->onStep = [this, &job, seeded = false](const char* kind) mutable {
            if (seeded || std::string(kind) != "hierarchy") {
                return;
            }
            seeded = true;
            for (std::uint32_t n = 0; n < objects; ++n) {
                // Appended, not concatenated: gcc 12 at -O3 warns wrongly on "f" + std::to_string.
                std::string name("f");
                name.append(std::to_string(n));
                job.SyncJobAddNewObject(
                    new ScriptedSyncObject(std::move(name), ScriptedSyncObject::Id(10 + n),
                                           ScriptedSyncObject::Id(0x80000000u + n), journal_));
            }
        };
        return store;
    }

    std::uint32_t objects;
    // The store object's hierarchy answers and the gate its steps pass, as the test sets them.
    std::deque<int> storeHierarchy;
    StepGate* storeGate = nullptr;

private:
    SyncJournal* journal_;
};

}  // namespace sorvan::testing
