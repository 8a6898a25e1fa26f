/*
 * Copies properties from one MAPI object to another, either the full set or just the tags of a
 * given list, and deletes from the destination what the source lacks. One PropSync does one call;
 * its steps share the tag lists copy_ (still to copy), delete_ (to remove) and named_ (named tags
 * found). Named properties, bodies and transformed values leave copy_ when their own steps take
 * them, and the rest goes to one CopyProps call, so the steps depend on the order in Run. Once the
 * lists are built, a failing step does not stop the later ones; the first failure entered is the
 * result.
 */
#include "mapi/offline/transform/sync_props.h"

#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// These are identifiers, the upper 16 bits of a tag, and are compared through PROP_ID. A body tag
// is thus recognized in its 8-bit and its Unicode type alike: 0x1000001E and 0x1000001F both give
// 0x1000.
constexpr ULONG kBodyId = 0x1000;
constexpr ULONG kRtfId = 0x1009;
constexpr ULONG kHtmlId = 0x1013;
constexpr ULONG kAttachmentsId = 0x0E13;
constexpr ULONG kFirstNamedId = 0x8000;

// A MAPI buffer or a COM reference, given back by `Free` at the end of the scope; its address
// is the out-parameter of the call that fills it.
template <typename T, typename Free>
class Owned {
public:
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Reset(); }
    // Taking the address frees what is held, so a holder can be filled again without a leak. Use
    // get() to look at the pointer; `&` would empty the holder first.
    T** operator&() {
        Reset();
        return &pointer_;
    }
    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    void Reset() {
        if (pointer_ != nullptr) {
            Free{}(pointer_);
            pointer_ = nullptr;
        }
    }

private:
    T* pointer_ = nullptr;
};

struct FreeBuffer {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
template <typename T>
using Buffer = Owned<T, FreeBuffer>;
template <typename T>
using Ref = Owned<T, Released<T>>;

// A tag list laid out as SPropTagArray (count first).
class TagList {
public:
    // Element 0 is the count and the tags follow, so an empty list is one zero and storage_ has
    // Count() + 1 elements. Each method that adds or removes a tag must keep the two in step.
    TagList() : storage_(1, 0) {}
    explicit TagList(const SPropTagArray* tags) : storage_(1, 0) {
        if (tags != nullptr) {
            storage_.insert(storage_.end(), tags->aulPropTag, tags->aulPropTag + tags->cValues);
            storage_[0] = tags->cValues;
        }
    }
    ULONG Count() const { return storage_[0]; }
    bool Empty() const { return Count() == 0; }
    ULONG At(ULONG index) const { return storage_[1 + index]; }
    void Append(ULONG tag) {
        storage_.push_back(tag);
        ++storage_[0];
    }
    void RemoveAt(ULONG index) {
        storage_.erase(storage_.begin() + 1 + index);
        --storage_[0];
    }
    // Removes each entry with this identifier, whatever its type. Going from the end keeps the
    // indexes still to be visited valid after an erase.
    void RemoveId(ULONG tag) {
        for (ULONG k = Count(); k > 0; --k) {
            if (PROP_ID(At(k - 1)) == PROP_ID(tag)) {
                RemoveAt(k - 1);
            }
        }
    }
    void RemoveNamed() {
        for (ULONG k = Count(); k > 0; --k) {
            if (PROP_ID(At(k - 1)) >= kFirstNamedId) {
                RemoveAt(k - 1);
            }
        }
    }
    // Points into storage_, so it is good until the next change of the list. An empty list still
    // gives a valid array with a count of 0.
    LPSPropTagArray Array() { return reinterpret_cast<LPSPropTagArray>(storage_.data()); }

private:
    std::vector<ULONG> storage_;
};

// Whether `tags` (may be null) names the identifier of `tag`, whatever its type.
bool HasId(const SPropTagArray* tags, ULONG tag) {
    return PropTagArrayFind(tags, tag) >= 0;
}

bool IsBodyId(ULONG tag) {
    const ULONG id = PROP_ID(tag);
    return id == kBodyId || id == kRtfId || id == kHtmlId;
}

// GetProps whose answer must hold as many values as asked; MAPI_W_ERRORS_RETURNED is success.
HRESULT GetPropsChecked(LPMAPIPROP object, LPSPropTagArray tags, ULONG flags, ULONG* count,
                        LPSPropValue* values) {
    // A value that the object could not give stands in its own slot with type PT_ERROR, so callers
    // have to look at the type of each one. The count check lets them pair value i with tag i.
    HRESULT hr = object->GetProps(tags, flags, count, values);
    if (FAILED(hr)) {
        return hr;
    }
    if (*values == nullptr || *count != tags->cValues) {
        return MAPI_E_CALL_FAILED;
    }
    return S_OK;
}

// Holds borrowed pointers and serves a single Run, since the lists and the result build up as the
// steps go. The transformer, `exclude` and `only` may be null; source and destination may not.
class PropSync {
public:
    PropSync(LPMAPIPROP source, LPMAPIPROP destination, PropertyTransformer* transformer,
             const SPropTagArray* exclude, const SPropTagArray* only, bool forceBody, bool forceAttach,
             bool ignoreSetErrors)
        : source_(source),
          destination_(destination),
          transformer_(transformer),
          exclude_(exclude),
          only_(only),
          body_(forceBody),
          forceAttach_(forceAttach),
          ignoreSetErrors_(ignoreSetErrors) {}

