// The server message and attachment over the fake back end: computed values, SetProps and its
// refusals, the read flag on the server and locally, the modification identifiers, the
// conversation index, and the attachment's computed values and local writes.
#include "mapi/msgstore/server_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/server_attach.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_data.h"

namespace sorvan {
namespace {

using testing::kInbox;
using testing::StoreObject;

constexpr ULONG kUid = 77;

// The defaults describe a read, stored note with all three rights, so Make({}) gives a message
// that reports full access and accepts SetProps. A test overrides just the fields it is about.
struct MessageSpec {
    const char16_t* messageClass = u"IPM.Note";
    ULONG flags = MSGFLAG_READ;
    ULONG access = kAccessModify | kAccessRead | kAccessDelete;
};

// Each test builds its message locally with Make, scripts the replies it expects to need on fake_,
// and then reads results back through ReadOne, the way a client would. Messages come with one
// reference, which the test must release.
class ServerMessageTest : public testing::StoreSuite {
protected:
    ServerMessageTest() { store_ = MakeStore(); }

    // Class and flags are set with 0 instead of kPropChanged, so they look like loaded values and
    // not like edits waiting for a save. A list passed in keeps its other entries, but the spec's
    // class and flags replace its own.
    CMessage* Make(const MessageSpec& spec, std::unique_ptr<PropValueList> props = nullptr) {
        if (props == nullptr) {
            props = std::make_unique<PropValueList>();
        }
        SPropValue value{};
        value.ulPropTag = PR_MESSAGE_CLASS_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(spec.messageClass));
        EXPECT_EQ(props->Set(&value, 0), 0);
        value.ulPropTag = PR_MESSAGE_FLAGS;
        value.Value.l = static_cast<LONG>(spec.flags);
        EXPECT_EQ(props->Set(&value, 0), 0);
        return new CMessage(store_, StoreObject(3, kInbox), MessageId(), std::move(props), spec.access, nullptr,
                            store_->NamedProps(), nullptr, nullptr);
    }

    // Every message shares this identity: number 77 in the Inbox. Tests compare whole entry IDs
    // and record keys against it.
    static StoreEntryId MessageId() { return StoreObject(5, kUid, kInbox); }

    // One value read through GetProps; the result of the call in *result.
    static SPropValue ReadOne(IMAPIProp* object, ULONG tag, HRESULT* result, std::vector<BYTE>* bytes = nullptr,
                              std::string* text = nullptr) {
        SizedSPropTagArray<1> tags = {1, {tag}};
        ULONG count = 0;
        SPropValue* values = nullptr;
        *result = object->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values);
        SPropValue copy{};
        // With no array returned the copy is all zero, so its property type matches none that the
        // tests look for; *result tells why.
        if (values == nullptr) {
            return copy;
        }
        copy = values[0];
        // Binary and text are copied out here because the buffer they live in is freed before the
        // return.
        if (bytes != nullptr && PROP_TYPE(copy.ulPropTag) == PT_BINARY) {
            bytes->assign(copy.Value.bin.lpb, copy.Value.bin.lpb + copy.Value.bin.cb);
        }
        if (text != nullptr && PROP_TYPE(copy.ulPropTag) == PT_STRING8) {
            *text = copy.Value.lpszA;
        }
        if (text != nullptr && PROP_TYPE(copy.ulPropTag) == PT_UNICODE) {
            const auto* wide = reinterpret_cast<const char16_t*>(copy.Value.lpszW);
            // Each UTF-16 unit is cut to one byte, which is right only for ASCII text.
            text->clear();
            for (; *wide != 0; ++wide) {
                text->push_back(static_cast<char>(*wide));
            }
        }
        MAPIFreeBuffer(values);
        // The buffer is gone, so callers must take binaries from *bytes and texts from *text.
        // Longs, booleans and error codes start at the front of the union, ahead of lpb, and
        // survive this line.
        copy.Value.bin.lpb = nullptr;
        return copy;
    }

    CMsgStore* store_ = nullptr;
};

