// Logon: announcing the client, the capability query, the four ways of authenticating, the
// password and quota reports, and the logon again with the stored credentials.
//
// An AUTHENTICATE exchange that ends without the server's completion (the client gives up, or the
// server's answer cannot be read) never leaves the connection in the middle of it: the client
// cancels with "*" and reads the completion, or disconnects, so that a later logon on the same
// session starts clean.
#include <string>

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/format.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/sasl/cram_md5.h"
#include "mapi/protocol/sasl/digest_md5.h"
#include "mapi/protocol/sasl/gssapi_client.h"
#include "mapi/protocol/sasl/sasl_answer.h"
#include "mapi/protocol/session/credential_text.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int32_t kResponseBufferSize = 1024;
// The longest capability reply kept (the greeting may come with it).
constexpr std::size_t kCapabilityLimit = 65536;
// GSSAPI needs two or three rounds; a server that asks for more than this is not followed.
constexpr int kMaxGssapiRounds = 16;
// Above this share of its limit the mailbox is reported as nearly full.
constexpr std::uint32_t kQuotaWarningPercent = 89;

// The user agent's name of the Outlook version the add-in recorded.
const char* OutlookLabel(int level) {
    static constexpr const char* kLabels[] = {"OLK_2003", "OLK_2007", "OLK_2010", "OLK_2013", "OLK_2016"};
    return level >= 0 && level < 5 ? kLabels[level] : "OLK_UNSUPPORTED";
}

// After a SASL answer that failed: a BYE (its text in `byeText`) means the server is going away,
// which says nothing about the credentials. Logged with the server's text; the session is
// disconnected.
bool EndedByServer(CImapStub* stub, const std::string& byeText) {
    if (byeText.empty()) {
        return false;
    }
    LogWarning("Logon(sessionId=%08X): the server ends the connection: %s", stub->SessionId(),
               ServerText(byeText).c_str());
    stub->Disconnect();
    return true;
}

std::string Text(std::uint32_t id) {
    const char* text = LoadLanguageString(id);
    return text != nullptr ? text : "";
}

}  // namespace

