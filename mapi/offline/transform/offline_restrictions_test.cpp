// The local store's restrictions: the wrapper's rewriting of message-flag nodes and body searches,
// the owned-objects restriction of mailbox-wide searches on a real local store's search folder,
// the remote-search form and the default receive folder.
#include "mapi/offline/transform/offline_restrictions.h"

#include <gtest/gtest.h>

#include <vector>

#include "mapi/values/offline_props.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;

// Identifier 0x32D7 with type 0x001F (PT_UNICODE): the tag expected when a search on PR_BODY_W is
// redirected with its type kept.
constexpr ULONG kAttachNamesW = 0x32D7001F;

// Makes the smallest leaf that names a tag; everything else is zero.
SRestriction Exist(ULONG tag) {
    SRestriction r{};
    r.rt = RES_EXIST;
    r.res.resExist.ulPropTag = tag;
    return r;
}

class OfflineRestrictionTest : public testing::MapiMemoryTest {};

TEST_F(OfflineRestrictionTest, WrappingRewritesFlagsAndBodySearches) {
    // Matches messages whose read bit is clear. A bitmask node has a tag but no value, so only its
    // tag can change.
    SRestriction unread{};
    unread.rt = RES_BITMASK;
    unread.res.resBitMask.relBMR = BMR_EQZ;
    unread.res.resBitMask.ulPropTag = PR_MESSAGE_FLAGS;
    unread.res.resBitMask.ulMask = MSGFLAG_READ;
    ASSERT_TRUE(RestrictionNeedsWrapping(&unread));
    LPSRestriction out = nullptr;
    ASSERT_EQ(WrapOfflineRestriction(&unread, &out), S_OK);
    EXPECT_EQ(out->rt, static_cast<ULONG>(RES_BITMASK));
    EXPECT_EQ(out->res.resBitMask.ulPropTag, PR_WRAPPED_MESSAGE_FLAGS);
    // The mask must come through untouched, because the rewrite changes where the flags are read
    // and not what is tested.
    EXPECT_EQ(out->res.resBitMask.ulMask, static_cast<ULONG>(MSGFLAG_READ));
    MAPIFreeBuffer(out);

    SPropValue needle{};
    needle.ulPropTag = PR_BODY_W;
    // The cast only satisfies the non-const field; the rewrite copies the string and doesn't write
    // to it.
    needle.Value.lpszW = const_cast<LPWSTR>(u"invoice");
    SRestriction body{};
    body.rt = RES_CONTENT;
    body.res.resContent.ulFuzzyLevel = FL_SUBSTRING | FL_IGNORECASE;
    body.res.resContent.ulPropTag = PR_BODY_W;
    body.res.resContent.lpProp = &needle;
    // The body search sits below a NOT to show that the walk and the rewrite reach children and
    // not just the root.
    SRestriction notBody{};
    notBody.rt = RES_NOT;
    notBody.res.resNot.lpRes = &body;
    ASSERT_TRUE(RestrictionNeedsWrapping(&notBody));
    ASSERT_EQ(WrapOfflineRestriction(&notBody, &out), S_OK);
    // The NOT stays on top, giving NOT(OR(names, body)): a message is excluded when either place
    // holds the word.
    const SRestriction& either = *out->res.resNot.lpRes;
    ASSERT_EQ(either.rt, static_cast<ULONG>(RES_OR));
    ASSERT_EQ(either.res.resOr.cRes, 2u);
    const SRestriction& names = either.res.resOr.lpRes[0];
    EXPECT_EQ(names.res.resContent.ulPropTag, kAttachNamesW);
    EXPECT_EQ(names.res.resContent.ulFuzzyLevel, static_cast<ULONG>(FL_SUBSTRING | FL_IGNORECASE));
    // The value's tag has to move with the node's tag, otherwise the two would name different
    // properties.
    EXPECT_EQ(names.res.resContent.lpProp->ulPropTag, kAttachNamesW);
    // Only the tag of the value changes; the text searched for is the same in both halves of the
    // OR.
    EXPECT_EQ(std::u16string(names.res.resContent.lpProp->Value.lpszW), u"invoice");
    EXPECT_EQ(either.res.resOr.lpRes[1].res.resContent.ulPropTag, PR_BODY_W);
    // One call frees the NOT, the OR, both searches and their strings, since the copy hangs under
    // a single block.
    MAPIFreeBuffer(out);
}

