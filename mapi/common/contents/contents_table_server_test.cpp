// The contents table data and a view over the server back end, against the scripted server: the
// exact commands of the UID list, the neighbour queries of the table data and of a restricted
// view, the sorts and searches of Restrict and SortTable (the folder-changes search as a plain
// "UID SEARCH"), and what each reply does to the lists.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/base/testing/run_tool.h"
#include "mapi/common/backend/completion_services.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/contents/contents_table_test_support.h"
#include "mapi/common/contents/table_view.h"
#include "mapi/protocol/session/table_header_fields.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Uids = std::vector<std::uint32_t>;

class ServerFolder final : public ContentsFolder {
public:
    explicit ServerFolder(CBackEnd* backEnd, StoreEntryId entryId = OwnFolder(300))
        : backEnd_(backEnd), entryId_(entryId) {}
    CBackEnd* BackEnd() override { return backEnd_; }
    ContentsStore* Store() override { return &store_; }
    const StoreEntryId& EntryId() const override { return entryId_; }
    NamedPropCache* Names() override { return nullptr; }
    ULONG ObjectFlags() const override { return 0; }
    ULONG FolderKind() const override { return 0; }

private:
    CBackEnd* backEnd_;
    StoreEntryId entryId_;
    TestStore store_;
};

// The folder's changes since sync key `high`.`low` (the key's two halves), as the synchroniser
// restricts a server folder's contents table.
SRestriction ChangesSince(SPropValue* key, std::uint32_t high, std::uint32_t low) {
    key->ulPropTag = PROP_TAG(PT_I8, 0x32E8);  // the folder's sync key
    key->Value.li.QuadPart = static_cast<LONGLONG>((static_cast<std::uint64_t>(high) << 32) | low);
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_GT, key->ulPropTag, key};
    return restriction;
}

// A view over the folder's table data, its UIDs loaded (the first exchanges of the script).
CMAPITable* LoadedView(CMTableData* table) {
    if (table->LoadUids(false) != S_OK) {
        return nullptr;
    }
    IMAPITable* view = nullptr;
    return table->HrGetView(nullptr, nullptr, 0, &view) == S_OK ? static_cast<CMAPITable*>(view) : nullptr;
}

class ContentsTableServerTest : public ServerBackEndSuite {
protected:
    // Seeds `messages` messages into `directory`, starts the mailbox server over it and logs a back
    // end on to it (*backEnd: the caller's reference); *inbox names the Inbox as the back end's
    // folders do. The caller returns when this skipped or failed.
    void StartSeededServer(const std::string& directory, int messages, MailboxPeer* peer,
                           CServerBackEnd** backEnd, StoreEntryId* inbox) {
        const ToolResult seeded = RunTool(SORVAN_PYTHON3, {SORVAN_TESTS_DIR + "/server/mailbox_server.py", "seed",
                                                           directory, "--messages", std::to_string(messages)});
        ASSERT_TRUE(seeded.Succeeded()) << seeded.err;
        if (!peer->Start({"--dir", directory})) {
            GTEST_SKIP() << peer->SkipReason();
        }
        ConnectionSettings settings = MailboxPeerSettings(&context_, *peer);
        SBinary entryId{static_cast<ULONG>(sizeof(kEntryId)), const_cast<BYTE*>(kEntryId)};
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, entryId, &unknown), S_OK);
        *backEnd = static_cast<CServerBackEnd*>(unknown);
        *inbox = StoreEntryId{};
        inbox->type = 3;
        inbox->owner = context_.Identifier(ProfileId::kUser);
        inbox->objectNumber = context_.SessionFolderId(12);
    }
};

