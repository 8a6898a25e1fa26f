// Compaction of a real local store folder (which messages go, which stay, the balloons), the
// depth refusal of criteria read from the server, and the flag-tag helpers.
#include "mapi/offline/transform/folder_criteria.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/offline/transform/testing/unread_criteria.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;

// Only the title and text of a balloon are kept; the other arguments of ShowBalloon are dropped,
// so no test here checks them.
struct Balloon {
    std::string title;
    std::string text;
};

// Stands in for the add-in services while a fixture runs. Balloons are appended in call order, so
// the front is the first one shown and the back the last, which is how the compaction test tells
// the progress report from the closing message.
class RecordingBalloons final : public AddinServices {
public:
    void ShowBalloon(const std::string& title, const std::string& text, int, int, bool, int) override {
        balloons.push_back({title, text});
    }
    std::uint32_t QuotaPercent(std::uint32_t, std::uint32_t, std::string*) override { return 0; }
    int OutlookVersionLevel() override { return kOutlookVersionUnknown; }

    std::vector<Balloon> balloons;
};

// On the provider's MAPI allocators (the context's registry of open wrappers takes its blocks
// from them), every block given back after each case.
class CompactFolderTest : public testing::MapiMemoryTest {
protected:
    // The recorder is installed before any compaction can run, and the services it replaces are
    // kept for TearDown. A failed ASSERT here skips the test body, so the tests may use store_ and
    // folder_ without checking them.
    void SetUp() override {
        MapiMemoryTest::SetUp();
        previous_ = SetAddinServices(&recorder_);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_.Path() + "/local.db", {}, &store_), S_OK);
        Ref<IMAPIFolder> subtree;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &subtree), S_OK);
        ASSERT_EQ(
            subtree->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Box")),
                                  nullptr, nullptr, MAPI_UNICODE, &folder_),
            S_OK);
    }
    // The folder and store are released before the base class's TearDown, since their destructors
    // would run only after it and its block accounting would still see what they hold. The earlier
    // services go back in because recorder_ dies with the fixture and must not stay installed.
    void TearDown() override {
        folder_.Reset();
        store_.Reset();
        SetAddinServices(previous_);
        MapiMemoryTest::TearDown();
    }

    // Apart from kSynchronised, each kind carries exactly one reason to be kept: no remote entry
    // ID, or a remote entry ID plus one kind of offline record. A message that wrongly disappears
    // therefore points to a single rule.
    enum class Kind { kSynchronised, kNeverUploaded, kPendingActions, kPendingProperties };

    // Builds and saves one message of the given kind in folder_ and returns its entry ID, by which
    // Present looks it up later. It uses EXPECT rather than ASSERT because a function that returns
    // a value cannot contain a fatal assertion.
    std::vector<BYTE> Message(Kind kind) {
        Ref<IMessage> message;
        EXPECT_EQ(folder_->CreateMessage(nullptr, 0, &message), S_OK);
        if (kind != Kind::kNeverUploaded) {
            // Every message with a remote ID gets the same 36 bytes (1, 2, 3, then zeros). The
            // keep rule asks only whether the property exists, so the IDs need not differ.
            BYTE remote[36] = {1, 2, 3};
            SPropValue value{};
            value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            value.Value.bin = {sizeof remote, remote};
            EXPECT_EQ(HrSetOneProp(message.get(), &value), S_OK);
        }
        if (kind == Kind::kPendingActions) {
            SPropValue value{};
            value.ulPropTag = PR_OFFLINE_ACTIONS;
            value.Value.l = 4;
            EXPECT_EQ(HrSetOneProp(message.get(), &value), S_OK);
        }
        if (kind == Kind::kPendingProperties) {
            // The multi-value property points at this one-element array, which has to stay alive
            // until HrSetOneProp returns. One listed tag is enough to make the record non-empty.
            LONG tags[] = {static_cast<LONG>(PR_SUBJECT_W)};
            SPropValue value{};
            value.ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
            value.Value.MVl = {1, tags};
            EXPECT_EQ(HrSetOneProp(message.get(), &value), S_OK);
        }
        // A new message joins its folder only once saved, and a provider may have no entry ID for
        // it before then, so the save comes before EntryIdOf.
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    }

    // Opens the entry through the store rather than the folder; any failure counts as absent,
    // whatever the error code. The opened object is released at once, so the check itself leaves
    // nothing holding the message.
    bool Present(const std::vector<BYTE>& id) {
        ULONG type = 0;
        IUnknown* object = nullptr;
        const HRESULT hr = store_->OpenEntry(static_cast<ULONG>(id.size()),
                                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                             nullptr, 0, &type, &object);
        if (object != nullptr) {
            object->Release();
        }
        return SUCCEEDED(hr);
    }

    // Declared first and so destroyed last: the directory with the database file outlives the
    // store and folder members even if they were not reset earlier.
    win32::test::TemporaryDirectory directory_;
    RecordingBalloons recorder_;
    AddinServices* previous_ = nullptr;
    Ref<IMsgStore> store_;
    Ref<IMAPIFolder> folder_;
};

