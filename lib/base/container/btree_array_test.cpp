/*
 * Exercises the tree-backed sequence and its pointer variant against std::vector models, with a
 * checker that reads the nodes directly instead of relying on the container's own lookups. A
 * typical test changes the array, repeats the change on the model, compares the two with
 * HoldsInOrder and walks the nodes with TreeChecker; TreeWatch carries the depth from one check to
 * the next. Snapshot takes a byte-exact image for operations that must change nothing, such as
 * refused requests and growth cut short by a failed allocation. Randomized tests use fixed seeds
 * and put them in the failure trace, so a run can be repeated. The pointer tests record the
 * callback's calls to show which values are handed over, and when.
 */
#include "lib/base/container/btree_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/container/btree_array_test_hooks.h"
#include "lib/base/core/hexcept.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

// ---------------------------------------------------------------------------------------------
// Elements and tree inspection

// Test elements: a key in the first four bytes (what FindKey reads), a unique id in the next
// four, and every further byte derived from the id, so a torn or shifted element shows.
struct Item {
    std::uint32_t key;
    std::uint32_t id;
};

// The cast keeps the low byte, so id 1 gives 139 at byte 8 and id 2 gives 270 - 256 = 14.
// Neighbouring bytes of one element differ by 1, so a copy that is off by a single byte fails the
// comparison in Intact as well.
unsigned char FillerByte(std::uint32_t id, int k) {
    return static_cast<unsigned char>(id * 131u + k);
}

// Needs at least 8 bytes at slot, because the key and the id are written whatever size says.
// Callers pass the array's element size or a constant of 8 or more. With size 8 the loop does not
// run and there is no filler.
void Store(void* slot, int size, Item item) {
    auto* bytes = static_cast<unsigned char*>(slot);
    std::memcpy(bytes, &item.key, 4);
    std::memcpy(bytes + 4, &item.id, 4);
    for (int k = 8; k < size; ++k) {
        bytes[k] = FillerByte(item.id, k);
    }
}

// Reads the key and the id through memcpy, so the slot needs no particular alignment. The filler
// bytes are not looked at; a test that cares about them has to go through Intact or HoldsInOrder.
Item Load(const void* slot) {
    Item item;
    std::memcpy(&item.key, slot, 4);
    std::memcpy(&item.id, static_cast<const unsigned char*>(slot) + 4, 4);
    return item;
}

// Compares key and id first, then rebuilds each filler byte from the expected id. For 8-byte
// elements the key and id are the whole element, so a 12-byte or larger element size is needed to
// notice damage further in.
bool Intact(const void* slot, int size, Item item) {
    const Item stored = Load(slot);
    if (stored.key != item.key || stored.id != item.id) {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(slot);
    for (int k = 8; k < size; ++k) {
        if (bytes[k] != FillerByte(item.id, k)) {
            return false;
        }
    }
    return true;
}

// A size of 0 counts as zero, since all_of is true for an empty range. Visit depends on that for
// full nodes, where no unused slot is left to look at.
bool AllZero(const void* memory, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(memory);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Only for inner nodes, with k in [0, fan-out). The pointer is copied out with memcpy because a
// slot need not be aligned for one: with 12-byte elements, child 1 starts at byte 12, which is not
// a multiple of 8.
const BTreeNode* ChildAt(const BTreeArray& array, const BTreeNode* node, int k) {
    const BTreeNode* child;
    std::memcpy(&child, node->slots + static_cast<std::size_t>(array.ElementSize()) * k, sizeof child);
    return child;
}

// Counts children up to the first null slot. The fan-out is tested before the slot is read,
// because a full node has no null slot to stop at and the next read would be past its end.
// Children behind a gap are not counted; Visit reports them as non-zero bytes after the last
// child.
int ChildrenOf(const BTreeArray& array, const BTreeNode* node) {
    int k = 0;
    while (k < array.FanOut() && ChildAt(array, node, k) != nullptr) {
        ++k;
    }
    return k;
}

// Checks every structural rule of the tree: counts add up, leaves share one depth, used slots
// come first and unused slots (and the unused bytes of child slots) are zero, parent links are
// right, and only the root may be empty (and then it does not exist).
class TreeChecker {
public:
    // Keeps a reference, so the array must outlive the checker. The stride is a size_t, which
    // makes the byte offsets computed in Visit size_t products instead of int ones.
    explicit TreeChecker(const BTreeArray& array) : array_(array), stride_(array.ElementSize()) {}

    ::testing::AssertionResult Check() {
        // Starting over here lets one checker run more than once. After a failed check depth_ is
        // still 0 and nodes_ holds only the nodes visited so far, so both figures mean something
        // only after a success.
        depth_ = 0;
        nodes_ = 0;
        leafDepth_ = -1;
        const BTreeNode* root = array_.Root();
        if (root == nullptr) {
            return array_.Count() == 0
                       ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "no root but Count is " << array_.Count();
        }
        if (root->parent != nullptr) {
            return ::testing::AssertionFailure() << "the root has a parent";
        }
        if (root->count < 1) {
            return ::testing::AssertionFailure() << "the root exists but is empty";
        }
        std::string error;
        // The root is level 1, so an array that is a single leaf has depth 1 and depth 0 is left
        // for the empty array.
        Visit(root, 1, &error);
        if (!error.empty()) {
            return ::testing::AssertionFailure() << error;
        }
        depth_ = leafDepth_;
        return ::testing::AssertionSuccess();
    }

    // Levels from the root to the leaves; 0 for an empty array.
    int depth() const { return depth_; }
    // Nodes visited by the last Check, leaves and inner nodes together. The erase test uses it to
    // see that emptied nodes are gone.
    int nodes() const { return nodes_; }

private:
    // Checks the node itself, then its children from left to right, and stops at the first
    // problem: the message is written to *error, and each caller up the recursion returns as soon
    // as it finds the string non-empty. The first message is therefore the one reported.
    void Visit(const BTreeNode* node, int level, std::string* error) {
        ++nodes_;
        const int fanOut = array_.FanOut();
        // Built only on failure: the check runs after every step of the model tests.
        const auto where = [level] { return "node at level " + std::to_string(level) + ": "; };
        if (node->leaf) {
            // This range test has to come before the zero check below. With a count above the
            // fan-out, fanOut - count would be negative and would turn into a huge size once
            // multiplied by the size_t stride.
            if (node->count < 1 || node->count > fanOut) {
                *error = where() + "leaf count " + std::to_string(node->count);
                return;
            }
            // The leftmost leaf sets the depth that the other leaves are held to.
            if (leafDepth_ < 0) {
                leafDepth_ = level;
            } else if (leafDepth_ != level) {
                *error = where() + "leaves at depths " + std::to_string(leafDepth_) + " and " +
                         std::to_string(level);
                return;
            }
            if (!AllZero(node->slots + stride_ * node->count, stride_ * (fanOut - node->count))) {
                *error = where() + "an unused leaf slot is not zero";
            }
            return;
        }
        const int children = ChildrenOf(array_, node);
        if (children == 0) {
            *error = where() + "inner node without children";
            return;
        }
        // Also finds gaps. With fan-out 4 and children in slots 0 and 2, ChildrenOf stops at 1,
        // and the pointer in slot 2 makes the bytes of slots 1 to 3 non-zero.
        if (!AllZero(node->slots + stride_ * children, stride_ * (fanOut - children))) {
            *error = where() + "a slot after the last child is not zero (a gap among the children?)";
            return;
        }
        // 64 bits wide, so that wrong child counts cannot overflow the sum and happen to match the
        // parent's count.
        std::int64_t sum = 0;
        for (int k = 0; k < children; ++k) {
            // A child pointer fills the first 8 bytes of its slot. With 12-byte elements this
            // looks at the 4 bytes behind it; with 8-byte elements the length is 0 and the test
            // passes.
            if (!AllZero(node->slots + stride_ * k + sizeof(void*), stride_ - sizeof(void*))) {
                *error = where() + "stray bytes after a child pointer";
                return;
            }
            const BTreeNode* child = ChildAt(array_, node, k);
            if (child->parent != node) {
                *error = where() + "child " + std::to_string(k) + " has a wrong parent";
                return;
            }
            // The parent link was compared before this descent, so a misplaced child is reported
            // with the number of its slot in this node rather than as some later problem further
            // down.
            Visit(child, level + 1, error);
            if (!error->empty()) {
                return;
            }
            sum += child->count;
        }
        // Comes after the children, whose own counts were verified by their visits. A mismatch
        // here therefore points at this node's count and not at one below it.
        if (sum != node->count) {
            *error = where() + "count " + std::to_string(node->count) + " but its children hold " +
                     std::to_string(sum);
        }
    }

    const BTreeArray& array_;
    const std::size_t stride_;
    int depth_ = 0;
    int nodes_ = 0;
    int leafDepth_ = -1;
};

// Follows one array through a series of changes: the tree stays sound, and it never becomes
// shallower while it holds elements (and grows by at most one level per change).
class TreeWatch {
public:
    ::testing::AssertionResult Check(const BTreeArray& array) {
        // Has to run after each single change. Two changes between checks could add two levels and
        // fail the depth test, though each was fine by itself.
        TreeChecker checker(array);
        // The depth is set only by a successful check, so an unsound tree returns here before
        // depth() is read.
        if (auto sound = checker.Check(); !sound) {
            return sound;
        }
        const int depth = checker.depth();
        // An empty array is exempt, because losing the last element takes the depth to 0. That 0
        // is then remembered, and the next element may bring the depth to 1. A new watch also
        // starts at 0, so its first check must see an array of at most one level.
        if (array.Count() > 0 && (depth < depth_ || depth > depth_ + 1)) {
            return ::testing::AssertionFailure() << "depth went from " << depth_ << " to " << depth;
        }
        depth_ = depth;
        // Kept apart from depth_, which falls back when the array empties. The random tests read
        // it at the end to prove that the run built a tree deep enough to be worth the check.
        maxDepth_ = std::max(maxDepth_, depth);
        return ::testing::AssertionSuccess();
    }
    int maxDepth() const { return maxDepth_; }

private:
    int depth_ = 0;
    int maxDepth_ = 0;
};

// Visits children by slot number, so the leaves come out in element order. Reading them one after
// another gives the whole sequence without using LeafAt or the counts of inner nodes.
void CollectLeaves(const BTreeArray& array, const BTreeNode* node, std::vector<const BTreeNode*>* leaves) {
    if (node->leaf) {
        leaves->push_back(node);
        return;
    }
    for (int k = 0; k < ChildrenOf(array, node); ++k) {
        CollectLeaves(array, ChildAt(array, node, k), leaves);
    }
}

// Gives an empty list for an array without a root. The pointers refer to live nodes of the array
// and are good only until a change frees one of them.
std::vector<const BTreeNode*> LeavesOf(const BTreeArray& array) {
    std::vector<const BTreeNode*> leaves;
    if (array.Root() != nullptr) {
        CollectLeaves(array, array.Root(), &leaves);
    }
    return leaves;
}

// The elements read leaf by leaf, without the descent that At uses.
std::vector<Item> ItemsOf(const BTreeArray& array) {
    // Only key and id are collected. Tests that also need the filler bytes verified pass the
    // result back to HoldsInOrder.
    std::vector<Item> items;
    for (const BTreeNode* leaf : LeavesOf(array)) {
        for (int k = 0; k < leaf->count; ++k) {
            items.push_back(Load(leaf->slots + static_cast<std::size_t>(array.ElementSize()) * k));
        }
    }
    return items;
}

::testing::AssertionResult HoldsInOrder(const BTreeArray& array, const std::vector<Item>& model) {
    // Three things are compared: the root's count, each stored element byte for byte, and the
    // number of elements the leaves hold. The index is tested before model[index] is read, so
    // leaves holding too many elements give a failure instead of a read past the model.
    if (static_cast<std::size_t>(array.Count()) != model.size()) {
        return ::testing::AssertionFailure() << "Count " << array.Count() << ", expected " << model.size();
    }
    std::size_t index = 0;
    for (const BTreeNode* leaf : LeavesOf(array)) {
        for (int k = 0; k < leaf->count; ++k, ++index) {
            const void* slot = leaf->slots + static_cast<std::size_t>(array.ElementSize()) * k;
            if (index >= model.size() || !Intact(slot, array.ElementSize(), model[index])) {
                return ::testing::AssertionFailure() << "element " << index << " differs";
            }
        }
    }
    // Catches leaves that hold fewer elements than the root's count claims. The loop alone would
    // pass in that case, having found nothing wrong in the elements it did see.
    if (index != model.size()) {
        return ::testing::AssertionFailure()
               << "leaves hold " << index << " elements, expected " << model.size();
    }
    return ::testing::AssertionSuccess();
}

// Every position, looked up by descent, finds its own element.
::testing::AssertionResult EveryPositionFindsItsElement(const BTreeArray& array,
                                                        const std::vector<Item>& model) {
    // Goes round the full circle for each position: LeafAt down to a leaf and offset, At to the
    // same address, PositionOf back up to the same number. The inner counts steer the descent and
    // the climb, so a wrong one shows here even if the leaves are in order.
    for (std::size_t i = 0; i < model.size(); ++i) {
        std::int32_t offset = static_cast<std::int32_t>(i);
        const BTreeNode* leaf = array.LeafAt(&offset);
        if (leaf == nullptr || !leaf->leaf || offset < 0 || offset >= leaf->count) {
            return ::testing::AssertionFailure() << "LeafAt(" << i << ") gave no valid leaf and offset";
        }
        const void* slot = leaf->slots + static_cast<std::size_t>(array.ElementSize()) * offset;
        if (array.At(static_cast<std::int32_t>(i)) != slot || !Intact(slot, array.ElementSize(), model[i])) {
            return ::testing::AssertionFailure() << "position " << i << " finds the wrong element";
        }
        if (array.PositionOf(leaf, offset) != static_cast<std::int32_t>(i)) {
            return ::testing::AssertionFailure() << "the leaf and offset of position " << i << " climb to "
                                                 << array.PositionOf(leaf, offset);
        }
    }
    return ::testing::AssertionSuccess();
}

// The elements outside [lo, hi] stayed where they were, and those inside are the same ones.
::testing::AssertionResult OnlyRangeRearranged(const std::vector<Item>& before,
                                               const std::vector<Item>& after, std::int32_t lo,
                                               std::int32_t hi) {
    // The sizes must agree first, because the loop reads both vectors with the same index.
    if (after.size() != before.size()) {
        return ::testing::AssertionFailure() << after.size() << " elements, expected " << before.size();
    }
    // Ids are unique within a test array, so equal sorted lists mean that the same elements are
    // present. Ids 3, 1, 2 rearranged to 1, 2, 3 pass; 1, 1, 3 fails, with 2 lost and 1 doubled.
    std::vector<std::uint32_t> idsBefore;
    std::vector<std::uint32_t> idsAfter;
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(after.size()); ++k) {
        if (k >= lo && k <= hi) {
            idsBefore.push_back(before[k].id);
            idsAfter.push_back(after[k].id);
        } else if (after[k].id != before[k].id) {
            return ::testing::AssertionFailure()
                   << "position " << k << " outside [" << lo << ", " << hi << "] changed";
        }
    }
    std::sort(idsBefore.begin(), idsBefore.end());
    std::sort(idsAfter.begin(), idsAfter.end());
    if (idsBefore != idsAfter) {
        return ::testing::AssertionFailure()
               << "elements inside [" << lo << ", " << hi << "] were lost or duplicated";
    }
    return ::testing::AssertionSuccess();
}

// An exact image of the tree: every node's address, fields and slot bytes, in pre-order.
struct NodeImage {
    // The address is part of the image, so replacing a node by an identical copy elsewhere counts
    // as a change. Comparing two images compares the stored pointers as values and does not follow
    // them.
    const BTreeNode* node;
    std::int32_t count;
    std::uint8_t leaf;
    const BTreeNode* parent;
    // Covers all fan-out slots and not just the used ones, so a stray write into an unused slot
    // makes the images differ.
    std::vector<unsigned char> slots;
    bool operator==(const NodeImage&) const = default;
};

// Copies the node before its children, left to right. Two images of an unchanged tree therefore
// list the nodes in the same order and can be compared with ==.
void CollectImages(const BTreeArray& array, const BTreeNode* node, std::vector<NodeImage>* images) {
    const auto* first = reinterpret_cast<const unsigned char*>(node->slots);
    images->push_back({node,
                       node->count,
                       node->leaf,
                       node->parent,
                       {first, first + static_cast<std::size_t>(array.ElementSize()) * array.FanOut()}});
    if (!node->leaf) {
        for (int k = 0; k < ChildrenOf(array, node); ++k) {
            CollectImages(array, ChildAt(array, node, k), images);
        }
    }
}

// An empty array gives an empty image. A root that appears although the operation failed thus
// makes the comparison fail.
std::vector<NodeImage> Snapshot(const BTreeArray& array) {
    std::vector<NodeImage> images;
    if (array.Root() != nullptr) {
        CollectImages(array, array.Root(), &images);
    }
    return images;
}

// Append returns a zero-filled slot that the caller has to fill, so the element is written before
// anything else touches the array. A null model suits tests that look only at the shape. If Append
// throws, the model has not been touched.
Item Appended(BTreeArray& array, std::vector<Item>* model, std::uint32_t key, std::uint32_t id) {
    const Item item{key, id};
    Store(array.Append(), array.ElementSize(), item);
    if (model != nullptr) {
        model->push_back(item);
    }
    return item;
}

// Gives -1, 0 or 1: for 5 it is 1 - 0, for -5 it is 0 - 1.
int Sign(std::int64_t value) {
    return (value > 0) - (value < 0);
}

// Widening to 64 bits keeps the difference exact. Key 0 against 0xFFFFFFFF gives -4294967295 and
// sorts before it; a 32-bit subtraction would wrap to 1 and say the opposite.
int CompareKeys(const void* element, const void* pivot, void*) {
    return Sign(static_cast<std::int64_t>(Load(element).key) - Load(pivot).key);
}

// BinarySearch comparator: the sought key (context) against the element's key.
int SeekKey(const void* element, void* context) {
    // The sign is that of the sought key minus the element, which is the direction
    // SearchComparator asks for: a key of 5 against an element of 10 gives -1, and the search goes
    // on to the left.
    return Sign(static_cast<std::int64_t>(*static_cast<const std::uint32_t*>(context)) - Load(element).key);
}

// Used with SCOPED_TRACE, so that a failure in a randomized test names the seed needed to run the
// same sequence again.
std::string SeedTrace(std::uint32_t seed) {
    return "seed " + std::to_string(seed);
}

// ---------------------------------------------------------------------------------------------
// Construction and positions

TEST(BTreeArray, FanOutBelowTwoThrowsBadArguments) {
    for (const std::int32_t fanOut : {1, 0, -1, INT32_MIN}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanOut));
        // Clears the last-error value, so that the code read after the exception must have been
        // set by this constructor call and not by an earlier round.
        SetLastError(0);
        try {
            BTreeArray array(fanOut, 8);
            ADD_FAILURE() << "no exception";
        } catch (const hexcept& e) {
            EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_BAD_ARGUMENTS));
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        }
        EXPECT_THROW(PointerBTreeArray array(fanOut), hexcept);
    }
}

