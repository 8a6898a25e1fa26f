/*
 * Puts one MAPI message store in front of two: a local offline copy and the mail server's store.
 * Calls enter a frame that holds the synchroniser lock shared, records which store is answering,
 * and picks the local store when there is one, else the server's. Objects and tables from the
 * local store are handed out wrapped, and identity properties and entry IDs are translated so that
 * the client sees a single store. Sending, queue and lock state calls go to the server. Changed
 * property tags and removed folders are recorded on the local store for the synchroniser, and live
 * wrappers are kept in a process-wide registry.
 */
#include "mapi/offline/msg_store_wrapper.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/stream/stream_print.h"
#include "lib/base/text/format.h"
#include "lib/base/text/format_string.h"
#include "mapi/addressbook/ab_logon.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/offline/attach_wrapper.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/folder_wrapper_frame.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/property_wrappers.h"
#include "mapi/offline/table_wrapper.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/protocol/runtime/entry_id_names.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/store_functions.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The module name MAPI's wrapped store entry IDs of the provider library carry.
constexpr char16_t kModuleName[] = u"TARNID.DLL";
// The user's address is cut to this many characters.
constexpr std::size_t kUserAddressLimit = 255;
// A local IPM subtree entry ID shorter than this carries no store UID at bytes 4 to 19.
constexpr ULONG kMinimumSubtreeIdSize = 20;
// A restriction with this many body searches is sent to the server whole.
constexpr std::size_t kBodySearchLimit = 256;
// The store display name's text and its longest form.
constexpr std::uint32_t kTextStoreDisplayName = 15038;
// The limit counts a terminator: StoreDisplayName cuts the UTF-8 text to 1023 bytes.
constexpr std::size_t kDisplayNameLimit = 1024;
// How long GetOutgoingQueue waits for the server connection.
constexpr int kOutgoingQueueWaitMs = 15000;
// How long the logoff waits for the local sinks' deferred batches.
constexpr int kDeferredBatchesWaitMs = 5000;
// The icon the provider's marks on the local store name in its resource library.
constexpr int kProviderIconNumber = 104;

// The prefix of a call's log lines ("StoreOpenEntry(EID=...)"), cut to its buffer.
class CallName {
public:
    // vsnprintf cuts a longer prefix to 255 characters and still terminates it, so a long name
    // costs text in the log and nothing else. In the format attribute the implicit this is
    // argument 1, which makes the format argument 2 and the first value argument 3.
    explicit CallName(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text_, sizeof text_, format, arguments);
        va_end(arguments);
    }
    // The pointer leads into this object, so the CallName has to outlive each use of the text. The
    // call methods keep it as a local, and the lambdas that capture it by reference run before the
    // method returns. In a variadic log call it must be cast, because no conversion happens there.
    operator const char*() const { return text_; }  // NOLINT: read where a text is
private:
    // Holds 255 characters and the terminator.
    char text_[256];
};

// The synchroniser lock held shared for a call: connecting and disconnecting (exclusive) wait for
// it. Nothing without a context.
std::shared_lock<std::shared_mutex> SyncShared(ProfileContext* context) {
    // The caller has to keep the result in a named variable until its work is done; a discarded
    // temporary would unlock at once. An empty lock owns no mutex, so its destructor does nothing
    // and callers need no second path for a missing context.
    return context != nullptr ? std::shared_lock<std::shared_mutex>(context->SyncAccessLock())
                              : std::shared_lock<std::shared_mutex>();
}

// Copies the bytes out so that the MAPI buffer can be freed straight afterwards. MAPI returns a
// property it could not read under the same ID with type PT_ERROR, so the tag comparison keeps an
// error code from being read as a length and pointer. An absent value, a null pointer with a
// length and a value of zero bytes all give an empty vector; callers treat these alike.
std::vector<BYTE> BinaryOf(const SPropValue& value, ULONG tag) {
    if (value.ulPropTag != tag || (value.Value.bin.cb != 0 && value.Value.bin.lpb == nullptr)) {
        return {};
    }
    return std::vector<BYTE>(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
}

const char* TrueFalse(ULONG result) {
    return result != 0 ? "true" : "false";
}

// The live wrappers in order of creation (not counted: a wrapper leaves in its destructor).
std::mutex g_registryMutex;
// Callers hold g_registryMutex for as long as they use the list. It is allocated once and not
// deleted, so a wrapper destroyed while the process shuts down still finds a list to leave.
std::vector<CMsgStoreWrapper*>& Registry() {
    static auto* registry = new std::vector<CMsgStoreWrapper*>();  // lives as long as the process
    return *registry;
}

// The store's own 36-byte entry ID (flags 0, the provider UID, version 2, a store) wrapped by
// MAPI for the provider library; empty when MAPI cannot.
std::vector<BYTE> WrappedStoreEntryId() {
    // Layout of the entry: bytes 0 to 3 are the flags, 4 to 19 the provider UID, 20 the version
    // and 21 the object type. The initialiser leaves the flags and the rest at zero. Other code
    // here relies on the UID standing at offset 4 when it compares or replaces it.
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
        // MAPI owns the wrapped block, so its bytes are copied before MAPIFreeBuffer.
        // MAPIFreeBuffer accepts null, which covers the failed call too.
        const auto* bytes = reinterpret_cast<const BYTE*>(wrapped);
        result.assign(bytes, bytes + size);
    }
    MAPIFreeBuffer(wrapped);
    return result;
}

}  // namespace

// Builds the wrapper in an order that matters: construction, then the address book logon, then the
// local store, and only then the registry and the open objects, so that no other thread can find a
// half-built wrapper. Any failure gives null. The offline store may be null, in which case the
// wrapper works on the server store alone. On success the caller owns the wrapper's first
// reference.
CMsgStoreWrapper* CMsgStoreWrapper::Create(const SPropValue* serviceProps, LPMAPISUP support,
                                           IMsgStore* offlineStore, const ConnectionSettings& settings,
                                           bool spoolerSide) {
    CMsgStoreWrapper* wrapper = nullptr;
    // Allocation and the constructor may throw, and the exception becomes an HRESULT here. If the
    // constructor throws, wrapper is still null and there is nothing to release; if a later step
    // fails, Release gives back the partly prepared object.
    const HRESULT hr = CatchAndMap("CMsgStoreWrapper::Create", [&] {
        wrapper = new CMsgStoreWrapper(support, settings, spoolerSide);
        // The hooks capture the bare wrapper pointer and take no reference. A reference would form
        // a cycle, since the wrapper owns the address book logon that holds the hooks. The
        // destructor therefore closes and releases that logon before it gives up the state the
        // hooks read.
        ABLogonHooks hooks;
        // The server store's back end of this side, while the profile holds that store.
        hooks.backEnd = [wrapper]() -> CBackEnd* {
            IMsgStore* held = wrapper->context_->GetRemoteBackEnd(wrapper->spoolerSide_);
            if (held == nullptr) {
                return nullptr;
            }
            // Only the server store answers its own interface identifier.
            void* own = nullptr;
            CBackEnd* backEnd = nullptr;
            // The downcast to CMsgStore is valid only for an object that answers
            // IID_SORVAN_IMsgStore, hence the query before it. Two references are in play, one
            // from GetRemoteBackEnd and one from the query, and both are released; the caller is
            // left with the back end's own.
            if (SUCCEEDED(held->QueryInterface(IID_SORVAN_IMsgStore, &own)) && own != nullptr) {
                auto* server = static_cast<CMsgStore*>(static_cast<IMsgStore*>(own));
                backEnd = server->BackEnd();
                // AddRef answering 0 means that the back end is already being destroyed, so it is
                // reported as absent instead of being handed out.
                if (backEnd != nullptr && backEnd->AddRef() == 0) {
                    backEnd = nullptr;
                }
                server->Release();
            }
            held->Release();
            return backEnd;
        };
        hooks.cached = [wrapper] { return wrapper->offlineStore_ != nullptr; };
        wrapper->abLogon_ = CABLogon::Create(wrapper->context_, support, serviceProps,
                                             static_cast<IMsgStore*>(wrapper), std::move(hooks));
        if (wrapper->abLogon_ == nullptr) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        // Needs the constructor's default for wrappedUid_ in place, since PrepareOfflineStore
        // replaces it only if the local store proves usable. It also has to run before the
        // transport registration below, which passes on the final value.
        if (offlineStore != nullptr) {
            wrapper->PrepareOfflineStore(offlineStore);
        }
        return S_OK;
    });
    if (FAILED(hr)) {
        if (wrapper != nullptr) {
            wrapper->Release();
        }
        return nullptr;
    }
    // The transport then also claims this store's entry identifiers (the provider UID it claims
    // already).
    (void)XPLogon::RegisterWrapperUid(wrapper->wrappedUid_);
    {
        // The braces end the registry lock before RegisterOpenObject, which may wait for the
        // synchroniser. Waiting with the registry locked would stall FindInstance and the
        // destructor of every other wrapper.
        std::lock_guard<std::mutex> guard(g_registryMutex);
        Registry().push_back(wrapper);
    }
    // Filed with the open objects under the local store's entry ID (waiting while the
    // synchroniser holds that ID locked).
    if (wrapper->context_ != nullptr && wrapper->OfflineEntryIdSize() != 0) {
        (void)wrapper->context_->RegisterOpenObject(wrapper);
        // Remembered so that the destructor unregisters only a wrapper that was filed here.
        wrapper->registered_ = true;
    }
    return wrapper;
}

// Sets up a wrapper that can already serve the server store alone. The wrapped store entry ID is
// built once here and may come out empty; then IsOwnStoreEntryId matches nothing and
// FixupOfflineProps leaves the entry ID properties as the local store gave them.
CMsgStoreWrapper::CMsgStoreWrapper(LPMAPISUP support, const ConnectionSettings& settings, bool spoolerSide)
    : logon_(std::make_unique<CMSLogon>(this)),
      support_(support),
      context_(settings.context),
      serverName_(settings.host),
      accountName_(settings.user),
      spoolerSide_(spoolerSide),
      wrappedUid_(kStoreProviderUid),  // without a usable local store: the provider's own UID
      storeEntryId_(WrappedStoreEntryId()) {
    if (support_ != nullptr) {
        support_->AddRef();
    }
}

// Takes a reference to the local store and readies it for this side. On the main side the store
// has to yield its UID, or it is dropped again and the wrapper goes on as in server mode. The
// spooler side skips that block, so its wrappedUid_ stays the provider's own UID and
// offlineEntryIdSize_ is not set here.
void CMsgStoreWrapper::PrepareOfflineStore(IMsgStore* offlineStore) {
    offlineStore->AddRef();
    offlineStore_ = offlineStore;
    SetOfflineObject(offlineStore_);
    if (!spoolerSide_) {
        LPSPropValue subtree = nullptr;
        const HRESULT hr = HrGetOneProp(offlineStore_, PR_IPM_SUBTREE_ENTRYID, &subtree);
        const bool usable =
            SUCCEEDED(hr) && subtree != nullptr && subtree->ulPropTag == PR_IPM_SUBTREE_ENTRYID &&
            subtree->Value.bin.lpb != nullptr && subtree->Value.bin.cb >= kMinimumSubtreeIdSize;
        if (!usable) {
            // Without the store's UID the wrapper cannot tell its entry IDs apart: it works as in
            // non-cached mode.
            LogWarning("CMsgStoreWrapper: offline IPM subtree entry id %s - offline store not used",
                       FAILED(hr) ? GetErrorName(hr) : "too short");
            MAPIFreeBuffer(subtree);
            SetOfflineObject(nullptr);
            offlineStore_->Release();
            offlineStore_ = nullptr;
            return;
        }
        // A MAPI entry ID starts with 4 flag bytes followed by the 16-byte UID of the store, so
        // bytes 4 to 19 are copied. The minimum size of 20 checked above is exactly 4 + 16 and
        // keeps this copy within the value.
        std::memcpy(wrappedUid_.ab, subtree->Value.bin.lpb + 4, sizeof wrappedUid_.ab);
        offlineEntryIdSize_ = subtree->Value.bin.cb;
        MAPIFreeBuffer(subtree);

        const std::string display = ProductTitle();
        char icon[64];
        // The same number is used twice, giving "tarnidRes32.dll,#104,#104".
        std::snprintf(icon, sizeof icon, "tarnidRes32.dll,#%d,#%d", kProviderIconNumber, kProviderIconNumber);
        // The marks go directly to the local store and not through this wrapper's SetProps, so
        // they are not recorded as changed tags for the synchroniser. The property holds only
        // pointers; display and icon stay alive until both calls have returned.
        SPropValue mark{};
        mark.ulPropTag = kProviderDisplayNameTag;
        mark.Value.lpszA = const_cast<char*>(display.c_str());
        (void)HrSetOneProp(offlineStore_, &mark);
        mark.ulPropTag = kProviderIconTag;
        mark.Value.lpszA = icon;
        (void)HrSetOneProp(offlineStore_, &mark);
    }

    // GetProps succeeds with a warning even if one of the two is missing, and answers in the order
    // asked. BinaryOf checks each tag, so one missing value leaves its own vector empty without
    // spoiling the other. An empty offlineStoreEntryId_ later means that the wrapper is not filed
    // with the open objects and that SaveChanges announces nothing.
    SizedSPropTagArray<2> identityTags{2, {PR_MDB_PROVIDER, PR_STORE_ENTRYID}};
    ULONG count = 0;
    LPSPropValue identity = nullptr;
    if (SUCCEEDED(offlineStore_->GetProps(identityTags.AsTagArray(), 0, &count, &identity)) &&
        identity != nullptr && count == 2) {
        offlineProviderUid_ = BinaryOf(identity[0], PR_MDB_PROVIDER);
        offlineStoreEntryId_ = BinaryOf(identity[1], PR_STORE_ENTRYID);
    }
    MAPIFreeBuffer(identity);

    PreparePurgatory();

    if (!spoolerSide_ && context_ != nullptr) {
        ULONG size = 0;
        LPENTRYID inbox = nullptr;
        // A null message class asks for the default receive folder, normally the inbox, which
        // becomes the context's selected folder until something else is chosen. Failure is
        // harmless: the selection is then left as it was.
        if (SUCCEEDED(offlineStore_->GetReceiveFolder(nullptr, 0, &size, &inbox, nullptr)) &&
            inbox != nullptr) {
            context_->SetCurrentSelectedFolder(size, reinterpret_cast<const BYTE*>(inbox));
        }
        MAPIFreeBuffer(inbox);
    }
}

