/*
 * Builds one stream out of many by joining them in pairs, recursively. Concatenate handles the
 * empty and single lists itself and passes longer ones to ConcatenateRange, which checks the whole
 * range before Join touches a stream. Join can therefore seek and recurse without checks of its
 * own.
 */
#include "lib/base/archive/stream_list.h"

#include <algorithm>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "platform/win32/error.h"

namespace sorvan {

Stream* StreamList::Concatenate() {
    if (streams_.empty()) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    if (streams_.size() > 1) {
        return ConcatenateRange(0, streams_.size());
    }
    // CATStream refuses a null member by throwing, which must not reach our caller.
    if (streams_[0] == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    streams_[0]->Seek(0, kSeekBegin);
    StreamPtr empty(new MemoryStream(std::int64_t{0}));
    return new CATStream(streams_[0], empty.Get());
}

CATStream* StreamList::ConcatenateRange(std::size_t first, std::size_t count) {
    // Compared by subtraction because `first + count` could wrap around; the test of `first` comes
    // before it so that the subtraction cannot wrap either.
    const bool inList = first <= streams_.size() && count <= streams_.size() - first;
    if (count < 2 || !inList ||
        std::any_of(streams_.begin() + static_cast<std::ptrdiff_t>(first),
                    streams_.begin() + static_cast<std::ptrdiff_t>(first + count),
                    [](Stream* stream) { return stream == nullptr; })) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    return Join(first, count);
}

CATStream* StreamList::Join(std::size_t first, std::size_t count) {
    if (count <= 3) {
        for (std::size_t k = first; k < first + count; ++k) {
            streams_[k]->Seek(0, kSeekBegin);
        }
        if (count == 2) {
            return new CATStream(streams_[first], streams_[first + 1]);
        }
        StreamPtr pair(new CATStream(streams_[first], streams_[first + 1]));
        return new CATStream(pair.Get(), streams_[first + 2]);
    }
    // With 4 or more streams both halves hold at least 2, so the recursion never meets a single
    // stream: 9 splits into 4 and 5, and 5 into 2 and 3.
    const std::size_t half = count / 2;
    // These pointers drop the creating references on return; the new CATStream keeps both halves
    // alive with its own.
    StreamPtr left(Join(first, half));
    StreamPtr right(Join(first + half, count - half));
    return new CATStream(left.Get(), right.Get());
}

}  // namespace sorvan
