// The session start ("VYNSTART"): the server's version, the account's identifiers, the user's
// texts, the password state and the special folders.
//
// Reply of the full form, line by line: the version; the nine identifiers; the password status
// and validity; one "* FOLDERID" line per requested folder, in request order; the completion.
// The short form's reply: the version, the two password lines, the completion (its folder line
// is not read).
#include <iterator>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/format.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/protocol/session/server_version.h"
#include "mapi/protocol/session/session_internal.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Room for the reply: its fixed lines, and a line for each folder.
constexpr std::size_t kReplyBaseLimit = 65536;
constexpr std::size_t kReplyLimitPerFolder = 1024;

// The identifiers, in the order of the reply; the request spells one of them differently.
struct IdentifierItem {
    ProfileId id;
    const char* name;
};
constexpr IdentifierItem kIdentifiers[] = {
    {ProfileId::kUser, "USERID"},
    {ProfileId::kContainer, "CONTAINERID"},
    {ProfileId::kSharedOwner, "SHAREDOWNERID"},
    {ProfileId::kSharedContainer, "SHAREDCONTAINERID"},
    {ProfileId::kPublicOwner, "PUBLICOWNERID"},
    {ProfileId::kPublicContainer, "PUBLICCONTAINERID"},
    {ProfileId::kNameSignature, "NAMESIGNATUREID"},
    {ProfileId::kDomainContacts, "DOMAINCONTACTSID"},
    {ProfileId::kPublicContacts, "PUBLICCONTACTSID"},
};

// The full form's items; the server reads "SHAREDCONTAIENRID" so.
constexpr const char* kFullItems =
    "USERID CONTAINERID SHAREDOWNERID SHAREDCONTAIENRID PUBLICOWNERID PUBLICCONTAINERID NAMESIGNATUREID "
    "DOMAINCONTACTSID PUBLICCONTACTSID PASSWDSTATUS PASSWDVALIDITY VALIDATEFLDS (";

// The reply's lines, without their CR LF. Only CR LF ends a line: a bare LF inside a line must
// not make the text after it pass for the next item.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 2);
    }
    return lines;
}

// Holds the profile context's write lock for a scope (none without a context).
class ContextWriteLock {
public:
    explicit ContextWriteLock(ProfileContext* context) : context_(context) {
        if (context_ != nullptr) {
            context_->WriteLock(-1);
        }
    }
    ContextWriteLock(const ContextWriteLock&) = delete;
    ContextWriteLock& operator=(const ContextWriteLock&) = delete;
    ~ContextWriteLock() {
        if (context_ != nullptr) {
            context_->WriteUnlock();
        }
    }

private:
    ProfileContext* context_;
};

}  // namespace

HRESULT CImapStub::StartMAPISession(std::uint32_t* passwordValidity, std::uint32_t* firstFlag,
                                    std::uint32_t* secondFlag) {
    return StartSession(passwordValidity, firstFlag, secondFlag, {}, false);
}

HRESULT CImapStub::StartMAPISession(std::uint32_t* passwordValidity, std::uint32_t* firstFlag,
                                    std::uint32_t* secondFlag, std::span<SpecialFolder> folders) {
    return StartSession(passwordValidity, firstFlag, secondFlag, folders, true);
}