// Creates the folder beside the IPM subtree, under the subtree's parent, which keeps it out of the
// tree a mail client shows. The main and the spooler side use different names, so that one side
// emptying its folder at start does not take away what the other is using. Failure is logged and
// leaves purgatory_ empty, and the store still opens.
void CMsgStoreWrapper::PreparePurgatory() {
    const WCHAR* name = reinterpret_cast<const WCHAR*>(spoolerSide_ ? kSpoolerPurgatory : kMainPurgatory);
    MapiFolderPtr parent;
    HRESULT hr = parent.OpenIPMSubtree(offlineStore_, MAPI_BEST_ACCESS);
    if (SUCCEEDED(hr)) {
        hr = parent.OpenParentInStore(offlineStore_, MAPI_BEST_ACCESS);
    }
    if (SUCCEEDED(hr)) {
        hr = parent.CreateChild(&purgatory_, FOLDER_GENERIC, name, OPEN_IF_EXISTS);
    }
    if (SUCCEEDED(hr)) {
        // What an earlier run left there is of no use to this one.
        hr = purgatory_.Get()->EmptyFolder(0, nullptr, 0);
    }
    if (FAILED(hr)) {
        LogWarning("CMsgStoreWrapper: unable to prepare the purgatory folder: %s", GetErrorName(hr));
        (void)purgatory_.Reset();
    }
}

// Order matters here. The wrapper first leaves the open objects and the registry, so that no new
// caller finds it, then closes the address book logon and logs off, and last saves the removed
// folders while the local store is still held. SetOfflineObject(nullptr) comes before the store's
// release so that the base class keeps no pointer to a released object.
CMsgStoreWrapper::~CMsgStoreWrapper() {
    if (registered_) {
        (void)context_->UnregisterOpenObject(this);
    }
    {
        std::lock_guard<std::mutex> guard(g_registryMutex);
        auto& registry = Registry();
        // Searched from the back, since the list is in order of creation. erase wants a forward
        // iterator, and base() of a reverse iterator points one element further on, hence
        // std::next first. In a list of A and B, found at B gives std::next(found).base() pointing
        // at B.
        const auto found = std::find(registry.rbegin(), registry.rend(), this);
        if (found != registry.rend()) {
            registry.erase(std::next(found).base());
        }
    }
    logon_.reset();
    // Closed before the logoff below because its hooks read this wrapper's members. With the
    // pointer set to null, Logoff skips its own Close.
    if (abLogon_ != nullptr) {
        abLogon_->Close();
        abLogon_->Release();
        abLogon_ = nullptr;
    }
    if (!LoggedOff()) {
        // A store MAPI never logged off tells the transports anyway. Not through the call frame:
        // the last reference may go while the synchroniser lock is held exclusively.
        ULONG flags = LOGOFF_ABORT;
        (void)Logoff(&flags);
    }
    if (support_ != nullptr) {
        support_->Release();
    }
    // The folders removed offline are kept on the local store for the synchroniser.
    if (const HRESULT hr = SaveOfflineRmEntries(); FAILED(hr)) {
        LogError("CMsgStoreWrapper: unable to save the offline removed entries: %s", GetErrorName(hr));
    }
    ClearRemoteFoldersCache();
    SetOfflineObject(nullptr);
    if (offlineStore_ != nullptr) {
        offlineStore_->Release();
    }
}

void CMsgStoreWrapper::ReleaseCachedFolder(IUnknown* folder) {
    if (folder != nullptr) {
        folder->Release();
    }
}

void CMsgStoreWrapper::ClearRemoteFoldersCache() {
    std::lock_guard<std::mutex> guard(remoteFoldersMutex_);
    remoteFolders_.Clear();
}

std::size_t CMsgStoreWrapper::RemoteFoldersCacheCount() {
    std::lock_guard<std::mutex> guard(remoteFoldersMutex_);
    return static_cast<std::size_t>(remoteFolders_.Count());
}

// Answers the wrapper's address as a 64-bit property value together with one reference for the
// reader. AdoptWrapperValue on the reading side turns it back into a pointer and that reference
// passes to its caller; a reader that drops the value without adopting it keeps the wrapper alive.
// The outputs are cleared first, so a failure leaves a count of 0 and no array.
HRESULT CMsgStoreWrapper::AnswerWrapperValue(ULONG* count, LPSPropValue* values, const char* prefix) {
    if (count == nullptr || values == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *count = 0;
    *values = nullptr;
    LPSPropValue value = nullptr;
    // Allocated before the reference is taken, so that a failed allocation leaves no reference to
    // undo.
    if (const HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&value));
        FAILED(hr) || value == nullptr) {
        if (prefix != nullptr) {
            LogError("%s: memory allocation error: %s", prefix,
                     FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY).Text());
        }
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The reader owns this reference; a wrapper whose count reached 0 is being destroyed and
    // must not be handed out.
    if (!TryAddRef()) {
        MAPIFreeBuffer(value);
        if (prefix != nullptr) {
            LogWarning("%s: no message store", prefix);
        } else {
            LogWarning("CMsgStoreWrapper::GetProps: unable to get wrapper store - closed");
        }
        return MAPI_E_NOT_FOUND;
    }
    std::memset(value, 0, sizeof *value);
    value->ulPropTag = PR_MSGSTORE_WRAPPER;
    value->Value.li.QuadPart = static_cast<LONGLONG>(reinterpret_cast<std::uintptr_t>(this));
    *count = 1;
    *values = value;
    if (prefix != nullptr) {
        LogDebug("%s: return message store wrapper", prefix);
    } else {
        LogDebug("CMsgStoreWrapper::GetProps: ok - got wrapper store");
    }
    return S_OK;
}

// Takes no reference of its own, since the value already carries the one AnswerWrapperValue took.
// That reference also keeps the found wrapper alive after the registry lock is gone. A null result
// means that the address belongs to none of this process's live wrappers, and then nothing is
// released.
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

// Tells which wrapper, if any, stands behind a store, without a cast that a foreign store could
// break. The wrapper comes back with a reference for the caller to release. With answered true and
// a null result, the store did answer the tag but with an address that is not in this process's
// registry; with answered false it did not know the tag.
CMsgStoreWrapper* CMsgStoreWrapper::WrapperOfStore(IMsgStore* store, bool* answered) {
    if (answered != nullptr) {
        *answered = false;
    }
    if (store == nullptr) {
        return nullptr;
    }
    SizedSPropTagArray<1> tags{1, {PR_MSGSTORE_WRAPPER}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    CMsgStoreWrapper* wrapper = nullptr;
    if (SUCCEEDED(store->GetProps(tags.AsTagArray(), 0, &count, &values)) && count == 1 &&
        values != nullptr && values[0].ulPropTag == PR_MSGSTORE_WRAPPER) {
        if (answered != nullptr) {
            *answered = true;
        }
        wrapper = AdoptWrapperValue(static_cast<ULONGLONG>(values[0].Value.li.QuadPart));
    }
    MAPIFreeBuffer(values);
    return wrapper;
}

// Picks a wrapper for callers that have no store at hand, and returns it with a reference. Four
// passes go from strict to loose: main side with a server connection, either side with one, main
// side without one, and finally anything alive. Each pass runs from the newest to the oldest. With
// an old connected spooler wrapper and a new unconnected main one, pass 2 returns the spooler's.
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
            // Leaving the registry is one of the destructor's own steps, so a wrapper whose count
            // has reached 0 can still be listed for a moment. A plain AddRef would revive it;
            // TryAddRef refuses.
            if (fits && candidate->TryAddRef()) {  // a dying wrapper is passed over
                return candidate;
            }
        }
    }
    return nullptr;
}

// Remote() hands out a reference that somebody has to give back. InterfacePtr takes it over
// without adding one and releases it at the end of the scope, the pattern used throughout for the
// server store.
bool CMsgStoreWrapper::HasServerConnection() {
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    return remote.Get() != nullptr;
}

bool CMsgStoreWrapper::IsServerOnly() {
    return offlineStore_ == nullptr && HasServerConnection();
}

// Blocks for up to ms milliseconds. It must not be called with the synchroniser lock held shared,
// because connecting takes that lock exclusively and could not finish before the wait ran out.
bool CMsgStoreWrapper::WaitForServerConnection(int ms) {
    return context_ != nullptr && context_->GetBackEndOrWait(spoolerSide_, ms);
}

// The pointer may be null, and it carries a reference that belongs to the caller. It is asked for
// afresh on each call and not cached, since the connection can come and go during the wrapper's
// life.
IMsgStore* CMsgStoreWrapper::Remote() {
    return context_ != nullptr ? context_->GetRemoteBackEnd(spoolerSide_) : nullptr;
}

std::u16string CMsgStoreWrapper::GetUserAddress() {
    // The context passes over an address held as an error value (another tag than the text's).
    std::u16string address = context_ != nullptr ? context_->GetUserAddress() : std::u16string();
    if (address.empty()) {
        address = accountName_ + u"@" + serverName_;
    }
    if (address.size() > kUserAddressLimit) {
        address.resize(kUserAddressLimit);
    }
    return address;
}

// The getters from here on answer 0 or false when the wrapper has no context, so a caller cannot
// tell a missing context from a value that is really 0.
std::uint32_t CMsgStoreWrapper::GetCurrentUserID() {
    return context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
}
std::uint32_t CMsgStoreWrapper::GetContainerID() {
    return context_ != nullptr ? context_->Identifier(ProfileId::kContainer) : 0;
}
std::uint32_t CMsgStoreWrapper::GetSharedRootOwnerID() {
    return context_ != nullptr ? context_->Identifier(ProfileId::kSharedOwner) : 0;
}
std::uint32_t CMsgStoreWrapper::GetSharedRootContainerID() {
    return context_ != nullptr ? context_->Identifier(ProfileId::kSharedContainer) : 0;
}
bool CMsgStoreWrapper::GetMACLSupport() {
    return context_ != nullptr && context_->ServerSupportsAcl();
}
std::uint32_t CMsgStoreWrapper::GetAllowChangePasswd() {
    return context_ != nullptr ? context_->Password().allowChangePasswd : 0;
}
std::uint32_t CMsgStoreWrapper::GetNoEditAccountInfo() {
    return context_ != nullptr ? context_->Password().noEditAccountInfo : 0;
}

// The comparison is byte for byte, so only the exact wrapped form built at construction counts as
// the store itself. An empty storeEntryId_ is ruled out first; otherwise an ID of zero bytes would
// match it.
bool CMsgStoreWrapper::IsOwnStoreEntryId(ULONG size, const void* entryId) const {
    return entryId != nullptr && !storeEntryId_.empty() && size == storeEntryId_.size() &&
           std::memcmp(entryId, storeEntryId_.data(), size) == 0;
}

// ---- The call frame

template <typename Call>
HRESULT CMsgStoreWrapper::Framed(const char* prefix, Call&& call) {
    // The lock is taken before the store is chosen, so the server store cannot be connected or
    // dropped between the choice and the call. std::shared_mutex must not be locked twice by one
    // thread, so code run inside a frame must not enter another. GetProps and OpenProperty
    // therefore let their server attempt return before they start a frame of their own.
    const auto hold = SyncShared(context_);
    const WrapperCallGuard bracket(context_);
    // The source begins as the wrapper and changes once a store is about to be called.
    // GetLastError reads it to decide whom to ask, so a refusal made here is not blamed on a store
    // that never saw the call.
    SetLastErrorSource(ErrorSource::kWrapper);
    if (offlineStore_ != nullptr) {
        SetLastErrorSource(ErrorSource::kOffline);
        return call(offlineStore_, true);
    }
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    if (remote.Get() != nullptr) {
        SetLastErrorSource(ErrorSource::kServer);
        return call(remote.As<IMsgStore>(), false);
    }
    LogError("%s: failed - no offline nor remote store available", prefix);
    return E_FAIL;
}

// Like Framed, but the local store is not considered. Without a connection it returns the caller's
// missing code and leaves the error source at the wrapper. A caller can thus tell "no server
// store" from a server that answered with the same code, by looking at LastErrorFrom().
template <typename Call>
HRESULT CMsgStoreWrapper::FramedOnServer(HRESULT missing, Call&& call) {
    const auto hold = SyncShared(context_);
    const WrapperCallGuard bracket(context_);
    SetLastErrorSource(ErrorSource::kWrapper);
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    if (remote.Get() == nullptr) {
        return missing;
    }
    SetLastErrorSource(ErrorSource::kServer);
    return call(remote.As<IMsgStore>());
}

// ---- Wrapping

namespace {

// Whether `object` is one of our wrappers (it answers the wrappers' own interface).
bool IsWrapper(LPUNKNOWN object) {
    // The query adds a reference through the GenericWrapper base, so it is released through that
    // same base. The caller's own reference to the object is untouched.
    void* base = nullptr;
    if (FAILED(object->QueryInterface(IID_GenericWrapper, &base)) || base == nullptr) {
        return false;
    }
    static_cast<GenericWrapper*>(base)->Release();
    return true;
}

}  // namespace

// Wraps a message of the local store and, where possible, tells the wrapper its parent folder and
// whether that folder belongs to the user's own store. A missing parent ID, a parent that does not
// open or one that is no folder leads to the plain form at the end.
CMessageWrapper* CMsgStoreWrapper::WrapLocalMessage(LPMESSAGE message) {
    // A message whose parent opens as a folder of the local store knows its folder; others (an
    // embedded message) look for their root message.
    const std::vector<BYTE> parent = folder_wrapper::ReadBinary(message, PR_PARENT_ENTRYID);
    if (!parent.empty() && offlineStore_ != nullptr) {
        ULONG type = 0;
        LPUNKNOWN opened = nullptr;
        if (SUCCEEDED(offlineStore_->OpenEntry(static_cast<ULONG>(parent.size()),
                                               reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(parent.data())),
                                               &IID_IUnknown, 0, &type, &opened)) &&
            opened != nullptr) {
            // Opened only to learn the object's type; MapiFolderPtr opens the folder again under
            // its own management.
            opened->Release();
            if (type == MAPI_FOLDER) {
                // Stays true when the folder cannot be opened or there is no context to ask, so an
                // unknown folder is treated as the user's own.
                bool owned = true;
                MapiFolderPtr folder;
                if (SUCCEEDED(folder.OpenFromStore(
                        offlineStore_, static_cast<ULONG>(parent.size()),
                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(parent.data())), 0)) &&
                    Context() != nullptr) {
                    owned = Context()->IsOwnStoreObject(folder.Get());
                }
                return CMessageWrapper::Create(message, this, static_cast<ULONG>(parent.size()),
                                               parent.data(), false, owned);
            }
        }
    }
    return CMessageWrapper::Create(message, this);
}

