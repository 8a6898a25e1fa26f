#include "lib/base/container/btree_array.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "lib/base/container/btree_array_test_hooks.h"
#include "lib/base/core/hexcept.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

thread_local int tNodeAllocationsBeforeFailure = -1;

// The slot block lives in the same allocation as its node, after a header padded so that the
// block is aligned for any element type.
constexpr std::size_t kNodeHeaderSize = (sizeof(BTreeNode) + alignof(std::max_align_t) - 1) /
                                        alignof(std::max_align_t) * alignof(std::max_align_t);

BTreeNode* NewNode(std::size_t blockSize) {
    if (tNodeAllocationsBeforeFailure >= 0 && tNodeAllocationsBeforeFailure-- == 0) {
        throw std::bad_alloc();
    }
    void* memory = ::operator new(kNodeHeaderSize + blockSize);
    auto* slots = static_cast<std::byte*>(memory) + kNodeHeaderSize;
    std::memset(slots, 0, blockSize);
    return new (memory) BTreeNode{0, 1, nullptr, slots};
}

void DeleteNode(BTreeNode* node) {
    ::operator delete(node);
}

// Nodes allocated ahead of a change, so that the change itself cannot fail half way. Unused
// nodes are freed with the reserve; they wait in a list linked through their parent field.
class NodeReserve {
public:
    // Filled after construction: nodes allocated before a failing one are freed by the
    // destructor, which a throwing constructor would skip.
    NodeReserve() = default;
    NodeReserve(const NodeReserve&) = delete;
    NodeReserve& operator=(const NodeReserve&) = delete;
    ~NodeReserve() {
        while (top_ != nullptr) {
            DeleteNode(std::exchange(top_, top_->parent));
        }
    }

    void Fill(std::size_t blockSize, std::int32_t nodes) {
        for (std::int32_t n = 0; n < nodes; ++n) {
            BTreeNode* node = NewNode(blockSize);
            node->parent = top_;
            top_ = node;
        }
    }

    BTreeNode* Take(bool leaf) {
        BTreeNode* node = std::exchange(top_, top_->parent);
        node->parent = nullptr;
        node->leaf = leaf ? 1 : 0;
        return node;
    }

private:
    BTreeNode* top_ = nullptr;
};

std::byte* SlotOf(const BTreeNode* node, std::size_t stride, std::int32_t k) {
    return node->slots + stride * static_cast<std::size_t>(k);
}

// Child pointers sit at the start of slots whose stride is the element size, which need not be
// a multiple of 8, so they are copied rather than dereferenced in place.
BTreeNode* ChildOf(const BTreeNode* node, std::size_t stride, std::int32_t k) {
    BTreeNode* child;
    std::memcpy(&child, SlotOf(node, stride, k), sizeof child);
    return child;
}

void SetChild(BTreeNode* node, std::size_t stride, std::int32_t k, BTreeNode* child) {
    std::memcpy(SlotOf(node, stride, k), &child, sizeof child);
}

std::size_t Bytes(std::size_t stride, std::int32_t slots) {
    return stride * static_cast<std::size_t>(slots);
}

// The used child slots of an inner node, which come first (the rest are null): by bisection, a
// few reads of the node's own slots where a scan reads them all.
std::int32_t ChildCount(const BTreeNode* node, std::size_t stride, std::int32_t fanOut) {
    std::int32_t lo = 0;
    std::int32_t hi = fanOut;
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (ChildOf(node, stride, mid) != nullptr) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::int32_t IndexOfChild(const BTreeNode* parent, std::size_t stride, const BTreeNode* child) {
    std::int32_t k = 0;
    while (ChildOf(parent, stride, k) != child) {
        ++k;
    }
    return k;
}

bool IsFull(const BTreeNode* inner, std::size_t stride, std::int32_t fanOut) {
    return ChildOf(inner, stride, fanOut - 1) != nullptr;
}

void AddToPath(BTreeNode* node, std::int32_t delta) {
    for (; node != nullptr; node = node->parent) {
        node->count += delta;
    }
}

void ThrowIfFull(std::int32_t count) {
    if (count == std::numeric_limits<std::int32_t>::max()) {
        throw std::bad_alloc();
    }
}

std::uint32_t LeadingKey(const void* element) {
    std::uint32_t key;
    std::memcpy(&key, element, sizeof key);
    return key;
}

void* ReadPointer(const void* element) {
    void* value;
    std::memcpy(&value, element, sizeof value);
    return value;
}

}  // namespace