    HRESULT Run();

private:
    const char* H() const { return header_.c_str(); }
    // Keeps the first failure; later ones show up in the log alone.
    void Enter(HRESULT hr) {
        if (FAILED(hr) && result_ == S_OK) {
            result_ = hr;
        }
    }
    // The object's property list; a failure (a missing list too) is logged as the `side`'s.
    HRESULT ReadPropList(LPMAPIPROP object, const char* side, Buffer<SPropTagArray>& tags);
    HRESULT BuildLists();
    void FilterCopyList();
    HRESULT SyncNamed();
    HRESULT MarkMissing();
    HRESULT DeleteMissing();
    void SyncBody();
    HRESULT CopyStream(ULONG tag, const char* name, const char* doneText, bool sourceMayBeMissing);
    void SyncTransformed();
    // The transformer's value for `value`, in MAPI memory chained to `root` (the first value
    // becomes the root); null after a logged failure.
    const SPropValue* Transformed(const SPropValue& value, Buffer<SPropValue>& root);
    void BulkCopy();
    void CopyAttachments();
    // CopyProps into the destination, named by the interface both objects share: a message's
    // recipients and attachments travel only between two messages.
    HRESULT CopyInto(LPSPropTagArray tags, LPSPropProblemArray* problems);
    HRESULT Finish() {
        LogInfo("%s: result code: %s", H(), FormatResult(result_).Text());
        return result_;
    }

