// The autodiscovery dialog without windows: the request/result buffer of the autodiscovery
// library's AutodiscoveryServerEx, its reader, and the values a discovery gives the service.
//
// The buffer (4248 bytes): e-mail address at 0 and password at 1024 (UTF-16, terminated, input);
// display name at 2048 (UTF-16, 2048 bytes), host name at 4096 (ANSI, 128 bytes) and the port as
// decimal text at 4224 (16 bytes), each terminated within its field (output); the TLS flag at 4240
// and the secure-authentication flag at 4244 (32-bit, 1 = on, output).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mapi/common/profile/config_dialog_model.h"

namespace sorvan {

// Controls of the autodiscovery dialog (template 237).
inline constexpr int kDiscoveryAddressField = 1149;
inline constexpr int kDiscoveryPasswordField = 1199;
inline constexpr int kDiscoveryButton = 1108;
inline constexpr int kDiscoveryStatus = 1141;
inline constexpr int kDiscoveryFinishButton = 2;

inline constexpr std::uint32_t kTextDiscovering = 32818;
inline constexpr std::uint32_t kTextDiscoveryFailed = 32819;
inline constexpr std::uint32_t kTextDiscovered = 32820;
inline constexpr std::uint32_t kTextDiscoveryNeedsBoth = 32822;

inline constexpr std::size_t kAutodiscoveryBufferSize = 4248;
// The longest e-mail address and password: 511 characters and the terminator fill a field.
inline constexpr std::size_t kAutodiscoveryInputMax = 511;
using AutodiscoveryBuffer = std::array<unsigned char, kAutodiscoveryBufferSize>;

// The library's function: -1 on failure.
using AutodiscoveryServerExFunction = int(void* buffer);

// Zeroes the whole buffer (so no output of an earlier call is read again) and writes the two
// inputs, each cut at kAutodiscoveryInputMax characters. False when either is empty.
bool WriteAutodiscoveryRequest(AutodiscoveryBuffer& buffer, std::u16string_view address,
                               std::u16string_view password);

struct AutodiscoveryResult {
    std::u16string displayName;
    std::string host;  // ANSI bytes
    std::uint16_t port = 0;
    bool tls = false;
    bool secureAuth = false;
};
// The outputs after the function returned `returned`. False (the discovery failed, as -1) for -1,
// a field without its terminator, an empty host, or a port that is not 1 to 65535 in decimal.
// Reads nothing outside the buffer; `result` is untouched on failure.
bool ReadAutodiscoveryResult(const AutodiscoveryBuffer& buffer, int returned, AutodiscoveryResult* result);

// The nineteen values a discovery gives: `held` with the discovered server, the request's
// address and password, the default offline-store path in local application data with the
// address and `profile` (sanitised) as name parts, and the fixed choices of a discovered account.
// `host` is the result's host name in UTF-16.
ServiceSettings ApplyDiscovery(const AutodiscoveryResult& result, std::u16string_view host,
                               std::u16string_view address, std::u16string_view password,
                               std::u16string_view profile, const PstFolders& folders, const ServiceSettings& held);

}  // namespace sorvan