// An inner node keeps a child pointer in the first 8 bytes of each slot, so a smaller element size
// would not leave room for it. Larger sizes are taken as given: 9 stays 9 and is not rounded up to
// a multiple of 8.
TEST(BTreeArray, ElementSizeBelowEightBecomesEight) {
    struct Case {
        std::int32_t requested;
        std::int32_t expected;
    };
    for (const Case& c :
         {Case{1, 8}, Case{0, 8}, Case{-3, 8}, Case{7, 8}, Case{8, 8}, Case{9, 9}, Case{24, 24}}) {
        BTreeArray array(2, c.requested);
        EXPECT_EQ(array.ElementSize(), c.expected) << "requested " << c.requested;
        EXPECT_EQ(array.FanOut(), 2);
        EXPECT_EQ(array.Count(), 0);
        EXPECT_EQ(array.Root(), nullptr);
    }
    EXPECT_EQ(PointerBTreeArray(3).ElementSize(), 8);
}

// Store writes 8 bytes per element here. If the requested size of 1 were still used for spacing,
// neighbours would overwrite each other and HoldsInOrder would fail. Twenty elements at fan-out 3
// make 7 leaves and three levels, so child slots are covered too.
TEST(BTreeArray, ElementSizeOneStoresEightBytesPerElement) {
    BTreeArray array(3, 1);
    std::vector<Item> model;
    for (std::uint32_t id = 1; id <= 20; ++id) {
        Appended(array, &model, id * 7, id);
    }
    EXPECT_TRUE(HoldsInOrder(array, model));
    EXPECT_TRUE(TreeChecker(array).Check());
}

// Each refused position gets a fresh array, so the missing root afterwards is the result of that
// one call. The size-16 array then checks that position 0, which equals Count, is accepted and
// gives a zeroed element.
TEST(BTreeArray, InsertAtOnEmptyArrayAcceptsOnlyZero) {
    for (const std::int32_t refused : {1, -1, 2, INT32_MAX, INT32_MIN}) {
        BTreeArray array(4, 8);
        SetLastError(0);
        EXPECT_EQ(array.InsertAt(refused), nullptr) << refused;
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        EXPECT_EQ(array.Count(), 0);
        EXPECT_EQ(array.Root(), nullptr);
    }
    BTreeArray array(4, 16);
    void* slot = array.InsertAt(0);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(AllZero(slot, 16));
    EXPECT_EQ(array.Count(), 1);
    EXPECT_EQ(array.At(0), slot);
    EXPECT_TRUE(TreeChecker(array).Check());
}

