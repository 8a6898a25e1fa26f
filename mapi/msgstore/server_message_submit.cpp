// CMessage::SubmitMessage on the store's side: the recipients made this transport's to answer for
// (PR_RESPONSIBILITY FALSE), the spooler told once per process that mail waits, MAPI's preparation,
// the submit flags and times, the outgoing properties, the save, and the queue row: written into
// the spooler side's outgoing queue directly, or published (event 1) from the store side.
#include <atomic>
#include <cstring>

#include "mapi/common/table/table_data.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time.h"

namespace sorvan {

namespace {

constexpr ULONG kTagResponsibility = 0x0E0F000B;  // PR_RESPONSIBILITY
constexpr ULONG kTagDeferredSendTime = 0x3FEF0040;  // PR_DEFERRED_SEND_TIME
// These two bits are looked for in the flags that ExpandRecips fills. They are not the numbers
// stored in PR_SUBMIT_FLAGS: 0x1 here becomes 0x2 there, so SubmitMessage translates them bit by
// bit.
constexpr ULONG kNeedsPreprocessing = 0x1;
constexpr ULONG kNeedsSpooler = 0x2;
constexpr ULONG kSubmitFlagPreprocess = 0x2;
constexpr ULONG kRowsPerExpansion = 10;
constexpr ULONG kTagReadReceiptRequested = 0x0029000B;  // PR_READ_RECEIPT_REQUESTED
constexpr ULONG kFolderAccess = 63;
constexpr ULONG kOpenForReceipt = 0x80000000;

// Whether this process told the spooler of a submission yet; two first submissions racing tell it
// once.
std::atomic<bool> spoolerToldOfSubmission{false};

// An entry whose type differs from the one asked, such as an error value, has another full tag and
// counts as missing, so its union is not misread as a long.
ULONG HeldLongOf(PropValueList* props, ULONG tag, ULONG fallback) {
    const SPropValue* value = props == nullptr ? nullptr : props->GetEntry(tag, nullptr);
    return value != nullptr && value->ulPropTag == tag ? static_cast<ULONG>(value->Value.l) : fallback;
}

// On false, *time stays untouched, which lets SubmitMessage try two tags in turn on the same
// field.
bool HeldTimeOf(PropValueList* props, ULONG tag, FILETIME* time) {
    const SPropValue* value = props == nullptr ? nullptr : props->GetEntry(tag, nullptr);
    if (value == nullptr || value->ulPropTag != tag) {
        return false;
    }
    *time = value->Value.ft;
    return true;
}

}  // namespace

// Runs under both locks of SubmitMessage. On success *flags holds what ExpandRecips left there, or
// 0 when the store has no support object; a failure ends the submission before any submit flag or
// time is set.
HRESULT CMessage::PrepareSubmission(ULONG* flags) {
    *flags = 0;
    if (recipients_ == nullptr) {
        const HRESULT built = BuildRecipientTable();
        if (FAILED(built)) {
            return built;
        }
    }
    LPMAPISUP support = store_->Support();
    const bool spoolerSide = (State() & kStateSpoolerSide) != 0;
    ULONG rows = 0;
    for (ULONG position = 0;; ++position) {
        LPSRow raw = nullptr;
        const HRESULT read = recipients_->HrEnumRow(position, &raw);
        // Owned before the status is looked at, so a row is freed on every way out of the
        // iteration.
        std::unique_ptr<SRow, RowFree> row(raw);
        if (FAILED(read)) {
            return read;
        }
        if (row == nullptr || row->cValues == 0) {
            break;
        }
        ++rows;
        // The row's value count stands for "not found". The search compares property IDs only, so
        // an entry of another type is replaced below instead of getting a second entry beside it.
        ULONG at = row->cValues;
        for (ULONG k = 0; k < row->cValues; ++k) {
            if (PROP_ID(row->lpProps[k].ulPropTag) == PROP_ID(kTagResponsibility)) {
                at = k;
                break;
            }
        }
        // On the spooler side a row that already holds a boolean PR_RESPONSIBILITY keeps it, TRUE
        // or FALSE. Every other row is rewritten: on the store side TRUE becomes FALSE, and a row
        // without the value gains it.
        if (!(spoolerSide && at < row->cValues && row->lpProps[at].ulPropTag == kTagResponsibility)) {
            // A copy of the row with PR_RESPONSIBILITY FALSE in place (or added).
            std::vector<SPropValue> values(row->lpProps, row->lpProps + row->cValues);
            SPropValue responsibility{};
            responsibility.ulPropTag = kTagResponsibility;
            responsibility.Value.b = FALSE;
            if (at < values.size()) {
                values[at] = responsibility;
            } else {
                values.push_back(responsibility);
            }
            // The copied values still point at strings and binaries owned by the enumerated row,
            // so that row must outlive HrModifyRow.
            SRow changed{0, static_cast<ULONG>(values.size()), values.data()};
            const HRESULT written = recipients_->HrModifyRow(&changed);
            if (FAILED(written)) {
                return written;
            }
        }
        // With 25 recipients this expands after rows 10 and 20; the call after PrepareSubmit
        // covers the last five.
        if (support != nullptr && rows % kRowsPerExpansion == 0) {
            (void)support->ExpandRecips(this, flags);
        }
    }
    // Decided before the spooler is told and before SubmitMessage touches the properties, so a
    // message without recipients is not marked for sending.
    if (rows == 0) {
        return MAPI_E_NO_RECIPIENTS;
    }
    if (support == nullptr) {
        return S_OK;
    }
    // The exchange returns the old value in one step, so just one caller sees false; a separate
    // test and store could let two through.
    if (!spoolerToldOfSubmission.exchange(true)) {
        (void)support->SpoolerNotify(NOTIFY_READYTOSEND, nullptr);
    }
    ULONG local = 0;
    HRESULT result = support->PrepareSubmit(this, &local);
    if (SUCCEEDED(result)) {
        result = support->ExpandRecips(this, flags);
    }
    // The rows may have been rewritten above, so the message is marked before SubmitMessage goes
    // on to save it.
    if (SUCCEEDED(result)) {
        SetRecipientsChanged(true);
    }
    return result;
}

// Prepares and marks the message under the locks, saves it, then hands the queue row on. The row
// comes last because it needs the entry ID that the save settles, and a failure at any earlier
// step returns without one.
HRESULT CMessage::SubmitMessage(ULONG) {
    const MapiProfilerBracket bracket(kProfileMsgSubmitMessage);
    HRESULT result = CatchAndMap("CMessage::SubmitMessage", [&]() -> HRESULT {
        if ((Access() & MAPI_ACCESS_MODIFY) == 0 || (State() & (kStateEmbedded | kStateAssociated)) != 0) {
            return E_ACCESSDENIED;
        }
        // One reading of the clock serves the submit time, the outgoing properties and the default
        // delivery time, so they agree exactly.
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        SubmittedMessageBlock block{};
        {
            // The back end's lock is taken before the object's own, the same order as in
            // SendReadReceipt; reversing it in one place could deadlock two threads. The object's
            // lock ends with the inner block, while this one lasts through the save.
            CBackEnd::ScopedLock backEnd(BackEnd());
            ULONG flags = 0;
            HRESULT prepared = S_OK;
            {
                CGeneric::ScopedLock lock(Generic());
                prepared = PrepareSubmission(&flags);
                if (FAILED(prepared)) {
                    return prepared;
                }
                PropValueList* props = Props();
                if (props == nullptr) {
                    return E_FAIL;
                }
                ULONG submitFlags = 0;
                if ((flags & kNeedsPreprocessing) != 0) {
                    submitFlags |= kSubmitFlagPreprocess;
                }
                if ((flags & kNeedsSpooler) != 0) {
                    submitFlags |= kSubmitFlagLocked;
                }
                SPropValue value{};
                // With no bits set the property is left alone, yet the queue row still carries
                // submitFlags as 0.
                if (submitFlags != 0) {
                    value.ulPropTag = PR_SUBMIT_FLAGS;
                    value.Value.l = static_cast<LONG>(submitFlags);
                    (void)props->Set(&value, kPropChanged);
                }
                // Bits already held are kept: a read message (0x1) ends as 0x1 | 0x4 | 0x8 = 0xD.
                const ULONG messageFlags =
                    HeldLongOf(props, PR_MESSAGE_FLAGS, 0) | MSGFLAG_SUBMIT | MSGFLAG_UNSENT;
                value.ulPropTag = PR_MESSAGE_FLAGS;
                value.Value.l = static_cast<LONG>(messageFlags);
                (void)props->Set(&value, kPropChanged);
                value.ulPropTag = PR_CLIENT_SUBMIT_TIME;
                value.Value.ft = now;
                (void)props->Set(&value, 0);

                block.message = EntryId();
                block.parent = ParentId();
                block.clientSubmitTime = now;
                // A held delivery time wins over a held send time; with neither, the message is
                // due now.
                if (!HeldTimeOf(props, PR_DEFERRED_DELIVERY_TIME, &block.deferredDeliveryTime) &&
                    !HeldTimeOf(props, kTagDeferredSendTime, &block.deferredDeliveryTime)) {
                    block.deferredDeliveryTime = now;
                }
                block.messageFlags = messageFlags;
                block.submitFlags = submitFlags;
            }
            XPLogon::SetOutgoingProps(this, now, store_->ServiceValues(), store_->Support());
            // The message stays open because its entry ID is read again below. If the save fails,
            // the flags and time set above remain in the local property list, but no queue row is
            // made.
            const HRESULT saved = SaveChanges(KEEP_OPEN_READWRITE);
            if (FAILED(saved)) {
                return saved;
            }
            // The save gave a new message its number.
            block.message = EntryId();
        }
        // Both locks have been released by this point, so neither is held while the row is queued
        // or published.
        if ((State() & kStateSpoolerSide) != 0) {
            return store_->AddToOutgoingQueue(block);
        }
        return store_->PublishSubmittedMessage(block);
    });
    return FinishMapiMethod(Generic(), result);
}

// Answers S_OK without doing anything when no receipt is due. When the receipt cannot be made or
// sent, the request and pending bits stay as they were.
HRESULT CMessage::SendReadReceipt(ULONG flags) {
    PropValueList* props = Props();
    const SPropValue* requested = props == nullptr ? nullptr : props->GetEntry(kTagReadReceiptRequested, nullptr);
    const SPropValue* held = props == nullptr ? nullptr : props->GetEntry(PR_MESSAGE_FLAGS, nullptr);
    if (requested == nullptr || requested->ulPropTag != kTagReadReceiptRequested || requested->Value.b == FALSE ||
        held == nullptr || held->ulPropTag != PR_MESSAGE_FLAGS) {
        return S_OK;
    }
    const ULONG messageFlags = static_cast<ULONG>(held->Value.l);
    // Either pending bit is enough, but a message still unsent gets no receipt.
    if ((messageFlags & MSGFLAG_UNSENT) != 0 || (messageFlags & (kMsgFlagRnPending | kMsgFlagNrnPending)) == 0) {
        return S_OK;
    }
    LPMAPISUP support = store_->Support();
    ProfileContext* context = store_->Context();
    if (support == nullptr || context == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    // Held to the end of the method, so opening the Outbox, sending the receipt and flagging this
    // message happen under one hold.
    CBackEnd::ScopedLock backEnd(BackEnd());
    const StoreEntryId outbox =
        store_->MakeFolderEntryId(context->Identifier(ProfileId::kUser), context->SessionFolderId(kOutboxRow));
    IMAPIFolder* folder = nullptr;
    OpenObjectList& open = store_->OpenObjects();
    // Both branches must leave one reference in folder for the Release near the end. Here it is
    // added before the list's hold is given back, so the folder cannot vanish in between.
    if (CGenericProp* found = open.FindByIds(outbox, 0, nullptr)) {
        folder = static_cast<CMAPIFolder*>(found);
        folder->AddRef();
        open.Release(found);
    } else {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        const HRESULT opened =
            store_->OpenEntryLocked(outbox, flags | kOpenForReceipt, 0, kFolderAccess, &type, &object);
        if (FAILED(opened) || object == nullptr) {
            return FAILED(opened) ? opened : E_FAIL;
        }
        if (type != MAPI_FOLDER) {
            object->Release();
            return E_FAIL;
        }
        folder = static_cast<IMAPIFolder*>(object);
    }
    LPMESSAGE receipt = nullptr;
    HRESULT result = folder->CreateMessage(nullptr, 0, &receipt);
    if (SUCCEEDED(result)) {
        result = support->ReadReceipt(0, this, &receipt);
    }
    // ReadReceipt gets the pointer's address and may change it, so null is tested again; success
    // with no receipt still counts as the request being answered.
    if (SUCCEEDED(result) && receipt != nullptr) {
        result = receipt->SubmitMessage(0);
    }
    if (SUCCEEDED(result)) {
        SPropValue value{};
        value.ulPropTag = kTagReadReceiptRequested;
        value.Value.b = FALSE;
        CGeneric::ScopedLock lock(Generic());
        (void)props->Set(&value, kPropChanged);
        // The flags are read again instead of reusing messageFlags, so other bits changed since
        // then survive.
        value.ulPropTag = PR_MESSAGE_FLAGS;
        value.Value.l = static_cast<LONG>(HeldLongOf(props, PR_MESSAGE_FLAGS, 0) &
                                          ~(kMsgFlagRnPending | kMsgFlagNrnPending));
        (void)props->Set(&value, kPropChanged);
    } else if (receipt != nullptr) {
        // A receipt that was made but not sent leaves nothing behind in the Outbox.
        SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
        ULONG count = 0;
        SPropValue* values = nullptr;
        if (SUCCEEDED(receipt->GetProps(tags.AsTagArray(), 0, &count, &values)) && values != nullptr &&
            count == 1 && values[0].ulPropTag == PR_ENTRYID) {
            // The list borrows the entry ID inside values, so values is freed only after
            // DeleteMessages. An error in place of the ID fails the tag test above and nothing is
            // deleted.
            ENTRYLIST one{1, &values[0].Value.bin};
            (void)folder->DeleteMessages(&one, 0, nullptr, 0);
        }
        MAPIFreeBuffer(values);
    }
    if (receipt != nullptr) {
        receipt->Release();
    }
    folder->Release();
    if (FAILED(result)) {
        return result;
    }
    SBinary id{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(const_cast<StoreEntryId*>(&EntryId()))};
    ENTRYLIST one{1, &id};
    (void)BackEnd()->SetMessageFlags(ParentId(), &one, 1, kServerFlagMdnSent);
    // Must directly follow the flag call: the identifiers are accepted only if the back end's last
    // command concerned this message.
    RefreshModificationIds();
    (void)support->SpoolerNotify(NOTIFY_READYTOSEND, nullptr);
    return S_OK;
}

HRESULT CMsgStore::PublishSubmittedMessage(const SubmittedMessageBlock& block) {
    // The event takes a non-const pointer, hence the local copy. It travels as sizeof copy raw
    // bytes, so a pointer member in the block would arrive as a bare address.
    SubmittedMessageBlock copy = block;
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = kEventMessageSubmitted;
    notification.info.ext.cb = sizeof copy;
    notification.info.ext.pbEventParameters = reinterpret_cast<LPBYTE>(&copy);
    return PublishOnIpcKey(1, &notification);
}

}  // namespace sorvan