namespace testing {

void FailNodeAllocationAfter(int successes) {
    tNodeAllocationsBeforeFailure = successes < 0 ? -1 : successes;
}

}  // namespace testing

BTreeArray::BTreeArray(std::int32_t fanOut, std::int32_t elementSize)
    : fanOut_(fanOut), elementSize_(std::max<std::int32_t>(elementSize, 8)) {
    if (fanOut < 2) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
}

BTreeArray::~BTreeArray() {
    Clear();
}

BTreeArray::BTreeArray(BTreeArray&& other) noexcept
    : fanOut_(other.fanOut_), elementSize_(other.elementSize_), root_(std::exchange(other.root_, nullptr)) {}

BTreeArray& BTreeArray::operator=(BTreeArray&& other) noexcept {
    if (this != &other) {
        Clear();
        fanOut_ = other.fanOut_;
        elementSize_ = other.elementSize_;
        root_ = std::exchange(other.root_, nullptr);
    }
    return *this;
}

BTreeNode* BTreeArray::LeafAt(std::int32_t* position) {
    return const_cast<BTreeNode*>(std::as_const(*this).LeafAt(position));
}

const BTreeNode* BTreeArray::LeafAt(std::int32_t* position) const {
    std::int32_t i = *position;
    if (i < 0 || i >= Count()) {
        return nullptr;
    }
    const std::size_t stride = static_cast<std::size_t>(elementSize_);
    const BTreeNode* node = root_;
    // Each child's count is a read of another node: the children are walked from the end nearer
    // to `i`, so that a position near the end (where new elements often go) costs as little as
    // one near the start.
    while (!node->leaf) {
        if (i < node->count / 2) {
            for (std::int32_t k = 0;; ++k) {
                const BTreeNode* child = ChildOf(node, stride, k);
                if (i < child->count) {
                    node = child;
                    break;
                }
                i -= child->count;
            }
            continue;
        }
        // The elements from i to the node's end, i's own included.
        std::int32_t rest = node->count - i;
        for (std::int32_t k = ChildCount(node, stride, fanOut_) - 1;; --k) {
            const BTreeNode* child = ChildOf(node, stride, k);
            if (rest <= child->count) {
                i = child->count - rest;
                node = child;
                break;
            }
            rest -= child->count;
        }
    }
    *position = i;
    return node;
}

std::int32_t BTreeArray::PositionOf(const BTreeNode* leaf, std::int32_t offset) const {
    if (!Owns(leaf) || !leaf->leaf || offset < 0 || offset >= leaf->count) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    const std::size_t stride = static_cast<std::size_t>(elementSize_);
    std::int32_t position = offset;
    // The siblings' counts are read on the node's nearer side only (as in LeafAt): before it
    // there are the parent's count less the node's and those after it.
    for (const BTreeNode* node = leaf; node->parent != nullptr; node = node->parent) {
        const BTreeNode* parent = node->parent;
        const std::int32_t at = IndexOfChild(parent, stride, node);
        const std::int32_t children = ChildCount(parent, stride, fanOut_);
        if (at <= children / 2) {
            for (std::int32_t k = 0; k < at; ++k) {
                position += ChildOf(parent, stride, k)->count;
            }
            continue;
        }
        std::int32_t after = 0;
        for (std::int32_t k = at + 1; k < children; ++k) {
            after += ChildOf(parent, stride, k)->count;
        }
        position += parent->count - node->count - after;
    }
    return position;
}

