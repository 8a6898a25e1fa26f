/*
 * Joins streams in a map keyed by end offset, with one iterator marking the member being read. Add
 * appends under the running total, Read drains the marked member and steps on, and Seek turns a
 * target into a member and an offset inside it. Read and Seek rely on that iterator and on each
 * member's own position, so moving a member from outside changes what is read here. Inserting
 * leaves map iterators valid, so members may be added between reads.
 */
#include "lib/base/archive/multi_cat_stream_ro.h"

#include <iterator>

#include "lib/base/stream/stream_impl.h"
#include "platform/win32/error.h"

namespace sorvan {

MultiCATStreamRO::MultiCATStreamRO() : current_(members_.end()) {}

MultiCATStreamRO::~MultiCATStreamRO() = default;

void* MultiCATStreamRO::CastTo(ClassIdentifier id) {
    return CastAmong<MultiCATStreamRO>(this, id);
}

bool MultiCATStreamRO::Add(Stream* member) {
    if (member == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    const std::int64_t size = member->Size();
    if (size < 1) {
        return false;
    }
    const std::int64_t last = members_.empty() ? 0 : members_.rbegin()->first;
    std::int64_t end;
    if (__builtin_add_overflow(last, size, &end)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // Noted before the insertion, after which the map is no longer empty. Were `current_` left at
    // the end iterator, Read would jump to the last member and give 0.
    const bool first = members_.empty();
    const auto added = members_.emplace_hint(members_.end(), end, StreamPtr(AddStreamRef(member)));
    if (first) {
        current_ = added;
    }
    return true;
}

std::int64_t MultiCATStreamRO::StartOf(Members::iterator member) const {
    return member == members_.begin() ? 0 : std::prev(member)->first;
}

std::int32_t MultiCATStreamRO::Read(void* buffer, std::int32_t count) {
    // A count of 0 would read as the end of every member in turn and run to the last.
    if (members_.empty() || count < 1) {
        return 0;
    }
    while (current_ != members_.end()) {
        const std::int32_t got = current_->second->Read(buffer, count);
        if (got != 0) {
            return got;
        }
        if (++current_ == members_.end()) {
            break;
        }
        // A member that cannot seek is read from where it stands.
        if (current_->second->Seek(0, kSeekBegin) < 0 && GetLastError() != ERROR_INVALID_FUNCTION) {
            return -1;
        }
    }
    // Back on the last member, not the end iterator, so ReadState and a relative Seek still have a
    // member to ask, and the next Read moves on to a member added later.
    current_ = std::prev(members_.end());
    return 0;
}

std::int32_t MultiCATStreamRO::Write(const void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

std::int64_t MultiCATStreamRO::Seek(std::int64_t offset, int whence) {
    if (members_.empty()) {
        current_ = members_.end();
        return 0;
    }
    if (current_ == members_.end()) {
        current_ = std::prev(members_.end());
    }
    std::int64_t position = 0;
    if (whence == kSeekCurrent) {
        const std::int64_t inner = current_->second->Seek(0, kSeekCurrent);
        if (inner < 0) {
            return inner;
        }
        position = StartOf(current_) + inner;
    }
    const std::int64_t total = members_.rbegin()->first;
    std::int64_t target;
    if (!SeekTarget(offset, whence, position, total, &target)) {
        return -1;
    }
    if (target < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The first end offset not below the target. Members of 3, 4 and 5 bytes have the keys 3, 7
    // and 12, so target 5 finds 7 and becomes 5 - 3 = 2 inside that member.
    const auto member = members_.lower_bound(target);
    if (member == members_.end()) {
        current_ = std::prev(members_.end());
        const std::int64_t landed = current_->second->Seek(0, kSeekEnd);
        return landed < 0 ? landed : total;
    }
    current_ = member;
    const std::int64_t landed = member->second->Seek(target - StartOf(member), kSeekBegin);
    return landed < 0 ? landed : target;
}

std::int64_t MultiCATStreamRO::Size() {
    return members_.empty() ? 0 : members_.rbegin()->first;
}

StreamState MultiCATStreamRO::ReadState() {
    if (current_ == members_.end()) {
        return kStreamEnd;
    }
    return current_->second->ReadState();
}

StreamState MultiCATStreamRO::WriteState() {
    return kStreamError;
}

}  // namespace sorvan
