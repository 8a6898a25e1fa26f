// The two transformers on a profile context whose local store is a real local store file and
// whose server store is an in-memory store: entry IDs of each kind in values and entry lists,
// named properties by name, and restrictions naming named properties.
#include "mapi/offline/transform/offline_transformers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mapi/offline/transform/sync_props.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;
using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;

// A server entry ID: 36 bytes, the server provider UID at 4-19, `tail` after it.
Bytes ServerId(BYTE tail) {
    // The size and the place of the UID are what make this a server entry ID to the transformers.
    // `tail` goes into the last byte, so ServerId(1) and ServerId(2) are two objects of the same
    // server.
    Bytes id(kStoreEntryIdSize, 0);
    std::memcpy(id.data() + 4, kStoreProviderUid.ab, 16);
    id[4 + 16] = 2;
    id.back() = tail;
    return id;
}

// `id` is taken by value, so the caller's ID stays as it was. With the wrapped UID, ServerId(2)
// turns into the wrapper form of the same object: still 36 bytes and still ending in 2, with bytes
// 4-19 replaced.
Bytes WithUid(Bytes id, const BYTE* uid) {
    std::memcpy(id.data() + 4, uid, 16);
    return id;
}

// The value borrows the memory of `bytes`; the vector must outlive it and must not be resized
// while the value is in use.
SPropValue BinaryValue(ULONG tag, Bytes& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = bytes.data();
    return value;
}

// Copies the bytes out, so the result stays usable after the value's MAPI buffer is freed.
Bytes Of(const SPropValue* value) {
    return Bytes(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
}

// MAPI_CREATE registers the name when the store does not have it yet, so the same call serves to
// set up and to look up. The result is the bare identifier, which the tests join with a type
// through PROP_TAG; it is 0 when no tags came back.
ULONG NamedId(IMAPIProp* store, const char16_t* name) {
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

class TransformerTest : public testing::MapiMemoryTest {
protected:
    void SetUp() override {
        MapiMemoryTest::SetUp();
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_.Path() + "/local.db", {}, &local_), S_OK);
        server_ = mapi::test::MemoryStore::Create(kStoreEntryIdSize);
        context_.AttachStore(ProfileContext::kOfflineStore, local_.get());
        context_.AttachStore(ProfileContext::kStoreSideServerStore, server_);
        // Reads the local store through the context, so it has to follow AttachStore. The tests
        // need the wrapped UID to build wrapper-form IDs by hand.
        ASSERT_TRUE(ReadOfflineIdShape(&context_, &wrappedUid_, &offlineSize_));
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local_.get(), &folder_), S_OK);
    }
    void TearDown() override {
        // The folder goes before its store, and the context lets go of both stores before the
        // fixture gives up its own references. The base class was set up first and is torn down
        // last.
        folder_.Reset();
        context_.AttachStore(ProfileContext::kOfflineStore, nullptr);
        context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        server_->Release();
        local_.Reset();
        contextHolder_.reset();
        MapiMemoryTest::TearDown();
    }

    // A saved local message; its entry ID.
    Bytes LocalMessage(const Bytes* remoteId) {
        Ref<IMessage> message;
        EXPECT_EQ(folder_->CreateMessage(nullptr, 0, &message), S_OK);
        if (remoteId != nullptr) {
            // BinaryValue needs bytes it may point to as non-const, so the caller's ID is copied.
            Bytes copy = *remoteId;
            SPropValue value = BinaryValue(PR_REMOTE_OBJECT_ENTRYID, copy);
            EXPECT_EQ(HrSetOneProp(message.get(), &value), S_OK);
        }
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        // The ID is read after the save, so it names an object the local store can open again when
        // a transformer looks for its stored server ID.
        return EntryIdOf(message.get());
    }

    win32::test::TemporaryDirectory directory_;
    Ref<IMsgStore> local_;
    mapi::test::MemoryStore* server_ = nullptr;
    std::unique_ptr<ProfileContext> contextHolder_ = std::make_unique<ProfileContext>();
    // Bound to the object in contextHolder_, so it must be declared after it, and it must not be
    // used once TearDown has reset the holder.
    ProfileContext& context_ = *contextHolder_;
    Ref<IMAPIFolder> folder_;
    MAPIUID wrappedUid_{};
    ULONG offlineSize_ = 0;
};

