// The steps that carry new messages across: the upload of messages made in the local folder while
// offline (each exactly once: a marker committed before the server save lets a later pass find
// what an interrupted one stored), and the download of messages that appeared on the server, ten a
// round trip, with the retries of failed downloads.
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/formatted_string.h"
#include "lib/base/time/clock.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/entry_list_of.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"
#include "platform/win32/time.h"

namespace sorvan {

// Helpers of this file's steps (named: the unity build puts other files' helpers beside them).
namespace new_msgs {

using Bytes = std::vector<BYTE>;

LPENTRYID AsEntryId(const Bytes& id) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
}

// The value of a GetProps answer when it is the tag asked for.
const SPropValue* Held(const SPropValue* values, ULONG count, ULONG index, ULONG tag) {
    return values != nullptr && index < count && values[index].ulPropTag == tag ? &values[index] : nullptr;
}

// A Message-ID of our own for a message that has none: random, so that two profiles never make
// the same one.
std::u16string NewMessageId() {
    std::random_device device;
    std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                           static_cast<std::uint64_t>(std::time(nullptr)));
    char text[64];
    std::snprintf(text, sizeof text, "<%016llx.%08x@offline.invalid>",
                  static_cast<unsigned long long>(random()), static_cast<unsigned>(random()));
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The offline action bit of a message submitted offline.
constexpr ULONG kActionSubmitted = 0x00000002;

// Whether a server message carries what its submission leaves on it: the submit flag, the submit
// flags or the client submit time (the one the mailbox server keeps). A copy an earlier plain
// save stored, before the message was submitted offline, carries none of them.
bool SubmittedOnServer(LPMESSAGE message) {
    SizedSPropTagArray<3> tags = {3, {PR_MESSAGE_FLAGS, PR_SUBMIT_FLAGS, PR_CLIENT_SUBMIT_TIME}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    if (FAILED(message->GetProps(tags.AsTagArray(), 0, &count, &values)) || values == nullptr) {
        return false;
    }
    const bool submitted = (count > 0 && values[0].ulPropTag == PR_MESSAGE_FLAGS &&
                            (values[0].Value.ul & MSGFLAG_SUBMIT) != 0) ||
                           (count > 1 && values[1].ulPropTag == PR_SUBMIT_FLAGS) ||
                           (count > 2 && values[2].ulPropTag == PR_CLIENT_SUBMIT_TIME);
    MAPIFreeBuffer(values);
    return submitted;
}

// Whether the server took the whole of a marked message's earlier upload: a save that went through
// leaves the agreed digests on the local message; one cut between the server's save and its
// property save leaves none, and the server copy lacks what the property save carries.
bool EarlierUploadWhole(LPMESSAGE local) {
    MessageDigests agreed;
    return SUCCEEDED(ReadAgreedDigests(local, &agreed));
}

// What a local message carries when it is stamped as the counterpart of a server message.
std::vector<SPropValue> StampValues(const Bytes& remote, const Bytes& parent, bool owned) {
    std::vector<SPropValue> values(3);
    values[0].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    values[0].Value.bin = {static_cast<ULONG>(remote.size()), const_cast<BYTE*>(remote.data())};
    values[1].ulPropTag = PR_REMOTE_PARENT_ENTRYID;
    values[1].Value.bin = {static_cast<ULONG>(parent.size()), const_cast<BYTE*>(parent.data())};
    values[2].ulPropTag = PR_OWNED_REMOTE_OBJECT;
    values[2].Value.b = static_cast<unsigned short>(owned);
    return values;
}

// The marker and the offline records that leave a message with its stamp.
SizedSPropTagArray<3> kLeaveWithStamp = {
    3, {PR_UPLOAD_MESSAGE_ID, PR_OFFLINE_ACTIONS, PR_OFFLINE_MODIFIED_PROPERTIES}};

// A server ID as a key of the carriers' map.
std::string IdKey(const BYTE* bytes, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// The upload marker: the Message-ID the message goes up under, then a line break and the
// modification time (16 hex digits) the marker's save gave the message. A message whose time is
// still that one was not changed after the marker was written. A marker without the time names
// the identifier only (its message counts as changed).
struct Marker {
    std::u16string messageId;
    std::uint64_t time = 0;
};

Marker ReadMarker(const char16_t* text) {
    Marker marker;
    if (text == nullptr) {
        return marker;
    }
    const std::u16string whole(text);
    const std::size_t cut = whole.find(u'\n');
    marker.messageId = whole.substr(0, cut);
    if (cut == std::u16string::npos || whole.size() - cut - 1 != 16) {
        return marker;
    }
    std::uint64_t time = 0;
    for (std::size_t k = cut + 1; k < whole.size(); ++k) {
        const char16_t c = whole[k];
        const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
        if (digit < 0) {
            return marker;
        }
        time = (time << 4) | static_cast<std::uint64_t>(digit);
    }
    marker.time = time;
    return marker;
}

std::u16string MarkerText(const std::u16string& messageId, std::uint64_t time) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(time));
    return messageId + u'\n' + std::u16string(hex, hex + 16);
}

std::uint64_t TimeValue(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

SPropValue TimeProp(std::uint64_t time) {
    SPropValue value{};
    value.ulPropTag = PR_LAST_MODIFICATION_TIME;
    value.Value.ft.dwLowDateTime = static_cast<DWORD>(time);
    value.Value.ft.dwHighDateTime = static_cast<DWORD>(time >> 32);
    return value;
}

}  // namespace new_msgs

namespace {
using Bytes = std::vector<BYTE>;
}  // namespace

// ---- Upload of new messages ----

HRESULT FolderSyncObject::StampLocal(IMessage* local, const Bytes& remoteId, ProfileContext* context,
                                     bool clearRecords) {
    const bool owned = context == nullptr ||
                       context->IsOwnStoreEntryId(static_cast<ULONG>(remoteId.size()), remoteId.data());
    std::vector<SPropValue> values = new_msgs::StampValues(remoteId, remoteEntryId_, owned);
    HRESULT hr = local->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr);
    if (SUCCEEDED(hr)) {
        SPropTagArray markerOnly = {1, {PR_UPLOAD_MESSAGE_ID}};
        hr = local->DeleteProps(clearRecords ? new_msgs::kLeaveWithStamp.AsTagArray() : &markerOnly, nullptr);
    }
    if (SUCCEEDED(hr)) {
        hr = local->SaveChanges(KEEP_OPEN_READWRITE);
    }
    return hr;
}

