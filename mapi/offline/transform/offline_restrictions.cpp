/*
 * Decides whether a search restriction must be rewritten for the local store, makes the rewritten
 * copy, and installs search criteria on a local search folder. RestrictionNeedsWrapping walks the
 * tree read-only, and WrapOfflineRestriction then copies it with
 * OfflineWrapperRestrictionTransformer, which handles one node at a time. Both rest on
 * NodeNeedsRewrite, so the walk and the copy agree on which nodes change. RestrictToOwnedFolders
 * gives the flag that SetOfflineSearchCriteria takes as restrictToOwned. IsRemoteSearchRestriction
 * recognises the tree shape SetOfflineSearchCriteria builds, so those two must change together.
 */
#include "mapi/offline/transform/offline_restrictions.h"

#include <cstdio>

#include "lib/base/core/log_hook.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

constexpr ULONG kBodyPropId = 0x1000;
constexpr ULONG kAttachNamesId = 0x32D7;
constexpr ULONG kMatchSearchFolderListId = 0x32E2;

// Only the identifier is compared, so the flags are found whatever type the tag carries:
// 0x0E070003 and 0x0E070000 both match.
bool IsFlags(ULONG tag) {
    return PROP_ID(tag) == kMessageFlagsId;
}

// True for a node the wrapper transformer rewrites: a body search, or a node on the message flags.
bool NodeNeedsRewrite(const SRestriction* r) {
    return (r->rt == RES_CONTENT && PROP_ID(r->res.resContent.ulPropTag) == kBodyPropId) ||
           AnyNodeTag(r, IsFlags);
}

// Recursive walk that stops at the first node needing a rewrite. The root has depth 0, so nodes at
// depths up to kRestrictionDepthLimit - 1 are examined and a node at the limit ends the walk.
// Answering true there, rather than false, sends the tree to the copy, which reports the error
// instead of letting an unexamined part through.
bool NeedsWrapping(const SRestriction* r, ULONG depth) {
    if (r == nullptr) {
        return false;
    }
    if (depth >= kRestrictionDepthLimit) {
        return true;  // the copy refuses it
    }
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            // OR is read through resAnd as well: both members have the same layout, a count and an
            // array. An empty AND or OR runs no iteration and needs no wrapping.
            for (ULONG k = 0; k < r->res.resAnd.cRes; ++k) {
                if (NeedsWrapping(&r->res.resAnd.lpRes[k], depth + 1)) {
                    return true;
                }
            }
            return false;
        case RES_NOT:
            return NeedsWrapping(r->res.resNot.lpRes, depth + 1);
        case RES_SUBRESTRICTION:
            return NeedsWrapping(r->res.resSub.lpRes, depth + 1);
        default:
            // A node type this side does not know goes to the copy, which refuses it.
            return r->rt > RES_COMMENT || NodeNeedsRewrite(r);
    }
}

// Matches the second half of the owned-objects test that SetOfflineSearchCriteria builds. The
// value's own tag is checked before Value.b is read, because another type would make that the
// wrong union member.
bool IsOwnedTest(const SRestriction& r) {
    return r.rt == RES_PROPERTY && r.res.resProperty.relop == RELOP_EQ &&
           r.res.resProperty.ulPropTag == PR_OWNED_REMOTE_OBJECT && r.res.resProperty.lpProp != nullptr &&
           r.res.resProperty.lpProp->ulPropTag == PR_OWNED_REMOTE_OBJECT &&
           r.res.resProperty.lpProp->Value.b != 0;
}

}  // namespace

// Looks at this one node and doesn't descend, so a caller that cares about a whole tree must do
// the walking, as NeedsWrapping does. The node must not be null.
bool AnyNodeTag(const SRestriction* r, bool (*test)(ULONG tag)) {
    switch (r->rt) {
        case RES_CONTENT:
            return test(r->res.resContent.ulPropTag) ||
                   (r->res.resContent.lpProp != nullptr && test(r->res.resContent.lpProp->ulPropTag));
        case RES_PROPERTY:
            return test(r->res.resProperty.ulPropTag) ||
                   (r->res.resProperty.lpProp != nullptr && test(r->res.resProperty.lpProp->ulPropTag));
        case RES_COMPAREPROPS:
            return test(r->res.resCompareProps.ulPropTag1) || test(r->res.resCompareProps.ulPropTag2);
        case RES_BITMASK:
            return test(r->res.resBitMask.ulPropTag);
        case RES_SIZE:
            return test(r->res.resSize.ulPropTag);
        case RES_EXIST:
            return test(r->res.resExist.ulPropTag);
        default:
            return false;
    }
}

