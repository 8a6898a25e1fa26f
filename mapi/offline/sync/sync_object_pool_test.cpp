// The sync objects' containers over scripted objects: the queue's pushes and moves, the queue step
// for every answer, the error queues' retry order, the pool's additions and replacements, and
// deletion from anywhere leaving no container with the object. A randomized run compares a queue
// with a list and a set.
#include "mapi/offline/sync/sync_object_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mapi/offline/sync/testing/scripted_sync_object.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::QueueNames;
using testing::RecordingPoolListener;
using testing::ScriptedSyncObject;
using testing::SyncJournal;
using Names = std::vector<std::string>;

// A scripted object named `name` with ids derived from `local` and `remote`.
ScriptedSyncObject* Make(const std::string& name, std::uint32_t local, std::uint32_t remote,
                         SyncJournal* journal = nullptr) {
    // The server id is built from 1000 + remote, so Make("a", 1, 1) gets local Id(1) and server
    // Id(1001), and equal small numbers do not make the two ids of one object the same. Two
    // objects clash on one side when they share that argument. The object comes from new: a queue
    // told to own it, a pool, a unique_ptr or the test has to delete it.
    return new ScriptedSyncObject(name, ScriptedSyncObject::Id(local), ScriptedSyncObject::Id(1000 + remote),
                                  journal);
}

TEST(SyncObjectNamesTest, ResultChangeAndSignalNames) {
    struct Case {
        int value;
        const char* result;
        const char* change;
        const char* signal;
    };
    // Each row feeds one number to three separate name functions. Results have names for 0 to 4
    // and signals for 0 and 1, so the later rows, along with 9 and -1, check the fallback string
    // that an unlisted or negative value gets instead of a null pointer.
    const Case cases[] = {
        {0, "SyncFinished", "SyncObjectCreated", "SyncObjectMapped"},
        {1, "SyncInProgress", "SyncObjectModified", "SyncObjectClosed"},
        {2, "SyncInProgressYield", "SyncObjectDeleted", "SyncObjectUnknownSignal"},
        {3, "SyncError", "SyncObjectContentModified", "SyncObjectUnknownSignal"},
        {4, "SyncDestroy", "SyncObjectLevelModified", "SyncObjectUnknownSignal"},
        {5, "SyncUnknownResult", "SyncObjectSelected", "SyncObjectUnknownSignal"},
        {7, "SyncUnknownResult", "SyncObjectNotChanged", "SyncObjectUnknownSignal"},
        {8, "SyncUnknownResult", "SyncObjectFlagsModified", "SyncObjectUnknownSignal"},
        {9, "SyncUnknownResult", "SyncObjectUnknownChange", "SyncObjectUnknownSignal"},
        {-1, "SyncUnknownResult", "SyncObjectUnknownChange", "SyncObjectUnknownSignal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(SyncResultName(c.value), c.result);
        EXPECT_STREQ(SyncChangeName(c.value), c.change);
        EXPECT_STREQ(SyncSignalName(c.value), c.signal);
    }
}

TEST(SyncObjectBaseTest, DefaultsShortIdsAndContainerList) {
    // The local id has four bytes and the server id is a full one, so the same object shows both
    // outcomes of the short id: zero when nothing follows the flags, nonzero otherwise. An empty
    // id, below, gives zero as well.
    ScriptedSyncObject shortIds("short", {1, 2, 3, 4}, ScriptedSyncObject::Id(7));
    EXPECT_EQ(shortIds.GetLocalShortId(), 0u);  // four bytes: only flags
    EXPECT_NE(shortIds.GetRemoteShortId(), 0u);
    ScriptedSyncObject none("none", {}, {});
    EXPECT_EQ(none.GetLocalShortId(), 0u);

    ULONG size = 0;
    BYTE* out = nullptr;
    ::SetLastError(0);
    // A scripted object does not map ids, so this shows the default: -1 with
    // ERROR_INVALID_FUNCTION. The last error is zeroed before each of the two calls, or the code
    // left by the first would satisfy the check after the second.
    EXPECT_EQ(shortIds.MapRemoteToLocal(0, nullptr, &size, &out, nullptr), -1);
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_FUNCTION);
    ::SetLastError(0);
    EXPECT_EQ(shortIds.MapLocalToRemote(0, nullptr, &size, &out, nullptr), -1);
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(shortIds.GetPendingLocalChanges(), 0u);
    EXPECT_FALSE(shortIds.IsLocalScanned());
    EXPECT_FALSE(shortIds.CheckLocal(nullptr, 0, 0, nullptr));

    // The two queues serve here as mere addresses for the object's container list; nothing is
    // pushed into them. They are destroyed before shortIds, so the list has to be empty by the end
    // of the test or it would hold dangling pointers.
    SyncQueue a;
    SyncQueue b;
    shortIds.AddContainer(&a);
    shortIds.AddContainer(&a);
    shortIds.AddContainer(&b);
    // Adding a twice lists it once: a, a, b gives 2. Removing a twice is harmless too and leaves
    // just b, hence 1.
    EXPECT_EQ(shortIds.ContainerCount(), 2);
    shortIds.RemoveContainer(&a);
    shortIds.RemoveContainer(&a);
    EXPECT_EQ(shortIds.ContainerCount(), 1);
    // A listed container that no longer holds the object is dropped all the same.
    shortIds.RemoveFromAllContainers();
    EXPECT_EQ(shortIds.ContainerCount(), 0);
}

