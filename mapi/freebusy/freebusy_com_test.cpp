// The free/busy COM objects over a cache fed by a scripted source: the gap filling and the
// window as Outlook reads them through Next, the enumerator's bounds, the refused times and
// ranges, clones, objects made by the class factories alone, the class table's lock while objects
// live, and eight threads on one enumerator (ThreadSanitizer runs this suite).
#include "mapi/freebusy/freebusy_com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com_runtime.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

// Minutes since 1601 of 2023-11-14 22:13 UTC: the M the cases count from.
constexpr std::int32_t kM = 212337373;

// Times are offsets from kM, so the tables below stay readable; ReadAll takes kM off again before
// it compares. The defaulted equality is what lets whole vectors go into EXPECT_EQ.
struct Block {
    std::int32_t start;  // minutes after kM
    std::int32_t end;
    std::int32_t status;
    bool operator==(const Block&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup, so it has to stay in the namespace
// of Block; without it a failed comparison prints raw bytes.
std::ostream& operator<<(std::ostream& out, const Block& block) {
    return out << "{" << block.start << "," << block.end << "," << block.status << "}";
}

// Answers every query with the same blocks (in seconds since 1970), counting the queries; a
// failing source answers none.
class ScriptedSource final : public FreeBusyReplySource {
public:
    // The counter is borrowed from the fixture, so no query may reach this source once the fixture
    // is gone.
    ScriptedSource(std::vector<Block> blocks, std::atomic<int>* queries, bool fails)
        : blocks_(std::move(blocks)), queries_(queries), fails_(fails) {}
    bool Online() override { return true; }
    // The asked range is ignored on purpose of the cases: blocks outside it reach the cache too,
    // as the case with -30..-20 and 50..60 needs. The count goes up before the failure check, so a
    // failed query counts as well.
    bool Query(std::int64_t, std::int64_t, const std::string&, std::string* reply) override {
        ++*queries_;
        if (fails_) {
            return false;
        }
        *reply = "* VYNREADFBS (";
        // Blocks are written in the vector's order, unsorted, as "start end status" joined by
        // semicolons. An empty vector gives an empty pair of parentheses, a valid answer without
        // blocks, which is not the same as a failed query.
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            *reply += (i != 0 ? ";" : "") + std::to_string(MinutesToUnixTime(kM + blocks_[i].start)) + " " +
                      std::to_string(MinutesToUnixTime(kM + blocks_[i].end)) + " " +
                      std::to_string(blocks_[i].status);
        }
        *reply += ")\r\nA1 OK VYNREADFBS completed\r\n";
        return true;
    }

private:
    std::vector<Block> blocks_;
    std::atomic<int>* queries_;
    bool fails_;
};

// The FILETIME form of an offset, for the calls that take times; SetFBRange and GetFBPublishRange
// work in absolute minutes and get kM added by hand.
FILETIME At(std::int32_t minutesAfterM) {
    return FreeBusyMinutesToFileTime(kM + minutesAfterM);
}

// Drains the enumerator from its present position and checks the contract of Next on the way: S_OK
// exactly when the full step came. Three blocks at step 3 take two calls, S_OK with 3 and then
// S_FALSE with 0. The step must not exceed the 8 entries of the array.
std::vector<Block> ReadAll(IEnumFBBlock* enumerator, LONG step = 3) {
    std::vector<Block> blocks;
    for (;;) {
        FBBlock_1 got[8] = {};
        LONG fetched = -1;
        const HRESULT hr = enumerator->Next(step, got, &fetched);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
        EXPECT_EQ(hr == S_OK, fetched == step);
        for (LONG i = 0; i < fetched; ++i) {
            blocks.push_back({got[i].m_tmStart - kM, got[i].m_tmEnd - kM, got[i].m_fbstatus});
        }
        // Tested after the copy, because the S_FALSE batch may still carry blocks: three blocks at
        // step 8 arrive as one short batch.
        if (hr != S_OK) {
            return blocks;
        }
    }
}

// GoogleTest builds a new fixture for every test, so the query count and the class table's object
// count start afresh and one test's leak cannot show up in another.
class FreeBusyComTest : public ::testing::Test {
protected:
    FreeBusyComTest() : table_(FreeBusyClassEntries(), GUID{}, "test", {}) {}

