#include "mapi/values/uid_array.h"

#include <algorithm>
#include <unordered_map>

#include "mapi/values/ca_exception.h"
#include "platform/mapi/com.h"

namespace sorvan {

std::uint32_t UidArray::GetAt(std::size_t index) const {
    if (index >= uids_.size()) {
        throw CAException(E_INVALIDARG);
    }
    return uids_[reversed_ ? uids_.size() - 1 - index : index];
}

void UidArray::RemoveAt(std::size_t index) {
    if (index >= uids_.size()) {
        throw CAException(E_INVALIDARG);
    }
    const std::size_t raw = reversed_ ? uids_.size() - 1 - index : index;
    uids_.erase(uids_.begin() + static_cast<std::ptrdiff_t>(raw));
}

bool UidArray::Remove(std::uint32_t uid) {
    const auto found = std::find(uids_.begin(), uids_.end(), uid);
    if (found == uids_.end()) {
        return false;
    }
    uids_.erase(found);
    return true;
}

std::ptrdiff_t UidArray::Find(std::uint32_t uid) const {
    if (!reversed_) {
        const auto found = std::find(uids_.begin(), uids_.end(), uid);
        return found == uids_.end() ? -1 : found - uids_.begin();
    }
    const auto found = std::find(uids_.rbegin(), uids_.rend(), uid);
    return found == uids_.rend() ? -1 : found - uids_.rbegin();
}

bool UidArray::Contains(std::uint32_t uid) const {
    return std::find(uids_.begin(), uids_.end(), uid) != uids_.end();
}

std::ptrdiff_t UidArray::FindFirstOf(std::size_t start, const UidArray& set, bool forward) const {
    const std::size_t size = uids_.size();
    if (set.Empty() || (forward && start >= size) || (!forward && start == 0)) {
        return -1;
    }
    // Rank of each member in the order the set is taken in; the lowest rank met in the scanned
    // range wins, and for one rank the element met first in the scan direction. This gives the
    // answer of looking for each member in turn without rescanning the range per member.
    std::unordered_map<std::uint32_t, std::size_t> ranks;
    ranks.reserve(set.Size());
    const std::size_t members = set.Size();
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
    const auto found = std::find(uids_.begin(), uids_.end(), key);
    if (found == uids_.end()) {
        uids_.push_back(uid);
        return uids_.size() - 1;
    }
    const auto placed = uids_.insert(found + 1, uid);
    return static_cast<std::size_t>(placed - uids_.begin());
}

std::size_t UidArray::InsertBeforeUid(std::uint32_t key, std::uint32_t uid) {
    const auto found = std::find(uids_.begin(), uids_.end(), key);
    if (found == uids_.end()) {
        uids_.push_back(uid);
        return uids_.size() - 1;
    }
    const auto placed = uids_.insert(found, uid);
    return static_cast<std::size_t>(placed - uids_.begin());
}

void UidArray::InsertAtFront(std::uint32_t uid) {
    if (reversed_) {
        uids_.push_back(uid);
    } else {
        uids_.insert(uids_.begin(), uid);
    }
}

void UidArray::InsertAtBack(std::uint32_t uid) {
    if (reversed_) {
        uids_.insert(uids_.begin(), uid);
    } else {
        uids_.push_back(uid);
    }
}

std::uint32_t UidArray::PriorUid(std::size_t raw) const {
    if (raw >= uids_.size()) {
        throw CAException(E_INVALIDARG);
    }
    if (reversed_) {
        return raw + 1 < uids_.size() ? uids_[raw + 1] : uids_[raw];
    }
    return raw > 0 ? uids_[raw - 1] : uids_[raw];
}

std::uint32_t UidArray::PlaceAfter(std::uint32_t key, std::uint32_t uid) {
    return PriorUid(reversed_ ? InsertBeforeUid(key, uid) : InsertAfterUid(key, uid));
}

std::uint32_t UidArray::PlaceBefore(std::uint32_t key, std::uint32_t uid) {
    return PriorUid(reversed_ ? InsertAfterUid(key, uid) : InsertBeforeUid(key, uid));
}

void UidArray::Truncate(std::size_t count) {
    if (count < uids_.size()) {
        uids_.resize(count);
    }
}

std::vector<std::uint32_t> UidArray::Logical() const {
    std::vector<std::uint32_t> out(uids_.begin(), uids_.end());
    if (reversed_) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

}  // namespace sorvan