// PR_ACCESS and PR_ACCESS_LEVEL by class and rights: a sticky note is always writable; without the
// delete bit a message reports read access only.
TEST_F(ServerMessageTest, AccessValuesFollowTheClassAndTheRights) {
    struct Case {
        const char16_t* messageClass;
        ULONG access;
        LONG reported;
        LONG level;
    };
    // The access level is 1 exactly where the reported access includes modify. In the second row
    // modify and read (3) without delete are reported as read alone (2), level 0; in the fourth,
    // read and delete (6) pass unchanged. The last row shows that the class must match fully:
    // "IPM.StickyNoteX" gets no sticky note treatment.
    const Case cases[] = {
        {u"IPM.StickyNote", kAccessRead, kAccessRead | kAccessModify, 1},
        {u"IPM.Note", kAccessModify | kAccessRead, kAccessRead, 0},
        {u"IPM.Note", kAccessModify | kAccessRead | kAccessDelete, 7, 1},
        {u"IPM.Note", kAccessRead | kAccessDelete, 6, 0},
        {u"IPM.StickyNoteX", kAccessRead, kAccessRead, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        CMessage* message = Make({c.messageClass, MSGFLAG_READ, c.access});
        HRESULT result = S_OK;
        EXPECT_EQ(ReadOne(message, PR_ACCESS, &result).Value.l, c.reported);
        EXPECT_EQ(result, S_OK);
        EXPECT_EQ(ReadOne(message, PR_ACCESS_LEVEL, &result).Value.l, c.level);
        message->Release();
    }
}

// The same read-only right makes SetPropsWithoutModifyIsDenied fail for an ordinary note, so here
// it is the class alone that opens the message for writing.
TEST_F(ServerMessageTest, AStickyNoteWithoutWriteRightsAcceptsSetProps) {
    CMessage* message = Make({u"IPM.StickyNote", MSGFLAG_READ, kAccessRead});
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_W;
    subject.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"note"));
    EXPECT_EQ(message->SetProps(1, &subject, nullptr), S_OK);
    message->Release();
}

// The computed values a client reads of every stored message.
TEST_F(ServerMessageTest, ComputedValuesOfAStoredMessage) {
    // Make stores only the class and the flags, so the values read below have to be worked out by
    // the message from its identity, its store and its state.
    CMessage* message = Make({});
    HRESULT result = S_OK;
    std::vector<BYTE> bytes;
    (void)ReadOne(message, PR_RECORD_KEY, &result, &bytes);
    // Two 32-bit numbers, low byte first: the parent folder, then the message, whose 77 fits in
    // the fifth byte. Neither the store nor the user is part of this key.
    const BYTE recordKey[8] = {kInbox, 0, 0, 0, kUid, 0, 0, 0};
    EXPECT_EQ(bytes, std::vector<BYTE>(recordKey, recordKey + 8));
    (void)ReadOne(message, PR_ENTRYID, &result, &bytes);
    const StoreEntryId id = MessageId();
    // All 36 bytes are compared, so a wrong type, parent or number would show.
    EXPECT_EQ(bytes, std::vector<BYTE>(reinterpret_cast<const BYTE*>(&id), reinterpret_cast<const BYTE*>(&id) + 36));
    (void)ReadOne(message, PR_PARENT_ENTRYID, &result, &bytes);
    EXPECT_EQ(bytes.size(), 36u);
    EXPECT_EQ(ReadOne(message, PR_OBJECT_TYPE, &result).Value.l, 5);
    EXPECT_EQ(ReadOne(message, PR_STORE_SUPPORT_MASK, &result).Value.l, 0x00053BFD);
    (void)ReadOne(message, PR_MDB_PROVIDER, &result, &bytes);
    EXPECT_EQ(bytes, std::vector<BYTE>(kStoreProviderUid.ab, kStoreProviderUid.ab + 16));
    EXPECT_EQ(ReadOne(message, PR_HASATTACH, &result).Value.b, FALSE);
    EXPECT_EQ(result, S_OK);
    message->Release();
}

