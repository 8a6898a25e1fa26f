/*
 * Copies properties and sub-objects from one MAPI object to another, and builds on that to copy
 * messages and whole folders between stores. An entry point works out the tags and the sub-objects
 * to take, then one recursive step copies the values, and after them the recipients, attachments
 * and attached message. A property the destination refuses becomes a problem entry, while a
 * failing call ends the copy with its code; what was already written is not undone. Sub-objects
 * are saved from the inside out, but saving the destination passed to the property copies is left
 * to their caller. Moves delete from the source after copying.
 */
#include "platform/mapi/host/object_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"

namespace mapi::host {
namespace {

static_assert(sizeof(SRow) == sizeof(ADRENTRY) && offsetof(SRow, cValues) == offsetof(ADRENTRY, cValues) &&
                  offsetof(SRow, lpProps) == offsetof(ADRENTRY, rgPropVals) &&
                  offsetof(SRowSet, aRow) == offsetof(ADRLIST, aEntries),
              "a row set is handed to ModifyRecipients as an address list");

// Any other bit is refused by CheckArguments. MAPI_MOVE and MAPI_NOREPLACE change what is done
// below; the other two are accepted without effect.
constexpr ULONG kKnownFlags = MAPI_MOVE | MAPI_NOREPLACE | MAPI_DECLINE_OK | MAPI_DIALOG;
constexpr ULONG kChunk = 64 * 1024;
// A stream longer than this is not copied (a problem entry): the source would have to be broken.
constexpr std::uint64_t kMaxStreamBytes = 0xFFFFFFFFULL;

// The values that name an object rather than describe it.
constexpr ULONG kIdentityTags[] = {
    PR_ENTRYID,           PR_INSTANCE_KEY,     PR_RECORD_KEY,        PR_PARENT_ENTRYID,
    PR_STORE_ENTRYID,     PR_STORE_RECORD_KEY, PR_OBJECT_TYPE,       PR_ACCESS,
    PR_ACCESS_LEVEL,      PR_ATTACH_NUM,       PR_MAPPING_SIGNATURE, PR_MDB_PROVIDER,
    PR_STORE_SUPPORT_MASK};

// Compares the upper 16 bits and ignores the type, so 0x0037001F and 0x0037001E, a subject as
// Unicode and as 8-bit text, count as the same property. It also matches a tag whose type has
// become PT_ERROR.
bool SameId(ULONG a, ULONG b) {
    return PROP_ID(a) == PROP_ID(b);
}

bool IsIdentity(ULONG tag) {
    return std::any_of(std::begin(kIdentityTags), std::end(kIdentityTags),
                       [tag](ULONG identity) { return SameId(tag, identity); });
}

// A null list names nothing, so callers can pass an optional exclusion list straight through.
bool Names(const SPropTagArray* tags, ULONG tag) {
    return tags != nullptr && std::any_of(tags->aulPropTag, tags->aulPropTag + tags->cValues,
                                          [tag](ULONG t) { return SameId(t, tag); });
}

// Gives back one COM reference. unique_ptr does not call its deleter for a null pointer, so no
// check is needed.
struct ReleaseUnknown {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <class T>
using Ref = std::unique_ptr<T, ReleaseUnknown>;

struct FreeBuffer {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
// Owns a block that MAPI allocated, such as a GetProps result. Pointers inside the values point
// into that block and die with it.
template <class T>
using Buffer = std::unique_ptr<T, FreeBuffer>;

// FreeProws frees the property array of each row as well as the set, which MAPIFreeBuffer on the
// set alone would not do.
struct FreeRows {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using Rows = std::unique_ptr<SRowSet, FreeRows>;

// Gathers the properties that could not be copied while the copy goes on, and turns them into one
// MAPI array at the end.
class Problems {
public:
    void Add(ULONG index, ULONG tag, SCODE code) { list_.push_back({index, tag, code}); }
    // A null array means nothing was refused. The entries are copied, so the caller still frees
    // the array.
    void Add(const SPropProblemArray* problems) {
        if (problems != nullptr) {
            list_.insert(list_.end(), problems->aProblem, problems->aProblem + problems->cProblem);
        }
    }
    void Append(const Problems& other) { list_.insert(list_.end(), other.list_.begin(), other.list_.end()); }
    // Matches by identifier alone, so a refusal counts even if it was reported with another type.
    bool Refused(ULONG tag) const {
        return std::any_of(list_.begin(), list_.end(),
                           [tag](const SPropProblem& p) { return SameId(p.ulPropTag, tag); });
    }
    // Into the caller's out pointer, one block; nothing when it asked for none.
    HRESULT Hand(LPSPropProblemArray* out) const {
        return out != nullptr ? NewProblemArray(list_, MAPIAllocateBuffer, out) : S_OK;
    }

private:
    std::vector<SPropProblem> list_;
};

// Which sub-objects a copy takes with it.
struct SubObjects {
    bool recipients = false;
    bool attachments = false;
    bool embedded = false;
};

// A void pointer may only be cast back to the interface it was made from, so the cast goes to the
// interface that iid names and from there up to IMAPIProp. With any other iid the pointer must
// already be an IMAPIProp.
IMAPIProp* AsProp(const IID& iid, void* object) {
    if (iid == IID_IMessage) {
        return static_cast<IMessage*>(object);
    }
    if (iid == IID_IAttachment) {
        return static_cast<IAttach*>(object);
    }
    if (iid == IID_IMAPIFolder) {
        return static_cast<IMAPIFolder*>(object);
    }
    return static_cast<IMAPIProp*>(object);
}

bool SameObject(IMAPIProp* a, IMAPIProp* b) {
    if (a == b) {
        return true;
    }
    void* left = nullptr;
    void* right = nullptr;
    // COM promises the same IUnknown pointer for one object whichever interface is asked, so this
    // finds a match even when a and b differ. If either query fails, the objects count as
    // different.
    const bool same = SUCCEEDED(a->QueryInterface(IID_IUnknown, &left)) &&
                      SUCCEEDED(b->QueryInterface(IID_IUnknown, &right)) && left == right;
    if (left != nullptr) {
        static_cast<IUnknown*>(left)->Release();
    }
    if (right != nullptr) {
        static_cast<IUnknown*>(right)->Release();
    }
    return same;
}

// Copies one value too large for GetProps, in chunks. The tags differ when a named property has
// another identifier in the destination.
HRESULT CopyStream(IMAPIProp* source, IMAPIProp* destination, ULONG tag, ULONG target) {
    LPUNKNOWN in = nullptr;
    if (const HRESULT hr = source->OpenProperty(tag, &IID_IStream, STGM_READ, 0, &in); FAILED(hr)) {
        return hr;
    }
    const Ref<IUnknown> input(in);
    LPUNKNOWN out = nullptr;
    if (const HRESULT hr =
            destination->OpenProperty(target, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY, &out);
        FAILED(hr)) {
        return hr;
    }
    const Ref<IUnknown> output(out);
    // OpenProperty returns the interface that was asked for behind an IUnknown pointer, so a
    // static cast is enough; the Ref objects above keep both streams alive.
    auto* reader = static_cast<IStream*>(in);
    auto* writer = static_cast<IStream*>(out);
    std::vector<char> chunk(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        ULONG read = 0;
        if (const HRESULT hr = reader->Read(chunk.data(), kChunk, &read); FAILED(hr)) {
            return hr;
        }
        if (read == 0) {
            break;
        }
        // A source that reports more than it was asked for must not make Write read past the end
        // of the chunk.
        read = std::min(read, kChunk);
        total += read;
        // The total is 64 bits wide, so it can pass the limit without wrapping: 0xFFFFFFFF bytes
        // are still copied, one more is not.
        if (total > kMaxStreamBytes) {
            return MAPI_E_TOO_BIG;
        }
        ULONG written = 0;
        if (const HRESULT hr = writer->Write(chunk.data(), read, &written); FAILED(hr)) {
            return hr;
        }
        // Write may report success and still store less than it was given; that would leave a
        // truncated value, so it counts as a full medium.
        if (written != read) {
            return STG_E_MEDIUMFULL;
        }
    }
    // Committed once everything is written; the error returns above leave without a commit.
    return writer->Commit(STGC_DEFAULT);
}

// The pairs of `tags` (the source's) and `targets` (the destination's) whose target the
// destination holds no value for.
HRESULT WithoutHeld(IMAPIProp* destination, std::vector<ULONG>* tags, std::vector<ULONG>* targets) {
    if (tags->empty()) {
        return S_OK;
    }
    // GetProps answers with one value for each requested tag, in the same order, so held[i]
    // belongs to the pair at index i.
    DynamicTagArray request(*targets);
    ULONG count = 0;
    LPSPropValue held = nullptr;
    const HRESULT hr = destination->GetProps(request.Array(), MAPI_UNICODE, &count, &held);
    if (FAILED(hr)) {
        return hr;
    }
    const Buffer<SPropValue> owned(held);
    std::vector<ULONG> absent;
    std::vector<ULONG> absentTargets;
    for (ULONG i = 0; i < count && i < tags->size(); ++i) {
        // Only "not found" means absent. A value too large to return also comes back as PT_ERROR,
        // but with MAPI_E_NOT_ENOUGH_MEMORY; the destination does hold it, so its pair is dropped
        // here and the value is not replaced.
        if (PROP_TYPE(held[i].ulPropTag) == PT_ERROR && held[i].Value.err == MAPI_E_NOT_FOUND) {
            absent.push_back((*tags)[i]);
            absentTargets.push_back((*targets)[i]);
        }
    }
    *tags = std::move(absent);
    *targets = std::move(absentTargets);
    return S_OK;
}

// The destination's tag of each of `tags`: a named property (identifier 0x8000 and above) under
// the identifier the destination's store gives its name (made there when new), since the two
// objects may live in stores that number names apart; the others as they are. A named tag the
// source gives no name is left out (its value could only land on another name's identifier);
// a source or destination without names keeps the identifiers as they are.
HRESULT MapNamedTags(IMAPIProp* source, IMAPIProp* destination, std::vector<ULONG>* tags,
                     std::vector<ULONG>* targets) {
    *targets = *tags;
    // Remembers where each named tag stood in the full list. For tags {0x0037001F, 0x8005001F}, at
    // is {1} and named is {0x8005001F}.
    std::vector<std::size_t> at;
    std::vector<ULONG> named;
    for (std::size_t i = 0; i < tags->size(); ++i) {
        if (PROP_ID((*tags)[i]) >= 0x8000) {
            at.push_back(i);
            named.push_back((*tags)[i]);
        }
    }
    if (named.empty()) {
        return S_OK;
    }
    DynamicTagArray request(named);
    LPSPropTagArray asked = request.Array();
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    if (const HRESULT hr = source->GetNamesFromIDs(&asked, nullptr, 0, &count, &names);
        FAILED(hr) || count != named.size()) {
        MAPIFreeBuffer(names);
        return S_OK;
    }
    const Buffer<LPMAPINAMEID> ownedNames(names);
    std::vector<LPMAPINAMEID> known;
    std::vector<std::size_t> knownAt;
    for (ULONG k = 0; k < count; ++k) {
        // A name without a property set GUID counts as no name. Its target becomes 0, the mark by
        // which the last loop drops the pair.
        if (names[k] != nullptr && names[k]->lpguid != nullptr) {
            known.push_back(names[k]);
            knownAt.push_back(at[k]);
        } else {
            (*targets)[at[k]] = 0;
        }
    }
    if (!known.empty()) {
        LPSPropTagArray ids = nullptr;
        // The entries of known point into the block that ownedNames holds, so that block has to
        // live until this call is done.
        const HRESULT hr =
            destination->GetIDsFromNames(static_cast<ULONG>(known.size()), known.data(), MAPI_CREATE, &ids);
        const Buffer<SPropTagArray> ownedIds(ids);
        if (FAILED(hr) || ids == nullptr || ids->cValues != known.size()) {
            // The destination has no named properties. Restoring the full list also undoes the
            // zeros set above, so even the nameless tags are kept.
            if (hr == MAPI_E_NO_SUPPORT) {
                *targets = *tags;
                return S_OK;
            }
            return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
        }
        for (std::size_t k = 0; k < known.size(); ++k) {
            // Only the identifier comes from the destination; the type stays the source's. If
            // 0x8005001F is answered with 0x80120000, the target is 0x8012001F. A PT_ERROR answer
            // means the name got no identifier, and the pair is dropped.
            const ULONG id = ids->aulPropTag[k];
            const ULONG original = (*tags)[knownAt[k]];
            (*targets)[knownAt[k]] =
                PROP_TYPE(id) == PT_ERROR ? 0 : PROP_TAG(PROP_TYPE(original), PROP_ID(id));
        }
    }
    // Both lists are compacted together, since callers pair them by index.
    std::vector<ULONG> keptTags;
    std::vector<ULONG> keptTargets;
    for (std::size_t i = 0; i < tags->size(); ++i) {
        if ((*targets)[i] != 0) {
            keptTags.push_back((*tags)[i]);
            keptTargets.push_back((*targets)[i]);
        }
    }
    *tags = std::move(keptTags);
    *targets = std::move(keptTargets);
    return S_OK;
}

// Copies plain values, first through GetProps and SetProps and then by stream for those too large.
// Refusals of single properties go to problems; a failure of a whole call is returned. The tags
// come by value because the list is trimmed and remapped on the way.
HRESULT CopyValues(IMAPIProp* source, IMAPIProp* destination, std::vector<ULONG> tags, ULONG flags,
                   Problems* problems) {
    // Object properties stand for recipients, attachments and embedded objects, which CopyInto
    // handles apart; they cannot travel through SetProps.
    tags.erase(
        std::remove_if(tags.begin(), tags.end(), [](ULONG tag) { return PROP_TYPE(tag) == PT_OBJECT; }),
        tags.end());
    std::vector<ULONG> targets;
    if (const HRESULT hr = MapNamedTags(source, destination, &tags, &targets); FAILED(hr)) {
        return hr;
    }
    // Has to follow the name mapping, because the destination is asked under its own identifiers.
    if ((flags & MAPI_NOREPLACE) != 0) {
        if (const HRESULT hr = WithoutHeld(destination, &tags, &targets); FAILED(hr)) {
            return hr;
        }
    }
    if (tags.empty()) {
        return S_OK;
    }
    DynamicTagArray request(tags);
    ULONG count = 0;
    LPSPropValue values = nullptr;
    if (const HRESULT hr = source->GetProps(request.Array(), MAPI_UNICODE, &count, &values); FAILED(hr)) {
        return hr;
    }
    const Buffer<SPropValue> owned(values);
    std::vector<SPropValue> set;
    std::vector<ULONG> setSources;
    std::vector<ULONG> streamed;
    std::vector<ULONG> streamedTargets;
    for (ULONG i = 0; i < count && i < tags.size(); ++i) {
        if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR) {
            // Taken from the answer rather than the request, so it carries the type the source
            // really returned.
            setSources.push_back(values[i].ulPropTag);
            // A shallow copy: strings and binaries still point into the block of owned, which must
            // live until SetProps returns.
            set.push_back(values[i]);
            set.back().ulPropTag = PROP_TAG(PROP_TYPE(values[i].ulPropTag), PROP_ID(targets[i]));
        } else if (values[i].Value.err == MAPI_E_NOT_ENOUGH_MEMORY) {
            // GetProps gives this error for a value too big to return in place, which has to be
            // read as a stream. Values with any other error, such as not found, are passed over
            // without a problem entry.
            streamed.push_back(tags[i]);
            streamedTargets.push_back(targets[i]);
        }
    }
    // Kept apart from problems, which may already hold entries from the caller, so that the move
    // below looks at refusals from this call.
    Problems local;
    if (!set.empty()) {
        LPSPropProblemArray refused = nullptr;
        if (const HRESULT hr = destination->SetProps(static_cast<ULONG>(set.size()), set.data(), &refused);
            FAILED(hr)) {
            MAPIFreeBuffer(refused);
            return hr;
        }
        local.Add(refused);
        MAPIFreeBuffer(refused);
    }
    for (std::size_t i = 0; i < streamed.size(); ++i) {
        // A stream that fails costs that one property and not the whole copy, unlike a failing
        // SetProps above.
        if (const HRESULT hr = CopyStream(source, destination, streamed[i], streamedTargets[i]); FAILED(hr)) {
            local.Add(static_cast<ULONG>(set.size() + i), streamed[i], hr);
        }
    }
    // A move removes from the source just what the destination took, so a refused value stays
    // where it was.
    if ((flags & MAPI_MOVE) != 0) {
        std::vector<ULONG> moved;
        for (std::size_t i = 0; i < set.size(); ++i) {
            // SetProps reports refusals under the destination's tag, so that one is looked up,
            // while the source's own tag is the one to delete. Streams are recorded under the
            // source's tag and serve for both.
            if (!local.Refused(set[i].ulPropTag)) {
                moved.push_back(setSources[i]);
            }
        }
        for (ULONG tag : streamed) {
            if (!local.Refused(tag)) {
                moved.push_back(tag);
            }
        }
        if (!moved.empty()) {
            DynamicTagArray doomed(moved);
            LPSPropProblemArray ignored = nullptr;
            // Single properties that the source will not delete stay there without a report; only
            // a failure of the whole call counts.
            const HRESULT hr = source->DeleteProps(doomed.Array(), &ignored);
            MAPIFreeBuffer(ignored);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    problems->Append(local);
    return S_OK;
}

// Declared ahead because attachments and embedded messages are copied by calling back into it.
HRESULT CopyInto(const IID& iid, IMAPIProp* source, IMAPIProp* destination, const std::vector<ULONG>& tags,
                 const SubObjects& with, const SubObjects& nested, ULONG flags, int depth,
                 Problems* problems);

// Every tag the source holds but those that name it and those `exclude` names.
HRESULT TagsToCopy(IMAPIProp* source, const SPropTagArray* exclude, std::vector<ULONG>* tags) {
    LPSPropTagArray held = nullptr;
    if (const HRESULT hr = source->GetPropList(MAPI_UNICODE, &held); FAILED(hr)) {
        return hr;
    }
    const Buffer<SPropTagArray> owned(held);
    tags->clear();
    // The list may include object properties such as the attachments; CopyValues takes those out
    // again. A null list gives no tags.
    for (ULONG i = 0; held != nullptr && i < held->cValues; ++i) {
        const ULONG tag = held->aulPropTag[i];
        if (!IsIdentity(tag) && !Names(exclude, tag)) {
            tags->push_back(tag);
        }
    }
    return S_OK;
}

HRESULT CopyRecipients(IMessage* source, IMessage* destination, ULONG flags) {
    if ((flags & MAPI_NOREPLACE) != 0) {
        LPMAPITABLE table = nullptr;
        if (const HRESULT hr = destination->GetRecipientTable(MAPI_UNICODE, &table); FAILED(hr)) {
            return hr;
        }
        const Ref<IMAPITable> held(table);
        ULONG count = 0;
        // Recipients are kept or replaced as a whole: one existing row is enough to leave the
        // destination's list alone, and hr is then a success code.
        if (const HRESULT hr = table->GetRowCount(0, &count); FAILED(hr) || count != 0) {
            return hr;
        }
    }
    LPMAPITABLE table = nullptr;
    if (const HRESULT hr = source->GetRecipientTable(MAPI_UNICODE, &table); FAILED(hr)) {
        return hr;
    }
    const Ref<IMAPITable> view(table);
    LPSRowSet rows = nullptr;
    // No column set, restriction, sort order or row limit is given, so all rows come with the
    // table's default columns.
    if (const HRESULT hr = HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows); FAILED(hr)) {
        return hr;
    }
    const Rows owned(rows);
    // The destination numbers its own rows: the source's numbers are marked as no value.
    for (ULONG r = 0; r < rows->cRows; ++r) {
        for (ULONG v = 0; v < rows->aRow[r].cValues; ++v) {
            SPropValue& value = rows->aRow[r].lpProps[v];
            if (SameId(value.ulPropTag, PR_ROWID) || SameId(value.ulPropTag, PR_INSTANCE_KEY)) {
                // The entry keeps its place and its identifier, and only the type changes:
                // 0x30000003 becomes 0x3000000A. The row needs no shifting and its count stays
                // right.
                value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(value.ulPropTag));
                value.Value.err = MAPI_E_NOT_FOUND;
            }
        }
    }
    // With flags 0, ModifyRecipients replaces the whole recipient list instead of adding to it.
    return destination->ModifyRecipients(0, reinterpret_cast<LPADRLIST>(rows));
}

// Each attachment whole, with the sub-objects `nested` allows.
HRESULT CopyAttachments(IMessage* source, IMessage* destination, const SubObjects& nested, ULONG flags,
                        int depth) {
    LPMAPITABLE table = nullptr;
    if (const HRESULT hr = source->GetAttachmentTable(0, &table); FAILED(hr)) {
        return hr;
    }
    const Ref<IMAPITable> view(table);
    // With a single column requested, the number is the first value of a row. A row whose value
    // came back as an error carries another tag and is skipped below.
    SizedSPropTagArray<1> columns{1, {PR_ATTACH_NUM}};
    LPSRowSet rows = nullptr;
    if (const HRESULT hr = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
        FAILED(hr)) {
        return hr;
    }
    const Rows owned(rows);
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SPropValue* number = rows->aRow[r].cValues > 0 ? &rows->aRow[r].lpProps[0] : nullptr;
        if (number == nullptr || number->ulPropTag != PR_ATTACH_NUM) {
            continue;
        }
        LPATTACH opened = nullptr;
        if (const HRESULT hr = source->OpenAttach(number->Value.l, nullptr, 0, &opened); FAILED(hr)) {
            return hr;
        }
        const Ref<IAttach> from(opened);
        ULONG made = 0;
        LPATTACH created = nullptr;
        // The destination hands out its own attachment number, so source numbers are not
        // preserved. Attachments it already has stay, and the copies are added to them.
        if (const HRESULT hr = destination->CreateAttach(nullptr, 0, &made, &created); FAILED(hr)) {
            return hr;
        }
        const Ref<IAttach> to(created);
        std::vector<ULONG> tags;
        if (const HRESULT hr = TagsToCopy(opened, nullptr, &tags); FAILED(hr)) {
            return hr;
        }
        // An attachment's own refusals stay with it, as MAPI's copy leaves them.
        Problems ignored;
        // MAPI_MOVE is masked out so that the source attachment keeps its values. An attachment
        // has no outer exclusions of its own, so nested serves for both levels.
        if (const HRESULT hr = CopyInto(IID_IAttachment, opened, created, tags, nested, nested,
                                        flags & ~MAPI_MOVE, depth, &ignored);
            FAILED(hr)) {
            return hr;
        }
        // An attachment joins its message only once it is saved, and then the message has to be
        // saved as well. By this point an embedded message has already been saved into the
        // attachment.
        if (const HRESULT hr = created->SaveChanges(0); FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// The attached message whole, with the sub-objects `nested` allows.
HRESULT CopyEmbedded(IAttach* source, IAttach* destination, const SubObjects& nested, ULONG flags,
                     int depth) {
    LPSPropValue method = nullptr;
    // Without a method there is nothing to show that a message is attached, so this counts as
    // nothing to copy and not as a failure.
    if (FAILED(HrGetOneProp(source, PR_ATTACH_METHOD, &method))) {
        return S_OK;
    }
    const bool embedded = method->Value.l == ATTACH_EMBEDDED_MSG;
    MAPIFreeBuffer(method);
    if (!embedded) {
        return S_OK;
    }
    // Each level of attached messages is a level of this recursion: a bound keeps it finite.
    if (depth + 1 > kMaxCopyDepth) {
        return MAPI_E_TOO_COMPLEX;
    }
    LPUNKNOWN in = nullptr;
    if (const HRESULT hr = source->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &in); FAILED(hr)) {
        return hr;
    }
    const Ref<IUnknown> inner(in);
    LPUNKNOWN out = nullptr;
    // MAPI_CREATE makes the inner message, since the attachment was newly created or may not hold
    // one yet.
    if (const HRESULT hr =
            destination->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &out);
        FAILED(hr)) {
        return hr;
    }
    const Ref<IUnknown> copy(out);
    auto* from = static_cast<IMessage*>(in);
    auto* to = static_cast<IMessage*>(out);
    std::vector<ULONG> tags;
    if (const HRESULT hr = TagsToCopy(from, nullptr, &tags); FAILED(hr)) {
        return hr;
    }
    Problems ignored;
    // Only this call raises the depth; going from a message to its attachments does not.
    if (const HRESULT hr =
            CopyInto(IID_IMessage, from, to, tags, nested, nested, flags & ~MAPI_MOVE, depth + 1, &ignored);
        FAILED(hr)) {
        return hr;
    }
    // Saves the inner message into its attachment. That has to come before the attachment itself
    // is saved.
    return to->SaveChanges(0);
}

// `with` says which sub-objects of this object go along, `nested` which of the sub-objects'
// own: tag exclusions name this object's, excluded interfaces hold at every level.
HRESULT CopyInto(const IID& iid, IMAPIProp* source, IMAPIProp* destination, const std::vector<ULONG>& tags,
                 const SubObjects& with, const SubObjects& nested, ULONG flags, int depth,
                 Problems* problems) {
    // Values go first; if that call fails, no sub-object is touched.
    if (const HRESULT hr = CopyValues(source, destination, tags, flags, problems); FAILED(hr)) {
        return hr;
    }
    if (iid == IID_IMessage) {
        // These downcasts hold because SharedKind lets IID_IMessage through only when both sides
        // were passed in as IMessage.
        auto* from = static_cast<IMessage*>(source);
        auto* to = static_cast<IMessage*>(destination);
        if (with.recipients) {
            if (const HRESULT hr = CopyRecipients(from, to, flags); FAILED(hr)) {
                return hr;
            }
        }
        if (with.attachments) {
            if (const HRESULT hr = CopyAttachments(from, to, nested, flags, depth); FAILED(hr)) {
                return hr;
            }
        }
    } else if (iid == IID_IAttachment && with.embedded) {
        return CopyEmbedded(static_cast<IAttach*>(source), static_cast<IAttach*>(destination), nested, flags,
                            depth);
    }
    return S_OK;
}

HRESULT CheckArguments(LPCIID sourceIid, LPVOID source, LPCIID destinationIid, LPVOID destination,
                       ULONG flags) {
    // The null checks come first because the identifiers are dereferenced further down.
    if (sourceIid == nullptr || source == nullptr || destinationIid == nullptr || destination == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if ((flags & ~kKnownFlags) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    // Copying an object onto itself is refused. With MAPI_MOVE it would delete the very values it
    // had just set.
    if (SameObject(AsProp(*sourceIid, source), AsProp(*destinationIid, destination))) {
        return MAPI_E_NO_ACCESS;
    }
    return S_OK;
}

// The kind both sides share, which decides the sub-objects; IMAPIProp when they differ.
const IID& SharedKind(const IID& source, const IID& destination) {
    // A message copied onto a folder, for example, yields IID_IMAPIProp, so CopyInto makes no
    // downcast and copies values alone.
    return source == destination ? source : IID_IMAPIProp;
}

// After a failure the refusals collected so far are dropped and the caller's pointer stays null,
// as the entry points set it at their start.
HRESULT Finish(HRESULT result, const Problems& problems, LPSPropProblemArray* out) {
    return FAILED(result) ? result : problems.Hand(out);
}

}  // namespace

// Copies everything the source holds except what the caller excludes by tag or by interface. The
// destination is not saved here.
HRESULT CopyObject(LPCIID lpSrcInterface, LPVOID lpSrcObj, ULONG ciidExclude, LPCIID rgiidExclude,
                   LPSPropTagArray lpExcludeProps, LPCIID lpDestInterface, LPVOID lpDestObj, ULONG ulFlags,
                   LPSPropProblemArray* lppProblems) {
    // Cleared before any check, so the caller finds null, not a stale pointer, on every early
    // return.
    if (lppProblems != nullptr) {
        *lppProblems = nullptr;
    }
    if (const HRESULT hr = CheckArguments(lpSrcInterface, lpSrcObj, lpDestInterface, lpDestObj, ulFlags);
        FAILED(hr)) {
        return hr;
    }
    if (ciidExclude != 0 && rgiidExclude == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // With a count of 0 the range is empty even if the array is null, and nothing is excluded.
    const auto excluded = [&](const IID& iid) {
        return std::any_of(rgiidExclude, rgiidExclude + ciidExclude,
                           [&iid](const IID& e) { return e == iid; });
    };
    SubObjects nested;
    // Excluding IID_IMessage drops all three kinds. Excluding IID_IAttachment alone drops the
    // attachments and leaves recipients and embedded messages in.
    nested.recipients = nested.embedded = !excluded(IID_IMessage);
    nested.attachments = nested.recipients && !excluded(IID_IAttachment);
    // Tag exclusions narrow only the outermost object. If PR_MESSAGE_RECIPIENTS is excluded, the
    // top message loses its recipients, but a message attached to it keeps its own.
    SubObjects with = nested;
    with.recipients = with.recipients && !Names(lpExcludeProps, PR_MESSAGE_RECIPIENTS);
    with.attachments = with.attachments && !Names(lpExcludeProps, PR_MESSAGE_ATTACHMENTS);
    with.embedded = with.embedded && !Names(lpExcludeProps, PR_ATTACH_DATA_OBJ);
    // The vectors used during the copy can throw; the exception is turned into a result code here
    // because callers expect an HRESULT.
    try {
        IMAPIProp* source = AsProp(*lpSrcInterface, lpSrcObj);
        std::vector<ULONG> tags;
        if (const HRESULT hr = TagsToCopy(source, lpExcludeProps, &tags); FAILED(hr)) {
            return hr;
        }
        Problems problems;
        const HRESULT hr =
            CopyInto(SharedKind(*lpSrcInterface, *lpDestInterface), source,
                     AsProp(*lpDestInterface, lpDestObj), tags, with, nested, ulFlags, 0, &problems);
        return Finish(hr, problems, lppProblems);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

// Copies just the properties the caller names. It shares the path through CopyInto with CopyObject
// but builds the tag list from the request.
HRESULT CopyObjectProps(LPCIID lpSrcInterface, LPVOID lpSrcObj, LPSPropTagArray lpIncludeProps,
                        LPCIID lpDestInterface, LPVOID lpDestObj, ULONG ulFlags,
                        LPSPropProblemArray* lppProblems) {
    if (lppProblems != nullptr) {
        *lppProblems = nullptr;
    }
    if (lpIncludeProps == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if (const HRESULT hr = CheckArguments(lpSrcInterface, lpSrcObj, lpDestInterface, lpDestObj, ulFlags);
        FAILED(hr)) {
        return hr;
    }
    SubObjects with;
    // A sub-object goes along only when its property is named, but then it goes whole: nested
    // below switches everything on for the levels inside.
    with.recipients = Names(lpIncludeProps, PR_MESSAGE_RECIPIENTS);
    with.attachments = Names(lpIncludeProps, PR_MESSAGE_ATTACHMENTS);
    with.embedded = Names(lpIncludeProps, PR_ATTACH_DATA_OBJ);
    const SubObjects nested{true, true, true};
    try {
        Problems problems;
        std::vector<ULONG> tags;
        for (ULONG i = 0; i < lpIncludeProps->cValues; ++i) {
            const ULONG tag = lpIncludeProps->aulPropTag[i];
            if (IsIdentity(tag)) {
                // The caller asked for this one by name, so it is told of the refusal, whereas
                // CopyObject leaves such tags out silently. The index is the position in the
                // caller's array.
                problems.Add(i, tag, MAPI_E_COMPUTED);
            } else {
                tags.push_back(tag);
            }
        }
        const HRESULT hr =
            CopyInto(SharedKind(*lpSrcInterface, *lpDestInterface), AsProp(*lpSrcInterface, lpSrcObj),
                     AsProp(*lpDestInterface, lpDestObj), tags, with, nested, ulFlags, 0, &problems);
        return Finish(hr, problems, lppProblems);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

// ---- Messages and folders between stores

namespace {

// The entry identifiers of a table's rows (PR_ENTRYID), every row.
HRESULT TableEntryIds(LPMAPITABLE table, std::vector<std::vector<BYTE>>* ids) {
    SizedSPropTagArray<1> column{1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (HRESULT hr = HrQueryAllRows(table, column.AsTagArray(), nullptr, nullptr, 0, &rows); FAILED(hr)) {
        return hr;
    }
    const Rows owned(rows);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        // One column was requested, so the first value is the identifier or an error in its place;
        // rows with an error are skipped.
        const SPropValue& value = rows->aRow[i].lpProps[0];
        if (PROP_TYPE(value.ulPropTag) == PT_BINARY) {
            // The bytes are copied out because the rows are freed on return. New identifiers are
            // added after whatever ids already holds.
            ids->emplace_back(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
        }
    }
    return S_OK;
}

// Flags 0 lists the ordinary messages and MAPI_ASSOCIATED the associated ones. The table is
// released before the caller starts copying, so it works from a fixed list.
HRESULT FolderContents(LPMAPIFOLDER folder, ULONG flags, std::vector<std::vector<BYTE>>* ids) {
    LPMAPITABLE table = nullptr;
    if (HRESULT hr = folder->GetContentsTable(flags, &table); FAILED(hr)) {
        return hr;
    }
    const Ref<IMAPITable> view(table);
    return TableEntryIds(table, ids);
}

HRESULT CopyOneMessage(LPMAPIFOLDER source, const SBinary& entry, LPMAPIFOLDER dest) {
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    if (HRESULT hr = source->OpenEntry(entry.cb, reinterpret_cast<LPENTRYID>(entry.lpb), &IID_IMessage, 0,
                                       &type, &unknown);
        FAILED(hr)) {
        return hr;
    }
    const Ref<IUnknown> opened(unknown);
    // Checked before the cast below, since an entry identifier can also name another kind of
    // object.
    if (type != MAPI_MESSAGE) {
        return MAPI_E_NOT_FOUND;
    }
    auto* message = static_cast<LPMESSAGE>(unknown);
    LPSPropValue flags = nullptr;
    // Decides which of the folder's two tables the copy lands in. A message whose flags cannot be
    // read is treated as an ordinary one.
    const bool associated = SUCCEEDED(HrGetOneProp(message, PR_MESSAGE_FLAGS, &flags)) &&
                            (flags->Value.ul & MSGFLAG_ASSOCIATED) != 0;
    MAPIFreeBuffer(flags);
    LPMESSAGE made = nullptr;
    if (HRESULT hr = dest->CreateMessage(&IID_IMessage, associated ? MAPI_ASSOCIATED : 0, &made);
        FAILED(hr)) {
        return hr;
    }
    const Ref<IMessage> copy(made);
    // No problem array is asked for, so single refused properties do not stop the copy. The flags
    // are 0 because a move deletes the source later, once all is copied.
    if (HRESULT hr = CopyObject(&IID_IMessage, message, 0, nullptr, nullptr, &IID_IMessage, made, 0, nullptr);
        FAILED(hr)) {
        return hr;
    }
    // A created message appears in its folder only after it is saved.
    return made->SaveChanges(0);
}

// Creates the folder under dest, copies its values, then both kinds of messages, then the
// subfolders by recursion. Once hr is a failure, the remaining steps are skipped, and what was
// already created stays.
HRESULT CopyFolderInto(LPMAPIFOLDER folder, LPMAPIFOLDER dest, LPTSTR newName, ULONG flags, bool unicode,
                       int depth) {
    if (depth > kMaxCopyDepth) {
        return MAPI_E_TOO_COMPLEX;
    }
    SizedSPropTagArray<2> nameTags{2, {PR_DISPLAY_NAME_W, PR_FOLDER_TYPE}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    if (HRESULT hr = folder->GetProps(nameTags.AsTagArray(), 0, &count, &values); FAILED(hr)) {
        return hr;
    }
    // GetProps fills both slots even when a property is missing, with PT_ERROR as its type, so
    // reading values[0] and values[1] is fine.
    const bool hasName = PROP_TYPE(values[0].ulPropTag) == PT_UNICODE;
    const ULONG folderType = PROP_TYPE(values[1].ulPropTag) == PT_LONG ? values[1].Value.ul : FOLDER_GENERIC;
    LPTSTR name = newName != nullptr ? newName
                  : hasName          ? reinterpret_cast<LPTSTR>(values[0].Value.lpszW)
                                     : nullptr;
    // The flag has to match the string in use: a caller's name is wide only if unicode says so,
    // but the folder's own name was read as PR_DISPLAY_NAME_W and is wide regardless.
    const ULONG nameFlags = newName != nullptr ? (unicode ? MAPI_UNICODE : 0) : MAPI_UNICODE;
    LPMAPIFOLDER made = nullptr;
    // Anything but a search folder is made as a generic one; a root folder, for instance, becomes
    // an ordinary folder in the destination.
    HRESULT hr = name == nullptr
                     ? MAPI_E_INVALID_PARAMETER
                     : dest->CreateFolder(folderType == FOLDER_SEARCH ? FOLDER_SEARCH : FOLDER_GENERIC, name,
                                          nullptr, &IID_IMAPIFolder, nameFlags, &made);
    // Must wait until CreateFolder has returned, since name may point into this block.
    MAPIFreeBuffer(values);
    if (FAILED(hr)) {
        return hr;
    }
    const Ref<IMAPIFolder> copy(made);
    // The folder's own values, but not its name (given above) nor what it holds.
    SizedSPropTagArray<4> excluded{
        4, {PR_DISPLAY_NAME_W, PR_CONTAINER_CONTENTS, PR_CONTAINER_HIERARCHY, PR_FOLDER_ASSOCIATED_CONTENTS}};
    LPSPropProblemArray problems = nullptr;
    hr = CopyObject(&IID_IMAPIFolder, folder, 0, nullptr, excluded.AsTagArray(), &IID_IMAPIFolder, made, 0,
                    &problems);
    MAPIFreeBuffer(problems);
    // First the ordinary messages, then the associated ones, which are in a table of their own.
    for (ULONG contents : {0u, static_cast<ULONG>(MAPI_ASSOCIATED)}) {
        std::vector<std::vector<BYTE>> ids;
        if (SUCCEEDED(hr)) {
            hr = FolderContents(folder, contents, &ids);
        }
        for (std::size_t i = 0; SUCCEEDED(hr) && i < ids.size(); ++i) {
            SBinary entry{static_cast<ULONG>(ids[i].size()), ids[i].data()};
            hr = CopyOneMessage(folder, entry, made);
        }
    }
    // A move takes the subfolders even without COPY_SUBFOLDERS, because the source is then deleted
    // together with them and they would be lost.
    if (SUCCEEDED(hr) && (flags & (COPY_SUBFOLDERS | FOLDER_MOVE)) != 0) {
        LPMAPITABLE table = nullptr;
        std::vector<std::vector<BYTE>> ids;
        hr = folder->GetHierarchyTable(0, &table);
        if (SUCCEEDED(hr)) {
            const Ref<IMAPITable> view(table);
            hr = TableEntryIds(table, &ids);
        }
        for (std::size_t i = 0; SUCCEEDED(hr) && i < ids.size(); ++i) {
            ULONG type = 0;
            LPUNKNOWN sub = nullptr;
            hr = folder->OpenEntry(static_cast<ULONG>(ids[i].size()),
                                   reinterpret_cast<LPENTRYID>(ids[i].data()), &IID_IMAPIFolder, 0, &type,
                                   &sub);
            if (SUCCEEDED(hr)) {
                const Ref<IUnknown> subfolder(sub);
                // Passing null lets each subfolder keep its own name; newName applies to the
                // topmost folder alone.
                hr = CopyFolderInto(static_cast<LPMAPIFOLDER>(sub), made, nullptr, flags, unicode, depth + 1);
            }
        }
    }
    return hr;
}

}  // namespace

HRESULT CopyMessagesBetween(LPMAPIFOLDER source, LPENTRYLIST list, LPMAPIFOLDER dest, ULONG flags) {
    if (source == nullptr || list == nullptr || dest == nullptr ||
        (list->cValues != 0 && list->lpbin == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The first failure ends the run: earlier copies stay in dest, and no source message has been
    // deleted yet.
    for (ULONG i = 0; i < list->cValues; ++i) {
        if (HRESULT hr = CopyOneMessage(source, list->lpbin[i], dest); FAILED(hr)) {
            return hr;
        }
    }
    // Deletion comes after the whole list was copied, so a failed move leaves every original in
    // place.
    return (flags & MESSAGE_MOVE) != 0 ? source->DeleteMessages(list, 0, nullptr, 0) : S_OK;
}

HRESULT CopyFolderBetween(LPMAPIFOLDER sourceParent, ULONG cbEntryID, LPENTRYID entryId, LPMAPIFOLDER dest,
                          LPTSTR newName, ULONG flags) {
    if (sourceParent == nullptr || entryId == nullptr || dest == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    if (HRESULT hr = sourceParent->OpenEntry(cbEntryID, entryId, &IID_IMAPIFolder, 0, &type, &unknown);
        FAILED(hr)) {
        return hr;
    }
    Ref<IUnknown> opened(unknown);
    // Checked before the pointer is cast to a folder.
    if (type != MAPI_FOLDER) {
        return MAPI_E_NOT_FOUND;
    }
    HRESULT hr = CopyFolderInto(static_cast<LPMAPIFOLDER>(unknown), dest, newName, flags,
                                (flags & MAPI_UNICODE) != 0, 0);
    opened.reset();  // before the source is deleted
    if (SUCCEEDED(hr) && (flags & FOLDER_MOVE) != 0) {
        // The source folder still has its contents, since the steps above only copied them, and
        // DeleteFolder refuses a folder that is not empty unless these flags are given. It runs
        // only after the full copy succeeded.
        hr = sourceParent->DeleteFolder(cbEntryID, entryId, 0, nullptr, DEL_MESSAGES | DEL_FOLDERS);
    }
    return hr;
}

}  // namespace mapi::host
