/*
 * Exercises FileSentMessage and FillReadReceipt against in-memory stores, folders and messages,
 * both directly and through the support object's DoSentMail and ReadReceipt. Each test gets a
 * fresh store with three folders, and teardown compares the number of live MAPI blocks with the
 * number before the store was made. The tests describe a situation by setting properties built
 * with small SPropValue helpers, make the call, and then look at which folder holds the message,
 * at reference counts or at the receipt's properties. Filing consumes one reference to the
 * message, so a test adds one before it hands the message over.
 */
#include "platform/mapi/host/sent_mail.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace mapi::host {
namespace {

using mapi::test::Bytes;
using mapi::test::MemoryFolder;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;

// The value borrows the bytes rather than owning them, so the Bytes must live until the value has
// been used. A temporary such as Bytes(12, 0xEE) lasts to the end of the full expression, which
// covers the Set call around it.
SPropValue Binary(ULONG tag, const Bytes& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return value;
}

SPropValue Boolean(ULONG tag, bool on) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.b = on ? 1 : 0;
    return value;
}

// Keeps only the pointer, so the text must outlive the value. The callers pass literals, which is
// why the case tables can store and copy these values freely. The cast is needed because LPWSTR
// and char16_t pointers are distinct types.
SPropValue Text(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
    return value;
}

SPropValue Narrow(ULONG tag, const char* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszA = const_cast<LPSTR>(text);
    return value;
}

// Only the low half varies, which is enough to tell two times apart: the receipt test uses 11 for
// submission and 22 for delivery.
SPropValue Time(ULONG tag, DWORD low) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.ft = {low, 0x01D00000};
    return value;
}

std::u16string WideOf(const SPropValue* value) {
    return value != nullptr && PROP_TYPE(value->ulPropTag) == PT_UNICODE
               ? std::u16string(reinterpret_cast<const char16_t*>(value->Value.lpszW))
               : u"<none>";
}

// Compares addresses, not contents: the tests ask whether this very message object is in the
// folder, so a moved message has to remain the same object.
bool Holds(const MemoryFolder* folder, const MemoryMessage* message) {
    for (const MemoryMessage* held : folder->Messages()) {
        if (held == message) {
            return true;
        }
    }
    return false;
}

// TearDown releases the store alone; the folder pointers are borrowed from it and must not be used
// afterwards.
class SentMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the store is created, so that the store's own blocks are part of what
        // must be gone after its release.
        blocks_ = mapi::test::LiveBlockCount();
        store_ = MemoryStore::Create();
        outbox_ = store_->AddFolder(store_->IpmSubtree(), u"Outbox");
        sentItems_ = store_->AddFolder(store_->IpmSubtree(), u"Sent Items");
        archive_ = store_->AddFolder(store_->IpmSubtree(), u"Archive");
    }
    // Every MAPI block the calls made is freed with the store.
    void TearDown() override {
        store_->Release();
        EXPECT_EQ(mapi::test::LiveBlockCount(), blocks_) << "MAPI blocks left";
    }

    // A message in the Outbox, naming it as its parent.
    MemoryMessage* QueuedMessage() {
        // No reference is added here for the caller. A test that passes the message to a call
        // which releases it has to AddRef first.
        MemoryMessage* message = store_->AddMessage(outbox_);
        EXPECT_EQ(message->Props().Set(Binary(PR_PARENT_ENTRYID, outbox_->EntryId())), S_OK);
        return message;
    }

    std::int64_t blocks_ = 0;
    MemoryStore* store_ = nullptr;
    MemoryFolder* outbox_ = nullptr;
    MemoryFolder* sentItems_ = nullptr;
    MemoryFolder* archive_ = nullptr;
};