void* BTreeArray::At(std::int32_t i) {
    return const_cast<void*>(std::as_const(*this).At(i));
}

const void* BTreeArray::At(std::int32_t i) const {
    const BTreeNode* leaf = LeafAt(&i);
    return leaf == nullptr ? nullptr : SlotOf(leaf, static_cast<std::size_t>(elementSize_), i);
}

void* BTreeArray::AtChecked(std::int32_t i) {
    return const_cast<void*>(std::as_const(*this).AtChecked(i));
}

const void* BTreeArray::AtChecked(std::int32_t i) const {
    const void* element = At(i);
    if (element == nullptr) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    return element;
}

void* BTreeArray::Append() {
    ThrowIfFull(Count());
    const std::size_t stride = static_cast<std::size_t>(elementSize_);
    const std::size_t blockSize = Bytes(stride, fanOut_);
    if (root_ == nullptr) {
        root_ = NewNode(blockSize);
        root_->count = 1;
        return root_->slots;
    }
    std::int32_t offset = root_->count - 1;
    BTreeNode* last = LeafAt(&offset);
    if (last->count < fanOut_) {
        AddToPath(last, 1);
        return SlotOf(last, stride, last->count - 1);
    }

    // The lowest ancestor on the right edge with a free slot takes a chain of single-child nodes
    // that brings the new leaf down to the depth of the others; without one, a new root does.
    std::int32_t levels = 0;
    BTreeNode* host = last->parent;
    while (host != nullptr && IsFull(host, stride, fanOut_)) {
        host = host->parent;
        ++levels;
    }
    NodeReserve reserve;
    reserve.Fill(blockSize, levels + 1 + (host == nullptr ? 1 : 0));

    if (host == nullptr) {
        BTreeNode* newRoot = reserve.Take(false);
        newRoot->count = root_->count;
        SetChild(newRoot, stride, 0, root_);
        root_->parent = newRoot;
        root_ = newRoot;
        host = newRoot;
    }
    BTreeNode* leaf = reserve.Take(true);
    leaf->count = 1;
    BTreeNode* top = leaf;
    for (std::int32_t level = 0; level < levels; ++level) {
        BTreeNode* inner = reserve.Take(false);
        inner->count = 1;
        SetChild(inner, stride, 0, top);
        top->parent = inner;
        top = inner;
    }
    SetChild(host, stride, ChildCount(host, stride, fanOut_), top);
    top->parent = host;
    AddToPath(host, 1);
    return leaf->slots;
}

void* BTreeArray::InsertAt(std::int32_t i) {
    const std::int32_t count = Count();
    if (i < 0 || i > count) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    if (i == count) {
        return Append();
    }
    ThrowIfFull(count);
    std::int32_t offset = i;
    BTreeNode* leaf = LeafAt(&offset);
    if (leaf->count == fanOut_) {
        return SplitInsert(leaf, offset);
    }
    const std::size_t stride = static_cast<std::size_t>(elementSize_);
    std::byte* slot = SlotOf(leaf, stride, offset);
    std::memmove(slot + stride, slot, Bytes(stride, leaf->count - offset));
    std::memset(slot, 0, stride);
    AddToPath(leaf, 1);
    return slot;
}

