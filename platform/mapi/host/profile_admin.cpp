/*
 * Keeps a profile's message services as sections of stored properties: one section for each
 * service and one for each of its providers, tied to it by PR_SERVICE_UID. Listing reads all
 * sections and joins the providers to their services; configuring and deleting start from that
 * list. Creating writes the sections first and then runs the service's entry function, and a
 * failure on the way removes them again. The entry function receives a support object, the last of
 * which is kept for callers to look at, and a provider admin limited to its own service.
 */
#include "platform/mapi/host/profile_admin.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/snapshot_table.h"
#include "platform/mapi/host/stored_values.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

// Fills the 16 bytes with four 32-bit draws, at offsets 0, 4, 8 and 12. The results name new
// services and providers as well as the sections that hold them.
MAPIUID RandomUid() {
    std::random_device random;
    MAPIUID uid{};
    for (size_t i = 0; i < 16; i += 4) {
        const unsigned value = random();
        std::memcpy(uid.ab + i, &value, 4);
    }
    return uid;
}

// Cuts the stored bytes at the first zero: D e m o 0 gives "Demo". Bytes without a terminator are
// taken whole, and no bytes give an empty string.
std::string StoredText(const std::vector<BYTE>& bytes) {
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), BYTE{0}));
}

// Values of one section, kept alive for SetProps: strings and binaries point into the object.
class SectionValues {
public:
    // The pointer is taken from the string kept in texts_, not from the argument, which may be
    // gone before Write.
    void Text(ULONG tag, const std::string& text) {
        texts_.push_back(text);
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszA = texts_.back().data();
        values_.push_back(value);
    }
    void Number(ULONG tag, ULONG number) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.l = static_cast<LONG>(number);
        values_.push_back(value);
    }
    // Points at the 16 bytes of the copy in uids_, so the caller's identifier need not outlive the
    // call.
    void Uid(ULONG tag, const MAPIUID& uid) {
        uids_.push_back(uid);
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.bin = SBinary{16, uids_.back().ab};
        values_.push_back(value);
    }
    // Hands everything collected to one WriteSection call. The values point into this object, so
    // it has to be alive until then, and a copy of it would still point into the original.
    HRESULT Write(const std::string& profile, const MAPIUID& section) {
        return WriteSection(profile, section, static_cast<ULONG>(values_.size()), values_.data(), nullptr);
    }

private:
    // A deque, because push_back leaves existing elements where they are. In a vector, growth
    // would move the strings, and the pointers already stored in values_ would dangle, short
    // strings included.
    std::deque<std::string> texts_;
    std::deque<MAPIUID> uids_;
    // May move as it grows, since nothing points at its elements before Write passes them on.
    std::vector<SPropValue> values_;
};

