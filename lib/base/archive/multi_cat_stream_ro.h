// Many streams read one after the other as one read-only stream, with seeking across them by their
// sizes. The tar writer builds its archives this way: header, data and padding streams in a row,
// never assembled in memory or in a file.
//
// Each member is kept under the offset at which it ends (its size plus the sizes of all members
// before it), so a seek finds its member with one look-up. Only members that know a size of at
// least one byte are kept, so the offsets strictly increase and the last one is the total size.
#pragma once

#include <cstdint>
#include <map>

#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class MultiCATStreamRO : public Stream {
public:
    // No members; the stream is empty.
    MultiCATStreamRO();
    // Releases every member.
    ~MultiCATStreamRO() override;

    static ClassIdentifier ClassId() { return ClassIdOf<MultiCATStreamRO>(); }
    void* CastTo(ClassIdentifier id) override;

    // Appends `member` with one reference of its own. True when it was added; false, taking no
    // reference, for a null member (ERROR_BAD_ARGUMENTS), for one whose Size is below 1 (an empty
    // stream is nothing to read; one that cannot tell its size would misplace every later member),
    // and when the total size would pass INT64_MAX (ERROR_NOT_ENOUGH_MEMORY). The first member
    // added becomes the one read.
    bool Add(Stream* member);

    // From the current member; when it reports its end (0) the next one is rewound and read, so
    // one call never spans two members. A member's -1 is passed on unchanged, and the next Read
    // asks the same member again. 0 past the last member, for a count below 1 and without members.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Fails with ERROR_INVALID_FUNCTION: the stream only reads.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Positions run over the members in order. The target's member is moved to it; a target at a
    // member's end offset stays at the end of that member. A target past the total stands at the
    // end and gives the total size. A negative target, or a whence other than 0, 1, 2, fails with
    // ERROR_BAD_ARGUMENTS; a member that cannot move gives its -1. 0 without members.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The total of the members' sizes.
    std::int64_t Size() override;
    // kStreamEnd without members, else the current member's.
    StreamState ReadState() override;
    // kStreamError: the stream does not write.
    StreamState WriteState() override;

    std::size_t MemberCount() const { return members_.size(); }

private:
    using Members = std::map<std::int64_t, StreamPtr>;

    // Where the member at `member` starts: the end offset of the one before it, or 0.
    std::int64_t StartOf(Members::iterator member) const;

    Members members_;
    Members::iterator current_;
};

}  // namespace sorvan
