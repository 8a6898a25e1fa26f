// Restrictions and search criteria on the local store of cached mode. The wrapper store shows
// some local data under other identifiers than the local store keeps it: the message flags the
// client sees live in PR_WRAPPED_MESSAGE_FLAGS, and a body search must also find attachment
// names. A restriction written by the client is rewritten before it reaches the local store;
// mailbox-wide searches are limited to the user's own objects.
//
// Callers: RestrictionNeedsWrapping; when true WrapOfflineRestriction (free the copy after use);
// RestrictToOwnedFolders on the container list; SetOfflineSearchCriteria with its answer.
#pragma once

#include "mapi/values/prop_copy.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

inline constexpr ULONG kMessageFlagsId = 0x0E07;

// A tag with the identifier of PR_MESSAGE_FLAGS becomes the wrapper's message-flags tag, type
// kept; any other tag is returned unchanged.
ULONG MapMessageFlagsTag(ULONG tag);
// True when `test` holds for a property tag a leaf node names (a content or property node's
// value tag too); false for a node with children, a comment or an unknown node.
bool AnyNodeTag(const SRestriction* restriction, bool (*test)(ULONG tag));
// Replaces every property tag a leaf node names (a content or property node's value tag too) by
// `rewrite`'s answer; a node with children, a comment or an unknown node is left alone.
void RewriteNodeTags(SRestriction* restriction, ULONG (*rewrite)(ULONG tag));

// Rewrites the nodes the local store must see otherwise; no value is rewritten.
class OfflineWrapperRestrictionTransformer final : public RestrictionTransformer {
public:
    bool NeedsRestrictionTransform(const SRestriction* restriction) override;
    // A body search becomes OR(search on the attachment names, the search itself); a node on the
    // message flags names the wrapper's flags instead.
    [[nodiscard]] HRESULT TransformRestriction(const SRestriction* restriction, SRestriction** out,
                                               void* parent) override;
};

// True when the restriction must go through WrapOfflineRestriction: a node on the message flags,
// a body search, or a node type this side does not know (so that the copy refuses it). False for
// none. A tree deeper than kRestrictionDepthLimit answers true (the copy refuses it).
bool RestrictionNeedsWrapping(const SRestriction* restriction);
// A MAPI-allocated rewritten deep copy (one MAPIFreeBuffer frees it); MAPI_E_TOO_COMPLEX for a
// node type above RES_COMMENT or a tree too deep.
[[nodiscard]] HRESULT WrapOfflineRestriction(const SRestriction* restriction, LPSRestriction* out);
// 1 when a recursive search covers the local store's IPM subtree, else 0.
int RestrictToOwnedFolders(IMsgStore* store, const ENTRYLIST* containers, ULONG searchFlags);
// Installs the criteria on the local search folder, wrapped in the owned-objects restriction
// (objects without PR_OWNED_REMOTE_OBJECT, or with it TRUE) when `restrictToOwned` and a
// restriction is given. The folder's SetSearchCriteria result.
[[nodiscard]] HRESULT SetOfflineSearchCriteria(IMAPIFolder* folder, const SRestriction* restriction,
                                               const ENTRYLIST* containers, ULONG searchFlags,
                                               bool restrictToOwned);
// True for the synchroniser's remote-search form of a search restriction (seen through an
// owned-objects wrapper).
bool IsRemoteSearchRestriction(const SRestriction* restriction);
// True when `entryId` names the store's default receive folder.
bool IsDefaultReceiveFolder(IMsgStore* store, ULONG size, const BYTE* entryId);

}  // namespace sorvan
