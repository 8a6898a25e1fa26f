// The message wrapper's copies into other messages (CopyTo, CopyProps). Three destinations are
// told apart: another open wrapped message of the same local store (the copy goes into its local
// message without the private offline properties, and marks it changed from outside), a message
// of the server store (CopyTo copies through the synchroniser's property copy with entry-ID
// translation), and anything else (the local store's own copy; CopyTo without the private
// properties, the bodies copied once more as streams when the caller excluded nothing).
// A move needs the right to change this message, in both methods.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mapi/common/object/server_objects.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/message_wrapper_frame.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// PR_HTML, copied as a stream after a plain CopyTo.
constexpr ULONG kHtmlBodyTag = 0x10130102;

// The caller's tags followed by the private offline properties, as one tag array.
std::vector<ULONG> WithSyncProperties(const SPropTagArray* given) {
    // A null list counts as an empty one, so the result then holds the private tags alone.
    const ULONG count = given != nullptr ? given->cValues : 0;
    // SPropTagArray is a ULONG count followed by ULONG tags, so a vector of ULONG can be handed to
    // MAPI as one. With 2 caller tags it has 1 + 2 + 38 = 41 words: word 0 says 40, the caller's
    // tags are words 1 and 2, and the private ones start at word 3. A private tag the caller
    // already named appears twice.
    std::vector<ULONG> words(1 + count + kSyncPropertySet.size());
    words[0] = count + static_cast<ULONG>(kSyncPropertySet.size());
    for (ULONG i = 0; i < count; ++i) {
        words[1 + i] = given->aulPropTag[i];
    }
    std::copy(kSyncPropertySet.begin(), kSyncPropertySet.end(), words.begin() + 1 + count);
    return words;
}

// An entry ID starts with 4 flag bytes and then the 16-byte UID of the provider or store. Only
// bytes 4 to 19 are compared, so differing flags do not matter. An ID shorter than 20 bytes, an
// empty one included, matches nothing.
bool SameLocalStore(const std::vector<BYTE>& first, const std::vector<BYTE>& second) {
    return first.size() >= 20 && second.size() >= 20 &&
           std::memcmp(first.data() + 4, second.data() + 4, 16) == 0;
}

}  // namespace

