// CXPLogon's submission of a message and its check of the profile's values.
//
// A submission sends one VYNSUBMIT over the logon's own connection. What may be tried again is
// decided by where the failure happened: until the command's last byte is written the server
// has not taken the message, so a lost connection may be retried (once here, later by the
// spooler); once the last byte is out, a lost reply may mean the server delivered it, and the
// message is not sent a second time blindly. The message carries PR_SUBMIT_IN_DOUBT, saved before
// the last byte and deleted once the answer is read; a later submission of a message that still
// has it first asks the server whether it took the message (its submissions and Sent Items, by
// Message-ID), and sends it again only when the server says it did not.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/common/profile/profile_refresh.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/error_names.h"
#include "mapi/transport/submit/submit_address.h"
#include "mapi/transport/submit/submit_command.h"
#include "mapi/transport/submit/submit_form.h"
#include "mapi/transport/submit/submit_recipients.h"
#include "mapi/transport/submit/submit_refusal.h"
#include "mapi/transport/xp_logon.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"
#include "platform/win32/error.h"
#include "platform/win32/time.h"
#include "platform/win32/utf.h"
#include "platform/win32/winsock.h"

namespace sorvan {

// Where one attempt at sending failed.
struct SubmitAttempt {
    // The command's last byte went out: the server may have taken the message.
    bool lastByteWritten = false;
    // A send or a read of the connection failed (not a refusal, not a check of ours).
    bool connectionFailed = false;
    // PR_SUBMIT_IN_DOUBT was saved on the message for this attempt.
    bool marked = false;
    // The server delivered the message's own stored copy (the MESSAGE form named its entry ID).
    bool deliveredOwnCopy = false;
};

namespace {

constexpr HRESULT kNoServer = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
// The MIME text goes to the connection in pieces of this size.
constexpr ULONG kMimePiece = 64 * 1024;

struct RowsHolder {
    LPSRowSet rows = nullptr;
    ~RowsHolder() { FreeProws(rows); }
};

struct AdrListHolder {
    LPADRLIST list = nullptr;
    ~AdrListHolder() { FreePadrlist(list); }
};

template <typename T>
struct ReleasedAtEnd {
    T* object = nullptr;
    ~ReleasedAtEnd() {
        if (object != nullptr) {
            object->Release();
        }
    }
};

struct BufferHolder {
    LPSPropValue values = nullptr;
    ~BufferHolder() { MAPIFreeBuffer(values); }
};

std::u16string_view WideText(const SPropValue* value) {
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_UNICODE || value->Value.lpszW == nullptr) {
        return {};
    }
    return reinterpret_cast<const char16_t*>(value->Value.lpszW);
}

const SPropValue* ColumnOf(const SRow& row, ULONG column) {
    return row.lpProps != nullptr && row.cValues > column ? &row.lpProps[column] : nullptr;
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// A row of an SMTP recipient (its address type "SMTP" in any case, wide or narrow).
bool IsSmtpRow(const SRow& row) {
    const SPropValue* type = ColumnOf(row, kRecipientAddressType);
    if (type == nullptr) {
        return false;
    }
    if (PROP_TYPE(type->ulPropTag) == PT_STRING8 && type->Value.lpszA != nullptr) {
        std::u16string wide;
        for (const char* c = type->Value.lpszA; *c != 0; ++c) {
            wide.push_back(static_cast<unsigned char>(*c));
        }
        return EqualsIgnoringAsciiCase(wide, u"SMTP");
    }
    return EqualsIgnoringAsciiCase(WideText(type), u"SMTP");
}

// Whether a transport has taken the recipient. A row without the value has not been taken.
bool IsTaken(const SRow& row) {
    const SPropValue* value = ColumnOf(row, kRecipientResponsibility);
    return value != nullptr && PROP_TYPE(value->ulPropTag) == PT_BOOLEAN && value->Value.b != 0;
}

// The SMTP recipients of `message` with the nine submission columns in front, in table order;
// with `untakenOnly`, only those no transport has taken yet.
HRESULT QuerySmtpRecipients(LPMESSAGE message, const std::string& prefix, bool untakenOnly, RowsHolder* out) {
    ReleasedAtEnd<IMAPITable> table;
    HRESULT hr = message->GetRecipientTable(MAPI_UNICODE, &table.object);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get recipient table: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    SizedSPropTagArray<kRecipientColumnCount> columns{kRecipientColumnCount, {}};
    std::copy(std::begin(kSubmitRecipientTags), std::end(kSubmitRecipientTags), columns.aulPropTag);
    hr = HrAddColumnsEx(table.object, columns.AsTagArray(), MAPIAllocateBuffer, MAPIFreeBuffer, nullptr);
    if (FAILED(hr)) {
        LogWarning("%s: unable to set recipient table columns: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    hr = HrQueryAllRows(table.object, nullptr, nullptr, nullptr, 0, &out->rows);
    if (FAILED(hr)) {
        LogWarning("%s: unable to query recipient table rows: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    // Keeps the rows asked for at the front, in their order.
    SRowSet& rows = *out->rows;
    ULONG kept = 0;
    for (ULONG i = 0; i < rows.cRows; ++i) {
        SRow& row = rows.aRow[i];
        if (IsSmtpRow(row) && !(untakenOnly && IsTaken(row))) {
            std::swap(rows.aRow[kept++], row);
        }
    }
    for (ULONG i = kept; i < rows.cRows; ++i) {
        MAPIFreeBuffer(rows.aRow[i].lpProps);
        rows.aRow[i] = SRow{};
    }
    rows.cRows = kept;
    return S_OK;
}

// An address list of the rows `picked` chooses, their values moved out of `rows`; null when
// none is picked.
HRESULT MoveRows(SRowSet& rows, const std::vector<bool>& picked, LPADRLIST* out) {
    *out = nullptr;
    const auto count = static_cast<ULONG>(std::count(picked.begin(), picked.end(), true));
    if (count == 0) {
        return S_OK;
    }
    void* block = nullptr;
    if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(count)), &block) != S_OK || block == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memset(block, 0, CbNewADRLIST(count));
    auto* list = static_cast<LPADRLIST>(block);
    for (ULONG i = 0; i < rows.cRows && i < picked.size(); ++i) {
        if (picked[i]) {
            ADRENTRY& entry = list->aEntries[list->cEntries++];
            entry.cValues = rows.aRow[i].cValues;
            entry.rgPropVals = rows.aRow[i].lpProps;
            rows.aRow[i] = SRow{};
        }
    }
    *out = list;
    return S_OK;
}

// Removes the recipients named twice (see MarkDuplicateRecipients); a P1 recipient that gives
// way hands its place back to this transport.
HRESULT StripDupsAndP1(LPMESSAGE message, const std::string& messagePrefix) {
    const std::string prefix = "XPLogon::StripDupsAndP1" + messagePrefix;
    RowsHolder rows;
    HRESULT hr = QuerySmtpRecipients(message, prefix, false, &rows);
    if (FAILED(hr)) {
        return hr;
    }
    const std::vector<RecipientMark> marks = MarkDuplicateRecipients(*rows.rows, prefix);
    std::vector<bool> deleted(marks.size());
    std::vector<bool> modified(marks.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
        deleted[i] = marks[i] == RecipientMark::kDelete;
        modified[i] = marks[i] == RecipientMark::kModify;
        if (modified[i]) {
            SPropValue& responsibility = rows.rows->aRow[i].lpProps[kRecipientResponsibility];
            responsibility.ulPropTag = kSubmitRecipientTags[kRecipientResponsibility];
            responsibility.Value.b = FALSE;
        }
    }
    AdrListHolder toDelete;
    AdrListHolder toModify;
    if (MoveRows(*rows.rows, deleted, &toDelete.list) != S_OK) {
        LogError("%s: memory allocation for deleted recipients failed", prefix.c_str());
        return E_OUTOFMEMORY;
    }
    if (MoveRows(*rows.rows, modified, &toModify.list) != S_OK) {
        LogError("%s: memory allocation for modified recipients failed", prefix.c_str());
        return E_OUTOFMEMORY;
    }
    if (toDelete.list != nullptr) {
        if (hr = message->ModifyRecipients(MODRECIP_REMOVE, toDelete.list); FAILED(hr)) {
            LogWarning("%s: unable to deleted recipients: %s", prefix.c_str(), FormatResult(hr).Text());
        }
    }
    if (toModify.list != nullptr) {
        if (hr = message->ModifyRecipients(MODRECIP_MODIFY, toModify.list); FAILED(hr)) {
            LogWarning("%s: unable to modify recipients: %s", prefix.c_str(), FormatResult(hr).Text());
        }
    }
    return hr;
}

// The recipients this transport must deliver: SMTP, not taken by any transport, duplicates
// removed first. MAPI_E_NOT_ME when there is none.
HRESULT GetRecipientsToProcess(LPMESSAGE message, const std::string& messagePrefix, RowsHolder* out) {
    const std::string prefix = "XPLogon::GetRecipientsToProcess" + messagePrefix;
    (void)StripDupsAndP1(message, messagePrefix);
    HRESULT hr = QuerySmtpRecipients(message, prefix, true, out);
    if (FAILED(hr)) {
        return hr;
    }
    if (out->rows->cRows == 0) {
        return MAPI_E_NOT_ME;
    }
    LogDebug("%s: processed %u SMTP recipients", prefix.c_str(), out->rows->cRows);
    return S_OK;
}

// "(MREID=...)" or "(MLEID=...)" of the message, or "" (the prefix without its operation).
std::string MessagePrefix(const SPropValue* entryId) {
    return XPLogon::LogPrefix("", entryId);
}

// The message's PR_ENTRYID, or null.
const SPropValue* FindEntryId(LPMESSAGE message, BufferHolder* holder) {
    if (HrGetOneProp(message, PR_ENTRYID, &holder->values) != S_OK || holder->values == nullptr) {
        return nullptr;
    }
    return holder->values;
}

// Copies the whole of `mime` (`size` bytes) into the connection, the literal's closing CR LF in
// one write with its last piece: written alone, the CR LF would wait for the acknowledgement of
// the bytes before it, which a server answering only the complete command delays by some 40 ms.
// False, with *hr set, when the stream or the connection fails; a stream shorter than it said is
// a failure of ours, so the server never gets a literal shorter than announced.
bool SendMime(CImapStub& stub, IStream* mime, std::uint64_t size, HRESULT* hr, bool* connectionFailed) {
    static constexpr char kEnd[] = "\r\n";
    constexpr std::size_t kEndSize = sizeof kEnd - 1;
    std::vector<char> piece(kMimePiece + kEndSize);
    std::uint64_t sent = 0;
    do {
        const auto want = static_cast<ULONG>(std::min<std::uint64_t>(kMimePiece, size - sent));
        ULONG read = 0;
        if (want > 0) {
            *hr = mime->Read(piece.data(), want, &read);
            if (FAILED(*hr) || read == 0 || read > want) {
                if (SUCCEEDED(*hr)) {
                    *hr = E_FAIL;
                }
                return false;
            }
        }
        sent += read;
        std::size_t length = read;
        if (sent == size) {
            std::memcpy(piece.data() + length, kEnd, kEndSize);
            length += kEndSize;
        }
        *hr = stub.SendData(piece.data(), static_cast<std::int32_t>(length));
        if (FAILED(*hr)) {
            *connectionFailed = true;
            return false;
        }
    } while (sent < size);
    return true;
}

// Whether a connection that waits for no reply has anything to read: the server closed it,
// failed it or said goodbye. Nothing is read or waited for.
bool IdleConnectionEnded(SOCKET socket) {
    if (socket == INVALID_SOCKET) {
        return true;
    }
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(socket, nullptr, &events) != 0) {
        return true;
    }
    return (events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0;
}

// The row of Sent Items among the folders of the session start.
constexpr int kSentItemsRow = 14;

// Whether the message carries the mark of a submission whose outcome was never read.
bool InDoubt(LPMESSAGE message) {
    LPSPropValue value = nullptr;
    const bool marked = HrGetOneProp(message, PR_SUBMIT_IN_DOUBT, &value) == S_OK && value != nullptr &&
                        value->ulPropTag == PR_SUBMIT_IN_DOUBT;
    MAPIFreeBuffer(value);
    return marked;
}

// Saves the mark on the message (the server store keeps it) before the command's last byte. When
// the command names the message's own stored copy, that copy is what goes out and only the mark
// changes: saved with kSaveDeliveredCopy, the mark alone goes to the server, not the whole
// message again (a store that does not know the flag saves plainly).
HRESULT MarkInDoubt(LPMESSAGE message, bool ownStoredCopy) {
    SPropValue mark{};
    mark.ulPropTag = PR_SUBMIT_IN_DOUBT;
    GetSystemTimeAsFileTime(&mark.Value.ft);
    HRESULT hr = HrSetOneProp(message, &mark);
    if (SUCCEEDED(hr)) {
        hr = ownStoredCopy ? message->SaveChanges(KEEP_OPEN_READWRITE | kSaveDeliveredCopy) : MAPI_E_UNKNOWN_FLAGS;
        if (hr == MAPI_E_UNKNOWN_FLAGS) {
            hr = message->SaveChanges(KEEP_OPEN_READWRITE);
        }
    }
    return hr;
}

// Deletes the mark and saves the message: the server's answer was read, and it did not take the
// message.
void ClearInDoubt(LPMESSAGE message, const std::string& prefix) {
    SizedSPropTagArray<1> tags{1, {PR_SUBMIT_IN_DOUBT}};
    if (FAILED(message->DeleteProps(tags.AsTagArray(), nullptr))) {
        return;
    }
    if (const HRESULT hr = message->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
        // Left on the server: a later submission asks the server first, and finds nothing.
        LogWarning("%s: unable to clear the mark of the submission: %s", prefix.c_str(), FormatResult(hr).Text());
    }
}

// Saves the mark before the command's last byte can go out. A mark that cannot be saved stops
// the attempt before anything went out (the spooler may try again).
HRESULT MarkBeforeSending(LPMESSAGE message, const std::string& prefix, SubmitAttempt* attempt,
                          bool ownStoredCopy = false) {
    if (const HRESULT hr = MarkInDoubt(message, ownStoredCopy); FAILED(hr)) {
        LogError("%s: the message cannot be marked before it goes out: %s", prefix.c_str(), FormatResult(hr).Text());
        attempt->connectionFailed = true;
        return MAPI_E_NETWORK_ERROR;
    }
    attempt->marked = true;
    win32::CrashPoint("submit.marked");
    return S_OK;
}

// Marks the SMTP recipients no transport has taken as delivered, as a successful submission
// does: the message an earlier submission delivered is finished as sent, not reported
// undeliverable.
void MarkRecipientsDelivered(LPMESSAGE message, const std::string& messagePrefix) {
    const std::string prefix = "XPLogon::SubmitMessage" + messagePrefix;
    RowsHolder rows;
    if (FAILED(QuerySmtpRecipients(message, prefix, true, &rows)) || rows.rows == nullptr) {
        return;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    std::vector<bool> taken(rows.rows->cRows);
    for (ULONG i = 0; i < rows.rows->cRows; ++i) {
        taken[i] = MarkRecipientTaken(rows.rows->aRow[i], now);
    }
    AdrListHolder list;
    if (MoveRows(*rows.rows, taken, &list.list) == S_OK && list.list != nullptr) {
        if (const HRESULT hr = message->ModifyRecipients(MODRECIP_MODIFY, list.list); FAILED(hr)) {
            LogWarning("%s: unable to modify sent recipients: %s", prefix.c_str(), FormatResult(hr).Text());
        }
    }
}

// The message's PR_INTERNET_MESSAGE_ID in US-ASCII; "" without one (or with another character).
std::string MessageIdOf(LPMESSAGE message) {
    LPSPropValue value = nullptr;
    std::string id;
    if (HrGetOneProp(message, PR_INTERNET_MESSAGE_ID_W, &value) == S_OK && value != nullptr &&
        value->ulPropTag == PR_INTERNET_MESSAGE_ID_W && value->Value.lpszW != nullptr) {
        for (const WCHAR* c = value->Value.lpszW; *c != 0; ++c) {
            if (*c < 0x21 || *c > 0x7E) {
                id.clear();
                break;
            }
            id.push_back(static_cast<char>(*c));
        }
    }
    MAPIFreeBuffer(value);
    return id;
}

}  // namespace

CXPLogon::Earlier CXPLogon::CheckEarlierSubmission(LPMESSAGE message, const std::string& prefix) {
    const std::string id = MessageIdOf(message);
    if (id.empty() || context_ == nullptr) {
        LogError("%s: an earlier submission's outcome is unknown and the message has no Message-ID to ask by",
                 prefix.c_str());
        return Earlier::kUnknown;
    }
    // The server's own record of what it took.
    UidArray found;
    HRESULT hr = stub_->SearchSubmitted(id, &found);
    if (FAILED(hr)) {
        LogError("%s: the server cannot say whether it took the message %s at an earlier submission: %s",
                 prefix.c_str(), id.c_str(), FormatResult(hr).Text());
        return Earlier::kUnknown;
    }
    if (!found.Empty()) {
        LogInfo("%s: the server took the message %s at an earlier submission", prefix.c_str(), id.c_str());
        return Earlier::kTaken;
    }
    // Sent Items: an earlier session may have filed it.
    const StoreEntryId sent = MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, context_->Identifier(ProfileId::kUser),
                                               context_->SessionFolderId(kSentItemsRow), 0);
    std::int32_t count = 0;
    hr = stub_->SelectFolder(sent, &count, true);
    if (SUCCEEDED(hr)) {
        hr = stub_->SearchMessageId(id, &found);
    }
    if (FAILED(hr)) {
        LogError("%s: Sent Items cannot be searched for the message %s: %s", prefix.c_str(), id.c_str(),
                 FormatResult(hr).Text());
        return Earlier::kUnknown;
    }
    if (!found.Empty()) {
        LogInfo("%s: the message %s is in Sent Items already", prefix.c_str(), id.c_str());
        return Earlier::kTaken;
    }
    LogInfo("%s: the server did not take the message %s at its earlier submission; it is sent again", prefix.c_str(),
            id.c_str());
    return Earlier::kNotTaken;
}

HRESULT ReadSubmitCompletion(CImapStub& stub, char* response, std::int32_t size, const std::string& prefix,
                             bool* connectionFailed) {
    HRESULT hr = stub.ReceiveResponse(response, size);
    if (hr == HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID)) {
        LogWarning("%s: the server's reply is followed by bytes not asked for; the connection is dropped",
                   prefix.c_str());
        stub.Disconnect();
        hr = S_OK;
    }
    *connectionFailed = FAILED(hr) && hr != E_FAIL && hr != E_INVALIDARG;
    return hr;
}

HRESULT CXPLogon::SubmitMessage(ULONG flags, LPMESSAGE message, ULONG_PTR* msgRef, ULONG_PTR* returnParm) {
    if (msgRef != nullptr) {
        *msgRef = ++lastMessageRef_;
    }
    if (returnParm != nullptr) {
        *returnParm = 0;
    }
    if (message == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The busy test and the mark are one locked step: two callers cannot both pass. The message
    // is not read before it: the one that runs may be using it.
    if (!word_.TryBeginOutbound()) {
        LogError("%s: already processing OUTBOUND request",
                 XPLogon::LogPrefix("XPLogon::SubmitMessage", nullptr, flags).c_str());
        return MAPI_E_BUSY;
    }
    BufferHolder entryIdHolder;
    const SPropValue* entryId = FindEntryId(message, &entryIdHolder);
    const std::string prefix = XPLogon::LogPrefix("XPLogon::SubmitMessage", entryId, flags);
    UpdateStatus();
    SetFirstLogonFlag(true);
    HRESULT result = S_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (FAILED(ConnectForSubmission(prefix))) {
            result = kNoServer;
            break;
        }
        if (InDoubt(message)) {
            const Earlier earlier = CheckEarlierSubmission(message, prefix);
            if (earlier == Earlier::kUnknown) {
                // Sending blindly could deliver it twice: it stays, marked, for a later check.
                result = MAPI_E_NOT_ME;
                break;
            }
            if (earlier == Earlier::kTaken) {
                // Delivered by the earlier submission: its recipients are taken and it is finished
                // as sent, never submitted twice. The mark stays until the store's FinishedMsg
                // takes the message out of the Outbox.
                MarkRecipientsDelivered(message, MessagePrefix(entryId));
                if (const HRESULT saved = message->SaveChanges(0); FAILED(saved)) {
                    LogError("%s: unable to save message changes: %s", prefix.c_str(), FormatResult(saved).Text());
                }
                result = S_OK;
                break;
            }
        }
        LogInfo("%s: start message delivery", prefix.c_str());
        SubmitAttempt outcome;
        const HRESULT hr = SendMailMessage(message, MessagePrefix(entryId), &outcome);
        win32::CrashPoint("submit.answered");
        if (SUCCEEDED(hr)) {
            // The mark stays until the store's FinishedMsg takes the message out of the Outbox: a
            // process that ends before that leaves it marked, and the next submission finds it
            // taken instead of sending it again.
            HRESULT saved =
                outcome.deliveredOwnCopy ? message->SaveChanges(kSaveDeliveredCopy) : MAPI_E_UNKNOWN_FLAGS;
            if (saved == MAPI_E_UNKNOWN_FLAGS) {
                saved = message->SaveChanges(0);
            }
            if (FAILED(saved)) {
                LogError("%s: message delivered but unable to save message changes: %s", prefix.c_str(),
                         FormatResult(saved).Text());
            } else {
                LogInfo("%s: message delivered and message changes saved", prefix.c_str());
            }
            result = S_OK;
            break;
        }
        LogError("%s: message delivery failed: %s", prefix.c_str(), FormatResult(hr).Text());
        (void)support_->SpoolerNotify(NOTIFY_CRITICAL_ERROR, nullptr);
        stub_->Disconnect();
        // After the last byte the server may have delivered the message: sending it again
        // would deliver it twice. The mark stays on it for the check before any later submission.
        if (outcome.connectionFailed && outcome.lastByteWritten) {
            LogError("%s: the connection was lost after the message went out: whether the server took it is "
                     "unknown",
                     prefix.c_str());
            result = MAPI_E_NOT_ME;
            break;
        }
        if (outcome.marked) {
            ClearInDoubt(message, prefix);  // the answer was read: nothing to check later
        }
        if (!outcome.connectionFailed) {
            result = MAPI_E_NOT_ME;
            break;
        }
        // Nothing went out: the spooler may submit it again.
        result = MAPI_E_NETWORK_ERROR;
    }
    word_.EndOutbound();
    UpdateStatus();
    return result;
}

HRESULT CXPLogon::ConnectForSubmission(const std::string& prefix) {
    HRESULT hr = S_OK;
    if (stub_ == nullptr && context_ != nullptr) {
        stub_.reset(new (std::nothrow) CImapStub(context_));
    }
    if (stub_ != nullptr && stub_->IsConnected() && IdleConnectionEnded(stub_->SocketHandle())) {
        // Kept since the last submission, the connection may have been closed by the server:
        // the command would then go whole into the socket and its loss show only after its
        // last byte, when it can no longer be sent again. Made anew, nothing is lost.
        LogInfo("%s: the kept connection has ended; connecting again", prefix.c_str());
        stub_->Disconnect();
    }
    if (stub_ == nullptr) {
        LogError("%s: server not available", prefix.c_str());
        hr = kNoServer;
    } else if (!stub_->IsConnected()) {
        const SPropValue* props = serviceProps_;
        const std::u16string host(props != nullptr ? WideText(&props[kServerName]) : std::u16string_view{});
        const ULONG port = props != nullptr && PROP_TYPE(props[kServerPorts].ulPropTag) == PT_LONG
                               ? props[kServerPorts].Value.ul & 0xFFFF
                               : 0;
        const ULONG tls = props != nullptr && PROP_TYPE(props[kServerSslConnection].ulPropTag) == PT_LONG
                              ? props[kServerSslConnection].Value.ul & 0xFFFF
                              : 0;
        if (!stub_->ConnectIfConfigured(reinterpret_cast<const WCHAR*>(host.c_str()), port, tls)) {
            LogError("%s: server not available", prefix.c_str());
            hr = kNoServer;
        }
    }
    if (SUCCEEDED(hr) && !stub_->IsLoggedOn()) {
        if (hr = stub_->Relogon(); FAILED(hr)) {
            LogError("%s: logon failed: %s", prefix.c_str(), FormatResult(hr).Text());
        }
    }
    if (FAILED(hr)) {
        if (stub_ != nullptr) {
            stub_->Disconnect();
        }
        word_.MarkServerUnavailable();
        UpdateStatus();
        return hr;
    }
    word_.MarkServerAvailable();
    UpdateStatus();
    return S_OK;
}

HRESULT CXPLogon::SendMailMessage(LPMESSAGE message, std::string messagePrefix, SubmitAttempt* attempt) {
    std::string prefix = "XPLogon::SendMailMessage" + messagePrefix;
    RowsHolder recipients;
    HRESULT hr = GetRecipientsToProcess(message, messagePrefix, &recipients);
    if (FAILED(hr)) {
        LogError("%s: failed to retrive the recipients list: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    enum : ULONG { kEntryId, kSentRepresenting, kRemoteEntryId, kClass, kSubject, kPropCount };
    SizedSPropTagArray<kPropCount> tags{kPropCount,
                                        {PR_ENTRYID, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
                                         PR_REMOTE_OBJECT_ENTRYID, PR_MESSAGE_CLASS_W, PR_SUBJECT_W}};
    BufferHolder props;
    ULONG count = 0;
    hr = message->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &props.values);
    if (FAILED(hr) || props.values == nullptr || count != kPropCount) {
        hr = FAILED(hr) ? hr : E_FAIL;
        LogError("%s: failed to retrive required properties: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    auto held = [&](ULONG index) -> const SPropValue* {
        return props.values[index].ulPropTag == tags.aulPropTag[index] ? &props.values[index] : nullptr;
    };
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    XPLogon::SetOutgoingProps(message, now, serviceProps_, nullptr);

    const std::u16string userAddress(serviceProps_ != nullptr ? WideText(&serviceProps_[kUserEmailAddress])
                                                              : std::u16string_view{});
    const SPropValue* sentRepresentingValue = held(kSentRepresenting);
    const std::u16string sentRepresenting(WideText(sentRepresentingValue));
    const std::u16string_view sender = ChooseSubmitSender(
        WideText(held(kClass)), sentRepresentingValue != nullptr ? &sentRepresenting : nullptr, userAddress);

    SubmitCommand command;
    std::string sentSender;
    if (hr = command.Start(stub_->NextTag(1), sender, &sentSender); FAILED(hr)) {
        LogError("%s: the sender cannot be sent: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    LogDebug("%s(FROM=%s)", prefix.c_str(), sentSender.c_str());
    SRowSet& rows = *recipients.rows;
    std::vector<bool> named(rows.cRows);
    bool hasBcc = false;
    for (ULONG i = 0; i < rows.cRows; ++i) {
        SRow& row = rows.aRow[i];
        const std::u16string_view address = WideText(ColumnOf(row, kRecipientEmailAddress));
        if (address.empty()) {
            continue;  // stays the transport's: the spooler reports it undeliverable
        }
        std::string cleaned;
        hr = command.AddRecipient(address, &cleaned);
        if (hr == E_OUTOFMEMORY) {
            LogError("%s: too many recipients", prefix.c_str());
            return hr;
        }
        if (FAILED(hr)) {
            LogWarning("%s: recipient #%u cannot be sent: %s", prefix.c_str(), i, FormatResult(hr).Text());
            continue;
        }
        const SPropValue* type = ColumnOf(row, kRecipientType);
        const bool bcc =
            type != nullptr && type->ulPropTag == PR_RECIPIENT_TYPE && type->Value.ul == MAPI_BCC;
        hasBcc = hasBcc || bcc;
        LogDebug("%s(%s=%s)", prefix.c_str(), bcc ? "BCC" : "TO", cleaned.c_str());
        named[i] = MarkRecipientTaken(row, now);
    }
    if (command.RecipientCount() == 0) {
        // None has an address the command can carry: all stay the transport's, reported by the
        // spooler as undeliverable.
        LogError("%s: no recipient can be sent", prefix.c_str());
        return MAPI_E_NOT_ME;
    }
    hr = S_OK;

    char response[1024] = {};
    StoredMessage stored;
    if (FindStoredCopy(hasBcc, held(kEntryId), held(kRemoteEntryId), &stored)) {
        LogDebug("%s(userId=%08X, folderId=%08X, msgId=%u)", prefix.c_str(), stored.owner, stored.folder,
                 stored.uid);
        if (hr = command.FinishMessage(stored.owner, stored.folder, stored.uid); FAILED(hr)) {
            LogError("%s: send request commant too long: %s", prefix.c_str(), FormatResult(hr).Text());
            return hr;
        }
        StoredMessage own;
        const bool ownCopy = FindStoredCopy(hasBcc, held(kEntryId), nullptr, &own);
        if (hr = MarkBeforeSending(message, prefix, attempt, ownCopy); FAILED(hr)) {
            return hr;
        }
        if (hr = stub_->SendCommand(command.Text(), false); FAILED(hr)) {
            LogError("%s: failed to send submit command: %s", prefix.c_str(), FormatResult(hr).Text());
            attempt->connectionFailed = true;
            return hr;
        }
        attempt->lastByteWritten = true;
        win32::CrashPoint("submit.sent");
        hr = ReadSubmitCompletion(*stub_, response, sizeof response, prefix, &attempt->connectionFailed);
        attempt->deliveredOwnCopy = ownCopy;
    } else {
        ReleasedAtEnd<IAddrBook> book;
        if (const HRESULT opened = support_->OpenAddressBook(nullptr, 0, &book.object); FAILED(opened)) {
            LogWarning("%s: unable to open address book: %s", prefix.c_str(), FormatResult(opened).Text());
        }
        MailConvertor convertor(context_, nullptr, nullptr, book.object);
        IStream* mime = nullptr;  // the convertor's
        if (hr = convertor.Convert(message, &mime, kConvertCreateStream | kConvertNewMessage | kConvertNoBcc);
            FAILED(hr)) {
            LogError("%s: unable to convert MAPI to MIME: %s", prefix.c_str(), FormatResult(hr).Text());
            return hr;
        }
        STATSTG stat{};
        LARGE_INTEGER start{};
        if (hr = mime->Stat(&stat, STATFLAG_NONAME); SUCCEEDED(hr)) {
            hr = mime->Seek(start, STREAM_SEEK_SET, nullptr);
        }
        if (FAILED(hr)) {
            LogError("%s: unable to read the MIME text: %s", prefix.c_str(), FormatResult(hr).Text());
            return hr;
        }
        if (hr = command.FinishData(stat.cbSize.QuadPart); FAILED(hr)) {
            LogError("%s: send request commant too long or mail too big: %s", prefix.c_str(),
                     FormatResult(hr).Text());
            return hr;
        }
        if (hr = MarkBeforeSending(message, prefix, attempt); FAILED(hr)) {
            return hr;
        }
        if (hr = stub_->SendCommand(command.Text(), false); FAILED(hr)) {
            LogError("%s: failed to send submit command: %s", prefix.c_str(), FormatResult(hr).Text());
            attempt->connectionFailed = true;
            return hr;
        }
        if (hr = stub_->OKResponse(response, sizeof response); FAILED(hr)) {
            attempt->connectionFailed = hr != E_FAIL && hr != E_INVALIDARG;
        } else if (!SendMime(*stub_, mime, stat.cbSize.QuadPart, &hr, &attempt->connectionFailed)) {
            LogError("%s: failed to send mime data to server: %s", prefix.c_str(), FormatResult(hr).Text());
            return hr;
        } else {
            attempt->lastByteWritten = true;
            win32::CrashPoint("submit.sent");
            hr = ReadSubmitCompletion(*stub_, response, sizeof response, prefix, &attempt->connectionFailed);
        }
    }
    if (hr == E_FAIL) {
        hr = SubmitRefusalCode(response);
    }
    if (FAILED(hr)) {
        LogError("%s: failed to receive response for submit command: %s", prefix.c_str(),
                 FormatResult(hr).Text());
        const std::u16string_view subjectText = WideText(held(kSubject));
        const std::string subject = held(kSubject) != nullptr ? win32::Utf16ToUtf8(subjectText) : "Unknown";
        const SubmitRefusal refusal = ReadSubmitRefusal(hr, response, sentSender, subject);
        (void)ShowSubmitRefusal(0, refusal.text);
        return refusal.result;
    }
    LogInfo("%s: submit command succeeded", prefix.c_str());
    AdrListHolder sent;
    if (MoveRows(rows, named, &sent.list) == S_OK && sent.list != nullptr) {
        if (const HRESULT modified = message->ModifyRecipients(MODRECIP_MODIFY, sent.list);
            FAILED(modified)) {
            LogWarning("%s: unable to modify sent recipients: %s", prefix.c_str(),
                       FormatResult(modified).Text());
        }
    }
    return S_OK;
}

HRESULT CXPLogon::ValidateState(ULONG_PTR, ULONG flags) {
    const std::string prefix = XPLogon::LogPrefix("XPLogon::ValidateState", nullptr, flags);
    ReleasedAtEnd<IProfSect> section;
    HRESULT hr = OpenServiceProfileSection(support_, &section.object);
    if (FAILED(hr)) {
        LogError("%s: unable to open service profile: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    SizedSPropTagArray<kServicePropCount> tags{kServicePropCount, {}};
    std::copy(std::begin(kServicePropTags), std::end(kServicePropTags), tags.aulPropTag);
    BufferHolder values;
    ULONG count = 0;
    hr = section.object->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values.values);
    if (FAILED(hr) || values.values == nullptr || count != kServicePropCount) {
        hr = FAILED(hr) ? hr : E_FAIL;
        LogError("%s: unable to read service profile properties: %s", prefix.c_str(),
                 FormatResult(hr).Text());
        return hr;
    }
    auto text = [](const SPropValue* props, int index) {
        return props != nullptr ? WideText(&props[index]) : std::u16string_view{};
    };
    const SPropValue* read = values.values;
    const SPropValue* held = serviceProps_;
    bool changed = !EqualsIgnoringAsciiCase(text(read, kServerName), text(held, kServerName));
    for (const int index : {kUserAccountName, kUserDisplayName, kUserEmailAddress}) {
        changed = changed || text(read, index) != text(held, index);
    }
    // A profile that does not keep the password holds none: the one entered at logon is no
    // change, else every check would make the spooler log on again.
    const std::u16string_view password = text(read, kUserPassword);
    changed = changed || (!password.empty() && password != text(held, kUserPassword));
    if (!changed) {
        // A value missing from the profile (MAPI_W_ERRORS_RETURNED) is no failure of the check.
        LogInfo("%s: no profile properties change", prefix.c_str());
        return S_OK;
    }
    LogInfo("%s: profile properties changed; notify spooler", prefix.c_str());
    if (hr = support_->SpoolerNotify(NOTIFY_CONFIG_CHANGE, nullptr); FAILED(hr)) {
        LogError("%s: unable to notify spooler: %s", prefix.c_str(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: spooler notified", prefix.c_str());
    }
    return hr;
}

}  // namespace sorvan