TEST_F(ContentsTableServerTest, CommandsOfTheListTheNeighboursAndTheViews) {
    ScopedAllocators allocators;
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        ConstructionSteps({})
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 3 EXISTS"}))
            .Then(Exchange("UID SEARCH ALL", {"* SEARCH 12 9 5"}))
            // New message 20: the server puts it before 12.
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 20 UID 1:*", {"* SORT 20 12"}))
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 LARGER 100", {"* SORT 12 5"}))
            // New message 21: first in the folder, after 12 in the restricted view.
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 21 UID 1:*", {"* SORT 21 20"}))
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 21 LARGER 100 UID 1:*", {"* SORT 12 21"}))
            .Then(Exchange("UID SORT (SUBJECT) UTF-8 LARGER 100", {"* SORT 5 21 12"}))
            .Then(Exchange("UID SEARCH CHANGES 1 2", {"* SEARCH 9"}))
            // A refused neighbour query: the new message goes to the end and is still announced.
            .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 NEIGHBOR 22 UID 1:*", {}, "NO busy"))
            .Then(Exchange("UID SORT (SUBJECT) UTF-8 NEIGHBOR 22 CHANGES 1 2 UID 1:*", {}, "BAD not in a sort"))
            .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    {
        ServerFolder folder(backEnd);
        CMTableData* table = MakeContentsTable(&folder);
        ASSERT_EQ(table->LoadUids(false), S_OK);
        EXPECT_EQ(table->LoadUids(false), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{12, 9, 5}));
        IMAPITable* unknown = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &unknown), S_OK);
        auto* view = static_cast<CMAPITable*>(unknown);

        const auto modify = [&](std::uint32_t uid) {
            const TestRow row(uid);
            const CBackEnd::ScopedLock held(backEnd);
            return table->HrModifyRow(const_cast<SRow*>(&row.row));
        };
        ASSERT_EQ(modify(20), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{20, 12, 9, 5}));

        SPropValue size{};
        SRestriction larger = LargerThan(&size, 100);
        ASSERT_EQ(view->Restrict(&larger, 0), S_OK);
        EXPECT_EQ(view->CurrentUids(), (Uids{12, 5}));
        ASSERT_EQ(modify(21), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{21, 20, 12, 9, 5}));
        EXPECT_EQ(view->CurrentUids(), (Uids{12, 21, 5}));

        SizedSSortOrderSet<1> bySubject = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
        ASSERT_EQ(view->SortTable(bySubject.AsSortOrderSet(), 0), S_OK);
        EXPECT_EQ(view->CurrentUids(), (Uids{5, 21, 12}));

        SPropValue key{};
        SRestriction sinceSync = ChangesSince(&key, 1, 2);
        ASSERT_EQ(view->Restrict(&sinceSync, 0), S_OK);
        EXPECT_EQ(view->CurrentUids(), (Uids{9}));

        ASSERT_EQ(modify(22), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{21, 20, 12, 9, 5, 22}));
        EXPECT_EQ(view->CurrentUids(), (Uids{9, 22}));

        view->Release();
        table->Release();
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A view of an empty folder keeps S_OK when its restriction cannot be searched: restricted, it
// would be empty too. Not so for the folder's changes since a sync key: they name the messages
// removed from the folder, which the empty list does not show, and a caller taking S_OK would
// end its update without them.
TEST_F(ContentsTableServerTest, AnEmptyFoldersChangesThatCouldNotBeSearchedAreAFailure) {
    ScopedAllocators allocators;
    ScriptedServer server;
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}))
                                 .Then(Exchange("UID SEARCH ALL", {"* SEARCH"}))
                                 .Then(Exchange("UID SORT (REVERSE ARRIVAL) UTF-8 LARGER 100", {}, "NO busy"))
                                 .Then(Exchange("UID SEARCH CHANGES 1 2", {}, "NO busy"))
                                 .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    {
        ServerFolder folder(backEnd);
        CMTableData* table = MakeContentsTable(&folder);
        CMAPITable* view = LoadedView(table);
        ASSERT_NE(view, nullptr);

        SPropValue size{};
        SRestriction larger = LargerThan(&size, 100);
        EXPECT_EQ(view->Restrict(&larger, 0), S_OK);

        SPropValue key{};
        SRestriction sinceSync = ChangesSince(&key, 1, 2);
        EXPECT_TRUE(FAILED(view->Restrict(&sinceSync, 0)));
        EXPECT_TRUE(view->CurrentUids().empty());

        view->Release();
        table->Release();
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

const char kMiddle[] = "FLAGS REALMBOXID REALUID SOURCEUID SOURCEMBOXID SOURCEMODIFICATIONID MODIFICATIONID INTERNALDATE";

std::string HeaderItem(const std::string& subject) {
    const std::string header = "Subject: " + subject + "\r\n\r\n";
    return "BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header;
}

// The values of a stored row by tag; binaries and Unicode texts as bytes.
std::map<ULONG, std::string> StoredRow(CMTableData* table, std::uint32_t uid) {
    std::map<ULONG, std::string> values;
    BYTE key[8];
    table->InstanceKey(uid, key);
    SPropValue index{};
    index.ulPropTag = PR_INSTANCE_KEY;
    index.Value.bin = {sizeof key, key};
    SRow* row = nullptr;
    if (FAILED(table->HrQueryRow(&index, &row, nullptr)) || row == nullptr) {
        return values;
    }
    for (ULONG k = 0; k < row->cValues; ++k) {
        const SPropValue& value = row->lpProps[k];
        switch (PROP_TYPE(value.ulPropTag)) {
            case PT_BINARY:
                values[value.ulPropTag].assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
                break;
            case PT_UNICODE:
                for (const WCHAR* c = value.Value.lpszW; *c != 0; ++c) {
                    values[value.ulPropTag].push_back(static_cast<char>(*c));
                }
                break;
            case PT_LONG:
                values[value.ulPropTag] = std::to_string(value.Value.l);
                break;
            case PT_BOOLEAN:
                values[value.ulPropTag] = value.Value.b != 0 ? "true" : "false";
                break;
            default:
                break;
        }
    }
    (void)MAPIFreeBuffer(row);
    return values;
}

constexpr ULONG kCalendarMark = PROP_TAG(PT_LONG, 0x6801);

// Reads the calendar part it is given and leaves a value in the message's list.
class RecordingCalendar final : public CalendarMapper {
public:
    HRESULT ImportCalendar(Stream* input, BodyStructurePart&, ITableData*, NamedPropCache*, PropValueList* list,
                           bool wasUntouched, bool, ProfileContext*) override {
        char piece[256];
        std::int32_t got = 0;
        while ((got = input->Read(piece, sizeof piece)) > 0) {
            content.append(piece, static_cast<std::size_t>(got));
        }
        untouched = wasUntouched;
        SPropValue mark{};
        mark.ulPropTag = kCalendarMark;
        mark.Value.l = 7;
        return list->Set(&mark, 0) == 0 ? S_OK : E_FAIL;
    }
    std::string content;
    bool untouched = true;
};

std::string Bytes(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

// The server back end's row fetch of a contents table: its two item lists (with and without
// stored properties and structure) and the parent item, the rows it stores (keys, entry
// identifiers, store columns) without announcing them or asking where a UID goes, a message with
// a calendar part completed before its row is stored, the UID list alone, the shared container
// and an empty list without a command, and a reply cut short rerun once on a new connection.
TEST_F(ContentsTableServerTest, FetchTableRowsStoresTheRowsOfTheFetchedMessages) {
    ScopedAllocators allocators;
    const std::string full = std::string(" (PROPS 0 1024 () UID ") + kMiddle +
                             " RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (" + TableHeaderFieldList(kFetchAllHeaderFields) +
                             ")])";
    const std::string light = std::string(" (UID ") + kMiddle + " RFC822.SIZE)";
    const std::string lightParent = std::string(" (UID ") + kMiddle + " PARENT RFC822.SIZE)";
    const std::string calendarStructure =
        "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 10 1)"
        "(\"TEXT\" \"CALENDAR\" (\"CHARSET\" \"utf-8\" \"METHOD\" \"REQUEST\") NIL NIL \"7BIT\" 200 5) \"MIXED\")";
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        ConstructionSteps({})
            // The UID list alone.
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 3 EXISTS"}))
            .Then(Exchange("UID SEARCH ALL", {"* SEARCH 12 9 5"}))
            // Two messages, one of them not in the list yet: stored, not placed, not announced.
            .Then(Exchange("UID FETCH 12,40" + full,
                           {"* 1 FETCH (UID 12 FLAGS (\\Seen) RFC822.SIZE 120 " + HeaderItem("Hello") + ")",
                            "* 4 FETCH (UID 40 FLAGS () RFC822.SIZE 90 " + HeaderItem("New") + ")"}))
            .Then(Exchange("UID FETCH 9" + light, {"* 2 FETCH (UID 9 FLAGS (\\Seen) RFC822.SIZE 70)"}))
            .Then(Exchange("UID FETCH 5" + lightParent, {"* 3 FETCH (UID 5 FLAGS () RFC822.SIZE 60)"}))
            // A calendar message is completed: its calendar part goes to the mapper before the row
            // is stored.
            .Then(Exchange("UID FETCH 9" + full,
                           {"* 2 FETCH (UID 9 FLAGS () RFC822.SIZE 300 " + calendarStructure + " " +
                            HeaderItem("Meeting") + ")"}))
            .Then(Exchange("UID FETCH 9 (UID BODY.PEEK[2.MIME])",
                           {"* 2 FETCH (UID 9 BODY[2.MIME] {46}\r\nContent-Type: text/calendar; charset=utf-8\r\n\r\n)"}))
            .Then(Exchange("UID FETCH 9 (UID BODY.PEEK[2])",
                           {"* 2 FETCH (UID 9 BODY[2] {15}\r\nBEGIN:VCALENDAR)"}))
            // Cut short: one disconnect, a new connection, the same command again.
            .Cmd("UID FETCH 12" + light)
            .Send("* 1 FETCH (UID 12 FLAGS (\\Seen) RFC822.SIZE 12")
            .Close()
            .NextConnection()
            .Then(LoginLogonSteps())
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 3 EXISTS"}))
            .Then(Exchange("UID FETCH 12" + light, {"* 1 FETCH (UID 12 FLAGS (\\Seen) RFC822.SIZE 125)"}))
            .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    {
        ServerFolder folder(backEnd);
        CMTableData* table = MakeContentsTable(&folder);
        const StoreEntryId folderId = OwnFolder(300);
        const auto fetch = [&](ULONG flags, std::vector<std::uint32_t> uids) {
            UidArray list;
            for (const std::uint32_t uid : uids) {
                list.Add(uid);
            }
            return backEnd->FetchTableRows(folderId, MAPI_UNICODE | flags, table, &list, nullptr, 0, false);
        };

        ASSERT_EQ(backEnd->FetchTableRows(folderId, 0x10000000, table, nullptr, nullptr, 0, false), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{12, 9, 5}));

        IMAPITable* unknown = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &unknown), S_OK);
        // A column no fetch item is known to fill (the body): the fetch asks for everything.
        SizedSPropTagArray<2> columns = {2, {PR_SUBJECT_W, PR_BODY_W}};
        ASSERT_EQ(unknown->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(fetch(0, {12, 40}), S_OK);
        EXPECT_EQ(table->BaseList()->Logical(), (Uids{12, 9, 5})) << "a fetch places no UID";
        EXPECT_TRUE(table->NotificationsEnabled()) << "the batch of the fetch is over";
        const auto row = StoredRow(table, 12);
        StoreEntryId message = OwnMessage(300, 12);
        message.providerUid = backEnd->ProviderUid();
        const std::uint32_t instance[2] = {12, 300};
        const std::uint32_t record[2] = {300, 12};
        EXPECT_EQ(row.at(PR_SUBJECT_W), "Hello");
        EXPECT_EQ(row.at(PR_INSTANCE_KEY), Bytes(instance, 8));
        EXPECT_EQ(row.at(PR_RECORD_KEY), Bytes(record, 8));
        EXPECT_EQ(row.at(PR_ENTRYID), Bytes(&message, sizeof message));
        EXPECT_EQ(row.at(0x66700102), Bytes(&message, sizeof message));
        EXPECT_EQ(row.at(PR_PARENT_ENTRYID), Bytes(&folderId, sizeof folderId));
        EXPECT_EQ(row.at(PR_OBJECT_TYPE), "5");
        EXPECT_EQ(row.at(PR_STORE_SUPPORT_MASK), std::to_string(0x53BFD));
        EXPECT_EQ(row.at(PR_STORE_ENTRYID), Bytes(backEnd->StoreEntryIdBytes().data(), backEnd->StoreEntryIdBytes().size()));
        EXPECT_EQ(StoredRow(table, 40).at(PR_SUBJECT_W), "New");

        ASSERT_EQ(fetch(0x60000000, {9}), S_OK);
        EXPECT_EQ(StoredRow(table, 9).at(PR_MESSAGE_SIZE), "70");
        ASSERT_EQ(fetch(0x60000002, {5}), S_OK);
        EXPECT_EQ(StoredRow(table, 5).at(PR_MESSAGE_SIZE), "60");

        RecordingCalendar calendar;
        MessageCompletionServices services;
        services.calendar = &calendar;
        backEnd->SetCompletionServices(services);
        ASSERT_EQ(fetch(0, {9}), S_OK);
        EXPECT_EQ(calendar.content, "BEGIN:VCALENDAR");
        EXPECT_FALSE(calendar.untouched);
        const auto meeting = StoredRow(table, 9);
        EXPECT_EQ(meeting.at(PR_SUBJECT_W), "Meeting");
        EXPECT_EQ(meeting.at(kCalendarMark), "7") << "the mapper's value is in the row";
        StoreEntryId meetingId = OwnMessage(300, 9);
        meetingId.providerUid = backEnd->ProviderUid();
        EXPECT_EQ(meeting.at(PR_ENTRYID), Bytes(&meetingId, sizeof meetingId));
        backEnd->SetCompletionServices({});

        // Nothing to fetch: no command.
        EXPECT_EQ(fetch(0, {}), S_OK);
        backEnd->Context()->SetIdentifier(ProfileId::kSharedContainer, 300);
        EXPECT_EQ(fetch(0, {12}), S_OK);
        backEnd->Context()->SetIdentifier(ProfileId::kSharedContainer, 0);

        ASSERT_EQ(fetch(0x60000000, {12}), S_OK);
        EXPECT_EQ(StoredRow(table, 12).at(PR_MESSAGE_SIZE), "125");
        unknown->Release();
        table->Release();
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Against the stateful mailbox server: a view sorted by subject, and one restricted by size, hear of
// a change of every message while nothing moved on the server. Each asks the server where the
// message stands (NEIGHBOR with its keys and criteria) and must find it where it already is:
// the reading of the server's neighbour replies agrees with its sorts.
TEST_F(ContentsTableServerTest, NeighbourRepliesOfTheMailboxServerKeepItsOwnOrder) {
    ScopedAllocators allocators;
    win32::test::TemporaryDirectory directory;
    MailboxPeer peer;
    CServerBackEnd* backEnd = nullptr;
    StoreEntryId inbox{};
    StartSeededServer(directory.Path(), 12, &peer, &backEnd, &inbox);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    {
        ServerFolder folder(backEnd, inbox);
        CMTableData* table = MakeContentsTable(&folder);
        ASSERT_EQ(table->LoadUids(false), S_OK);
        const std::vector<std::uint32_t> all = table->BaseList()->Logical();
        ASSERT_EQ(all.size(), 12u);
        IMAPITable* sortedView = nullptr;
        IMAPITable* restrictedView = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &sortedView), S_OK);
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &restrictedView), S_OK);
        auto* sorted = static_cast<CMAPITable*>(sortedView);
        auto* restricted = static_cast<CMAPITable*>(restrictedView);
        SizedSSortOrderSet<1> bySubject = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_DESCEND}}};
        ASSERT_EQ(sorted->SortTable(bySubject.AsSortOrderSet(), 0), S_OK);
        // A size that leaves some messages out and keeps some (the seeded sizes are not fixed here).
        for (const LONG bytes : {200, 500, 1000, 1500, 2000, 3000, 5000, 8000}) {
            SPropValue size{};
            SRestriction larger = LargerThan(&size, bytes);
            ASSERT_EQ(restricted->Restrict(&larger, 0), S_OK);
            if (restricted->CurrentUids().size() < 12) {
                break;
            }
        }
        const std::vector<std::uint32_t> sortedBefore = sorted->CurrentUids();
        const std::vector<std::uint32_t> restrictedBefore = restricted->CurrentUids();
        ASSERT_EQ(sortedBefore.size(), 12u);
        ASSERT_GT(restrictedBefore.size(), 0u);
        ASSERT_LT(restrictedBefore.size(), 12u) << "the restriction should leave some out";
        for (const std::uint32_t uid : all) {
            SCOPED_TRACE(uid);
            const TestRow row(uid);
            const CBackEnd::ScopedLock held(backEnd);
            ASSERT_EQ(table->HrNotify(0, 3, const_cast<SPropValue*>(row.values)), S_OK);
            EXPECT_EQ(sorted->CurrentUids(), sortedBefore);
            EXPECT_EQ(restricted->CurrentUids(), restrictedBefore);
        }
        sortedView->Release();
        restrictedView->Release();
        table->Release();
    }
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
}

