// The message commands of the protocol client against the stateful mailbox test server over TLS:
// a message stored with VYNSAVE, its APPENDUID and modification ids read back, and a replacement
// that keeps its UID; properties serialised by the client's own value writer (PropValue), checked
// by the server's reader of its own and read back through the PROPS item by the FETCH reply
// parser; a copy's new UIDs; flag changes with their modification ids; searches and sorts that
// the criteria writers write, evaluated by the server.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/criteria/search_criteria_parser.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/criteria/sort_criteria_writer.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/fetch_services.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/time_conversions.h"
#include "mapi/values/uid_array.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// The owner number in the entry ids built below. The raw VYNSETMSG, VYNCOPY and VYNSETSEARCH texts
// spell the same number out as 101, so a change here has to be made in those strings too.
constexpr std::uint32_t kAlice = 101;
// In a property tag the high word is the id and the low word the type; ids from 0x8000 up are the
// range MAPI keeps for named properties. 0x8001001F is id 0x8001 with type 0x001F, a UTF-16
// string. The tags below carry a 32-bit integer, a byte block, an array of 8-bit strings, a
// FILETIME and an OLE date, each under an id of its own so that they can share one message.
constexpr ULONG kNamedText = 0x8001001F;
constexpr ULONG kNamedLong = 0x80020003;
constexpr ULONG kNamedBinary = 0x80030102;
constexpr ULONG kNamedStrings = 0x8004101E;
constexpr ULONG kNamedTime = 0x80050040;
constexpr ULONG kNamedAppTime = 0x80060007;