TEST(SyncQueueTest, PushesTable) {
    // Each case starts from queue a, b, c (a owned) and pushes one object.
    enum Which { kA, kB, kC, kSameLocalAsB, kSameRemoteAsB, kNew };
    // ownedAfter is checked for accepted pushes alone; in the rows that are refused its value has
    // no effect.
    struct Case {
        const char* label;
        Which which;
        bool front;
        bool owned;
        bool moveIfPresent;
        int result;
        DWORD error;
        Names order;
        bool ownedAfter;
    };
    // A repeated push sets the owned flag to the value of the latest push, whether or not the
    // object moves. In the first row a starts owned, is pushed again with owned false and no move,
    // and ends unowned in its old place. With moveIfPresent the same push takes a, b, c to b, c,
    // a.
    const Case cases[] = {
        {"queued again: only the flag", kA, false, false, false, 0, 0, {"a", "b", "c"}, false},
        {"queued again with move", kA, false, true, true, 0, 0, {"b", "c", "a"}, true},
        {"last with move stays", kC, false, true, true, 0, 0, {"a", "b", "c"}, true},
        {"front moves a queued one", kC, true, false, false, 0, 0, {"c", "a", "b"}, false},
        {"front of the first", kA, true, true, false, 0, 0, {"a", "b", "c"}, true},
        {"another object, same local id",
         kSameLocalAsB,
         false,
         false,
         false,
         -1,
         ERROR_ALREADY_EXISTS,
         {"a", "b", "c"},
         false},
        {"another object, same server id",
         kSameRemoteAsB,
         false,
         false,
         false,
         -1,
         ERROR_ALREADY_EXISTS,
         {"a", "b", "c"},
         false},
        {"front, same server id",
         kSameRemoteAsB,
         true,
         false,
         false,
         -1,
         ERROR_ALREADY_EXISTS,
         {"a", "b", "c"},
         false},
        {"new at the back", kNew, false, true, false, 0, 0, {"a", "b", "c", "n"}, true},
        {"new at the front", kNew, true, false, false, 0, 0, {"n", "a", "b", "c"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SyncJournal journal;
        std::unique_ptr<ScriptedSyncObject> a(Make("a", 1, 1)), b(Make("b", 2, 2)), cc(Make("c", 3, 3));
        // x shares local id 2 with b but has its own server id, and y shares server id 1002 but
        // has its own local id. Each clashes on one side, so both checks of the queue are
        // exercised separately.
        std::unique_ptr<ScriptedSyncObject> sameLocal(Make("x", 2, 9)), sameRemote(Make("y", 9, 2)),
            fresh(Make("n", 5, 5));
        SyncQueue queue;
        ASSERT_EQ(queue.PushBack(a.get(), true, false), 0);
        ASSERT_EQ(queue.PushBack(b.get(), false, false), 0);
        ASSERT_EQ(queue.PushBack(cc.get(), false, false), 0);
        // The order must follow the enum Which, because c.which is the index into this array.
        ScriptedSyncObject* pushed[] = {a.get(),         b.get(),          cc.get(),
                                        sameLocal.get(), sameRemote.get(), fresh.get()};
        ScriptedSyncObject* object = pushed[c.which];
        ::SetLastError(0);
        // PushFront takes no move argument: a queued object goes to the front in any case, so
        // moveIfPresent is ignored in the front rows.
        const int result =
            c.front ? queue.PushFront(object, c.owned) : queue.PushBack(object, c.owned, c.moveIfPresent);
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(::GetLastError(), c.error);
            // A refused push must not leave the queue in the object's container list, or the
            // object would later try to leave a queue that does not hold it.
            EXPECT_FALSE(object->HasContainer(&queue));
        } else {
            EXPECT_EQ(queue.IsOwned(object), c.ownedAfter);
            EXPECT_TRUE(object->HasContainer(&queue));
        }
        EXPECT_EQ(QueueNames(queue), c.order);
        EXPECT_EQ(queue.Count(), static_cast<std::int32_t>(c.order.size()));
        // Remove takes an object out without deleting it, even when the owned flag is set. Without
        // this loop the queue, destroyed before the unique_ptrs, would delete an owned object that
        // its unique_ptr then deletes again. For objects that were not queued the call fails,
        // which is why the result is dropped.
        for (ScriptedSyncObject* each : pushed) {
            (void)queue.Remove(each);  // the unique_ptrs own them, not the queue
        }
    }
}

// What one step does with an object for each answer: the queue, the error queue, the owned flag
// and whether the object is gone.
TEST(SyncQueueTest, QueueStepForEveryAnswer) {
    struct Case {
        const char* label;
        int answer;
        bool others;  // b and c queued behind a
        bool owned;
        Names queue;
        Names errors;
        bool deleted;
    };
    // The owned flag decides the fate of a finished object: unowned it just leaves the queue and
    // stays in the pool, owned it is deleted. Destroy deletes without regard to the flag. Answers
    // outside the known values, such as 7 and -3, are treated as finished.
    const Case cases[] = {
        {"finished, not owned", kSyncFinished, true, false, {"b", "c"}, {}, false},
        {"finished, owned", kSyncFinished, true, true, {"b", "c"}, {}, true},
        {"in progress stays first", kSyncInProgress, true, true, {"a", "b", "c"}, {}, false},
        {"yield goes behind the others", kSyncInProgressYield, true, true, {"b", "c", "a"}, {}, false},
        {"yield alone stays", kSyncInProgressYield, false, true, {"a"}, {}, false},
        {"error to the error queue", kSyncError, true, false, {"b", "c"}, {"a"}, false},
        {"destroy deletes", kSyncDestroy, true, false, {"b", "c"}, {}, true},
        {"an unknown answer is finished", 7, true, true, {"b", "c"}, {}, true},
        {"a negative answer is finished", -3, false, false, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Declared before the pool and the queues so that it outlives them: objects deleted while
        // those are torn down still write to it.
        SyncJournal journal;
        GenericSyncObjectPool pool;  // deletes what the queues leave
        SyncQueue queue;
        SyncQueue errors;
        auto* a = Make("a", 1, 1, &journal);
        a->content = {c.answer};
        ASSERT_EQ(pool.Add(a, false), 0);
        ASSERT_EQ(queue.PushBack(a, c.owned, false), 0);
        if (c.others) {
            // b and c are pushed unowned, so they stay behind a without adding deletions by the
            // queue; the pool has them in the end.
            for (auto [name, n] : {std::pair{"b", 2}, std::pair{"c", 3}}) {
                auto* other = Make(name, n, n, &journal);
                ASSERT_EQ(pool.Add(other, false), 0);
                ASSERT_EQ(queue.PushBack(other, false, false), 0);
            }
        }
        // The step answers true for every row, errors and destroy included: true means that an
        // object was processed, not that its synchronization succeeded.
        EXPECT_TRUE(RunQueueStep(nullptr, kSyncStepContent, &queue, &errors));
        EXPECT_EQ(QueueNames(queue), c.queue);
        EXPECT_EQ(QueueNames(errors), c.errors);
        // Deletion is read from the journal and, further down, from a lookup by id, because a may
        // already be a dangling pointer here. It is dereferenced in the yield case alone, where it
        // is known to live.
        EXPECT_EQ(journal.CountOf("a:deleted"), c.deleted ? 1 : 0);
        if (c.answer == kSyncInProgressYield) {
            EXPECT_TRUE(queue.IsOwned(a));  // still the queue's to delete when it finishes
        }
        EXPECT_EQ(pool.FindByLocalId(16, ScriptedSyncObject::Id(1).data()) == nullptr, c.deleted);
    }
}

// An object only its queue owns yields, then finishes: the queue still deletes it.
TEST(SyncQueueTest, AYieldingOwnedObjectIsStillDeletedWhenItFinishes) {
    SyncJournal journal;
    SyncQueue queue;
    SyncQueue errors;
    auto* a = Make("a", 1, 1, &journal);
    a->content = {kSyncInProgressYield, kSyncFinished};
    ASSERT_EQ(queue.PushBack(a, true, false), 0);
    // b gets no script and finishes on its first step, so finished is what a scripted object
    // answers when nothing was set.
    ASSERT_EQ(queue.PushBack(Make("b", 2, 2, &journal), true, false), 0);
    ASSERT_TRUE(RunQueueStep(nullptr, kSyncStepContent, &queue, &errors));
    EXPECT_EQ(QueueNames(queue), Names({"b", "a"}));
    ASSERT_TRUE(RunQueueStep(nullptr, kSyncStepContent, &queue, &errors));  // b finishes
    // The queue is now just a, which gives its second scripted answer. A count of 0 below would
    // mean that the owned flag was lost when a moved behind b, and 2 would mean a double deletion.
    ASSERT_TRUE(RunQueueStep(nullptr, kSyncStepContent, &queue, &errors));  // a finishes
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(journal.CountOf("a:deleted"), 1);
    EXPECT_EQ(journal.CountOf("b:deleted"), 1);
}

TEST(SyncQueueTest, StepRefusals) {
    SyncQueue queue;
    SyncQueue errors;
    // An empty queue gives false, which is how a caller can tell that there was nothing to do.
    EXPECT_FALSE(RunQueueStep(nullptr, kSyncStepContent, &queue, &errors));
    auto* a = Make("a", 1, 1);
    ASSERT_EQ(queue.PushBack(a, true, false), 0);
    // Step kinds outside the known range, 3 and -1 here, are refused before the queue is touched:
    // a is still there afterwards.
    EXPECT_FALSE(RunQueueStep(nullptr, 3, &queue, &errors));
    EXPECT_FALSE(RunQueueStep(nullptr, -1, &queue, &errors));
    EXPECT_EQ(queue.Count(), 1);
    // An error queue that refuses the object (another object holds its server id there): it
    // leaves the queue all the same.
    auto* blocker = Make("z", 50, 1);
    // z has another local id but the same server id 1001 as a, so the error queue cannot take a
    // while z is in it.
    ASSERT_EQ(errors.PushBack(blocker, true, false), 0);
    a->props = {kSyncError};
    // The step still answers true although the move to the error queue failed. Were a kept at the
    // head instead, a loop that runs until the queue is empty could meet the same failure again
    // and again.
    EXPECT_TRUE(RunQueueStep(nullptr, kSyncStepProps, &queue, &errors));
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(QueueNames(errors), Names({"z"}));
}

TEST(SyncQueueTest, ErrorQueueRetriesInFailureOrder) {
    SyncJournal journal;
    GenericSyncObjectPool pool;
    SyncQueue queue;
    SyncQueue errors;
    // The pool holds all four and the queues do not own them, so a finished object leaves its
    // queue and can still be found by id for scripting.
    for (auto [name, n] : {std::pair{"a", 1}, std::pair{"b", 2}, std::pair{"c", 3}, std::pair{"d", 4}}) {
        auto* object = Make(name, n, n, &journal);
        ASSERT_EQ(pool.Add(object, false), 0);
        ASSERT_EQ(queue.PushBack(object, false, false), 0);
    }
    // With an empty error queue there is nothing to retry, and the answer is false.
    EXPECT_FALSE(RetryErrorQueue(nullptr, &errors, &queue));
    // c yields first, then b, d and c fail: they fail in the order b, d, c.
    static_cast<ScriptedSyncObject*>(pool.FindByLocalId(16, ScriptedSyncObject::Id(3).data()))->content = {
        kSyncInProgressYield, kSyncError};
    for (auto [name, n] : {std::pair{"b", 2}, std::pair{"d", 4}}) {
        static_cast<ScriptedSyncObject*>(pool.FindByLocalId(16, ScriptedSyncObject::Id(n).data()))
            ->content = {kSyncError};
    }
    // From a, b, c, d: a finishes, b fails, c yields and goes behind d, d fails, then c fails on
    // its second answer. The error queue therefore holds b, d, c, the order of failing and not the
    // order of the first push. The loop ends because each script is finite.
    while (queue.Count() > 0) {
        ASSERT_TRUE(RunQueueStep(nullptr, kSyncStepContent, &queue, &errors));
    }
    EXPECT_EQ(QueueNames(errors), Names({"b", "d", "c"}));
    // One object waits in the main queue already: the others go behind it, in failure order.
    auto* e = Make("e", 5, 5, &journal);
    ASSERT_EQ(pool.Add(e, false), 0);
    ASSERT_EQ(queue.PushBack(e, false, false), 0);
    // The retry moves everything that was waiting, not one object per call, and keeps the failure
    // order behind e.
    EXPECT_TRUE(RetryErrorQueue(nullptr, &errors, &queue));
    EXPECT_EQ(QueueNames(queue), Names({"e", "b", "d", "c"}));
    EXPECT_EQ(errors.Count(), 0);

    // An object the main queue refuses is dropped from the error queue.
    queue.Clear();
    // f and g are not added to the pool; the queue that each is pushed into owns it, so a drop has
    // to delete it or it would leak.
    auto* lone = Make("f", 6, 6, &journal);
    auto* rival = Make("g", 7, 6, &journal);  // the same server id as f
    ASSERT_EQ(errors.PushBack(lone, true, false), 0);
    ASSERT_EQ(queue.PushBack(rival, true, false), 0);
    // True again, though the only object was refused: the answer tells that the error queue had
    // something to process. Leaving f there would make each later retry fail on it in the same
    // way.
    EXPECT_TRUE(RetryErrorQueue(nullptr, &errors, &queue));
    EXPECT_EQ(errors.Count(), 0);
    EXPECT_EQ(QueueNames(queue), Names({"g"}));
    EXPECT_EQ(journal.CountOf("f:deleted"), 1);  // owned by the error queue, dropped
}

TEST(SyncQueueTest, FailedMovesKeepTheObjectInItsQueue) {
    SyncQueue queue;
    SyncQueue other;
    auto* a = Make("a", 1, 1);
    auto* b = Make("b", 2, 2);
    auto* rivalA = Make("x", 11, 1);  // a's server id
    auto* rivalB = Make("y", 12, 2);  // b's server id
    // Each object is owned by the queue it sits in, so the queues' destructors free all four
    // whatever the moves below do.
    ASSERT_EQ(queue.PushBack(a, true, false), 0);
    ASSERT_EQ(queue.PushBack(b, true, false), 0);
    ASSERT_EQ(other.PushBack(rivalA, true, false), 0);
    ASSERT_EQ(other.PushBack(rivalB, true, false), 0);
    // A refused move of the head leaves the order as it was: a is still first.
    EXPECT_EQ(queue.MoveHeadToBack(&other), -1);
    EXPECT_EQ(::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(QueueNames(queue), Names({"a", "b"}));
    // Moving a given object differs from moving the head: after the refusal b comes back at the
    // front, so a, b turns into b, a. A caller that walks the queue must not count on the old
    // order after a failure.
    EXPECT_EQ(queue.MoveToBack(b, &other), -1);
    EXPECT_EQ(::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(QueueNames(queue), Names({"b", "a"}));  // put back at the front
    // The owned flag has to survive the way out and back; without it nobody would delete b when
    // the queue goes.
    EXPECT_TRUE(queue.IsOwned(b));
    EXPECT_EQ(QueueNames(other), Names({"x", "y"}));

    SyncQueue empty;
    ::SetLastError(0);
    EXPECT_EQ(empty.MoveHeadToBack(&other), -1);
    EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(empty.PopFront(), -1);
    // a sits in the other queue named queue, not in this one, so there is nothing to discard and
    // the call fails with ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(empty.Discard(a), -1);
    EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(SyncQueueTest, ClearDeletesOnlyOwnedObjects) {
    SyncJournal journal;
    std::unique_ptr<ScriptedSyncObject> kept(Make("kept", 1, 1, &journal));
    {
        // The inner scope ends the queue's life before the last checks, so that they see the
        // effect of its destructor.
        SyncQueue queue;
        ASSERT_EQ(queue.PushBack(kept.get(), false, false), 0);
        ASSERT_EQ(queue.PushBack(Make("owned", 2, 2, &journal), true, false), 0);
        queue.Clear();
        EXPECT_EQ(queue.Count(), 0);
        EXPECT_EQ(journal.Entries(), Names({"owned:deleted"}));
        // Clear also takes the queue off the container list of objects that survive it. Otherwise
        // kept would still point to a queue that is gone once the scope closes.
        EXPECT_EQ(kept->ContainerCount(), 0);
        // A cleared queue can be used again; this object is left inside on purpose for the
        // destructor to delete.
        ASSERT_EQ(queue.PushBack(Make("last", 3, 3, &journal), true, false), 0);
    }
    EXPECT_EQ(journal.CountOf("last:deleted"), 1);  // the destructor clears
    EXPECT_EQ(journal.CountOf("kept:deleted"), 0);
}

TEST(SyncObjectPoolTest, AdditionsAndReplacements) {
    SyncJournal journal;
    // Declared before the pool, which is given its address, so the listener lives longer than the
    // pool.
    RecordingPoolListener listener;
    GenericSyncObjectPool pool;
    pool.AddListener(&listener);
    auto* a = Make("a", 1, 1, &journal);
    ASSERT_EQ(pool.Add(a, false), 0);
    EXPECT_EQ(pool.Add(a, false), 0);  // again: nobody is told
    EXPECT_EQ(listener.Events(), Names({"added:a"}));
    EXPECT_EQ(pool.GetCount(), 1);

    struct Case {
        const char* label;
        std::uint32_t local;
        std::uint32_t remote;
        bool replace;
        int result;
        DWORD error;
        Names events;
    };
    auto* b = Make("b", 2, 2, &journal);
    ASSERT_EQ(pool.Add(b, false), 0);
    listener.Clear();
    // The rows share one pool and depend on their order: the two refusals must leave a and b in
    // place for the third. There the new object has the local id of a and the server id of b, so
    // it displaces both, and the removals are reported before the addition.
    const Case cases[] = {
        {"local id taken", 1, 9, false, -1, ERROR_ALREADY_EXISTS, {}},
        {"server id taken", 9, 2, false, -1, ERROR_ALREADY_EXISTS, {}},
        {"replaces two objects", 1, 2, true, 0, 0, {"removed:a", "removed:b", "added:n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        listener.Clear();
        auto* n = Make("n", c.local, c.remote, &journal);
        ::SetLastError(0);
        EXPECT_EQ(pool.Add(n, c.replace), c.result);
        if (c.result != 0) {
            // After a refused Add the object is still the caller's to delete. Since it never
            // entered the pool, its deletion must not reach the listener, which the empty event
            // list below confirms.
            EXPECT_EQ(::GetLastError(), c.error);
            delete n;
        }
        EXPECT_EQ(listener.Events(), c.events);
    }
    // Replacing deletes the displaced objects rather than just unlinking them. Two went out and
    // one came in, which leaves a count of 1.
    EXPECT_EQ(journal.CountOf("a:deleted"), 1);
    EXPECT_EQ(journal.CountOf("b:deleted"), 1);
    EXPECT_EQ(pool.GetCount(), 1);

    // A pooled object whose local id changed behind the pool's back (the indices cannot follow):
    // the local index misses it, its server id is found under itself.
    auto* n = static_cast<ScriptedSyncObject*>(pool.AtLocalIndex(0));
    // Remove gives the object back without deleting it, so the test deletes it itself and starts
    // the next part with an empty pool.
    ASSERT_EQ(pool.Remove(n), 0);
    delete n;
    std::vector<ScriptedSyncObject*> row;
    for (std::uint32_t k : {1u, 5u, 9u, 13u, 17u}) {
        row.push_back(Make("r" + std::to_string(k), k, 100 + k, &journal));
        ASSERT_EQ(pool.Add(row.back(), false), 0);
    }
    row[1]->SetLocal(ScriptedSyncObject::Id(12));
    ::SetLastError(0);
    // The index still has the changed row in the slot of 5, so by local id it reads 1, 12, 9, 13,
    // 17. A bisecting search for 12 starts at 9, goes right and misses it. The unchanged server id
    // does lead to the same object, and this contradiction is reported as ERROR_BAD_ARGUMENTS, not
    // as a duplicate.
    EXPECT_EQ(pool.Add(row[1], false), -1);
    EXPECT_EQ(::GetLastError(), ERROR_BAD_ARGUMENTS);
    // Putting the old id back restores the order of the local index before the pool is torn down.
    row[1]->SetLocal(ScriptedSyncObject::Id(5));
}

TEST(SyncObjectPoolTest, LookupsPushAllAndRemove) {
    GenericSyncObjectPool pool;
    // Added as 3, 1, 2 so that insertion order differs from id order. The names follow the local
    // number, 1 being a, while the server number 10 - n runs the other way, so a lookup that used
    // the wrong index would return another object.
    for (std::uint32_t n : {3u, 1u, 2u}) {
        ASSERT_EQ(pool.Add(Make(std::string(1, static_cast<char>('a' + n - 1)), n, 10 - n), false), 0);
    }
    EXPECT_EQ(pool.GetCount(), 3);
    EXPECT_EQ(pool.AtLocalIndex(3), nullptr);
    EXPECT_EQ(pool.AtLocalIndex(-1), nullptr);
    // a has local number 1, so its server number is 10 - 1 = 9 and the full id is 1000 + 9.
    const auto id = ScriptedSyncObject::Id(1009);
    auto* a = static_cast<ScriptedSyncObject*>(pool.FindByRemoteId(static_cast<ULONG>(id.size()), id.data()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Name(), "a");
    ::SetLastError(0);
    EXPECT_EQ(pool.FindByLocalId(16, ScriptedSyncObject::Id(77).data()), nullptr);
    EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
    SyncQueue queue;
    // The result counts the accepted pushes. The queue gets the objects unowned, so the pool
    // remains the one to delete them.
    EXPECT_EQ(pool.PushAllBack(&queue), 3);
    EXPECT_EQ(QueueNames(queue), Names({"c", "b", "a"}));  // last of the local index first
    EXPECT_FALSE(queue.IsOwned(a));
    EXPECT_EQ(pool.PushAllBack(&queue), 3);  // all queued already: counted, not moved
    EXPECT_EQ(QueueNames(queue), Names({"c", "b", "a"}));
    // Once removed, a is no longer deleted by the pool, hence the explicit delete below. It is
    // still in the queue, since Remove concerns the pool alone.
    ASSERT_EQ(pool.Remove(a), 0);
    EXPECT_EQ(pool.Remove(a), -1);
    EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
    delete a;  // leaves the queue too
    EXPECT_EQ(QueueNames(queue), Names({"c", "b"}));
}

// An object held by the pool, three queues and a listener list is deleted: nothing keeps it.
TEST(SyncObjectPoolTest, DeletingAPooledAndQueuedObjectLeavesNoContainerHoldingIt) {
    SyncJournal journal;
    RecordingPoolListener listener;
    GenericSyncObjectPool pool;
    pool.AddListener(&listener);
    SyncQueue properties;
    SyncQueue content;
    SyncQueue errors;
    SyncQueue watchers;
    auto* a = Make("a", 1, 1, &journal);
    auto* b = Make("b", 2, 2, &journal);
    for (ScriptedSyncObject* object : {a, b}) {
        ASSERT_EQ(pool.Add(object, false), 0);
        ASSERT_EQ(properties.PushBack(object, false, false), 0);
        ASSERT_EQ(content.PushBack(object, false, false), 0);
    }
    ASSERT_EQ(errors.PushBack(a, false, false), 0);
    ASSERT_EQ(watchers.PushBack(a, false, false), 0);
    // Five containers: the pool and the four queues.
    EXPECT_EQ(a->ContainerCount(), 5);
    listener.Clear();
    delete a;
    EXPECT_EQ(listener.Events(), Names({"removed:a"}));
    EXPECT_EQ(pool.GetCount(), 1);
    EXPECT_EQ(QueueNames(properties), Names({"b"}));
    EXPECT_EQ(QueueNames(content), Names({"b"}));
    EXPECT_EQ(errors.Count(), 0);
    EXPECT_EQ(watchers.Count(), 0);
    EXPECT_EQ(pool.FindByLocalId(16, ScriptedSyncObject::Id(1).data()), nullptr);
    // The queue keeps lookups by id beside its order, and they have to lose the object too; a
    // stale entry would return a deleted pointer even though the list of names looks right.
    EXPECT_EQ(properties.FindByRemoteId(16, ScriptedSyncObject::Id(1001).data()), nullptr);

    // A destroyed object of a queue step: the same.
    b->content = {kSyncDestroy};
    // No queue owns b, yet destroy deletes it, and the deletion takes it out of the pool and the
    // properties queue, which had no part in this step.
    ASSERT_TRUE(RunQueueStep(nullptr, kSyncStepContent, &content, &errors));
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_EQ(properties.Count(), 0);
    EXPECT_EQ(journal.CountOf("b:deleted"), 1);
}

// Random pushes, moves and removals on one queue against a list (the order) and a map (the
// owned flags); deletions are counted against the reference.
TEST(SyncQueueTest, RandomOperationsMatchAListAndASet) {
    // The seed is fixed and the numbers are drawn with plain remainders of mt19937, whose sequence
    // the C++ standard defines, so a failing step can be repeated exactly.
    const std::uint32_t seed = 20261215;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    SyncJournal journal;
    constexpr int kObjects = 40;
    std::vector<ScriptedSyncObject*> objects;
    // Indices of objects not yet deleted. The vector keeps the pointers of deleted ones, so this
    // set must be asked before an element is dereferenced.
    std::set<int> alive;
    for (int i = 0; i < kObjects; ++i) {
        objects.push_back(Make("o" + std::to_string(i), static_cast<std::uint32_t>(i),
                               static_cast<std::uint32_t>(i), &journal));
        alive.insert(i);
    }
    SyncQueue queue;
    std::list<int> order;
    std::map<int, bool> owned;
    // Translates a pointer into its index in the model. A pointer that is not in the vector gives
    // 40, which matches no entry of the reference list and so fails the comparison.
    const auto index = [&](GenericSyncObject* object) {
        return static_cast<int>(std::find(objects.begin(), objects.end(), object) - objects.begin());
    };
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const int i = static_cast<int>(random() % kObjects);
        if (alive.count(i) == 0) {
            continue;
        }
        const bool queued = owned.count(i) != 0;
        // One push in four makes the queue the owner, so that objects are deleted along the way
        // without the set running out early.
        const bool flag = random() % 4 == 0;
        switch (random() % 5) {
            case 0:
            case 1: {
                const bool move = random() % 2 == 0;
                ASSERT_EQ(queue.PushBack(objects[i], flag, move), 0);
                // Three cases, as in the table test: a new object goes to the back, a queued one
                // goes there if asked to move, and otherwise keeps its place. The flag is
                // overwritten in all three.
                if (!queued) {
                    order.push_back(i);
                } else if (move) {
                    order.remove(i);
                    order.push_back(i);
                }
                owned[i] = flag;
                break;
            }
            case 2:
                ASSERT_EQ(queue.PushFront(objects[i], flag), 0);
                order.remove(i);
                order.push_front(i);
                owned[i] = flag;
                break;
            case 3:
                // Remove does not delete, whatever the owned flag says, so alive stays as it is
                // and the object may be pushed again later.
                ASSERT_EQ(queue.Remove(objects[i]), queued ? 0 : -1);
                order.remove(i);
                owned.erase(i);
                break;
            default:
                // This branch works on the head of the queue; the object drawn for this step plays
                // no part.
                if (order.empty()) {
                    ASSERT_EQ(queue.PopFront(), -1);
                    break;
                }
                const int head = order.front();
                ASSERT_EQ(index(queue.Front()), head);
                ASSERT_EQ(queue.PopFront(), 0);
                order.pop_front();
                // Popping deletes an owned head, so it leaves alive too. The flag must be read
                // before its entry is erased in the line after.
                if (owned[head]) {
                    alive.erase(head);
                }
                owned.erase(head);
                break;
        }
        std::vector<int> actual;
        for (GenericSyncObject* object : queue.InOrder()) {
            actual.push_back(index(object));
        }
        ASSERT_EQ(actual, std::vector<int>(order.begin(), order.end()));
        ASSERT_EQ(queue.Count(), static_cast<std::int32_t>(order.size()));
    }
    // Checked before Clear, which deletes owned objects without updating alive. Each object must
    // have been deleted exactly once or not at all.
    for (int i = 0; i < kObjects; ++i) {
        EXPECT_EQ(journal.CountOf("o" + std::to_string(i) + ":deleted"), alive.count(i) == 0 ? 1 : 0);
    }
    queue.Clear();
    for (int i : alive) {
        // Clear has already deleted the owned ones that were still queued. The rest, unowned or
        // not queued, are freed here; for an object that is not queued the map lookup creates a
        // false entry, which gives the right answer.
        if (!owned[i]) {
            delete objects[i];
        }
    }
}

}  // namespace
}  // namespace sorvan
