// A tar archive produced as it is read: a MultiCATStreamRO of small header streams, the members'
// own data streams and zero padding, so that an archive of any size takes memory only for its
// headers. The archive is in the GNU form (ustar header with GNU magic, long names as GNU
// long-name entries, sizes of 8 GiB and more in base-256), which GNU tar, bsdtar and Python's
// tarfile read.
//
// Add the entries, then Finish, then read the stream; entries added after reading started would
// be read only if the reading had not passed the end yet.
#pragma once

#include <cstdint>

#include "lib/base/archive/multi_cat_stream_ro.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

class TarStream : public MultiCATStreamRO {
public:
    TarStream() = default;

    // Adds a directory entry (mode 0777, size 0). 0, or -1 for a null or empty name
    // (ERROR_BAD_ARGUMENTS) or when an entry cannot be added (MultiCATStreamRO::Add).
    int AddDirectory(const char* name, std::uint32_t modificationTime);

    // Adds a file entry (mode 0666) whose data is `data`, from its start, for as many bytes as its
    // Size gives when it is added; the data is padded to whole blocks. Takes over the caller's
    // reference on `data` whatever the outcome (the archive keeps one of its own on success).
    // 0, or -1 for a null or empty name or null data (ERROR_BAD_ARGUMENTS), for data that cannot
    // tell its size (its Size's error), or when an entry cannot be added. When the archive is
    // read, data that ends before that size fails the read with ERROR_INVALID_DATA, and bytes
    // beyond it are not read: either would shift every later entry and corrupt the archive.
    int AddFile(const char* name, std::uint32_t modificationTime, Stream* data);

    // Adds the two zero blocks that end an archive. 0 or -1.
    int Finish();

    // The header of an entry: (n + 1) * 512 bytes where n is the number of blocks of the long-name
    // entry, its own header and the name's blocks (0 for names of 100 bytes or less), followed by
    // the entry's own header, positioned at 0; the caller owns one reference. Null, with
    // ERROR_BAD_ARGUMENTS, for a null or empty name or a negative size.
    static MemoryStream* MakeHeader(char typeFlag, std::int64_t size, std::uint32_t modificationTime,
                                    const char* name);

private:
    // Adds the stream and gives up the reference the caller held; false when it was not added.
    bool AddOwned(Stream* stream);
};

}  // namespace sorvan
