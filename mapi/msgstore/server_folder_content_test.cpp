// The server folder's CopyMessages and DeleteMessages over the fake back end: the choice between
// the server's copy and the support object's, what a failed copy reports and that a move then
// deletes nothing, the list checks of a deletion, and the notifications, counts and table rows a
// deletion changes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/backend/message_set.h"
#include "mapi/common/contents/contents_table_data.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/values/prop_value_makers.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::EntryIdList;
using testing::kInbox;
using testing::kIpmSubtree;
using testing::Messages;
using testing::StoreObject;

// These folder numbers must differ from kInbox, which appears as 112 in the expected texts, and
// from kInbox + 1, which appears as 113.
constexpr ULONG kProjects = 300;
constexpr ULONG kArchive = 301;

// The UIDs of a back-end call's message list, as "folder:uid" texts.
std::vector<std::string> Listed(const MessageSet* set) {
    std::vector<std::string> listed;
    // A call without a set or without a list reads as an empty list, so a wrong call fails a text
    // comparison instead of dereferencing null.
    if (set == nullptr || set->messages == nullptr) {
        return listed;
    }
    for (ULONG k = 0; k < set->messages->cValues; ++k) {
        // The entry bytes are read in place as a StoreEntryId: folderNumber is the folder that
        // holds the message and objectNumber is its UID, so message 7 of folder 112 becomes
        // "112:7".
        const auto* entry = reinterpret_cast<const StoreEntryId*>(set->messages->lpbin[k].lpb);
        listed.push_back(std::to_string(entry->folderNumber) + ":" + std::to_string(entry->objectNumber));
    }
    return listed;
}

// Fixture for the tests below. A test queues answers on the fake back end with the Script methods,
// calls the folder, and then compares the texts that the answers recorded. Answers are used up in
// the order they were queued, so a test must queue them in the order the folder will make its
// calls, and PendingAnswers() being 0 afterwards shows that each expected call was made.
class FolderContentTest : public testing::StoreSuite {
protected:
    FolderContentTest() { store_ = MakeStore(); }
    ~FolderContentTest() override {
        // A derived destructor runs before its base's, so the folders are released while the
        // suite's members are still there.
        for (CMAPIFolder* folder : folders_) {
            folder->Release();
        }
    }

    // Builds a folder directly from property values, without asking the back end for it. The
    // default access contains MAPI_ACCESS_DELETE, which both a move and a deletion check; a test
    // of missing rights passes a narrower mask.
    CMAPIFolder* MakeFolder(CMsgStore* store, ULONG number, const std::vector<SPropValue>& values,
                            ULONG access = 0x3F) {
        auto props = std::make_unique<PropValueList>();
        for (const SPropValue& value : values) {
            EXPECT_EQ(props->Set(&value, 0), 0);
        }
        auto* folder = new CMAPIFolder(store, StoreObject(3, kIpmSubtree), StoreObject(3, number),
                                       std::move(props), access, store->NamedProps());
        // The reference from the construction stays in folders_ and is released by the fixture's
        // destructor, so tests must not release the returned folder themselves.
        folders_.push_back(folder);
        return folder;
    }
    CMAPIFolder* MakeFolder(ULONG number, const std::vector<SPropValue>& values = {}, ULONG access = 0x3F) {
        return MakeFolder(store_, number, values, access);
    }

    // Every back-end copy answers from `results` in turn, recording "target: folder:uid ...".
    void ScriptCopies(std::vector<HRESULT> results) {
        // One answer is queued for each server copy, and CopyToOwnFolder makes one copy per source
        // folder. Two results therefore serve a list that spans two folders, while a single
        // refusal is enough when the loop is expected to stop at the first group.
        for (const HRESULT result : results) {
            // The result is captured by value because the answer runs later, when the loop
            // variable is gone.
            fake_->ScriptCopyMessages([this, result](const StoreEntryId&, const StoreEntryId& target, ULONG,
                                                     ULONG, MessageSet* set) {
                // The recorded text names the target first and then the group's messages, for
                // example "300: 112:7 112:9" for messages 7 and 9 copied from folder 112 into 300.
                std::string line = std::to_string(target.objectNumber) + ":";
                for (const std::string& item : Listed(set)) {
                    line += " " + item;
                }
                copies_.push_back(line);
                return result;
            });
        }
    }
    // A deletion: the \\Deleted mark of each of `groups` source folders, then the expunge.
    void ScriptDelete(HRESULT result, int groups = 1) {
        // DeleteListedMessages marks each source folder's messages with a separate SetMessageFlags
        // call, so the number of answers must equal the number of distinct folders in the list and
        // not the number of messages.
        for (int k = 0; k < groups; ++k) {
            fake_->ScriptSetMessageFlags(
                [this](const StoreEntryId& folder, const ENTRYLIST* messages, ULONG add, ULONG flags) {
                    // Adding flag 0x08 is the server's deleted mark. Without it the expunge would
                    // answer OK and remove nothing, so both the direction and the bit are checked.
                    EXPECT_EQ(add, 1u);
                    EXPECT_EQ(flags, 0x08u);
                    marks_.push_back(std::to_string(folder.objectNumber) + ": " +
                                     std::to_string(messages->cValues));
                    return S_OK;
                });
        }
        // The expunge is queued last because it must follow the marks of all groups: it is a
        // single call for the whole list, even when the list spans several folders.
        ScriptExpunge(result);
    }
    // Kept apart from ScriptDelete so that a test can queue a repeated expunge without a second
    // round of marks.
    void ScriptExpunge(HRESULT result) {
        fake_->ScriptDeleteMessages(
            [this, result](const StoreEntryId& folder, ULONG mode, MessageSet* set, bool scan) {
                // The text holds the folder's type and number, the mode, and then the messages, as
                // in "3 112 mode 16 open-objects: 112:7". The words "scan" and "open-objects"
                // appear only when those arguments are set, so comparing the whole line also
                // checks that no scan was asked for and that the store's open objects were handed
                // over.
                std::string line = std::to_string(folder.type) + " " + std::to_string(folder.objectNumber) +
                                   " mode " + std::to_string(mode) + (scan ? " scan" : "") +
                                   (set->openObjects != nullptr ? " open-objects" : "") + ":";
                for (const std::string& item : Listed(set)) {
                    line += " " + item;
                }
                deletes_.push_back(line);
                return result;
            });
    }

