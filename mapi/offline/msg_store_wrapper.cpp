#include "mapi/offline/msg_store_wrapper.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "mapi/common/address/ab_logon.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/store_functions.h"

namespace sorvan {

namespace {

// The module name MAPI's wrapped store entry IDs of the provider library carry.
constexpr char16_t kModuleName[] = u"TARNID.DLL";
// The user's address is cut to this many characters.
constexpr std::size_t kUserAddressLimit = 255;

// The live wrappers in order of creation (not counted: a wrapper leaves in its destructor).
std::mutex g_registryMutex;
std::vector<CMsgStoreWrapper*>& Registry() {
    static auto* registry = new std::vector<CMsgStoreWrapper*>();  // lives as long as the process
    return *registry;
}

// The store's own 36-byte entry ID (flags 0, the provider UID, version 2, a store) wrapped by
// MAPI for the provider library; empty when MAPI cannot.
std::vector<BYTE> WrappedStoreEntryId() {
    BYTE entry[kStoreEntryIdSize] = {};
    std::memcpy(entry + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
    entry[20] = kStoreEntryIdVersion;
    entry[21] = static_cast<BYTE>(MAPI_STORE);
    ULONG size = 0;
    LPENTRYID wrapped = nullptr;
    std::vector<BYTE> result;
    if (SUCCEEDED(::WrapStoreEntryID(MAPI_UNICODE,
                                     reinterpret_cast<LPTSTR>(const_cast<char16_t*>(kModuleName)),
                                     sizeof entry, reinterpret_cast<LPENTRYID>(entry), &size, &wrapped)) &&
        wrapped != nullptr) {
        const auto* bytes = reinterpret_cast<const BYTE*>(wrapped);
        result.assign(bytes, bytes + size);
    }
    MAPIFreeBuffer(wrapped);
    return result;
}

}  // namespace

CMsgStoreWrapper* CMsgStoreWrapper::Create(const SPropValue* serviceProps, LPMAPISUP support,
                                           IMsgStore* offlineStore, const ConnectionSettings& settings,
                                           bool spoolerSide) {
    CMsgStoreWrapper* wrapper = nullptr;
    const HRESULT hr = CatchAndMap("CMsgStoreWrapper::Create", [&] {
        wrapper = new CMsgStoreWrapper(support, settings, spoolerSide);
        if (offlineStore != nullptr) {
            offlineStore->AddRef();
            wrapper->offlineStore_ = offlineStore;
        }
        wrapper->abLogon_ =
            CABLogon::Create(wrapper->context_, support, serviceProps, static_cast<IMsgStore*>(wrapper));
        return wrapper->abLogon_ != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    });
    if (FAILED(hr) && wrapper != nullptr) {
        wrapper->Release();
        wrapper = nullptr;
    }
    return wrapper;
}

CMsgStoreWrapper::CMsgStoreWrapper(LPMAPISUP support, const ConnectionSettings& settings, bool spoolerSide)
    : logon_(std::make_unique<CMSLogon>(this)),
      support_(support),
      context_(settings.context),
      serverName_(settings.host),
      accountName_(settings.user),
      spoolerSide_(spoolerSide),
      wrappedUid_(kStoreProviderUid),  // no offline store: the provider's own UID
      storeEntryId_(WrappedStoreEntryId()) {
    if (support_ != nullptr) {
        support_->AddRef();
    }
    // The transport then also claims this store's entry identifiers.
    (void)XPLogon::RegisterWrapperUid(wrappedUid_);
    std::lock_guard<std::mutex> guard(g_registryMutex);
    Registry().push_back(this);
}

CMsgStoreWrapper::~CMsgStoreWrapper() {
    {
        std::lock_guard<std::mutex> guard(g_registryMutex);
        auto& registry = Registry();
        const auto found = std::find(registry.rbegin(), registry.rend(), this);
        if (found != registry.rend()) {
            registry.erase(std::next(found).base());
        }
    }
    logon_.reset();
    if (abLogon_ != nullptr) {
        abLogon_->Release();
    }
    if (!LoggedOff()) {
        ULONG flags = LOGOFF_ABORT;
        (void)StoreLogoff(&flags);  // a store MAPI never logged off tells the transports anyway
    }
    if (support_ != nullptr) {
        support_->Release();
    }
    if (offlineStore_ != nullptr) {
        offlineStore_->Release();
    }
}

HRESULT CMsgStoreWrapper::AnswerWrapperValue(ULONG* count, LPSPropValue* values) {
    if (count == nullptr || values == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *count = 0;
    *values = nullptr;
    LPSPropValue value = nullptr;
    if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&value))) ||
        value == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The reader owns this reference; a wrapper whose count reached 0 is being destroyed and
    // must not be handed out.
    if (refs_.AddRef() == 0) {
        MAPIFreeBuffer(value);
        LogWarning("CMsgStoreWrapper::GetProps: unable to get wrapper store - closed");
        return MAPI_E_NOT_FOUND;
    }
    std::memset(value, 0, sizeof *value);
    value->ulPropTag = PR_MSGSTORE_WRAPPER;
    value->Value.li.QuadPart = static_cast<LONGLONG>(reinterpret_cast<std::uintptr_t>(this));
    *count = 1;
    *values = value;
    LogDebug("CMsgStoreWrapper::GetProps: ok - got wrapper store");
    return S_OK;
}

