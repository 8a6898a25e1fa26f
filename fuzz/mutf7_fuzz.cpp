// Mailbox names from hostile input: the check, the run check and the repair must never read or
// write outside the name, and the repair must leave a name the check accepts. Both ways: a name
// the check accepts, decoded to UTF-16 and encoded again, is spelled exactly as it was (one
// spelling per name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/codec/mailbox_name.h"
#include "lib/base/codec/mailbox_path.h"

namespace {

// An exact-size heap copy, so that the sanitizer sees any access past the name.
std::string Copy(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The UTF-16 units of an accepted name: printable ASCII as itself, "&-" as '&', a run decoded.
std::u16string Decode(const std::string& name) {
    std::u16string units;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '&') {
            units += static_cast<char16_t>(name[i]);
            continue;
        }
        const std::size_t end = name.find('-', i + 1);
        std::uint32_t bits = 0;
        int count = 0;
        std::string bytes;
        for (std::size_t k = i + 1; k < end; ++k) {
            bits = bits << 6 | static_cast<std::uint32_t>(std::strchr(kDigits, name[k]) - kDigits);
            count += 6;
            if (count >= 8) {
                count -= 8;
                bytes += static_cast<char>(bits >> count & 0xFF);
            }
        }
        if (end == i + 1) {
            units += u'&';
        }
        for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) << 8 |
                                           static_cast<unsigned char>(bytes[k + 1]));
        }
        i = end;
    }
    return units;
}

// The one spelling of a name: runs as long as they can be, spare bits zero.
std::string Encode(const std::u16string& units) {
    std::string name;
    for (std::size_t i = 0; i < units.size();) {
        if (units[i] >= 0x20 && units[i] <= 0x7E) {
            name += units[i] == u'&' ? std::string("&-") : std::string(1, static_cast<char>(units[i]));
            ++i;
            continue;
        }
        name += '&';
        std::uint32_t bits = 0;
        int count = 0;
        for (; i < units.size() && !(units[i] >= 0x20 && units[i] <= 0x7E); ++i) {
            bits = bits << 16 | units[i];
            count += 16;
            while (count >= 6) {
                count -= 6;
                name += kDigits[bits >> count & 0x3F];
            }
        }
        if (count > 0) {
            name += kDigits[bits << (6 - count) & 0x3F];
        }
        name += '-';
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size > 2 * static_cast<std::size_t>(kMailboxNameLimit)) {
        return 0;
    }
    const std::string name = Copy(data, size);
    const auto length = static_cast<std::int32_t>(size);
    const bool valid = IsValidMailboxName(name.data(), length);
    IsValidEncodedRun(name.data(), length);
    IsValidMailboxPath(name);
    std::string user;
    std::string path;
    SplitUserPath(name, &user, &path);

    std::string repaired = name;
    const bool clean = RepairMailboxName(repaired.data(), length, '_', '.', '_');
    const std::size_t repairedLength = strnlen(repaired.c_str(), repaired.size());
    if (clean && (!valid || repaired != name)) {
        std::abort();
    }
    if (valid && CountPathLevels(name) < kMailboxDepthLimit && !clean) {
        std::abort();
    }
    if (repairedLength > 0 &&
        !IsValidMailboxName(repaired.data(), static_cast<std::int32_t>(repairedLength))) {
        std::abort();
    }
    if (valid && Encode(Decode(name)) != name) {
        std::abort();
    }
    return 0;
}
