// ServiceEntry: the message service's configuration entry point.
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/base/core/log_hook.h"
#include "mapi/common/profile/config_dialog_model.h"
#include "mapi/common/profile/profile_refresh.h"
#include "mapi/common/profile/service_settings.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/process_values.h"
#include "mapi/runtime/provider_startup.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr char kProviderCompany[] = "Sorvan Raruderiz";

// The creation defaults of the service's section.
void WriteCreationDefaults(LPPROFSECT section) {
    // The array starts zeroed, so the tags given no value below (GSSAPI, server SSL, cached store,
    // cache level) are written as zero or false rather than left out.
    SPropValue defaults[9]{};
    const ULONG tags[9] = {PR_REMEMBER_PASSWORD,  PR_USE_GSSAPI,          PR_SECURE_AUTH,
                           PR_SERVER_SSL_CONNECTION, PR_USE_CACHED_STORE, PR_CACHE_LEVEL,
                           PR_CACHE_SYNC_INTERVAL, PR_PST_FILE_PATH,      PR_AUTO_CONFIG_OPTION};
    for (int i = 0; i < 9; ++i) {
        defaults[i].ulPropTag = tags[i];
    }
    defaults[0].Value.b = 1;
    defaults[2].Value.b = 1;
    defaults[6].Value.ul = 1;
    defaults[7].Value.lpszW = const_cast<LPWSTR>(u"");
    defaults[8].Value.ul = 1;
    (void)section->SetProps(9, defaults, nullptr);
}

// The profile section of the service's store provider (MAPI_MODIFY); MAPI_E_NOT_FOUND when it
// cannot be opened.
HRESULT OpenStoreProviderSection(LPPROVIDERADMIN admin, LPPROFSECT* section) {
    *section = nullptr;
    LPMAPITABLE table = nullptr;
    HRESULT hr = admin->GetProviderTable(0, &table);
    if (FAILED(hr)) {
        return hr;
    }
    // The column order fixes the layout of the row: the UID must come first, because it is read
    // from lpProps[0] below.
    SizedSPropTagArray<2> columns{2, {PR_PROVIDER_UID, PR_RESOURCE_TYPE}};
    SPropValue storeType{};
    storeType.ulPropTag = PR_RESOURCE_TYPE;
    storeType.Value.ul = MAPI_STORE_PROVIDER;
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_EQ, PR_RESOURCE_TYPE, &storeType};
    LPSRowSet rows = nullptr;
    hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    if (SUCCEEDED(hr)) {
        hr = table->Restrict(&restriction, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = table->QueryRows(1, 0, &rows);
    }
    // The row set is memory of its own, so the table can go before the rows are looked at, and
    // this one call covers both the good and the failed path.
    table->Release();
    if (FAILED(hr)) {
        return hr;
    }
    // From here the answer is "not found" unless the section really opens. A missing row, a UID of
    // the wrong size and a refused open therefore look the same to the caller.
    hr = MAPI_E_NOT_FOUND;
    if (rows != nullptr && rows->cRows == 1 && rows->aRow[0].cValues >= 1 &&
        rows->aRow[0].lpProps[0].ulPropTag == PR_PROVIDER_UID &&
        rows->aRow[0].lpProps[0].Value.bin.cb == sizeof(MAPIUID)) {
        MAPIUID uid;
        std::memcpy(&uid, rows->aRow[0].lpProps[0].Value.bin.lpb, sizeof uid);
        if (FAILED(admin->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section))) {
            *section = nullptr;
        } else {
            hr = S_OK;
        }
    }
    FreeProws(rows);
    return hr;
}

