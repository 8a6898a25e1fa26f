/*
 * Checks the identifier ordering first, then the sorted list built on it, and last the map that
 * stores a value beside each identifier. Small helpers build identifiers as byte vectors and read
 * stored ones back, so the cases compare whole values. Failure cases make a chosen MAPI allocation
 * fail and then check what the container still holds. One longer case runs pseudo-random additions
 * and removals against a sorted vector that serves as the model.
 */
#include "mapi/values/entry_id_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mapi/values/entry_id_value_map.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

using EntryIdListTest = testing::MapiMemoryTest;

// A 36-byte server identifier with every field given.
Bytes StoreId(ULONG owner, ULONG folderOfMessage, BYTE type, ULONG number, WORD attachment = 0,
              BYTE version = kStoreEntryIdVersion, BYTE flag = 0, BYTE uidByte = 0x16) {
    // Value initialisation zeroes the fields not set below, so two identifiers built from the same
    // arguments are equal byte for byte.
    StoreEntryId id{};
    id.flags[0] = flag;
    id.providerUid = kStoreProviderUid;
    // Only the first byte of the provider UID is replaced, which is enough to make two providers
    // differ while the rest stays the same.
    id.providerUid.ab[0] = uidByte;
    id.version = version;
    id.type = type;
    id.attachmentNumber = attachment;
    id.owner = owner;
    id.objectNumber = number;
    id.folderNumber = folderOfMessage;
    Bytes bytes(sizeof id);
    std::memcpy(bytes.data(), &id, sizeof id);
    return bytes;
}

Bytes Plain(std::initializer_list<BYTE> bytes) {
    return Bytes(bytes);
}

// Reduces a comparison result to -1, 0 or 1, so the cases depend on its sign and not on its
// magnitude.
int Sign(int value) {
    return (value > 0) - (value < 0);
}