// Changes the node in place, so it is meant for a copy the caller owns. The value's tag is
// rewritten along with the node's, which keeps the two naming the same property. `rewrite` should
// keep the type, since the value's data is left as it is.
void RewriteNodeTags(SRestriction* r, ULONG (*rewrite)(ULONG tag)) {
    switch (r->rt) {
        case RES_CONTENT:
            r->res.resContent.ulPropTag = rewrite(r->res.resContent.ulPropTag);
            if (r->res.resContent.lpProp != nullptr) {
                r->res.resContent.lpProp->ulPropTag = rewrite(r->res.resContent.lpProp->ulPropTag);
            }
            break;
        case RES_PROPERTY:
            r->res.resProperty.ulPropTag = rewrite(r->res.resProperty.ulPropTag);
            if (r->res.resProperty.lpProp != nullptr) {
                r->res.resProperty.lpProp->ulPropTag = rewrite(r->res.resProperty.lpProp->ulPropTag);
            }
            break;
        case RES_COMPAREPROPS:
            r->res.resCompareProps.ulPropTag1 = rewrite(r->res.resCompareProps.ulPropTag1);
            r->res.resCompareProps.ulPropTag2 = rewrite(r->res.resCompareProps.ulPropTag2);
            break;
        case RES_BITMASK:
            r->res.resBitMask.ulPropTag = rewrite(r->res.resBitMask.ulPropTag);
            break;
        case RES_SIZE:
            r->res.resSize.ulPropTag = rewrite(r->res.resSize.ulPropTag);
            break;
        case RES_EXIST:
            r->res.resExist.ulPropTag = rewrite(r->res.resExist.ulPropTag);
            break;
        default:
            break;
    }
}

ULONG MapMessageFlagsTag(ULONG tag) {
    return IsFlags(tag) ? PROP_TAG(PROP_TYPE(tag), PROP_ID(PR_WRAPPED_MESSAGE_FLAGS)) : tag;
}

bool OfflineWrapperRestrictionTransformer::NeedsRestrictionTransform(const SRestriction* r) {
    return NodeNeedsRewrite(r);
}

HRESULT OfflineWrapperRestrictionTransformer::TransformRestriction(const SRestriction* r, SRestriction** out,
                                                                   void* parent) {
    *out = nullptr;
    RestrictionTransformer plain;
    // Tested before the flags case because a body search grows into three nodes, whereas a flags
    // node keeps its shape.
    if (r->rt == RES_CONTENT && PROP_ID(r->res.resContent.ulPropTag) == kBodyPropId) {
        // OR(search on the attachment names, the body search), built on the stack and copied.
        SPropValue namesValue{};
        if (r->res.resContent.lpProp != nullptr) {
            // A shallow copy: it shares the search string with the caller's value and differs only
            // in its tag. The type is kept, so a Unicode body tag 0x1000001F becomes 0x32D7001F
            // and the string is still read as Unicode.
            namesValue = *r->res.resContent.lpProp;
            namesValue.ulPropTag = PROP_TAG(PROP_TYPE(r->res.resContent.lpProp->ulPropTag), kAttachNamesId);
        }
        SRestriction both[2] = {};
        both[0].rt = RES_CONTENT;
        both[0].res.resContent.ulFuzzyLevel = r->res.resContent.ulFuzzyLevel;
        both[0].res.resContent.ulPropTag = PROP_TAG(PROP_TYPE(r->res.resContent.ulPropTag), kAttachNamesId);
        both[0].res.resContent.lpProp = r->res.resContent.lpProp != nullptr ? &namesValue : nullptr;
        // The original body search goes second and shares its value pointer with the caller's
        // node. Nothing here is allocated until the copy below, so there is nothing to undo on a
        // failure.
        both[1] = *r;
        SRestriction either{};
        either.rt = RES_OR;
        either.res.resOr.cRes = 2;
        either.res.resOr.lpRes = both;
        // Copied with the plain transformer, not with this one: the body search is still inside
        // the OR, and this transformer would match it again. The stack nodes must stay alive until
        // this call returns.
        return CopyRestrictionTransformed(&either, out, &plain, parent);
    }
    SRestriction* copy = nullptr;
    if (const HRESULT hr = CopyRestrictionTransformed(r, &copy, &plain, parent); FAILED(hr)) {
        return hr;
    }
    // The tags are changed only after the copy, so the caller's const tree stays as it was. This
    // covers each leaf kind that RewriteNodeTags knows, including both tags of a property
    // comparison.
    RewriteNodeTags(copy, MapMessageFlagsTag);
    *out = copy;
    return S_OK;
}