TEST_F(TransformerTest, EntryIdsOfEachKind) {
    const Bytes mappedServer = ServerId(1);
    const Bytes mappedLocal = LocalMessage(nullptr);
    // Just this pair enters the map. ServerId(2) below stays out of it and so has to take the
    // wrapper form.
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(mappedLocal.size()), mappedLocal.data(),
                                    static_cast<ULONG>(mappedServer.size()), mappedServer.data(), true),
              S_OK);
    const Bytes unknownServer = ServerId(2);
    const Bytes wrapperForm = WithUid(unknownServer, wrappedUid_.ab);
    struct Case {
        const char* name;
        bool toServer;
        Bytes in;
        bool transformed;
        Bytes out;
    };
    const Case cases[] = {
        {"a server ID passes unchanged to the server", true, mappedServer, false, {}},
        {"a server ID becomes its local ID", false, mappedServer, true, mappedLocal},
        {"a mapped local ID becomes its server ID", true, mappedLocal, true, mappedServer},
        {"a server ID without a local one becomes the wrapper form", false, unknownServer, true, wrapperForm},
        {"the wrapper form becomes the server ID again", true, wrapperForm, true, unknownServer},
        {"a local ID is not a server ID", false, mappedLocal, false, {}},
        {"a short ID is nobody's", true, Bytes(8, 1), false, {}},
    };
    // The size taken from the IPM subtree's entry ID must also be that of a message's ID, since
    // local IDs are recognized by it.
    EXPECT_EQ(offlineSize_, mappedLocal.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineToVynTransformer up(&context_, false);
        VynToOfflineTransformer down(&context_, false);
        // The two transformers are unrelated types to the conditional operator; casting one to the
        // shared base gives both branches a common type.
        PropertyTransformer& transformer = c.toServer ? static_cast<PropertyTransformer&>(up) : down;
        Bytes in = c.in;
        SPropValue value = BinaryValue(PR_PARENT_ENTRYID, in);
        // The tag test is a coarse filter: it accepts PR_PARENT_ENTRYID in each case, also where
        // the bytes then turn out to need no change. The value test is the one that tells the
        // cases apart.
        EXPECT_TRUE(transformer.NeedsTagTransform(value.ulPropTag));
        ASSERT_EQ(transformer.NeedsValueTransform(&value), c.transformed);
        if (!c.transformed) {
            continue;
        }
        SPropValue* out = nullptr;
        ASSERT_EQ(transformer.TransformProp(&value, &out, nullptr), S_OK);
        EXPECT_EQ(out->ulPropTag, PR_PARENT_ENTRYID);
        EXPECT_EQ(Of(out), c.out);
        MAPIFreeBuffer(out);
    }
}

// A message made offline and uploaded since keeps its server ID: an entry list takes that ID even
// though the map does not know the message; a property value asks the map and is refused.
TEST_F(TransformerTest, StoredServerIdOfAnUploadedObject) {
    // This ID is stored on the message itself and is not added to the map, so the two ways of
    // translating give different answers.
    const Bytes remote = ServerId(7);
    Bytes local = LocalMessage(&remote);
    SBinary entry{static_cast<ULONG>(local.size()), local.data()};
    ENTRYLIST list{1, &entry};
    OfflineToVynTransformer up(&context_, false);
    ENTRYLIST* copy = nullptr;
    ASSERT_EQ(CopyEntryListTransformed(&list, &copy, &up, nullptr), S_OK);
    ASSERT_EQ(copy->cValues, 1u);
    EXPECT_EQ(Bytes(copy->lpbin[0].lpb, copy->lpbin[0].lpb + copy->lpbin[0].cb), remote);
    MAPIFreeBuffer(copy);

    SPropValue value = BinaryValue(PR_PARENT_ENTRYID, local);
    SPropValue* out = nullptr;
    EXPECT_EQ(up.TransformProp(&value, &out, nullptr), MAPI_E_TOO_COMPLEX);
    EXPECT_EQ(out, nullptr);

    // A local object without a stored server ID and unknown to the map is copied as it is.
    Bytes orphan = LocalMessage(nullptr);
    // The same transformer is used again on purpose of the check: a stored server ID left over
    // from the first message would appear here instead of the orphan's own bytes.
    SBinary orphanEntry{static_cast<ULONG>(orphan.size()), orphan.data()};
    ENTRYLIST orphanList{1, &orphanEntry};
    ASSERT_EQ(CopyEntryListTransformed(&orphanList, &copy, &up, nullptr), S_OK);
    EXPECT_EQ(Bytes(copy->lpbin[0].lpb, copy->lpbin[0].lpb + copy->lpbin[0].cb), orphan);
    MAPIFreeBuffer(copy);
}

TEST_F(TransformerTest, NamedPropertiesByName) {
    // The server store names two others first: one name, two identifiers.
    (void)NamedId(server_, u"server first");
    (void)NamedId(server_, u"server second");
    const ULONG localId = NamedId(local_.get(), u"shared");
    const ULONG serverId = NamedId(server_, u"shared");
    // Equal identifiers would let a tag that was not mapped pass the checks below.
    ASSERT_NE(localId, serverId);
    const ULONG localTag = PROP_TAG(PT_LONG, localId);
    const ULONG serverTag = PROP_TAG(PT_LONG, serverId);

    SPropValue value{};
    value.ulPropTag = localTag;
    value.Value.l = 5;
    {
        OfflineToVynTransformer off(&context_, false);
        EXPECT_FALSE(off.NeedsValueTransform(&value)) << "named properties keep their identifiers";
    }
    OfflineToVynTransformer up(&context_, true);
    ASSERT_TRUE(up.NeedsValueTransform(&value));
    SPropValue* out = nullptr;
    ASSERT_EQ(up.TransformProp(&value, &out, nullptr), S_OK);
    // The identifier is the server's, while the type PT_LONG and the value 5 are kept.
    EXPECT_EQ(out->ulPropTag, serverTag);
    EXPECT_EQ(out->Value.l, 5);
    MAPIFreeBuffer(out);

    // The way back: the same value under the server's tag must arrive at the local tag it started
    // from.
    VynToOfflineTransformer down(&context_, true);
    value.ulPropTag = serverTag;
    ASSERT_EQ(down.TransformProp(&value, &out, nullptr), S_OK);
    EXPECT_EQ(out->ulPropTag, localTag);
    MAPIFreeBuffer(out);

    // Multi-valued binaries are not entry IDs to SyncProps.
    EXPECT_FALSE(up.NeedsTagTransform(PROP_TAG(PT_MV_BINARY, 0x6700)));
}

