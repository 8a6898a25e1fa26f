// Random deliveries, changes and expunges written into the contents table data as the store does
// (under the back end's mutex), with 20 views of their own sorts and restrictions: each view's
// notifications, replayed onto a copy of its rows, give what its QueryRows then returns. The back
// end is the fake, answering sorts, searches and neighbour queries from a model of the folder
// with the server's rules (a neighbour reply is [previous, uid], or [uid, next] for the first row,
// [uid] for the only one, nothing for a message outside the criteria).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mapi/common/contents/contents_table_test_support.h"
#include "mapi/common/contents/table_view.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/testing/table_sinks.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using mapi::test::RecordingSink;
using mapi::test::ReplayModel;
using Uids = std::vector<std::uint32_t>;

constexpr DWORD kDeliveryWait = 10000;
// Each of the three answers is scripted this many times. A view asks for a neighbour at most twice
// per change (its sorted list, then its restricted one), so 60 steps over 20 views need at most 60
// * 20 * 2 = 2400 for that.
constexpr std::size_t kAnswers = 20000;

// Holds only what the sorts and the restriction look at. Arrival has no field, because the UID
// stands for it.
struct Message {
    std::u16string subject;
    LONG size = 0;
};

// The folder as the server holds it.
class FolderModel {
public:
    // Keyed by UID, so walking the map gives arrival order, which is also the order among equal
    // keys.
    std::map<std::uint32_t, Message> messages;

    // The UIDs matching `criteria` ("" or "LARGER n") in the order of `keys` ("(ARRIVAL)",
    // "(REVERSE SUBJECT)" ...): a key, then the UID; REVERSE turns the whole order around.
    Uids Sorted(const std::string& keys, const std::string& criteria) const {
        // -1 means no restriction. It cannot be mistaken for a real limit, since "LARGER 0" is
        // valid and still leaves out a message of size 0.
        LONG larger = -1;
        if (criteria.rfind("LARGER ", 0) == 0) {
            larger = std::stol(criteria.substr(7));
        }
        Uids out;
        for (const auto& [uid, message] : messages) {
            // Strictly larger: under "LARGER 120" a message of size 120 stays out and one of 121
            // is in.
            if (larger < 0 || message.size > larger) {
                out.push_back(uid);
            }
        }
        const bool reverse = keys.find("REVERSE ") != std::string::npos;
        if (keys.find("SUBJECT") != std::string::npos) {
            // Stable, so messages with the same subject stay in ascending UID order. Neighbours
            // depends on one definite order among equals.
            std::stable_sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) {
                return messages.at(a).subject < messages.at(b).subject;
            });
        } else if (keys.find("SIZE") != std::string::npos) {
            std::stable_sort(out.begin(), out.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return messages.at(a).size < messages.at(b).size; });
        }
        // Ties are turned around too: UIDs 1 "a", 2 "b", 3 "a" sort to 1, 3, 2 and come out as 2,
        // 3, 1.
        if (reverse) {
            std::reverse(out.begin(), out.end());
        }
        return out;
    }

    // " UID SORT (keys) UTF-8 ALL\r\n" or " UID SORT (keys) UTF-8 criteria\r\n".
    Uids Answer(const std::string& command) const {
        // " UID SORT (REVERSE SIZE) UTF-8 LARGER 50\r\n" gives the keys "(REVERSE SIZE)" and the
        // rest "LARGER 50". The brackets stay on, as Sorted only looks for words within them.
        const std::size_t open = command.find('(');
        const std::size_t close = command.find(')');
        const std::string keys = command.substr(open, close - open + 1);
        std::string rest = command.substr(command.find("UTF-8 ") + 6);
        rest = rest.substr(0, rest.find("\r\n"));
        return Sorted(keys, rest == "ALL" ? std::string() : rest);
    }

    Uids Neighbours(const std::string& sort, const std::string& criteria, std::uint32_t uid) const {
        // Sorts the whole folder again for each query, so the reply agrees with what Answer would
        // list at that moment. Here an unrestricted query has empty criteria, not "ALL".
        const Uids sorted = Sorted(sort.substr(sort.find('(')), criteria);
        const auto at = std::find(sorted.begin(), sorted.end(), uid);
        // For a restricted view this empty reply means that the message has left the restriction,
        // and PlaceFromServer takes the row out of its list.
        if (at == sorted.end()) {
            return {};
        }
        // Must come before the first-row case, which reads the element after the found one.
        if (sorted.size() == 1) {
            return {uid};
        }
        // With the order 9, 4, 7 both 9 and 4 get [9, 4]. Only the slot in which the caller finds
        // the UID it asked about tells "before 4" from "after 9".
        if (at == sorted.begin()) {
            return {uid, *(at + 1)};
        }
        return {*(at - 1), uid};
    }
};

