/*
 * Runs an IMAP session over a connection: it numbers commands, sends them, judges the replies and
 * logs out at the end. NextTag writes the tag and the three completion prefixes, the command is
 * built from that tag, and CheckResponseStatus compares the reply with the same prefixes, so the
 * tag must stay put until the reply has been read. When a send fails, SendCommand or
 * SendCommandWithLiteral calls Recover, which logs on again and selects the remembered folder; the
 * caller's tag is then put back. The counter, the selected folder and its message count are the
 * state these steps share.
 */
#include "mapi/protocol/session/imap_stub.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/format.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/runtime/message_notifier.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/credential_text.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Keeps the counter within the six digits that "A%06d" prints: A999999 is followed by A000000.
constexpr std::int32_t kTagModulus = 1000000;
// The longest selection reply kept: the count may follow other untagged lines.
constexpr std::size_t kSelectReplyLimit = 65536;
constexpr std::int32_t kLogoutBufferSize = 1024;

// One flag for the whole process, shared by the stubs in it. Relaxed order is enough because the
// flag guards no other data; the exchange in ShowLogonBox is what lets a single caller win.
std::atomic<int> g_firstLogon{1};

// Whether `text` starts with `prefix` (a tag, a blank and a status word) as a whole word: followed
// by a blank, the line end or nothing. The tag is compared as it was sent, the status word in any
// letter case ("ok", "No"), as a server may write it.
bool StartsWithWord(std::string_view text, std::string_view prefix) {
    // The last blank parts the tag from the status word: for "A000004 OK", "A000004" must match
    // exactly and " OK" in any case. An empty prefix, or one without a blank, matches nothing;
    // otherwise every line would pass for a completion.
    const std::size_t blank = prefix.rfind(' ');
    if (prefix.empty() || blank == std::string_view::npos || text.size() < prefix.size() ||
        text.substr(0, blank) != prefix.substr(0, blank) ||
        !AsciiEqualIgnoreCase(text.substr(blank, prefix.size() - blank), prefix.substr(blank))) {
        return false;
    }
    if (text.size() == prefix.size()) {
        return true;
    }
    // Without this check "A000004 OKAY" would count as "A000004 OK".
    const char next = text[prefix.size()];
    return next == ' ' || next == '\r' || next == '\n';
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A decimal number as the C library's strtol reads it: leading blanks, one sign, the digits up to
// the first other character; 0 when no digit follows. Kept within 32 bits.
std::int32_t LeadingNumber(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) {
        ++k;
    }
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
        negative = text[k] == '-';
        ++k;
    }
    std::int64_t value = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        // Capped at every digit, so a run of digits of any length cannot overflow the 64 bits. The
        // cap is one above INT_MAX so that "-2147483648" still comes out as INT_MIN.
        value = std::min<std::int64_t>(value * 10 + (text[k] - '0'), std::int64_t{INT_MAX} + 1);
    }
    value = negative ? -value : value;
    // A positive 2147483648 is cut to 2147483647 here.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// The message count of a selection reply: the number that opens its first untagged line of the
// form "* <n> ...". Only a whole decimal number within 31 bits counts; a sign, a status line
// ("* OK [UIDVALIDITY 3]") or digits run into other bytes leave *count as it was.
void MessageCountOf(std::string_view response, std::int32_t* count) {
    while (!response.empty()) {
        // A last piece without CR LF is still examined: `end` is then npos, the line takes all
        // that is left, and `response` becomes empty, which ends the loop.
        const std::size_t end = response.find("\r\n");
        const std::string_view line = response.substr(0, end);
        response.remove_prefix(end == std::string_view::npos ? response.size() : end + 2);
        if (!line.starts_with("* ")) {
            continue;
        }
        std::uint32_t value = 0;
        const std::size_t length = ReadReplyNumber(line.substr(2), &value);
        if (length == 0 || value > static_cast<std::uint32_t>(INT_MAX)) {
            continue;
        }
        // In "* 12 EXISTS" the number has length 2, so the byte at index 4 must be a blank, or the
        // line must end there. "* 12x" fails this and the search goes on with the next line.
        if (line.size() == 2 + length || line[2 + length] == ' ') {
            *count = static_cast<std::int32_t>(value);
            return;
        }
    }
}

}  // namespace