    // A data object over the blocks (no file), one reference for the test.
    IFreeBusyData* Data(std::vector<Block> blocks, bool fails = false) {
        // The cache moves into the data object together with its source; the test owns just the
        // one reference it gets back and has to release it.
        auto cache = std::make_unique<FreeBusyCache>(
            std::make_unique<ScriptedSource>(std::move(blocks), &queries_, fails), "", "profile", "server",
            "bob@localhost");
        IFreeBusyData* data = nullptr;
        EXPECT_EQ(CreateFreeBusyData(table_, std::move(cache), &data), S_OK);
        return data;
    }

    std::atomic<int> queries_{0};
    com::ClassTable table_;
};

// Runs every case on a fresh data object: enumerate, narrow if the case has a window, read to the
// end, then check the range and the reference counts. In the second case the free block ends at
// 10, so the meeting 10..20 starts at 11, the next one at 21 since the first ended at 20, and the
// closing free block at 31.
TEST_F(FreeBusyComTest, FillsTheGapsAndRestrictsAsOutlookReadsThem) {
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        std::int32_t from, to;              // the range of EnumBlocks
        std::int32_t windowFrom, windowTo;  // a Restrict afterwards (equal: none)
        std::vector<Block> expected;
    };
    // A start moves by one minute only where an earlier block ended on that very minute: after
    // -30..-20 the free block still starts at 0. The block 20..20 also keeps its start, as 21
    // would lie past its own end. Status 0 marks the free blocks made to fill gaps.
    const Case cases[] = {
        {"no blocks: one free block", {}, 0, 40, 0, 0, {{0, 40, 0}}},
        {"two meeting blocks: each that starts where one ended starts a minute later",
         {{10, 20, 2}, {20, 30, 2}},
         0,
         40,
         0,
         0,
         {{0, 10, 0}, {11, 20, 2}, {21, 30, 2}, {31, 40, 0}}},
        {"the window cuts a long block", {{5, 50, 2}}, 0, 60, 10, 40, {{10, 40, 2}}},
        {"a nested block never opens free time inside the busy one",
         {{10, 50, 2}, {20, 30, 1}, {60, 70, 3}},
         0,
         80,
         0,
         0,
         {{0, 10, 0}, {11, 50, 2}, {20, 30, 1}, {51, 60, 0}, {61, 70, 3}, {71, 80, 0}}},
        {"blocks out of order are taken in start order",
         {{20, 30, 1}, {10, 50, 2}},
         0,
         60,
         0,
         0,
         {{0, 10, 0}, {11, 50, 2}, {20, 30, 1}, {51, 60, 0}}},
        {"a block ending where a longer earlier one of its status ends is part of it; the next starts a "
         "minute on",
         {{10, 50, 2}, {40, 50, 2}, {50, 55, 1}},
         0,
         55,
         0,
         0,
         {{0, 10, 0}, {11, 50, 2}, {51, 55, 1}}},
        {"two meetings at the same time: one busy block, not the same time twice out of order",
         {{10, 20, 2}, {30, 35, 1}, {10, 20, 2}},
         0,
         40,
         0,
         0,
         {{0, 10, 0}, {11, 20, 2}, {21, 30, 0}, {31, 35, 1}, {36, 40, 0}}},
        {"overlapping blocks of one status join; touching ones stay apart",
         {{10, 25, 2}, {20, 30, 2}, {30, 35, 2}, {12, 14, 2}},
         0,
         40,
         0,
         0,
         {{0, 10, 0}, {11, 30, 2}, {31, 35, 2}, {36, 40, 0}}},
        {"blocks of other statuses starting together move on together, in order",
         {{10, 20, 2}, {10, 15, 1}, {20, 20, 3}},
         0,
         40,
         0,
         0,
         {{0, 10, 0}, {11, 15, 1}, {11, 20, 2}, {20, 20, 3}, {21, 40, 0}}},
        {"the window over the same meeting twice",
         {{5, 20, 2}, {5, 20, 2}},
         0,
         40,
         10,
         30,
         {{10, 20, 2}, {21, 30, 0}}},
        {"the window over nested blocks: no free minute between adjacent ones",
         {{10, 20, 2}, {20, 30, 2}, {12, 14, 1}},
         0,
         40,
         5,
         35,
         {{5, 10, 0}, {11, 20, 2}, {12, 14, 1}, {21, 30, 2}, {31, 35, 0}}},
        {"blocks outside the range stay, no free block is made beyond it",
         {{-30, -20, 2}, {50, 60, 2}},
         0,
         40,
         0,
         0,
         {{-30, -20, 2}, {0, 40, 0}, {50, 60, 2}}},
        {"a window with nothing in it is one free block", {{10, 20, 2}}, 0, 40, 25, 35, {{25, 35, 0}}},
    };
    for (const Case& c : cases) {
        // Adds the case's text to any failure reported in this round, including those raised
        // inside ReadAll.
        SCOPED_TRACE(c.what);
        IFreeBusyData* data = Data(c.blocks);
        ASSERT_NE(data, nullptr);
        IEnumFBBlock* enumerator = nullptr;
        ASSERT_EQ(data->EnumBlocks(&enumerator, At(c.from), At(c.to)), S_OK);
        ASSERT_NE(enumerator, nullptr);
        if (c.windowFrom != c.windowTo) {
            ASSERT_EQ(enumerator->Restrict(At(c.windowFrom), At(c.windowTo)), S_OK);
        }
        EXPECT_EQ(ReadAll(enumerator), c.expected);
        // EnumBlocks also sets the data object's range, here read back in absolute minutes.
        // Restrict belongs to the enumerator alone: with the window 10..40 on 0..60 the range must
        // still read 0..60.
        LONG start = 0, end = 0;
        EXPECT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
        EXPECT_EQ(start, kM + c.from);
        EXPECT_EQ(end, kM + c.to);
        // The test holds the only reference to each object, so a count other than 0 means that a
        // call above kept or leaked one.
        EXPECT_EQ(enumerator->Release(), 0u);
        EXPECT_EQ(data->Release(), 0u);
    }
    EXPECT_EQ(table_.CanUnloadNow(), S_OK) << "every object freed at its last release";
}

