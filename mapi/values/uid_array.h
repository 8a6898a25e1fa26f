// The ordered list of message UIDs the store keeps for a folder's contents, and the list the
// server's number replies (search, sort, copy) are read into. A reversed flag makes the logical
// order the stored order backwards, so a view reverses its rows without moving data: every
// reader goes through logical indexes (GetAt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvan {

class UidArray {
public:
    UidArray() = default;

    std::size_t Size() const { return uids_.size(); }
    bool Empty() const { return uids_.empty(); }
    bool Reversed() const { return reversed_; }
    void SetReversed(bool reversed) { reversed_ = reversed; }
    void ToggleReversed() { reversed_ = !reversed_; }

    // The UID at logical index `index`: stored element `index`, or Size()-1-index when reversed.
    // An index outside 0..Size()-1 throws CAException(E_INVALIDARG).
    std::uint32_t GetAt(std::size_t index) const;

    // Appends at the stored end; std::bad_alloc when the list cannot grow.
    void Add(std::uint32_t uid) { uids_.push_back(uid); }
    void Reserve(std::size_t count) { uids_.reserve(count); }
    // Keeps the first `count` stored elements (nothing happens when there are fewer).
    void Truncate(std::size_t count);
    // Size 0; the flag stays.
    void RemoveAll() { uids_.clear(); }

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
    // the answer; -1 when none is. One pass over the scanned range, however large the set.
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
    const std::vector<std::uint32_t>& Stored() const { return uids_; }
    // The elements in logical order.
    std::vector<std::uint32_t> Logical() const;

private:
    std::vector<std::uint32_t> uids_;
    bool reversed_ = false;
};

}  // namespace sorvan
