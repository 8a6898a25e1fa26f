// The tar reader over arbitrary archives: every walk must end within the archive's blocks, every
// member it hands out must read exactly the size it reports and lie inside the archive, and every
// name it gives must be one the update task may write below its directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/base/archive/tar_reader.h"
#include "lib/base/file/unsafe_path.h"
#include "lib/base/stream/chunker_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"

namespace {

using namespace sorvan;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckMember(Stream* member, std::size_t archiveSize) {
    const std::int64_t size = member->Size();
    const ChunkerStream* window = CastTo<ChunkerStream>(member);
    Check(window != nullptr && size >= 0 && window->Start() >= 0 &&
          static_cast<std::uint64_t>(window->Start() + size) <= archiveSize);
    char buffer[4096];
    std::int64_t total = 0;
    for (std::int32_t got; (got = member->Read(buffer, sizeof buffer)) > 0;) {
        total += got;
    }
    Check(total == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    auto* archive = new ReadOnlyMemoryStream(data, static_cast<std::int64_t>(size));
    TarReader reader(archive);
    ReleaseStream(archive);
    char header[512];
    bool directory = false;
    // Every entry takes at least one block of the archive.
    const std::size_t limit = size / 512 + 1;
    std::size_t entries = 0;
    for (Stream* member = reader.First(header, &directory); member != nullptr || directory;
         member = reader.Next(header, &directory)) {
        Check(++entries <= limit);
        const std::string& name = reader.Name();
        Check(!name.empty() && name[0] != '/' && !IsUnsafePath(("/unpacked/" + name).c_str()));
        if (member != nullptr) {
            Check(!directory);
            CheckMember(member, size);
            ReleaseStream(member);
        }
    }
    Check(reader.Name().empty());
    return 0;
}
