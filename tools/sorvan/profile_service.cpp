#include "tools/sorvan/profile_service.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "mapi/common/profile/profile_refresh.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/logon_prompt.h"

namespace sorvan::cli {

namespace {

constexpr char kServiceDescription[] =
    "[Services]\nSORVAN=Sorvan Raruderiz\n\n[SORVAN]\nPR_SERVICE_DLL_NAME=libtarnid.so\n"
    "Providers=SORVAN_MS,SORVAN_XP\n\n"
    "[SORVAN_MS]\nPR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\nPR_DISPLAY_NAME=Sorvan Raruderiz\n\n"
    "[SORVAN_XP]\nPR_RESOURCE_TYPE=MAPI_TRANSPORT_PROVIDER\nPR_DISPLAY_NAME=Sorvan Raruderiz\n";

bool FindService(const std::string& profile, mapi::host::ServiceInfo* found) {
    std::vector<mapi::host::ServiceInfo> services;
    if (FAILED(mapi::host::ListServices(profile, services))) {
        return false;
    }
    for (const mapi::host::ServiceInfo& service : services) {
        if (service.name == "SORVAN") {
            *found = service;
            return true;
        }
    }
    return false;
}

const MAPIUID* StoreProvider(const mapi::host::ServiceInfo& service) {
    for (const mapi::host::ProviderInfo& provider : service.providers) {
        if (provider.resourceType == MAPI_STORE_PROVIDER) {
            return &provider.uid;
        }
    }
    return nullptr;
}

// The message service's own section of the profile (the caller releases it); null when the
// profile has no service or the section cannot be opened.
LPPROFSECT OpenServiceSection(const std::string& profile, mapi::host::ServiceInfo* service) {
    LPPROFSECT section = nullptr;
    if (!FindService(profile, service) ||
        FAILED(mapi::host::OpenProfileSectionObject(profile, service->uid, 0, &section))) {
        return nullptr;
    }
    return section;
}

// The value points at `text`, which must outlive it.
SPropValue Text(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<LPWSTR>(text);
    return value;
}

SPropValue Number(ULONG tag, ULONG number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.ul = number;
    return value;
}

HRESULT RunServiceEntry(const std::string& profile, const mapi::host::ServiceInfo& service, ULONG context,
                        ULONG flags, std::vector<SPropValue>& given, std::string* error) {
    mapi::host::MapiHost host;
    mapi::host::CSupport* support = host.NewSupport(mapi::host::SupportKind::kServiceConfig, profile, service.uid, 0);
    LPPROVIDERADMIN admin = nullptr;
    HRESULT hr = mapi::host::OpenProviderAdmin(profile, service.uid, &admin);
    if (SUCCEEDED(hr)) {
        LPMAPIERROR failure = nullptr;
        hr = ServiceEntry(nullptr, nullptr, support, 0, flags, context, static_cast<ULONG>(given.size()),
                          given.data(), admin, &failure);
        if (failure != nullptr && failure->lpszError != nullptr) {
            *error = failure->lpszError;
        }
        MAPIFreeBuffer(failure);
        admin->Release();
    }
    support->Release();
    return hr;
}

std::string ReadText(LPPROFSECT section, ULONG tag) {
    LPSPropValue value = nullptr;
    std::string text;
    if (SUCCEEDED(HrGetOneProp(section, tag, &value)) && value->Value.lpszW != nullptr) {
        text = win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
    }
    MAPIFreeBuffer(value);
    return text;
}

}  // namespace

bool AddMessageService(const std::string& profile, const ProfileSettings& settings, std::string* error) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceDescription description;
    std::string parseError;
    if (!mapi::host::ParseServiceDescription(kServiceDescription, "SORVAN", description, parseError)) {
        *error = "the service description does not parse: " + parseError;
        return false;
    }
    mapi::host::MapiHost host;
    mapi::host::ProfileAdmin admin(host);
    MAPIUID uid{};
    if (FAILED(admin.CreateService(profile, description, 0, nullptr, 0, &uid, error))) {
        return false;
    }
    mapi::host::ServiceInfo service;
    if (!FindService(profile, &service)) {
        *error = "the message service was not added";
        return false;
    }
    std::string host_name = "127.0.0.1";
    unsigned port = 0;
    if (!settings.Embedded()) {
        (void)SplitServer(settings.server, &host_name, &port);
    }
    const std::u16string server = win32::Utf8ToUtf16(host_name);
    const std::u16string user = win32::Utf8ToUtf16(settings.user);
    const std::u16string password = win32::Utf8ToUtf16(settings.password);
    // The values the configuration dialog gives a new service.
    std::vector<SPropValue> given = {
        Text(PR_SERVER_NAME, server.c_str()),
        Number(PR_SERVER_PORTS, port),
        Number(PR_SERVER_SSL_CONNECTION, settings.Tls() ? 1 : 0),
        Text(PR_USER_ACCOUNT_NAME, user.c_str()),
        Text(PR_USER_PASSWORD, password.c_str()),
        Text(PR_USER_DISPLAY_NAME, u""),
        Text(PR_USER_EMAIL_ADDRESS, u""),
        Number(PR_EMPTY_SENDER_ENTRYID, 0),
        Number(PR_EMPTY_SENDER_SEARCH_KEY, 0),
        Text(PR_ALIAS_EMAILS, u"   "),
        Number(PR_SYSTRAY_MESSAGE_FILTER, 15),
    };
    std::string failure;
    const HRESULT hr = RunServiceEntry(profile, service, MSG_SERVICE_CREATE, 0, given, &failure);
    if (FAILED(hr)) {
        *error = "the service entry failed: " + failure;
        return false;
    }
    return true;
}