HRESULT CImapStub::StartSession(std::uint32_t* passwordValidity, std::uint32_t* firstFlag,
                                std::uint32_t* secondFlag, std::span<SpecialFolder> folders, bool full) {
    return CatchAndMap("CImapStub::StartSession", [&]() -> HRESULT {
        std::uint32_t validity = static_cast<std::uint32_t>(ProfileContext::kPasswordValidityNone);
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        const auto output = [&]() {
            if (passwordValidity != nullptr) {
                *passwordValidity = validity;
            }
            if (firstFlag != nullptr) {
                *firstFlag = first;
            }
            if (secondFlag != nullptr) {
                *secondFlag = second;
            }
        };
        output();
        if (!IsLoggedOn()) {
            LogWarning("StartMAPISession(sessionId=%08X): failed - not logged", SessionId());
            return SORVAN_E_FAILED_VYNSTART;
        }

        // The request, built whole: it grows with the folders instead of being cut at a fixed size.
        const ClientVersion& version = GetClientVersion();
        std::string request =
            FormatToString("%s VYNSTART %u.%u.%u (", NextTag(1), version[0], version[1], version[2]);
        bool valid = true;
        if (!full) {
            request += "PASSWDSTATUS PASSWDVALIDITY VALIDATEFLDS (\"MAPI_STORE\" (\\Hidden))";
        } else {
            request += kFullItems;
            valid = !folders.empty();
            for (const SpecialFolder& folder : folders) {
                valid = valid && AppendQuotedString(&request, folder.name);
                request += folder.status == SpecialFolder::kHidden ? " (\\Hidden) " : " () ";
            }
            request.back() = ')';
        }
        request += ")\r\n";
        if (!valid) {
            LogWarning("StartMAPISession(sessionId=%08X): communication failed: %s", SessionId(),
                       FormatResult(E_INVALIDARG).Text());
            return E_INVALIDARG;
        }

        ClearPrefetchedReplies();
        ClearModificationIdSeen();
        HRESULT result = SendData(request.data(), static_cast<std::int32_t>(request.size()));
        if (FAILED(result)) {
            LogError("SendCommand(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
            LogWarning("StartMAPISession(sessionId=%08X): communication failed: %s", SessionId(),
                       FormatResult(result).Text());
            return result;
        }
        std::string response;
        result = ReceiveResponse(&response, kReplyBaseLimit + kReplyLimitPerFolder * folders.size());
        if (FAILED(result)) {
            LogWarning("StartMAPISession(sessionId=%08X): failed: %s", SessionId(),
                       FormatResult(result).Text());
            Disconnect();
            if (result == kConnectionLost) {
                LogWarning("StartMAPISession(sessionId=%08X): communication failed: %s", SessionId(),
                           FormatResult(result).Text());
                return result;
            }
            ShowLogonBox(kTextSessionRefused, true);
            return SORVAN_E_FAILED_VYNSTART;
        }

        const std::vector<std::string_view> lines = SplitLines(response);
        std::size_t next = 0;
        const auto nextLine = [&]() { return next < lines.size() ? lines[next++] : std::string_view(); };

        std::uint32_t server[4] = {};
        if (ScanReplyNumbers(nextLine(), "* VYNVERSION %u.%u.%u.%u", server) < 3) {
            LogWarning("StartMAPISession(sessionId=%08X): invalid VYNVERSION", SessionId());
            return SORVAN_E_FAILED_VYNSTART;
        }
        if (!IsServerVersionSupported(server[0], server[1], server[2])) {
            LogWarning("StartMAPISession(sessionId=%08X): unsupported version %u.%u.%u.%u", SessionId(),
                       server[0], server[1], server[2], server[3]);
            return SORVAN_E_FAILED_VERSION;
        }

        ProfileContext* context = Context();
        if (full) {
            // All identifiers are read before any is stored: a malformed reply stores none.
            std::uint32_t received[std::size(kIdentifiers)] = {};
            for (std::size_t k = 0; k < std::size(kIdentifiers); ++k) {
                const std::string pattern = std::string("* ") + kIdentifiers[k].name + " %u";
                if (ScanReplyNumbers(nextLine(), pattern, {&received[k], 1}) != 1) {
                    LogWarning("StartMAPISession(sessionId=%08X): invalid %s", SessionId(), kIdentifiers[k].name);
                    return SORVAN_E_FAILED_VYNSTART;
                }
            }
            bool needUserInfo = false;
            if (context != nullptr) {
                // Checked and stored as one under the profile's lock, which is given up before the
                // user information's round trip: no other thread waits on the profile meanwhile.
                ContextWriteLock locked(context);
                for (std::size_t k = 0; k < std::size(kIdentifiers); ++k) {
                    const std::uint32_t expected = context->Identifier(kIdentifiers[k].id);
                    if (expected != 0 && expected != received[k]) {
                        LogWarning("StartMAPISession(sessionId=%08X): different %s (received %u, expected %u)",
                                   SessionId(), kIdentifiers[k].name, received[k], expected);
                        return SORVAN_E_FAILED_VYNSTART;
                    }
                }
                for (std::size_t k = 0; k < std::size(kIdentifiers); ++k) {
                    context->SetIdentifier(kIdentifiers[k].id, received[k]);
                }
                needUserInfo = context->SecondUserText().empty();
            }
            if (needUserInfo) {
                std::string name;
                std::string address;
                std::string aliases;
                result = GetUserInfo(&name, &address, &aliases, nullptr);
                // A name or address cut to the reader's size is still stored (cut further).
                if (FAILED(result) && result != kItemCut) {
                    LogWarning("StartMAPISession(sessionId=%08X): GetUserInfo failed: %s", SessionId(),
                               FormatResult(result).Text());
                    return result;
                }
                result = S_OK;
                ContextWriteLock locked(context);
                RecursiveMutexGuard process(&ProcessMutex());
                context->SetFirstUserText(name.empty() ? address : name);
                context->SetSecondUserText(address);
                context->SetAliases(aliases);
            }
        }

        std::uint32_t status = 0;
        if (ScanReplyNumbers(nextLine(), "* PASSWDSTATUS %u", {&status, 1}) != 1) {
            LogWarning("StartMAPISession(sessionId=%08X): invalid PASSWDSTATUS", SessionId());
            return SORVAN_E_FAILED_VYNSTART;
        }
        first = (status & 4) != 0 ? 0 : 1;
        second = (status & 8) != 0 ? 1 : 0;
        // A count of days: a value beyond 31 bits would read as one of the states -1 and -2.
        if (ScanReplyNumbers(nextLine(), "* PASSWDVALIDITY %u", {&validity, 1}) != 1 ||
            validity > 0x7FFFFFFFu) {
            validity = static_cast<std::uint32_t>(ProfileContext::kPasswordValidityNone);
            output();
            LogWarning("StartMAPISession(sessionId=%08X): invalid PASSWDVALIDITY", SessionId());
            return SORVAN_E_FAILED_VYNSTART;
        }
        if ((status & 1) != 0) {
            validity = static_cast<std::uint32_t>(ProfileContext::kPasswordExpired);
        } else if ((status & 2) == 0) {
            validity = static_cast<std::uint32_t>(ProfileContext::kPasswordValidityNone);
        }
        output();

        if (full) {
            for (SpecialFolder& folder : folders) {
                const std::string_view line = nextLine();
                std::uint32_t id = 0;
                static constexpr std::string_view kFolderItem = "* FOLDERID ";
                std::string_view rest =
                    line.starts_with(kFolderItem) ? line.substr(kFolderItem.size()) : std::string_view();
                const std::size_t length = ReadReplyNumber(rest, &id);
                rest.remove_prefix(length);
                const std::size_t wordStart = rest.find_first_not_of(' ');
                // The status word is read whole, however long: a long one is simply not a status.
                const std::string_view word =
                    length == 0 || wordStart == 0 || wordStart == std::string_view::npos
                        ? std::string_view()
                        : rest.substr(wordStart, rest.find(' ', wordStart) - wordStart);
                if (word.empty() || id == 0xFFFFFFFFu) {
                    LogWarning("StartMAPISession(sessionId=%08X): invalid FOLDERID", SessionId());
                    return SORVAN_E_FAILED_VYNSTART;
                }
                if (folder.id != nullptr) {
                    *folder.id = id;
                }
                if (word == "Exists") {
                    folder.status = SpecialFolder::kExists;
                } else if (word == "Created") {
                    folder.status = SpecialFolder::kCreated;
                } else {
                    if (word == "Error") {
                        folder.status = SpecialFolder::kError;
                    }
                    LogWarning("StartMAPISession(sessionId=%08X): invalid FOLDERSTATUS", SessionId());
                    return SORVAN_E_FAILED_VYNSTART;
                }
            }
        }
        LogInfo("StartMAPISession(sessionId=%08X): success; server version %u.%u.%u.%u", SessionId(),
                server[0], server[1], server[2], server[3]);
        return result;
    });
}

}  // namespace sorvan
