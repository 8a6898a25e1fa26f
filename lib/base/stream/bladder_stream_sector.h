// One link of the sector chains that in-memory streams keep their bytes in: a fixed 4000-byte
// payload with its fill count and a link to the next sector. Chains grow and shrink a sector at
// a time, so growth never moves data that is already stored, and sectors are recycled through
// the process-wide sector pool because the many short-lived streams of a run reuse them.
//
// A stream that only appends keeps `start` at 0; a pipe that is drained from the front moves it.
#pragma once

#include <cstdint>

#include "lib/base/thread/object_pool.h"

namespace sorvan {

struct BladderStreamSector {
    // Payload bytes per sector.
    static constexpr std::int32_t kCapacity = 4000;

    // An empty sector (fill 0, start 0, saved byte 0, next null, a zero first byte), from the
    // sector pool or, when the pool has none, from the heap. Null when out of memory.
    static BladderStreamSector* Take();
    // Hands the sector back to the pool; null is ignored.
    static void Give(BladderStreamSector* sector);
    // Hands back `first` and every sector linked after it.
    static void GiveChain(BladderStreamSector* first);

    // Payload room left behind the bytes in use.
    std::int32_t Room() const { return kCapacity - fill; }
    // Writes the zero kept right after the last byte in use.
    void Terminate() { data[fill] = 0; }

    // The payload; the byte after the last one in use is kept zero, so a full sector needs one
    // byte more than its capacity.
    char data[kCapacity + 1];
    // Bytes of `data` in use, 0 to kCapacity.
    std::int32_t fill;
    // Offset of the first byte in use.
    std::int32_t start;
    // A byte a reader may set aside while it marks the data in place.
    char savedByte;
    BladderStreamSector* next;
};

static_assert(sizeof(BladderStreamSector) <= kBladderStreamSectorBlockSize,
              "a sector must fit the blocks of the sector pool");

}  // namespace sorvan