TEST_F(OfflineRestrictionTest, WhichTreesNeedWrapping) {
    SRestriction comment{};
    comment.rt = RES_COMMENT;
    SRestriction count{};
    // RES_COUNT is numbered just above RES_COMMENT, so it is the nearest node type that the copy
    // has to refuse.
    count.rt = RES_COUNT;
    SRestriction subject = Exist(PR_SUBJECT_W);
    SRestriction flags = Exist(PR_MESSAGE_FLAGS);
    // The flags test comes second, so the walk must go past a child that needs nothing before it
    // finds it.
    SRestriction pair[2] = {subject, flags};
    SRestriction both{};
    both.rt = RES_AND;
    both.res.resAnd.cRes = 2;
    both.res.resAnd.lpRes = pair;
    SRestriction compare{};
    compare.rt = RES_COMPAREPROPS;
    compare.res.resCompareProps.ulPropTag1 = PR_IMPORTANCE;
    // The flags are only in the second tag, which fails if just the first one is examined.
    compare.res.resCompareProps.ulPropTag2 = PR_MESSAGE_FLAGS;
    // `wrapped` is the result expected from WrapOfflineRestriction and is compared only in rows
    // where `needs` is true.
    struct Case {
        const char* name;
        const SRestriction* restriction;
        bool needs;
        HRESULT wrapped;
    };
    const Case cases[] = {
        {"none", nullptr, false, S_OK},
        {"a comment alone", &comment, false, S_OK},
        {"a subject test", &subject, false, S_OK},
        {"a flags test below an AND", &both, true, S_OK},
        {"a comparison with the flags", &compare, true, S_OK},
        {"a count node is refused", &count, true, MAPI_E_TOO_COMPLEX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestrictionNeedsWrapping(c.restriction), c.needs);
        // Follows the callers' rule: the copy is made only when the first question is answered
        // true.
        if (c.restriction == nullptr || !c.needs) {
            continue;
        }
        LPSRestriction out = nullptr;
        EXPECT_EQ(WrapOfflineRestriction(c.restriction, &out), c.wrapped);
        MAPIFreeBuffer(out);
    }
    // The loop checks result codes only, so the comparison is wrapped once more to look at its
    // tags: the first is kept and the second is mapped.
    LPSRestriction out = nullptr;
    ASSERT_EQ(WrapOfflineRestriction(&compare, &out), S_OK);
    EXPECT_EQ(out->res.resCompareProps.ulPropTag1, PR_IMPORTANCE);
    EXPECT_EQ(out->res.resCompareProps.ulPropTag2, PR_WRAPPED_MESSAGE_FLAGS);
    MAPIFreeBuffer(out);

    // A tree deeper than any client writes is refused, not walked without bound.
    std::vector<SRestriction> chain(100000);
    // The vector has its full size before any address is taken, so the links stay valid. Node 0
    // points to node 1 and so on, up to node 99998 pointing to node 99999.
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        chain[k].rt = RES_NOT;
        chain[k].res.resNot.lpRes = &chain[k + 1];
    }
    // The flags test at the bottom would also make the answer true if the walk got that far. It is
    // the refusal by WrapOfflineRestriction that shows the depth limit at work.
    chain.back() = flags;
    EXPECT_TRUE(RestrictionNeedsWrapping(chain.data()));
    EXPECT_EQ(WrapOfflineRestriction(chain.data(), &out), MAPI_E_TOO_COMPLEX);
}