// Absent display lists come as empty texts of the type asked, not as errors.
TEST_F(ServerMessageTest, MissingDisplayListsAreEmptyTexts) {
    CMessage* message = Make({});
    for (const ULONG tag : {PR_DISPLAY_TO_A, PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_A}) {
        SCOPED_TRACE(tag);
        HRESULT result = E_FAIL;
        // Starts non-empty so that the final comparison proves ReadOne really received a text
        // value and replaced this one.
        std::string text = "x";
        const SPropValue value = ReadOne(message, tag, &result, nullptr, &text);
        EXPECT_EQ(result, S_OK);
        // An absent value would normally come back with the error type in its tag; the unchanged
        // tag shows that a real value of the asked string type was returned.
        EXPECT_EQ(value.ulPropTag, tag);
        EXPECT_EQ(text, "");
    }
    message->Release();
}

TEST_F(ServerMessageTest, TheEntryIdOfANewMessageIsMissing) {
    CMessage* message = Make({});
    // The object was built with a full entry ID, so it is this state alone that hides it.
    message->AddState(kStateNew);
    HRESULT result = S_OK;
    const SPropValue value = ReadOne(message, PR_ENTRYID, &result);
    // GetProps as a whole succeeds with a warning; the reason for the missing value travels in the
    // value itself, under an error-typed tag.
    EXPECT_EQ(result, MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(value.ulPropTag), PT_ERROR);
    EXPECT_EQ(value.Value.err, MAPI_E_NOT_FOUND);
    message->Release();
}

// SetProps: refusals become problems, object values end the call, and nothing reaches the server.
TEST_F(ServerMessageTest, SetPropsRefusesComputedAndObjectValues) {
    struct Case {
        const char* name;
        ULONG tag;
        HRESULT result;
        SCODE problem;  // S_OK: none
    };
    // There are two kinds of refusal. A computed value leaves the call at S_OK and is reported as
    // one entry in the problem array; an object value fails the whole call with E_INVALIDARG and
    // yields no array.
    const Case cases[] = {
        {"display to", PR_DISPLAY_TO_W, S_OK, MAPI_E_COMPUTED},
        {"message flags of a stored message", PR_MESSAGE_FLAGS, S_OK, MAPI_E_COMPUTED},
        {"an object", PR_MESSAGE_ATTACHMENTS, E_INVALIDARG, S_OK},
        {"an ordinary value", PR_IMPORTANCE, S_OK, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMessage* message = Make({u"IPM.Note", MSGFLAG_READ});
        SPropValue values[2] = {};
        values[0].ulPropTag = c.tag;
        values[0].Value.l = 0;
        // A string tag needs a real pointer; the zero written through Value.l would otherwise be
        // taken as a null string.
        if (PROP_TYPE(c.tag) == PT_UNICODE) {
            values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"x"));
        }
        // The second value is a probe: whether it was stored tells if SetProps went on past the
        // first one.
        values[1].ulPropTag = PR_SENSITIVITY;
        values[1].Value.l = 2;
        SPropProblemArray* problems = nullptr;
        EXPECT_EQ(message->SetProps(2, values, &problems), c.result);
        if (c.problem != S_OK) {
            ASSERT_NE(problems, nullptr);
            ASSERT_EQ(problems->cProblem, 1u);
            EXPECT_EQ(problems->aProblem[0].scode, c.problem);
        } else {
            EXPECT_EQ(problems, nullptr);
        }
        MAPIFreeBuffer(problems);
        HRESULT result = S_OK;
        // An object value stops the call: what follows it is not set.
        const SPropValue sensitivity = ReadOne(message, PR_SENSITIVITY, &result);
        EXPECT_EQ(PROP_TYPE(sensitivity.ulPropTag) == PT_LONG, c.result == S_OK);
        // In the PR_MESSAGE_FLAGS case the caller tried to write 0, so finding the read flag shows
        // that the refused value was dropped and not merely reported.
        EXPECT_EQ(ReadOne(message, PR_MESSAGE_FLAGS, &result).Value.l, static_cast<LONG>(MSGFLAG_READ));
        message->Release();
    }
    // Counted after all four cases: SetProps changes the local list and leaves the server to a
    // later save.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveProps), 0u);
}

