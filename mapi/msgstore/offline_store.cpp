#include "mapi/msgstore/offline_store.h"

#include <cstring>
#include <memory>
#include <string>

#include "lib/base/core/log_hook.h"
#include "mapi/runtime/error_names.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/session_interfaces.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

namespace {

// MAPI_NEW_SESSION | MAPI_EXPLICIT_PROFILE | MAPI_EXTENDED | MAPI_NO_MAIL.
constexpr ULONG kLogonFlags = 0x8032;
// MAPI_BEST_ACCESS | MDB_NO_DIALOG.
constexpr ULONG kOpenStoreFlags = 0x11;
constexpr std::size_t kNameLimit = 256;

struct RowsFree {
    void operator()(LPSRowSet rows) const { FreeProws(rows); }
};
using RowsHolder = std::unique_ptr<SRowSet, RowsFree>;

LPTSTR Text(const std::string& text) {
    return const_cast<LPTSTR>(text.c_str());
}

// The store the session's default store row names, or null (logged).
IMsgStore* OpenDefaultStore(IMAPISession* session, const char* prefix) {
    LPMAPITABLE opened = nullptr;
    HRESULT hr = session->GetMsgStoresTable(0, &opened);
    if (FAILED(hr) || opened == nullptr) {
        LogError("%s: failed - unable to get message stores table: %s", prefix, FormatResult(hr).Text());
        return nullptr;
    }
    const Holder<IMAPITable> table(opened);
    SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
    SPropValue isDefault{};
    isDefault.ulPropTag = PR_DEFAULT_STORE;
    isDefault.Value.b = TRUE;
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_EQ, PR_DEFAULT_STORE, &isDefault};
    LPSRowSet read = nullptr;
    hr = HrQueryAllRows(table.get(), columns.AsTagArray(), &restriction, nullptr, 0, &read);
    const RowsHolder rows(read);
    if (FAILED(hr) || read == nullptr || read->cRows == 0 || read->aRow[0].cValues < 1 ||
        read->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID) {
        LogError("%s: failed - unable to find row in message stores: %s", prefix,
                 FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return nullptr;
    }
    const SBinary& id = read->aRow[0].lpProps[0].Value.bin;
    LPMDB store = nullptr;
    hr = session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, kOpenStoreFlags,
                               &store);
    if (FAILED(hr) || store == nullptr) {
        LogError("%s: failed - unable to open message store: %s", prefix, FormatResult(hr).Text());
        return nullptr;
    }
    LogInfo("%s: success", prefix);
    return store;
}

