/*
 * Tries a profile's values against the server, lets the user change an expiring password, and
 * fills in the user's name and address. LogonWithPasswordPrompt connects and logs on through the
 * stub, keeps the password state in the context, then writes what the server reports into the
 * value array. SetIdentityProps reads name and address back from that array, so they must be
 * filled in before it runs. Texts added to the array are linked to its MAPI allocation and are
 * freed with it. The change-password dialog is one process-wide function guarded by a mutex.
 */
#include "mapi/common/profile/logon_test.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/common/profile/profile_internal.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/header_words.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// A function-local static is created on first use, so the lock is ready even for a caller that
// runs during static initialisation.
std::mutex& DialogLock() {
    static std::mutex lock;
    return lock;
}

ChangePasswordDialog& Dialog() {
    static ChangePasswordDialog dialog;
    return dialog;
}

// Hands out a copy, so the lock is released before the dialog runs. A dialog can stay open for
// long, and holding the lock would block SetChangePasswordDialog meanwhile.
ChangePasswordDialog CurrentDialog() {
    std::lock_guard<std::mutex> lock(DialogLock());
    return Dialog();
}

std::u16string Value(const SPropValue* values, int index) {
    const SPropValue& entry = values[index];
    // The tag is compared before the union is read: a missing value has a PT_ERROR tag, and its
    // error code must not be taken for a pointer.
    if (entry.ulPropTag != kServicePropTags[index] || entry.Value.lpszW == nullptr) {
        return {};
    }
    return std::u16string(win32::WideView(entry.Value.lpszW));
}

// A missing value gives 0, which the callers treat as no port or TLS off.
ULONG Number(const SPropValue* values, int index) {
    return values[index].ulPropTag == kServicePropTags[index] ? values[index].Value.ul : 0;
}

// Puts a copy of `text` at `index` (MAPI memory linked to the array).
HRESULT SetText(LPSPropValue values, int index, const std::u16string& text) {
    void* copy = nullptr;
    // Bytes including the terminator: "abc" takes (3 + 1) * 2 = 8.
    const ULONG bytes = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
    // On failure the entry keeps its former tag and text, since both are set only after the copy
    // is complete.
    if (HRESULT hr = MAPIAllocateMore(bytes, values, &copy); FAILED(hr)) {
        return hr;
    }
    std::memcpy(copy, text.c_str(), bytes);
    values[index].ulPropTag = kServicePropTags[index];
    values[index].Value.lpszW = static_cast<LPWSTR>(copy);
    return S_OK;
}

// A server text with its encoded words decoded; false when it does not decode.
bool Decode(const std::string& text, std::u16string* decoded) {
    // One unit for each byte of the encoded text, plus the terminator.
    std::vector<WCHAR> buffer(text.size() + 1);
    UINT codePage = 0;
    // The buffer size is passed in bytes, not in characters. A result other than 1 leaves
    // `decoded` untouched.
    if (DecodeHeaderWords(text.c_str(), buffer.data(), buffer.size() * sizeof(WCHAR), &codePage) != 1) {
        return false;
    }
    *decoded = std::u16string(win32::WideView(buffer.data()));
    return true;
}

int Box(ULONG_PTR parentWindow, const std::u16string& text, UINT type) {
    const std::u16string caption = win32::Utf8ToUtf16(ProductTitle());
    return MessageBoxW(reinterpret_cast<HWND>(parentWindow), text.c_str(), caption.c_str(), type);
}

// Runs the dialog and changes the password on the server: S_OK with the new password in the
// values, MAPI_E_USER_CANCEL when the user cancelled, or the change's failure.
HRESULT ChangePassword(ULONG_PTR parentWindow, LPSPropValue values, CImapStub& stub, bool expired) {
    const ChangePasswordDialog dialog = CurrentDialog();
    const std::u16string current = Value(values, kUserPassword);
    std::u16string replacement;
    // With no dialog registered the change counts as cancelled, just as when the user closes it.
    if (!dialog || !dialog(parentWindow, current, expired, &replacement)) {
        return MAPI_E_USER_CANCEL;
    }
    // The server comes first: if it refuses, the values still hold the password that works.
    if (HRESULT hr = stub.SetPassword(current.c_str(), replacement.c_str()); FAILED(hr)) {
        return hr;
    }
    return SetText(values, kUserPassword, replacement);
}

}  // namespace

