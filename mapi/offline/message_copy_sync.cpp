// The copies of one message between the local store and the server store (message_copy.h):
// uploads, downloads by modification ids, the read state and the recipients.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

namespace {

// Stands for an id the server did not give. It is kept apart from 0, which in a local id property
// means that the part has to be copied again.
constexpr ULONG kMissingServerId = 0xFFFFFFFF;

// The three kCopyClear values are arguments for SetReadFlag; the two Pending values below them are
// bits tested in a message's flags. The two sets must not be mixed.
constexpr ULONG kCopyClearReadFlag = 0x4;
constexpr ULONG kCopyClearRnPending = 0x20;
constexpr ULONG kCopyClearNrnPending = 0x40;
constexpr ULONG kCopyRnPending = 0x100;
constexpr ULONG kCopyNrnPending = 0x200;

constexpr ULONG kCopyTrackStatusTag = 0x5FFF0003;

// The four parts in their fixed order, with their local id property.
enum CopiedPart { kPartProps, kPartRcpt, kPartBody, kPartAttach, kCopiedParts };
// Indexed by CopiedPart, so a change to the enum order has to be made here and in the tag table
// below as well.
constexpr const char* kCopiedPartNames[kCopiedParts] = {"Props", "Rcpt", "Body", "Attach"};
// SyncDownloadMsg requests these tags in this order and matches each returned slot against the
// same index.
constexpr ULONG kLocalModificationIdTags[kCopiedParts] = {PR_PROPS_MODIFICATION_ID, PR_RCPT_MODIFICATION_ID,
                                                          PR_BODY_MODIFICATION_ID, PR_ATTACH_MODIFICATION_ID};

// What a submitted server message carries back to its local copy.
constexpr std::array<ULONG, 15> kServerSubmitTags = {PR_CLIENT_SUBMIT_TIME,
                                                     PR_SUBMIT_FLAGS,
                                                     0x0042001F,
                                                     0x0065001F,
                                                     0x0064001F,
                                                     0x00410102,
                                                     0x003B0102,
                                                     0x0C1A001F,
                                                     0x0C1F001F,
                                                     0x0C1E001F,
                                                     0x0C190102,
                                                     PR_SENDER_SEARCH_KEY,
                                                     PR_MESSAGE_DELIVERY_TIME,
                                                     PR_PROVIDER_SUBMIT_TIME,
                                                     PR_INTERNET_MESSAGE_ID_W};

// Shortens an entry id to 32 bits so that log lines about the same message can be matched up; in
// this file the hash goes into log prefixes and nowhere else.
std::uint32_t CopyHashOf(const MapiMessagePtr& message) {
    return HashEntryId(message.EntryId().Size(), message.EntryId().Data());
}

// One message's prefix: "[<a>=%08X; <b>=%08X] " and the operation's own text.
std::string CopyPrefix(const char* first, const MapiMessagePtr& a, const char* second,
                       const MapiMessagePtr& b, const std::string& operation) {
    // With the five-letter labels used here the head takes 33 characters, for example
    // "[MSEID=0000002A; MDEID=0000002B] ", so 64 bytes leave room; snprintf would cut a longer one
    // short.
    char head[64];
    std::snprintf(head, sizeof head, "[%s=%08X; %s=%08X] ", first, static_cast<unsigned>(CopyHashOf(a)),
                  second, static_cast<unsigned>(CopyHashOf(b)));
    return head + operation;
}

// Reads one long property. On failure *value is left as it was, so callers set their default
// first.
HRESULT CopyReadLong(LPMAPIPROP object, ULONG tag, ULONG* value) {
    LPSPropValue read = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &read);
    // The returned tag is compared as well as the result, because a value of another type, such as
    // an error entry, would otherwise be read as a number. Such a case is reported as not found.
    if (SUCCEEDED(hr) && (read == nullptr || read->ulPropTag != tag)) {
        hr = MAPI_E_NOT_FOUND;
    }
    if (SUCCEEDED(hr)) {
        *value = read->Value.ul;
    }
    MAPIFreeBuffer(read);
    return hr;
}

// Sets the property on the open object. For a message, the change reaches the store with a later
// SaveChanges, which is left to the caller.
HRESULT CopyWriteLong(LPMAPIPROP object, ULONG tag, ULONG value) {
    SPropValue written{};
    written.ulPropTag = tag;
    written.Value.ul = value;
    return HrSetOneProp(object, &written);
}