TEST_F(TransformerTest, RestrictionsOnNamedProperties) {
    (void)NamedId(server_, u"padding");
    const ULONG localId = NamedId(local_.get(), u"category");
    const ULONG serverId = NamedId(server_, u"category");
    ASSERT_NE(localId, serverId);
    const ULONG localTag = PROP_TAG(PT_LONG, localId);
    const ULONG serverTag = PROP_TAG(PT_LONG, serverId);

    SPropValue three{};
    three.ulPropTag = localTag;
    three.Value.l = 3;
    // Three kinds of node under one AND: a comparison of a named tag with an ordinary one, a
    // property node that carries its tag twice, and an existence test that has nothing to map.
    SRestriction nodes[3] = {};
    nodes[0].rt = RES_COMPAREPROPS;
    nodes[0].res.resCompareProps.relop = RELOP_EQ;
    nodes[0].res.resCompareProps.ulPropTag1 = localTag;
    nodes[0].res.resCompareProps.ulPropTag2 = PR_IMPORTANCE;
    // A property comparison on a named property names the server's property.
    nodes[1].rt = RES_PROPERTY;
    nodes[1].res.resProperty.relop = RELOP_EQ;
    nodes[1].res.resProperty.ulPropTag = localTag;
    nodes[1].res.resProperty.lpProp = &three;
    nodes[2].rt = RES_EXIST;
    nodes[2].res.resExist.ulPropTag = PR_SUBJECT_W;
    SRestriction all{};
    all.rt = RES_AND;
    all.res.resAnd.cRes = 3;
    all.res.resAnd.lpRes = nodes;

    OfflineToVynTransformer up(&context_, true);
    SRestriction* copy = nullptr;
    ASSERT_EQ(CopyRestrictionTransformed(&all, &copy, &up, nullptr), S_OK);
    const SRestriction* out = copy->res.resAnd.lpRes;
    EXPECT_EQ(out[0].res.resCompareProps.ulPropTag1, serverTag);
    EXPECT_EQ(out[0].res.resCompareProps.ulPropTag2, PR_IMPORTANCE);
    // The tag of the node and the tag of the value it compares with must both be mapped, or the
    // two would name different properties.
    EXPECT_EQ(out[1].res.resProperty.ulPropTag, serverTag);
    EXPECT_EQ(out[1].res.resProperty.lpProp->ulPropTag, serverTag);
    EXPECT_EQ(out[1].res.resProperty.lpProp->Value.l, 3);
    EXPECT_EQ(out[2].res.resExist.ulPropTag, PR_SUBJECT_W);
    MAPIFreeBuffer(copy);

    // With mapping off, a node whose sole peculiarity is a named tag needs no transformation.
    OfflineToVynTransformer plain(&context_, false);
    EXPECT_FALSE(plain.NeedsRestrictionTransform(&nodes[1]));
}

// Does without the stores of the fixture above, so each context here starts with none attached.
class TransformerWithoutStoresTest : public testing::MapiMemoryTest {};

TEST_F(TransformerWithoutStoresTest, NothingToTranslateWith) {
    ProfileContext context;
    OfflineToVynTransformer up(&context, false);
    VynToOfflineTransformer down(&context, false);
    Bytes id = ServerId(1);
    SPropValue value = BinaryValue(PR_PARENT_ENTRYID, id);
    // Without a local store there is no wrapped UID to compare with, so going up the ID is simply
    // not transformable, while going down the calls report the lack as an error.
    EXPECT_FALSE(up.IsTransformableEntryId(static_cast<ULONG>(id.size()), id.data()));
    SPropValue* out = nullptr;
    EXPECT_EQ(down.TransformProp(&value, &out, nullptr), MAPI_E_NOT_INITIALIZED);
    ULONG size = 0;
    BYTE* bytes = nullptr;
    EXPECT_EQ(down.TransformEntryId(static_cast<ULONG>(id.size()), id.data(), &size, &bytes, nullptr),
              MAPI_E_NOT_INITIALIZED);
}

}  // namespace
}  // namespace sorvan