// With 10 elements, position 10 is the end and is accepted, so 11 is the first refused one. The
// images before and after the refusals must match byte for byte.
TEST(BTreeArray, InsertAtRefusesPositionsOutsideZeroToCount) {
    BTreeArray array(3, 8);
    std::vector<Item> model;
    for (std::uint32_t id = 1; id <= 10; ++id) {
        Appended(array, &model, id, id);
    }
    const std::vector<NodeImage> before = Snapshot(array);
    for (const std::int32_t refused : {-1, 11, 12, INT32_MAX, INT32_MIN}) {
        SetLastError(0);
        EXPECT_EQ(array.InsertAt(refused), nullptr) << refused;
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
    EXPECT_TRUE(Snapshot(array) == before);
    // Count itself is accepted and appends.
    Store(array.InsertAt(10), 8, {99, 99});
    model.push_back({99, 99});
    EXPECT_TRUE(HoldsInOrder(array, model));
}

// LeafAt uses its argument for both input and output. On refusal the input has to survive, so the
// test puts in each outside position and expects to read the same number back.
TEST(BTreeArray, LeafAtRefusesPositionsOutsideTheArray) {
    BTreeArray empty(4, 8);
    std::int32_t position = 0;
    EXPECT_EQ(empty.LeafAt(&position), nullptr);
    EXPECT_EQ(empty.At(0), nullptr);

    BTreeArray array(2, 8);
    for (std::uint32_t id = 0; id < 9; ++id) {
        Appended(array, nullptr, id, id);
    }
    for (const std::int32_t outside : {-1, 9, 10, INT32_MAX, INT32_MIN}) {
        position = outside;
        EXPECT_EQ(array.LeafAt(&position), nullptr) << outside;
        EXPECT_EQ(position, outside) << "the position is left alone";
        EXPECT_EQ(array.At(outside), nullptr) << outside;
    }
}

// Nine appends at fan-out 4 give leaves of 4, 4 and 1 under an inner root. Element 5 is thus at
// offset 1 of the second leaf, and Root() can serve as the inner-node case. The other array has
// the same shape, so only the identity of its leaf can tell it apart.
TEST(BTreeArray, PositionOfRefusesWhatIsNotAnElementOfThisArray) {
    BTreeArray array(4, 8);
    BTreeArray other(4, 8);
    for (int k = 0; k < 9; ++k) {
        ASSERT_NE(array.Append(), nullptr);
        ASSERT_NE(other.Append(), nullptr);
    }
    std::int32_t offset = 5;
    const BTreeNode* leaf = array.LeafAt(&offset);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(array.PositionOf(leaf, offset), 5);
    std::int32_t foreignOffset = 5;
    const BTreeNode* foreign = other.LeafAt(&foreignOffset);
    struct Case {
        const char* name;
        const BTreeNode* node;
        std::int32_t offset;
    };
    const Case cases[] = {
        {"null", nullptr, 0},
        {"another array's leaf", foreign, foreignOffset},
        {"an inner node", array.Root(), 0},
        {"offset below the leaf", leaf, -1},
        {"offset past the leaf", leaf, leaf->count},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(array.PositionOf(c.node, c.offset), -1);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    }
}

// Covers the const and the non-const overload against At for valid positions, then the exception
// together with the last-error value for positions outside. Position 7 is the first one past the
// seven elements.
TEST(BTreeArray, AtCheckedThrowsBadArgumentsOutsideTheArray) {
    BTreeArray array(3, 8);
    for (std::uint32_t id = 0; id < 7; ++id) {
        Appended(array, nullptr, id, id);
    }
    for (std::int32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(array.AtChecked(i), array.At(i));
        EXPECT_EQ(std::as_const(array).AtChecked(i), array.At(i));
    }
    for (const std::int32_t outside : {-1, 7, 8, INT32_MAX, INT32_MIN}) {
        SetLastError(0);
        try {
            array.AtChecked(outside);
            ADD_FAILURE() << "no exception for " << outside;
        } catch (const hexcept& e) {
            EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_BAD_ARGUMENTS));
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
        }
    }
    BTreeArray empty(3, 8);
    EXPECT_THROW(empty.AtChecked(0), hexcept);
}

// ---------------------------------------------------------------------------------------------
// Shapes built by appends and splits

TEST(BTreeArray, InsertingIntoAFullLeafSplitsItAtTheInsertionPoint) {
    // Runs every insertion point of a full leaf. At fan-out 4 with b = 1, elements 0 to 3 become a
    // new leaf [0, new] of count 2 and the old leaf [1, 2, 3] of count 3. The loop stops before b
    // == fanOut, because that position appends and does not split.
    for (const int fanOut : {2, 4, 5}) {
        for (int b = 0; b < fanOut; ++b) {
            SCOPED_TRACE("fan-out " + std::to_string(fanOut) + ", insert at " + std::to_string(b));
            BTreeArray array(fanOut, 12);
            std::vector<Item> model;
            for (int k = 0; k < fanOut; ++k) {
                Appended(array, &model, k, k + 1);
            }
            const BTreeNode* oldLeaf = array.Root();
            ASSERT_TRUE(oldLeaf->leaf);
            ASSERT_EQ(oldLeaf->count, fanOut);

            void* slot = array.InsertAt(b);
            ASSERT_NE(slot, nullptr);
            EXPECT_TRUE(AllZero(slot, 12));
            Store(slot, 12, {1000, 1000});
            model.insert(model.begin() + b, Item{1000, 1000});

            ASSERT_TRUE(TreeChecker(array).Check());
            const BTreeNode* root = array.Root();
            ASSERT_FALSE(root->leaf);
            ASSERT_EQ(ChildrenOf(array, root), 2);
            const BTreeNode* left = ChildAt(array, root, 0);
            const BTreeNode* right = ChildAt(array, root, 1);
            // The new leaf takes the elements before the insertion point plus the new one and
            // goes in front; the old leaf keeps the rest.
            EXPECT_EQ(left->count, b + 1);
            EXPECT_EQ(right->count, fanOut - b);
            // The old leaf keeps its address and moves to the second slot. Pointers to the
            // elements that stayed in it are thus not tied to a new node, even though the elements
            // may have shifted within it.
            EXPECT_EQ(right, oldLeaf);
            // The address returned by the insertion must be the final place of the element, or the
            // Store above would have written to the wrong slot.
            EXPECT_EQ(array.At(b), slot);
            EXPECT_TRUE(HoldsInOrder(array, model));
        }
    }
}

// Three elements in a leaf for four leave exactly one slot. Inserting at 1 moves the last two
// elements up, fills the leaf and must not create a node: the root is still the same leaf.
TEST(BTreeArray, InsertingIntoALeafWithRoomShiftsOnlyThatLeaf) {
    BTreeArray array(4, 8);
    std::vector<Item> model;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        Appended(array, &model, id, id);
    }
    const BTreeNode* leaf = array.Root();
    void* slot = array.InsertAt(1);
    EXPECT_TRUE(AllZero(slot, 8));
    Store(slot, 8, {50, 50});
    model.insert(model.begin() + 1, Item{50, 50});
    EXPECT_EQ(array.Root(), leaf);
    EXPECT_EQ(leaf->count, 4);
    EXPECT_TRUE(HoldsInOrder(array, model));
}

// A tree of two levels holds at most fan-out squared elements. At fan-out 3, nine elements fill
// three leaves under one root and the tenth forces a new root. The depth is checked after each
// append, so a level gained too early or two at once shows at that step.
TEST(BTreeArray, AppendingFanOutSquaredPlusOneBuildsThreeLevels) {
    for (const int fanOut : {2, 3, 4, 16}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanOut));
        BTreeArray array(fanOut, 8);
        std::vector<Item> model;
        TreeWatch watch;
        for (int n = 0; n < fanOut * fanOut + 1; ++n) {
            Appended(array, &model, n, n + 1);
            ASSERT_TRUE(watch.Check(array)) << "after " << n + 1 << " appends";
            ASSERT_TRUE(EveryPositionFindsItsElement(array, model));
        }
        TreeChecker checker(array);
        ASSERT_TRUE(checker.Check());
        EXPECT_EQ(checker.depth(), 3);
        EXPECT_EQ(array.Count(), fanOut * fanOut + 1);
    }
}

// The total is chosen to leave the last leaf with two elements. Fan-out 3 gives 29 elements in (29
// + 2) / 3 = 10 leaves, the last with 29 % 3 = 2. At fan-out 2 there are 10 elements and the
// remainder is 0, which means a full last leaf, hence the conditional below.
TEST(BTreeArray, AppendsNeverSplitSoEveryLeafButTheLastIsFull) {
    for (const int fanOut : {2, 3, 7}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanOut));
        BTreeArray array(fanOut, 8);
        const int total = fanOut * fanOut * fanOut + 2;
        for (int n = 0; n < total; ++n) {
            Appended(array, nullptr, n, n);
        }
        const std::vector<const BTreeNode*> leaves = LeavesOf(array);
        ASSERT_EQ(static_cast<int>(leaves.size()), (total + fanOut - 1) / fanOut);
        for (std::size_t k = 0; k + 1 < leaves.size(); ++k) {
            EXPECT_EQ(leaves[k]->count, fanOut) << "leaf " << k;
        }
        EXPECT_EQ(leaves.back()->count, total % fanOut == 0 ? fanOut : total % fanOut);
    }
}

// Four elements at fan-out 2 make two full leaves under a full root. The fifth cannot hang
// directly from the new root, as its leaf would be one level higher than the others; an inner node
// with a single child in between keeps all leaves at level 3.
TEST(BTreeArray, AppendHangsAChainOfSingleChildNodesUnderTheNewRoot) {
    BTreeArray array(2, 8);
    for (int n = 0; n < 4; ++n) {
        Appended(array, nullptr, n, n);
    }
    const BTreeNode* oldRoot = array.Root();
    ASSERT_TRUE(TreeChecker(array).Check());
    Appended(array, nullptr, 4, 4);

    const BTreeNode* root = array.Root();
    ASSERT_EQ(ChildrenOf(array, root), 2);
    EXPECT_EQ(ChildAt(array, root, 0), oldRoot);
    EXPECT_EQ(root->count, 5);
    const BTreeNode* chain = ChildAt(array, root, 1);
    ASSERT_FALSE(chain->leaf);
    EXPECT_EQ(chain->count, 1);
    EXPECT_EQ(ChildrenOf(array, chain), 1);
    const BTreeNode* leaf = ChildAt(array, chain, 0);
    EXPECT_TRUE(leaf->leaf);
    EXPECT_EQ(leaf->count, 1);
}

// ---------------------------------------------------------------------------------------------
// Erasing

TEST(BTreeArray, ErasingAWholeLeafFreesItAndItsEmptiedAncestors) {
    // Five elements at fan-out 2 give leaves of 2, 2 and 1, two inner nodes above them and a root:
    // 3 + 2 + 1 = 6 nodes. Erasing element 4 takes its leaf and that leaf's parent and leaves 4;
    // emptying the first leaf leaves 3, one node per level.
    BTreeArray array(2, 8);
    std::vector<Item> model;
    for (std::uint32_t n = 0; n < 5; ++n) {
        Appended(array, &model, n, n + 1);
    }
    TreeChecker before(array);
    ASSERT_TRUE(before.Check());
    ASSERT_EQ(before.nodes(), 6);
    ASSERT_EQ(before.depth(), 3);

    // Element 4 is alone in a leaf whose parent has no other child: both go.
    std::int32_t offset = 4;
    BTreeNode* leaf = array.LeafAt(&offset);
    ASSERT_EQ(leaf->count, 1);
    ASSERT_TRUE(array.EraseAt(leaf, offset));
    model.pop_back();

    TreeChecker after(array);
    ASSERT_TRUE(after.Check());
    EXPECT_EQ(after.nodes(), 4);
    EXPECT_EQ(after.depth(), 3) << "the tree does not get shallower";
    EXPECT_EQ(ChildrenOf(array, array.Root()), 1);
    EXPECT_TRUE(HoldsInOrder(array, model));

    // Emptying the first leaf shifts its sibling to slot 0 of the parent.
    for (int n = 0; n < 2; ++n) {
        // Leaf and offset are looked up again in each round. LeafAt overwrites the offset, and the
        // second erase empties and frees the leaf, so a pointer kept from before must not be used
        // after it.
        offset = 0;
        leaf = array.LeafAt(&offset);
        ASSERT_TRUE(array.EraseAt(leaf, offset));
        model.erase(model.begin());
    }
    TreeChecker last(array);
    ASSERT_TRUE(last.Check());
    EXPECT_EQ(last.nodes(), 3);
    EXPECT_EQ(last.depth(), 3);
    EXPECT_TRUE(HoldsInOrder(array, model));
}