TEST_F(FreeBusyComTest, NextSkipAndResetStayInsideTheList) {
    IFreeBusyData* data = Data({{10, 20, 2}});
    IEnumFBBlock* enumerator = nullptr;
    ASSERT_EQ(data->EnumBlocks(&enumerator, At(0), At(40)), S_OK);
    // Preset to -1 so that the 0 expected below must have been written by Next.
    LONG fetched = -1;
    // Asking for zero blocks is a full success and needs no array; asking for one without an array
    // is refused.
    EXPECT_EQ(enumerator->Next(0, nullptr, &fetched), S_OK);
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(enumerator->Next(1, nullptr, &fetched), E_INVALIDARG);
    FBBlock_1 block{};
    // The list is 0..10 free, 11..20 busy, 21..40 free, so skipping two leaves the last block,
    // which starts at 21.
    EXPECT_EQ(enumerator->Skip(2), S_OK);
    EXPECT_EQ(enumerator->Next(1, &block, &fetched), S_OK);
    EXPECT_EQ(block.m_tmStart, kM + 21);
    // Past the end, however far, and again: the position stays at the end, nothing comes again.
    for (LONG far : {LONG{5}, LONG{INT_MAX}, LONG{INT_MAX}}) {
        // Skip reports S_OK even past the end. The two INT_MAX steps would overflow a 32-bit
        // position if they were simply added to it, and a wrapped position would hand blocks out
        // again.
        EXPECT_EQ(enumerator->Skip(far), S_OK);
        fetched = -1;
        EXPECT_EQ(enumerator->Next(1, &block, &fetched), S_FALSE);
        EXPECT_EQ(fetched, 0);
    }
    EXPECT_EQ(enumerator->Reset(), S_OK);
    EXPECT_EQ(ReadAll(enumerator, 8), (std::vector<Block>{{0, 10, 0}, {11, 20, 2}, {21, 40, 0}}));
    enumerator->Release();
    data->Release();
}