// The two-child OR seen through; any other shape of wrapper is not.
TEST_F(OfflineRestrictionTest, RemoteSearchForm) {
    // The EXIST test has to be the first child, as that is the only one the recogniser looks at.
    SRestriction match[2] = {Exist(PR_MATCH_SEARCH_FOLDER_LIST), Exist(PR_SUBJECT_W)};
    SRestriction remote{};
    remote.rt = RES_AND;
    remote.res.resAnd.cRes = 2;
    remote.res.resAnd.lpRes = match;
    SRestriction local = Exist(PR_BODY_W);
    // The remote form is placed second, where the recogniser looks inside a two-child OR.
    SRestriction alternatives[2] = {local, remote};
    SRestriction either{};
    either.rt = RES_OR;
    either.res.resOr.cRes = 2;
    either.res.resOr.lpRes = alternatives;

    SPropValue ownedTrue{};
    ownedTrue.ulPropTag = PR_OWNED_REMOTE_OBJECT;
    ownedTrue.Value.b = TRUE;
    SRestriction exists = Exist(PR_OWNED_REMOTE_OBJECT);
    // Same order as SetOfflineSearchCriteria builds: NOT EXIST first, the equality second. The
    // third entry is spare and stays out of play until the count is raised to 3 below.
    SRestriction ownedTests[3] = {};
    ownedTests[0].rt = RES_NOT;
    ownedTests[0].res.resNot.lpRes = &exists;
    ownedTests[1].rt = RES_PROPERTY;
    ownedTests[1].res.resProperty.relop = RELOP_EQ;
    ownedTests[1].res.resProperty.ulPropTag = PR_OWNED_REMOTE_OBJECT;
    ownedTests[1].res.resProperty.lpProp = &ownedTrue;
    ownedTests[2] = Exist(PR_SUBJECT_W);
    SRestriction owned{};
    owned.rt = RES_OR;
    owned.res.resOr.cRes = 2;
    owned.res.resOr.lpRes = ownedTests;
    // These are copies of the top nodes, so a later change to `owned` doesn't reach `whole` by
    // itself.
    SRestriction wrapped[2] = {owned, either};
    SRestriction whole{};
    whole.rt = RES_AND;
    whole.res.resAnd.cRes = 2;
    whole.res.resAnd.lpRes = wrapped;

    // The same remote form bare, inside the OR, and inside the owned wrapper around that OR.
    EXPECT_TRUE(IsRemoteSearchRestriction(&remote));
    EXPECT_TRUE(IsRemoteSearchRestriction(&either));
    EXPECT_TRUE(IsRemoteSearchRestriction(&whole));
    owned.res.resOr.cRes = 3;
    // Copied again so that the new count takes effect. With three children the OR is no longer
    // taken for the owned wrapper, so the outer AND itself is tested, and its first child is an OR
    // and not an EXIST.
    wrapped[0] = owned;
    EXPECT_FALSE(IsRemoteSearchRestriction(&whole));
    EXPECT_FALSE(IsRemoteSearchRestriction(&local));
    EXPECT_FALSE(IsRemoteSearchRestriction(nullptr));
}

// Gives each test a local store in its own temporary directory, with the store's subtree folder
// already open.
class OwnedSearchTest : public testing::MapiMemoryTest {
protected:
    void SetUp() override {
        MapiMemoryTest::SetUp();
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_.Path() + "/local.db", {}, &store_), S_OK);
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &subtree_), S_OK);
    }
    // The folder is released before the store it came from, and both before the base class
    // finishes its own teardown.
    void TearDown() override {
        subtree_.Reset();
        store_.Reset();
        MapiMemoryTest::TearDown();
    }

    // Declared first and so destroyed last, after the references to the store whose file is in it.
    win32::test::TemporaryDirectory directory_;
    Ref<IMsgStore> store_;
    Ref<IMAPIFolder> subtree_;
};

