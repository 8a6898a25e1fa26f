// CMessage::SaveChanges over the fake back end: what reaches the server for new, changed, flagged,
// embedded and deleted messages; an upload of unknown outcome found again by its Message-ID; the
// stored size only after a stored upload; the recipients' stored rows; sticky notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/thread/thread.h"
#include "mapi/common/streams/stream_test_util.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using test::ReadAll;

using testing::kInbox;
using testing::StoreObject;

// The UID that Make gives a message already stored on the server. MakeNew passes 0 instead, which
// is how an upload of a message without a server copy starts.
constexpr ULONG kUid = 77;
// A message state bit set beside kStateNew. The two are separate: a successful save clears
// kStateNew, and no test here expects this bit to go.
constexpr ULONG kCreatedHere = 0x2000;
// From here to kDraft the bits are server flags, as passed to SaveMessage and SetMessageFlags.
// They are numbered apart from the MSGFLAG_ values: MSGFLAG_READ | MSGFLAG_UNSENT is 0x9 in
// PR_MESSAGE_FLAGS but must arrive as kSeen | kDraft, 0x11.
constexpr ULONG kFlagged = 0x4;
constexpr ULONG kCompleted = 0x40;
constexpr ULONG kAnswered = 0x2;
constexpr ULONG kForwarded = 0x80;
constexpr ULONG kSeen = 0x1;
constexpr ULONG kDraft = 0x10;

// Returns the rest of the first line that starts with the name and a colon, or an empty string
// when there is none. The search is case-sensitive, covers the body as well as the headers, and
// gives only the first line of a folded header. Putting a line break before the text lets its very
// first header match too.
std::string HeaderValue(const std::string& text, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = ("\r\n" + text).find(key);
    if (at == std::string::npos) {
        return {};
    }
    // The position was found in a copy with two extra characters in front, so those come off
    // again. For "Subject: Hello" the key is 11 characters long and found at 0, so the value
    // starts at 9 in the real text.
    const std::size_t start = at + key.size() - 2;
    // When no line break follows, find gives npos and the length is huge; substr cuts it at the
    // end of the text.
    return text.substr(start, text.find("\r\n", start) - start);
}

// What the fake back end saw of one save.
struct Seen {
    // The upload script fills this list and the next two together, so one index describes one
    // upload in all three. Failed uploads are recorded too.
    std::vector<std::string> texts;  // each SaveMessage's MIME text
    std::vector<ULONG> uidsIn;       // each SaveMessage's UID on entry
    std::vector<ULONG> storedFlags;  // each SaveMessage's server flags
    std::vector<std::pair<ULONG, ULONG>> flagChanges;  // (add, bits) of each SetMessageFlags
    std::vector<std::string> searched;                 // FindMessageById's identifiers
    // Only properties with a change or deletion flag are listed. A save without such properties
    // still adds an empty entry, so the size counts the property saves.
    std::vector<std::vector<std::pair<ULONG, ULONG>>> propSaves;  // (tag, flags) sent by SaveProps
};

class MessageSaveTest : public testing::StoreSuite {
protected:
    MessageSaveTest() { store_ = MakeStore(); }

