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

    // The elements in stored order.
    const std::vector<std::uint32_t>& Stored() const { return uids_; }
    // The elements in logical order.
    std::vector<std::uint32_t> Logical() const;

private:
    std::vector<std::uint32_t> uids_;
    bool reversed_ = false;
};

}  // namespace sorvan
