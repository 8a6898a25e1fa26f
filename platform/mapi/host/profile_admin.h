// Profile administration: profiles and the message services in them. Creating a service makes
// its section and one section per provider (with the values MAPI keeps there) and then runs the
// library's ServiceEntry with MSG_SERVICE_CREATE and the given values; a library without
// ServiceEntry gets the given values written to its service section as they are.
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/host/host.h"
#include "platform/mapi/host/service_description.h"

namespace mapi::host {

struct ProviderInfo {
    MAPIUID uid{};
    ULONG resourceType = 0;
    std::string library;
    std::string displayName;
};

struct ServiceInfo {
    MAPIUID uid{};
    std::string name;
    std::string library;
    std::string entryName;
    std::string displayName;
    std::vector<ProviderInfo> providers;
};

// The services of a profile, read from its sections (a section with PR_SERVICE_NAME is a
// service's, one with PR_PROVIDER_UID and PR_SERVICE_UID a provider's).
[[nodiscard]] HRESULT ListServices(const std::string& profile, std::vector<ServiceInfo>& services);

class ProfileAdmin {
public:
    explicit ProfileAdmin(MapiHost& host) : host_(host) {}
    ProfileAdmin(const ProfileAdmin&) = delete;
    ProfileAdmin& operator=(const ProfileAdmin&) = delete;
    ~ProfileAdmin();

    // The service's sections, then ServiceEntry(MSG_SERVICE_CREATE) with a service support
    // object and an IProviderAdmin of the service. A failing ServiceEntry takes the sections away
    // again; its MAPIERROR text goes to `error`.
    [[nodiscard]] HRESULT CreateService(const std::string& profile, const ServiceDescription& description,
                                        ULONG count, LPSPropValue values, ULONG uiFlags, MAPIUID* serviceUid,
                                        std::string* error);
    // ServiceEntry(MSG_SERVICE_CONFIGURE) with the given values (or the values written as they
    // are for a library without ServiceEntry).
    [[nodiscard]] HRESULT ConfigureService(const std::string& profile, const MAPIUID& serviceUid, ULONG count,
                                           LPSPropValue values, ULONG uiFlags, std::string* error);
    // ServiceEntry(MSG_SERVICE_DELETE), then the sections go.
    [[nodiscard]] HRESULT DeleteService(const std::string& profile, const MAPIUID& serviceUid);

    // The support object of the last ServiceEntry call, for tests (one reference, the caller's).
    CSupport* LastSupport();

private:
    HRESULT RunServiceEntry(const std::string& profile, const ServiceInfo& service, ULONG context, ULONG count,
                            LPSPropValue values, ULONG uiFlags, std::string* error);

    MapiHost& host_;
    CSupport* lastSupport_ = nullptr;
};

// An IProviderAdmin over one service of a profile (one reference, the caller's): its provider
// table and its sections (null: the service's own). CreateProvider and DeleteProvider answer
// MAPI_E_NO_SUPPORT.
[[nodiscard]] HRESULT OpenProviderAdmin(const std::string& profile, const MAPIUID& serviceUid,
                                        LPPROVIDERADMIN* admin);

}  // namespace mapi::host
