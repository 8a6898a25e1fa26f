// Test support: a sync object whose three steps answer from tables the test writes, and a pool
// listener that records what it hears. The object records each step it ran, each round end and
// retry start, and its deletion into a shared journal, so that a test can check what the job or
// the queue step did with it after the object itself is gone.
//
// A step takes the next answer of its table; an exhausted table answers kSyncFinished. A step can
// also wait at a gate (held by the test) so that a test acts while a run is under way.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mapi/offline/sync/sync_object_pool.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan::testing {

// What happened to the scripted objects, in order: "<name>:props", ":hierarchy", ":content",
// ":round", ":retry", ":deleted". Thread-safe (a job's worker writes, the test reads).
class SyncJournal {
public:
    void Add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    int CountOf(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Holds a step until the test opens it; every wait is bounded.
class StepGate {
public:
    // Called by the step: marks it entered and waits (at most `limit`) until opened.
    void Pass(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, limit, [&] { return open_; });
    }
    bool WaitEntered(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

class ScriptedSyncObject : public GenericSyncObject {
public:
    using Bytes = std::vector<BYTE>;

    // `local` and `remote` are the two entry IDs (at least 4 bytes for distinct ordering).
    ScriptedSyncObject(std::string name, Bytes local, Bytes remote, SyncJournal* journal = nullptr)
        : name_(std::move(name)), local_(std::move(local)), remote_(std::move(remote)), journal_(journal) {}
    ~ScriptedSyncObject() override {
        RemoveFromAllContainers();
        Note("deleted");
    }

    // An entry ID of `size` bytes: four flag bytes, then `n` in the next bytes.
    static Bytes Id(std::uint32_t n, std::size_t size = 16) {
        Bytes id(std::max<std::size_t>(size, 8), 0);
        for (int i = 0; i < 4; ++i) {
            id[4 + i] = static_cast<BYTE>(n >> (24 - 8 * i));
        }
        return id;
    }

    int SyncProps(SyncEngine*, SyncQueue*, SyncQueue*) override { return Step(props, "props"); }
    int SyncHierarchy(SyncEngine*, SyncQueue*, SyncQueue*) override { return Step(hierarchy, "hierarchy"); }
    int SyncContent(SyncEngine*, SyncQueue*, SyncQueue*) override { return Step(content, "content"); }
    void SyncRoundCompleted(SyncEngine*) override { Note("round"); }
    void SyncRetryStarting(SyncEngine*, bool full) override { Note(full ? "fullRetry" : "retry"); }

    int GetLocalEntryId(ULONG* size, const BYTE** entryId) override { return Answer(local_, size, entryId); }
    int GetRemoteEntryId(ULONG* size, const BYTE** entryId) override {
        return Answer(remote_, size, entryId);
    }
    // A change inside the folder: noted as "<name>:checkLocal:<kind>:<short id>" (or checkRemote).
    bool CheckLocal(SyncEngine*, int kind, ULONG size, const BYTE* entryId) override {
        Note(("checkLocal:" + std::to_string(kind) + ":" + ShortText(size, entryId)).c_str());
        return checkAnswer;
    }
    bool CheckRemote(SyncEngine*, int kind, ULONG size, const BYTE* entryId) override {
        Note(("checkRemote:" + std::to_string(kind) + ":" + ShortText(size, entryId)).c_str());
        return checkAnswer;
    }
    void RescanLocal() override { Note("rescanLocal"); }
    void RescanRemote() override { Note("rescanRemote"); }
    bool IsLocalScanned() override { return localScanned; }
    bool IsRemoteScanned() override { return remoteScanned; }
    bool Signaled(const SyncObjectSignal& signal) override {
        Note("signaled");
        return signal.kind == kSyncObjectMapped && answerSignals;
    }

    bool HoldsRemoteDeleteLock() override { return holdsRemoteDeleteLock; }
    // Noted as "<name>:released" when the mark was set.
    bool ReleaseRemoteDeletes() override {
        if (!remoteDeletesHeld) {
            return false;
        }
        remoteDeletesHeld = false;
        Note("released");
        return true;
    }

    const std::string& Name() const { return name_; }
    // Changes an ID: only while no container holds the object (the indices order by them).
    void SetLocal(Bytes id) { local_ = std::move(id); }

    // The answers of the three steps, consumed front first.
    std::deque<int> props;
    std::deque<int> hierarchy;
    std::deque<int> content;
    // When set, every step passes it first.
    StepGate* gate = nullptr;
    // When set, called by every step (with "props", "hierarchy" or "content") before it answers.
    std::function<void(const char* kind)> onStep;
    bool answerSignals = true;
    bool checkAnswer = false;  // as the base class answers
    bool localScanned = false;
    bool remoteScanned = false;
    // The remote-delete lock as a folder object keeps it.
    bool holdsRemoteDeleteLock = false;
    bool remoteDeletesHeld = false;

    // The text a check notes for an entry ID: its short id, "%08X".
    static std::string ShortText(ULONG size, const BYTE* entryId) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", entryId != nullptr ? HashEntryId(size, entryId) : 0u);
        return text;
    }

protected:
    void Note(const char* what) {
        if (journal_ != nullptr) {
            journal_->Add(name_ + ":" + what);
        }
    }

private:
    int Step(std::deque<int>& table, const char* kind) {
        if (gate != nullptr) {
            gate->Pass();
        }
        Note(kind);
        if (onStep) {
            onStep(kind);
        }
        if (table.empty()) {
            return kSyncFinished;
        }
        const int result = table.front();
        table.pop_front();
        return result;
    }
    static int Answer(const Bytes& id, ULONG* size, const BYTE** entryId) {
        *size = static_cast<ULONG>(id.size());
        *entryId = id.empty() ? nullptr : id.data();
        return id.empty() ? -1 : 0;
    }
    std::string name_;
    Bytes local_;
    Bytes remote_;
    SyncJournal* journal_;
};

// Records the pool's notifications as "added:<name>" and "removed:<name>".
class RecordingPoolListener final : public GenericSyncObjectPoolListener {
public:
    void ObjectAdded(GenericSyncObjectPool*, GenericSyncObject* object) override { Add("added:", object); }
    void ObjectRemoved(GenericSyncObjectPool*, GenericSyncObject* object) override {
        Add("removed:", object);
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void Add(const char* what, GenericSyncObject* object) {
        auto* scripted = dynamic_cast<ScriptedSyncObject*>(object);
        std::lock_guard lock(mutex_);
        events_.push_back(what + (scripted != nullptr ? scripted->Name() : std::string("?")));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Names of the objects of a queue, first to last.
inline std::vector<std::string> QueueNames(const SyncQueue& queue) {
    std::vector<std::string> names;
    for (GenericSyncObject* object : queue.InOrder()) {
        auto* scripted = dynamic_cast<ScriptedSyncObject*>(object);
        names.push_back(scripted != nullptr ? scripted->Name() : "?");
    }
    return names;
}

}  // namespace sorvan::testing
