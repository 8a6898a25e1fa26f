// The upload of a message's offline changes over two local store files (the second in the
// server's place), each pair agreed on its values before the two sides change it: the modification
// id rule as a table, the agreed digests' and the conflict marker's stored forms, the conflict
// table (the same property on both sides keeps one conflict copy, other changes merge), what is
// kept when a store is busy, refuses or lost the message; a message open in two client wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/folder_sync/folder_sync_conflicts.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/two_local_stores.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_value_makers.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;
using Id = std::optional<ULONG>;

// Both tags end in 0x0003, the MAPI type PT_LONG, and carry the property ID in the high word. That
// is why the tests set them with LongProp and read them back through Value.l.
constexpr ULONG kImportance = 0x00170003;
constexpr ULONG kSensitivity = 0x00360003;

// The id rule: which local ids move to the server's new values after an upload.
TEST(UploadModifiedIds, APartsIdAdvancesOnlyWhereTheLocalCopyWasInStep) {
    // Each row gives the ids in three groups: the server's two before the upload (properties, then
    // the one shared by the other parts), the local copy's four (properties, recipients, body,
    // attachments), and the server's two after it.
    struct Case {
        const char* name;
        ModificationIds ids;
        // The tag and new value of each local id that should move. The vectors are compared whole,
        // so the order counts too: properties, recipients, body, attachments.
        std::vector<std::pair<ULONG, ULONG>> advanced;
    };
    // A local id moves when it equalled the server's old id and the server's id then changed. In
    // the second row, properties 9 is not 10 and body 19 is not 20, so both stay behind and remain
    // due for a download. Recipients and attachments match 20 and go to 21. An unreadable id on
    // either side proves nothing, so it advances nothing.
    const Case cases[] = {
        {"in step: 10/20 and 10/20/20/20, the upload makes 11/21",
         {{10, 20}, {10, 20, 20, 20}, {11, 21}},
         {{PR_PROPS_MODIFICATION_ID, 11},
          {PR_RCPT_MODIFICATION_ID, 21},
          {PR_BODY_MODIFICATION_ID, 21},
          {PR_ATTACH_MODIFICATION_ID, 21}}},
        {"behind on properties and body: 9/20/19/20",
         {{10, 20}, {9, 20, 19, 20}, {11, 21}},
         {{PR_RCPT_MODIFICATION_ID, 21}, {PR_ATTACH_MODIFICATION_ID, 21}}},
        {"the upload moved no server id", {{10, 20}, {10, 20, 20, 20}, {10, 20}}, {}},
        {"only the properties id moved",
         {{10, 20}, {10, 20, 20, 20}, {11, 20}},
         {{PR_PROPS_MODIFICATION_ID, 11}}},
        {"old server ids unreadable", {{Id(), Id()}, {10, 20, 20, 20}, {11, 21}}, {}},
        {"new server ids unreadable", {{10, 20}, {10, 20, 20, 20}, {Id(), Id()}}, {}},
        {"local ids missing", {{10, 20}, {Id(), Id(), 20, Id()}, {11, 21}}, {{PR_BODY_MODIFICATION_ID, 21}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AdvanceModificationIds(c.ids), c.advanced);
    }
}

// The stored forms read back what was written; any damage reads as absent.
TEST(UploadModifiedDigests, StoredFormsReadBackAndDamageReadsAsAbsent) {
    // Recipients and attachments get a digest while the body is left unset, so the round trip also
    // has to keep the difference between a part with no digest and a part that has one.
    MessageDigests digests;
    digests.hasProps = true;
    digests.parts[MessageDigests::kRecipients] = 0x11223344;
    digests.parts[MessageDigests::kAttachments] = 7;
    // The pairs stand in ascending tag order, which the decoder insists on: PR_SUBJECT_W begins
    // with 0x0037 and sorts before 0x80010003. Anyone adding a pair here must keep that order, or
    // the read back fails.
    digests.props = {{PR_SUBJECT_W, 0xAABBCCDD}, {0x80010003, 5}};
    const Bytes good = EncodeMessageDigests(digests);
    // Each property pair takes 8 bytes, so the two pairs make up the 16, and the other 28 bytes
    // hold the rest of the record.
    ASSERT_EQ(good.size(), 28U + 16U);
    MessageDigests read;
    ASSERT_TRUE(DecodeMessageDigests(good.data(), good.size(), &read));
    EXPECT_EQ(read, digests);
    // The lookup goes by property ID alone. A digest stored for the Unicode subject is found with
    // the PT_STRING8 tag as well, so a change of string type does not make a property look as if
    // it was never agreed.
    EXPECT_EQ(read.Property(PROP_TAG(PT_STRING8, PROP_ID(PR_SUBJECT_W))), 0xAABBCCDDU)
        << "the type is not compared";
    // A property or part without a digest has to read as having no value rather than as digest 0,
    // because 0 could be the digest of real content.
    EXPECT_FALSE(read.Property(kImportance).has_value());
    EXPECT_FALSE(read.parts[MessageDigests::kBody].has_value());

    struct Damage {
        const char* name;
        Bytes bytes;
    };
    // A length wrong by a single byte in either direction has to be refused, so the decoder cannot
    // accept a record by reading a valid prefix and ignoring what follows it.
    std::vector<Damage> damages = {
        {"empty", {}}, {"one byte short", Bytes(good.begin(), good.end() - 1)}, {"one byte more", [&] {
                                                                                     Bytes b = good;
                                                                                     b.push_back(0);
                                                                                     return b;
                                                                                 }()}};
    // Steps of three over the 44 bytes flip one bit at offsets 0, 3, 6 and so on up to 42, giving
    // 15 damaged copies spread over the whole record, fixed fields and pairs alike.
    for (std::size_t at = 0; at < good.size(); at += 3) {
        Bytes flipped = good;
        flipped[at] ^= 0x20;
        damages.push_back({"a flipped byte", flipped});
    }
    {
        // A well-checksummed record whose count claims more pairs than it holds.
        Bytes huge = good;
        huge[20] = 0xFF;
        huge[23] = 0x7F;
        damages.push_back({"a count past the end", huge});
    }
    // On entry `read` still holds the digests decoded above, so the first row shows that a failed
    // decode clears its output. A caller that overlooks the result then sees no digests instead of
    // stale ones.
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        EXPECT_FALSE(DecodeMessageDigests(d.bytes.data(), d.bytes.size(), &read));
        EXPECT_EQ(read, MessageDigests{}) << "emptied";
    }
    // Pairs out of order are refused even with a good checksum.
    MessageDigests unsorted = digests;
    // The swap is made before encoding, so the checksum covers the swapped pairs and is correct
    // for them. The refusal can therefore come only from the check of the order.
    std::swap(unsorted.props[0], unsorted.props[1]);
    const Bytes bad = EncodeMessageDigests(unsorted);
    EXPECT_FALSE(DecodeMessageDigests(bad.data(), bad.size(), &read));

    const ConflictSource source{Bytes(36, 7), 10, 20};
    const Bytes marker = EncodeConflictSource(source);
    ConflictSource back;
    ASSERT_TRUE(DecodeConflictSource(marker.data(), marker.size(), &back));
    EXPECT_EQ(back, source);
    // The marker is short enough to damage at each of its bytes in turn, so no byte of it can
    // change unnoticed. A marker misread as another message's would tie a conflict copy to the
    // wrong original.
    for (std::size_t at = 0; at < marker.size(); ++at) {
        Bytes flipped = marker;
        flipped[at] ^= 1;
        EXPECT_FALSE(DecodeConflictSource(flipped.data(), flipped.size(), &back)) << at;
    }
    EXPECT_FALSE(DecodeConflictSource(marker.data(), marker.size() - 1, &back));
}