// An empty function removes the dialog; password changes then end as cancelled.
void SetChangePasswordDialog(ChangePasswordDialog dialog) {
    std::lock_guard<std::mutex> lock(DialogLock());
    Dialog() = std::move(dialog);
}

std::u16string PasswordExpiryText(std::int32_t days) {
    if (days == 0) {
        return ServiceTextUtf16(kTextExpiresToday);
    }
    if (days == 1) {
        return ServiceTextUtf16(kTextExpiresTomorrow);
    }
    // The number goes in place of the text's one "%d"; nothing else of the text is read.
    std::u16string text = ServiceTextUtf16(kTextExpiresInDays);
    const std::u16string number = win32::Utf8ToUtf16(std::to_string(days));
    if (const std::size_t at = text.find(u"%d"); at != std::u16string::npos) {
        text.replace(at, 2, number);
    } else {
        // A text without the placeholder still shows the number, added at its end after a space.
        text += u" " + number;
    }
    return text;
}

ConnectionSettings LogonTestSettings(ProfileContext& context, const SPropValue* values) {
    ConnectionSettings settings = ProfileContext::DeriveLogonValues(values).settings;
    // Only the address is kept, so the context must outlive the returned settings.
    settings.context = &context;
    settings.trust = ProfileTrust(context.ProfileName());
    return settings;
}