// The six identity values on the service's section (its result) and the store provider's.
HRESULT WriteProviderIdentity(LPMAPISUP support, LPPROFSECT service, LPPROFSECT provider) {
    ULONG size = 0;
    LPENTRYID wrapped = nullptr;
    // This is the step that needs the support object: a null one comes back as
    // MAPI_E_INVALID_PARAMETER before either section is touched.
    if (HRESULT hr = BuildWrappedStoreEntryId(support, &size, &wrapped); FAILED(hr)) {
        return hr;
    }
    // The title is kept in a local because the property below points into its buffer, which must
    // last through both SetProps calls.
    const std::string title = ProductTitle();
    SPropValue identity[6]{};
    identity[0].ulPropTag = PR_PROVIDER_DISPLAY_A;
    identity[0].Value.lpszA = const_cast<char*>(kProviderCompany);
    identity[1].ulPropTag = PR_DISPLAY_NAME_A;
    identity[1].Value.lpszA = const_cast<char*>(title.c_str());
    identity[2].ulPropTag = PR_ENTRYID;
    identity[2].Value.bin = {size, reinterpret_cast<LPBYTE>(wrapped)};
    identity[3].ulPropTag = PR_STORE_ENTRYID;
    identity[3].Value.bin = {size, reinterpret_cast<LPBYTE>(wrapped)};
    // A local copy gives the binary values a writable pointer. The provider property and the
    // record key both carry these same 16 bytes, just as the two entry ID properties share one
    // wrapped ID.
    MAPIUID uid = kStoreProviderUid;
    identity[4].ulPropTag = PR_MDB_PROVIDER;
    identity[4].Value.bin = {sizeof uid, reinterpret_cast<LPBYTE>(&uid)};
    identity[5].ulPropTag = PR_RECORD_KEY;
    identity[5].Value.bin = {sizeof uid, reinterpret_cast<LPBYTE>(&uid)};
    const HRESULT hr = service->SetProps(6, identity, nullptr);
    (void)provider->SetProps(6, identity, nullptr);
    // Freed only after the second SetProps, since both calls read the entry ID through this
    // pointer.
    MAPIFreeBuffer(wrapped);
    return hr;
}

// The call's MAPIERROR: the text of the error and the component.
void FillError(HRESULT failure, LPMAPIERROR* error) {
    // Error details are optional. If they are not wanted or memory runs out, the caller still gets
    // the failure code, and the record pointer stays null.
    if (error == nullptr) {
        return;
    }
    *error = nullptr;
    const std::string text = FormatResult(failure).Text();
    LPMAPIERROR record = nullptr;
    if (FAILED(MAPIAllocateBuffer(sizeof(MAPIERROR), reinterpret_cast<void**>(&record)))) {
        return;
    }
    std::memset(record, 0, sizeof *record);
    void* errorText = nullptr;
    void* component = nullptr;
    // Both texts are allocated as parts of the record, so the caller releases everything with one
    // MAPIFreeBuffer on the record, as the failure path here does.
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(text.size() + 1), record, &errorText)) ||
        FAILED(MAPIAllocateMore(sizeof kProviderCompany, record, &component))) {
        MAPIFreeBuffer(record);
        return;
    }
    std::memcpy(errorText, text.c_str(), text.size() + 1);
    std::memcpy(component, kProviderCompany, sizeof kProviderCompany);
    record->lpszError = static_cast<LPTSTR>(errorText);
    record->lpszComponent = static_cast<LPTSTR>(component);
    record->ulLowLevelError = static_cast<ULONG>(failure);
    *error = record;
}