    LPMAPIPROP source_;
    LPMAPIPROP destination_;
    PropertyTransformer* transformer_;
    const SPropTagArray* exclude_;
    const SPropTagArray* only_;
    // Starts as the caller's forceBody and is switched on by FilterCopyList when a body tag turns
    // up.
    bool body_;
    // Starts as the caller's wish and is switched on by BulkCopy when attachments have to be
    // copied on their own.
    bool forceAttach_;
    bool ignoreSetErrors_;
    std::string header_;
    TagList copy_;
    TagList delete_;
    TagList named_;
    HRESULT result_ = S_OK;
};

HRESULT PropSync::Run() {
    char header[200];
    // Built before the lists are filtered, so body_ and forceAttach_ still show what the caller
    // asked for. A longer text would be cut at the buffer's size.
    std::snprintf(
        header, sizeof header,
        "[SRCEID=%08X; DSTEID=%08X] SyncProps(hasExclude=%s, hasOnly=%s, forceBody=%s, forceAttach=%s, "
        "ignoreSetErrors=%s)",
        ObjectEntryIdHash(source_), ObjectEntryIdHash(destination_), YesNo(exclude_ != nullptr),
        YesNo(only_ != nullptr), YesNo(body_), YesNo(forceAttach_), YesNo(ignoreSetErrors_));
    header_ = header;

    // Without the lists there is nothing to go by, and nothing has been written yet, so this
    // failure ends the call.
    if (const HRESULT hr = BuildLists(); FAILED(hr)) {
        return hr;
    }
    FilterCopyList();
    // SyncNamed has to run before MarkMissing, because it takes the named tags it maps out of
    // copy_ and corrects delete_ under the destination's identifiers. DeleteMissing then runs
    // before the body and the copy, so it cannot remove what they write.
    const HRESULT named = SyncNamed();
    const HRESULT missing = MarkMissing();
    const HRESULT deleted = DeleteMissing();
    Enter(named);
    Enter(missing);
    Enter(deleted);
    if (body_) {
        SyncBody();
    }
    // An empty copy list still lets a requested attachment copy run: the caller asked for it.
    if (!copy_.Empty()) {
        SyncTransformed();
    }
    // Asked again because SyncTransformed may have taken the last tags out of the list.
    if (!copy_.Empty()) {
        BulkCopy();
    }
    CopyAttachments();
    return Finish();
}

HRESULT PropSync::ReadPropList(LPMAPIPROP object, const char* side, Buffer<SPropTagArray>& tags) {
    const HRESULT hr = object->GetPropList(MAPI_UNICODE, &tags);
    if (SUCCEEDED(hr) && tags.get() != nullptr) {
        return S_OK;
    }
    const HRESULT failure = FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    LogWarning("%s: unable to get %s properties list: %s", H(), side, FormatResult(failure).Text());
    return failure;
}

// With `only`, its tags are the copy list, and deletions are found later by comparing with the
// source. Otherwise copy_ is the source's list and delete_ starts as the destination's whole list
// without the excluded tags. With a source of {A, B} and a destination of {B, C}, delete_ starts
// with B and C, and MarkMissing takes B off again.
HRESULT PropSync::BuildLists() {
    if (only_ != nullptr) {
        copy_ = TagList(only_);
        return S_OK;
    }
    Buffer<SPropTagArray> sourceTags;
    if (const HRESULT hr = ReadPropList(source_, "source", sourceTags); FAILED(hr)) {
        return hr;
    }
    Buffer<SPropTagArray> destinationTags;
    if (const HRESULT hr = ReadPropList(destination_, "destination", destinationTags); FAILED(hr)) {
        return hr;
    }
    copy_ = TagList(sourceTags.get());
    for (ULONG k = destinationTags->cValues; k > 0; --k) {
        const ULONG tag = destinationTags->aulPropTag[k - 1];
        if (!HasId(exclude_, tag)) {
            delete_.Append(tag);
        }
    }
    return S_OK;
}

void PropSync::FilterCopyList() {
    // Runs from the end because entries are removed on the way. The exclusion is tested first, so
    // in a full copy an excluded body tag does not ask for a body copy.
    for (ULONG k = copy_.Count(); k > 0; --k) {
        const ULONG tag = copy_.At(k - 1);
        if (HasId(exclude_, tag)) {
            copy_.RemoveAt(k - 1);
            // An offline change of the compressed RTF asks for a body copy.
            if (only_ != nullptr && PROP_ID(tag) == kRtfId) {
                body_ = true;
            }
        } else if (IsBodyId(tag)) {
            // Bodies are left to SyncBody, which can fall back on streams. In a full copy a body
            // tag of the destination stays in delete_, so an old body goes away even if the source
            // has none.
            copy_.RemoveAt(k - 1);
            body_ = true;
        } else if (PROP_ID(tag) >= kFirstNamedId) {
            // Noted here but left in copy_ as well: a named tag whose name cannot be found then
            // still travels with the bulk copy. SyncNamed removes those it maps.
            named_.Append(tag);
        }
    }
}

// Carries named properties over by name, since the same name may have different identifiers in the
// two stores. The source's identifiers are turned into names, the names into the destination's
// identifiers, and the values are then written under those. From the mapping on, mappedNames,
// mappedSource, destinationTags and the values are parallel: index k means the same property in
// each.
HRESULT PropSync::SyncNamed() {
    if (named_.Empty()) {
        return S_OK;
    }
    HRESULT result = S_OK;
    // Until values were read, a failure must keep the destination's named properties: nothing
    // would replace them.
    bool valuesRead = false;
    auto finish = [&](HRESULT hr) {
        if (FAILED(hr) && !valuesRead) {
            delete_.RemoveNamed();
        }
        return hr;
    };

    // The call takes the address of a pointer to the tag array, which here points into the storage
    // of named_.
    LPSPropTagArray namedArray = named_.Array();
    ULONG nameCount = 0;
    Buffer<LPMAPINAMEID> names;
    if (const HRESULT hr = source_->GetNamesFromIDs(&namedArray, nullptr, 0, &nameCount, &names);
        FAILED(hr)) {
        LogWarning("%s: unable to get source named properties names: %s", H(), FormatResult(hr).Text());
        return finish(hr);
    }
    if (names.get() == nullptr || nameCount != named_.Count()) {
        LogError(
            "%s: unexpected result fetching source named properties names: %u values requested, %u values "
            "received",
            H(), static_cast<unsigned>(named_.Count()), static_cast<unsigned>(nameCount));
        // Nothing is mapped; the named tags go on to the bulk copy under their own identifiers, and
        // the destination's own named properties are not deleted for want of a match.
        delete_.RemoveNamed();
        return S_OK;
    }
    std::vector<LPMAPINAMEID> mappedNames;
    TagList mappedSource;
    // Moves each named tag whose name is known from copy_ to the two mapped lists. A tag without a
    // name stays in copy_.
    for (ULONG k = copy_.Count(); k > 0; --k) {
        const ULONG tag = copy_.At(k - 1);
        if (PROP_ID(tag) < kFirstNamedId) {
            continue;
        }
        for (ULONG j = 0; j < nameCount; ++j) {
            if (names.get()[j] == nullptr || PROP_ID(named_.At(j)) != PROP_ID(tag)) {
                continue;
            }
            copy_.RemoveAt(k - 1);
            // A PT_ERROR entry has no usable type to read or write with, so it leaves copy_
            // without being mapped.
            if (PROP_TYPE(named_.At(j)) != PT_ERROR) {
                // The pointer belongs to the `names` buffer, which must therefore live until
                // GetIDsFromNames has returned.
                mappedNames.push_back(names.get()[j]);
                mappedSource.Append(named_.At(j));
            }
            break;
        }
    }
    if (mappedNames.empty()) {
        return S_OK;
    }
    Buffer<SPropTagArray> destinationTags;
    if (const HRESULT hr = destination_->GetIDsFromNames(static_cast<ULONG>(mappedNames.size()),
                                                         mappedNames.data(), MAPI_CREATE, &destinationTags);
        FAILED(hr)) {
        LogWarning("%s: unable to get destination named properties ids: %s", H(), FormatResult(hr).Text());
        return finish(hr);
    }
    // The loops below pair the lists by index, so an answer of another length cannot be used.
    if (destinationTags.get() == nullptr || destinationTags->cValues != mappedNames.size()) {
        LogError(
            "%s: unexpected result fetching destination named properties ids: %u values requested, %u values "
            "received",
            H(), static_cast<unsigned>(mappedNames.size()),
            destinationTags.get() == nullptr ? 0u : static_cast<unsigned>(destinationTags->cValues));
        return finish(MAPI_E_NOT_FOUND);
    }
    // GetIDsFromNames may leave the type open; the source's type is then filled in. For a source
    // tag 0x8005001F and an answer of 0x81230000 the target becomes 0x8123001F.
    for (ULONG k = 0; k < destinationTags->cValues; ++k) {
        ULONG& tag = destinationTags->aulPropTag[k];
        if (PROP_TYPE(tag) == PT_UNSPECIFIED) {
            tag = PROP_TAG(PROP_TYPE(mappedSource.At(k)), PROP_ID(tag));
        }
    }
    ULONG count = 0;
    Buffer<SPropValue> values;
    if (const HRESULT hr = GetPropsChecked(source_, mappedSource.Array(), MAPI_UNICODE, &count, &values);
        FAILED(hr)) {
        LogWarning("%s: unable to get source named properties: %s", H(), FormatResult(hr).Text());
        return finish(hr);
    }
    valuesRead = true;
    std::vector<SPropValue> writes;
    Buffer<SPropValue> transformedRoot;
    for (ULONG i = 0; i < count; ++i) {
        SPropValue& value = values.get()[i];
        const ULONG target = destinationTags->aulPropTag[i];
        // In a full copy the target is already in delete_ if the destination has it and it is not
        // excluded. With `only`, delete_ starts empty and the target has to be added here.
        if (PROP_TYPE(value.ulPropTag) == PT_ERROR) {
            if (only_ != nullptr) {
                delete_.Append(target);  // gone from the source
            }
            continue;
        }
        // The source tag has left copy_, so MarkMissing will not spare its counterpart. Without
        // this, DeleteMissing would remove the value written here. It comes before the checks
        // below, so a value that cannot be written leaves the destination's old one in place.
        if (only_ == nullptr) {
            delete_.RemoveId(target);
        }
        // Under a tag of another type, the destination would read the wrong member of the value
        // union.
        if (PROP_TYPE(value.ulPropTag) != PROP_TYPE(target)) {
            LogError("%s: property type mismatch for named property %08X: %04X vs %04X", H(),
                     static_cast<unsigned>(value.ulPropTag),
                     static_cast<unsigned>(PROP_TYPE(value.ulPropTag)),
                     static_cast<unsigned>(PROP_TYPE(target)));
            continue;
        }
        if (transformer_ != nullptr && transformer_->NeedsValueTransform(&value)) {
            const SPropValue* out = Transformed(value, transformedRoot);
            if (out == nullptr) {
                continue;
            }
            // A shallow copy: its data stays in the memory chained to transformedRoot, which lives
            // until SetProps has run. The target found by name replaces the tag the transformer
            // gave.
            SPropValue written = *out;
            written.ulPropTag = target;
            writes.push_back(written);
            continue;
        }
        // Shallow as well; the data stays in `values`.
        SPropValue written = value;
        written.ulPropTag = target;
        writes.push_back(written);
    }
    if (writes.empty()) {
        return result;
    }
    if (const HRESULT hr = destination_->SetProps(static_cast<ULONG>(writes.size()), writes.data(), nullptr);
        FAILED(hr)) {
        if (ignoreSetErrors_) {
            LogInfo("%s: unable to set destination named properties: %s; error ignored", H(),
                    FormatResult(hr).Text());
        } else {
            LogWarning("%s: unable to set destination named properties: %s", H(), FormatResult(hr).Text());
            result = hr;
        }
    }
    return result;
}

// Settles what is deleted. In a full copy, whatever is about to be copied leaves delete_, matched
// by identifier so that a change of type does not cause a deletion. With `only`, a listed tag that
// the source lacks moves from copy_ to delete_: for {PR_SUBJECT_W, PR_IMPORTANCE} and a source
// without an importance, the subject is copied and the importance deleted.
HRESULT PropSync::MarkMissing() {
    if (only_ == nullptr) {
        for (ULONG k = 0; k < copy_.Count(); ++k) {
            delete_.RemoveId(copy_.At(k));
        }
        return S_OK;
    }
    Buffer<SPropTagArray> sourceTags;
    // On failure both lists stay as they are, and Run goes on with them.
    if (const HRESULT hr = ReadPropList(source_, "source", sourceTags); FAILED(hr)) {
        return hr;
    }
    for (ULONG k = copy_.Count(); k > 0; --k) {
        const ULONG tag = copy_.At(k - 1);
        // An object property (the attachment or recipient table) need not show in the list; the
        // copy decides whether the source has one.
        if (PROP_TYPE(tag) != PT_OBJECT && !HasId(sourceTags.get(), tag)) {
            copy_.RemoveAt(k - 1);
            delete_.Append(tag);
        }
    }
    return S_OK;
}

// A refusal counts as success when the caller ignores set errors; otherwise it is returned for Run
// to enter.
HRESULT PropSync::DeleteMissing() {
    if (delete_.Empty()) {
        return S_OK;
    }
    if (const HRESULT hr = destination_->DeleteProps(delete_.Array(), nullptr); FAILED(hr)) {
        if (ignoreSetErrors_) {
            LogInfo("%s: unable to delete destination properties: %s; error ignored", H(),
                    FormatResult(hr).Text());
            return S_OK;
        }
        LogWarning("%s: unable to delete destination properties: %s", H(), FormatResult(hr).Text());
        return hr;
    }
    return S_OK;
}

// Replaces one property of the destination through streams, for values that may be too large for
// GetProps. With `sourceMayBeMissing`, MAPI_E_NOT_FOUND from opening the source is returned
// without a warning, so that the caller can treat it as no failure.
HRESULT PropSync::CopyStream(ULONG tag, const char* name, const char* doneText, bool sourceMayBeMissing) {
    Ref<IStream> from;
    if (const HRESULT hr =
            source_->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&from));
        FAILED(hr)) {
        if (sourceMayBeMissing && hr == MAPI_E_NOT_FOUND) {
            return hr;
        }
        LogWarning("%s: unable to open source %s stream: %s", H(), name, FormatResult(hr).Text());
        return hr;
    }
    // The size bounds the copy below. STATFLAG_NONAME leaves out the name, which would otherwise
    // have to be freed.
    STATSTG stat{};
    if (const HRESULT hr = from->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) {
        LogError("%s: stat error for source %s stream: %s", H(), name, FormatResult(hr).Text());
        return hr;
    }
    // Opened after the source on purpose of order: MAPI_CREATE may make the property, and a source
    // without one should not leave an empty stream behind.
    Ref<IStream> to;
    if (const HRESULT hr = destination_->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                                      reinterpret_cast<LPUNKNOWN*>(&to));
        FAILED(hr)) {
        LogWarning("%s: unable to open destination %s stream: %s", H(), name, FormatResult(hr).Text());
        return hr;
    }
    // An old stream that is longer than the new one would keep its tail: 900 bytes written over
    // 1000 would leave the last 100.
    ULARGE_INTEGER zero{};
    if (const HRESULT hr = to->SetSize(zero); FAILED(hr)) {
        LogError("%s: truncate error for destination %s stream: %s", H(), name, FormatResult(hr).Text());
        return hr;
    }
    HRESULT hr = from->CopyTo(to.get(), stat.cbSize, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        hr = to->Commit(0);
    }
    if (FAILED(hr)) {
        LogWarning("%s: unable to copy %s: %s", H(), name, FormatResult(hr).Text());
        return hr;
    }
    LogInfo("%s: %s", H(), doneText);
    return S_OK;
}