// The rows of a view read from its start to its end, each value as text by its column's tag
// (missing ones as "missing"): what a caller sees.
std::vector<std::map<ULONG, std::string>> ReadAllRows(IMAPITable* view) {
    std::vector<std::map<ULONG, std::string>> all;
    if (FAILED(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) {
        return all;
    }
    for (;;) {
        SRowSet* rows = nullptr;
        if (FAILED(view->QueryRows(21, 0, &rows)) || rows == nullptr) {
            return all;
        }
        const ULONG count = rows->cRows;
        for (ULONG r = 0; r < count; ++r) {
            std::map<ULONG, std::string> values;
            for (ULONG k = 0; k < rows->aRow[r].cValues; ++k) {
                const SPropValue& value = rows->aRow[r].lpProps[k];
                std::string& text = values[PROP_ID(value.ulPropTag)];
                switch (PROP_TYPE(value.ulPropTag)) {
                    case PT_BINARY:
                        text.assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
                        break;
                    case PT_UNICODE:
                        for (const WCHAR* c = value.Value.lpszW; *c != 0; ++c) {
                            text.push_back(static_cast<char>(*c));
                        }
                        break;
                    case PT_LONG:
                        text = std::to_string(value.Value.l);
                        break;
                    case PT_BOOLEAN:
                        text = value.Value.b != 0 ? "true" : "false";
                        break;
                    case PT_SYSTIME:
                        text = std::to_string(value.Value.ft.dwHighDateTime) + ":" +
                               std::to_string(value.Value.ft.dwLowDateTime);
                        break;
                    default:
                        text = "missing";
                        break;
                }
            }
            all.push_back(std::move(values));
        }
        FreeProws(rows);
        if (count == 0) {
            return all;
        }
    }
}

// The bytes the server sent in answer to the row fetches so far, from its command log.
std::uint64_t FetchBytesSent(const MailboxPeer& peer) {
    const std::string log = win32::test::ReadTextFile(peer.LogPath());
    std::uint64_t total = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        const std::size_t sent = line.find("\"sent\": ");
        if (line.find("\"command\": \"UID FETCH\"") != std::string::npos && sent != std::string::npos) {
            total += std::stoull(line.substr(sent + 8));
        }
    }
    return total;
}

