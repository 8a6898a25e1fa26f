#include "mapi/common/profile/profile_refresh.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "mapi/common/log/log_service.h"
#include "mapi/common/profile/change_password_dialog.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/runtime/connection_registry_values.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/prop_copy.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

HRESULT ReadValues(LPPROFSECT section, LPSPropValue* values) {
    return ReadServiceValues(section, values);
}

HRESULT WriteValues(LPPROFSECT section, const SPropValue* values, ULONG saveFlags) {
    if (HRESULT hr = SetServiceValues(section, values); FAILED(hr)) {
        return hr;
    }
    return section->SaveChanges(saveFlags);
}

bool AllTagsExpected(const SPropValue* values) {
    for (int i = 0; i < kServicePropCount; ++i) {
        if (values[i].ulPropTag != kServicePropTags[i]) {
            return false;
        }
    }
    return true;
}

bool Flag(const SPropValue* values, int index) {
    return values[index].ulPropTag == kServicePropTags[index] && values[index].Value.b != 0;
}

std::u16string Text(const SPropValue* values, int index) {
    if (values[index].ulPropTag != kServicePropTags[index] || values[index].Value.lpszW == nullptr) {
        return {};
    }
    return std::u16string(win32::WideView(values[index].Value.lpszW));
}

HRESULT RunLogonDialog(ProfileContext& context, LPMAPISUP support, LPSPropValue* values, ULONG_PTR uiParam) {
    const std::shared_ptr<ServiceDialogs> dialogs = GetServiceDialogs();
    if (dialogs == nullptr) {
        return MAPI_E_USER_CANCEL;
    }
    ServiceUIContext ui;
    ui.context = &context;
    ui.parentWindow = uiParam;
    ui.values = values;
    ui.support = support;
    ui.profileName = context.ProfileName();
    return dialogs->ShowServiceLogonDialog(ui);
}

bool SaveTested(ProfileContext& context, LPPROFSECT section, const SPropValue* values) {
    const bool saved = SUCCEEDED(WriteValues(section, values, KEEP_OPEN_READWRITE));
    if (saved) {
        context.SetFlag(ProfileContext::kProfileNotChanged, false);
    }
    return saved;
}

// The display name rule: set on the provider's own section and the service's section when it
// differs from the one the service's section holds.
void RefreshDisplayName(LPMAPISUP support, LPPROFSECT service, const SPropValue* values) {
    const std::u16string name = ComposeServiceDisplayName(values, ServiceBrandName());
    if (name.empty()) {
        return;
    }
    LPSPropValue current = nullptr;
    const bool same = SUCCEEDED(HrGetOneProp(service, PR_DISPLAY_NAME_W, &current)) &&
                      current->Value.lpszW != nullptr && name == win32::WideView(current->Value.lpszW);
    MAPIFreeBuffer(current);
    if (same) {
        return;
    }
    SPropValue value{};
    value.ulPropTag = PR_DISPLAY_NAME_W;
    value.Value.lpszW = const_cast<LPWSTR>(name.c_str());
    LPPROFSECT own = nullptr;
    if (SUCCEEDED(support->OpenProfileSection(nullptr, MAPI_MODIFY, &own))) {
        if (SUCCEEDED(HrSetOneProp(own, &value))) {
            (void)own->SaveChanges(0);
        }
        own->Release();
    }
    if (SUCCEEDED(HrSetOneProp(service, &value))) {
        (void)service->SaveChanges(KEEP_OPEN_READWRITE);
    }
}

}  // namespace

void RegisterProfileServices() {
    ProfileServices services = GetProfileServices();
    services.openServiceAndLogon = [](ProfileContext& context, LPMAPISUP support, ULONG_PTR uiParam,
                                      bool noUi, bool noRetest, LPSPropValue* values) {
        return OpenServiceAndLogon(context, support, values, uiParam, noUi, noRetest);
    };
    services.setIdentityProps = [](LPSPropValue values, LPMAPISUP support) {
        return SetIdentityProps(values, support);
    };
    services.openSyncLogs = [](const std::string& base) { return MAPILogService::OpenSyncLogs(base, 0, 0); };
    // The version the log's opening line names: the product's own.
    const ClientVersion& version = GetClientVersion();
    std::copy(version.begin(), version.end(), services.version.begin());
    SetProfileServices(std::move(services));
    SetChangePasswordDialog(RunChangePasswordDialog);
}

std::u16string ServiceBrandName() {
    std::u16string brand = BrandingTextWide(BrandingText::kBrandName);
    // Without the branding library (a host that runs the service entry itself): the title.
    return brand.empty() ? win32::Utf8ToUtf16(ProductTitle()) : brand;
}

bool TestServiceValues(ULONG_PTR uiParam, ProfileContext& context, LPSPropValue values, bool showErrors,
                       HRESULT* result) {
    CImapStub stub(&context, LogonTestSettings(context, values));
    return LogonWithPasswordPrompt(uiParam, context, values, stub, showErrors, result);
}

