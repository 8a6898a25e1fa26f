// A list of streams joined into one read as their concatenation, built as a balanced tree of
// CATStreams so that no read passes through more than log2(n) of them.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/stream/cat_stream.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

class StreamList {
public:
    // The caller's array, which must outlive the list; the list takes no references of its own.
    explicit StreamList(std::span<Stream* const> streams) : streams_(streams) {}

    // One stream reading the whole list in order, whose one reference the caller owns; the
    // streams gain the references the CATStreams take. Every stream is rewound first (Seek(0, 0),
    // whatever it answers). A single stream is joined to a new empty stream, so that the result is
    // always a new object. Null for an empty list or one holding a null stream
    // (ERROR_BAD_ARGUMENTS).
    Stream* Concatenate();

    // The CATStream tree over the `count` streams from index `first`: two joined directly, three
    // as (first two) then the third, more as the tree of the first count / 2 joined to the tree of
    // the rest. Null, with ERROR_BAD_ARGUMENTS, for fewer than two streams, a range outside the
    // list or a null stream in it.
    CATStream* ConcatenateRange(std::size_t first, std::size_t count);

private:
    CATStream* Join(std::size_t first, std::size_t count);

    std::span<Stream* const> streams_;
};

}  // namespace sorvan
