/*
 * Packs an address and a password into a fixed byte buffer, reads the outputs back from it and
 * turns them into service settings. The caller writes the request, passes the buffer to the
 * library's function, gives that function's return value and the same buffer to the reader, and
 * applies the result once the reader accepts it. Nothing is kept between calls: buffer, result and
 * settings belong to the caller. Offsets and sizes count bytes, for the UTF-16 fields too.
 */
#include "mapi/common/profile/autodiscovery_model.h"

#include <cstring>

#include "mapi/common/profile/service_paths.h"

namespace sorvan {

namespace {

constexpr std::size_t kAddressOffset = 0;
constexpr std::size_t kPasswordOffset = 1024;
constexpr std::size_t kInputSize = 1024;
constexpr std::size_t kDisplayNameOffset = 2048;
constexpr std::size_t kDisplayNameSize = 2048;
constexpr std::size_t kHostOffset = 4096;
constexpr std::size_t kHostSize = 128;
constexpr std::size_t kPortOffset = 4224;
constexpr std::size_t kPortSize = 16;
constexpr std::size_t kTlsOffset = 4240;
constexpr std::size_t kSecureAuthOffset = 4244;
// The last flag must end the buffer exactly: 4244 + 4 = 4248.
static_assert(kSecureAuthOffset + 4 == kAutodiscoveryBufferSize);
static_assert((kAutodiscoveryInputMax + 1) * sizeof(char16_t) == kInputSize);

// Writes no terminator. It relies on a zeroed buffer, and the cut at 511 characters leaves the
// last two bytes of a 1024-byte field zero.
void WriteWide(AutodiscoveryBuffer& buffer, std::size_t offset, std::u16string_view text) {
    const std::u16string_view cut = text.substr(0, kAutodiscoveryInputMax);
    for (std::size_t i = 0; i < cut.size(); ++i) {
        buffer[offset + 2 * i] = static_cast<unsigned char>(cut[i] & 0xFF);
        buffer[offset + 2 * i + 1] = static_cast<unsigned char>(cut[i] >> 8);
    }
}

// The terminated UTF-16 text of a field; false without a terminator inside it.
bool ReadWide(const AutodiscoveryBuffer& buffer, std::size_t offset, std::size_t size, std::u16string* text) {
    std::u16string out;
    // Stepping by two with i + 1 < size keeps both bytes of a character inside the field: of 2048
    // bytes the last pair read is 2046 and 2047.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c =
            static_cast<char16_t>(buffer[offset + i] | (static_cast<unsigned>(buffer[offset + i + 1]) << 8));
        if (c == u'\0') {
            *text = std::move(out);
            return true;
        }
        out += c;
    }
    return false;
}

// The search stops at the field's end, so 128 non-zero host bytes are refused instead of running
// on into the port.
bool ReadNarrow(const AutodiscoveryBuffer& buffer, std::size_t offset, std::size_t size, std::string* text) {
    const unsigned char* begin = buffer.data() + offset;
    const void* end = std::memchr(begin, 0, size);
    if (end == nullptr) {
        return false;
    }
    text->assign(reinterpret_cast<const char*>(begin), static_cast<const unsigned char*>(end) - begin);
    return true;
}

std::uint32_t ReadFlag(const AutodiscoveryBuffer& buffer, std::size_t offset) {
    std::uint32_t value = 0;
    // Copied because the offset promises no alignment for a direct 32-bit read.
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

std::u16string DiscoveredPart(std::u16string_view name) {
    return SanitiseNamePart(name, NamePartKind::kDiscovered);
}

}  // namespace

bool WriteAutodiscoveryRequest(AutodiscoveryBuffer& buffer, std::u16string_view address,
                               std::u16string_view password) {
    // Comes before the check for empty inputs, so a refused request leaves the buffer zeroed as
    // well.
    buffer.fill(0);
    if (address.empty() || password.empty()) {
        return false;
    }
    WriteWide(buffer, kAddressOffset, address);
    WriteWide(buffer, kPasswordOffset, password);
    return true;
}

bool ReadAutodiscoveryResult(const AutodiscoveryBuffer& buffer, int returned, AutodiscoveryResult* result) {
    if (returned == -1) {
        return false;
    }
    AutodiscoveryResult read;
    std::string port;
    if (!ReadWide(buffer, kDisplayNameOffset, kDisplayNameSize, &read.displayName) ||
        !ReadNarrow(buffer, kHostOffset, kHostSize, &read.host) || read.host.empty() ||
        !ReadNarrow(buffer, kPortOffset, kPortSize, &port)) {
        return false;
    }
    // Each byte becomes one character. A byte above 0x7F is no digit, whether or not char is
    // signed, so ParsePort refuses it.
    const std::optional<std::uint16_t> number = ParsePort(std::u16string(port.begin(), port.end()));
    if (!number.has_value()) {
        return false;
    }
    read.port = *number;
    read.tls = ReadFlag(buffer, kTlsOffset) == 1;
    read.secureAuth = ReadFlag(buffer, kSecureAuthOffset) == 1;
    *result = std::move(read);
    return true;
}

ServiceSettings ApplyDiscovery(const AutodiscoveryResult& result, std::u16string_view host,
                               std::u16string_view address, std::u16string_view password,
                               std::u16string_view profile, const PstFolders& folders, const ServiceSettings& held) {
    // A setting not assigned below keeps its held value.
    ServiceSettings v = held;
    v.serverName = std::u16string(host);
    v.accountName = std::u16string(address);
    v.emailAddress = std::u16string(address);
    v.password = std::u16string(password);
    v.displayName = result.displayName;
    v.serverPorts = result.port;
    v.pstFilePath = DefaultPstPath(folders.localAppData, folders.stem, {DiscoveredPart(address), DiscoveredPart(profile)});
    v.aliasEmails = u"   ";
    v.rememberPassword = true;
    v.senderEntryId = 0;
    v.senderSearchKey = 0;
    v.useGssapi = false;
    v.secureAuth = result.secureAuth;
    v.sslConnection = result.tls ? 1 : 0;
    v.useCachedStore = true;
    v.cacheLevel = 0;
    v.cacheSyncInterval = 5;
    v.systrayMessageFilter = 11;
    // InitConfigDialog shows automatic configuration as on for every stored value but 8, so 1
    // shows as on.
    v.autoConfigOption = 1;
    return v;
}

}  // namespace sorvan
