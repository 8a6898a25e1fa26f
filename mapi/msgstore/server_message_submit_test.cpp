// A server message's SubmitMessage over the fake back end: its refusals, the recipients made the
// transport's to answer for, the flags and submit time it stores before the save, a failed save
// returned with nothing published, and the queue row that reaches the spooler side (event 1).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/msgstore/testing/message_suite.h"

namespace sorvan {
namespace {

using testing::kInbox;
using testing::MessageSuite;
using testing::StoreObject;

constexpr ULONG kResponsibility = 0x0E0F000B;

class SubmitTest : public MessageSuite {
protected:
    // A recipient row of the table data: its row ID and, when `responsible` is given, PR_RESPONSIBILITY.
    static void AddRecipient(CTableData* table, LONG rowId, int responsible) {
        std::vector<SPropValue> values(2);
        values[0].ulPropTag = PR_ROWID;
        values[0].Value.l = rowId;
        values[1].ulPropTag = PR_RECIPIENT_TYPE;
        values[1].Value.l = MAPI_TO;
        if (responsible >= 0) {
            SPropValue value{};
            value.ulPropTag = kResponsibility;
            value.Value.b = static_cast<unsigned short>(responsible);
            values.push_back(value);
        }
        SRow row{0, static_cast<ULONG>(values.size()), values.data()};
        ASSERT_EQ(table->HrModifyRow(&row), S_OK);
    }
    // The message's recipient table data, built through GetRecipientTable.
    static CTableData* RecipientData(CMessage* message) {
        LPMAPITABLE view = nullptr;
        EXPECT_EQ(message->GetRecipientTable(MAPI_UNICODE, &view), S_OK);
        if (view != nullptr) {
            view->Release();
        }
        return message->Recipients();
    }
};

TEST_F(SubmitTest, ReadOnlyMessagesAndMessagesWithoutRecipientsAreRefused) {
    CMessage* readOnly = Make(MSGFLAG_READ, kAccessRead);
    EXPECT_EQ(readOnly->SubmitMessage(0), E_ACCESSDENIED);
    EXPECT_EQ(readOnly->Generic().LastError(), E_ACCESSDENIED);
    readOnly->Release();

    CMessage* empty = Make();
    ScriptTable(8);
    EXPECT_EQ(empty->SubmitMessage(0), MAPI_E_NO_RECIPIENTS);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetTable), 1u);
    // Nothing was marked for sending.
    EXPECT_EQ(empty->Props()->GetEntry(PR_CLIENT_SUBMIT_TIME, nullptr), nullptr);
    empty->Release();
}

TEST_F(SubmitTest, TheRecipientsBecomeTheTransportsAndTheFlagsAreSetBeforeTheSave) {
    CMessage* message = Make(MSGFLAG_READ);
    ScriptTable(8);
    CTableData* table = RecipientData(message);
    ASSERT_NE(table, nullptr);
    AddRecipient(table, 1, 1);
    AddRecipient(table, 2, -1);
    fake_->ScriptResult(BackEndOp::kSaveProps, MAPI_E_NETWORK_ERROR);
    fake_->ScriptResult(BackEndOp::kSetMessageFlags, S_OK);
    const HRESULT result = message->SubmitMessage(0);
    // The failed save is the answer.
    EXPECT_TRUE(FAILED(result)) << std::hex << result;
    LPSRowSet rows = AllRows(table, {PR_ROWID, kResponsibility});
    ASSERT_EQ(rows->cRows, 2u);
    for (ULONG k = 0; k < rows->cRows; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(rows->aRow[k].lpProps[1].ulPropTag, kResponsibility);
        EXPECT_EQ(rows->aRow[k].lpProps[1].Value.b, FALSE);
    }
    FreeProws(rows);
    const SPropValue* flags = message->Props()->GetEntry(PR_MESSAGE_FLAGS, nullptr);
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(static_cast<ULONG>(flags->Value.l), MSGFLAG_READ | 0x4u | MSGFLAG_UNSENT);
    EXPECT_NE(message->Props()->GetEntry(PR_CLIENT_SUBMIT_TIME, nullptr), nullptr);
    message->Release();
}

