// The ordered list of message UIDs the store keeps for a folder's contents, and the list the
// server's number replies (search, sort, copy) are read into. A reversed flag makes the logical
// order the stored order backwards, so a view reverses its rows without moving data: every
// reader goes through logical indexes (GetAt).
//
// A list of distinct UIDs that is asked for a UID (Find, Contains, Remove, a placement by key)
// once it holds kIndexThreshold of them keeps them indexed from then on: in the foundation's
// BTreeArray, in stored order, beside a map from each UID to the leaf that holds it. Finding,
// placing and removing a UID then costs a search of a few nodes instead of a scan of the list,
// which is what a view of a large folder does for every new or changed message. A list that
// holds a UID twice (a server's reply may) is a plain array until it has doubled, as is a short
// one.
//
// Not thread-safe, readers included: a lookup may build the index. Its owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sorvan {

class UidArray {
public:
    // Lists shorter than this are searched by scanning.
    static constexpr std::size_t kIndexThreshold = 64;

    UidArray();
    ~UidArray();
    // A copy holds the same UIDs in the same order with the same flag (indexed again when asked).
    UidArray(const UidArray& other);
    UidArray& operator=(const UidArray& other);
    UidArray(UidArray&& other) noexcept;
    UidArray& operator=(UidArray&& other) noexcept;

    std::size_t Size() const;
    bool Empty() const { return Size() == 0; }
    bool Reversed() const { return reversed_; }
    void SetReversed(bool reversed) { reversed_ = reversed; }
    void ToggleReversed() { reversed_ = !reversed_; }

    // The UID at logical index `index`: stored element `index`, or Size()-1-index when reversed.
    // An index outside 0..Size()-1 throws CAException(E_INVALIDARG).
    std::uint32_t GetAt(std::size_t index) const;

    // Appends at the stored end; std::bad_alloc when the list cannot grow.
    void Add(std::uint32_t uid);
    void Reserve(std::size_t count);
    // Keeps the first `count` stored elements (nothing happens when there are fewer).
    void Truncate(std::size_t count);
    // Size 0; the flag stays.
    void RemoveAll();

    // Removes the element at logical index `index` (out of range: CAException(E_INVALIDARG)).
    void RemoveAt(std::size_t index);
    // Removes the first stored occurrence of `uid`; false when it is absent.
    bool Remove(std::uint32_t uid);
    // The logical index of `uid` (its first occurrence in logical order), or -1.
    std::ptrdiff_t Find(std::uint32_t uid) const;
    bool Contains(std::uint32_t uid) const;

    // The logical index of the nearest element, seen from `start`, that belongs to `set`, the set's
    // own order deciding between its members: forward, the set is taken from its first element
    // and each is looked for from `start` up to the end; backward, from its last element down,
    // each looked for from start-1 down to 0 (nothing from start 0). The first member found gives
    // the answer; -1 when none is. One pass over the scanned range, however large the set (an
    // indexed list looks each member up instead).
    std::ptrdiff_t FindFirstOf(std::size_t start, const UidArray& set, bool forward) const;

    // Stored insertion right after the first stored occurrence of `key` (at the stored end when
    // `key` is absent); the stored index of the new element.
    std::size_t InsertAfterUid(std::uint32_t key, std::uint32_t uid);
    // Stored insertion at the stored index of `key`, before it (at the stored end when absent).
    std::size_t InsertBeforeUid(std::uint32_t key, std::uint32_t uid);
    // Inserts at logical index 0 (appends to an empty array).
    void InsertAtFront(std::uint32_t uid);
    // Inserts after the last logical element.
    void InsertAtBack(std::uint32_t uid);
    // The UID logically before stored element `raw` (raw+1 when reversed, raw-1 otherwise), or
    // the element's own UID when it is logically first. `raw` out of range: CAException.
    std::uint32_t PriorUid(std::size_t raw) const;
    // `uid` inserted logically after / before `key` (at the stored end when `key` is absent);
    // PriorUid of the new element.
    std::uint32_t PlaceAfter(std::uint32_t key, std::uint32_t uid);
    std::uint32_t PlaceBefore(std::uint32_t key, std::uint32_t uid);

    // The elements in stored order.
    std::vector<std::uint32_t> Stored() const;
    // The elements in logical order.
    std::vector<std::uint32_t> Logical() const;

    // Indexes the list now, when it qualifies, rather than at its first lookup: for a list that
    // will be searched (a view's own order), so the first new message does not pay for it.
    void BuildIndex() const;
    // Whether the list is indexed now (for tests and benchmarks).
    bool Indexed() const { return index_ != nullptr; }

private:
    class Index;

    // The index, built when the list is long enough and its UIDs distinct; null otherwise.
    Index* IndexForLookup() const;
    // The stored element `raw` (in range).
    std::uint32_t StoredAt(std::size_t raw) const;
    // `uid` inserted at stored index `raw` (0..Size()).
    void InsertStored(std::size_t raw, std::uint32_t uid);
    // Back to a plain array (when an insertion would hold a UID twice).
    void DropIndex();

    // The elements while the list is not indexed (emptied when a lookup builds the index).
    mutable std::vector<std::uint32_t> uids_;
    mutable std::unique_ptr<Index> index_;
    // After a UID was found twice (building the index, or added to it), the size from which a
    // lookup tries to build it again.
    mutable std::size_t retryIndexAt_ = 0;
    bool reversed_ = false;
};

}  // namespace sorvan
