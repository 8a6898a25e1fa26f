// The general sequence container: fixed-size elements addressed by position, kept in a tree of
// fixed fan-out whose nodes carry the number of elements below them. Finding, inserting and
// removing element i each cost one descent from the root, and no element ever moves further
// than within its own node. Sorted collections are built on it with BinarySearch and a caller's
// comparator.
//
// Element addresses point into the leaves and stay valid only until the next insertion or
// removal. An array is not thread-safe; its users lock around it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan {

// One node of the tree. Allocated one by one and owned by the array.
struct BTreeNode {
    // A leaf: its number of elements. An inner node: the sum of its children's counts.
    std::int32_t count;
    // 1 for a leaf, 0 for an inner node.
    std::uint8_t leaf;
    // Null for the root.
    BTreeNode* parent;
    // fanOut slots of elementSize bytes. A leaf keeps element k at byte k x elementSize; an inner
    // node keeps a child pointer in the first 8 bytes of each slot. Used slots come first, with
    // no gaps; every unused slot is all zero bytes (an empty child slot reads as null).
    std::byte* slots;
};

class BTreeArray {
public:
    // Called with an element's address: negative, zero or positive when the sought key sorts
    // before, equal to or after that element.
    using SearchComparator = int (*)(const void* element, void* context);
    // Called with an element's address and the address of a copy of the pivot element.
    using SortComparator = int (*)(const void* element, const void* pivot, void* context);
    // Called once per leaf while a tree is freed, with the leaf's slots and element count.
    using BlockCallback = void (*)(std::byte* slots, void* context, std::int32_t count);

    // A fan-out below 2 throws hexcept(ERROR_BAD_ARGUMENTS); an element size below 8 becomes 8.
    BTreeArray(std::int32_t fanOut, std::int32_t elementSize);
    ~BTreeArray();

    BTreeArray(const BTreeArray&) = delete;
    BTreeArray& operator=(const BTreeArray&) = delete;
    // The source is left empty, with its fan-out and element size.
    BTreeArray(BTreeArray&& other) noexcept;
    BTreeArray& operator=(BTreeArray&& other) noexcept;

    std::int32_t Count() const { return root_ == nullptr ? 0 : root_->count; }
    std::int32_t FanOut() const { return fanOut_; }
    std::int32_t ElementSize() const { return elementSize_; }
    // Null while the array is empty.
    const BTreeNode* Root() const { return root_; }

    // The leaf holding element *position, with *position replaced by the element's offset in
    // that leaf. Null (and *position untouched) when *position is outside [0, Count).
    BTreeNode* LeafAt(std::int32_t* position);
    const BTreeNode* LeafAt(std::int32_t* position) const;

    // The inverse of LeafAt: the position of the element at `offset` of `leaf`, one climb from
    // the leaf to the root. -1 with ERROR_BAD_ARGUMENTS for a node that is not a leaf of this
    // array or an offset outside the leaf.
    std::int32_t PositionOf(const BTreeNode* leaf, std::int32_t offset) const;

    // The address of element i. The caller guarantees 0 <= i < Count; outside that, null.
    void* At(std::int32_t i);
    const void* At(std::int32_t i) const;
    // As At, but a position outside [0, Count) throws hexcept(ERROR_BAD_ARGUMENTS).
    void* AtChecked(std::int32_t i);
    const void* AtChecked(std::int32_t i) const;

    // The address of a new, zero-filled last element. Never splits a node: it opens new nodes on
    // the right edge, so an array built by appending is densely packed.
    void* Append();
    // The address of a new, zero-filled element at position i; elements i.. move up by one.
    // i == Count appends. Outside [0, Count]: null with ERROR_BAD_ARGUMENTS.
    //
    // Append and InsertAt allocate every node they need before touching the tree: when memory
    // runs out (std::bad_alloc) the array is as it was. An array of 2^31-1 elements cannot grow
    // and throws std::bad_alloc too.
    //
    // InsertAt moves elements to another leaf only when the leaf that takes the new element (the
    // leaf and offset LeafAt gives for position i before the insertion) is full: the new element
    // and the `offset` elements before it go to a new leaf, the others stay. Append never moves
    // an element.
    void* InsertAt(std::int32_t i);

    // Removes the element at `offset` of a leaf obtained from LeafAt. A leaf emptied by this is
    // freed, with every ancestor it leaves without children; the tree never gets shallower while
    // it holds elements. A null leaf, a node that is not a leaf of this array or an offset
    // outside the leaf changes nothing and returns false with ERROR_BAD_ARGUMENTS.
    bool EraseAt(BTreeNode* leaf, std::int32_t offset);

