/*
 * Drives the base log client and compares what reaches the log hook with tables of expected levels
 * and texts, then checks the per-thread client record. The client tests share one path: a lambda
 * writes through a client while a capture stands in for the hook, and the captured lines come back
 * as values. The record tests work on the calling thread's record through a null thread pointer,
 * so they share that state and depend on the fixture to put it back. Started and foreign threads
 * are joined before their findings are read.
 */
#include "lib/base/log/log_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"

namespace sorvan {
namespace {

using testing::CapturedLine;
using testing::ScopedLogCapture;

TEST(HookLevelOfLogFlagsTest, MapsFlagsToHookLevels) {
    struct Case {
        std::uint32_t flags;
        int level;
    };
    // The lowest flags win: 2 with 4 gives kLogError, and 4 with 8 and 16 gives kLogWarning. An
    // unnamed bit such as 0x100 still counts as a flag, so it gives kLogInfo, while kLogDebug is
    // left to a value of 0.
    const Case cases[] = {
        {0, kLogDebug},
        {kLogFlag1, kLogError},
        {kLogFlag2, kLogError},
        {kLogFlag1 | kLogFlag8, kLogError},
        {kLogFlag2 | kLogFlag4, kLogError},
        {kLogFlag4, kLogWarning},
        {kLogFlag4 | kLogFlag8 | kLogFlagTrace, kLogWarning},
        {kLogFlag8, kLogInfo},
        {kLogFlagTrace, kLogInfo},
        {0x100, kLogInfo},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HookLevelOfLogFlags(c.flags), c.level) << "flags " << c.flags;
    }
}

// Runs `write` under a log capture and returns what reached the hook.
template <class Write>
std::vector<CapturedLine> Capture(Write write) {
    // The capture lasts for this call alone, so a line written outside `write` does not show up in
    // the result.
    ScopedLogCapture capture;
    write();
    return capture.Lines();
}

TEST(LogClientTest, PrintWritesLinesWhoseFlagsMeetTheClientsOwnMask) {
    struct Case {
        std::uint32_t enabled;
        std::uint32_t flags;
        const char* prefix;
        bool written;
        int level;
        const char* text;
    };
    // One shared bit is enough to write a line, but the level comes from the whole flag set: with
    // 8 enabled, flags 4 | 8 pass on the 8 and are still written as kLogWarning because of the 4.
    // Flags of 0 share no bit with any mask, so they are dropped even when everything is enabled.
    const Case cases[] = {
        {kLogAllFlags, kLogFlag1, nullptr, true, kLogError, "disk full"},
        {kLogAllFlags, kLogFlag2, nullptr, true, kLogError, "disk full"},
        {kLogAllFlags, kLogFlag4, nullptr, true, kLogWarning, "disk full"},
        {kLogAllFlags, kLogFlag8, nullptr, true, kLogInfo, "disk full"},
        {kLogAllFlags, kLogFlagTrace, "<< ", true, kLogInfo, "<< disk full"},
        {kLogAllFlags & ~kLogFlagTrace, kLogFlagTrace, "<< ", false, 0, ""},
        {kLogFlag8, kLogFlag4 | kLogFlag8, nullptr, true, kLogWarning, "disk full"},
        {kLogFlag1, kLogFlag2, nullptr, false, 0, ""},
        {0, kLogFlag1, nullptr, false, 0, ""},
        {kLogAllFlags, 0, nullptr, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << " flags " << c.flags);
        LogClient client(c.enabled);
        // The mask 0x55 has bits 1, 4 and 16 but lacks 2 and 8. A base client that filtered by it
        // would lose the rows for kLogFlag2 and kLogFlag8 that must be written.
        const auto lines = Capture([&] { client.Print(c.flags, 0x55, c.prefix, "disk %s", "full"); });
        // Level and text are fillers in the rows that write nothing, so the comparison has to stop
        // here for them.
        if (!c.written) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // This must be an ASSERT, because the next checks index lines[0] and an empty vector has
        // no such element.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].format, "%s");
        EXPECT_EQ(lines[0].text, c.text);
    }
}

TEST(LogClientTest, EnabledFlagsCanChange) {
    LogClient client(kLogFlag1);
    EXPECT_EQ(client.EnabledFlags(), kLogFlag1);
    client.SetEnabledFlags(kLogFlagTrace);
    // Any overlap is enough: (16 | 1) & 16 is 16, so the pair counts as enabled although flag 1
    // alone does not.
    EXPECT_TRUE(client.IsEnabled(kLogFlagTrace | kLogFlag1));
    EXPECT_FALSE(client.IsEnabled(kLogFlag1));
    const auto lines = Capture([&] {
        client.Print(kLogFlag1, 0, nullptr, "dropped");
        client.Print(kLogFlagTrace, 0, nullptr, "kept");
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "kept");
}

TEST(LogClientTest, TextIsNeverUsedAsAFormat) {
    LogClient client;
    // Used as a format, this text would make the formatter fetch arguments nobody passed, and %n
    // would even write through one of them.
    const char peerText[] = "a1 OK %s%s%n %d %x";
    const auto lines = Capture([&] {
        // The prefix holds a conversion too, so the test shows that prefix and text both come out
        // literally. The hook's own format stays "%s", with the finished line as its argument.
        client.Print(kLogFlagTrace, 0, "<< %s", "%s", peerText);
        client.Dump(kLogFlagTrace, 0, ">> %n", peerText, std::strlen(peerText));
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].format, "%s");
    EXPECT_EQ(lines[0].text, std::string("<< %s") + peerText);
    EXPECT_EQ(lines[1].format, "%s");
    EXPECT_EQ(lines[1].text, std::string(">> %n") + peerText);
}

TEST(LogClientTest, PrintCutsTheLineAt1023Characters) {
    const std::string longText(2000, 't');
    const std::string longPrefix(1500, 'p');
    struct Case {
        const char* prefix;
        std::string expected;
    };
    // The 1024-byte buffer keeps one byte for the terminator, which leaves 1023 characters for
    // prefix and text together. A 3-character prefix leaves 1020 for the text, and a
    // 1500-character prefix uses up the whole line, so no text follows it.
    const Case cases[] = {
        {nullptr, std::string(1023, 't')},
        {"<< ", "<< " + std::string(1020, 't')},
        {longPrefix.c_str(), std::string(1023, 'p')},
    };
    LogClient client;
    for (const Case& c : cases) {
        // The prefix length identifies the case in a failure message: 0, 3 or 1500. The null check
        // is needed because strlen must not be given a null pointer.
        SCOPED_TRACE(c.prefix != nullptr ? std::strlen(c.prefix) : 0);
        const auto lines = Capture([&] { client.Print(kLogFlag1, 0, c.prefix, "%s", longText.c_str()); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected);
    }
}

TEST(LogClientTest, ExactlyFittingLineIsKeptWhole) {
    // 3 characters of prefix and 1020 of text make exactly 1023, the longest line that loses
    // nothing. An off-by-one in the size check would drop the last x.
    const std::string text(1020, 'x');
    LogClient client;
    const auto lines = Capture([&] { client.Print(kLogFlag8, 0, ">> ", "%s", text.c_str()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, ">> " + text);
}

TEST(LogClientTest, DumpCopiesPrefixAndAsManyRawBytesAsFit) {
    const std::string many(3000, 'b');
    const char raw[] = "a1 OK\r\n* 3 EXISTS";
    struct Case {
        const char* name;
        const char* prefix;
        const char* bytes;
        std::size_t length;
        std::string expected;
    };
    // The length decides how much is copied, not a terminator: 5 bytes of `raw` end before its
    // line break, and 4 bytes are taken from the middle of a run of 3000. `sizeof raw - 1` leaves
    // out the literal's terminating zero. Null bytes count as empty whatever the length says, so a
    // length of 40 still yields just the prefix.
    const Case cases[] = {
        {"partial length", "<< ", raw, 5, "<< a1 OK"},
        {"control characters kept", "<< ", raw, sizeof raw - 1, std::string("<< ") + raw},
        {"no prefix", nullptr, raw, 2, "a1"},
        {"cut to the line", ">> ", many.data(), many.size(), ">> " + std::string(1020, 'b')},
        {"empty", "<< ", raw, 0, "<< "},
        {"null bytes", "<< ", nullptr, 40, "<< "},
        {"bytes without terminator", nullptr, many.data(), 4, "bbbb"},
    };
    LogClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = Capture([&] { client.Dump(kLogFlagTrace, 0, c.prefix, c.bytes, c.length); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, kLogInfo);
        EXPECT_EQ(lines[0].format, "%s");
        EXPECT_EQ(lines[0].text, c.expected);
    }
}

TEST(LogClientTest, DumpWritesNothingForFlagsTheClientLacks) {
    LogClient client(kLogAllFlags & ~kLogFlagTrace);
    const auto lines = Capture([&] { client.Dump(kLogFlagTrace, 0, "<< ", "abc", 3); });
    EXPECT_TRUE(lines.empty());
}

// RecordV takes a va_list and has no variadic counterpart in the client, so this helper builds the
// list. va_end has to run in the same function as va_start, after the client is done with the
// list.
void CallRecord(LogClient& client, std::uint32_t flags, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    client.RecordV(flags, 0, format, arguments);
    va_end(arguments);
}

TEST(LogClientTest, RecordIsWrittenLikeAMessageWithoutPrefix) {
    LogClient client;
    const auto lines =
        Capture([&] { CallRecord(client, kLogFlag2, "user %s logged in from %d", "anna", 7); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_EQ(lines[0].text, "user anna logged in from 7");
}

// Each test leaves the main thread's record as it found it.
class LogClientRecordTest : public ::testing::Test {
protected:
    // The reset keeps the name, so the name needs a step of its own; passing null stores
    // "<ANONYMOUS>" again. Without this a test's local client would stay in the main thread's
    // record after its destruction, and later default checks would fail.
    void TearDown() override {
        ResetThreadLogClient(nullptr);
        SetThreadLogName(nullptr, nullptr);
    }
};

// A failed ASSERT here returns from this helper alone, and the calling test goes on. Callers that
// dereference the record afterwards must check it themselves.
void ExpectRecord(const LogClientRecord* record, const LogClient* client, std::uint32_t mask,
                  const char* context, const std::string& name) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->client, client);
    EXPECT_EQ(record->mask, mask);
    ASSERT_NE(record->context, nullptr);
    EXPECT_STREQ(record->context, context);
    EXPECT_EQ(record->name, name);
}

void ExpectDefaults(const LogClientRecord* record) {
    ExpectRecord(record, nullptr, 0, "", "<ANONYMOUS>");
}

TEST_F(LogClientRecordTest, ManagerIsRegisteredAndTheMainThreadHasADefaultRecord) {
    // A failed registration gives -1, and a slot is an index below the manager count. Stopping
    // here keeps the GetSpecific call below from being made with a negative slot.
    ASSERT_GE(LogClientSlot(), 0);
    EXPECT_LT(LogClientSlot(), Thread::DataManagerCount());
    ASSERT_EQ(Thread::Self(), nullptr);  // the test runner is the main thread
    EXPECT_EQ(CurrentLogClientRecord(), ThreadLogClientRecord(nullptr));
    EXPECT_EQ(Thread::GetSpecific(nullptr, LogClientSlot()), ThreadLogClientRecord(nullptr));
    ExpectDefaults(CurrentLogClientRecord());
}

TEST_F(LogClientRecordTest, SettersChangeTheirFieldAndNullsReadAsDefaults) {
    LogClient client;
    static const char kContext[] = "user anna";
    SetThreadLogClient(nullptr, &client);
    // Sets the highest and the lowest bit, so a mask narrowed on its way into the record would
    // show.
    SetThreadLogMask(nullptr, 0x80000001u);
    SetThreadLogContext(nullptr, kContext);
    // The temporary string is destroyed at the end of this statement, so the comparison below
    // holds just because the record copies the name. The context differs: the record keeps the
    // caller's pointer, which is why kContext is static.
    SetThreadLogName(nullptr, std::string(300, 'n').c_str());
    const LogClientRecord* record = CurrentLogClientRecord();
    ExpectRecord(record, &client, 0x80000001u, kContext, std::string(300, 'n'));
    EXPECT_EQ(record->context, kContext);  // the caller's text, not a copy

    SetThreadLogContext(nullptr, nullptr);
    SetThreadLogName(nullptr, nullptr);
    ExpectRecord(record, &client, 0x80000001u, "", "<ANONYMOUS>");
}

TEST_F(LogClientRecordTest, ResetClearsClientMaskAndContextButKeepsTheName) {
    LogClient client;
    SetThreadLogClient(nullptr, &client);
    SetThreadLogMask(nullptr, 7);
    SetThreadLogContext(nullptr, "job 12");
    SetThreadLogName(nullptr, "imap");
    ResetThreadLogClient(nullptr);
    ExpectRecord(CurrentLogClientRecord(), nullptr, 0, "", "imap");
}

// Reports its own record as it found it, then changes it.
class RecordProbe : public Thread {
public:
    // The record is read before it is changed, so the fields show what the thread was given at its
    // start. The changes then leave traces that a later thread would reveal if records were
    // shared.
    unsigned Run() override {
        const LogClientRecord* record = CurrentLogClientRecord();
        found = record != nullptr;
        if (record != nullptr) {
            client = record->client;
            mask = record->mask;
            // Building a std::string from null is undefined, so a null context becomes a visible
            // text that fails the test's comparison with "".
            context = record->context != nullptr ? record->context : "(null)";
            name = record->name;
            sameAsOwn = record == ThreadLogClientRecord(this);
        }
        SetThreadLogClient(this, &own);
        SetThreadLogName(this, "probe");
        return 0;
    }

    LogClient own;
    bool found = false;
    bool sameAsOwn = false;
    // These starting values differ from a fresh record's, so a probe whose Run never copied the
    // record cannot pass by accident.
    LogClient* client = &own;
    std::uint32_t mask = 1;
    std::string context = "unset";
    std::string name;
};

TEST_F(LogClientRecordTest, EveryStartedThreadHasItsOwnFreshRecord) {
    LogClient mainClient;
    SetThreadLogClient(nullptr, &mainClient);
    SetThreadLogMask(nullptr, 3);
    SetThreadLogName(nullptr, "main client");
    // The second round matters: the first thread left its own client and the name "probe" in its
    // record, and the next thread must still begin with defaults.
    for (int i = 0; i < 2; ++i) {
        RecordProbe probe;
        ASSERT_EQ(probe.Start(), 0);
        // Run has finished once Join returns, so the probe's plain fields can be read without a
        // lock. The record also outlives the run and is read below while the probe object still
        // exists.
        probe.Join();
        ASSERT_TRUE(probe.found);
        EXPECT_TRUE(probe.sameAsOwn);
        EXPECT_EQ(probe.client, nullptr);
        EXPECT_EQ(probe.mask, 0u);
        EXPECT_EQ(probe.context, "");
        EXPECT_EQ(probe.name, "<ANONYMOUS>");
        ASSERT_NE(ThreadLogClientRecord(&probe), nullptr);
        EXPECT_EQ(ThreadLogClientRecord(&probe)->client, &probe.own);
        EXPECT_EQ(ThreadLogClientRecord(&probe)->name, "probe");
    }
    const LogClientRecord* mainRecord = CurrentLogClientRecord();
    EXPECT_EQ(mainRecord->client, &mainClient);
    EXPECT_EQ(mainRecord->mask, 3u);
    EXPECT_EQ(mainRecord->name, "main client");
}

TEST_F(LogClientRecordTest, ThreadTheLibraryDidNotStartGetsARecordOnFirstUse) {
    bool found = false;
    bool defaults = false;
    bool distinctFromMain = false;
    // The lambda writes to the test's locals by reference, so the join below must come before they
    // are read or go out of scope.
    std::thread foreign([&] {
        const LogClientRecord* record = CurrentLogClientRecord();
        found = record != nullptr;
        if (found) {
            defaults = record->client == nullptr && record->mask == 0 && record->name == "<ANONYMOUS>";
            // A null thread means the main thread even when asked from this one, which is what
            // makes the two pointers comparable.
            distinctFromMain = record != ThreadLogClientRecord(nullptr);
        }
    });
    foreign.join();
    EXPECT_TRUE(found);
    EXPECT_TRUE(defaults);
    EXPECT_TRUE(distinctFromMain);
}

TEST(ThSpecificLogClientDataManagerTest, CreatesDefaultRecordsAndFreesThem) {
    ThSpecificLogClientDataManager manager;
    void* data = manager.CreateData(nullptr);
    ExpectDefaults(static_cast<LogClientRecord*>(data));
    // 100 characters exceed the inline storage of common std::string implementations, so the name
    // owns heap memory that is released only if the record's destructor runs.
    static_cast<LogClientRecord*>(data)->name = std::string(100, 'x');
    manager.FreeData(nullptr, data);  // the name goes with it: the leak checker would see it
    manager.FreeData(nullptr, nullptr);
}

}  // namespace
}  // namespace sorvan