void* BTreeArray::SplitInsert(BTreeNode* leaf, std::int32_t offset) {
    const std::size_t stride = static_cast<std::size_t>(elementSize_);

    // One node for the new leaf, one per full ancestor that will split, and a new root when
    // every ancestor is full: all allocated before the tree changes.
    std::int32_t needed = 1;
    const BTreeNode* ancestor = leaf->parent;
    while (ancestor != nullptr && IsFull(ancestor, stride, fanOut_)) {
        ++needed;
        ancestor = ancestor->parent;
    }
    if (ancestor == nullptr) {
        ++needed;
    }
    NodeReserve reserve;
    reserve.Fill(Bytes(stride, fanOut_), needed);

    // The new leaf takes the elements before the insertion point and the new element; the old
    // leaf keeps the rest.
    BTreeNode* left = reserve.Take(true);
    std::memcpy(left->slots, leaf->slots, Bytes(stride, offset));
    std::memmove(leaf->slots, SlotOf(leaf, stride, offset), Bytes(stride, leaf->count - offset));
    std::memset(SlotOf(leaf, stride, leaf->count - offset), 0, Bytes(stride, offset));
    left->count = offset + 1;
    leaf->count -= offset;
    void* inserted = SlotOf(left, stride, offset);

    BTreeNode* right = leaf;
    for (;;) {
        BTreeNode* parent = right->parent;
        if (parent == nullptr) {
            BTreeNode* newRoot = reserve.Take(false);
            SetChild(newRoot, stride, 0, left);
            SetChild(newRoot, stride, 1, right);
            left->parent = newRoot;
            right->parent = newRoot;
            newRoot->count = left->count + right->count;
            root_ = newRoot;
            break;
        }
        const std::int32_t k = IndexOfChild(parent, stride, right);
        if (!IsFull(parent, stride, fanOut_)) {
            std::byte* slot = SlotOf(parent, stride, k);
            std::memmove(slot + stride, slot, Bytes(stride, fanOut_ - 1 - k));
            SetChild(parent, stride, k, left);
            left->parent = parent;
            // Exactly one element was added below this node.
            AddToPath(parent, 1);
            break;
        }
        // Split the parent the same way: its children before `right` go to a new node with
        // `left` after them, and the new node goes before the parent one level up.
        BTreeNode* sibling = reserve.Take(false);
        std::int32_t movedCount = 0;
        for (std::int32_t j = 0; j < k; ++j) {
            BTreeNode* child = ChildOf(parent, stride, j);
            SetChild(sibling, stride, j, child);
            child->parent = sibling;
            movedCount += child->count;
        }
        std::memmove(parent->slots, SlotOf(parent, stride, k), Bytes(stride, fanOut_ - k));
        std::memset(SlotOf(parent, stride, fanOut_ - k), 0, Bytes(stride, k));
        SetChild(sibling, stride, k, left);
        left->parent = sibling;
        sibling->count = movedCount + left->count;
        std::int32_t remaining = 0;
        for (std::int32_t j = 0; j < fanOut_ && ChildOf(parent, stride, j) != nullptr; ++j) {
            remaining += ChildOf(parent, stride, j)->count;
        }
        parent->count = remaining;
        left = sibling;
        right = parent;
    }
    return inserted;
}

bool BTreeArray::Owns(const BTreeNode* node) const {
    if (node == nullptr) {
        return false;
    }
    while (node->parent != nullptr) {
        node = node->parent;
    }
    return node == root_;
}

bool BTreeArray::EraseAt(BTreeNode* leaf, std::int32_t offset) {
    // A stale or foreign leaf would have the counts of some other tree decremented.
    if (!Owns(leaf) || !leaf->leaf || offset < 0 || offset >= leaf->count) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(elementSize_);
    AddToPath(leaf, -1);
    if (leaf->count > 0) {
        std::byte* slot = SlotOf(leaf, stride, offset);
        std::memmove(slot, slot + stride, Bytes(stride, leaf->count - offset));
        std::memset(SlotOf(leaf, stride, leaf->count), 0, stride);
        return true;
    }
    BTreeNode* node = leaf;
    for (BTreeNode* parent = node->parent; parent != nullptr; parent = node->parent) {
        const std::int32_t k = IndexOfChild(parent, stride, node);
        DeleteNode(node);
        std::memmove(SlotOf(parent, stride, k), SlotOf(parent, stride, k + 1),
                     Bytes(stride, fanOut_ - 1 - k));
        std::memset(SlotOf(parent, stride, fanOut_ - 1), 0, stride);
        if (ChildOf(parent, stride, 0) != nullptr) {
            return true;
        }
        node = parent;
    }
    DeleteNode(node);
    root_ = nullptr;
    return true;
}

