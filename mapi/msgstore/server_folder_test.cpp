// The server folder over the fake back end: its computed properties, SetProps and DeleteProps,
// OpenEntry, CreateMessage's rights, the ancestry climb (a parent cycle included), the count
// updates of UpdateContents and the table data it keeps per request shape.
#include "mapi/msgstore/server_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/common/contents/contents_table_data.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/prop_value_makers.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::AsEntryId;
using testing::kInbox;
using testing::kIpmSubtree;
using testing::kUser;
using testing::StoreObject;

constexpr ULONG kTreeValidityTag = 0x32DC0003;
constexpr ULONG kSpamFolder = 116;
constexpr ULONG kDraftsFolder = 111;

class FolderTest : public testing::StoreSuite {
protected:
    FolderTest() {
        std::uint32_t ids[ProfileContext::kSessionFolderCount] = {};
        ids[0] = testing::kStoreFolder;
        ids[1] = testing::kMapiRoot;
        ids[5] = kIpmSubtree;
        ids[11] = kDraftsFolder;
        ids[12] = kInbox;
        ids[16] = kSpamFolder;
        context_.SetSessionFolderIds(ids);
        context_.SetIdentifier(ProfileId::kNameSignature, 0x11223344);
        store_ = MakeStore();
    }
    ~FolderTest() override {
        for (CMAPIFolder* folder : folders_) {
            folder->Release();
        }
    }

    // A folder of the store built directly; released by the fixture.
    CMAPIFolder* MakeFolder(ULONG number, const std::vector<SPropValue>& values, ULONG access = 0x3F,
                            ULONG parent = kIpmSubtree) {
        auto props = std::make_unique<PropValueList>();
        for (const SPropValue& value : values) {
            EXPECT_EQ(props->Set(&value, 0), 0);
        }
        auto* folder = new CMAPIFolder(store_, StoreObject(3, parent), StoreObject(3, number),
                                       std::move(props), access, store_->NamedProps());
        folders_.push_back(folder);
        return folder;
    }

    static LONG LongOf(CMAPIFolder* folder, ULONG tag) {
        ULONG count = 0;
        SPropValue* values = nullptr;
        SizedSPropTagArray<1> tags = {1, {tag}};
        const HRESULT result = folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
        LONG answer = -1000;
        if (SUCCEEDED(result) && count == 1 && values[0].ulPropTag == tag) {
            answer = values[0].Value.l;
        }
        MAPIFreeBuffer(values);
        return answer;
    }

    CMsgStore* store_ = nullptr;
    std::vector<CMAPIFolder*> folders_;
};