HRESULT OpenServiceProfileSection(LPMAPISUP support, LPPROFSECT* section) {
    *section = nullptr;
    if (support == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPPROFSECT own = nullptr;
    HRESULT hr = support->OpenProfileSection(nullptr, MAPI_MODIFY, &own);
    if (FAILED(hr)) {
        return hr;
    }
    LPSPropValue uid = nullptr;
    hr = HrGetOneProp(own, PR_SERVICE_UID, &uid);
    own->Release();
    if (hr != S_OK) {
        MAPIFreeBuffer(uid);
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (uid->Value.bin.cb != sizeof(MAPIUID)) {
        MAPIFreeBuffer(uid);
        return MAPI_E_CORRUPT_DATA;
    }
    hr = support->OpenProfileSection(reinterpret_cast<LPMAPIUID>(uid->Value.bin.lpb), MAPI_MODIFY, section);
    MAPIFreeBuffer(uid);
    return hr;
}

HRESULT OpenServiceAndLogon(ProfileContext& context, LPMAPISUP support, LPSPropValue* out, ULONG_PTR uiParam,
                            bool noUi, bool noRetest) {
    *out = nullptr;
    LPPROFSECT section = nullptr;
    HRESULT hr = OpenServiceProfileSection(support, &section);
    if (FAILED(hr)) {
        return hr;
    }
    LPSPropValue values = nullptr;
    const HRESULT read = ReadValues(section, &values);
    HRESULT result = read;
    const auto fail = [&](HRESULT failure) {
        MAPIFreeBuffer(values);
        section->Release();
        return failure;
    };
    if (FAILED(read)) {
        return fail(read);
    }

    // Working offline, the tests that reach the server wait for the next logon online.
    const bool workOffline = ReadWorkOfflineSwitch(context.ProfileName(), GetOutlookVersionLevel());

    // The password prompt: once per context, for a profile that keeps no password.
    for (int retries = 0;; ++retries) {
        if ((read == MAPI_W_ERRORS_RETURNED || !Flag(values, kRememberPassword)) &&
            !context.Flag(ProfileContext::kPasswordRequested)) {
            if (!AllTagsExpected(values) || noUi) {
                return fail(MAPI_E_UNCONFIGURED);
            }
            if (Flag(values, kRememberPassword) || Flag(values, kUseGssapi)) {
                break;
            }
            if (retries > 0) {
                MAPIFreeBuffer(values);
                if (HRESULT again = ReadValues(section, &values); FAILED(again)) {
                    values = nullptr;
                    return fail(again);
                }
            }
            if (HRESULT dialog = RunLogonDialog(context, support, &values, uiParam); FAILED(dialog)) {
                if (dialog == MAPI_E_USER_CANCEL) {
                    context.SetConnectCancelled(true);
                    dialog = MAPI_E_LOGON_FAILED;
                }
                return fail(dialog);
            }
            if (TestServiceValues(uiParam, context, values, false, nullptr)) {
                context.SetFlag(ProfileContext::kPasswordRequested, true);
                (void)SaveTested(context, section, values);
                break;
            }
            continue;
        }
        if (context.Flag(ProfileContext::kProfileNotChanged) && !noRetest && !workOffline) {
            HRESULT tested = S_OK;
            if (TestServiceValues(uiParam, context, values, false, &tested)) {
                (void)SaveTested(context, section, values);
            } else if (tested == MAPI_E_LOGON_FAILED || context.Flag(ProfileContext::kPasswordWarning)) {
                // A refused remembered password: asked for once when UI is allowed, then the end.
                if (noUi || FAILED(RunLogonDialog(context, support, &values, uiParam)) ||
                    !TestServiceValues(uiParam, context, values, false, nullptr)) {
                    return fail(MAPI_E_LOGON_FAILED);
                }
                (void)SaveTested(context, section, values);
            }
            // Any other failure keeps the stored values: the store's own connection tells why.
        }
        break;
    }

    // The hourly re-test picks up a changed name, address or aliases.
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    const std::int64_t last = context.LastLogonTestTime();
    if (!workOffline && (last > now || now - last > 3600)) {
        LPSPropValue copy = nullptr;
        if (SUCCEEDED(CopyPropArray(values, kServicePropCount, &copy, nullptr))) {
            const std::uint32_t allow = context.Password().allowChangePasswd;
            context.SetAllowChangePasswd(0);
            if (TestServiceValues(uiParam, context, values, false, nullptr) &&
                (Text(values, kUserDisplayName) != Text(copy, kUserDisplayName) ||
                 Text(values, kUserEmailAddress) != Text(copy, kUserEmailAddress) ||
                 Text(values, kAliasEmails) != Text(copy, kAliasEmails))) {
                (void)SaveTested(context, section, values);
            }
            context.SetAllowChangePasswd(allow);
            MAPIFreeBuffer(copy);
        }
    }

    RefreshDisplayName(support, section, values);
    section->Release();
    *out = values;
    return result;
}

}  // namespace sorvan