HRESULT FolderSyncObject::FindServerMessageById(const std::u16string& messageId, Bytes* remoteId) {
    remoteId->clear();
    IMAPITable* table = nullptr;
    HRESULT hr = remoteFolder->GetContentsTable(MAPI_UNICODE, &table);
    if (FAILED(hr) || table == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_INTERNET_MESSAGE_ID_W}};
    SPropValue value{};
    value.ulPropTag = PR_INTERNET_MESSAGE_ID_W;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(messageId.c_str()));
    SRestriction restriction{};
    restriction.rt = RES_CONTENT;
    restriction.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
    restriction.res.resContent.ulPropTag = PR_INTERNET_MESSAGE_ID_W;
    restriction.res.resContent.lpProp = &value;
    hr = table->SetColumns(columns.AsTagArray(), 0);
    if (SUCCEEDED(hr)) {
        hr = table->Restrict(&restriction, 0);
    }
    // The header search matches within the field: only the exact identifier counts.
    while (SUCCEEDED(hr) && remoteId->empty()) {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(16, 0, &rows);
        if (FAILED(hr) || rows == nullptr || rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        for (ULONG r = 0; r < rows->cRows && remoteId->empty(); ++r) {
            const SRow& row = rows->aRow[r];
            if (row.cValues != 2 || row.lpProps[0].ulPropTag != PR_ENTRYID ||
                row.lpProps[1].ulPropTag != PR_INTERNET_MESSAGE_ID_W ||
                row.lpProps[1].Value.lpszW == nullptr ||
                messageId != reinterpret_cast<const char16_t*>(row.lpProps[1].Value.lpszW)) {
                continue;
            }
            const SBinary& id = row.lpProps[0].Value.bin;
            remoteId->assign(id.lpb, id.lpb + id.cb);
        }
        FreeProws(rows);
    }
    table->Release();
    if (FAILED(hr)) {
        return hr;
    }
    return remoteId->empty() ? MAPI_E_NOT_FOUND : S_OK;
}

bool FolderSyncObject::UploadNewMsg(MsgStoreSyncJob* job) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] uploadNewMsg(%p, size(localNewMsg)=%u)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(localNewMsg.Count()));
    if (remoteReadOnly || localReadOnly) {
        LogDebug("%s: upload denied; remoteReadOnly=%s; localReadOnly=%s", header.Text(),
                 YesNo(remoteReadOnly), YesNo(localReadOnly));
        localNewMsg.Clear();
        return false;
    }
    if (localNewMsg.Count() == 0) {
        LogDebug("%s: localNewMsg is empty", header.Text());
        return false;
    }
    if (localFolder == nullptr || remoteFolder == nullptr) {
        return false;  // not opened: the queue waits for the next call
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepUploadNewMsg);
    ProfileContext* context = job != nullptr ? job->Context() : nullptr;
    int openFailures = 0;
    for (std::int32_t index = 0;;) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        if (index >= localNewMsg.Count() || FAILED(localNewMsg.GetAt(index, &size, &bytes))) {
            LogDebug("%s: no more entries in localNewMsg", header.Text());
            return false;
        }
        const Bytes local(bytes, bytes + size);
        const FormattedString4096 prefix(
            "[FLEID=%08X; FREID=%08X; MLEID=%08X] uploadNewMsg(%p, size(localNewMsg)=%u)", GetLocalShortId(),
            GetRemoteShortId(), HashEntryId(size, bytes), static_cast<void*>(this),
            static_cast<unsigned>(localNewMsg.Count()));
        if (eidMap.Contains(EntryIdSide::kLocal, size, bytes)) {
            (void)localNewMsg.RemoveAt(index);
            LogDebug("%s: removed from localNewMsg - already found in eidMap", prefix.Text());
            continue;
        }
        std::vector<WrapperLock> locks;
        if (context != nullptr &&
            context->LockOpenObjects(size, bytes, WrapperLockKind::kTryExclusive, &locks, true) != 0) {
            locks.clear();
            LogDebug("%s: skip in-use new message - unable to lock open wrappers", prefix.Text());
            ++index;
            continue;
        }
        MapiMessagePtr message;
        if (const HRESULT hr =
                message.OpenFromFolder(localFolder, size, new_msgs::AsEntryId(local), MAPI_MODIFY);
            FAILED(hr)) {
            (void)localNewMsg.RemoveAt(index);
            LogWarning("%s: removed from localNewMsg - unable to open local message: %s", prefix.Text(),
                       FormatResult(hr).Text());
            if (++openFailures > kUploadOpenFailureLimit) {
                LogDebug("%s: too many messages open", header.Text());
                return true;
            }
            continue;
        }
        SizedSPropTagArray<2> copyTags = {2, {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        const HRESULT read = message.Get()->GetProps(copyTags.AsTagArray(), 0, &count, &values);
        const SPropValue* source =
            read == S_OK ? new_msgs::Held(values, count, 0, PR_REMOTE_OBJECT_ENTRYID) : nullptr;
        const SPropValue* parent =
            read == S_OK ? new_msgs::Held(values, count, 1, PR_REMOTE_PARENT_ENTRYID) : nullptr;
        if (source != nullptr && parent != nullptr) {
            const Bytes sourceId(source->Value.bin.lpb, source->Value.bin.lpb + source->Value.bin.cb);
            const Bytes parentId(parent->Value.bin.lpb, parent->Value.bin.lpb + parent->Value.bin.cb);
            MAPIFreeBuffer(values);
            (void)localNewMsg.Remove(size, local.data());
            LocalMsgCopied(size, local.data(), static_cast<ULONG>(sourceId.size()), sourceId.data(),
                           static_cast<ULONG>(parentId.size()), parentId.data(), true);
            LogDebug("%s: removed from localNewMsg and added to localCopyMsg", prefix.Text());
            return true;
        }
        MAPIFreeBuffer(values);
        UploadOne(prefix.Text(), job, context, local, message);
        (void)localNewMsg.Remove(size, local.data());
        return true;
    }
}

