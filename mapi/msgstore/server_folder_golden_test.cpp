// What the folder operations put on the wire, byte for byte: each runs on a store over the fake
// back end whose server requests (copies, flag changes, expunges, creations, deletions, renames)
// are handed to a server back end talking to the scripted server. The script holds the exact
// commands an operation must send, and its replies flow back into the operation, whose result is
// checked too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/backend/message_set.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/prop_value_makers.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::EntryIdList;
using testing::Exchange;
using testing::kInbox;
using testing::kIpmSubtree;
using testing::Script;
using testing::ScriptedServer;
using testing::StoreObject;

// This number and kArchive also appear as literals in many expected commands, such as (13 300 0)
// and (13 120), so changing a value here means changing those strings too.
constexpr ULONG kProjects = 300;
constexpr ULONG kArchive = 120;

// One operation: the exact commands it must send, the operation itself (which names the folder
// it called in acted_), its result and, for a server's refusal, the code GetLastError gives.
struct Case {
    const char* name;
    // Appends the operation's own steps to a script that already holds the session's start; Run
    // adds the LOGOUT step after them, so a case with no steps states that nothing may be sent.
    std::function<void(Script&)> commands;
    // Called once the server back end is connected and the fake's requests are forwarded, so any
    // replies the case needs from the fake itself are scripted inside it, just before the call.
    std::function<HRESULT()> run;
    HRESULT expected;
    // Compared only when the result is MAPI_E_EXTENDED_ERROR; other cases leave it at S_OK and it
    // goes unread.
    HRESULT detail = S_OK;
};

// One fixture, with its store, root folder and fake back end, serves all the cases of a test in
// turn, while the scripted server and the server back end are made anew for each case by Run.
class FolderGoldenTest : public testing::StoreSuite {
protected:
    FolderGoldenTest() {
        store_ = MakeStore();
        root_ = MakeFolder(kIpmSubtree, {BooleanProp(PR_SUBFOLDERS, true)});
    }
    // Gives back the one reference held on each folder made, root_ included. This body runs before
    // the base class's destructor, so the folders go before what the suite itself tears down.
    ~FolderGoldenTest() override {
        for (CMAPIFolder* folder : folders_) {
            folder->Release();
        }
    }

    // The returned pointer is borrowed: folders_ keeps the reference, so callers neither release
    // it nor worry about an early return. Each folder gets kIpmSubtree as its parent, and the
    // values stand in its property list from the start.
    CMAPIFolder* MakeFolder(ULONG number, const std::vector<SPropValue>& values = {}) {
        auto props = std::make_unique<PropValueList>();
        for (const SPropValue& value : values) {
            EXPECT_EQ(props->Set(&value, 0), 0);
        }
        auto* folder = new CMAPIFolder(store_, StoreObject(3, kIpmSubtree), StoreObject(3, number),
                                       std::move(props), 0x3F, store_->NamedProps());
        folders_.push_back(folder);
        return folder;
    }