TEST(TableViewModelTest, NotificationsReplayedOntoEachViewsRowsGiveItsQueryRows) {
    // The generator's sequence is set by the standard, so a fixed seed repeats the same folder,
    // views and steps in each run.
    const unsigned seed = 20261212;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::MapiHost host;
    mapi::host::CSupport* support = host.NewSupport(mapi::host::SupportKind::kStore, "profile", MAPIUID{}, 0);
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    TestFolder folder(backEnd);
    // Publish returns without notifying when the store has no support object, so without this line
    // the sinks would hear nothing.
    folder.TheStore().SetSupport(support);
    FolderModel model;

    // Only six subjects for 30 messages and more, so equal keys are common and the order among
    // them is put to the test.
    const auto newMessage = [&random] {
        Message message;
        message.subject = std::u16string(1, static_cast<char16_t>(u'a' + random() % 6));
        message.size = static_cast<LONG>(random() % 200);
        return message;
    };
    for (std::uint32_t uid = 1; uid <= 30; ++uid) {
        model.messages[uid] = newMessage();
    }
    for (std::size_t k = 0; k < kAnswers; ++k) {
        // The model is captured by reference: an answer reflects the folder at the time of the
        // query, not at the time of scripting.
        backEnd->ScriptSearchOrSort([&model](const StoreEntryId&, CommandBuffer& command, UidArray* out) {
            for (const std::uint32_t uid : model.Answer(std::string(command.Text()))) {
                out->Add(uid);
            }
            return S_OK;
        });
        backEnd->ScriptGetSortNeighbour([&model](const StoreEntryId&, CommandBuffer& sort, CommandBuffer& criteria,
                                                 ULONG uid, UidArray* out) {
            for (const std::uint32_t neighbour :
                 model.Neighbours(std::string(sort.Text()), std::string(criteria.Text()), uid)) {
                out->Add(neighbour);
            }
            return S_OK;
        });
        backEnd->ScriptFetchTableRows([&model](const StoreEntryId&, ULONG, CMTableData* table, const UidArray* uids,
                                               NamedPropCache*, ULONG, bool) {
            for (const std::uint32_t uid : uids->Logical()) {
                // A UID that has left the folder is skipped without an error, so the fetch still
                // succeeds for the others.
                const auto found = model.messages.find(uid);
                if (found == model.messages.end()) {
                    continue;
                }
                const TestRow row(uid, found->second.subject, found->second.size);
                const HRESULT result = table->HrModifyRow(const_cast<SRow*>(&row.row));
                if (FAILED(result)) {
                    return result;
                }
            }
            return S_OK;
        });
    }
    // The base list in the table's default order (newest first).
    ScriptUidList(backEnd, model.Sorted("(REVERSE ARRIVAL)", ""));
    CMTableData* table = MakeContentsTable(&folder);
    ASSERT_EQ(table->LoadUids(false), S_OK);

    // The instance key must stay the first column, because readAll takes lpProps[0] as the row's
    // key.
    SizedSPropTagArray<3> columns = {3, {PR_INSTANCE_KEY, PR_SUBJECT_W, PR_MESSAGE_SIZE}};
    // Reads the view from its first row in windows of 20 until one comes back empty, giving each
    // row as its key and its full text. It moves the view's position.
    const auto readAll = [&](IMAPITable* view) {
        std::vector<std::pair<std::string, std::string>> rows;
        EXPECT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        for (;;) {
            SRowSet* set = nullptr;
            EXPECT_EQ(view->QueryRows(20, 0, &set), S_OK);
            if (set == nullptr || set->cRows == 0) {
                FreeProws(set);
                break;
            }
            for (ULONG k = 0; k < set->cRows; ++k) {
                rows.emplace_back(mapi::test::Canon(set->aRow[k].lpProps[0]), mapi::test::Canon(set->aRow[k]));
            }
            FreeProws(set);
        }
        return rows;
    };

    // Kept behind a unique_ptr, so the address of the sink given to Advise stays valid however the
    // vector of views grows.
    struct ViewUnderTest {
        IMAPITable* view = nullptr;
        RecordingSink sink;
        std::vector<std::pair<std::string, std::string>> initial;
        std::string description;
    };
    std::vector<std::unique_ptr<ViewUnderTest>> views;
    const SSortOrder sorts[] = {
        {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}, {PR_SUBJECT_W, TABLE_SORT_ASCEND},
        {PR_SUBJECT_W, TABLE_SORT_DESCEND},             {PR_MESSAGE_SIZE, TABLE_SORT_ASCEND},
        {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_ASCEND},
    };
    for (int k = 0; k < 20; ++k) {
        auto tested = std::make_unique<ViewUnderTest>();
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &tested->view), S_OK);
        ASSERT_EQ(tested->view->SetColumns(columns.AsTagArray(), 0), S_OK);
        const SSortOrder& sort = sorts[random() % std::size(sorts)];
        SizedSSortOrderSet<1> order = {1, 0, 0, {sort}};
        ASSERT_EQ(tested->view->SortTable(order.AsSortOrderSet(), 0), S_OK);
        tested->description = "sort " + std::to_string(sort.ulPropTag) + "/" + std::to_string(sort.ulOrder);
        if (random() % 2 == 0) {
            SPropValue size{};
            // The restriction points at `size`, which therefore has to live until Restrict
            // returns. Limits run from 0 to 149 against sizes from 0 to 199, so changes can carry
            // messages across them in both directions.
            SRestriction larger = LargerThan(&size, static_cast<LONG>(random() % 150));
            ASSERT_EQ(tested->view->Restrict(&larger, 0), S_OK);
            tested->description += " larger " + std::to_string(size.Value.l);
        }
        // The starting point of the replay. No row changes between this read and Advise, so no
        // change can be missed or counted twice.
        tested->initial = readAll(tested->view);
        views.push_back(std::move(tested));
    }
    ASSERT_TRUE(host.Notifications().Drain(kDeliveryWait));
    // A view rewrites and publishes changes only once it has a connection; before that its lists
    // merely follow them.
    for (auto& tested : views) {
        ULONG_PTR connection = 0;
        ASSERT_EQ(tested->view->Advise(fnevTableModified, &tested->sink, &connection), S_OK);
    }

    // UIDs 1 to 30 are taken. The number only rises, so an expunged UID never comes back and a
    // delivery has the highest one so far.
    std::uint32_t nextUid = 31;
    for (int step = 0; step < 60; ++step) {
        // Held for the whole step, because the views place rows during the table call and assert
        // that the change locks are held. It also keeps the model and the table in step.
        const CBackEnd::ScopedLock held(backEnd);
        const unsigned choice = random() % 3;
        // An empty folder forces a delivery, which also keeps the modulo by the folder's size
        // below from dividing by zero.
        if (choice == 0 || model.messages.empty()) {
            const std::uint32_t uid = nextUid++;
            // The model changes before the table: HrModifyRow makes the views ask for neighbours,
            // and a UID still unknown to the model would be dropped from a restricted view.
            model.messages[uid] = newMessage();
            const TestRow row(uid, model.messages[uid].subject, model.messages[uid].size);
            ASSERT_EQ(table->HrModifyRow(const_cast<SRow*>(&row.row)), S_OK) << "delivery " << step;
        } else {
            auto it = model.messages.begin();
            std::advance(it, static_cast<long>(random() % model.messages.size()));
            const std::uint32_t uid = it->first;
            if (choice == 1) {
                // Subject and size both change, so the row may move within a sort and enter or
                // leave a restriction.
                it->second = newMessage();
                const TestRow row(uid, it->second.subject, it->second.size);
                ASSERT_EQ(table->HrModifyRow(const_cast<SRow*>(&row.row)), S_OK) << "change " << step;
            } else {
                model.messages.erase(it);
                // Named so that the bytes outlive the call, as the index only points at them. The
                // views ignore an index whose key is not 8 bytes long.
                std::vector<BYTE> key = KeyBytes(uid);
                SPropValue index{};
                index.ulPropTag = PR_INSTANCE_KEY;
                index.Value.bin = {8, key.data()};
                ASSERT_EQ(table->HrDeleteRow(&index), S_OK) << "expunge " << step;
            }
        }
    }
    // The last step has released the mutex. The sinks may be read only once all queued
    // notifications have arrived.
    ASSERT_TRUE(host.Notifications().Drain(kDeliveryWait));
    // One event per view and step would make 60 * 20 = 1200. A restricted view publishes nothing
    // for a row that stays outside it, so the real number is lower.
    std::size_t events = 0;
    std::size_t restricted = 0;
    for (const auto& tested : views) {
        events += tested->sink.Events().size();
        restricted += tested->description.find("larger") != std::string::npos ? 1 : 0;
    }
    // The run is worth something only when the views heard of many changes, some restricted.
    EXPECT_GT(events, 600u);
    EXPECT_GT(restricted, 3u);
    for (std::size_t k = 0; k < views.size(); ++k) {
        ViewUnderTest& tested = *views[k];
        SCOPED_TRACE(::testing::Message() << "view " << k << ": " << tested.description);
        ReplayModel replay(tested.initial);
        for (const auto& event : tested.sink.Events()) {
            // Stops at the first event that does not fit, since later ones would be replayed onto
            // rows that are already wrong.
            ASSERT_TRUE(replay.Apply(event)) << "event " << event.event << " " << event.index << " after " << event.prior;
        }
        std::vector<std::string> expected;
        for (const auto& row : readAll(tested.view)) {
            expected.push_back(row.second);
        }
        // Compares in order, so a row with the right content in the wrong place fails too.
        EXPECT_EQ(replay.Rows(), expected);
    }
    for (auto& tested : views) {
        tested->view->Release();
    }
    table->Release();
    // Releasing may leave deliveries queued; they are drained while the support object and the
    // sinks still exist.
    ASSERT_TRUE(host.Notifications().Drain(kDeliveryWait));
    support->Release();
    backEnd->Release();
    InstallMapiAllocators(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The local oracle: MAPI's own view over the same rows in the same order must agree with the
// server-backed view on every positioning call (windows kept within 20 rows, below the 21-row cap).
TEST(TableViewOracleTest, PositioningAgreesWithALocalViewOfTheSameRows) {
    const unsigned seed = 4242;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    TestFolder folder(backEnd);
    Uids uids;
    // 57 rows with UIDs 1000, 993 and so on down to 608: newest first, and never equal to a row
    // number, so mixing up the two shows.
    for (std::uint32_t k = 0; k < 57; ++k) {
        uids.push_back(1000 - 7 * k);
    }
    ScriptUidList(backEnd, uids);
    CMTableData* table = MakeContentsTable(&folder);
    ASSERT_EQ(table->LoadUids(false), S_OK);
    ITableData* local = nullptr;
    ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                          TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr, &local),
              S_OK);
    table->BeginBatch();
    // The local table appends a row with a new key, so filling it in the order of `uids` gives
    // both tables the same order without a sort.
    for (const std::uint32_t uid : uids) {
        const TestRow row(uid, u"s", static_cast<LONG>(uid));
        {
            // Only the change to our table needs the back end's mutex, so the block ends before
            // the local table is filled.
            const CBackEnd::ScopedLock held(backEnd);
            ASSERT_EQ(table->HrModifyRow(const_cast<SRow*>(&row.row)), S_OK);
        }
        ASSERT_EQ(local->HrModifyRow(const_cast<SRow*>(&row.row)), S_OK);
    }
    table->EndBatch();
    IMAPITable* ours = nullptr;
    IMAPITable* theirs = nullptr;
    ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &ours), S_OK);
    ASSERT_EQ(local->HrGetView(nullptr, nullptr, 0, &theirs), S_OK);
    SizedSPropTagArray<2> columns = {2, {PR_INSTANCE_KEY, PR_MESSAGE_SIZE}};
    ASSERT_EQ(ours->SetColumns(columns.AsTagArray(), 0), S_OK);
    ASSERT_EQ(theirs->SetColumns(columns.AsTagArray(), 0), S_OK);

    // Takes over the row set and frees it, so the caller must not use it afterwards.
    const auto rowText = [](SRowSet* rows) {
        std::string out;
        for (ULONG k = 0; k < rows->cRows; ++k) {
            out += mapi::test::Canon(rows->aRow[k]) + ";";
        }
        FreeProws(rows);
        return out;
    };
    std::vector<std::pair<BOOKMARK, BOOKMARK>> bookmarks;  // ours, theirs
    // Gives the same place in both views. They number their bookmarks independently, so a saved
    // one is kept and chosen as a pair; with none saved the current position is used.
    const auto pick = [&](int which) -> std::pair<BOOKMARK, BOOKMARK> {
        switch (which) {
            case 0: return {BOOKMARK_BEGINNING, BOOKMARK_BEGINNING};
            case 1: return {BOOKMARK_CURRENT, BOOKMARK_CURRENT};
            case 2: return {BOOKMARK_END, BOOKMARK_END};
            default:
                if (bookmarks.empty()) {
                    return {BOOKMARK_CURRENT, BOOKMARK_CURRENT};
                }
                return bookmarks[random() % bookmarks.size()];
        }
    };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        // The value 5 has no branch: such a step only compares the positions again.
        const unsigned op = random() % 6;
        if (op == 0) {
            const auto [a, b] = pick(static_cast<int>(random() % 4));
            // From -40 to 40. The cast comes before the subtraction, which in unsigned arithmetic
            // would wrap round instead of going negative.
            const LONG count = static_cast<LONG>(random() % 81) - 40;
            LONG soughtOurs = 0, soughtTheirs = 0;
            // Result codes are compared with each other, not with S_OK, so a seek that fails must
            // fail alike. The rows actually moved must match too when an end cuts the seek short.
            ASSERT_EQ(ours->SeekRow(a, count, &soughtOurs), theirs->SeekRow(b, count, &soughtTheirs)) << "SeekRow";
            ASSERT_EQ(soughtOurs, soughtTheirs);
        } else if (op == 1) {
            // The denominator is 1 to 10 and the numerator at most equal to it, so the fraction
            // covers both ends, 0 and 1.
            const ULONG denominator = 1 + random() % 10;
            const ULONG numerator = random() % (denominator + 1);
            ASSERT_EQ(ours->SeekRowApprox(numerator, denominator), theirs->SeekRowApprox(numerator, denominator));
        } else if (op == 2) {
            const LONG count = static_cast<LONG>(random() % 41) - 20;
            // With TBL_NOADVANCE the read must leave the position alone, which the check at the
            // end of the step confirms.
            const ULONG flags = random() % 2 == 0 ? 0 : TBL_NOADVANCE;
            SRowSet* a = nullptr;
            SRowSet* b = nullptr;
            ASSERT_EQ(ours->QueryRows(count, flags, &a), S_OK);
            ASSERT_EQ(theirs->QueryRows(count, flags, &b), S_OK);
            ASSERT_EQ(rowText(a), rowText(b)) << "QueryRows " << count;
        } else if (op == 3) {
            // Frees a pair about one time in three, and always at 14, so the list stays bounded.
            // With none saved the step changes nothing.
            if (bookmarks.size() >= 14 || random() % 3 == 0) {
                if (!bookmarks.empty()) {
                    const std::size_t at = random() % bookmarks.size();
                    ASSERT_EQ(ours->FreeBookmark(bookmarks[at].first), S_OK);
                    ASSERT_EQ(theirs->FreeBookmark(bookmarks[at].second), S_OK);
                    bookmarks.erase(bookmarks.begin() + static_cast<long>(at));
                }
            } else {
                BOOKMARK a = 0, b = 0;
                ASSERT_EQ(ours->CreateBookmark(&a), S_OK);
                ASSERT_EQ(theirs->CreateBookmark(&b), S_OK);
                ASSERT_EQ(a <= BOOKMARK_END, b <= BOOKMARK_END);
                // Values up to BOOKMARK_END are the predefined bookmarks. Such a result must be
                // the same one in both views and is not saved, or a later step would try to free
                // it.
                if (a > BOOKMARK_END) {
                    bookmarks.emplace_back(a, b);
                } else {
                    ASSERT_EQ(a, b);
                }
            }
        } else if (op == 4) {
            const auto [a, b] = pick(static_cast<int>(random() % 4));
            // The row always exists but may lie behind the starting point in the search direction,
            // so both finding and not finding it occur.
            const std::uint32_t uid = uids[random() % uids.size()];
            std::vector<BYTE> key = KeyBytes(uid);
            SPropValue value{};
            value.ulPropTag = PR_INSTANCE_KEY;
            value.Value.bin = {8, key.data()};
            SRestriction restriction{};
            restriction.rt = RES_PROPERTY;
            restriction.res.resProperty = {RELOP_EQ, PR_INSTANCE_KEY, &value};
            const ULONG flags = random() % 2 == 0 ? 0 : DIR_BACKWARD;
            ASSERT_EQ(ours->FindRow(&restriction, a, flags), theirs->FindRow(&restriction, b, flags)) << "FindRow";
        }
        // Checked after every step, so a position that drifts is reported at the operation that
        // caused it and not at some later read.
        ULONG rowOurs = 0, numOurs = 0, denOurs = 0, rowTheirs = 0, numTheirs = 0, denTheirs = 0;
        ASSERT_EQ(ours->QueryPosition(&rowOurs, &numOurs, &denOurs), S_OK);
        ASSERT_EQ(theirs->QueryPosition(&rowTheirs, &numTheirs, &denTheirs), S_OK);
        ASSERT_EQ(rowOurs, rowTheirs);
        ASSERT_EQ(denOurs, denTheirs);
    }
    // The views go before the tables they were opened on, and the allocators are reset only after
    // all these releases.
    ours->Release();
    theirs->Release();
    local->Release();
    table->Release();
    backEnd->Release();
    InstallMapiAllocators(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace sorvan