// SetUp logs one stub on to the mailbox server, and the tests then drive that session through the
// helpers. Helpers that return a value report failures with EXPECT, because ASSERT needs a void
// function; a failed step therefore does not stop the test, and the test has to check the value it
// gets back.
class MessageCommandsMailboxTest : public testing::MailboxSuite<MessageCommandsMailboxTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        // A skip or a fatal failure in the base SetUp leaves that function alone, not this one, so
        // it is asked for here; otherwise the log-on below would run without the set-up it needs.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Relogon takes no arguments, so the server and the login kind have to be in the context
        // before the stub logs on with it.
        context_.SetConnectionSettings(TlsSettings(&context_, kAuthLogin));
        stub_ = std::make_unique<CImapStub>(&context_);
        ASSERT_EQ(stub_->Relogon(), S_OK);
    }

    // The id of the user's folder `name`, made by the session start when missing.
    std::uint32_t Folder(const std::string& name) {
        // Stays 0 unless StartMAPISession writes the folder's number through the pointer stored in
        // the request, so a test can read 0 as "no folder".
        std::uint32_t id = 0;
        std::vector<SpecialFolder> folders(1);
        folders[0].name = name;
        folders[0].id = &id;
        std::uint32_t validity = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        EXPECT_EQ(stub_->StartMAPISession(&validity, &first, &second, folders), S_OK);
        return id;
    }

    static StoreEntryId FolderId(std::uint32_t folder) {
        StoreEntryId id;
        // The maker writes an entry id as bytes, so the struct's own storage is handed to it and
        // filled in place.
        MakeFolderEntryId(kAlice, folder, reinterpret_cast<BYTE*>(&id));
        return id;
    }
    static StoreEntryId MessageId(std::uint32_t folder, std::uint32_t uid) {
        StoreEntryId id;
        MakeMessageEntryId(kAlice, folder, uid, reinterpret_cast<BYTE*>(&id));
        return id;
    }

    // VYNSAVE of `mime` as the back end sends it: the head, the continuation, the bytes and CR LF,
    // then the completion; the UID its APPENDUID gives (0 when it gives none).
    std::uint32_t Save(std::uint32_t folder, const std::string& mime, std::uint32_t replaced = 0,
                       std::uint32_t flags = 0, const char* date = nullptr) {
        EXPECT_EQ(stub_->SaveMessage(FolderId(folder), replaced, static_cast<std::uint32_t>(mime.size()), flags, date),
                  S_OK);
        // The CR LF is not part of the announced size: it ends the command line after the literal.
        // A message of 21 bytes is announced as 21, and 23 bytes are sent here.
        EXPECT_EQ(stub_->SendCommand(mime + "\r\n", false), S_OK);
        std::string reply;
        EXPECT_EQ(stub_->ReceiveResponse(&reply, 4096), S_OK) << reply;
        // The message bytes took no tag of their own, so Tag() is still the one VYNSAVE went out
        // with, and the completion has to carry it.
        const std::string expected = std::string(stub_->Tag()) + " OK [APPENDUID ";
        const std::size_t at = reply.find(expected);
        if (at == std::string::npos) {
            ADD_FAILURE() << reply;
            return 0;
        }
        // Two numbers follow the pattern, the folder's UIDVALIDITY and the UID. In "[APPENDUID 17
        // 5]" the search starts at 17, finds the space after it and steps on to 5; stoul then
        // stops at the bracket.
        const std::size_t uidAt = reply.find(' ', at + expected.size()) + 1;
        return static_cast<std::uint32_t>(std::stoul(reply.substr(uidAt)));
    }

    // A command of ours with the tag in front; the completion's result.
    HRESULT Command(const std::string& text, std::string* reply = nullptr) {
        // Only the tag and a space are added. The text has to bring its own CR LF and literals, or
        // the server would go on waiting for the end of the line.
        std::string command = std::string(stub_->NextTag(1)) + " " + text;
        EXPECT_EQ(stub_->SendCommand(command, false), S_OK);
        std::string ignored;
        return stub_->ReceiveResponse(reply ? reply : &ignored, 1 << 20);
    }

    // "VYNSETMSG" of `items` (Item's, one after the other) on the user's message; the completion's
    // result.
    [[nodiscard]] HRESULT SetProps(std::uint32_t folder, std::uint32_t uid, const std::string& items,
                                   std::string* reply) {
        // No separator stands before the items because each Item starts with its own space. The CR
        // LF comes after the last value's bytes and ends the whole command, whatever line breaks
        // the values contain.
        return Command(
            "VYNSETMSG (101 " + std::to_string(folder) + " 0 " + std::to_string(uid) + " 0)" + items + "\r\n",
            reply);
    }

    // " tag {n+}" CR LF and the value's bytes as the client's writer serialises them.
    static std::string Item(const SPropValue& value) {
        // The size is needed first because it stands in the text ahead of the bytes. Both calls
        // pass the same last argument, so the count and the bytes describe one form; the "+" in
        // the braces lets the bytes follow at once, without a go-ahead from the server.
        const std::int32_t size = PropValue::SerializedSize(&value, false);
        EXPECT_GT(size, 0);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        // Success is the value's own tag coming back, not a status code, so the comparison is with
        // ulPropTag.
        EXPECT_EQ(PropValue::Serialize(&value, bytes.data(), static_cast<ULONG>(size), false), value.ulPropTag);
        return " " + std::to_string(value.ulPropTag) + " {" + std::to_string(size) + "+}\r\n" + bytes;
    }

    // Writes a SEARCH or a SORT command with the client's writers and returns the UIDs in the
    // order of the server's reply. With a sort order `head` is not used, as the sort writer begins
    // the command itself; the sort tests pass an empty one. The restriction is needed in both
    // forms.
    std::vector<std::uint32_t> SearchOrSort(const std::string& head, const SRestriction* restriction,
                                            const SSortOrderSet* sort = nullptr) {
        CommandBuffer buffer;
        buffer.Init();
        if (sort != nullptr) {
            SortCriteriaWriter writer = SortCriteriaWriter::Begin(&buffer);
            EXPECT_EQ(writer.Write(sort), S_OK);
            buffer.Append(" UTF-8 ");
        } else {
            buffer.Append(head.c_str());
        }
        SearchCriteriaWriter criteria;
        criteria.Init(&buffer);
        EXPECT_EQ(criteria.Write(restriction), S_OK);
        buffer.AppendCRLF();
        UidArray uids;
        // The buffer has no tag: its text starts with a space, and the stub puts the tag in front
        // when it sends the command.
        EXPECT_EQ(stub_->SearchOrSort(buffer, &uids), S_OK) << buffer.Text();
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < uids.Size(); ++i) {
            out.push_back(uids.GetAt(i));
        }
        return out;
    }

    // The criteria the writer writes for `restriction`.
    static std::string Criteria(const SRestriction& restriction) {
        CommandBuffer buffer;
        buffer.Init();
        SearchCriteriaWriter writer;
        writer.Init(&buffer);
        EXPECT_EQ(writer.Write(&restriction), S_OK);
        // Copied into a string because the buffer that holds the text ends with this function.
        return std::string(buffer.Text());
    }

    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
    // Declared before stub_, which holds its address: members are destroyed in reverse order, so
    // the stub goes first, while its context still exists.
    ProfileContext context_;
    std::unique_ptr<CImapStub> stub_;
};