    // The operations the cases run, each naming the folder it calls in acted_.
    HRESULT CopyFromInbox(EntryIdList& list, ULONG flags) {
        acted_ = MakeFolder(kInbox);
        // The destination parameter is an untyped pointer and no interface is named, so the callee
        // takes it for an IMAPIFolder. The cast makes sure that the pointer passed is the one for
        // that interface and not for the whole object.
        return acted_->CopyMessages(list.get(), nullptr, static_cast<IMAPIFolder*>(MakeFolder(kProjects)), 0,
                                    nullptr, flags);
    }
    HRESULT CreateProjects(IMAPIFolder** made) {
        acted_ = MakeFolder(kProjects);
        // MAPI_UNICODE tells the callee that the LPTSTR really points to 16-bit characters. No
        // OPEN_IF_EXISTS is given, so an existing folder of that name is a collision and is not
        // opened instead.
        return acted_->CreateFolder(FOLDER_GENERIC,
                                    reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Projects")), nullptr,
                                    nullptr, MAPI_UNICODE, made);
    }
    // The folder's status decides whether a request is sent at all, so each caller scripts it with
    // ScriptFolderStatus first.
    HRESULT DeleteArchive(ULONG flags) {
        acted_ = root_;
        StoreEntryId target = StoreObject(3, kArchive);
        return root_->DeleteFolder(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&target), 0, nullptr,
                                   flags);
    }

    // The next `count` calls of each server request go to the server back end.
    void ForwardToServer(int count = 4) {
        // Each round queues one handler per request. No case sends more than two commands of a
        // kind, so four rounds leave some over for later cases. The handlers therefore capture the
        // fixture and read server_ when called: a leftover one then reaches the current case's
        // back end, where a captured back end pointer would already be released.
        for (int k = 0; k < count; ++k) {
            fake_->ScriptCopyMessages([this](const StoreEntryId& source, const StoreEntryId& target,
                                             ULONG first, ULONG second, MessageSet* set) {
                return server_->CopyMessages(source, target, first, second, set);
            });
            fake_->ScriptSetMessageFlags(
                [this](const StoreEntryId& folder, const ENTRYLIST* messages, ULONG add, ULONG flags) {
                    return server_->SetMessageFlags(folder, messages, add, flags);
                });
            fake_->ScriptDeleteMessages(
                [this](const StoreEntryId& folder, ULONG mode, MessageSet* set, bool scan) {
                    return server_->DeleteMessages(folder, mode, set, scan);
                });
            fake_->ScriptCreateObject([this](ULONG flags, const StoreEntryId& parent, StoreEntryId* created,
                                             PropValueList* props, ULONG type, ULONG folderType,
                                             const void* name, const void* extra) {
                return server_->CreateObject(flags, parent, created, props, type, folderType, name, extra);
            });
            fake_->ScriptSearch([this](const StoreEntryId& folder, CommandBuffer& command, UidArray* uids) {
                return server_->Search(folder, command, uids);
            });
            fake_->ScriptMoveFolder(
                [this](const SPropValue& name, const StoreEntryId& folder, const StoreEntryId& parent) {
                    return server_->MoveFolder(name, folder, parent);
                });
        }
    }

    // The next OpenObject answers a folder's status: its name, subfolders and counts.
    void ScriptFolderStatus(const char16_t* name, bool subfolders, LONG messages, LONG associated) {
        ScriptFolderOpen({TextProp(PR_DISPLAY_NAME_W, reinterpret_cast<const WCHAR*>(name)),
                          BooleanProp(PR_SUBFOLDERS, subfolders), LongProp(PR_CONTENT_COUNT, messages),
                          LongProp(PR_ASSOC_CONTENT_COUNT, associated)});
    }

    // The next listing of a folder's subfolders (on a fresh instance of it): none.
    void ScriptNoSubfolders() {
        // The open is queued along with the table because the listing opens its own instance of
        // the folder first; an empty property list is enough for it.
        ScriptFolderOpen({});
        // The answer is a real in-memory table, keyed by PR_INSTANCE_KEY, to which no row is
        // added, so the caller goes through its normal listing code and finds nothing.
        fake_->ScriptGetTable([](ULONG, ULONG flags, const StoreEntryId&, void*, void*, void*,
                                 NamedPropCache*, CTableData** table) {
            return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                   nullptr, TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, flags);
        });
    }

    // Runs `c` against a scripted server expecting its commands after the session's start.
    void Run(const Case& c) {
        // All cases share the assertions below, so the case's name is what tells their failures
        // apart.
        SCOPED_TRACE(c.name);
        Script steps = testing::ConstructionSteps({});
        c.commands(steps);
        ScriptedServer server;
        // LOGOUT comes last in the script, so a command beyond those the case lists arrives where
        // LOGOUT is expected. A failed assertion here leaves only Run, and the test's loop goes on
        // to the next case.
        ASSERT_TRUE(server.Start(steps.Then(Exchange("LOGOUT", {"* BYE logging out"}).ExpectClose())));
        ProfileContext context;
        IUnknown* unknown = nullptr;
        ASSERT_EQ(testing::CreateScriptedBackEnd(server.Port(), &context, &unknown), S_OK);
        // Takes over the reference that the creation returned; it is given back by the Release
        // below.
        server_ = static_cast<CServerBackEnd*>(unknown);
        ForwardToServer();
        // Some cases never set acted_. Clearing it keeps the error check below from asking a
        // folder of an earlier case.
        acted_ = nullptr;
        const HRESULT result = c.run();
        EXPECT_EQ(result, c.expected);
        if (result == MAPI_E_EXTENDED_ERROR && acted_ != nullptr) {
            LPMAPIERROR error = nullptr;
            // MAPI keeps the last error per object, so the question must go to the very folder
            // that the operation was called on. The structure returned is the caller's to free.
            ASSERT_EQ(acted_->GetLastError(result, 0, &error), S_OK);
            EXPECT_EQ(static_cast<HRESULT>(error->ulLowLevelError), c.detail);
            MAPIFreeBuffer(error);
        }
        // Sends the LOGOUT that the script ends with, so it must come before the wait for the
        // server's verdict.
        EXPECT_EQ(server_->Logout(), S_OK);
        // A count of zero shows that the operation left no reference to the back end behind.
        EXPECT_EQ(server_->Release(), 0u);
        server_ = nullptr;
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }

    CMsgStore* store_ = nullptr;
    // Also listed in folders_, which holds its reference, so it is not released separately.
    CMAPIFolder* root_ = nullptr;
    std::vector<CMAPIFolder*> folders_;
    // Set only while Run is at work; the forwarding handlers rely on it.
    CServerBackEnd* server_ = nullptr;
    CMAPIFolder* acted_ = nullptr;
};