// The order decides which nodes run empty first: those on the left edge, on the right edge, or in
// the middle with siblings on both sides. Each erase is followed by a structure check and a full
// comparison with the model.
TEST(BTreeArray, ErasingEveryElementInAnyOrderLeavesNoRoot) {
    enum class Order { kFront, kBack, kMiddle, kRandom };
    for (const int fanOut : {2, 3, 16}) {
        for (const Order order : {Order::kFront, Order::kBack, Order::kMiddle, Order::kRandom}) {
            // Gives each combination its own sequence: fan-out 16 with kRandom is 7000 + 160 + 3 =
            // 7163.
            const std::uint32_t seed = 7000u + fanOut * 10 + static_cast<std::uint32_t>(order);
            SCOPED_TRACE("fan-out " + std::to_string(fanOut) + ", order " +
                         std::to_string(static_cast<int>(order)) + ", " + SeedTrace(seed));
            std::mt19937 rng(seed);
            BTreeArray array(fanOut, 8);
            std::vector<Item> model;
            // A mixture of appends and inserts, so the tree is not only densely packed.
            TreeWatch watch;
            for (std::uint32_t id = 1; id <= 300; ++id) {
                // Every third element goes to a random position and the rest to the end. The
                // random inserts split full leaves and leave partly filled ones behind, which
                // appends alone would not do.
                const std::int32_t position = (id % 3 == 0)
                                                  ? static_cast<std::int32_t>(rng() % (model.size() + 1))
                                                  : static_cast<std::int32_t>(model.size());
                Store(array.InsertAt(position), 8, {id, id});
                model.insert(model.begin() + position, Item{id, id});
                ASSERT_TRUE(watch.Check(array));
            }
            while (!model.empty()) {
                std::int32_t position = 0;
                switch (order) {
                    case Order::kFront:
                        position = 0;
                        break;
                    case Order::kBack:
                        position = static_cast<std::int32_t>(model.size()) - 1;
                        break;
                    case Order::kMiddle:
                        position = static_cast<std::int32_t>(model.size()) / 2;
                        break;
                    case Order::kRandom:
                        position = static_cast<std::int32_t>(rng() % model.size());
                        break;
                }
                // A copy is needed, since LeafAt replaces its argument by the offset in the leaf
                // while the model still has to be erased at the original position.
                std::int32_t offset = position;
                BTreeNode* leaf = array.LeafAt(&offset);
                ASSERT_NE(leaf, nullptr);
                ASSERT_TRUE(array.EraseAt(leaf, offset));
                model.erase(model.begin() + position);
                ASSERT_TRUE(watch.Check(array)) << model.size() << " left";
                ASSERT_TRUE(HoldsInOrder(array, model));
            }
            EXPECT_EQ(array.Root(), nullptr);
            EXPECT_EQ(array.Count(), 0);
            // An emptied array starts over.
            Appended(array, nullptr, 1, 1);
            EXPECT_EQ(array.Count(), 1);
            // After the last erase no old root may be left over, so the first element of the new
            // life is in a root that is itself a leaf.
            EXPECT_TRUE(array.Root()->leaf);
        }
    }
}

// Both arrays have the same shape, so the foreign leaf with offset 0 would be a valid request in
// its own array and has to be refused for its ownership alone. The image shows that this array did
// not change, and the count of the other one stays at 9.
TEST(BTreeArray, EraseAtRefusesWhatIsNotAnElementOfThisArray) {
    BTreeArray array(2, 8);
    BTreeArray other(2, 8);
    std::vector<Item> model;
    for (std::uint32_t n = 0; n < 9; ++n) {
        Appended(array, &model, n, n);
        Appended(other, nullptr, n, n);
    }
    std::int32_t offset = 0;
    BTreeNode* leaf = array.LeafAt(&offset);
    std::int32_t otherOffset = 0;
    BTreeNode* foreign = other.LeafAt(&otherOffset);
    // Root() is only offered as a pointer to const, while EraseAt takes a non-const leaf; the cast
    // is there to form the invalid argument.
    auto* inner = const_cast<BTreeNode*>(array.Root());
    ASSERT_FALSE(inner->leaf);

    struct Case {
        const char* what;
        BTreeNode* leaf;
        std::int32_t offset;
    };
    const std::vector<NodeImage> before = Snapshot(array);
    for (const Case& c :
         {Case{"null leaf", nullptr, 0}, Case{"offset -1", leaf, -1},
          Case{"offset past the leaf", leaf, leaf->count}, Case{"offset far past", leaf, INT32_MAX},
          Case{"leaf of another array", foreign, 0}, Case{"inner node", inner, 0}}) {
        SetLastError(0);
        EXPECT_FALSE(array.EraseAt(c.leaf, c.offset)) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS) << c.what;
    }
    EXPECT_TRUE(Snapshot(array) == before);
    EXPECT_EQ(other.Count(), 9);
    EXPECT_TRUE(HoldsInOrder(array, model));

    BTreeArray empty(2, 8);
    // The leaf belongs to the first array. An array without a root owns no nodes and must refuse
    // it as well.
    EXPECT_FALSE(empty.EraseAt(leaf, 0));
}

// ---------------------------------------------------------------------------------------------
// Searching

BTreeArray ArrayOfKeys(int fanOut, const std::vector<std::uint32_t>& keys) {
    // Appends the keys in the order given and does not sort them, so the searches work only if the
    // caller passes them ascending. The id is the index in the list.
    BTreeArray array(fanOut, 8);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        Appended(array, nullptr, keys[k], static_cast<std::uint32_t>(k));
    }
    return array;
}

// The positions follow from halving [lo, hi). For 25, the probes at 4 (30), 2 (20) and 3 (20)
// narrow the range to [4, 4), and 4 is where 25 belongs. Seven equal keys are hit at index 3 on
// the first probe. A missing key may give Count itself, as 60 does with 8.
TEST(BTreeArray, BinarySearchReturnsTheFirstEqualProbeOrTheInsertionPoint) {
    struct Case {
        std::vector<std::uint32_t> keys;
        std::uint32_t sought;
        bool found;
        std::int32_t position;
    };
    const std::vector<std::uint32_t> keys = {10, 20, 20, 20, 30, 40, 40, 50};
    const Case cases[] = {
        {keys, 20, true, 2},  // probes 4, 2: not the first 20
        {keys, 40, true, 6},  // probes 4, 6: not the first 40
        {keys, 10, true, 0},
        {keys, 50, true, 7},
        {keys, 5, false, 0},
        {keys, 25, false, 4},
        {keys, 45, false, 7},
        {keys, 60, false, 8},
        {{7, 7, 7, 7, 7, 7, 7}, 7, true, 3},
        {{7, 7, 7, 7, 7, 7, 7}, 8, false, 7},
        {{7}, 7, true, 0},
        {{7}, 6, false, 0},
        {{7}, 8, false, 1},
        {{}, 7, false, 0},
    };
    for (const int fanOut : {2, 3, 16}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("fan-out " + std::to_string(fanOut) + ", sought " + std::to_string(c.sought) +
                         " among " + std::to_string(c.keys.size()));
            const BTreeArray array = ArrayOfKeys(fanOut, c.keys);
            std::uint32_t sought = c.sought;
            // No search can yield -99, so an output that was not written fails the comparison.
            std::int32_t position = -99;
            EXPECT_EQ(array.BinarySearch(SeekKey, &sought, 0, array.Count(), &position), c.found);
            EXPECT_EQ(position, c.position);
            // The same search without an output address: the position is optional, and leaving it
            // out must not change the answer.
            EXPECT_EQ(array.BinarySearch(SeekKey, &sought, 0, array.Count(), nullptr), c.found);
        }
    }
}

// Context for the comparator below: it carries the sought key and counts the probes, and
// separately those that got a null element.
struct ProbeLog {
    std::uint32_t sought;
    const BTreeArray* array;
    int calls = 0;
    int outside = 0;
};

// At gives null outside the array, so a null element marks a probe that left it. Such a probe is
// counted and answered with 0, which ends the search as a match before Load could read through the
// null pointer.
int SeekKeyCheckingProbe(const void* element, void* context) {
    auto* log = static_cast<ProbeLog*>(context);
    ++log->calls;
    if (element == nullptr) {
        ++log->outside;
        return 0;
    }
    return Sign(static_cast<std::int64_t>(log->sought) - Load(element).key);
}

// The bounds are clamped, not refused. [20, 30) becomes [10, 10) and yields 10; [-10, -1) becomes
// [0, 0) and yields 0; for [8, 3) the result is hi, 3. Inside a narrower range a missing key gives
// the range's own edge: 0 in [2, 5) yields 2 and 90 yields 5.
TEST(BTreeArray, BinarySearchClampsItsBoundsToTheArray) {
    struct Case {
        std::int32_t lo;
        std::int32_t hi;
        std::uint32_t sought;
        bool found;
        std::int32_t position;
    };
    // Keys 0, 10, ..., 90.
    const Case cases[] = {
        {-5, 100, 35, false, 4}, {-5, 100, 40, true, 4},  {INT32_MIN, INT32_MAX, 95, false, 10},
        {2, 5, 0, false, 2},     {2, 5, 90, false, 5},    {2, 5, 30, true, 3},
        {8, 3, 30, false, 3},    {20, 30, 30, false, 10}, {-10, -1, 30, false, 0},
        {5, 5, 50, false, 5},    {0, 0, 0, false, 0},
    };
    std::vector<std::uint32_t> keys;
    for (std::uint32_t k = 0; k < 10; ++k) {
        keys.push_back(k * 10);
    }
    const BTreeArray array = ArrayOfKeys(3, keys);
    for (const Case& c : cases) {
        SCOPED_TRACE("range [" + std::to_string(c.lo) + ", " + std::to_string(c.hi) + "), sought " +
                     std::to_string(c.sought));
        ProbeLog log{c.sought, &array};
        std::int32_t position = -99;
        EXPECT_EQ(array.BinarySearch(SeekKeyCheckingProbe, &log, c.lo, c.hi, &position), c.found);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(log.outside, 0) << "a probe fell outside the array";
    }
    const BTreeArray empty(3, 8);
    ProbeLog log{5, &empty};
    std::int32_t position = -99;
    EXPECT_FALSE(empty.BinarySearch(SeekKeyCheckingProbe, &log, -3, 9, &position));
    EXPECT_EQ(position, 0);
    // The range clamps to [0, 0), so the comparator must not run at all.
    EXPECT_EQ(log.calls, 0);
}