bool RestrictionNeedsWrapping(const SRestriction* restriction) {
    return NeedsWrapping(restriction, 0);
}

HRESULT WrapOfflineRestriction(const SRestriction* restriction, LPSRestriction* out) {
    OfflineWrapperRestrictionTransformer transformer;
    // With a null parent the copy becomes a block of its own, which the caller frees.
    const HRESULT hr = CopyRestrictionTransformed(restriction, out, &transformer, nullptr);
    if (FAILED(hr)) {
        LogWarning("WrapOfflineRestriction failed: %s", FormatResult(hr).Text());
    }
    return hr;
}

int RestrictToOwnedFolders(IMsgStore* store, const ENTRYLIST* containers, ULONG searchFlags) {
    if ((searchFlags & RECURSIVE_SEARCH) == 0 || store == nullptr || containers == nullptr) {
        return 0;
    }
    LPSPropValue root = nullptr;
    // The property type is checked as well as the result, because the entry ID is read from
    // Value.bin below and that member holds an ID only for PT_BINARY.
    if (const HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &root);
        FAILED(hr) || root == nullptr || PROP_TYPE(root->ulPropTag) != PT_BINARY) {
        // When the call succeeded but gave no usable value, hr holds a success code, so
        // MAPI_E_NOT_FOUND is logged in its place.
        LogWarning("RestrictToOwnedFolders: unable to get offline root entry id: %s",
                   FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        if (root != nullptr) {
            MAPIFreeBuffer(root);
        }
        return 0;
    }
    int answer = 0;
    // Stops at the first container that is the subtree root. The test is for equality, so a list
    // with only a folder below the root gives 0, and so does an empty list.
    for (ULONG k = 0; k < containers->cValues && answer == 0; ++k) {
        const SBinary& id = containers->lpbin[k];
        ULONG equal = 0;
        const HRESULT hr =
            store->CompareEntryIDs(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), root->Value.bin.cb,
                                   reinterpret_cast<LPENTRYID>(root->Value.bin.lpb), 0, &equal);
        if (FAILED(hr)) {
            LogError("RestrictToOwnedFolders: compare entry ids (%08X, %08X) failed: %s",
                     HashEntryId(id.cb, id.lpb), HashEntryId(root->Value.bin.cb, root->Value.bin.lpb),
                     FormatResult(hr).Text());
            // An ID that can't be compared doesn't decide the answer; a later container may still
            // be the root.
            continue;
        }
        if (equal != 0) {
            answer = 1;
        }
    }
    // Freed only after the loop, since each comparison reads the root's bytes from this block.
    MAPIFreeBuffer(root);
    return answer;
}