// Copies the plain text first, then the RTF, then the HTML. Each form has its own result, so a
// failure in one does not keep the next from being tried.
void PropSync::SyncBody() {
    LogDebug("%s: clear old body properties", H());
    {
        // Clears all three forms, so that none of the old message text remains beside the new. The
        // result is not looked at, since the properties need not exist.
        SizedSPropTagArray<3> old = {3, {PR_BODY_W, PR_HTML, PR_RTF_COMPRESSED}};
        (void)destination_->DeleteProps(old.AsTagArray(), nullptr);
    }
    HRESULT bodyResult = S_OK;
    {
        SizedSPropTagArray<1> tags = {1, {PR_BODY_W}};
        ULONG count = 0;
        Buffer<SPropValue> value;
        HRESULT hr = GetPropsChecked(source_, tags.AsTagArray(), MAPI_UNICODE, &count, &value);
        // GetProps can succeed as a call while the one value carries the error. Folding that error
        // into hr lets the branches below handle both ways of failing.
        if (SUCCEEDED(hr) && PROP_TYPE(value->ulPropTag) == PT_ERROR) {
            hr = value->Value.err;
        }
        if (SUCCEEDED(hr)) {
            if (const HRESULT set = destination_->SetProps(1, value.get(), nullptr); FAILED(set)) {
                LogWarning("%s: unable to set body property: %s", H(), FormatResult(set).Text());
                bodyResult = set;
            } else {
                LogInfo("%s: body property synchronized", H());
            }
        } else if (hr == MAPI_E_NOT_ENOUGH_MEMORY) {
            // This is how GetProps answers for a value too large to return directly; the text is
            // then read as a stream.
            bodyResult = CopyStream(PR_BODY_W, "unicode body", "body stream synchronized", false);
        } else if (hr == MAPI_E_NOT_FOUND) {
            LogInfo("%s: no body property", H());
        } else {
            LogWarning("%s: unable to get body property: %s", H(), FormatResult(hr).Text());
            bodyResult = hr;
        }
    }
    Enter(bodyResult);

    // The order matters: the answer is read below as HTML at index 0 and RTF at index 1.
    SizedSPropTagArray<2> tags = {2, {PR_HTML, PR_RTF_COMPRESSED}};
    ULONG count = 0;
    Buffer<SPropValue> values;
    if (const HRESULT hr = GetPropsChecked(source_, tags.AsTagArray(), MAPI_UNICODE, &count, &values);
        FAILED(hr)) {
        if (hr == MAPI_E_NOT_FOUND) {
            LogInfo("%s: no source html or rtf properties", H());
        } else {
            LogWarning("%s: unable to get source html or rft properties: %s", H(), FormatResult(hr).Text());
        }
        return;
    }
    // An error other than "not found" still counts as present. A large HTML body, for instance,
    // comes back with identifier 0x1013, type PT_ERROR and MAPI_E_NOT_ENOUGH_MEMORY, and is then
    // copied as a stream.
    auto present = [](const SPropValue& value, ULONG id) {
        return PROP_ID(value.ulPropTag) == id &&
               (PROP_TYPE(value.ulPropTag) != PT_ERROR || value.Value.err != MAPI_E_NOT_FOUND);
    };
    const SPropValue& html = values.get()[0];
    const SPropValue& rtf = values.get()[1];
    const bool hasHtml = present(html, kHtmlId);
    const bool hasRtf = present(rtf, kRtfId);
    if (!hasHtml && !hasRtf) {
        LogInfo("%s: no source html or rtf properties found", H());
        return;
    }
    if (hasRtf) {
        if (PROP_TYPE(rtf.ulPropTag) != PT_ERROR) {
            SPropValue copy = rtf;
            // A failure here is just logged, because the stream copy that follows writes the same
            // property and decides the result.
            if (const HRESULT hr = destination_->SetProps(1, &copy, nullptr); FAILED(hr)) {
                LogWarning("%s: unable to set rtf property: %s", H(), FormatResult(hr).Text());
            } else {
                LogInfo("%s: rtf property synchronized", H());
            }
        } else {
            LogInfo("%s: source rtf property not found; use rtf stream", H());
        }
        // A lost formatted body is a failure of the call, as a lost HTML body is.
        const HRESULT rtfResult = CopyStream(PR_RTF_COMPRESSED, "rtf body", "rtf stream synchronized", false);
        if (SUCCEEDED(rtfResult)) {
            // Set once the stream has arrived: FALSE tells the store not to take the RTF and the
            // plain text as matching. A failure to set it does not change the result.
            SPropValue inSync{};
            inSync.ulPropTag = PR_RTF_IN_SYNC;
            inSync.Value.b = FALSE;
            if (const HRESULT hr = HrSetOneProp(destination_, &inSync); FAILED(hr)) {
                LogWarning("%s: unable to set RtfInSync property on destination: %s", H(),
                           FormatResult(hr).Text());
            }
        }
        Enter(rtfResult);
    }
    if (PROP_TYPE(html.ulPropTag) != PT_ERROR && PROP_ID(html.ulPropTag) == kHtmlId) {
        SPropValue copy = html;
        if (const HRESULT hr = destination_->SetProps(1, &copy, nullptr); FAILED(hr)) {
            LogWarning("%s: unable to set html property: %s", H(), FormatResult(hr).Text());
        } else {
            LogInfo("%s: html property synchronized", H());
        }
    } else {
        LogInfo("%s: source html property not found; use html stream", H());
    }
    // Reached also when the source has RTF alone, so a missing HTML stream is allowed for and
    // counts as success.
    HRESULT htmlResult = CopyStream(PR_HTML, "html body", "html stream synchronized", true);
    if (htmlResult == MAPI_E_NOT_FOUND) {
        LogInfo("%s: source html property not found", H());
        htmlResult = S_OK;
    }
    Enter(htmlResult);
}