HRESULT CImapStub::SendSaslLine(std::string_view line) {
    std::string bytes(line);
    bytes += "\r\n";
    modificationIdSeen_ = false;
    const HRESULT result = SendData(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    if (FAILED(result)) {
        LogError("SendCommand(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
    }
    return result;
}

void CImapStub::CancelAuthentication() {
    HRESULT result = SendSaslLine("*");
    if (SUCCEEDED(result)) {
        char response[kResponseBufferSize];
        result = ReceiveResponse(response, sizeof response);
    }
    // The server answers the cancel with a refusal; anything else leaves its state unknown.
    if (SUCCEEDED(result) || result == kConnectionLost || result == kBytesLeftUnread ||
        result == HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION)) {
        Disconnect();
    }
}

CImapStub::Offer CImapStub::QueryCapability(ImapCapability kind) {
    const std::string command = std::string(NextTag(1)) + " CAPABILITY\r\n";
    HRESULT result = SendUntracked(command);
    std::string response;
    if (SUCCEEDED(result)) {
        result = ReceiveResponse(&response, kCapabilityLimit);
    }
    if (FAILED(result)) {
        // An unanswered query says nothing of the server's mechanisms; the session is not kept
        // in a state its caller cannot know.
        LogWarning("Capability(sessionId=%08X): the query failed: %s", SessionId(),
                   FormatResult(result).Text());
        Disconnect();
        return Offer::kUnknown;
    }
    bool offered = false;
    switch (kind) {
        case ImapCapability::kLogin:
        case ImapCapability::kLoginToo:
            offered = !NamesCapability(response, "LOGINDISABLED");
            break;
        case ImapCapability::kCramMd5:
            offered = NamesCapability(response, "AUTH=CRAM-MD5");
            break;
        case ImapCapability::kDigestMd5:
            offered = NamesCapability(response, "AUTH=DIGEST-MD5");
            break;
        case ImapCapability::kGssapi:
            offered = NamesCapability(response, "AUTH=GSSAPI");
            break;
        case ImapCapability::kAccessRights:
            offered = NamesCapability(response, "ACL");
            break;
        default:
            break;
    }
    return offered ? Offer::kOffered : Offer::kNotOffered;
}

HRESULT CImapStub::CapabilityUnknown(const char* mechanism) {
    LogWarning("Logon(sessionId=%08X): %s not attempted: the capability query failed", SessionId(),
               mechanism);
    return kConnectionLost;
}

HRESULT CImapStub::AuthenticateLogin(const std::string& user, const std::string& password) {
    const Offer offer = QueryCapability(ImapCapability::kLogin);
    if (offer == Offer::kUnknown) {
        return CapabilityUnknown("LOGIN");
    }
    if (offer == Offer::kNotOffered) {
        LogWarning("Logon(sessionId=%08X): no AUTH_LOGIN capability", SessionId());
        Disconnect();
        ShowLogonBox(kTextLoginDisabled, true);
        return MAPI_E_LOGON_FAILED;
    }
    if (user.empty() || password.empty()) {
        LogWarning("Logon(sessionId=%08X): missing username or password", SessionId());
        ShowLogonBox(kTextMissingCredentials, true);
        return E_INVALIDARG;
    }
    // Both as non-synchronising literals: any byte may stand in them, and nothing is awaited.
    std::string command = NextTag(1);
    command += FormatToString(" LOGIN {%u+}\r\n", static_cast<unsigned>(user.size()));
    command += user;
    command += FormatToString(" {%u+}\r\n", static_cast<unsigned>(password.size()));
    command += password;
    command += "\r\n";
    const HRESULT result = SendUntracked(command);
    if (FAILED(result)) {
        return result;
    }
    char response[kResponseBufferSize];
    const HRESULT answer = ReceiveResponse(response, sizeof response);
    if (FAILED(answer)) {
        // A lost connection is no verdict on the password, and is told as what it is.
        credentialsRefused_ = answer != kConnectionLost;
        return answer == kConnectionLost ? kConnectionLost : MAPI_E_LOGON_FAILED;
    }
    SetLoggedOn(true);
    return S_OK;
}

HRESULT CImapStub::AuthenticateGssapi() {
    const Offer offer = QueryCapability(ImapCapability::kGssapi);
    if (offer == Offer::kUnknown) {
        return CapabilityUnknown("GSSAPI");
    }
    if (offer == Offer::kNotOffered) {
        LogWarning("Logon(sessionId=%08X): no AUTH_GSSAPI capability", SessionId());
        Disconnect();
        ShowLogonBox(kTextNoGssapi, true);
        return MAPI_E_LOGON_FAILED;
    }
    // `cause`: what the failed step left in the last error, taken before anything else runs.
    const auto fail = [this](bool disconnect, DWORD cause) {
        LogWarning("Logon(sessionId=%08X): AUTH_GSSAPI authentication failed: %s", SessionId(),
                   GetErrorText(cause));
        if (disconnect) {
            Disconnect();
        }
        ShowLogonBox(kTextGssapiFailed, true);
        return MAPI_E_LOGON_FAILED;
    };
    // The credentials and the first token come before the command, so that a client without a
    // ticket fails without starting an exchange it cannot finish.
    sasl::GssapiContext gss;
    if (!sasl::GssapiStart(&gss, "imap", ToUtf8(Host()), u"Kerberos")) {
        LogWarning("Logon(sessionId=%08X): AUTH_GSSAPI start failed: %08X", SessionId(),
                   static_cast<std::uint32_t>(gss.status));
        return fail(false, GetLastError());
    }
    std::string token;
    if (sasl::GssapiStep(&gss, {}, &token) == sasl::kGssapiFailed) {
        return fail(false, GetLastError());
    }
    const std::string command = std::string(NextTag(1)) + " AUTHENTICATE GSSAPI\r\n";
    HRESULT result = SendUntracked(command);
    if (FAILED(result)) {
        return result;
    }
    std::string challenge;
    if (sasl::SaslReadAnswer(CurrentStream(), &challenge, sasl::kSaslImap, Tag()) != sasl::kSaslChallenge) {
        const DWORD cause = GetLastError();
        return EndedByServer(this, challenge) ? kConnectionLost : fail(true, cause);
    }
    for (int round = 0; round < kMaxGssapiRounds; ++round) {
        result = SendSaslLine(token);
        if (FAILED(result)) {
            LogWarning("Logon(sessionId=%08X): AUTH_GSSAPI communication failed: %s", SessionId(),
                       FormatResult(result).Text());
            ShowLogonBox(kTextGssapiFailed, true);
            return MAPI_E_LOGON_FAILED;
        }
        const int answer = sasl::SaslReadAnswer(CurrentStream(), &challenge, sasl::kSaslImap, Tag());
        if (answer == sasl::kSaslCompleted) {
            SetLoggedOn(true);
            return S_OK;
        }
        if (answer != sasl::kSaslChallenge) {
            const DWORD cause = GetLastError();
            return EndedByServer(this, challenge) ? kConnectionLost : fail(true, cause);
        }
        if (sasl::GssapiStep(&gss, challenge, &token) == sasl::kGssapiFailed) {
            const DWORD cause = GetLastError();
            CancelAuthentication();
            return fail(false, cause);
        }
    }
    // The server asked for more rounds than an exchange takes.
    CancelAuthentication();
    return fail(false, ERROR_INVALID_DATA);
}

HRESULT CImapStub::AuthenticateDigestMd5(const std::string& user, const std::string& password,
                                         const std::string& host, bool passwordInUtf8, bool* fallBack) {
    *fallBack = false;
    const Offer offer = QueryCapability(ImapCapability::kDigestMd5);
    if (offer == Offer::kUnknown) {
        // Not a reason to give up the mechanism: only a server that answers without it is one.
        return CapabilityUnknown("DIGEST-MD5");
    }
    if (offer == Offer::kNotOffered) {
        LogWarning("Logon(sessionId=%08X): no AUTH_DIGEST_MD5 capability", SessionId());
        *fallBack = true;
        return S_OK;
    }
    const auto communicationFailed = [this](HRESULT result) {
        LogWarning("Logon(sessionId=%08X): AUTH_DIGEST_MD5 communication failed: %s", SessionId(),
                   FormatResult(result).Text());
        return result;
    };
    // A refusal of the credentials: the method stays, since the server offers it.
    const auto refused = [this](DWORD cause) {
        LogWarning("Logon(sessionId=%08X): AUTH_DIGEST_MD5 authentication failed: %s", SessionId(),
                   GetErrorText(cause));
        credentialsRefused_ = true;
        Disconnect();
        ShowLogonBox(kTextCredentialsRefused, true);
        return MAPI_E_LOGON_FAILED;
    };
    const std::string command = std::string(NextTag(1)) + " AUTHENTICATE DIGEST-MD5\r\n";
    HRESULT result = SendUntracked(command);
    if (FAILED(result)) {
        return communicationFailed(result);
    }
    std::string challenge;
    if (sasl::SaslReadAnswer(CurrentStream(), &challenge, sasl::kSaslImap, Tag()) != sasl::kSaslChallenge) {
        const DWORD cause = GetLastError();
        if (EndedByServer(this, challenge)) {
            return kConnectionLost;
        }
        LogWarning("Logon(sessionId=%08X): AUTH_DIGEST_MD5 authentication failed: %s", SessionId(),
                   GetErrorText(cause));
        Disconnect();
        return S_OK;
    }
    std::string response;
    std::string expectedProof;
    if (!sasl::doDigestMD5(challenge, host, user, password, &response, sasl::kSaslImap, &expectedProof,
                           passwordInUtf8)) {
        LogWarning("Logon(sessionId=%08X): AUTH_DIGEST_MD5 doDigestMD5 failed: %s", SessionId(),
                   GetLastErrorText());
        CancelAuthentication();
        return S_OK;
    }
    result = SendSaslLine(response);
    if (FAILED(result)) {
        return communicationFailed(result);
    }
    int answer = sasl::SaslReadAnswer(CurrentStream(), &challenge, sasl::kSaslImap, Tag());
    // The server proves that it knows the password too; a server that cannot is not logged on to.
    // On a plain connection that proof is the client's only check on whom it talks to, so a
    // completion that skips it counts as no proof at all.
    if (answer == sasl::kSaslCompleted) {
        LogWarning(
            "Logon(sessionId=%08X): AUTH_DIGEST_MD5 the server failed to prove itself: it completed "
            "without rspauth",
            SessionId());
        Disconnect();
        ShowLogonBox(kTextCredentialsRefused, true);
        return MAPI_E_LOGON_FAILED;
    }
    if (answer != sasl::kSaslChallenge) {
        const DWORD cause = GetLastError();
        return EndedByServer(this, challenge) ? kConnectionLost : refused(cause);
    }
    if (!sasl::DigestMD5CheckRspAuth(challenge, expectedProof)) {
        LogWarning(
            "Logon(sessionId=%08X): AUTH_DIGEST_MD5 the server failed to prove itself: wrong rspauth (%s)",
            SessionId(), GetLastErrorText());
        CancelAuthentication();
        ShowLogonBox(kTextCredentialsRefused, true);
        return MAPI_E_LOGON_FAILED;
    }
    result = SendSaslLine("");
    if (FAILED(result)) {
        return communicationFailed(result);
    }
    answer = sasl::SaslReadAnswer(CurrentStream(), &challenge, sasl::kSaslImap, Tag());
    if (answer != sasl::kSaslCompleted) {
        const DWORD cause = GetLastError();
        return EndedByServer(this, challenge) ? kConnectionLost : refused(cause);
    }
    SetLoggedOn(true);
    return S_OK;
}

HRESULT CImapStub::AuthenticateCramMd5(const std::string& user, const std::string& password) {
    const Offer offer = QueryCapability(ImapCapability::kCramMd5);
    if (offer == Offer::kUnknown) {
        return CapabilityUnknown("CRAM-MD5");
    }
    if (offer == Offer::kNotOffered) {
        LogWarning("Logon(sessionId=%08X): no AUTH_CRAM_MD5 capability", SessionId());
        Disconnect();
        ShowLogonBox(kTextNoCramMd5, true);
        return MAPI_E_LOGON_FAILED;
    }
    const auto communicationFailed = [this](HRESULT result) {
        LogWarning("Logon(sessionId=%08X): AUTH_CRAM_MD5 communication failed: %s", SessionId(),
                   FormatResult(result).Text());
        return result;
    };
    const std::string command = std::string(NextTag(1)) + " AUTHENTICATE CRAM-MD5\r\n";
    HRESULT result = SendUntracked(command);
    if (FAILED(result)) {
        return communicationFailed(result);
    }
    std::string challenge;
    if (sasl::SaslReadAnswer(CurrentStream(), &challenge, sasl::kSaslImap, Tag()) != sasl::kSaslChallenge) {
        const DWORD cause = GetLastError();
        if (EndedByServer(this, challenge)) {
            return kConnectionLost;
        }
        LogWarning("Logon(sessionId=%08X): AUTH_CRAM_MD5 authentication failed: %s", SessionId(),
                   GetErrorText(cause));
        Disconnect();
        return S_OK;
    }
    std::string response;
    if (!sasl::doCramMD5(challenge, user, password, &response)) {
        LogWarning("Logon(sessionId=%08X): AUTH_CRAM_MD5 doCramMD5 failed: %s", SessionId(),
                   GetLastErrorText());
        CancelAuthentication();
        return S_OK;
    }
    result = SendSaslLine(response);
    if (FAILED(result)) {
        return communicationFailed(result);
    }
    if (sasl::SaslReadAnswer(CurrentStream(), &challenge, sasl::kSaslImap, Tag()) != sasl::kSaslCompleted) {
        const DWORD cause = GetLastError();
        if (EndedByServer(this, challenge)) {
            return kConnectionLost;
        }
        LogWarning("Logon(sessionId=%08X): AUTH_CRAM_MD5 authentication failed: %s", SessionId(),
                   GetErrorText(cause));
        credentialsRefused_ = true;
        Disconnect();
        ShowLogonBox(kTextCredentialsRefused, true);
        return MAPI_E_LOGON_FAILED;
    }
    SetLoggedOn(true);
    return S_OK;
}

HRESULT CImapStub::Authenticate(std::u16string_view userText, std::u16string_view passwordText,
                                bool passwordInUtf8) {
    credentialsRefused_ = false;
    if (!IsConnected()) {
        // A copy: the connect stores the host it was given in the member it comes from.
        const std::u16string host = Host();
        const HRESULT connected = ConnectToServer(host.c_str(), Port(), Tls());
        if (FAILED(connected)) {
            return connected;
        }
    }
    const std::string userBytes = CredentialBytes(userText);
    const std::string passwordBytes = passwordInUtf8 ? ToUtf8(passwordText) : CredentialBytes(passwordText);

    HRESULT interim = S_OK;
    // The user agent.
    ProfileContext* context = Context();
    std::string agent =
        FormatToString("%08x;%s;%s;%s;OLK 64-bit;%s", ProcessInstanceNumber(), ProductText().c_str(),
                       context != nullptr && context->HasOfflineStore() ? "cache on" : "cache off",
                       OutlookLabel(GetOutlookVersionLevel()), SystemInformationText().c_str());
    // A line end in a text of the system would end the command early.
    std::erase_if(agent, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    std::string command = std::string(NextTag(1)) + " VYNSETUSERAGENTINFO ";
    AppendQuotedString(&command, agent);
    command += "\r\n";
    if (SUCCEEDED(SendUntracked(command))) {
        char response[kResponseBufferSize];
        if (FAILED(ReceiveResponse(response, sizeof response))) {
            interim = MAPI_E_PASSWORD_CHANGE_REQUIRED;
        }
    }

    switch (AuthenticationMethod()) {
        case kAuthLogin:
            return AuthenticateLogin(userBytes, passwordBytes);
        case kAuthGssapi:
            return AuthenticateGssapi();
        case kAuthDigestMd5: {
            bool fallBack = false;
            // DIGEST-MD5 hashes in ISO-8859-1 or UTF-8 by the server's offer; it takes UTF-8.
            interim = AuthenticateDigestMd5(ToUtf8(userText), ToUtf8(passwordText), ToUtf8(Host()),
                                            passwordInUtf8, &fallBack);
            if (!fallBack) {
                return interim;
            }
            // The server does not offer DIGEST-MD5: later logons of this session go straight to
            // CRAM-MD5.
            SetAuthenticationMethod(kAuthCramMd5);
            return AuthenticateCramMd5(userBytes, passwordBytes);
        }
        case kAuthCramMd5:
            return AuthenticateCramMd5(userBytes, passwordBytes);
        default:
            return interim;
    }
}

HRESULT CImapStub::Logon(const WCHAR* user, const WCHAR* password, std::uint32_t* passwordValidity,
                         std::uint32_t* firstFlag, std::uint32_t* secondFlag) {
    return CatchAndMap("CImapStub::Logon", [&]() -> HRESULT {
        const auto failed = [this](HRESULT result) {
            if (result != MAPI_E_USER_CANCEL) {
                ShowLogonBox(kTextLogonFailed, true);
            }
            SetFirstLogonFlag(false);
            return result;
        };
        if (!IsLoggedOn()) {
            const std::u16string_view userText =
                user != nullptr ? std::u16string_view(user) : std::u16string_view();
            const std::u16string_view passwordText =
                password != nullptr ? std::u16string_view(password) : std::u16string_view();
            const std::int16_t method = AuthenticationMethod();
            const bool needsPassword =
                method == kAuthLogin || method == kAuthCramMd5 || method == kAuthDigestMd5;
            // Known before any connection: said as it is, not as a server that cannot be found.
            if (needsPassword && (userText.empty() || passwordText.empty())) {
                LogWarning("Logon(sessionId=%08X): missing username or password: no %s given", SessionId(),
                           userText.empty() ? "user name" : "password");
                ShowLogonBox(kTextMissingCredentials, true);
                return failed(method == kAuthLogin ? E_INVALIDARG : MAPI_E_LOGON_FAILED);
            }
            // A password that the ANSI code page and UTF-8 write differently may be kept by the server
            // in either form: the other one is tried once when the first is refused.
            ProfileContext* context = Context();
            const bool twoForms = needsPassword && CredentialBytes(passwordText) != ToUtf8(passwordText);
            bool inUtf8 = twoForms && context != nullptr && context->PasswordInUtf8();
            holdBoxes_ = twoForms;
            heldBox_ = 0;
            HRESULT interim = Authenticate(userText, passwordText, inUtf8);
            holdBoxes_ = false;
            if (twoForms && interim == MAPI_E_LOGON_FAILED && credentialsRefused_) {
                LogInfo("Logon(sessionId=%08X): the password was refused in %s; trying it once in %s",
                        SessionId(), inUtf8 ? "UTF-8" : "the ANSI code page",
                        inUtf8 ? "the ANSI code page" : "UTF-8");
                inUtf8 = !inUtf8;
                heldBox_ = 0;
                interim = Authenticate(userText, passwordText, inUtf8);
            } else if (heldBox_ != 0) {
                ShowLogonBox(heldBox_, heldBoxOwned_);
            }
            heldBox_ = 0;
            if (FAILED(interim)) {
                return failed(interim);
            }
            if (!IsLoggedOn()) {
                return failed(MAPI_E_NETWORK_ERROR);
            }
            if (twoForms && context != nullptr) {
                context->SetPasswordInUtf8(inUtf8);
            }
        }

        std::uint32_t validity = static_cast<std::uint32_t>(ProfileContext::kPasswordValidityNone);
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        const HRESULT started = StartMAPISession(&validity, &first, &second);
        if (passwordValidity != nullptr) {
            *passwordValidity = validity;
        }
        if (firstFlag != nullptr) {
            *firstFlag = first;
        }
        if (secondFlag != nullptr) {
            *secondFlag = second;
        }
        if (FAILED(started)) {
            if (started != MAPI_E_USER_CANCEL) {
                ShowLogonBox(kTextSessionRefused, true);
            }
            LogWarning("Logon(sessionId=%08X): StartMAPISession failed: %s", SessionId(),
                       FormatResult(started).Text());
            // Without a session the connection is of no use; left logged on, the next Relogon would
            // take it for a working one.
            Disconnect();
            return failed(started);
        }
        const ProfileContext::PasswordState state{static_cast<std::int32_t>(validity), first, second};
        // A logon again after a lost connection tells the user only what changed.
        if (!relogon_ || state.passwordExpireIn != previousPassword_.passwordExpireIn ||
            state.allowChangePasswd != previousPassword_.allowChangePasswd) {
            ReportPasswordState(state.passwordExpireIn, first);
        }
        CheckQuota();
        LogInfo("Logon(sessionId=%08X): success", SessionId());
        SetFirstLogonFlag(false);
        return S_OK;
    });
}

void CImapStub::ReportPasswordState(std::int32_t validity, std::uint32_t firstFlag) {
    if (validity == ProfileContext::kPasswordValidityNone) {
        return;
    }
    std::string text;
    // An expired password is told as such, not as one that expires in -2 days.
    if (validity == 0 || validity == ProfileContext::kPasswordExpired) {
        text = Text(kTextPasswordExpiresToday);
    } else if (validity == 1) {
        text = Text(kTextPasswordExpiresTomorrow);
    } else {
        text = FormatToString(RuntimeFormat(Text(kTextPasswordExpiresInDays).c_str()), validity);
    }
    if (firstFlag == 0) {
        text += Text(kTextPasswordAskAdministrator);
    } else {
        text += FormatToString(RuntimeFormat(Text(kTextPasswordChangeWith).c_str()), ProductString().c_str());
    }
    ShowTrayBalloon(Text(kTextPasswordTitle), text, kBalloonIconWarning, kBalloonPassword, true,
                    kBalloonPhaseNone);
}

void CImapStub::CheckQuota() {
    const std::string command = std::string(NextTag(1)) + " GETQUOTA \"\"\r\n";
    if (FAILED(SendCommand(command, true))) {
        return;
    }
    char response[kResponseBufferSize];
    if (FAILED(ReceiveResponse(response, sizeof response))) {
        return;
    }
    std::uint32_t numbers[4] = {};
    if ((ReadQuotaReply(response, "", numbers) & kQuotaStorage) == 0) {
        return;
    }
    std::string text;
    if (QuotaPercent(numbers[0], numbers[1], &text) > kQuotaWarningPercent) {
        LogWarning("Logon(sessionId=%08X): quota warning", SessionId());
        ShowTrayBalloon(ProductTitle(), text, kBalloonIconWarning, kBalloonQuota, true, kBalloonPhaseNone);
    }
}

HRESULT CImapStub::Relogon() {
    return CatchAndMap("CImapStub::Relogon", [&]() -> HRESULT {
        if (IsLoggedOn()) {
            return S_OK;
        }
        if (User().empty() || (Password().empty() && AuthenticationMethod() != kAuthGssapi)) {
            LogWarning("Relogon(sessionId=%08X): missing username or password: no %s stored", SessionId(),
                       User().empty() ? "user name" : "password");
            ShowLogonBox(kTextMissingCredentials, true);
            return E_INVALIDARG;
        }
        ProfileContext* context = Context();
        ProfileContext::PasswordState state;
        if (context != nullptr) {
            state = context->Password();
        }
        std::uint32_t validity = static_cast<std::uint32_t>(state.passwordExpireIn);
        struct RelogonScope {
            RelogonScope(CImapStub* stub, const ProfileContext::PasswordState& previous) : stub_(stub) {
                stub_->relogon_ = true;
                stub_->previousPassword_ = previous;
            }
            ~RelogonScope() { stub_->relogon_ = false; }
            CImapStub* stub_;
        } scope(this, state);
        const std::u16string user = User();
        const std::u16string password = Password();
        const HRESULT result =
            Logon(user.c_str(), password.c_str(), &validity, &state.allowChangePasswd, &state.noEditAccountInfo);
        state.passwordExpireIn = static_cast<std::int32_t>(validity);
        if (context != nullptr) {
            context->SetPassword(state);
        }
        return result;
    });
}

}  // namespace sorvan
