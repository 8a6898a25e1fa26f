// The mailbox drive's folder and message names over identifiers and display names of any bytes
// and size: the input's first byte picks the identifier's size (and the associated flag), the
// bytes after it are split between the identifier and the display name.
//
// Checked beyond "no crash": a name is never empty, ".", "..", never holds '/' or a zero byte, is
// at most 255 bytes, and always ends with its numbers (the hash, and the folder or message
// number for identifiers of 8 bytes or more).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/values/store_entry_id.h"

namespace {

void CheckName(const char* name, ULONG size, const BYTE* id) {
    using sorvan::fuzz::Check;
    const std::size_t length = std::strlen(name);
    Check(length > 0 && length <= 255);
    Check(std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0);
    Check(std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr);
    char numbers[32];
    const std::uint32_t hash = id != nullptr ? sorvan::HashEntryId(size, id) : 0u;
    if (id != nullptr && size >= 8) {
        const BYTE* at = size == 36 ? id + 28 : id + size - 4;
        const std::uint32_t number =
            at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
        std::snprintf(numbers, sizeof numbers, "_%08X_%08X", number, hash);
    } else {
        std::snprintf(numbers, sizeof numbers, "_%08X", hash);
    }
    const std::size_t tail = std::strlen(numbers);
    Check(length >= tail && std::memcmp(name + length - tail, numbers, tail) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool associated = (data[0] & 0x80) != 0;
    // Sizes up to 127, with 36 (the server's identifiers) and 0 common.
    std::size_t idSize = data[0] & 0x7F;
    if (idSize == 0x7F) {
        idSize = 36;
    }
    idSize = std::min(idSize, size - 1);
    const std::vector<BYTE> id(data + 1, data + 1 + idSize);
    // The display name: the rest, cut at its first zero byte as a MAPI text would be.
    std::string display(reinterpret_cast<const char*>(data + 1 + idSize), size - 1 - idSize);
    display.resize(std::strlen(display.c_str()));
    const BYTE* idBytes = id.empty() ? nullptr : id.data();
    const ULONG idLength = static_cast<ULONG>(id.size());

    char name[sorvan::kOlkFuseNameBuffer];
    sorvan::FormatFolderDirName(idLength, idBytes, display.c_str(), name, sizeof name);
    CheckName(name, idLength, idBytes);
    sorvan::FormatFolderDirName(idLength, idBytes, nullptr, name, sizeof name);
    CheckName(name, idLength, idBytes);
    sorvan::OlkFuseMessageDirName(idLength, idBytes, associated, name, sizeof name);
    CheckName(name, idLength, idBytes);
    // A larger buffer changes nothing: the name limit holds.
    char wide[1024];
    sorvan::FormatFolderDirName(idLength, idBytes, display.c_str(), wide, sizeof wide);
    CheckName(wide, idLength, idBytes);
    return 0;
}