// Follows one message through a save, a replacement and two refused saves, and counts the folder
// at the end to show that one message is left.
TEST_F(MessageCommandsMailboxTest, SavedMessageKeepsItsUidWhenReplaced) {
    const std::uint32_t folder = Folder("Saved by the client");
    ASSERT_NE(folder, 0u);
    const std::string first = "Subject: first\r\nMessage-ID: <first@client>\r\n\r\nbody\r\n";
    const std::uint32_t uid = Save(folder, first, 0, CImapStub::kFlagSeen | CImapStub::kFlagFlagged,
                                   "03-Mar-2014 10:11:12 +0100");
    ASSERT_NE(uid, 0u);
    ASSERT_TRUE(stub_->ModificationIdSeen());
    // The places in the array matter: 0 is the owner, 1 the folder, 2 the UID and 4 the content
    // modification id that the replacement has to raise.
    const std::int32_t* ids = stub_->ModificationId();
    EXPECT_EQ(ids[0], static_cast<std::int32_t>(kAlice));
    EXPECT_EQ(ids[1], static_cast<std::int32_t>(folder));
    EXPECT_EQ(ids[2], static_cast<std::int32_t>(uid));
    // Kept as a value, since the stub's ids are read again after the second save and the two
    // numbers are then compared.
    const std::int32_t contentId = ids[4];
    // A replacement: the same UID, a new content modification id.
    EXPECT_EQ(Save(folder, "Subject: second\r\n\r\nother\r\n", uid), uid);
    ASSERT_TRUE(stub_->ModificationIdSeen());
    EXPECT_EQ(stub_->ModificationId()[2], static_cast<std::int32_t>(uid));
    EXPECT_GT(stub_->ModificationId()[4], contentId);
    // A save into a folder that is not there, or of a UID that is not there, is refused in place
    // of the continuation; the session goes on.
    EXPECT_EQ(stub_->SaveMessage(FolderId(99999), 0, 1, 0, nullptr), E_ACCESSDENIED);
    // The folder holds one message, so uid + 100 names none.
    EXPECT_EQ(stub_->SaveMessage(FolderId(folder), uid + 100, 1, 0, nullptr), E_ACCESSDENIED);
    std::int32_t count = 0;
    ASSERT_EQ(stub_->SelectFolder(FolderId(folder), &count, true), S_OK);
    // The replacement took the place of the first message and the refused saves added nothing: 1,
    // not 2 or more.
    EXPECT_EQ(count, 1);
}