// Setting the flag allows one more logon box; clearing it keeps ShowLogonBox silent.
void SetFirstLogonFlag(bool set) {
    g_firstLogon.store(set ? 1 : 0, std::memory_order_relaxed);
}

bool FirstLogonFlag() {
    return g_firstLogon.load(std::memory_order_relaxed) != 0;
}

CImapStub::CImapStub(ProfileContext* context) : CProtocolStub(context) {
    LogCreated();
}

CImapStub::CImapStub(ProfileContext* context, const ConnectionSettings& settings)
    : CProtocolStub(context, settings) {
    LogCreated();
}

// Called by both constructors. A stub may have no context; the profile name is then logged as
// empty.
void CImapStub::LogCreated() {
    ProfileContext* context = Context();
    const std::string profileName = context != nullptr ? context->ProfileName() : std::string();
    LogInfo("CImapStub(%p) object created; sessionId = %08X; profileName = %s", static_cast<void*>(this),
            SessionId(), profileName.c_str());
}

// The logout has to happen in this body: DoLogout works with the tag counter and the prefixes,
// which are members of this class and are gone by the time the base destructor runs.
CImapStub::~CImapStub() {
    // DoLogout logs its own failure; a stub that is going has no caller left to tell.
    (void)DoLogout();
    LogInfo("CImapStub(%p) object deleted; sessionId = %08X", static_cast<void*>(this), SessionId());
}

// Moves the counter and rewrites the tag and all three prefixes together, so that they cannot
// disagree. A step of 0 rebuilds the texts after the counter was put back by hand. The returned
// pointer is to tag_, which the next call overwrites.
const char* CImapStub::NextTag(int step) {
    // Added in 64 bits so that no step can overflow. The remainder keeps the sign of the sum:
    // counter 0 with step -1 gives -1, which the next lines turn into 999999.
    tagCounter_ = static_cast<std::int32_t>((static_cast<std::int64_t>(tagCounter_) + step) % kTagModulus);
    if (tagCounter_ < 0) {
        tagCounter_ += kTagModulus;
    }
    FormatText(tag_, sizeof tag_, "A%06d", tagCounter_);
    FormatText(okPrefix_, sizeof okPrefix_, "A%06d OK", tagCounter_);
    FormatText(noPrefix_, sizeof noPrefix_, "A%06d NO", tagCounter_);
    FormatText(badPrefix_, sizeof badPrefix_, "A%06d BAD", tagCounter_);
    return tag_;
}

// Takes the five numbers of the item apart: "MODIFICATIONID 1_2_3(4_5)" gives 1, 2, 3, 4 and 5.
// The seen flag is set only after the fifth. An item that breaks off earlier may already have
// overwritten some of the numbers, so they mean something only while the flag is set.
void CImapStub::ReadModificationId(std::string_view line) {
    modificationIdSeen_ = false;
    static constexpr std::string_view kItem = "MODIFICATIONID ";
    const std::size_t found = line.find(kItem);
    if (found == std::string_view::npos) {
        return;
    }
    // a_b_c(d_e): each number counts once the delimiter after it is found.
    static constexpr char kDelimiters[5] = {'_', '_', '(', '_', ')'};
    std::string_view rest = line.substr(found + kItem.size());
    for (int k = 0; k < 5; ++k) {
        const std::size_t delimiter = rest.find(kDelimiters[k]);
        if (delimiter == std::string_view::npos) {
            return;
        }
        modificationId_[k] = LeadingNumber(rest.substr(0, delimiter));
        rest.remove_prefix(delimiter + 1);
    }
    modificationIdSeen_ = true;
}