void FolderSyncObject::UploadOne(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                                 const Bytes& local, MapiMessagePtr& message) {
    // The offline records and the marker of an earlier attempt.
    SizedSPropTagArray<6> tags = {
        6,
        {PR_OFFLINE_ACTIONS, PR_OFFLINE_MODIFIED_PROPERTIES, PR_INTERNET_MESSAGE_ID_W, PR_UPLOAD_MESSAGE_ID,
         PR_OFFLINE_SUBMIT, PR_LAST_MODIFICATION_TIME}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT read = message.Get()->GetProps(tags.AsTagArray(), 0, &count, &values);
    if (FAILED(read)) {
        LogError("%s: unable to get wrapper actions and modProps: %s", prefix, FormatResult(read).Text());
    }
    const SPropValue* actions = new_msgs::Held(values, count, 0, PR_OFFLINE_ACTIONS);
    const SPropValue* idValue = new_msgs::Held(values, count, 2, PR_INTERNET_MESSAGE_ID_W);
    const SPropValue* marker = new_msgs::Held(values, count, 3, PR_UPLOAD_MESSAGE_ID);
    const SPropValue* submitState = new_msgs::Held(values, count, 4, PR_OFFLINE_SUBMIT);
    const bool takenBefore = submitState != nullptr && submitState->Value.ul == kOfflineSubmitOnServer;
    const ULONG actionBits = actions != nullptr ? actions->Value.ul : 0;
    const bool submit = (actionBits & new_msgs::kActionSubmitted) != 0;
    std::u16string messageId;
    if (idValue != nullptr && idValue->Value.lpszW != nullptr) {
        messageId = reinterpret_cast<const char16_t*>(idValue->Value.lpszW);
    }
    const new_msgs::Marker earlier = new_msgs::ReadMarker(
        marker != nullptr ? reinterpret_cast<const char16_t*>(marker->Value.lpszW) : nullptr);
    const bool marked = marker != nullptr && !messageId.empty() && messageId == earlier.messageId;
    const SPropValue* modified = new_msgs::Held(values, count, 5, PR_LAST_MODIFICATION_TIME);
    // Marked, and not changed since: what an earlier attempt stored is this message as it is.
    const bool unchanged = marked && earlier.time != 0 && modified != nullptr &&
                           new_msgs::TimeValue(modified->Value.ft) == earlier.time;
    MAPIFreeBuffer(values);
    LogDebug("%s: wrapper actions=%08X; marked=%s", prefix, static_cast<unsigned>(actionBits),
             YesNo(marked));

    if (submit && marked && takenBefore) {
        // An earlier pass submitted it and the server took it, and the pass ended before the
        // stamp: sending it again would deliver it twice. It stays in the folder as it is.
        LogWarning("%s: removed from localNewMsg - submitted by an interrupted upload; not submitted again",
                   prefix);
        return;
    }
    // The marker, committed before anything reaches the server: a pass interrupted after the
    // server save finds the server message by it instead of storing a second one.
    // The time the marker vouches for; the message's saves on the way up keep it.
    std::uint64_t markedTime = unchanged ? earlier.time : 0;
    if (!marked) {
        if (messageId.empty()) {
            messageId = new_msgs::NewMessageId();
        }
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        markedTime = new_msgs::TimeValue(now);
        const std::u16string text = new_msgs::MarkerText(messageId, markedTime);
        SPropValue mark[3] = {};
        mark[0].ulPropTag = PR_INTERNET_MESSAGE_ID_W;
        mark[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(messageId.c_str()));
        mark[1].ulPropTag = PR_UPLOAD_MESSAGE_ID;
        mark[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text.c_str()));
        mark[2] = new_msgs::TimeProp(markedTime);
        HRESULT hr = message.Get()->SetProps(3, mark, nullptr);
        if (SUCCEEDED(hr)) {
            hr = message.Get()->SaveChanges(KEEP_OPEN_READWRITE);
        }
        if (FAILED(hr)) {
            LogError("%s: removed from localNewMsg - unable to mark local message for upload: %s", prefix,
                     FormatResult(hr).Text());
            uploadError = true;  // the next scan finds it again
            return;
        }
    }
    win32::CrashPoint("upload-new-marked");

    // An earlier attempt may have stored the message: a server message of the folder carrying the
    // marker that no local message is paired with is the one to write into.
    MapiMessagePtr server;
    HRESULT hr = MAPI_E_NOT_FOUND;
    if (marked) {
        Bytes found;
        const HRESULT looked = FindServerMessageById(messageId, &found);
        if (SUCCEEDED(looked) &&
            !eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(found.size()), found.data())) {
            // A whole save, unchanged since: the message is there as it is now and only the pairing
            // is missing. A save cut before its property save left a part of it: the message is
            // written into it again. A submission goes its own way.
            if (unchanged && !submit && new_msgs::EarlierUploadWhole(message.Get()) &&
                PairWithEarlierUpload(prefix, job, context, local, message, found)) {
                return;
            }
            hr = server.OpenFromFolder(remoteFolder, static_cast<ULONG>(found.size()),
                                       new_msgs::AsEntryId(found), MAPI_MODIFY);
            LogDebug("%s: earlier upload found on the server MREID=%08X: %s", prefix,
                     HashEntryId(static_cast<ULONG>(found.size()), found.data()), FormatResult(hr).Text());
            if (SUCCEEDED(hr) && submit && new_msgs::SubmittedOnServer(server.Get())) {
                // The server took the submission and the pass ended before its record: the
                // transport answers for it now, and a second submission could send it twice. It
                // stays as it is, its record written so that no later pass asks the server again.
                SPropValue taken{};
                taken.ulPropTag = PR_OFFLINE_SUBMIT;
                taken.Value.ul = kOfflineSubmitOnServer;
                HRESULT recorded = message.Get()->SetProps(1, &taken, nullptr);
                if (SUCCEEDED(recorded)) {
                    recorded = message.Get()->SaveChanges(KEEP_OPEN_READWRITE);
                }
                LogWarning(
                    "%s: removed from localNewMsg - submitted by an interrupted upload; not submitted "
                    "again (record: %s)",
                    prefix, FormatResult(recorded).Text());
                return;
            }
        } else if (FAILED(looked) && looked != MAPI_E_NOT_FOUND) {
            // Whether an earlier attempt stored it is unknown: storing again could make a second.
            LogWarning("%s: removed from localNewMsg - unable to look up earlier upload: %s", prefix,
                       FormatResult(looked).Text());
            if (IsSystemOrConnectionError(looked) && context != nullptr) {
                context->NoteConnectionState(false);
            }
            uploadError = true;
            return;
        }
    }
    if (FAILED(hr)) {
        hr = server.Create(remoteFolder, 0, true);
    }
    if (FAILED(hr)) {
        if (IsSystemOrConnectionError(hr)) {
            LogWarning(
                "%s: removed from localNewMsg - unable to open remote message: system or connection error %s",
                prefix, FormatResult(hr).Text());
            if (context != nullptr) {
                context->NoteConnectionState(false);
            }
            uploadError = true;
        } else {
            LogWarning("%s: removed from localNewMsg - unable to open remote message: %s", prefix,
                       FormatResult(hr).Text());
        }
        return;
    }

    // A failed upload maps and stamps nothing, and the offline records stay for the next attempt.
    if (markedTime != 0) {
        // The copy's save of the local message keeps the marker's time (a time set is kept).
        SPropValue time = new_msgs::TimeProp(markedTime);
        (void)message.Get()->SetProps(1, &time, nullptr);
    }
    if (hr = SyncUploadMsg(message, server, context, submit); FAILED(hr)) {
        uploadError = true;
        LogWarning("%s: unable to upload message: %s", prefix, FormatResult(hr).Text());
        return;
    }
    win32::CrashPoint("upload-new-saved");
    if (hr = server.RefreshEntryId(); FAILED(hr)) {
        if (submit) {
            // Submitted: the server sends it, and a local copy left behind would be sent again.
            const Bytes id = local;
            message.SetChanged(false);
            (void)message.Reset();
            SBinary bin{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())};
            ENTRYLIST list{1, &bin};
            const HRESULT deleted = localFolder->DeleteMessages(&list, 0, nullptr, 0);
            if (FAILED(deleted)) {
                LogError(
                    "%s: removed from localNewMsg - unable to get remote message entry id: %s; error "
                    "removing "
                    "submitted local message: %s",
                    prefix, FormatResult(hr).Text(), FormatResult(deleted).Text());
            } else {
                LogError(
                    "%s: removed from localNewMsg - unable to get remote message entry id: %s; submitted "
                    "local "
                    "message removed",
                    prefix, FormatResult(hr).Text());
            }
        } else {
            LogError("%s: removed from localNewMsg - unable to get remote message entry id: %s", prefix,
                     FormatResult(hr).Text());
            uploadError = true;  // the marker stays: the next pass finds the server copy by it
        }
        return;
    }
    const Bytes remote(server.EntryId().Data(), server.EntryId().Data() + server.EntryId().Size());
    MapAndStampUploaded(prefix, job, context, local, message.Get(), remote, "message uploaded");
    if (submit) {
        LogDebug("%s: submitted on the server", prefix);
    }
}