// The values go out through the client's writer and come back through its FETCH parser, with the
// server's own reader between them, so a mistake shared by the client's two halves does not cancel
// itself out unseen.
TEST_F(MessageCommandsMailboxTest, PropertiesWrittenByTheClientComeBackThroughProps) {
    const std::uint32_t folder = Folder("Properties");
    const std::uint32_t uid = Save(folder, "Subject: props\r\n\r\nx\r\n");
    ASSERT_NE(uid, 0u);
    std::u16string text = u"Gr\u00fc\u00dfe";
    // Bytes that would do harm if the value were read as text: a NUL, a CR LF, a closing
    // parenthesis as at the end of a FETCH reply, and a byte above 0x7F. They survive only if both
    // sides go by the literal's count.
    BYTE binary[] = {0x00, 0x0D, 0x0A, 0x29, 0xFF};
    char a[] = "a";
    char bc[] = "bc";
    char* strings[] = {a, bc};
    // The entries point into text, binary and strings rather than hold copies, so those locals
    // have to live until the last Item call and the comparisons at the end.
    std::vector<SPropValue> values(5);
    values[0].ulPropTag = kNamedText;
    values[0].Value.lpszW = reinterpret_cast<WCHAR*>(text.data());
    values[1].ulPropTag = kNamedLong;
    values[1].Value.l = -7;
    values[2].ulPropTag = kNamedBinary;
    values[2].Value.bin = {sizeof(binary), binary};
    values[3].ulPropTag = kNamedStrings;
    values[3].Value.MVszA = {2, strings};
    values[4].ulPropTag = kNamedTime;
    // The low half comes first in a FILETIME. The halves differ, so an exchange of the two would
    // show in the last checks.
    values[4].Value.ft = {0x89ABCDEF, 0x01D00000};
    std::string items;
    for (const SPropValue& value : values) {
        items += Item(value);
    }
    std::string reply;
    ASSERT_EQ(SetProps(folder, uid, items, &reply), S_OK) << reply;
    EXPECT_TRUE(stub_->ModificationIdSeen());
    // A value whose CRC does not match its bytes is refused, and nothing of that command is kept.
    std::string bad = Item(values[0]);
    // One bit of the last byte is turned and the length is left alone. The literal still has its
    // announced size, so the command is read to its end and fails on the checksum, not on its
    // syntax.
    bad.back() ^= 0x01;
    // An item for kNamedLong goes ahead of the bad one. If the command were applied in part, that
    // property would no longer be the -7 that is looked up below.
    EXPECT_NE(SetProps(folder, uid, " " + std::to_string(kNamedLong) + " 0" + bad, &reply), S_OK);
    EXPECT_NE(reply.find("CRC"), std::string::npos) << reply;

    std::int32_t count = 0;
    ASSERT_EQ(stub_->SelectFolder(FolderId(folder), &count, true), S_OK);
    // This sends the command and leaves the reply on the stream; the parser below reads it there
    // up to the completion with the stub's tag.
    ASSERT_EQ(stub_->FetchProps(MessageId(folder, uid), true, true), S_OK);
    PropValueList list;
    BodyStructurePart root;
    testing::TestNames names;
    {
        // The parser lives in a block of its own, so the values checked afterwards have to stand
        // in the list without it.
        CFetchHeaderParser parser(stub_->CurrentStream(), stub_->Tag(), nullptr, nullptr, stub_.get());
        ASSERT_EQ(parser.ParseMessage(uid, 0x80000000u, &names, &list, nullptr, &root, nullptr), S_OK);
    }
    const SPropValue* got = nullptr;
    ASSERT_EQ(list.Lookup(kNamedText, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(got->Value.lpszW)), text);
    ASSERT_EQ(list.Lookup(kNamedLong, &got), 0);
    EXPECT_EQ(got->Value.l, -7);
    ASSERT_EQ(list.Lookup(kNamedBinary, &got), 0);
    // The length is asserted before the comparison, so that memcmp does not run past a shorter
    // value.
    ASSERT_EQ(got->Value.bin.cb, sizeof(binary));
    EXPECT_EQ(std::memcmp(got->Value.bin.lpb, binary, sizeof(binary)), 0);
    ASSERT_EQ(list.Lookup(kNamedStrings, &got), 0);
    ASSERT_EQ(got->Value.MVszA.cValues, 2u);
    EXPECT_STREQ(got->Value.MVszA.lppszA[1], "bc");
    ASSERT_EQ(list.Lookup(kNamedTime, &got), 0);
    EXPECT_EQ(got->Value.ft.dwHighDateTime, 0x01D00000u);
    EXPECT_EQ(got->Value.ft.dwLowDateTime, 0x89ABCDEFu);
}