// All four cases share one folder, and what an earlier case keeps stays there. By the level 0 case
// the folder holds 16 messages, four from each round; the 4 synchronised ones go and 12 stay. Each
// round checks only its own four.
TEST_F(CompactFolderTest, LevelsAndTheMessagesKept) {
    // examined says whether balloons are expected. synchronisedGoes also stands for the folder's
    // sync key, which is deleted exactly when the synchronised messages are.
    struct Case {
        const char* name;
        ULONG level;
        bool examined;
        bool synchronisedGoes;
    };
    // The first two levels have one of the four low bits set (0x1, 0x8) and return early. 0x10 and
    // 0 have those bits clear, so both walk the messages, but only 0 deletes.
    const Case cases[] = {
        {"a low bit set: nothing at all", 0x1, false, false},
        {"another low bit", 0x8, false, false},
        {"a higher level: examined, nothing removed", 0x10, true, false},
        {"level 0: the synchronised messages go", 0, true, true},
    };
    ProfileContext context;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.balloons.clear();
        const std::vector<BYTE> synchronised = Message(Kind::kSynchronised);
        const std::vector<BYTE> neverUploaded = Message(Kind::kNeverUploaded);
        const std::vector<BYTE> pendingActions = Message(Kind::kPendingActions);
        const std::vector<BYTE> pendingProperties = Message(Kind::kPendingProperties);
        // Set afresh each round so that every case starts with a key in place. Only its presence
        // is checked afterwards, so the value does not matter.
        SPropValue key{};
        key.ulPropTag = PR_FOLDER_SYNC_KEY;
        key.Value.li.QuadPart = 77;
        ASSERT_EQ(HrSetOneProp(folder_.get(), &key), S_OK);

        ASSERT_EQ(CompactFolder(&context, folder_.get(), c.level), S_OK);
        EXPECT_EQ(Present(synchronised), !c.synchronisedGoes);
        // Never uploaded, or with changes the server has not had: kept at every level.
        EXPECT_TRUE(Present(neverUploaded));
        EXPECT_TRUE(Present(pendingActions));
        EXPECT_TRUE(Present(pendingProperties));
        LPSPropValue left = nullptr;
        // Both sides are booleans: the key must be readable exactly when the synchronised message
        // was kept. On failure left stays null, which MAPIFreeBuffer accepts.
        EXPECT_EQ(HrGetOneProp(folder_.get(), PR_FOLDER_SYNC_KEY, &left) == S_OK, !c.synchronisedGoes);
        MAPIFreeBuffer(left);
        if (!c.examined) {
            EXPECT_TRUE(recorder_.balloons.empty());
            continue;
        }
        // At least one progress balloon plus the final one. The assertion is fatal because front
        // and back on an empty vector would be undefined.
        ASSERT_GE(recorder_.balloons.size(), 2u);
        EXPECT_EQ(recorder_.balloons.front().title, "Cleaning up Box");
        EXPECT_NE(recorder_.balloons.front().text.find(" messages examined"), std::string::npos);
        EXPECT_EQ(recorder_.balloons.back().title, "Folder clean-up");
        EXPECT_EQ(recorder_.balloons.back().text, "The folder Box was cleaned up.");
    }
}

// A wrapper the client holds open on a message, registered under the message's entry ID.
class OpenMessageWrapper final : public GenericWrapper {
public:
    // The wrapper owns its copy of the ID and never changes it, so the pointer from
    // OfflineEntryIdBytes holds for as long as the wrapper lives.
    explicit OpenMessageWrapper(std::vector<BYTE> id) : id_(std::move(id)) {}
    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(id_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return id_.data(); }

private:
    std::vector<BYTE> id_;
};

