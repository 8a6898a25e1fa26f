#include "mapi/values/uid_array.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "mapi/values/ca_exception.h"
#include "platform/mapi/com.h"

namespace sorvan {

namespace {

// Nodes of 64 slots of 8 bytes (the tree's smallest element), a UID in the first four.
constexpr std::int32_t kFanOut = 64;
constexpr std::int32_t kSlotSize = 8;

std::uint32_t UidInSlot(const BTreeNode* leaf, std::int32_t offset) {
    std::uint32_t uid;
    std::memcpy(&uid, leaf->slots + static_cast<std::size_t>(offset) * kSlotSize, sizeof uid);
    return uid;
}

}  // namespace

// Named, not anonymous: UidArray::Index, a class every file may see, holds one, and in a file that
// another includes (a batched build includes sources together) a member of a type no other file
// can name breaks the one-definition rule (gcc's -Wsubobject-linkage).
namespace uid_array_internal {

// A map from UID to leaf, open addressing with linear probing in a power-of-two table at most
// half full: no allocation per UID, so that a list of 100,000 is indexed in a few milliseconds. An
// empty slot has no leaf; a removal shifts the entries of its probe run back.
class LeafMap {
public:
    void Reserve(std::size_t count) {
        if (2 * count <= slots_.size()) {
            return;
        }
        std::size_t capacity = 16;
        while (capacity < 2 * count) {
            capacity *= 2;
        }
        if (capacity > slots_.size()) {
            Rehash(capacity);
        }
    }
    BTreeNode* Find(std::uint32_t uid) const {
        if (slots_.empty()) {
            return nullptr;
        }
        for (std::size_t at = Home(uid);; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.leaf == nullptr || slot.uid == uid) {
                return slot.leaf;
            }
        }
    }
    // Adds or replaces; false (nothing changed) when `uid` is there and `replace` is not asked.
    bool Put(std::uint32_t uid, BTreeNode* leaf, bool replace) {
        if (2 * (size_ + 1) > slots_.size()) {
            Rehash(std::max<std::size_t>(16, 2 * slots_.size()));
        }
        for (std::size_t at = Home(uid);; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.leaf == nullptr) {
                slot = Slot{uid, leaf};
                ++size_;
                return true;
            }
            if (slot.uid == uid) {
                if (replace) {
                    slot.leaf = leaf;
                }
                return replace;
            }
        }
    }
    void Erase(std::uint32_t uid) {
        if (slots_.empty()) {
            return;
        }
        std::size_t hole = Home(uid);
        while (slots_[hole].leaf != nullptr && slots_[hole].uid != uid) {
            hole = (hole + 1) & mask_;
        }
        if (slots_[hole].leaf == nullptr) {
            return;
        }
        // Entries after the hole whose home lies at or before it move into it.
        for (std::size_t at = (hole + 1) & mask_; slots_[at].leaf != nullptr; at = (at + 1) & mask_) {
            const std::size_t home = Home(slots_[at].uid);
            if (((at - home) & mask_) >= ((at - hole) & mask_)) {
                slots_[hole] = slots_[at];
                hole = at;
            }
        }
        slots_[hole] = Slot{};
        --size_;
    }

private:
    struct Slot {
        std::uint32_t uid = 0;
        BTreeNode* leaf = nullptr;
    };
    std::size_t Home(std::uint32_t uid) const {
        // Fibonacci hashing, the product's top bits: consecutive UIDs spread over the table.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(uid) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void Rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        size_ = 0;
        for (const Slot& slot : old) {
            if (slot.leaf != nullptr) {
                (void)Put(slot.uid, slot.leaf, false);
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::size_t size_ = 0;
};

}  // namespace uid_array_internal

// The UIDs in stored order in a counted tree, and the leaf of each: a UID's stored index is its
// offset in its leaf plus the counts left of the leaf's path (BTreeArray::PositionOf).
class UidArray::Index {
public:
    // Null when `uids` holds a UID twice.
    static std::unique_ptr<Index> Build(const std::vector<std::uint32_t>& uids) {
        auto index = std::make_unique<Index>();
        index->leaves_.Reserve(uids.size());
        for (const std::uint32_t uid : uids) {
            std::memcpy(index->tree_.Append(), &uid, sizeof uid);
        }
        for (std::int32_t position = 0; position < index->tree_.Count();) {
            std::int32_t offset = position;
            BTreeNode* leaf = index->tree_.LeafAt(&offset);
            for (std::int32_t k = 0; k < leaf->count; ++k) {
                if (!index->leaves_.Put(UidInSlot(leaf, k), leaf, false)) {
                    return nullptr;
                }
            }
            position += leaf->count;
        }
        return index;
    }

    std::size_t Size() const { return static_cast<std::size_t>(tree_.Count()); }
    bool Contains(std::uint32_t uid) const { return leaves_.Find(uid) != nullptr; }

    std::uint32_t At(std::size_t raw) const {
        std::uint32_t uid;
        std::memcpy(&uid, tree_.At(static_cast<std::int32_t>(raw)), sizeof uid);
        return uid;
    }

    // The stored index of `uid`, or -1.
    std::ptrdiff_t Find(std::uint32_t uid) const {
        const BTreeNode* leaf = leaves_.Find(uid);
        if (leaf == nullptr) {
            return -1;
        }
        std::int32_t offset = 0;
        while (UidInSlot(leaf, offset) != uid) {
            ++offset;
        }
        return tree_.PositionOf(leaf, offset);
    }

    // `uid`, which the list does not hold, at stored index `raw`. As it was when memory runs out.
    void Insert(std::size_t raw, std::uint32_t uid) {
        const auto position = static_cast<std::int32_t>(raw);
        std::int32_t offset = position;
        BTreeNode* leaf = position < tree_.Count() ? tree_.LeafAt(&offset) : nullptr;
        const bool splits = leaf != nullptr && leaf->count == tree_.FanOut();
        // The map's room first: the tree's insertion cannot fail after it, and replacing the
        // leaves of entries that are there allocates nothing.
        leaves_.Reserve(Size() + 1);
        std::memcpy(tree_.InsertAt(position), &uid, sizeof uid);
        if (leaf != nullptr && !splits) {
            (void)leaves_.Put(uid, leaf, true);
            return;
        }
        std::int32_t at = position;
        BTreeNode* now = tree_.LeafAt(&at);
        // Appended (perhaps into a new leaf), or moved with the elements before it in a full leaf
        // into a new one.
        for (std::int32_t k = splits ? 0 : at; k <= at; ++k) {
            (void)leaves_.Put(UidInSlot(now, k), now, true);
        }
    }

    void RemoveStored(std::size_t raw) {
        std::int32_t offset = static_cast<std::int32_t>(raw);
        BTreeNode* leaf = tree_.LeafAt(&offset);
        const std::uint32_t uid = UidInSlot(leaf, offset);
        (void)tree_.EraseAt(leaf, offset);
        leaves_.Erase(uid);
    }

    bool Remove(std::uint32_t uid) {
        BTreeNode* leaf = leaves_.Find(uid);
        if (leaf == nullptr) {
            return false;
        }
        std::int32_t offset = 0;
        while (UidInSlot(leaf, offset) != uid) {
            ++offset;
        }
        (void)tree_.EraseAt(leaf, offset);
        leaves_.Erase(uid);
        return true;
    }

    std::vector<std::uint32_t> Stored() const {
        std::vector<std::uint32_t> out;
        out.reserve(Size());
        for (std::int32_t position = 0; position < tree_.Count();) {
            std::int32_t offset = position;
            const BTreeNode* leaf = tree_.LeafAt(&offset);
            for (std::int32_t k = 0; k < leaf->count; ++k) {
                out.push_back(UidInSlot(leaf, k));
            }
            position += leaf->count;
        }
        return out;
    }

private:
    BTreeArray tree_{kFanOut, kSlotSize};
    uid_array_internal::LeafMap leaves_;
};

UidArray::UidArray() = default;
UidArray::~UidArray() = default;
UidArray::UidArray(UidArray&& other) noexcept = default;
UidArray& UidArray::operator=(UidArray&& other) noexcept = default;

UidArray::UidArray(const UidArray& other) : uids_(other.Stored()), reversed_(other.reversed_) {}

UidArray& UidArray::operator=(const UidArray& other) {
    if (this != &other) {
        uids_ = other.Stored();
        index_.reset();
        retryIndexAt_ = 0;
        reversed_ = other.reversed_;
    }
    return *this;
}

std::size_t UidArray::Size() const {
    return index_ != nullptr ? index_->Size() : uids_.size();
}

void UidArray::BuildIndex() const {
    (void)IndexForLookup();
}

UidArray::Index* UidArray::IndexForLookup() const {
    if (index_ == nullptr && uids_.size() >= std::max(kIndexThreshold, retryIndexAt_)) {
        index_ = Index::Build(uids_);
        if (index_ == nullptr) {
            // Tried again once the list has doubled: a UID held twice may be gone by then, and
            // the failed tries cost no more than the insertions in between.
            retryIndexAt_ = 2 * uids_.size();
        } else {
            uids_ = std::vector<std::uint32_t>();
        }
    }
    return index_.get();
}

void UidArray::DropIndex() {
    if (index_ != nullptr) {
        uids_ = index_->Stored();
        index_.reset();
    }
    retryIndexAt_ = 2 * uids_.size();
}

std::uint32_t UidArray::StoredAt(std::size_t raw) const {
    return index_ != nullptr ? index_->At(raw) : uids_[raw];
}

std::uint32_t UidArray::GetAt(std::size_t index) const {
    const std::size_t size = Size();
    if (index >= size) {
        throw CAException(E_INVALIDARG);
    }
    return StoredAt(reversed_ ? size - 1 - index : index);
}

void UidArray::Add(std::uint32_t uid) {
    InsertStored(Size(), uid);
}

void UidArray::Reserve(std::size_t count) {
    if (index_ == nullptr) {
        uids_.reserve(count);
    }
}

void UidArray::InsertStored(std::size_t raw, std::uint32_t uid) {
    if (index_ != nullptr && index_->Contains(uid)) {
        // The index holds each UID once: a second copy makes the list a plain array again.
        DropIndex();
    }
    if (index_ != nullptr) {
        index_->Insert(raw, uid);
        return;
    }
    uids_.insert(uids_.begin() + static_cast<std::ptrdiff_t>(raw), uid);
}

void UidArray::RemoveAll() {
    uids_.clear();
    index_.reset();
    retryIndexAt_ = 0;
}

void UidArray::RemoveAt(std::size_t index) {
    const std::size_t size = Size();
    if (index >= size) {
        throw CAException(E_INVALIDARG);
    }
    const std::size_t raw = reversed_ ? size - 1 - index : index;
    if (index_ != nullptr) {
        index_->RemoveStored(raw);
        return;
    }
    uids_.erase(uids_.begin() + static_cast<std::ptrdiff_t>(raw));
}

bool UidArray::Remove(std::uint32_t uid) {
    if (Index* index = IndexForLookup()) {
        return index->Remove(uid);
    }
    const auto found = std::find(uids_.begin(), uids_.end(), uid);
    if (found == uids_.end()) {
        return false;
    }
    uids_.erase(found);
    return true;
}

std::ptrdiff_t UidArray::Find(std::uint32_t uid) const {
    if (const Index* index = IndexForLookup()) {
        const std::ptrdiff_t raw = index->Find(uid);
        return raw < 0 || !reversed_ ? raw : static_cast<std::ptrdiff_t>(index->Size()) - 1 - raw;
    }
    if (!reversed_) {
        const auto found = std::find(uids_.begin(), uids_.end(), uid);
        return found == uids_.end() ? -1 : found - uids_.begin();
    }
    const auto found = std::find(uids_.rbegin(), uids_.rend(), uid);
    return found == uids_.rend() ? -1 : found - uids_.rbegin();
}

bool UidArray::Contains(std::uint32_t uid) const {
    if (const Index* index = IndexForLookup()) {
        return index->Contains(uid);
    }
    return std::find(uids_.begin(), uids_.end(), uid) != uids_.end();
}

std::ptrdiff_t UidArray::FindFirstOf(std::size_t start, const UidArray& set, bool forward) const {
    const std::size_t size = Size();
    if (set.Empty() || (forward && start >= size) || (!forward && start == 0)) {
        return -1;
    }
    const std::size_t members = set.Size();
    if (IndexForLookup() != nullptr) {
        // Each member in the set's order is where the index says: the first one on the scanned
        // side of `start` is the answer, as a scan would find it.
        for (std::size_t k = 0; k < members; ++k) {
            const std::ptrdiff_t at = Find(set.GetAt(forward ? k : members - 1 - k));
            if (at >= 0 &&
                (forward ? static_cast<std::size_t>(at) >= start : static_cast<std::size_t>(at) < start)) {
                return at;
            }
        }
        return -1;
    }
    // Rank of each member in the order the set is taken in; the lowest rank met in the scanned
    // range wins, and for one rank the element met first in the scan direction. This gives the
    // answer of looking for each member in turn without rescanning the range per member.
    std::unordered_map<std::uint32_t, std::size_t> ranks;
    ranks.reserve(members);
    for (std::size_t k = 0; k < members; ++k) {
        ranks.emplace(set.GetAt(forward ? k : members - 1 - k), k);
    }
    std::ptrdiff_t best = -1;
    std::size_t bestRank = members;
    // True when the best possible member was met and the scan can stop.
    const auto consider = [&](std::size_t i) {
        const auto rank = ranks.find(GetAt(i));
        if (rank != ranks.end() && rank->second < bestRank) {
            bestRank = rank->second;
            best = static_cast<std::ptrdiff_t>(i);
        }
        return bestRank == 0;
    };
    if (forward) {
        for (std::size_t i = start; i < size && !consider(i); ++i) {
        }
    } else {
        for (std::size_t i = std::min(start, size); i-- > 0 && !consider(i);) {
        }
    }
    return best;
}

std::size_t UidArray::InsertAfterUid(std::uint32_t key, std::uint32_t uid) {
    std::size_t raw = Size();
    if (const Index* index = IndexForLookup()) {
        const std::ptrdiff_t found = index->Find(key);
        raw = found < 0 ? raw : static_cast<std::size_t>(found) + 1;
    } else {
        const auto found = std::find(uids_.begin(), uids_.end(), key);
        raw = found == uids_.end() ? raw : static_cast<std::size_t>(found - uids_.begin()) + 1;
    }
    InsertStored(raw, uid);
    return raw;
}

std::size_t UidArray::InsertBeforeUid(std::uint32_t key, std::uint32_t uid) {
    std::size_t raw = Size();
    if (const Index* index = IndexForLookup()) {
        const std::ptrdiff_t found = index->Find(key);
        raw = found < 0 ? raw : static_cast<std::size_t>(found);
    } else {
        const auto found = std::find(uids_.begin(), uids_.end(), key);
        raw = found == uids_.end() ? raw : static_cast<std::size_t>(found - uids_.begin());
    }
    InsertStored(raw, uid);
    return raw;
}

void UidArray::InsertAtFront(std::uint32_t uid) {
    InsertStored(reversed_ ? Size() : 0, uid);
}

void UidArray::InsertAtBack(std::uint32_t uid) {
    InsertStored(reversed_ ? 0 : Size(), uid);
}

std::uint32_t UidArray::PriorUid(std::size_t raw) const {
    const std::size_t size = Size();
    if (raw >= size) {
        throw CAException(E_INVALIDARG);
    }
    if (reversed_) {
        return raw + 1 < size ? StoredAt(raw + 1) : StoredAt(raw);
    }
    return raw > 0 ? StoredAt(raw - 1) : StoredAt(raw);
}

std::uint32_t UidArray::PlaceAfter(std::uint32_t key, std::uint32_t uid) {
    return PriorUid(reversed_ ? InsertBeforeUid(key, uid) : InsertAfterUid(key, uid));
}

std::uint32_t UidArray::PlaceBefore(std::uint32_t key, std::uint32_t uid) {
    return PriorUid(reversed_ ? InsertAfterUid(key, uid) : InsertBeforeUid(key, uid));
}

void UidArray::Truncate(std::size_t count) {
    if (count >= Size()) {
        return;
    }
    if (index_ != nullptr) {
        uids_ = index_->Stored();
        index_.reset();
    }
    uids_.resize(count);
}

std::vector<std::uint32_t> UidArray::Stored() const {
    return index_ != nullptr ? index_->Stored() : uids_;
}

std::vector<std::uint32_t> UidArray::Logical() const {
    std::vector<std::uint32_t> out = Stored();
    if (reversed_) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

}  // namespace sorvan
