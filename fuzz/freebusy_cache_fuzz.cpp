// The free/busy cache's reading of the server's answer and of its file. The answer cut into pieces
// of 1 to 1023 bytes gives the same blocks and the same end as read whole; every block it gives
// fits 32-bit minutes and ends no earlier than it starts. The same bytes as a cache file (with a
// right header, or as they come) are read without harm: a damaged file is deleted, a valid one
// gives what the parser gives.
//
// Input: a seed byte for the piece sizes, a byte choosing the file's form, the answer's bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_folder.h"
#include "mapi/freebusy/freebusy_cache.h"

namespace {

using sorvan::FreeBusyBlock;
using sorvan::FreeBusyReplyParser;
using sorvan::fuzz::Check;

class Offline final : public sorvan::FreeBusyReplySource {
public:
    bool Online() override { return false; }
    bool Query(std::int64_t, std::int64_t, const std::string&, std::string*) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t seed = data[0];
    const std::uint8_t form = data[1];
    const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);

    FreeBusyReplyParser whole;
    std::vector<FreeBusyBlock> expected;
    whole.Feed(reply, &expected);
    FreeBusyReplyParser pieces;
    std::vector<FreeBusyBlock> got;
    sorvan::fuzz::Sizes sizes(seed);
    for (std::size_t at = 0; at < reply.size();) {
        const std::size_t piece = sizes.Next(1023);
        pieces.Feed(reply.substr(at, piece), &got);
        at += piece;
    }
    Check(pieces.state() == whole.state());
    Check(got == expected);
    for (const FreeBusyBlock& block : expected) {
        Check(block.end >= block.start && block.start >= 0 && block.status <= 3);
    }

    const std::string folder = sorvan::fuzz::ScratchFolder("freebusy-cache");
    sorvan::FreeBusyCache cache(std::make_unique<Offline>(), folder, "p", "s", "a@b");
    const std::string path = cache.FilePath();
    Check(path == folder + "/p-a@b@s");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (form % 2 == 0) {
            unsigned char header[29] = {};
            const std::uint32_t checksum = form % 4 == 0 ? sorvan::FreeBusyChecksum(reply) : form;
            for (int i = 0; i < 4; ++i) {
                header[i] = static_cast<unsigned char>(checksum >> (8 * i));
            }
            header[4] = 1;
            file.write(reinterpret_cast<const char*>(header), sizeof header);
        }
        file.write(reply.data(), static_cast<std::streamsize>(reply.size()));
    }
    std::vector<FreeBusyBlock> read;
    const bool valid = cache.ReadFile(&read);
    if (form % 4 == 0) {
        // A right header: the file stays and gives what the parser gives, unless the answer fails.
        Check(valid == (whole.state() != FreeBusyReplyParser::State::kFailed));
        Check(!valid || read == expected);
        Check(std::filesystem::exists(path));
    } else if (!valid) {
        Check(!std::filesystem::exists(path));
    }
    std::filesystem::remove(path);
    return 0;
}