    // Builds a message in the inbox with the given state. The class and the message flags are set
    // with property flags of 0, so they count as held but not changed, and a test starts with no
    // pending change of its own. The caller holds the reference and must release it.
    CMessage* Make(const char16_t* messageClass, ULONG messageFlags, ULONG state, ULONG uid = kUid) {
        auto props = std::make_unique<PropValueList>();
        SPropValue value{};
        value.ulPropTag = PR_MESSAGE_CLASS_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(messageClass));
        EXPECT_EQ(props->Set(&value, 0), 0);
        value.ulPropTag = PR_MESSAGE_FLAGS;
        value.Value.l = static_cast<LONG>(messageFlags);
        EXPECT_EQ(props->Set(&value, 0), 0);
        // Object type 3 is the folder and 5 the message; the message identifier carries the UID
        // and its folder's number.
        auto* message = new CMessage(store_, StoreObject(3, kInbox), StoreObject(5, uid, kInbox), std::move(props),
                                     kAccessModify | kAccessRead | kAccessDelete, nullptr, store_->NamedProps(),
                                     EmptyTable(), nullptr);
        message->AddState(state);
        return message;
    }

    CMessage* MakeNew() { return Make(u"IPM.Note", MSGFLAG_READ | MSGFLAG_UNSENT, kStateNew | kCreatedHere, 0); }

    // Goes through SetProps, so the message marks the change as it would for a client;
    // Props()->Set with flags 0 is used where a value must be held without being marked. A failed
    // assertion here leaves only this helper, not the test that called it.
    static void SetText(CMessage* message, ULONG tag, const char16_t* text) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
        ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    }
    static void SetLong(CMessage* message, ULONG tag, LONG number) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.l = number;
        ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    }

    // SaveMessage answers `result`, giving `assigned` as the UID on success.
    void ScriptUpload(HRESULT result, ULONG assigned = 500) {
        // Queues the answer to one upload, so a test calls this once for each SaveMessage it
        // expects. The lambda copies the result and the UID because it runs later, inside
        // SaveChanges, when this helper has returned.
        fake_->ScriptSaveMessage([this, result, assigned](const StoreEntryId& folder, ULONG* uid, IStream* text,
                                                          ULONG* size, ULONG flags, const FILETIME*) {
            uploadFolder_ = folder.objectNumber;
            seen_.texts.push_back(ReadAll(text));
            // Recorded before the UID is overwritten below, so the list shows what the message
            // asked for: 0 for a new copy, otherwise the copy to replace.
            seen_.uidsIn.push_back(*uid);
            seen_.storedFlags.push_back(flags);
            // On success a UID passed in is kept and only 0 gets the assigned one: 321 stays 321,
            // while 0 with 501 assigned becomes 501. On failure neither the UID nor the size is
            // written, so any change to them in the message would be its own doing.
            if (SUCCEEDED(result)) {
                *uid = *uid != 0 ? *uid : assigned;
                *size = static_cast<ULONG>(seen_.texts.back().size());
            }
            return result;
        });
    }
    void ScriptFlags(HRESULT result = S_OK) {
        // Answers one flag change, which must name exactly one message. The pair keeps the
        // direction with the bits: (1, kFlagged) sets the flag and (0, kFlagged) removes it.
        fake_->ScriptSetMessageFlags([this, result](const StoreEntryId&, const ENTRYLIST* list, ULONG add, ULONG flags) {
            EXPECT_EQ(list->cValues, 1u);
            seen_.flagChanges.emplace_back(add, flags);
            return result;
        });
    }
    void ScriptPropSave(HRESULT result = S_OK) {
        // Answers one property save. The flags have to be read before ClearFlags, which would wipe
        // out what was sent. A failure leaves them set, so the properties are still marked for the
        // next save.
        fake_->ScriptSaveProps([this, result](StoreEntryId*, const StoreEntryId&, PropValueList* props,
                                              PropStreamList*) {
            std::vector<std::pair<ULONG, ULONG>> sent;
            for (std::int32_t i = 0; i < props->Count(); ++i) {
                ULONG flags = 0;
                const ULONG tag = props->TagAt(i, &flags);
                if (flags != 0) {
                    sent.emplace_back(tag, flags);
                }
            }
            seen_.propSaves.push_back(sent);
            if (SUCCEEDED(result)) {
                props->ClearFlags();
            }
            return result;
        });
    }
    void ScriptSearch(HRESULT result, ULONG found = 0) {
        // Answers one search by identifier. The UID is set to 0 on failure, so a failed search
        // cannot pass on a stale number.
        fake_->ScriptFindMessageById([this, result, found](const StoreEntryId&, const char* id, ULONG* uid) {
            seen_.searched.emplace_back(id);
            *uid = SUCCEEDED(result) ? found : 0;
            return result;
        });
    }

    // Compares property identifiers without their types, so the string and Unicode forms of a
    // property count as the same. The flags must match exactly; an entry with further bits set is
    // not a match.
    static bool Sent(const std::vector<std::pair<ULONG, ULONG>>& save, ULONG tag, ULONG flags) {
        for (const auto& [sentTag, sentFlags] : save) {
            if (PROP_ID(sentTag) == PROP_ID(tag) && sentFlags == flags) {
                return true;
            }
        }
        return false;
    }

    // Gives the held value as UTF-8, ready to compare with header text. A missing property, one of
    // another type and an empty string all give the same empty result, so a test that needs to
    // tell them apart must read the entry itself.
    static std::string HeldText(CMessage* message, ULONG tag) {
        const SPropValue* value = message->Props()->GetEntry(tag, nullptr);
        if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_UNICODE) {
            return {};
        }
        return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value->Value.lpszW));
    }

    CMsgStore* store_;
    // The scripts write here through the captured fixture. Tests that loop over cases reset it at
    // the start of each, as the fixture lives through the whole loop.
    Seen seen_;
    // The folder number of the latest upload. Resetting seen_ does not touch it.
    ULONG uploadFolder_ = 0;
};

