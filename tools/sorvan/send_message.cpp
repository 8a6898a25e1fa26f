#include "tools/sorvan/send_message.h"

#include <chrono>
#include <optional>
#include <memory>
#include <thread>

#include "mapi/common/transport/xp_logon_shared.h"
#include "platform/mapi/host/sent_mail.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "mapi/runtime/error_names.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"
#include "platform/mapi/object_holder.h"

namespace sorvan::cli {
namespace {

using Bytes = std::vector<BYTE>;

Bytes BinaryOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    Bytes bytes;
    if (SUCCEEDED(HrGetOneProp(object, tag, &value)) && value->ulPropTag == tag) {
        bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

// Whether a message of the store's folder named by `tag` carries the search key. The folder is
// opened anew: an open one's contents follow the store side's own changes, and the move is the
// spooler side's. The server finds the messages of the subject (a folder of thousands is not read
// whole on every look); every row it finds is read, not only the table's first window.
bool FolderHolds(LPMDB store, ULONG tag, const Bytes& searchKey, const std::u16string& subject) {
    IMAPIFolder* opened = nullptr;
    if (FAILED(mapi::host::OpenStoreFolder(store, tag, &opened))) {
        return false;
    }
    const Holder<IMAPIFolder> folder(opened);
    LPMAPITABLE table = nullptr;
    if (FAILED(folder->GetContentsTable(0, &table))) {
        return false;
    }
    SizedSPropTagArray<1> columns{1, {PR_SEARCH_KEY}};
    SPropValue subjectValue{};
    subjectValue.ulPropTag = PR_SUBJECT_W;
    subjectValue.Value.lpszW = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(subject.c_str()));
    SRestriction sameSubject{};
    sameSubject.rt = RES_CONTENT;
    sameSubject.res.resContent.ulFuzzyLevel = FL_FULLSTRING | FL_IGNORECASE;
    sameSubject.res.resContent.ulPropTag = PR_SUBJECT_W;
    sameSubject.res.resContent.lpProp = &subjectValue;
    LPSRowSet rows = nullptr;
    HRESULT hr =
        HrQueryAllRows(table, columns.AsTagArray(), subject.empty() ? nullptr : &sameSubject, nullptr, 0, &rows);
    if (FAILED(hr) && !subject.empty()) {
        // A subject the server's criteria cannot carry: every row is read instead.
        hr = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
    }
    table->Release();
    if (FAILED(hr)) {
        return false;
    }
    bool found = false;
    for (ULONG k = 0; k < rows->cRows && !found; ++k) {
        const SPropValue& key = rows->aRow[k].lpProps[0];
        found = key.ulPropTag == PR_SEARCH_KEY && Bytes(key.Value.bin.lpb, key.Value.bin.lpb + key.Value.bin.cb) == searchKey;
    }
    FreeProws(rows);
    return found;
}

bool OutcomeFailed(HRESULT result, const std::string& step, SendOutcome* outcome) {
    if (SUCCEEDED(result)) {
        return false;
    }
    outcome->result = result;
    outcome->error = step;
    return true;
}

// Whether the message of `entryId` carries the transport's mark of a submission whose outcome it
// never read (opened anew: the mark is the spooler side's save).
bool MarkedInDoubt(LPMDB store, const Bytes& entryId) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    Bytes id = entryId;
    if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                &type, &object)) ||
        object == nullptr) {
        return false;
    }
    const Holder<IUnknown> held(object);
    LPSPropValue value = nullptr;
    const bool marked = HrGetOneProp(static_cast<LPMAPIPROP>(static_cast<IMessage*>(object)), PR_SUBMIT_IN_DOUBT,
                                     &value) == S_OK &&
                        value != nullptr && value->ulPropTag == PR_SUBMIT_IN_DOUBT;
    MAPIFreeBuffer(value);
    return marked;
}

// A failure that says the connection went away, not that the server refused.
bool ConnectionLost(HRESULT result) {
    return result == MAPI_E_NETWORK_ERROR || result == HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) ||
           result == HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID) || result == MAPI_E_TIMEOUT ||
           result == MAPI_E_END_OF_SESSION;
}

// The message made in the Outbox of `store`, filled, saved and submitted there; false with the
// outcome's failure told (its verdict kUnknown where the server may have queued it already).
bool MakeAndSubmit(LPMDB store, const DraftRequest& request, SendOutcome* outcome, Bytes* entryId,
                   Bytes* searchKey) {
    using Verdict = SendOutcome::Verdict;
    IMAPIFolder* opened = nullptr;
    if (OutcomeFailed(store == nullptr ? MAPI_E_NOT_FOUND
                                       : mapi::host::OpenStoreFolder(store, PR_IPM_OUTBOX_ENTRYID, &opened),
                      "opening the Outbox", outcome)) {
        return false;
    }
    const Holder<IMAPIFolder> outbox(opened);
    LPMESSAGE made = nullptr;
    if (OutcomeFailed(outbox->CreateMessage(nullptr, 0, &made), "making the message", outcome)) {
        return false;
    }
    const Holder<IMessage> message(made);
    if (FillMessage(message.get(), request, &outcome->error) != 0) {
        outcome->result = E_FAIL;
        return false;
    }
    if (OutcomeFailed(message->SaveChanges(KEEP_OPEN_READWRITE), "saving the message in the Outbox",
                      outcome)) {
        return false;
    }
    *entryId = BinaryOf(message.get(), PR_ENTRYID);
    *searchKey = BinaryOf(message.get(), PR_SEARCH_KEY);
    if (const HRESULT submitted = message->SubmitMessage(0); FAILED(submitted)) {
        outcome->result = submitted;
        if (ConnectionLost(submitted)) {
            // The server may have queued it before the connection went.
            outcome->verdict = Verdict::kUnknown;
            outcome->error = "the connection was lost while the message was queued for sending";
        } else {
            outcome->error = "queueing the message for sending";
        }
        return false;
    }
    return true;
}

}  // namespace