// The value borrows the vector's buffer and copies nothing, so `bytes` has to outlive each use of
// the result. The const_cast is there because SBinary holds a non-const pointer.
SPropValue Binary(ULONG tag, const Bytes& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return v;
}

// Joins a FolderSyncObject to the two stores. The helpers that prepare and inspect messages work
// on the plain folders in `local_` and `server_`, while the upload goes through the folders set in
// MakeFolder. Faults planned for the upload are thus not used up by preparation or checks.
class FolderSyncUploadModifiedTest : public testing::TwoLocalStores {
protected:
    // The entry IDs of one message's two copies. They are kept as bytes, so a test can open either
    // copy afresh and see what was really saved.
    struct Pair {
        Bytes local;
        Bytes server;
    };

    // Builds the object under test over both folders. A null plan leaves that side's folder
    // undecorated; a plan puts a decorator in front of it that fails the calls the plan names.
    std::unique_ptr<FolderSyncObject> MakeFolder(const testing::FaultPlanPtr& localPlan = nullptr,
                                                 const testing::FaultPlanPtr& serverPlan = nullptr) {
        auto folder = std::make_unique<FolderSyncObject>(
            static_cast<ULONG>(local_.id.size()), local_.id.data(), static_cast<ULONG>(server_.id.size()),
            server_.id.data(), false, false);
        // The folder object is given a raw pointer, so it gets a reference of its own here. The
        // fixture keeps using its own reference after the folder object is gone, which the tests
        // that build several folder objects in a loop rely on.
        local_.folder->AddRef();
        folder->localFolder =
            localPlan ? testing::DecorateFolder(local_.folder.get(), localPlan) : local_.folder.get();
        server_.folder->AddRef();
        folder->remoteFolder =
            serverPlan ? testing::DecorateFolder(server_.folder.get(), serverPlan) : server_.folder.get();
        folder->syncType = 0xF;
        return folder;
    }

    // Opens, changes and saves the message in one go and keeps nothing open, so the next opener
    // sees the new values. It records nothing about the edit; LocalEdit adds the records. A failed
    // assertion only returns from here, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    static void SetOn(Side& side, const Bytes& id, std::vector<SPropValue> values) {
        Ref<IMessage> message;
        ULONG type = 0;
        ASSERT_EQ(side.folder->OpenEntry(static_cast<ULONG>(id.size()),
                                         reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                         MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        ASSERT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }

    // A server message and its local counterpart holding the same values, agreed (ids 10/20 on
    // both sides, the digests of the server's values), mapped in `folder`.
    Pair MakePair(FolderSyncObject& folder, bool agreeDigests = true) {
        Pair pair;
        // Both messages are created before either is stamped, because the local one has to carry
        // the server copy's entry ID, which is known only after that copy has been saved.
        for (Side* side : {&server_, &local_}) {
            Ref<IMessage> message;
            EXPECT_EQ(side->folder->CreateMessage(nullptr, 0, &message), S_OK);
            std::vector<SPropValue> values = {TextProp(PR_SUBJECT_W, u"agreed subject"),
                                              LongProp(kImportance, 1), LongProp(kSensitivity, 0),
                                              TextProp(PR_BODY_W, u"agreed body")};
            // EXPECT is used in this function because GoogleTest's fatal assertions need a
            // function that returns void, and this one returns the pair.
            EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
            // KEEP_OPEN_READWRITE leaves the message usable after the save, since its entry ID is
            // read from the same object on the next line.
            EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
            (side == &server_ ? pair.server : pair.local) = EntryIdOf(message.get());
        }
        // The server keeps two ids where the local copy keeps four: 10 matches the local
        // properties id, and 20 matches the recipients, body and attachments ids. Setting all of
        // them equal puts the pair in step.
        SetOn(server_, pair.server,
              {LongProp(PR_MESSAGE_MODIFICATION_ID, 10), LongProp(PR_MESSAGE_SID_MODIFICATION_ID, 20)});
        SetOn(local_, pair.local,
              {Binary(PR_REMOTE_OBJECT_ENTRYID, pair.server), Binary(PR_REMOTE_PARENT_ENTRYID, server_.id),
               LongProp(PR_PROPS_MODIFICATION_ID, 10), LongProp(PR_RCPT_MODIFICATION_ID, 20),
               LongProp(PR_BODY_MODIFICATION_ID, 20), LongProp(PR_ATTACH_MODIFICATION_ID, 20)});
        // Without digests the upload has only the modification ids to tell whether the server
        // moved, and no way to tell which property did. The last row of the conflict table depends
        // on this.
        if (agreeDigests) {
            const Ref<IMessage> server(OpenMessage(server_, pair.server));
            Ref<IMessage> local;
            ULONG type = 0;
            EXPECT_EQ(local_.folder->OpenEntry(static_cast<ULONG>(pair.local.size()),
                                               reinterpret_cast<LPENTRYID>(pair.local.data()), nullptr,
                                               MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&local)),
                      S_OK);
            // The digests are written on the local message, which is why it is opened with
            // MAPI_MODIFY and saved afterwards. Without the save they would be lost with the
            // object.
            EXPECT_EQ(AgreeDigests(server.get(), local.get(), kAgreeAll), S_OK);
            EXPECT_EQ(local->SaveChanges(0), S_OK);
        }
        // The upload finds the server copy of a queued message through this mapping, so it has to
        // exist before UploadModifiedMsg runs.
        EXPECT_EQ(folder.AddContentMapping(nullptr, static_cast<ULONG>(pair.local.size()), pair.local.data(),
                                           static_cast<ULONG>(pair.server.size()), pair.server.data(), false),
                  S_OK);
        return pair;
    }