// Two of three messages are copied, the first copy is opened, everything left in the source is
// moved, and one message of the target is flagged and expunged. Each step counts on the UIDs and
// the selected folder the steps before it left behind.
TEST_F(MessageCommandsMailboxTest, CopyAnswersTheNewUidsAndFlagChangesTheirModificationIds) {
    const std::uint32_t source = Folder("Copy source");
    const std::uint32_t target = Folder("Copy target");
    std::vector<std::uint32_t> saved;
    for (int i = 0; i < 3; ++i) {
        saved.push_back(Save(source, "Subject: copy " + std::to_string(i) + "\r\n\r\nx\r\n"));
    }
    SPropValue number{};
    number.ulPropTag = kNamedLong;
    number.Value.l = 42;
    std::string reply;
    // Only the first message gets the property, so finding 42 on UID 1 of the target also shows
    // which message became UID 1.
    ASSERT_EQ(SetProps(source, saved[0], Item(number), &reply), S_OK) << reply;
    std::int32_t count = 0;
    ASSERT_EQ(stub_->SelectFolder(FolderId(source), &count, true), S_OK);
    ASSERT_EQ(count, 3);
    // The middle message is left out, so the copy has to follow the list and not a range from the
    // first to the last.
    testing::EntryList two({saved[0], saved[2]});
    UidArray uids;
    ASSERT_EQ(stub_->CopyMessages(two.get(), FolderId(target), &uids, false), S_OK);
    ASSERT_EQ(uids.Size(), 2u);
    // The target was empty, so its numbering starts at 1 and follows the order of the list.
    EXPECT_EQ(uids.GetAt(0), 1u);
    EXPECT_EQ(uids.GetAt(1), 2u);

    // The copy opened as the client opens a message (properties, server ids, the parent): the
    // FETCH parser finds its own ids, its source and the copied property.
    ASSERT_EQ(stub_->SelectFolder(FolderId(target), &count, true), S_OK);
    ASSERT_EQ(stub_->FetchMessage(MessageId(target, 1), nullptr, true, true), S_OK);
    PropValueList list;
    BodyStructurePart root;
    testing::TestNames names;
    FolderNameMap folders;
    // The parent's display name asserted below is the one entered here under the target's number;
    // the test that reads properties alone passes no map.
    folders.Set(target, u"Copy target");
    {
        CFetchHeaderParser parser(stub_->CurrentStream(), stub_->Tag(), nullptr, nullptr, stub_.get());
        ASSERT_EQ(parser.ParseMessage(1, 0x80000000u, &names, &list, nullptr, &root, &folders), S_OK);
    }
    const SPropValue* got = nullptr;
    ASSERT_EQ(list.Lookup(kNamedLong, &got), 0);
    EXPECT_EQ(got->Value.l, 42);
    ASSERT_EQ(list.Lookup(PR_REAL_MESSAGE_ID, &got), 0);
    EXPECT_EQ(got->Value.ul, 1u);
    ASSERT_EQ(list.Lookup(PR_REAL_MBOX_ID, &got), 0);
    EXPECT_EQ(got->Value.ul, target);
    ASSERT_EQ(list.Lookup(PR_MESSAGE_SIZE, &got), 0);
    // 22 bytes: 15 for the subject line, 4 for its line end and the empty line, 3 for the body.
    // The CR LF that Save sends after the literal would make it 24 if it were stored.
    EXPECT_EQ(got->Value.ul, std::string("Subject: copy 0\r\n\r\nx\r\n").size());
    ASSERT_EQ(list.Lookup(PR_MESSAGE_MODIFICATION_ID, &got), 0);
    EXPECT_GT(got->Value.ul, 1u);
    ASSERT_EQ(list.Lookup(PR_PARENT_DISPLAY_W, &got), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(got->Value.lpszW)), u"Copy target");
    ASSERT_EQ(list.Lookup(PR_SOURCE_ENTRYID, &got), 0);
    ASSERT_EQ(got->Value.bin.cb, kStoreEntryIdSize);
    StoreEntryId sourceId;
    // Copied out of the property instead of cast in place, since the value is a plain byte block
    // without a promised alignment; its size was asserted just before.
    std::memcpy(&sourceId, got->Value.bin.lpb, kStoreEntryIdSize);
    EXPECT_EQ(sourceId.owner, kAlice);
    EXPECT_EQ(sourceId.objectNumber, saved[0]);
    EXPECT_EQ(sourceId.folderNumber, source);
    // The copy commands work on the selected folder, and opening the copy had moved the selection
    // to the target.
    ASSERT_EQ(stub_->SelectFolder(FolderId(source), &count, true), S_OK);
    // A move of all: the next UIDs of the target, the source emptied.
    UidArray moved;
    ASSERT_EQ(stub_->CopyMessages(nullptr, FolderId(target), &moved, true), S_OK);
    // All three source messages move, the two already copied included. With those two copies the
    // target then holds 2 + 3 = 5.
    EXPECT_EQ(moved.Size(), 3u);
    ASSERT_EQ(stub_->SelectFolder(FolderId(source), &count, true), S_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(stub_->SelectFolder(FolderId(target), &count, true), S_OK);
    EXPECT_EQ(count, 5);
    testing::EntryList one({2});
    // Earlier commands may have left the mark set. Cleared here, it can only come from the flag
    // change that follows, and the same is done before the expunge.
    stub_->ClearModificationIdSeen();
    // The deleted flag is not just a sample: UID EXPUNGE removes messages that carry it, so the
    // count of 4 below depends on this call.
    ASSERT_EQ(stub_->StoreFlags(one.get(), true, CImapStub::kFlagSeen | CImapStub::kFlagDeleted), S_OK);
    ASSERT_TRUE(stub_->ModificationIdSeen());
    EXPECT_EQ(stub_->ModificationId()[1], static_cast<std::int32_t>(target));
    EXPECT_EQ(stub_->ModificationId()[2], 2);
    stub_->ClearModificationIdSeen();
    ASSERT_EQ(stub_->Expunge(one.get()), S_OK);
    EXPECT_TRUE(stub_->ModificationIdSeen());
    ASSERT_EQ(stub_->SelectFolder(FolderId(target), &count, true), S_OK);
    EXPECT_EQ(count, 4);
    // Into a folder of another user: refused with the copy's own code.
    UidArray none;
    StoreEntryId foreign;
    // The owner is 102, not the user who is logged on. UID 2 is expunged by now, but a copy of
    // missing UIDs succeeds in the next test, so the failure comes from the target folder.
    MakeFolderEntryId(102, 2, reinterpret_cast<BYTE*>(&foreign));
    EXPECT_EQ(stub_->CopyMessages(one.get(), foreign, &none, false), SORVAN_E_FAILED_VYNCOPY);
}