bool FolderSyncObject::PairWithEarlierUpload(const char* prefix, MsgStoreSyncJob* job,
                                             ProfileContext* context, const Bytes& local,
                                             MapiMessagePtr& message, const Bytes& found) {
    // The server's ids of what it holds become the local ones, as after an upload.
    MapiMessagePtr server;
    HRESULT hr =
        server.OpenFromFolder(remoteFolder, static_cast<ULONG>(found.size()), new_msgs::AsEntryId(found), 0);
    SizedSPropTagArray<2> idTags = {2, {PR_MESSAGE_MODIFICATION_ID, PR_MESSAGE_SID_MODIFICATION_ID}};
    ULONG count = 0;
    LPSPropValue ids = nullptr;
    if (SUCCEEDED(hr)) {
        hr = server.Get()->GetProps(idTags.AsTagArray(), 0, &count, &ids);
    }
    if (FAILED(hr)) {
        MAPIFreeBuffer(ids);
        LogWarning("%s: earlier upload found on the server MREID=%08X; unable to read it: %s", prefix,
                   HashEntryId(static_cast<ULONG>(found.size()), found.data()), FormatResult(hr).Text());
        return false;
    }
    std::vector<SPropValue> localIds;
    const SPropValue* props = new_msgs::Held(ids, count, 0, PR_MESSAGE_MODIFICATION_ID);
    const SPropValue* sid = new_msgs::Held(ids, count, 1, PR_MESSAGE_SID_MODIFICATION_ID);
    for (const auto& [tag, from] :
         {std::pair{PR_PROPS_MODIFICATION_ID, props}, std::pair{PR_RCPT_MODIFICATION_ID, sid},
          std::pair{PR_BODY_MODIFICATION_ID, sid}, std::pair{PR_ATTACH_MODIFICATION_ID, sid}}) {
        if (from != nullptr && from->Value.ul != 0) {
            SPropValue value{};
            value.ulPropTag = tag;
            value.Value.ul = from->Value.ul;
            localIds.push_back(value);
        }
    }
    MAPIFreeBuffer(ids);
    if (!localIds.empty()) {
        (void)message.Get()->SetProps(static_cast<ULONG>(localIds.size()), localIds.data(), nullptr);
    }
    MapAndStampUploaded(prefix, job, context, local, message.Get(), found, "paired with its earlier upload");
    return true;
}

void FolderSyncObject::MapAndStampUploaded(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                                           const Bytes& local, IMessage* message, const Bytes& remote,
                                           const char* how) {
    if (const HRESULT hr = AddContentMapping(job, static_cast<ULONG>(local.size()), local.data(),
                                             static_cast<ULONG>(remote.size()), remote.data(), true);
        FAILED(hr)) {
        LogError("%s: removed from localNewMsg - %s; unable to update eidMap: %s", prefix, how,
                 FormatResult(hr).Text());
    } else {
        LogDebug("%s: removed from localNewMsg - %s; eidMap updated", prefix, how);
        CountSyncedMessages(job, SyncCount::kUploaded);
    }
    if (context != nullptr) {
        context->LockEntryId(static_cast<ULONG>(local.size()), local.data());
    }
    const HRESULT hr = StampLocal(message, remote, context, true);
    if (context != nullptr) {
        context->UnlockEntryId(static_cast<ULONG>(local.size()), local.data());
    }
    if (FAILED(hr)) {
        LogError("%s: unable to set sync properties: %s", prefix, FormatResult(hr).Text());
    }
}

// ---- Download of new messages ----

void FolderSyncObject::RetryDownloadMsg(ULONG size, const BYTE* remoteId, bool shortRetry) {
    const FormattedString4096 prefix(
        "[FLEID=%08X; FREID=%08X; MREID=%08X] retryDownloadMsg(%p, size(downloadRetryMsg)=%u)",
        GetLocalShortId(), GetRemoteShortId(), HashEntryId(size, remoteId), static_cast<void*>(this),
        static_cast<unsigned>(downloadRetryMsg.Count()));
    if (downloadError) {
        LogDebug("%s: skip due to download error", prefix.Text());
        return;
    }
    // On the system clock as the platform reads it, which a test can step.
    downloadRetryTime = CurrentTimeMillis() / 1000 + kDownloadRetryDelay;
    std::int32_t index = 0;
    const HRESULT hr = downloadRetryMsg.Add(size, remoteId, shortRetry ? kShortRetryStart : 1, false, &index);
    if (SUCCEEDED(hr)) {
        if (downloadRetryMsg.Count() > kDownloadRetryLimit) {
            LogWarning("%s: too many download errors", prefix.Text());
            MarkDownloadError();
        } else {
            LogDebug("%s: added to downloadRetryMsg", prefix.Text());
        }
        return;
    }
    if (hr != MAPI_E_COLLISION) {
        LogError("%s: unable to add to downloadRetryMsg: %s", prefix.Text(), FormatResult(hr).Text());
        return;
    }
    std::int32_t retries = downloadRetryMsg.ValueAt(index);
    if (retries < 0) {
        // INT32_MIN has no positive counterpart: it is as spent as the largest count.
        const std::int32_t positive = retries == INT32_MIN ? kMaxRetryCount : -retries;
        LogDebug("%s: change retry count from %d to %d", prefix.Text(), retries, positive);
        retries = positive;
    }
    if (retries < kMaxRetryCount) {
        LogDebug("%s: increase retry count to %d", prefix.Text(), retries + 1);
        (void)downloadRetryMsg.SetValueAt(index, retries + 1);
    } else {
        LogDebug("%s: removed from downloadRetryMsg - max retry count reached", prefix.Text());
        (void)downloadRetryMsg.Erase(index);
    }
}