// Against the mailbox server: a view's row fetch asks for what its columns need. A view of a few
// columns reads the same values as a view that asks for everything, for a fraction of the bytes;
// its columns grown afterwards, the rows stored before are fetched again and show the values the
// server has. Two views of one table share its rows: what one view's columns take away, the
// other's columns still have fetched. A view of entry identifiers alone stores placeholders that
// a wider view replaces with the messages' values.
TEST_F(ContentsTableServerTest, RowFetchesAskForWhatTheColumnsNeedAndColumnsGrownAreFilled) {
    ScopedAllocators allocators;
    win32::test::TemporaryDirectory directory;
    MailboxPeer peer;
    CServerBackEnd* backEnd = nullptr;
    StoreEntryId inbox{};
    StartSeededServer(directory.Path(), 30, &peer, &backEnd, &inbox);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // As the store names the folder: its message identifiers are the rows' own.
    inbox.providerUid = backEnd->ProviderUid();
    inbox.version = kStoreEntryIdVersion;
    SizedSPropTagArray<5> narrow = {
        5, {PR_ENTRYID, PR_SUBJECT_W, PR_SENDER_NAME_W, PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_SIZE}};
    SizedSPropTagArray<10> wide = {10,
                                   {PR_ENTRYID, PR_SUBJECT_W, PR_SENDER_NAME_W, PR_MESSAGE_DELIVERY_TIME,
                                    PR_MESSAGE_SIZE, PR_DISPLAY_TO_W, PR_HASATTACH, PR_MESSAGE_CLASS_W,
                                    PR_MESSAGE_FLAGS, PR_INTERNET_MESSAGE_ID_W}};
    SizedSPropTagArray<11> everything = {11,
                                         {PR_ENTRYID, PR_SUBJECT_W, PR_SENDER_NAME_W, PR_MESSAGE_DELIVERY_TIME,
                                          PR_MESSAGE_SIZE, PR_DISPLAY_TO_W, PR_HASATTACH, PR_MESSAGE_CLASS_W,
                                          PR_MESSAGE_FLAGS, PR_INTERNET_MESSAGE_ID_W, PR_BODY_W}};
    // Every column but the body, as a view asking for everything shows them.
    const auto withoutBody = [](std::vector<std::map<ULONG, std::string>> rows) {
        for (auto& row : rows) {
            row.erase(PROP_ID(PR_BODY_W));
        }
        return rows;
    };
    const auto keep = [](std::vector<std::map<ULONG, std::string>> rows, const SPropTagArray* columns) {
        for (auto& row : rows) {
            std::map<ULONG, std::string> kept;
            for (ULONG k = 0; k < columns->cValues; ++k) {
                kept[PROP_ID(columns->aulPropTag[k])] = row[PROP_ID(columns->aulPropTag[k])];
            }
            row = std::move(kept);
        }
        return rows;
    };
    {
        // The reference: a view asking for everything (the body is a column no item is known to
        // fill).
        ServerFolder referenceFolder(backEnd, inbox);
        CMTableData* referenceTable = MakeContentsTable(&referenceFolder);
        ASSERT_EQ(referenceTable->LoadUids(false), S_OK);
        IMAPITable* referenceView = nullptr;
        ASSERT_EQ(referenceTable->HrGetView(nullptr, nullptr, 0, &referenceView), S_OK);
        ASSERT_EQ(referenceView->SetColumns(everything.AsTagArray(), 0), S_OK);
        const std::uint64_t beforeReference = FetchBytesSent(peer);
        const auto reference = withoutBody(ReadAllRows(referenceView));
        const std::uint64_t referenceBytes = FetchBytesSent(peer) - beforeReference;
        ASSERT_EQ(reference.size(), 30u);
        for (const auto& row : reference) {
            EXPECT_NE(row.at(PROP_ID(PR_SUBJECT_W)), "missing");
            EXPECT_NE(row.at(PROP_ID(PR_HASATTACH)), "missing");
            EXPECT_NE(row.at(PROP_ID(PR_MESSAGE_CLASS_W)), "missing");
        }
        referenceView->Release();
        referenceTable->Release();

        ServerFolder folder(backEnd, inbox);
        CMTableData* table = MakeContentsTable(&folder);
        ASSERT_EQ(table->LoadUids(false), S_OK);
        IMAPITable* view = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &view), S_OK);
        ASSERT_EQ(view->SetColumns(narrow.AsTagArray(), 0), S_OK);
        const std::uint64_t beforeNarrow = FetchBytesSent(peer);
        EXPECT_EQ(ReadAllRows(view), keep(reference, narrow.AsTagArray()));
        const std::uint64_t narrowBytes = FetchBytesSent(peer) - beforeNarrow;
        EXPECT_GT(narrowBytes, 0u);
        EXPECT_LT(narrowBytes * 2, referenceBytes) << "the narrow fetch sends its columns' items alone";

        // The columns grow: every row stored before is fetched again, with what the new ones need.
        ASSERT_EQ(view->SetColumns(wide.AsTagArray(), 0), S_OK);
        EXPECT_EQ(ReadAllRows(view), keep(reference, wide.AsTagArray()));
        EXPECT_GT(FetchBytesSent(peer), beforeNarrow + narrowBytes);

        // A second view of few columns, set last, takes nothing from the first view's rows.
        IMAPITable* small = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &small), S_OK);
        SizedSPropTagArray<2> sizes = {2, {PR_ENTRYID, PR_MESSAGE_SIZE}};
        ASSERT_EQ(small->SetColumns(sizes.AsTagArray(), 0), S_OK);
        table->ClearRows();
        EXPECT_EQ(ReadAllRows(small), keep(reference, sizes.AsTagArray()));
        EXPECT_EQ(ReadAllRows(view), keep(reference, wide.AsTagArray()));
        view->Release();

        // Entry identifiers alone: no fetch, placeholders; then the subject is the message's.
        table->ClearRows();
        SizedSPropTagArray<1> entries = {1, {PR_ENTRYID}};
        ASSERT_EQ(small->SetColumns(entries.AsTagArray(), 0), S_OK);
        const std::uint64_t beforeEntries = FetchBytesSent(peer);
        EXPECT_EQ(ReadAllRows(small), keep(reference, entries.AsTagArray()));
        EXPECT_EQ(FetchBytesSent(peer), beforeEntries) << "entry identifiers need no fetch";
        SizedSPropTagArray<2> subjects = {2, {PR_ENTRYID, PR_SUBJECT_W}};
        ASSERT_EQ(small->SetColumns(subjects.AsTagArray(), 0), S_OK);
        EXPECT_EQ(ReadAllRows(small), keep(reference, subjects.AsTagArray()));
        small->Release();
        table->Release();
    }
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
}

}  // namespace
}  // namespace sorvan
