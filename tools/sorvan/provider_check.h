// The provider library as MAPI starts it: the service file "mapisvc.inf" in the installation
// folder names the service TARNID and its providers; each provider's library (a bare name is
// looked up in the installation folder) is loaded through the host harness, its entry point
// called and the provider released again, which stops the library's runtime.
#pragma once

#include <string>
#include <vector>

namespace sorvan::cli {

struct ProviderStart {
    std::string entryName;  // MSProviderInit, XPProviderInit, ABProviderInit
    bool started = false;
    std::string result;  // "ok", or the failure's name and reason
};

struct ProviderCheck {
    bool ok = false;
    std::string library;                // the library of the first provider, as the file names it
    std::string error;                  // what stopped the check before any entry point
    std::vector<ProviderStart> starts;  // one per provider, in the file's order
};

// Starts and releases every provider of the service the installation folder's service file
// describes. `installPath` ends with the separator or is empty (the current folder).
ProviderCheck CheckProviders(const std::string& installPath);

// "libtarnid.so loaded, MSProviderInit ok, XPProviderInit ok, ABProviderInit ok", or what failed.
std::string DescribeProviderCheck(const ProviderCheck& check);

}  // namespace sorvan::cli
