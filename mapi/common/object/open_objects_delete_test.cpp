// Deletions against the scripted server that mark the store's open objects dead: real property
// containers in a real open-object list, reached by the back end through the access this layer
// registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "mapi/common/backend/message_set.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/object/generic_prop.h"
#include "mapi/protocol/runtime/session_errors.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::Exchange;
using testing::OwnFolder;
using testing::OwnMessage;
using testing::Script;
using testing::ScriptedServer;

// A folder whose own test of its place fails.
class FolderThatCannotTell : public CGenericProp {
public:
    using CGenericProp::CGenericProp;
    HRESULT LiesBelow(const StoreEntryId&, OpenObjectList*) override { return MAPI_E_NETWORK_ERROR; }
};

std::tuple<int, int, int, int> Fields(const DeadMessage& dead) {
    return {dead.type, dead.zero, static_cast<int>(dead.owner), static_cast<int>(dead.uid)};
}

class OpenObjectsDeleteTest : public testing::ServerBackEndSuite {
protected:
    void TearDown() override {
        Forget();
        if (backEnd_ != nullptr) {
            Close(backEnd_);
        }
    }

    bool Start(Script steps) {
        server_ = std::make_unique<ScriptedServer>();
        if (!server_->Start(steps.Then(LogoutSteps()))) {
            return false;
        }
        backEnd_ = Open(*server_);
        return backEnd_ != nullptr;
    }
    // An open object over the back end, registered in the list under its own identifier.
    template <class Object = CGenericProp>
    CGenericProp* Add(const StoreEntryId& own, const StoreEntryId& parent) {
        objects_.push_back(std::make_unique<Object>(backEnd_, &parent, &own, std::make_unique<PropValueList>(), 63));
        list_.Add(objects_.back().get(), &objects_.back()->EntryId());
        return objects_.back().get();
    }
    CGenericProp* Folder(ULONG number, ULONG parent) { return Add(OwnFolder(number), OwnFolder(parent)); }
    CGenericProp* Message(ULONG folder, ULONG uid) { return Add(OwnMessage(folder, uid), OwnFolder(folder)); }
    static bool Dead(CGenericProp* object) { return (object->State() & kStateDeletedOnServer) != 0; }
    // No reference the deletion took is left behind.
    void ExpectReferencesDropped() {
        for (auto& object : objects_) {
            EXPECT_EQ(object->Generic().RefCount(), 1u);
        }
    }
    // The open objects closed.
    void Forget() {
        for (auto& object : objects_) {
            list_.Remove(object.get(), &object->EntryId());
        }
        objects_.clear();
    }
    void Finish() {
        Forget();
        Close(backEnd_);
        backEnd_ = nullptr;
        EXPECT_EQ(server_->Wait(), ScriptedServer::kPassed) << server_->Errors();
    }

    std::unique_ptr<ScriptedServer> server_;
    CServerBackEnd* backEnd_ = nullptr;
    CGeneric storeLock_;
    OpenObjectList list_{&storeLock_};
    std::vector<std::unique_ptr<CGenericProp>> objects_;
};