// Replaces an object from the local store with the matching wrapper, found by asking for
// interfaces in a fixed order: table, stream and storage, folder, message, attachment, store. A
// successful query adds a reference, so the original one is released and the queried one carries
// on. If wrapping fails, the caller gets null and MAPI_E_NOT_ENOUGH_MEMORY, not the bare object.
// On success the incoming hr is returned unchanged, which keeps warnings.
HRESULT CMsgStoreWrapper::WrapObject(HRESULT hr, LPUNKNOWN* object, ULONG flags, ULONG tag,
                                     GenericWrapper* owner) {
    (void)flags;
    (void)tag;
    if (object == nullptr) {
        return hr;
    }
    if (FAILED(hr) || *object == nullptr) {
        if (*object != nullptr) {
            (*object)->Release();  // a failed call hands nothing out
            *object = nullptr;
        }
        return hr;
    }
    {
        void* asked = nullptr;
        if (SUCCEEDED((*object)->QueryInterface(IID_IMAPITable, &asked)) && asked != nullptr) {
            (*object)->Release();
            auto* table = static_cast<LPMAPITABLE>(asked);
            // WrapLocalTable receives the queried reference, and table is written back whatever
            // the outcome, so a failed wrap leaves null in the caller's pointer.
            const HRESULT wrapped = WrapLocalTable(hr, &table, false, 0xFFFFFFFF, owner);
            *object = table;
            return wrapped;
        }
    }
    // Streams and storages opened through a wrapper come first: an object that is also a folder
    // stays what it was asked as. They record the opened property in the owner's changed tags.
    if (owner != nullptr) {
        void* asked = nullptr;
        if (SUCCEEDED((*object)->QueryInterface(IID_IStream, &asked)) && asked != nullptr) {
            (*object)->Release();
            StreamWrapper* wrapper = StreamWrapper::Create(owner, tag, static_cast<LPSTREAM>(asked));
            *object = wrapper != nullptr ? static_cast<IStream*>(wrapper) : nullptr;
            return wrapper != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
        }
        if (SUCCEEDED((*object)->QueryInterface(IID_IStorage, &asked)) && asked != nullptr) {
            (*object)->Release();
            StorageWrapper* wrapper = StorageWrapper::Create(owner, tag, static_cast<LPSTORAGE>(asked));
            *object = wrapper != nullptr ? static_cast<IStorage*>(wrapper) : nullptr;
            return wrapper != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
        }
    }
    {
        void* asked = nullptr;
        if (SUCCEEDED((*object)->QueryInterface(IID_IMAPIFolder, &asked)) && asked != nullptr) {
            // A folder wrapper of ours (a server object never reaches here) is not wrapped twice.
            if (IsWrapper(*object)) {
                static_cast<IUnknown*>(asked)->Release();
                return hr;
            }
            (*object)->Release();
            auto* folder = static_cast<LPMAPIFOLDER>(asked);
            // The queried folder reference is released right after Create, unlike in the other
            // branches, where nothing here releases it once Create has been given the object. Keep
            // that difference when changing a branch, or references leak or are released twice.
            CMAPIFolderWrapper* wrapper = CMAPIFolderWrapper::Create(folder, this);
            folder->Release();
            *object = wrapper != nullptr ? static_cast<IMAPIFolder*>(wrapper) : nullptr;
            return wrapper != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
        }
    }
    {
        void* asked = nullptr;
        if (SUCCEEDED((*object)->QueryInterface(IID_IMessage, &asked)) && asked != nullptr) {
            // A message wrapper of ours is not wrapped twice.
            if (IsWrapper(*object)) {
                static_cast<IUnknown*>(asked)->Release();
                return hr;
            }
            (*object)->Release();
            CMessageWrapper* wrapper = WrapLocalMessage(static_cast<LPMESSAGE>(asked));
            *object = wrapper != nullptr ? static_cast<IMessage*>(wrapper) : nullptr;
            return wrapper != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
        }
    }
    // An attachment reached without its message wrapper: a wrapper without a parent.
    {
        void* asked = nullptr;
        if (SUCCEEDED((*object)->QueryInterface(IID_IAttachment, &asked)) && asked != nullptr) {
            if (IsWrapper(*object)) {
                static_cast<IUnknown*>(asked)->Release();
                return hr;
            }
            (*object)->Release();
            CAttachWrapper* wrapper = CAttachWrapper::Create(static_cast<LPATTACH>(asked), this, nullptr);
            *object = wrapper != nullptr ? static_cast<IAttach*>(wrapper) : nullptr;
            return wrapper != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
        }
    }
    void* asked = nullptr;
    if (FAILED((*object)->QueryInterface(IID_IMsgStore, &asked)) || asked == nullptr) {
        return hr;  // none of the wrapped kinds: as it is
    }
    // Plain pointer comparison against the store this wrapper holds. On a match both references to
    // the local store are released, the one from the query and the original, and the caller
    // receives the wrapper itself with a new reference in their place.
    const bool local = offlineStore_ != nullptr && static_cast<IMsgStore*>(asked) == offlineStore_;
    static_cast<IUnknown*>(asked)->Release();
    (*object)->Release();
    if (!local) {
        // Another store than the local one would leave the wrapper behind.
        *object = nullptr;
        return E_NOINTERFACE;
    }
    GenericWrapper::AddRef();  // alive: the caller is inside one of its calls
    *object = static_cast<IMsgStore*>(this);
    return hr;
}

// The bare table pointer is overwritten with the result of Create, so nothing here releases the
// inner table afterwards. A failed or empty result passes through untouched, which lets callers
// chain this directly onto the store's call.
HRESULT CMsgStoreWrapper::WrapLocalTable(HRESULT hr, LPMAPITABLE* table, bool associated, ULONG access,
                                         GenericWrapper* owner) {
    if (table == nullptr || FAILED(hr) || *table == nullptr) {
        return hr;
    }
    *table = CMAPITableWrapper::Create(*table, associated, access, this, owner);
    return *table != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
}

// The counterpart for tables of the server store, which need a different wrapper class;
// GetOutgoingQueue uses it. Failure handling is the same as for local tables.
HRESULT CMsgStoreWrapper::WrapRemoteTable(HRESULT hr, LPMAPITABLE* table, GenericWrapper* owner) {
    if (table == nullptr || FAILED(hr) || *table == nullptr) {
        return hr;
    }
    *table = CVynMAPITableWrapper::Create(*table, this, owner);
    return *table != nullptr ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
}

// ---- IUnknown