// The temporary profile made and pointed at the file; false (the profile deleted again) when a
// step fails.
bool MakeTemporaryProfile(const std::string& temporary, const std::string& displayName,
                          const std::string& pstPath, const char* prefix) {
    LPPROFADMIN opened = nullptr;
    HRESULT hr = MAPIAdminProfiles(0, &opened);
    if (FAILED(hr) || opened == nullptr) {
        LogError("%s: failed - unable to open admin profile: %s", prefix, FormatResult(hr).Text());
        return false;
    }
    const Holder<IProfAdmin> admin(opened);
    hr = admin->CreateProfile(Text(temporary), nullptr, 0, 0);
    if (FAILED(hr)) {
        LogError("%s: failed - unable to create temporary profile: %s", prefix, FormatResult(hr).Text());
        return false;
    }
    // A process that ends here leaves the profile without its service: the next run's logon of it
    // fails, and it is made again.
    win32::CrashPoint("offline.profile.created");
    const auto fail = [&](const char* what, HRESULT result) {
        LogError("%s: failed - %s: %s", prefix, what, FormatResult(result).Text());
        (void)admin->DeleteProfile(Text(temporary), 0);
        return false;
    };
    LPSERVICEADMIN services = nullptr;
    hr = admin->AdminServices(Text(temporary), nullptr, 0, 0, &services);
    if (FAILED(hr) || services == nullptr) {
        return fail("unable to configure temporary profile", hr);
    }
    const Holder<IMsgServiceAdmin> serviceAdmin(services);
    hr = serviceAdmin->CreateMsgService(const_cast<LPTSTR>(kOfflineStoreService), nullptr, 0, 0);
    if (FAILED(hr)) {
        return fail("unable to create message store service", hr);
    }
    LPMAPITABLE serviceTable = nullptr;
    hr = serviceAdmin->GetMsgServiceTable(0, &serviceTable);
    if (FAILED(hr) || serviceTable == nullptr) {
        return fail("unable to get message service table", hr);
    }
    const Holder<IMAPITable> table(serviceTable);
    SizedSPropTagArray<1> columns{1, {PR_SERVICE_UID}};
    std::u16string wanted(kOfflineStoreService, kOfflineStoreService + sizeof kOfflineStoreService - 1);
    SPropValue name{};
    name.ulPropTag = PR_SERVICE_NAME_W;
    name.Value.lpszW = reinterpret_cast<LPWSTR>(wanted.data());
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_EQ, PR_SERVICE_NAME_W, &name};
    LPSRowSet read = nullptr;
    hr = table->SetColumns(columns.AsTagArray(), 0);
    if (SUCCEEDED(hr)) {
        hr = table->FindRow(&restriction, BOOKMARK_BEGINNING, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = table->QueryRows(1, 0, &read);
    }
    const RowsHolder rows(read);
    if (FAILED(hr) || read == nullptr || read->cRows == 0 || read->aRow[0].cValues < 1 ||
        read->aRow[0].lpProps[0].ulPropTag != PR_SERVICE_UID ||
        read->aRow[0].lpProps[0].Value.bin.cb != sizeof(MAPIUID)) {
        return fail("unable to find row in message service", FAILED(hr) ? hr : MAPI_E_NOT_FOUND);
    }
    MAPIUID uid{};
    std::memcpy(&uid, read->aRow[0].lpProps[0].Value.bin.lpb, sizeof uid);
    SPropValue values[2]{};
    values[0].ulPropTag = kOfflineStorePathTag;
    values[0].Value.lpszA = Text(pstPath);
    values[1].ulPropTag = PR_DISPLAY_NAME_A;
    values[1].Value.lpszA = Text(displayName);
    hr = serviceAdmin->ConfigureMsgService(&uid, 0, 0, 2, values);
    if (FAILED(hr)) {
        return fail("unable to configure row in message service", hr);
    }
    return true;
}

}  // namespace

IMsgStore* OpenOfflineStore(const std::string& profileName, const std::string& displayName,
                            const std::string& pstPath) {
    const std::string prefix = "OpenOfflineStore(profile=" + profileName + ", displayName=" + displayName +
                               ", pstPath=" + pstPath + ")";
    const std::string temporary = profileName + "-offline";
    if (temporary.size() >= kNameLimit) {
        LogError("%s: failed - profile name too long", prefix.c_str());
        return nullptr;
    }
    for (int pass = 1; pass <= 2; ++pass) {
        LPPROFADMIN opened = nullptr;
        HRESULT hr = MAPIAdminProfiles(0, &opened);
        if (FAILED(hr) || opened == nullptr) {
            LogError("%s: failed - unable to open admin profile: %s", prefix.c_str(),
                     FormatResult(hr).Text());
            return nullptr;
        }
        Holder<IProfAdmin> admin(opened);
        LPMAPISESSION session = nullptr;
        hr = MAPILogonEx(0, Text(temporary), nullptr, kLogonFlags, &session);
        if (SUCCEEDED(hr) && session != nullptr) {
            const Holder<IMAPISession> held(session);
            // MAPI removes the profile when this logon ends.
            hr = admin->DeleteProfile(Text(temporary), 0);
            if (FAILED(hr)) {
                LogWarning("%s: unable to delete temporary profile: %s", prefix.c_str(),
                           FormatResult(hr).Text());
            } else {
                LogInfo("%s: temporary profile deleted", prefix.c_str());
            }
            admin.reset();
            return OpenDefaultStore(session, prefix.c_str());
        }
        // A profile left behind that does not log on is removed.
        hr = admin->DeleteProfile(Text(temporary), 0);
        if (FAILED(hr)) {
            LogInfo("%s: unable to delete old profile: %s", prefix.c_str(), FormatResult(hr).Text());
        } else {
            LogInfo("%s: old profile deleted", prefix.c_str());
        }
        if (pass == 2) {
            LogError("%s: failed - unable to open temporary profile", prefix.c_str());
            return nullptr;
        }
        admin.reset();
        if (!MakeTemporaryProfile(temporary, displayName, pstPath, prefix.c_str())) {
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace sorvan