    // An edit made offline: the values, and the records the message wrapper's save leaves.
    void LocalEdit(FolderSyncObject& folder, const Pair& pair, std::vector<SPropValue> values,
                   ULONG actions = 0) {
        // The tags are collected before the bookkeeping values are appended, so the record names
        // only the properties the user edited and not itself or PR_OFFLINE_ACTIONS.
        std::vector<ULONG> tags;
        for (const SPropValue& v : values) {
            tags.push_back(v.ulPropTag);
        }
        // MVl points to LONG values while tags are ULONG, hence the copy. The vector has to live
        // until SetOn returns, because `modified` points into it.
        std::vector<LONG> longs(tags.begin(), tags.end());
        SPropValue modified{};
        modified.ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
        modified.Value.MVl = {static_cast<ULONG>(longs.size()), longs.data()};
        // No record is written for an empty edit. A row that changes only recipients or flags is
        // then described by its actions alone, as an action of 0 in turn leaves PR_OFFLINE_ACTIONS
        // unset.
        if (!longs.empty()) {
            values.push_back(modified);
        }
        if (actions != 0) {
            values.push_back(LongProp(PR_OFFLINE_ACTIONS, actions));
        }
        // The message is queued only after its records are saved. If saving fails, the function
        // returns here and the queue does not name an edit that is not on the message.
        ASSERT_NO_FATAL_FAILURE(SetOn(local_, pair.local, values));
        (void)folder.localModifiedMsg.Add(static_cast<ULONG>(pair.local.size()), pair.local.data());
    }
    // Adds one SMTP recipient and saves. Nothing marks the message as changed, so on the local
    // side a test also has to pass MESSAGE_RCPT_SYNC to LocalEdit for the upload to know of it.
    void AddRecipient(Side& side, const Bytes& id, const std::u16string& name) {
        Ref<IMessage> message;
        ULONG type = 0;
        ASSERT_EQ(side.folder->OpenEntry(static_cast<ULONG>(id.size()),
                                         reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                         MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        const std::u16string address = name + u"@example.com";
        SPropValue cells[4] = {TextProp(PR_DISPLAY_NAME_W, name.c_str()),
                               TextProp(PR_EMAIL_ADDRESS_W, address.c_str()),
                               TextProp(PR_ADDRTYPE_W, u"SMTP"), LongProp(PR_RECIPIENT_TYPE, MAPI_TO)};
        // SRowSet has room for one row in the structure itself, so a single recipient needs no
        // allocation. The cast to LPADRLIST works because MAPI gives both structures the same
        // layout.
        SRowSet rows{};
        rows.cRows = 1;
        rows.aRow[0].cValues = 4;
        rows.aRow[0].lpProps = cells;
        ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, reinterpret_cast<LPADRLIST>(&rows)), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }

    std::string Subject(Side& side, const Bytes& id) {
        const Ref<IMessage> message(OpenMessage(side, id));
        return testing::TextOf(message.get(), PR_SUBJECT_W);
    }
    // Gives -1 when the property is absent or the message cannot be opened. No test here stores
    // -1, so the value can stand for "not there" and stays apart from a stored 0.
    LONG LongOf(Side& side, const Bytes& id, ULONG tag) {
        const Ref<IMessage> message(OpenMessage(side, id));
        LPSPropValue value = nullptr;
        LONG out = -1;
        if (message && HrGetOneProp(message.get(), tag, &value) == S_OK && value->ulPropTag == tag) {
            out = value->Value.l;
        }
        MAPIFreeBuffer(value);
        return out;
    }
    // The local folder's messages other than `except`.
    std::vector<Bytes> OtherLocalMessages(const std::vector<Bytes>& except) {
        std::vector<Bytes> out;
        for (Bytes& id : MessagesOf(local_)) {
            if (std::find(except.begin(), except.end(), id) == except.end()) {
                out.push_back(std::move(id));
            }
        }
        return out;
    }
    static std::vector<Bytes> MessagesOf(Side& side) {
        std::vector<Bytes> out;
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(side.folder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        for (ULONG r = 0; rows != nullptr && r < rows->cRows; ++r) {
            // PR_ENTRYID is the only column asked for, so it is the first value of each row. The
            // bytes are copied out because FreeProws releases the memory they lie in.
            const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
            out.emplace_back(id.lpb, id.lpb + id.cb);
        }
        FreeProws(rows);
        table->Release();
        return out;
    }
    // The categories of a local message.
    std::vector<std::string> Keywords(const Bytes& id) {
        const Ref<IMessage> message(OpenMessage(local_, id));
        std::vector<std::string> out;
        ULONG tag = 0;
        // The categories property is looked up for this message, as its tag is not a constant. If
        // no tag is found, the list is empty, just as for a message without categories.
        if (ConflictCategoriesTag(message.get(), false, &tag) == S_OK) {
            LPSPropValue value = nullptr;
            if (HrGetOneProp(message.get(), tag, &value) == S_OK && value->ulPropTag == tag) {
                for (ULONG k = 0; k < value->Value.MVszW.cValues; ++k) {
                    out.push_back(win32::Utf16ToUtf8(value->Value.MVszW.lppszW[k]));
                }
            }
            MAPIFreeBuffer(value);
        }
        return out;
    }

    testing::ScopedLogCapture capture_;
};

bool Has(const EntryIdList& list, const Bytes& id) {
    return list.Find(static_cast<ULONG>(id.size()), id.data());
}

// The conflict table: each row a pair agreed on its values, then changed on one or both sides;
// after the upload the local edit is on the server, the server's own changes are still there or
// queued to come down, and a conflict copy holds the server's version only when both sides
// changed the same thing to different values.
TEST_F(FolderSyncUploadModifiedTest, BothSidesChangesMergeOrKeepOneConflictCopy) {
    // A row describes one edit on each side and the outcome. An empty value list, 0 actions and
    // false for a recipient mean that the side did not change in that way.
    struct Case {
        const char* name;
        std::vector<SPropValue> local;  // the local edit's values
        ULONG localActions;
        bool localRecipient;             // a recipient added locally (with MESSAGE_RCPT_SYNC)
        std::vector<SPropValue> server;  // the server's edit
        bool serverRecipient;
        bool agreed;  // the pair has agreed digests
        bool conflictCopy;
        std::string serverSubject;  // afterwards
        LONG serverImportance;
    };
    const char16_t* mine = u"local subject";
    const char16_t* theirs = u"server subject";
    // In the merge row the server's importance goes from 1 to 2 while the local edit touches the
    // subject only, so both survive and no copy is made. With subjects changed on both sides the
    // local one wins on the server and the other goes into the copy. In the last row the changes
    // do not overlap either, but without digests that cannot be known: the server's 11 against the
    // local 10 shows only that something moved, so a copy is kept.
    const Case cases[] = {
        {"local edit only",
         {TextProp(PR_SUBJECT_W, mine)},
         0,
         false,
         {},
         false,
         true,
         false,
         "local subject",
         1},
        {"same property both sides",
         {TextProp(PR_SUBJECT_W, mine)},
         0,
         false,
         {TextProp(PR_SUBJECT_W, theirs)},
         false,
         true,
         true,
         "local subject",
         1},
        {"same property, same value",
         {TextProp(PR_SUBJECT_W, mine)},
         0,
         false,
         {TextProp(PR_SUBJECT_W, mine)},
         false,
         true,
         false,
         "local subject",
         1},
        {"different properties merge",
         {TextProp(PR_SUBJECT_W, mine)},
         0,
         false,
         {LongProp(kImportance, 2)},
         false,
         true,
         false,
         "local subject",
         2},
        {"local recipients against a server body",
         {},
         GenericWrapper::MESSAGE_RCPT_SYNC,
         true,
         {TextProp(PR_BODY_W, u"server body")},
         false,
         true,
         false,
         "agreed subject",
         1},
        {"recipients on both sides",
         {},
         GenericWrapper::MESSAGE_RCPT_SYNC,
         true,
         {},
         true,
         true,
         true,
         "agreed subject",
         1},
        {"a whole-message edit against a server property edit",
         {LongProp(kSensitivity, 2)},
         GenericWrapper::MESSAGE_FULL_SYNC,
         false,
         {LongProp(kImportance, 2)},
         false,
         true,
         false,
         "agreed subject",
         2},
        {"read flags on both sides",
         {},
         GenericWrapper::MESSAGE_READ_FLAGS_SYNC,
         false,
         {LongProp(kImportance, 2)},
         false,
         true,
         false,
         "agreed subject",
         2},
        {"no digests, server moved on",
         {TextProp(PR_SUBJECT_W, mine)},
         0,
         false,
         {LongProp(kImportance, 2)},
         false,
         false,
         true,
         "local subject",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh folder object with empty queues and no mapping, while the two
        // stores carry over from row to row. That is why the end of the loop empties them.
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        const Pair pair = MakePair(*folder, c.agreed);
        // These server edits leave the modification ids at 10 and 20, so in the rows with digests
        // the change can be found only by comparing the server's values with the digests.
        if (!c.server.empty()) {
            ASSERT_NO_FATAL_FAILURE(SetOn(server_, pair.server, c.server));
        }
        if (c.serverRecipient) {
            ASSERT_NO_FATAL_FAILURE(AddRecipient(server_, pair.server, u"Server Side"));
        }
        if (!c.agreed) {
            // The server's id moved past the local one.
            ASSERT_NO_FATAL_FAILURE(SetOn(server_, pair.server, {LongProp(PR_MESSAGE_MODIFICATION_ID, 11)}));
        }
        // The recipient goes in before LocalEdit, which then records the matching action and
        // queues the message, so the upload sees a finished edit.
        if (c.localRecipient) {
            ASSERT_NO_FATAL_FAILURE(AddRecipient(local_, pair.local, u"Local Side"));
        }
        ASSERT_NO_FATAL_FAILURE(LocalEdit(*folder, pair, c.local, c.localActions));

        // True does not mean that each message went up; a failed server save also returns true and
        // sets `uploadError`. The queue and the flag therefore have to be checked along with the
        // result.
        EXPECT_TRUE(folder->UploadModifiedMsg(nullptr));
        EXPECT_EQ(folder->localModifiedMsg.Count(), 0);
        EXPECT_FALSE(folder->uploadError);
        EXPECT_EQ(Subject(server_, pair.server), c.serverSubject);
        EXPECT_EQ(LongOf(server_, pair.server, kImportance), c.serverImportance);
        EXPECT_EQ(LongOf(local_, pair.local, PR_OFFLINE_ACTIONS), -1) << "the records were emptied";
        // The id stays at 10 in both kinds of row, for different reasons. With digests, the save
        // in the server's store moves no id, so there is no new value to take over. Without them,
        // the local 10 was already behind the server's 11 and must stay so, or the server's change
        // would not be fetched.
        EXPECT_EQ(LongOf(local_, pair.local, PR_PROPS_MODIFICATION_ID), c.agreed ? 10 : 10);
        const std::vector<Bytes> copies = OtherLocalMessages({pair.local});
        // This has to be a fatal assertion, because the checks below read copies[0].
        ASSERT_EQ(copies.size(), c.conflictCopy ? 1U : 0U);
        if (c.conflictCopy) {
            const Bytes& copy = copies[0];
            EXPECT_TRUE(Has(folder->localNewMsg, copy)) << "the copy goes up as a new message";
            EXPECT_EQ(Keywords(copy), std::vector<std::string>{"Sync conflict"});
            const Ref<IMessage> message(OpenMessage(local_, copy));
            // The copy must not carry the server message's entry ID. If it did, two local messages
            // would claim the same server message, and the copy could not go up as a new one.
            EXPECT_TRUE(testing::BinaryOf(message.get(), PR_REMOTE_OBJECT_ENTRYID).empty());
            ConflictSource source;
            // The marker names the server message the copy came from. It is what lets a later pass
            // recognise that the copy has already been made.
            const Bytes marker = testing::BinaryOf(message.get(), PR_CONFLICT_SOURCE);
            ASSERT_TRUE(DecodeConflictSource(marker.data(), marker.size(), &source));
            EXPECT_EQ(source.remoteId, pair.server);
            // Of the rows that leave a copy, only the one with a server subject can show by its
            // subject whose version was kept. The test for an empty list comes first, because the
            // recipients row has no server values to index.
            if (!c.server.empty() && c.server[0].ulPropTag == PR_SUBJECT_W) {
                EXPECT_EQ(Subject(local_, copy), "server subject") << "the server's version";
            }
        }
        // Agreed afterwards: the uploaded values match the server's.
        MessageDigests agreed;
        const Ref<IMessage> local(OpenMessage(local_, pair.local));
        // The last row starts with no digests at all and still expects S_OK, since an upload that
        // sends property values agrees them. A row with neither digests nor local values would
        // expect MAPI_E_NOT_FOUND.
        EXPECT_EQ(ReadAgreedDigests(local.get(), &agreed),
                  c.agreed || !c.local.empty() ? S_OK : MAPI_E_NOT_FOUND);
        // Every message leaves for the next row.
        for (Side* side : {&local_, &server_}) {
            for (const Bytes& id : MessagesOf(*side)) {
                SBinary bin{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())};
                ENTRYLIST list{1, &bin};
                EXPECT_EQ(side->folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
            }
        }
        // A failed row may have left messages behind, so later rows would report failures that are
        // not their own.
        if (HasFailure()) {
            break;
        }
    }
}

// A retried pass finds the conflict copy an interrupted one made: the server's save failed after
// the copy was saved, the edit waits in the records, and the next pass makes no second copy.
TEST_F(FolderSyncUploadModifiedTest, AnInterruptedConflictLeavesOneCopy) {
    auto serverPlan = std::make_shared<testing::FaultPlan>();
    // Only the first SaveChanges through the decorated server folder fails. MakePair and SetOn
    // save through the plain folder and do not use it up, so it hits the upload's own save; the
    // second pass then gets through.
    serverPlan->FailCall("IMessage::SaveChanges", 1, MAPI_E_NETWORK_ERROR);
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder(nullptr, serverPlan);
    const Pair pair = MakePair(*folder);
    ASSERT_NO_FATAL_FAILURE(SetOn(server_, pair.server, {TextProp(PR_SUBJECT_W, u"server subject")}));
    ASSERT_NO_FATAL_FAILURE(LocalEdit(*folder, pair, {TextProp(PR_SUBJECT_W, u"local subject")}));

    EXPECT_TRUE(folder->UploadModifiedMsg(nullptr));
    EXPECT_TRUE(folder->uploadError);
    // The failed save left nothing on the server, while the copy is already in the local store.
    // This is the halfway state the second pass has to cope with.
    EXPECT_EQ(Subject(server_, pair.server), "server subject");
    EXPECT_EQ(OtherLocalMessages({pair.local}).size(), 1U);
    {
        const Ref<IMessage> local(OpenMessage(local_, pair.local));
        LPSPropValue tags = nullptr;
        // The record of changed tags may be emptied only after the server has accepted the values.
        // Emptied earlier, the edit would stay on the local message with nothing left to say that
        // it has to go up.
        ASSERT_EQ(HrGetOneProp(local.get(), PR_OFFLINE_MODIFIED_PROPERTIES, &tags), S_OK) << "the edit waits";
        EXPECT_EQ(tags->Value.MVl.cValues, 1U);
        MAPIFreeBuffer(tags);
    }

    // Sets up the next pass: the error flag is cleared so that it reports on this pass alone, and
    // the message is queued again, because a failure on the server's side does not keep it in the
    // queue.
    folder->uploadError = false;
    (void)folder->localModifiedMsg.Add(static_cast<ULONG>(pair.local.size()), pair.local.data());
    EXPECT_TRUE(folder->UploadModifiedMsg(nullptr));
    EXPECT_FALSE(folder->uploadError);
    EXPECT_EQ(Subject(server_, pair.server), "local subject");
    // The server still holds its own subject, so the second pass meets the same conflict again. It
    // has to find the copy of the first pass by its PR_CONFLICT_SOURCE marker instead of making
    // another.
    EXPECT_EQ(OtherLocalMessages({pair.local}).size(), 1U) << "no second copy";
    // The copy is queued once over both passes. A second entry would send it to the server twice.
    EXPECT_EQ(folder->localNewMsg.Count(), 1);
}

// Only "not found" and "invalid entry ID" mean a message is gone. A busy or refusing local store
// keeps the entry queued and deletes nothing; a server that refuses keeps the local records; a
// server copy that is gone makes the edited message new again.
TEST_F(FolderSyncUploadModifiedTest, OnlyAGoneMessageIsTakenForGone) {
    // Each row names a fault on exactly one side; the other name is null and that side works
    // normally.
    struct Case {
        const char* name;
        const char* localFault;  // the local folder's OpenEntry fails with `hr`
        const char* serverFault;
        HRESULT hr;
        bool queued;       // still in localModifiedMsg
        bool deletion;     // queued for deletion on the server
        bool madeNew;      // unmapped and queued as new
        bool recordsKept;  // the offline records stay on the local message
    };
    // The two sides differ in where the edit waits. When the local message cannot be opened, its
    // queue entry is all the pass has, so the entry stays. When the server fails, the entry leaves
    // the queue, but the records on the local message still hold the edit. MAPI_E_NOT_FOUND is the
    // only code in the table that leads to a deletion or a new message.
    const Case cases[] = {
        {"local busy", "IMAPIFolder::OpenEntry", nullptr, MAPI_E_BUSY, true, false, false, true},
        {"local refused", "IMAPIFolder::OpenEntry", nullptr, MAPI_E_NO_ACCESS, true, false, false, true},
        {"local short of memory", "IMAPIFolder::OpenEntry", nullptr, MAPI_E_NOT_ENOUGH_MEMORY, true, false,
         false, true},
        {"local gone", "IMAPIFolder::OpenEntry", nullptr, MAPI_E_NOT_FOUND, false, true, false, true},
        {"server refused", nullptr, "IMAPIFolder::OpenEntry", MAPI_E_NO_ACCESS, false, false, false, true},
        {"server busy", nullptr, "IMAPIFolder::OpenEntry", MAPI_E_BUSY, false, false, false, true},
        {"server gone", nullptr, "IMAPIFolder::OpenEntry", MAPI_E_NOT_FOUND, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto localPlan = std::make_shared<testing::FaultPlan>();
        auto serverPlan = std::make_shared<testing::FaultPlan>();
        if (c.localFault != nullptr) {
            localPlan->FailCall(c.localFault, 1, c.hr);
        }
        if (c.serverFault != nullptr) {
            serverPlan->FailCall(c.serverFault, 1, c.hr);
        }
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder(localPlan, serverPlan);
        const Pair pair = MakePair(*folder);
        ASSERT_NO_FATAL_FAILURE(LocalEdit(*folder, pair, {TextProp(PR_SUBJECT_W, u"local subject")}));

        folder->UploadModifiedMsg(nullptr);
        // The three queues are checked together, since a wrong reading of an error shows up as an
        // entry in the wrong one: a busy store taken for a lost message would put the pair up for
        // deletion on the server.
        EXPECT_EQ(Has(folder->localModifiedMsg, pair.local), c.queued);
        EXPECT_EQ(folder->localDelMsg.Count(), c.deletion ? 1 : 0);
        EXPECT_EQ(Has(folder->localNewMsg, pair.local), c.madeNew);
        EXPECT_EQ(folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(pair.local.size()),
                                          pair.local.data()),
                  !c.madeNew)
            << "a deletion is unmapped by its upload";
        // Subject reads through the undecorated folder, so the message is found even in the "local
        // gone" row, where only the upload's own OpenEntry was made to fail.
        EXPECT_EQ(Subject(local_, pair.local), "local subject") << "the local message is still there";
        EXPECT_EQ(Subject(server_, pair.server), "agreed subject");
        const Ref<IMessage> local(OpenMessage(local_, pair.local));
        // When the server copy is gone, the old server ID has to leave the local message along
        // with the mapping. Otherwise the message would still point at something that no longer
        // exists while queued as new.
        EXPECT_EQ(testing::BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID).empty(), c.madeNew);
        LPSPropValue tags = nullptr;
        EXPECT_EQ(HrGetOneProp(local.get(), PR_OFFLINE_MODIFIED_PROPERTIES, &tags) == S_OK, c.recordsKept);
        MAPIFreeBuffer(tags);
        if (HasFailure()) {
            break;
        }
    }
}

// An abort of a submission made offline that the server did not hear is kept for a later pass,
// unless the server answers that the message is not queued.
TEST_F(FolderSyncUploadModifiedTest, AFailedAbortIsKeptUnlessTheMessageIsNotQueued) {
    // The two answers lead to opposite results. After a network error the server may still send
    // the message, so the abort has to be repeated. MAPI_E_NOT_IN_QUEUE says that there is nothing
    // left to abort, and repeating it would be pointless.
    for (const HRESULT answer : {MAPI_E_NETWORK_ERROR, MAPI_E_NOT_IN_QUEUE}) {
        SCOPED_TRACE(answer == MAPI_E_NOT_IN_QUEUE ? "not queued" : "network error");
        auto plan = std::make_shared<testing::FaultPlan>();
        plan->FailCall("IMsgStore::AbortSubmit", 1, answer);
        Ref<IMsgStore> server(testing::DecorateStore(server_.store.get(), plan));
        // AbortSubmit is a method of the store and not of a folder, so the fault sits on the store
        // and the upload needs a job that carries it. The folders of this test are undecorated.
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server.get());
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        const Pair pair = MakePair(*folder);
        // No property values are given, so the pending action is the only record on the message
        // and the only thing the upload has to deal with.
        ASSERT_NO_FATAL_FAILURE(LocalEdit(*folder, pair, {}, GenericWrapper::MESSAGE_SUBMIT_ABORTED));
        EXPECT_TRUE(folder->UploadModifiedMsg(&job));
        EXPECT_EQ(plan->Calls("IMsgStore::AbortSubmit"), 1);
        // -1 means that PR_OFFLINE_ACTIONS is gone and the abort is settled. Otherwise the flag
        // has to be there unchanged for a later pass.
        EXPECT_EQ(
            LongOf(local_, pair.local, PR_OFFLINE_ACTIONS),
            answer == MAPI_E_NOT_IN_QUEUE ? -1 : static_cast<LONG>(GenericWrapper::MESSAGE_SUBMIT_ABORTED));
    }
}

// A read-only server folder: the changed properties come down over the local edit.
TEST_F(FolderSyncUploadModifiedTest, AReadOnlyServerFolderOverwritesTheLocalEdit) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    // With this flag set the local subject must not reach the server, so the upload brings the
    // local copy back in line instead.
    folder->remoteReadOnly = true;
    const Pair pair = MakePair(*folder);
    ASSERT_NO_FATAL_FAILURE(LocalEdit(*folder, pair, {TextProp(PR_SUBJECT_W, u"local subject")}));
    EXPECT_TRUE(folder->UploadModifiedMsg(nullptr));
    EXPECT_EQ(Subject(local_, pair.local), "agreed subject");
    EXPECT_EQ(Subject(server_, pair.server), "agreed subject");
    // The overwritten edit is not set aside either: no conflict copy appears in the local folder.
    EXPECT_TRUE(OtherLocalMessages({pair.local}).empty());
}