// A synchronised message the client holds open stays through compaction (it would vanish under
// the client's wrapper); once closed, the next compaction removes it.
TEST_F(CompactFolderTest, AMessageOpenInAWrapperStaysUntilClosed) {
    ProfileContext context;
    // Two messages of the same kind, so being open in a wrapper is the only difference between the
    // one that stays and the one that goes.
    const std::vector<BYTE> open = Message(Kind::kSynchronised);
    const std::vector<BYTE> closed = Message(Kind::kSynchronised);
    auto* wrapper = new OpenMessageWrapper(open);
    ASSERT_TRUE(context.RegisterOpenObject(wrapper));

    ASSERT_EQ(CompactFolder(&context, folder_.get(), 0), S_OK);
    EXPECT_TRUE(Present(open));
    EXPECT_FALSE(Present(closed));

    // Unregistered while the test still holds its reference, so the pointer is valid during the
    // call and the context is not left with a released wrapper.
    EXPECT_TRUE(context.UnregisterOpenObject(wrapper));
    wrapper->Release();
    ASSERT_EQ(CompactFolder(&context, folder_.get(), 0), S_OK);
    EXPECT_FALSE(Present(open));
}

// A folder's own properties between two stores: the display name only when asked, the identity
// and the private properties never.
TEST(SyncFolderPropsTest, DisplayNameOnlyWhenAsked) {
    win32::test::TemporaryDirectory directory;
    Ref<IMsgStore> local;
    Ref<IMsgStore> server;
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory.Path() + "/local.db", {}, &local), S_OK);
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory.Path() + "/server.db", {}, &server), S_OK);
    Ref<IMAPIFolder> localRoot;
    Ref<IMAPIFolder> serverRoot;
    ASSERT_EQ(mapi::localstore::test::OpenSubtree(local.get(), &localRoot), S_OK);
    ASSERT_EQ(mapi::localstore::test::OpenSubtree(server.get(), &serverRoot), S_OK);
    Ref<IMAPIFolder> source;
    Ref<IMAPIFolder> destination;
    ASSERT_EQ(
        localRoot->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Renamed")),
                                nullptr, nullptr, MAPI_UNICODE, &source),
        S_OK);
    ASSERT_EQ(
        serverRoot->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Old name")),
                                 nullptr, nullptr, MAPI_UNICODE, &destination),
        S_OK);
    // The comment is the control: its arrival shows that properties were copied at all, so an
    // unchanged display name cannot simply mean that nothing happened.
    ASSERT_EQ(mapi::localstore::test::SetTextProp(source.get(), PR_COMMENT_W, u"a comment"), S_OK);
    SPropValue actions{};
    actions.ulPropTag = PR_OFFLINE_ACTIONS;
    actions.Value.l = 3;
    ASSERT_EQ(HrSetOneProp(source.get(), &actions), S_OK);
    const std::vector<BYTE> destinationId = EntryIdOf(destination.get());

    // Returns an empty string when the property cannot be read. The text is copied out before the
    // buffer that holds it is freed.
    auto text = [](IMAPIProp* object, ULONG tag) {
        LPSPropValue value = nullptr;
        std::u16string result;
        if (HrGetOneProp(object, tag, &value) == S_OK) {
            result = value->Value.lpszW;
        }
        MAPIFreeBuffer(value);
        return result;
    };
    PropertyTransformer plain;
    ASSERT_EQ(SyncFolderProps(source.get(), destination.get(), &plain, false, false), S_OK);
    EXPECT_EQ(text(destination.get(), PR_DISPLAY_NAME_W), u"Old name");
    EXPECT_EQ(text(destination.get(), PR_COMMENT_W), u"a comment");
    LPSPropValue left = nullptr;
    EXPECT_EQ(HrGetOneProp(destination.get(), PR_OFFLINE_ACTIONS, &left), MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(left);
    EXPECT_EQ(EntryIdOf(destination.get()), destinationId);

    ASSERT_EQ(SyncFolderProps(source.get(), destination.get(), &plain, true, false), S_OK);
    EXPECT_EQ(text(destination.get(), PR_DISPLAY_NAME_W), u"Renamed");
}