HRESULT CMsgStoreWrapper::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    // TryAddRef instead of AddRef, so a wrapper whose count has already reached 0 refuses with
    // MAPI_E_INVALID_OBJECT. IUnknown is answered with the same IMsgStore pointer in all cases, as
    // COM identity demands.
    if (riid == IID_IMsgStore || riid == IID_IMAPIProp || riid == IID_IUnknown ||
        riid == IID_SORVAN_CMsgStoreWrapper) {
        if (!TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<IMsgStore*>(this);
        return S_OK;
    }
    // The reference on the wrapper is temporary: it keeps the destructor from closing the address
    // book logon during these lines. What the caller receives is the logon's own reference, so the
    // wrapper's is dropped again.
    if (riid == IID_SORVAN_ABLogon && abLogon_ != nullptr) {
        if (!TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        abLogon_->AddRef();
        *object = static_cast<IABLogon*>(abLogon_);
        Release();
        return S_OK;
    }
    if (riid == IID_GenericWrapper) {
        if (!TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<GenericWrapper*>(this);
        return S_OK;
    }
    if (riid == IID_SORVAN_IStoreLogonOwner) {
        if (!TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<IStoreLogonOwner*>(this);
        return S_OK;
    }
    // Interfaces the wrapper does not know go to the server store, in cached mode as well; the
    // local store is not asked. The pointer returned then belongs to the server's object and not
    // to this wrapper.
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    return remote.Get() != nullptr ? remote.Get()->QueryInterface(riid, object) : E_NOINTERFACE;
}

ULONG CMsgStoreWrapper::AddRef() {
    // A wrapper being destroyed takes no reference (0): found through the registries, it is
    // passed over.
    return TryAddRef() ? static_cast<ULONG>(ReferenceCount()) : 0;
}

ULONG CMsgStoreWrapper::Release() {
    return GenericWrapper::Release();
}

// Answers 0 without a local store. Create relies on that to leave such a wrapper out of the open
// objects, which are filed by this ID.
ULONG CMsgStoreWrapper::OfflineEntryIdSize() {
    return offlineStore_ != nullptr ? static_cast<ULONG>(offlineStoreEntryId_.size()) : 0;
}

const BYTE* CMsgStoreWrapper::OfflineEntryIdBytes() {
    return offlineStore_ != nullptr && !offlineStoreEntryId_.empty() ? offlineStoreEntryId_.data() : nullptr;
}

// Forwards the pool's additions to the context and has to stay paired with ObjectRemoved; an
// object registered here and not removed would remain in the context's list after its release.
void CMsgStoreWrapper::ObjectAdded(GenericSyncObjectPool* /*pool*/, GenericSyncObject* object) {
    if (context_ != nullptr && object != nullptr) {
        context_->RegisterSyncObject(object);
    }
}

void CMsgStoreWrapper::ObjectRemoved(GenericSyncObjectPool* /*pool*/, GenericSyncObject* object) {
    if (context_ != nullptr && object != nullptr) {
        context_->UnregisterSyncObject(object);
    }
}

// ---- IMAPIProp and IMsgStore

namespace {

// Logs a passed call's outcome: failures as errors, successes at debug level.
HRESULT Logged(const char* prefix, bool offline, HRESULT hr) {
    // Returns hr unchanged, so a call can be wrapped in a return statement. Only the severity bit
    // decides the level, which means that MAPI warnings are logged as successes.
    if (FAILED(hr)) {
        LogError("%s: %s failed: %08X (%s)", prefix, offline ? "offline" : "remote",
                 static_cast<unsigned>(hr), GetErrorName(hr));
    } else {
        LogDebug("%s: %s ok", prefix, offline ? "offline" : "remote");
    }
    return hr;
}

}  // namespace

// The call on the local store, else the side's server store, unchanged.
#define SORVAN_FRAMED(name, call) \
    return Framed(                \
        name, [&](IMsgStore* store, bool offline) -> HRESULT { return Logged(name, offline, store->call); })

// Does not go through Framed, because Framed sets the error source anew and would wipe out the
// very thing this method has to read. The store that answered last is asked for its details. If
// the server store has gone in the meantime its details went with it, and the answer is
// MAPI_E_NETWORK_ERROR.
HRESULT CMsgStoreWrapper::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    const auto hold = SyncShared(context_);
    const WrapperCallGuard bracket(context_);
    if (lppMAPIError != nullptr) {
        *lppMAPIError = nullptr;
    }
    // The source is the wrapper's when no store was reached or the wrapper refused the call
    // itself. There is no extended error text then, so the result is E_FAIL, with E_ACCESSDENIED
    // passed back as it came.
    switch (LastErrorFrom()) {
        case ErrorSource::kServer: {
            InterfacePtr remote;
            remote.Attach(Remote(), false);
            return remote.Get() != nullptr
                       ? remote.As<IMsgStore>()->GetLastError(hResult, ulFlags, lppMAPIError)
                       : MAPI_E_NETWORK_ERROR;
        }
        case ErrorSource::kOffline:
            if (offlineStore_ != nullptr) {
                return offlineStore_->GetLastError(hResult, ulFlags, lppMAPIError);
            }
            return E_FAIL;
        default:
            return hResult == E_ACCESSDENIED ? E_ACCESSDENIED : E_FAIL;
    }
}
HRESULT CMsgStoreWrapper::SaveChanges(ULONG ulFlags) {
    const CallName name("StoreSaveChanges(flags=%08X)", static_cast<unsigned>(ulFlags));
    return Framed(name, [&](IMsgStore* store, bool offline) -> HRESULT {
        if (!offline) {
            return Logged(name, false, store->SaveChanges(ulFlags));
        }
        // The changed tags go first: a store saved without them would lose them for the
        // synchroniser.
        HRESULT hr = SaveModProps(false);
        if (FAILED(hr)) {
            LogError("%s: unable to save modified properties: %s", static_cast<const char*>(name),
                     FormatResult(hr).Text());
            return hr;
        }
        // The synchroniser is told only after this save has succeeded. Announced earlier, it could
        // read the store before the change was there.
        hr = store->SaveChanges(ulFlags);
        if (FAILED(hr)) {
            LogError("%s: unable to save offline changes: %s", static_cast<const char*>(name),
                     FormatResult(hr).Text());
            return hr;
        }
        LogInfo("%s: ok - signal object change", static_cast<const char*>(name));
        if (context_ != nullptr && !offlineStoreEntryId_.empty()) {
            context_->Synchroniser()->OfflineObjChanged(OfflineChange::kModified,
                                                        static_cast<ULONG>(offlineStoreEntryId_.size()),
                                                        offlineStoreEntryId_.data());
        }
        return hr;
    });
}
// Three routes: the wrapper's own address, the server store object, and everything else through
// the frame. The first two apply only when the tag is asked for alone; a request for two tags that
// includes one of them goes to the store like any other.
HRESULT CMsgStoreWrapper::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) {
    if (lpPropTagArray != nullptr && lpPropTagArray->cValues == 1 &&
        lpPropTagArray->aulPropTag[0] == PR_MSGSTORE_WRAPPER) {
        // The wrapper answers this one itself, with or without a store behind it.
        const auto hold = SyncShared(context_);
        const WrapperCallGuard bracket(context_);
        SetLastErrorSource(ErrorSource::kWrapper);
        return AnswerWrapperValue(lpcValues, lppPropArray);
    }
    const CallName name("StoreGetProps(flags=%08X)", static_cast<unsigned>(ulFlags));
    if (lpPropTagArray != nullptr && lpPropTagArray->cValues == 1 &&
        lpPropTagArray->aulPropTag[0] == PR_MSGSTORE_OBJECT) {
        // The side's server store answers for itself, in either mode.
        const HRESULT hr = FramedOnServer(MAPI_E_NOT_FOUND, [&](IMsgStore* server) {
            return server->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
        });
        // MAPI_E_NOT_FOUND has two meanings here. With the source at kServer the server itself
        // said so, and that is the final answer. With the source still at kWrapper there was no
        // server store, and the tag falls through to the frame below.
        if (hr != MAPI_E_NOT_FOUND || LastErrorFrom() == ErrorSource::kServer) {
            if (FAILED(hr)) {
                LogError("%s: unable to get remote store: %s", static_cast<const char*>(name),
                         FormatResult(hr).Text());
            } else {
                LogDebug("%s: ok - got remote store", static_cast<const char*>(name));
            }
            return hr;
        }
        // Without a server store the tag is asked like any other.
    }
    return Framed(name, [&](IMsgStore* store, bool offline) -> HRESULT {
        HRESULT hr = store->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
        if (offline && lpcValues != nullptr && lppPropArray != nullptr) {
            // Access is passed as -1, which leaves PR_ACCESS and PR_ACCESS_LEVEL as the store gave
            // them. Identity is true because these properties describe the store itself, so its
            // entry ID, record key and display name are replaced as well.
            hr = FixupOfflineProps(hr, *lpcValues, *lppPropArray, offlineStore_, -1, true);
        }
        if (FAILED(hr)) {
            LogError("%s: unable to get %s properties: %s", static_cast<const char*>(name),
                     offline ? "offline" : "remote", FormatResult(hr).Text());
        } else {
            LogDebug("%s: ok - got %s properties", static_cast<const char*>(name),
                     offline ? "offline" : "remote");
        }
        return hr;
    });
}
HRESULT CMsgStoreWrapper::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    const CallName name("StoreGetPropList(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FRAMED(name, GetPropList(ulFlags, lppPropTagArray));
}
// PR_MSGSTORE_OBJECT is tried on the server first, by the same rule as in GetProps. In the frame,
// whatever the local store opens is wrapped with this wrapper as owner, so that a stream or
// storage can note the changed tag on it.
HRESULT CMsgStoreWrapper::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) {
    const CallName name("StoreOpenProperty(PTAG=%08X, flags=%08X)", static_cast<unsigned>(ulPropTag),
                        static_cast<unsigned>(ulFlags));
    if (ulPropTag == PR_MSGSTORE_OBJECT) {
        const HRESULT hr = FramedOnServer(MAPI_E_NOT_FOUND, [&](IMsgStore* server) {
            return server->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
        });
        if (hr != MAPI_E_NOT_FOUND || LastErrorFrom() == ErrorSource::kServer) {
            if (FAILED(hr)) {
                LogError("%s: unable to get remote store: %s", static_cast<const char*>(name),
                         FormatResult(hr).Text());
            } else {
                LogDebug("%s: ok - got remote store", static_cast<const char*>(name));
            }
            return hr;
        }
    }
    return Framed(name, [&](IMsgStore* store, bool offline) -> HRESULT {
        if (offline && (ulPropTag == PR_MDB_PROVIDER || ulPropTag == PR_STORE_ENTRYID)) {
            // The local store's identity is not the one the client sees.
            SetLastErrorSource(ErrorSource::kWrapper);
            return MAPI_E_NO_SUPPORT;
        }
        HRESULT hr = store->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
        if (offline) {
            hr = WrapObject(hr, lppUnk, ulFlags, ulPropTag, this);
        }
        return Logged(name, offline, hr);
    });
}
// In cached mode the tags are recorded before the values are written, and a failure to record
// stops the call with the local store untouched. In server mode there is nothing to synchronise
// and the values go straight through.
HRESULT CMsgStoreWrapper::SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) {
    return Framed("StoreSetProps", [&](IMsgStore* store, bool offline) -> HRESULT {
        if (offline && lpPropArray != nullptr) {
            std::vector<ULONG> tags(cValues);
            for (ULONG i = 0; i < cValues; ++i) {
                tags[i] = lpPropArray[i].ulPropTag;
            }
            if (const HRESULT recorded = RecordChangedTags("StoreSetProps", cValues, tags.data());
                FAILED(recorded)) {
                return recorded;
            }
        }
        return Logged("StoreSetProps", offline, store->SetProps(cValues, lpPropArray, lppProblems));
    });
}
// A deletion is recorded like a change, since the synchroniser has to carry the missing value over
// too. A null tag array is left for the store to judge.
HRESULT CMsgStoreWrapper::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    return Framed("StoreDeleteProps", [&](IMsgStore* store, bool offline) -> HRESULT {
        if (offline && lpPropTagArray != nullptr) {
            if (const HRESULT recorded = RecordChangedTags("StoreDeleteProps", lpPropTagArray->cValues,
                                                           lpPropTagArray->aulPropTag);
                FAILED(recorded)) {
                return recorded;
            }
        }
        return Logged("StoreDeleteProps", offline, store->DeleteProps(lpPropTagArray, lppProblems));
    });
}
HRESULT CMsgStoreWrapper::RecordChangedTags(const char* prefix, ULONG count, const ULONG* tags) {
    // The local store commits a store property at once: were the tags written only at the next
    // SaveChanges, a process ending in between would leave the change where the synchroniser
    // never looks. Written first, a call that then fails leaves a tag whose value did not change,
    // which the synchroniser copies for nothing.
    AddModifiedPropTags(count, tags);
    const HRESULT hr = SaveModProps(false);
    if (FAILED(hr)) {
        LogError("%s: unable to record the changed tags: %s", prefix, FormatResult(hr).Text());
    }
    return hr;
}
HRESULT CMsgStoreWrapper::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                 ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                 LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    const CallName name("StoreCopyTo(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FRAMED(name, CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface,
                               lpDestObj, ulFlags, lppProblems));
}
HRESULT CMsgStoreWrapper::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                    LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                    ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    const CallName name("StoreCopyProps(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FRAMED(
        name, CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems));
}
HRESULT CMsgStoreWrapper::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
    const CallName name("StoreGetNamesFromIDs(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FRAMED(name, GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames));
}
HRESULT CMsgStoreWrapper::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) {
    const CallName name("StoreGetIDsFromNames(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FRAMED(name, GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags));
}
// The sink is wrapped only for the local store. The entry ID is passed on untranslated in both
// modes, so in cached mode it has to be one that the local store understands.
HRESULT CMsgStoreWrapper::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                 LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) {
    const CallName name("StoreAdvise(EID=%08X, eventMask=%08X)", HashEntryId(cbEntryID, lpEntryID),
                        static_cast<unsigned>(ulEventMask));
    return Framed(name, [&](IMsgStore* store, bool offline) -> HRESULT {
        if (!offline) {
            // The server store's notifications reach the client's sink as they are.
            const HRESULT hr = store->Advise(cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection);
            if (FAILED(hr)) {
                LogError("%s: remote failed: %s", static_cast<const char*>(name), FormatResult(hr).Text());
            } else {
                LogInfo("%s: remote ok(connection=%p)", static_cast<const char*>(name),
                        lpulConnection != nullptr ? reinterpret_cast<void*>(*lpulConnection) : nullptr);
            }
            return hr;
        }
        if (lpAdviseSink == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        // Create returns the wrapper with a reference for this method, and the store takes its own
        // if it accepts the sink. The single Release below therefore fits both outcomes: after a
        // success the store keeps the wrapper alive, after a refusal it is destroyed.
        COffAdviseSinkWrapper* sink = COffAdviseSinkWrapper::Create(lpAdviseSink, false, this);
        if (sink == nullptr) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        const HRESULT hr = store->Advise(cbEntryID, lpEntryID, ulEventMask, sink, lpulConnection);
        // The local store holds the sink wrapper now (or it goes, refused).
        sink->Release();
        if (FAILED(hr)) {
            LogError("%s: offline failed: %s", static_cast<const char*>(name), FormatResult(hr).Text());
        } else {
            LogDebug("%s: offline ok(connection=%p)", static_cast<const char*>(name),
                     lpulConnection != nullptr ? reinterpret_cast<void*>(*lpulConnection) : nullptr);
        }
        return hr;
    });
}
// The connection number means something only to the store that issued it. The frame picks the same
// one as Advise did, because offlineStore_ is settled in Create and then kept until the
// destructor.
HRESULT CMsgStoreWrapper::Unadvise(ULONG_PTR ulConnection) {
    const CallName name("StoreUnadvise(connection=%p)", reinterpret_cast<void*>(ulConnection));
    SORVAN_FRAMED(name, Unadvise(ulConnection));
}

// In cached mode three kinds of ID can meet: the wrapper's own store ID, server IDs known by their
// size, and local ones. Own against own is true, and own against anything else is false. A server
// ID against another kind is false while the server is connected. Two server IDs go to the server,
// and the rest to the local store.
HRESULT CMsgStoreWrapper::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) {
    const CallName name("StoreCompareEntryIDs(EID1=%08X, EID2=%08X, flags=%08X)",
                        HashEntryId(cbEntryID1, lpEntryID1), HashEntryId(cbEntryID2, lpEntryID2),
                        static_cast<unsigned>(ulFlags));
    return Framed(name, [&](IMsgStore* store, bool offline) -> HRESULT {
        if (!offline) {
            const HRESULT hr =
                store->CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2, ulFlags, lpulResult);
            return Logged(name, false, hr);
        }
        if (lpulResult == nullptr || (cbEntryID1 != 0 && lpEntryID1 == nullptr) ||
            (cbEntryID2 != 0 && lpEntryID2 == nullptr)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *lpulResult = 0;
        if (IsOwnStoreEntryId(cbEntryID1, lpEntryID1)) {
            *lpulResult = IsOwnStoreEntryId(cbEntryID2, lpEntryID2) ? TRUE : FALSE;
            LogDebug("%s: %s for store EID vs %s", static_cast<const char*>(name), TrueFalse(*lpulResult),
                     *lpulResult != 0 ? "store EID" : "unknown");
            return S_OK;
        }
        if (IsOwnStoreEntryId(cbEntryID2, lpEntryID2)) {
            LogDebug("%s: false for unknown vs store EID", static_cast<const char*>(name));
            return S_OK;
        }
        // The size alone decides: an ID of exactly kStoreEntryIdSize bytes counts as a server ID,
        // the rule also used by OpenEntry, ResolveSubmitted and SetLockState.
        const bool remote1 = cbEntryID1 == kStoreEntryIdSize;
        const bool remote2 = cbEntryID2 == kStoreEntryIdSize;
        InterfacePtr remote;
        remote.Attach(Remote(), false);
        if (remote.Get() != nullptr && (remote1 || remote2)) {
            if (remote1 != remote2) {
                LogDebug("%s: false for %s", static_cast<const char*>(name),
                         remote1 ? "remote vs unknown" : "unknown vs remote");
                return S_OK;
            }
            SetLastErrorSource(ErrorSource::kServer);
            // Kept in a local, so that a failed server call leaves the caller's result at 0 before
            // the local store is asked instead.
            ULONG same = 0;
            const HRESULT hr = remote.As<IMsgStore>()->CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2,
                                                                       lpEntryID2, ulFlags, &same);
            if (SUCCEEDED(hr)) {
                *lpulResult = same;
                LogDebug("%s: %s for remote vs remote", static_cast<const char*>(name), TrueFalse(same));
                return hr;
            }
            LogError("%s: remote failed: %08X (%s)", static_cast<const char*>(name),
                     static_cast<unsigned>(hr), GetErrorName(hr));
        }
        // Reached by local IDs, and by server IDs when there is no connection or the server's
        // comparison failed.
        SetLastErrorSource(ErrorSource::kOffline);
        const HRESULT hr =
            store->CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2, ulFlags, lpulResult);
        return Logged(name, true, hr);
    });
}

// In cached mode this opens the wrapper itself for the store's own ID, and otherwise the matching
// object of the local store in a wrapper. An empty ID (size 0, null pointer) is allowed and goes
// to the local store, which by MAPI's rules opens its root folder.
HRESULT CMsgStoreWrapper::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    const CallName name("StoreOpenEntry(EID=%08X, flags=%08X)", HashEntryId(cbEntryID, lpEntryID),
                        static_cast<unsigned>(ulFlags));
    return Framed(name, [&](IMsgStore* store, bool offline) -> HRESULT {
        if (!offline) {
            return Logged(name, false,
                          store->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk));
        }
        if (lppUnk == nullptr || (cbEntryID != 0 && lpEntryID == nullptr)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *lppUnk = nullptr;
        if (IsOwnStoreEntryId(cbEntryID, lpEntryID)) {
            GenericWrapper::AddRef();  // alive: this is one of its calls
            *lppUnk = static_cast<IMsgStore*>(this);
            if (lpulObjType != nullptr) {
                *lpulObjType = MAPI_STORE;
            }
            LogDebug("%s: wrapper store opened", static_cast<const char*>(name));
            return S_OK;
        }
        ULONG size = cbEntryID;
        const BYTE* bytes = reinterpret_cast<const BYTE*>(lpEntryID);
        BYTE* translated = nullptr;
        // A server ID means nothing to the local store and has to be mapped first. An ID without a
        // mapping is an error and is not retried on the server: the caller would otherwise get an
        // object that the local copy does not know. In translated the context returns a MAPI
        // buffer, freed after the open.
        if (cbEntryID == kStoreEntryIdSize) {
            ULONG localSize = 0;
            const HRESULT hr = context_ != nullptr ? context_->ServerToOfflineEntryId(
                                                         cbEntryID, bytes, &localSize, &translated, nullptr)
                                                   : MAPI_E_NOT_FOUND;
            if (FAILED(hr)) {
                LogWarning("%s: mapped LEID not found: %08X (%s)", static_cast<const char*>(name),
                           static_cast<unsigned>(hr), GetErrorName(hr));
                return hr;
            }
            size = localSize;
            bytes = translated;
            LogDebug("%s: found mapped LEID=%08X", static_cast<const char*>(name), HashEntryId(size, bytes));
        }
        ULONG flags = ulFlags;
        // MAPI opens read-only when neither flag is given. With flags of 0 the store is asked for
        // MAPI_BEST_ACCESS, so the object is writable where rights allow; a caller that asked for
        // MAPI_MODIFY keeps exactly that and fails if it is refused.
        if ((flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) == 0) {
            flags |= MAPI_BEST_ACCESS;
        }
        SetLastErrorSource(ErrorSource::kOffline);
        ULONG type = 0;
        LPUNKNOWN opened = nullptr;
        HRESULT hr = store->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(bytes)),
                                      lpInterface, flags, &type, &opened);
        // Freed only after the open, since bytes points into this block when the ID was mapped. It
        // is null for local IDs, which MAPIFreeBuffer accepts.
        MAPIFreeBuffer(translated);
        hr = WrapObject(hr, &opened, ulFlags, 0, nullptr);
        *lppUnk = opened;
        // The type is written only on success. When WrapObject has put the wrapper in place of the
        // local store, opened is this very object and the type is reported as a store.
        if (lpulObjType != nullptr && SUCCEEDED(hr)) {
            *lpulObjType = opened == static_cast<IMsgStore*>(this) ? MAPI_STORE : type;
        }
        if (FAILED(hr)) {
            LogError("%s: wrapped offline failed: %08X (%s)", static_cast<const char*>(name),
                     static_cast<unsigned>(hr), GetErrorName(hr));
        } else {
            LogDebug("%s: wrapped offline ok", static_cast<const char*>(name));
        }
        return hr;
    });
}

HRESULT CMsgStoreWrapper::SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                           LPENTRYID lpEntryID) {
    const CallName name("StoreSetReceiveFolder(EID=%08X, flags=%08X)", HashEntryId(cbEntryID, lpEntryID),
                        static_cast<unsigned>(ulFlags));
    SORVAN_FRAMED(name, SetReceiveFolder(lpszMessageClass, ulFlags, cbEntryID, lpEntryID));
}
HRESULT CMsgStoreWrapper::GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                           LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) {
    const CallName name("StoreGetReceiveFolder(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FRAMED(name,
                  GetReceiveFolder(lpszMessageClass, ulFlags, lpcbEntryID, lppEntryID, lppszExplicitClass));
}
// Only the local store's table is wrapped; a server table is handed out as it is.
HRESULT CMsgStoreWrapper::GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    const CallName name("StoreGetReceiveFolderTable(flags=%08X)", static_cast<unsigned>(ulFlags));
    return Framed(name, [&](IMsgStore* store, bool offline) -> HRESULT {
        HRESULT hr = store->GetReceiveFolderTable(ulFlags, lppTable);
        if (offline) {
            hr = WrapLocalTable(hr, lppTable, false, 0xFFFFFFFF, nullptr);
        }
        return Logged(name, offline, hr);
    });
}
HRESULT CMsgStoreWrapper::NotifyNewMail(LPNOTIFICATION lpNotification) {
    SORVAN_FRAMED("StoreNotifyNewMail", NotifyNewMail(lpNotification));
}