TEST_F(FolderTest, ComputedPropertiesAnswerFromTheFolderAndTheSession) {
    CMAPIFolder* folder = MakeFolder(
        kInbox, {LongProp(PR_FOLDER_TYPE, FOLDER_GENERIC), LongProp(PR_CONTENT_COUNT, 4)}, MAPI_ACCESS_READ);
    struct Case {
        const char* name;
        ULONG tag;
        LONG number;              // for PT_LONG answers
        std::vector<BYTE> bytes;  // for PT_BINARY answers
    };
    auto bytesOf = [](const auto& value) {
        const auto* begin = reinterpret_cast<const BYTE*>(&value);
        return std::vector<BYTE>(begin, begin + sizeof value);
    };
    const StoreEntryId own = StoreObject(3, kInbox);
    const StoreEntryId parent = StoreObject(3, kIpmSubtree);
    const StoreEntryId drafts = StoreObject(3, kDraftsFolder);
    std::vector<BYTE> recordKey(8);
    std::memcpy(recordKey.data(), &own.owner, 8);
    const ULONG signature = 0x11223344;
    const Case cases[] = {
        {"access level is 1 whatever the rights", PR_ACCESS_LEVEL, 1, {}},
        {"access", PR_ACCESS, MAPI_ACCESS_READ, {}},
        {"contents as a number", PR_CONTAINER_CONTENTS, 0, {}},
        {"hierarchy as a number", PR_CONTAINER_HIERARCHY, 0, {}},
        {"object type", PR_OBJECT_TYPE, MAPI_FOLDER, {}},
        {"folder type", PR_FOLDER_TYPE, FOLDER_GENERIC, {}},
        {"support mask", PR_STORE_SUPPORT_MASK, 0x53BFD, {}},
        {"a stored count", PR_CONTENT_COUNT, 4, {}},
        {"own entry ID", PR_ENTRYID, 0, bytesOf(own)},
        {"parent entry ID", PR_PARENT_ENTRYID, 0, bytesOf(parent)},
        {"record key: owner, folder", PR_RECORD_KEY, 0, recordKey},
        {"mapping signature", PR_MAPPING_SIGNATURE, 0, bytesOf(signature)},
        {"provider", PR_MDB_PROVIDER, 0, bytesOf(kStoreProviderUid)},
        {"drafts", PR_IPM_DRAFTS_ENTRYID, 0, bytesOf(drafts)},
        {"store entry ID", PR_STORE_ENTRYID, 0, kWrapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SizedSPropTagArray<1> tags = {1, {c.tag}};
        ULONG count = 0;
        SPropValue* values = nullptr;
        ASSERT_EQ(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values), S_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(values[0].ulPropTag, c.tag);
        if (PROP_TYPE(c.tag) == PT_BINARY) {
            EXPECT_EQ(
                std::vector<BYTE>(values[0].Value.bin.lpb, values[0].Value.bin.lpb + values[0].Value.bin.cb),
                c.bytes);
        } else {
            EXPECT_EQ(values[0].Value.l, c.number);
        }
        MAPIFreeBuffer(values);
    }
}

TEST_F(FolderTest, TheListedFolderTypeLeavesTheListAndAnAbsentOneIsGeneric) {
    CMAPIFolder* search = MakeFolder(200, {LongProp(PR_FOLDER_TYPE, FOLDER_SEARCH)});
    CMAPIFolder* plain = MakeFolder(201, {});
    EXPECT_FALSE(search->Props()->Contains(PR_FOLDER_TYPE, nullptr));
    EXPECT_EQ(LongOf(search, PR_FOLDER_TYPE), FOLDER_SEARCH);
    EXPECT_EQ(search->TypeWord() & kFolderSearchIdle, kFolderSearchIdle);
    EXPECT_EQ(LongOf(plain, PR_FOLDER_TYPE), FOLDER_GENERIC);
}

TEST_F(FolderTest, AMissingValueBecomesAnErrorAndTheCallWarns) {
    CMAPIFolder* folder = MakeFolder(kInbox, {});
    SizedSPropTagArray<2> tags = {2, {PR_CONTENT_COUNT, PR_OBJECT_TYPE}};
    ULONG count = 0;
    SPropValue* values = nullptr;
    ASSERT_EQ(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values),
              MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(values[0].ulPropTag, CHANGE_PROP_TYPE(PR_CONTENT_COUNT, PT_ERROR));
    EXPECT_EQ(values[1].Value.l, MAPI_FOLDER);
    MAPIFreeBuffer(values);
}

TEST_F(FolderTest, TheNarrowDisplayNameIsModifiedUtf7OfTheWholeName) {
    struct Case {
        const char* name;
        std::u16string text;
    };
    const Case cases[] = {
        {"ASCII", u"Inbox"},
        {"an ampersand", u"Q&A"},
        {"one umlaut", u"Entw\u00FCrfe"},
        {"all non-ASCII", std::u16string(40, u'\u00FC')},
        {"alternating, the longest encoding per letter",
         [] {
             std::u16string mixed;
             for (int k = 0; k < 30; ++k) {
                 mixed += u"a\u4E2D";
             }
             return mixed;
         }()},
    };
    ULONG number = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* folder = MakeFolder(number++, {TextProp(PR_DISPLAY_NAME_W, c.text.c_str())});
        SizedSPropTagArray<1> tags = {1, {PR_DISPLAY_NAME_A}};
        ULONG count = 0;
        SPropValue* values = nullptr;
        ASSERT_EQ(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values), S_OK);
        ASSERT_EQ(values[0].ulPropTag, PR_DISPLAY_NAME_A);
        std::vector<WCHAR> decoded(c.text.size() + 1);
        ASSERT_EQ(DecodeModifiedUtf7(values[0].Value.lpszA, decoded.data(), static_cast<int>(decoded.size())),
                  S_OK);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(decoded.data())), c.text);
        MAPIFreeBuffer(values);
    }
}