TEST_F(FreeBusyComTest, RefusesTimesOutsideTheRangesBoundsChangingNothing) {
    IFreeBusyData* data = Data({{10, 20, 2}});
    // SetFBRange: a negative start or an end past the year 4500 is refused, the range kept.
    EXPECT_EQ(data->SetFBRange(-1, 100), E_FAIL);
    // One minute past the last is refused while the last minute itself is accepted below, so the
    // bound is inclusive.
    EXPECT_EQ(data->SetFBRange(0, kLastFreeBusyMinute + 1), E_FAIL);
    LONG start = -1, end = -1;
    EXPECT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(data->SetFBRange(0, kLastFreeBusyMinute), S_OK);
    EXPECT_EQ(data->SetFBRange(kM, kM + 40), S_OK);
    // Taken after the last accepted range, so the comparison further down covers the EnumBlocks
    // over that same range and all the refused calls.
    const int queries = queries_.load();

    IEnumFBBlock* enumerator = nullptr;
    ASSERT_EQ(data->EnumBlocks(&enumerator, At(0), At(40)), S_OK);
    // FILETIMEs whose minutes would not fit the blocks' 32 bits, or lie past the year 4500.
    const FILETIME far[] = {FILETIME{0xFFFFFFFF, 0xFFFFFFFF},
                            FreeBusyMinutesToFileTime(kLastFreeBusyMinute + 1), FILETIME{0, 0x80000000}};
    // FILETIME holds the low word first. The first entry has all 64 bits set and the last one only
    // the top bit, so both turn negative when read as signed; the middle one is a well-formed time
    // a single minute too late.
    for (const FILETIME& time : far) {
        // A non-null value that is never dereferenced: it proves that a refused EnumBlocks still
        // clears the out pointer.
        IEnumFBBlock* none = reinterpret_cast<IEnumFBBlock*>(&start);
        EXPECT_EQ(data->EnumBlocks(&none, At(0), time), E_INVALIDARG);
        EXPECT_EQ(none, nullptr);
        // The same time as the start of the range, as either end has to be checked on its own.
        EXPECT_EQ(data->EnumBlocks(&none, time, At(0)), E_INVALIDARG);
        EXPECT_EQ(enumerator->Restrict(At(0), time), E_INVALIDARG);
    }
    EXPECT_EQ(queries_.load(), queries)
        << "the same range again comes from memory; a refused one asks nothing";
    EXPECT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
    EXPECT_EQ(start, kM);
    EXPECT_EQ(end, kM + 40);
    // The three blocks are 0..10, 11..20 and 21..40; a refused Restrict that had changed the
    // window would give another list.
    EXPECT_EQ(ReadAll(enumerator).size(), 3u) << "the enumerator unrestricted still";
    enumerator->Release();
    data->Release();
}

// A person whose blocks could not be read shows nothing, not free time: neither the range nor a
// window of it.
TEST_F(FreeBusyComTest, NothingKnownShowsNoFreeTime) {
    // The source has a block but its query fails. EnumBlocks still succeeds with an empty list,
    // unlike the case of an answer without blocks, which yields one free block over the whole
    // range.
    IFreeBusyData* data = Data({{10, 20, 2}}, true);
    IEnumFBBlock* enumerator = nullptr;
    ASSERT_EQ(data->EnumBlocks(&enumerator, At(0), At(40)), S_OK);
    EXPECT_EQ(ReadAll(enumerator), std::vector<Block>{});
    // Narrowing must not run the gap filling on an unknown person either, or the window would come
    // out as free.
    ASSERT_EQ(enumerator->Restrict(At(0), At(40)), S_OK);
    EXPECT_EQ(ReadAll(enumerator), std::vector<Block>{});
    enumerator->Release();
    data->Release();
}

