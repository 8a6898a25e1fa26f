/*
 * Checks an array of 32-bit UIDs whose reversed flag changes how logical indexes map to stored
 * ones while the stored order stays put. The first tests fix small cases by hand: reading, bounds,
 * placement, removal and copying. The last two run seeded random work against plain reference
 * code, one for the search over a set of members, the other for a long mixed series of edits. The
 * hand-built lists come from a helper that adds the UIDs in stored order and sets the flag
 * afterwards, so an expectation has to say which of the two orders it means.
 */
#include "mapi/values/uid_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "mapi/values/ca_exception.h"

namespace sorvan {
namespace {

using Uids = std::vector<std::uint32_t>;

TEST(UidArrayTest, ReversedFlagTurnsLogicalIndexesAround) {
    UidArray uids;
    for (const std::uint32_t uid : {4u, 9u, 11u}) {
        uids.Add(uid);
    }
    EXPECT_EQ(uids.Logical(), (Uids{4, 9, 11}));
    EXPECT_EQ(uids.GetAt(0), 4u);
    uids.ToggleReversed();
    EXPECT_TRUE(uids.Reversed());
    EXPECT_EQ(uids.GetAt(0), 11u);
    EXPECT_EQ(uids.GetAt(2), 4u);
    EXPECT_EQ(uids.Logical(), (Uids{11, 9, 4}));
    EXPECT_EQ(uids.Stored(), (Uids{4, 9, 11}));
    // Truncation counts in stored order: of 4 9 11 it keeps 4 9, which reads 9 4. Cutting by
    // logical order would have left 11 9.
    uids.Truncate(2);
    EXPECT_EQ(uids.Logical(), (Uids{9, 4}));
    uids.RemoveAll();
    EXPECT_TRUE(uids.Empty());
    // Clearing drops the elements but not the direction, so later additions are still read
    // backwards.
    EXPECT_TRUE(uids.Reversed());
}

TEST(UidArrayTest, IndexOutsideTheArrayThrowsInvalidArgument) {
    UidArray uids;
    // An empty array has no last index to count back from, so both directions are tried.
    for (const bool reversed : {false, true}) {
        uids.SetReversed(reversed);
        try {
            (void)uids.GetAt(0);
            // Reached only when GetAt returns normally; it records the failure without throwing,
            // so the handler below is not involved.
            ADD_FAILURE() << "no exception";
        } catch (const CAException& e) {
            EXPECT_EQ(e.Code(), E_INVALIDARG);
        }
    }
    // The array is still reversed from the loop's last round. With one element, mapping index 1 as
    // 1 - 1 - 1 would wrap around in unsigned arithmetic, so the bound has to be checked on the
    // logical index.
    uids.Add(1);
    EXPECT_THROW((void)uids.GetAt(1), CAException);
    // The largest size_t, which stands for a caller's -1 and would wrap if anything were added to
    // it.
    EXPECT_THROW((void)uids.GetAt(static_cast<std::size_t>(-1)), CAException);
}

UidArray Make(const Uids& stored, bool reversed) {
    UidArray uids;
    for (const std::uint32_t uid : stored) {
        uids.Add(uid);
    }
    // The flag goes last and moves no element: `stored` is the stored order in both directions,
    // and a reversed array reads it from the back.
    uids.SetReversed(reversed);
    return uids;
}

// Placement keeps the logical order the caller asked for whichever way the array is stored, and
// answers the new element's logical predecessor (itself when it lands first).
TEST(UidArrayTest, PlacementInLogicalOrder) {
    enum class Op { kAfter, kBefore, kFront, kBack };
    struct Case {
        const char* name;
        Uids stored;
        bool reversed;
        Op op;
        // Unused by the front and back cases, which pass 0.
        std::uint32_t key;
        Uids logical;
        std::uint32_t prior;
    };
    // The UID placed is 9 throughout, and no list holds it beforehand. In "reversed after middle",
    // stored 1 2 3 reads 3 2 1; placing 9 after 2 gives 3 2 9 1, so the array stores 1 9 2 3 and
    // the predecessor is 2. An absent key appends in stored order, which a reversed array reads as
    // the front, hence the predecessor 9 there.
    const Case cases[] = {
        {"after middle", {1, 2, 3}, false, Op::kAfter, 2, {1, 2, 9, 3}, 2},
        {"after last", {1, 2, 3}, false, Op::kAfter, 3, {1, 2, 3, 9}, 3},
        {"before first", {1, 2, 3}, false, Op::kBefore, 1, {9, 1, 2, 3}, 9},
        {"before middle", {1, 2, 3}, false, Op::kBefore, 3, {1, 2, 9, 3}, 2},
        {"reversed after middle", {1, 2, 3}, true, Op::kAfter, 2, {3, 2, 9, 1}, 2},
        {"reversed after last", {1, 2, 3}, true, Op::kAfter, 1, {3, 2, 1, 9}, 1},
        {"reversed before first", {1, 2, 3}, true, Op::kBefore, 3, {9, 3, 2, 1}, 9},
        {"reversed before middle", {1, 2, 3}, true, Op::kBefore, 2, {3, 9, 2, 1}, 3},
        // A key that is absent puts the UID at the stored end.
        {"absent key", {1, 2, 3}, false, Op::kAfter, 7, {1, 2, 3, 9}, 3},
        {"reversed absent key", {1, 2, 3}, true, Op::kBefore, 7, {9, 3, 2, 1}, 9},
        {"front", {1, 2}, false, Op::kFront, 0, {9, 1, 2}, 9},
        {"reversed front", {1, 2}, true, Op::kFront, 0, {9, 2, 1}, 9},
        {"front of empty", {}, true, Op::kFront, 0, {9}, 9},
        {"back", {1, 2}, false, Op::kBack, 0, {1, 2, 9}, 2},
        {"reversed back", {1, 2}, true, Op::kBack, 0, {2, 1, 9}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UidArray uids = Make(c.stored, c.reversed);
        std::uint32_t prior = 0;
        switch (c.op) {
        case Op::kAfter:
            prior = uids.PlaceAfter(c.key, 9);
            break;
        case Op::kBefore:
            prior = uids.PlaceBefore(c.key, 9);
            break;
        case Op::kFront:
            uids.InsertAtFront(9);
            // InsertAtFront's result is not used here, so the predecessor is read back: the first
            // element counts as its own.
            prior = uids.GetAt(0);
            break;
        case Op::kBack:
            uids.InsertAtBack(9);
            // The element just before the new last one. This needs at least two elements after the
            // insertion, or the subtraction would wrap; both back cases have three.
            prior = uids.GetAt(uids.Size() - 2);
            break;
        }
        EXPECT_EQ(uids.Logical(), c.logical);
        EXPECT_EQ(prior, c.prior);
        // Placement must not turn the array round to make the insertion easier.
        EXPECT_EQ(uids.Reversed(), c.reversed);
    }
}

TEST(UidArrayTest, FindRemoveAndPriorThroughLogicalIndexes) {
    UidArray uids = Make({5, 6, 7, 6}, true);  // logical 6 7 6 5
    // Two elements hold 6. Find answers the lower logical index, 0, which is stored index 3, and
    // not the copy that comes first in stored order.
    EXPECT_EQ(uids.Find(6), 0);
    EXPECT_EQ(uids.Find(5), 3);
    EXPECT_EQ(uids.Find(8), -1);
    // Unlike Find and RemoveAt, PriorUid takes a stored index, while "prior" is meant in logical
    // order.
    EXPECT_EQ(uids.PriorUid(0), 6u);  // stored 5 is logically last, after stored 6
    EXPECT_EQ(uids.PriorUid(3), 6u);  // logically first: itself
    uids.RemoveAt(0);                 // logical 6 (stored index 3)
    EXPECT_EQ(uids.Stored(), (Uids{5, 6, 7}));
    // One 6 is left after RemoveAt, so the first call removes it and the second has nothing to
    // find.
    EXPECT_TRUE(uids.Remove(6));
    EXPECT_FALSE(uids.Remove(6));
    EXPECT_EQ(uids.Stored(), (Uids{5, 7}));
    // With two elements left, 2 is the first index outside the array, whether it is read as
    // logical or stored.
    EXPECT_THROW(uids.RemoveAt(2), CAException);
    EXPECT_THROW((void)uids.PriorUid(2), CAException);
    // A copy has to carry the flag along with the elements; without it 7 5 would read 5 7.
    UidArray copy = uids;
    EXPECT_EQ(copy.Logical(), uids.Logical());
    EXPECT_TRUE(copy.Reversed());
}

// The obvious way of the search: each member in the set's order, each looked for along the range.
std::ptrdiff_t NaiveFindFirstOf(const UidArray& array, std::size_t start, const UidArray& set, bool forward) {
    // Signed sizes let the backward loops count down past 0 and stop.
    const auto n = static_cast<std::ptrdiff_t>(array.Size());
    const auto m = static_cast<std::ptrdiff_t>(set.Size());
    for (std::ptrdiff_t k = 0; k < m; ++k) {
        // The direction applies to the set as well: a backward search tries its last member first.
        // Member order outranks position, so in the array 3 1 with the set 1 3, a forward search
        // from 0 answers 1, where the member 1 stands, although 3 stands at 0.
        const std::uint32_t member = set.GetAt(static_cast<std::size_t>(forward ? k : m - 1 - k));
        if (forward) {
            for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(start); i < n; ++i) {
                if (array.GetAt(static_cast<std::size_t>(i)) == member) {
                    return i;
                }
            }
        } else {
            // Going backwards `start` is exclusive: 3 begins at index 2, and 0 finds nothing. A
            // start beyond the end is cut to the size.
            for (std::ptrdiff_t i = std::min(static_cast<std::ptrdiff_t>(start), n) - 1; i >= 0; --i) {
                if (array.GetAt(static_cast<std::size_t>(i)) == member) {
                    return i;
                }
            }
        }
    }
    return -1;
}

TEST(UidArrayTest, FindFirstOfAgreesWithTheMemberByMemberSearch) {
    // A fixed seed makes each run repeat the same arrays, and the trace prints it with a failure.
    const unsigned seed = 20261212;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    for (int round = 0; round < 2000; ++round) {
        // Sizes 0 to 11, so empty arrays occur too.
        Uids stored(random() % 12);
        for (auto& uid : stored) {
            uid = 1 + random() % 10;  // duplicates on purpose
        }
        Uids members(random() % 5);
        for (auto& uid : members) {
            // Members reach 12 while the array holds only 1 to 10, so 11 and 12 are certain
            // misses.
            uid = 1 + random() % 12;
        }
        const UidArray array = Make(stored, random() % 2 == 0);
        const UidArray set = Make(members, random() % 2 == 0);
        // Runs from 0 to one past the size, to cover both the end itself and a start beyond it.
        const std::size_t start = random() % (stored.size() + 2);
        const bool forward = random() % 2 == 0;
        ASSERT_EQ(array.FindFirstOf(start, set, forward), NaiveFindFirstOf(array, start, set, forward))
            << "round " << round << " start " << start << " forward " << forward;
    }
}

// The array against a plain vector of its stored order, through every operation, with lists
// long enough to be indexed (a few thousand UIDs, so that leaves fill and split), placements
// at the front, the back and around keys, removals, and now and then a UID added twice (the
// array goes back to scanning for a while) or the list refilled.
TEST(UidArrayTest, IndexedListAgreesWithAPlainVector) {
    const unsigned seed = 20270105;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // The reference: a vector in stored order plus the flag, with each answer found by a plain
    // scan.
    struct Model {
        Uids stored;
        bool reversed = false;
        // Maps a logical index to a stored one, and back again, since the mapping is its own
        // inverse: among four elements, reversed, 0 becomes 3 and 3 becomes 0. Needs i below the
        // size.
        std::size_t Logical(std::size_t i) const { return reversed ? stored.size() - 1 - i : i; }
        std::ptrdiff_t Find(std::uint32_t uid) const {
            const std::size_t n = stored.size();
            for (std::size_t i = 0; i < n; ++i) {
                if (stored[Logical(i)] == uid) {
                    return static_cast<std::ptrdiff_t>(i);
                }
            }
            return -1;
        }
        // The lowest stored index holding the UID whichever way the list is read; the size when it
        // is absent.
        std::size_t StoredIndexOf(std::uint32_t uid) const {
            const auto found = std::find(stored.begin(), stored.end(), uid);
            return static_cast<std::size_t>(found - stored.begin());
        }
        // Takes a stored index. In a reversed list the logical predecessor is the next higher
        // stored element, and the stored last has none, so it answers itself.
        std::uint32_t Prior(std::size_t raw) const {
            if (reversed) {
                return raw + 1 < stored.size() ? stored[raw + 1] : stored[raw];
            }
            return raw > 0 ? stored[raw - 1] : stored[raw];
        }
    };
    UidArray array;
    Model model;
    // Fresh UIDs count up from 1, at most one a step, so they stay far below the 1000000 from
    // which some() draws its strangers.
    std::uint32_t next = 1;
    int indexedSteps = 0;
    for (int step = 0; step < 60000; ++step) {
        const unsigned op = random() % 100;
        // A UID of the list, or now and then one it does not hold.
        const auto some = [&]() -> std::uint32_t {
            if (model.stored.empty() || random() % 8 == 0) {
                return 1000000 + random() % 1000;
            }
            return model.stored[random() % model.stored.size()];
        };
        if (op < 30) {
            const std::uint32_t key = some();
            const std::uint32_t uid = next++;
            const bool after = random() % 2 == 0;
            const std::uint32_t prior = after ? array.PlaceAfter(key, uid) : array.PlaceBefore(key, uid);
            const bool present =
                std::find(model.stored.begin(), model.stored.end(), key) != model.stored.end();
            // The stored end, kept when the key is absent.
            std::size_t raw = model.stored.size();
            if (present) {
                // After the key in a plain list, or before it in a reversed one, means one stored
                // slot further on. With stored 1 2 3 reversed, 9 before 2 goes to index 1 + 1,
                // giving 1 2 9 3, read 3 9 2 1.
                raw = model.StoredIndexOf(key) + ((after != model.reversed) ? 1 : 0);
            }
            model.stored.insert(model.stored.begin() + static_cast<std::ptrdiff_t>(raw), uid);
            ASSERT_EQ(prior, model.Prior(raw)) << "step " << step;
        } else if (op < 40) {
            const std::uint32_t uid = next++;
            if (random() % 2 == 0) {
                array.InsertAtFront(uid);
                // The logical front of a reversed list is its stored end.
                model.stored.insert(model.reversed ? model.stored.end() : model.stored.begin(), uid);
            } else {
                array.InsertAtBack(uid);
                model.stored.insert(model.reversed ? model.stored.begin() : model.stored.end(), uid);
            }
        } else if (op < 55) {
            const std::uint32_t uid = some();
            // Removal takes the first copy in stored order even when reversed, whereas Find below
            // answers the first in logical order. The two differ only while a UID is held twice.
            const auto found = std::find(model.stored.begin(), model.stored.end(), uid);
            const bool present = found != model.stored.end();
            if (present) {
                model.stored.erase(found);
            }
            ASSERT_EQ(array.Remove(uid), present) << "step " << step;
        } else if (op < 62 && !model.stored.empty()) {
            // With an empty list this draw falls through to the Find branch, so the modulus is
            // never zero.
            const std::size_t i = random() % model.stored.size();
            array.RemoveAt(i);
            model.stored.erase(model.stored.begin() + static_cast<std::ptrdiff_t>(model.Logical(i)));
        } else if (op < 85) {
            const std::uint32_t uid = some();
            ASSERT_EQ(array.Find(uid), model.Find(uid)) << "step " << step;
            ASSERT_EQ(array.Contains(uid), model.Find(uid) >= 0) << "step " << step;
        } else if (op < 93 && !model.stored.empty()) {
            const std::size_t i = random() % model.stored.size();
            ASSERT_EQ(array.GetAt(i), model.stored[model.Logical(i)]) << "step " << step;
        } else if (op < 95) {
            array.ToggleReversed();
            model.reversed = !model.reversed;
        } else if (op < 97 && random() % 256 == 0) {
            // A UID added a second time: the list is scanned until it has doubled, and still right.
            const std::uint32_t uid = some();
            array.Add(uid);
            model.stored.push_back(uid);
        } else if (op < 99 && model.stored.size() > 5000) {
            // Keeps the list from growing without limit, and makes the array build itself up again
            // from nothing.
            array.RemoveAll();
            model.stored.clear();
        } else {
            const UidArray copy = array;
            ASSERT_EQ(copy.Logical(), array.Logical()) << "step " << step;
        }
        // Counts the steps that ended with the index in use, for the check after the loop.
        indexedSteps += array.Indexed() ? 1 : 0;
        ASSERT_EQ(array.Size(), model.stored.size()) << "step " << step;
        // Comparing whole lists at each step would be slow, so sizes are compared each time and
        // contents only now and then.
        if (step % 997 == 0) {
            ASSERT_EQ(array.Stored(), model.stored) << "step " << step;
        }
    }
    // The last step is not a multiple of 997, so the final contents still need comparing.
    EXPECT_EQ(array.Stored(), model.stored);
    // Without this the test could pass on scanning alone and say nothing about the index.
    EXPECT_GT(indexedSteps, 30000);
}

}  // namespace
}  // namespace sorvan
