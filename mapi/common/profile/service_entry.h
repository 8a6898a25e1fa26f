// The pieces of the message service's configuration that the service entry and the logon test
// share: the record handed to the configuration and logon dialogs and their runners, the merge
// of given values, the service's display name, the configuration UI's mutex, the service's
// message boxes, the wrapped store entry ID.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

// What the configuration and logon dialogs work on.
struct ServiceUIContext {
    ProfileContext* context = nullptr;
    ULONG_PTR parentWindow = 0;
    // The holder of the nineteen values: a runner takes the array out and puts the edited one
    // back (MAPI memory).
    LPSPropValue* values = nullptr;
    LPMAPISUP support = nullptr;
    bool readOnly = false;  // shown as such; it changes nothing the dialogs allow
    ULONG mapiContext = 0;
    std::string profileName;
    // Set by a runner: an existing file the user chose as the offline store, to be replaced only
    // once the values naming it are saved (never the store the profile used before).
    std::u16string replacedPstFile;
};

// The runners of the configuration and logon dialogs. Each answers S_OK with the edited values
// in place, MAPI_E_USER_CANCEL when the user gave up, or another failure.
class ServiceDialogs {
public:
    virtual ~ServiceDialogs() = default;
    virtual HRESULT ShowServiceConfigDialog(ServiceUIContext& ui) = 0;
    virtual HRESULT ShowServiceLogonDialog(ServiceUIContext& ui) = 0;
};

// Installs the process's runners (null: every dialog answers MAPI_E_USER_CANCEL).
void SetServiceDialogs(std::shared_ptr<ServiceDialogs> dialogs);
std::shared_ptr<ServiceDialogs> GetServiceDialogs();

// The service-entry texts, from the language library.
inline constexpr std::uint32_t kTextServiceBusy = 30021;
inline constexpr std::uint32_t kTextCannotReachServer = 30017;
inline constexpr std::uint32_t kTextLogonRefused = 30022;
const char* ServiceText(std::uint32_t id);
// A message box of the service entry (captioned with the company name); the button pressed.
int ShowServiceMessage(ULONG_PTR parentWindow, std::uint32_t textId, UINT type);

// The nineteen tags as a tag array, for GetProps.
struct ServicePropTagArray {
    ULONG cValues = kServicePropCount;
    ULONG aulPropTag[kServicePropCount];
    ServicePropTagArray();
    LPSPropTagArray Get() { return reinterpret_cast<LPSPropTagArray>(this); }
};

// Reads the nineteen values of a service's section (MAPI memory, the caller's); the read's result
// (MAPI_W_ERRORS_RETURNED when some are missing).
HRESULT ReadServiceValues(LPPROFSECT section, LPSPropValue* values);
// Sets the nineteen values on a section, less the missing ones (a PT_ERROR entry is not stored).
HRESULT SetServiceValues(LPPROFSECT section, const SPropValue* values);

// Copies each given value whose property is one of the nineteen (PR_AUTO_CONFIG_OPTION excepted)
// over the entry at that property's place, tag and value; the others are passed over. The
// array keeps pointing into `given`, which must outlive it.
void CopyGivenServiceProps(ULONG count, const SPropValue* given, LPSPropValue values);

// "<user> - <brand>": the user part is the display name, else the account name (Unicode, or
// narrow in the ANSI code page); empty when neither is there. At most 1023 characters.
std::u16string ComposeServiceDisplayName(const SPropValue* values, std::u16string_view brand);

// Waits at most 250 ms for the configuration UI's mutex: S_OK with the mutex held (release it
// with ReleaseMutex), or MAPI_E_BUSY after box 30021 when another configuration holds it.
HRESULT AcquireServiceConfigUi(ULONG_PTR parentWindow);

// The store entry ID of the provider wrapped by MAPI for "TARNID.DLL" (MAPI memory, the caller's).
HRESULT BuildWrappedStoreEntryId(LPMAPISUP support, ULONG* size, LPENTRYID* wrapped);

// The message service's configuration entry point (MAPI's service entry): creation defaults,
// given values, the store provider's identity, the configuration dialog with a logon test until
// it works or the user gives up, the nineteen values saved and the provider's display name set.
extern "C" HRESULT ServiceEntry(HINSTANCE instance, LPMALLOC malloc, LPMAPISUP support, ULONG_PTR uiParam,
                                ULONG flags, ULONG context, ULONG count, LPSPropValue values,
                                LPPROVIDERADMIN admin, LPMAPIERROR* error);

}  // namespace sorvan
