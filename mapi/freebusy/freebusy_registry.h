// The free/busy provider's registry values: Outlook's Internet free/busy "Read URL" pointed at the
// loopback server while it runs (Outlook's own value saved as "Vyn Read URL"), and Outlook's
// FreeBusySupport "SMTP" provider put back from "PRE_VYN_SMTP" by the two registration exports.
//
// The small routines open a key in the native view and, when that fails, in the 32-bit view; they
// close every key they open and never report why a call failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/registry.h"

namespace sorvan {

// 1 on success, 0 otherwise. `size` is the buffer's size in, the stored size out.
int RegReadStringValue(HKEY root, const char* subKey, const char* name, char* buffer, DWORD* size);
int RegWriteStringValue(HKEY root, const char* subKey, const char* name, const char* text, DWORD size);
int RegWriteDwordValue(HKEY root, const char* subKey, const char* name, DWORD value);
// Native view only; makes the key when missing.
int RegCreateStringValue(HKEY root, const char* subKey, const char* name, const char* text, DWORD size);
void RegDeleteNamedValue(HKEY root, const char* subKey, const char* name);
int RegKeyExists(HKEY root, const char* subKey);

// The Office versions whose Outlook keys are visited, in order.
inline constexpr const char* kOfficeVersions[] = {"12.0", "14.0", "15.0", "16.0"};
// "SOFTWARE\Microsoft\Office\<version>\Outlook" and its Internet free/busy key.
std::string OutlookKey(const char* version);
std::string InternetFreeBusyKey(const char* version);

inline constexpr char kReadUrlValue[] = "Read URL";
inline constexpr char kSavedReadUrlValue[] = "Vyn Read URL";

// The "Read URL" values one process's server displaced, by version (empty: version skipped).
using DisplacedReadUrls = std::vector<std::optional<std::string>>;

// For every installed version (its Outlook key under HKEY_CURRENT_USER): Outlook's "Read URL"
// saved once as "Vyn Read URL", then "Read URL" = `url`. What "Read URL" held before (another
// running server's URL, or Outlook's) goes to `displaced`.
void PublishReadUrl(std::string_view url, DisplacedReadUrls* displaced);
// For every version whose "Read URL" is still `url`: when the value it displaced is the URL of
// another server of ours that still answers, that value goes back; otherwise the saved value is
// written back and deleted. A version whose "Read URL" another process has taken since is left
// alone (that process puts it back at its own end).
void RestoreReadUrl(std::string_view url, const DisplacedReadUrls& displaced);
// Whether `url` is "http://127.0.0.1:<port>/..." and something accepts on that port.
bool LoopbackServerAnswers(std::string_view url);

// The provider's own CLSID text, compared byte for byte.
inline constexpr char kProviderClsid[] = "{F249CD66-CED1-46f7-8634-4C6EEB1CAC59}";
std::string FreeBusySupportKey(const char* version);
// For every version under HKEY_LOCAL_MACHINE: "SMTP" = the saved "PRE_VYN_SMTP", which is then
// deleted (only after the write succeeded); without a saved value, an "SMTP" naming this provider
// is deleted.
void RestoreOutlookFreeBusySupport();

}  // namespace sorvan