#undef SORVAN_FRAMED

// ---- Always on the server store: the spooler's queue and its bookkeeping

// The spooler's bookkeeping runs on the server store, where messages are sent; in cached mode the
// local copy then follows: PR_OFFLINE_SUBMIT and the wrapped flags, written in one save so that a
// process ending between them leaves either both or neither.

HRESULT CMsgStoreWrapper::ResolveSubmitted(const char* prefix, ULONG size, const BYTE* entryId,
                                           SubmittedMessage* out) {
    // Finds both IDs of a submitted message, given either one. With a server ID the local one is
    // optional: without a mapping localId stays empty and the local copy is simply not updated.
    // With a local ID the server's is indispensable, so a missing mapping there is an error.
    if (size == kStoreEntryIdSize) {
        out->serverId.assign(entryId, entryId + size);
        if (std::memcmp(entryId + 4, wrappedUid_.ab, sizeof wrappedUid_.ab) == 0) {
            // The client may hold server IDs that carry the local store's UID in place of the
            // provider's. The server knows only the provider's, so bytes 4 to 19 are replaced in
            // the copy; the mapping below still receives the ID as the client gave it.
            std::memcpy(out->serverId.data() + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
            LogDebug("%s: wrapped sorvan entry id MREID=%08X", prefix,
                     HashEntryId(size, out->serverId.data()));
        }
        if (offlineStore_ != nullptr && context_ != nullptr) {
            ULONG localSize = 0;
            BYTE* local = nullptr;
            const HRESULT hr = context_->ServerToOfflineEntryId(size, entryId, &localSize, &local, nullptr);
            if (FAILED(hr)) {
                LogWarning("%s: local message mapping not found: %s", prefix, FormatResult(hr).Text());
            } else {
                out->localId.assign(local, local + localSize);
                LogDebug("%s: found local mapping MLEID=%08X", prefix, HashEntryId(localSize, local));
            }
            MAPIFreeBuffer(local);
        }
        return S_OK;
    }
    ULONG serverSize = 0;
    BYTE* server = nullptr;
    const HRESULT hr = context_ != nullptr
                           ? context_->OfflineToServerEntryId(size, entryId, &serverSize, &server, nullptr)
                           : MAPI_E_NOT_FOUND;
    if (FAILED(hr)) {
        LogError("%s: remote message mapping not found: %s", prefix, FormatResult(hr).Text());
        MAPIFreeBuffer(server);
        return hr;
    }
    // The bytes are copied before the buffer is freed. The local ID is then the one the caller
    // passed in, noted only when there is a local store to update.
    out->serverId.assign(server, server + serverSize);
    MAPIFreeBuffer(server);
    LogDebug("%s: found remote mapping MREID=%08X", prefix,
             HashEntryId(static_cast<ULONG>(out->serverId.size()), out->serverId.data()));
    if (offlineStore_ != nullptr) {
        out->localId.assign(entryId, entryId + size);
    }
    return S_OK;
}

// Brings the local copy of a message in line with what happened on the server. Finished marks it
// sent; otherwise the submit mark is removed. Failures are logged and not returned, because the
// server's part is already done and its result is what the spooler needs.
void CMsgStoreWrapper::UpdateLocalSubmission(const char* prefix, const std::vector<BYTE>& localId,
                                             bool finished) {
    MapiMessagePtr message;
    HRESULT hr =
        message.OpenFromStore(offlineStore_, static_cast<ULONG>(localId.size()),
                              reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId.data())), MAPI_MODIFY);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        if (finished) {
            LogWarning("%s: unable to open local message MLEID=%08X: %s", prefix,
                       HashEntryId(static_cast<ULONG>(localId.size()), localId.data()),
                       FormatResult(hr).Text());
        } else {
            LogWarning("%s: unable to open offline message: %s", prefix, FormatResult(hr).Text());
        }
        return;
    }
    if (finished) {
        // A return before SetChanged below leaves the holder without anything to save, so the
        // submit mark and the wrapped flags do not end up half written.
        SPropValue sent{};
        sent.ulPropTag = PR_OFFLINE_SUBMIT;
        sent.Value.ul = kOfflineSubmitSent;
        if (hr = HrSetOneProp(message.Get(), &sent); FAILED(hr)) {
            LogWarning("%s: unable to update offline submit property: %s", prefix, FormatResult(hr).Text());
            return;
        }
        LogDebug("%s: offline submit property set to OFFSUBMIT_SENT", prefix);
    } else {
        SizedSPropTagArray<1> gone = {1, {PR_OFFLINE_SUBMIT}};
        if (hr = message.Get()->DeleteProps(gone.AsTagArray(), nullptr); FAILED(hr)) {
            LogWarning("%s: unable to delete offline submit property: %s", prefix, FormatResult(hr).Text());
            return;
        }
        LogDebug("%s: offline submit property deleted", prefix);
    }
    // Saved (flags 0) when the holder lets it go; the save's result is not the caller's.
    message.SetChanged(true);
    LPSPropValue flags = nullptr;
    if (SUCCEEDED(HrGetOneProp(message.Get(), PR_MESSAGE_FLAGS, &flags)) && flags != nullptr &&
        flags->ulPropTag == PR_MESSAGE_FLAGS) {
        SPropValue wrapped{};
        wrapped.ulPropTag = PR_WRAPPED_MESSAGE_FLAGS;
        // The result is stored in a property of its own, PR_WRAPPED_MESSAGE_FLAGS, from which
        // FixupOfflineProps later answers PR_MESSAGE_FLAGS. With flags of 0x0D (read 1, submit 4,
        // unsent 8), finishing clears 4 and 8 and stores 0x01. After an abort the current flags
        // are stored unchanged.
        wrapped.Value.ul = finished ? flags->Value.ul & ~(MSGFLAG_SUBMIT | MSGFLAG_UNSENT) : flags->Value.ul;
        if (hr = HrSetOneProp(message.Get(), &wrapped); FAILED(hr)) {
            LogWarning("%s: unable to update wrapped message flags to %08X: %s", prefix,
                       static_cast<unsigned>(wrapped.Value.ul), FormatResult(hr).Text());
        } else {
            LogDebug("%s: wrapped message flags updated to %08X", prefix,
                     static_cast<unsigned>(wrapped.Value.ul));
        }
    }
    MAPIFreeBuffer(flags);
    (void)message.Reset();
}

HRESULT CMsgStoreWrapper::AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) {
    return SubmissionCall("StoreAbortSubmit", cbEntryID, lpEntryID, ulFlags, false);
}

HRESULT CMsgStoreWrapper::FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) {
    return SubmissionCall("StoreFinishedMsg", cbEntryID, lpEntryID, ulFlags, true);
}

// Common path of AbortSubmit and FinishedMsg: check the ID, require the server, resolve both IDs,
// call the server, then update the local copy. The log prefix shows MREID for an ID of server size
// and MLEID for a local one.
HRESULT CMsgStoreWrapper::SubmissionCall(const char* what, ULONG size, LPENTRYID entryId, ULONG flags,
                                         bool finished) {
    const auto hold = SyncShared(context_);
    const WrapperCallGuard bracket(context_);
    SetLastErrorSource(ErrorSource::kWrapper);
    const auto* bytes = reinterpret_cast<const BYTE*>(entryId);
    const CallName prefix("%s(M%cEID=%08X, flags=%08X)", what, size == kStoreEntryIdSize ? 'R' : 'L',
                          HashEntryId(size, bytes), static_cast<unsigned>(flags));
    if (bytes == nullptr || size == 0) {
        LogError("%s: failed - no entry id", static_cast<const char*>(prefix));
        return MAPI_E_INVALID_PARAMETER;
    }
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    if (remote.Get() == nullptr) {
        // The spooler tries again later: not connected is a passing state, not a refusal.
        LogError("%s: failed - not connected", static_cast<const char*>(prefix));
        return MAPI_E_NETWORK_ERROR;
    }
    SubmittedMessage message;
    if (const HRESULT hr = ResolveSubmitted(prefix, size, bytes, &message); FAILED(hr)) {
        return hr;
    }
    SetLastErrorSource(ErrorSource::kServer);
    auto* serverId = reinterpret_cast<LPENTRYID>(message.serverId.data());
    const ULONG serverSize = static_cast<ULONG>(message.serverId.size());
    IMsgStore* server = remote.As<IMsgStore>();
    // The two MAPI methods take the same three values in different orders: FinishedMsg has the
    // flags first, AbortSubmit has them last.
    const HRESULT hr = finished ? server->FinishedMsg(flags, serverSize, serverId)
                                : server->AbortSubmit(serverSize, serverId, flags);
    if (FAILED(hr)) {
        LogError("%s: remote failed: %s", static_cast<const char*>(prefix), FormatResult(hr).Text());
        if (!finished) {
            return hr;  // still submitted: the local copy stays as it is
        }
    } else {
        LogInfo("%s: remote ok", static_cast<const char*>(prefix));
    }
    if (!message.localId.empty()) {
        // The spooler is done with the message whatever the server answered: the local copy
        // shows it sent.
        if (FAILED(hr)) {
            LogWarning("%s: local message marked sent though the server failed: %s",
                       static_cast<const char*>(prefix), FormatResult(hr).Text());
        }
        UpdateLocalSubmission(prefix, message.localId, finished);
    }
    return hr;
}

// Locks or unlocks a submitted message on the server, where the spooler's queue is. In cached mode
// the caller usually holds a wrapper around a local message, so the method finds the message's
// entry ID, maps it to the server's and opens the server's message to change its state.
HRESULT CMsgStoreWrapper::SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) {
    if (lpMessage == nullptr || offlineStore_ == nullptr) {
        // Nothing of the local store to find: the server store answers (its message, or the
        // missing argument) as it would without the wrapper.
        return FramedOnServer(MAPI_E_NETWORK_ERROR, [&](IMsgStore* server) {
            return server->SetLockState(lpMessage, ulLockState);
        });
    }
    const auto hold = SyncShared(context_);
    const WrapperCallGuard bracket(context_);
    SetLastErrorSource(ErrorSource::kWrapper);
    // A message wrapper answers for its local message; any other message for itself.
    LPMESSAGE inner = lpMessage;
    std::vector<BYTE> entryId;
    HRESULT hr = S_OK;
    {
        void* base = nullptr;
        if (SUCCEEDED(lpMessage->QueryInterface(IID_GenericWrapper, &base)) && base != nullptr) {
            // The query shows that the object is one of the wrappers, and dynamic_cast then tells
            // whether it is a message wrapper. inner is taken without a reference: it stays valid
            // after the Release below because the caller holds lpMessage for the length of the
            // call.
            auto* wrapper = dynamic_cast<CMessageWrapper*>(static_cast<GenericWrapper*>(base));
            if (wrapper != nullptr && wrapper->Offline() != nullptr && wrapper->OfflineEntryIdSize() != 0) {
                inner = wrapper->Offline();
                entryId.assign(wrapper->OfflineEntryIdBytes(),
                               wrapper->OfflineEntryIdBytes() + wrapper->OfflineEntryIdSize());
            }
            static_cast<GenericWrapper*>(base)->Release();
        }
        // Used for a message that is no wrapper of a local one. A successful read that yields no
        // bytes counts as MAPI_E_NOT_FOUND, so below this point entryId is not empty.
        if (entryId.empty()) {
            LPSPropValue value = nullptr;
            hr = HrGetOneProp(lpMessage, PR_ENTRYID, &value);
            if (SUCCEEDED(hr) && value != nullptr) {
                entryId = BinaryOf(*value, PR_ENTRYID);
            }
            MAPIFreeBuffer(value);
            if (SUCCEEDED(hr) && entryId.empty()) {
                hr = MAPI_E_NOT_FOUND;
            }
        }
    }
    if (FAILED(hr)) {
        LogError("StoreSetLockState(lockState=%08X): failed - unable to get entry id: %s",
                 static_cast<unsigned>(ulLockState), FormatResult(hr).Text());
        return hr;
    }
    const ULONG size = static_cast<ULONG>(entryId.size());
    const CallName prefix("StoreSetLockState(M%cEID=%08X, lockState=%08X)",
                          size == kStoreEntryIdSize ? 'R' : 'L', HashEntryId(size, entryId.data()),
                          static_cast<unsigned>(ulLockState));
    InterfacePtr remote;
    remote.Attach(Remote(), false);
    if (remote.Get() == nullptr) {
        LogError("%s: failed - not connected", static_cast<const char*>(prefix));
        return MAPI_E_NETWORK_ERROR;
    }
    IMsgStore* server = remote.As<IMsgStore>();
    // An ID of server size means that the message already is the server's, and it is passed on as
    // it is. Any other needs the server message to be found and opened first.
    if (size == kStoreEntryIdSize) {
        SetLastErrorSource(ErrorSource::kServer);
        hr = server->SetLockState(lpMessage, ulLockState);
    } else {
        std::vector<BYTE> serverId;
        LPSPropValue stored = nullptr;
        // The server ID stored on the local message is tried first, and the context's map is asked
        // only when the message carries none.
        if (SUCCEEDED(HrGetOneProp(inner, PR_REMOTE_OBJECT_ENTRYID, &stored)) && stored != nullptr) {
            serverId = BinaryOf(*stored, PR_REMOTE_OBJECT_ENTRYID);
        }
        MAPIFreeBuffer(stored);
        if (serverId.empty()) {
            ULONG mappedSize = 0;
            BYTE* mapped = nullptr;
            hr = context_ != nullptr
                     ? context_->OfflineToServerEntryId(size, entryId.data(), &mappedSize, &mapped, nullptr)
                     : MAPI_E_NOT_FOUND;
            if (FAILED(hr)) {
                MAPIFreeBuffer(mapped);
                LogError("%s: remote message mapping not found: %s", static_cast<const char*>(prefix),
                         FormatResult(hr).Text());
                return hr;
            }
            serverId.assign(mapped, mapped + mappedSize);
            MAPIFreeBuffer(mapped);
        }
        LogDebug("%s: found remote mapping MREID=%08X", static_cast<const char*>(prefix),
                 HashEntryId(static_cast<ULONG>(serverId.size()), serverId.data()));
        SetLastErrorSource(ErrorSource::kServer);
        ULONG type = 0;
        LPUNKNOWN opened = nullptr;
        // MAPI_MODIFY is requested because the lock state is changed through this object. The
        // reference is released after the call, whatever its result.
        hr = server->OpenEntry(static_cast<ULONG>(serverId.size()),
                               reinterpret_cast<LPENTRYID>(serverId.data()), &IID_IMessage, MAPI_MODIFY,
                               &type, &opened);
        if (FAILED(hr) || opened == nullptr) {
            hr = FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
            LogError("%s: unable to open remote message: %s", static_cast<const char*>(prefix),
                     FormatResult(hr).Text());
            return hr;
        }
        // Released without a save: only its lock state changes.
        hr = server->SetLockState(static_cast<LPMESSAGE>(opened), ulLockState);
        opened->Release();
    }
    if (FAILED(hr)) {
        LogError("%s: remote failed: %s", static_cast<const char*>(prefix), FormatResult(hr).Text());
    } else {
        LogInfo("%s: remote ok", static_cast<const char*>(prefix));
    }
    return hr;
}

