#include "tools/sorvan/send_message.h"

#include <chrono>
#include <memory>
#include <thread>

#include "platform/mapi/host/sent_mail.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "tools/sorvan/object_holder.h"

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
// spooler side's.
bool FolderHolds(LPMDB store, ULONG tag, const Bytes& searchKey) {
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
    LPSRowSet rows = nullptr;
    const HRESULT hr = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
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

bool Failed(HRESULT result, const std::string& step, SendOutcome* outcome) {
    if (SUCCEEDED(result)) {
        return false;
    }
    outcome->result = result;
    outcome->error = step;
    return true;
}

}  // namespace

SendOutcome SendThroughSession(mapi::host::MapiSession& session, const DraftRequest& request, unsigned seconds) {
    SendOutcome outcome;
    LPMDB store = session.Store();
    IMAPIFolder* opened = nullptr;
    if (Failed(store == nullptr ? MAPI_E_NOT_FOUND : mapi::host::OpenStoreFolder(store, PR_IPM_OUTBOX_ENTRYID, &opened),
               "opening the Outbox", &outcome)) {
        return outcome;
    }
    const Holder<IMAPIFolder> outbox(opened);
    Bytes entryId;
    Bytes searchKey;
    {
        LPMESSAGE made = nullptr;
        if (Failed(outbox->CreateMessage(nullptr, 0, &made), "making the message", &outcome)) {
            return outcome;
        }
        const Holder<IMessage> message(made);
        if (FillMessage(message.get(), request, &outcome.error) != 0) {
            outcome.result = E_FAIL;
            return outcome;
        }
        if (Failed(message->SaveChanges(KEEP_OPEN_READWRITE), "saving the message", &outcome)) {
            return outcome;
        }
        entryId = BinaryOf(message.get(), PR_ENTRYID);
        searchKey = BinaryOf(message.get(), PR_SEARCH_KEY);
        if (Failed(message->SubmitMessage(0), "submitting the message", &outcome)) {
            return outcome;
        }
    }
    if (Failed(session.StartSpooler(), "starting the spooler", &outcome)) {
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        bool unfinished = false;
        outcome.undeliverable.clear();
        for (const mapi::host::MapiSession::Report& report : session.Reports()) {
            if (report.entryId != entryId) {
                continue;  // another message the spooler found queued
            }
            switch (report.kind) {
                case mapi::host::MapiSession::ReportKind::kFailed:
                    outcome.result = report.code;
                    outcome.error = "the message was not sent";
                    return outcome;
                case mapi::host::MapiSession::ReportKind::kUndeliverable:
                    outcome.undeliverable.insert(outcome.undeliverable.end(), report.recipients.begin(),
                                                 report.recipients.end());
                    break;
                case mapi::host::MapiSession::ReportKind::kNotFinished:
                    unfinished = true;
                    break;
            }
        }
        if (!searchKey.empty() && FolderHolds(store, PR_IPM_SENTMAIL_ENTRYID, searchKey)) {
            outcome.sent = true;
            return outcome;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.result = MAPI_E_TIMEOUT;
            outcome.error = "the message is not in Sent Items after " + std::to_string(seconds) + " s";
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