TEST_F(FreeBusyComTest, AClonesBlocksAreItsOwn) {
    IFreeBusyData* data = Data({{10, 20, 2}, {30, 35, 3}});
    IEnumFBBlock* source = nullptr;
    ASSERT_EQ(data->EnumBlocks(&source, At(0), At(40)), S_OK);
    // The source is narrowed before it is cloned, so the full list read from the clone shows that
    // the window was not copied.
    ASSERT_EQ(source->Restrict(At(12), At(18)), S_OK);
    IEnumFBBlock* clone = nullptr;
    ASSERT_EQ(source->Clone(&clone), S_OK);
    const std::vector<Block> full = {{0, 10, 0}, {11, 20, 2}, {21, 30, 0}, {31, 35, 3}, {36, 40, 0}};
    // A clone starts unrestricted at the first block, and what its source does later stays there.
    ASSERT_EQ(source->Restrict(At(0), At(5)), S_OK);
    // The window 0..5 holds a single free block. Skipping it puts the source at its end, so it
    // reads nothing, while the clone still starts at its first block.
    EXPECT_EQ(source->Skip(1), S_OK);
    EXPECT_EQ(ReadAll(clone), full);
    EXPECT_EQ(ReadAll(source), std::vector<Block>{});
    // Reset drops the window together with the position: the source gives the full list again, not
    // just 0..5.
    EXPECT_EQ(source->Reset(), S_OK);
    EXPECT_EQ(ReadAll(source), full);
    // A new range on the data object leaves an enumerator it handed out as it was.
    ASSERT_EQ(clone->Reset(), S_OK);
    EXPECT_EQ(data->SetFBRange(kM, kM + 15), S_OK);
    EXPECT_EQ(ReadAll(clone), full);
    // The data object can go first: its enumerators keep the cache they share.
    EXPECT_EQ(data->Release(), 0u);
    // The data object's count reached 0 although two enumerators live, so they hold no reference
    // to it; they are counted by the class table on their own.
    EXPECT_EQ(table_.CanUnloadNow(), S_FALSE);
    ASSERT_EQ(clone->Restrict(At(30), At(40)), S_OK);
    // The window is worked out from the blocks as received. In the full list this block starts at
    // 31, because the free block before it ends at 30; in the window 30..40 nothing comes before
    // it, so it keeps 30.
    EXPECT_EQ(ReadAll(clone), (std::vector<Block>{{30, 35, 3}, {36, 40, 0}}));
    source->Release();
    clone->Release();
    EXPECT_EQ(table_.CanUnloadNow(), S_OK);
}