CMsgStoreWrapper* CMsgStoreWrapper::AdoptWrapperValue(ULONGLONG value) {
    const auto address = static_cast<std::uintptr_t>(value);
    std::lock_guard<std::mutex> guard(g_registryMutex);
    const auto& registry = Registry();
    // Any store may answer the tag: a value that is not one of our live wrappers is never
    // dereferenced (it would be a forged or stale address).
    const auto found = std::find_if(registry.begin(), registry.end(), [&](CMsgStoreWrapper* candidate) {
        return reinterpret_cast<std::uintptr_t>(candidate) == address;
    });
    return found != registry.end() ? *found : nullptr;
}

CMsgStoreWrapper* CMsgStoreWrapper::FindInstance() {
    std::lock_guard<std::mutex> guard(g_registryMutex);
    const auto& registry = Registry();
    for (int pass = 1; pass <= 4; ++pass) {
        for (auto it = registry.rbegin(); it != registry.rend(); ++it) {
            CMsgStoreWrapper* candidate = *it;
            bool fits = true;
            switch (pass) {
                case 1:
                    fits = !candidate->spoolerSide_ && candidate->HasServerConnection();
                    break;
                case 2:
                    fits = candidate->HasServerConnection();
                    break;
                case 3:
                    fits = !candidate->spoolerSide_;
                    break;
                default:
                    break;
            }
            if (fits && candidate->refs_.AddRef() != 0) {  // a dying wrapper is passed over
                return candidate;
            }
        }
    }
    return nullptr;
}

bool CMsgStoreWrapper::HasServerConnection() {
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    return remote.Get() != nullptr;
}

IMsgStore* CMsgStoreWrapper::Remote() {
    return context_ != nullptr ? context_->GetRemoteBackEnd(spoolerSide_) : nullptr;
}

std::u16string CMsgStoreWrapper::GetUserAddress() {
    std::u16string address = context_ != nullptr ? context_->GetUserAddress() : std::u16string();
    if (address.empty()) {
        address = accountName_ + u"@" + serverName_;
    }
    if (address.size() > kUserAddressLimit) {
        address.resize(kUserAddressLimit);
    }
    return address;
}

// ---- IUnknown

HRESULT CMsgStoreWrapper::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    if (riid == IID_IMsgStore || riid == IID_IMAPIProp || riid == IID_IUnknown ||
        riid == IID_SORVAN_CMsgStoreWrapper) {
        if (refs_.AddRef() == 0) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<IMsgStore*>(this);
        return S_OK;
    }
    if (riid == IID_SORVAN_IStoreLogonOwner) {
        if (refs_.AddRef() == 0) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<IStoreLogonOwner*>(this);
        return S_OK;
    }
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    return remote.Get() != nullptr ? remote.Get()->QueryInterface(riid, object) : E_NOINTERFACE;
}

ULONG CMsgStoreWrapper::AddRef() {
    return refs_.AddRef();
}

