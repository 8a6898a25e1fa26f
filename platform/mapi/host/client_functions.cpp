// MAPI's client functions over the host (mapi_functions.h): MAPIAdminProfiles and MAPILogonEx,
// which a provider calls to open a store of its own through a profile it makes (the local store of
// cached mode). They work on the host the process made last (MapiHost::Current).
//
// - IProfAdmin: CreateProfile, DeleteProfile and AdminServices; the rest MAPI_E_NO_SUPPORT.
//   DeleteProfile of a profile that a session of MAPILogonEx still uses hides it at once (a logon
//   to it fails, CreateProfile of its name collides) and removes it when its last session and its
//   last store go.
// - IMsgServiceAdmin of a profile: CreateMsgService of a service the host's service file
//   describes, GetMsgServiceTable (PR_SERVICE_UID, PR_SERVICE_NAME, PR_DISPLAY_NAME of each
//   service), ConfigureMsgService; the rest MAPI_E_NO_SUPPORT.
// - MAPILogonEx logs on to the store side of the profile (MapiSession::Logon); the IMAPISession
//   answers GetMsgStoresTable (one row per store: PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE,
//   the profile's one store being its default) and OpenMsgStore of that entry identifier. A store
//   handed out keeps the session alive: the session logs off when the IMAPISession and every store
//   it handed out are released.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/service_description.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/host/snapshot_table.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/session_interfaces.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

// The profiles that sessions of MAPILogonEx use, and those deleted meanwhile.
struct ProfileUse {
    int sessions = 0;
    bool deleted = false;
};
std::mutex g_useMutex;
std::map<std::string, ProfileUse> g_uses;

bool IsHidden(const std::string& profile) {
    std::lock_guard lock(g_useMutex);
    const auto found = g_uses.find(profile);
    return found != g_uses.end() && found->second.deleted;
}

std::string NameOf(LPTSTR name) {
    return name != nullptr ? std::string(name) : std::string();
}

// One session of MAPILogonEx, kept while its IMAPISession or a store it handed out lives; logs
// off and, for a profile deleted meanwhile, removes the profile when it goes.
class SessionHold {
public:
    SessionHold(std::unique_ptr<MapiSession> session, std::string profile)
        : session_(std::move(session)), profile_(std::move(profile)) {}
    SessionHold(const SessionHold&) = delete;
    SessionHold& operator=(const SessionHold&) = delete;
    ~SessionHold() {
        (void)session_->Logoff();
        session_.reset();
        bool remove = false;
        {
            std::lock_guard lock(g_useMutex);
            ProfileUse& use = g_uses[profile_];
            remove = --use.sessions <= 0 && use.deleted;
            if (use.sessions <= 0) {
                g_uses.erase(profile_);
            }
        }
        if (remove) {
            (void)DeleteProfile(profile_);
        }
    }
    MapiSession& Session() { return *session_; }

private:
    std::unique_ptr<MapiSession> session_;
    std::string profile_;
};

