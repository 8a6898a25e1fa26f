// Test support: the search criteria "unread, with a project" as a tree, and their upload from a
// local search folder over the whole mailbox to a server search folder, checked on the server
// side: the owned-objects wrapper left behind, the client's message flags, the server's name for
// the named property, the server's ID of the container, a recursive search.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

// AND(the message flags without MSGFLAG_READ, the named property present). Not copyable: the
// tree points into the object.
struct UnreadWithProject {
    UnreadWithProject(ULONG flagsTag, ULONG namedTag) {
        parts[0].rt = RES_BITMASK;
        parts[0].res.resBitMask.relBMR = BMR_EQZ;
        parts[0].res.resBitMask.ulPropTag = flagsTag;
        parts[0].res.resBitMask.ulMask = MSGFLAG_READ;
        parts[1].rt = RES_EXIST;
        parts[1].res.resExist.ulPropTag = namedTag;
        tree.rt = RES_AND;
        tree.res.resAnd.cRes = 2;
        tree.res.resAnd.lpRes = parts;
    }
    UnreadWithProject(const UnreadWithProject&) = delete;
    UnreadWithProject& operator=(const UnreadWithProject&) = delete;

    SRestriction parts[2] = {};
    SRestriction tree{};
};

// `tree` is the criteria as `UnreadWithProject(flagsTag, namedTag)` builds them, over the one
// container `container`, searched recursively.
inline void ExpectUnreadWithProject(const SRestriction* tree, ULONG flagsTag, ULONG namedTag,
                                    const ENTRYLIST* containers, const std::vector<BYTE>& container,
                                    ULONG state) {
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->rt, static_cast<ULONG>(RES_AND));
    ASSERT_EQ(tree->res.resAnd.cRes, 2u);
    EXPECT_EQ(tree->res.resAnd.lpRes[0].rt, static_cast<ULONG>(RES_BITMASK));
    EXPECT_EQ(tree->res.resAnd.lpRes[0].res.resBitMask.ulPropTag, flagsTag);
    EXPECT_EQ(tree->res.resAnd.lpRes[1].res.resExist.ulPropTag, namedTag);
    ASSERT_NE(containers, nullptr);
    ASSERT_EQ(containers->cValues, 1u);
    EXPECT_EQ(std::vector<BYTE>(containers->lpbin[0].lpb, containers->lpbin[0].lpb + containers->lpbin[0].cb),
              container);
    EXPECT_NE(state & SEARCH_RECURSIVE, 0u);
}

// What the wrapper store installs on `localSearch` for the criteria over the local root
// (`localRoot`, paired in `context` with `serverRoot`), uploaded to `serverSearch` and read back
// from it.
inline void UploadUnreadWithProject(ProfileContext* context, IMAPIFolder* localSearch,
                                    IMAPIFolder* serverSearch, ULONG localNamed, ULONG serverNamed,
                                    const std::vector<BYTE>& localRoot, const std::vector<BYTE>& serverRoot) {
    const UnreadWithProject unread(PR_WRAPPED_MESSAGE_FLAGS, localNamed);
    SBinary rootEntry{static_cast<ULONG>(localRoot.size()), const_cast<BYTE*>(localRoot.data())};
    ENTRYLIST whole{1, &rootEntry};
    ASSERT_EQ(SetOfflineSearchCriteria(localSearch, &unread.tree, &whole, RECURSIVE_SEARCH, true), S_OK);

    ASSERT_EQ(UploadSearchCriteria(context, serverSearch, localSearch), S_OK);
    LPSRestriction up = nullptr;
    LPENTRYLIST upContainers = nullptr;
    ULONG state = 0;
    ASSERT_EQ(serverSearch->GetSearchCriteria(MAPI_UNICODE, &up, &upContainers, &state), S_OK);
    // The owned-objects wrapper stays local: the tree is the criteria themselves.
    ExpectUnreadWithProject(up, PR_MESSAGE_FLAGS, serverNamed, upContainers, serverRoot, state);
    MAPIFreeBuffer(up);
    MAPIFreeBuffer(upContainers);
}

}  // namespace sorvan::testing