std::map<std::string, Bytes> FolderSyncObject::LocalCarriers(const std::vector<Bytes>& remoteIds) {
    // Local messages of the folder that carry one of the server IDs, or an upload marker: the
    // second as "marker:" and the identifier's UTF-16 bytes.
    std::map<std::string, Bytes> out;
    IMAPITable* table = nullptr;
    if (localFolder == nullptr || FAILED(localFolder->GetContentsTable(MAPI_UNICODE, &table)) ||
        table == nullptr) {
        return out;
    }
    SizedSPropTagArray<3> columns = {3, {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID, PR_UPLOAD_MESSAGE_ID}};
    std::vector<SPropValue> values(remoteIds.size());
    std::vector<SRestriction> members(remoteIds.size() + 1);
    for (std::size_t k = 0; k < remoteIds.size(); ++k) {
        values[k].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
        values[k].Value.bin = {static_cast<ULONG>(remoteIds[k].size()),
                               const_cast<BYTE*>(remoteIds[k].data())};
        members[k].rt = RES_PROPERTY;
        members[k].res.resProperty = {RELOP_EQ, PR_REMOTE_OBJECT_ENTRYID, &values[k]};
    }
    members.back().rt = RES_EXIST;
    members.back().res.resExist.ulPropTag = PR_UPLOAD_MESSAGE_ID;
    SRestriction either{};
    either.rt = RES_OR;
    either.res.resOr = {static_cast<ULONG>(members.size()), members.data()};
    HRESULT hr = table->SetColumns(columns.AsTagArray(), 0);
    if (SUCCEEDED(hr)) {
        hr = table->Restrict(&either, 0);
    }
    while (SUCCEEDED(hr)) {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(64, 0, &rows);
        if (FAILED(hr) || rows == nullptr || rows->cRows == 0) {
            FreeProws(rows);
            break;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SRow& row = rows->aRow[r];
            if (row.cValues != 3 || row.lpProps[0].ulPropTag != PR_ENTRYID) {
                continue;
            }
            const SBinary& id = row.lpProps[0].Value.bin;
            const Bytes local(id.lpb, id.lpb + id.cb);
            if (row.lpProps[1].ulPropTag == PR_REMOTE_OBJECT_ENTRYID) {
                const SBinary& remote = row.lpProps[1].Value.bin;
                out[new_msgs::IdKey(remote.lpb, remote.cb)] = local;
            } else if (row.lpProps[2].ulPropTag == PR_UPLOAD_MESSAGE_ID &&
                       row.lpProps[2].Value.lpszW != nullptr) {
                const new_msgs::Marker marker =
                    new_msgs::ReadMarker(reinterpret_cast<const char16_t*>(row.lpProps[2].Value.lpszW));
                out[MarkerKey(marker.messageId)] = local;
            }
        }
        FreeProws(rows);
    }
    table->Release();
    return out;
}

std::string FolderSyncObject::MarkerKey(const std::u16string& messageId) {
    std::string key = "marker:";
    key.append(reinterpret_cast<const char*>(messageId.data()), messageId.size() * sizeof(char16_t));
    return key;
}

bool FolderSyncObject::PairWithLocal(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                                     const Bytes& local, const Bytes& remote, bool stamp,
                                     bool serverSubmitted) {
    if (eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(local.size()), local.data())) {
        return false;  // paired with another server message: this one is a message of its own
    }
    bool modifiedOffline = false;
    if (stamp) {
        MapiMessagePtr message;
        HRESULT hr = message.OpenFromFolder(localFolder, static_cast<ULONG>(local.size()),
                                            new_msgs::AsEntryId(local), MAPI_MODIFY);
        // Its offline records stay: what they name goes up as a change of the paired message;
        // but a submission the server took is not made again (its upload would submit anew).
        bool taken = false;
        if (SUCCEEDED(hr) && serverSubmitted) {
            LPSPropValue actions = nullptr;
            taken = HrGetOneProp(message.Get(), PR_OFFLINE_ACTIONS, &actions) == S_OK &&
                    (actions->Value.ul & new_msgs::kActionSubmitted) != 0;
            MAPIFreeBuffer(actions);
            if (taken) {
                SPropValue record{};
                record.ulPropTag = PR_OFFLINE_SUBMIT;
                record.Value.ul = kOfflineSubmitOnServer;
                hr = message.Get()->SetProps(1, &record, nullptr);
            }
        }
        if (SUCCEEDED(hr) && !taken && !new_msgs::EarlierUploadWhole(message.Get())) {
            // Its earlier upload was cut after the server's save: paired now, the part the server
            // lacks would never go up. The upload step writes the whole message into that copy.
            (void)localNewMsg.Add(static_cast<ULONG>(local.size()), local.data());
            LogDebug(
                "%s: removed from remoteNewMsg - the cut upload of local message MLEID=%08X, left to "
                "the upload",
                prefix, HashEntryId(static_cast<ULONG>(local.size()), local.data()));
            return true;
        }
        if (SUCCEEDED(hr)) {
            hr = StampLocal(message.Get(), remote, context, taken);
        }
        if (SUCCEEDED(hr) && taken) {
            LogWarning("%s: submitted by an interrupted upload; paired, not submitted again", prefix);
        }
        if (SUCCEEDED(hr)) {
            LPSPropValue records = nullptr;
            modifiedOffline = HrGetOneProp(message.Get(), PR_OFFLINE_MODIFIED_PROPERTIES, &records) == S_OK;
            MAPIFreeBuffer(records);
        }
        if (FAILED(hr)) {
            LogError("%s: unable to stamp local message MLEID=%08X: %s", prefix,
                     HashEntryId(static_cast<ULONG>(local.size()), local.data()), FormatResult(hr).Text());
            return false;
        }
    }
    if (const HRESULT hr = AddContentMapping(job, static_cast<ULONG>(local.size()), local.data(),
                                             static_cast<ULONG>(remote.size()), remote.data(), true);
        FAILED(hr)) {
        LogError("%s: unable to update eidMap: %s", prefix, FormatResult(hr).Text());
    }
    (void)localNewMsg.Remove(static_cast<ULONG>(local.size()), local.data());
    if (modifiedOffline) {
        LocalMsgModified(static_cast<ULONG>(local.size()), local.data());
    }
    LogDebug("%s: removed from remoteNewMsg - paired with local message MLEID=%08X", prefix,
             HashEntryId(static_cast<ULONG>(local.size()), local.data()));
    return true;
}

