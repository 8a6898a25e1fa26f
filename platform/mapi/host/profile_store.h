// Profiles where Outlook keeps them: under
// HKEY_CURRENT_USER\Software\Microsoft\Office\16.0\Outlook\Profiles\<profile>, one subkey per
// profile section named by the section's UID in 32 lower-case hex digits, holding one REG_BINARY
// value per property (stored_values.h). Every call goes to the registry, so a second process
// sees a section as soon as it is written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/mapi/provider_interfaces.h"

namespace mapi::host {

inline constexpr char16_t kProfilesKey[] = u"Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles";

std::string UidHex(const MAPIUID& uid);
bool UidFromHex(const std::string& hex, MAPIUID& uid);

// A stored property: its tag and its stored bytes.
using StoredProperty = std::pair<ULONG, std::vector<BYTE>>;

// Profile names are 1 to 64 characters without a backslash or a control character;
// MAPI_E_INVALID_PARAMETER for others. Registry failures come back as HRESULT_FROM_WIN32 of
// their code; a missing profile or section is MAPI_E_NOT_FOUND.
[[nodiscard]] HRESULT CreateProfile(const std::string& profile);  // MAPI_E_COLLISION when it exists
[[nodiscard]] HRESULT DeleteProfile(const std::string& profile);
[[nodiscard]] HRESULT ListProfiles(std::vector<std::string>& profiles);
[[nodiscard]] HRESULT ProfileExists(const std::string& profile);  // S_OK or MAPI_E_NOT_FOUND

[[nodiscard]] HRESULT ListSections(const std::string& profile, std::vector<MAPIUID>& sections);
[[nodiscard]] HRESULT ReadSection(const std::string& profile, const MAPIUID& section,
                                  std::vector<StoredProperty>& properties);
// Writes the values (creating the section), each replacing a stored value of the same property
// identifier whatever its type. A value of a type with no stored form is left out and reported in
// `problems` (MAPI_E_INVALID_TYPE), when given.
[[nodiscard]] HRESULT WriteSection(const std::string& profile, const MAPIUID& section, ULONG count,
                                   const SPropValue* values, std::vector<SPropProblem>* problems);
[[nodiscard]] HRESULT DeleteSectionProperties(const std::string& profile, const MAPIUID& section,
                                              const std::vector<ULONG>& tags);
[[nodiscard]] HRESULT DeleteSection(const std::string& profile, const MAPIUID& section);

// A profile section as IProfSect (and IMAPIProp). Without MAPI_MODIFY it refuses changes with
// MAPI_E_NO_ACCESS. Strings asked for in the other width are converted (UTF-8 is this stand-in's
// narrow form); PT_UNSPECIFIED gives the stored type.
[[nodiscard]] HRESULT OpenProfileSectionObject(const std::string& profile, const MAPIUID& section, ULONG flags,
                                               LPPROFSECT* sectionObject);

}  // namespace mapi::host