// Passing the root as parent ties each later value's memory to the first, so that freeing the root
// frees them all. The returned pointer is valid as long as `root` holds its block.
const SPropValue* PropSync::Transformed(const SPropValue& value, Buffer<SPropValue>& root) {
    SPropValue* out = nullptr;
    const HRESULT hr = transformer_->TransformProp(&value, &out, root.get());
    if (FAILED(hr) || out == nullptr) {
        const HRESULT failure = FAILED(hr) ? hr : MAPI_E_TOO_COMPLEX;
        LogWarning("%s: error transforming source named property %08X: %s", H(),
                   static_cast<unsigned>(value.ulPropTag), FormatResult(failure).Text());
        // Without a root, `out` is a block of its own and has to be freed here. With one, it is
        // chained to the root and is freed along with it.
        if (out != nullptr && root.get() == nullptr) {
            MAPIFreeBuffer(out);
        }
        return nullptr;
    }
    // The first value becomes the root. Taking the holder's address would free its content, but it
    // is empty at this point.
    if (root.get() == nullptr) {
        *&root = out;
    }
    return out;
}

// Works in two stages: the tag test picks what is worth reading, and the value test then decides
// on the data. What needs no change, or fails to transform, stays in copy_ for the bulk copy.
void PropSync::SyncTransformed() {
    if (transformer_ == nullptr) {
        return;
    }
    TagList wanted;
    for (ULONG k = 0; k < copy_.Count(); ++k) {
        if (transformer_->NeedsTagTransform(copy_.At(k))) {
            wanted.Append(copy_.At(k));
        }
    }
    if (wanted.Empty()) {
        return;
    }
    ULONG count = 0;
    Buffer<SPropValue> values;
    if (const HRESULT hr = GetPropsChecked(source_, wanted.Array(), MAPI_UNICODE, &count, &values);
        FAILED(hr)) {
        LogWarning("%s: unable to get source properties for transformation: %s", H(),
                   FormatResult(hr).Text());
        // The failure is not entered: the tags are still in copy_ and are copied unchanged.
        return;
    }
    std::vector<SPropValue> writes;
    Buffer<SPropValue> root;
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& value = values.get()[i];
        if (!transformer_->NeedsValueTransform(&value)) {
            continue;
        }
        const SPropValue* out = Transformed(value, root);
        if (out == nullptr) {
            continue;  // stays in the copy list: copied unchanged below
        }
        writes.push_back(*out);
        // Taken out so that the bulk copy does not overwrite the transformed value with the
        // source's own. This holds too if the SetProps below fails: the property is then not tried
        // again.
        copy_.RemoveId(value.ulPropTag);
    }
    if (writes.empty()) {
        return;
    }
    if (const HRESULT hr = destination_->SetProps(static_cast<ULONG>(writes.size()), writes.data(), nullptr);
        FAILED(hr)) {
        if (ignoreSetErrors_) {
            LogInfo("%s: unable to set destination transformed properties: %s; error ignored", H(),
                    FormatResult(hr).Text());
        } else {
            LogWarning("%s: unable to set destination transformed properties: %s", H(),
                       FormatResult(hr).Text());
            Enter(hr);
        }
    }
}