HRESULT FolderSyncObject::OpenRemoteBatch(MsgStoreSyncJob* job, const std::vector<Bytes>& batch,
                                          std::vector<IMessage*>* opened) {
    opened->assign(batch.size(), nullptr);
    IMsgStore* store = job != nullptr ? job->RemoteStore() : nullptr;
    if (store == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    const ULONG flags = RemoteOpenFlags();
    if (auto* server = dynamic_cast<CMsgStore*>(store); server != nullptr) {
        EntryListOf list(batch);
        std::vector<ULONG> types(batch.size());
        std::vector<LPUNKNOWN> objects(batch.size());
        const HRESULT hr =
            server->OpenEntries(list.Get(), &IID_IMessage, flags, types.data(), objects.data());
        for (std::size_t k = 0; k < batch.size(); ++k) {
            (*opened)[k] = reinterpret_cast<IMessage*>(objects[k]);
        }
        return hr;
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
        ULONG type = 0;
        IMessage* message = nullptr;
        const HRESULT hr =
            store->OpenEntry(static_cast<ULONG>(batch[k].size()), new_msgs::AsEntryId(batch[k]), nullptr, 0,
                             &type, reinterpret_cast<LPUNKNOWN*>(&message));
        if (SUCCEEDED(hr)) {
            (*opened)[k] = message;
        } else if (hr != MAPI_E_NOT_FOUND) {
            for (IMessage*& held : *opened) {
                if (held != nullptr) {
                    held->Release();
                    held = nullptr;
                }
            }
            return hr;
        }
    }
    return S_OK;
}

bool FolderSyncObject::DownloadNewMsg(MsgStoreSyncJob* job) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] downloadNewMsg(%p, size(remoteNewMsg)=%u)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this),
                                     static_cast<unsigned>(remoteNewMsg.Count()));
    // Every way out without a batch ends the step: the window goes with it.
    if (localReadOnly || isLocalRemoved) {
        LogDebug("%s: download denied; localReadOnly=%s; isLocalRemoved=%s", header.Text(),
                 YesNo(localReadOnly), YesNo(isLocalRemoved));
        remoteNewMsg.Clear();
        DropReadAhead();
        return false;
    }
    if ((syncType & 0xF) == 0 || syncType == kFolderSyncNotScanned) {
        LogDebug("%s: msgSyncNone level", header.Text());
        DropReadAhead();
        return false;
    }
    if (remoteNewMsg.Count() == 0) {
        LogDebug("%s: remoteNewMsg is empty", header.Text());
        DropReadAhead();
        return false;
    }
    if (localFolder == nullptr) {
        DropReadAhead();
        return false;  // not opened: the queue waits for the next call
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepDownloadNewMsg);
    ProfileContext* context = job != nullptr ? job->Context() : nullptr;

    // The batch: the window's next entries when one is open, else the last entries of the queue,
    // the last one first, opened with the window that follows them.
    std::vector<Bytes> batch;
    std::vector<IMessage*> opened;
    HRESULT openResult = S_OK;
    const ULONG openFlags = RemoteOpenFlags();
    if (readAhead_.flags != openFlags) {
        DropReadAhead();  // read ahead for another level
    }
    TakeFromReadAhead(&batch, &opened);
    if (batch.empty()) {
        DropReadAhead();
        std::vector<Bytes> window;
        for (std::int32_t index = remoteNewMsg.Count() - 1; index >= 0 && window.size() < kReadAheadWindow;
             --index) {
            ULONG size = 0;
            const BYTE* bytes = nullptr;
            if (const HRESULT hr = remoteNewMsg.GetAt(index, &size, &bytes); FAILED(hr)) {
                LogError("%s: unable to get entry id from remoteNewMsg: %s", header.Text(),
                         FormatResult(hr).Text());
                break;
            }
            if (AdmitNewRemote(header.Text(), size, bytes)) {
                window.emplace_back(bytes, bytes + size);
            }
        }
        if (window.empty()) {
            LogDebug("%s: no more entries in remoteNewMsg", header.Text());
            return false;
        }
        std::vector<IMessage*> windowOpened;
        openResult = OpenRemoteBatch(job, window, &windowOpened);
        readAhead_.order = window;
        readAhead_.flags = openFlags;
        for (std::size_t k = 0; k < window.size(); ++k) {
            IMessage*& held = readAhead_.opened[new_msgs::IdKey(window[k].data(), window[k].size())];
            if (held != nullptr) {
                held->Release();
            }
            held = windowOpened[k];
        }
        if (IMsgStore* store = job != nullptr ? job->RemoteStore() : nullptr; store != nullptr) {
            store->AddRef();
            readAhead_.store = store;
        }
        LogDebug("%s: read ahead %u entries of remoteNewMsg: %s", header.Text(),
                 static_cast<unsigned>(window.size()), FormatResult(openResult).Text());
        TakeFromReadAhead(&batch, &opened);
        if (FAILED(openResult)) {
            DropReadAhead();  // what failed is opened again by the next call, not taken from here
        }
    }
    LogDebug("%s: sync %u entries from remoteNewMsg", header.Text(), static_cast<unsigned>(batch.size()));
    const bool lost = FAILED(openResult) && IsSystemOrConnectionError(openResult);
    if (FAILED(openResult)) {
        if (lost) {
            LogWarning("%s: unable to open remote messages: system or connection error %s", header.Text(),
                       FormatResult(openResult).Text());
            if (context != nullptr) {
                context->NoteConnectionState(false);
            }
            MarkDownloadError();
        } else {
            LogWarning("%s: unable to open remote messages: %s", header.Text(),
                       FormatResult(openResult).Text());
        }
    }
    // Local messages already carrying one of the batch's server IDs, and those marked for an
    // upload that may have reached the server: paired rather than made a second time.
    const std::map<std::string, Bytes> carriers =
        FAILED(openResult) ? std::map<std::string, Bytes>{} : LocalCarriers(batch);
    bool connectionLost = false;
    for (std::size_t k = 0; k < batch.size(); ++k) {
        const Bytes& remote = batch[k];
        IMessage* server = opened[k];
        const FormattedString4096 prefix(
            "[FLEID=%08X; FREID=%08X; MREID=%08X] downloadNewMsg(%p, size(remoteNewMsg)=%u)",
            GetLocalShortId(), GetRemoteShortId(),
            HashEntryId(static_cast<ULONG>(remote.size()), remote.data()), static_cast<void*>(this),
            static_cast<unsigned>(remoteNewMsg.Count()));
        (void)remoteNewMsg.Remove(static_cast<ULONG>(remote.size()), remote.data());
        if (server == nullptr) {
            if (lost) {
                LogWarning(
                    "%s: removed from remoteNewMsg - unable to open remote message: system or connection "
                    "error %s",
                    prefix.Text(), FormatResult(openResult).Text());
            } else if (FAILED(openResult)) {
                RetryDownloadMsg(static_cast<ULONG>(remote.size()), remote.data(), true);
                LogWarning(
                    "%s: removed from remoteNewMsg - unable to open remote message: %s; added to "
                    "downloadRetryMsg",
                    prefix.Text(), FormatResult(openResult).Text());
            } else {
                LogInfo("%s: removed from remoteNewMsg - remote message not found", prefix.Text());
            }
            continue;
        }
        const HRESULT copied = DownloadOne(prefix.Text(), job, context, remote, server, carriers);
        connectionLost = connectionLost || (FAILED(copied) && IsSystemOrConnectionError(copied));
        server->Release();
    }
    if (connectionLost) {
        // What the window read ahead went with the connection: the rest is opened again.
        DropReadAhead();
    }
    return true;
}

ULONG FolderSyncObject::RemoteOpenFlags() const {
    // A level without bodies opens the batch without them, so the copies (which take whatever the
    // server message holds) fetch none; with bodies the window brings the small plain bodies along
    // in one more fetch, and with attachments their parts and properties, a fetch for each kind.
    if ((syncType & kFolderSyncBodies) == 0) {
        return kOpenWithoutBodies;
    }
    return (syncType & kFolderSyncAttachments) != 0 ? CMsgStore::kReadAheadAttachments : 0;
}

bool FolderSyncObject::AdmitNewRemote(const char* header, ULONG size, const BYTE* bytes) {
    if (eidMap.Contains(EntryIdSide::kRemote, size, bytes)) {
        (void)remoteNewMsg.Remove(size, bytes);
        LogDebug("%s: removed from remoteNewMsg - found in eidMap", header);
        return false;
    }
    if (localDelMsg.Find(size, bytes)) {
        (void)remoteNewMsg.Remove(size, bytes);
        LogDebug("%s: removed from remoteNewMsg - found in localDelMsg", header);
        return false;
    }
    // Deleted here, its server deletion failed once and waits for its retry: not new.
    if (retryLocalDelMsg.Find(size, bytes)) {
        (void)remoteNewMsg.Remove(size, bytes);
        LogDebug("%s: removed from remoteNewMsg - found in retryLocalDelMsg", header);
        return false;
    }
    return true;
}

