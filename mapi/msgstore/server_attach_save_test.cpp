// The attachment's writing half over the fake back end: SaveChanges into its message (the
// attachment row, the records, reopening the saved object), the save the message's save runs
// (SaveAfterParent), and embedded messages created and reopened.
#include <gtest/gtest.h>

#include <vector>

#include "mapi/common/object/server_objects.h"
#include "mapi/msgstore/testing/message_suite.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

using testing::MessageSuite;

constexpr ULONG kAll = kAccessModify | kAccessRead | kAccessDelete;
constexpr ULONG kCreatedHere = 0x2000;

class AttachSaveTest : public MessageSuite {
protected:
    // A new attachment of `message` (CreateAttach through the fake), whose first save will find
    // the message's attachment table data and have its row written.
    CAttach* Create(CMessage* message) {
        if (message->Attachments() == nullptr) {
            ScriptTable(4, 0);
            message->LoadTables();
        }
        RecordRows(1);
        ScriptCreates(1);
        ULONG number = 0;
        LPATTACH attach = nullptr;
        EXPECT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        return static_cast<CAttach*>(attach);
    }

    static void SetName(IMAPIProp* object, const char16_t* name) {
        SPropValue value{};
        value.ulPropTag = PR_ATTACH_LONG_FILENAME_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(name));
        ASSERT_EQ(object->SetProps(1, &value, nullptr), S_OK);
    }

    // UpdateTableRow answers S_OK and records the identifiers of the rows written.
    void RecordRows(int count) {
        for (int k = 0; k < count; ++k) {
            fake_->ScriptUpdateTableRow([this](ULONG type, ULONG, const StoreEntryId&, const StoreEntryId& entryId,
                                               const PropValueList&, SPropValue**, ULONG*, CTableData*, ULONG) {
                EXPECT_EQ(type, 4u);
                rows_.push_back(entryId);
                return S_OK;
            });
        }
    }

    std::vector<StoreEntryId> rows_;
};

// A new attachment saved for the first time makes the message carry it (its row written, the
// has-attachments flag and bit set); saved again it changes nothing there, and its record is
// replaced, not doubled. OpenAttach then gives that same object.
TEST_F(AttachSaveTest, SaveChangesHandsTheAttachmentToItsMessage) {
    CMessage* message = Make(MSGFLAG_READ, kAll, Tree({1}));
    CAttach* attach = Create(message);
    SetName(attach, u"report.pdf");
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(attach->State() & kStateNew, 0u);
    EXPECT_NE(attach->State() & kStateContentChanged, 0u);
    EXPECT_NE(message->State() & kStateContentChanged, 0u);
    EXPECT_NE(message->State() & kStateHasAttachments, 0u);
    const SPropValue* flags = message->Props()->GetEntry(PR_MESSAGE_FLAGS, nullptr);
    ASSERT_NE(flags, nullptr);
    EXPECT_NE(flags->Value.l & MSGFLAG_HASATTACH, 0);
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].attachmentNumber, attach->AttachNumber());

    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(rows_.size(), 1u);
    ASSERT_EQ(message->AttachRecords().Size(), 1u);
    EXPECT_EQ(message->AttachRecords().Records()[0].kind, AttachRecordKind::kPending);

    LPATTACH reopened = nullptr;
    ASSERT_EQ(message->OpenAttach(attach->AttachNumber(), nullptr, MAPI_MODIFY, &reopened), S_OK);
    EXPECT_EQ(reopened, static_cast<IAttach*>(attach));
    reopened->Release();
    attach->Release();
    message->Release();
}