// Tries one CopyProps for all that is left. If the call itself fails, its code is logged but not
// entered; the properties are then copied one by one, and their outcomes make the result.
void PropSync::BulkCopy() {
    Buffer<SPropProblemArray> problems;
    const HRESULT hr = CopyInto(copy_.Array(), &problems);
    if (SUCCEEDED(hr)) {
        // A property the destination refused stays a problem of that property; one whose write
        // was cut by the connection (a server folder's rename above all) is the copy's failure:
        // it did not happen, and the caller must keep what it still has to send.
        for (ULONG k = 0; problems.get() != nullptr && k < problems->cProblem; ++k) {
            const HRESULT problem = static_cast<HRESULT>(problems->aProblem[k].scode);
            // An HRESULT made from a Win32 error, such as 0x800706BA, has facility 7 and matches
            // the first test. MAPI_E_NETWORK_ERROR is 0x80040115 with facility 4, so it needs a
            // test of its own.
            if (HRESULT_FACILITY(problem) == FACILITY_WIN32 || problem == MAPI_E_NETWORK_ERROR) {
                LogWarning("%s: copy properties problem: propTag=%08X; error=%s; connection lost", H(),
                           static_cast<unsigned>(problems->aProblem[k].ulPropTag),
                           FormatResult(problem).Text());
                Enter(problem);
            }
        }
        return;
    }
    const char* ignored = ignoreSetErrors_ ? "error ignored; " : "";
    // One pointer picks the level for all the messages below: plain information when the caller
    // ignores set errors, a warning otherwise.
    auto log = ignoreSetErrors_ ? &LogInfo : &LogWarning;
    if (problems.get() == nullptr || problems->cProblem == 0) {
        log("%s: copy properties failed: %s; no problems reported; %stry one-by-one copy", H(),
            FormatResult(hr).Text(), ignored);
    } else {
        log("%s: copy properties failed: %s; %u problems reported; %stry one-by-one copy", H(),
            FormatResult(hr).Text(), static_cast<unsigned>(problems->cProblem), ignored);
        for (ULONG k = 0; k < problems->cProblem; ++k) {
            log("%s: copy properties problem #%u: propTag=%08X; error=%s%s", H(), static_cast<unsigned>(k),
                static_cast<unsigned>(problems->aProblem[k].ulPropTag),
                FormatResult(static_cast<HRESULT>(problems->aProblem[k].scode)).Text(),
                ignoreSetErrors_ ? "; error ignored" : "");
        }
    }
    // Object properties cannot be read as plain values, so they leave the list before GetProps.
    // For attachments forceAttach_ is set instead, and the tag has to go from copy_, since
    // CopyAttachments does nothing while it is listed there.
    for (ULONG k = copy_.Count(); k > 0; --k) {
        const ULONG tag = copy_.At(k - 1);
        if (PROP_ID(tag) == kAttachmentsId) {
            copy_.RemoveAt(k - 1);
            forceAttach_ = true;
        } else if (PROP_TYPE(tag) == PT_OBJECT) {
            copy_.RemoveAt(k - 1);
        }
    }
    if (copy_.Empty()) {
        return;
    }
    ULONG count = 0;
    Buffer<SPropValue> values;
    if (const HRESULT got = GetPropsChecked(source_, copy_.Array(), 0, &count, &values); FAILED(got)) {
        LogWarning("%s: copy properties failed - unable to get source properties: %s", H(),
                   FormatResult(got).Text());
        Enter(got);
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        SPropValue& value = values.get()[i];
        // The tag is logged from copy_, because the value's own tag carries PT_ERROR in place of
        // the type. The index is the same in both.
        if (PROP_TYPE(value.ulPropTag) == PT_ERROR) {
            LogWarning("%s: skip source property #%u: propTag=%08X; error=%s", H(), static_cast<unsigned>(i),
                       static_cast<unsigned>(copy_.At(i)), FormatResult(value.Value.err).Text());
            Enter(value.Value.err);
            continue;
        }
        // One property per call, so a refusal affects that property alone and the loop goes on.
        if (const HRESULT set = HrSetOneProp(destination_, &value); FAILED(set)) {
            // The destination computes this one itself (its identity): refused by design, as the
            // bulk copy reports it, and no failure of the copy.
            if (ignoreSetErrors_ || set == MAPI_E_COMPUTED) {
                LogInfo("%s: cannot copy property #%u: propTag=%08X; error=%s; error ignored", H(),
                        static_cast<unsigned>(i), static_cast<unsigned>(value.ulPropTag),
                        FormatResult(set).Text());
            } else {
                LogWarning("%s: cannot copy property #%u: propTag=%08X; error=%s", H(),
                           static_cast<unsigned>(i), static_cast<unsigned>(value.ulPropTag),
                           FormatResult(set).Text());
                Enter(set);
            }
        }
    }
}