// A copy of nothing (an empty folder's "all", or UIDs no longer there): the server names the set
// "0", which gives no new UIDs, not UID 0; a real copy after it appends its UID as before.
TEST_F(MessageCommandsMailboxTest, CopyOfNothingGivesNoNewUids) {
    const std::uint32_t source = Folder("Copied from when empty");
    const std::uint32_t target = Folder("Copied into when empty");
    // Starts at -1 so that the 0 checked below has to be written by SelectFolder.
    std::int32_t count = -1;
    ASSERT_EQ(stub_->SelectFolder(FolderId(source), &count, true), S_OK);
    ASSERT_EQ(count, 0);
    // Sent as text because CopyMessages reads the completion itself and gives back no reply; here
    // the "0" in the server's answer can be seen.
    const std::string copyAll = "UID VYNCOPY 1:* (101 " + std::to_string(target) + " 0)\r\n";
    std::string reply;
    ASSERT_EQ(Command(copyAll, &reply), S_OK) << reply;
    EXPECT_NE(reply.find(" 0 completed\r\n"), std::string::npos) << reply;
    // The 7 is there beforehand to show that a copy appends to the array. A "0" taken for a UID
    // would give 7, 0, and an array cleared first would be empty.
    UidArray uids = testing::MakeUids({7});
    EXPECT_EQ(stub_->CopyMessages(nullptr, FolderId(target), &uids, false), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{7}));

    const std::uint32_t saved = Save(source, "Subject: copied later\r\n\r\nx\r\n");
    ASSERT_NE(saved, 0u);
    ASSERT_EQ(stub_->SelectFolder(FolderId(source), &count, true), S_OK);
    testing::EntryList gone({saved + 100});
    EXPECT_EQ(stub_->CopyMessages(gone.get(), FolderId(target), &uids, false), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{7}));
    testing::EntryList one({saved});
    EXPECT_EQ(stub_->CopyMessages(one.get(), FolderId(target), &uids, false), S_OK);
    // The new UID is 1, so the two copies of nothing used up no number in the target.
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{7, 1}));
    ASSERT_EQ(stub_->SelectFolder(FolderId(target), &count, true), S_OK);
    EXPECT_EQ(count, 1);
}