TEST_F(EntryIdListTest, OrderOfIdentifiers) {
    // Most 36-byte cases set a later field against the expected result, so a wrong field order
    // would flip the sign. In "owner before folder" the first ID has the smaller owner, 1 against
    // 2, but the larger folder, 9 against 1, and must still come first.
    struct Case {
        const char* name;
        Bytes first;
        Bytes second;
        int expected;
    };
    // Little-endian fields: 0x100 > 0xFF although its first byte is smaller.
    const Case cases[] = {
        {"shorter first", Bytes(24, 0xFF), StoreId(0, 0, 5, 0), -1},
        {"size compared unsigned", Bytes(5, 0), Bytes(4, 0), 1},
        {"flags ignored, other size", Plain({1, 2, 3, 4, 9}), Plain({5, 6, 7, 8, 9}), 0},
        {"bytes after the flags", Plain({0, 0, 0, 0, 1, 0x80}), Plain({0, 0, 0, 0, 1, 0x7F}), 1},
        {"flags ignored, 36 bytes", StoreId(1, 2, 5, 3, 0, 2, 0x00), StoreId(1, 2, 5, 3, 0, 2, 0xFF), 0},
        {"provider UID before owner", StoreId(9, 0, 5, 0, 0, 2, 0, 0x10), StoreId(1, 0, 5, 0, 0, 2, 0, 0x20),
         -1},
        {"owner before folder", StoreId(1, 9, 5, 9), StoreId(2, 1, 5, 1), -1},
        {"owner little-endian", StoreId(0x100, 0, 5, 0), StoreId(0xFF, 0, 5, 0), 1},
        {"folder before type", StoreId(1, 1, 0x45, 9), StoreId(1, 2, 5, 1), -1},
        {"type before UID", StoreId(1, 2, 5, 900), StoreId(1, 2, 0x45, 3), -1},
        {"UID within a type", StoreId(1, 2, 5, 0x100), StoreId(1, 2, 5, 0xFF), 1},
        {"UID before attachment", StoreId(1, 2, 7, 3, 9), StoreId(1, 2, 7, 4, 1), -1},
        {"attachment before version", StoreId(1, 2, 7, 3, 0x100, 1), StoreId(1, 2, 7, 3, 0xFF, 9), 1},
        {"version last", StoreId(1, 2, 5, 3, 0, 1), StoreId(1, 2, 5, 3, 0, 2), -1},
        {"equal", StoreId(1, 2, 5, 3), StoreId(1, 2, 5, 3), 0},
        {"four bytes are all flags", Plain({1, 2, 3, 4}), Plain({5, 6, 7, 8}), 0},
        {"short ones by size alone", Plain({9}), Plain({1, 1}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sign(CompareStoreEntryIds(static_cast<ULONG>(c.first.size()), c.first.data(),
                                            static_cast<ULONG>(c.second.size()), c.second.data())),
                  c.expected);
        // The swapped call must give the opposite sign; a comparison that is right in one
        // direction only would break the binary search.
        EXPECT_EQ(Sign(CompareStoreEntryIds(static_cast<ULONG>(c.second.size()), c.second.data(),
                                            static_cast<ULONG>(c.first.size()), c.first.data())),
                  -c.expected);
    }
}

HRESULT Add(EntryIdList& list, const Bytes& id, std::int32_t* index = nullptr) {
    return list.Add(static_cast<ULONG>(id.size()), id.data(), index);
}

Bytes At(const EntryIdList& list, std::int32_t index) {
    ULONG size = 0;
    const BYTE* bytes = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. If GetAt
    // fails, size 0 and the null pointer give an empty vector, and the caller's comparison then
    // reports the difference.
    EXPECT_EQ(list.GetAt(index, &size, &bytes), S_OK);
    return Bytes(bytes, bytes + size);
}

TEST_F(EntryIdListTest, KeepsOneSortedCopyOfEachId) {
    EntryIdList list;
    Bytes message = StoreId(1, 2, 5, 7);
    const Bytes associated = StoreId(1, 2, 0x45, 1);
    const Bytes shortId = Plain({0, 0, 0, 0, 1});
    std::int32_t index = -1;
    // The IDs arrive in descending order, so each one lands at index 0: type 5 sorts before type
    // 0x45, and the 5-byte ID sorts before both 36-byte ones.
    ASSERT_EQ(Add(list, associated, &index), S_OK);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(Add(list, message, &index), S_OK);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(Add(list, shortId, &index), S_OK);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(list.Count(), 3);

    // The same ID with other flag bytes is present: the index of the present one, no change.
    const Bytes flagged = StoreId(1, 2, 5, 7, 0, 2, 0xFF);
    EXPECT_EQ(Add(list, flagged, &index), MAPI_E_COLLISION);
    // The order is now shortId, message, associated, so the match is the middle element.
    EXPECT_EQ(index, 1);
    EXPECT_EQ(list.Count(), 3);

    // The list holds its own copy.
    message[30] = 0x55;
    // The stored bytes still equal a freshly built ID although the caller's vector has just been
    // changed.
    EXPECT_EQ(At(list, 1), StoreId(1, 2, 5, 7));
    EXPECT_EQ(At(list, 0), shortId);
    EXPECT_EQ(At(list, 2), associated);

    EXPECT_TRUE(list.Find(static_cast<ULONG>(flagged.size()), flagged.data(), &index));
    EXPECT_EQ(index, 1);
    const Bytes absent = StoreId(1, 2, 5, 8);
    EXPECT_FALSE(list.Find(static_cast<ULONG>(absent.size()), absent.data(), &index));
    // Object number 8 would go after number 7 at index 1 and before the type 0x45 ID at index 2.
    EXPECT_EQ(index, 2);

    EXPECT_EQ(list.Remove(static_cast<ULONG>(absent.size()), absent.data()), MAPI_E_NOT_FOUND);
    // Removal compares like the search does, so the ID with different flag bytes removes the
    // stored one.
    EXPECT_EQ(list.Remove(static_cast<ULONG>(flagged.size()), flagged.data()), S_OK);
    EXPECT_EQ(list.Count(), 2);
}

TEST_F(EntryIdListTest, IndexesOutOfRangeAndUnusableIds) {
    EntryIdList list;
    // The value 7 is a marker: it shows below that a refused GetAt did not write its output.
    ULONG size = 7;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&size);
    std::int32_t index = -1;
    EXPECT_FALSE(list.Find(36, StoreId(1, 1, 5, 1).data(), &index));
    EXPECT_EQ(index, 0) << "the insertion index of an empty list";
    EXPECT_EQ(list.GetAt(0, &size, &bytes), E_INVALIDARG);
    EXPECT_EQ(size, 7u) << "outputs untouched";
    EXPECT_EQ(list.RemoveAt(0), E_INVALIDARG);
    ASSERT_EQ(Add(list, StoreId(1, 1, 5, 1)), S_OK);
    struct Case {
        std::int32_t index;
        HRESULT expected;
    };
    // With one element stored, these are an index below zero, the first index past the end, and
    // the largest 32-bit one.
    for (const Case c : {Case{-1, E_INVALIDARG}, Case{1, E_INVALIDARG}, Case{0x7FFFFFFF, E_INVALIDARG}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(list.GetAt(c.index, &size, &bytes), c.expected);
        EXPECT_EQ(list.RemoveAt(c.index), c.expected);
    }
    // Shorter than the flag bytes, or no bytes: never a key.
    const Bytes three = Plain({1, 2, 3});
    EXPECT_EQ(Add(list, three), E_INVALIDARG);
    EXPECT_EQ(list.Add(8, nullptr), E_INVALIDARG);
    EXPECT_FALSE(list.Find(3, three.data()));
    // Remove looks the key up through Find, so an unusable ID is reported as absent, whereas Add
    // refuses it as an invalid argument.
    EXPECT_EQ(list.Remove(3, three.data()), MAPI_E_NOT_FOUND);
    EXPECT_EQ(list.Count(), 1);
}

TEST_F(EntryIdListTest, DuplicatesGoBeforeTheirEqualAndCopiesCanBeSkipped) {
    const Bytes id = StoreId(1, 1, 5, 1);
    EntryIdList duplicates(true, true);
    std::int32_t index = -1;
    ASSERT_EQ(Add(duplicates, StoreId(1, 1, 5, 0)), S_OK);
    ASSERT_EQ(Add(duplicates, id), S_OK);
    ASSERT_EQ(Add(duplicates, id, &index), S_OK);
    // The list held object numbers 0 and 1; the second copy of number 1 takes index 1 and pushes
    // its equal to index 2.
    EXPECT_EQ(index, 1);
    EXPECT_EQ(duplicates.Count(), 3);

    // This list keeps the caller's pointer, so id has to outlive it; id is declared earlier in the
    // scope and is therefore destroyed later.
    EntryIdList borrowed(false, false);
    ASSERT_EQ(Add(borrowed, id), S_OK);
    ULONG size = 0;
    const BYTE* bytes = nullptr;
    ASSERT_EQ(borrowed.GetAt(0, &size, &bytes), S_OK);
    EXPECT_EQ(bytes, id.data()) << "a list without copies points at the caller's bytes";
}

TEST_F(EntryIdListTest, AddAllToAddsTheOthersAndReportsTheCollision) {
    EntryIdList source;
    EntryIdList target;
    for (ULONG uid = 1; uid <= 5; ++uid) {
        ASSERT_EQ(Add(source, StoreId(1, 1, 5, uid)), S_OK);
    }
    ASSERT_EQ(Add(target, StoreId(1, 1, 5, 2)), S_OK);
    ASSERT_EQ(Add(target, StoreId(1, 1, 5, 4)), S_OK);
    EXPECT_EQ(source.AddAllTo(target), MAPI_E_COLLISION);
    // Numbers 2 and 4 collide while 5, 3 and 1 are added, so the walk went on past both collisions
    // and the target ends with five.
    EXPECT_EQ(target.Count(), 5);
    EntryIdList empty;
    EXPECT_EQ(source.AddAllTo(empty), S_OK);
    EXPECT_EQ(empty.Count(), 5);

    // Another failure stops the walk (last to first): UID 5 went in before memory ran out.
    EntryIdList partial;
    {
        // The second copy fails: number 5 is copied by the first allocation and number 4 meets the
        // failure. The inner scope ends the simulated failure before the list is examined.
        mapi::test::ScopedAllocationFailure failure(2);
        EXPECT_EQ(source.AddAllTo(partial), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    ASSERT_EQ(partial.Count(), 1);
    EXPECT_EQ(At(partial, 0), StoreId(1, 1, 5, 5));
}

TEST_F(EntryIdListTest, ManyIdsAgainstASortedModel) {
    EntryIdList list;
    std::vector<Bytes> model;
    const auto less = [](const Bytes& a, const Bytes& b) {
        return CompareStoreEntryIds(static_cast<ULONG>(a.size()), a.data(), static_cast<ULONG>(b.size()),
                                    b.data()) < 0;
    };
    // A fixed seed repeats the same generator sequence on every run, so a failure can be
    // reproduced.
    unsigned seed = 12345;
    SCOPED_TRACE(seed);
    // The comma expression advances the state first and then yields its bits 16 to 30, a value
    // from 0 to 0x7FFF. Unsigned arithmetic wraps, so the multiplication has no undefined
    // overflow.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int i = 0; i < 3000; ++i) {
        // About a quarter of the IDs are six bytes long, and the rest draw from 3 * 5 * 2 * 200 =
        // 6000 combinations, few enough for repeats to occur in 3000 rounds.
        const Bytes id = (next() % 4 == 0)
                             ? Bytes{0, 0, 0, 0, static_cast<BYTE>(next()), static_cast<BYTE>(next())}
                             : StoreId(next() % 3, next() % 5, (next() % 2) ? 5 : 0x45, next() % 200);
        const auto place = std::lower_bound(model.begin(), model.end(), id, less);
        // lower_bound gives the first element not less than id, so id is present exactly when it
        // is not less than that element either.
        const bool present = place != model.end() && !less(id, *place);
        const bool remove = next() % 3 == 0;
        if (remove) {
            EXPECT_EQ(list.Remove(static_cast<ULONG>(id.size()), id.data()),
                      present ? S_OK : MAPI_E_NOT_FOUND);
            if (present) {
                model.erase(place);
            }
        } else {
            std::int32_t index = -1;
            EXPECT_EQ(Add(list, id, &index), present ? MAPI_E_COLLISION : S_OK);
            // The position is the same for a collision and for an insertion. It is compared before
            // the model changes, because inserting into the vector invalidates place.
            EXPECT_EQ(index, place - model.begin());
            if (!present) {
                model.insert(place, id);
            }
        }
    }
    ASSERT_EQ(list.Count(), static_cast<std::int32_t>(model.size()));
    for (std::size_t i = 0; i < model.size(); ++i) {
        // Neither side being less means equal under the list's own ordering, which is the equality
        // that decides whether an ID is present.
        EXPECT_FALSE(less(At(list, static_cast<std::int32_t>(i)), model[i]) ||
                     less(model[i], At(list, static_cast<std::int32_t>(i))));
    }
}

TEST_F(EntryIdListTest, AFailedCopyLeavesTheListUnchanged) {
    EntryIdList list;
    ASSERT_EQ(Add(list, StoreId(1, 1, 5, 1)), S_OK);
    // Set up after the first Add, so the allocation that fails is the copy for the second ID.
    mapi::test::ScopedAllocationFailure failure(1);
    EXPECT_EQ(Add(list, StoreId(1, 1, 5, 2)), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(list.Count(), 1);
}

// ---- EntryIdValueMap ----

int destroyed = 0;
void CountDestroyed(std::uint32_t value) {
    // Adds the value itself and not 1, so the total tells which values were destroyed and not just
    // how many.
    destroyed += static_cast<int>(value);
}

TEST_F(EntryIdListTest, ValueMapKeepsValuesBesideTheirIds) {
    // The counter is global, so it is reset in case an earlier run in the same process left a
    // total behind.
    destroyed = 0;
    {
        EntryIdValueMap<std::uint32_t> map(CountDestroyed);
        const Bytes a = StoreId(1, 1, 5, 1);
        const Bytes b = StoreId(1, 1, 5, 2);
        const Bytes c = StoreId(1, 1, 5, 3);
        // The IDs are added in the order c, a, b, so the values must move along with their IDs to
        // read 1, 10, 100 by index.
        ASSERT_EQ(map.Add(36, c.data(), 100, false), S_OK);
        ASSERT_EQ(map.Add(36, a.data(), 1, false), S_OK);
        std::int32_t index = -1;
        ASSERT_EQ(map.Add(36, b.data(), 10, false, &index), S_OK);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(map.ValueAt(0), 1u);
        EXPECT_EQ(map.ValueAt(1), 10u);
        EXPECT_EQ(map.ValueAt(2), 100u);
        EXPECT_EQ(map.ValueAt(3), 0u) << "out of range";
        EXPECT_EQ(map.ValueAt(-1), 0u);

        // The fourth argument selects replacement: with false an existing ID is a collision and
        // keeps its value 10, with true the value becomes 20 at the same index.
        EXPECT_EQ(map.Add(36, b.data(), 20, false, &index), MAPI_E_COLLISION);
        EXPECT_EQ(map.ValueAt(1), 10u);
        // Replacing does not destroy the old value.
        EXPECT_EQ(map.Add(36, b.data(), 20, true, &index), S_OK);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(map.ValueAt(1), 20u);
        EXPECT_EQ(destroyed, 0);

        EXPECT_EQ(map.Remove(36, a.data()), S_OK);
        // The total is 1 because the value stored with the first ID was 1; the failed Remove and
        // Erase below must leave it there.
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(map.Remove(36, a.data()), MAPI_E_NOT_FOUND);
        EXPECT_EQ(map.Erase(5), E_INVALIDARG);
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(map.Count(), 2);
        EXPECT_EQ(map.ValueAt(0), 20u);
    }
    // The sum is 1 from the earlier removal plus 20 and 100 from the values left; the replaced 10
    // is missing because replacing does not destroy it.
    EXPECT_EQ(destroyed, 121) << "destruction runs the destructor on every value left";
}

TEST_F(EntryIdListTest, ValueMapAddThatCannotCopyChangesNothing) {
    EntryIdValueMap<void*> map;
    const Bytes a = StoreId(1, 1, 5, 1);
    mapi::test::ScopedAllocationFailure failure(1);
    EXPECT_EQ(map.Add(36, a.data(), &map, false), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(map.Count(), 0);
    // With nothing stored, index 0 is out of range and reads as a null pointer, so the value of
    // the failed Add did not stay behind.
    EXPECT_EQ(map.ValueAt(0), nullptr);
}

}  // namespace
}  // namespace sorvan