// Emptying folder 120 while its subfolder 130 and two of 130's messages are open (the messages
// opened before their folder): one dead-folder record with the two messages; the emptied folder
// stays alive, its own open message dies, an unrelated folder and message live on.
TEST_F(OpenObjectsDeleteTest, EmptyingAFolderReportsTheOpenSubfolderWithItsMessages) {
    ASSERT_TRUE(Start(ConstructionSteps({}).Then(Exchange("VYNDELETE (13 120) (\\Empty \\Associated)", {}))));
    CGenericProp* first = Message(130, 1);
    CGenericProp* second = Message(130, 2);
    CGenericProp* emptied = Folder(120, 5);
    CGenericProp* sub = Folder(130, 120);
    CGenericProp* own = Message(120, 9);
    CGenericProp* other = Folder(140, 5);
    CGenericProp* otherMessage = Message(140, 3);
    MessageSet set;
    set.openObjects = &list_;
    set.deleteFlags = CImapStub::kDeleteEmpty;
    ASSERT_EQ(backEnd_->DeleteMessages(OwnFolder(120), CServerBackEnd::kDeleteFolder, &set, true), S_OK);

    ASSERT_EQ(set.deadFolderCount, 1u);
    EXPECT_EQ(set.deadFolders[0].owner, 13u);
    EXPECT_EQ(set.deadFolders[0].folder, 130u);
    ASSERT_EQ(set.deadFolders[0].count, 2u);
    EXPECT_EQ(Fields(set.deadFolders[0].messages[0]), std::make_tuple(5, 0, 13, 1));
    EXPECT_EQ(Fields(set.deadFolders[0].messages[1]), std::make_tuple(5, 0, 13, 2));
    ASSERT_EQ(set.deadMessageCount, 1u);
    EXPECT_EQ(Fields(set.deadMessages[0]), std::make_tuple(5, 0, 13, 9));
    EXPECT_EQ(std::vector<bool>({Dead(first), Dead(second), Dead(emptied), Dead(sub), Dead(own), Dead(other),
                                 Dead(otherMessage)}),
              std::vector<bool>({true, true, false, true, true, false, false}));
    ExpectReferencesDropped();
    FreeDeadObjects(&set);
    Finish();
}