TEST_F(FolderTest, TheSpamEntryOfTheAdditionalEntryIdsEqualsTheSpamFoldersOwn) {
    CMAPIFolder* folder = MakeFolder(kInbox, {});
    SizedSPropTagArray<1> tags = {1, {PR_ADDITIONAL_REN_ENTRYIDS}};
    ULONG count = 0;
    SPropValue* values = nullptr;
    ASSERT_EQ(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values), S_OK);
    ASSERT_EQ(values[0].Value.MVbin.cValues, 5u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(values[0].Value.MVbin.lpbin[k].cb, 0u);
    }
    const StoreEntryId spam = StoreObject(3, kSpamFolder);
    ASSERT_EQ(values[0].Value.MVbin.lpbin[4].cb, kStoreEntryIdSize);
    EXPECT_EQ(std::memcmp(values[0].Value.MVbin.lpbin[4].lpb, &spam, kStoreEntryIdSize), 0);
    ULONG equal = 0;
    StoreEntryId own = spam;
    ASSERT_EQ(
        store_->CompareEntryIDs(kStoreEntryIdSize, AsEntryId(own), kStoreEntryIdSize,
                                reinterpret_cast<LPENTRYID>(values[0].Value.MVbin.lpbin[4].lpb), 0, &equal),
        S_OK);
    EXPECT_EQ(equal, 1u);
    MAPIFreeBuffer(values);
}

TEST_F(FolderTest, TreeValidityAsksTheServerAtEveryRead) {
    CMAPIFolder* folder = MakeFolder(kInbox, {});
    fake_->ScriptGetTreeValidity([](const StoreEntryId&) { return 77u; });
    EXPECT_EQ(LongOf(folder, kTreeValidityTag), 77);
    EXPECT_EQ(static_cast<ULONG>(LongOf(folder, kTreeValidityTag)), 0xFFFFFFFFu);
}

TEST_F(FolderTest, SetPropsRenamesOnTheServerFirstAndKeepsAClassOfASearchFolderLocal) {
    CMAPIFolder* folder = MakeFolder(kInbox, {TextProp(PR_DISPLAY_NAME_W, u"Old")});
    CMAPIFolder* search = MakeFolder(202, {LongProp(PR_FOLDER_TYPE, FOLDER_SEARCH)});
    fake_->ClearCalls();
    fake_->ScriptResult(BackEndOp::kMoveFolder, S_OK);
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    SPropValue name = TextProp(PR_DISPLAY_NAME_W, u"New");
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(folder->SetProps(1, &name, &problems), S_OK);
    EXPECT_EQ(problems, nullptr);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kMoveFolder), 1u);
    const SPropValue* stored = folder->Props()->GetEntry(PR_DISPLAY_NAME_W, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(stored->Value.lpszW)), u"New");

    // A refused rename is the value's problem and the old name stays.
    fake_->ScriptResult(BackEndOp::kMoveFolder, MAPI_E_COLLISION);
    SPropValue clash = TextProp(PR_DISPLAY_NAME_W, u"Taken");
    ASSERT_EQ(folder->SetProps(1, &clash, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COLLISION);
    MAPIFreeBuffer(problems);
    stored = folder->Props()->GetEntry(PR_DISPLAY_NAME_W, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(stored->Value.lpszW)), u"New");

    fake_->ClearCalls();
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    SPropValue containerClass = TextProp(PR_CONTAINER_CLASS_W, u"IPF.Note");
    ASSERT_EQ(search->SetProps(1, &containerClass, nullptr), S_OK);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSetFolderType), 0u);
}

TEST_F(FolderTest, SetPropsReportsAFailingSave) {
    CMAPIFolder* folder = MakeFolder(kInbox, {});
    fake_->ScriptResult(BackEndOp::kSaveProps, MAPI_E_NETWORK_ERROR);
    SPropValue comment = TextProp(PR_COMMENT_W, u"note");
    EXPECT_EQ(folder->SetProps(1, &comment, nullptr), MAPI_E_NETWORK_ERROR);
}

TEST_F(FolderTest, DeletePropsNeedsModifyAndLeavesTheCallersArrayAlone) {
    CMAPIFolder* readOnly = MakeFolder(203, {TextProp(PR_COMMENT_W, u"x")}, MAPI_ACCESS_READ);
    SizedSPropTagArray<3> tags = {3, {PR_DISPLAY_NAME_W, PR_COMMENT_W, PR_STATUS}};
    const auto before = tags;
    EXPECT_EQ(readOnly->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), E_ACCESSDENIED);
    EXPECT_TRUE(readOnly->Props()->Contains(PR_COMMENT_W, nullptr));

    CMAPIFolder* folder = MakeFolder(kInbox, {TextProp(PR_DISPLAY_NAME_W, u"Inbox"),
                                              TextProp(PR_COMMENT_W, u"x"), LongProp(PR_STATUS, 0)});
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    ASSERT_EQ(folder->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), S_OK);
    EXPECT_EQ(std::memcmp(&tags, &before, sizeof tags), 0);
    EXPECT_NE(folder->Props()->GetEntry(PR_DISPLAY_NAME_W, nullptr), nullptr);
    EXPECT_NE(folder->Props()->GetEntry(PR_STATUS, nullptr), nullptr);
}