void FolderSyncObject::TakeFromReadAhead(std::vector<Bytes>* batch, std::vector<IMessage*>* opened) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] downloadNewMsg(%p)", GetLocalShortId(),
                                     GetRemoteShortId(), static_cast<void*>(this));
    std::size_t used = 0;
    for (; used < readAhead_.order.size() && batch->size() < kDownloadBatch; ++used) {
        const Bytes& remote = readAhead_.order[used];
        const auto held = readAhead_.opened.find(new_msgs::IdKey(remote.data(), remote.size()));
        IMessage* message = held != readAhead_.opened.end() ? held->second : nullptr;
        if (held != readAhead_.opened.end()) {
            readAhead_.opened.erase(held);
        }
        const ULONG size = static_cast<ULONG>(remote.size());
        // Gone from the queue meanwhile (deleted on the server, or copied another way): not taken.
        if (held == readAhead_.opened.end() || !remoteNewMsg.Find(size, remote.data()) ||
            !AdmitNewRemote(header.Text(), size, remote.data())) {
            if (message != nullptr) {
                message->Release();
            }
            continue;
        }
        batch->push_back(remote);
        opened->push_back(message);
    }
    readAhead_.order.erase(readAhead_.order.begin(),
                           readAhead_.order.begin() + static_cast<std::ptrdiff_t>(used));
}

void FolderSyncObject::DropFromReadAhead(ULONG size, const BYTE* remoteId) {
    const auto held = readAhead_.opened.find(new_msgs::IdKey(remoteId, size));
    if (held == readAhead_.opened.end()) {
        return;
    }
    if (held->second != nullptr) {
        held->second->Release();
    }
    readAhead_.opened.erase(held);
}

void FolderSyncObject::DropReadAhead() {
    for (auto& [key, message] : readAhead_.opened) {
        if (message != nullptr) {
            message->Release();
        }
    }
    readAhead_.opened.clear();
    readAhead_.order.clear();
    readAhead_.flags = 0;
    if (IMsgStore* store = std::exchange(readAhead_.store, nullptr); store != nullptr) {
        if (auto* server = dynamic_cast<CMsgStore*>(store); server != nullptr) {
            server->DropReadAhead();
        }
        store->Release();
    }
}