// Turns a reply line into a result by trying the known forms in order; the first match decides.
// Text that matches none gives kConnectionLost, which the callers treat differently from a
// refusal: SendCommandWithLiteral retries on it, but returns any other failure at once.
HRESULT CImapStub::CheckResponseStatus(std::string_view text) {
    ReadModificationId(text);
    // Only the start of a line decides: text inside a reply ("* OK ready A000004 OK") never
    // completes a command.
    if (ResponseMode() == kResponseModeContinuation && text.starts_with("+") &&
        (text.size() == 1 || text[1] == ' ' || text[1] == '\r' || text[1] == '\n')) {
        return S_OK;
    }
    const bool refused = StartsWithWord(text, noPrefix_);
    // A refused subscription is settled entirely here, so the later tests for ACL, collision and
    // logon texts do not apply to it in this mode.
    if (ResponseMode() == kResponseModeSubscribe && refused) {
        if (Contains(text, "Invalid user")) {
            return SORVAN_E_SUBSCRIBE_INVALID_USER;
        }
        return Contains(text, "Invalid share") ? SORVAN_E_SUBSCRIBE_INVALID_SHARE : E_FAIL;
    }
    if (StartsWithWord(text, okPrefix_)) {
        return S_OK;
    }
    // The denial may come untagged or after the tagged NO. Cutting off the prefix is within
    // bounds, because `refused` already proves that the text is at least that long.
    if (AsciiStartsWithIgnoreCase(text, "* NO ACL denied") ||
        (refused && text.substr(std::strlen(noPrefix_)).starts_with(" ACL denied"))) {
        return E_ACCESSDENIED;
    }
    if (StartsWithWord(text, badPrefix_)) {
        return E_INVALIDARG;
    }
    // Has to come after the ACL test, since a denied access is a NO as well and would end up as
    // plain E_FAIL.
    if (refused) {
        if (Contains(text, "COLLISION")) {
            return MAPI_E_COLLISION;
        }
        return Contains(text, "LOGIN failed") ? MAPI_E_LOGON_FAILED : E_FAIL;
    }
    return kConnectionLost;
}