bool BTreeArray::BinarySearch(SearchComparator comparator, void* context, std::int32_t lo, std::int32_t hi,
                              std::int32_t* position) const {
    // Probes outside [0, Count) would read past the tree, so the bounds are clamped.
    const std::int32_t count = Count();
    lo = std::clamp<std::int32_t>(lo, 0, count);
    hi = std::clamp<std::int32_t>(hi, 0, count);
    bool found = false;
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const int order = comparator(At(mid), context);
        if (order == 0) {
            found = true;
            hi = mid;
            break;
        }
        if (order > 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (position != nullptr) {
        *position = hi;
    }
    return found;
}

bool BTreeArray::FindKey(std::uint32_t key, std::int32_t* position) const {
    std::int32_t lo = 0;
    std::int32_t hi = Count();
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const std::uint32_t value = LeadingKey(At(mid));
        if (value < key) {
            lo = mid + 1;
        } else if (value > key) {
            hi = mid;
        } else {
            if (position != nullptr) {
                *position = mid;
            }
            return true;
        }
    }
    if (position != nullptr) {
        *position = hi;
    }
    return false;
}

void BTreeArray::Sort(std::int32_t lo, std::int32_t hi, SortComparator comparator, void* context) {
    // Bounds outside the array would have the partition read and swap outside it.
    if (lo < 0 || hi >= Count() || lo >= hi) {
        return;
    }
    constexpr std::size_t kInlinePivot = 64;
    alignas(std::max_align_t) std::byte inlinePivot[kInlinePivot];
    std::unique_ptr<std::byte[]> heapPivot;
    std::byte* pivot = inlinePivot;
    if (static_cast<std::size_t>(elementSize_) > kInlinePivot) {
        heapPivot = std::make_unique<std::byte[]>(static_cast<std::size_t>(elementSize_));
        pivot = heapPivot.get();
    }
    SortRange(lo, hi, comparator, context, pivot);
}

void BTreeArray::SortRange(std::int32_t lo, std::int32_t hi, SortComparator comparator, void* context,
                           std::byte* pivot) {
    const std::size_t stride = static_cast<std::size_t>(elementSize_);
    while (lo < hi) {
        std::memcpy(pivot, At(lo + (hi - lo) / 2), stride);
        std::int32_t i = lo;
        std::int32_t j = hi;
        do {
            // With a consistent order the pivot's value stops both scans inside [lo, hi]; the
            // limits keep an inconsistent comparator from walking them out of the range.
            while (i < hi && comparator(At(i), pivot, context) < 0) {
                ++i;
            }
            while (j > lo && comparator(At(j), pivot, context) > 0) {
                --j;
            }
            if (i <= j) {
                auto* a = static_cast<std::byte*>(At(i));
                auto* b = static_cast<std::byte*>(At(j));
                std::swap_ranges(a, a + stride, b);
                ++i;
                --j;
            }
        } while (i <= j);
        // Both parts are smaller than [lo, hi]. Recursing only into the smaller one keeps the
        // depth below log2 of the range even when every partition is lopsided.
        if (j - lo < hi - i) {
            SortRange(lo, j, comparator, context, pivot);
            lo = i;
        } else {
            SortRange(i, hi, comparator, context, pivot);
            hi = j;
        }
    }
}

void BTreeArray::Clear() {
    ClearWith(nullptr, nullptr);
}

void BTreeArray::ClearWith(BlockCallback callback, void* context) {
    if (BTreeNode* root = std::exchange(root_, nullptr); root != nullptr) {
        FreeNode(root, callback, context);
    }
}