// Opens the sections, gathers the values, lets the user edit and test them, then saves. It returns
// early from many places without cleaning up: whatever it has opened, allocated or locked is
// already in the out-parameters, and ServiceEntry releases it. A new resource must be handed out
// the same way or freed before the next return.
HRESULT RunConfiguration(HINSTANCE instance, LPMAPISUP support, ULONG_PTR uiParam, ULONG flags, ULONG context,
                         ULONG count, LPSPropValue given, LPPROVIDERADMIN admin, LPPROFSECT* service,
                         LPPROFSECT* provider, LPSPropValue* values, bool* mutexHeld) {
    if (admin == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    HRESULT hr = admin->OpenProfileSection(nullptr, nullptr, MAPI_MODIFY, service);
    if (FAILED(hr)) {
        return hr;
    }
    LPSPropValue profileName = nullptr;
    if (hr = HrGetOneProp(*service, PR_PROFILE_NAME_A, &profileName); FAILED(hr)) {
        return hr;
    }
    // The name is copied because the next line frees the buffer it lies in, while the profile
    // lookup and the dialogs still need it.
    const std::string name = profileName->Value.lpszA != nullptr ? profileName->Value.lpszA : "";
    MAPIFreeBuffer(profileName);
    ProfileContext* profile = ProfileContext::FindOrCreate(instance, name);
    if (hr = OpenStoreProviderSection(admin, provider); FAILED(hr)) {
        return hr;
    }
    // The defaults go in before the read so that the array read next already holds them, and
    // before the merge so that given values win over them.
    if (context == MSG_SERVICE_CREATE) {
        WriteCreationDefaults(*service);
    }
    if (hr = ReadServiceValues(*service, values); FAILED(hr)) {
        return hr;
    }
    const bool hasGiven = count != 0 && given != nullptr;
    if (hasGiven) {
        CopyGivenServiceProps(count, given, *values);
    }
    // Creation writes the identity in any case. Reconfiguring does so only when values were given:
    // a configure call with a count of 0 leaves the identity as it is.
    if (context == MSG_SERVICE_CREATE || (context == MSG_SERVICE_CONFIGURE && hasGiven)) {
        if (hr = WriteProviderIdentity(support, *service, *provider); FAILED(hr)) {
            return hr;
        }
    }
    // Taken before the dialogs run, because a runner replaces the array behind values and the
    // earlier path could not be found again afterwards.
    const std::u16string pstBefore = ReadServiceSettings(*values).pstFilePath.value_or(u"");
    std::u16string replacedPst;
    // Without a UI flag the mutex, the dialog and the logon test are all skipped, and the merged
    // values go straight to the save.
    if ((flags & (SERVICE_UI_ALWAYS | SERVICE_UI_ALLOWED)) != 0) {
        if (hr = AcquireServiceConfigUi(uiParam); FAILED(hr)) {
            return hr;
        }
        *mutexHeld = true;
        const std::shared_ptr<ServiceDialogs> dialogs = GetServiceDialogs();
        // Each round starts with a fresh context but the same values, so after a failed logon test
        // the user sees the last edits again. The loop ends on a passed test or a failed dialog
        // result; with no runner installed the result is a cancel, so it cannot spin.
        for (;;) {
            ServiceUIContext ui;
            ui.context = profile;
            ui.parentWindow = uiParam;
            ui.values = values;
            ui.support = support;
            ui.readOnly = (flags & MSG_SERVICE_UI_READ_ONLY) != 0;
            ui.mapiContext = context;
            ui.profileName = name;
            hr = dialogs != nullptr ? dialogs->ShowServiceConfigDialog(ui) : MAPI_E_USER_CANCEL;
            if (FAILED(hr)) {
                return hr;
            }
            // Overwritten in each round, so a file chosen in one round and not in the next is
            // forgotten.
            replacedPst = ui.replacedPstFile;
            if (TestServiceValues(uiParam, *profile, *values, true, nullptr)) {
                break;
            }
        }
    }
    if (hr = SetServiceValues(*service, *values); FAILED(hr)) {
        return hr;
    }
    if (hr = (*service)->SaveChanges(0); FAILED(hr)) {
        return hr;
    }
    // The file the user chose to overwrite goes only now that the values naming it are saved.
    if (ShouldReplacePstFile(replacedPst, ReadServiceSettings(*values).pstFilePath.value_or(u""), pstBefore)) {
        // The error_code form reports failure instead of throwing. A file that is already gone is
        // no error, and a failed removal is only logged, because the settings are saved by then.
        std::error_code failed;
        std::filesystem::remove(win32::Utf16ToUtf8(replacedPst), failed);
        LogInfo("ServiceEntry: the offline store file chosen in its place was replaced%s", failed ? " (not removed)" : "");
    }
    const std::u16string display = ComposeServiceDisplayName(*values, ServiceBrandName());
    if (!display.empty()) {
        SPropValue value{};
        value.ulPropTag = PR_DISPLAY_NAME_W;
        value.Value.lpszW = const_cast<LPWSTR>(display.c_str());
        (void)HrSetOneProp(*provider, &value);
    }
    // Reached only after a successful save; a cancel or an earlier failure leaves the flag as it
    // was.
    profile->SetFlag(ProfileContext::kProfileNotChanged, false);
    return S_OK;
}

}  // namespace

