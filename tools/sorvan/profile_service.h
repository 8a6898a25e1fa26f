// The profile's message service run through the provider's own service entry: added when the
// profile is made, tested against the server (`profile test`), and its names read back.
#pragma once

#include <functional>
#include <string>

#include "lib/base/tls/connection.h"
#include "mapi/common/profile/service_settings.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_interfaces.h"
#include "tools/sorvan/profile_settings.h"

namespace mapi::host {
class MapiHost;
class MapiSession;
}  // namespace mapi::host

namespace sorvan::cli {

// Adds the message service to the profile: its sections, then ServiceEntry(MSG_SERVICE_CREATE)
// with the account's values.
bool AddMessageService(const std::string& profile, const ProfileSettings& settings, std::string* error);
// The message service of the profile, added (as above) when it has none.
bool EnsureMessageService(const std::string& profile, const ProfileSettings& settings, std::string* error);

// Where the test connects: the host, the port and TLS, and the trust of its certificate.
struct TestTarget {
    std::string host;
    unsigned port = 0;
    bool tls = false;
    TeskelSSL::TrustSettings trust;
};

// ServiceEntry(MSG_SERVICE_CONFIGURE, SERVICE_UI_ALLOWED) with the target given: the logon test
// against the server. The configuration dialog keeps the values, and gives up after a failed
// test; boxes are printed, their Yes/No answered No unless `yes`. The service entry's result.
HRESULT TestMessageService(const std::string& profile, const TestTarget& target, bool yes,
                           std::string* error);

// What the store's logon through MAPI made of the profile.
struct StoreLogonReport {
    HRESULT result = E_FAIL;  // of the first step that failed, else S_OK
    ULONG lowLevelError = 0;  // the low-level code of the provider's MAPIERROR (0 without one)
    std::string step;         // "Logon", "SpoolerLogon" or "TransportLogon" when one failed; "" otherwise
    std::string error;        // the reason given
    std::string status;       // the store's status row (PR_STATUS_STRING) after both logons
};

// Logs on to the profile as MAPI does for a client and its spooler: the store provider's Logon,
// then its SpoolerLogon and the transports' TransportLogon, each with its own support object,
// reads the store's status row (also when only a transport failed) and logs off. The service (added when the
// profile lacks it) is pointed at `target` first; its trust is kept beside the profile for the logon and
// restored after. A bare library name is looked for in `installPath` (ending with '/', or empty).
StoreLogonReport LogonThroughMapi(const std::string& profile, const ProfileSettings& settings,
                                  const TestTarget& target, const std::string& installPath);

// LogonThroughMapi's logons as they stand, the service not pointed anywhere (Work Offline: a
// cached profile logs on from its local store).
StoreLogonReport LogonOffline(const std::string& profile, const std::string& installPath);

// What runs while both sides of a profile's MAPI session are logged on.
using SessionBody = std::function<void(mapi::host::MapiHost& host, mapi::host::MapiSession& session)>;

// The logons of LogonThroughMapi, then `body` with the session when every logon succeeded, then
// the logoff. The report as LogonThroughMapi's.
StoreLogonReport WithMapiSession(const std::string& profile, const ProfileSettings& settings,
                                 const TestTarget& target, const std::string& installPath,
                                 const SessionBody& body);

// What runs on the store MAPI hands the client (the provider's store wrapper).
using StoreBody = std::function<void(IMsgStore* store)>;

// The store side of MAPI's logon alone, as a client logs on to read and change its mailbox (the
// store provider's Logon with its support object; no spooler, no transport): `body` with the
// store when the logon succeeded, then the logoff. With `target`, the service (added when the
// profile lacks it) is pointed at it first and its trust kept beside the profile for the logon,
// as WithMapiSession does; without, the service stays as it stands (Work Offline: a cached profile
// logs on from its local store). The report as LogonThroughMapi's (no status row).
StoreLogonReport WithMapiStore(const std::string& profile, const ProfileSettings& settings,
                               const TestTarget* target, const std::string& installPath,
                               const StoreBody& body);

// The names the last test took from the server, and the service's display name.
struct ServiceIdentity {
    std::string displayName;
    std::string address;
    std::string aliases;
    std::string serviceName;
};
bool ReadServiceIdentity(const std::string& profile, ServiceIdentity* identity);

// The nineteen values stored in the service's section.
bool ReadStoredServiceSettings(const std::string& profile, ServiceSettings* values, std::string* error);

// ServiceEntry(MSG_SERVICE_CONFIGURE) with `values` given and no dialog: they are stored (the
// missing ones left as they are). The service entry's result.
HRESULT ConfigureMessageService(const std::string& profile, const ServiceSettings& values,
                                std::string* error);

}  // namespace sorvan::cli
