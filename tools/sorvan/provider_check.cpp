/*
 * Reads the service description from the installation folder, loads the library of each provider
 * it lists and makes a trial start of each one. CheckProviders drives this and Start does a single
 * provider, choosing the interface types by resource type. A problem with the file or with loading
 * ends the check with an error and no starts, while a failing entry point is only recorded, so the
 * remaining providers are still tried. DescribeProviderCheck turns either outcome into one line.
 */
#include "tools/sorvan/provider_check.h"

#include <fstream>
#include <sstream>

#include "mapi/runtime/error_names.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/service_description.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/win32/loader.h"

namespace sorvan::cli {
namespace {

constexpr char kServiceFile[] = "mapisvc.inf";
constexpr char kServiceName[] = "TARNID";

// Calls the entry point of a provider and releases what it made: the start-up reference goes
// back with the provider.
template <class Init, class Provider>
ProviderStart Start(mapi::host::MapiHost& host, HMODULE module, const char* entryName) {
    ProviderStart start;
    start.entryName = entryName;
    auto* init = win32::ProcAs<Init>(host.EntryPoint(module, entryName));
    // A library without this export is recorded as a result and not as an error of the whole
    // check.
    if (init == nullptr) {
        start.result = "missing";
        return start;
    }
    Provider* provider = nullptr;
    ULONG version = 0;
    // The provider gets MAPI's own allocation functions, so buffers passed between the two sides
    // come from one allocator.
    const HRESULT hr = init(module, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0,
                            CURRENT_SPI_VERSION, &version, &provider);
    // Success without an object counts as a failure too, since the calls below need one.
    if (FAILED(hr) || provider == nullptr) {
        start.result = FAILED(hr) ? "failed with " + std::string(FormatResult(hr).Text())
                                  : "failed without a provider object";
        return start;
    }
    ULONG flags = 0;
    // Shutdown has to come before Release, which may destroy the object.
    static_cast<void>(provider->Shutdown(&flags));
    provider->Release();
    start.started = true;
    start.result = "ok";
    return start;
}

}  // namespace

ProviderCheck CheckProviders(const std::string& installPath) {
    ProviderCheck check;
    const std::string servicePath = installPath + kServiceFile;
    std::ifstream file(servicePath, std::ios::binary);
    if (!file) {
        check.error = "no service file " + servicePath;
        return check;
    }
    std::ostringstream text;
    text << file.rdbuf();
    mapi::host::ServiceDescription description;
    std::string error;
    if (!mapi::host::ParseServiceDescription(text.str(), kServiceName, description, error)) {
        check.error = servicePath + ": " + error;
        return check;
    }
    // Also guards the front() call below, which needs at least one provider.
    if (description.providers.empty()) {
        check.error = servicePath + ": the service has no provider";
        return check;
    }
    check.library = description.providers.front().library;
    mapi::host::MapiHost host;
    for (const mapi::host::ProviderDescription& provider : description.providers) {
        // A name without a slash is joined to the installation folder: "libtarnid.so" with
        // "/opt/t/" becomes "/opt/t/libtarnid.so". A name with a slash is used as written.
        const std::string path = provider.library.find('/') == std::string::npos
                                     ? installPath + provider.library
                                     : provider.library;
        HMODULE module = nullptr;
        if (FAILED(host.LoadProviderLibrary(path, &module, &error))) {
            check.error = error;
            // Drops the results of providers already started, so that an error and a list of
            // starts never appear together.
            check.starts.clear();
            return check;
        }
        switch (provider.resourceType) {
            case MAPI_STORE_PROVIDER:
                check.starts.push_back(Start<MSPROVIDERINIT, IMSProvider>(host, module, "MSProviderInit"));
                break;
            case MAPI_TRANSPORT_PROVIDER:
                check.starts.push_back(Start<XPPROVIDERINIT, IXPProvider>(host, module, "XPProviderInit"));
                break;
            case MAPI_AB_PROVIDER:
                check.starts.push_back(Start<ABPROVIDERINIT, IABProvider>(host, module, "ABProviderInit"));
                break;
            default:
                // Without an entry point to name, the provider's section stands in for it. Since
                // started is false, one provider of another kind makes the whole check fail.
                check.starts.push_back({provider.section, false, "of a kind the check does not start"});
                break;
        }
    }
    // Reached only when every library loaded; the earlier returns leave ok at false. One provider
    // that did not start is enough to clear it.
    check.ok = true;
    for (const ProviderStart& start : check.starts) {
        check.ok = check.ok && start.started;
    }
    return check;
}

std::string DescribeProviderCheck(const ProviderCheck& check) {
    // An error replaces the whole line, because no start was kept. Otherwise failures show in
    // place, as in "libtarnid.so loaded, MSProviderInit ok, XPProviderInit missing".
    if (!check.error.empty()) {
        return check.error;
    }
    std::string text = check.library + " loaded";
    for (const ProviderStart& start : check.starts) {
        text += ", " + start.entryName + " " + start.result;
    }
    return text;
}

}  // namespace sorvan::cli