HRESULT TestMessageService(const std::string& profile, const TestTarget& target, bool yes, std::string* error) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceInfo service;
    if (!FindService(profile, &service)) {
        *error = "the profile has no message service";
        return MAPI_E_NOT_FOUND;
    }
    ProfileContext::CreateProfileRegistry();
    SetServiceDialogs(std::make_shared<CommandLineDialogs>());
    ProfileServices services = GetProfileServices();
    const TeskelSSL::TrustSettings trust = target.trust;
    services.profileTrust = [trust](std::string_view) { return trust; };
    SetProfileServices(services);
    const ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([yes](const ui::MessageBoxRequest& box) {
        std::fprintf(stderr, "[%s] %s\n", win32::Utf16ToUtf8(box.caption).c_str(),
                     win32::Utf16ToUtf8(box.text).c_str());
        if ((box.type & MB_TYPEMASK) == MB_YESNO) {
            return yes ? IDYES : IDNO;
        }
        return ui::DefaultButton(box.type);
    });
    const std::u16string server = win32::Utf8ToUtf16(target.host);
    std::vector<SPropValue> given = {
        Text(PR_SERVER_NAME, server.c_str()),
        Number(PR_SERVER_PORTS, target.port),
        Number(PR_SERVER_SSL_CONNECTION, target.tls ? 1 : 0),
    };
    const HRESULT hr = RunServiceEntry(profile, service, MSG_SERVICE_CONFIGURE, SERVICE_UI_ALLOWED, given, error);
    ui::SetMessageBoxPolicy(previous);
    SetServiceDialogs(nullptr);
    SetProfileServices({});
    ProfileContext::DestroyProfileRegistry();
    return hr;
}

bool ReadServiceIdentity(const std::string& profile, ServiceIdentity* identity) {
    mapi::host::ServiceInfo service;
    LPPROFSECT section = OpenServiceSection(profile, &service);
    if (section == nullptr) {
        return false;
    }
    identity->displayName = ReadText(section, PR_USER_DISPLAY_NAME);
    identity->address = ReadText(section, PR_USER_EMAIL_ADDRESS);
    identity->aliases = ReadText(section, PR_ALIAS_EMAILS);
    section->Release();
    if (const MAPIUID* store = StoreProvider(service);
        store != nullptr && SUCCEEDED(mapi::host::OpenProfileSectionObject(profile, *store, 0, &section))) {
        identity->serviceName = ReadText(section, PR_DISPLAY_NAME_W);
        section->Release();
    }
    return true;
}

bool ReadStoredServiceSettings(const std::string& profile, ServiceSettings* values, std::string* error) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceInfo service;
    LPPROFSECT section = OpenServiceSection(profile, &service);
    if (section == nullptr) {
        *error = "the profile has no message service whose settings can be read";
        return false;
    }
    LPSPropValue stored = nullptr;
    const HRESULT hr = ReadServiceValues(section, &stored);
    section->Release();
    if (FAILED(hr) || stored == nullptr) {
        MAPIFreeBuffer(stored);
        *error = "the service's settings cannot be read";
        return false;
    }
    *values = ReadServiceSettings(stored);
    MAPIFreeBuffer(stored);
    return true;
}

HRESULT ConfigureMessageService(const std::string& profile, const ServiceSettings& values, std::string* error) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceInfo service;
    if (!FindService(profile, &service)) {
        *error = "the profile has no message service";
        return MAPI_E_NOT_FOUND;
    }
    std::vector<SPropValue> given(kServicePropCount);
    WriteServiceSettings(values, given.data());
    return RunServiceEntry(profile, service, MSG_SERVICE_CONFIGURE, 0, given, error);
}

}  // namespace sorvan::cli