// Where the message goes, and what the call answers, for each way a message and its store can
// name (or fail to reach) the place a sent message belongs; the message is released once on
// every path.
TEST_F(SentMailTest, FilesTheMessageWhereItsPropertiesSayAndReleasesIt) {
    // kDeleted means that none of the three folders holds the message and that the Outbox counted
    // one deletion.
    enum class Where { kOutbox, kSentItems, kArchive, kDeleted };
    // Says what PR_SENTMAIL_ENTRYID is set to; kNothing leaves the property off the message.
    enum class Named { kNothing, kArchive, kUnknownFolder };
    struct Case {
        const char* name;
        // Three states: empty leaves PR_DELETE_AFTER_SUBMIT unset, while false sets it to FALSE.
        // Both must lead to a move.
        std::optional<bool> deleteAfterSubmit;
        Named sentMail;
        bool storeNamesSentItems;
        HRESULT outboxFailure;  // of the Outbox's CopyMessages and DeleteMessages
        HRESULT getPropsFailure;
        bool parentIsArchive;   // the message names a folder that does not hold it
        bool withoutParent;
        HRESULT expected;
        Where where;
        // The flags of the Outbox's copy calls, in order. An empty list means that no copy was
        // tried; a move that fails is still recorded, so "the move fails" expects one MESSAGE_MOVE
        // although the message stays in the Outbox.
        std::vector<ULONG> copyFlags;
    };
    // The rows fix an order of precedence: delete after submit wins over the message's own
    // sent-mail folder, which wins over the store's Sent Items. A failure of the folder call comes
    // back unchanged, for example MAPI_E_NETWORK_ERROR from the move.
    const Case cases[] = {
        {"nothing named: the store's Sent Items", {}, Named::kNothing, true, S_OK, S_OK, false, false, S_OK,
         Where::kSentItems, {MESSAGE_MOVE}},
        {"its own sent-mail folder", {}, Named::kArchive, true, S_OK, S_OK, false, false, S_OK, Where::kArchive,
         {MESSAGE_MOVE}},
        {"its own sent-mail folder, the store naming none", {}, Named::kArchive, false, S_OK, S_OK, false, false,
         S_OK, Where::kArchive, {MESSAGE_MOVE}},
        {"delete after submit", true, Named::kArchive, true, S_OK, S_OK, false, false, S_OK, Where::kDeleted, {}},
        {"delete after submit FALSE moves", false, Named::kNothing, true, S_OK, S_OK, false, false, S_OK,
         Where::kSentItems, {MESSAGE_MOVE}},
        {"the delete fails", true, Named::kNothing, true, MAPI_E_NO_ACCESS, S_OK, false, false, MAPI_E_NO_ACCESS,
         Where::kOutbox, {}},
        {"the move fails", {}, Named::kNothing, true, MAPI_E_NETWORK_ERROR, S_OK, false, false,
         MAPI_E_NETWORK_ERROR, Where::kOutbox, {MESSAGE_MOVE}},
        {"no Sent Items anywhere", {}, Named::kNothing, false, S_OK, S_OK, false, false, MAPI_E_NOT_FOUND,
         Where::kOutbox, {}},
        {"a sent-mail folder the store does not know", {}, Named::kUnknownFolder, true, S_OK, S_OK, false, false,
         MAPI_E_NOT_FOUND, Where::kOutbox, {}},
        {"no parent", {}, Named::kNothing, true, S_OK, S_OK, false, true, MAPI_E_NOT_FOUND, Where::kOutbox, {}},
        {"the message's properties cannot be read", {}, Named::kNothing, true, S_OK, MAPI_E_CALL_FAILED, false,
         false, MAPI_E_CALL_FAILED, Where::kOutbox, {}},
        {"the parent does not hold it: not filed is no success", {}, Named::kNothing, true, S_OK, S_OK, true, false,
         MAPI_E_CALL_FAILED, Where::kOutbox, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already set up the fixture once, so each case first discards that
        // state and builds a new store. Otherwise deletion counts, copy flags and injected
        // failures would carry over to the next case. It also runs the block count check per case,
        // and the framework tears down the last store.
        TearDown();
        SetUp();
        MemoryMessage* message = QueuedMessage();
        if (c.deleteAfterSubmit) {
            ASSERT_EQ(message->Props().Set(Boolean(PR_DELETE_AFTER_SUBMIT, *c.deleteAfterSubmit)), S_OK);
        }
        if (c.sentMail == Named::kArchive) {
            ASSERT_EQ(message->Props().Set(Binary(PR_SENTMAIL_ENTRYID, archive_->EntryId())), S_OK);
        } else if (c.sentMail == Named::kUnknownFolder) {
            // An entry id that matches no folder here. The store does name Sent Items in that
            // case, so the expected MAPI_E_NOT_FOUND shows that there is no fallback to it.
            ASSERT_EQ(message->Props().Set(Binary(PR_SENTMAIL_ENTRYID, Bytes(12, 0xEE))), S_OK);
        }
        if (c.storeNamesSentItems) {
            ASSERT_EQ(store_->Props().Set(Binary(PR_IPM_SENTMAIL_ENTRYID, sentItems_->EntryId())), S_OK);
        }
        if (c.parentIsArchive) {
            // Replaces the parent that QueuedMessage set, while the Outbox goes on holding the
            // message.
            ASSERT_EQ(message->Props().Set(Binary(PR_PARENT_ENTRYID, archive_->EntryId())), S_OK);
        }
        if (c.withoutParent) {
            message->Props().Remove(PR_PARENT_ENTRYID);
        }
        // Failures are injected after the properties are in place, so that they affect only the
        // call under test. S_OK from the table leaves the calls working.
        outbox_->FailMessageCalls(c.outboxFailure);
        message->FailGetProps(c.getPropsFailure);
        // Taken before the AddRef, so a count of n goes to n + 1 and must be back at n after the
        // call. A missing release would leave n + 1, and a double one n - 1.
        const ULONG references = message->RefCount();
        message->AddRef();  // the caller's reference, handed over

        EXPECT_EQ(FileSentMessage(store_, message), c.expected);
        EXPECT_EQ(message->RefCount(), references) << "released once, whatever happened";
        EXPECT_EQ(Holds(outbox_, message), c.where == Where::kOutbox);
        EXPECT_EQ(Holds(sentItems_, message), c.where == Where::kSentItems);
        EXPECT_EQ(Holds(archive_, message) && !c.parentIsArchive, c.where == Where::kArchive);
        // A move must not show up as a deletion, so the count is 0 for every outcome but kDeleted.
        EXPECT_EQ(outbox_->DeletedMessageCount(), c.where == Where::kDeleted ? 1 : 0);
        EXPECT_EQ(outbox_->CopyFlags(), c.copyFlags);
    }
}

TEST_F(SentMailTest, WithoutAStoreOrMessageNothingIsFiledAndTheMessageIsStillReleased) {
    MemoryMessage* message = QueuedMessage();
    const ULONG references = message->RefCount();
    message->AddRef();
    // A null store gives MAPI_E_NO_SUPPORT, the same answer DoSentMail gives before it has a
    // store, whereas a null message is an invalid parameter.
    EXPECT_EQ(FileSentMessage(nullptr, message), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(message->RefCount(), references);
    EXPECT_TRUE(Holds(outbox_, message));
    EXPECT_EQ(FileSentMessage(store_, nullptr), MAPI_E_INVALID_PARAMETER);
}

// The support object's DoSentMail files through the store the session gave it.
TEST_F(SentMailTest, TheSupportObjectFilesThroughItsStore) {
    ASSERT_EQ(store_->Props().Set(Binary(PR_IPM_SENTMAIL_ENTRYID, sentItems_->EntryId())), S_OK);
    MapiHost host;
    CSupport* support = host.NewSupport(SupportKind::kSpooler, "nobody", MAPIUID{}, MAPI_STORE_PROVIDER);
    MemoryMessage* message = QueuedMessage();
    // Each of the two DoSentMail calls is handed a reference of its own, the one expected to fail
    // included.
    message->AddRef();
    EXPECT_EQ(support->DoSentMail(0, message), MAPI_E_NO_SUPPORT) << "no store yet";
    EXPECT_TRUE(Holds(outbox_, message));
    // The store alone is enough for filing: the logon stays null, and the same call that failed
    // before now succeeds.
    support->SetLogon(nullptr, store_);
    message->AddRef();
    EXPECT_EQ(support->DoSentMail(0, message), S_OK);
    EXPECT_TRUE(Holds(sentItems_, message));
    EXPECT_FALSE(Holds(outbox_, message));
    // The failed call counts as well, hence 2.
    EXPECT_EQ(support->CallCount("DoSentMail"), 2u);
    support->Release();
}

class ReadReceiptTest : public SentMailTest {
protected:
    // The receipt's only recipient row: name, address type, address, recipient type.
    struct Recipient {
        std::u16string name, type, address;
        // -1 marks a row without PR_RECIPIENT_TYPE, so that a missing type cannot pass for
        // MAPI_TO.
        LONG recipientType = -1;
    };
    static std::vector<Recipient> RecipientsOf(MemoryMessage* message) {
        std::vector<Recipient> found;
        for (const auto& row : message->Recipients()) {
            Recipient recipient;
            recipient.name = WideOf(row->Find(PR_DISPLAY_NAME_W));
            recipient.type = WideOf(row->Find(PR_ADDRTYPE_W));
            recipient.address = WideOf(row->Find(PR_EMAIL_ADDRESS_W));
            const SPropValue* type = row->Find(PR_RECIPIENT_TYPE);
            recipient.recipientType = type != nullptr ? type->Value.l : -1;
            found.push_back(recipient);
        }
        return found;
    }
};

TEST_F(ReadReceiptTest, TheReceiptGoesToWhomTheMessageWasSentForWithTheOriginalsTraits) {
    struct Case {
        const char* name;
        std::vector<SPropValue> original;
        HRESULT expected;
        // The expected recipient. The failing case leaves these empty because it ends before they
        // are compared.
        std::u16string to, type, address;
    };
    const std::vector<SPropValue> common = {
        Text(PR_SUBJECT_W, u"Budget \u00e9t\u00e9"), Text(PR_DISPLAY_TO_W, u"Bob"),
        Time(PR_CLIENT_SUBMIT_TIME, 11), Time(PR_MESSAGE_DELIVERY_TIME, 22)};
    // Takes its list by value and puts the common traits in front, so each case lists just the
    // properties that decide the recipient.
    auto with = [&common](std::vector<SPropValue> more) {
        more.insert(more.begin(), common.begin(), common.end());
        return more;
    };
    const Case cases[] = {
        {"sent for someone: to the represented party",
         with({Text(PR_SENDER_NAME_W, u"Assistant"), Text(PR_SENDER_ADDRTYPE_W, u"SMTP"),
               Text(PR_SENDER_EMAIL_ADDRESS_W, u"assistant@example.org"),
               Text(PR_SENT_REPRESENTING_NAME_W, u"Boss"), Text(PR_SENT_REPRESENTING_ADDRTYPE_W, u"SMTP"),
               Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"boss@example.org")}),
         S_OK, u"Boss", u"SMTP", u"boss@example.org"},
        {"only a sender",
         with({Text(PR_SENDER_NAME_W, u"Ann"), Text(PR_SENDER_ADDRTYPE_W, u"EX"),
               Text(PR_SENDER_EMAIL_ADDRESS_W, u"/o=x/cn=ann")}),
         S_OK, u"Ann", u"EX", u"/o=x/cn=ann"},
        {"narrow values, no name, no address type",
         with({Narrow(PR_SENDER_EMAIL_ADDRESS_A, "ann@example.org")}), S_OK, u"ann@example.org", u"SMTP",
         u"ann@example.org"},
        {"a represented party without an address: the sender",
         with({Text(PR_SENT_REPRESENTING_NAME_W, u"Boss"), Text(PR_SENDER_NAME_W, u"Ann"),
               Text(PR_SENDER_EMAIL_ADDRESS_W, u"ann@example.org")}),
         S_OK, u"Ann", u"SMTP", u"ann@example.org"},
        {"nobody to send it to", with({Text(PR_SENDER_NAME_W, u"Ann")}), MAPI_E_NOT_FOUND, u"", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryMessage* original = store_->AddMessage(store_->IpmSubtree());
        for (const SPropValue& value : c.original) {
            ASSERT_EQ(original->Props().Set(value), S_OK);
        }
        LPMESSAGE made = nullptr;
        // The test owns the reference that CreateMessage returns and releases it on both ways out
        // of the loop body, while the original is left to the store.
        ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, &made), S_OK);
        auto* receipt = static_cast<MemoryMessage*>(made);
        // A new message may already hold properties, so the failing case compares with this count
        // rather than with zero.
        const std::size_t heldBefore = receipt->Props().Values().size();

        ASSERT_EQ(FillReadReceipt(original, receipt), c.expected);
        EXPECT_EQ(receipt->SaveCount(), 0) << "the caller saves and submits it";
        if (FAILED(c.expected)) {
            EXPECT_TRUE(receipt->Recipients().empty());
            EXPECT_EQ(receipt->Props().Values().size(), heldBefore) << "left untouched";
            receipt->Release();
            continue;
        }
        const std::vector<Recipient> recipients = RecipientsOf(receipt);
        ASSERT_EQ(recipients.size(), 1u);
        EXPECT_EQ(recipients[0].name, c.to);
        EXPECT_EQ(recipients[0].type, c.type);
        EXPECT_EQ(recipients[0].address, c.address);
        EXPECT_EQ(recipients[0].recipientType, static_cast<LONG>(MAPI_TO));
        const auto& props = receipt->Props();
        EXPECT_EQ(WideOf(props.Find(PR_MESSAGE_CLASS_W)), u"REPORT.IPM.Note.IPNRN");
        EXPECT_EQ(WideOf(props.Find(PR_SUBJECT_W)), u"Read: Budget \u00e9t\u00e9");
        EXPECT_EQ(WideOf(props.Find(PR_ORIGINAL_SUBJECT_W)), u"Budget \u00e9t\u00e9");
        EXPECT_EQ(WideOf(props.Find(PR_ORIGINAL_DISPLAY_TO_W)), u"Bob");
        EXPECT_EQ(WideOf(props.Find(PR_REPORT_DISPOSITION_W)), u"displayed");
        EXPECT_EQ(WideOf(props.Find(PR_REPORT_DISPOSITION_MODE_W)), u"manual-action/MDN-sent-automatically");
        // Asserted because the next line follows the pointer. The 11 was set as the original's
        // PR_CLIENT_SUBMIT_TIME and must arrive under a different tag; 22 does the same for
        // delivery, so swapped times would be noticed.
        ASSERT_NE(props.Find(PR_ORIGINAL_SUBMIT_TIME), nullptr);
        EXPECT_EQ(props.Find(PR_ORIGINAL_SUBMIT_TIME)->Value.ft.dwLowDateTime, 11u);
        ASSERT_NE(props.Find(PR_ORIGINAL_DELIVERY_TIME), nullptr);
        EXPECT_EQ(props.Find(PR_ORIGINAL_DELIVERY_TIME)->Value.ft.dwLowDateTime, 22u);
        ASSERT_NE(props.Find(PR_REPORT_TIME), nullptr);
        // The report time has no counterpart among the values set on the original, so the check
        // only asks that its high half is filled in.
        EXPECT_NE(props.Find(PR_REPORT_TIME)->Value.ft.dwHighDateTime, 0u);
        ASSERT_NE(props.Find(PR_READ_RECEIPT_REQUESTED), nullptr);
        EXPECT_EQ(props.Find(PR_READ_RECEIPT_REQUESTED)->Value.b, 0) << "no receipt for a receipt";
        const std::u16string body = WideOf(props.Find(PR_BODY_W));
        // Pins one line of the body, with its indent and CR LF, and leaves the rest of the wording
        // open.
        EXPECT_NE(body.find(u"   Subject: Budget \u00e9t\u00e9\r\n"), std::u16string::npos);
        receipt->Release();
    }
}

