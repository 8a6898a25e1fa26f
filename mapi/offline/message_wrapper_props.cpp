// The message wrapper's property methods: reads pass to the offline message with the store
// wrapper's value fix-up; writes are guarded (the private offline properties never reach a
// message the client may change, a read-only message takes only PR_ITEM_TMPFLAGS) and every tag
// the client changes is recorded for the synchroniser.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/message_wrapper_frame.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The words of SetProps' and DeleteProps' log lines.
struct ChangeWords {
    // Follows "unable to" in the failure line, while the other word follows the count in the
    // success lines; for a deletion the two differ.
    const char* verb;  // "set", "delete"
    const char* done;  // "set", "deleted"
};
constexpr ChangeWords kSetWords{"set", "set"};
constexpr ChangeWords kDeleteWords{"delete", "deleted"};

// The problems of the offline call followed by one MAPI_E_NO_ACCESS per refused tag, in a new
// array; the offline one is freed. Outputs as they were on failure.
HRESULT ExtendProblems(const std::vector<ULONG>& refusedIndex, const std::vector<ULONG>& refusedTag,
                       LPSPropProblemArray* problems) {
    // The pointer itself must not be null, which ChangeProps ensures, but the array it points to
    // may be missing and then counts as empty. With one offline problem and two refused tags the
    // new array has three entries: the first copied, the other two added.
    const ULONG first = *problems != nullptr ? (*problems)->cProblem : 0;
    const ULONG count = first + static_cast<ULONG>(refusedIndex.size());
    LPSPropProblemArray extended = nullptr;
    const HRESULT hr = MAPIAllocateBuffer(CbNewSPropProblemArray(count), reinterpret_cast<void**>(&extended));
    if (FAILED(hr) || extended == nullptr) {
        // A success that brought no memory is turned into an error, so the caller never has to
        // deal with a null array after S_OK.
        return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    extended->cProblem = count;
    for (ULONG i = 0; i < first; ++i) {
        extended->aProblem[i] = (*problems)->aProblem[i];
    }
    for (std::size_t i = 0; i < refusedIndex.size(); ++i) {
        SPropProblem& problem = extended->aProblem[first + i];
        // For a refused tag this is its position in the array the client passed.
        problem.ulIndex = refusedIndex[i];
        problem.ulPropTag = refusedTag[i];
        problem.scode = MAPI_E_NO_ACCESS;
    }
    // Freed only now that its entries are copied; a null array is accepted.
    MAPIFreeBuffer(*problems);
    *problems = extended;
    return S_OK;
}

}  // namespace

// The frame lives to the end of the method, so the fix-up of the values still runs under whatever
// locks the slot took. Both outputs are checked before anything else, since they are dereferenced
// after the offline call.
HRESULT CMessageWrapper::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                  LPSPropValue* lppPropArray) {
    Frame frame(this, kGetProps);
    SORVAN_MESSAGE_PREFIX("MsgGetProps(flags=%08X)", static_cast<unsigned>(ulFlags));
    if (lpcValues == nullptr || lppPropArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Answered by the store wrapper without touching the offline message, and ahead of the check
    // for a detached wrapper, so it works on a released message too. It applies only when this tag
    // is asked for alone; in a longer list it goes to the offline message like any other.
    if (lpPropTagArray != nullptr && lpPropTagArray->cValues == 1 &&
        lpPropTagArray->aulPropTag[0] == PR_MSGSTORE_WRAPPER) {
        return owner_->AnswerWrapperValue(lpcValues, lppPropArray, prefix.Text());
    }
    SORVAN_MESSAGE_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
    // The fix-up receives the offline result even when that is a failure, and what it returns is
    // what the client gets. MAPI warnings such as MAPI_W_ERRORS_RETURNED are success codes, so
    // they are logged as ok and passed on.
    hr = owner_->FixupOfflineProps(hr, *lpcValues, *lppPropArray, offline_, -1, false);
    if (FAILED(hr)) {
        LogWarning("%s: failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: ok", prefix.Text());
    }
    return hr;
}

// Unlike GetProps, this names the offline message as the source of the last error only after a
// failure; after a success the source stays the wrapper, as the frame set it.
HRESULT CMessageWrapper::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    Frame frame(this, kGetPropList);
    SORVAN_MESSAGE_PREFIX("MsgGetPropList");
    SORVAN_MESSAGE_LIVE();
    const HRESULT hr = offline_->GetPropList(ulFlags, lppPropTagArray);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        LogError("%s: failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: ok, found %u properties", prefix.Text(),
                 lppPropTagArray != nullptr && *lppPropTagArray != nullptr
                     ? static_cast<unsigned>((*lppPropTagArray)->cValues)
                     : 0u);
    }
    return hr;
}