// Writes the values a description gives in their stored form, under their tags.
HRESULT WriteGiven(const std::string& profile, const MAPIUID& section, const std::vector<GivenValue>& given) {
    for (const GivenValue& value : given) {
        SPropValue decoded{};
        void* parent = nullptr;
        // The one-byte block is only an anchor: what is allocated against it with MAPIAllocateMore
        // goes when it is freed, so a single call cleans up whatever the decoded value needed.
        if (HRESULT hr = MAPIAllocateBuffer(1, &parent); FAILED(hr)) {
            return hr;
        }
        HRESULT hr = DecodeStoredValue(value.tag, value.stored, parent, decoded);
        if (SUCCEEDED(hr)) {
            hr = WriteSection(profile, section, 1, &decoded, nullptr);
        }
        // Comes after the write, because the decoded value may point into memory tied to this
        // block, and before the check of hr, so that failures free it too.
        MAPIFreeBuffer(parent);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// The view of one service's providers that RunServiceEntry hands to a service's entry function. It
// holds only the profile name and the service identifier and reads the sections anew for each
// table, so it also shows providers written after it was made.
class CProviderAdmin final : public ComObject<IProviderAdmin, IID_IProviderAdmin> {
public:
    CProviderAdmin(std::string profile, const MAPIUID& service) : profile_(std::move(profile)), service_(service) {}

    // Keeps no error details: it answers S_OK with a null error, which tells the caller there is
    // nothing to free.
    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error != nullptr) {
            *error = nullptr;
        }
        return S_OK;
    }

    // Gives a table with one row for each provider of this service, built from a fresh listing. A
    // service no longer in the profile yields no rows rather than an error.
    [[nodiscard]] HRESULT GetProviderTable(ULONG, LPMAPITABLE* table) override {
        if (table == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::vector<ServiceInfo> services;
        if (HRESULT hr = ListServices(profile_, services); FAILED(hr)) {
            return hr;
        }
        SizedSPropTagArray<5> columns{
            5, {PR_ROWID, PR_PROVIDER_UID, PR_RESOURCE_TYPE, PR_PROVIDER_DLL_NAME_A, PR_DISPLAY_NAME_A}};
        std::deque<MAPIUID> uids;  // the rows' binaries point here until the table has its copies
        std::vector<std::vector<SPropValue>> rows;
        for (const ServiceInfo& service : services) {
            if (std::memcmp(service.uid.ab, service_.ab, 16) != 0) {
                continue;
            }
            for (const ProviderInfo& provider : service.providers) {
                std::vector<SPropValue> values(5);
                values[0].ulPropTag = PR_ROWID;
                // The number of rows so far, giving 0, 1, 2 and so on. It is the table's index
                // column, so it must be unique among the rows.
                values[0].Value.l = static_cast<LONG>(rows.size());
                values[1].ulPropTag = PR_PROVIDER_UID;
                uids.push_back(provider.uid);
                values[1].Value.bin = SBinary{16, uids.back().ab};
                values[2].ulPropTag = PR_RESOURCE_TYPE;
                values[2].Value.l = static_cast<LONG>(provider.resourceType);
                values[3].ulPropTag = PR_PROVIDER_DLL_NAME_A;
                // Points into services, which therefore has to live until MakeSnapshotTable below
                // has returned. The cast only satisfies the non-const field.
                values[3].Value.lpszA = const_cast<LPSTR>(provider.library.c_str());
                values[4].ulPropTag = PR_DISPLAY_NAME_A;
                values[4].Value.lpszA = const_cast<LPSTR>(provider.displayName.c_str());
                rows.push_back(std::move(values));
            }
        }
        return MakeSnapshotTable(columns.AsTagArray(), PR_ROWID, rows, table);
    }

    // Providers cannot be added or removed through this object: CreateService makes them from the
    // service's description, and DeleteService removes them with the service.
    [[nodiscard]] HRESULT CreateProvider(LPTSTR, ULONG, LPSPropValue, ULONG_PTR, ULONG, MAPIUID*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT DeleteProvider(LPMAPIUID) override { return MAPI_E_NO_SUPPORT; }

    // A null identifier opens the service's own section.
    [[nodiscard]] HRESULT OpenProfileSection(LPMAPIUID uid, LPCIID, ULONG flags, LPPROFSECT* section) override {
        return OpenProfileSectionObject(profile_, uid != nullptr ? *uid : service_, flags, section);
    }

private:
    const std::string profile_;
    const MAPIUID service_;
};

}  // namespace

// Works in two passes, because sections can come in any order and a provider may be read before
// its service. The first sorts each section into service, provider or neither, the second hands
// the providers out. On failure the list may hold services without their providers, so callers
// must not use it.
HRESULT ListServices(const std::string& profile, std::vector<ServiceInfo>& services) {
    services.clear();
    std::vector<MAPIUID> sections;
    if (HRESULT hr = ListSections(profile, sections); FAILED(hr)) {
        return hr;
    }
    // A provider together with the service it names, needed only until the second pass has joined
    // them.
    struct Provider {
        ProviderInfo info;
        MAPIUID service{};
    };
    std::vector<Provider> providers;
    for (const MAPIUID& uid : sections) {
        std::vector<StoredProperty> stored;
        if (HRESULT hr = ReadSection(profile, uid, stored); FAILED(hr)) {
            return hr;
        }
        ServiceInfo service;
        Provider provider;
        bool isService = false;
        bool hasProviderUid = false;
        bool hasServiceUid = false;
        for (const auto& [tag, bytes] : stored) {
            switch (tag) {
            // The mere presence of this tag makes the section a service, even when the text is
            // empty.
            case PR_SERVICE_NAME_A: isService = true; service.name = StoredText(bytes); break;
            case PR_SERVICE_DLL_NAME_A: service.library = StoredText(bytes); break;
            case PR_SERVICE_ENTRY_NAME: service.entryName = StoredText(bytes); break;
            // Both kinds of section use this tag, and which kind this one is may not be known yet,
            // so the name goes to both candidates and the unused one is dropped.
            case PR_DISPLAY_NAME_A:
                service.displayName = StoredText(bytes);
                provider.info.displayName = service.displayName;
                break;
            case PR_PROVIDER_DLL_NAME_A: provider.info.library = StoredText(bytes); break;
            case PR_RESOURCE_TYPE:
                // A value of any other length is ignored and the default type stays; copying 4
                // bytes from a shorter one would read past its end.
                if (bytes.size() == 4) {
                    std::memcpy(&provider.info.resourceType, bytes.data(), 4);
                }
                break;
            case PR_PROVIDER_UID:
                // An identifier that is not 16 bytes long counts as absent, which keeps the
                // section from being listed as a provider.
                hasProviderUid = bytes.size() == 16;
                if (hasProviderUid) {
                    std::memcpy(provider.info.uid.ab, bytes.data(), 16);
                }
                break;
            case PR_SERVICE_UID:
                hasServiceUid = bytes.size() == 16;
                if (hasServiceUid) {
                    std::memcpy(provider.service.ab, bytes.data(), 16);
                }
                break;
            default: break;
            }
        }
        // Tested first, because a service's section also carries PR_SERVICE_UID. The service is
        // identified by the section it was read from, not by that stored value.
        if (isService) {
            service.uid = uid;
            services.push_back(std::move(service));
        } else if (hasProviderUid && hasServiceUid) {
            providers.push_back(std::move(provider));
        }
    }
    // Providers are matched by the service identifier they stored and keep the order of their
    // sections. One whose service is not in the profile ends up in no list.
    for (ServiceInfo& service : services) {
        for (const Provider& provider : providers) {
            if (std::memcmp(provider.service.ab, service.uid.ab, 16) == 0) {
                service.providers.push_back(provider.info);
            }
        }
    }
    return S_OK;
}

// Does not look whether the profile or the service exists; that shows only when the object is
// used. The caller releases the object it gets.
HRESULT OpenProviderAdmin(const std::string& profile, const MAPIUID& serviceUid, LPPROVIDERADMIN* admin) {
    if (admin == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *admin = new CProviderAdmin(profile, serviceUid);
    return S_OK;
}

ProfileAdmin::~ProfileAdmin() {
    if (lastSupport_ != nullptr) {
        lastSupport_->Release();
    }
}

// Gives the support object of the latest entry function run, or null if there was none. The caller
// gets a reference of its own and must release it; the one kept here lasts until the next run or
// the destructor.
CSupport* ProfileAdmin::LastSupport() {
    if (lastSupport_ != nullptr) {
        lastSupport_->AddRef();
    }
    return lastSupport_;
}

// Writes the service's section and one for each provider, then lets the service's entry function
// set itself up. After any failure the sections made so far are deleted, so a service is created
// whole or not at all as far as those deletions succeed. A warning from the entry function counts
// as success and comes back as S_OK.
HRESULT ProfileAdmin::CreateService(const std::string& profile, const ServiceDescription& description, ULONG count,
                                    LPSPropValue values, ULONG uiFlags, MAPIUID* serviceUid, std::string* error) {
    if (HRESULT hr = ProfileExists(profile); FAILED(hr)) {
        return hr;
    }
    // Filled alongside the sections to match what ListServices would read back, so the entry
    // function can be run without listing the profile again.
    ServiceInfo service;
    service.uid = RandomUid();
    service.name = description.name;
    service.library = description.library;
    service.entryName = description.entryName;
    service.displayName = description.displayName;

    SectionValues own;
    own.Text(PR_SERVICE_NAME_A, description.name);
    own.Text(PR_SERVICE_DLL_NAME_A, description.library);
    // Left out when empty. ListServices then leaves the name empty too, and RunServiceEntry takes
    // that as a service without an entry function.
    if (!description.entryName.empty()) {
        own.Text(PR_SERVICE_ENTRY_NAME, description.entryName);
    }
    own.Uid(PR_SERVICE_UID, service.uid);
    own.Text(PR_DISPLAY_NAME_A, description.displayName);
    own.Number(PR_RESOURCE_FLAGS, description.resourceFlags);
    own.Text(PR_PROFILE_NAME_A, profile);
    // The sections to remove on failure. Each is noted before it is written, so one that fails
    // halfway is removed as well. If the second provider fails, three are deleted: the service's
    // and both providers'.
    std::vector<MAPIUID> made{service.uid};
    HRESULT hr = own.Write(profile, service.uid);
    if (SUCCEEDED(hr)) {
        hr = WriteGiven(profile, service.uid, description.values);
    }
    for (const ProviderDescription& provider : description.providers) {
        // Also catches a failure of the service's own section, in which case no provider is
        // written.
        if (FAILED(hr)) {
            break;
        }
        ProviderInfo info{RandomUid(), provider.resourceType, provider.library, provider.displayName};
        SectionValues section;
        // The provider identifier is the name of the section as well. DeleteService relies on this
        // when it deletes sections by the identifiers ListServices read from PR_PROVIDER_UID.
        section.Uid(PR_PROVIDER_UID, info.uid);
        section.Uid(PR_SERVICE_UID, service.uid);
        section.Number(PR_RESOURCE_TYPE, provider.resourceType);
        section.Number(PR_RESOURCE_FLAGS, provider.resourceFlags);
        section.Text(PR_PROVIDER_DLL_NAME_A, provider.library);
        section.Text(PR_DISPLAY_NAME_A, provider.displayName);
        section.Text(PR_PROVIDER_DISPLAY_A, provider.providerDisplay);
        section.Text(PR_PROFILE_NAME_A, profile);
        made.push_back(info.uid);
        hr = section.Write(profile, info.uid);
        if (SUCCEEDED(hr)) {
            hr = WriteGiven(profile, info.uid, provider.values);
        }
        service.providers.push_back(std::move(info));
    }
    if (SUCCEEDED(hr)) {
        // Runs last, so that the provider admin given to the entry function already finds all
        // sections of the service.
        hr = RunServiceEntry(profile, service, MSG_SERVICE_CREATE, count, values, uiFlags, error);
    }
    if (FAILED(hr)) {
        for (const MAPIUID& uid : made) {
            // The result is dropped so that the caller sees the failure that started the cleanup,
            // not one from the cleanup itself.
            static_cast<void>(DeleteSection(profile, uid));
        }
        return hr;
    }
    // Set only on success, so after a failure the caller's variable is unchanged.
    if (serviceUid != nullptr) {
        *serviceUid = service.uid;
    }
    return S_OK;
}

// Finds the service in the profile and returns what its entry function returns, warnings included.
// Nothing is undone on failure: whatever the entry function wrote before it failed stays.
HRESULT ProfileAdmin::ConfigureService(const std::string& profile, const MAPIUID& serviceUid, ULONG count,
                                       LPSPropValue values, ULONG uiFlags, std::string* error) {
    std::vector<ServiceInfo> services;
    if (HRESULT hr = ListServices(profile, services); FAILED(hr)) {
        return hr;
    }
    for (const ServiceInfo& service : services) {
        if (std::memcmp(service.uid.ab, serviceUid.ab, 16) == 0) {
            return RunServiceEntry(profile, service, MSG_SERVICE_CONFIGURE, count, values, uiFlags, error);
        }
    }
    return MAPI_E_NOT_FOUND;
}

HRESULT ProfileAdmin::DeleteService(const std::string& profile, const MAPIUID& serviceUid) {
    std::vector<ServiceInfo> services;
    if (HRESULT hr = ListServices(profile, services); FAILED(hr)) {
        return hr;
    }
    for (const ServiceInfo& service : services) {
        if (std::memcmp(service.uid.ab, serviceUid.ab, 16) != 0) {
            continue;
        }
        // Asked before anything is deleted. If the entry function fails, the service and its
        // providers stay as they were listed, apart from what the function itself changed.
        if (HRESULT hr = RunServiceEntry(profile, service, MSG_SERVICE_DELETE, 0, nullptr, 0, nullptr); FAILED(hr)) {
            return hr;
        }
        // Providers go before the service. The other way round, an interruption would leave
        // provider sections that ListServices attaches to no service, so no later DeleteService
        // would find them. Only the deletion of the service's own section decides the result.
        for (const ProviderInfo& provider : service.providers) {
            static_cast<void>(DeleteSection(profile, provider.uid));
        }
        return DeleteSection(profile, service.uid);
    }
    return MAPI_E_NOT_FOUND;
}

// The one path by which create, configure and delete reach a service's library; context says which
// of the three it is. The library is loaded only if the service names an entry function, and a
// load failure is returned before anything else happens.
HRESULT ProfileAdmin::RunServiceEntry(const std::string& profile, const ServiceInfo& service, ULONG context,
                                      ULONG count, LPSPropValue values, ULONG uiFlags, std::string* error) {
    SERVICEENTRY* entry = nullptr;
    HMODULE module = nullptr;
    if (!service.entryName.empty()) {
        if (HRESULT hr = host_.LoadProviderLibrary(service.library, &module, error); FAILED(hr)) {
            return hr;
        }
        // If this gives null, the service is handled below just like one that names no entry
        // function.
        entry = win32::ProcAs<SERVICEENTRY>(host_.EntryPoint(module, service.entryName.c_str()));
    }
    if (entry == nullptr) {
        // Without a service entry the given values are the configuration.
        return context == MSG_SERVICE_DELETE ? S_OK : WriteSection(profile, service.uid, count, values, nullptr);
    }
    // Made only once there is a function to call, so LastSupport is unchanged by services without
    // one.
    CSupport* support = host_.NewSupport(SupportKind::kServiceConfig, profile, service.uid, MAPI_SUBSYSTEM);
    if (lastSupport_ != nullptr) {
        lastSupport_->Release();
    }
    // Takes over the reference from NewSupport. The entry function only borrows the object, and
    // because it is held here already, the early return below does not leak it.
    lastSupport_ = support;
    LPPROVIDERADMIN admin = nullptr;
    if (HRESULT hr = OpenProviderAdmin(profile, service.uid, &admin); FAILED(hr)) {
        return hr;
    }
    LPMAPIERROR mapiError = nullptr;
    // Passes no allocator and no parent window. The provider admin is released right after the
    // call, so an entry function that wants to keep it needs its own reference.
    const HRESULT hr = entry(module, nullptr, support, 0, uiFlags, context, count, values, admin, &mapiError);
    admin->Release();
    // Looked at whatever the result was, because the block has to be freed on success too. The
    // text is copied out first, since it goes with the block.
    if (mapiError != nullptr) {
        if (error != nullptr && mapiError->lpszError != nullptr) {
            *error = mapiError->lpszError;
        }
        MAPIFreeBuffer(mapiError);
    }
    return hr;
}

}  // namespace mapi::host
