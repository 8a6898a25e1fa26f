/*
 * Exercises the counted start and stop of the provider runtime with 21 fake steps that record what
 * happens to them. The steps write to one global array, which the fixture clears before each test
 * and checks for leftovers afterwards. Tests enter through the fixture's Init or through
 * EnterProvider, then compare the start-up counter and the records with the expected numbers.
 * Because counter, step list and records are process-wide, a test has to give back its references
 * before it ends.
 */
#include "mapi/runtime/provider_startup.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

constexpr int kSteps = 21;

// Per step: starts, stops, whether it runs now, and a failure planned for its next start.
struct StepRecord {
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> running{false};
    std::atomic<int> failNext{0};
    std::atomic<int> overlaps{0};  // a start while running, or a stop while not
};
std::array<StepRecord, kSteps> g_records;
// While true, step 0 spins inside its start, which keeps the start-up counter at 0 for as long as
// a test needs.
std::atomic<bool> g_holdFirstStep{false};

// StartupStep holds plain function pointers without a context argument, so each index gets its own
// instantiation that finds its record at compile time.
template <int I>
bool Start() {
    StepRecord& record = g_records[I];
    if (I == 0) {
        while (g_holdFirstStep.load()) {
            std::this_thread::yield();
        }
    }
    // A planned failure returns before the record is touched: the runtime stops only the steps
    // before the failed one, so counting a start here would leave it unmatched.
    if (record.failNext.load() > 0) {
        record.failNext.fetch_sub(1);
        return false;
    }
    // The exchange returns the previous state, so a true result means a second start with no stop
    // between.
    if (record.running.exchange(true)) {
        record.overlaps.fetch_add(1);
    }
    record.starts.fetch_add(1);
    return true;
}

template <int I>
void Stop() {
    StepRecord& record = g_records[I];
    if (!record.running.exchange(false)) {
        record.overlaps.fetch_add(1);
    }
    record.stops.fetch_add(1);
}

template <int... I>
void RegisterAll(std::integer_sequence<int, I...>) {
    (RegisterStartupStep({"step", &Start<I>, &Stop<I>}), ...);
}

// Allocates just as MAPIAllocateBuffer does but has another address, which is enough to be refused
// because ProviderGlobalInit compares the pointers.
SCODE OtherAllocate(ULONG size, LPVOID* out) {
    return MAPIAllocateBuffer(size, out);
}

class CountingUnknown final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // Kept in a local because references_ is gone once the object deletes itself.
        const ULONG left = --references_;
        if (left == 0) {
            (void)ProviderGlobalUninit();  // the start-up reference goes with the object
            delete this;
        }
        return left;
    }

private:
    // Starts at one because EnterProvider hands the created object over without calling AddRef.
    ULONG references_ = 1;
};

IUnknown* CreateProvider(HINSTANCE) {
    return new CountingUnknown;
}
IUnknown* CreateNothing(HINSTANCE) {
    return nullptr;
}

class ProviderStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the steps is allowed only while idle, so a reference left by an earlier test
        // stops this one here.
        ASSERT_EQ(testing::StartupCounter(), 0x10000u);
        testing::ClearStartupSteps();
        RegisterAll(std::make_integer_sequence<int, kSteps>());
        for (StepRecord& record : g_records) {
            record.starts = 0;
            record.stops = 0;
            record.running = false;
            record.failNext = 0;
            record.overlaps = 0;
        }
        testing::SetStartupPollInterval(1);
    }
    void TearDown() override {
        EXPECT_EQ(testing::StartupCounter(), 0x10000u);
        for (const StepRecord& record : g_records) {
            EXPECT_FALSE(record.running.load());
            EXPECT_EQ(record.overlaps.load(), 0);
        }
        testing::ClearStartupSteps();
        testing::SetStartupPollInterval(100);
    }
    static int Init() { return ProviderGlobalInit(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer); }
};

TEST_F(ProviderStartupTest, EntryEdgeCases) {
    struct Case {
        const char* name;
        ULONG spiVersion;
        IUnknown* (*create)(HINSTANCE);
        int failingStep;  // -1: none
        HRESULT result;
    };
    // The versions sit around kProviderSpiVersion, 0x10010: 0x1000F is one below and refused,
    // 0x20000 is above and accepted.
    const Case cases[] = {
        {"current MAPI", 0x10010, CreateProvider, -1, S_OK},
        {"newer MAPI", 0x20000, CreateProvider, -1, S_OK},
        {"older MAPI", 0x1000F, CreateProvider, -1, MAPI_E_VERSION},
        {"a step fails (a branding text missing)", 0x10010, CreateProvider, 8, E_FAIL},
        {"no provider object", 0x10010, CreateNothing, -1, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failingStep >= 0) {
            // The one start attempt of this case uses the failure up, so later cases start
            // normally.
            g_records[c.failingStep].failNext = 1;
        }
        ULONG providerVersion = 0;
        IUnknown* provider = nullptr;
        EXPECT_EQ(EnterProvider(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, c.spiVersion, &providerVersion,
                                c.create, nullptr, &provider),
                  c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(providerVersion, 0x10010u);
            EXPECT_EQ(testing::StartupCounter(), 0x10001u);
            EXPECT_EQ(StartedAllocationRoutines().allocateBuffer, &MAPIAllocateBuffer);
            // Drops the object's only reference, which also returns the start-up reference, so the
            // counter goes from 0x10001 through 0 to 0x10000.
            provider->Release();
        } else {
            // A failed start returns before the version is written, leaving 0; the other refusals
            // come after the write.
            EXPECT_EQ(providerVersion, c.failingStep >= 0 ? 0u : 0x10010u);
            EXPECT_EQ(provider, nullptr);
        }
        EXPECT_EQ(testing::StartupCounter(), 0x10000u);
        EXPECT_EQ(StartedAllocationRoutines().allocateBuffer, nullptr);
    }
}