HRESULT SetOfflineSearchCriteria(IMAPIFolder* folder, const SRestriction* restriction,
                                 const ENTRYLIST* containers, ULONG searchFlags, bool restrictToOwned) {
    if (folder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The text takes 41 characters (7 before the hash, 8 hex digits, 26 after it) plus the
    // terminator, so 80 bytes leave room.
    char name[80];
    std::snprintf(name, sizeof name, "[FLEID=%08X] SetOfflineSearchCriteria", ObjectEntryIdHash(folder));
    // SetSearchCriteria takes non-const pointers, hence the casts here and on the restriction
    // below.
    LPENTRYLIST list = const_cast<LPENTRYLIST>(containers);
    // Without a restriction there is nothing to combine the owned test with, so a null one takes
    // the plain path even when restrictToOwned is set.
    if (restriction != nullptr && restrictToOwned) {
        // AND(OR(NOT EXIST owned, owned == TRUE), the caller's restriction); the folder copies
        // what it keeps, so the stack outlives the call.
        SPropValue ownedTrue{};
        ownedTrue.ulPropTag = PR_OWNED_REMOTE_OBJECT;
        ownedTrue.Value.b = TRUE;
        SRestriction exists{};
        exists.rt = RES_EXIST;
        exists.res.resExist.ulPropTag = PR_OWNED_REMOTE_OBJECT;
        // An object without the property passes by the first test and one with TRUE by the second.
        // One with FALSE has the property and isn't equal to TRUE, so it fails both and is left
        // out.
        SRestriction either[2] = {};
        either[0].rt = RES_NOT;
        either[0].res.resNot.lpRes = &exists;
        either[1].rt = RES_PROPERTY;
        either[1].res.resProperty.relop = RELOP_EQ;
        either[1].res.resProperty.ulPropTag = PR_OWNED_REMOTE_OBJECT;
        either[1].res.resProperty.lpProp = &ownedTrue;
        SRestriction both[2] = {};
        both[0].rt = RES_OR;
        both[0].res.resOr.cRes = 2;
        both[0].res.resOr.lpRes = either;
        // The order matters: IsRemoteSearchRestriction expects the owned test at index 0 and the
        // caller's restriction at index 1. The assignment copies just the top node; its children
        // remain the caller's.
        both[1] = *restriction;
        SRestriction owned{};
        owned.rt = RES_AND;
        owned.res.resAnd.cRes = 2;
        owned.res.resAnd.lpRes = both;
        const HRESULT hr = folder->SetSearchCriteria(&owned, list, searchFlags);
        if (FAILED(hr)) {
            LogWarning("%s: set restricted search criteria restricted to owned folders failed: %s", name,
                       FormatResult(hr).Text());
        } else {
            LogDebug("%s: restricted search criteria set", name);
        }
        return hr;
    }
    const HRESULT hr = folder->SetSearchCriteria(const_cast<LPSRestriction>(restriction), list, searchFlags);
    if (FAILED(hr)) {
        LogWarning("%s: set non-restricted search criteria failed: %s", name, FormatResult(hr).Text());
    } else {
        LogDebug("%s: non-restricted search criteria set", name);
    }
    return hr;
}

bool IsRemoteSearchRestriction(const SRestriction* r) {
    if (r == nullptr) {
        return false;
    }
    // Through an owned-objects wrapper.
    if (r->rt == RES_AND && r->res.resAnd.cRes == 2) {
        // The wrapper is known by its shape, AND(OR(x, owned == TRUE), rest), and is stepped over
        // to reach `rest`. An AND of another shape is left as it is and tested below.
        const SRestriction& first = r->res.resAnd.lpRes[0];
        if (first.rt == RES_OR && first.res.resOr.cRes == 2 && IsOwnedTest(first.res.resOr.lpRes[1])) {
            r = &r->res.resAnd.lpRes[1];
        }
    }
    // In a two-child OR the remote form is looked for in the second child only. For AND(owned
    // test, OR(local, remote)) the two steps lead to `remote`.
    if (r->rt == RES_OR && r->res.resOr.cRes == 2) {
        r = &r->res.resOr.lpRes[1];
    }
    // The count is checked before the first child is read, so an empty AND answers false.
    return r->rt == RES_AND && r->res.resAnd.cRes >= 1 && r->res.resAnd.lpRes[0].rt == RES_EXIST &&
           PROP_ID(r->res.resAnd.lpRes[0].res.resExist.ulPropTag) == kMatchSearchFolderListId;
}

bool IsDefaultReceiveFolder(IMsgStore* store, ULONG size, const BYTE* entryId) {
    if (store == nullptr) {
        return false;
    }
    ULONG receiveSize = 0;
    LPENTRYID receive = nullptr;
    // A null message class asks for the default receive folder. A failure here or in the
    // comparison counts as "not the default", so callers can't tell an error from a different
    // folder.
    if (FAILED(store->GetReceiveFolder(nullptr, 0, &receiveSize, &receive, nullptr)) || receive == nullptr) {
        return false;
    }
    ULONG equal = 0;
    const HRESULT hr = store->CompareEntryIDs(
        receiveSize, receive, size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId)), 0, &equal);
    // The ID was allocated for the caller by GetReceiveFolder, so it is freed here, once the
    // comparison no longer needs it.
    MAPIFreeBuffer(receive);
    return SUCCEEDED(hr) && equal != 0;
}

}  // namespace sorvan