// The source is opened and measured before the destination is touched, so a missing or unreadable
// source leaves the old destination value alone. Once the destination has been truncated there is
// no way back: a failed copy leaves it empty or partial, and the caller learns of it only from the
// log.
void CopyStreamProperty(const char* prefix, LPMAPIPROP source, LPMAPIPROP destination, ULONG tag) {
    LPUNKNOWN from = nullptr;
    HRESULT hr = source->OpenProperty(tag, &IID_IStream, 0, 0, &from);
    if (hr == MAPI_E_NOT_FOUND) {
        LogDebug("%s: no source property PTAG=%08X to copy stream", prefix, static_cast<unsigned>(tag));
        return;
    }
    // A success code with a null stream is treated as a failure too, and logged as
    // MAPI_E_CALL_FAILED.
    if (FAILED(hr) || from == nullptr) {
        LogWarning("%s: unable to open source property PTAG=%08X for copy stream: %s", prefix,
                   static_cast<unsigned>(tag), FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        return;
    }
    InterfacePtr fromHolder;
    // OpenProperty returned a counted reference. The holder takes it over without adding one, so
    // each return below releases the stream.
    fromHolder.Attach(from, false);
    auto* in = static_cast<IStream*>(static_cast<void*>(from));
    STATSTG stat{};
    // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed here; only
    // cbSize is used.
    if (hr = in->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) {
        LogWarning("%s: unable to stat source property PTAG=%08X for copy stream: %s", prefix,
                   static_cast<unsigned>(tag), FormatResult(hr).Text());
        return;
    }
    LPUNKNOWN to = nullptr;
    // MAPI_CREATE lets the open succeed when the destination lacks the property, and MAPI_MODIFY
    // makes the stream writable.
    hr = destination->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &to);
    if (FAILED(hr) || to == nullptr) {
        LogWarning("%s: unable to open destination property PTAG=%08X for copy stream: %s", prefix,
                   static_cast<unsigned>(tag), FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        return;
    }
    InterfacePtr toHolder;
    toHolder.Attach(to, false);
    auto* out = static_cast<IStream*>(static_cast<void*>(to));
    ULARGE_INTEGER zero{};
    // The stream must be emptied before the copy, because writing does not shorten it: 200 bytes
    // written over an old value of 500 would leave 300 old bytes at the end.
    if (hr = out->SetSize(zero); FAILED(hr)) {
        LogWarning("%s: unable to truncate destination property PTAG=%08X for copy stream: %s", prefix,
                   static_cast<unsigned>(tag), FormatResult(hr).Text());
        return;
    }
    // Both streams are freshly opened, so the copy runs from the start of each, and the measured
    // size is its upper bound.
    if (hr = in->CopyTo(out, stat.cbSize, nullptr, nullptr); FAILED(hr)) {
        LogWarning("%s: unable to copy into destination property PTAG=%08X for copy stream: %s", prefix,
                   static_cast<unsigned>(tag), FormatResult(hr).Text());
        return;
    }
    LogInfo("%s: property PTAG=%08X copy stream ok", prefix, static_cast<unsigned>(tag));
}

// Fills the result step by step, and each early return leaves what was learnt so far. No message:
// treat the destination as opaque. A message without a wrapper: it can be queried but is not an
// open wrapper of this local store. With a wrapper: the copy can go straight into that wrapper's
// offline message.
void CMessageWrapper::FindCopyDestination(folder_wrapper::Prefix& prefix, const char* operation, LPCIID iid,
                                          LPVOID destination, CopyDestination* out) {
    CopyDestination& found = *out;
    if (destination == nullptr || iid == nullptr) {
        return;
    }
    if (*iid == IID_IMessage) {
        // The caller declares the pointer to be an IMessage, so it is used without a query. It is
        // borrowed, hence the added reference; the queried pointer below already carries its own.
        found.message.Attach(static_cast<IUnknown*>(destination), true);
    } else if (*iid == IID_IMAPIProp || *iid == IID_IUnknown) {
        // Set before the query, so a failed query leaves usable true with a null message. Callers
        // therefore test both.
        found.usable = true;
        void* queried = nullptr;
        const HRESULT hr = static_cast<IUnknown*>(destination)->QueryInterface(IID_IMessage, &queried);
        if (FAILED(hr) || queried == nullptr) {
            LogWarning("%s: unable to get message interface for destination: %s", prefix.Text(),
                       FormatResult(FAILED(hr) ? hr : E_NOINTERFACE).Text());
            return;
        }
        found.message.Attach(static_cast<IUnknown*>(queried), false);
    } else {
        return;
    }
    found.usable = true;
    // Without an entry ID of its own this message cannot be matched to a store. The search for a
    // wrapper ends here, but the destination stays usable for the other copy paths.
    if (entryId_.empty()) {
        return;
    }
    auto* message = found.message.As<IMessage>();
    LPSPropValue value = nullptr;
    const HRESULT hr = HrGetOneProp(message, PR_ENTRYID, &value);
    if (FAILED(hr) || value == nullptr || value->Value.bin.lpb == nullptr) {
        MAPIFreeBuffer(value);
        LogWarning("%s: unable to get EID for destination: %s", prefix.Text(),
                   FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return;
    }
    // The ID is copied out because the property buffer is freed on the next line, while the ID is
    // needed for the prefix and the lookup.
    const std::vector<BYTE> id(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    MAPIFreeBuffer(value);
    // Done before the store comparison, so the log lines for a destination in another store name
    // it as well.
    prefix.Set("[MLEID=%08X; MREID=%08X; FLEID=%08X; RMLEID=%08X] %s(MEID=%08X)", Mleid(), Mreid(), Fleid(),
               Rmleid(), operation, HashEntryId(static_cast<ULONG>(id.size()), id.data()));
    ProfileContext* context = Context();
    if (context == nullptr || !SameLocalStore(entryId_, id)) {
        return;
    }
    std::vector<WrapperRef> open;
    context->GetOpenObjects(static_cast<ULONG>(id.size()), id.data(), &open);
    // Several open objects can share one entry ID, for example when a message is opened twice, so
    // the ID alone does not decide. The wrapper wanted is the one whose IMessage pointer is the
    // caller's. The cast to IMessage matters because the class has two bases, and the pointers
    // must be compared as the same interface.
    for (WrapperRef& ref : open) {
        auto* wrapper = dynamic_cast<CMessageWrapper*>(ref.Get());
        if (wrapper != nullptr && static_cast<IMessage*>(wrapper) == message) {
            // Moving the reference out keeps this wrapper alive for the caller after the list of
            // open objects is dropped.
            found.wrapper = std::move(ref);
            break;
        }
    }
}

HRESULT CMessageWrapper::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    Frame frame(this, kCopyTo);
    SORVAN_MESSAGE_PREFIX("MsgCopyTo");
    SORVAN_MESSAGE_LIVE();
    // A move takes the properties away from this message: it needs the right to change it.
    if ((ulFlags & MAPI_MOVE) != 0 && !HasAccess(MAPI_ACCESS_MODIFY)) {
        LogInfo("%s: move failed: MAPI_E_NO_ACCESS", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    // The vector owns the memory behind the excluded pointer and must live until the last CopyTo
    // below. The caller's own list is kept apart, since the server path and the body streams
    // depend on it.
    std::vector<ULONG> words = WithSyncProperties(lpExcludeProps);
    auto* excluded = reinterpret_cast<LPSPropTagArray>(words.data());
    CopyDestination destination;
    FindCopyDestination(prefix, "MsgCopyTo", lpInterface, lpDestObj, &destination);
    // The static cast is sound because FindCopyDestination stores a reference only after a
    // dynamic_cast to this class succeeded.
    if (auto* wrapper = static_cast<CMessageWrapper*>(destination.wrapper.Get()); wrapper != nullptr) {
        // The copy writes to the destination's offline message directly, past the checks in that
        // wrapper's own methods, so its right to be changed has to be tested here.
        if (!wrapper->HasAccess(MAPI_ACCESS_MODIFY)) {
            LogInfo("%s: failed (read-only destination): MAPI_E_NO_ACCESS", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        // Null once the destination wrapper has been detached by ReleaseOffline.
        LPMESSAGE target = wrapper->Offline();
        if (target == nullptr) {
            return message_wrapper::Gone(prefix.Text());
        }
        SetLastErrorSource(ErrorSource::kOffline);
        const HRESULT hr = offline_->CopyTo(ciidExclude, rgiidExclude, excluded, ulUIParam, lpProgress,
                                            &IID_IMessage, target, ulFlags, lppProblems);
        if (FAILED(hr)) {
            LogError("%s: unable to copy to opened offline message: %s", prefix.Text(),
                     FormatResult(hr).Text());
        } else if (wrapper->IsNewMessage()) {
            LogInfo("%s: copied to new opened offline message", prefix.Text());
        } else {
            LogInfo("%s: copied to opened offline message", prefix.Text());
            // The write bypassed the destination's SetProps, so its change record holds no tags
            // for it. The mark makes its next SaveChanges look for a real change. A message
            // without remote sync needs none.
            if (!wrapper->NoRemoteSync()) {
                wrapper->MarkExternalModified();
            }
        }
        return hr;
    }
    LPVOID target = lpDestObj;
    LPCIID targetIid = lpInterface;
    if (destination.usable && destination.message.Get() != nullptr) {
        void* server = nullptr;
        // Answering this private interface is what identifies a server message. The queried
        // pointer is only a probe and is released at the end of the block; destination.message
        // keeps the object alive.
        if (SUCCEEDED(destination.message.Get()->QueryInterface(IID_SORVAN_IMessage, &server)) &&
            server != nullptr) {
            InterfacePtr serverHolder;
            serverHolder.Attach(static_cast<IUnknown*>(server), false);
            // The property copy has no way to leave out interfaces, so it is used only when none
            // are excluded. It receives the caller's own exclusion list, not the extended one.
            if (ciidExclude == 0) {
                return CopyToServerMessage(prefix.Text(), lpExcludeProps, destination.message.As<IMessage>());
            }
            // Interfaces excluded: the local store's copy into the server message.
            target = destination.message.Get();
            // Pointer and interface ID must change together, as the caller may have passed the
            // object as IUnknown or IMAPIProp.
            targetIid = &IID_IMessage;
        }
    }
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_->CopyTo(ciidExclude, rgiidExclude, excluded, ulUIParam, lpProgress, targetIid,
                                        target, ulFlags, lppProblems);
    if (FAILED(hr)) {
        LogError("%s: unable to copy to destination message: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    // Tests for a null list, so even an empty exclusion array turns the stream copies off. Their
    // failures are only logged, and the result stays that of the main copy.
    if (lpExcludeProps == nullptr && destination.usable && destination.message.Get() != nullptr) {
        CopyStreamProperty(prefix.Text(), offline_, destination.message.As<IMAPIProp>(), kHtmlBodyTag);
        CopyStreamProperty(prefix.Text(), offline_, destination.message.As<IMAPIProp>(), PR_BODY_W);
    }
    LogInfo("%s: copied to destination message", prefix.Text());
    return hr;
}

// Runs properties, read flags and recipients in that order and stops at the first failure. What
// earlier steps wrote then remains in the open destination, so a caller that gets a failure should
// not save it.
HRESULT CMessageWrapper::CopyToServerMessage(const char* prefix, const SPropTagArray* excluded,
                                             LPMESSAGE destination) {
    OfflineToVynTransformer transformer(Context(), true);
    const HRESULT hr = SyncProps(offline_, destination, &transformer, excluded, nullptr, true, true, false);
    if (FAILED(hr)) {
        LogError("%s: unable to sync properties to remote message: %s", prefix, FormatResult(hr).Text());
        return hr;
    }
    // Held without saving: the caller saves the destination.
    MapiMessagePtr source;
    MapiMessagePtr target;
    if (const HRESULT held = source.FromMessage(offline_, true, true, true); FAILED(held)) {
        return held;
    }
    if (const HRESULT held = target.FromMessage(destination, true, true, true); FAILED(held)) {
        return held;
    }
    if (const HRESULT flags = SyncReadFlags(source, target, true); FAILED(flags)) {
        LogError("%s: unable to sync read flags to remote message: %s", prefix, FormatResult(flags).Text());
        return flags;
    }
    const HRESULT recipients = SyncRecipientTable(source, target, Context());
    if (FAILED(recipients)) {
        LogError("%s: unable to sync recipient table to remote message: %s", prefix,
                 FormatResult(recipients).Text());
        return recipients;
    }
    LogInfo("%s: copied to remote message", prefix);
    return recipients;
}

HRESULT CMessageWrapper::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                   LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                   ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    Frame frame(this, kCopyProps);
    SORVAN_MESSAGE_PREFIX("MsgCopyProps");
    SORVAN_MESSAGE_LIVE();
    if ((ulFlags & MAPI_MOVE) != 0 && !HasAccess(MAPI_ACCESS_MODIFY)) {
        LogInfo("%s: move failed: MAPI_E_NO_ACCESS", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    CopyDestination destination;
    // A null list skips the search and falls through to the local store's call, which decides the
    // answer. This also guarantees that the filter loop below has a list to read.
    if (lpIncludeProps != nullptr) {
        FindCopyDestination(prefix, "MsgCopyProps", lpInterface, lpDestObj, &destination);
    }
    if (auto* wrapper = static_cast<CMessageWrapper*>(destination.wrapper.Get()); wrapper != nullptr) {
        if (!wrapper->HasAccess(MAPI_ACCESS_MODIFY)) {
            LogInfo("%s: failed (read-only destination): MAPI_E_NO_ACCESS", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        LPMESSAGE target = wrapper->Offline();
        if (target == nullptr) {
            return message_wrapper::Gone(prefix.Text());
        }
        // A new message takes the caller's list unfiltered, and is not marked as changed from
        // outside.
        if (wrapper->IsNewMessage()) {
            SetLastErrorSource(ErrorSource::kOffline);
            const HRESULT hr = offline_->CopyProps(lpIncludeProps, ulUIParam, lpProgress, &IID_IMessage,
                                                   target, ulFlags, lppProblems);
            if (FAILED(hr)) {
                LogError("%s: unable to copy to new opened offline message: %s", prefix.Text(),
                         FormatResult(hr).Text());
            } else {
                LogInfo("%s: copied to new opened offline message", prefix.Text());
            }
            return hr;
        }
        // An existing message keeps its own private properties.
        std::vector<ULONG> words{0};
        // Word 0 is reserved for the count and filled in after the loop. A list of 0x10130102 and
        // 0x32D80003 loses the second, private tag and becomes the words 1, 0x10130102.
        for (ULONG i = 0; i < lpIncludeProps->cValues; ++i) {
            if (!IsSyncProperty(lpIncludeProps->aulPropTag[i])) {
                words.push_back(lpIncludeProps->aulPropTag[i]);
            }
        }
        words[0] = static_cast<ULONG>(words.size() - 1);
        // Also reached with an empty list from the caller. It counts as success, and the
        // destination is neither written nor marked.
        if (words[0] == 0) {
            LogInfo("%s: skip copy of sync properties to offline message", prefix.Text());
            return S_OK;
        }
        const HRESULT hr = offline_->CopyProps(reinterpret_cast<LPSPropTagArray>(words.data()), ulUIParam,
                                               lpProgress, &IID_IMessage, target, ulFlags, lppProblems);
        if (FAILED(hr)) {
            SetLastErrorSource(ErrorSource::kOffline);
            LogError("%s: unable to copy to opened offline message: %s", prefix.Text(),
                     FormatResult(hr).Text());
            return hr;
        }
        LogInfo("%s: copied to opened offline message", prefix.Text());
        if (!wrapper->NoRemoteSync()) {
            wrapper->MarkExternalModified();
        }
        return hr;
    }
    // Everything else, server messages included, gets the caller's list and destination unchanged:
    // unlike CopyTo, there is no property translation, no filtering of private tags and no extra
    // stream copy of the bodies.
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj,
                                           ulFlags, lppProblems);
    if (FAILED(hr)) {
        LogError("%s: unable to copy to destination message: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogInfo("%s: copied to destination message", prefix.Text());
    }
    return hr;
}

}  // namespace sorvan