// What each deletion of folder 130 marks: deleted outright, 130 itself and everything below it;
// emptied keeping associated messages, 130's associated message lives on; without the scan,
// nothing; a refused command, nothing.
TEST_F(OpenObjectsDeleteTest, WhatAFolderDeletionMarks) {
    struct Case {
        const char* name;
        ULONG flags;
        bool scan;
        bool refused;
        std::string command;
        std::vector<bool> dead;  // 130, 131 (below 130 through 130), 132 (elsewhere), 130's messages 1 and 2
        ULONG deadFolders;
        ULONG deadMessages;
    };
    const std::vector<Case> cases = {
        {"deleted", 0, true, false, "VYNDELETE (13 130) (\\Delete)", {true, true, false, true, true}, 1, 2},
        {"emptied without associated", CImapStub::kDeleteEmpty | CImapStub::kDeleteNotAssociated, true, false,
         "VYNDELETE (13 130) (\\Empty)", {false, true, false, true, false}, 1, 1},
        {"no scan", 0, false, false, "VYNDELETE (13 130) (\\Delete)", {false, false, false, false, false}, 0, 0},
        {"refused", 0, true, true, "VYNDELETE (13 130) (\\Delete)", {false, false, false, false, false}, 0, 0},
    };
    Script steps = ConstructionSteps({});
    for (const Case& c : cases) {
        if (c.refused) {
            steps.Cmd(c.command).Line("${tag} NO no such folder");
        } else {
            steps.Then(Exchange(c.command, {}));
        }
    }
    ASSERT_TRUE(Start(std::move(steps)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreEntryId associated = OwnMessage(130, 2);
        associated.type = 5 | kEntryIdAssociated;
        std::vector<CGenericProp*> objects = {Folder(130, 120), Folder(131, 130), Folder(132, 120), Message(130, 1),
                                              Add(associated, OwnFolder(130))};

        MessageSet set;
        set.openObjects = &list_;
        set.deleteFlags = c.flags;
        const HRESULT result = backEnd_->DeleteMessages(OwnFolder(130), CServerBackEnd::kDeleteFolder, &set, c.scan);
        EXPECT_EQ(SUCCEEDED(result), !c.refused);
        std::vector<bool> dead;
        for (CGenericProp* object : objects) {
            dead.push_back(Dead(object));
        }
        EXPECT_EQ(dead, c.dead);
        EXPECT_EQ(set.deadFolderCount, c.deadFolders);
        EXPECT_EQ(set.deadMessageCount, c.deadMessages);
        if (c.deadFolders == 1 && set.deadFolderCount == 1) {
            EXPECT_EQ(set.deadFolders[0].folder, 131u);
            EXPECT_EQ(set.deadFolders[0].count, 0u);
        }
        ExpectReferencesDropped();
        FreeDeadObjects(&set);
        Forget();
    }
    Finish();
}

// A folder that cannot tell where it lies ends the walk with its failure; the outputs stay empty
// and the server's deletion stands.
TEST_F(OpenObjectsDeleteTest, AFailingPlaceTestEndsTheWalk) {
    ASSERT_TRUE(Start(ConstructionSteps({}).Then(Exchange("VYNDELETE (13 120) (\\Empty \\Associated)", {}))));
    Add<FolderThatCannotTell>(OwnFolder(130), OwnFolder(120));
    MessageSet set;
    set.openObjects = &list_;
    set.deleteFlags = CImapStub::kDeleteEmpty;
    EXPECT_EQ(backEnd_->DeleteMessages(OwnFolder(120), CServerBackEnd::kDeleteFolder, &set, true),
              MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(set.deadFolders, nullptr);
    EXPECT_EQ(set.deadMessages, nullptr);
    ExpectReferencesDropped();
    Finish();
}

// Deleting listed messages marks every open instance of each, folder by folder once its expunge
// succeeded: a refused expunge marks nothing of its folder.
TEST_F(OpenObjectsDeleteTest, DeletingListedMessagesMarksTheirOpenInstances) {
    Script steps = ConstructionSteps({});
    steps.Then(Exchange("VYNSELECT (13 120 0)", {"* 3 EXISTS"}))
        .Then(Exchange("UID EXPUNGE 5", {}))
        .Then(Exchange("VYNSELECT (13 121 0)", {"* 1 EXISTS"}));
    steps.Cmd("UID EXPUNGE 6").Line("${tag} NO refused");
    ASSERT_TRUE(Start(std::move(steps)));
    CGenericProp* once = Message(120, 5);
    CGenericProp* twice = Message(120, 5);
    CGenericProp* unlisted = Message(120, 7);
    CGenericProp* refused = Message(121, 6);
    CGenericProp* folder = Folder(120, 5);
    std::vector<StoreEntryId> messages = {OwnMessage(120, 5), OwnMessage(121, 6)};
    std::vector<SBinary> entries;
    for (StoreEntryId& message : messages) {
        entries.push_back({kStoreEntryIdSize, reinterpret_cast<BYTE*>(&message)});
    }
    ENTRYLIST list{static_cast<ULONG>(entries.size()), entries.data()};
    MessageSet set;
    set.messages = &list;
    set.openObjects = &list_;
    EXPECT_TRUE(FAILED(backEnd_->DeleteMessages(OwnFolder(120), CServerBackEnd::kDeleteListedMessages, &set, false)));
    EXPECT_EQ(std::vector<bool>({Dead(once), Dead(twice), Dead(unlisted), Dead(refused), Dead(folder)}),
              std::vector<bool>({true, true, false, false, false}));
    EXPECT_EQ(set.deadMessageCount, 0u);
    ExpectReferencesDropped();
    Finish();
}

// The object layer's own answer to "does this folder lie below": through the open parents.
TEST_F(OpenObjectsDeleteTest, AFolderLiesBelowItsOpenAncestors) {
    ASSERT_TRUE(Start(ConstructionSteps({})));
    Add(OwnFolder(5), OwnFolder(5));
    Folder(120, 5);
    CGenericProp* deep = Folder(131, 130);
    CGenericProp* middle = Folder(130, 120);
    EXPECT_EQ(deep->LiesBelow(OwnFolder(130), &list_), S_OK);
    EXPECT_EQ(deep->LiesBelow(OwnFolder(120), &list_), S_OK);
    EXPECT_EQ(deep->LiesBelow(OwnFolder(5), &list_), S_OK);
    EXPECT_EQ(deep->LiesBelow(OwnFolder(131), &list_), S_FALSE);
    EXPECT_EQ(middle->LiesBelow(OwnFolder(140), &list_), S_FALSE);
    EXPECT_EQ(objects_[0]->LiesBelow(OwnFolder(5), &list_), S_FALSE);
    // Parents that lead round in a circle: an answer all the same.
    CGenericProp* circle = Folder(200, 201);
    Folder(201, 200);
    EXPECT_EQ(circle->LiesBelow(OwnFolder(999), &list_), MAPI_E_CORRUPT_DATA);
    ExpectReferencesDropped();
    Finish();
}

}  // namespace
}  // namespace sorvan