    static LONG LongOf(CMAPIFolder* folder, ULONG tag) {
        const SPropValue* held = folder->Props()->GetEntry(tag, nullptr);
        // A missing property gives -1000, which no test expects as a count, so it cannot be
        // mistaken for a count that fell to 0.
        return held == nullptr ? -1000 : held->Value.l;
    }

    // The count keeps growing during a test. Tests that loop over cases, or that make calls
    // beforehand, compare it with a value taken earlier.
    std::size_t SupportCalls(const std::string& method) const { return support_->CallCount(method); }

    CMsgStore* store_ = nullptr;
    // Holds one reference to each folder made by MakeFolder, including the folders of earlier
    // cases in a loop, until the test ends.
    std::vector<CMAPIFolder*> folders_;
    // The three lists below are filled by the scripted answers while the folder's method runs.
    // They grow from case to case unless a test clears them.
    std::vector<std::string> copies_;
    std::vector<std::string> deletes_;
    std::vector<std::string> marks_;
};

// Each case copies the same three messages from two source folders, and the scripted results
// decide how far the loop in CopyToOwnFolder gets. The result must be S_OK when all were copied,
// the first failure when none was, and a partial warning in between; a move must then delete
// exactly the copied sources.
TEST_F(FolderContentTest, CopyMessagesReportsWhatTheServerCopyDidAndMovesOnlyWhatWasCopied) {
    struct Case {
        const char* name;
        ULONG flags;
        std::vector<HRESULT> copyResults;  // one per source folder tried
        HRESULT deleteResult;              // scripted only when a deletion is expected
        HRESULT expected;
        // The expected copies also show where the loop stopped: after a refusal of the first
        // group, the second folder's copy is missing from the list.
        std::vector<std::string> copies;
        std::vector<std::string> deletes;
    };
    // This is not the lost-connection code, so the loop stops at once and does not look for copies
    // in the destination.
    const HRESULT refused = MAPI_E_CALL_FAILED;
    const Case cases[] = {
        {"a copy", 0, {S_OK, S_OK}, S_OK, S_OK, {"300: 112:7 112:9", "300: 113:4"}, {}},
        {"a move copies per folder, then deletes the whole list",
         MESSAGE_MOVE,
         {S_OK, S_OK},
         S_OK,
         S_OK,
         {"300: 112:7 112:9", "300: 113:4"},
         {"3 112 mode 16 open-objects: 112:7 112:9 113:4"}},
        // Nothing was copied: the failure itself, not a warning that some mail moved.
        {"the first copy refused", 0, {refused}, S_OK, refused, {"300: 112:7 112:9"}, {}},
        {"a move whose first copy is refused deletes nothing",
         MESSAGE_MOVE,
         {refused},
         S_OK,
         refused,
         {"300: 112:7 112:9"},
         {}},
        // The first folder's messages were copied: their sources go, the others stay.
        {"a move whose second copy is refused deletes the first folder's sources",
         MESSAGE_MOVE,
         {S_OK, refused},
         S_OK,
         MAPI_W_PARTIAL_COMPLETION,
         {"300: 112:7 112:9", "300: 113:4"},
         {"3 112 mode 16 open-objects: 112:7 112:9"}},
        {"a network failure on the second copy",
         0,
         {S_OK, MAPI_E_NETWORK_ERROR},
         S_OK,
         MAPI_W_PARTIAL_COMPLETION,
         {"300: 112:7 112:9", "300: 113:4"},
         {}},
        {"a move whose deletion fails reports that failure",
         MESSAGE_MOVE,
         {S_OK, S_OK},
         MAPI_E_NETWORK_ERROR,
         MAPI_E_NETWORK_ERROR,
         {"300: 112:7 112:9", "300: 113:4"},
         {"3 112 mode 16 open-objects: 112:7 112:9 113:4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders belong to the same store and so share a back end, which is what makes
        // CopyMessages choose the server's copy over the support object's.
        CMAPIFolder* source = MakeFolder(kInbox);
        CMAPIFolder* destination = MakeFolder(kProjects);
        copies_.clear();
        deletes_.clear();
        fake_->ClearCalls();
        ScriptCopies(c.copyResults);
        if (!c.deletes.empty()) {
            // The marks to expect follow from the expected deletion text: if it names a message of
            // folder 113, both source folders are marked, otherwise only 112. One answer too many
            // would show up in PendingAnswers() below.
            ScriptDelete(c.deleteResult, c.deletes[0].find("113:") != std::string::npos ? 2 : 1);
        }
        // The messages of folder 112 stand on both sides of the one from 113. Grouping by first
        // appearance turns 112:7, 113:4, 112:9 into the groups {7, 9} and {4}, which is why the
        // later deletion lists 7, 9, 4 and not the caller's order.
        EntryIdList list(
            {StoreObject(5, 7, kInbox), StoreObject(5, 4, kInbox + 1), StoreObject(5, 9, kInbox)});
        // The parameter is a void pointer that the folder reads back as an IUnknown, so the object
        // must be converted to its interface pointer before it loses its type. Passing the
        // CMAPIFolder pointer itself would rely on the layout of its bases.
        EXPECT_EQ(source->CopyMessages(list.get(), nullptr, static_cast<IMAPIFolder*>(destination), 0,
                                       nullptr, c.flags),
                  c.expected);
        EXPECT_EQ(copies_, c.copies);
        EXPECT_EQ(deletes_, c.deletes);
        EXPECT_EQ(SupportCalls("CopyMessages"), 0u);
        // No answer may be left over. A move that skipped its deletion, or a loop that stopped too
        // early, would leave one.
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

// A copy whose answer went with the connection may have been done: the messages of that folder
// are looked for in the destination by their Message-ID, and the result and a move's deletions
// follow what was found.
TEST_F(FolderContentTest, ACopyWhoseAnswerWasLostIsResolvedByMessageIdInTheDestination) {
    // CopyToOwnFolder looks for the copies only when the result equals kConnectionLost, so this
    // value has to match that constant for the cases to reach the look-up.
    constexpr HRESULT lost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
    // What happens to one message in the look-up. Three of the four outcomes count as not copied:
    // nothing found, no Message-ID to search by, and a search that fails. In each of them the
    // source is kept, so a message may exist twice but is not lost.
    enum class Copy { kFound, kNotFound, kNoMessageId, kLookUpFails };
    struct Case {
        const char* name;
        ULONG flags;
        std::vector<HRESULT> copyResults;
        Copy seven;  // the first folder's messages 7 and 9
        Copy nine;
        HRESULT expected;
        std::vector<std::string> deletes;
        // The searches expected, as the destination's number and the Message-ID. A message without
        // an ID leaves no entry, because no search is made for it.
        std::vector<std::string> lookUps;
    };
    const std::string head = "3 112 mode 16 open-objects:";
    const Case cases[] = {
        {"both copies found: the copy goes on with the next folder",
         MESSAGE_MOVE,
         {lost, S_OK},
         Copy::kFound,
         Copy::kFound,
         S_OK,
         {head + " 112:7 112:9 113:4"},
         {"300 <7@example.com>", "300 <9@example.com>"}},
        {"a plain copy found whole",
         0,
         {lost, S_OK},
         Copy::kFound,
         Copy::kFound,
         S_OK,
         {},
         {"300 <7@example.com>", "300 <9@example.com>"}},
        {"one copy found",
         MESSAGE_MOVE,
         {lost},
         Copy::kFound,
         Copy::kNotFound,
         MAPI_W_PARTIAL_COMPLETION,
         {head + " 112:7"},
         {"300 <7@example.com>", "300 <9@example.com>"}},
        {"no copy found",
         MESSAGE_MOVE,
         {lost},
         Copy::kNotFound,
         Copy::kNotFound,
         lost,
         {},
         {"300 <7@example.com>", "300 <9@example.com>"}},
        {"a message without a Message-ID keeps its source",
         MESSAGE_MOVE,
         {lost},
         Copy::kNoMessageId,
         Copy::kFound,
         MAPI_W_PARTIAL_COMPLETION,
         {head + " 112:9"},
         {"300 <9@example.com>"}},
        {"a failed look-up keeps its source",
         MESSAGE_MOVE,
         {lost},
         Copy::kFound,
         Copy::kLookUpFails,
         MAPI_W_PARTIAL_COMPLETION,
         {head + " 112:7"},
         {"300 <7@example.com>", "300 <9@example.com>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMAPIFolder* source = MakeFolder(kInbox);
        CMAPIFolder* destination = MakeFolder(kProjects);
        copies_.clear();
        deletes_.clear();
        ScriptCopies(c.copyResults);
        std::vector<std::string> lookUps;
        // FindCopiesByMessageId opens a message and then searches for it before going on to the
        // next, so the answers are queued per message in group order, 7 before 9. Message 4 of
        // folder 113 needs none: its copy either succeeds or is never tried.
        for (const std::pair<ULONG, Copy>& message : {std::pair{7u, c.seven}, std::pair{9u, c.nine}}) {
            const ULONG uid = message.first;
            const Copy outcome = message.second;
            const std::u16string id =
                u"<" + std::u16string(1, static_cast<char16_t>(u'0' + uid)) + u"@example.com>";
            // The ID text, the UID and the outcome are captured by value, since the answer runs
            // inside CopyMessages after this iteration's locals are gone.
            fake_->ScriptOpenObject([id, uid, outcome](ULONG, const StoreEntryId& entry, NamedPropCache*,
                                                       PropValueList* props, ULONG*, CTableData**,
                                                       BodyStructurePart**, bool) {
                EXPECT_EQ(entry.objectNumber, uid);
                if (outcome != Copy::kNoMessageId) {
                    const SPropValue value =
                        TextProp(PR_INTERNET_MESSAGE_ID_W, reinterpret_cast<const WCHAR*>(id.c_str()));
                    EXPECT_EQ(props->Set(&value, 0), 0);
                }
                return S_OK;
            });
            // With no Message-ID the folder does not call FindMessageById, so a queued answer
            // would be taken by the next message or left pending.
            if (outcome == Copy::kNoMessageId) {
                continue;
            }
            // The list of searches can be captured by reference because it lives until the end of
            // this case, and the answers run before that.
            fake_->ScriptFindMessageById(
                [&lookUps, outcome](const StoreEntryId& folder, const char* messageId, ULONG* found) {
                    lookUps.push_back(std::to_string(folder.objectNumber) + " " + messageId);
                    if (outcome == Copy::kFound) {
                        *found = 500;
                        return S_OK;
                    }
                    // The two failures differ in code but must have the same effect, since only
                    // S_OK counts as a copy found.
                    return outcome == Copy::kNotFound ? MAPI_E_NOT_FOUND : MAPI_E_NETWORK_ERROR;
                });
        }
        if (!c.deletes.empty()) {
            ScriptDelete(S_OK, c.deletes[0].find("113:") != std::string::npos ? 2 : 1);
        }
        EntryIdList list(
            {StoreObject(5, 7, kInbox), StoreObject(5, 4, kInbox + 1), StoreObject(5, 9, kInbox)});
        // When all of a lost group's copies are found, the loop goes on to folder 113, which uses
        // up the second copy result. When any is missing it stops there, so those cases queue one
        // result only.
        EXPECT_EQ(source->CopyMessages(list.get(), nullptr, static_cast<IMAPIFolder*>(destination), 0,
                                       nullptr, c.flags),
                  c.expected);
        EXPECT_EQ(deletes_, c.deletes);
        EXPECT_EQ(lookUps, c.lookUps);
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

// A deletion whose expunge was cut with the connection is sent once more (expunging the same UIDs
// again does no harm); a second loss is the result.
TEST_F(FolderContentTest, ACutExpungeIsSentOnceMore) {
    constexpr HRESULT lost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
    struct Case {
        const char* name;
        std::vector<HRESULT> results;
        HRESULT expected;
        // A successful deletion of the two listed messages lowers the count from 5 to 3. A failed
        // one returns before the counts are touched and leaves 5.
        LONG countAfter;
    };
    const Case cases[] = {
        {"the second expunge succeeds", {lost, S_OK}, S_OK, 3},
        {"both are cut", {lost, lost}, lost, 5},
        {"a refusal is not sent again", {MAPI_E_CALL_FAILED}, MAPI_E_CALL_FAILED, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder object per case starts again at 5, whatever the earlier cases did to
        // theirs.
        CMAPIFolder* folder = MakeFolder(kInbox, {LongProp(PR_CONTENT_COUNT, 5)});
        deletes_.clear();
        // Marked once; only the expunge is sent again.
        ScriptDelete(c.results[0]);
        // The first result was queued together with the mark, so the rest start at index 1.
        for (std::size_t k = 1; k < c.results.size(); ++k) {
            ScriptExpunge(c.results[k]);
        }
        EntryIdList list(Messages(kInbox, {7, 8}));
        EXPECT_EQ(folder->DeleteMessages(list.get(), 0, nullptr, 0), c.expected);
        // Shows how many expunges were sent: two after a cut connection, whatever the second one
        // answers, and one after a plain refusal.
        EXPECT_EQ(deletes_.size(), c.results.size());
        EXPECT_EQ(LongOf(folder, PR_CONTENT_COUNT), c.countAfter);
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

// The refusals and the empty lists must all be settled before the back end is called. The
// parameter checks come first, then the right to delete for a move, then the choice of
// destination, and the empty list last.
TEST_F(FolderContentTest, CopyMessagesChecksItsArgumentsAndRightsBeforeTheServer) {
    CMAPIFolder* destination = MakeFolder(kProjects);
    // Lacks MAPI_ACCESS_DELETE, which is needed for a move but not for a copy.
    CMAPIFolder* readOnly = MakeFolder(kInbox, {}, MAPI_ACCESS_READ | MAPI_ACCESS_MODIFY);
    CMAPIFolder* source = MakeFolder(kInbox);
    EntryIdList one(Messages(kInbox, {7}));
    EntryIdList empty({});
    EntryIdList shortEntry(Messages(kInbox, {7}));
    // The size claims 20 bytes where an identifier has 36. Accepting it would let the UID and
    // folder number be read from beyond the stated end.
    shortEntry.Bins()[0].cb = 20;
    EntryIdList nullEntry(Messages(kInbox, {7}));
    // The size stays right here and only the pointer is null, so the two halves of the entry check
    // are tested apart.
    nullEntry.Bins()[0].lpb = nullptr;
    struct Case {
        const char* name;
        CMAPIFolder* folder;
        LPENTRYLIST list;
        LPVOID destination;
        ULONG flags;
        HRESULT expected;
    };
    // The read-only copy uses the empty list on purpose: it passes the rights check and ends with
    // S_OK without needing a scripted server copy.
    const Case cases[] = {
        {"a move needs the right to delete", readOnly, one.get(), static_cast<IMAPIFolder*>(destination),
         MESSAGE_MOVE, E_ACCESSDENIED},
        {"a copy does not", readOnly, empty.get(), static_cast<IMAPIFolder*>(destination), 0, S_OK},
        {"an empty list copies nothing", source, empty.get(), static_cast<IMAPIFolder*>(destination),
         MESSAGE_MOVE, S_OK},
        {"no list", source, nullptr, static_cast<IMAPIFolder*>(destination), 0, MAPI_E_INVALID_PARAMETER},
        {"no destination", source, one.get(), nullptr, 0, MAPI_E_INVALID_PARAMETER},
        {"an entry shorter than a message's", source, shortEntry.get(),
         static_cast<IMAPIFolder*>(destination), 0, MAPI_E_INVALID_PARAMETER},
        {"an entry without bytes", source, nullEntry.get(), static_cast<IMAPIFolder*>(destination), 0,
         MAPI_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearCalls();
        EXPECT_EQ(c.folder->CopyMessages(c.list, nullptr, c.destination, 0, nullptr, c.flags), c.expected);
        EXPECT_TRUE(fake_->Calls().empty());
    }
}

// A destination that is not this provider's folder, or one of another store of this provider,
// goes to the support object, or is declined when the caller allows it. The support object's copy
// refuses an object that is not a folder before it reads anything; into another store it opens
// each message through the source (the fake back end has none to give) and a failed move keeps
// the source: nothing is deleted.
TEST_F(FolderContentTest, CopyMessagesToAnotherStoreGoesThroughTheSupportObject) {
    CMAPIFolder* source = MakeFolder(kInbox);
    FakeBackEnd* otherServer = FakeBackEnd::Create();
    FakeBackEnd* ownServer = fake_;
    // MakeStore builds its store over the back end that fake_ points to at that moment. Swapping
    // the pointer gives the second store a server of its own, and it must be put back so that the
    // checks below look at the source's server again.
    fake_ = otherServer;
    CMsgStore* otherStore = MakeStore();
    fake_ = ownServer;
    // This folder answers the provider's own interface but has a different back end.
    // SameStoreFolder therefore reports a provider folder yet returns null, and the copy goes to
    // the support object.
    CMAPIFolder* elsewhere = MakeFolder(otherStore, kProjects, {});
    // Any object that does not answer this provider's folder interface.
    mapi::test::MemoryStore* foreign = mapi::test::MemoryStore::Create();

    EntryIdList one(Messages(kInbox, {7}));
    EntryIdList empty({});
    struct Case {
        const char* name;
        LPVOID destination;
        LPENTRYLIST list;
        ULONG flags;
        HRESULT expected;
        std::size_t supportCopies;
        // The calls expected on the source's server. Only the copy into the other store gets as
        // far as opening a message there.
        std::vector<sorvan::BackEndOp> sourceCalls;
    };
    const Case cases[] = {
        {"another provider's object", static_cast<IUnknown*>(foreign), one.get(), 0,
         MAPI_E_INTERFACE_NOT_SUPPORTED, 1, {}},
        {"another provider's object, even with an empty list", static_cast<IUnknown*>(foreign), empty.get(),
         0, MAPI_E_INTERFACE_NOT_SUPPORTED, 1, {}},
        {"another provider's object, declined", static_cast<IUnknown*>(foreign), one.get(), MAPI_DECLINE_OK,
         MAPI_E_DECLINE_COPY, 0, {}},
        {"another store of this provider", static_cast<IMAPIFolder*>(elsewhere), one.get(), MESSAGE_MOVE,
         MAPI_E_NO_SUPPORT, 1, {sorvan::BackEndOp::kOpenObject}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearCalls();
        otherServer->ClearCalls();
        // Earlier cases have already added to the count, so each case checks the difference.
        const std::size_t before = SupportCalls("CopyMessages");
        EXPECT_EQ(source->CopyMessages(c.list, nullptr, c.destination, 0, nullptr, c.flags), c.expected);
        EXPECT_EQ(SupportCalls("CopyMessages") - before, c.supportCopies);
        EXPECT_EQ(fake_->Calls(), c.sourceCalls);
        // The other store's server is not called in any case, so no copy was written there.
        EXPECT_TRUE(otherServer->Calls().empty());
    }
    // These two were created by the test itself and are released here; the folder of the other
    // store is in folders_ and goes with the fixture.
    foreign->Release();
    otherServer->Release();
}

TEST_F(FolderContentTest, DeleteMessagesRefusesWhatItCannotDeleteBeforeTheServer) {
    CMAPIFolder* readOnly = MakeFolder(kArchive, {}, MAPI_ACCESS_READ | MAPI_ACCESS_MODIFY);
    CMAPIFolder* folder = MakeFolder(kInbox);
    EntryIdList one(Messages(kInbox, {7}));
    EntryIdList empty({});
    std::vector<StoreEntryId> mixed = Messages(kInbox, {7, 8});
    // The second entry is still a message and differs from the first only in the associated bit.
    // Comparing neighbours in the list is enough to find it, and one expunge could not serve both
    // kinds because the folder's type depends on that bit.
    mixed[1].type = 5 | kEntryIdAssociated;
    EntryIdList mixedList(mixed);
    EntryIdList longEntry(Messages(kInbox, {7}));
    // The size must match exactly, so an entry that claims 40 bytes is refused just like a short
    // one.
    longEntry.Bins()[0].cb = 40;
    struct Case {
        const char* name;
        CMAPIFolder* folder;
        LPENTRYLIST list;
        HRESULT expected;
    };
    // An empty deletion gives a warning, MAPI_W_PARTIAL_COMPLETION, whereas an empty copy gives
    // S_OK. Callers that test with FAILED see neither as an error.
    const Case cases[] = {
        {"no right to delete", readOnly, one.get(), E_ACCESSDENIED},
        {"an empty list", folder, empty.get(), MAPI_W_PARTIAL_COMPLETION},
        {"normal and associated messages together", folder, mixedList.get(), MAPI_E_NO_SUPPORT},
        {"no list", folder, nullptr, MAPI_E_INVALID_PARAMETER},
        {"an entry longer than a message's", folder, longEntry.get(), MAPI_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearCalls();
        EXPECT_EQ(c.folder->DeleteMessages(c.list, 0, nullptr, 0), c.expected);
        EXPECT_TRUE(fake_->Calls().empty());
    }
}

// Each case deletes three messages. Normal ones lower PR_CONTENT_COUNT, 5 to 2, and associated
// ones lower PR_ASSOC_CONTENT_COUNT instead, where 1 less 3 stops at 0 and does not go negative.
TEST_F(FolderContentTest, DeleteMessagesTellsEachDeletionThenTheFolderAndLowersItsCounts) {
    struct Case {
        const char* name;
        BYTE type;
        LONG countBefore;
        LONG countAfter;
        LONG assocAfter;
        // The first number is the folder type sent with the expunge. It is 3 for normal messages
        // and 67 for associated ones, which is MAPI_FOLDER with the associated bit added.
        std::string deleteLine;
    };
    const Case cases[] = {
        {"three normal messages", 5, 5, 2, 1, "3 112 mode 16 open-objects: 112:7 112:8 112:9"},
        {"more deletions than the count held stops at 0", 5, 2, 0, 1,
         "3 112 mode 16 open-objects: 112:7 112:8 112:9"},
        {"three associated messages", 5 | kEntryIdAssociated, 5, 5, 0,
         "67 112 mode 16 open-objects: 112:7 112:8 112:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingSink heard;
        store_->SetNotificationListener(heard.Sink());
        const testing::RecordingSink subscriber;
        ULONG_PTR connection = 0;
        ASSERT_EQ(store_->Advise(0, nullptr, fnevObjectDeleted | fnevObjectModified, subscriber.Sink(),
                                 &connection),
                  S_OK);

        CMAPIFolder* folder =
            MakeFolder(kInbox, {LongProp(PR_CONTENT_COUNT, c.countBefore), LongProp(PR_CONTENT_UNREAD, 1),
                                LongProp(PR_ASSOC_CONTENT_COUNT, 1)});
        // A second object for the same folder. The deletion is called on the first one only, and
        // the counts must change in both.
        CMAPIFolder* twin =
            MakeFolder(kInbox, {LongProp(PR_CONTENT_COUNT, c.countBefore), LongProp(PR_CONTENT_UNREAD, 1),
                                LongProp(PR_ASSOC_CONTENT_COUNT, 1)});
        deletes_.clear();
        ScriptDelete(S_OK);
        EntryIdList list(Messages(kInbox, {7, 8, 9}, c.type));
        ASSERT_EQ(folder->DeleteMessages(list.get(), 0, nullptr, 0), S_OK);
        EXPECT_EQ(deletes_, std::vector<std::string>{c.deleteLine});
        for (CMAPIFolder* instance : {folder, twin}) {
            EXPECT_EQ(LongOf(instance, PR_CONTENT_COUNT), c.countAfter);
            // Without an open contents table nothing shows a message unread.
            EXPECT_EQ(LongOf(instance, PR_CONTENT_UNREAD), 1);
            EXPECT_EQ(LongOf(instance, PR_ASSOC_CONTENT_COUNT), c.assocAfter);
        }
        using testing::HeardEvent;
        // One event per message comes first, in list order, and then a single one for the folder,
        // whose tag list begins with PR_CONTENT_COUNT. A listener thus hears of the folder's
        // change after the deletions that caused it.
        EXPECT_EQ(heard.Events(),
                  (std::vector<HeardEvent>{{fnevObjectDeleted, MAPI_MESSAGE, 7, 0},
                                           {fnevObjectDeleted, MAPI_MESSAGE, 8, 0},
                                           {fnevObjectDeleted, MAPI_MESSAGE, 9, 0},
                                           {fnevObjectModified, MAPI_FOLDER, kInbox, PR_CONTENT_COUNT}}));
        // The sinks are locals of this case, so the store has to let go of them before they are
        // destroyed.
        store_->SetNotificationListener(nullptr);
        EXPECT_EQ(store_->Unadvise(connection), S_OK);
    }
}

TEST_F(FolderContentTest, AFailedDeletionChangesNothingAndTellsNobody) {
    CMAPIFolder* folder = MakeFolder(kInbox, {LongProp(PR_CONTENT_COUNT, 5)});
    // This failure is not the lost-connection code, so one expunge answer is enough.
    ScriptDelete(MAPI_E_NETWORK_ERROR);
    EntryIdList list(Messages(kInbox, {7, 8}));
    // Taken before the call, so that any earlier notifications do not count against the deletion.
    const std::size_t notified = SupportCalls("Notify");
    EXPECT_EQ(folder->DeleteMessages(list.get(), 0, nullptr, 0), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(LongOf(folder, PR_CONTENT_COUNT), 5);
    EXPECT_EQ(SupportCalls("Notify"), notified);
}

// The unread count falls only for a message whose row in the open contents table shows it unread.
TEST_F(FolderContentTest, DeleteMessagesLowersTheUnreadCountByTheContentsTableRows) {
    CMAPIFolder* folder = MakeFolder(kInbox, {LongProp(PR_CONTENT_COUNT, 3), LongProp(PR_CONTENT_UNREAD, 2)});
    // Gives the contents table its three messages when it is opened below. Message 10 is left out
    // on purpose.
    fake_->ScriptSearch([](const StoreEntryId&, CommandBuffer&, UidArray* uids) {
        for (const ULONG uid : {7u, 8u, 9u}) {
            uids->Add(uid);
        }
        return S_OK;
    });
    LPMAPITABLE view = nullptr;
    // ShowsUnread answers false while no contents table is open, so the table must exist before
    // the deletion for the unread count to change.
    ASSERT_EQ(folder->GetContentsTable(0, &view), S_OK);
    // 7 read, 8 unread, 9 unread; no row for 10.
    for (const auto& [uid, flags] : std::vector<std::pair<ULONG, ULONG>>{{7, MSGFLAG_READ}, {8, 0}, {9, 0}}) {
        // The row key is the UID in the first four bytes and the folder's number in the next four.
        // It has to match the key that ShowsUnread builds, or the deletion would not find the
        // rows.
        BYTE key[8];
        std::memcpy(key, &uid, 4);
        const ULONG inbox = kInbox;
        std::memcpy(key + 4, &inbox, 4);
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_INSTANCE_KEY;
        values[0].Value.bin = {sizeof key, key};
        values[1].ulPropTag = PR_MESSAGE_FLAGS;
        values[1].Value.l = static_cast<LONG>(flags);
        SRow row{0, 2, values};
        CBackEnd::ScopedLock lock(fake_);  // as the server's events hold it
        ASSERT_EQ(folder->ContentsTableData()->HrModifyRow(&row), S_OK);
    }
    ScriptDelete(S_OK);
    // The list covers the three possibilities: a row shown as read, a row shown as unread, and a
    // message with no row.
    EntryIdList list(Messages(kInbox, {7, 8, 10}));
    ASSERT_EQ(folder->DeleteMessages(list.get(), 0, nullptr, 0), S_OK);
    EXPECT_EQ(LongOf(folder, PR_CONTENT_COUNT), 0);
    // Only message 8 lowers the count, from 2 to 1. Message 7 is read, and message 10 has no row
    // and so is not taken for unread, although all three lower the total from 3 to 0.
    EXPECT_EQ(LongOf(folder, PR_CONTENT_UNREAD), 1);
    // The deleted rows are gone; 9 stays.
    for (const auto& [uid, present] :
         std::vector<std::pair<ULONG, bool>>{{7, false}, {8, false}, {9, true}}) {
        SCOPED_TRACE(uid);
        BYTE key[8];
        std::memcpy(key, &uid, 4);
        const ULONG inbox = kInbox;
        std::memcpy(key + 4, &inbox, 4);
        SPropValue index{};
        index.ulPropTag = PR_INSTANCE_KEY;
        index.Value.bin = {sizeof key, key};
        LPSRow row = nullptr;
        const HRESULT found = folder->ContentsTableData()->HrQueryRow(&index, &row, nullptr);
        // A missing row may show as a failure or as a null row, so both are tested before a row
        // counts as present.
        EXPECT_EQ(SUCCEEDED(found) && row != nullptr, present);
        MAPIFreeBuffer(row);
    }
    view->Release();
}

// MESSAGE_DIALOG without a progress object asks the support object for one and releases it.
TEST_F(FolderContentTest, ADeletionWithADialogUsesTheSupportObjectsProgressObject) {
    CMAPIFolder* folder = MakeFolder(kInbox);
    // Two complete deletions are queued, one for the call with the dialog flag and one for the
    // call without it.
    ScriptDelete(S_OK);
    ScriptDelete(S_OK);
    EntryIdList list(Messages(kInbox, {7}));
    ASSERT_EQ(folder->DeleteMessages(list.get(), 0, nullptr, MESSAGE_DIALOG), S_OK);
    EXPECT_EQ(SupportCalls("DoProgressDialog"), 1u);
    // The progress object is held only for the length of the deletion, so its release must be seen
    // as soon as the call returns.
    EXPECT_EQ(SupportCalls("Progress.Release"), 1u);
    ASSERT_EQ(folder->DeleteMessages(list.get(), 0, nullptr, 0), S_OK);
    // The count stays at 1, since without MESSAGE_DIALOG no progress object is asked for.
    EXPECT_EQ(SupportCalls("DoProgressDialog"), 1u);
}

// Search criteria belong to search folders; a stop is told even when the server refuses it, and a
// later accepted criteria clears the stopped and idle bits.
TEST_F(FolderContentTest, SearchCriteriaOnlyOnASearchFolderAndAStopIsAlwaysTold) {
    CMAPIFolder* plain = MakeFolder(kArchive);
    fake_->ClearCalls();
    SRestriction restriction{};
    restriction.rt = RES_EXIST;
    restriction.res.resExist.ulPropTag = PR_SUBJECT_W;
    EXPECT_EQ(plain->SetSearchCriteria(&restriction, nullptr, 0), MAPI_E_NOT_INITIALIZED);
    ULONG state = 0;
    // The output pointers may be null here because the folder is refused before they are handed to
    // the back end.
    EXPECT_EQ(plain->GetSearchCriteria(0, nullptr, nullptr, &state), MAPI_E_NOT_INITIALIZED);
    EXPECT_TRUE(fake_->Calls().empty());

    // The PR_FOLDER_TYPE value is what sets this folder apart from the plain one above.
    CMAPIFolder* search = MakeFolder(kProjects, {LongProp(PR_FOLDER_TYPE, FOLDER_SEARCH)});
    fake_->ClearCalls();
    testing::RecordingSink heard;
    store_->SetNotificationListener(heard.Sink());
    const testing::RecordingSink subscriber;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store_->Advise(0, nullptr, fnevSearchComplete, subscriber.Sink(), &connection), S_OK);

    // No restriction and no stop: nothing to send.
    fake_->ClearCalls();
    EXPECT_EQ(search->SetSearchCriteria(nullptr, nullptr, 0), S_OK);
    EXPECT_TRUE(fake_->Calls().empty());

    // The server refuses the stop, yet the call below must return S_OK, raise the event and set
    // the stopped bit, because the server's answer is ignored.
    fake_->ScriptResult(BackEndOp::kStopSearch, MAPI_E_CALL_FAILED);
    EXPECT_EQ(search->SetSearchCriteria(nullptr, nullptr, STOP_SEARCH), S_OK);
    EXPECT_EQ(heard.Events(),
              (std::vector<testing::HeardEvent>{{fnevSearchComplete, MAPI_FOLDER, kProjects, 0}}));
    EXPECT_NE(search->TypeWord() & kFolderSearchStopped, 0u);

    fake_->ScriptResult(BackEndOp::kSetSearchCriteria, MAPI_E_CALL_FAILED);
    EXPECT_EQ(search->SetSearchCriteria(&restriction, nullptr, RECURSIVE_SEARCH), MAPI_E_CALL_FAILED);
    // Refused criteria leave the folder marked as stopped; the bits are cleared only after the
    // server accepts.
    EXPECT_NE(search->TypeWord() & kFolderSearchStopped, 0u);
    fake_->ScriptSetSearchCriteria(
        [&](const StoreEntryId& folder, const SRestriction* given, const ENTRYLIST*, ULONG flags) {
            EXPECT_EQ(folder.objectNumber, kProjects);
            // Compares addresses, so it checks that the caller's restriction is passed on as it is
            // and not as a copy.
            EXPECT_EQ(given, &restriction);
            EXPECT_EQ(flags, RECURSIVE_SEARCH);
            return S_OK;
        });
    EXPECT_EQ(search->SetSearchCriteria(&restriction, nullptr, RECURSIVE_SEARCH), S_OK);
    EXPECT_EQ(search->TypeWord() & (kFolderSearchStopped | kFolderSearchIdle), 0u);

    // The parameter named state is the pointer passed through by the folder, and writing to it
    // sets the test's own variable of the same name.
    fake_->ScriptGetSearchCriteria(
        [](const StoreEntryId& folder, ULONG, SRestriction**, ENTRYLIST**, ULONG* state, bool) {
            EXPECT_EQ(folder.objectNumber, kProjects);
            *state = SEARCH_RUNNING;
            return S_OK;
        });
    EXPECT_EQ(search->GetSearchCriteria(0, nullptr, nullptr, &state), S_OK);
    EXPECT_EQ(state, static_cast<ULONG>(SEARCH_RUNNING));
    store_->SetNotificationListener(nullptr);
    EXPECT_EQ(store_->Unadvise(connection), S_OK);
    EXPECT_EQ(fake_->PendingAnswers(), 0u);
}

TEST_F(FolderContentTest, GetMessageStatusChecksTheIdentifierAndReadsTheServersValue) {
    CMAPIFolder* folder = MakeFolder(kInbox);
    struct Case {
        const char* name;
        StoreEntryId entry;
        // The size told to the method, chosen apart from the identifier itself. Only exactly 36 is
        // accepted, so both 35 and 40 are refused although the bytes are those of a valid message.
        ULONG size;
        bool held;  // the server's list holds a status
        HRESULT expected;
    };
    const Case cases[] = {
        {"a message with a status", StoreObject(5, 7, kInbox), 36, true, S_OK},
        {"a message without one", StoreObject(5, 7, kInbox), 36, false, MAPI_E_NOT_FOUND},
        {"a short identifier", StoreObject(5, 7, kInbox), 35, true, MAPI_E_INVALID_ENTRYID},
        {"a longer one", StoreObject(5, 7, kInbox), 40, true, MAPI_E_INVALID_ENTRYID},
        {"a folder's identifier", StoreObject(3, kInbox), 36, true, MAPI_E_INVALID_ENTRYID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearCalls();
        // An identifier that is refused must not cause an open, so an answer is queued only for
        // the cases that pass the check.
        const bool reaches = c.expected != MAPI_E_INVALID_ENTRYID;
        if (reaches) {
            fake_->ScriptOpenObject([&c](ULONG flags, const StoreEntryId& entry, NamedPropCache*,
                                         PropValueList* props, ULONG*, CTableData**, BodyStructurePart**,
                                         bool) {
                EXPECT_EQ(entry.objectNumber, 7u);
                // The caller passes flags of 0, so this bit can only come from the kOpenInternal
                // flag that GetMessageStatus adds.
                EXPECT_NE(flags & 0x80000000u, 0u);
                if (c.held) {
                    const SPropValue status = LongProp(PR_MSG_STATUS, 0x1234);
                    EXPECT_EQ(props->Set(&status, 0), 0);
                }
                return S_OK;
            });
        }
        // The buffer is larger than the longest size claimed, 40, so the test stays within its own
        // memory even if the size check were missing.
        std::vector<BYTE> bytes(48, 0);
        std::memcpy(bytes.data(), &c.entry, kStoreEntryIdSize);
        // A value the server never gives, so the check below can tell that a failed call left the
        // output alone.
        ULONG status = 99;
        EXPECT_EQ(folder->GetMessageStatus(c.size, reinterpret_cast<LPENTRYID>(bytes.data()), 0, &status),
                  c.expected);
        EXPECT_EQ(status, c.expected == S_OK ? 0x1234u : 99u);
        EXPECT_EQ(fake_->CallCount(BackEndOp::kOpenObject), reaches ? 1u : 0u);
    }
}

// The old status is reported; a change is saved and the save's result is the call's.
TEST_F(FolderContentTest, SetMessageStatusReportsTheOldStatusAndTheSavesResult) {
    CMAPIFolder* folder = MakeFolder(kInbox);
    struct Case {
        const char* name;
        ULONG status;
        // Only the bits in the mask may change. With an old status of 0x40, a new one of 0x1 and a
        // mask of 0x41, the result is (0x1 & 0x41) | (0x40 & ~0x41), which is 0x1. With status and
        // mask both 0x40 the result equals the old value, and nothing is saved.
        ULONG mask;
        HRESULT saveResult;  // scripted when a save is expected
        bool saves;
        HRESULT expected;
    };
    const Case cases[] = {
        {"mask 0 only reports", 0x40, 0, S_OK, false, S_OK},
        {"no change", 0x40, 0x40, S_OK, false, S_OK},
        {"a change saved", 0x1, 0x41, S_OK, true, S_OK},
        {"a change whose save fails", 0x1, 0x41, MAPI_E_NETWORK_ERROR, true, MAPI_E_NETWORK_ERROR},
    };
    ULONG uid = 7;  // a message of its own per case: an opened message stays in the store's cache
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->ClearCalls();
        fake_->ScriptOpenObject([](ULONG, const StoreEntryId&, NamedPropCache*, PropValueList* props,
                                   ULONG* access, CTableData**, BodyStructurePart**, bool) {
            const SPropValue status = LongProp(PR_MSG_STATUS, 0x40);
            EXPECT_EQ(props->Set(&status, 0), 0);
            StoreEntryId parent = StoreObject(3, kInbox);
            SPropValue parentValue{};
            parentValue.ulPropTag = PR_PARENT_ENTRYID;
            parentValue.Value.bin = {kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&parent)};
            EXPECT_EQ(props->Set(&parentValue, 0), 0);
            if (access != nullptr) {
                *access = 0x3F;
            }
            return S_OK;
        });
        ULONG saved = 0;
        if (c.saves) {
            // Captures by reference are fine here because the save runs inside the
            // SetMessageStatus call of the same case.
            fake_->ScriptSaveProps(
                [&](StoreEntryId*, const StoreEntryId&, PropValueList* props, PropStreamList*) {
                    const SPropValue* status = props->GetEntry(PR_MSG_STATUS, nullptr);
                    // Records the status in the properties being saved, which shows that the new
                    // value was set on the message before SaveChanges.
                    saved = status != nullptr ? status->Value.ul : 0;
                    return c.saveResult;
                });
        }
        StoreEntryId message = StoreObject(5, uid++, kInbox);
        ULONG old = 0;
        EXPECT_EQ(folder->SetMessageStatus(36, reinterpret_cast<LPENTRYID>(&message), c.status, c.mask, &old),
                  c.expected);
        // The old status is written before the save is tried, so the caller gets it even when the
        // save fails.
        EXPECT_EQ(old, 0x40u);
        EXPECT_EQ(saved, c.saves ? 0x1u : 0u);
        // A leftover save answer would mean that a change was never sent to the server.
        EXPECT_EQ(fake_->PendingAnswers(), 0u);
    }
}

}  // namespace
}  // namespace sorvan