TEST_F(ServerMessageTest, SetPropsWithoutModifyIsDenied) {
    CMessage* message = Make({u"IPM.Note", MSGFLAG_READ, kAccessRead});
    SPropValue value{};
    value.ulPropTag = PR_IMPORTANCE;
    EXPECT_EQ(message->SetProps(1, &value, nullptr), E_ACCESSDENIED);
    message->Release();
}

// The owner appointment id becomes the start in minutes since 1601; the caller's array stays as
// the caller wrote it.
TEST_F(ServerMessageTest, OwnerApptIdIsTheStartInMinutesAndTheCallersValueStays) {
    CMessage* message = Make({});
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_OWNER_APPT_ID;
    values[0].Value.l = 12345;
    values[1].ulPropTag = PR_START_DATE;
    // 2020-01-01T00:00Z as a FILETIME.
    const ULONGLONG start = 132223104000000000ULL;
    // A FILETIME is two 32-bit halves, so the 64-bit count is split by truncation and a shift.
    values[1].Value.ft.dwLowDateTime = static_cast<DWORD>(start);
    values[1].Value.ft.dwHighDateTime = static_cast<DWORD>(start >> 32);
    ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
    // Finding 12345 here and another number in the message shows that the replacement was made on
    // the message's side and not in the caller's array.
    EXPECT_EQ(values[0].Value.l, 12345);
    HRESULT result = S_OK;
    // FILETIME counts units of 100 ns, 600,000,000 to the minute: 132223104000000000 / 600000000 =
    // 220371840. The 12345 passed in plays no part in it.
    EXPECT_EQ(ReadOne(message, PR_OWNER_APPT_ID, &result).Value.l, 220371840);
    message->Release();
}

