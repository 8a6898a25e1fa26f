// What a store or transport logon does with the profile before it uses it: the nineteen service
// values read from the message service's section, the password asked for when the profile keeps
// none, the values proved against the server (once per context, and again at most hourly), the
// changed values saved back, and the provider's display name kept current.
#pragma once

#include "mapi/common/profile/logon_test.h"

namespace sorvan {

// The provider's own section, its PR_SERVICE_UID, and the service's section by that UID
// (MAPI_MODIFY). A warning reading the UID gives E_FAIL.
HRESULT OpenServiceProfileSection(LPMAPISUP support, LPPROFSECT* section);

// The values as one array (MAPI memory, the caller's) in *values. The result is that of reading
// them (MAPI_W_ERRORS_RETURNED stays) or the failure: MAPI_E_UNCONFIGURED for a malformed profile
// or a prompt that is not allowed (`noUi`), MAPI_E_LOGON_FAILED for a cancelled prompt or a
// refused password. A refused remembered password is asked for once (with UI allowed) and then
// ends the call; any other failure of the test (no connection, a refused session) keeps the
// stored values and returns the read result, so that the store starts offline or its own
// connection reports the cause. `noRetest` skips the first test of a context.
HRESULT OpenServiceAndLogon(ProfileContext& context, LPMAPISUP support, LPSPropValue* values, ULONG_PTR uiParam,
                            bool noUi, bool noRetest);

// Runs one logon test of `values` over a connection of its own; the test's result in *result.
bool TestServiceValues(ULONG_PTR uiParam, ProfileContext& context, LPSPropValue values, bool showErrors,
                       HRESULT* result);

// Installs this library's services of the profile context (reading and testing the service
// values, the identity values, the log folder and the version its opening line names); the
// provider library calls it at start-up.
void RegisterProfileServices();

// The brand name of the service's display name.
std::u16string ServiceBrandName();

}  // namespace sorvan