// Returns whether the caller may go on, which is not the same as success: it is also true when the
// user answers Yes to the error question. The logon's own result goes to `result`, which may be
// null.
bool LogonWithPasswordPrompt(ULONG_PTR parentWindow, ProfileContext& context, LPSPropValue values, CImapStub& stub,
                             bool showErrors, HRESULT* result) {
    context.SetLastLogonTestTime(static_cast<std::int64_t>(::time(nullptr)));
    // A cancelled connect ends here with S_OK and true, before the stub is used. The test time
    // above is recorded all the same.
    if (context.IsConnectCancelled()) {
        if (result != nullptr) {
            *result = S_OK;
        }
        return true;
    }
    // The session kind: the IMAP halves of the ports and of the TLS switches.
    const std::u16string host = Value(values, kServerName);
    // Ports 0x00191FCF give 0x1FCF, which is 8143.
    const auto port = static_cast<std::uint16_t>(Number(values, kServerPorts) & 0xFFFF);
    const std::uint32_t tls = (Number(values, kServerSslConnection) & 0xFFFF) != 0 ? 1 : 0;

    // This stays the result when the host is empty, the port is 0 or the connection fails; the
    // connection's own error code is not passed on.
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
    bool ended = false;
    if (!host.empty() && port != 0 && SUCCEEDED(stub.ConnectToServer(host.c_str(), port, tls))) {
        ProfileContext::PasswordState state = context.Password();
        // Clears the days left from an earlier logon, so that a failed one does not warn with an
        // old number. The two permissions are kept.
        state.passwordExpireIn = ProfileContext::kPasswordValidityNone;
        context.SetPassword(state);
        std::uint32_t validity = static_cast<std::uint32_t>(ProfileContext::kPasswordValidityNone);
        std::uint32_t allow = 0;
        std::uint32_t noEdit = 0;
        const std::u16string user = Value(values, kUserAccountName);
        const std::u16string password = Value(values, kUserPassword);
        hr = stub.Logon(user.c_str(), password.c_str(), &validity, &allow, &noEdit);
        if (SUCCEEDED(hr)) {
            context.SetPassword({static_cast<std::int32_t>(validity), allow, noEdit});
        }
        const std::int32_t days = context.Password().passwordExpireIn;
        // The hourly re-test clears the permission in the context for its duration.
        const bool allowChange = context.Password().allowChangePasswd != 0;
        // The flag is set before a box opens, so the notice is not repeated for this context while
        // the flag stands.
        if (days != ProfileContext::kPasswordValidityNone && !context.Flag(ProfileContext::kPasswordWarning)) {
            context.SetFlag(ProfileContext::kPasswordWarning, true);
            if (allowChange && days == ProfileContext::kPasswordExpired) {
                const HRESULT changed = ChangePassword(parentWindow, values, stub, true);
                // An expired password that is not changed cannot be used, so cancelling counts as
                // a refused logon.
                if (changed == MAPI_E_USER_CANCEL) {
                    hr = MAPI_E_LOGON_FAILED;
                } else if (FAILED(changed)) {
                    hr = changed;
                }
            } else if (allowChange && days >= 0) {
                const std::u16string text =
                    PasswordExpiryText(days) + u" " + ServiceTextUtf16(kTextChangeNowQuestion);
                if (Box(parentWindow, text, MB_YESNO | MB_ICONQUESTION) == IDYES) {
                    const HRESULT changed = ChangePassword(parentWindow, values, stub, false);
                    // The password is still valid here, so cancelling the change leaves the logon
                    // successful; only a real failure replaces the result.
                    if (FAILED(changed) && changed != MAPI_E_USER_CANCEL) {
                        hr = changed;
                    }
                }
            } else if (days == ProfileContext::kPasswordExpired) {
                Box(parentWindow, ServiceTextUtf16(kTextPasswordExpiredNoChange), MB_OK | MB_ICONERROR);
                hr = MAPI_E_LOGON_FAILED;
                ended = true;
            } else if (days >= 0) {
                // Only a warning: the user cannot change the password, but it still works and the
                // result stays as it was.
                Box(parentWindow,
                    PasswordExpiryText(days) + u" " + ServiceTextUtf16(kTextAskAdministratorSuffix),
                    MB_OK | MB_ICONWARNING);
            }
        }
    }
    bool usable = false;
    if (!ended && SUCCEEDED(hr)) {
        std::string name;
        std::string address;
        std::string aliases;
        hr = stub.GetUserInfo(&name, &address, &aliases, nullptr);
        if (SUCCEEDED(hr)) {
            // A user without a name is shown by the address.
            if (name.empty()) {
                name = address;
            }
            std::u16string decodedName;
            std::u16string decodedAddress;
            std::u16string decodedAliases;
            // The texts are decoded before the first one is stored, so one that does not decode
            // leaves the array unchanged. An empty alias list is skipped and keeps the aliases
            // already there.
            if (!Decode(name, &decodedName) || !Decode(address, &decodedAddress) ||
                (!aliases.empty() && !Decode(aliases, &decodedAliases))) {
                hr = MAPI_E_LOGON_FAILED;
            } else if (FAILED(hr = SetText(values, kUserDisplayName, decodedName)) ||
                       FAILED(hr = SetText(values, kUserEmailAddress, decodedAddress)) ||
                       (!aliases.empty() && FAILED(hr = SetText(values, kAliasEmails, decodedAliases)))) {
                // out of memory: the values stay as far as they got
            } else {
                // The context receives the texts as the server sent them, still encoded, while the
                // array holds the decoded ones.
                context.SetFirstUserText(name);
                context.SetSecondUserText(address);
                if (!aliases.empty()) {
                    context.SetAliases(aliases);
                }
                usable = true;
            }
        }
    }
    (void)stub.DoLogout();
    // Reached after a failed connection or logon too, so the stub is left disconnected on each
    // path past the cancel check.
    stub.Disconnect();
    if (result != nullptr) {
        *result = hr;
    }
    if (!usable && showErrors) {
        // Only MAPI_E_LOGON_FAILED blames the logon; other failures read as an unreachable server.
        // A Yes makes the return value true, while `result` keeps the failure.
        const std::uint32_t textId = hr == MAPI_E_LOGON_FAILED ? kTextLogonRefused : kTextCannotReachServer;
        usable = ShowServiceMessage(parentWindow, textId, MB_YESNO | MB_ICONERROR) == IDYES;
    }
    return usable;
}