TEST_F(FolderGoldenTest, MessageCopiesMovesAndDeletions) {
    // The folder number is the only part that differs between the two selections, and a folder
    // must be selected before commands that name messages by UID.
    const std::string inbox = "VYNSELECT (13 " + std::to_string(kInbox) + " 0)";
    const std::string archive = "VYNSELECT (13 " + std::to_string(kArchive) + " 0)";
    const Case cases[] = {
        {"a copy",
         [&](Script& steps) {
             // The server's reply here carries a COPYUID code, while the moves below get a plain
             // OK; the operation succeeds either way.
             steps.Then(Exchange(inbox, {"* 9 EXISTS"}))
                 .Then(Exchange("UID VYNCOPY 5,7 (13 300 0)", {}, "OK [COPYUID 3 5,7 41:42] copied"));
         },
         [&] {
             EntryIdList list(testing::Messages(kInbox, {5, 7}));
             return CopyFromInbox(list, 0);
         },
         S_OK},
        // A move copies, marks the sources \\Deleted and expunges exactly them.
        {"a move",
         [&](Script& steps) {
             // One selection serves all three commands, as they act on the same folder. The copy
             // comes first so that its failure leaves the sources untouched. Both replies say 1
             // because they give sequence numbers, not UIDs: once the first message is gone, the
             // next one takes its number.
             steps.Then(Exchange(inbox, {"* 9 EXISTS"}))
                 .Then(Exchange("UID VYNCOPY 5,7 (13 300 0)", {}))
                 .Then(Exchange("UID STORE 5,7 +FLAGS.SILENT (\\Deleted)", {}))
                 .Then(Exchange("UID EXPUNGE 5,7", {"* 1 EXPUNGE", "* 1 EXPUNGE"}));
         },
         [&] {
             EntryIdList list(testing::Messages(kInbox, {5, 7}));
             return CopyFromInbox(list, MESSAGE_MOVE);
         },
         S_OK},
        {"a move from two folders",
         [&](Script& steps) {
             // The work goes stage by stage across the folders: both copies, then both markings,
             // then both expunges. No source is marked until each folder's copy has succeeded, at
             // the price of selecting each folder three times.
             steps.Then(Exchange(inbox, {"* 9 EXISTS"}))
                 .Then(Exchange("UID VYNCOPY 5 (13 300 0)", {}))
                 .Then(Exchange(archive, {"* 2 EXISTS"}))
                 .Then(Exchange("UID VYNCOPY 8 (13 300 0)", {}))
                 .Then(Exchange(inbox, {"* 9 EXISTS"}))
                 .Then(Exchange("UID STORE 5 +FLAGS.SILENT (\\Deleted)", {}))
                 .Then(Exchange(archive, {"* 2 EXISTS"}))
                 .Then(Exchange("UID STORE 8 +FLAGS.SILENT (\\Deleted)", {}))
                 .Then(Exchange(inbox, {"* 9 EXISTS"}))
                 .Then(Exchange("UID EXPUNGE 5", {"* 1 EXPUNGE"}))
                 .Then(Exchange(archive, {"* 2 EXISTS"}))
                 .Then(Exchange("UID EXPUNGE 8", {"* 2 EXPUNGE"}));
         },
         [&] {
             EntryIdList list(testing::Messages(kInbox, {5, 8}));
             // Messages puts both entries in the inbox; patching the second one's folder number in
             // place makes UID 8 a message of the archive.
             reinterpret_cast<StoreEntryId*>(list.get()->lpbin[1].lpb)->folderNumber = kArchive;
             return CopyFromInbox(list, MESSAGE_MOVE);
         },
         S_OK},
        // A refused copy: nothing is marked or expunged, and the refusal is the result.
        {"a move whose copy is refused",
         [&](Script& steps) {
             // LOGOUT follows the refusal directly in the script, so a STORE or EXPUNGE sent after
             // it would fail the case.
             steps.Then(Exchange(inbox, {"* 9 EXISTS"}))
                 .Then(Exchange("UID VYNCOPY 5,7 (13 300 0)", {}, "NO [OVERQUOTA] over quota"));
         },
         [&] {
             EntryIdList list(testing::Messages(kInbox, {5, 7}));
             return CopyFromInbox(list, MESSAGE_MOVE);
         },
         MAPI_E_EXTENDED_ERROR, SORVAN_E_FAILED_VYNCOPY},
        {"a deletion, neighbours named as a range",
         [&](Script& steps) {
             // The UIDs are given as 9, 3, 4 and sent sorted, with the neighbours 3 and 4 joined
             // into 3:4. The replies count positions: after messages 3 and 4 go, both as number 3,
             // the former ninth message is the seventh.
             steps.Then(Exchange(inbox, {"* 9 EXISTS"}))
                 .Then(Exchange("UID STORE 3:4,9 +FLAGS.SILENT (\\Deleted)", {}))
                 .Then(Exchange("UID EXPUNGE 3:4,9", {"* 3 EXPUNGE", "* 3 EXPUNGE", "* 7 EXPUNGE"}));
         },
         [&] {
             EntryIdList list(testing::Messages(kInbox, {9, 3, 4}));
             return (acted_ = MakeFolder(kInbox))->DeleteMessages(list.get(), 0, nullptr, 0);
         },
         S_OK},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(FolderGoldenTest, FolderCreationDeletionEmptyingAndRename) {
    const Case cases[] = {
        {"a folder created",
         [](Script& steps) {
             // The {8+} announces the eight bytes of the name and, with its plus sign, does not
             // wait for the server's go-ahead, so the name follows with no reply in between.
             steps.Cmd("VYNCREATE (13 300) () {8+}").Expect("Projects").Line("${tag} OK [400] created");
         },
         [&] {
             IMAPIFolder* made = nullptr;
             const HRESULT result = CreateProjects(&made);
             EXPECT_NE(made, nullptr);
             if (made != nullptr) {
                 // The 400 in the server's bracketed reply has to come back as the object number
                 // of the new folder's entry ID.
                 EXPECT_EQ(static_cast<CMAPIFolder*>(made)->GetEntryId().objectNumber, 400u);
                 made->Release();
             }
             return result;
         },
         S_OK},
        {"a folder of an existing name",
         [](Script& steps) {
             // A refusal with this code becomes MAPI_E_COLLISION, whereas the deletion refused
             // below with a bare NO gives MAPI_E_EXTENDED_ERROR and its detail.
             steps.Cmd("VYNCREATE (13 300) () {8+}")
                 .Expect("Projects")
                 .Line("${tag} NO [412] a folder of that name exists");
         },
         [&] {
             IMAPIFolder* made = nullptr;
             const HRESULT result = CreateProjects(&made);
             EXPECT_EQ(made, nullptr);
             return result;
         },
         MAPI_E_COLLISION},
        {"a folder deleted with its messages",
         [](Script& steps) { steps.Then(Exchange("VYNDELETE (13 120) (\\Delete)", {})); },
         [&] {
             // The folder holds four messages, so the deletion goes out only because DEL_MESSAGES
             // is passed.
             ScriptFolderStatus(u"Archive", false, 4, 0);
             return DeleteArchive(DEL_MESSAGES);
         },
         S_OK},
        {"a folder's deletion refused",
         [](Script& steps) { steps.Then(Exchange("VYNDELETE (13 120) (\\Delete)", {}, "NO not allowed")); },
         [&] {
             // An empty folder passes the local checks even without flags, so the refusal tested
             // is the server's own.
             ScriptFolderStatus(u"Archive", false, 0, 0);
             return DeleteArchive(0);
         },
         MAPI_E_EXTENDED_ERROR, SORVAN_E_FAILED_VYNDELETE},
        // Nothing goes to the server for a folder that holds messages the caller did not let go.
        {"a folder with messages kept", [](Script&) {},
         [&] {
             // The status is the same as in the successful deletion above; only the missing flag
             // stops this one.
             ScriptFolderStatus(u"Archive", false, 4, 0);
             return DeleteArchive(0);
         },
         MAPI_E_HAS_MESSAGES},
        {"a folder emptied, its associated messages kept",
         [](Script& steps) { steps.Then(Exchange("VYNDELETE (13 300) (\\Empty)", {})); },
         [&] {
             // The counts are given to the folder itself, so no status needs scripting. They are
             // the same in the next case too, which leaves DEL_ASSOCIATED as the only cause of the
             // \Associated in its command.
             return MakeFolder(kProjects, {BooleanProp(PR_SUBFOLDERS, false), LongProp(PR_CONTENT_COUNT, 2),
                                           LongProp(PR_ASSOC_CONTENT_COUNT, 1)})
                 ->EmptyFolder(0, nullptr, 0);
         },
         S_OK},
        {"a folder emptied with its associated messages",
         [](Script& steps) { steps.Then(Exchange("VYNDELETE (13 300) (\\Empty \\Associated)", {})); },
         [&] {
             return MakeFolder(kProjects, {BooleanProp(PR_SUBFOLDERS, false), LongProp(PR_CONTENT_COUNT, 2),
                                           LongProp(PR_ASSOC_CONTENT_COUNT, 1)})
                 ->EmptyFolder(0, nullptr, DEL_ASSOCIATED);
         },
         S_OK},
        // Without a cached store a folder move creates the copy, copies what a listing gave, lists
        // again and deletes the source once nothing new came.
        {"a folder moved",
         [](Script& steps) {
             // The 400 from the creation is the target of the copy. The first search gives 1 and
             // 2, which are copied; the second gives the same two, so no further copy is sent and
             // the source is deleted. Unlike the deletion's 3:4, the copy names the neighbours as
             // 1,2.
             steps.Cmd("VYNCREATE (13 300) () {8+}")
                 .Expect("Projects")
                 .Line("${tag} OK [400] created")
                 .Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}))
                 .Then(Exchange("UID SEARCH ALL", {"* SEARCH 1 2"}))
                 .Then(Exchange("UID VYNCOPY 1,2 (13 400 0)", {}))
                 .Then(Exchange("UID SEARCH ALL", {"* SEARCH 1 2"}))
                 .Then(Exchange("VYNDELETE (13 120) (\\Delete)", {}));
         },
         [&] {
             // These replies are used up in the order queued, so they must follow the order in
             // which the move opens and lists folders. No new name is passed to CopyFolder, so the
             // Projects in the creation comes from the status scripted here.
             ScriptFolderStatus(u"Projects", false, 2, 0);
             ScriptNoSubfolders();
             ScriptNoSubfolders();
             ScriptFolderStatus(u"Projects", false, 2, 0);
             acted_ = root_;
             StoreEntryId source = StoreObject(3, kArchive);
             return root_->CopyFolder(
                 kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&source), nullptr,
                 static_cast<IMAPIFolder*>(MakeFolder(kProjects, {BooleanProp(PR_SUBFOLDERS, true)})),
                 nullptr, 0, nullptr, FOLDER_MOVE);
         },
         S_OK},
        // With a cached store a folder move is one server rename into the new parent.
        {"a folder moved on a cached context",
         [](Script& steps) {
             // The first pair is the folder moved, the second its new parent. The name sent is the
             // twelve-byte one passed to CopyFolder, not the Projects of the folder's status.
             steps.Cmd("VYNRENAME (13 120) (13 300) {12+}").Expect("Old projects").Line("${tag} OK renamed");
         },
         [&] {
             // This is the suite's context, used by the store, and not the one Run makes for the
             // server back end. The setting outlives the case, so it is put back before returning.
             context_.SetHasOfflineStore(true);
             ScriptFolderStatus(u"Projects", false, 0, 0);
             StoreEntryId source = StoreObject(3, kArchive);
             const HRESULT result = root_->CopyFolder(
                 kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&source), nullptr,
                 static_cast<IMAPIFolder*>(MakeFolder(kProjects, {BooleanProp(PR_SUBFOLDERS, true)})),
                 reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Old projects")), 0, nullptr,
                 FOLDER_MOVE | MAPI_UNICODE);
             context_.SetHasOfflineStore(false);
             return result;
         },
         S_OK},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

}  // namespace
}  // namespace sorvan