// SetReadFlag: "\Seen" on the server first; the local flag moves only when the server took it.
TEST_F(ServerMessageTest, SetReadFlagGoesToTheServerFirst) {
    struct Case {
        const char* name;
        ULONG startFlags;
        ULONG flags;
        HRESULT server;
        ULONG add;  // the add argument the server call gets
        HRESULT result;
        ULONG endFlags;
        bool unread;
    };
    // In both refused rows endFlags equals startFlags, because a failed server call must leave the
    // local value alone. The code 0x80041001 reaches the caller as MAPI_E_EXTENDED_ERROR, while
    // E_FAIL passes through as it is.
    const Case cases[] = {
        {"mark read", 0, 0, S_OK, 1, S_OK, MSGFLAG_READ, false},
        {"mark unread", MSGFLAG_READ, kClearReadFlag, S_OK, 0, S_OK, 0, true},
        {"refused", 0, 0, static_cast<HRESULT>(0x80041001), 1, MAPI_E_EXTENDED_ERROR, 0, true},
        {"refused unread", MSGFLAG_READ, kClearReadFlag, E_FAIL, 0, E_FAIL, MSGFLAG_READ, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMessage* message = Make({u"IPM.Note", c.startFlags});
        // 99 is neither of the two valid arguments, so a server call that did not happen would be
        // noticed.
        ULONG seenAdd = 99;
        ULONG seenFlags = 0;
        StoreEntryId seenFolder{};
        fake_->ScriptSetMessageFlags(
            [&](const StoreEntryId& folder, const ENTRYLIST* messages, ULONG add, ULONG flags) {
                seenFolder = folder;
                seenAdd = add;
                seenFlags = flags;
                EXPECT_EQ(messages->cValues, 1u);
                const StoreEntryId expected = MessageId();
                // The list carries the message's full entry ID, although the folder is also passed
                // on its own.
                EXPECT_EQ(std::memcmp(messages->lpbin[0].lpb, &expected, 36), 0);
                return c.server;
            });
        EXPECT_EQ(message->SetReadFlag(c.flags), c.result);
        EXPECT_EQ(seenAdd, c.add);
        EXPECT_EQ(seenFlags, kServerFlagSeen);
        EXPECT_EQ(seenFolder.objectNumber, kInbox);
        HRESULT result = S_OK;
        EXPECT_EQ(ReadOne(message, PR_MESSAGE_FLAGS, &result).Value.l, static_cast<LONG>(c.endFlags));
        // The unread state must stay the opposite of MSGFLAG_READ, including after a refusal.
        EXPECT_EQ((message->State() & kStateUnread) != 0, c.unread);
        message->Release();
    }
}

TEST_F(ServerMessageTest, SetReadFlagOnANewOrEmbeddedMessageChangesNothing) {
    // Each of these states is enough by itself to make SetReadFlag succeed without effect. The
    // flags start at 0, so a read flag set only locally would show.
    for (const ULONG state : {kStateNew, kStateEmbedded, kStateDeletedOnServer}) {
        SCOPED_TRACE(state);
        CMessage* message = Make({u"IPM.Note", 0});
        message->AddState(state);
        EXPECT_EQ(message->SetReadFlag(0), S_OK);
        HRESULT result = S_OK;
        EXPECT_EQ(ReadOne(message, PR_MESSAGE_FLAGS, &result).Value.l, 0);
        message->Release();
    }
    // Checked once after the loop, so it covers all three states.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSetMessageFlags), 0u);
}

TEST_F(ServerMessageTest, ClearingAPendingReceiptMarksItSentOnTheServer) {
    CMessage* message = Make({u"IPM.Note", kMsgFlagRnPending});
    std::vector<ULONG> sent;
    // One reply for each of the two calls expected: the read mark, then the mark that the receipt
    // is dealt with.
    for (int k = 0; k < 2; ++k) {
        fake_->ScriptSetMessageFlags([&](const StoreEntryId&, const ENTRYLIST*, ULONG, ULONG flags) {
            sent.push_back(flags);
            return S_OK;
        });
    }
    EXPECT_EQ(message->SetReadFlag(kClearRnPending), S_OK);
    // The order matters as well as the content: the message is marked seen before its receipt is
    // marked sent.
    EXPECT_EQ(sent, (std::vector<ULONG>{kServerFlagSeen, kServerFlagMdnSent}));
    HRESULT result = S_OK;
    // Only the read bit is left, so the same call set it and removed the pending bit.
    EXPECT_EQ(ReadOne(message, PR_MESSAGE_FLAGS, &result).Value.l, static_cast<LONG>(MSGFLAG_READ));
    message->Release();
}

// The modification identifiers are taken only when the back end's last command was about this
// message.
TEST_F(ServerMessageTest, ModificationIdsAreTakenOnlyForThisMessage) {
    struct Case {
        ULONG owner;
        ULONG folder;
        ULONG uid;
        bool taken;
    };
    // Each refused row differs from the message in a single number, first the message, then the
    // user, then the folder. All three therefore have to match, and dropping one comparison would
    // fail its row.
    const Case cases[] = {
        {testing::kUser, kInbox, kUid, true},
        {testing::kUser, kInbox, kUid + 1, false},
        {testing::kUser + 1, kInbox, kUid, false},
        {testing::kUser, kInbox + 1, kUid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        // A fresh message per case keeps identifiers taken in one case from being found in the
        // next.
        CMessage* message = Make({});
        fake_->ScriptGetModificationId([&](ULONG* owner, ULONG* folder, ULONG* uid, ULONG* id, ULONG* content) {
            *owner = c.owner;
            *folder = c.folder;
            *uid = c.uid;
            *id = 500;
            *content = 600;
            return 1;
        });
        message->RefreshModificationIds();
        HRESULT result = S_OK;
        const SPropValue id = ReadOne(message, 0x32F50003, &result);
        const SPropValue content = ReadOne(message, 0x32F40003, &result);
        // The type is tested first because an identifier that was not taken reads as an error,
        // whose union holds a code. The distinct values 500 and 600 would also reveal the two
        // being swapped.
        EXPECT_EQ(PROP_TYPE(id.ulPropTag) == PT_LONG && id.Value.l == 500, c.taken);
        EXPECT_EQ(PROP_TYPE(content.ulPropTag) == PT_LONG && content.Value.l == 600, c.taken);
        message->Release();
    }
}

// A held conversation index survives the open; a message without one gets a fresh one.
TEST_F(ServerMessageTest, TheConversationIndexIsMadeOnlyWhenNoneIsHeld) {
    // Rising bytes make any change to the kept index visible, and 22 bytes is also the length
    // expected of a fresh one.
    const BYTE held[22] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    auto props = std::make_unique<PropValueList>();
    SPropValue value{};
    value.ulPropTag = PR_CONVERSATION_INDEX;
    value.Value.bin = {sizeof held, const_cast<BYTE*>(held)};
    ASSERT_EQ(props->Set(&value, 0), 0);
    CMessage* kept = Make({}, std::move(props));
    // PrepareOpened is the step that supplies a missing index; merely constructing the message, as
    // Make does, is not the case under test.
    kept->PrepareOpened();
    HRESULT result = S_OK;
    std::vector<BYTE> bytes;
    (void)ReadOne(kept, PR_CONVERSATION_INDEX, &result, &bytes);
    EXPECT_EQ(bytes, std::vector<BYTE>(held, held + sizeof held));
    kept->Release();

    CMessage* fresh = Make({});
    fresh->PrepareOpened();
    (void)ReadOne(fresh, PR_CONVERSATION_INDEX, &result, &bytes);
    ASSERT_EQ(bytes.size(), 22u);
    // Only the length and the leading byte are checked, since the bytes after it differ from one
    // index to the next.
    EXPECT_EQ(bytes[0], 1);
    // The generated index must not count as an edit, or merely opening a message would leave it
    // with a change to save.
    EXPECT_EQ(fresh->Props()->GetFlags(PR_CONVERSATION_INDEX) & kPropChanged, 0u);
    fresh->Release();
}

TEST_F(ServerMessageTest, OpenAttachWithoutAttachmentsOrAPartFails) {
    CMessage* none = Make({});
    LPATTACH attach = nullptr;
    // Without the has-attachments flag the call fails with E_FAIL; with the flag set but no
    // matching part, below, it is MAPI_E_NOT_FOUND.
    EXPECT_EQ(none->OpenAttach(1, nullptr, 0, &attach), E_FAIL);
    EXPECT_EQ(attach, nullptr);
    none->Release();
    // Has attachments, but no body structure holds number 9.
    CMessage* some = Make({u"IPM.Note", MSGFLAG_READ | MSGFLAG_HASATTACH});
    EXPECT_EQ(some->OpenAttach(9, nullptr, 0, &attach), MAPI_E_NOT_FOUND);
    EXPECT_EQ(some->OpenAttach(1, nullptr, MAPI_MODIFY, &attach), MAPI_E_NOT_FOUND);
    some->Release();
    CMessage* readOnly = Make({u"IPM.Note", MSGFLAG_READ | MSGFLAG_HASATTACH, kAccessRead});
    // The message has the flag and lacks the part, as above, but the answer is about rights:
    // asking to modify is checked before the attachment is looked for.
    EXPECT_EQ(readOnly->OpenAttach(1, nullptr, MAPI_MODIFY, &attach), E_ACCESSDENIED);
    readOnly->Release();
}

TEST_F(ServerMessageTest, TheTableTagsOpenOnlyAsTables) {
    CMessage* message = Make({});
    LPUNKNOWN object = nullptr;
    // A stream is the wrong interface for a table, and the out pointer must stay null so that the
    // caller has nothing to release.
    EXPECT_EQ(message->OpenProperty(PR_MESSAGE_RECIPIENTS, &IID_IStream, 0, 0, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    message->Release();
}

// Every view of the two tables holds the message; the last view's release gives it back. The
// attachment table's count sets or clears the has-attachments state.
TEST_F(ServerMessageTest, TableViewsHoldTheMessageUntilReleased) {
    // The message starts with the has-attachments flag in both rounds, so 0 tests that an empty
    // count clears it and 2 that a positive count keeps it.
    for (const ULONG rows : {0u, 2u}) {
        SCOPED_TRACE(rows);
        CMessage* message = Make({u"IPM.Note", MSGFLAG_READ | MSGFLAG_HASATTACH});
        // The replies are scripted in the order of the calls below, attachments (type 4) before
        // recipients (type 8), and each checks the type it is asked for. Swapping the two Get
        // calls would fail these checks.
        fake_->ScriptGetTable([rows](ULONG type, ULONG, const StoreEntryId&, void*, void*, void* list,
                                     NamedPropCache*, CTableData** table) {
            EXPECT_EQ(type, 4u);
            *static_cast<ULONG*>(list) = rows;
            return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                                   TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, 0);
        });
        fake_->ScriptGetTable([](ULONG type, ULONG, const StoreEntryId&, void*, void*, void*, NamedPropCache*,
                                 CTableData** table) {
            EXPECT_EQ(type, 8u);
            return CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                                   TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, table, 0);
        });
        LPMAPITABLE attachments = nullptr;
        LPMAPITABLE recipients = nullptr;
        ASSERT_EQ(message->GetAttachmentTable(0, &attachments), S_OK);
        ASSERT_EQ(message->GetRecipientTable(MAPI_UNICODE, &recipients), S_OK);
        // The scripted table itself has no rows in either round, so the state can only come from
        // the count written through the list argument.
        EXPECT_EQ((message->State() & kStateHasAttachments) != 0, rows != 0);
        HRESULT result = S_OK;
        EXPECT_EQ((ReadOne(message, PR_MESSAGE_FLAGS, &result).Value.l & MSGFLAG_HASATTACH) != 0, rows != 0);
        // The fixture's reference and one per view.
        EXPECT_EQ(message->AddRef(), 4u);
        // The 4 was the test's own reference, two views and the extra AddRef used to read the
        // count; giving that one back leaves 3.
        EXPECT_EQ(message->Release(), 3u);
        attachments->Release();
        recipients->Release();
        // Reaching 0 shows that each view released the message exactly once and that the message
        // was destroyed here.
        EXPECT_EQ(message->Release(), 0u);
    }
}

// Copies go through the store's support object with the object as the source; a copy the caller
// lets the provider decline is declined.
TEST_F(ServerMessageTest, CopiesGoThroughTheSupportObject) {
    CMessage* message = Make({});
    CMessage* target = Make({});
    // MAPI_DECLINE_OK lets the provider leave the copy to the caller. The message does so before
    // it turns to the support object, as the next check shows.
    EXPECT_EQ(message->CopyProps(nullptr, 0, nullptr, &IID_IMessage, static_cast<IMessage*>(target), MAPI_DECLINE_OK,
                                 nullptr),
              MAPI_E_DECLINE_COPY);
    EXPECT_FALSE(support_->Called("DoCopyProps"));
    (void)message->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, static_cast<IMessage*>(target), 0, nullptr);
    // Only the routing is tested, which is why the result of CopyTo is dropped above. The cast to
    // IMessage matters because the destination travels as an untyped pointer and must point at the
    // interface that was named.
    EXPECT_TRUE(support_->Called("DoCopyTo"));
    target->Release();
    message->Release();
}

class ServerAttachTest : public ServerMessageTest {
protected:
    // The attachment's ID is the message's with the type and attachment number changed. The caller
    // gets one reference, and the attachment takes its own on the message, so tests may release
    // the message at once.
    CAttach* MakeAttach(ULONG number, ULONG access, CMessage* message) {
        StoreEntryId id = MessageId();
        id.type = MAPI_ATTACH;
        id.attachmentNumber = static_cast<WORD>(number);
        auto props = std::make_unique<PropValueList>();
        // The placeholder says that an embedded message exists without holding any content, which
        // decides how reading and opening PR_ATTACH_DATA_OBJ turn out.
        EXPECT_EQ(props->SetPlaceholder(PR_ATTACH_DATA_OBJ, number, kPlaceholderEmbeddedMessage, 0), 0);
        return new CAttach(store_, MessageId(), id, std::move(props), access, message, store_->NamedProps(),
                           nullptr);
    }
};

TEST_F(ServerAttachTest, ComputedValuesOfAnAttachment) {
    CMessage* message = Make({});
    CAttach* attach = MakeAttach(3, kAccessRead, message);
    // The attachment keeps its message alive.
    message->Release();
    HRESULT result = S_OK;
    std::vector<BYTE> bytes;
    (void)ReadOne(attach, PR_RECORD_KEY, &result, &bytes);
    // The key is just the attachment number in four bytes, low byte first, so it is unique only
    // within its message.
    EXPECT_EQ(bytes, (std::vector<BYTE>{3, 0, 0, 0}));
    EXPECT_EQ(ReadOne(attach, PR_OBJECT_TYPE, &result).Value.l, 7);
    EXPECT_EQ(ReadOne(attach, PR_ATTACH_NUM, &result).Value.l, 3);
    EXPECT_EQ(ReadOne(attach, PR_ACCESS_LEVEL, &result).Value.l, 0);
    const SPropValue object = ReadOne(attach, PR_ATTACH_DATA_OBJ, &result);
    EXPECT_EQ(result, MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(object.ulPropTag), PT_ERROR);
    // This is GetProps' usual answer for a value that is present but has to be fetched through
    // OpenProperty; it does not mean that memory ran out.
    EXPECT_EQ(object.Value.err, MAPI_E_NOT_ENOUGH_MEMORY);
    // An attached message with no part to read it from.
    LPUNKNOWN embedded = nullptr;
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &embedded), MAPI_E_NOT_FOUND);
    // The interface is judged before the part is searched for: a table is refused outright, while
    // IMessage is accepted and then fails because there is nothing to read.
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMAPITable, 0, 0, &embedded), E_NOINTERFACE);
    attach->Release();
}