// A download of the read state alone (whatToSync 0x1, as for a message with offline changes)
// leaves the properties and their agreed digests as they were: a local edit of a property the
// server changed meanwhile is still found to be a conflict afterwards.
TEST_F(FolderSyncUploadModifiedTest, AReadStateDownloadAgreesNoProperty) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    const Pair pair = MakePair(*folder);
    // The server moves to importance 2 and id 11, while the local copy stays at 1 and 10 and its
    // digest still stands for the value 1.
    ASSERT_NO_FATAL_FAILURE(
        SetOn(server_, pair.server, {LongProp(kImportance, 2), LongProp(PR_MESSAGE_MODIFICATION_ID, 11)}));
    MessageDigests before;
    {
        const Ref<IMessage> local(OpenMessage(local_, pair.local));
        ASSERT_EQ(ReadAgreedDigests(local.get(), &before), S_OK);
    }
    {
        MapiMessagePtr server;
        MapiMessagePtr local;
        ASSERT_EQ(
            server.OpenFromFolder(server_.folder.get(), static_cast<ULONG>(pair.server.size()),
                                  reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(pair.server.data())), 0),
            S_OK);
        ASSERT_EQ(local.OpenFromFolder(local_.folder.get(), static_cast<ULONG>(pair.local.size()),
                                       reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(pair.local.data())),
                                       MAPI_MODIFY),
                  S_OK);
        // No save follows here, and the checks below open the local message afresh, so what they
        // see is what the download itself saved. The braces around this part release both messages
        // before the next edit opens the local one.
        EXPECT_EQ(SyncDownloadMsg(server, local, kSyncReadState, nullptr, nullptr), S_OK);
    }
    EXPECT_EQ(LongOf(local_, pair.local, kImportance), 1) << "the property did not come down";
    // Taking over the server's 11 would claim that the properties are in step, and importance 2
    // would never be fetched. A local 0 does not match 11, so the properties stay due.
    EXPECT_EQ(LongOf(local_, pair.local, PR_PROPS_MODIFICATION_ID), 0) << "copied again later";
    {
        const Ref<IMessage> local(OpenMessage(local_, pair.local));
        MessageDigests after;
        ASSERT_EQ(ReadAgreedDigests(local.get(), &after), S_OK);
        // The digest must go on standing for the value 1. Were it replaced by that of the server's
        // 2, the server would look unchanged to the next upload and its value would be overwritten
        // without a copy.
        EXPECT_EQ(after.Property(kImportance), before.Property(kImportance));
    }
    // Importance is now 0 locally and 2 on the server, with 1 agreed. Both sides differ from the
    // agreed value and from each other, which makes it a conflict: 0 goes up and the 2 is kept in
    // a copy.
    ASSERT_NO_FATAL_FAILURE(LocalEdit(*folder, pair, {LongProp(kImportance, 0)}));
    EXPECT_TRUE(folder->UploadModifiedMsg(nullptr));
    EXPECT_EQ(LongOf(server_, pair.server, kImportance), 0);
    const std::vector<Bytes> copies = OtherLocalMessages({pair.local});
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_EQ(LongOf(local_, copies[0], kImportance), 2) << "the server's version kept";
}