// Returns the identifier of a public string name in this store, creating it if new, or 0 if the
// call gives no tags. The type is left out, so callers combine the result with PROP_TAG.
ULONG PublicNamedId(IMAPIProp* store, const char16_t* name) {
    MAPINAMEID id{};
    GUID guid = PS_PUBLIC_STRINGS;
    id.lpguid = &guid;
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = const_cast<LPWSTR>(name);
    LPMAPINAMEID names[] = {&id};
    LPSPropTagArray tags = nullptr;
    EXPECT_EQ(store->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    const ULONG propId = tags != nullptr ? PROP_ID(tags->aulPropTag[0]) : 0;
    MAPIFreeBuffer(tags);
    return propId;
}

// A local search folder's criteria reach the server without the local wrapping (owned-objects
// wrapper off, the client's message flags, named properties under the server's identifiers,
// containers as the server names them) and come back wrapped for the local store.
class SearchCriteriaTest : public testing::MapiMemoryTest {};

TEST_F(SearchCriteriaTest, UpUnwrappedAndDownWrapped) {
    win32::test::TemporaryDirectory directory;
    Ref<IMsgStore> local;
    Ref<IMsgStore> server;
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory.Path() + "/local.db", {}, &local), S_OK);
    // The server stand-in is a second local store, naming one name otherwise.
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory.Path() + "/server.db", {}, &server), S_OK);
    (void)PublicNamedId(server.get(), u"padding");
    const ULONG localNamed = PROP_TAG(PT_LONG, PublicNamedId(local.get(), u"project"));
    const ULONG serverNamed = PROP_TAG(PT_LONG, PublicNamedId(server.get(), u"project"));
    // With equal tags, a translation that left the named property alone would pass unnoticed.
    ASSERT_NE(localNamed, serverNamed);
    auto context = std::make_unique<ProfileContext>();
    context->AttachStore(ProfileContext::kOfflineStore, local.get());
    context->AttachStore(ProfileContext::kStoreSideServerStore, server.get());
    Ref<IMAPIFolder> localRoot;
    Ref<IMAPIFolder> serverRoot;
    ASSERT_EQ(mapi::localstore::test::OpenSubtree(local.get(), &localRoot), S_OK);
    ASSERT_EQ(mapi::localstore::test::OpenSubtree(server.get(), &serverRoot), S_OK);
    std::vector<BYTE> localRootId = EntryIdOf(localRoot.get());
    std::vector<BYTE> serverRootId = EntryIdOf(serverRoot.get());
    // Pairs the two root folders, local ID first, so that a search container given by its local ID
    // can be named by its server ID.
    ASSERT_EQ(context->AddIdMapping(static_cast<ULONG>(localRootId.size()), localRootId.data(),
                                    static_cast<ULONG>(serverRootId.size()), serverRootId.data(), true),
              S_OK);
    Ref<IMAPIFolder> localSearch;
    Ref<IMAPIFolder> serverSearch;
    ASSERT_EQ(
        localRoot->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Unread")),
                                nullptr, nullptr, MAPI_UNICODE, &localSearch),
        S_OK);
    ASSERT_EQ(
        serverRoot->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Unread")),
                                 nullptr, nullptr, MAPI_UNICODE, &serverSearch),
        S_OK);

    // What the wrapper store installs locally for "unread, with a project, in the whole mailbox".
    testing::UploadUnreadWithProject(context.get(), localSearch.get(), serverSearch.get(), localNamed,
                                     serverNamed, localRootId, serverRootId);
    // A fatal assertion inside the helper ends only the helper, so the test has to stop itself
    // here.
    if (HasFatalFailure()) {
        return;
    }

    // Back down into a new local folder: the flags and the name as the local store keeps them.
    Ref<IMAPIFolder> again;
    ASSERT_EQ(
        localRoot->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Again")),
                                nullptr, nullptr, MAPI_UNICODE, &again),
        S_OK);
    const testing::UnreadWithProject serverUnread(PR_MESSAGE_FLAGS, serverNamed);
    // (A folder of its own: the stand-in's containers are its own 24-byte IDs, which only a real
    // server's 36-byte IDs would translate back.)
    Ref<IMAPIFolder> serverOther;
    ASSERT_EQ(
        serverRoot->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Other")),
                                 nullptr, nullptr, MAPI_UNICODE, &serverOther),
        S_OK);
    ENTRYLIST none{0, nullptr};
    ASSERT_EQ(
        serverOther->SetSearchCriteria(const_cast<LPSRestriction>(&serverUnread.tree), &none, SHALLOW_SEARCH),
        S_OK);
    ASSERT_EQ(DownloadSearchCriteria(context.get(), serverOther.get(), again.get()), S_OK);
    LPSRestriction down = nullptr;
    LPENTRYLIST downContainers = nullptr;
    ULONG state = 0;
    ASSERT_EQ(again->GetSearchCriteria(MAPI_UNICODE, &down, &downContainers, &state), S_OK);
    // The bitmask sits directly under the AND: this search is not mailbox-wide, so no
    // owned-objects OR is put around it. The type is asserted first because resAnd is a union
    // member.
    ASSERT_EQ(down->rt, static_cast<ULONG>(RES_AND));
    EXPECT_EQ(down->res.resAnd.lpRes[0].res.resBitMask.ulPropTag, PR_WRAPPED_MESSAGE_FLAGS);
    EXPECT_EQ(down->res.resAnd.lpRes[1].res.resExist.ulPropTag, localNamed);
    MAPIFreeBuffer(down);
    MAPIFreeBuffer(downContainers);
}