HRESULT CMsgStoreWrapper::GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) {
    const CallName name("StoreGetOutgoingQueue(flags=%08X)", static_cast<unsigned>(ulFlags));
    // The spooler asks right after logon, before the connection may be up; the wait is the
    // checker's, bounded, and holds no lock.
    (void)WaitForServerConnection(kOutgoingQueueWaitMs);
    // The wait above has to be over before this takes the lock shared, since connecting needs it
    // exclusively. Its result is ignored because the store is looked up again here: a server that
    // connected late is still found, and one that dropped again gives MAPI_E_NO_SUPPORT.
    const HRESULT hr = FramedOnServer(MAPI_E_NO_SUPPORT, [&](IMsgStore* server) {
        return WrapRemoteTable(server->GetOutgoingQueue(ulFlags, lppTable), lppTable, nullptr);
    });
    // The same code may come from a connected server, so the error source decides which message is
    // logged. The caller receives MAPI_E_NO_SUPPORT either way.
    if (hr == MAPI_E_NO_SUPPORT && LastErrorFrom() == ErrorSource::kWrapper) {
        LogError("%s: failed - no offline nor remote store available", static_cast<const char*>(name));
    } else if (FAILED(hr)) {
        LogError("%s: remote failed: %s", static_cast<const char*>(name), FormatResult(hr).Text());
    } else {
        LogInfo("%s: remote ok", static_cast<const char*>(name));
    }
    return hr;
}

// ---- Logoff

HRESULT CMsgStoreWrapper::StoreLogoff(ULONG* lpulFlags) {
    // Only the frame around Logoff. They are separate because the destructor calls Logoff without
    // the lock, possibly on a thread that already holds it exclusively.
    const auto hold = SyncShared(context_);
    const WrapperCallGuard bracket(context_);
    SetLastErrorSource(ErrorSource::kWrapper);
    return Logoff(lpulFlags);
}