TEST_F(MessageSaveTest, ADeletedMessageSendsNothing) {
    CMessage* message = Make(u"IPM.Note", MSGFLAG_READ, kStateDeletedOnServer);
    SetText(message, PR_SUBJECT_W, u"changed");
    // Drops the calls recorded during setup, so the check below covers the save alone.
    fake_->ClearCalls();
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_DELETED);
    EXPECT_TRUE(fake_->Calls().empty());
    message->Release();
}

TEST_F(MessageSaveTest, AnEmbeddedMessageSendsNothing) {
    CMessage* message = Make(u"IPM.Note", MSGFLAG_READ, kStateEmbedded);
    SetText(message, PR_SUBJECT_W, u"inner");
    fake_->ClearCalls();
    // The save succeeds although the subject was changed, and no answer is queued because no
    // server call is expected.
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_TRUE(fake_->Calls().empty());
    message->Release();
}

TEST_F(MessageSaveTest, UnknownFlagsAreRefused) {
    CMessage* message = Make(u"IPM.Note", MSGFLAG_READ, 0);
    fake_->ClearCalls();
    EXPECT_EQ(message->SaveChanges(0x80000000), MAPI_E_UNKNOWN_FLAGS);
    EXPECT_TRUE(fake_->Calls().empty());
    message->Release();
}

// A new message is stored once, with "\Seen" and "\Draft" from its flags and no separate flag
// change; it takes the server's UID, keeps the identifier its text carries, and the stored size.
TEST_F(MessageSaveTest, ANewMessageIsStoredOnceWithItsFlags) {
    CMessage* message = MakeNew();
    SetText(message, PR_SUBJECT_W, u"Hello");
    SetText(message, PR_BODY_W, u"Body text");
    ScriptUpload(S_OK, 501);
    ScriptPropSave();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(seen_.texts.size(), 1u);
    EXPECT_EQ(uploadFolder_, kInbox);
    EXPECT_EQ(seen_.uidsIn[0], 0u);
    // The flags travel with the upload itself, which is why no flag answer is queued in this test.
    EXPECT_EQ(seen_.storedFlags[0], kSeen | kDraft);
    EXPECT_TRUE(seen_.flagChanges.empty());
    EXPECT_EQ(seen_.propSaves.size(), 1u);
    EXPECT_EQ(message->EntryId().objectNumber, 501u);
    EXPECT_EQ(message->State() & (kStateNew | kStateContentChanged), 0u);
    const std::string id = HeaderValue(seen_.texts[0], "Message-ID");
    EXPECT_FALSE(id.empty());
    // The held identifier must equal the one in the uploaded text, because a later search for a
    // lost upload can only find the copy by what its text carries.
    EXPECT_EQ(HeldText(message, PR_INTERNET_MESSAGE_ID_W), id);
    const SPropValue* size = message->Props()->GetEntry(PR_MESSAGE_SIZE, nullptr);
    ASSERT_NE(size, nullptr);
    // The fake reports the length of the text it read as the size, so the property must follow the
    // server's answer for this very upload.
    EXPECT_EQ(static_cast<std::size_t>(size->Value.l), seen_.texts[0].size());
    EXPECT_EQ(HeaderValue(seen_.texts[0], "Subject"), "Hello");
    message->Release();
}