// A change that needs no new content leaves the content-changed bits alone.
TEST_F(AttachSaveTest, OnlyContentChangesMarkTheMessage) {
    CMessage* message = Make(MSGFLAG_READ, kAll, Tree({1}));
    CAttach* attach = Create(message);
    SPropValue value{};
    value.ulPropTag = PROP_TAG(PT_LONG, 0x6810);
    value.Value.l = 1;
    ASSERT_EQ(attach->SetProps(1, &value, nullptr), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    EXPECT_EQ(message->State() & kStateContentChanged, 0u);
    attach->Release();
    message->Release();
}

TEST_F(AttachSaveTest, SaveChangesWithoutTheRightIsDenied) {
    CMessage* message = Make(MSGFLAG_READ | MSGFLAG_HASATTACH, kAll, Tree({1}));
    auto props = std::make_unique<PropValueList>();
    StoreEntryId id = MessageId();
    id.type = MAPI_ATTACH;
    id.attachmentNumber = 1;
    auto* attach = new CAttach(store_, MessageId(), id, std::move(props), kAccessRead, message, store_->NamedProps(),
                               nullptr);
    EXPECT_EQ(attach->SaveChanges(0), E_ACCESSDENIED);
    EXPECT_EQ(message->AttachRecords().Size(), 0u);
    attach->Release();
    message->Release();
}

// Two objects of the same attachment saved one after the other: the message keeps the second,
// and the first holds the message again. Either may be released first.
TEST_F(AttachSaveTest, AnotherObjectOfTheSameAttachmentTakesTheRecord) {
    for (const bool messageFirst : {true, false}) {
        SCOPED_TRACE(messageFirst);
        CMessage* message = Make(MSGFLAG_READ | MSGFLAG_HASATTACH, kAll, Tree({1}));
        StoreEntryId id = MessageId();
        id.type = MAPI_ATTACH;
        id.attachmentNumber = 1;
        auto* first = new CAttach(store_, MessageId(), id, std::make_unique<PropValueList>(), kAll, message,
                                  store_->NamedProps(), nullptr);
        auto* second = new CAttach(store_, MessageId(), id, std::make_unique<PropValueList>(), kAll, message,
                                   store_->NamedProps(), nullptr);
        ASSERT_EQ(first->SaveChanges(0), S_OK);
        ASSERT_EQ(second->SaveChanges(0), S_OK);
        ASSERT_EQ(message->AttachRecords().Size(), 1u);
        EXPECT_EQ(message->AttachRecords().Records()[0].object, static_cast<IUnknown*>(static_cast<IAttach*>(second)));
        if (messageFirst) {
            message->Release();
            EXPECT_EQ(first->Message(), message);  // still held by the first
            EXPECT_EQ(second->Message(), message);
            first->Release();
            second->Release();
        } else {
            first->Release();
            second->Release();
            message->Release();
        }
    }
}

// A saved attachment and its message hold each other only while a client holds one of them:
// released in either order, both go and the store's count is back where it was. An attachment
// handed out again holds its message again.
TEST_F(AttachSaveTest, ASavedAttachmentAndItsMessageGoTogether) {
    const auto storeCount = [this] {
        const ULONG count = store_->AddRef();
        store_->Release();
        return count - 1;
    };
    const ULONG before = storeCount();
    for (const bool messageFirst : {true, false}) {
        SCOPED_TRACE(messageFirst);
        CMessage* message = Make(MSGFLAG_READ, kAll, Tree({1}));
        CAttach* attach = Create(message);
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
        if (messageFirst) {
            message->Release();
            // The attachment's caller keeps the message, and the attachment's part, alive.
            EXPECT_EQ(attach->Message(), message);
            EXPECT_EQ(attach->SaveChanges(0), S_OK);
            attach->Release();
        } else {
            const ULONG number = attach->AttachNumber();
            attach->Release();
            LPATTACH again = nullptr;
            ASSERT_EQ(message->OpenAttach(number, nullptr, MAPI_MODIFY, &again), S_OK);
            EXPECT_EQ(again, static_cast<IAttach*>(attach));
            message->Release();
            // Held by the client again: the message with it.
            EXPECT_EQ(attach->Message(), message);
            EXPECT_EQ(attach->SaveChanges(0), S_OK);
            again->Release();
        }
        EXPECT_EQ(storeCount(), before);
    }
}

// SaveAfterParent moves the attachment to the message's UID and sends its values; on success the
// change bits go, on failure they stay; the rights are restored either way.
TEST_F(AttachSaveTest, SaveAfterParentSendsTheValues) {
    struct Case {
        HRESULT saved;
    };
    for (const Case& c : {Case{S_OK}, Case{MAPI_E_NETWORK_ERROR}}) {
        SCOPED_TRACE(c.saved);
        CMessage* message = Make(MSGFLAG_READ, kAll, Tree({1}));
        CAttach* attach = Create(message);
        SetName(attach, u"a.txt");
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
        attach->AddState(kStateNew);
        StoreEntryId sent{};
        fake_->ScriptSaveProps([&](StoreEntryId*, const StoreEntryId& entryId, PropValueList*, PropStreamList*) {
            sent = entryId;
            return c.saved;
        });
        EXPECT_EQ(attach->SaveAfterParent(0, 4242), c.saved);
        EXPECT_EQ(sent.objectNumber, 4242u);
        EXPECT_EQ(attach->EntryId().objectNumber, 4242u);
        EXPECT_EQ(attach->Access(), kAll);
        const ULONG bits = kStateContentChanged | kStateNew;
        EXPECT_EQ(attach->State() & bits, c.saved == S_OK ? 0u : bits);
        attach->Release();
        message->Release();
    }
}

// MAPI_CREATE makes a new embedded message numbered after the tree and the attachment; the
// attachment's placeholder names it. Before its save an open reads the server (no part here:
// not found); once saved into the attachment an open gives that object.
TEST_F(AttachSaveTest, EmbeddedMessagesAreCreatedAndReopened) {
    CMessage* message = Make(MSGFLAG_READ, kAll, Tree({1, 2}));
    CAttach* attach = Create(message);
    EXPECT_EQ(attach->AttachNumber(), 3u);
    ScriptCreates(1);
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &object), S_OK);
    auto* embedded = static_cast<CMessage*>(static_cast<IMessage*>(object));
    EXPECT_EQ(createdTypes_, (std::vector<ULONG>{MAPI_ATTACH, MAPI_MESSAGE}));
    EXPECT_EQ(embedded->EntryNumber(), 4u);
    // The provider's own interfaces give those numbers as the server's stream numbers; a message
    // of a folder has none.
    void* own = nullptr;
    ASSERT_EQ(attach->QueryInterface(IID_SORVAN_IAttach, &own), S_OK);
    auto* vynAttach = static_cast<IVynAttach*>(own);
    EXPECT_EQ(vynAttach->ServerStreamId(), 3u);
    EXPECT_EQ(vynAttach->BodyStructure(), attach->BodyPart());
    vynAttach->Release();
    ASSERT_EQ(embedded->QueryInterface(IID_SORVAN_IMessage, &own), S_OK);
    EXPECT_EQ(static_cast<IVynMessage*>(own)->ServerStreamId(), 4u);
    static_cast<IVynMessage*>(own)->Release();
    EXPECT_EQ(message->ServerStreamId(), 0u);
    EXPECT_EQ(embedded->State() & (kStateNew | kCreatedHere | kStateEmbedded), kStateNew | kCreatedHere | kStateEmbedded);
    EXPECT_EQ(embedded->Access(), kAll);
    EXPECT_TRUE(support_->Called("NewUID"));
    const SPropValue* held = attach->Props()->GetEntry(PR_ATTACH_DATA_OBJ, nullptr);
    ASSERT_NE(held, nullptr);
    const auto placeholder = static_cast<ULONGLONG>(held->Value.li.QuadPart);
    EXPECT_EQ(PlaceholderNumber(placeholder), 4u);
    EXPECT_EQ(PlaceholderKind(placeholder), kPlaceholderEmbeddedMessage);

    LPUNKNOWN opened = nullptr;
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &opened), MAPI_E_NOT_FOUND);
    attach->AddEmbedded(embedded->EntryId(), embedded);
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &opened), S_OK);
    EXPECT_EQ(opened, object);
    opened->Release();
    // Saved again: still one record.
    attach->AddEmbedded(embedded->EntryId(), embedded);
    EXPECT_EQ(attach->Children().Size(), 1u);

    // Until embedded messages are stored with their attachment, the attachment's save refuses
    // rather than reporting them stored, and keeps its change marks.
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    EXPECT_EQ(attach->SaveAfterParent(0, 9), MAPI_E_NO_SUPPORT);
    object->Release();
    attach->Release();
    message->Release();
}

TEST_F(AttachSaveTest, EmbeddedCreationFailures) {
    CMessage* message = Make(MSGFLAG_READ, kAll, Tree({1}));
    CAttach* attach = Create(message);
    fake_->ScriptResult(BackEndOp::kCreateObject, MAPI_E_NETWORK_ERROR);
    LPUNKNOWN object = nullptr;
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &object),
              MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(attach->Props()->GetEntry(PR_ATTACH_DATA_OBJ, nullptr), nullptr);
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMAPITable, 0, MAPI_CREATE | MAPI_MODIFY, &object),
              E_NOINTERFACE);
    attach->Release();
    message->Release();
}

}  // namespace
}  // namespace sorvan