// A store of a MAPILogonEx session as the caller holds it: every call goes to the provider's
// store; the session stays alive while this lives. Another interface asked of it is the
// provider's object itself (that reference does not hold the session).
class ClientStore final : public ComObject<IMsgStore, IID_IMsgStore> {
public:
    ClientStore(std::shared_ptr<SessionHold> hold, LPMDB store) : hold_(std::move(hold)), store_(store) {
        store_->AddRef();
    }

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && riid == IID_IMAPIProp) {
            AddRef();
            *object = static_cast<IMsgStore*>(this);
            return S_OK;
        }
        const HRESULT own = ComObject::QueryInterface(riid, object);
        return own != E_NOINTERFACE ? own : store_->QueryInterface(riid, object);
    }
    HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return store_->GetLastError(h, f, e);
    }
    HRESULT SaveChanges(ULONG f) override { return store_->SaveChanges(f); }
    HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        return store_->GetProps(t, f, c, v);
    }
    HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return store_->GetPropList(f, t); }
    HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
        return store_->OpenProperty(t, i, o, f, u);
    }
    HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        return store_->SetProps(c, v, p);
    }
    HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        return store_->DeleteProps(t, p);
    }
    HRESULT CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g,
                   ULONG h, LPSPropProblemArray* i) override {
        return store_->CopyTo(a, b, c, d, e, f, g, h, i);
    }
    HRESULT CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e, ULONG f,
                      LPSPropProblemArray* g) override {
        return store_->CopyProps(a, b, c, d, e, f, g);
    }
    HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {
        return store_->GetNamesFromIDs(a, b, c, d, e);
    }
    HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
        return store_->GetIDsFromNames(a, b, c, d);
    }
    HRESULT Advise(ULONG a, LPENTRYID b, ULONG c, LPMAPIADVISESINK d, ULONG_PTR* e) override {
        return store_->Advise(a, b, c, d, e);
    }
    HRESULT Unadvise(ULONG_PTR c) override { return store_->Unadvise(c); }
    HRESULT CompareEntryIDs(ULONG a, LPENTRYID b, ULONG c, LPENTRYID d, ULONG e, ULONG* f) override {
        return store_->CompareEntryIDs(a, b, c, d, e, f);
    }
    HRESULT OpenEntry(ULONG a, LPENTRYID b, LPCIID c, ULONG d, ULONG* e, LPUNKNOWN* f) override {
        return store_->OpenEntry(a, b, c, d, e, f);
    }
    HRESULT SetReceiveFolder(LPTSTR a, ULONG b, ULONG c, LPENTRYID d) override {
        return store_->SetReceiveFolder(a, b, c, d);
    }
    HRESULT GetReceiveFolder(LPTSTR a, ULONG b, ULONG* c, LPENTRYID* d, LPTSTR* e) override {
        return store_->GetReceiveFolder(a, b, c, d, e);
    }
    HRESULT GetReceiveFolderTable(ULONG f, LPMAPITABLE* t) override {
        return store_->GetReceiveFolderTable(f, t);
    }
    HRESULT StoreLogoff(ULONG* f) override { return store_->StoreLogoff(f); }
    HRESULT AbortSubmit(ULONG a, LPENTRYID b, ULONG c) override { return store_->AbortSubmit(a, b, c); }
    HRESULT GetOutgoingQueue(ULONG f, LPMAPITABLE* t) override { return store_->GetOutgoingQueue(f, t); }
    HRESULT SetLockState(LPMESSAGE m, ULONG s) override { return store_->SetLockState(m, s); }
    HRESULT FinishedMsg(ULONG a, ULONG b, LPENTRYID c) override { return store_->FinishedMsg(a, b, c); }
    HRESULT NotifyNewMail(LPNOTIFICATION n) override { return store_->NotifyNewMail(n); }

private:
    ~ClientStore() override {
        store_->Release();
        hold_.reset();  // the provider's store goes before the session logs off
    }

    std::shared_ptr<SessionHold> hold_;
    LPMDB store_;
};

// The entry identifier of the session's store: its PR_ENTRYID, else MAPI_E_NOT_FOUND.
HRESULT StoreEntryId(LPMDB store, std::vector<BYTE>* id) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(store, PR_ENTRYID, &value);
    if (SUCCEEDED(hr)) {
        id->assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return hr;
}

class ClientSession final : public ComObject<IMAPISession, IID_IMAPISession> {
public:
    explicit ClientSession(std::shared_ptr<SessionHold> hold) : hold_(std::move(hold)) {}

    HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error != nullptr) {
            *error = nullptr;
        }
        return S_OK;
    }
    HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* table) override {
        if (table == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *table = nullptr;
        std::vector<BYTE> id;
        LPMDB store = hold_->Session().Store();
        std::vector<std::vector<SPropValue>> rows;
        if (store != nullptr) {
            const HRESULT hr = StoreEntryId(store, &id);
            if (FAILED(hr)) {
                return hr;
            }
            std::vector<SPropValue> row(3);
            row[0].ulPropTag = PR_ENTRYID;
            row[0].Value.bin.cb = static_cast<ULONG>(id.size());
            row[0].Value.bin.lpb = id.data();
            row[1].ulPropTag = PR_DEFAULT_STORE;
            row[1].Value.b = TRUE;
            row[2].ulPropTag = PR_RESOURCE_FLAGS;
            row[2].Value.l = static_cast<LONG>(STATUS_DEFAULT_STORE);
            rows.push_back(std::move(row));
        }
        SizedSPropTagArray<3> columns{3, {PR_ENTRYID, PR_DEFAULT_STORE, PR_RESOURCE_FLAGS}};
        return MakeSnapshotTable(columns.AsTagArray(), PR_ENTRYID, rows, table);
    }
    HRESULT OpenMsgStore(ULONG_PTR, ULONG size, LPENTRYID entryId, LPCIID, ULONG, LPMDB* out) override {
        if (out == nullptr || (size > 0 && entryId == nullptr)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *out = nullptr;
        LPMDB store = hold_->Session().Store();
        std::vector<BYTE> id;
        if (store == nullptr || FAILED(StoreEntryId(store, &id)) || id.size() != size ||
            !std::equal(id.begin(), id.end(), reinterpret_cast<const BYTE*>(entryId))) {
            return MAPI_E_NOT_FOUND;
        }
        *out = new ClientStore(hold_, store);
        return S_OK;
    }
    HRESULT OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetStatusTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    HRESULT MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE) override { return MAPI_E_NO_SUPPORT; }
    HRESULT QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT EnumAdrTypes(ULONG, ULONG*, LPTSTR**) override { return MAPI_E_NO_SUPPORT; }
    HRESULT QueryIdentity(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override { return S_OK; }  // the last release logs off
    HRESULT SetDefaultStore(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    HRESULT AdminServices(ULONG, LPSERVICEADMIN*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG, LPMESSAGE, ULONG, ULONG, ULONG, ULONG,
                     LPSTR) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT PrepareForm(LPCIID, LPMESSAGE, ULONG*) override { return MAPI_E_NO_SUPPORT; }

private:
    std::shared_ptr<SessionHold> hold_;
};

class ServiceAdmin final : public ComObject<IMsgServiceAdmin, IID_IMsgServiceAdmin> {
public:
    ServiceAdmin(MapiHost& host, std::string profile) : host_(host), profile_(std::move(profile)) {}

    HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error != nullptr) {
            *error = nullptr;
        }
        return S_OK;
    }
    HRESULT GetMsgServiceTable(ULONG, LPMAPITABLE* table) override {
        if (table == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *table = nullptr;
        std::vector<ServiceInfo> services;
        HRESULT hr = ListServices(profile_, services);
        if (FAILED(hr)) {
            return hr;
        }
        std::vector<std::u16string> names;
        std::vector<std::u16string> displays;
        names.reserve(services.size());
        displays.reserve(services.size());
        std::vector<std::vector<SPropValue>> rows;
        for (ServiceInfo& service : services) {
            names.push_back(win32::Utf8ToUtf16(service.name));
            displays.push_back(win32::Utf8ToUtf16(service.displayName));
            std::vector<SPropValue> row(3);
            row[0].ulPropTag = PR_SERVICE_UID;
            row[0].Value.bin.cb = sizeof service.uid;
            row[0].Value.bin.lpb = service.uid.ab;
            row[1].ulPropTag = PR_SERVICE_NAME_W;
            row[1].Value.lpszW = reinterpret_cast<LPWSTR>(names.back().data());
            row[2].ulPropTag = CHANGE_PROP_TYPE(PR_DISPLAY_NAME_A, PT_UNICODE);
            row[2].Value.lpszW = reinterpret_cast<LPWSTR>(displays.back().data());
            rows.push_back(std::move(row));
        }
        SizedSPropTagArray<3> columns{
            3, {PR_SERVICE_UID, PR_SERVICE_NAME_W, CHANGE_PROP_TYPE(PR_DISPLAY_NAME_A, PT_UNICODE)}};
        return MakeSnapshotTable(columns.AsTagArray(), PR_SERVICE_UID, rows, table);
    }
    HRESULT CreateMsgService(LPTSTR service, LPTSTR, ULONG_PTR, ULONG flags) override {
        if (service == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::string text;
        if (!host_.ReadServiceFile(&text)) {
            return MAPI_E_NOT_FOUND;
        }
        ServiceDescription description;
        std::string error;
        if (!ParseServiceDescription(text, service, description, error)) {
            return MAPI_E_NOT_FOUND;
        }
        ProfileAdmin admin(host_);
        MAPIUID uid{};
        return admin.CreateService(profile_, description, 0, nullptr, flags, &uid, &error);
    }
    HRESULT DeleteMsgService(LPMAPIUID) override { return MAPI_E_NO_SUPPORT; }
    HRESULT CopyMsgService(LPMAPIUID, LPTSTR, LPCIID, LPCIID, LPVOID, ULONG_PTR, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT RenameMsgService(LPMAPIUID, ULONG, LPTSTR) override { return MAPI_E_NO_SUPPORT; }
    HRESULT ConfigureMsgService(LPMAPIUID uid, ULONG_PTR, ULONG flags, ULONG count,
                                LPSPropValue values) override {
        if (uid == nullptr || (count > 0 && values == nullptr)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        ProfileAdmin admin(host_);
        std::string error;
        return admin.ConfigureService(profile_, *uid, count, values, flags, &error);
    }
    HRESULT OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT MsgServiceTransportOrder(ULONG, LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT AdminProviders(LPMAPIUID, ULONG, LPPROVIDERADMIN*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetPrimaryIdentity(LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT GetProviderTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }

private:
    MapiHost& host_;
    std::string profile_;
};

class ProfAdmin final : public ComObject<IProfAdmin, IID_IProfAdmin> {
public:
    explicit ProfAdmin(MapiHost& host) : host_(host) {}

    HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error != nullptr) {
            *error = nullptr;
        }
        return S_OK;
    }
    HRESULT GetProfileTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
    HRESULT CreateProfile(LPTSTR name, LPTSTR, ULONG_PTR, ULONG) override {
        const std::string profile = NameOf(name);
        return IsHidden(profile) ? MAPI_E_COLLISION : mapi::host::CreateProfile(profile);
    }
    HRESULT DeleteProfile(LPTSTR name, ULONG) override {
        const std::string profile = NameOf(name);
        {
            std::lock_guard lock(g_useMutex);
            const auto found = g_uses.find(profile);
            if (found != g_uses.end()) {
                if (found->second.deleted) {
                    return MAPI_E_NOT_FOUND;
                }
                found->second.deleted = true;  // removed when its last session goes
                return S_OK;
            }
        }
        return mapi::host::DeleteProfile(profile);
    }
    HRESULT ChangeProfilePassword(LPTSTR, LPTSTR, LPTSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT CopyProfile(LPTSTR, LPTSTR, LPTSTR, ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT RenameProfile(LPTSTR, LPTSTR, LPTSTR, ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT SetDefaultProfile(LPTSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    HRESULT AdminServices(LPTSTR name, LPTSTR, ULONG_PTR, ULONG, LPSERVICEADMIN* admin) override {
        if (admin == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *admin = nullptr;
        const std::string profile = NameOf(name);
        if (IsHidden(profile)) {
            return MAPI_E_NOT_FOUND;
        }
        const HRESULT exists = ProfileExists(profile);
        if (FAILED(exists)) {
            return exists;
        }
        *admin = new ServiceAdmin(host_, profile);
        return S_OK;
    }

private:
    MapiHost& host_;
};

}  // namespace
}  // namespace mapi::host

HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin) {
    if (lppProfAdmin == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppProfAdmin = nullptr;
    if (ulFlags != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    mapi::host::MapiHost* host = mapi::host::MapiHost::Current();
    if (host == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    *lppProfAdmin = new mapi::host::ProfAdmin(*host);
    return S_OK;
}

HRESULT MAPILogonEx(ULONG_PTR, LPTSTR lpszProfileName, LPTSTR, ULONG, LPMAPISESSION* lppSession) {
    using namespace mapi::host;
    if (lppSession == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppSession = nullptr;
    MapiHost* host = MapiHost::Current();
    if (host == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    const std::string profile = NameOf(lpszProfileName);
    if (profile.empty() || IsHidden(profile) || FAILED(ProfileExists(profile))) {
        return MAPI_E_LOGON_FAILED;
    }
    std::unique_ptr<MapiSession> session;
    std::string error;
    const HRESULT hr = MapiSession::Logon(*host, profile, 0, &session, &error);
    if (FAILED(hr)) {
        return hr;
    }
    {
        std::lock_guard lock(g_useMutex);
        ++g_uses[profile].sessions;
    }
    *lppSession = new ClientSession(std::make_shared<SessionHold>(std::move(session), profile));
    return S_OK;
}