TEST_F(OwnedSearchTest, MailboxWideSearchesKeepToOwnedObjects) {
    Ref<IMAPIFolder> sub;
    ASSERT_EQ(
        subtree_->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Projects")),
                               nullptr, nullptr, MAPI_UNICODE, &sub),
        S_OK);
    // The SBinary entries below only point into these vectors, so the vectors must live as long as
    // the lists are used.
    std::vector<BYTE> subtreeId = EntryIdOf(subtree_.get());
    std::vector<BYTE> subId = EntryIdOf(sub.get());
    SBinary subtreeEntry{static_cast<ULONG>(subtreeId.size()), subtreeId.data()};
    SBinary subEntry{static_cast<ULONG>(subId.size()), subId.data()};
    ENTRYLIST whole{1, &subtreeEntry};
    ENTRYLIST part{1, &subEntry};
    // Four calls, one condition at a time: the root with the recursive flag gives 1, while a
    // subfolder, a missing flag or a null store gives 0.
    EXPECT_EQ(RestrictToOwnedFolders(store_.get(), &whole, RECURSIVE_SEARCH), 1);
    EXPECT_EQ(RestrictToOwnedFolders(store_.get(), &part, RECURSIVE_SEARCH), 0);
    EXPECT_EQ(RestrictToOwnedFolders(store_.get(), &whole, 0), 0);
    EXPECT_EQ(RestrictToOwnedFolders(nullptr, &whole, RECURSIVE_SEARCH), 0);

    Ref<IMAPIFolder> search;
    ASSERT_EQ(subtree_->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Found")),
                                     nullptr, nullptr, MAPI_UNICODE, &search),
              S_OK);
    SRestriction subject = Exist(PR_SUBJECT_W);
    // The containers and flags are those that gave 1 above, so this is the way a mailbox-wide
    // search is installed.
    ASSERT_EQ(SetOfflineSearchCriteria(search.get(), &subject, &whole, RECURSIVE_SEARCH, true), S_OK);
    LPSRestriction kept = nullptr;
    LPENTRYLIST containers = nullptr;
    ULONG state = 0;
    ASSERT_EQ(search->GetSearchCriteria(MAPI_UNICODE, &kept, &containers, &state), S_OK);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->rt, static_cast<ULONG>(RES_AND));
    ASSERT_EQ(kept->res.resAnd.cRes, 2u);
    // Reads back what the folder kept. The owned test must be child 0 and the caller's restriction
    // child 1, the order IsRemoteSearchRestriction relies on.
    const SRestriction& owned = kept->res.resAnd.lpRes[0];
    ASSERT_EQ(owned.rt, static_cast<ULONG>(RES_OR));
    EXPECT_EQ(owned.res.resOr.lpRes[0].rt, static_cast<ULONG>(RES_NOT));
    EXPECT_EQ(owned.res.resOr.lpRes[1].res.resProperty.ulPropTag, PR_OWNED_REMOTE_OBJECT);
    EXPECT_EQ(kept->res.resAnd.lpRes[1].res.resExist.ulPropTag, PR_SUBJECT_W);
    // The restriction and the container list come back as separate blocks, so each needs its own
    // call.
    MAPIFreeBuffer(kept);
    MAPIFreeBuffer(containers);

    // The second call replaces the criteria. With restrictToOwned false the root is the bare EXIST
    // test, with no AND around it.
    ASSERT_EQ(SetOfflineSearchCriteria(search.get(), &subject, &part, RECURSIVE_SEARCH, false), S_OK);
    ASSERT_EQ(search->GetSearchCriteria(MAPI_UNICODE, &kept, &containers, &state), S_OK);
    EXPECT_EQ(kept->rt, static_cast<ULONG>(RES_EXIST));
    MAPIFreeBuffer(kept);
    MAPIFreeBuffer(containers);
}

TEST_F(OwnedSearchTest, DefaultReceiveFolder) {
    Ref<IMAPIFolder> inbox;
    ASSERT_EQ(subtree_->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"In")),
                                     nullptr, nullptr, MAPI_UNICODE, &inbox),
              S_OK);
    std::vector<BYTE> inboxId = EntryIdOf(inbox.get());
    std::vector<BYTE> subtreeId = EntryIdOf(subtree_.get());
    // Asked before the folder is registered, so the later true must come from SetReceiveFolder and
    // not from the folder merely existing.
    EXPECT_FALSE(IsDefaultReceiveFolder(store_.get(), static_cast<ULONG>(inboxId.size()), inboxId.data()));
    // The null message class sets the default entry, the same one IsDefaultReceiveFolder asks for.
    ASSERT_EQ(store_->SetReceiveFolder(nullptr, 0, static_cast<ULONG>(inboxId.size()),
                                       reinterpret_cast<LPENTRYID>(inboxId.data())),
              S_OK);
    EXPECT_TRUE(IsDefaultReceiveFolder(store_.get(), static_cast<ULONG>(inboxId.size()), inboxId.data()));
    // A valid ID of another folder in the same store must still answer false.
    EXPECT_FALSE(
        IsDefaultReceiveFolder(store_.get(), static_cast<ULONG>(subtreeId.size()), subtreeId.data()));
}

}  // namespace
}  // namespace sorvan
