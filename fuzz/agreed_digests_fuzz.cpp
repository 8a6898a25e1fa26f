// The agreed digests' and the conflict marker's stored forms read from hostile bytes: taken as
// they are, and with their trailing CRC-32 made right so that the reading reaches the layout's
// own checks (the count against the size, the order of the pairs, the part mask, the ID's length).
// A record that reads is written back byte for byte, and every look-up of a read record answers
// what the pairs hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/codec/crc32.h"
#include "mapi/offline/folder_sync/folder_sync_conflicts.h"
#include "mapi/offline/message_digests.h"

namespace {

using namespace sorvan;
using Bytes = std::vector<BYTE>;
using fuzz::Check;

void WithCrc(Bytes& bytes) {
    if (bytes.size() < 4) {
        return;
    }
    const std::uint32_t crc =
        Crc32Update(bytes.data(), static_cast<std::int32_t>(bytes.size() - 4), 0, kCrc32Mask);
    for (int k = 0; k < 4; ++k) {
        bytes[bytes.size() - 4 + k] = static_cast<BYTE>(crc >> (8 * k));
    }
}

void ReadDigests(const Bytes& bytes) {
    MessageDigests read;
    if (!DecodeMessageDigests(bytes.data(), bytes.size(), &read)) {
        Check(read == MessageDigests{});
        return;
    }
    Check(EncodeMessageDigests(read) == bytes);
    for (const auto& [tag, crc] : read.props) {
        Check(read.Property(tag) == crc);
    }
}

void ReadMarker(const Bytes& bytes) {
    ConflictSource read;
    if (!DecodeConflictSource(bytes.data(), bytes.size(), &read)) {
        Check(read == ConflictSource{});
        return;
    }
    Check(EncodeConflictSource(read) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t mode = input.Byte();
    Bytes bytes = input.Take(size);
    if ((mode & 1) != 0) {
        WithCrc(bytes);
        if (bytes.size() >= 4 && (mode & 2) != 0) {
            // The record's own magic, so that the layout is reached more often.
            bytes[0] = 'S';
            bytes[1] = 'D';
            bytes[2] = 'G';
            bytes[3] = '1';
            WithCrc(bytes);
        } else if (bytes.size() >= 4 && (mode & 4) != 0) {
            bytes[0] = 'S';
            bytes[1] = 'C';
            bytes[2] = 'F';
            bytes[3] = '1';
            WithCrc(bytes);
        }
    }
    ReadDigests(bytes);
    ReadMarker(bytes);
    return 0;
}
