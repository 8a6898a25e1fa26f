/*
 * Exercises EntryIdMap with synthetic IDs that differ in a number byte, in the flag bytes or in
 * length. The fixture wraps Add, Lookup and Contains for byte vectors, and its Lookup frees the
 * returned buffer, so that tests compare plain values. Most behaviour is checked from both sides
 * of the map, because a mapping lives in two indices that must agree. Small scenarios cover
 * conflicts, removal, failed allocations and waiting, and a long pseudo-random run compares the
 * map with a simple model.
 */
#include "mapi/values/entry_id_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

class EntryIdMapTest : public testing::MapiMemoryTest {
protected:
    void TearDown() override {
        // map_ is a member, so its destructor runs only after TearDown; clearing it here gives its
        // buffers back before the base class tears down.
        map_.Clear();
        MapiMemoryTest::TearDown();
    }

    // Local IDs: 8 bytes (or `size`), the number after the flag bytes. Remote IDs: 36 bytes.
    static Bytes Local(BYTE number, BYTE flag = 0, std::size_t size = 8) {
        // The size must be at least 5, as the number goes to index 4, the first byte that counts
        // in comparisons. Local(1, 0xAA) is AA 00 00 00 01 00 00 00.
        Bytes id(size, 0);
        id[0] = flag;
        id[4] = number;
        return id;
    }
    static Bytes Remote(BYTE number, BYTE flag = 0, std::size_t size = 36) {
        return Local(number, flag, size);
    }

    HRESULT Add(const Bytes& local, const Bytes& remote, bool replace) {
        return map_.Add(static_cast<ULONG>(local.size()), local.data(), static_cast<ULONG>(remote.size()),
                        remote.data(), replace);
    }
    // The counterpart, or empty when the lookup fails.
    Bytes Lookup(EntryIdSide side, const Bytes& id) {
        ULONG size = 0;
        BYTE* out = nullptr;
        if (map_.Lookup(side, static_cast<ULONG>(id.size()), id.data(), &size, &out) != S_OK) {
            return {};
        }
        // The bytes are copied before the buffer is freed. An empty result cannot be mistaken for
        // a mapped ID, since the map refuses IDs that short.
        Bytes copy(out, out + size);
        MAPIFreeBufferAndNull(&out);
        return copy;
    }
    bool Mapped(EntryIdSide side, const Bytes& id) {
        return map_.Contains(side, static_cast<ULONG>(id.size()), id.data());
    }

    EntryIdMap map_;
};

TEST_F(EntryIdMapTest, SamePairTwiceIsOneMappingWhateverTheFlagBytes) {
    ASSERT_EQ(Add(Local(1), Remote(1), false), S_OK);
    EXPECT_EQ(Add(Local(1), Remote(1), false), S_OK);
    EXPECT_EQ(Add(Local(1, 0xAA), Remote(1, 0xBB), false), S_OK);
    EXPECT_EQ(map_.Count(), 1);
    // The flag 0x77 in the query does not hinder the match. The result has flag 0 rather than
    // 0xBB, which shows that the repeated Add did not overwrite the first copy.
    EXPECT_EQ(Lookup(EntryIdSide::kLocal, Local(1, 0x77)), Remote(1)) << "the stored copy keeps its flags";
    EXPECT_EQ(Lookup(EntryIdSide::kRemote, Remote(1)), Local(1));
}

