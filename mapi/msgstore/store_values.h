// What the objects of the server store do alike. The store and its folders: a text in the
// modified UTF-7 of IMAP for a narrow request, special folders' entry IDs, an object's
// parent from its property list, and the lists of computed tags. Every object: the values it
// reports the same way (the store's entry identifier and record key, the mapping signature, the
// support mask and the provider UID) and CopyTo and CopyProps through the store's support object.
// Messages and attachments: reading placeholders from their MIME parts.
#pragma once

#include <array>
#include <cstddef>

#include "mapi/common/backend/back_end.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class CMsgStore;
class ProfileContext;

// A computed tag list with its SPropTagArray view.
template <std::size_t N>
struct ComputedTagList {
    explicit constexpr ComputedTagList(const std::array<ULONG, N>& tags) : list{static_cast<ULONG>(N), {}} {
        for (std::size_t k = 0; k < N; ++k) {
            list.aulPropTag[k] = tags[k];
        }
    }
    const SPropTagArray& Tags() const { return *reinterpret_cast<const SPropTagArray*>(&list); }

    SizedSPropTagArray<N> list;
};

// `value` (asked as `tag`) becomes an error value carrying `code`; returns `code`.
HRESULT SetErrorValue(SPropValue* value, ULONG tag, HRESULT code);

// The narrow form of a name: its modified UTF-7, in MAPI memory chained to `parent`. The area is
// 4 × length + 4 bytes, room for the longest encoding (a non-ASCII unit between ASCII letters
// takes more than twice its size), so that nothing is cut in the middle of a sequence. A failure
// makes `value` an error value carrying it.
HRESULT FillModifiedUtf7(const char16_t* text, ULONG tag, SPropValue* value, void* parent);

// The 36-byte entry ID of the special folder of a session row: owner the user, bytes 32-35 zero.
StoreEntryId SpecialFolderEntryId(ProfileContext* context, int row);

// Open flags checked against the rights of the object that opens: MAPI_MODIFY without modify
// rights is E_ACCESSDENIED; MAPI_BEST_ACCESS with them adds MAPI_MODIFY.
[[nodiscard]] HRESULT AdjustOpenFlagsFor(ULONG access, ULONG* flags);

// A message's access rights when opened with `requested` (MAPI_MODIFY or not) from a container
// (store or folder) whose own rights are `container`: read, plus modify and delete when asked
// for, each only when the container has it.
ULONG MessageAccessFor(ULONG requested, ULONG container);

// How SetProps treats a value: passed over (unspecified, null or error values), refused with
// E_INVALIDARG (an object, or a multi-valued value without elements), or taken.
enum class SetValueKind { kSkip, kInvalid, kTake };
SetValueKind KindOfSetValue(const SPropValue& value);

// Fills each value GetProps laid out with `compute(value)`; a value that cannot be produced
// becomes an error value (MAPI_E_NOT_FOUND unless it carries its own code) and the answer is
// MAPI_W_ERRORS_RETURNED, else S_OK.
template <typename Compute>
HRESULT FillComputedValues(ULONG count, SPropValue* values, Compute compute) {
    bool errors = false;
    for (ULONG k = 0; k < count; ++k) {
        SPropValue* value = &values[k];
        const ULONG asked = value->ulPropTag;
        if (compute(value) != S_OK) {
            if (PROP_TYPE(value->ulPropTag) != PT_ERROR) {
                SetErrorValue(value, asked, MAPI_E_NOT_FOUND);
            }
            errors = true;
        }
    }
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// A failed SetProps or DeleteProps gives no problem array: the one built so far is freed.
void DropProblemsOnFailure(HRESULT result, LPSPropProblemArray* problems);

// PR_PARENT_ENTRYID of a property list; zero when absent or not 36 bytes.
StoreEntryId ParentOf(PropValueList& props);

// A caller's server entry ID copied into *out: false for a null, short or malformed one, or one
// of another object type than `type` (MAPI_FOLDER, MAPI_MESSAGE; 0 takes any).
bool ReadEntryId(ULONG size, const ENTRYID* id, ULONG type, StoreEntryId* out);

// PR_STORE_SUPPORT_MASK of the store's objects.
inline constexpr ULONG kStoreObjectSupportMask = 0x00053BFD;

// When `value`'s tag is one of the five, fills it (memory chained to `parent`), sets *handled and
// returns FillPropValue's result; otherwise leaves it and *handled false.
HRESULT FillStoreObjectValue(CMsgStore& store, SPropValue* value, void* parent, bool* handled);

// IMAPISupport::DoCopyTo with `sourceIid` and `source` (the object as that interface) and the
// caller's arguments.
HRESULT CopyToThroughSupport(CMsgStore& store, const IID& sourceIid, LPVOID source, ULONG excludeCount,
                             LPCIID exclude, LPSPropTagArray excludeTags, ULONG_PTR uiParam,
                             LPMAPIPROGRESS progress, LPCIID iid, LPVOID target, ULONG flags,
                             LPSPropProblemArray* problems);
// MAPI_DECLINE_OK: MAPI_E_DECLINE_COPY at once; otherwise IMAPISupport::DoCopyProps likewise.
HRESULT CopyPropsThroughSupport(CMsgStore& store, const IID& sourceIid, LPVOID source, LPSPropTagArray tags,
                                ULONG_PTR uiParam, LPMAPIPROGRESS progress, LPCIID iid, LPVOID target,
                                ULONG flags, LPSPropProblemArray* problems);

// A placeholder's stream from `part` of message `message`: a memory stream the back end fills, or
// the file stream it puts in its place for a large part.
HRESULT OpenPartStream(CBackEnd* backEnd, const StoreEntryId& message, ULONG tag,
                       const SPropValue& placeholder, BodyStructurePart* part, IUnknown** stream);
// A placeholder's value from `part`; unless it is narrow text it is kept in `props` (without the
// change mark), so that it is loaded only once.
HRESULT LoadPartValue(CBackEnd* backEnd, const StoreEntryId& message, ULONG limit, void* parent,
                      BodyStructurePart* part, SPropValue* value, PropValueList* props);

}  // namespace sorvan
