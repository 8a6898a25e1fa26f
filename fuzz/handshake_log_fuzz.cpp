// Handshake messages from a hostile peer through the handshake logger: the first byte picks the
// record version (TLS 1.0 to 1.3, or one the logger ignores) and the direction, the rest is the
// message. Every length inside must be bounded by the message.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "lib/base/log/log_client.h"
#include "lib/base/tls/handshake_log.h"

namespace {

// Formats every line, so that the names and texts handed to it are read in full.
class FormattingLog : public sorvan::LogClient {
public:
    void PrintV(std::uint32_t, std::uint32_t, const char*, const char* format, va_list arguments) override {
        char text[8192];
        std::vsnprintf(text, sizeof text, format, arguments);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) {
        return 0;
    }
    static const int kVersions[] = {0x0301, 0x0302, 0x0303, 0x0304, 0x0300};
    const int version = kVersions[(data[0] & 0x7F) % 5];
    const bool sent = (data[0] & 0x80) != 0;
    // An exact-size copy, so that a read past the message is a read past the allocation.
    const std::vector<unsigned char> message(data + 1, data + size);
    FormattingLog log;
    sorvan::TeskelSSL::LogHandshakeMessage(log, 0, "fuzz", sent, version, message.data(), message.size());
    (void)sorvan::TeskelSSL::CipherSuiteName(size > 2 ? (static_cast<std::uint32_t>(data[1]) << 8 | data[2]) : 0);
    return 0;
}