TEST(SearchCriteriaDepthTest, DeepTreesFromTheServerAreRefused) {
    // Nodes 0 to 998 are NOTs, each pointing to the next, and node 999 is the EXIST leaf. The
    // vector has its full size from the start, so the pointers into it stay valid.
    std::vector<SRestriction> chain(1000);
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        chain[k].rt = RES_NOT;
        chain[k].res.resNot.lpRes = &chain[k + 1];
    }
    chain.back().rt = RES_EXIST;
    chain.back().res.resExist.ulPropTag = PR_SUBJECT_W;
    EXPECT_TRUE(RestrictionDeeperThan(chain.data(), kSearchCriteriaDepthLimit));
    // 256 levels exactly are accepted.
    EXPECT_FALSE(
        RestrictionDeeperThan(&chain[chain.size() - kSearchCriteriaDepthLimit], kSearchCriteriaDepthLimit));
    // The tree starting at node k has 1000 - k levels: node 744 gives exactly 256, node 743 gives
    // 257 and is refused.
    EXPECT_TRUE(RestrictionDeeperThan(&chain[chain.size() - kSearchCriteriaDepthLimit - 1],
                                      kSearchCriteriaDepthLimit));
    EXPECT_FALSE(RestrictionDeeperThan(nullptr, kSearchCriteriaDepthLimit));
}

TEST(SearchCriteriaTagsTest, FlagsAndOwnedWrapper) {
    ULONG tag = PR_MESSAGE_FLAGS;
    EXPECT_TRUE(IsMessageFlagsTag(tag));
    EXPECT_TRUE(MapMessageFlagsTagInPlace(&tag));
    EXPECT_EQ(tag, PR_WRAPPED_MESSAGE_FLAGS);
    EXPECT_TRUE(UnmapMessageFlagsTag(&tag));
    EXPECT_EQ(tag, PR_MESSAGE_FLAGS);
    ULONG other = PR_SUBJECT_W;
    EXPECT_FALSE(MapMessageFlagsTagInPlace(&other));
    EXPECT_FALSE(UnmapMessageFlagsTag(&other));

    // AND(OR(NOT EXIST owned, owned == TRUE), BITMASK on the wrapper's flags)
    SPropValue ownedTrue{};
    ownedTrue.ulPropTag = PR_OWNED_REMOTE_OBJECT;
    ownedTrue.Value.b = TRUE;
    SRestriction exists{};
    exists.rt = RES_EXIST;
    exists.res.resExist.ulPropTag = PR_OWNED_REMOTE_OBJECT;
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
    both[1].rt = RES_BITMASK;
    both[1].res.resBitMask.ulPropTag = PR_WRAPPED_MESSAGE_FLAGS;
    both[1].res.resBitMask.ulMask = MSGFLAG_READ;
    SRestriction owned{};
    owned.rt = RES_AND;
    owned.res.resAnd.cRes = 2;
    owned.res.resAnd.lpRes = both;

    const SRestriction* inner = nullptr;
    ASSERT_TRUE(UnwrapOwnedSearchRestriction(&owned, &inner));
    // The result points into the caller's tree and is no copy, so it lives only as long as that
    // tree.
    EXPECT_EQ(inner, &both[1]);
    UnmapRestrictionMessageFlags(&owned);
    EXPECT_EQ(both[1].res.resBitMask.ulPropTag, PR_MESSAGE_FLAGS);
    // The array still has two elements, so the refusal has to come from the count, before a third
    // child is read.
    owned.res.resAnd.cRes = 3;
    EXPECT_FALSE(UnwrapOwnedSearchRestriction(&owned, &inner));
    EXPECT_EQ(inner, &owned);
}

}  // namespace
}  // namespace sorvan
