/*
 * Opens message stores for MAPI: two logon entry points, one for clients and one for the spooler,
 * run through the same steps and differ only in a small Side value. LogonSide checks arguments,
 * clears the outputs, takes the provider lock and registers the profile's context; OpenStores then
 * reuses or connects the side's store and fills the outputs. Failures of OpenStores pass back
 * through LogonSide, which records them in generic_ and builds the MAPIERROR from it. Shutdown
 * ends this cycle by setting shutDown_ and emptying contexts_ under the same lock. Store ID
 * comparison stands apart and uses no provider state.
 */
#include "mapi/msgstore/ms_provider.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "mapi/msgstore/ms_logon.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/provider_startup.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The question whether to go on without the offline store.
constexpr std::uint32_t kTextNonCachedQuestion = 32986;
// Length in bytes of the zero-filled block a client logon hands back as its spool security.
constexpr ULONG kSpoolSecuritySize = 4;

// Formats into a fixed buffer, so longer text is cut to 4095 characters plus the terminator. The
// result is a fresh string built before any assignment, which lets callers pass prefix.c_str() and
// assign the result to prefix.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// Returns a literal for the known methods, otherwise a pointer into `unknown`, which the caller
// must keep alive and unchanged while it uses the result. The cast through uint16_t keeps negative
// values short: -1 gives "unknown(65535)".
const char* AuthName(std::int16_t method, std::string& unknown) {
    switch (method) {
        case 0:
            return "login";
        case 3:
            return "digest-md5";
        case 4:
            return "gssapi";
        default:
            unknown = Printf("unknown(%u)", static_cast<unsigned>(static_cast<std::uint16_t>(method)));
            return unknown.c_str();
    }
}

}  // namespace

// The contexts are released before the start-up reference is given back. After an explicit
// Shutdown the call here finds shutDown_ set and releases nothing more.
CMSProvider::~CMSProvider() {
    ULONG flags = 0;
    (void)Shutdown(&flags);
    (void)ProviderGlobalUninit();
}

// When the allocation fails the result is null and no object has taken over the start-up
// reference, so it is still the caller's to give back.
IUnknown* CMSProvider::Create(HINSTANCE instance) {
    return static_cast<IMSProvider*>(new (std::nothrow) CMSProvider(instance));
}

[[nodiscard]] HRESULT CMSProvider::Shutdown(ULONG* flags) {
    std::vector<ProfileContext*> registered;
    {
        // The list is swapped out under the lock and only the local copy is walked afterwards. A
        // second call gets an empty copy, so no reference is released twice.
        RecursiveMutexGuard guard(&lock_);
        if (!shutDown_) {
            shutDown_ = true;
            registered.swap(contexts_);
        }
    }
    // Outside the provider lock: a context's last release stops its stores.
    for (ProfileContext* context : registered) {
        context->Release();
    }
    LogInfo("MSProv::Shutdown(flags=%08X): ok", flags != nullptr ? static_cast<unsigned>(*flags) : 0u);
    return S_OK;
}

[[nodiscard]] HRESULT CMSProvider::Logon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName,
                                         ULONG cbEntryID, LPENTRYID entryID, ULONG flags, LPCIID interfaceId,
                                         ULONG* cbSpoolSecurity, LPBYTE* spoolSecurity,
                                         LPMAPIERROR* mapiError, LPMSLOGON* msLogon, LPMDB* mdb) {
    return LogonSide({false, cbSpoolSecurity, spoolSecurity}, support, uiParam, profileName, cbEntryID,
                     entryID, flags, interfaceId, mapiError, msLogon, mdb);
}

// The spool security arguments are ignored; the null pointers in Side tell LogonSide not to check
// or write them.
[[nodiscard]] HRESULT CMSProvider::SpoolerLogon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName,
                                                ULONG cbEntryID, LPENTRYID entryID, ULONG flags,
                                                LPCIID interfaceId, ULONG, LPBYTE, LPMAPIERROR* mapiError,
                                                LPMSLOGON* msLogon, LPMDB* mdb) {
    return LogonSide({true, nullptr, nullptr}, support, uiParam, profileName, cbEntryID, entryID, flags,
                     interfaceId, mapiError, msLogon, mdb);
}