// 0x80000000 and above would be negative as signed numbers and sort before 1, which would send a
// signed comparison the wrong way among these keys. The sought 0x90000000 is missing and belongs
// between 0x80000000 and 0xFFFFFFFE, at position 4.
TEST(BTreeArray, FindKeyComparesLeadingKeysAsUnsigned) {
    struct Case {
        std::uint32_t sought;
        bool found;
        std::int32_t position;
    };
    const std::vector<std::uint32_t> keys = {1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    const Case cases[] = {{0, false, 0},          {1, true, 0},          {2, true, 1},
                          {3, false, 2},          {0x7FFFFFFF, true, 2}, {0x80000000, true, 3},
                          {0x90000000, false, 4}, {0xFFFFFFFE, true, 4}, {0xFFFFFFFF, true, 5}};
    for (const int fanOut : {2, 16}) {
        const BTreeArray array = ArrayOfKeys(fanOut, keys);
        for (const Case& c : cases) {
            std::int32_t position = -99;
            EXPECT_EQ(array.FindKey(c.sought, &position), c.found) << std::hex << c.sought;
            EXPECT_EQ(position, c.position) << std::hex << c.sought;
        }
    }
    const BTreeArray empty(4, 8);
    std::int32_t position = -99;
    EXPECT_FALSE(empty.FindKey(5, &position));
    EXPECT_EQ(position, 0);
    EXPECT_FALSE(empty.FindKey(5, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Sorting

enum class Pattern {
    kRandom,
    kSorted,
    kReversed,
    kAllEqual,
    kOrganPipe,
    kSawtooth,
    kFewDistinct,
    kMiddleMaximum
};

// The result becomes part of a gtest parameter name, which may hold only letters, digits and
// underscores, so the names have no spaces or hyphens. The final return is reached only for a
// value that is not an enumerator.
const char* PatternName(Pattern pattern) {
    switch (pattern) {
        case Pattern::kRandom:
            return "Random";
        case Pattern::kSorted:
            return "Sorted";
        case Pattern::kReversed:
            return "Reversed";
        case Pattern::kAllEqual:
            return "AllEqual";
        case Pattern::kOrganPipe:
            return "OrganPipe";
        case Pattern::kSawtooth:
            return "Sawtooth";
        case Pattern::kFewDistinct:
            return "FewDistinct";
        case Pattern::kMiddleMaximum:
            return "MiddleMaximum";
    }
    return "?";
}

// Keys for which every partition of the sort takes the middle element as pivot and finds it to
// be the largest of its range: the worst case, which sheds one element per partition.
std::vector<std::uint32_t> MiddleMaximumKeys(int n) {
    // Plays the sort backwards: for each end hi the element now in the middle gets the largest key
    // left and is then swapped to hi. For n = 4 this gives 1, 3, 0, 2. The middle of that is 3;
    // with it at the end, 1, 2, 0 remains, whose middle is again the largest.
    std::vector<std::uint32_t> keys(n);
    std::vector<int> at(n);  // which original position currently sits at each index
    for (int k = 0; k < n; ++k) {
        at[k] = k;
    }
    for (int hi = n - 1; hi > 0; --hi) {
        const int mid = hi / 2;
        keys[at[mid]] = static_cast<std::uint32_t>(hi);
        std::swap(at[mid], at[hi]);
    }
    // Key 0 goes to whatever is left at index 0 after the swaps. With n = 0 there is no such
    // index, and with n = 1 the loop has not run and this is the only assignment.
    if (n > 0) {
        keys[at[0]] = 0;
    }
    return keys;
}

// Takes numbers from rng only for the random and few-distinct patterns; the others depend on n
// alone.
std::vector<std::uint32_t> KeysOf(Pattern pattern, int n, std::mt19937& rng) {
    if (pattern == Pattern::kMiddleMaximum) {
        return MiddleMaximumKeys(n);
    }
    std::vector<std::uint32_t> keys(n);
    for (int k = 0; k < n; ++k) {
        switch (pattern) {
            case Pattern::kRandom:
                keys[k] = rng();
                break;
            case Pattern::kSorted:
                keys[k] = k;
                break;
            case Pattern::kReversed:
                // Runs from n down to 1, strictly descending.
                keys[k] = n - k;
                break;
            case Pattern::kAllEqual:
                keys[k] = 42;
                break;
            case Pattern::kOrganPipe:
                // Rises to the middle and falls again: 0, 1, 2, 1, 0 for n = 5.
                keys[k] = std::min(k, n - 1 - k);
                break;
            case Pattern::kSawtooth:
                // Restarts after 16, so 600 elements form ascending runs with each key repeated in
                // many of them.
                keys[k] = k % 17;
                break;
            case Pattern::kFewDistinct:
                keys[k] = rng() % 3;
                break;
            // Already returned at the top of the function; listing it keeps the switch complete
            // over the enumeration.
            case Pattern::kMiddleMaximum:
                break;
        }
    }
    return keys;
}

struct SortCase {
    int fanOut;
    int elementSize;
    Pattern pattern;
    int size;
};

// Three fan-outs, eight patterns and six sizes make 144 cases. Sizes 0 and 1 have nothing to sort.
std::vector<SortCase> SortCases() {
    std::vector<SortCase> cases;
    for (const int fanOut : {2, 3, 16}) {
        for (const Pattern pattern :
             {Pattern::kRandom, Pattern::kSorted, Pattern::kReversed, Pattern::kAllEqual, Pattern::kOrganPipe,
              Pattern::kSawtooth, Pattern::kFewDistinct, Pattern::kMiddleMaximum}) {
            for (const int size : {0, 1, 2, 3, 17, 600}) {
                // Fan-out 3 goes with 100-byte elements, which have 92 filler bytes each, so a
                // swap that moves only part of a large element is noticed.
                cases.push_back({fanOut, fanOut == 3 ? 100 : 12, pattern, size});
            }
        }
    }
    return cases;
}

class BTreeArraySortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(BTreeArraySortTest, SortsAPermutationOfTheElements) {
    const SortCase& c = GetParam();
    const std::uint32_t seed =
        0x50F70000u + c.fanOut * 1000 + c.size * 10 + static_cast<std::uint32_t>(c.pattern);
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937 rng(seed);
    BTreeArray array(c.fanOut, c.elementSize);
    std::vector<Item> model;
    const std::vector<std::uint32_t> keys = KeysOf(c.pattern, c.size, rng);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        Appended(array, &model, keys[k], static_cast<std::uint32_t>(k) + 1);
    }
    // The image is taken before the sort to compare node addresses and counts afterwards. The slot
    // bytes are left out of that comparison, since sorting is meant to change them.
    const std::vector<NodeImage> shapeBefore = Snapshot(array);

    // For an empty array this is Sort(0, -1), a range that must be ignored.
    array.Sort(0, array.Count() - 1, CompareKeys, nullptr);

    const std::vector<Item> sorted = ItemsOf(array);
    ASSERT_EQ(sorted.size(), model.size());
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const Item& a, const Item& b) { return a.key < b.key; }));
    // Same elements, each whole: match by id.
    std::vector<Item> byId = model;
    for (const Item& item : sorted) {
        // These bounds have to hold before byId[item.id - 1] is read; ids start at 1.
        ASSERT_GE(item.id, 1u);
        ASSERT_LE(item.id, model.size());
        EXPECT_EQ(byId[item.id - 1].key, item.key);
        // Marks the element as seen. A doubled id marks the same entry twice, which goes unnoticed
        // here, but as the sizes are equal some other id must then be missing, and its entry is
        // still non-zero in the check below.
        byId[item.id - 1].id = 0;
    }
    EXPECT_TRUE(std::all_of(byId.begin(), byId.end(), [](const Item& item) { return item.id == 0; }))
        << "an element is missing or duplicated";
    // The items compared so far came from ItemsOf, which reads key and id only. Holding the array
    // against its own sorted items adds the filler bytes, so each element must have been moved as
    // a whole.
    EXPECT_TRUE(HoldsInOrder(array, sorted));
    // Sorting moves elements between slots; the nodes stay as they were.
    const std::vector<NodeImage> shapeAfter = Snapshot(array);
    ASSERT_EQ(shapeAfter.size(), shapeBefore.size());
    for (std::size_t k = 0; k < shapeAfter.size(); ++k) {
        EXPECT_EQ(shapeAfter[k].node, shapeBefore[k].node);
        EXPECT_EQ(shapeAfter[k].count, shapeBefore[k].count);
    }
}

// Builds names such as Random_FanOut2_Size600. The element size can be left out because SortCases
// derives it from the fan-out, so the names stay distinct.
INSTANTIATE_TEST_SUITE_P(Patterns, BTreeArraySortTest, ::testing::ValuesIn(SortCases()),
                         [](const ::testing::TestParamInfo<SortCase>& info) {
                             return std::string(PatternName(info.param.pattern)) + "_FanOut" +
                                    std::to_string(info.param.fanOut) + "_Size" +
                                    std::to_string(info.param.size);
                         });

// Sixty sorts run on the same array, each starting from what the one before left, so ranges
// overlap sorted and unsorted stretches. With 300 elements and only 50 possible keys there are
// many equal keys.
TEST(BTreeArray, SortOfARangeLeavesTheRestAlone) {
    const std::uint32_t seed = 0x5AB5u;
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937 rng(seed);
    BTreeArray array(3, 12);
    std::vector<Item> model;
    for (std::uint32_t id = 1; id <= 300; ++id) {
        Appended(array, &model, rng() % 50, id);
    }
    for (int round = 0; round < 60; ++round) {
        std::int32_t lo = static_cast<std::int32_t>(rng() % 300);
        std::int32_t hi = static_cast<std::int32_t>(rng() % 300);
        if (lo > hi) {
            std::swap(lo, hi);
        }
        array.Sort(lo, hi, CompareKeys, nullptr);
        const std::vector<Item> after = ItemsOf(array);
        ASSERT_TRUE(OnlyRangeRearranged(model, after, lo, hi));
        for (std::int32_t k = lo + 1; k <= hi; ++k) {
            ASSERT_LE(after[k - 1].key, after[k].key) << "in [" << lo << ", " << hi << "] at " << k;
        }
        // The sort is not stable, so the order of equal keys cannot be predicted. The model takes
        // over the actual order once it has been shown to be sorted and complete, and HoldsInOrder
        // then verifies the full bytes.
        model = after;
        ASSERT_TRUE(HoldsInOrder(array, model));
    }
}

// Counts through the context pointer, which must be an int, and leaves the ordering to
// CompareKeys.
int CountingCompare(const void* element, const void* pivot, void* context) {
    ++*static_cast<int*>(context);
    return CompareKeys(element, pivot, nullptr);
}

// The keys fall from 99 to 80, so a sort of more than one element would show. Unlike the search
// bounds, these are not clamped: Sort(-1, 19) is ignored as a whole, although positions 0 to 19
// exist. Zero comparator calls show that nothing was even looked at.
TEST(BTreeArray, SortIgnoresBoundsOutsideTheArrayOrAnEmptyRange) {
    struct Case {
        std::int32_t lo;
        std::int32_t hi;
    };
    BTreeArray array(3, 8);
    std::vector<Item> model;
    for (std::uint32_t id = 1; id <= 20; ++id) {
        Appended(array, &model, 100 - id, id);
    }
    for (const Case& c : {Case{-1, 19}, Case{0, 20}, Case{-5, 40}, Case{INT32_MIN, INT32_MAX}, Case{5, 5},
                          Case{7, 3}, Case{19, 19}, Case{20, 25}}) {
        int calls = 0;
        array.Sort(c.lo, c.hi, CountingCompare, &calls);
        EXPECT_EQ(calls, 0) << c.lo << ".." << c.hi;
        EXPECT_TRUE(HoldsInOrder(array, model)) << c.lo << ".." << c.hi;
    }
    BTreeArray empty(3, 8);
    int calls = 0;
    empty.Sort(0, 0, CountingCompare, &calls);
    empty.Sort(0, -1, CountingCompare, &calls);
    EXPECT_EQ(calls, 0);
}

// The lowest frame address seen by the comparator, which is the deepest point on a stack that
// grows downwards. It is global because the context pointer already carries the call counter. A
// test sets it before it sorts.
std::uintptr_t gDeepestFrame;