void BTreeArray::FreeNode(BTreeNode* node, BlockCallback callback, void* context) const {
    const std::size_t stride = static_cast<std::size_t>(elementSize_);
    auto releaseLeaf = [&](BTreeNode* leaf) {
        if (callback != nullptr) {
            callback(leaf->slots, context, leaf->count);
        }
        DeleteNode(leaf);
    };
    if (node->leaf) {
        releaseLeaf(node);
        return;
    }
    // Nodes are never merged, so a tree that grew and shrank can be far deeper than its size
    // suggests: the walk climbs back through parent links instead of recursing. An inner node's
    // count is no longer needed and holds the index of its next child to free.
    BTreeNode* const top = node;
    node->count = 0;
    while (node != nullptr) {
        BTreeNode* child = node->count < fanOut_ ? ChildOf(node, stride, node->count) : nullptr;
        if (child == nullptr) {
            BTreeNode* parent = node == top ? nullptr : node->parent;
            DeleteNode(node);
            node = parent;
        } else if (child->leaf) {
            ++node->count;
            releaseLeaf(child);
        } else {
            ++node->count;
            child->count = 0;
            node = child;
        }
    }
}

namespace {

struct ElementDestructor {
    ElementCallback callback;
    std::uintptr_t context;
};

void DestroyBlock(std::byte* slots, void* context, std::int32_t count) {
    const auto* destructor = static_cast<const ElementDestructor*>(context);
    for (std::int32_t k = 0; k < count; ++k) {
        destructor->callback(ReadPointer(slots + Bytes(sizeof(void*), k)), destructor->context);
    }
}

struct FindProbe {
    PointerBTreeArray::FindComparator comparator;
    const void* key;
};

int CompareProbe(const void* element, void* context) {
    const auto* probe = static_cast<const FindProbe*>(context);
    return probe->comparator(probe->key, ReadPointer(element));
}

}  // namespace

PointerBTreeArray::PointerBTreeArray(std::int32_t fanOut, ElementCallback callback, std::uintptr_t context)
    : BTreeArray(fanOut, sizeof(void*)), elementCallback_(callback), callbackContext_(context) {}

PointerBTreeArray::~PointerBTreeArray() {
    Clear(true);
}

PointerBTreeArray& PointerBTreeArray::operator=(PointerBTreeArray&& other) noexcept {
    if (this != &other) {
        Clear(true);
        BTreeArray::operator=(std::move(other));
        elementCallback_ = other.elementCallback_;
        callbackContext_ = other.callbackContext_;
    }
    return *this;
}

void* PointerBTreeArray::PointerAt(std::int32_t i) const {
    const void* element = At(i);
    return element == nullptr ? nullptr : ReadPointer(element);
}

void** PointerBTreeArray::AppendPointer(void* value) {
    auto** element = static_cast<void**>(Append());
    *element = value;
    return element;
}

int PointerBTreeArray::RemoveAt(std::int32_t i, bool callDestructor) {
    std::int32_t offset = i;
    BTreeNode* leaf = LeafAt(&offset);
    if (leaf == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    void* value = ReadPointer(SlotOf(leaf, sizeof(void*), offset));
    // Erased before the callback runs: a callback that touches this array would otherwise leave
    // the leaf and offset stale, and the erase would hit another element or freed memory.
    EraseAt(leaf, offset);
    if (callDestructor && elementCallback_ != nullptr) {
        elementCallback_(value, callbackContext_);
    }
    return 0;
}

bool PointerBTreeArray::Find(const void* key, FindComparator comparator, std::int32_t* position) const {
    FindProbe probe{comparator, key};
    return BinarySearch(CompareProbe, &probe, 0, Count(), position);
}

void PointerBTreeArray::Clear(bool callDestructors) {
    if (!callDestructors || elementCallback_ == nullptr) {
        BTreeArray::Clear();
        return;
    }
    ElementDestructor destructor{elementCallback_, callbackContext_};
    ClearWith(DestroyBlock, &destructor);
}

}  // namespace sorvan