// Sends a finished command whose bytes already carry the current tag. With `retry`, a failed send
// leads to one recovery and one resend of the same bytes; the result is that of the last step
// tried. Reading the reply is left to the caller.
HRESULT CImapStub::SendCommand(const void* bytes, std::int32_t length, bool retry) {
    return CatchAndMap("CImapStub::SendCommand", [&]() -> HRESULT {
        // Kept because Recover moves the counter with its own commands, and Disconnect sets it to
        // 0.
        const std::int32_t counter = tagCounter_;
        modificationIdSeen_ = false;
        HRESULT result = SendData(bytes, length);
        if (SUCCEEDED(result)) {
            return result;
        }
        // No retry inside a recovery: the logon and the selection it sends would otherwise recover
        // within the recovery, without bound.
        if (!retry || recovering_) {
            LogError("SendCommand(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
            return result;
        }
        LogError("SendCommand(sessionId=%08X): failed and retry: %s", SessionId(),
                 FormatResult(result).Text());
        result = Recover();
        if (SUCCEEDED(result)) {
            result = SendData(bytes, length);
            if (FAILED(result)) {
                LogError("SendCommand(sessionId=%08X): failed after retry: %s", SessionId(),
                         FormatResult(result).Text());
            } else {
                LogInfo("SendCommand(sessionId=%08X): success after retry: %s", SessionId(),
                        FormatResult(result).Text());
            }
        }
        // The logon and the selection took tags of their own; the resent bytes carry the old one.
        tagCounter_ = counter;
        // Brings the prefixes back in line with the counter. If the command went out as A000007
        // and the recovery ended at A000002, the reply "A000007 OK" would otherwise not be
        // recognised.
        NextTag(0);
        return result;
    });
}

// Sends a command in two steps: `head` alone, then, once the server has answered with "+", the
// literal and the rest of the command. `head` must carry the current tag, because a refusal in
// place of the "+" is recognised by it.
HRESULT CImapStub::SendCommandWithLiteral(std::string_view head, std::string_view literal,
                                          std::string_view rest, bool retry) {
    return CatchAndMap("CImapStub::SendCommandWithLiteral", [&]() -> HRESULT {
        const std::int32_t counter = tagCounter_;
        std::string data;
        data.reserve(literal.size() + rest.size());
        // Joined beforehand so that the literal and the rest go out in a single send, and a second
        // attempt can reuse them.
        data.append(literal).append(rest);
        for (int attempt = 0;; ++attempt) {
            modificationIdSeen_ = false;
            HRESULT result = SendData(head.data(), static_cast<std::int32_t>(head.size()));
            if (SUCCEEDED(result)) {
                // Only the status is wanted here, so no buffer is passed.
                result = OKResponse(nullptr, 0);
                if (SUCCEEDED(result)) {
                    result = SendData(data.data(), static_cast<std::int32_t>(data.size()));
                    if (SUCCEEDED(result)) {
                        return result;
                    }
                } else if (result != kConnectionLost) {
                    return result;  // the server refused the command
                }
            }
            // Reached when either send failed or the connection was lost while waiting for the
            // "+". Attempt 0 may recover; attempt 1 is the last.
            if (!retry || recovering_ || attempt > 0) {
                LogError("SendCommand(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
                tagCounter_ = counter;
                NextTag(0);
                return result;
            }
            LogError("SendCommand(sessionId=%08X): failed and retry: %s", SessionId(),
                     FormatResult(result).Text());
            // Again from the first line: the server forgot the command with the connection.
            const HRESULT recovered = Recover();
            // Put back before the outcome is looked at: the next attempt sends the same `head`
            // with the old tag, and a caller that gets the failure finds its own tag as well.
            tagCounter_ = counter;
            NextTag(0);
            if (FAILED(recovered)) {
                return recovered;
            }
        }
    });
}

// Restores the session after a failed send: a new logon, then the folder that was selected before.
// It changes the tag, so both callers save the counter first and restore it afterwards.
HRESULT CImapStub::Recover() {
    // Clears the flag on every way out, exceptions included; left set, it would switch off all
    // later retries. It resets to false and not to an earlier value, which is enough because the
    // callers do not start a recovery while the flag is set.
    struct RecoveryScope {
        explicit RecoveryScope(bool* flag) : flag_(flag) { *flag_ = true; }
        ~RecoveryScope() { *flag_ = false; }
        bool* flag_;
    } scope(&recovering_);

    ProfileContext* context = Context();
    // The balloons about the lost and restored connection are shown only for a profile without an
    // offline store.
    const bool cached = context != nullptr && context->HasOfflineStore();
    if (!cached) {
        ShowTrayBalloon(ProductTitle(), LoadLanguageString(kTextConnectionLost), kBalloonIconError,
                        kBalloonConnection, false, kBalloonPhaseLost);
        ShowTrayBalloon(ProductTitle(), LoadLanguageString(kTextReconnecting), kBalloonIconInformation,
                        kBalloonConnection, false, kBalloonPhaseReconnecting);
    }
    HRESULT result = Relogon();
    if (FAILED(result)) {
        LogError("SendCommand(sessionId=%08X): relogon failed: %s", SessionId(), FormatResult(result).Text());
        return result;
    }
    if (!cached) {
        ShowTrayBalloon(ProductTitle(), LoadLanguageString(kTextConnectionRestored), kBalloonIconInformation,
                        kBalloonConnection, false, kBalloonPhaseRestored);
    }
    // Object number 0 stands for no selection; there is then nothing to restore.
    if (selectedFolder_.objectNumber != 0) {
        // A copy, because SelectFolder takes the id by reference and itself assigns
        // selectedFolder_, for instance clearing it on failure.
        const StoreEntryId folder = selectedFolder_;
        // Forced: the id equals the remembered one, so without it SelectFolder would answer from
        // memory and the new connection would have no folder selected.
        result = SelectFolder(folder, &messageCount_, true);
        if (FAILED(result)) {
            LogError("SendCommand(sessionId=%08X): select folder failed after retry: %s", SessionId(),
                     FormatResult(result).Text());
            return result;
        }
    }
    return S_OK;
}

// Waits for the "+" with which the server asks for more data. CheckResponseStatus accepts that
// line only in continuation mode, so the mode is switched just for this one read and set back
// before the result is examined.
HRESULT CImapStub::OKResponse(char* buffer, std::int32_t size) {
    SetResponseMode(kResponseModeContinuation);
    const HRESULT result = ReceiveResponse(buffer, size);
    SetResponseMode(kResponseModeCommand);
    if (FAILED(result)) {
        LogWarning("OKResponse(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
    }
    return result;
}

// Makes a folder the selected one and hands out its message count. Unless `force` is set, a folder
// that is already selected costs no round trip: the remembered count is returned.
HRESULT CImapStub::SelectFolder(const StoreEntryId& entryId, std::int32_t* count, bool force) {
    return CatchAndMap("CImapStub::SelectFolder", [&]() -> HRESULT {
        if (count == nullptr) {
            return SORVAN_E_FAILED_VYNSELECT;
        }
        if (!force && selectedFolder_.objectNumber != 0 && entryId.owner == selectedFolder_.owner &&
            entryId.objectNumber == selectedFolder_.objectNumber && entryId.type == selectedFolder_.type) {
            *count = messageCount_;
            return S_OK;
        }
        ClearPrefetchedReplies();
        const char* tag = NextTag(1);
        // For owner 1 and object 42 this gives "A000005 VYNSELECT (1 42 0)"; the last number is 1
        // when the type has the associated bit. The tag is taken just before, so the prefixes fit
        // this command.
        const std::string command =
            FormatToString("%s VYNSELECT (%u %u %u)\r\n", tag, entryId.owner, entryId.objectNumber,
                           (entryId.type & kEntryIdAssociated) != 0 ? 1u : 0u);
        HRESULT result = SendCommand(command, true);
        if (FAILED(result)) {
            return result;
        }
        std::string response;
        result = ReceiveResponse(&response, kSelectReplyLimit);
        if (FAILED(result)) {
            // After a failed reply the old selection can no longer be relied on. Forgetting it
            // makes the next call send the command again, and keeps Recover from selecting the old
            // folder.
            selectedFolder_ = StoreEntryId{};
            messageCount_ = -1;
            // A lost connection stays recognisable to the caller; every other failure becomes the
            // one selection error.
            return result == kConnectionLost ? kConnectionLost : SORVAN_E_FAILED_VYNSELECT;
        }
        MessageCountOf(response, count);
        selectedFolder_ = entryId;
        messageCount_ = *count;
        return result;
    });
}

// Opens the connection and reports a failure to the user as well as to the log. A null host is
// only made printable here; it is passed on to OpenConnection as it is.
HRESULT CImapStub::ConnectToServer(const WCHAR* host, std::uint16_t port, std::uint32_t tls) {
    return CatchAndMap("CImapStub::ConnectToServer", [&]() -> HRESULT {
        const std::string hostText =
            host != nullptr ? ToUtf8(reinterpret_cast<const char16_t*>(host)) : std::string();
        const std::string what = FormatToString("ConnectToServer(%s:%u%s)", hostText.c_str(),
                                                static_cast<unsigned>(port), tls != 0 ? ", ssl" : "");
        LogInfo("%s: connecting; sessionId = %08X", what.c_str(), SessionId());
        const HRESULT result = OpenConnection(host, port, tls);
        if (FAILED(result)) {
            // A user who cancelled needs no box saying that the connection failed.
            if (result != MAPI_E_USER_CANCEL) {
                ShowLogonBox(kTextCannotConnect, false);
            }
            LogError("%s: unable to connect; sessionId = %08X: %s", what.c_str(), SessionId(),
                     FormatResult(result).Text());
        } else {
            LogInfo("%s: connected; sessionId = %08X", what.c_str(), SessionId());
        }
        return result;
    });
}

// Shows an error box, or keeps it for later while holdBoxes_ is set. Of several held boxes the
// first wins, with 0 meaning that none is held yet. Holding a box does not use up the first-logon
// flag.
void CImapStub::ShowLogonBox(std::uint32_t textId, bool ownedByMainWindow) {
    if (holdBoxes_) {
        if (heldBox_ == 0) {
            heldBox_ = textId;
            heldBoxOwned_ = ownedByMainWindow;
        }
        return;
    }
    // One box per logon attempt: whoever clears the flag shows it.
    if (g_firstLogon.exchange(0, std::memory_order_relaxed) == 0) {
        return;
    }
    const char* text = LoadLanguageString(textId);
    ShowMessageBox(ownedByMainWindow ? MainWindow() : nullptr, textId, text != nullptr ? text : "",
                   ProductTitle(), kMessageBoxIconError);
}

// Besides closing the connection, forgets what belonged to it: the count becomes -1 for unknown,
// and the counter returns to 0, so the next NextTag(1) gives A000001.
int CImapStub::Disconnect() {
    const int result = CProtocolStub::Disconnect();
    messageCount_ = -1;
    tagCounter_ = 0;
    return result;
}

// Sends without recovery: a failure is logged and returned. DoLogout relies on this, since a
// logout over a dead connection would otherwise log on again first.
HRESULT CImapStub::SendUntracked(std::string_view command) {
    ClearPrefetchedReplies();
    modificationIdSeen_ = false;
    const HRESULT result = SendData(command.data(), static_cast<std::int32_t>(command.size()));
    if (FAILED(result)) {
        LogError("SendCommand(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
    }
    return result;
}

// Says goodbye to the server if the session is logged on, and resets the connection state in
// either case. A failed send or reply is returned but does not stop the reset.
HRESULT CImapStub::DoLogout() {
    return CatchAndMap("CImapStub::DoLogout", [&]() -> HRESULT {
        HRESULT result = S_OK;
        if (IsLoggedOn()) {
            const std::string command = std::string(NextTag(1)) + " LOGOUT\r\n";
            result = SendUntracked(command);
            if (FAILED(result)) {
                LogWarning("DoLogout(sessionId=%08X): communication failed: %s", SessionId(),
                           FormatResult(result).Text());
            } else {
                char response[kLogoutBufferSize];
                // The server says BYE before it completes the logout.
                SetByeExpected(true);
                result = ReceiveResponse(response, sizeof response);
                SetByeExpected(false);
                if (SUCCEEDED(result)) {
                    LogInfo("DoLogout(sessionId=%08X): success", SessionId());
                } else {
                    LogWarning("DoLogout(sessionId=%08X): failed: %s", SessionId(),
                               FormatResult(result).Text());
                }
            }
        }
        SetConnected(false);
        SetLoggedOn(false);
        SetResponseMode(kResponseModeNormal);
        return result;
    });
}

namespace {

// One rule for UTF-16 and byte names: not empty, no "~" in front, and none of the four characters
// below anywhere. "~tmp" is refused, "a~b" passes. "%" and "*" are wildcards in IMAP folder lists.
template <class Char>
bool ValidFolderName(std::basic_string_view<Char> name) {
    if (name.empty() || name.front() == Char('~')) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](Char c) {
        return c == Char('%') || c == Char('*') || c == Char('/') || c == Char('\\');
    });
}

}  // namespace

bool CImapStub::IsValidFolderName(std::u16string_view name) {
    return ValidFolderName(name);
}

bool CImapStub::IsValidFolderName(std::string_view name) {
    return ValidFolderName(name);
}

}  // namespace sorvan