// The interface identifier and the destination pointer must belong together, so the message
// pointers are used when both objects answer to IID_IMessage; otherwise the copy is made as plain
// IMAPIProp. `problems` may be null; if it is given, the caller frees the array.
HRESULT PropSync::CopyInto(LPSPropTagArray tags, LPSPropProblemArray* problems) {
    Ref<IMessage> sourceMessage;
    Ref<IMessage> destinationMessage;
    if (SUCCEEDED(source_->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&sourceMessage))) &&
        SUCCEEDED(
            destination_->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&destinationMessage)))) {
        return source_->CopyProps(tags, 0, nullptr, &IID_IMessage, destinationMessage.get(), 0, problems);
    }
    return source_->CopyProps(tags, 0, nullptr, &IID_IMAPIProp, destination_, 0, problems);
}

void PropSync::CopyAttachments() {
    // A tag still in copy_ means that the bulk copy has already carried the attachments. With an
    // empty copy_ the test is false, and a requested copy runs even though BulkCopy did not.
    if (!forceAttach_ || HasId(copy_.Array(), PR_MESSAGE_ATTACHMENTS)) {
        return;
    }
    SizedSPropTagArray<1> tags = {1, {PR_MESSAGE_ATTACHMENTS}};
    if (const HRESULT hr = CopyInto(tags.AsTagArray(), nullptr); FAILED(hr)) {
        LogWarning("%s: copy attachments failed: %s", H(), FormatResult(hr).Text());
        Enter(hr);
    }
}

}  // namespace