TEST_F(ServerAttachTest, LocalWritesStopAtAnObjectAndLeaveTheCallersTags) {
    CMessage* message = Make({});
    CAttach* attach = MakeAttach(2, kAccessModify | kAccessRead, message);
    message->Release();
    SPropValue values[2] = {};
    // The object comes first on purpose, so that the ordinary value after it shows whether the
    // call stopped there.
    values[0].ulPropTag = PR_ATTACH_DATA_OBJ;
    values[1].ulPropTag = PR_ATTACH_METHOD;
    values[1].Value.l = 1;
    EXPECT_EQ(attach->SetProps(2, values, nullptr), E_INVALIDARG);
    HRESULT result = S_OK;
    // Still an error, so the method listed after the object was not stored.
    EXPECT_EQ(PROP_TYPE(ReadOne(attach, PR_ATTACH_METHOD, &result).ulPropTag), PT_ERROR);

    values[0].ulPropTag = PR_ATTACH_METHOD;
    ASSERT_EQ(attach->SetProps(1, values, nullptr), S_OK);
    // PR_ATTACH_NUM is computed from the attachment's ID, so the list mixes a deletable value with
    // one that is not stored.
    SizedSPropTagArray<2> tags = {2, {PR_ATTACH_METHOD, PR_ATTACH_NUM}};
    SPropProblemArray* problems = nullptr;
    EXPECT_EQ(attach->DeleteProps(tags.AsTagArray(), &problems), S_OK);
    // The array belongs to the caller and may be reused, so neither its count nor its tags may be
    // changed while the deletion sorts out what applies.
    EXPECT_EQ(tags.cValues, 2u);
    EXPECT_EQ(tags.aulPropTag[0], PR_ATTACH_METHOD);
    EXPECT_EQ(tags.aulPropTag[1], PR_ATTACH_NUM);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(PROP_TYPE(ReadOne(attach, PR_ATTACH_METHOD, &result).ulPropTag), PT_ERROR);
    // Handed to its message, which the attachment still holds.
    EXPECT_EQ(attach->SaveChanges(0), S_OK);
    attach->Release();

    CMessage* other = Make({});
    CAttach* readOnly = MakeAttach(2, kAccessRead, other);
    other->Release();
    // Writing and deleting are both refused for lack of the modify right; values[0] is the same
    // PR_ATTACH_METHOD entry that the writable attachment accepted above.
    EXPECT_EQ(readOnly->SetProps(1, values, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(readOnly->DeleteProps(tags.AsTagArray(), nullptr), E_ACCESSDENIED);
    readOnly->Release();
}

}  // namespace
}  // namespace sorvan