// After an upload of unknown outcome the message stays new without a size; the next save asks
// the folder for its identifier first: a copy found is replaced, none means a new upload, and a
// failed question uploads nothing.
TEST_F(MessageSaveTest, AnUnsettledUploadIsLookedForBeforeTheNext) {
    struct Case {
        const char* name;
        HRESULT search;
        ULONG found;
        HRESULT expected;
        // The UIDs expected over both saves. In the found case the first upload enters with 0 and
        // fails, the search gives 41, and the second upload enters with 41 to replace that copy. A
        // failed search leaves just the first entry.
        std::vector<ULONG> uidsIn;
    };
    const Case cases[] = {
        {"found", S_OK, 41, S_OK, {0, 41}},
        {"not found", MAPI_E_NOT_FOUND, 0, S_OK, {0, 0}},
        {"search failed", MAPI_E_NETWORK_ERROR, 0, MAPI_E_NETWORK_ERROR, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_ = {};
        CMessage* message = MakeNew();
        SetText(message, PR_SUBJECT_W, u"Once");
        // A network error leaves open whether the server stored the text, so the message has to
        // remember the upload as unsettled.
        ScriptUpload(MAPI_E_NETWORK_ERROR);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NETWORK_ERROR);
        EXPECT_NE(message->State() & kStateNew, 0u);
        EXPECT_TRUE(message->UploadUnsettled());
        EXPECT_EQ(message->Props()->GetEntry(PR_MESSAGE_SIZE, nullptr), nullptr);
        ASSERT_EQ(seen_.texts.size(), 1u);
        const std::string id = HeaderValue(seen_.texts[0], "Message-ID");

        ScriptSearch(c.search, c.found);
        // When the search fails no upload answer is queued, since the save must stop there and
        // return the search's own error.
        if (SUCCEEDED(c.expected)) {
            ScriptUpload(S_OK, 600);
            ScriptPropSave();
        }
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), c.expected);
        ASSERT_EQ(seen_.searched.size(), 1u);
        EXPECT_EQ(seen_.searched[0], id);
        EXPECT_EQ(seen_.uidsIn, c.uidsIn);
        if (seen_.texts.size() == 2) {
            // The retry has to carry the same identifier as the first attempt; with a fresh one, a
            // copy left by either upload could no longer be matched by one search.
            EXPECT_EQ(HeaderValue(seen_.texts[1], "Message-ID"), id);
            // A copy that was found keeps its UID, 41, because the fake assigns 600 only when it
            // is given 0.
            EXPECT_EQ(message->EntryId().objectNumber, c.found != 0 ? c.found : 600u);
            EXPECT_FALSE(message->UploadUnsettled());
        } else {
            EXPECT_TRUE(message->UploadUnsettled());
        }
        // Shows that every queued answer was used, so a skipped upload or property save fails the
        // case even when the result code is right.
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
        message->Release();
    }
}

// A property save failing after a stored upload: the message is stored (its UID kept, no longer
// new) with its changes still marked; the next save replaces that copy.
TEST_F(MessageSaveTest, AFailedPropertySaveAfterTheUploadKeepsTheUid) {
    CMessage* message = MakeNew();
    SetText(message, PR_SUBJECT_W, u"Kept");
    ScriptUpload(S_OK, 321);
    ScriptPropSave(MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NETWORK_ERROR);
    // The two bits part ways here: the server copy exists, so the message is no longer new, but
    // its changes are not fully saved, so the content bit stays.
    EXPECT_EQ(message->State() & kStateNew, 0u);
    EXPECT_NE(message->State() & kStateContentChanged, 0u);
    EXPECT_EQ(message->EntryId().objectNumber, 321u);

    // The default UID of 500 is not used, as this upload comes in with 321.
    ScriptUpload(S_OK);
    // The message is a stored one by now, so flags may go in separate calls: one answer is for an
    // addition and one for a removal.
    ScriptFlags();
    ScriptFlags();
    ScriptPropSave();
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(seen_.uidsIn.size(), 2u);
    EXPECT_EQ(seen_.uidsIn[1], 321u);
    // No search is needed, because the first upload was answered and its UID is known.
    EXPECT_TRUE(seen_.searched.empty());
    EXPECT_EQ(message->EntryId().objectNumber, 321u);
    message->Release();
}