HRESULT CMessageWrapper::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                      LPUNKNOWN* lppUnk) {
    // Refused before the frame is built, so these two tags take no lock and leave the last-error
    // source as it was.
    if (ulPropTag == PR_MDB_PROVIDER || ulPropTag == PR_STORE_ENTRYID) {
        return MAPI_E_NO_SUPPORT;
    }
    Frame frame(this, kOpenProperty);
    SORVAN_MESSAGE_PREFIX("MsgOpenProperty(PTAG=%08X, flags=%08X)", static_cast<unsigned>(ulPropTag),
                          static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    // Without modify access a property may still be opened for reading; only a request to modify
    // or create is refused. This comes before the check of the output pointer, so a read-only
    // message answers MAPI_E_NO_ACCESS even when both are wrong.
    if (!HasAccess(MAPI_ACCESS_MODIFY) && (ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0) {
        LogInfo("%s: failed: MAPI_E_NO_ACCESS", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    if (lppUnk == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    // The offline object is held in a local variable until WrapObject has dealt with it, so the
    // client's pointer is written once, with the final object.
    LPUNKNOWN opened = nullptr;
    HRESULT hr = offline_->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, &opened);
    // For an associated message neither the tag nor this message is passed to WrapObject; for an
    // ordinary one both are, which ties the opened property to the message it belongs to.
    if (associated_) {
        hr = owner_->WrapObject(hr, &opened, ulFlags, 0, nullptr);
        *lppUnk = opened;
        if (FAILED(hr)) {
            LogError("%s: unable to open offline associated message property: %s", prefix.Text(),
                     FormatResult(hr).Text());
        } else {
            LogDebug("%s: ok for associated message", prefix.Text());
        }
        return hr;
    }
    hr = owner_->WrapObject(hr, &opened, ulFlags, ulPropTag, this);
    *lppUnk = opened;
    if (FAILED(hr)) {
        LogError("%s: unable to open offline message property: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: ok", prefix.Text());
    }
    return hr;
}

// SetProps and DeleteProps share their guard and their recording: `tags` are the caller's tags
// (for SetProps those of its values), `call` makes the offline call with the kept indexes.
template <typename Call>
HRESULT CMessageWrapper::ChangeProps(const char* prefix, bool setting, ULONG count, const ULONG* tags,
                                     LPSPropProblemArray* problems, Call&& call) {
    // Works in three steps: sort the tags into kept and refused, make the offline call with the
    // kept ones, then record them according to the kind of message. The lists hold positions
    // rather than tags, so SetProps can find the values that belong to them.
    const ChangeWords& words = setting ? kSetWords : kDeleteWords;
    const bool modifiable = HasAccess(MAPI_ACCESS_MODIFY);
    std::vector<ULONG> kept;
    std::vector<ULONG> refusedIndex;
    std::vector<ULONG> refusedTag;
    kept.reserve(count);
    for (ULONG i = 0; i < count; ++i) {
        // With modify access a set drops the private properties and a deletion keeps everything;
        // without it only PR_ITEM_TMPFLAGS is kept. For a read-only message and the tags
        // PR_SUBJECT_A and PR_ITEM_TMPFLAGS, kept holds 1 and refusedIndex holds 0.
        const bool keep = modifiable ? (!setting || !IsSyncProperty(tags[i])) : tags[i] == PR_ITEM_TMPFLAGS;
        if (keep) {
            kept.push_back(i);
        } else if (!modifiable) {
            // Reached for read-only messages only: a private property dropped from a set on a
            // modifiable message is not reported to the client.
            refusedIndex.push_back(i);
            refusedTag.push_back(tags[i]);
        }
    }
    if (modifiable) {
        // A set made up of private properties only is answered with success and never reaches the
        // offline message. A deletion gets here only with an empty list, since it drops nothing.
        if (kept.empty()) {
            LogInfo(setting ? "%s: skip sync properties" : "%s: skip RTF properties", prefix);
            return S_OK;
        }
        if (kept.size() != count) {
            LogDebug("%s: restricted to %u of %u properties", prefix, static_cast<unsigned>(kept.size()),
                     static_cast<unsigned>(count));
        }
    } else {
        // A partial change needs an array in which to report the refused tags. With two tags, one
        // of them kept, and no array, the whole call is refused before anything is written. An
        // empty list is refused here as well.
        if (kept.empty() || (kept.size() != count && problems == nullptr)) {
            LogInfo("%s: failed(count=%u, restricted=%u): MAPI_E_NO_ACCESS", prefix,
                    static_cast<unsigned>(count), static_cast<unsigned>(kept.size()));
            return MAPI_E_NO_ACCESS;
        }
        if (kept.size() != count) {
            LogDebug("%s: restricted to %u of %u properties for read-only message", prefix,
                     static_cast<unsigned>(kept.size()), static_cast<unsigned>(count));
        }
    }
    const HRESULT hr = call(kept);
    // Has to come before NoRemoteSync() is asked below. A set does this even after a failure, a
    // deletion only after a success.
    if (setting || SUCCEEDED(hr)) {
        UpdateNoRemoteSync();
    }
    const auto keptCount = static_cast<unsigned>(kept.size());
    // Returning here keeps the tags of a failed call out of the change record.
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        LogError("%s: unable to %s %u of %u offline properties: %s", prefix, words.verb, keptCount,
                 static_cast<unsigned>(count), FormatResult(hr).Text());
        return hr;
    }
    std::vector<ULONG> recorded;
    recorded.reserve(kept.size());
    // Turns the kept positions back into tags, which is what the change record holds.
    for (const ULONG index : kept) {
        recorded.push_back(tags[index]);
    }
    // The order of these branches matters: a special message has its changes recorded even while
    // remote sync is disabled, so it is tested first. After that, disabled sync and read-only
    // messages both leave the change unrecorded.
    if (IsSpecialMessage()) {
        LogInfo("%s: %u of %u offline properties %s for special message", prefix, keptCount,
                static_cast<unsigned>(count), words.done);
        AddModifiedPropTags(static_cast<ULONG>(recorded.size()), recorded.data());
    } else if (NoRemoteSync()) {
        LogInfo("%s: %u of %u offline properties %s while remote sync is disabled", prefix, keptCount,
                static_cast<unsigned>(count), words.done);
    } else if (modifiable) {
        LogInfo("%s: %u of %u offline properties %s", prefix, keptCount, static_cast<unsigned>(count),
                words.done);
        AddModifiedPropTags(static_cast<ULONG>(recorded.size()), recorded.data());
    } else if (kept.size() == count) {
        LogInfo("%s: all %u offline properties %s for read-only message", prefix, keptCount, words.done);
    } else {
        LogInfo("%s: %u of %u offline properties %s for read-only message", prefix, keptCount,
                static_cast<unsigned>(count), words.done);
        // The array pointer cannot be null here: a partial change on a read-only message without
        // one was refused before the offline call.
        if (const HRESULT extended = ExtendProblems(refusedIndex, refusedTag, problems); FAILED(extended)) {
            LogError("%s: unable to alloc memory for problem reporting: %s", prefix,
                     FormatResult(extended).Text());
            return extended;
        }
    }
    return hr;
}

HRESULT CMessageWrapper::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
    // An empty set is an error here, refused before any lock is taken, whereas DeleteProps lets an
    // empty list through to ChangeProps.
    if (cValues == 0 || lpPropArray == nullptr) {
        return E_INVALIDARG;
    }
    Frame frame(this, kSetProps);
    SORVAN_MESSAGE_PREFIX("MsgSetProps");
    SORVAN_MESSAGE_LIVE();
    // ChangeProps works on a plain array of tags so that it can serve both callers; positions in
    // it match those in the client's array of values.
    std::vector<ULONG> tags(cValues);
    for (ULONG i = 0; i < cValues; ++i) {
        tags[i] = lpPropArray[i].ulPropTag;
    }
    return ChangeProps(
        prefix.Text(), true, cValues, tags.data(), lppProblems, [&](const std::vector<ULONG>& kept) {
            // With nothing dropped the client's own array goes through uncopied.
            if (kept.size() == cValues) {
                return offline_->SetProps(cValues, lpPropArray, lppProblems);
            }
            // Copies the value structures but not the strings or binaries they point to, which
            // still belong to the client and stay valid during the call. Of three values with a
            // private one in the middle, kept is 0 and 2, and the offline message gets two values.
            std::vector<SPropValue> values;
            values.reserve(kept.size());
            for (const ULONG index : kept) {
                values.push_back(lpPropArray[index]);
            }
            return offline_->SetProps(static_cast<ULONG>(values.size()), values.data(), lppProblems);
        });
}

HRESULT CMessageWrapper::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    Frame frame(this, kDeleteProps);
    SORVAN_MESSAGE_PREFIX("MsgDeleteProps");
    SORVAN_MESSAGE_LIVE();
    // A missing tag array is treated as an empty one: ChangeProps then answers S_OK with modify
    // access and MAPI_E_NO_ACCESS without it.
    const ULONG count = lpPropTagArray != nullptr ? lpPropTagArray->cValues : 0;
    const ULONG* tags = lpPropTagArray != nullptr ? lpPropTagArray->aulPropTag : nullptr;
    return ChangeProps(prefix.Text(), false, count, tags, lppProblems, [&](const std::vector<ULONG>& kept) {
        // The client may delete the private properties, the change record's own among them: the
        // record this wrapper holds (read first) outlives the deletion, and the next save writes
        // it again. Otherwise the record would be lost whenever no new change followed.
        const bool record = std::any_of(kept.begin(), kept.end(), [&](ULONG index) {
            // Compares identifiers without their types, so a deletion that names the property with
            // another type, such as PT_UNSPECIFIED, is noticed too.
            return PROP_ID(tags[index]) == PROP_ID(PR_OFFLINE_MODIFIED_PROPERTIES) ||
                   PROP_ID(tags[index]) == PROP_ID(PR_OFFLINE_ACTIONS);
        });
        LPSPropTagArray heldTags = nullptr;
        ULONG heldActions = 0;
        // The record is read only when one of its own properties is about to go, and it must be
        // read before the deletion.
        const bool held = record && SUCCEEDED(TakeModifiedProps(&heldTags, &heldActions, false, false));
        HRESULT hr = S_OK;
        if (kept.size() == count) {
            hr = offline_->DeleteProps(lpPropTagArray, lppProblems);
        } else {
            // SPropTagArray ends in an array of variable length, so the shortened copy is built in
            // a byte block of the computed size, which the vector frees. This happens only for a
            // read-only message, as a modifiable one keeps every tag.
            std::vector<BYTE> block(CbNewSPropTagArray(kept.size()));
            auto* some = reinterpret_cast<LPSPropTagArray>(block.data());
            some->cValues = static_cast<ULONG>(kept.size());
            for (std::size_t i = 0; i < kept.size(); ++i) {
                some->aulPropTag[i] = tags[kept[i]];
            }
            hr = offline_->DeleteProps(some, lppProblems);
        }
        // After a successful deletion the record is emptied and filled again from the copy.
        // ChangeProps adds the tags just deleted only after this function has returned, so the
        // clearing does not remove them. After a failed deletion the wrapper's record is left
        // alone.
        if (held && SUCCEEDED(hr)) {
            ClearModifiedProps(true);
            if (heldTags != nullptr) {
                AddModifiedPropTags(heldTags);
            }
            AddOfflineActions(heldActions);
        }
        // Runs whether or not the record was taken or the deletion worked; the pointer is null if
        // nothing was read.
        MAPIFreeBuffer(heldTags);
        return hr;
    });
}

// The names come from the offline message, the same object GetProps reads, so the identifiers need
// no translation. A result with some names missing is a MAPI warning, not a failure, and is logged
// as ok.
HRESULT CMessageWrapper::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                         ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
    Frame frame(this, kGetNamesFromIDs);
    SORVAN_MESSAGE_PREFIX("MsgGetNamesFromIDs");
    SORVAN_MESSAGE_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr =
        offline_->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
    if (FAILED(hr)) {
        LogError("%s: failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: ok", prefix.Text());
    }
    return hr;
}

// The identifiers returned are the offline message's own, so the client can use them in SetProps
// and GetProps on this wrapper as they are.
HRESULT CMessageWrapper::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                         LPSPropTagArray* lppPropTags) {
    Frame frame(this, kGetIDsFromNames);
    SORVAN_MESSAGE_PREFIX("MsgGetIDsFromNames");
    SORVAN_MESSAGE_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
    if (FAILED(hr)) {
        LogError("%s: failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: ok", prefix.Text());
    }
    return hr;
}

}  // namespace sorvan