HRESULT CMSProvider::LogonSide(const Side& side, LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName,
                               ULONG cbEntryID, LPENTRYID entryID, ULONG flags, LPCIID interfaceId,
                               LPMAPIERROR* mapiError, LPMSLOGON* msLogon, LPMDB* mdb) {
    // A null interface ID is accepted. This test comes before the outputs are cleared, so
    // E_NOINTERFACE leaves the caller's variables untouched.
    if (interfaceId != nullptr && *interfaceId != IID_IMsgStore && *interfaceId != IID_IMAPIProp &&
        *interfaceId != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    if (msLogon == nullptr || mdb == nullptr || mapiError == nullptr ||
        (!side.spooler && (side.cbSpoolSecurity == nullptr || side.spoolSecurity == nullptr))) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *mapiError = nullptr;
    *msLogon = nullptr;
    *mdb = nullptr;
    // With these cleared too, each later failure return leaves null outputs unless a step has
    // filled them.
    if (!side.spooler) {
        *side.spoolSecurity = nullptr;
        *side.cbSpoolSecurity = 0;
    }
    // The optional lets the guard be constructed inside the timed lambda and still live until this
    // function returns. The provider lock is therefore held throughout OpenStores, including while
    // it waits for the user's answer.
    std::optional<RecursiveMutexGuard> guard;
    WaitForLockProfiled([&] { guard.emplace(&lock_); });
    const std::string name = ProfileNameOf(profileName, flags);
    std::string prefix = Printf(side.spooler ? "MSProv::SpoolerLogon(profile=%s, MSPEID=%08X, flags=%08X)"
                                             : "MSProv::Logon(profile=%s, MSPEID=%08X, flags=%08X)",
                                name.c_str(), static_cast<unsigned>(HashEntryId(cbEntryID, entryID)),
                                static_cast<unsigned>(flags));
    ProfileContext* context = nullptr;
    HRESULT hr = CatchAndMap("MSProv::Logon", [&] {
        context = ProfileContext::FindOrCreate(instance_, name);
        return context != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    });
    if (FAILED(hr)) {
        LogError("%s: unable to find profile context: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    // Shutdown empties contexts_ only once, so a context registered after it would never get its
    // reference released. The test must stay ahead of the registration below.
    if (shutDown_) {
        LogError("%s: provider was shutdown", prefix.c_str());
        return MAPI_E_END_OF_SESSION;
    }
    // A context is listed once however many logons use it: a client and a spooler logon of one
    // profile share one entry and one reference. AddRef follows push_back so that a failed
    // allocation leaves no reference without an entry.
    if (std::find(contexts_.begin(), contexts_.end(), context) == contexts_.end()) {
        try {
            contexts_.push_back(context);
        } catch (const std::bad_alloc&) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        context->AddRef();
    }
    // A failure in here leaves the context registered; the next logon finds the entry and does not
    // count it again.
    hr = CatchAndMap("MSProv::Logon", [&] {
        return OpenStores(side, *context, support, uiParam, flags, prefix, msLogon, mdb);
    });
    if (SUCCEEDED(hr)) {
        return hr;
    }
    // The real code is recorded before it may be replaced, since the caller can then learn it only
    // through *mapiError. E_ACCESSDENIED, for example, has low 16 bits 0x0005, outside the own
    // range, and is returned unchanged.
    generic_.SetLastError(hr);
    (void)BuildMapiError(generic_, hr, flags & MAPI_UNICODE, mapiError);
    return IsOwnResultCode(hr) ? MAPI_E_EXTENDED_ERROR : hr;
}

// Two context flags hold three states: rejected, accepted, or neither, which means the user has
// not been asked. The caller holds the provider lock, so two logons through this provider cannot
// both ask.
bool CMSProvider::AcceptNonCached(ProfileContext& context, const std::string& prefix) {
    if (context.Flag(ProfileContext::kNonCachedRejected)) {
        return false;
    }
    if (context.Flag(ProfileContext::kNonCachedAccepted)) {
        return true;
    }
    const char* question = LoadLanguageString(kTextNonCachedQuestion);
    const std::u16string text = win32::Utf8ToUtf16(question != nullptr ? question : "");
    const std::u16string caption = BrandingTextWide(BrandingText::kProductTitle);
    // Anything but IDOK counts as a refusal, including a closed box or a box that could not be
    // shown, and it is remembered just like Cancel.
    if (MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OKCANCEL | MB_ICONERROR) == IDOK) {
        context.SetFlag(ProfileContext::kNonCachedAccepted, true);
        LogWarning("%s: non-cached mode accepted by the user", prefix.c_str());
        return true;
    }
    context.SetFlag(ProfileContext::kNonCachedRejected, true);
    LogWarning("%s: non-cached mode rejected by the user", prefix.c_str());
    return false;
}

// Runs with the provider lock held and the outputs already null. It writes them only on success,
// apart from the spool security, which is set just before the last steps that cannot fail.
HRESULT CMSProvider::OpenStores(const Side& side, ProfileContext& context, LPMAPISUP support,
                                ULONG_PTR uiParam, ULONG flags, std::string& prefix, LPMSLOGON* msLogon,
                                LPMDB* mdb) {
    const bool temporary = (flags & (MDB_TEMPORARY | MDB_NO_MAIL)) != 0;
    HRESULT hr = context.Logon(support, uiParam, 0, (flags & MDB_NO_DIALOG) != 0, temporary);
    if (FAILED(hr)) {
        LogError("%s: unable to get profile properties: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    const std::unique_ptr<ConnectionSettings> settings = context.GetConnectionSettings();
    if (settings == nullptr) {
        LogError("%s: unable to get profile connection data", prefix.c_str());
        return MAPI_E_UNCONFIGURED;
    }
    std::string unknownAuth;
    prefix = Printf("%s[cData=%s://%s@%s:%d]", prefix.c_str(), settings->tls != 0 ? "imaps" : "imap",
                    win32::Utf16ToUtf8(settings->user).c_str(), win32::Utf16ToUtf8(settings->host).c_str(),
                    static_cast<int>(settings->port));
    prefix = Printf("%s[auth=%s]", prefix.c_str(), AuthName(settings->authenticationMethod, unknownAuth));

    // The reference from GetLogonObject passes straight to the caller, while *msLogon and the
    // spool security stay null.
    if (IMsgStore* existing = context.GetLogonObject(side.spooler)) {
        LogInfo("%s: found previously opened message store provider", prefix.c_str());
        *mdb = existing;
        return S_OK;
    }
    // An empty path means no offline store is configured, so nobody is asked. The question comes
    // up only when a configured store fails to open.
    const std::string pstPath = context.GetPstFilePath();
    if (pstPath.empty()) {
        LogInfo("%s: non-cached mode configured", prefix.c_str());
    } else if (SUCCEEDED(context.EnsureOfflineStore())) {
        LogInfo("%s: cached mode configured using offline message store from %s", prefix.c_str(),
                pstPath.c_str());
    } else {
        LogError("%s: unable to open offline message store from %s", prefix.c_str(), pstPath.c_str());
        if (!AcceptNonCached(context, prefix)) {
            LogError("%s: deny access to non-cached message storage provider", prefix.c_str());
            return E_ACCESSDENIED;
        }
    }
    // Held only to see whether an offline store exists. Without one, the server store has to be
    // connected before ConnectLogon is called.
    InterfacePtr offline;
    offline.Attach(context.GetOfflineMsgStore(), false);
    if (offline.Get() == nullptr) {
        LogDebug("%s: open sorvan message store", prefix.c_str());
        hr = context.ConnectBackEnd(support, side.spooler);
        if (FAILED(hr)) {
            LogError("%s: unable to open sorvan message store: %s", prefix.c_str(), FormatResult(hr).Text());
            return hr;
        }
        LogInfo("%s: sorvan message store opened", prefix.c_str());
    }
    hr = context.ConnectLogon(support, side.spooler);
    if (FAILED(hr)) {
        LogError("%s: unable to open wrapper message store: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    // Owns the store reference until Detach at the end, so each failure return in between releases
    // it.
    InterfacePtr wrapper;
    wrapper.Attach(context.GetLogonObject(side.spooler), false);
    if (wrapper.Get() == nullptr) {
        LogError("%s: unable to query wrapper message store", prefix.c_str());
        return MAPI_E_END_OF_SESSION;
    }
    InterfacePtr ownerHolder;
    ownerHolder.Attach(QueryStoreLogonOwner(wrapper.Get()), false);
    IStoreLogonOwner* owner = ownerHolder.As<IStoreLogonOwner>();
    // A store without the owner interface still gets routed, under the general provider UID.
    MAPIUID uid = owner != nullptr ? owner->OwnerProviderUid() : kStoreProviderUid;
    // A null support object becomes a failure here, which is what allows the ModifyProfile call
    // below to use the pointer unchecked.
    hr = support != nullptr ? support->SetProviderUID(&uid, 0) : MAPI_E_INVALID_PARAMETER;
    if (FAILED(hr)) {
        LogError("%s: unable to set provider UID: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    // Only MDB_TEMPORARY skips this; MDB_NO_MAIL alone, which also counts as temporary for
    // context.Logon above, does not.
    if ((flags & MDB_TEMPORARY) == 0) {
        (void)support->ModifyProfile(0);  // a profile that cannot be marked still logs on
    }
    CMSLogon* logon = owner != nullptr ? owner->OwnerLogon() : nullptr;
    if (logon != nullptr) {
        (void)logon->SetStatusRow();  // the status row is information; the logon stands without it
        if (!side.spooler) {
            void* security = nullptr;
            // MAPI frees this block with MAPIFreeBuffer, so it must come from the matching
            // allocator. The failure return has to precede logon->AddRef(), or that reference
            // would leak.
            hr = MAPIAllocateBuffer(kSpoolSecuritySize, &security);
            if (FAILED(hr)) {
                return hr;
            }
            std::memset(security, 0, kSpoolSecuritySize);
            *side.spoolSecurity = static_cast<LPBYTE>(security);
            *side.cbSpoolSecurity = kSpoolSecuritySize;
        }
        // OwnerLogon returns an uncounted pointer, so the caller's reference is added here; it
        // counts on the wrapper store.
        logon->AddRef();
    }
    *msLogon = logon;
    *mdb = wrapper.Detach<IMsgStore>();
    LogInfo("%s: ok", prefix.c_str());
    return S_OK;
}

[[nodiscard]] HRESULT CMSProvider::CompareStoreIDs(ULONG cbEntryID1, LPENTRYID entryID1, ULONG cbEntryID2,
                                                   LPENTRYID entryID2, ULONG, ULONG* result) {
    if (result == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *result = FALSE;
    // The lengths are checked before the pointers, so two null IDs of a wrong length give
    // MAPI_E_UNKNOWN_ENTRYID rather than S_OK. The comparison below reads up to byte 35 and relies
    // on this check.
    if (cbEntryID1 != kStoreEntryIdSize || cbEntryID2 != kStoreEntryIdSize) {
        return MAPI_E_UNKNOWN_ENTRYID;
    }
    if (entryID1 == nullptr || entryID2 == nullptr) {
        return S_OK;
    }
    const auto* first = reinterpret_cast<const BYTE*>(entryID1);
    const auto* second = reinterpret_cast<const BYTE*>(entryID2);
    // Bytes 4-21 (provider UID, version, type) and 24-35 (the three numbers); the flags and
    // bytes 22-23 do not name the store.
    const bool same =
        std::memcmp(first + 4, second + 4, 18) == 0 && std::memcmp(first + 24, second + 24, 12) == 0;
    *result = same ? TRUE : FALSE;
    return S_OK;
}

}  // namespace sorvan