TEST_F(FolderTest, OpenEntryRefusesAnEmptyOrBadEntryIdAndHonoursTheInterface) {
    CMAPIFolder* folder = MakeFolder(kInbox, {});
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    StoreEntryId message = StoreObject(5, 41, kInbox);
    EXPECT_EQ(folder->OpenEntry(0, AsEntryId(message), nullptr, 0, &type, &object), MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(folder->OpenEntry(0, nullptr, nullptr, 0, &type, &object), MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(folder->OpenEntry(20, AsEntryId(message), nullptr, 0, &type, &object), MAPI_E_INVALID_ENTRYID);
    EXPECT_EQ(object, nullptr);

    ScriptOpens(1);
    EXPECT_EQ(folder->OpenEntry(kStoreEntryIdSize, AsEntryId(message), &IID_IMAPIFolder, 0, &type, &object),
              MAPI_E_INTERFACE_NOT_SUPPORTED);
    EXPECT_EQ(object, nullptr);
    store_->MessageCache().Reset();

    ScriptOpens(1);
    StoreEntryId other = StoreObject(5, 42, kInbox);
    ASSERT_EQ(folder->OpenEntry(kStoreEntryIdSize, AsEntryId(other), &IID_IMessage, 0, &type, &object), S_OK);
    EXPECT_EQ(type, static_cast<ULONG>(MAPI_MESSAGE));
    object->Release();
    // Released by everybody else: the same object comes from the cache without the server.
    const std::size_t opens = fake_->CallCount(BackEndOp::kOpenObject);
    ASSERT_EQ(folder->OpenEntry(kStoreEntryIdSize, AsEntryId(other), nullptr, 0, &type, &object), S_OK);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), opens);
    object->Release();
    store_->MessageCache().Reset();

    CMAPIFolder* readOnly = MakeFolder(204, {}, MAPI_ACCESS_READ);
    EXPECT_EQ(readOnly->OpenEntry(kStoreEntryIdSize, AsEntryId(other), nullptr, MAPI_MODIFY, &type, &object),
              E_ACCESSDENIED);
}

TEST_F(FolderTest, CreateMessageAsksOnlyTheRightOfItsKind) {
    struct Case {
        const char* name;
        ULONG access;
        ULONG flags;
        HRESULT expected;
    };
    const Case cases[] = {
        {"contents right, normal message", MAPI_ACCESS_CREATE_CONTENTS, 0, S_OK},
        {"contents right, associated message", MAPI_ACCESS_CREATE_CONTENTS, MAPI_ASSOCIATED, E_ACCESSDENIED},
        {"associated right, associated message", MAPI_ACCESS_CREATE_ASSOCIATED, MAPI_ASSOCIATED, S_OK},
        {"associated right, normal message", MAPI_ACCESS_CREATE_ASSOCIATED, 0, E_ACCESSDENIED},
        {"no right", MAPI_ACCESS_READ, 0, E_ACCESSDENIED},
    };
    ULONG number = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* folder = MakeFolder(number++, {}, c.access);
        fake_->ClearCalls();
        const StoreEntryId made =
            StoreObject(static_cast<BYTE>(5 | ((c.flags & MAPI_ASSOCIATED) != 0 ? 0x40 : 0)), 0,
                        folder->EntryId().objectNumber);
        ULONG associatedSeen = 99;
        if (c.expected == S_OK) {
            fake_->ScriptCreateObject([&](ULONG, const StoreEntryId&, StoreEntryId* created, PropValueList*,
                                          ULONG type, ULONG, const void*, const void* extra) {
                EXPECT_EQ(type, static_cast<ULONG>(MAPI_MESSAGE));
                associatedSeen = *static_cast<const ULONG*>(extra);
                *created = made;
                return S_OK;
            });
        }
        LPMESSAGE message = nullptr;
        ASSERT_EQ(folder->CreateMessage(nullptr, c.flags, &message), c.expected);
        if (c.expected != S_OK) {
            EXPECT_EQ(message, nullptr);
            EXPECT_EQ(fake_->CallCount(BackEndOp::kCreateObject), 0u);
            continue;
        }
        EXPECT_EQ(associatedSeen, (c.flags & MAPI_ASSOCIATED) != 0 ? 1u : 0u);
        auto* created = static_cast<CMessage*>(message);
        EXPECT_EQ(created->State() & (kStateNew | 0x2000), kStateNew | 0x2000u);
        EXPECT_EQ((created->State() & kStateAssociated) != 0, (c.flags & MAPI_ASSOCIATED) != 0);
        // Nothing reaches the server before the message is saved.
        EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveProps) + fake_->CallCount(BackEndOp::kSaveMessage), 0u);
        message->Release();
    }
}

