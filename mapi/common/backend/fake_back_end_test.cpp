#include "mapi/common/backend/fake_back_end.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/session/imap_stub.h"

namespace sorvan {
namespace {

struct ReleaseFake {
    void operator()(FakeBackEnd* fake) const { fake->Release(); }
};
using FakePtr = std::unique_ptr<FakeBackEnd, ReleaseFake>;

FakePtr MakeFake() {
    return FakePtr(FakeBackEnd::Create());
}

StoreEntryId Folder(ULONG owner, ULONG folder) {
    StoreEntryId id{};
    MakeFolderEntryId(owner, folder, reinterpret_cast<BYTE*>(&id));
    return id;
}

// One call of each operation that answers an HRESULT, made through the interface with arguments
// that mean nothing to the fake.
struct HresultCall {
    BackEndOp op;
    std::function<HRESULT(CBackEnd&)> call;
};

std::vector<HresultCall> EveryHresultOperation() {
    static StoreEntryId folder = Folder(5, 120);
    static StoreEntryId message = folder;
    static PropValueList props;
    static UidArray uids;
    static SPropValue value{};
    static std::vector<std::pair<ULONG, ULONG>> pairs;
    return {
        {BackEndOp::kQueryInterface,
         [](CBackEnd& b) {
             void* object = nullptr;
             return b.QueryInterface(IID_IUnknown, &object);
         }},
        {BackEndOp::kOpenSession, [](CBackEnd& b) { return b.OpenSession(); }},
        {BackEndOp::kCreateObject,
         [](CBackEnd& b) {
             StoreEntryId created{};
             return b.CreateObject(0, folder, &created, &props, 5, 0, nullptr, nullptr);
         }},
        {BackEndOp::kOpenObject,
         [](CBackEnd& b) {
             ULONG access = 0;
             return b.OpenObject(0, message, nullptr, &props, &access, nullptr, nullptr, false);
         }},
        {BackEndOp::kOpenAllFolders, [](CBackEnd& b) { return b.OpenAllFolders(0, folder, nullptr, false); }},
        {BackEndOp::kOpenObjects,
         [](CBackEnd& b) { return b.OpenObjects(0, folder, uids, nullptr, nullptr, false); }},
        {BackEndOp::kSaveProps,
         [](CBackEnd& b) {
             StoreEntryId parent = folder;
             return b.SaveProps(&parent, message, &props, nullptr);
         }},
        {BackEndOp::kSaveMessage,
         [](CBackEnd& b) {
             ULONG uid = 0;
             ULONG size = 0;
             return b.SaveMessage(folder, &uid, nullptr, &size, 0, nullptr);
         }},
        {BackEndOp::kFindMessageById,
         [](CBackEnd& b) {
             ULONG uid = 0;
             return b.FindMessageById(folder, "<a@b>", &uid);
         }},
        {BackEndOp::kFindSubmission, [](CBackEnd& b) { return b.FindSubmission("<a@b>"); }},
        {BackEndOp::kOpenPropertyStream,
         [](CBackEnd& b) { return b.OpenPropertyStream(message, PT_BINARY, 0, nullptr, nullptr); }},
        {BackEndOp::kLoadPropertyValue,
         [](CBackEnd& b) { return b.LoadPropertyValue(message, 0, nullptr, nullptr, &value); }},
        {BackEndOp::kCopyMessages, [](CBackEnd& b) { return b.CopyMessages(folder, folder, 0, 0, nullptr); }},
        {BackEndOp::kDeleteObject, [](CBackEnd& b) { return b.DeleteObject(message, folder); }},
        {BackEndOp::kDeleteMessages,
         [](CBackEnd& b) { return b.DeleteMessages(folder, 16, nullptr, false); }},
        {BackEndOp::kGetTable,
         [](CBackEnd& b) { return b.GetTable(1, 0, folder, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {BackEndOp::kUpdateTableRow,
         [](CBackEnd& b) {
             SPropValue* row = nullptr;
             ULONG capacity = 0;
             return b.UpdateTableRow(1, 0, folder, message, props, &row, &capacity, nullptr, 1);
         }},
        {BackEndOp::kStopSearch, [](CBackEnd& b) { return b.StopSearch(folder); }},
        {BackEndOp::kSetSearchCriteria,
         [](CBackEnd& b) { return b.SetSearchCriteria(folder, nullptr, nullptr, 0); }},
        {BackEndOp::kGetSearchCriteria,
         [](CBackEnd& b) {
             ULONG state = 0;
             return b.GetSearchCriteria(folder, 0, nullptr, nullptr, &state, false);
         }},
        {BackEndOp::kMoveFolder, [](CBackEnd& b) { return b.MoveFolder(value, folder, folder); }},
        {BackEndOp::kSetFolderType, [](CBackEnd& b) { return b.SetFolderType(value, folder); }},
        {BackEndOp::kSetMessageFlags, [](CBackEnd& b) { return b.SetMessageFlags(folder, nullptr, 1, 0x1); }},
        {BackEndOp::kUnsupported, [](CBackEnd& b) { return b.Unsupported(); }},
        {BackEndOp::kSearch,
         [](CBackEnd& b) {
             CommandBuffer command;
             UidArray found;
             return b.Search(folder, command, &found);
         }},
        {BackEndOp::kSearchOrSort,
         [](CBackEnd& b) {
             CommandBuffer command;
             UidArray found;
             return b.SearchOrSort(folder, command, &found);
         }},
        {BackEndOp::kFetchTableRows,
         [](CBackEnd& b) { return b.FetchTableRows(folder, 0, nullptr, nullptr, nullptr, 0, false); }},
        {BackEndOp::kGetSortNeighbour,
         [](CBackEnd& b) {
             CommandBuffer sort;
             CommandBuffer criteria;
             UidArray found;
             return b.GetSortNeighbour(folder, sort, criteria, 7, &found);
         }},
        {BackEndOp::kGetRules, [](CBackEnd& b) { return b.GetRules(nullptr); }},
        {BackEndOp::kSetRules, [](CBackEnd& b) { return b.SetRules(nullptr); }},
        {BackEndOp::kListShares,
         [](CBackEnd& b) {
             std::vector<std::u16string> shared;
             return b.ListShares(u"anna", &shared);
         }},
        {BackEndOp::kUnsubscribe, [](CBackEnd& b) { return b.Unsubscribe(folder); }},
        {BackEndOp::kSubscribe, [](CBackEnd& b) { return b.Subscribe(u"anna", u"Calendar"); }},
        {BackEndOp::kListFolderIds,
         [](CBackEnd& b) {
             FolderIdMap children;
             return b.ListFolderIds(folder, &children, false);
         }},
        {BackEndOp::kDeleteAcl, [](CBackEnd& b) { return b.DeleteAcl(folder, u"anna"); }},
        {BackEndOp::kSetAcl, [](CBackEnd& b) { return b.SetAcl(folder, 0, u"anna", u"lr"); }},
        {BackEndOp::kGetAcl,
         [](CBackEnd& b) {
             ULONG recursive = 0;
             AclMap acl;
             return b.GetAcl(folder, &recursive, nullptr, &acl);
         }},
        {BackEndOp::kGetABContainers, [](CBackEnd& b) { return b.GetABContainers(&pairs); }},
        {BackEndOp::kSetABContainers, [](CBackEnd& b) { return b.SetABContainers(pairs); }},
        {BackEndOp::kReadFreeBusy, [](CBackEnd& b) { return b.ReadFreeBusy(1, 2, "anna@example.org"); }},
        {BackEndOp::kSetPublicFreeBusy, [](CBackEnd& b) { return b.SetPublicFreeBusy(1); }},
        {BackEndOp::kGetPublicFreeBusy,
         [](CBackEnd& b) {
             ULONG setting = 0;
             return b.GetPublicFreeBusy(&setting);
         }},
        {BackEndOp::kSetPassword, [](CBackEnd& b) { return b.SetPassword(u"old", u"new"); }},
        {BackEndOp::kGetQuota,
         [](CBackEnd& b) {
             ULONG n[4] = {};
             return b.GetQuota("", &n[0], &n[1], &n[2], &n[3]);
         }},
        {BackEndOp::kLogout, [](CBackEnd& b) { return b.Logout(); }},
        {BackEndOp::kMyRightsAcl,
         [](CBackEnd& b) {
             ULONG rights = 0;
             return b.MyRightsAcl(folder, &rights);
         }},
        {BackEndOp::kGetUserInfo,
         [](CBackEnd& b) {
             std::string name;
             std::string address;
             std::string aliases;
             return b.GetUserInfo(&name, &address, &aliases, nullptr);
         }},
        {BackEndOp::kRunFilter,
         [](CBackEnd& b) {
             FilterProgress progress;
             return b.RunFilter(u"INBOX", 3, &progress);
         }},
        {BackEndOp::kGetNamedPropIds,
         [](CBackEnd& b) {
             ULONG mapping = 0;
             return b.GetNamedPropIds(0, nullptr, nullptr, nullptr, &mapping, 0);
         }},
        {BackEndOp::kGetNamesFromPropIds,
         [](CBackEnd& b) { return b.GetNamesFromPropIds(0, nullptr, nullptr, 0, nullptr, 0, 0, nullptr); }},
    };
}

// Each HRESULT operation reaches its own answers: unscripted it says MAPI_E_NO_SUPPORT, scripted
// it gives the scripted result, and both calls are recorded under its own name.
TEST(FakeBackEndTest, EveryHresultOperationAnswersItsOwnScript) {
    for (const HresultCall& row : EveryHresultOperation()) {
        SCOPED_TRACE(BackEndOpName(row.op));
        FakePtr fake = MakeFake();
        EXPECT_EQ(row.call(*fake), MAPI_E_NO_SUPPORT);
        const HRESULT scripted = static_cast<HRESULT>(0x80041234);
        fake->ScriptResult(row.op, scripted);
        EXPECT_EQ(row.call(*fake), scripted);
        EXPECT_EQ(fake->Calls(), (std::vector<BackEndOp>{row.op, row.op}));
        EXPECT_EQ(fake->PendingAnswers(), 0u);
    }
}

// The table above leaves out no operation that a bare result can be scripted for.
TEST(FakeBackEndTest, TheTableCoversEveryHresultOperation) {
    std::vector<std::string> listed;
    for (const HresultCall& row : EveryHresultOperation()) {
        listed.push_back(BackEndOpName(row.op));
    }
    std::vector<std::string> scriptable;
    for (int op = 0; op < static_cast<int>(BackEndOp::kCount); ++op) {
        FakePtr fake = MakeFake();
        try {
            fake->ScriptResult(static_cast<BackEndOp>(op), S_OK);
            scriptable.push_back(BackEndOpName(static_cast<BackEndOp>(op)));
        } catch (const std::logic_error&) {
        }
    }
    EXPECT_EQ(listed, scriptable);
    // With AddRef, Release, Reserved, AbortConnection, GetTreeValidity, ReadRawResponse and
    // GetModificationId, the 55 operations of the interface, and the two named-property requests
    // after them.
    EXPECT_EQ(static_cast<int>(BackEndOp::kCount), 57);
    EXPECT_EQ(scriptable.size(), 50u);
}

TEST(FakeBackEndTest, AnswersComeBackInScriptedOrderWithTheirOutputs) {
    FakePtr fake = MakeFake();
    fake->ScriptGetQuota([](const char* root, ULONG* storageUsed, ULONG* storageLimit, ULONG* messagesUsed,
                            ULONG* messageLimit) {
        EXPECT_STREQ(root, "user.anna");
        *storageUsed = 10;
        *storageLimit = 1000;
        *messagesUsed = 3;
        *messageLimit = 50;
        return S_OK;
    });
    fake->ScriptResult(BackEndOp::kGetQuota, E_ACCESSDENIED);

    ULONG n[4] = {};
    EXPECT_EQ(fake->GetQuota("user.anna", &n[0], &n[1], &n[2], &n[3]), S_OK);
    EXPECT_EQ(std::vector<ULONG>(n, n + 4), (std::vector<ULONG>{10, 1000, 3, 50}));

    ULONG untouched[4] = {7, 7, 7, 7};
    EXPECT_EQ(fake->GetQuota("", &untouched[0], &untouched[1], &untouched[2], &untouched[3]), E_ACCESSDENIED);
    EXPECT_EQ(std::vector<ULONG>(untouched, untouched + 4), (std::vector<ULONG>(4, 7)));

    // The script is used up: the third call is unscripted.
    EXPECT_EQ(fake->GetQuota("", &untouched[0], &untouched[1], &untouched[2], &untouched[3]),
              MAPI_E_NO_SUPPORT);
}

TEST(FakeBackEndTest, CallsAreRecordedInArrivalOrderAcrossOperations) {
    FakePtr fake = MakeFake();
    const StoreEntryId inbox = Folder(5, 12);
    StoreEntryId seen{};
    fake->ScriptMyRightsAcl([&seen](const StoreEntryId& folder, ULONG* rights) {
        seen = folder;
        *rights = 0x7FF;
        return S_OK;
    });

    ULONG rights = 0;
    EXPECT_EQ(fake->StopSearch(inbox), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(fake->MyRightsAcl(inbox, &rights), S_OK);
    fake->AbortConnection();
    EXPECT_EQ(fake->Logout(), MAPI_E_NO_SUPPORT);

    EXPECT_EQ(rights, 0x7FFu);
    EXPECT_EQ(seen.owner, 5u);
    EXPECT_EQ(seen.objectNumber, 12u);
    EXPECT_EQ(fake->Calls(), (std::vector<BackEndOp>{BackEndOp::kStopSearch, BackEndOp::kMyRightsAcl,
                                                     BackEndOp::kAbortConnection, BackEndOp::kLogout}));
    EXPECT_EQ(fake->CallCount(BackEndOp::kMyRightsAcl), 1u);
    fake->ClearCalls();
    EXPECT_TRUE(fake->Calls().empty());
}

// The operations without an HRESULT give what their callers read as "nothing": an unreadable
// validity, no reply stream, no modification identifier (outputs untouched).
TEST(FakeBackEndTest, OperationsWithoutHresultAnswerTheirOwnNothing) {
    FakePtr fake = MakeFake();
    CBackEnd& backEnd = *fake;
    const StoreEntryId folder = Folder(5, 120);

    EXPECT_EQ(backEnd.GetTreeValidity(folder), 0xFFFFFFFFu);
    EXPECT_EQ(backEnd.ReadRawResponse(), nullptr);
    EXPECT_EQ(backEnd.Reserved(), 0u);
    ULONG ids[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(backEnd.GetModificationId(&ids[0], &ids[1], &ids[2], &ids[3], &ids[4]), 0);
    EXPECT_EQ(std::vector<ULONG>(ids, ids + 5), (std::vector<ULONG>(5, 9)));
    void* object = &ids;
    EXPECT_EQ(backEnd.QueryInterface(IID_IUnknown, &object), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(object, nullptr);

    fake->ScriptGetTreeValidity([](const StoreEntryId&) { return 41u; });
    fake->ScriptGetModificationId([](ULONG* a, ULONG* b, ULONG* c, ULONG* d, ULONG* e) {
        *a = 1;
        *b = 2;
        *c = 3;
        *d = 4;
        *e = 5;
        return 1;
    });
    EXPECT_EQ(backEnd.GetTreeValidity(folder), 41u);
    EXPECT_EQ(backEnd.GetModificationId(&ids[0], &ids[1], &ids[2], &ids[3], &ids[4]), 1);
    EXPECT_EQ(std::vector<ULONG>(ids, ids + 5), (std::vector<ULONG>{1, 2, 3, 4, 5}));

    // A bare result has nowhere to go in an operation that returns none.
    EXPECT_THROW(fake->ScriptResult(BackEndOp::kGetTreeValidity, S_OK), std::logic_error);
    EXPECT_THROW(fake->ScriptResult(BackEndOp::kAbortConnection, S_OK), std::logic_error);
    EXPECT_THROW(fake->ScriptResult(BackEndOp::kGetModificationId, S_OK), std::logic_error);
}

// An answer may call the fake again (a back end operation that runs another, as the session
// start runs SetFolderType): the fake's lock is not held while an answer runs.
TEST(FakeBackEndTest, AnAnswerMayCallTheFakeAgain) {
    FakePtr fake = MakeFake();
    FakeBackEnd* raw = fake.get();
    fake->ScriptOpenSession([raw]() {
        SPropValue containerClass{};
        return raw->SetFolderType(containerClass, Folder(5, 30));
    });
    fake->ScriptResult(BackEndOp::kSetFolderType, E_ACCESSDENIED);
    EXPECT_EQ(fake->OpenSession(), E_ACCESSDENIED);
    EXPECT_EQ(fake->Calls(), (std::vector<BackEndOp>{BackEndOp::kOpenSession, BackEndOp::kSetFolderType}));
}

TEST(FakeBackEndTest, ReferencesAreCountedAndRecorded) {
    FakeBackEnd* fake = FakeBackEnd::Create();
    EXPECT_EQ(fake->AddRef(), 2u);
    EXPECT_EQ(fake->Release(), 1u);
    EXPECT_EQ(fake->Calls(), (std::vector<BackEndOp>{BackEndOp::kAddRef, BackEndOp::kRelease}));
    EXPECT_EQ(fake->Release(), 0u);  // deleted here; the sanitizer build reports a leak otherwise
}

}  // namespace
}  // namespace sorvan