TEST_F(SubmitTest, ASubmittedMessageReachesTheSpoolerSidesQueue) {
    CMsgStore* spooler = MakeStore(true);
    ASSERT_EQ(store_->SetupIPCNotification(), S_OK);
    ASSERT_EQ(spooler->SetupIPCNotification(), S_OK);
    fake_->ScriptGetTable([](ULONG type, ULONG flags, const StoreEntryId&, void*, void*, void*, NamedPropCache*,
                             CTableData** table) {
        EXPECT_EQ(type, 32u);
        return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                               TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, flags);
    });
    LPMAPITABLE queue = nullptr;
    ASSERT_EQ(spooler->GetOutgoingQueue(0, &queue), S_OK);

    CMessage* message = Make(0);
    ScriptTable(8);
    AddRecipient(RecipientData(message), 1, -1);
    // The changed recipients send the message's content again.
    fake_->ScriptSaveMessage([](const StoreEntryId&, ULONG* uid, IStream*, ULONG* size, ULONG, const FILETIME*) {
        *uid = testing::kMessageUid;
        if (size != nullptr) {
            *size = 100;
        }
        return S_OK;
    });
    for (int k = 0; k < 3; ++k) {
        fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
        fake_->ScriptResult(BackEndOp::kSetMessageFlags, S_OK);
    }
    ASSERT_EQ(message->SubmitMessage(0), S_OK);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveMessage), 1u);
    ULONG count = 0;
    EXPECT_TRUE(WaitFor([&] { return queue->GetRowCount(0, &count) == S_OK && count == 1; }));
    SizedSPropTagArray<3> columns = {3, {PR_ENTRYID, PR_MESSAGE_FLAGS, PR_SUBMIT_FLAGS}};
    ASSERT_EQ(queue->SetColumns(columns.AsTagArray(), 0), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(queue->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue* values = rows->aRow[0].lpProps;
    ASSERT_EQ(values[0].Value.bin.cb, 36u);
    EXPECT_EQ(reinterpret_cast<const StoreEntryId*>(values[0].Value.bin.lpb)->objectNumber, testing::kMessageUid);
    EXPECT_EQ(static_cast<ULONG>(values[1].Value.l), 0x4u | MSGFLAG_UNSENT);
    EXPECT_EQ(values[2].Value.l, 0);
    FreeProws(rows);
    queue->Release();
    message->Release();
}

// MAPI's ReadReceipt of the host cannot build receipts yet: the receipt is not sent, so the request
// stays pending and the server is not told "$MDNSent"; the message is still marked read.
TEST_F(SubmitTest, AReadReceiptThatCouldNotBeSentStaysPending) {
    CMessage* message = Make(kMsgFlagRnPending);
    SPropValue requested{};
    requested.ulPropTag = 0x0029000B;
    requested.Value.b = TRUE;
    ASSERT_EQ(message->Props()->Set(&requested, 0), 0);
    std::vector<ULONG> added;
    for (int k = 0; k < 2; ++k) {
        fake_->ScriptSetMessageFlags([&added](const StoreEntryId&, const ENTRYLIST*, ULONG add, ULONG flags) {
            added.push_back(add != 0 ? flags : 0);
            return S_OK;
        });
    }
    ScriptOpens(1, StoreObject(3, testing::kIpmSubtree));
    ASSERT_EQ(message->SetReadFlag(0), S_OK);
    // The Outbox was opened for the receipt; only "\Seen" reached the server.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), 1u);
    EXPECT_EQ(added, std::vector<ULONG>{1});
    const SPropValue* flags = message->Props()->GetEntry(PR_MESSAGE_FLAGS, nullptr);
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(static_cast<ULONG>(flags->Value.l), MSGFLAG_READ | kMsgFlagRnPending);
    const SPropValue* still = message->Props()->GetEntry(0x0029000B, nullptr);
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->Value.b, TRUE);
    message->Release();
}

}  // namespace
}  // namespace sorvan