// Times in criteria keep their value through the server: a system time and an application time
// before 1970 find their own message, not the one at 1 January 1970 that a time clamped to 1970
// would name, and the criteria a search folder keeps read back to the times written.
TEST_F(MessageCommandsMailboxTest, TimesInCriteriaKeepTheirValueThroughTheServer) {
    // Both forms name one instant: the OLE date is seconds / 86400 + 25569, the day number of 1
    // January 1970. For -152539200 that is -1765.5 + 25569 = 23803.5.
    struct Timed {
        std::int64_t seconds;  // since 1970, UTC
        DATE application;      // the same instant as an OLE date
        std::uint32_t uid;
    };
    // The middle entry is the message a clamped time would find; without it a wrong search would
    // come back empty and say less about the cause.
    std::vector<Timed> timed = {
        {-152539200, 23803.5, 0},  // 2 March 1965 12:00
        {0, 25569.0, 0},           // 1 January 1970 00:00
        {1796817600, 46365.5, 0},  // 9 December 2026 12:00
    };
    const std::uint32_t folder = Folder("Timed");
    for (Timed& t : timed) {
        t.uid = Save(folder, "Subject: timed " + std::to_string(t.seconds) + "\r\n\r\nx\r\n");
        SPropValue values[2]{};
        values[0].ulPropTag = kNamedTime;
        UnixTimeToFileTime(t.seconds, &values[0].Value.ft);
        values[1].ulPropTag = kNamedAppTime;
        values[1].Value.at = t.application;
        std::string reply;
        ASSERT_EQ(SetProps(folder, t.uid, Item(values[0]) + Item(values[1]), &reply), S_OK) << reply;
    }
    std::int32_t count = 0;
    ASSERT_EQ(stub_->SelectFolder(FolderId(folder), &count, true), S_OK);
    ASSERT_EQ(count, 3);
    for (const Timed& t : timed) {
        SCOPED_TRACE(t.seconds);
        SPropValue system{};
        system.ulPropTag = kNamedTime;
        UnixTimeToFileTime(t.seconds, &system.Value.ft);
        SPropValue application{};
        application.ulPropTag = kNamedAppTime;
        application.Value.at = t.application;
        SRestriction equal{};
        equal.rt = RES_PROPERTY;
        // The restriction holds the address of the value, so the value has to live until the
        // search has been written. The second search below changes the property and keeps the
        // rest.
        equal.res.resProperty = {RELOP_EQ, kNamedTime, &system};
        EXPECT_EQ(SearchOrSort(" UID SEARCH ", &equal), (std::vector<std::uint32_t>{t.uid}));
        equal.res.resProperty = {RELOP_EQ, kNamedAppTime, &application};
        EXPECT_EQ(SearchOrSort(" UID SEARCH ", &equal), (std::vector<std::uint32_t>{t.uid}));
    }

    // A search folder over the folder for the 1965 times: it shows one message, and its criteria
    // read back to the same two times.
    std::uint32_t finder = 0;
    ASSERT_EQ(stub_->CreateFolder(FolderId(folder), "Timed finder", CImapStub::kFolderKindSearch, &finder),
              S_OK);
    // VYNSETSEARCH below names the folder to search but not the search folder, so the search
    // folder has to be the selected one before the command goes out.
    ASSERT_EQ(stub_->SelectFolder(FolderId(finder), &count, true), S_OK);
    SPropValue values[2]{};
    values[0].ulPropTag = kNamedTime;
    UnixTimeToFileTime(timed[0].seconds, &values[0].Value.ft);
    values[1].ulPropTag = kNamedAppTime;
    values[1].Value.at = timed[0].application;
    // The tree is made of pointers: `both` points at members, and members at values. The values
    // are needed once more at the end, as the expected times.
    SRestriction members[2]{};
    members[0].rt = RES_PROPERTY;
    members[0].res.resProperty = {RELOP_EQ, kNamedTime, &values[0]};
    members[1].rt = RES_PROPERTY;
    members[1].res.resProperty = {RELOP_EQ, kNamedAppTime, &values[1]};
    SRestriction both{};
    both.rt = RES_AND;
    both.res.resAnd = {2, members};
    std::string reply;
    ASSERT_EQ(Command("VYNSETSEARCH () (101 " + std::to_string(folder) + ") UTF-8 " + Criteria(both) + "\r\n",
                      &reply),
              S_OK)
        << reply;
    // Selected again because the count from the first selection was taken before the folder had
    // criteria.
    ASSERT_EQ(stub_->SelectFolder(FolderId(finder), &count, true), S_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(stub_->GetSearch(), S_OK);
    const StoreEntryId finderId = FolderId(finder);
    // The reader allocates its tree with the routines MAPI hands the providers.
    struct Allocators {
        // Put back by the destructor, so that a failed ASSERT, which returns from the test at
        // once, does not leave the allocators installed for the tests that follow.
        Allocators() { InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer); }
        ~Allocators() { InstallMapiAllocators(nullptr, nullptr, nullptr); }
    } allocators;
    SRestriction* restriction = nullptr;
    ENTRYLIST* folders = nullptr;
    ULONG flags = 0;
    {
        CSearchCriteriaParser parser(stub_->CurrentStream(), stub_->Tag(), nullptr);
        ASSERT_EQ(parser.Parse(MAPI_UNICODE, kStoreEntryIdSize, reinterpret_cast<const BYTE*>(&finderId),
                               &restriction, &folders, &flags, stub_.get()),
                  S_OK);
    }
    ASSERT_NE(restriction, nullptr);
    ASSERT_EQ(restriction->rt, RES_AND);
    // The count is asserted before the members are indexed; they are expected in the order
    // written, the system time first.
    ASSERT_EQ(restriction->res.resAnd.cRes, 2u);
    const SPropValue* system = restriction->res.resAnd.lpRes[0].res.resProperty.lpProp;
    ASSERT_EQ(system->ulPropTag, kNamedTime);
    EXPECT_EQ(FileTimeTicks(system->Value.ft), FileTimeTicks(values[0].Value.ft));
    const SPropValue* application = restriction->res.resAnd.lpRes[1].res.resProperty.lpProp;
    ASSERT_EQ(application->ulPropTag, kNamedAppTime);
    EXPECT_DOUBLE_EQ(application->Value.at, timed[0].application);
    // Freeing the root releases what was allocated onto it with MAPIAllocateMore, so one call for
    // the tree and one for the folder list are enough.
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(folders);
}