SendOutcome QueueInOutbox(LPMDB store, const DraftRequest& request) {
    SendOutcome outcome;
    Bytes entryId;
    Bytes searchKey;
    if (MakeAndSubmit(store, request, &outcome, &entryId, &searchKey)) {
        outcome.queued = true;
    }
    return outcome;
}

SendOutcome SendThroughSession(mapi::host::MapiSession& session, const DraftRequest& request, unsigned seconds,
                               const std::function<std::string()>& refusal) {
    using Verdict = SendOutcome::Verdict;
    SendOutcome outcome;
    LPMDB store = session.Store();
    Bytes entryId;
    Bytes searchKey;
    const std::u16string subject = win32::Utf8ToUtf16(request.subject);
    if (!MakeAndSubmit(store, request, &outcome, &entryId, &searchKey)) {
        return outcome;
    }
    if (OutcomeFailed(session.StartSpooler(), "starting the spooler", &outcome)) {
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Once sent, Sent Items is looked at for a while more; a message sent is not reported failed
    // for want of its filing.
    constexpr auto kFilingWait = std::chrono::seconds(15);
    std::optional<std::chrono::steady_clock::time_point> filingDeadline;
    for (;;) {
        bool unfinished = false;
        HRESULT finishing = S_OK;
        outcome.undeliverable.clear();
        for (const mapi::host::MapiSession::Report& report : session.Reports()) {
            if (report.entryId != entryId) {
                continue;  // another message the spooler found queued
            }
            switch (report.kind) {
                case mapi::host::MapiSession::ReportKind::kFailed: {
                    outcome.result = report.code;
                    const std::string box = refusal ? refusal() : std::string();
                    // The spooler side saved the mark: its store is asked (the store side may
                    // still hold the message as it was before).
                    LPMDB spooler = session.SpoolerStore() != nullptr ? session.SpoolerStore() : store;
                    if (MarkedInDoubt(spooler, entryId)) {
                        // The transport lost the connection after the message went out.
                        outcome.verdict = Verdict::kUnknown;
                        outcome.error = "the connection to the server was lost during the submission";
                    } else if (!box.empty()) {
                        outcome.error = box;  // the server's refusal, as the transport worded it
                    } else if (report.code == MAPI_E_NOT_ME) {
                        // Neither refused in words nor marked: every recipient was checked before,
                        // so nothing says the server did not take it.
                        outcome.verdict = Verdict::kUnknown;
                        outcome.error = "the transport gave up on the message without the server's answer";
                    } else {
                        outcome.error = "the transport did not send the message";
                    }
                    return outcome;
                }
                case mapi::host::MapiSession::ReportKind::kUndeliverable:
                    outcome.undeliverable.insert(outcome.undeliverable.end(), report.recipients.begin(),
                                                 report.recipients.end());
                    break;
                case mapi::host::MapiSession::ReportKind::kNotFinished:
                    unfinished = true;
                    finishing = report.code;
                    break;
            }
        }
        const bool sent = session.WasDelivered(entryId);
        if (sent && !filingDeadline) {
            filingDeadline = std::chrono::steady_clock::now() + kFilingWait;
        }
        if (sent && !searchKey.empty() && FolderHolds(store, PR_IPM_SENTMAIL_ENTRYID, searchKey, subject)) {
            outcome.verdict = Verdict::kSent;
            outcome.sent = true;
            outcome.filed = true;
            return outcome;
        }
        const auto now = std::chrono::steady_clock::now();
        if (sent && (now >= *filingDeadline || now >= deadline)) {
            outcome.verdict = Verdict::kSent;
            outcome.sent = true;
            outcome.result = finishing;
            outcome.error = unfinished ? "moving it to Sent Items failed: " + std::string(FormatResult(finishing).Text())
                                       : "it is not in Sent Items yet";
            return outcome;
        }
        if (now >= deadline) {
            outcome.result = MAPI_E_TIMEOUT;
            outcome.error = "the server did not take the message within " + std::to_string(seconds) +
                            " s (nothing went out)";
            return outcome;
        }
        if (unfinished) {
            // Sent, but not yet moved: the next pass finishes it.
            ULONG ignored = 0;
            static_cast<void>(session.SubmitQueued(&ignored));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace sorvan::cli