extern "C" HRESULT ServiceEntry(HINSTANCE instance, LPMALLOC, LPMAPISUP support, ULONG_PTR uiParam, ULONG flags,
                                ULONG context, ULONG count, LPSPropValue values, LPPROVIDERADMIN admin,
                                LPMAPIERROR* error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    // One start-up reference for the call, with MAPI's routines when the support object has them.
    LPALLOCATEBUFFER allocate = MAPIAllocateBuffer;
    LPALLOCATEMORE more = MAPIAllocateMore;
    LPFREEBUFFER release = MAPIFreeBuffer;
    // The three routines are replaced as a set. If even one is missing all fall back, because
    // memory from one allocator must not be freed by another.
    if (support == nullptr || FAILED(support->GetMemAllocRoutines(&allocate, &more, &release)) ||
        allocate == nullptr || more == nullptr || release == nullptr) {
        allocate = MAPIAllocateBuffer;
        more = MAPIAllocateMore;
        release = MAPIFreeBuffer;
    }
    // A zero result means no reference was taken, so this return has no matching uninit. The
    // returns after it each give the reference back once.
    if (ProviderGlobalInit(allocate, more, release) == 0) {
        return E_FAIL;
    }
    if (context == MSG_SERVICE_INSTALL || context == MSG_SERVICE_DELETE || context == MSG_SERVICE_UNINSTALL) {
        (void)ProviderGlobalUninit();
        return S_OK;
    }
    LPPROFSECT service = nullptr;
    LPPROFSECT provider = nullptr;
    LPSPropValue serviceValues = nullptr;
    bool mutexHeld = false;
    HRESULT hr = RunConfiguration(instance, support, uiParam, flags, context, count, values, admin, &service,
                                  &provider, &serviceValues, &mutexHeld);
    if (service != nullptr) {
        service->Release();
    }
    if (provider != nullptr) {
        provider->Release();
    }
    MAPIFreeBuffer(serviceValues);
    // Held until the save is over, so two configurations cannot interleave. A mutex can be
    // released only by the thread that owns it, which is this one, as RunConfiguration ran on it.
    if (mutexHeld) {
        ReleaseMutex(ProfileContext::GetServiceConfigMutex());
    }
    if (FAILED(hr)) {
        LogError("ServiceEntry(context=%u, flags=%08X): %s", static_cast<unsigned>(context),
                 static_cast<unsigned>(flags), FormatResult(hr).Text());
        // Runs before hr may be rewritten below, so the record keeps the original code.
        FillError(hr, error);
        const unsigned low = static_cast<unsigned>(hr) & 0xFFFF;
        // Only the low word is compared. 0x80041005 has 0x1005 and becomes MAPI_E_EXTENDED_ERROR,
        // while MAPI_E_USER_CANCEL, 0x80040113, has 0x0113 and is returned unchanged.
        if (low >= 0x1001 && low <= 0x103F) {
            hr = MAPI_E_EXTENDED_ERROR;
        }
    }
    (void)ProviderGlobalUninit();
    return hr;
}

}  // namespace sorvan