TEST_F(ReadReceiptTest, TheSupportObjectFillsTheCallersMessage) {
    MapiHost host;
    CSupport* support = host.NewSupport(SupportKind::kStore, "nobody", MAPIUID{}, MAPI_STORE_PROVIDER);
    MemoryMessage* original = store_->AddMessage(store_->IpmSubtree());
    // An address is all the original has. Without a subject, the receipt's subject is the bare
    // prefix "Read: ".
    ASSERT_EQ(original->Props().Set(Text(PR_SENDER_EMAIL_ADDRESS_W, u"ann@example.org")), S_OK);
    LPMESSAGE receipt = nullptr;
    ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, &receipt), S_OK);
    // ReadReceipt takes the address of the message pointer and could change it, so the pointer is
    // kept for comparison.
    LPMESSAGE given = receipt;
    EXPECT_EQ(support->ReadReceipt(0, original, &receipt), S_OK);
    EXPECT_EQ(receipt, given) << "the caller's message is filled, not replaced";
    EXPECT_EQ(WideOf(static_cast<MemoryMessage*>(receipt)->Props().Find(PR_SUBJECT_W)), u"Read: ");
    EXPECT_EQ(support->ReadReceipt(0, original, nullptr), MAPI_E_INVALID_PARAMETER);
    receipt->Release();
    support->Release();
}

}  // namespace
}  // namespace mapi::host