int CompareKeysNotingStack(const void* element, const void* pivot, void* context) {
    gDeepestFrame = std::min(gDeepestFrame, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    return CountingCompare(element, pivot, context);
}

// With the worst-case keys each partition sheds a single element. The comparison count proves that
// the keys still have that effect: about 2000 * 2000 / 2 = 2,000,000 calls, against a required
// 1,000,000. Without that check a changed pivot choice would make the stack limit pass for the
// wrong reason.
TEST(BTreeArray, SortStackStaysShallowWhenEveryPartitionIsLopsided) {
    constexpr int kSize = 2000;
    BTreeArray array(8, 8);
    for (const std::uint32_t key : MiddleMaximumKeys(kSize)) {
        Appended(array, nullptr, key, key);
    }
    const auto start = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    gDeepestFrame = start;
    int calls = 0;
    array.Sort(0, kSize - 1, CompareKeysNotingStack, &calls);

    // The keys really are the worst case: about n^2/2 comparisons.
    EXPECT_GT(calls, kSize * kSize / 4);
    // Recursing into the larger part each time would nest kSize frames; the smaller part
    // nests at most log2(kSize).
    EXPECT_LT(start - gDeepestFrame, 32u * 1024u);
    const std::vector<Item> sorted = ItemsOf(array);
    // The keys are a permutation of 0 to 1999, so after sorting each must equal its index.
    for (int k = 0; k < kSize; ++k) {
        ASSERT_EQ(sorted[k].key, static_cast<std::uint32_t>(k));
    }
}

struct WildCompare {
    // Each kind breaks the rules of an order in its own way: an element that is less than itself,
    // one greater than itself, all equal, or a new answer on every call.
    enum Kind { kAlwaysLess, kAlwaysGreater, kAlwaysEqual, kRandom } kind;
    std::mt19937* rng;
    // Slot addresses inside the range being sorted. Sorting moves the elements between slots and
    // leaves the slots where they are, so the set can be filled beforehand and stays right
    // throughout.
    std::set<const void*> allowed;
    int strays = 0;
};

// Only the element address is checked against the set. The pivot is a copy kept outside the tree,
// so its address would not be found there.
int CompareWildly(const void* element, const void*, void* context) {
    auto* wild = static_cast<WildCompare*>(context);
    if (!wild->allowed.contains(element)) {
        ++wild->strays;
    }
    switch (wild->kind) {
        case WildCompare::kAlwaysLess:
            return -1;
        case WildCompare::kAlwaysGreater:
            return 1;
        case WildCompare::kAlwaysEqual:
            return 0;
        case WildCompare::kRandom:
            // The remainder is turned into an int before 1 is subtracted, which gives -1, 0 or 1;
            // in unsigned arithmetic 0 - 1 would wrap.
            return static_cast<int>((*wild->rng)() % 3) - 1;
    }
    return 0;
}

// The range 40 to 160 has real elements on both sides, so a scan that runs on past its end would
// reach an existing slot and be counted as a stray. The sort must also finish and keep the 121
// elements of the range, in whatever order.
TEST(BTreeArray, SortWithAnInconsistentComparatorStaysInsideItsRange) {
    const std::uint32_t seed = 0xC0FFEEu;
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937 rng(seed);
    for (const auto kind : {WildCompare::kAlwaysLess, WildCompare::kAlwaysGreater, WildCompare::kAlwaysEqual,
                            WildCompare::kRandom}) {
        SCOPED_TRACE("comparator kind " + std::to_string(kind));
        BTreeArray array(3, 8);
        std::vector<Item> model;
        for (std::uint32_t id = 1; id <= 200; ++id) {
            Appended(array, &model, rng() % 1000, id);
        }
        const std::int32_t lo = 40;
        const std::int32_t hi = 160;
        WildCompare wild{kind, &rng, {}};
        for (std::int32_t k = lo; k <= hi; ++k) {
            wild.allowed.insert(array.At(k));
        }
        array.Sort(lo, hi, CompareWildly, &wild);
        EXPECT_EQ(wild.strays, 0) << "the comparator was handed an element outside the range";
        EXPECT_TRUE(OnlyRangeRearranged(model, ItemsOf(array), lo, hi));
    }
}

// ---------------------------------------------------------------------------------------------
// Randomized comparison with std::vector

struct Config {
    int fanOut;
    int elementSize;
};

class BTreeArrayModelTest : public ::testing::TestWithParam<Config> {};

// Runs 7000 random steps on the array and on a vector. Rolls below 65 add while growing, below 35
// while shrinking; from there up to 96 they erase, and 97 to 99 make requests that must be
// refused. The direction turns at 400 elements and at 0, so the array goes through full cycles.
TEST_P(BTreeArrayModelTest, RandomEditsMatchAVector) {
    const auto [fanOut, elementSize] = GetParam();
    const std::uint32_t seed = 0xB7EE0000u + fanOut * 64 + elementSize;
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937 rng(seed);
    BTreeArray array(fanOut, elementSize);
    std::vector<Item> model;
    TreeWatch watch;
    std::uint32_t nextId = 1;
    const std::int32_t maxSize = 400;
    bool growing = true;
    int emptied = 0;
    for (int step = 0; step < 7000; ++step) {
        const auto count = static_cast<std::int32_t>(model.size());
        if (count >= maxSize) {
            growing = false;
        } else if (count == 0) {
            // Only an emptying at the end of a shrinking phase counts. At the start the array is
            // empty too, but growing is already true and nothing is added.
            emptied += growing ? 0 : 1;
            growing = true;
        }
        const int roll = static_cast<int>(rng() % 100);
        if (roll < (growing ? 65 : 35)) {
            const Item item{static_cast<std::uint32_t>(rng()), nextId++};
            // The position and the call below use the same test on roll, so an append is paired
            // with position count and the model inserts at its end. Otherwise the remainder of
            // count + 1 allows the end as well, so InsertAt is also used to append.
            const std::int32_t position =
                roll % 4 == 0 ? count
                              : static_cast<std::int32_t>(rng() % (static_cast<std::uint32_t>(count) + 1));
            void* slot = roll % 4 == 0 ? array.Append() : array.InsertAt(position);
            ASSERT_NE(slot, nullptr) << "step " << step;
            ASSERT_TRUE(AllZero(slot, elementSize)) << "step " << step;
            Store(slot, elementSize, item);
            model.insert(model.begin() + position, item);
        } else if (roll < 97) {
            if (count == 0) {
                // Nothing to erase. The step is skipped, together with the checks after it, since
                // the array has not changed.
                continue;
            }
            const auto position = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count));
            std::int32_t offset = position;
            BTreeNode* leaf = array.LeafAt(&offset);
            ASSERT_NE(leaf, nullptr) << "step " << step;
            ASSERT_TRUE(array.EraseAt(leaf, offset)) << "step " << step;
            model.erase(model.begin() + position);
        } else {
            // Refused requests change nothing.
            ASSERT_EQ(array.InsertAt(-1), nullptr);
            ASSERT_EQ(array.InsertAt(count + 1), nullptr);
            std::int32_t position = count;
            ASSERT_EQ(array.LeafAt(&position), nullptr);
        }
        ASSERT_TRUE(watch.Check(array)) << "step " << step;
        ASSERT_TRUE(HoldsInOrder(array, model)) << "step " << step;
        // This check makes a descent and a climb for each element, so it runs only once in 50
        // steps.
        if (step % 50 == 0) {
            ASSERT_TRUE(EveryPositionFindsItsElement(array, model)) << "step " << step;
        }
    }
    EXPECT_GE(emptied, 1) << "the run never emptied the array";
    // Emptying is counted only after 400 elements were reached, and two levels hold at most 16 *
    // 16 = 256 at the largest fan-out used. The depth is thus bound to reach 3 if the check above
    // passes.
    EXPECT_GE(watch.maxDepth(), 3) << "the run never built a deep tree";
}

// Uses the array the way a sorted collection does: search, then insert at the position found.
// Three steps in four insert and the rest erase. With only 300 possible keys, equal ones are
// frequent.
TEST_P(BTreeArrayModelTest, SortedInsertsStayInOrder) {
    const auto [fanOut, elementSize] = GetParam();
    const std::uint32_t seed = 0x50A7ED00u + fanOut * 64 + elementSize;
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937 rng(seed);
    BTreeArray array(fanOut, elementSize);
    std::vector<Item> model;
    TreeWatch watch;
    // Orders items against a bare key for lower_bound, which gives the first position whose key is
    // not less.
    const auto byKey = [](const Item& item, std::uint32_t key) { return item.key < key; };
    for (std::uint32_t step = 0; step < 2500; ++step) {
        if (rng() % 4 == 0 && !model.empty()) {
            const auto position = static_cast<std::int32_t>(rng() % model.size());
            std::int32_t offset = position;
            BTreeNode* leaf = array.LeafAt(&offset);
            ASSERT_TRUE(array.EraseAt(leaf, offset));
            model.erase(model.begin() + position);
        } else {
            std::uint32_t key = rng() % 300;
            std::int32_t position = -1;
            // Even steps use FindKey and odd ones the general search, so both are held to the same
            // answers.
            const bool found = step % 2 == 0 ? array.FindKey(key, &position)
                                             : array.BinarySearch(SeekKey, &key, 0, array.Count(), &position);
            const auto lower = std::lower_bound(model.begin(), model.end(), key, byKey);
            const bool present = lower != model.end() && lower->key == key;
            ASSERT_EQ(found, present) << "step " << step << ", key " << key;
            // For a key that is present, any of its equal elements may be returned, so only the
            // key there is compared. For a missing key there is one right position, the one
            // lower_bound gives. Inserting in front of an equal element keeps the order either
            // way.
            if (found) {
                ASSERT_GE(position, 0);
                ASSERT_LT(position, static_cast<std::int32_t>(model.size()));
                ASSERT_EQ(model[position].key, key) << "step " << step;
            } else {
                ASSERT_EQ(position, lower - model.begin()) << "step " << step << ", key " << key;
            }
            const Item item{key, step + 1};
            Store(array.InsertAt(position), elementSize, item);
            model.insert(model.begin() + position, item);
        }
        ASSERT_TRUE(std::is_sorted(model.begin(), model.end(),
                                   [](const Item& a, const Item& b) { return a.key < b.key; }));
        ASSERT_TRUE(watch.Check(array)) << "step " << step;
        ASSERT_TRUE(HoldsInOrder(array, model)) << "step " << step;
    }
    EXPECT_GE(watch.maxDepth(), 3);
}

// Element size 8 leaves no bytes behind the child pointer in an inner slot and no filler in an
// element; size 12 has 4 of each and puts every second slot at an address that is not a multiple
// of 8 from the start.
INSTANTIATE_TEST_SUITE_P(Configs, BTreeArrayModelTest,
                         ::testing::Values(Config{2, 8}, Config{2, 12}, Config{3, 8}, Config{3, 12},
                                           Config{16, 8}, Config{16, 12}),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             return "FanOut" + std::to_string(info.param.fanOut) + "_Element" +
                                    std::to_string(info.param.elementSize);
                         });

// ---------------------------------------------------------------------------------------------
// Running out of memory

// Disarms the allocation-failure hook however the test ends.
struct AllocationFailureScope {
    AllocationFailureScope() = default;
    // A copy would disarm the hook when it is destroyed, possibly while the test still needs it.
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;
    // The value -1 switches the hook off. As a destructor this also runs when a fatal assertion
    // returns early or an exception leaves the test, so the setting does not leak into the next
    // one.
    ~AllocationFailureScope() { testing::FailNodeAllocationAfter(-1); }
};

// Runs `change` with its first, second, ... node allocation failing until it succeeds, and
// checks after every failure that the array is exactly as it was, node for node. Returns the
// number of failed attempts.
template <class Change>
int FailEachAllocationInTurn(BTreeArray& array, Change change) {
    // With n, the hook lets n node allocations pass and fails the next. A change that needs two
    // nodes therefore fails for 0 and 1 and succeeds for 2, and the n returned equals the number
    // of nodes allocated. The change is called again after each failure, so it must do the same
    // thing every time.
    AllocationFailureScope scope;
    const std::vector<NodeImage> before = Snapshot(array);
    for (int n = 0; n < 200; ++n) {
        testing::FailNodeAllocationAfter(n);
        try {
            change();
            // On success part of the countdown may be unused. It is switched off here so that it
            // does not strike an allocation in the caller's next step.
            testing::FailNodeAllocationAfter(-1);
            return n;
        } catch (const std::bad_alloc&) {
        }
        EXPECT_TRUE(Snapshot(array) == before) << "allocation " << n << " failed and the tree changed";
        EXPECT_TRUE(TreeChecker(array).Check());
    }
    ADD_FAILURE() << "the change never succeeded";
    return -1;
}