// A refused conversion or upload leaves the size as it was.
TEST_F(MessageSaveTest, TheSizeFollowsOnlyAStoredUpload) {
    CMessage* message = Make(u"IPM.Note", MSGFLAG_READ, 0);
    SPropValue size{};
    size.ulPropTag = PR_MESSAGE_SIZE;
    size.Value.l = 1234;
    // Set directly with flags 0, so 1234 stands for a size from an earlier save and is not itself
    // a change.
    ASSERT_EQ(message->Props()->Set(&size, 0), 0);
    SetText(message, PR_BODY_W, u"new text");
    ScriptUpload(MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(message->Props()->GetEntry(PR_MESSAGE_SIZE, nullptr)->Value.l, 1234);
    // The change stays marked, so the text is still due at the next save.
    EXPECT_NE(message->State() & kStateContentChanged, 0u);
    message->Release();
}

// One flag change per save from the changed values: additions first, then removals; a stored
// message whose only change is a flag sends no text.
TEST_F(MessageSaveTest, ChangedFlagsBecomeOneFlagChange) {
    struct Case {
        const char* name;
        ULONG tag;
        LONG value;
        bool deleted;
        // The server bits expected to be set and removed; 0 means that no call is made in that
        // direction. Status 2 gives two calls, (1, 0x4) and then (0, 0x40). A reply icon sets its
        // own bit and leaves the forwarded one alone, while an icon of -1 makes no flag call at
        // all.
        ULONG add;
        ULONG remove;
    };
    const Case cases[] = {
        {"flagged", PR_FLAG_STATUS, 2, false, kFlagged, kCompleted},
        {"complete", PR_FLAG_STATUS, 1, false, kCompleted, kFlagged},
        {"cleared", PR_FLAG_STATUS, 0, false, 0, kFlagged | kCompleted},
        {"flag deleted", PR_FLAG_STATUS, 0, true, 0, kFlagged | kCompleted},
        {"replied", PR_ICON_INDEX, 0x105, false, kAnswered, 0},
        {"forwarded", PR_ICON_INDEX, 0x106, false, kForwarded, 0},
        {"icon unchanged", PR_ICON_INDEX, -1, false, 0, 0},
        {"other icon", PR_ICON_INDEX, 0x100, false, 0, kAnswered | kForwarded},
        {"read draft", PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_UNSENT, false, kSeen | kDraft, 0},
        {"unread sent", PR_MESSAGE_FLAGS, 0, false, 0, kSeen | kDraft},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_ = {};
        CMessage* message = Make(u"IPM.Note", MSGFLAG_READ, 0);
        // A deletion needs a value to act on, so a flagged status is first put in place as
        // unchanged; only DeleteProps then marks it.
        if (c.deleted) {
            SPropValue held{};
            held.ulPropTag = c.tag;
            held.Value.l = 2;
            ASSERT_EQ(message->Props()->Set(&held, 0), 0);
            SizedSPropTagArray<1> tags = {1, {c.tag}};
            ASSERT_EQ(message->DeleteProps(tags.AsTagArray(), nullptr), S_OK);
        } else if (c.tag == PR_MESSAGE_FLAGS) {
            // Held changed as the read flag's own path leaves it (SetProps keeps the flags of a
            // stored message).
            SPropValue held{};
            held.ulPropTag = c.tag;
            held.Value.l = c.value;
            ASSERT_EQ(message->Props()->Set(&held, kPropChanged), 0);
        } else {
            SetLong(message, c.tag, c.value);
        }
        // One answer is queued for each non-zero direction. The answers are alike, so the order is
        // proved by comparing the recorded list, not by the queue.
        if (c.add != 0) {
            ScriptFlags();
        }
        if (c.remove != 0) {
            ScriptFlags();
        }
        ScriptPropSave();
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_TRUE(seen_.texts.empty());
        std::vector<std::pair<ULONG, ULONG>> expected;
        if (c.add != 0) {
            expected.emplace_back(1, c.add);
        }
        if (c.remove != 0) {
            expected.emplace_back(0, c.remove);
        }
        EXPECT_EQ(seen_.flagChanges, expected);
        // The property save takes place in every case, including the unchanged icon, where no flag
        // call comes before it.
        EXPECT_EQ(seen_.propSaves.size(), 1u);
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
        message->Release();
    }
}

// A refused flag change ends the save before the properties.
TEST_F(MessageSaveTest, ARefusedFlagChangeEndsTheSave) {
    CMessage* message = Make(u"IPM.Note", MSGFLAG_READ, 0);
    SetLong(message, PR_FLAG_STATUS, 1);
    // Status 1 means two calls: setting kCompleted is accepted here, and removing kFlagged is then
    // refused.
    ScriptFlags();
    ScriptFlags(MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NETWORK_ERROR);
    EXPECT_TRUE(seen_.propSaves.empty());
    // The addition already reached the server, yet the property stays marked as changed, so the
    // next save still has the whole flag change to make.
    EXPECT_EQ(message->Props()->GetFlags(PR_FLAG_STATUS), kPropChanged);
    message->Release();
}

// A class other than the note keeps its changed recipients as stored rows; the note does not;
// rows that serialise to nothing drop a copy stored earlier.
TEST_F(MessageSaveTest, ChangedRecipientsOfOtherClassesAreKeptAsRows) {
    // The first two cases differ only in the class and show that it decides whether rows are kept.
    // The third has 101 rows, the case whose rows serialise to nothing, with a stored copy that
    // must then be sent as deleted and not left stale.
    struct Case {
        const char16_t* messageClass;
        int rows;
        bool heldBefore;
        ULONG expectedFlags;  // of PR_RECIPIENTS_DATA in the property save, 0 when absent
    };
    const Case cases[] = {
        {u"IPM.Post", 1, false, kPropChanged},
        {u"IPM.Note", 1, false, 0},
        {u"IPM.Post", 101, true, kPropDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        seen_ = {};
        CMessage* message = Make(c.messageClass, MSGFLAG_READ, 0);
        // The held copy has flags of 0, so a deletion flag seen later can only come from the save.
        if (c.heldBefore) {
            BYTE one = 1;
            SBinary element{1, &one};
            SPropValue held{};
            held.ulPropTag = PR_RECIPIENTS_DATA;
            held.Value.MVbin = {1, &element};
            ASSERT_EQ(message->Props()->Set(&held, 0), 0);
        }
        for (int k = 0; k < c.rows; ++k) {
            SPropValue row[3] = {};
            row[0].ulPropTag = PR_INSTANCE_KEY;
            // The loop counter's bytes serve as the key, which keeps the rows distinct. With equal
            // keys, a later row would replace an earlier one instead of adding to the count.
            row[0].Value.bin = {sizeof k, reinterpret_cast<BYTE*>(&k)};
            row[1].ulPropTag = PR_RECIPIENT_TYPE;
            row[1].Value.l = MAPI_TO;
            row[2].ulPropTag = PR_DISPLAY_NAME_W;
            row[2].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Bob"));
            SRow srow{0, 3, row};
            ASSERT_EQ(message->Recipients()->HrModifyRow(&srow), S_OK);
        }
        // The rows were put straight into the table, so the message is told here that its
        // recipients changed. A successful save clears the mark again, as checked at the end of
        // the case.
        message->SetRecipientsChanged(true);
        // The changed recipients make the text go again.
        ScriptUpload(S_OK);
        ScriptFlags();
        ScriptFlags();
        ScriptPropSave();
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(seen_.texts.size(), 1u);
        ASSERT_EQ(seen_.propSaves.size(), 1u);
        if (c.expectedFlags != 0) {
            EXPECT_TRUE(Sent(seen_.propSaves[0], PR_RECIPIENTS_DATA, c.expectedFlags));
        } else {
            // For a note, the check is that the rows are not sent as changed data.
            EXPECT_FALSE(Sent(seen_.propSaves[0], PR_RECIPIENTS_DATA, kPropChanged));
        }
        EXPECT_FALSE(message->RecipientsChanged());
        message->Release();
    }
}

// A message created here with a start time carries its whole minutes as the owner appointment
// identifier.
TEST_F(MessageSaveTest, TheOwnerAppointmentIdFollowsTheStart) {
    CMessage* message = MakeNew();
    SPropValue start{};
    start.ulPropTag = PR_START_DATE;
    // A FILETIME counts units of 100 nanoseconds, so a minute is 600000000 of them. The extra 59
    // units must be dropped by whole division, leaving 1234567. The total does not fit in 32 bits,
    // so both halves of the time are needed.
    const std::uint64_t ticks = 600000000ull * 1234567 + 59;
    start.Value.ft.dwLowDateTime = static_cast<DWORD>(ticks);
    start.Value.ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    ASSERT_EQ(message->SetProps(1, &start, nullptr), S_OK);
    ScriptUpload(S_OK);
    ScriptPropSave();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const SPropValue* owner = message->Props()->GetEntry(PR_OWNER_APPT_ID, nullptr);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->Value.l, 1234567);
    ASSERT_EQ(seen_.propSaves.size(), 1u);
    // The identifier must be set before the property save, or it would be held locally without
    // reaching the server in this save.
    EXPECT_TRUE(Sent(seen_.propSaves[0], PR_OWNER_APPT_ID, kPropChanged));
    message->Release();
}

// A sticky note's failed save on the main thread shows a box (none for an unchanged note the
// server refuses) and answers S_OK; on another thread the failure is the answer.
TEST_F(MessageSaveTest, StickyNotesShowTheirFailure) {
    struct Case {
        const char* name;
        // Whether the body changed, which also decides where the failure comes from: the upload
        // for a changed note, the property save for an unchanged one.
        bool changed;
        HRESULT failure;
        bool mainThread;
        HRESULT expected;
        std::uint32_t box;  // 0: none
    };
    const Case cases[] = {
        {"denied, unchanged", false, E_ACCESSDENIED, true, S_OK, 0},
        {"denied, changed", true, E_ACCESSDENIED, true, S_OK, 15041},
        {"other failure", true, MAPI_E_NETWORK_ERROR, true, S_OK, 15042},
        {"not the main thread", true, MAPI_E_NETWORK_ERROR, false, MAPI_E_NETWORK_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_ = {};
        std::vector<std::u16string> boxes;
        // Records the text instead of showing a box, which would block the test. The lambda refers
        // to the local list, so the previous policy must be back before the iteration ends.
        const ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& request) {
            boxes.push_back(request.text);
            EXPECT_TRUE(request.caption.empty());
            return IDOK;
        });
        // The current thread plays the main one by its own identifier. Adding 1 names a different
        // thread, so the save runs as if off the main thread without starting one.
        Thread::SetMainThreadIdForTesting(c.mainThread ? Thread::CurrentId() : Thread::CurrentId() + 1);
        CMessage* message = Make(u"IPM.StickyNote", MSGFLAG_READ, 0);
        if (c.changed) {
            SetText(message, PR_BODY_W, u"note text");
            ScriptUpload(c.failure);
        } else {
            // The low half of the tag is the type, 0003 for a long. This gives the save a property
            // to send while the text stays unchanged, so the failure must come from the property
            // save and no upload is queued.
            SetLong(message, 0x3FF00003, 7);
            ScriptPropSave(c.failure);
        }
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), c.expected);
        if (c.box == 0) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0], win32::Utf8ToUtf16(LoadLanguageString(c.box)));
        }
        message->Release();
        // The thread identifier and the box policy are global, so both are put back for the next
        // case and for other tests.
        Thread::SetMainThreadIdForTesting(0);
        ui::SetMessageBoxPolicy(previous);
    }
}