// Steps in order: the transports, the logged-off mark, the deferred notifications, the address
// book, the local store. If the transports refuse, the method returns before the mark is set, so
// the store remains usable and the destructor will try again with LOGOFF_ABORT.
HRESULT CMsgStoreWrapper::Logoff(ULONG* lpulFlags) {
    if (lpulFlags == nullptr) {
        LogError("StoreLogoff: missing flags parameter");
        return E_INVALIDARG;
    }
    LogInfo("StoreLogoff: called (flags=%08X)", static_cast<unsigned>(*lpulFlags));
    // StoreLogoffTransports writes its outcome back into the caller's flags. The value asked for
    // is kept, so that the local store below receives the original request and not the transports'
    // answer.
    const ULONG asked = *lpulFlags;
    if (support_ != nullptr) {
        const HRESULT hr = support_->StoreLogoffTransports(lpulFlags);
        if (FAILED(hr)) {
            LogError("StoreLogoff: support failed: %s", FormatResult(hr).Text());
            return hr;
        }
        LogInfo("StoreLogoff: support ok; flags=%08X", static_cast<unsigned>(*lpulFlags));
    }
    // Stored with release order, so a thread that sees the mark through an acquire load also sees
    // what was written before it. The destructor checks it to avoid a second logoff.
    loggedOff_.store(true, std::memory_order_release);
    // Deferred notification batches reach the client before its store goes away.
    if (!deferred_.WaitIdle(kDeferredBatchesWaitMs)) {
        LogWarning("StoreLogoff: %d deferred notification batches still pending", deferred_.Pending());
    }
    // The address book's cached containers hold folders of this store: they go with the logoff.
    if (abLogon_ != nullptr) {
        // Closed but not released: abLogon_ remains valid for QueryInterface until the destructor
        // lets it go.
        abLogon_->Close();
    }
    if (offlineStore_ == nullptr) {
        LogInfo("StoreLogoff: ok - non cached mode");
        return S_OK;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    // A local copy, so the local store's own answer does not overwrite the transports' result in
    // the caller's flags.
    ULONG flags = asked;
    const HRESULT hr = offlineStore_->StoreLogoff(&flags);
    if (FAILED(hr)) {
        LogError("StoreLogoff: offline failed: %s", FormatResult(hr).Text());
    } else {
        LogInfo("StoreLogoff: offline ok");
    }
    return hr;
}

// ---- Services for the other wrappers

namespace {

// The display name the client sees for the store: text 15038 with the product and the user's
// name; empty when the profile gives no name (the local store's own value stays then).
std::string StoreDisplayName(ProfileContext* context) {
    if (context == nullptr) {
        return {};
    }
    LPSPropValue service = nullptr;
    if (FAILED(context->GetRemoteServiceProps(&service, nullptr)) || service == nullptr) {
        return {};
    }
    // A name held as an error value (another tag than the text's) counts as absent.
    const auto text = [&](int index, ULONG tag) -> std::string {
        // index selects the entry in the service property array and tag is the type expected
        // there. The text is converted into a string of its own, which is why service can be freed
        // before the name is put together.
        const SPropValue& value = service[index];
        if (value.ulPropTag != tag || value.Value.lpszW == nullptr) {
            return {};
        }
        return win32::Utf16ToUtf8(win32::WideView(value.Value.lpszW));
    };
    // The display name is preferred and the account name is the fallback. With neither, an empty
    // result tells FixupOfflineProps to leave the local store's own name in place.
    std::string user = text(kUserDisplayName, PR_USER_DISPLAY_NAME);
    if (user.empty()) {
        user = text(kUserAccountName, PR_USER_ACCOUNT_NAME);
    }
    MAPIFreeBuffer(service);
    if (user.empty()) {
        return {};
    }
    const char* format = LoadLanguageString(kTextStoreDisplayName);
    // The text comes from a language resource and is used as a printf format, so it has to take
    // exactly two strings. A missing or unfitting translation is replaced by the built-in English
    // text, because a wrong placeholder would make the formatter read arguments that are not
    // there.
    if (format == nullptr || !format_check::Matches<const char*, const char*>(format)) {
        format = BuiltInEnglishText(kTextStoreDisplayName);
    }
    if (format == nullptr) {
        return {};
    }
    std::string name = FormatToString(RuntimeFormat(format), ProductTitle().c_str(), user.c_str());
    if (name.size() > kDisplayNameLimit - 1) {
        name.resize(kDisplayNameLimit - 1);
    }
    return name;
}

// MAPIAllocateMore ties the block to parent, the property array, so the client's single
// MAPIFreeBuffer on the array frees it too. parent must therefore be the start of a
// MAPIAllocateBuffer block. For zero bytes one byte is allocated, which gives a valid pointer.
HRESULT CopyFixupBytes(void* parent, const void* bytes, ULONG size, void** out) {
    void* block = nullptr;
    const HRESULT hr = MAPIAllocateMore(size == 0 ? 1 : size, parent, &block);
    if (FAILED(hr) || block == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (size != 0) {
        std::memcpy(block, bytes, size);
    }
    *out = block;
    return S_OK;
}

// The value is changed only after the copy exists. If memory runs out, the local store's original
// value stays. The replaced bytes are not freed on their own, as they belong to the array's
// allocation.
void SetFixupBinary(void* parent, SPropValue& value, const void* bytes, ULONG size) {
    void* copy = nullptr;
    if (SUCCEEDED(CopyFixupBytes(parent, bytes, size, &copy))) {
        value.Value.bin.cb = size;
        value.Value.bin.lpb = static_cast<LPBYTE>(copy);
    }
}

bool IsBodySearch(const SRestriction& restriction) {
    if (restriction.rt != RES_CONTENT || restriction.res.resContent.lpProp == nullptr) {
        return false;
    }
    // Only the property ID is compared and not the type, so searches of the 8-bit and the Unicode
    // body both count.
    return PROP_ID(restriction.res.resContent.lpProp->ulPropTag) == PROP_ID(PR_BODY);
}

// Collects the body searches of the tree through nested ORs; false when the limit was reached
// (the tree is then sent whole).
bool CollectBodySearches(const SRestriction* restriction, std::vector<const SRestriction*>* found,
                         ULONG depth) {
    // Descends only through OR nodes. In OR(body "a", OR(subject "x", body "b")) it finds the two
    // body searches; a body search beneath an AND or a NOT is not collected, because taken out of
    // it the search would mean something else. The depth limit bounds the recursion on deeply
    // nested input, and what lies deeper is skipped.
    if (restriction == nullptr || depth > kRestrictionDepthLimit) {
        return true;
    }
    if (IsBodySearch(*restriction)) {
        found->push_back(restriction);
        return found->size() < kBodySearchLimit;
    }
    if (restriction->rt == RES_OR && restriction->res.resOr.lpRes != nullptr) {
        for (ULONG i = 0; i < restriction->res.resOr.cRes; ++i) {
            if (!CollectBodySearches(&restriction->res.resOr.lpRes[i], found, depth + 1)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Adjusts properties read from the local store, in place, to what the client should see. With
// identity true they describe the store itself; with false only the values that name the store an
// object lives in are replaced. A property that could not be read has a PT_ERROR tag, matches no
// case and stays as it is. hr is returned unchanged, so a warning about partial results survives.
HRESULT CMsgStoreWrapper::FixupOfflineProps(HRESULT hr, ULONG count, LPSPropValue values, LPMAPIPROP object,
                                            LONG access, bool identity) {
    if (FAILED(hr) || values == nullptr) {
        return hr;
    }
    const ULONG accessMask = static_cast<ULONG>(access);
    std::string displayName;
    bool displayRead = false;
    for (ULONG i = 0; i < count; ++i) {
        SPropValue& value = values[i];
        switch (value.ulPropTag) {
            case PR_MESSAGE_FLAGS: {
                // Read from the object and not from the array, because the client did not ask for
                // it. UpdateLocalSubmission writes this property. Without an object or without the
                // property, the store's own flags stand.
                LPSPropValue wrapped = nullptr;
                if (object != nullptr &&
                    SUCCEEDED(HrGetOneProp(object, PR_WRAPPED_MESSAGE_FLAGS, &wrapped)) &&
                    wrapped != nullptr && wrapped->ulPropTag == PR_WRAPPED_MESSAGE_FLAGS) {
                    value.Value.l = wrapped->Value.l;
                }
                MAPIFreeBuffer(wrapped);
                break;
            }
            case PR_ACCESS:
                if (access != -1) {
                    value.Value.l = access;
                }
                break;
            case PR_ACCESS_LEVEL:
                // An access of -1 has all bits set, so the modify bit is present and the level
                // stays. With an access of 2 (read only, modify being 1) the bit is missing and
                // the level becomes 0, while PR_ACCESS above becomes 2.
                if ((accessMask & MAPI_ACCESS_MODIFY) == 0) {
                    value.Value.l = 0;
                }
                break;
            case PR_RECORD_KEY:
                // An object's own record key is replaced only when the object is the store. The
                // store record key in the next case belongs to the containing store and is
                // replaced for each object.
                if (identity) {
                    SetFixupBinary(values, value, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
                }
                break;
            case PR_STORE_RECORD_KEY:
            case PR_MDB_PROVIDER:
                SetFixupBinary(values, value, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
                break;
            case PR_ENTRYID:
                if (identity && !storeEntryId_.empty()) {
                    SetFixupBinary(values, value, storeEntryId_.data(),
                                   static_cast<ULONG>(storeEntryId_.size()));
                }
                break;
            case PR_STORE_ENTRYID:
                if (!storeEntryId_.empty()) {
                    SetFixupBinary(values, value, storeEntryId_.data(),
                                   static_cast<ULONG>(storeEntryId_.size()));
                }
                break;
            case PR_DISPLAY_NAME_A:
            case PR_DISPLAY_NAME_W: {
                if (!identity) {
                    break;
                }
                // Read at most once per call: a request for both the 8-bit and the Unicode name
                // then costs a single look at the profile, and displayRead also remembers an empty
                // result.
                if (!displayRead) {
                    displayName = StoreDisplayName(context_);
                    displayRead = true;
                }
                if (displayName.empty()) {
                    break;
                }
                void* copy = nullptr;
                if (value.ulPropTag == PR_DISPLAY_NAME_W) {
                    const std::u16string wide = win32::Utf8ToUtf16(displayName);
                    // The size includes the terminator and is given in bytes: a name of 5 UTF-16
                    // units takes (5 + 1) * 2 = 12. If the copy fails, the value keeps the local
                    // store's name.
                    if (SUCCEEDED(CopyFixupBytes(values, wide.c_str(),
                                                 static_cast<ULONG>((wide.size() + 1) * sizeof(char16_t)),
                                                 &copy))) {
                        value.Value.lpszW = static_cast<LPWSTR>(copy);
                    }
                } else if (SUCCEEDED(CopyFixupBytes(values, displayName.c_str(),
                                                    static_cast<ULONG>(displayName.size() + 1), &copy))) {
                    value.Value.lpszA = static_cast<LPSTR>(copy);
                }
                break;
            }
            default:
                break;
        }
    }
    return hr;
}

// Notes a folder deleted while offline, so the synchroniser can delete it on the server later. The
// list is saved at once, so the note outlives a process that ends early. If only the save fails,
// the entry is still in memory and the destructor saves the list again.
HRESULT CMsgStoreWrapper::AddRemovedFolder(ULONG size, const BYTE* entryId,
                                           std::optional<std::uint64_t> syncKey) {
    HRESULT hr = AddOfflineRmEntry(size, entryId);
    if (SUCCEEDED(hr)) {
        hr = SetOfflineRmEntryKey(size, entryId, syncKey);
    }
    if (SUCCEEDED(hr)) {
        hr = SaveOfflineRmEntries();
    }
    return hr;
}

// The counterpart of AddRemovedFolder, saved at once for the same reason: an entry that came back
// after a restart would ask for a folder to be removed that has already been dealt with.
HRESULT CMsgStoreWrapper::RemoveRemovedFolder(ULONG size, const BYTE* entryId) {
    HRESULT hr = RemoveOfflineRmEntry(size, entryId);
    if (SUCCEEDED(hr)) {
        hr = SaveOfflineRmEntries();
    }
    return hr;
}

bool CMsgStoreWrapper::IsRemovedFolder(ULONG size, const BYTE* entryId) {
    return HasOfflineRmEntry(size, entryId);
}

// Gives a 32-bit hash for an entry ID, made so that both spellings of a server ID, with the
// provider's UID and with the local store's, give the same number. server reports whether it was
// one of these two forms. The hash is short and can collide, so it suits a label and not an
// identity check.
std::uint32_t CMsgStoreWrapper::ShortEntryIdWith(const MAPIUID& wrappedUid, ULONG size, const BYTE* entryId,
                                                 bool* server) {
    if (server != nullptr) {
        *server = false;
    }
    // An ID of up to 4 bytes has nothing beyond its flags, so there is no UID to look at, and the
    // answer is 0.
    if (size < 5 || entryId == nullptr) {
        return 0;
    }
    if (size == kStoreEntryIdSize) {
        if (std::memcmp(entryId + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab) == 0) {
            if (server != nullptr) {
                *server = true;
            }
            return HashEntryId(size, entryId);
        }
        if (std::memcmp(entryId + 4, wrappedUid.ab, sizeof wrappedUid.ab) == 0) {
            if (server != nullptr) {
                *server = true;
            }
            // The UID is replaced in a copy, since the caller's ID is const. The size was checked
            // above, so the fixed buffer fits exactly.
            BYTE copy[kStoreEntryIdSize];
            std::memcpy(copy, entryId, sizeof copy);
            std::memcpy(copy + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
            return HashEntryId(size, copy);
        }
    }
    return HashEntryId(size, entryId);
}

// Rewrites the caller's array in place. It is meant for a tag list that came from the server,
// because named property IDs are assigned by each store separately and the same name can have
// different numbers in the two.
HRESULT CMsgStoreWrapper::MapTagsToOffline(HRESULT hr, LPSPropTagArray tags) {
    if (FAILED(hr) || tags == nullptr || context_ == nullptr) {
        return hr;
    }
    for (ULONG i = 0; i < tags->cValues; ++i) {
        tags->aulPropTag[i] = context_->MapNamedPropTagToOffline(tags->aulPropTag[i]);
    }
    return hr;
}

// Sets a server table's columns from tags with local numbering. The caller's array is left alone:
// when something has to be mapped, a copy is sent. A null array, an array without named tags and a
// missing context all go to the table as they are.
HRESULT CMsgStoreWrapper::SetServerColumns(LPMAPITABLE serverTable, LPSPropTagArray tags, ULONG flags) {
    if (serverTable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ULONG firstNamed = tags != nullptr ? tags->cValues : 0;
    for (ULONG i = 0; tags != nullptr && i < tags->cValues; ++i) {
        // The property ID is in the upper 16 bits, and IDs of named properties start at 0x8000, so
        // a named tag is negative when read as a signed 32-bit number. 0x8001001F is negative and
        // named, 0x0037001F is positive and not.
        if (static_cast<LONG>(tags->aulPropTag[i]) < 0) {
            firstNamed = i;
            break;
        }
    }
    if (tags == nullptr || firstNamed == tags->cValues || context_ == nullptr) {
        return serverTable->SetColumns(tags, flags);
    }
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(CbNewSPropTagArray(tags->cValues), &block);
    if (FAILED(hr) || block == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* copy = static_cast<LPSPropTagArray>(block);
    copy->cValues = tags->cValues;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        // Tags before the first named one are known to be unnamed and are copied. From there on
        // each tag goes through the mapping, including unnamed ones that follow.
        copy->aulPropTag[i] =
            i >= firstNamed ? context_->MapNamedPropTagToServer(tags->aulPropTag[i]) : tags->aulPropTag[i];
    }
    hr = serverTable->SetColumns(copy, flags);
    MAPIFreeBuffer(copy);
    return hr;
}

// Turns a local restriction into one for the server, in memory tied to parent. A null restriction
// is valid and gives a null result with S_OK. Body searches decide what is sent: with none the
// whole tree goes, one goes alone, 2 to 255 go as one flat OR, and from the 256th on the whole
// tree goes again.
HRESULT CMsgStoreWrapper::RestrictionToServer(const SRestriction* restriction, LPSRestriction* out,
                                              void* parent) {
    if (out == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (restriction == nullptr) {
        return S_OK;
    }
    std::vector<const SRestriction*> found;
    const bool underLimit = CollectBodySearches(restriction, &found, 0);
    // A search of the body goes to the server alone: the server finds by body what the other
    // conditions of an OR would only widen.
    SRestriction orNode{};
    std::vector<SRestriction> children;
    const SRestriction* sent = restriction;
    if (underLimit && found.size() == 1) {
        sent = found.front();
    } else if (underLimit && found.size() > 1) {
        // The children are shallow copies that still point into the caller's restriction. They and
        // orNode live on this stack frame and are read only until CopyRestrictionTransformed has
        // made its own copy. data() is taken after the last push_back, since growth would move the
        // elements.
        children.reserve(found.size());
        for (const SRestriction* match : found) {
            children.push_back(*match);
        }
        orNode.rt = RES_OR;
        orNode.res.resOr.cRes = static_cast<ULONG>(children.size());
        orNode.res.resOr.lpRes = children.data();
        sent = &orNode;
    }
    OfflineToVynTransformer transformer(context_, true);
    return CopyRestrictionTransformed(sent, out, &transformer, parent);
}

// The reverse direction: the tree is always converted whole, with no selection of body searches.
HRESULT CMsgStoreWrapper::RestrictionToOffline(const SRestriction* restriction, LPSRestriction* out,
                                               void* parent) {
    if (out == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (restriction == nullptr) {
        return S_OK;
    }
    VynToOfflineTransformer transformer(context_, true);
    return CopyRestrictionTransformed(restriction, out, &transformer, parent);
}

// Translates a list of entry IDs from the server's form to the local one. EntryListToServer does
// the opposite with the other transformer; mixing up the two would look the IDs up in the wrong
// direction of the map.
HRESULT CMsgStoreWrapper::EntryListToOffline(const ENTRYLIST* list, ENTRYLIST** out) {
    VynToOfflineTransformer transformer(context_, false);
    return CopyEntryListTransformed(list, out, &transformer, nullptr);
}

HRESULT CMsgStoreWrapper::EntryListToServer(const ENTRYLIST* list, ENTRYLIST** out) {
    OfflineToVynTransformer transformer(context_, false);
    return CopyEntryListTransformed(list, out, &transformer, nullptr);
}

// ---- The dump

namespace {

// An HRESULT as the dumps show it.
std::string ResultText(HRESULT hr) {
    char text[96];
    std::snprintf(text, sizeof text, "%08X (%s)", static_cast<unsigned>(hr), GetErrorName(hr));
    return text;
}

std::string Hex(const void* bytes, std::size_t size, int limit = 1024) {
    // Three characters for each byte and one for the terminator: the default limit of 1024 gives
    // 3073, and the limit of 85 used for cached folders gives 256. Longer input is cut to the
    // limit.
    std::vector<char> buffer(static_cast<std::size_t>(limit) * 3 + 1);
    return HexDump(static_cast<int>(std::min<std::size_t>(size, static_cast<std::size_t>(limit))), bytes,
                   buffer.data(), static_cast<int>(buffer.size()));
}

// "%p - <store entry ID>" of a store, or the HRESULT of reading it.
void DumpStore(Stream& stream, const char* key, IMsgStore* store, ProfileContext* context) {
    if (store == nullptr) {
        StreamPrintLine(stream, "%-22s: null", key);
        return;
    }
    LPSPropValue id = nullptr;
    // The HRESULT is printed in place of the ID on failure, so a store that is present but does
    // not answer can be told from one that is null. The text is made before the buffer is freed.
    const HRESULT hr = HrGetOneProp(store, PR_STORE_ENTRYID, &id);
    const std::string text = SUCCEEDED(hr) && id != nullptr
                                 ? EntryIdDumpText(id->Value.bin.cb, id->Value.bin.lpb, context)
                                 : ResultText(hr);
    MAPIFreeBuffer(id);
    StreamPrintLine(stream, "%-22s: %p - %s", key, static_cast<void*>(store), text.c_str());
}

void DumpPointer(Stream& stream, const char* key, const void* pointer) {
    if (pointer == nullptr) {
        StreamPrintLine(stream, "%-22s: null", key);
    } else {
        StreamPrintLine(stream, "%-22s: %p", key, pointer);
    }
}

std::string Narrow(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

void DumpServiceProps(Stream& stream, ProfileContext* context) {
    LPSPropValue values = nullptr;
    if (context == nullptr || FAILED(context->GetRemoteServiceProps(&values, nullptr)) || values == nullptr) {
        StreamPrintLine(stream, "%-22s: null", "RemoteServiceProps");
        return;
    }
    StreamPrintLine(stream, "%-22s:", "RemoteServiceProps");
    // Indexed by the position of the service property, so the order has to follow
    // kServicePropTags. A key put in the wrong place would label another property's value.
    static constexpr const char* kKeys[kServicePropCount] = {
        "ServerName",       "ServerPorts",      "AccountName",      "AccountPassword", "UserDisplayName",
        "UserEmailAddress", "RememberPassword", "SenderEntryID",    "SenderSearchKey", "UseGSSAPI",
        "UseSecureAuth",    "ServerSSLConn",    "UseCachedStore",   "CacheLevel",      "CacheSyncInterval",
        "PSTFilePath",      "AliasEmail",       "SystrayMsgFilter", "AutoCfgOptions"};
    char names[256];
    for (int i = 0; i < kServicePropCount; ++i) {
        const SPropValue& value = values[i];
        const char* key = kKeys[i];
        // The value union may be read only when the tag is the expected one. For PT_ERROR it holds
        // an error code, which is printed; for any other tag the line just says unavailable.
        if (value.ulPropTag != kServicePropTags[i]) {
            if (PROP_TYPE(value.ulPropTag) == PT_ERROR) {
                StreamPrintLine(stream, "    %-18s: unavailable - %s", key,
                                ResultText(value.Value.err).c_str());
            } else {
                StreamPrintLine(stream, "    %-18s: unavailable", key);
            }
            continue;
        }
        const ULONG number = static_cast<ULONG>(value.Value.l);
        const auto text = [&] {
            const std::string narrow = value.Value.lpszW != nullptr
                                           ? Narrow(std::u16string(win32::WideView(value.Value.lpszW)))
                                           : "";
            if (narrow.empty()) {
                StreamPrintLine(stream, "    %-18s: null", key);
            } else {
                StreamPrintLine(stream, "    %-18s: %s", key, narrow.c_str());
            }
        };
        switch (i) {
            case kServerPorts:
                // Both ports share one number, IMAP in the lower 16 bits and SMTP in the upper.
                // 0x024B008F prints as IMAP = 143 and SMTP = 587.
                StreamPrintLine(stream, "    %-18s: %08X (IMAP = %u; SMTP = %u)", key,
                                static_cast<unsigned>(number), static_cast<unsigned>(number & 0xFFFF),
                                static_cast<unsigned>(number >> 16));
                break;
            case kUserPassword: {
                // The dump tells only whether a password is held, and not its text.
                // ConnectionAccountPass in Dump follows the same rule.
                const bool held = value.Value.lpszW != nullptr && value.Value.lpszW[0] != 0;
                StreamPrintLine(stream, "    %-18s: %s", key, held ? "set" : "null");
                break;
            }
            case kRememberPassword:
            case kUseGssapi:
            case kSecureAuth:
            case kUseCachedStore:
                StreamPrintLine(stream, "    %-18s: %s", key, YesNo(value.Value.b != 0));
                break;
            case kSenderEntryId:
            case kSenderSearchKey:
                StreamPrintLine(stream, "    %-18s: %08X", key, static_cast<unsigned>(number));
                break;
            case kServerSslConnection:
                // Packed like the ports: the lower half is for IMAP and the upper for SMTP. number
                // > 0xFFFF is true exactly when some bit of the upper half is set, so 0x00010000
                // shows IMAP as plain and SMTP as ssl.
                StreamPrintLine(stream, "    %-18s: %08X (IMAP = %s; SMTP = %s)", key,
                                static_cast<unsigned>(number), (number & 0xFFFF) != 0 ? "ssl" : "plain",
                                number > 0xFFFF ? "ssl" : "plain");
                break;
            case kCacheLevel:
                StreamPrintLine(stream, "    %-18s: %08X (%s)", key, static_cast<unsigned>(number),
                                SyncTypeText(number, false, names, sizeof names));
                break;
            case kCacheSyncInterval:
                StreamPrintLine(stream, "    %-18s: %u minutes", key, static_cast<unsigned>(number));
                break;
            case kSystrayMessageFilter:
                StreamPrintLine(stream, "    %-18s: %08X (%s)", key, static_cast<unsigned>(number),
                                TrayMessageFilterText(number, names, sizeof names));
                break;
            case kAutoConfigOption:
                StreamPrintLine(stream, "    %-18s: %08X (%s)", key, static_cast<unsigned>(number),
                                AutoConfigOptionText(number, names, sizeof names));
                break;
            default:
                text();
                break;
        }
    }
    MAPIFreeBuffer(values);
}

}  // namespace

// Writes the state of the wrapper and its context as aligned "name: value" lines. It holds the
// synchroniser lock shared, so the server store cannot be swapped halfway through. The context may
// be missing, and each value taken from it has a fallback, so the dump is complete in that case
// too.
void CMsgStoreWrapper::Dump(Stream& stream) {
    const auto hold = SyncShared(context_);
    const WrapperCallGuard bracket(context_);
    GenericWrapper::Dump(stream);
    // One scratch buffer for all the descriptive texts below. Each use overwrites the one before,
    // so a text has to be printed before the next is made, and two of them cannot appear in the
    // same print call.
    char names[256];
    DumpPointer(stream, "LogonObject", logon_.get());
    DumpPointer(stream, "SupportObject", support_);
    DumpStore(stream, "OfflineMsgStore", offlineStore_, context_);
    {
        InterfacePtr remote;
        remote.Attach(Remote(), false);
        DumpStore(stream, "RemoteMsgStore", remote.As<IMsgStore>(), context_);
    }
    // A unique_ptr of this call's own, so the lines below all describe the same settings even if
    // the profile is read again in the meantime.
    std::unique_ptr<ConnectionSettings> settings =
        context_ != nullptr ? context_->GetConnectionSettings() : nullptr;
    StreamPrintLine(stream, "%-22s: %s", "ConnectionProfileName",
                    context_ != nullptr ? context_->ProfileName().c_str() : "");
    if (settings == nullptr || settings->host.empty()) {
        StreamPrintLine(stream, "%-22s: null", "ConnectionServerName");
    } else {
        StreamPrintLine(stream, "%-22s: %s", "ConnectionServerName", Narrow(settings->host).c_str());
    }
    StreamPrintLine(stream, "%-22s: %u", "ConnectionPort", settings != nullptr ? settings->port : 0u);
    StreamPrintLine(stream, "%-22s: %s", "ConnectionSSL", YesNo(settings != nullptr && settings->tls != 0));
    if (settings == nullptr || settings->user.empty()) {
        StreamPrintLine(stream, "%-22s: null", "ConnectionAccountName");
    } else {
        StreamPrintLine(stream, "%-22s: %s", "ConnectionAccountName", Narrow(settings->user).c_str());
    }
    StreamPrintLine(stream, "%-22s: %s", "ConnectionAccountPass",
                    settings != nullptr && !settings->password.empty() ? "set" : "null");
    const unsigned auth = settings != nullptr ? static_cast<unsigned>(settings->authenticationMethod) : 0u;
    StreamPrintLine(stream, "%-22s: %u (%s)", "ConnectionAuthType", auth,
                    AuthTypeText(auth, names, sizeof names));
    const std::uint32_t syncType = context_ != nullptr ? context_->DefaultSyncType() : 0;
    StreamPrintLine(stream, "%-22s: %08X (%s)", "DefaultSyncType", static_cast<unsigned>(syncType),
                    SyncTypeText(syncType, false, names, sizeof names));
    StreamPrintLine(stream, "%-22s: %u", "DefaultSyncAge",
                    static_cast<unsigned>(context_ != nullptr ? context_->DefaultSyncAge() : 0));
    StreamPrintLine(stream, "%-22s: %u seconds", "SyncInterval",
                    static_cast<unsigned>(context_ != nullptr ? context_->SyncInterval() : 0));
    StreamPrintLine(stream, "%-22s: %s", "UsedByMAPISpooler", YesNo(spoolerSide_));
    const std::shared_ptr<MsgStoreSync> sync = context_ != nullptr ? context_->Synchroniser() : nullptr;
    DumpPointer(stream, "MsgStoreSynchronizer", sync.get());
    StreamPrintLine(stream, "%-22s: %u", "FullSyncCount",
                    static_cast<unsigned>(context_ != nullptr ? context_->FullSyncCount() : 0));
    StreamPrintLine(stream, "%-22s: %u", "HierarchySyncCount",
                    static_cast<unsigned>(context_ != nullptr ? context_->HierarchySyncCount() : 0));
    if (offlineStore_ == nullptr || offlineProviderUid_.empty()) {
        StreamPrintLine(stream, "%-22s: not set", "OfflineMAPIUID");
    } else {
        StreamPrintLine(stream, "%-22s: %s", "OfflineMAPIUID",
                        Hex(offlineProviderUid_.data(), offlineProviderUid_.size()).c_str());
    }
    if (offlineStore_ == nullptr || offlineStoreEntryId_.empty()) {
        StreamPrintLine(stream, "%-22s: not set", "OfflineMAPIStoreEID");
    } else {
        StreamPrintLine(stream, "%-22s: %s", "OfflineMAPIStoreEID",
                        EntryIdDumpText(static_cast<ULONG>(offlineStoreEntryId_.size()),
                                        offlineStoreEntryId_.data(), context_)
                            .c_str());
    }
    StreamPrintLine(stream, "%-22s: not set", "RemoteMAPIStoreEID");
    DumpServiceProps(stream, context_);
    if (storeEntryId_.empty()) {
        StreamPrintLine(stream, "%-22s: not set", "WrapperMAPIStoreEID");
    } else {
        StreamPrintLine(
            stream, "%-22s: %s", "WrapperMAPIStoreEID",
            EntryIdDumpText(static_cast<ULONG>(storeEntryId_.size()), storeEntryId_.data(), context_)
                .c_str());
    }
    if (context_ == nullptr) {
        StreamPrintLine(stream, "%-22s: null", "EntryIdMap");
    } else {
        const auto pairs = context_->EntryIdMapPairs();
        StreamPrintLine(stream, "%-22s: %u entries%s", "EntryIdMap", static_cast<unsigned>(pairs.size()),
                        pairs.empty() ? "" : ":");
        WriteEntryIdPairs(stream, context_, pairs);
    }
    const unsigned calls = context_ != nullptr ? context_->WrapperCallsInProgress() : 0u;
    StreamPrintLine(stream, "%-22s: %s (%u)", "FolderSyncDisabled", YesNo(calls != 0), calls);
    const GUID uid = *reinterpret_cast<const GUID*>(wrappedUid_.ab);
    StreamPrintLine(
        stream, "%-22s: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X (%s)",
        "WrappedMAPIUID", wrappedUid_.ab[0], wrappedUid_.ab[1], wrappedUid_.ab[2], wrappedUid_.ab[3],
        wrappedUid_.ab[4], wrappedUid_.ab[5], wrappedUid_.ab[6], wrappedUid_.ab[7], wrappedUid_.ab[8],
        wrappedUid_.ab[9], wrappedUid_.ab[10], wrappedUid_.ab[11], wrappedUid_.ab[12], wrappedUid_.ab[13],
        wrappedUid_.ab[14], wrappedUid_.ab[15], InterfaceIdName(&uid));
    StreamPrintLine(stream, "%-22s: %u", "OfflineEntryIdSize", static_cast<unsigned>(offlineEntryIdSize_));
    StreamPrintLine(stream, "%-22s: %u", "RemoteEntryIdSize", static_cast<unsigned>(kStoreEntryIdSize));
    const std::int64_t firstError = context_ != nullptr ? context_->FirstErrorDate() : 0;
    if (firstError == 0) {
        StreamPrintLine(stream, "%-22s: not set", "FirstErrorDate");
    } else {
        // The value is passed to gmtime_r as seconds since 1970, so the time printed is UTC, and
        // the two zeros at the end of the argument list give the offset +0000. The raw value is
        // printed as well, as two halves of 32 bits.
        const std::time_t seconds = static_cast<std::time_t>(firstError);
        std::tm parts{};
        (void)gmtime_r(&seconds, &parts);
        static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
        const auto bits = static_cast<std::uint64_t>(firstError);
        StreamPrintLine(stream, "%-22s: %08X%08X (%s, %d.%02d.%04d %02d:%02d:%02d %+03d%02d)",
                        "FirstErrorDate", static_cast<unsigned>(bits >> 32),
                        static_cast<unsigned>(bits & 0xFFFFFFFF), kDays[parts.tm_wday % 7], parts.tm_mday,
                        parts.tm_mon + 1, parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec, 0,
                        0);
    }
    StreamPrintLine(stream, "%-22s: %sstarted", "ConnCheckerThread",
                    context_ != nullptr && context_->ConnectionCheckerStarted() ? "" : "not ");
    StreamPrintLine(stream, "%-22s: %s", "StopConnectionChecker", YesNo(false));
    StreamPrintLine(stream, "%-22s: %s", "Invalidated", YesNo(false));
    {
        // The cache has a mutex of its own, separate from the synchroniser lock. It stays locked
        // over the whole loop, because GetAt's id is read after the call returns and an index is
        // meaningful only while the list does not change.
        std::lock_guard<std::mutex> guard(remoteFoldersMutex_);
        const std::int32_t count = remoteFolders_.Count();
        StreamPrintLine(stream, "%-22s: %u folders%s", "RemoteFoldersCache", static_cast<unsigned>(count),
                        count != 0 ? ":" : "");
        for (std::int32_t i = 0; i < count; ++i) {
            ULONG size = 0;
            const BYTE* id = nullptr;
            const HRESULT hr = remoteFolders_.GetAt(i, &size, &id);
            if (FAILED(hr)) {
                StreamPrintLine(stream, "    %s", ResultText(hr).c_str());
            } else {
                // The hexadecimal form stays: the name is empty while no drive runs.
                const std::string name =
                    GetEntryIdDescriber() != nullptr ? EntryIdDumpText(size, id, context_, 512) : "";
                StreamPrintLine(stream, "    %p: %s - %s", static_cast<void*>(remoteFolders_.ValueAt(i)),
                                Hex(id, size, 85).c_str(), name.c_str());
            }
        }
    }
    StreamPrintLine(stream, "%-22s: %u folders", "CreatedFoldersCount",
                    static_cast<unsigned>(CreatedFoldersCount()));
    if (purgatory_.Get() != nullptr) {
        StreamPrintLine(
            stream, "%-22s: %s - %s", "PurgatoryFolder",
            EntryIdDumpText(purgatory_.EntryId().Size(), purgatory_.EntryId().Data(), context_).c_str(),
            Narrow(spoolerSide_ ? kSpoolerPurgatory : kMainPurgatory).c_str());
    } else {
        StreamPrintLine(stream, "%-22s: %s", "PurgatoryFolder", ResultText(purgatory_.Result()).c_str());
    }
    const SpecialFolderIds ids = context_ != nullptr ? context_->SpecialIds() : SpecialFolderIds{};
    // Prints an identifier in hexadecimal and decimal with its name. The number is treated as
    // signed only for the name lookup.
    const auto principal = [&](const char* key, std::uint32_t id) {
        StreamPrintLine(stream, "%-22s: %08X / %u (%s)", key, static_cast<unsigned>(id),
                        static_cast<unsigned>(id),
                        PrincipalIdText(static_cast<std::int32_t>(id), names, sizeof names));
    };
    const auto container = [&](const char* key, std::uint32_t id, const char* indent) {
        char format[64];
        // The format is built in two steps, because top-level lines and the indented special
        // folders differ in column width. With "%-22s" as indent the result is "%-22s: %08X / %u
        // (%s)"; the doubled percent signs survive the first pass as single ones.
        std::snprintf(format, sizeof format, "%s: %%08X / %%u (%%s)", indent);
        StreamPrintLine(stream, RuntimeFormat(format), key, static_cast<unsigned>(id),
                        static_cast<unsigned>(id),
                        ResourceIdText(static_cast<std::int32_t>(id), ids, names, sizeof names));
    };
    const auto identifier = [&](ProfileId id) { return context_ != nullptr ? context_->Identifier(id) : 0u; };
    principal("CurrentUserID", identifier(ProfileId::kUser));
    StreamPrintLine(stream, "%-22s: %08X / %u", "MessageStoreID", static_cast<unsigned>(ids.ipmSubtreeFolder),
                    static_cast<unsigned>(ids.ipmSubtreeFolder));
    container("ContainerID", ids.container, "%-22s");
    container("MapiRootFolderID", ids.mapiRootFolder, "%-22s");
    container("DomainContactsID", ids.domainContacts, "%-22s");
    container("PublicContactsID", ids.publicContacts, "%-22s");
    principal("PublicRootOwnerID", identifier(ProfileId::kPublicOwner));
    container("PublicRootContainerID", ids.publicRootContainer, "%-22s");
    principal("SharedRootOwnerID", identifier(ProfileId::kSharedOwner));
    container("SharedRootContainerID", ids.sharedRootContainer, "%-22s");
    StreamPrintLine(stream, "%-22s:", "SpecialFolderIDs");
    const std::pair<const char*, std::uint32_t> special[] = {{"COMMON_VIEWS", ids.ipmCommonViewsFolder},
                                                             {"VIEWS", ids.ipmViewsFolder},
                                                             {"FINDER", ids.ipmFinderFolder},
                                                             {"SUBTREE", ids.ipmSubtreeFolder},
                                                             {"APPOINTMENT", ids.ipmAppointmentFolder},
                                                             {"CONTACT", ids.ipmContactFolder},
                                                             {"DRAFTS", ids.ipmDraftsFolder},
                                                             {"JOURNAL", ids.ipmJournalFolder},
                                                             {"NOTE", ids.ipmNoteFolder},
                                                             {"TASK", ids.ipmTaskFolder},
                                                             {"OUTBOX", ids.ipmOutboxFolder},
                                                             {"INBOX", ids.ipmInboxFolder},
                                                             {"SENTMAIL", ids.ipmSentmailFolder},
                                                             {"WASTEBASKET", ids.ipmWastebasketFolder},
                                                             {"SPAM", ids.ipmSpamFolder}};
    for (const auto& [key, id] : special) {
        container(key, id, "    %-18s");
    }
    StreamPrintLine(stream, "%-22s: %u", "FirstSyncTotal", 0u);
    StreamPrintLine(stream, "%-22s: %lld", "LastReportFuseSyncLock", 0LL);
    StreamPrintLine(stream, "%-22s:", "ProfileInternalState");
    const ProfileContext::PasswordState password =
        context_ != nullptr ? context_->Password() : ProfileContext::PasswordState{};
    const auto flag = [&](ProfileContext::StateFlag which) {
        return context_ != nullptr && context_->Flag(which);
    };
    StreamPrintLine(stream, "    %-18s: %s", "PasswordRequested",
                    YesNo(flag(ProfileContext::kPasswordRequested)));
    StreamPrintLine(stream, "    %-18s: %s", "ProfileNotChanged",
                    YesNo(flag(ProfileContext::kProfileNotChanged)));
    StreamPrintLine(stream, "    %-18s: %s", "PasswordWarning",
                    YesNo(flag(ProfileContext::kPasswordWarning)));
    StreamPrintLine(stream, "    %-18s: %s", "MACLSupport",
                    YesNo(context_ != nullptr && context_->ServerSupportsAcl()));
    StreamPrintLine(stream, "    %-18s: %d days", "PasswordExpireIn",
                    static_cast<int>(password.passwordExpireIn));
    StreamPrintLine(stream, "    %-18s: %s", "AllowChangePasswd", YesNo(password.allowChangePasswd != 0));
    StreamPrintLine(stream, "    %-18s: %s", "NoEditAccountInfo", YesNo(password.noEditAccountInfo != 0));
}

// ---- Registration

void RegisterWrapperServices() {
    // Starts from the services already registered and replaces only the entries below, so that
    // what other modules have set is kept. Reading, changing and storing is not one atomic step,
    // so registrations must not run at the same time.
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
        // Create reports failure as null without a reason, so the code returned for it is
        // MAPI_E_NOT_ENOUGH_MEMORY whatever the cause. On success the wrapper's first reference
        // passes to the caller.
        CMsgStoreWrapper* made =
            CMsgStoreWrapper::Create(serviceProps, support, offlineStore, settings, spoolerSide);
        *wrapper = made;
        return made != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    };
    services.createdFoldersCount = [](ProfileContext& context) -> ULONG {
        ULONG count = 0;
        for (const bool spoolerSide : {false, true}) {
            IMsgStore* logon = context.GetLogonObject(spoolerSide);
            // GetLogonObject may return null or a store that is no wrapper; dynamic_cast gives
            // null for both and they add nothing. The reference is released in a separate check,
            // so a store of another class is given back too.
            if (auto* wrapper = dynamic_cast<CMsgStoreWrapper*>(logon); wrapper != nullptr) {
                count += wrapper->CreatedFoldersCount();
            }
            if (logon != nullptr) {
                logon->Release();
            }
        }
        return count;
    };
    services.dropServerFolderCache = [](IMsgStore* store) {
        // A store that is not a wrapper is passed over silently, so callers can hand in whichever
        // store they hold.
        if (auto* wrapper = dynamic_cast<CMsgStoreWrapper*>(store); wrapper != nullptr) {
            wrapper->ClearRemoteFoldersCache();
        }
    };
    // The connection checker re-reads the profile and connects with the wrapper's own support.
    services.wrapperSupport = [](IMsgStore* store) -> LPMAPISUP {
        auto* wrapper = dynamic_cast<CMsgStoreWrapper*>(store);
        return wrapper != nullptr ? wrapper->OwnerSupport() : nullptr;
    };
    SetProfileServices(std::move(services));
}

}  // namespace sorvan