// Three messages whose subject, number and text sort and match differently, so that each expected
// list below fits one reading of the criteria. uids[0] is beta with 7, uids[1] alpha with 2 and
// uids[2] gamma with 9 and an empty text.
TEST_F(MessageCommandsMailboxTest, CriteriaTheWritersWriteAreEvaluatedByTheServer) {
    const std::uint32_t folder = Folder("Searched by the client");
    std::vector<std::uint32_t> uids;
    for (const auto& [subject, number, name] :
         {std::tuple{"beta", 7, u"Hello World"}, std::tuple{"alpha", 2, u"other"}, std::tuple{"gamma", 9, u""}}) {
        const std::uint32_t uid = Save(folder, std::string("Subject: ") + subject + "\r\n\r\nx\r\n");
        // A copy that can be written to, as lpszW is not a pointer to const; it lives until Item
        // has serialised it.
        std::u16string text = name;
        SPropValue values[2];
        values[0].ulPropTag = kNamedLong;
        values[0].Value.l = number;
        values[1].ulPropTag = kNamedText;
        values[1].Value.lpszW = reinterpret_cast<WCHAR*>(text.data());
        std::string reply;
        ASSERT_EQ(SetProps(folder, uid, Item(values[0]) + Item(values[1]), &reply), S_OK) << reply;
        uids.push_back(uid);
    }
    std::int32_t count = 0;
    ASSERT_EQ(stub_->SelectFolder(FolderId(folder), &count, true), S_OK);

    SPropValue seven{};
    seven.ulPropTag = kNamedLong;
    seven.Value.l = 7;
    SRestriction equal{};
    equal.rt = RES_PROPERTY;
    equal.res.resProperty = {RELOP_EQ, kNamedLong, &seven};
    EXPECT_EQ(SearchOrSort(" UID SEARCH ", &equal), (std::vector<std::uint32_t>{uids[0]}));
    SRestriction atLeast = equal;
    atLeast.res.resProperty.relop = RELOP_GE;
    // 7 and 9 are at least 7, and 2 is not, so alpha drops out.
    EXPECT_EQ(SearchOrSort(" UID SEARCH ", &atLeast), (std::vector<std::uint32_t>{uids[0], uids[2]}));

    std::u16string world = u"WORLD";
    SPropValue needle{};
    needle.ulPropTag = kNamedText;
    needle.Value.lpszW = reinterpret_cast<WCHAR*>(world.data());
    SRestriction content{};
    content.rt = RES_CONTENT;
    // Substring and case folding are both needed for "WORLD" to be found in "Hello World".
    content.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, kNamedText, &needle};
    SRestriction either[2] = {content, equal};
    SPropValue two{};
    two.ulPropTag = kNamedLong;
    two.Value.l = 2;
    // The copied restriction still points at seven; it is turned to 2 here without touching
    // `equal`. Beta then matches by its text and alpha by its number, while gamma matches neither.
    either[1].res.resProperty.lpProp = &two;
    SRestriction orList{};
    orList.rt = RES_OR;
    orList.res.resOr = {2, either};
    EXPECT_EQ(SearchOrSort(" UID SEARCH ", &orList), (std::vector<std::uint32_t>{uids[0], uids[1]}));

    // Sorted by subject, then by the number descending, over all three.
    SSortOrderSet bySubject{1, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_ASCEND}}};
    SRestriction any{};
    any.rt = RES_EXIST;
    // Each of the three messages has the number, so "exists" selects them all and the order of the
    // reply is the sort's alone.
    any.res.resExist = {0, kNamedLong, 0};
    EXPECT_EQ(SearchOrSort("", &any, &bySubject), (std::vector<std::uint32_t>{uids[1], uids[0], uids[2]}));
    SSortOrderSet byNumber{1, 0, 0, {{kNamedLong, TABLE_SORT_DESCEND}}};
    // Descending by number: 9, 7, 2.
    EXPECT_EQ(SearchOrSort("", &any, &byNumber), (std::vector<std::uint32_t>{uids[2], uids[0], uids[1]}));
}

}  // namespace
}  // namespace sorvan
