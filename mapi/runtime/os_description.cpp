/*
 * Builds a one-line description of a Windows version from a record the caller has filled in; it
 * asks the system nothing itself. The text grows from left to right: product, edition, service
 * pack, build and, from version 6 on, the processor kind. Client and server releases share version
 * numbers, so the product type, suite bits and architecture decide between names.
 */
#include "mapi/runtime/os_description.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kPlatformNt = 2;
constexpr std::uint8_t kWorkstation = 1;
// The suite values are single bits that can occur together in one mask, so they are tested with
// Has. The architecture values further down are plain numbers and are compared whole.
constexpr std::uint16_t kSuiteEnterprise = 0x0002;
constexpr std::uint16_t kSuiteDatacenter = 0x0080;
constexpr std::uint16_t kSuitePersonal = 0x0200;
constexpr std::uint16_t kSuiteBlade = 0x0400;
constexpr std::uint16_t kSuiteStorageServer = 0x2000;
constexpr std::uint16_t kSuiteComputeServer = 0x4000;
constexpr std::uint16_t kSuiteHomeServer = 0x8000;
constexpr std::uint16_t kArchitectureX86 = 0;
constexpr std::uint16_t kArchitectureItanium = 6;
constexpr std::uint16_t kArchitectureX64 = 9;

// Used for version 6 alone. A type that is not listed gives an empty string, not null, so the
// caller can append the result unchecked.
const char* ProductName(std::uint32_t type) {
    switch (type) {
    case 1: return "Ultimate Edition";
    case 2: return "Home Basic Edition";
    case 3: return "Home Premium Edition";
    case 4:
    case 10: return "Enterprise Edition";
    case 6: return "Business Edition";
    case 7: return "Standard Edition";
    case 8: return "Datacenter Edition";
    case 9: return "Small Business Server";
    case 11: return "Starter Edition";
    case 12: return "Datacenter Edition (core installation)";
    case 13: return "Standard Edition (core installation)";
    case 14: return "Enterprise Edition (core installation)";
    case 15: return "Enterprise Edition for Itanium-based Systems";
    case 17: return "Web Server Edition";
    case 18: return "Cluster Server Edition";
    case 25: return "Small Business Server Premium Edition";
    case 48: return "Professional";
    default: return "";
    }
}

bool Has(const WindowsVersionRecord& version, std::uint16_t suite) {
    return (version.suiteMask & suite) != 0;
}

// Datacenter is tested before Enterprise because a mask may hold both bits: 0x0082 contains 0x0080
// and 0x0002 and has to come out as Datacenter.
void AddServer2003Edition(const WindowsVersionRecord& version, std::string& text) {
    if (version.architecture == kArchitectureItanium) {
        if (Has(version, kSuiteDatacenter)) {
            text += "Datacenter Edition for Itanium-based Systems";
        } else if (Has(version, kSuiteEnterprise)) {
            text += "Enterprise Edition for Itanium-based Systems";
        }
    } else if (version.architecture == kArchitectureX64) {
        text += Has(version, kSuiteDatacenter)   ? "Datacenter x64 Edition"
                : Has(version, kSuiteEnterprise) ? "Enterprise x64 Edition"
                                                 : "Standard x64 Edition";
    } else {
        text += Has(version, kSuiteComputeServer) ? "Compute Cluster Edition"
                : Has(version, kSuiteDatacenter)  ? "Datacenter Edition"
                : Has(version, kSuiteEnterprise)  ? "Enterprise Edition"
                : Has(version, kSuiteBlade)       ? "Web Edition"
                                                  : "Standard Edition";
    }
}

}  // namespace

// Version 6.1 on a workstation with product type 48, "Service Pack 1", build 7601 and the x64
// architecture gives "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit".
std::optional<std::string> WindowsOsDescription(const WindowsVersionRecord& version) {
    // Platforms other than NT, and NT up to version 4, get no description, so callers must test
    // the result before using it.
    if (version.platformId != kPlatformNt || version.major <= 4) {
        return std::nullopt;
    }
    // Any other product type counts as a server.
    const bool workstation = version.productType == kWorkstation;
    std::string text = "Microsoft ";
    if (version.major == 6) {
        if (version.minor == 0) {
            text += workstation ? "Windows Vista " : "Windows Server 2008 ";
        } else if (version.minor == 1) {
            text += workstation ? "Windows 7 " : "Windows Server 2008 R2 ";
        }
        text += ProductName(version.productInfo);
    } else if (version.major == 5 && version.minor == 2) {
        // R2 has the same number 5.2 as its predecessor, so only this flag tells them apart, and
        // it is tested ahead of the suite bits.
        if (version.serverR2) {
            text += "Windows Server 2003 R2, ";
        } else if (Has(version, kSuiteStorageServer)) {
            text += "Windows Storage Server 2003";
        } else if (Has(version, kSuiteHomeServer)) {
            // The x64 edition of Windows XP also reports 5.2, which is why a workstation is looked
            // for among the server names.
            text += "Windows Home Server";
        } else if (workstation && version.architecture == kArchitectureX64) {
            text += "Windows XP Professional x64 Edition";
        } else {
            text += "Windows Server 2003, ";
        }
        // The XP name above is already complete, so an edition is added for servers only.
        if (!workstation) {
            AddServer2003Edition(version, text);
        }
    } else if (version.major == 5 && version.minor == 1) {
        text += "Windows XP ";
        text += Has(version, kSuitePersonal) ? "Home Edition" : "Professional";
    } else if (version.major == 5 && version.minor == 0) {
        text += "Windows 2000 ";
        text += workstation                      ? "Professional"
                : Has(version, kSuiteDatacenter) ? "Datacenter Server"
                : Has(version, kSuiteEnterprise) ? "Advanced Server"
                                                 : "Server";
    }
    // The separating space is added together with the service pack, so a record without one gets
    // no stray space from this step.
    if (!version.servicePack.empty()) {
        text += " " + version.servicePack;
    }
    text += " (build " + std::to_string(version.build) + ")";
    // Version 5 descriptions end with the build number.
    if (version.major > 5) {
        text += version.architecture == kArchitectureX64       ? ", 64-bit"
                : version.architecture == kArchitectureItanium ? ", Itanium64"
                : version.architecture == kArchitectureX86     ? ", 32-bit"
                                                               : ", Unknown platform";
    }
    return text;
}

}  // namespace sorvan