// The same upload with the message open in the client's wrappers of a cached store: the latest
// wrapper without unsaved changes serves, and the others' recorded changes move into it first;
// while every wrapper holds unsaved changes the message waits in the queue.
class UploadModifiedWrappersTest : public test::CachedWrapperFixture {
protected:
    // The synchroniser and the job need an object that supplies their parts. This one supplies no
    // store object, which is enough here because the test calls the folder's upload directly.
    class NoParts : public SyncJobParts {
    public:
        GenericSyncObject* CreateStoreObject(MsgStoreSyncJob&) override { return nullptr; }
    };
    void SetUp() override {
        CachedWrapperFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the lines below would go on with an inbox that may not have been opened.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "server.db", {}, &server_), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(server_, &top), S_OK);
        ASSERT_EQ(
            top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0, &serverInbox_),
            S_OK);
        serverInboxId_ = EntryIdOf(serverInbox_);
        localInboxId_ = EntryIdOf(inbox_);
        // Gives the local inbox the server inbox's entry ID, the same property that ties a single
        // message to its server copy.
        SPropValue stamp = Binary(PR_REMOTE_OBJECT_ENTRYID, serverInboxId_);
        ASSERT_EQ(inbox_->SetProps(1, &stamp, nullptr), S_OK);
        // The inbox stays open after the save, because the test hands this same object to the
        // FolderSyncObject.
        ASSERT_EQ(inbox_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    void TearDown() override {
        // The pointers are tested because SetUp may have stopped before setting them. The folder
        // is released before its store, and both before the base fixture takes down its own part.
        if (serverInbox_ != nullptr) {
            serverInbox_->Release();
        }
        if (server_ != nullptr) {
            server_->Release();
        }
        CachedWrapperFixture::TearDown();
    }
    // A mapped pair agreed on importance 1 and sensitivity 0.
    void MakePair(FolderSyncObject& folder) {
        // No digests are agreed for this pair. Its ids match, 10 for the properties and 20 for the
        // other parts, so by the ids the server has not moved and the local edit goes up without a
        // conflict.
        LPMESSAGE created = nullptr;
        ASSERT_EQ(serverInbox_->CreateMessage(nullptr, 0, &created), S_OK);
        std::vector<SPropValue> values = {LongProp(kImportance, 1), LongProp(kSensitivity, 0),
                                          LongProp(PR_MESSAGE_MODIFICATION_ID, 10),
                                          LongProp(PR_MESSAGE_SID_MODIFICATION_ID, 20)};
        ASSERT_EQ(created->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        ASSERT_EQ(created->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        serverId_ = EntryIdOf(created);
        created->Release();
        // Without its server identity, which the upload writes again: the stand-in server's IDs
        // name no owner, and the wrappers would take the message for another user's.
        localId_ =
            SaveMessage({LongProp(kImportance, 1), LongProp(kSensitivity, 0),
                         LongProp(PR_PROPS_MODIFICATION_ID, 10), LongProp(PR_RCPT_MODIFICATION_ID, 20),
                         LongProp(PR_BODY_MODIFICATION_ID, 20), LongProp(PR_ATTACH_MODIFICATION_ID, 20)});
        ASSERT_EQ(folder.AddContentMapping(nullptr, static_cast<ULONG>(localId_.size()), localId_.data(),
                                           static_cast<ULONG>(serverId_.size()), serverId_.data(), false),
                  S_OK);
    }
    // Opens the local message through the cached store's wrapper, as a client would. The caller
    // owns the returned reference and has to release it; a failed open gives null.
    LPMESSAGE OpenWrapped() {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(wrapper_->OpenEntry(static_cast<ULONG>(localId_.size()),
                                      reinterpret_cast<LPENTRYID>(localId_.data()), nullptr, MAPI_MODIFY,
                                      &type, &object),
                  S_OK);
        return static_cast<LPMESSAGE>(object);
    }
    static SPropValue Binary(ULONG tag, const Bytes& bytes) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
        return v;
    }
    // Opens the server message afresh on each call, so it shows what was saved there and not the
    // state of an object held since before the upload.
    long long ServerLong(ULONG tag) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(serverInbox_->OpenEntry(static_cast<ULONG>(serverId_.size()),
                                          reinterpret_cast<LPENTRYID>(serverId_.data()), nullptr, 0, &type,
                                          &object),
                  S_OK);
        const long long value = test::LongOf(static_cast<LPMAPIPROP>(static_cast<void*>(object)), tag);
        object->Release();
        return value;
    }

    LPMDB server_ = nullptr;
    LPMAPIFOLDER serverInbox_ = nullptr;
    Bytes serverInboxId_;
    Bytes localInboxId_;
    Bytes serverId_;
    Bytes localId_;
};

