// A reader of tar archives held in a seekable stream: ustar headers, GNU long-name entries and pax
// extended headers. It walks the entries and hands out each file's data as a ChunkerStream over
// the archive, without copying. The update task unpacks server-sent archives with it, so every
// entry is checked before it is handed out: a header whose checksum is wrong, a name that is
// absolute or climbs with "..", a link or any other kind of entry than a file or a directory, and
// data that runs past the end of an archive that can tell its size end the walk with a failure.
//
// Ask for the next entry only after the previous member has been read: the members and the
// reader share the archive's position.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class TarReader {
public:
    // Takes a reference on `archive`; a null archive makes every walk fail with
    // ERROR_BAD_ARGUMENTS.
    explicit TarReader(Stream* archive);
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;
    // Releases the archive (the members keep their own references).
    ~TarReader();

    // First starts the walk at the archive's start, Next goes on after the entry given last. Each
    // copies the entry's own 512-byte header into `header` (when it is not null) and sets
    // *isDirectory (when not null); the entry's full name is then Name().
    //  - A file gives its data as a new stream whose one reference the caller owns; an empty file
    //    gives an empty stream.
    //  - A directory gives null with *isDirectory set; go on with Next.
    //  - The end of the archive gives null with *isDirectory clear and AtEnd() true.
    //  - A failure gives null with *isDirectory clear and AtEnd() false, and the cause as the last
    //    error: HE_CRC for a header whose checksum is wrong, HE_BADFILE for a malformed or
    //    truncated archive or a refused entry (unsafe name, link, device, ...), else the archive
    //    stream's error. The walk stays failed: Next repeats the failure until First starts anew.
    Stream* First(char* header, bool* isDirectory);
    Stream* Next(char* header, bool* isDirectory);

    // Releases the archive; First and Next then fail with ERROR_BAD_ARGUMENTS.
    void Release();

    // The full name of the entry returned last: the GNU long name or the pax path when the archive
    // has one, else the ustar prefix and name joined by '/', else the header's name. Directory
    // names are as stored, with or without a trailing '/'.
    const std::string& Name() const { return name_; }
    // True once the walk met the end of the archive: its zero blocks, or the end of the data at a
    // header's place.
    bool AtEnd() const { return state_ == State::kEnded; }

private:
    enum class State { kWalking, kEnded, kFailed };

    // What the next header block turned out to be.
    enum class Block { kHeader, kEnd, kFailed };

    Stream* Walk(char* header, bool* isDirectory);
    Block ReadHeaderBlock(char* block);
    // Reads `size` bytes of an extension entry's data (long name, pax records) at the offset and
    // moves the offset past its blocks; false on a short read or a size beyond the limit.
    bool ReadExtension(std::int64_t size, std::string* data);
    bool SkipData(std::int64_t size);
    Stream* Fail(std::uint32_t error);
    Stream* End();

    StreamPtr archive_;
    // Archive offset of the next header.
    std::int64_t offset_ = 0;
    std::string name_;
    State state_ = State::kWalking;
    std::uint32_t failure_ = 0;
};

}  // namespace sorvan
