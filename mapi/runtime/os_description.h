// The operating-system description of the user-agent text. On this platform the program sends
// the system's own names (SystemInformationText in process_values.h); WindowsOsDescription is
// the description a Windows host would give, a pure function of its version record, kept for
// the servers that read it and tested by its table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvan {

// What GetVersionExW (extended), GetNativeSystemInfo, GetSystemMetrics(SM_SERVERR2) and
// GetProductInfo tell.
struct WindowsVersionRecord {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t platformId = 2;        // VER_PLATFORM_WIN32_NT
    std::uint8_t productType = 1;        // VER_NT_WORKSTATION; 2 domain controller, 3 server
    std::uint16_t suiteMask = 0;         // VER_SUITE_...
    std::string servicePack;             // "Service Pack 2", or empty
    std::uint16_t architecture = 0;      // PROCESSOR_ARCHITECTURE_INTEL 0, _IA64 6, _AMD64 9
    bool serverR2 = false;               // SM_SERVERR2
    std::uint32_t productInfo = 0;       // GetProductInfo's product type (major version 6)
};

// "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit"; nothing for a system
// that is not NT or older than version 5.
std::optional<std::string> WindowsOsDescription(const WindowsVersionRecord& version);

}  // namespace sorvan