HRESULT FolderSyncObject::DownloadOne(const char* prefix, MsgStoreSyncJob* job, ProfileContext* context,
                                      const Bytes& remote, IMessage* server,
                                      const std::map<std::string, Bytes>& carriers) {
    const ULONG remoteSize = static_cast<ULONG>(remote.size());
    if (const auto carrier = carriers.find(new_msgs::IdKey(remote.data(), remote.size()));
        carrier != carriers.end() && PairWithLocal(prefix, job, context, carrier->second, remote, false)) {
        return S_OK;
    }
    SizedSPropTagArray<2> tags = {2, {PR_INTERNET_MESSAGE_ID_W, PR_MESSAGE_CLASS_A}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    (void)server->GetProps(tags.AsTagArray(), 0, &count, &values);
    const SPropValue* id = new_msgs::Held(values, count, 0, PR_INTERNET_MESSAGE_ID_W);
    const SPropValue* cls = new_msgs::Held(values, count, 1, PR_MESSAGE_CLASS_A);
    const std::string messageClass = cls != nullptr && cls->Value.lpszA != nullptr ? cls->Value.lpszA : "";
    const bool hasClass = cls != nullptr && cls->Value.lpszA != nullptr;
    std::string markerKey;
    if (id != nullptr && id->Value.lpszW != nullptr) {
        markerKey = MarkerKey(reinterpret_cast<const char16_t*>(id->Value.lpszW));
    }
    MAPIFreeBuffer(values);
    if (const auto marked = markerKey.empty() ? carriers.end() : carriers.find(markerKey);
        marked != carriers.end() && PairWithLocal(prefix, job, context, marked->second, remote, true,
                                                  new_msgs::SubmittedOnServer(server))) {
        return S_OK;
    }

    std::vector<BYTE> localSource;
    if (CheckNewRemoteMsg(server, remoteSize, remote.data(), job, &localSource)) {
        LogDebug("%s: removed from remoteNewMsg - remote copy source found in localCopyMsg", prefix);
        return S_OK;
    }
    if (isReceiveFolder && hasClass && !AsciiEqualIgnoreCase(messageClass, "IPM.Note")) {
        std::int32_t index = 0;
        if (downloadRetryMsg.Find(remoteSize, remote.data(), &index)) {
            const std::int32_t retries = downloadRetryMsg.ValueAt(index);
            if (retries == 1 || retries == kShortRetryStart) {
                LogDebug("%s: removed from remoteNewMsg - delay dowload in receive folder", prefix);
                return S_OK;
            }
        } else if (downloadRetryMsg.Count() <= kReceiveDelayLimit) {
            RetryDownloadMsg(remoteSize, remote.data(), false);
            LogDebug(
                "%s: removed from remoteNewMsg - delay dowload in receive folder; added to downloadRetryMsg",
                prefix);
            return S_OK;
        }
    }
    MapiMessagePtr local;
    if (const HRESULT hr = local.Create(localFolder, 0, true); FAILED(hr)) {
        RetryDownloadMsg(remoteSize, remote.data(), false);
        LogError(
            "%s: removed from remoteNewMsg - unable to create local message: %s; added to downloadRetryMsg",
            prefix, FormatResult(hr).Text());
        return S_OK;
    }
    {
        const bool owned = context == nullptr || context->IsOwnStoreEntryId(remoteSize, remote.data());
        std::vector<SPropValue> stamp = new_msgs::StampValues(remote, remoteEntryId_, owned);
        if (const HRESULT hr = local.Get()->SetProps(static_cast<ULONG>(stamp.size()), stamp.data(), nullptr);
            FAILED(hr)) {
            LogError("%s: unable to set remote object ids on the local message: %s", prefix,
                     FormatResult(hr).Text());
        }
    }
    IMessage* source =
        localSource.empty() ? nullptr : OpenUsableLocalSource(prefix, job, server, localSource);
    MapiMessagePtr serverHolder;
    (void)serverHolder.FromMessage(server, false, false);
    const HRESULT copied = SyncDownloadMsg(serverHolder, local, syncType & 0xF, context, source);
    if (source != nullptr) {
        source->Release();
    }
    if (FAILED(copied)) {
        RetryDownloadMsg(remoteSize, remote.data(), false);
        LogError("%s: SyncDownloadMessage failed: %s; added to downloadRetryMsg", prefix,
                 FormatResult(copied).Text());
    } else if (std::int32_t index = 0; downloadRetryMsg.Find(remoteSize, remote.data(), &index)) {
        (void)downloadRetryMsg.Erase(index);
        LogDebug("%s: removed from downloadRetryMsg", prefix);
    }
    win32::CrashPoint("download-new-saved");
    if (const HRESULT hr = local.RefreshEntryId(); FAILED(hr)) {
        // Unmapped, it would be made again by the next pass: it goes, and the server message
        // comes down again later.
        LogError("%s: removed from remoteNewMsg - failed to update local message entry id: %s", prefix,
                 FormatResult(hr).Text());
        local.SetChanged(false);
        (void)local.Reset();
        DeleteLocalCarrying(prefix, remote);
        return FAILED(copied) ? copied : hr;
    }
    const Bytes localId(local.EntryId().Data(), local.EntryId().Data() + local.EntryId().Size());
    if (FAILED(copied)) {
        // A failed copy leaves no half message behind to be taken for the server's.
        local.SetChanged(false);
        (void)local.Reset();
        SBinary bin{static_cast<ULONG>(localId.size()), const_cast<BYTE*>(localId.data())};
        ENTRYLIST list{1, &bin};
        (void)localFolder->DeleteMessages(&list, 0, nullptr, 0);
        return copied;
    }
    if (const HRESULT hr = AddContentMapping(job, static_cast<ULONG>(localId.size()), localId.data(),
                                             remoteSize, remote.data(), true);
        FAILED(hr)) {
        LogError("%s: unable to update eidMap: %s", prefix, FormatResult(hr).Text());
    }
    CountSyncedMessages(job, SyncCount::kDownloaded);
    IMsgStore* wrapperStore = job != nullptr ? job->WrapperStore() : nullptr;
    if (context == nullptr || context->FullSyncCount() <= 1 || wrapperStore == nullptr) {
        LogDebug("%s: removed from remoteNewMsg - local message created and eidMap updated", prefix);
        return S_OK;
    }
    SizedSPropTagArray<2> noteTags = {2, {PR_MESSAGE_FLAGS, PR_MESSAGE_CLASS_W}};
    count = 0;
    values = nullptr;
    (void)local.Get()->GetProps(noteTags.AsTagArray(), 0, &count, &values);
    const SPropValue* flags = new_msgs::Held(values, count, 0, PR_MESSAGE_FLAGS);
    const SPropValue* wideClass = new_msgs::Held(values, count, 1, PR_MESSAGE_CLASS_W);
    static const char16_t kNote[] = u"IPM.Note";
    NOTIFICATION note{};
    note.ulEventType = fnevNewMail;
    note.info.newmail.cbEntryID = static_cast<ULONG>(localId.size());
    note.info.newmail.lpEntryID = new_msgs::AsEntryId(localId);
    note.info.newmail.cbParentID = static_cast<ULONG>(localEntryId_.size());
    note.info.newmail.lpParentID = new_msgs::AsEntryId(localEntryId_);
    note.info.newmail.ulFlags = MAPI_UNICODE;
    note.info.newmail.lpszMessageClass =
        reinterpret_cast<LPTSTR>(wideClass != nullptr && wideClass->Value.lpszW != nullptr
                                     ? wideClass->Value.lpszW
                                     : reinterpret_cast<LPWSTR>(const_cast<char16_t*>(kNote)));
    note.info.newmail.ulMessageFlags = flags != nullptr ? flags->Value.ul : 0;
    (void)wrapperStore->NotifyNewMail(&note);
    MAPIFreeBuffer(values);
    LogDebug("%s: removed from remoteNewMsg - local message created, eidMap updated and msgStore notified",
             prefix);
    return S_OK;
}

IMessage* FolderSyncObject::OpenUsableLocalSource(const char* prefix, MsgStoreSyncJob* job, IMessage* server,
                                                  const Bytes& sourceId) {
    IMsgStore* store = job != nullptr ? job->OfflineStore() : nullptr;
    ULONG type = 0;
    IMessage* source = nullptr;
    const HRESULT hr = store != nullptr ? store->OpenEntry(static_cast<ULONG>(sourceId.size()),
                                                           new_msgs::AsEntryId(sourceId), nullptr, 0, &type,
                                                           reinterpret_cast<LPUNKNOWN*>(&source))
                                        : MAPI_E_NOT_FOUND;
    const std::uint32_t shortId = HashEntryId(static_cast<ULONG>(sourceId.size()), sourceId.data());
    if (FAILED(hr) || source == nullptr) {
        LogWarning("%s: unable to open local source message for optimized download MLEID=%08X: %s", prefix,
                   shortId, FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return nullptr;
    }
    // Its body and attachments stand for the copy's only when they are what the server copied:
    // no change made offline, and the ids the copy was taken at.
    SizedSPropTagArray<4> localTags = {4,
                                       {PR_OFFLINE_ACTIONS, PR_OFFLINE_MODIFIED_PROPERTIES,
                                        PR_BODY_MODIFICATION_ID, PR_ATTACH_MODIFICATION_ID}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    (void)source->GetProps(localTags.AsTagArray(), 0, &count, &values);
    LPSPropValue copied = nullptr;
    const bool copiedKnown = SUCCEEDED(HrGetOneProp(server, PR_SOURCE_SID_MODIFICATION_ID, &copied)) &&
                             copied != nullptr && copied->ulPropTag == PR_SOURCE_SID_MODIFICATION_ID;
    const SPropValue* actions = new_msgs::Held(values, count, 0, PR_OFFLINE_ACTIONS);
    const SPropValue* body = new_msgs::Held(values, count, 2, PR_BODY_MODIFICATION_ID);
    const SPropValue* attach = new_msgs::Held(values, count, 3, PR_ATTACH_MODIFICATION_ID);
    const bool unchanged = (actions == nullptr || actions->Value.ul == 0) &&
                           new_msgs::Held(values, count, 1, PR_OFFLINE_MODIFIED_PROPERTIES) == nullptr;
    const bool usable = unchanged && copiedKnown && body != nullptr && attach != nullptr &&
                        body->Value.ul == copied->Value.ul && attach->Value.ul == copied->Value.ul;
    MAPIFreeBuffer(values);
    MAPIFreeBuffer(copied);
    if (!usable) {
        LogDebug("%s: local source message MLEID=%08X differs from the copy; not used", prefix, shortId);
        source->Release();
        return nullptr;
    }
    LogDebug("%s: use local source message MLEID=%08X for optimiezed download", prefix, shortId);
    return source;
}

void FolderSyncObject::DeleteLocalCarrying(const char* prefix, const Bytes& remote) {
    const std::map<std::string, Bytes> carriers = LocalCarriers({remote});
    const auto carrier = carriers.find(new_msgs::IdKey(remote.data(), remote.size()));
    HRESULT hr = MAPI_E_NOT_FOUND;
    if (carrier != carriers.end() &&
        !eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(carrier->second.size()),
                         carrier->second.data())) {
        SBinary bin{static_cast<ULONG>(carrier->second.size()), const_cast<BYTE*>(carrier->second.data())};
        ENTRYLIST list{1, &bin};
        hr = localFolder->DeleteMessages(&list, 0, nullptr, 0);
    }
    if (FAILED(hr) && carrier != carriers.end()) {
        // Left there it would be taken for a new message: the next scan maps it instead.
        LogError("%s: unable to delete the unmapped local message: %s", prefix, FormatResult(hr).Text());
        uploadError = true;
    }
}

}  // namespace sorvan