ULONG CMsgStoreWrapper::Release() {
    const ULONG left = refs_.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

// ---- Passed to the side's server store

#define SORVAN_PASS_TO_REMOTE(call)  \
    InterfacePtr remote;             \
    remote.Attach(Remote(), false);  \
    if (remote.Get() == nullptr) {   \
        return MAPI_E_NETWORK_ERROR; \
    }                                \
    return remote.As<IMsgStore>()->call

HRESULT CMsgStoreWrapper::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    if (lppMAPIError != nullptr) {
        *lppMAPIError = nullptr;
    }
    SORVAN_PASS_TO_REMOTE(GetLastError(hResult, ulFlags, lppMAPIError));
}
HRESULT CMsgStoreWrapper::SaveChanges(ULONG ulFlags) {
    SORVAN_PASS_TO_REMOTE(SaveChanges(ulFlags));
}
HRESULT CMsgStoreWrapper::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) {
    if (lpPropTagArray != nullptr && lpPropTagArray->cValues == 1 &&
        lpPropTagArray->aulPropTag[0] == PR_MSGSTORE_WRAPPER) {
        return AnswerWrapperValue(lpcValues, lppPropArray);
    }
    SORVAN_PASS_TO_REMOTE(GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray));
}
HRESULT CMsgStoreWrapper::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    SORVAN_PASS_TO_REMOTE(GetPropList(ulFlags, lppPropTagArray));
}
HRESULT CMsgStoreWrapper::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) {
    SORVAN_PASS_TO_REMOTE(OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk));
}
HRESULT CMsgStoreWrapper::SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) {
    SORVAN_PASS_TO_REMOTE(SetProps(cValues, lpPropArray, lppProblems));
}
HRESULT CMsgStoreWrapper::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    SORVAN_PASS_TO_REMOTE(DeleteProps(lpPropTagArray, lppProblems));
}
HRESULT CMsgStoreWrapper::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                 ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                 LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    SORVAN_PASS_TO_REMOTE(CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress,
                                 lpInterface, lpDestObj, ulFlags, lppProblems));
}
HRESULT CMsgStoreWrapper::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                    LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                    ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    SORVAN_PASS_TO_REMOTE(
        CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems));
}
HRESULT CMsgStoreWrapper::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
    SORVAN_PASS_TO_REMOTE(GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames));
}
HRESULT CMsgStoreWrapper::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) {
    SORVAN_PASS_TO_REMOTE(GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags));
}
HRESULT CMsgStoreWrapper::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                 LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) {
    SORVAN_PASS_TO_REMOTE(Advise(cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection));
}
HRESULT CMsgStoreWrapper::Unadvise(ULONG_PTR ulConnection) {
    SORVAN_PASS_TO_REMOTE(Unadvise(ulConnection));
}
HRESULT CMsgStoreWrapper::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) {
    SORVAN_PASS_TO_REMOTE(
        CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2, ulFlags, lpulResult));
}
HRESULT CMsgStoreWrapper::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    SORVAN_PASS_TO_REMOTE(OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk));
}
HRESULT CMsgStoreWrapper::SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                           LPENTRYID lpEntryID) {
    SORVAN_PASS_TO_REMOTE(SetReceiveFolder(lpszMessageClass, ulFlags, cbEntryID, lpEntryID));
}
HRESULT CMsgStoreWrapper::GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                           LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) {
    SORVAN_PASS_TO_REMOTE(
        GetReceiveFolder(lpszMessageClass, ulFlags, lpcbEntryID, lppEntryID, lppszExplicitClass));
}
HRESULT CMsgStoreWrapper::GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    SORVAN_PASS_TO_REMOTE(GetReceiveFolderTable(ulFlags, lppTable));
}
HRESULT CMsgStoreWrapper::AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) {
    SORVAN_PASS_TO_REMOTE(AbortSubmit(cbEntryID, lpEntryID, ulFlags));
}
HRESULT CMsgStoreWrapper::SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) {
    SORVAN_PASS_TO_REMOTE(SetLockState(lpMessage, ulLockState));
}
HRESULT CMsgStoreWrapper::FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) {
    SORVAN_PASS_TO_REMOTE(FinishedMsg(ulFlags, cbEntryID, lpEntryID));
}
HRESULT CMsgStoreWrapper::NotifyNewMail(LPNOTIFICATION lpNotification) {
    SORVAN_PASS_TO_REMOTE(NotifyNewMail(lpNotification));
}

#undef SORVAN_PASS_TO_REMOTE

HRESULT CMsgStoreWrapper::GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) {
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    if (remote.Get() == nullptr) {
        LogError("StoreGetOutgoingQueue(flags=%08X): failed - no offline nor remote store available",
                 static_cast<unsigned>(ulFlags));
        return MAPI_E_NO_SUPPORT;
    }
    return remote.As<IMsgStore>()->GetOutgoingQueue(ulFlags, lppTable);
}

HRESULT CMsgStoreWrapper::StoreLogoff(ULONG* lpulFlags) {
    if (lpulFlags == nullptr) {
        LogError("StoreLogoff: missing flags parameter");
        return E_INVALIDARG;
    }
    LogInfo("StoreLogoff: called (flags=%08X)", static_cast<unsigned>(*lpulFlags));
    if (support_ != nullptr) {
        const HRESULT hr = support_->StoreLogoffTransports(lpulFlags);
        if (FAILED(hr)) {
            LogError("StoreLogoff: support failed: %s", FormatResult(hr).Text());
            return hr;
        }
        LogInfo("StoreLogoff: support ok; flags=%08X", static_cast<unsigned>(*lpulFlags));
    }
    loggedOff_.store(true, std::memory_order_release);
    LogInfo("StoreLogoff: ok - non cached mode");
    return S_OK;
}

// ---- Registration

void RegisterWrapperServices() {
    ProfileServices services = GetProfileServices();
    services.buildWrappedStoreEntryId = [](std::vector<BYTE>* wrapped) {
        *wrapped = WrappedStoreEntryId();
        return wrapped->empty() ? E_FAIL : S_OK;
    };
    services.makeWrapperStore = [](ProfileContext&, LPSPropValue serviceProps, LPMAPISUP support,
                                   IMsgStore* offlineStore, const ConnectionSettings& settings,
                                   bool spoolerSide, IMsgStore** wrapper) -> HRESULT {
        if (wrapper == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        CMsgStoreWrapper* made =
            CMsgStoreWrapper::Create(serviceProps, support, offlineStore, settings, spoolerSide);
        *wrapper = made;
        return made != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    };
    // The connection checker re-reads the profile and connects with the wrapper's own support.
    services.wrapperSupport = [](IMsgStore* store) -> LPMAPISUP {
        auto* wrapper = dynamic_cast<CMsgStoreWrapper*>(store);
        return wrapper != nullptr ? wrapper->OwnerSupport() : nullptr;
    };
    SetProfileServices(std::move(services));
}

}  // namespace sorvan