// The table states how many nodes each change needs and whether it adds a level. Splitting all
// levels at fan-out 2 with 8 elements takes a new leaf, two inner nodes and a new root: 4
// allocations. Inserting into a leaf with room takes none, so it succeeds on the first attempt.
TEST(BTreeArray, FailedAllocationLeavesTheArrayAsItWas) {
    struct Case {
        const char* what;
        int fanOut;
        int prefill;            // elements appended first
        std::int32_t position;  // where the element goes; -1 appends
        int allocations;        // nodes the change needs
        int depthGrowth;
    };
    const Case cases[] = {
        {"first append", 4, 0, -1, 1, 1},
        {"append into a leaf with room", 4, 2, -1, 0, 0},
        {"append opening a sibling leaf", 4, 8, -1, 1, 0},
        {"append needing a new root", 4, 4, -1, 2, 1},
        // Fan-out 2 with 8 elements: three levels, the right edge full; the new leaf hangs
        // from a new root through a chain of two nodes.
        {"append needing a new root and a chain", 2, 8, -1, 4, 1},
        {"insert into a leaf with room", 4, 2, 1, 0, 0},
        {"insert splitting a leaf", 4, 5, 1, 1, 0},
        {"insert splitting the root leaf", 4, 4, 0, 2, 1},
        // Fan-out 2 with 8 appended elements: the left path is full at every level.
        {"insert splitting every level", 2, 8, 0, 4, 1},
        {"insert splitting every level mid-leaf", 2, 8, 1, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BTreeArray array(c.fanOut, 12);
        std::vector<Item> model;
        for (int n = 0; n < c.prefill; ++n) {
            Appended(array, &model, n, n + 1);
        }
        TreeChecker before(array);
        ASSERT_TRUE(before.Check());
        const Item item{777, 777};
        const int failures = FailEachAllocationInTurn(array, [&] {
            void* slot = c.position < 0 ? array.Append() : array.InsertAt(c.position);
            // Reached only when the slot was delivered, so failed attempts write nothing and the
            // image can be compared byte for byte.
            Store(slot, 12, item);
        });
        EXPECT_EQ(failures, c.allocations);
        model.insert(c.position < 0 ? model.end() : model.begin() + c.position, item);
        TreeChecker after(array);
        ASSERT_TRUE(after.Check());
        EXPECT_EQ(after.depth(), before.depth() + c.depthGrowth);
        EXPECT_TRUE(HoldsInOrder(array, model));
    }
}

// Applies the same treatment to trees of irregular shape. About one step in five erases, which
// leaves partly filled nodes and chains that the table above does not contain.
TEST(BTreeArray, RandomGrowthSurvivesEveryAllocationFailure) {
    for (const int fanOut : {2, 3, 5}) {
        const std::uint32_t seed = 0xFA11u + fanOut;
        SCOPED_TRACE("fan-out " + std::to_string(fanOut) + ", " + SeedTrace(seed));
        std::mt19937 rng(seed);
        BTreeArray array(fanOut, 12);
        std::vector<Item> model;
        TreeWatch watch;
        int failures = 0;
        for (std::uint32_t id = 1; id <= 400; ++id) {
            if (rng() % 5 == 0 && !model.empty()) {
                const auto position = static_cast<std::int32_t>(rng() % model.size());
                std::int32_t offset = position;
                BTreeNode* leaf = array.LeafAt(&offset);
                ASSERT_TRUE(array.EraseAt(leaf, offset));
                model.erase(model.begin() + position);
            } else {
                const auto position = static_cast<std::int32_t>(rng() % (model.size() + 1));
                const bool append = rng() % 3 == 0;
                // The random numbers are drawn outside the change. It runs again after each
                // failure, and drawing inside would make every attempt a different insertion and
                // shift the rest of the sequence.
                const Item item{static_cast<std::uint32_t>(rng()), id};
                failures += FailEachAllocationInTurn(
                    array, [&] { Store(append ? array.Append() : array.InsertAt(position), 12, item); });
                model.insert(append ? model.end() : model.begin() + position, item);
            }
            ASSERT_TRUE(watch.Check(array)) << "id " << id;
            ASSERT_TRUE(HoldsInOrder(array, model)) << "id " << id;
        }
        // Guards against a run in which the hook hardly ever struck and the checks after a failure
        // were never put to use.
        EXPECT_GT(failures, 40);
    }
}

// Pins down the hook that the other tests here build on: it counts node allocations and not calls,
// fails once, and belongs to the thread that set it. The second append fits in the leaf and uses
// up nothing.
TEST(BTreeArray, AllocationHookCountsDownOnItsOwnThread) {
    AllocationFailureScope scope;
    BTreeArray array(2, 8);
    testing::FailNodeAllocationAfter(2);
    EXPECT_NO_THROW(array.Append());  // the root leaf: first allocation
    EXPECT_NO_THROW(array.Append());  // fits in the leaf
    // A new leaf and a new root: the second of them is the third allocation.
    EXPECT_THROW(array.Append(), std::bad_alloc);
    EXPECT_NO_THROW(array.Append()) << "the hook disarms after failing once";
    // The failed append left two elements, and the one after it added the third.
    EXPECT_EQ(array.Count(), 3);

    testing::FailNodeAllocationAfter(0);
    // Ten appends need several nodes, so a hook shared between threads would fail the first of
    // them. The exception would then leave the thread function and end the program.
    std::thread other([] {
        BTreeArray mine(2, 8);
        for (int n = 0; n < 10; ++n) {
            mine.Append();
        }
    });
    other.join();
    EXPECT_THROW(BTreeArray(2, 8).Append(), std::bad_alloc) << "the hook stays armed for its own thread";
}

// ---------------------------------------------------------------------------------------------
// Moving

TEST(BTreeArray, MovingTransfersTheTreeAndLeavesTheSourceEmpty) {
    // The root address must be the same after the move, which shows that the tree is handed over
    // and not copied. The emptied source is then used again, as it keeps its fan-out and element
    // size.
    BTreeArray source(3, 12);
    std::vector<Item> model;
    for (std::uint32_t id = 1; id <= 30; ++id) {
        Appended(source, &model, id, id);
    }
    const BTreeNode* root = source.Root();
    BTreeArray moved(std::move(source));
    EXPECT_EQ(moved.Root(), root);
    EXPECT_TRUE(HoldsInOrder(moved, model));
    EXPECT_EQ(source.Count(), 0);  // NOLINT(bugprone-use-after-move): a moved-from array is empty
    EXPECT_EQ(source.Root(), nullptr);
    Appended(source, nullptr, 1, 1);
    EXPECT_EQ(source.Count(), 1);

    // The target starts with another fan-out, another element size and an element of its own. The
    // assignment has to replace all three, since the nodes taken over are laid out for 3 slots of
    // 12 bytes.
    BTreeArray target(5, 8);
    Appended(target, nullptr, 9, 9);
    target = std::move(moved);
    EXPECT_EQ(target.FanOut(), 3);
    EXPECT_EQ(target.ElementSize(), 12);
    EXPECT_TRUE(HoldsInOrder(target, model));
    EXPECT_EQ(moved.Count(), 0);  // NOLINT(bugprone-use-after-move)
}

// ---------------------------------------------------------------------------------------------
// The pointer variant

void* Value(std::uintptr_t n) {
    // Makes a recognizable pointer value out of a number. The tests compare these values and do
    // not dereference them.
    return reinterpret_cast<void*>(n);
}

// Records the callback's calls; the callback context is the recorder's address.
struct Recorder {
    std::vector<void*> values;
    std::vector<std::int32_t> countsSeen;  // the array's Count during each call
    // Set only by tests that want the array's state during a call. While it is null, the counts
    // are not recorded.
    const PointerBTreeArray* array = nullptr;

    // The array keeps this address as a plain number and passes it back on each call, so the
    // recorder has to stay in place and outlive the array. The tests declare it before the array,
    // which is therefore destroyed first.
    std::uintptr_t Context() { return reinterpret_cast<std::uintptr_t>(this); }

    static void Callback(void* value, std::uintptr_t context) {
        auto* recorder = reinterpret_cast<Recorder*>(context);
        recorder->values.push_back(value);
        if (recorder->array != nullptr) {
            recorder->countsSeen.push_back(recorder->array->Count());
        }
    }
};

// Both ends are included: Values(50, 52) holds three pointers.
std::vector<void*> Values(std::uintptr_t first, std::uintptr_t last) {
    std::vector<void*> values;
    for (std::uintptr_t n = first; n <= last; ++n) {
        values.push_back(Value(n));
    }
    return values;
}

// Returns nothing because gtest's fatal assertions may be used only in functions returning void. A
// failure ends this helper, not the test that called it.
void AppendValues(PointerBTreeArray& array, std::uintptr_t first, std::uintptr_t last) {
    for (std::uintptr_t n = first; n <= last; ++n) {
        void** slot = array.AppendPointer(Value(n));
        ASSERT_EQ(*slot, Value(n));
    }
}

// Forty values at fan-out 3 are spread over many leaves, so the order found is also the order of
// the leaves. The recorder asks for Count during each call and must see 0 every time, because the
// tree is detached before the first value is handed over.
TEST(PointerBTreeArray, ClearWithDestructorsHandsEveryValueOverInOrder) {
    Recorder recorder;
    PointerBTreeArray array(3, Recorder::Callback, recorder.Context());
    recorder.array = &array;
    AppendValues(array, 1, 40);
    array.Clear(true);
    EXPECT_EQ(recorder.values, Values(1, 40));
    EXPECT_EQ(recorder.countsSeen, std::vector<std::int32_t>(40, 0))
        << "the array is empty while callbacks run";
    EXPECT_EQ(array.Count(), 0);
    EXPECT_EQ(array.Root(), nullptr);
}

// The values are checked after the inner block, so the destructor is covered too: it finds an
// empty array and has nothing to hand over.
TEST(PointerBTreeArray, ClearWithoutDestructorsCallsNothing) {
    Recorder recorder;
    {
        PointerBTreeArray array(3, Recorder::Callback, recorder.Context());
        AppendValues(array, 1, 40);
        array.Clear(false);
        EXPECT_EQ(array.Count(), 0);
        // The base's Clear drops elements silently too.
        AppendValues(array, 1, 5);
        // The derived class declares its own Clear(bool), which hides the version without an
        // argument, so the cast is needed to reach it.
        static_cast<BTreeArray&>(array).Clear();
        EXPECT_EQ(array.Count(), 0);
    }
    EXPECT_TRUE(recorder.values.empty());
}

// Nothing is cleared by hand here, so the 25 values can only come from the destructor. The second
// block shows that an array without a callback can be filled, cleared with destructors requested,
// and destroyed.
TEST(PointerBTreeArray, DestructorHandsOverTheRemainingValues) {
    Recorder recorder;
    {
        PointerBTreeArray array(2, Recorder::Callback, recorder.Context());
        AppendValues(array, 1, 25);
    }
    EXPECT_EQ(recorder.values, Values(1, 25));
    {
        PointerBTreeArray withoutCallback(2);
        AppendValues(withoutCallback, 1, 25);
        EXPECT_EQ(withoutCallback.Callback(), nullptr);
        withoutCallback.Clear(true);
        EXPECT_EQ(withoutCallback.Count(), 0);
    }
}

// Global because the context in these calls is a plain number such as 17 and not the address of an
// object that could collect them. Each part of the test empties it first.
std::vector<std::pair<void*, std::uintptr_t>> gPlainContextCalls;

void RecordPlainContext(void* value, std::uintptr_t context) {
    gPlainContextCalls.emplace_back(value, context);
}

// Value 5 is handed over by RemoveAt and value 6 by the destructor, both with the context 17. The
// second array is built without a context and must pass 0.
TEST(PointerBTreeArray, CallbackReceivesTheContextGivenAtConstruction) {
    gPlainContextCalls.clear();
    {
        PointerBTreeArray array(4, RecordPlainContext, 17);
        EXPECT_EQ(array.CallbackContext(), 17u);
        AppendValues(array, 5, 6);
        EXPECT_EQ(array.RemoveAt(0, true), 0);
    }
    using Call = std::pair<void*, std::uintptr_t>;
    EXPECT_EQ(gPlainContextCalls, (std::vector<Call>{{Value(5), 17}, {Value(6), 17}}));
    gPlainContextCalls.clear();
    {
        PointerBTreeArray array(4, RecordPlainContext);
        AppendValues(array, 8, 8);
    }
    EXPECT_EQ(gPlainContextCalls, (std::vector<Call>{{Value(8), 0}}));
}

// Starting from 1 to 10, position 3 holds 4. Removing it silently brings 5 to position 3, and the
// second removal hands over 5 and leaves 8 elements. The two Remove(0) calls then take 1 with the
// callback and 2 without, so 6 elements remain and 6 is the first position outside.
TEST(PointerBTreeArray, RemoveAtCallsTheCallbackOnlyWhenAsked) {
    Recorder recorder;
    PointerBTreeArray array(3, Recorder::Callback, recorder.Context());
    recorder.array = &array;
    AppendValues(array, 1, 10);

    EXPECT_EQ(array.RemoveAt(3, false), 0);
    EXPECT_TRUE(recorder.values.empty());
    EXPECT_EQ(array.PointerAt(3), Value(5));

    EXPECT_EQ(array.RemoveAt(3, true), 0);
    EXPECT_EQ(recorder.values, std::vector<void*>{Value(5)});
    // The element is already out of the array when the callback runs.
    EXPECT_EQ(recorder.countsSeen, std::vector<std::int32_t>{8});
    EXPECT_EQ(array.PointerAt(3), Value(6));

    EXPECT_EQ(array.Remove(0, true), 0);
    EXPECT_EQ(array.Remove(0, false), 0);
    EXPECT_EQ(recorder.values, (std::vector<void*>{Value(5), Value(1)}));

    for (const std::int32_t outside : {-1, 6, 7, INT32_MAX}) {
        SetLastError(0);
        EXPECT_EQ(array.RemoveAt(outside, true), -1) << outside;
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
    EXPECT_EQ(recorder.values.size(), 2u);
    EXPECT_EQ(array.Count(), 6);

    // EraseAt never calls the callback.
    std::int32_t offset = 0;
    BTreeNode* leaf = array.LeafAt(&offset);
    EXPECT_TRUE(array.EraseAt(leaf, offset));
    EXPECT_EQ(recorder.values.size(), 2u);
    EXPECT_EQ(array.Count(), 5);
    // Five values are left, and the array hands them to the recorder while it is being destroyed.
    // Without the pointer, the recorder does not ask an array in that state for its count.
    recorder.array = nullptr;
}

// Position 0 of an empty array, -1 and Count must all give null. The values start at 1, so a
// stored element cannot be mistaken for that answer.
TEST(PointerBTreeArray, PointerAtIsNullOutsideTheArray) {
    PointerBTreeArray array(2);
    EXPECT_EQ(array.PointerAt(0), nullptr);
    AppendValues(array, 1, 9);
    for (std::int32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(array.PointerAt(i), Value(i + 1));
    }
    EXPECT_EQ(array.PointerAt(-1), nullptr);
    EXPECT_EQ(array.PointerAt(9), nullptr);
}

// The key comes first, as FindComparator asks. Both pointers are turned back into the small
// numbers that Value made them from, so the 64-bit difference cannot overflow.
int CompareNumbers(const void* key, const void* value) {
    return Sign(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(key)) -
                static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(value)));
}