TEST_F(FolderTest, IsDescendantOfClimbsTheParentsAndStopsAtACycle) {
    // 500 under 501 under the IPM subtree, which is its own parent (the root of this test).
    CMAPIFolder* subtree = MakeFolder(kIpmSubtree, {}, 0x3F, kIpmSubtree);
    CMAPIFolder* middle = MakeFolder(501, {}, 0x3F, kIpmSubtree);
    CMAPIFolder* folder = MakeFolder(500, {}, 0x3F, 501);
    (void)subtree;
    (void)middle;
    EXPECT_EQ(folder->IsDescendantOf(StoreObject(3, 501)), S_OK);
    EXPECT_EQ(folder->IsDescendantOf(StoreObject(3, kIpmSubtree)), S_OK);
    EXPECT_EQ(folder->IsDescendantOf(StoreObject(3, 500)), S_FALSE);
    EXPECT_EQ(folder->IsDescendantOf(StoreObject(3, 999)), S_FALSE);

    // 600's parent 601 names 602 as its parent, and 602 names 601: the server's tree is broken.
    CMAPIFolder* looped = MakeFolder(600, {}, 0x3F, 601);
    for (ULONG k = 0; k < kFolderDepthLimit + 1; ++k) {
        fake_->ScriptOpenObject([](ULONG, const StoreEntryId& entryId, NamedPropCache*, PropValueList* props,
                                   ULONG* access, CTableData**, BodyStructurePart**, bool) {
            StoreEntryId parent = StoreObject(3, entryId.objectNumber == 601 ? 602 : 601);
            SPropValue value{};
            value.ulPropTag = PR_PARENT_ENTRYID;
            value.Value.bin.cb = kStoreEntryIdSize;
            value.Value.bin.lpb = reinterpret_cast<LPBYTE>(&parent);
            EXPECT_EQ(props->Set(&value, 0), 0);
            *access = 0x3F;
            return S_OK;
        });
    }
    EXPECT_EQ(looped->IsDescendantOf(StoreObject(3, 999)), MAPI_E_FOLDER_CYCLE);

    // A parent that cannot be opened ends the climb with that failure.
    EXPECT_EQ(fake_->PendingAnswers(), 0u);
    CMAPIFolder* orphan = MakeFolder(700, {}, 0x3F, 701);
    fake_->ScriptResult(BackEndOp::kOpenObject, MAPI_E_NOT_FOUND);
    EXPECT_EQ(orphan->IsDescendantOf(StoreObject(3, 999)), MAPI_E_NOT_FOUND);
}