// A message made here in another user's folder is sent on that user's behalf: the name of the
// top folder of their mailbox at the domain of the earlier sent-representing address. Another
// address type changes nothing; a folder whose parent cannot be read (here the store refuses a
// parent identifier of another size) ends the save with nothing sent.
TEST_F(MessageSaveTest, AMessageInAnotherUsersFolderIsSentOnTheirBehalf) {
    constexpr ULONG kOtherOwner = 99;
    constexpr ULONG kOtherFolder = 700;
    struct Case {
        const char* name;
        const char* addressType;
        // The length reported for the parent identifier. A value of 10 makes it too short for a
        // store entry identifier, though the bytes behind it are the same.
        ULONG parentSize;
        bool fails;
        const char* sender;
    };
    const Case cases[] = {
        {"smtp", "smtp", kStoreEntryIdSize, false, "Bob Mailbox@example.org"},
        {"other type", "EX", kStoreEntryIdSize, false, "someone@example.org"},
        {"short parent", "SMTP", 10, true, "someone@example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_ = {};
        auto props = std::make_unique<PropValueList>();
        SPropValue value{};
        value.ulPropTag = PR_MESSAGE_CLASS_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"IPM.Note"));
        ASSERT_EQ(props->Set(&value, 0), 0);
        const StoreEntryId folder = MakeStoreEntryId(kStoreProviderUid, 3, kOtherOwner, kOtherFolder, 0);
        // The identifiers are built by hand because Make uses the inbox of the store's own user;
        // here both carry another owner. The object number is 0, as the message has no UID yet.
        StoreEntryId messageId = MakeStoreEntryId(kStoreProviderUid, 5, kOtherOwner, 0, kOtherFolder);
        auto* message = new CMessage(store_, folder, messageId, std::move(props),
                                     kAccessModify | kAccessRead | kAccessDelete, nullptr, store_->NamedProps(),
                                     EmptyTable(), nullptr);
        message->AddState(kStateNew | kCreatedHere);
        SPropValue sender[2] = {};
        // These two are set as 8-bit strings (type 001E), while the checks below read the address
        // with the Unicode type 001F. HeldText would return an empty string if the message held it
        // in any other form.
        sender[0].ulPropTag = 0x0064001E;
        sender[0].Value.lpszA = const_cast<char*>(c.addressType);
        sender[1].ulPropTag = 0x0065001E;
        sender[1].Value.lpszA = const_cast<char*>("someone@example.org");
        ASSERT_EQ(message->SetProps(2, sender, nullptr), S_OK);

        // The message's folder: its parent is the other user's top folder's marker.
        const StoreEntryId marker = MakeStoreEntryId(kStoreProviderUid, 3, 0xFFFFFFFA, 0xFFFFFFFD, 0);
        // For another address type the folder is not expected to be opened, so an answer queued
        // here would be left over and fail the final count. The cases "smtp" and "SMTP" both need
        // it, which shows that letter case in the type does not matter.
        if (std::string(c.name) != "other type") {
            fake_->ScriptOpenObject([&](ULONG, const StoreEntryId&, NamedPropCache*, PropValueList* held,
                                        ULONG* access, CTableData**, BodyStructurePart**, bool) {
                SPropValue parent{};
                parent.ulPropTag = PR_PARENT_ENTRYID;
                parent.Value.bin.cb = c.parentSize;
                parent.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<StoreEntryId*>(&marker));
                EXPECT_EQ(held->Set(&parent, 0), 0);
                SPropValue name{};
                name.ulPropTag = PR_DISPLAY_NAME_W;
                name.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Bob Mailbox"));
                EXPECT_EQ(held->Set(&name, 0), 0);
                if (access != nullptr) {
                    *access = 0x3F;
                }
                return S_OK;
            });
        }
        // The failing case ends while reading the folder, before any upload, so it queues nothing
        // more.
        if (!c.fails) {
            ScriptUpload(S_OK);
            ScriptPropSave();
        }
        EXPECT_EQ(FAILED(message->SaveChanges(KEEP_OPEN_READWRITE)), c.fails);
        EXPECT_EQ(seen_.texts.size(), c.fails ? 0u : 1u);
        const std::string now = HeldText(message, 0x0065001F);
        // Checked in all cases: when the type differs or the save fails, the earlier address must
        // still be there untouched.
        EXPECT_EQ(now, c.sender);
        if (!c.fails && std::string(c.addressType) == "smtp") {
            EXPECT_FALSE(HeldText(message, 0x0042001F).empty());
            const SPropValue* entry = message->Props()->GetEntry(0x00410102, nullptr);
            ASSERT_NE(entry, nullptr);
            EXPECT_GT(entry->Value.bin.cb, 24u);
            ASSERT_EQ(seen_.texts.size(), 1u);
            // The new address has to be in the uploaded text as well as in the properties, so it
            // must be set before the text is made. On failure the whole text is printed.
            EXPECT_NE(HeaderValue(seen_.texts[0], "From").find(c.sender), std::string::npos) << seen_.texts[0];
        }
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
        message->Release();
    }
}