// Each row starts from the mappings given, adds one pair, and names what is mapped afterwards.
TEST_F(EntryIdMapTest, AddKeepsTheMapOneToOne) {
    struct Mapping {
        BYTE local;
        BYTE remote;
        std::size_t remoteSize = 36;
    };
    struct Case {
        const char* name;
        std::vector<Mapping> before;
        Mapping added;
        bool replace;
        HRESULT expected;
        std::vector<Mapping> after;
    };
    // The sixth row is the fullest case: 1-9, 2-1 and 3-3 are mapped and 1-1 is added. Local 1
    // gives up remote 9, remote 1 gives up local 2, and 3-3 stays, so three mappings become two.
    const Case cases[] = {
        {"L to R2 without replace", {{1, 1}}, {1, 2}, false, MAPI_E_COLLISION, {{1, 1}}},
        {"L to R2 with replace", {{1, 1}}, {1, 2}, true, S_OK, {{1, 2}}},
        {"L to R2 of another size", {{1, 1}}, {1, 2, 40}, true, S_OK, {{1, 2, 40}}},
        {"L2 to R without replace", {{1, 1}}, {2, 1}, false, MAPI_E_COLLISION, {{1, 1}}},
        {"L2 to R with replace", {{1, 1}}, {2, 1}, true, S_OK, {{2, 1}}},
        {"L to R over L to R1 and L2 to R", {{1, 9}, {2, 1}, {3, 3}}, {1, 1}, true, S_OK, {{1, 1}, {3, 3}}},
        {"the same over another size", {{1, 9, 40}, {2, 1}}, {1, 1}, true, S_OK, {{1, 1}}},
        {"new pair among others", {{1, 1}, {3, 3}}, {2, 2}, false, S_OK, {{1, 1}, {2, 2}, {3, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        map_.Clear();
        for (const Mapping& m : c.before) {
            // Set up without replace, so the starting mappings of a row must not conflict with
            // each other.
            ASSERT_EQ(Add(Local(m.local), Remote(m.remote, 0, m.remoteSize), false), S_OK);
        }
        EXPECT_EQ(Add(Local(c.added.local), Remote(c.added.remote, 0, c.added.remoteSize), c.replace),
                  c.expected);
        // The count catches a stale mapping that the lookups of the expected ones would not
        // notice.
        EXPECT_EQ(map_.Count(), static_cast<std::int32_t>(c.after.size()));
        for (const Mapping& m : c.after) {
            EXPECT_EQ(Lookup(EntryIdSide::kLocal, Local(m.local)), Remote(m.remote, 0, m.remoteSize));
            EXPECT_EQ(Lookup(EntryIdSide::kRemote, Remote(m.remote, 0, m.remoteSize)), Local(m.local));
        }
        // A mapping that went is gone from both sides.
        for (const Mapping& m : c.before) {
            bool kept = false;
            for (const Mapping& a : c.after) {
                // The size takes part, because remote IDs with the same number but 36 and 40 bytes
                // are different IDs.
                kept = kept || (a.local == m.local && a.remote == m.remote && a.remoteSize == m.remoteSize);
            }
            if (!kept) {
                const Bytes remote = Remote(m.remote, 0, m.remoteSize);
                // Compared for inequality rather than absence: either ID may now be mapped to
                // something else, as local 1 is to remote 2 in the second row.
                EXPECT_NE(Lookup(EntryIdSide::kRemote, remote), Local(m.local));
                EXPECT_NE(Lookup(EntryIdSide::kLocal, Local(m.local)), remote);
            }
        }
    }
}

TEST_F(EntryIdMapTest, LookupCopiesUnderTheParentAndLeavesOutputsAloneWhenAbsent) {
    ASSERT_EQ(Add(Local(1), Remote(1), false), S_OK);
    ULONG size = 77;
    BYTE sentinel = 0;
    // A non-null start value makes any write to the output visible, even a write of null.
    BYTE* out = &sentinel;
    const Bytes absent = Remote(2);
    EXPECT_EQ(map_.Lookup(EntryIdSide::kRemote, 36, absent.data(), &size, &out), MAPI_E_NOT_FOUND);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(out, &sentinel);

    void* parent = nullptr;
    ASSERT_EQ(PrivMAPIAllocate(4, &parent, nullptr), S_OK);
    const Bytes local = Local(1);
    ASSERT_EQ(map_.Lookup(EntryIdSide::kLocal, 8, local.data(), &size, &out, parent), S_OK);
    EXPECT_EQ(Bytes(out, out + size), Remote(1));
    MAPIFreeBufferAndNull(&parent);  // frees the copy with it

    mapi::test::ScopedAllocationFailure failure(1);
    // The earlier copy went with its parent, so out is dangling here; the sentinel also lets the
    // check below see that it was set to null.
    out = &sentinel;
    EXPECT_EQ(map_.Lookup(EntryIdSide::kLocal, 8, local.data(), &size, &out), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(EntryIdMapTest, RemoveAndRemovePair) {
    ASSERT_EQ(Add(Local(1), Remote(1), false), S_OK);
    ASSERT_EQ(Add(Local(2), Remote(2), false), S_OK);
    const Bytes l1 = Local(1);
    const Bytes r2 = Remote(2, 0x99);
    const Bytes r1 = Remote(1);
    // The flag 0x99 differs from the stored one and must not matter. Removing by the remote ID has
    // to take the local record along, which the next line checks.
    EXPECT_EQ(map_.Remove(EntryIdSide::kRemote, 36, r2.data()), S_OK);
    EXPECT_FALSE(Mapped(EntryIdSide::kLocal, Local(2)));
    EXPECT_EQ(map_.Remove(EntryIdSide::kRemote, 36, r2.data()), MAPI_E_NOT_FOUND);

    // Only while still paired with that remote ID.
    EXPECT_EQ(map_.RemovePair(8, l1.data(), 36, Remote(3).data()), MAPI_E_NOT_FOUND);
    // The number matches but the length does not, so this is another ID and the mapping stays.
    EXPECT_EQ(map_.RemovePair(8, l1.data(), 40, Remote(1, 0, 40).data()), MAPI_E_NOT_FOUND);
    EXPECT_EQ(map_.Count(), 1);
    EXPECT_EQ(map_.RemovePair(8, Local(1, 0x42).data(), 36, Remote(1, 0x43).data()), S_OK);
    EXPECT_EQ(map_.Count(), 0);
    EXPECT_EQ(map_.Remove(EntryIdSide::kLocal, 8, l1.data()), MAPI_E_NOT_FOUND);
    EXPECT_EQ(map_.RemovePair(8, l1.data(), 36, r1.data()), MAPI_E_NOT_FOUND);
}

TEST_F(EntryIdMapTest, CopyIdsAndUnusableKeys) {
    for (BYTE n = 1; n <= 3; ++n) {
        ASSERT_EQ(Add(Local(n), Remote(n), false), S_OK);
    }
    EntryIdList remotes;
    ASSERT_EQ(map_.CopyIds(EntryIdSide::kRemote, remotes), S_OK);
    EXPECT_EQ(remotes.Count(), 3);
    EntryIdList locals;
    // Local 2 is put in beforehand to make the walk fail midway: it goes 3, 2, 1, so 1 is never
    // tried.
    ASSERT_EQ(locals.Add(8, Local(2).data()), S_OK);
    EXPECT_EQ(map_.CopyIds(EntryIdSide::kLocal, locals), MAPI_E_COLLISION)
        << "the first failure stops the walk";
    EXPECT_EQ(locals.Count(), 2) << "3 went in, then 2 collided";

    // Three bytes cannot even hold the flags. Add reports such a key as an invalid argument, while
    // Contains simply answers false.
    const BYTE three[3] = {1, 2, 3};
    EXPECT_EQ(map_.Add(3, three, 36, Remote(9).data(), true), E_INVALIDARG);
    EXPECT_EQ(map_.Add(8, Local(9).data(), 36, nullptr, true), E_INVALIDARG);
    EXPECT_FALSE(map_.Contains(EntryIdSide::kLocal, 3, three));
    EXPECT_EQ(map_.Count(), 3);
}

TEST_F(EntryIdMapTest, AFailedAddChangesNothing) {
    ASSERT_EQ(Add(Local(1), Remote(1), false), S_OK);
    ASSERT_EQ(Add(Local(2), Remote(2), false), S_OK);
    mapi::test::ScopedAllocationFailure failure(1);
    // With memory this would replace both mappings. The new buffer is allocated before any
    // removal, so both must survive. The lookups below allocate too while the failure object is in
    // scope, so they count on the failure having been spent on this Add.
    EXPECT_EQ(Add(Local(1), Remote(2), true), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Lookup(EntryIdSide::kLocal, Local(1)), Remote(1));
    EXPECT_EQ(Lookup(EntryIdSide::kLocal, Local(2)), Remote(2));
}

TEST_F(EntryIdMapTest, ReplacingAddsAgainstAModel) {
    std::map<int, int> localToRemote;
    std::map<int, int> remoteToLocal;
    // A fixed seed repeats the same sequence on each run, so the step number printed on a failure
    // is enough to find it again.
    unsigned seed = 4242;
    SCOPED_TRACE(seed);
    const auto next = [&seed] {
        // The unsigned arithmetic wraps by design, and the upper bits are used because the low
        // bits of such a generator repeat quickly. From 4242 the first value is 59391 % 40 = 31.
        return seed = seed * 1103515245u + 12345u, static_cast<int>((seed >> 16) % 40);
    };
    for (int i = 0; i < 4000; ++i) {
        const int local = next();
        const int remote = next();
        // 0 removes, 1 adds without replace, and 2 and 3 add with it, so replacing is the
        // commonest step.
        const int action = next() % 4;
        const Bytes l = Local(static_cast<BYTE>(local));
        // Two sizes of remote IDs, so that the replace path meets both.
        const Bytes r = Remote(static_cast<BYTE>(remote), 0, remote % 2 ? 36 : 24);
        if (action == 0) {
            const auto it = localToRemote.find(local);
            EXPECT_EQ(map_.Remove(EntryIdSide::kLocal, 8, l.data()),
                      it == localToRemote.end() ? MAPI_E_NOT_FOUND : S_OK);
            if (it != localToRemote.end()) {
                // The remote entry goes first, because it->second can no longer be read once the
                // iterator is erased.
                remoteToLocal.erase(it->second);
                localToRemote.erase(it);
            }
            continue;
        }
        const bool replace = action != 1;
        const auto byLocal = localToRemote.find(local);
        // Comparing numbers is enough, since the length follows from the number: remote 7 has 36
        // bytes each time and remote 8 has 24.
        const bool same = byLocal != localToRemote.end() && byLocal->second == remote;
        const bool conflict = !same && (byLocal != localToRemote.end() || remoteToLocal.count(remote) != 0);
        EXPECT_EQ(Add(l, r, replace), (conflict && !replace) ? MAPI_E_COLLISION : S_OK) << i;
        // A refused conflict and a repeated pair both leave the model as it was.
        if (!same && (!conflict || replace)) {
            if (byLocal != localToRemote.end()) {
                remoteToLocal.erase(byLocal->second);
                localToRemote.erase(byLocal);
            }
            // Up to two old pairs go for one new one: with 1-9 and 2-1 in the model, adding 1-1
            // drops both.
            if (const auto byRemote = remoteToLocal.find(remote); byRemote != remoteToLocal.end()) {
                localToRemote.erase(byRemote->second);
                remoteToLocal.erase(byRemote);
            }
            localToRemote[local] = remote;
            remoteToLocal[remote] = local;
        }
    }
    // Equal counts, together with each model pair being found from both sides, leave no room for
    // extra mappings.
    ASSERT_EQ(map_.Count(), static_cast<std::int32_t>(localToRemote.size()));
    for (const auto& [local, remote] : localToRemote) {
        EXPECT_EQ(Lookup(EntryIdSide::kLocal, Local(static_cast<BYTE>(local))),
                  Remote(static_cast<BYTE>(remote), 0, remote % 2 ? 36 : 24));
        EXPECT_EQ(Lookup(EntryIdSide::kRemote, Remote(static_cast<BYTE>(remote), 0, remote % 2 ? 36 : 24)),
                  Local(static_cast<BYTE>(local)));
    }
}

TEST_F(EntryIdMapTest, WaitForIdLooksOnceAtZeroAndWakesOnAnAdd) {
    const Bytes local = Local(5);
    EXPECT_FALSE(map_.WaitForId(EntryIdSide::kLocal, 8, local.data(), 0));
    // Too short for one wait step, so this goes round the loop once and gives up on the second
    // look.
    EXPECT_FALSE(map_.WaitForId(EntryIdSide::kLocal, 8, local.data(), 1));
    std::atomic<bool> found{false};
    // The temporary ID lives until the call returns, so its bytes stay valid for the whole wait.
    // The thread may start before or after the Adds; either way it succeeds, as it searches before
    // it sleeps. With -1 there is no time limit, so join relies on remote 5 being added.
    std::thread waiter([&] { found = map_.WaitForId(EntryIdSide::kRemote, 36, Remote(5).data(), -1); });
    ASSERT_EQ(Add(Local(4), Remote(4), false), S_OK);  // another ID: the waiter goes on waiting
    ASSERT_EQ(Add(local, Remote(5), false), S_OK);
    waiter.join();
    EXPECT_TRUE(found);
    EXPECT_TRUE(map_.WaitForId(EntryIdSide::kLocal, 8, local.data(), 0));
}

}  // namespace
}  // namespace sorvan