TEST_F(FolderTest, UpdateContentsMovesTheCountsAndLeavesAMissingCountMissing) {
    struct Case {
        const char* name;
        ContentChange change;
        bool associated;
        bool unread;
        LONG count;  // PR_CONTENT_COUNT after
        LONG unreadCount;
        LONG assoc;
    };
    // Start: 2 messages, 1 unread, 0 associated.
    const Case cases[] = {
        {"an unread message added", ContentChange::kAdded, false, true, 3, 2, 0},
        {"a read message added", ContentChange::kAdded, false, false, 3, 1, 0},
        {"an unread message removed", ContentChange::kRemoved, false, true, 1, 0, 0},
        {"an associated message added", ContentChange::kAdded, true, true, 2, 1, 1},
        {"an associated message removed stays at 0", ContentChange::kRemoved, true, false, 2, 1, 0},
        {"now unread", ContentChange::kNowUnread, false, false, 2, 2, 0},
        {"now read", ContentChange::kNowRead, false, false, 2, 0, 0},
        {"a row rewritten", ContentChange::kRowChanged, false, true, 2, 1, 0},
    };
    ULONG number = 800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* folder =
            MakeFolder(number++, {LongProp(PR_CONTENT_COUNT, 2), LongProp(PR_CONTENT_UNREAD, 1),
                                  LongProp(PR_ASSOC_CONTENT_COUNT, 0)});
        CMAPIFolder* twin = MakeFolder(folder->EntryId().objectNumber,
                                       {LongProp(PR_CONTENT_COUNT, 2), LongProp(PR_CONTENT_UNREAD, 1),
                                        LongProp(PR_ASSOC_CONTENT_COUNT, 0)});
        const StoreEntryId message = StoreObject(5, 9, folder->EntryId().objectNumber);
        ASSERT_EQ(folder->UpdateContents(c.change, c.associated, c.unread, message, nullptr, false), S_OK);
        for (CMAPIFolder* instance : {folder, twin}) {
            EXPECT_EQ(LongOf(instance, PR_CONTENT_COUNT), c.count);
            EXPECT_EQ(LongOf(instance, PR_CONTENT_UNREAD), c.unreadCount);
            EXPECT_EQ(LongOf(instance, PR_ASSOC_CONTENT_COUNT), c.assoc);
        }
    }
    CMAPIFolder* bare = MakeFolder(899, {});
    ASSERT_EQ(
        bare->UpdateContents(ContentChange::kAdded, false, true, StoreObject(5, 9, 899), nullptr, false),
        S_OK);
    EXPECT_FALSE(bare->Props()->Contains(PR_CONTENT_COUNT, nullptr));
    EXPECT_FALSE(bare->Props()->Contains(PR_CONTENT_UNREAD, nullptr));
}

// Answers GetTable with an empty table data and records the flags it was asked with.
void ScriptEmptyTable(FakeBackEnd* fake, std::vector<ULONG>* flagsSeen) {
    fake->ScriptGetTable([flagsSeen](ULONG, ULONG flags, const StoreEntryId&, void*, void*, void*,
                                     NamedPropCache*, CTableData** table) {
        flagsSeen->push_back(flags);
        return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                               nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, flags);
    });
}

TEST_F(FolderTest, UpdateContentsFetchesAnAddedMessageOnceForEveryInstance) {
    CMAPIFolder* folder = MakeFolder(kInbox, {LongProp(PR_ASSOC_CONTENT_COUNT, 0)});
    CMAPIFolder* twin = MakeFolder(kInbox, {LongProp(PR_ASSOC_CONTENT_COUNT, 0)});
    std::vector<ULONG> flagsSeen;
    LPMAPITABLE views[2] = {};
    ScriptEmptyTable(fake_, &flagsSeen);
    ASSERT_EQ(folder->GetContentsTable(MAPI_ASSOCIATED, &views[0]), S_OK);
    ScriptEmptyTable(fake_, &flagsSeen);
    ASSERT_EQ(twin->GetContentsTable(MAPI_ASSOCIATED, &views[1]), S_OK);
    fake_->ClearCalls();

    StoreEntryId message = StoreObject(5 | kEntryIdAssociated, 31, kInbox);
    ScriptOpens(1);
    std::vector<const CTableData*> rowTables;
    for (int k = 0; k < 2; ++k) {
        fake_->ScriptUpdateTableRow([&](ULONG type, ULONG, const StoreEntryId&, const StoreEntryId& entryId,
                                        const PropValueList& props, SPropValue**, ULONG*, CTableData* table,
                                        ULONG) {
            EXPECT_EQ(type, 2u);
            EXPECT_EQ(entryId.objectNumber, 31u);
            EXPECT_TRUE(const_cast<PropValueList&>(props).Contains(PR_PARENT_ENTRYID, nullptr));
            rowTables.push_back(table);
            return S_OK;
        });
    }
    ASSERT_EQ(folder->UpdateContents(ContentChange::kAdded, true, false, message, nullptr, false), S_OK);
    // One fetch from the server, then the row in both instances' associated tables.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), 1u);
    EXPECT_EQ(rowTables,
              (std::vector<const CTableData*>{folder->AssociatedTableData(), twin->AssociatedTableData()}));
    EXPECT_EQ(LongOf(folder, PR_ASSOC_CONTENT_COUNT), 1);
    EXPECT_EQ(LongOf(twin, PR_ASSOC_CONTENT_COUNT), 1);

    // A removal deletes the row; a row that was never there is no failure.
    EXPECT_EQ(folder->UpdateContents(ContentChange::kRemoved, true, false, message, nullptr, false), S_OK);
    EXPECT_EQ(LongOf(folder, PR_ASSOC_CONTENT_COUNT), 0);
    for (LPMAPITABLE view : views) {
        view->Release();
    }
}