// The values 10, 20, ..., 100 sit at positions 0 to 9. Key 55 is missing and belongs before 60, at
// position 5; 101 belongs at the end, at 10. The search of the empty array comes first and must
// give 0.
TEST(PointerBTreeArray, FindSearchesTheValuesWithTheKey) {
    PointerBTreeArray array(3);
    std::int32_t position = -99;
    EXPECT_FALSE(array.Find(Value(4), CompareNumbers, &position));
    EXPECT_EQ(position, 0);
    for (std::uintptr_t n = 10; n <= 100; n += 10) {
        array.AppendPointer(Value(n));
    }
    struct Case {
        std::uintptr_t key;
        bool found;
        std::int32_t position;
    };
    for (const Case& c : {Case{10, true, 0}, Case{100, true, 9}, Case{50, true, 4}, Case{5, false, 0},
                          Case{55, false, 5}, Case{101, false, 10}}) {
        position = -99;
        EXPECT_EQ(array.Find(Value(c.key), CompareNumbers, &position), c.found) << c.key;
        EXPECT_EQ(position, c.position) << c.key;
    }
}

// A callback that changes the array it is called from. It appends 99 only when it is handed value
// 2, so handing over a 99 later does not add yet another one.
struct Reappender {
    PointerBTreeArray* array = nullptr;
    int calls = 0;

    static void Callback(void* value, std::uintptr_t context) {
        auto* self = reinterpret_cast<Reappender*>(context);
        ++self->calls;
        if (value == Value(2)) {
            self->array->AppendPointer(Value(99));
        }
    }
};

// During Clear(true) the append made for value 2 must go to a new tree and not to the one being
// freed. Seven values therefore give seven calls, and the array ends with the single element 99.
TEST(PointerBTreeArray, CallbackMayAddToTheArrayItIsClearedFrom) {
    Reappender reappender;
    {
        PointerBTreeArray array(2, Reappender::Callback, reinterpret_cast<std::uintptr_t>(&reappender));
        reappender.array = &array;
        AppendValues(array, 1, 7);
        array.Clear(true);
        EXPECT_EQ(reappender.calls, 7);
        ASSERT_EQ(array.Count(), 1);
        EXPECT_EQ(array.PointerAt(0), Value(99));
        EXPECT_TRUE(TreeChecker(array).Check());

        // The same from RemoveAt: the callback sees a consistent array.
        AppendValues(array, 1, 3);
        EXPECT_EQ(array.RemoveAt(2, true), 0);
        EXPECT_EQ(array.Count(), 4);
        EXPECT_EQ(array.PointerAt(3), Value(99));
        EXPECT_TRUE(TreeChecker(array).Check());
    }
    // Seven calls from Clear and one from RemoveAt make 8. The destructor adds 4 for 99, 1, 3 and
    // 99; value 2 is no longer among them, so nothing is appended during destruction.
    EXPECT_EQ(reappender.calls, 8 + 4);
}

// Follows ten values through a move construction and a move assignment. Neither may hand them
// over; that happens once, when the target is destroyed at the end of the block. The target also
// takes over the callback context, so they reach the first recorder and not its own.
TEST(PointerBTreeArray, MovedArraysHandOverTheirValuesExactlyOnce) {
    Recorder first;
    Recorder second;
    {
        PointerBTreeArray source(3, Recorder::Callback, first.Context());
        AppendValues(source, 1, 10);
        PointerBTreeArray moved(std::move(source));
        EXPECT_EQ(moved.Count(), 10);
        EXPECT_EQ(source.Count(), 0);  // NOLINT(bugprone-use-after-move)

        PointerBTreeArray target(4, Recorder::Callback, second.Context());
        AppendValues(target, 50, 52);
        target = std::move(moved);
        // The target's own elements went to its own callback when it was replaced.
        EXPECT_EQ(second.values, Values(50, 52));
        EXPECT_TRUE(first.values.empty());
        EXPECT_EQ(target.CallbackContext(), first.Context());
    }
    EXPECT_EQ(first.values, Values(1, 10));
    EXPECT_EQ(second.values, Values(50, 52));
}

class PointerBTreeArrayModelTest : public ::testing::TestWithParam<int> {};

// Keeps three lists in step: the array, the model of what it should hold, and the values the
// callback should have received so far. Of the three ways to remove an element only RemoveAt with
// true may add to the last one, and the whole list is compared after each step.
TEST_P(PointerBTreeArrayModelTest, CallbackRunsExactlyForDestroyedElements) {
    const int fanOut = GetParam();
    const std::uint32_t seed = 0x9017E500u + fanOut;
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937 rng(seed);
    Recorder recorder;
    std::vector<void*> expectedCalls;
    std::vector<void*> model;
    {
        PointerBTreeArray array(fanOut, Recorder::Callback, recorder.Context());
        TreeWatch watch;
        std::uintptr_t next = 1;
        for (int step = 0; step < 4000; ++step) {
            const auto count = static_cast<std::int32_t>(model.size());
            // Growth is favoured below 50 elements and during every other thousand steps. In the
            // other phases removals prevail, but the array is kept from staying near empty for
            // long.
            const bool grow = count < 50 || (step / 1000) % 2 == 0;
            const int roll = static_cast<int>(rng() % 100);
            if (roll < (grow ? 60 : 30)) {
                void* value = Value(next++);
                if (roll % 2 == 0) {
                    array.AppendPointer(value);
                    model.push_back(value);
                } else {
                    const auto position = static_cast<std::int32_t>(rng() % (model.size() + 1));
                    *static_cast<void**>(array.InsertAt(position)) = value;
                    model.insert(model.begin() + position, value);
                }
            } else if (count > 0) {
                const auto position = static_cast<std::int32_t>(rng() % model.size());
                switch (roll % 3) {
                    case 0:
                        ASSERT_EQ(array.RemoveAt(position, true), 0);
                        // Noted before the model drops the element at the end of this branch;
                        // afterwards that position would hold its successor.
                        expectedCalls.push_back(model[position]);
                        break;
                    case 1:
                        ASSERT_EQ(array.Remove(position, false), 0);
                        break;
                    default: {
                        std::int32_t offset = position;
                        BTreeNode* leaf = array.LeafAt(&offset);
                        ASSERT_TRUE(array.EraseAt(leaf, offset));
                        break;
                    }
                }
                model.erase(model.begin() + position);
            }
            ASSERT_EQ(recorder.values, expectedCalls) << "step " << step;
            ASSERT_TRUE(watch.Check(array)) << "step " << step;
            const auto size = static_cast<std::int32_t>(model.size());
            ASSERT_EQ(array.Count(), size);
            // The range includes the position just past the end, for which PointerAt must give
            // null. An empty array is thus probed at 0.
            const auto probe = static_cast<std::int32_t>(rng() % (model.size() + 1));
            ASSERT_EQ(array.PointerAt(probe), probe < size ? model[probe] : nullptr) << "step " << step;
        }
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(array.PointerAt(static_cast<std::int32_t>(i)), model[i]);
        }
    }
    // The array was destroyed at the end of the block above and must have handed over what was
    // left, in order, after all earlier calls.
    expectedCalls.insert(expectedCalls.end(), model.begin(), model.end());
    EXPECT_EQ(recorder.values, expectedCalls);
}

// Fan-out 2 is the smallest allowed and gives the deepest trees; 16 gives wide, shallow ones.
INSTANTIATE_TEST_SUITE_P(FanOuts, PointerBTreeArrayModelTest, ::testing::Values(2, 3, 16));

}  // namespace
}  // namespace sorvan