TEST_F(ProviderStartupTest, OtherRoutinesGetNoReference) {
    ASSERT_EQ(Init(), 1);
    // The count rises to 0x10002 for a moment, then the differing routine makes the call give that
    // reference back.
    EXPECT_EQ(ProviderGlobalInit(OtherAllocate, MAPIAllocateMore, MAPIFreeBuffer), 0);
    EXPECT_EQ(testing::StartupCounter(), 0x10001u);
    ASSERT_EQ(Init(), 1);
    EXPECT_EQ(testing::StartupCounter(), 0x10002u);
    EXPECT_EQ(ProviderGlobalUninit(), 0);
    EXPECT_EQ(ProviderGlobalUninit(), 0);
    EXPECT_EQ(ProviderGlobalUninit(), 0);  // one too many: ignored
}

// A failure at step 19 undoes steps 1 to 18; the retry then starts each piece exactly once.
TEST_F(ProviderStartupTest, FailedStepIsUndoneAndTheRetryStartsEachPieceOnce) {
    g_records[18].failNext = 1;
    EXPECT_EQ(Init(), 0);
    EXPECT_EQ(testing::StartupCounter(), 0x10000u);
    for (int i = 0; i < kSteps; ++i) {
        SCOPED_TRACE(i);
        // Indexes 0 to 17 ran and were undone, 18 failed before counting, and 19 and 20 were never
        // reached.
        EXPECT_EQ(g_records[i].starts.load(), i < 18 ? 1 : 0);
        EXPECT_EQ(g_records[i].stops.load(), i < 18 ? 1 : 0);
        EXPECT_FALSE(g_records[i].running.load());
    }
    ASSERT_EQ(Init(), 1);
    for (int i = 0; i < kSteps; ++i) {
        EXPECT_TRUE(g_records[i].running.load()) << i;
    }
    EXPECT_EQ(ProviderGlobalUninit(), 0);
    // Released and entered again: a fresh runtime.
    ASSERT_EQ(Init(), 1);
    // The failed attempt never reached step 20, so only the retry and the re-entry count.
    EXPECT_EQ(g_records[20].starts.load(), 2);
    EXPECT_EQ(ProviderGlobalUninit(), 0);
    // Step 0 stopped three times: in the undo and in each of the two releases.
    EXPECT_EQ(g_records[0].stops.load(), 3);
}

// A second thread entering while the first runs the steps waits and then takes a reference.
TEST_F(ProviderStartupTest, SecondEntryWaitsForTheStart) {
    g_holdFirstStep = true;
    std::thread first([] { EXPECT_EQ(Init(), 1); });
    // Once the counter reads 0 the first thread owns the transition, so the second cannot become
    // the starter.
    while (testing::StartupCounter() != 0) {
        std::this_thread::yield();
    }
    std::atomic<bool> secondDone{false};
    std::thread second([&secondDone] {
        EXPECT_EQ(Init(), 1);
        secondDone = true;
    });
    for (int i = 0; i < 20; ++i) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(secondDone.load());  // still starting: the second one waits
    // Has to come before the joins, since both threads wait on the held step.
    g_holdFirstStep = false;
    first.join();
    second.join();
    EXPECT_EQ(testing::StartupCounter(), 0x10002u);
    EXPECT_EQ(g_records[0].starts.load(), 1);
    EXPECT_EQ(ProviderGlobalUninit(), 0);
    EXPECT_EQ(ProviderGlobalUninit(), 0);
}

// The last release racing entries, many rounds: no step ever starts while it runs or stops
// while it does not, and every round ends idle.
TEST_F(ProviderStartupTest, LastReleaseRacingEntries) {
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(Init(), 1);
        std::thread releaser([] { (void)ProviderGlobalUninit(); });
        std::thread enterer([] {
            // Init either raises the count before the release, giving one start this round, or
            // waits out the stop and starts the runtime again.
            if (Init() == 1) {
                (void)ProviderGlobalUninit();
            }
        });
        releaser.join();
        enterer.join();
        ASSERT_EQ(testing::StartupCounter(), 0x10000u) << round;
    }
    for (const StepRecord& record : g_records) {
        EXPECT_EQ(record.starts.load(), record.stops.load());
        // A round starts each step once or twice depending on who wins, so only the lower bound of
        // 300 is fixed.
        EXPECT_GE(record.starts.load(), kRounds);
    }
}

}  // namespace
}  // namespace sorvan