// The server's two ids as the four parts see them (kMissingServerId where the server has none).
// Fails only when the server message cannot be asked at all.
HRESULT ReadServerModificationIds(LPMESSAGE server, ULONG (&ids)[kCopiedParts]) {
    // The array is filled before the server is asked, so a failed GetProps or an absent property
    // leaves kMissingServerId in place and callers can use the ids without looking at the result.
    for (ULONG& id : ids) {
        id = kMissingServerId;
    }
    SizedSPropTagArray<2> tags = {2, {PR_MESSAGE_MODIFICATION_ID, PR_MESSAGE_SID_MODIFICATION_ID}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // GetProps also succeeds, with a warning code, when a property is absent; that slot then holds
    // an error tag. This is why each slot's tag is checked below before its value is used.
    const HRESULT hr = server->GetProps(tags.AsTagArray(), 0, &count, &values);
    if (FAILED(hr)) {
        return hr;
    }
    if (values != nullptr && count == 2) {
        if (values[0].ulPropTag == PR_MESSAGE_MODIFICATION_ID) {
            ids[kPartProps] = values[0].Value.ul;
        }
        if (values[1].ulPropTag == PR_MESSAGE_SID_MODIFICATION_ID) {
            // One server id covers recipients, body and attachments, so a change to one of them
            // makes all three look changed. With ids 2A and 31 the result is Props=2A and
            // Rcpt=Body=Attach=31.
            ids[kPartRcpt] = ids[kPartBody] = ids[kPartAttach] = values[1].Value.ul;
        }
    }
    MAPIFreeBuffer(values);
    return S_OK;
}

// " Props=0000002A Rcpt=notFound ..."
std::string ModificationIdsText(const ULONG (&ids)[kCopiedParts], bool* allFound) {
    std::string text;
    *allFound = true;
    for (int part = 0; part < kCopiedParts; ++part) {
        char item[32];
        // Just the missing marker prints as notFound. An id of 0 prints as 00000000 and still
        // counts as found.
        if (ids[part] == kMissingServerId) {
            std::snprintf(item, sizeof item, " %s=notFound", kCopiedPartNames[part]);
            *allFound = false;
        } else {
            std::snprintf(item, sizeof item, " %s=%08X", kCopiedPartNames[part],
                          static_cast<unsigned>(ids[part]));
        }
        text += item;
    }
    return text;
}

// Logs the outcome of ReadServerModificationIds. A failed read or a single missing id raises the
// line from debug to warning, since parts without an id cannot be recorded as up to date.
void LogServerModificationIds(const std::string& prefix, HRESULT read, const ULONG (&ids)[kCopiedParts]) {
    if (FAILED(read)) {
        LogWarning("%s: no remoteModificationIds: %s", prefix.c_str(), FormatResult(read).Text());
        return;
    }
    bool allFound = false;
    const std::string text = ModificationIdsText(ids, &allFound);
    if (allFound) {
        LogDebug("%s: remoteModificationIds=(%s)", prefix.c_str(), text.c_str());
    } else {
        LogWarning("%s: remoteModificationIds=(%s)", prefix.c_str(), text.c_str());
    }
}

// The digest parts of the copied parts.
unsigned AgreedParts(const bool (&copied)[kCopiedParts]) {
    // Turns the per-part array into the bit mask that AgreeDigests takes; with props and body
    // copied it gives kAgreeProps | kAgreeBody, and with nothing copied 0.
    return (copied[kPartProps] ? kAgreeProps : 0) | (copied[kPartRcpt] ? kAgreeRecipients : 0) |
           (copied[kPartBody] ? kAgreeBody : 0) | (copied[kPartAttach] ? kAgreeAttachments : 0);
}

// The number sits inside the SPropValue itself, so the result can be stored in a vector and needs
// no MAPI buffer to be freed.
SPropValue CopyLongValue(ULONG tag, ULONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}

// The address book of the profile's logon (the store side's, else the spooler side's), through
// its support object.
HRESULT OpenProfileAddressBook(ProfileContext* context, LPADRBOOK* book) {
    *book = nullptr;
    // The context may be null. The caller then gets MAPI_E_NO_SUPPORT and an empty book pointer,
    // the same as when no logon object or support object is found.
    if (context == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    InterfacePtr logon;
    logon.Attach(context->GetLogonObject(false), false);
    if (logon.Get() == nullptr) {
        logon.Attach(context->GetLogonObject(true), false);
    }
    if (logon.Get() == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    void* found = nullptr;
    // Asking for the wrapper's own interface id checks that the logon object really is a
    // CMsgStoreWrapper before it is cast to one.
    if (FAILED(logon.Get()->QueryInterface(IID_SORVAN_CMsgStoreWrapper, &found)) || found == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    // The void pointer is first taken back as IMsgStore and then cast down to the wrapper, so that
    // the compiler can adjust the address if IMsgStore is not at the start of the class.
    auto* wrapper = static_cast<CMsgStoreWrapper*>(static_cast<IMsgStore*>(found));
    LPMAPISUP support = wrapper->OwnerSupport();
    HRESULT hr = support == nullptr ? MAPI_E_NO_SUPPORT : support->OpenAddressBook(nullptr, 0, book);
    // Gives back the reference that QueryInterface added. It comes after the support object's last
    // use, because that object was obtained from the wrapper.
    wrapper->Release();
    return hr;
}

// One content copy of a download, `kind` naming it in the log: with the properties, the whole
// message but what is not asked for (the body, the attachments forced when asked); without them,
// only the body and the attachments asked for.
HRESULT CopyMessageContent(const std::string& prefix, const char* kind, LPMAPIPROP from, LPMAPIPROP to,
                           PropertyTransformer* transformer, bool props, bool body, bool attach) {
    // With properties, an exclude list is chosen and `only` stays null; without them it is the
    // other way round. SyncProps therefore gets exactly one of the two lists.
    const char* variant = nullptr;
    const SyncTagList* exclude = nullptr;
    const SyncTagList* only = nullptr;
    if (props) {
        // The exclude list names what was not asked for: props and body without attachments gives
        // "BodyAndProps" and the list that leaves attachments out.
        variant = body && attach ? "SyncAll" : body ? "BodyAndProps" : attach ? "AttachAndProps" : "Props";
        exclude = body && attach ? &MessageSyncExcludeTags()
                  : body         ? &MessageSyncExcludeAttachTags()
                  : attach       ? &MessageSyncExcludeBodyTags()
                                 : &MessageSyncExcludeBodyAttachTags();
    } else {
        // The last choice is "Attach", so body and attach both false would still copy attachments.
        // Callers must ask for at least one part, and both calls in SyncDownloadMsg are guarded
        // for that.
        variant = body && attach ? "BodyAndAttach" : body ? "Body" : "Attach";
        only = body && attach ? &MessageBodyAttachOnlyTags()
               : body         ? &MessageBodyOnlyTags()
                              : &MessageAttachOnlyTags();
    }
    const HRESULT hr =
        SyncProps(from, to, transformer, exclude != nullptr ? exclude->Array() : nullptr,
                  only != nullptr ? only->Array() : nullptr, props && body, props && attach, true);
    if (SUCCEEDED(hr)) {
        LogDebug("%s: %s(%s) succeeded", prefix.c_str(), kind, variant);
    } else {
        LogWarning("%s: %s(%s) failed: %s", prefix.c_str(), kind, variant, FormatResult(hr).Text());
    }
    return hr;
}

}  // namespace

// Replaces the destination's recipients with the source's: it reads all rows, tries to resolve
// them through the profile's address book and writes them back in one call. It does not save the
// destination; SyncUploadMsg and SyncDownloadMsg do that. A failure to read the source returns
// before the destination is touched.
HRESULT SyncRecipientTable(MapiMessagePtr& source, MapiMessagePtr& destination, ProfileContext* context) {
    const std::string prefix = CopyPrefix("MSEID", source, "MDEID", destination, "syncRecipientTable");
    if (source.Get() == nullptr || destination.Get() == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPMAPITABLE raw = nullptr;
    HRESULT hr = source.Get()->GetRecipientTable(MAPI_UNICODE, &raw);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get source rcpt table: %s", prefix.c_str(), FormatResult(hr).Text());
        return hr;
    }
    InterfacePtr table;
    table.Attach(raw, false);
    SizedSPropTagArray<8> columns = {8,
                                     {PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W,
                                      PR_ENTRYID, PR_SEARCH_KEY, kCopyTrackStatusTag, PR_RESPONSIBILITY}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(raw, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
    if (FAILED(hr)) {
        LogWarning("%s: unable to query all source rcpt table rows: %s", prefix.c_str(),
                   FormatResult(hr).Text());
        return hr;
    }
    if (rows != nullptr && rows->cRows != 0) {
        LPADRBOOK book = nullptr;
        // Resolving is a best effort. Without an address book, or when names do not resolve, the
        // rows are written with the columns they already have.
        const HRESULT opened = OpenProfileAddressBook(context, &book);
        if (FAILED(opened)) {
            LogWarning("%s: unable to open addressBook: %s", prefix.c_str(), FormatResult(opened).Text());
        } else {
            // An ADRLIST is an SRowSet with the same layout.
            const HRESULT resolved =
                book->ResolveName(0, MAPI_UNICODE, nullptr, reinterpret_cast<LPADRLIST>(rows));
            if (FAILED(resolved)) {
                LogWarning("%s: unable to resolve names: %s", prefix.c_str(), FormatResult(resolved).Text());
            }
            // Released on the success path alone, since a failed open has given no book to
            // release.
            book->Release();
        }
    }
    // A source without recipients has to clear the destination's list too, so a null row set is
    // replaced by an empty one with cRows 0.
    SRowSet none{};
    // Flags of 0 make ModifyRecipients replace the whole list rather than add to it. If the source
    // has two rows and the destination five, two remain.
    hr = destination.Get()->ModifyRecipients(0, reinterpret_cast<LPADRLIST>(rows != nullptr ? rows : &none));
    // Freed before the result is checked, so that the failure path does not leak the rows.
    FreeProws(rows);
    if (FAILED(hr)) {
        LogWarning("%s: unable to change destination rcpt table", prefix.c_str());
        return hr;
    }
    LogDebug("%s: rctp table synchronized", prefix.c_str());
    return hr;
}

// Carries the read state across. With checkLastReadFlags, as in an upload, it first replays the
// recorded SetReadFlag calls and falls back to the source's flags. Without it, as in a download,
// it uses the source's flags and also stores them, with the offline submit state worked in, as the
// destination's wrapped flags. Saving is left to the caller.
HRESULT SyncReadFlags(MapiMessagePtr& source, MapiMessagePtr& destination, bool checkLastReadFlags) {
    const std::string prefix =
        CopyPrefix("MSEID", source, "MDEID", destination,
                   std::string("syncReadFlags(checkLastReadFlags=") + YesNo(checkLastReadFlags) + ")");
    LPMESSAGE from = source.Get();
    LPMESSAGE to = destination.Get();
    if (from == nullptr || to == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (checkLastReadFlags) {
        LPSPropValue recorded = nullptr;
        const HRESULT read = HrGetOneProp(from, PR_LAST_READ_FLAGS, &recorded);
        // The property is a list of longs, so besides the tag it needs a count above zero and a
        // data pointer before it can be replayed.
        if (SUCCEEDED(read) && recorded != nullptr && recorded->ulPropTag == PR_LAST_READ_FLAGS &&
            recorded->Value.MVl.cValues != 0 && recorded->Value.MVl.lpl != nullptr) {
            HRESULT last = S_OK;
            bool all = true;
            for (ULONG k = 0; k < recorded->Value.MVl.cValues; ++k) {
                // The recorded values are SetReadFlag arguments and are replayed in their stored
                // order. A failure does not stop the loop, so later changes still get their turn.
                last = to->SetReadFlag(static_cast<ULONG>(recorded->Value.MVl.lpl[k]));
                if (FAILED(last)) {
                    all = false;
                    LogWarning(
                        "%s: unable to set destination read flag based on source lastReadFlags #%u: %s",
                        prefix.c_str(), static_cast<unsigned>(k), FormatResult(last).Text());
                }
            }
            // The list belongs to this buffer, so it is freed after the loop has finished with it.
            MAPIFreeBuffer(recorded);
            // The record is removed even when a replay failed, so that the same calls are not
            // replayed by the next upload. The deletion is stored when the source message is
            // saved.
            SizedSPropTagArray<1> gone = {1, {PR_LAST_READ_FLAGS}};
            if (const HRESULT deleted = from->DeleteProps(gone.AsTagArray(), nullptr); FAILED(deleted)) {
                LogWarning("%s: unable to delete source lastReadFlags: %s", prefix.c_str(),
                           FormatResult(deleted).Text());
            }
            // If every replay succeeded, the destination's read state is up to date and the flags
            // need not be compared. One failure is enough to go on to the code below, which sets
            // the state from the source's current flags.
            if (all) {
                LogDebug("%s: read flags synchronized based on source lastReadFlags", prefix.c_str());
                return last;
            }
        } else {
            MAPIFreeBuffer(recorded);
            LogDebug("%s: no source lastReadFlags: %s", prefix.c_str(),
                     FormatResult(FAILED(read) ? read : MAPI_E_NOT_FOUND).Text());
        }
    }
    ULONG flags = 0;
    // An upload prefers the wrapped flags, which a download wrote on the local copy. A download
    // starts from MAPI_E_NOT_FOUND, so that it goes straight to PR_MESSAGE_FLAGS.
    HRESULT read =
        checkLastReadFlags ? CopyReadLong(from, PR_WRAPPED_MESSAGE_FLAGS, &flags) : MAPI_E_NOT_FOUND;
    if (FAILED(read)) {
        read = CopyReadLong(from, PR_MESSAGE_FLAGS, &flags);
    }
    if (FAILED(read)) {
        LogWarning("%s: unable to get source flags", prefix.c_str());
        return read;
    }
    HRESULT result = S_OK;
    if ((flags & MSGFLAG_READ) != 0) {
        // Collects the pending reports that the source no longer has. Flags 0x101 (read, with
        // 0x100 pending) give 0x40, flags 0x1 give 0x60, and flags 0x301 give 0, in which case no
        // call is made.
        const ULONG clear = ((flags & kCopyNrnPending) == 0 ? kCopyClearNrnPending : 0) |
                            ((flags & kCopyRnPending) == 0 ? kCopyClearRnPending : 0);
        if (clear != 0) {
            // This has to come before the message is marked read, because marking it read can send
            // a report that is still pending at the destination, a second time for the same
            // message.
            result = to->SetReadFlag(clear);
            if (FAILED(result)) {
                LogWarning("%s: srcFlags=%08X; unable to set destination read flags to %08X: %s",
                           prefix.c_str(), static_cast<unsigned>(flags), static_cast<unsigned>(clear),
                           FormatResult(result).Text());
            }
        }
        // Zero marks the message read. This result replaces that of the call above, whose failure
        // is just logged.
        result = to->SetReadFlag(0);
        if (FAILED(result)) {
            LogWarning("%s: srcFlags=%08X; unable to set destination read flags to zero: %s", prefix.c_str(),
                       static_cast<unsigned>(flags), FormatResult(result).Text());
        }
    } else {
        result = to->SetReadFlag(kCopyClearReadFlag);
        if (FAILED(result)) {
            LogWarning("%s: srcFlags=%08X; unable to clear destination read flag: %s", prefix.c_str(),
                       static_cast<unsigned>(flags), FormatResult(result).Text());
        }
    }
    // In a download the submit state comes from PR_OFFLINE_SUBMIT, read from the source or else
    // from the destination. If neither has it, submit is 0 and the flags stay as they were read.
    if (!checkLastReadFlags) {
        ULONG submit = 0;
        if (FAILED(CopyReadLong(from, PR_OFFLINE_SUBMIT, &submit)) &&
            FAILED(CopyReadLong(to, PR_OFFLINE_SUBMIT, &submit))) {
            submit = 0;
        }
        if (submit == kOfflineSubmitPending || submit == kOfflineSubmitOnServer) {
            flags |= MSGFLAG_SUBMIT;
        } else if (submit == kOfflineSubmitSent) {
            // A sent message is neither waiting nor a draft, so both bits go: flags 0xD become
            // 0x1.
            flags &= ~(MSGFLAG_SUBMIT | MSGFLAG_UNSENT);
        }
        if (const HRESULT wrapped = CopyWriteLong(to, PR_WRAPPED_MESSAGE_FLAGS, flags); FAILED(wrapped)) {
            LogWarning("%s: unable to set destination wrapped message flags to %08X: %s", prefix.c_str(),
                       static_cast<unsigned>(flags), FormatResult(wrapped).Text());
        } else {
            LogDebug("%s: destination wrapped message flags set to %08X", prefix.c_str(),
                     static_cast<unsigned>(flags));
        }
        // The submit bit is kept in the wrapped flags but not in PR_MESSAGE_FLAGS. For a pending
        // message with flags 0x9, the wrapped flags become 0xD and 0x9 goes on to the write below.
        flags &= ~MSGFLAG_SUBMIT;
    }
    // A store that keeps PR_MESSAGE_FLAGS to itself refuses this; its SetReadFlag carried the
    // read state, and the wrapped flags the rest.
    if (SUCCEEDED(CopyWriteLong(to, PR_MESSAGE_FLAGS, flags))) {
        LogDebug("%s: srcFlags=%08X copied to destination message", prefix.c_str(),
                 static_cast<unsigned>(flags));
        // The written flags include the read bit, so success here outweighs a failed SetReadFlag
        // above.
        return S_OK;
    }
    if (!FAILED(result)) {
        LogDebug("%s: srcFlags=%08X syncrhonized", prefix.c_str(), static_cast<unsigned>(flags));
    }
    return result;
}

// Copies the local message to the server copy part by part, stores it by submitting or saving,
// then records on the local copy which parts match. A failed part does not stop the others. The
// server is stored before the local copy is updated, because the new ids exist only after that.
HRESULT SyncUploadMsg(MapiMessagePtr& local, MapiMessagePtr& server, ProfileContext* context, bool submit) {
    const std::string prefix = CopyPrefix(
        "MLEID", local, "MREID", server, std::string("syncUploadMsg(submitRemoteMsg=") + YesNo(submit) + ")");
    if (local.Get() == nullptr || server.Get() == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return CatchAndMap("SyncUploadMsg", [&]() -> HRESULT {
        // Set for each part that reached the server copy. The array later decides both the local
        // ids and the agreed digests, so a part must not be marked before its copy has succeeded.
        bool copied[kCopiedParts] = {};
        HRESULT result = S_OK;
        // The first failure is the one reported, while the remaining steps still run.
        const auto keepFirst = [&result](HRESULT hr) {
            if (FAILED(hr) && !FAILED(result)) {
                result = hr;
            }
        };
        {
            OfflineToVynTransformer transformer(context, false);
            const HRESULT hr = SyncProps(local.Get(), server.Get(), &transformer,
                                         MessageSyncExcludeTags().Array(), nullptr, true, true, false);
            if (SUCCEEDED(hr)) {
                // One SyncProps call covers properties, body and attachments, so these three
                // succeed or fail together. Recipients are copied separately below.
                copied[kPartProps] = copied[kPartBody] = copied[kPartAttach] = true;
                LogDebug("%s: SyncAndTransformProperties succeeded", prefix.c_str());
            } else {
                LogWarning("%s: SyncAndTransformProperties failed: %s", prefix.c_str(),
                           FormatResult(hr).Text());
            }
            keepFirst(hr);
        }
        if (const HRESULT hr = SyncReadFlags(local, server, true); FAILED(hr)) {
            // The read state counts as part of the properties, so its failure takes back the mark
            // that SyncProps had set and the properties are copied again later.
            copied[kPartProps] = false;
            LogWarning("%s: SyncReadFlags failed: %s", prefix.c_str(), FormatResult(hr).Text());
            keepFirst(hr);
        } else {
            LogDebug("%s: SyncReadFlags succeeded", prefix.c_str());
        }
        if (const HRESULT hr = SyncRecipientTable(local, server, context); FAILED(hr)) {
            LogWarning("%s: SyncRecipientTable failed: %s", prefix.c_str(), FormatResult(hr).Text());
            keepFirst(hr);
        } else {
            copied[kPartRcpt] = true;
            LogDebug("%s: SyncRecipientTable succeeded", prefix.c_str());
        }
        // The submission or the save: what the server did not store is copied again next time.
        const HRESULT stored =
            submit ? server.Get()->SubmitMessage(0) : server.Get()->SaveChanges(KEEP_OPEN_READWRITE);
        if (submit && SUCCEEDED(stored)) {
            // Marks the moment when the server has accepted the message but the local copy does
            // not record it yet.
            win32::CrashPoint("upload-new-submitted");
        }
        if (FAILED(stored)) {
            if (submit) {
                LogWarning("%s: unable to submit remote msg: %s", prefix.c_str(),
                           FormatResult(stored).Text());
            } else {
                LogWarning("%s: unable to save remote msg changes: %s", prefix.c_str(),
                           FormatResult(stored).Text());
            }
            // A failed submit or save outranks earlier failures. None of the copied parts reached
            // the store, so all marks are cleared and all four local ids go to 0 below.
            result = stored;
            for (bool& part : copied) {
                part = false;
            }
        }
        const bool anyCopied =
            copied[kPartProps] || copied[kPartRcpt] || copied[kPartBody] || copied[kPartAttach];
        ULONG serverIds[kCopiedParts] = {kMissingServerId, kMissingServerId, kMissingServerId,
                                         kMissingServerId};
        // The ids are read after the store call, so that they describe the message as the server
        // now holds it.
        if (SUCCEEDED(stored) && (submit || anyCopied)) {
            // The nested call fills serverIds while the arguments are evaluated. The logger takes
            // the array by reference and so sees the filled values.
            LogServerModificationIds(prefix, ReadServerModificationIds(server.Get(), serverIds), serverIds);
        }
        std::vector<SPropValue> updates;
        for (int part = 0; part < kCopiedParts; ++part) {
            if (!copied[part]) {
                // Zero will not match a real server id, so the part counts as changed next time. A
                // copied part gets the server's id, for example 0x31; if the server gave none, the
                // local id stays as it is.
                updates.push_back(CopyLongValue(kLocalModificationIdTags[part], 0));
            } else if (serverIds[part] != kMissingServerId) {
                updates.push_back(CopyLongValue(kLocalModificationIdTags[part], serverIds[part]));
            }
        }
        LPSPropValue submitted = nullptr;
        if (submit && SUCCEEDED(stored)) {
            SizedSPropTagArray<kServerSubmitTags.size()> tags;
            tags.cValues = static_cast<ULONG>(kServerSubmitTags.size());
            std::copy(kServerSubmitTags.begin(), kServerSubmitTags.end(), tags.aulPropTag);
            ULONG count = 0;
            const HRESULT read = server.Get()->GetProps(tags.AsTagArray(), 0, &count, &submitted);
            if (FAILED(read) || submitted == nullptr) {
                LogWarning("%s: no remote submit properties: %s", prefix.c_str(),
                           FormatResult(FAILED(read) ? read : MAPI_E_NOT_FOUND).Text());
            } else {
                for (ULONG k = 0; k < count && k < kServerSubmitTags.size(); ++k) {
                    // GetProps answers in request order and puts an error tag where a property is
                    // absent, so a slot is taken over only if its tag matches. The rest are logged
                    // one by one.
                    if (submitted[k].ulPropTag == kServerSubmitTags[k]) {
                        // Copies the structure alone: strings and binary values still point into
                        // `submitted`, which must stay allocated until SetProps below has run.
                        updates.push_back(submitted[k]);
                    } else {
                        LogWarning("%s: no remote submit property: %08X", prefix.c_str(),
                                   static_cast<unsigned>(kServerSubmitTags[k]));
                    }
                }
            }
            // Submitting can change the recipients, so the server's list is taken back into the
            // local copy. A failure is logged and leaves the upload's result alone, because the
            // message is already submitted.
            if (const HRESULT back = SyncRecipientTable(server, local, context); FAILED(back)) {
                LogWarning("%s: SyncRecipientTable after submit failed: %s", prefix.c_str(),
                           FormatResult(back).Text());
            }
            // Written together with the other updates. SyncReadFlags later reads this value and
            // turns it into the submit bit of the wrapped flags.
            updates.push_back(CopyLongValue(PR_OFFLINE_SUBMIT, kOfflineSubmitOnServer));
        } else if (submit) {
            // The server refused the message: it stays submitted offline, for the next pass.
            LogWarning("%s: remote submission refused; message stays submitted offline", prefix.c_str());
        }
        // What the server now holds as the local copy has it is agreed, beside the ids.
        const unsigned agreed = SUCCEEDED(stored) ? AgreedParts(copied) : 0;
        if (const HRESULT hr = AgreeDigests(server.Get(), local.Get(), agreed); FAILED(hr)) {
            LogWarning("%s: unable to record the agreed digests: %s", prefix.c_str(),
                       FormatResult(hr).Text());
        }
        // Parts can be agreed with no property to set, for example when everything was copied but
        // the server gave no ids. The local message is still saved then.
        if (!updates.empty() || agreed != 0) {
            HRESULT hr = updates.empty() ? S_OK
                                         : local.Get()->SetProps(static_cast<ULONG>(updates.size()),
                                                                 updates.data(), nullptr);
            if (FAILED(hr)) {
                // Failures to update or save the local copy are logged and do not change the
                // result, which tells how the server side went.
                LogError("%s: unable to update local msg sync props: %s", prefix.c_str(),
                         FormatResult(hr).Text());
            } else if (hr = local.Get()->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
                LogError("%s: unable to save local msg changes: %s", prefix.c_str(), FormatResult(hr).Text());
            }
        }
        // Must come after SetProps, since entries in `updates` point into this buffer. It is null
        // when nothing was submitted.
        MAPIFreeBuffer(submitted);
        return result;
    });
}

// Brings the local copy up to date with the server copy. It compares the recorded ids with the
// server's, copies the changed parts that were asked for, records the new ids and saves. With
// localSource, body and attachments come from that message instead of the server. A failed part
// leaves its id at 0, so that it is tried again.
HRESULT SyncDownloadMsg(MapiMessagePtr& server, MapiMessagePtr& local, ULONG whatToSync,
                        ProfileContext* context, LPMESSAGE localSource) {
    char operation[64];
    std::snprintf(operation, sizeof operation, "syncDownloadMsg(whatToSync=%08X,localSource=%s)",
                  static_cast<unsigned>(whatToSync), YesNo(localSource != nullptr));
    const std::string prefix = CopyPrefix("MLEID", local, "MREID", server, operation);
    if (local.Get() == nullptr || server.Get() == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return CatchAndMap("SyncDownloadMsg", [&]() -> HRESULT {
        // A part without a recorded id keeps 0 and is treated as not yet copied.
        ULONG localIds[kCopiedParts] = {};
        {
            SizedSPropTagArray<kCopiedParts> tags = {
                kCopiedParts,
                {kLocalModificationIdTags[0], kLocalModificationIdTags[1], kLocalModificationIdTags[2],
                 kLocalModificationIdTags[3]}};
            ULONG count = 0;
            LPSPropValue values = nullptr;
            const HRESULT read = local.Get()->GetProps(tags.AsTagArray(), 0, &count, &values);
            if (FAILED(read)) {
                LogDebug("%s: no localModificationIds: %s", prefix.c_str(), FormatResult(read).Text());
            } else {
                for (ULONG part = 0; values != nullptr && part < count && part < kCopiedParts; ++part) {
                    if (values[part].ulPropTag == kLocalModificationIdTags[part]) {
                        localIds[part] = values[part].Value.ul;
                    }
                }
                bool allFound = false;
                LogDebug("%s: localModificationIds=(%s)", prefix.c_str(),
                         ModificationIdsText(localIds, &allFound).c_str());
            }
            MAPIFreeBuffer(values);
        }
        // Used on the early exit and at the end, so the local message is saved on both paths.
        // KEEP_OPEN_READWRITE keeps it usable for the caller afterwards.
        const auto saveLocal = [&]() {
            const HRESULT saved = local.Get()->SaveChanges(KEEP_OPEN_READWRITE);
            if (FAILED(saved)) {
                LogError("%s: unable to save changes to local msg: %s", prefix.c_str(),
                         FormatResult(saved).Text());
            }
            return saved;
        };
        ULONG what = whatToSync;
        // With nothing asked for and no ids recorded there is nothing to copy or reset. If an id
        // is recorded, the code goes on even then, so that an outdated id can be set to 0 below.
        if ((what & kSyncEverything) == 0 && localIds[kPartProps] == 0 && localIds[kPartRcpt] == 0 &&
            localIds[kPartBody] == 0 && localIds[kPartAttach] == 0) {
            return saveLocal();
        }
        // Asking for any content widens the request to everything; the id comparison then drops
        // the parts that have not changed. A request for the read state alone stays as it is.
        if ((what & (kSyncProperties | kSyncBody | kSyncAttachments)) != 0) {
            what = kSyncEverything;
        }
        ULONG serverIds[kCopiedParts];
        const HRESULT idsRead = ReadServerModificationIds(server.Get(), serverIds);
        if (FAILED(idsRead)) {
            LogWarning("%s: no remoteModificationIds: %s", prefix.c_str(), FormatResult(idsRead).Text());
        }
        bool changed[kCopiedParts];
        for (int part = 0; part < kCopiedParts; ++part) {
            // Server id 2A against local 2A is unchanged; 2B against 2A is changed. A server id of
            // 0 says nothing about the version, so that part counts as changed whatever the local
            // id is.
            changed[part] = serverIds[part] == 0 || serverIds[part] != localIds[part];
            if (serverIds[part] == 0) {
                // Keeps a server 0 from being recorded as a valid id: the update loop below skips
                // missing ids for copied parts.
                serverIds[part] = kMissingServerId;
            }
        }
        bool copied[kCopiedParts] = {};
        HRESULT result = S_OK;
        const auto keepFirst = [&result](HRESULT hr) {
            if (FAILED(hr) && !FAILED(result)) {
                result = hr;
            }
        };
        if (what != 0) {
            if (!changed[kPartProps]) {
                // The read state follows the properties' id, so an unchanged id drops both.
                what &= ~(kSyncReadState | kSyncProperties);
            }
            if (!changed[kPartBody]) {
                what &= ~kSyncBody;
            }
            if (!changed[kPartAttach]) {
                what &= ~kSyncAttachments;
            }
            ULONG fromSource = 0;
            if (localSource != nullptr) {
                // Moves body and attachments out of the server copy and into the local one. With
                // everything changed, the server then supplies the properties and localSource the
                // other two.
                fromSource = what & (kSyncBody | kSyncAttachments);
                what &= ~(kSyncBody | kSyncAttachments);
            }
            const bool body = (what & kSyncBody) != 0;
            const bool attach = (what & kSyncAttachments) != 0;
            if ((what & kSyncProperties) != 0 || body || attach) {
                const bool props = (what & kSyncProperties) != 0;
                VynToOfflineTransformer transformer(context, false);
                // This runs before the read flags and the recipients, which have their own copy
                // steps and would otherwise be applied ahead of the property copy.
                const HRESULT hr = CopyMessageContent(prefix, "SyncAndTransformProperties", server.Get(),
                                                      local.Get(), &transformer, props, body, attach);
                if (SUCCEEDED(hr)) {
                    copied[kPartProps] = props;
                    copied[kPartBody] = body;
                    copied[kPartAttach] = attach;
                }
                keepFirst(hr);
            }
            if (fromSource != 0) {
                const bool sourceBody = (fromSource & kSyncBody) != 0;
                const bool sourceAttach = (fromSource & kSyncAttachments) != 0;
                // Both messages are local here, so the content goes through the plain
                // PropertyTransformer instead of the server-to-offline one.
                PropertyTransformer plain;
                const HRESULT hr = CopyMessageContent(prefix, "SyncProperties", localSource, local.Get(),
                                                      &plain, false, sourceBody, sourceAttach);
                if (SUCCEEDED(hr)) {
                    // Adds to the marks instead of setting them, so that what the server copy
                    // achieved above is not lost.
                    copied[kPartBody] = copied[kPartBody] || sourceBody;
                    copied[kPartAttach] = copied[kPartAttach] || sourceAttach;
                }
                keepFirst(hr);
            }
            if ((what & kSyncReadState) != 0) {
                if (const HRESULT hr = SyncReadFlags(server, local, false); FAILED(hr)) {
                    // Clears the mark even if the properties were copied, so their id is not
                    // advanced while the read state is behind.
                    copied[kPartProps] = false;
                    LogWarning("%s: SyncReadFlags failed: %s", prefix.c_str(), FormatResult(hr).Text());
                    keepFirst(hr);
                } else {
                    LogDebug("%s: SyncReadFlags succeeded", prefix.c_str());
                }
            }
            // Recipients have no check against `what` here: any request that is not empty copies
            // them if their id changed. A failure is logged without changing the result, and the
            // id update below leads to another try.
            if (changed[kPartRcpt]) {
                if (const HRESULT hr = SyncRecipientTable(server, local, context); FAILED(hr)) {
                    LogWarning("%s: SyncRecipientTable failed: %s", prefix.c_str(), FormatResult(hr).Text());
                } else {
                    copied[kPartRcpt] = true;
                    LogDebug("%s: SyncRecipientTable succeeded", prefix.c_str());
                }
            }
            // Runs once, after both copies, whichever of them was to bring the attachments.
            if (attach || (fromSource & kSyncAttachments) != 0) {
                (void)UpdateAttachmentNames(local.Get());
            }
        }
        std::vector<SPropValue> updates;
        // Unchanged parts keep their id. Copied parts take the server's id if there is one.
        // Changed parts that were not copied go to 0, unless they are already 0: local 0x31
        // against server 0x35 with nothing asked for becomes 0.
        for (int part = 0; part < kCopiedParts; ++part) {
            if (!changed[part]) {
                continue;
            }
            if (copied[part]) {
                if (serverIds[part] != kMissingServerId) {
                    updates.push_back(CopyLongValue(kLocalModificationIdTags[part], serverIds[part]));
                }
            } else if (localIds[part] != 0) {
                updates.push_back(CopyLongValue(kLocalModificationIdTags[part], 0));
            }
        }
        // The ids are set on the open message and are stored by the same save as the copied
        // content, so the two go into the store together.
        if (!updates.empty()) {
            const HRESULT hr =
                local.Get()->SetProps(static_cast<ULONG>(updates.size()), updates.data(), nullptr);
            if (FAILED(hr)) {
                LogError("%s: unable to set local sync properties: %s", prefix.c_str(),
                         FormatResult(hr).Text());
                keepFirst(hr);
            }
        }
        // The parts copied are agreed (a local source holds what the server copy holds).
        bool fromServer[kCopiedParts];
        for (int part = 0; part < kCopiedParts; ++part) {
            fromServer[part] = copied[part] && changed[part];
        }
        if (const HRESULT hr = AgreeDigests(server.Get(), local.Get(), AgreedParts(fromServer)); FAILED(hr)) {
            LogWarning("%s: unable to record the agreed digests: %s", prefix.c_str(),
                       FormatResult(hr).Text());
        }
        for (const auto& [side, message] :
             {std::pair{"local", local.Get()}, std::pair{"remote", server.Get()}}) {
            LPSPropValue subject = nullptr;
            // The ANSI form is requested so that the text fits the narrow %s below. This loop is
            // for the log alone, and a missing subject does not affect the result.
            const HRESULT read = HrGetOneProp(message, PR_SUBJECT_A, &subject);
            if (SUCCEEDED(read) && subject != nullptr && subject->ulPropTag == PR_SUBJECT_A) {
                LogDebug("%s: %s subject = '%s'", prefix.c_str(), side, subject->Value.lpszA);
            } else {
                LogDebug("%s: no %s subject: %s", prefix.c_str(), side,
                         FormatResult(FAILED(read) ? read : MAPI_E_NOT_FOUND).Text());
            }
            MAPIFreeBuffer(subject);
        }
        // A failed save outranks the first copy failure kept in `result`, because without it none
        // of the changes above are stored.
        if (const HRESULT saved = saveLocal(); FAILED(saved)) {
            return saved;
        }
        if (!FAILED(result)) {
            LogInfo("%s: success", prefix.c_str());
        }
        return result;
    });
}

}  // namespace sorvan