TEST_F(UploadModifiedWrappersTest, TheSavedWrapperServesAndTheOthersChangesMoveIntoIt) {
    // The declaration order matters: the synchroniser is built with the parts and the job with
    // both, so they are destroyed in the reverse order and none outlives what it was given.
    NoParts parts;
    StoreSynchroniser sync(context_, parts);
    MsgStoreSyncJob job(&sync, &parts, nullptr, local_, server_);
    FolderSyncObject folder(static_cast<ULONG>(localInboxId_.size()), localInboxId_.data(),
                            static_cast<ULONG>(serverInboxId_.size()), serverInboxId_.data(), false, false);
    // As in MakeFolder, the folder object gets references of its own, so the fixture can still
    // release its inboxes in TearDown.
    inbox_->AddRef();
    folder.localFolder = inbox_;
    serverInbox_->AddRef();
    folder.remoteFolder = serverInbox_;
    ASSERT_NO_FATAL_FAILURE(MakePair(folder));

    // The message is opened twice, which gives two wrappers with separate unsaved changes. `later`
    // is the newer one and would be the one to serve if it had nothing unsaved.
    LPMESSAGE earlier = OpenWrapped();
    LPMESSAGE later = OpenWrapped();
    ASSERT_NE(earlier, nullptr);
    ASSERT_NE(later, nullptr);
    // Both hold unsaved changes: the message waits.
    SPropValue importance = LongProp(kImportance, 2);
    SPropValue sensitivity = LongProp(kSensitivity, 2);
    // Each wrapper gets a different property, so the change that reaches the server shows which of
    // them served.
    ASSERT_EQ(earlier->SetProps(1, &importance, nullptr), S_OK);
    ASSERT_EQ(later->SetProps(1, &sensitivity, nullptr), S_OK);
    ASSERT_EQ(folder.localModifiedMsg.Add(static_cast<ULONG>(localId_.size()), localId_.data()), S_OK);
    // With no wrapper free of unsaved changes, the upload reports false. Sending anything now
    // would publish edits the user has not saved yet.
    EXPECT_FALSE(folder.UploadModifiedMsg(&job));
    EXPECT_EQ(folder.localModifiedMsg.Count(), 1) << "kept for later";
    EXPECT_EQ(ServerLong(kImportance), 1);
    EXPECT_EQ(sync.MessageCounts().uploaded, 0u) << "nothing went up";

    // The earlier one saves: it serves, and the later one's recorded tag moves into it.
    ASSERT_EQ(earlier->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // `earlier` now has no unsaved changes, so it serves although `later` was opened after it. Its
    // importance 2 goes up, and the queue entry that waited through the first call is used up.
    EXPECT_TRUE(folder.UploadModifiedMsg(&job));
    EXPECT_EQ(folder.localModifiedMsg.Count(), 0);
    EXPECT_EQ(ServerLong(kImportance), 2);
    EXPECT_EQ(sync.MessageCounts().uploaded, 1u) << "counted for the sync verb's report";
    // The client's pointer is turned back into the wrapper class to look at its list of changed
    // properties. If `later` still held its tag, the same change would be recorded in two
    // wrappers.
    CMessageWrapper* other = test::WrapperOf<CMessageWrapper>(later);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->HasModifiedProps()) << "its changes moved into the serving wrapper";
    later->Release();
    earlier->Release();
}

}  // namespace
}  // namespace sorvan