    // Binary search over positions [lo, hi) of an array ordered for `comparator`. Returns whether
    // a match was found; *position (if not null) receives the match, which is the first probe
    // that compares equal (not necessarily the first of equal elements), or else the position
    // where an insertion keeps the order. lo and hi are clamped to [0, Count] (so no probe
    // reads outside the array); a range with lo >= hi after clamping finds nothing and yields hi.
    bool BinarySearch(SearchComparator comparator, void* context, std::int32_t lo, std::int32_t hi,
                      std::int32_t* position) const;
    // Binary search of the whole array ordered by the unsigned 32-bit number in the first four
    // bytes of each element; the result as for BinarySearch.
    bool FindKey(std::uint32_t key, std::int32_t* position) const;

    // Sorts positions lo..hi inclusive (not stably). Bounds outside [0, Count) or lo >= hi leave
    // the array as it is. A comparator that is not a consistent order leaves the elements in some
    // order but never makes the sort read outside [lo, hi].
    void Sort(std::int32_t lo, std::int32_t hi, SortComparator comparator, void* context);

    // Frees every node; the array is empty afterwards.
    void Clear();

protected:
    // Detaches the tree, so that the array is empty while `callback` runs, then frees it, handing
    // every leaf to `callback` (left to right) first.
    void ClearWith(BlockCallback callback, void* context);
    // Frees `node` and its subtree, handing every leaf to `callback` (if not null) first. The
    // node must no longer be reachable from the array.
    void FreeNode(BTreeNode* node, BlockCallback callback, void* context) const;

private:
    void* SplitInsert(BTreeNode* leaf, std::int32_t offset);
    void SortRange(std::int32_t lo, std::int32_t hi, SortComparator comparator, void* context,
                   std::byte* pivot);
    bool Owns(const BTreeNode* node) const;

    std::int32_t fanOut_;
    std::int32_t elementSize_;
    BTreeNode* root_ = nullptr;
};

// Called with an element's value and the array's callback context when the array destroys or
// discards that element. Must not throw.
using ElementCallback = void (*)(void* value, std::uintptr_t context);

// A BTreeArray of pointer-sized elements that can hand its elements to an ElementCallback when
// it discards them: at Clear(true), at RemoveAt(i, true) and at destruction. It never owns what
// the elements point to otherwise; EraseAt and the base's Clear() drop elements silently.
class PointerBTreeArray : public BTreeArray {
public:
    // Called with the key and an element's value: negative, zero or positive when the key sorts
    // before, equal to or after that element.
    using FindComparator = int (*)(const void* key, const void* value);

    // A fan-out below 2 throws hexcept(ERROR_BAD_ARGUMENTS). `callback` may be null.
    explicit PointerBTreeArray(std::int32_t fanOut, ElementCallback callback = nullptr,
                               std::uintptr_t context = 0);
    // Hands the remaining elements to the callback, if there is one.
    ~PointerBTreeArray();

    PointerBTreeArray(PointerBTreeArray&& other) noexcept = default;
    // Clears this array with destructors first.
    PointerBTreeArray& operator=(PointerBTreeArray&& other) noexcept;

    ElementCallback Callback() const { return elementCallback_; }
    std::uintptr_t CallbackContext() const { return callbackContext_; }

    // The value of element i; null when i is outside [0, Count).
    void* PointerAt(std::int32_t i) const;
    // Appends an element holding `value` and returns its address.
    void** AppendPointer(void* value);

    // Removes element i and, with `callDestructor` and a callback, hands its value to the
    // callback. Returns 0, or -1 with ERROR_BAD_ARGUMENTS when i is outside [0, Count). The
    // element is out of the array when the callback runs.
    int RemoveAt(std::int32_t i, bool callDestructor);
    int Remove(std::int32_t i, bool callDestructor) { return RemoveAt(i, callDestructor); }

    // BinarySearch over the whole array with a comparator of the key and each element's value.
    bool Find(const void* key, FindComparator comparator, std::int32_t* position) const;

    // Frees every node; with `callDestructors` and a callback, every element's value is handed
    // to the callback first, leaf by leaf, left to right. The array is empty while the callback
    // runs.
    void Clear(bool callDestructors);

private:
    ElementCallback elementCallback_;
    std::uintptr_t callbackContext_;
};

}  // namespace sorvan