TEST_F(FolderTest, EachHierarchyShapeGetsItsOwnTableData) {
    CMAPIFolder* folder = MakeFolder(kIpmSubtree, {}, 0x3F, testing::kMapiRoot);
    std::vector<ULONG> flagsSeen;
    struct Case {
        const char* name;
        ULONG flags;
        bool newTable;
    };
    const Case cases[] = {
        {"one level", 0, true},
        {"whole depth after one level", CONVENIENT_DEPTH, true},
        {"one level again", 0, false},
        {"narrow caller after a Unicode one", MAPI_UNICODE, false},
        {"without property sets", kHierarchyWithoutPropSets, true},
        {"depth without property sets", CONVENIENT_DEPTH | kHierarchyWithoutPropSets, true},
        {"depth again", CONVENIENT_DEPTH | MAPI_UNICODE, false},
    };
    std::vector<LPMAPITABLE> views;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.newTable) {
            ScriptEmptyTable(fake_, &flagsSeen);
        }
        const std::size_t before = flagsSeen.size();
        LPMAPITABLE view = nullptr;
        ASSERT_EQ(folder->GetHierarchyTable(c.flags, &view), S_OK);
        views.push_back(view);
        EXPECT_EQ(flagsSeen.size(), before + (c.newTable ? 1 : 0));
        if (c.newTable) {
            EXPECT_EQ(flagsSeen.back() & (CONVENIENT_DEPTH | kHierarchyWithoutPropSets),
                      c.flags & (CONVENIENT_DEPTH | kHierarchyWithoutPropSets));
            EXPECT_NE(flagsSeen.back() & MAPI_UNICODE, 0u);
        }
        EXPECT_NE(folder->HierarchyTableData(c.flags), nullptr);
    }
    EXPECT_NE(folder->HierarchyTableData(0), folder->HierarchyTableData(CONVENIENT_DEPTH));
    EXPECT_EQ(folder->HierarchyViews(), views.size());
    for (LPMAPITABLE view : views) {
        view->Release();
    }
    EXPECT_EQ(folder->HierarchyViews(), 0u);
}