HRESULT MakeSmtpSearchKey(void* parent, const std::u16string& address, ULONG* size, LPBYTE* bytes) {
    *size = 0;
    *bytes = nullptr;
    std::string key = "SMTP:";
    if (!address.empty()) {
        // The first call only measures. The length is passed explicitly, so the count has no
        // terminator in it.
        const int length = WideCharToMultiByte(CP_ACP, 0, address.c_str(), static_cast<int>(address.size()), nullptr,
                                               0, nullptr, nullptr);
        if (length <= 0) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::string narrow(static_cast<std::size_t>(length), '\0');
        if (WideCharToMultiByte(CP_ACP, 0, address.c_str(), static_cast<int>(address.size()), narrow.data(), length,
                                nullptr, nullptr) != length) {
            return MAPI_E_INVALID_PARAMETER;
        }
        key += narrow;
    }
    // Changes the letters a to z only, so the key does not depend on the locale.
    std::transform(key.begin(), key.end(), key.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    void* copy = nullptr;
    const ULONG count = static_cast<ULONG>(key.size() + 1);
    // The key is linked to `parent` and freed with it, so the caller must not free it separately.
    if (HRESULT hr = MAPIAllocateMore(count, parent, &copy); FAILED(hr)) {
        return hr;
    }
    std::memcpy(copy, key.c_str(), count);
    *size = count;
    *bytes = static_cast<LPBYTE>(copy);
    return S_OK;
}

HRESULT SetIdentityProps(LPSPropValue values, LPMAPISUP support) {
    constexpr ULONG kSenderEntryIdTag = 0x0C190102;
    constexpr ULONG kSenderSearchKeyTag = 0x0C1D0102;
    std::u16string name = Value(values, kUserDisplayName);
    std::u16string address = Value(values, kUserEmailAddress);
    ULONG size = 0;
    LPENTRYID oneOff = nullptr;
    // MAPI_UNICODE tells the call that the texts behind the LPTSTR casts are wide. An empty
    // display name is passed as null.
    HRESULT hr = support == nullptr ? MAPI_E_INVALID_PARAMETER
                                    : support->CreateOneOff(name.empty() ? nullptr : reinterpret_cast<LPTSTR>(name.data()),
                                                            reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"SMTP")),
                                                            reinterpret_cast<LPTSTR>(address.data()), MAPI_UNICODE,
                                                            &size, &oneOff);
    void* copy = nullptr;
    if (SUCCEEDED(hr)) {
        // The entry identifier arrives as an allocation of its own. It is copied into memory
        // linked to the array, then freed whether or not the copy worked.
        hr = MAPIAllocateMore(size, values, &copy);
        if (SUCCEEDED(hr)) {
            std::memcpy(copy, oneOff, size);
        }
        MAPIFreeBuffer(oneOff);
    }
    if (FAILED(hr)) {
        // The tag keeps the property's identifier and takes the error type, so readers see a
        // missing value with its reason. The search key entry is not touched on this path.
        values[kSenderEntryId].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kSenderEntryIdTag));
        values[kSenderEntryId].Value.err = hr;
        return hr;
    }
    values[kSenderEntryId].ulPropTag = kSenderEntryIdTag;
    values[kSenderEntryId].Value.bin.cb = size;
    values[kSenderEntryId].Value.bin.lpb = static_cast<LPBYTE>(copy);
    ULONG keySize = 0;
    LPBYTE key = nullptr;
    // A key that cannot be built does not fail the call: the entry gets the empty-key tag with 0,
    // and the sender's entry identifier stays valid.
    if (SUCCEEDED(MakeSmtpSearchKey(values, address, &keySize, &key))) {
        values[kSenderSearchKey].ulPropTag = kSenderSearchKeyTag;
        values[kSenderSearchKey].Value.bin.cb = keySize;
        values[kSenderSearchKey].Value.bin.lpb = key;
    } else {
        values[kSenderSearchKey].ulPropTag = PR_EMPTY_SENDER_SEARCH_KEY;
        values[kSenderSearchKey].Value.ul = 0;
    }
    return S_OK;
}

}  // namespace sorvan