// Gives the short form of an entry ID used in the log header. It is 0 for a null object and for
// one whose PR_ENTRYID is missing or not binary, so a log line can be written in those cases too.
std::uint32_t ObjectEntryIdHash(LPMAPIPROP object) {
    if (object == nullptr) {
        return 0;
    }
    Buffer<SPropValue> value;
    if (FAILED(HrGetOneProp(object, PR_ENTRYID, &value)) || value.get() == nullptr ||
        PROP_TYPE(value->ulPropTag) != PT_BINARY) {
        return 0;
    }
    return HashEntryId(value->Value.bin.cb, value->Value.bin.lpb);
}

HRESULT SyncProps(LPMAPIPROP source, LPMAPIPROP destination, PropertyTransformer* transformer,
                  const SPropTagArray* exclude, const SPropTagArray* only, bool forceBody, bool forceAttach,
                  bool ignoreSetErrors) {
    if (source == nullptr || destination == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // PropSync keeps its lists in vectors and its header in a string, whose allocations can throw.
    // Its whole life therefore lies inside the wrapped call, and its destructors give back the
    // buffers on the way out.
    return CatchAndMap("SyncProps", [&] {
        PropSync sync(source, destination, transformer, exclude, only, forceBody, forceAttach,
                      ignoreSetErrors);
        return sync.Run();
    });
}

}  // namespace sorvan