TEST_F(FolderTest, ContentsTablesAreUnicodeWhateverTheFirstCallerAsked) {
    CMAPIFolder* folder = MakeFolder(kInbox, {});
    LPMAPITABLE view = nullptr;
    // The folder's UIDs cannot be read: no table data is kept, and the next call tries again.
    fake_->ScriptResult(BackEndOp::kSearch, MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(folder->GetContentsTable(0, &view), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(folder->ContentsTableData(), nullptr);
    fake_->ScriptResult(BackEndOp::kSearch, S_OK);
    ASSERT_EQ(folder->GetContentsTable(0, &view), S_OK);
    ASSERT_NE(folder->ContentsTableData(), nullptr);
    EXPECT_TRUE(folder->ContentsTableData()->Unicode());
    EXPECT_EQ(folder->ContentsViews(), 1u);

    std::vector<ULONG> flagsSeen;
    ScriptEmptyTable(fake_, &flagsSeen);
    LPMAPITABLE associated = nullptr;
    ASSERT_EQ(folder->GetContentsTable(MAPI_ASSOCIATED, &associated), S_OK);
    ASSERT_EQ(flagsSeen.size(), 1u);
    EXPECT_NE(flagsSeen[0] & MAPI_UNICODE, 0u);
    EXPECT_TRUE(folder->AssociatedTableData()->Unicode());

    // A view holds the folder: it outlives the caller's release of it.
    LPMAPITABLE through = nullptr;
    ASSERT_EQ(folder->OpenProperty(PR_CONTAINER_CONTENTS, &IID_IMAPITable, 0, 0,
                                   reinterpret_cast<LPUNKNOWN*>(&through)),
              S_OK);
    EXPECT_EQ(folder->ContentsViews(), 2u);
    LPUNKNOWN refused = nullptr;
    EXPECT_EQ(folder->OpenProperty(PR_CONTAINER_CONTENTS, &IID_IMAPIFolder, 0, 0, &refused),
              MAPI_E_NO_SUPPORT);
    through->Release();
    view->Release();
    associated->Release();
    EXPECT_EQ(folder->ContentsViews(), 0u);
    EXPECT_EQ(folder->AssociatedViews(), 0u);
}

TEST_F(FolderTest, TheLastViewReleasedAfterTheCallersReleaseEndsTheFolder) {
    auto* folder = new CMAPIFolder(store_, StoreObject(3, kIpmSubtree), StoreObject(3, kInbox),
                                   std::make_unique<PropValueList>(), 0x3F, store_->NamedProps());
    std::vector<ULONG> flagsSeen;
    ScriptEmptyTable(fake_, &flagsSeen);
    LPMAPITABLE hierarchy = nullptr;
    ASSERT_EQ(folder->GetHierarchyTable(0, &hierarchy), S_OK);
    fake_->ScriptResult(BackEndOp::kSearch, S_OK);
    LPMAPITABLE contents = nullptr;
    ASSERT_EQ(folder->GetContentsTable(0, &contents), S_OK);
    EXPECT_EQ(folder->Release(), 2u);  // the views hold it
    EXPECT_NE(store_->OpenObjects().FindByEntryId(StoreObject(3, kInbox)), nullptr);
    folder->Release();  // the look-up's reference
    hierarchy->Release();
    contents->Release();  // the last: the folder, its table data and its registration go
    EXPECT_EQ(store_->OpenObjects().FindByEntryId(StoreObject(3, kInbox)), nullptr);

    // The same with a hierarchy view (one of MAPI's own) as the last.
    folder = new CMAPIFolder(store_, StoreObject(3, kIpmSubtree), StoreObject(3, kInbox),
                             std::make_unique<PropValueList>(), 0x3F, store_->NamedProps());
    ScriptEmptyTable(fake_, &flagsSeen);
    ASSERT_EQ(folder->GetHierarchyTable(0, &hierarchy), S_OK);
    fake_->ScriptResult(BackEndOp::kSearch, S_OK);
    ASSERT_EQ(folder->GetContentsTable(0, &contents), S_OK);
    folder->Release();
    contents->Release();
    hierarchy->Release();
    EXPECT_EQ(store_->OpenObjects().FindByEntryId(StoreObject(3, kInbox)), nullptr);
}

// A reference the open-object list took (the watcher computing its set, the dispatch finding a
// folder) that outlives the client's: its release ends the folder, which lets its store go.
TEST_F(FolderTest, TheOpenObjectListsLastReferenceEndsTheFolder) {
    const auto storeCount = [&] {
        store_->AddRef();
        return store_->Release();
    };
    const ULONG before = storeCount();
    auto* folder = new CMAPIFolder(store_, StoreObject(3, kIpmSubtree), StoreObject(3, kInbox),
                                   std::make_unique<PropValueList>(), 0x3F, store_->NamedProps());
    EXPECT_EQ(storeCount(), before + 1);
    CGenericProp* held = store_->OpenObjects().FindByEntryId(StoreObject(3, kInbox));
    ASSERT_EQ(held, static_cast<CGenericProp*>(folder));
    EXPECT_EQ(folder->Release(), 1u);  // the client lets go first
    store_->OpenObjects().Release(held);
    EXPECT_EQ(storeCount(), before);
    EXPECT_EQ(store_->OpenObjects().FindByEntryId(StoreObject(3, kInbox)), nullptr);
}

TEST_F(FolderTest, TheSimpleMethodsAnswerAsTheyShould) {
    CMAPIFolder* writable = MakeFolder(kInbox, {});
    CMAPIFolder* readOnly = MakeFolder(205, {}, MAPI_ACCESS_READ);
    fake_->ClearCalls();
    EXPECT_EQ(writable->SaveChanges(0), S_OK);
    EXPECT_EQ(readOnly->SaveChanges(0), E_ACCESSDENIED);
    EXPECT_EQ(writable->SaveContentsSort(nullptr, 0), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(writable->CopyProps(nullptr, 0, nullptr, nullptr, nullptr, 0x4, nullptr), MAPI_E_DECLINE_COPY);
    EXPECT_TRUE(fake_->Calls().empty());
    void* own = nullptr;
    ASSERT_EQ(writable->QueryInterface(IID_SORVAN_IMAPIFolder, &own), S_OK);
    EXPECT_EQ(own, static_cast<IMAPIFolder*>(writable));
    writable->Release();
}

}  // namespace
}  // namespace sorvan