// The store hears each save: a new message as created, with its new UID; a stored one as
// modified. With its folder open, a new message also changes the folder (object type 3).
TEST_F(MessageSaveTest, TheStoreHearsOfEachSave) {
    testing::RecordingSink heard;
    store_->SetNotificationListener(heard.Sink());
    const testing::RecordingSink subscriber;
    ULONG_PTR connection = 0;
    // Subscribes to the whole store, as no entry identifier is given, for both kinds of event the
    // test looks for.
    ASSERT_EQ(store_->Advise(0, nullptr, fnevObjectCreated | fnevObjectModified, subscriber.Sink(), &connection),
              S_OK);

    ScriptOpens(1, StoreObject(3, testing::kIpmSubtree));
    StoreEntryId inboxId = StoreObject(3, kInbox);
    ULONG type = 0;
    LPUNKNOWN inbox = nullptr;
    // The reference is kept until the end of the test, because the folder event below depends on
    // the folder being open during the save.
    ASSERT_EQ(store_->OpenEntry(kStoreEntryIdSize, testing::AsEntryId(inboxId), nullptr, 0, &type, &inbox), S_OK);

    CMessage* message = MakeNew();
    SetText(message, PR_SUBJECT_W, u"Heard");
    ScriptUpload(S_OK, 900);
    ScriptPropSave();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::vector<testing::HeardEvent> events = heard.Events();
    // Only the first and last events are fixed: the message's creation comes first and the
    // folder's change last, while others may come between.
    ASSERT_GE(events.size(), 2u);
    // The event carries 900, the UID assigned by the upload, so it can only be sent once the
    // server has answered.
    EXPECT_EQ(events[0], (testing::HeardEvent{fnevObjectCreated, 5, 900, 0}));
    EXPECT_EQ(events.back(), (testing::HeardEvent{fnevObjectModified, 3, kInbox, 0}));
    heard.Clear();
    // A change to a plain property sends no text, so one property save is enough. It must give
    // exactly one event, for the message, and none for its folder.
    SetLong(message, PROP_TAG(PT_LONG, 0x6701), 2);
    ScriptPropSave();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    events = heard.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (testing::HeardEvent{fnevObjectModified, 5, 900, 0}));
    message->Release();
    inbox->Release();
    // The listener is removed before the recorder it reports to goes out of scope.
    store_->SetNotificationListener(nullptr);
    EXPECT_EQ(store_->Unadvise(connection), S_OK);
}

}  // namespace
}  // namespace sorvan