TEST_F(FreeBusyComTest, ObjectsOfTheClassFactoriesAloneGiveNothingOut) {
    // Made through the class table as COM makes them: no person behind them.
    auto create = [&](REFCLSID clsid, REFIID iid, void** object) {
        // A failed assertion in here leaves only the lambda, not the test, which is why the object
        // is checked for null after each call.
        IClassFactory* factory = nullptr;
        ASSERT_EQ(table_.GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        EXPECT_EQ(factory->CreateInstance(nullptr, iid, object), S_OK);
        // The object must outlive its factory, since the test goes on using it from here.
        factory->Release();
    };
    IFreeBusyData* data = nullptr;
    create(CLSID_A_IFreeBusyData, IID_IFreeBusyData, reinterpret_cast<void**>(&data));
    ASSERT_NE(data, nullptr);
    // Preset to a non-null value to show that EnumBlocks clears it even when it has no cache to
    // read.
    IEnumFBBlock* enumerator = reinterpret_cast<IEnumFBBlock*>(data);
    EXPECT_EQ(data->EnumBlocks(&enumerator, At(0), At(40)), E_UNEXPECTED);
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_EQ(data->SetFBRange(0, 40), E_UNEXPECTED);
    LONG start = -1, end = -1;
    EXPECT_EQ(data->GetFBPublishRange(&start, &end), S_OK);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
    // The placeholders do not share one result: some answer E_NOTIMPL and others S_OK, and these
    // checks fix which does what.
    EXPECT_EQ(data->Placeholder1(0), E_NOTIMPL);
    EXPECT_EQ(data->Placeholder4(0, 0, 0, 0, 0, 0, 0, 0), S_OK);

    create(CLSID_A_IEnumFBBlock, IID_IEnumFBBlock, reinterpret_cast<void**>(&enumerator));
    ASSERT_NE(enumerator, nullptr);
    // Without a cache there is nothing to narrow, so Restrict fails, while Next behaves as at the
    // end of a list.
    EXPECT_EQ(enumerator->Restrict(At(0), At(40)), E_UNEXPECTED);
    FBBlock_1 block{};
    LONG fetched = -1;
    EXPECT_EQ(enumerator->Next(1, &block, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0);

    IFreeBusySupport* support = nullptr;
    create(CLSID_A_IFreeBusySupport, IID_IFreeBusySupport, reinterpret_cast<void**>(&support));
    ASSERT_NE(support, nullptr);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(support->QueryInterface(IID_IFreeBusyData, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
    EXPECT_EQ(support->Placeholder23(0, 0, 0, 0, 0), E_NOTIMPL);
    EXPECT_EQ(support->Placeholder22(), S_OK);
    // No live store wrapper in this process: every entry not found, nothing read, the call S_OK.
    FBUser users[2] = {};
    // The outputs start with values the call must replace: live pointers, success codes and a
    // count of 7. The pointers are copies without a reference of their own, so the call has to
    // overwrite them and not release them, or the release of data below would be one too many.
    IFreeBusyData* out[2] = {data, data};
    HRESULT status[2] = {S_OK, S_OK};
    ULONG read = 7;
    EXPECT_EQ(support->LoadFreeBusyData(2, users, out, status, &read), S_OK);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(status[0], MAPI_E_NOT_FOUND);
    EXPECT_EQ(status[1], MAPI_E_NOT_FOUND);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(support->LoadFreeBusyData(1, nullptr, out, status, &read), E_INVALIDARG);
    EXPECT_EQ(support->LoadFreeBusyData(1, users, nullptr, status, &read), E_INVALIDARG);
    // With a count of zero no array is touched, so all the pointers may be null, although one user
    // without an array is refused above.
    EXPECT_EQ(support->LoadFreeBusyData(0, nullptr, nullptr, nullptr, nullptr), S_OK);

    // Three objects are alive and the factories are already released, so it is the objects that
    // keep the table from unloading.
    EXPECT_EQ(table_.CanUnloadNow(), S_FALSE);
    support->Release();
    enumerator->Release();
    data->Release();
    EXPECT_EQ(table_.CanUnloadNow(), S_OK);
}

// Eight threads on one enumerator: each call sees a whole list (the full one or a window's).
TEST_F(FreeBusyComTest, EightThreadsShareOneEnumerator) {
    std::vector<Block> blocks;
    // Lengths run 10, 20, 30 in turn: 0..10, 20..40, 40..70, 60..70. Some blocks therefore touch
    // and some overlap, which keeps both the joining and the minute shift at work; the last one,
    // 980..1000, ends with the range.
    for (int i = 0; i < 50; ++i) {
        blocks.push_back({i * 20, i * 20 + 10 + (i % 3) * 10, 2});
    }
    IFreeBusyData* data = Data(blocks);
    IEnumFBBlock* enumerator = nullptr;
    ASSERT_EQ(data->EnumBlocks(&enumerator, At(0), At(1000)), S_OK);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                FBBlock_1 got[4] = {};
                LONG fetched = 0;
                // In any one round the eight threads spread over the four calls, two on each, so
                // every call meets the others.
                switch ((round + t) % 4) {
                    case 0:
                        (void)enumerator->Reset();
                        break;
                    case 1:
                        // The widest window is 199..499, well inside the range 0..1000, so a
                        // refusal here can only be an error.
                        if (enumerator->Restrict(At(round), At(round + 300)) != S_OK) {
                            ++bad;
                        }
                        break;
                    case 2:
                        (void)enumerator->Skip(1);
                        break;
                    default:
                        // Other threads move the position and the window meanwhile, so which
                        // blocks come is open. Only what holds for any whole list is checked: a
                        // count of 0 to 4, and no block that starts after its end.
                        if (FAILED(enumerator->Next(4, got, &fetched)) || fetched < 0 || fetched > 4) {
                            ++bad;
                        }
                        for (LONG i = 0; i < fetched; ++i) {
                            bad += got[i].m_tmStart > got[i].m_tmEnd ? 1 : 0;
                        }
                }
            }
        });
    }
    // The threads use the pointer without references of their own, so they must be joined before
    // the release.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bad.load(), 0);
    enumerator->Release();
    data->Release();
}

}  // namespace
}  // namespace sorvan
