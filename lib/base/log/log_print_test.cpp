/*
 * Checks that the printing forms reach the right client operation with the right flags, mask,
 * prefix and text. A recording client stores its calls as comparable values, and one table of
 * cases drives both the forms given a client and those that go through the thread's record.
 * Further tests cover a record without a client, peer text passing through the base client to the
 * hook, and several threads writing at once. The thread tests install local clients in the main
 * thread's record, which the fixture clears afterwards.
 */
#include "lib/base/log/log_print.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"

namespace sorvan {
namespace {

struct Call {
    std::string operation;
    std::uint32_t flags;
    std::uint32_t mask;
    std::string prefix;  // "(none)" for a null prefix
    std::string text;

    // Compares member by member, which lets whole call lists be compared with one ==, including
    // their length and order.
    bool operator==(const Call&) const = default;
};

// GoogleTest uses this operator to print a Call when a comparison fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.operation << " flags " << call.flags << " mask " << call.mask << " prefix '"
               << call.prefix << "' text '" << call.text << "'";
}

// Records what reaches each of its operations instead of writing it.
class RecordingClient : public LogClient {
public:
    void RecordV(std::uint32_t flags, std::uint32_t mask, const char* format, va_list arguments) override {
        Add({"record", flags, mask, "(none)", Format(format, arguments)});
    }
    void Dump(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* bytes,
              std::size_t length) override {
        // Copies exactly `length` bytes, so a marker needs no terminator and a marker cut short,
        // such as 5 bytes of a longer text, is recorded as sent.
        Add({"dump", flags, mask, PrefixText(prefix), std::string(bytes, length)});
    }
    void PrintV(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* format,
                va_list arguments) override {
        Add({"print", flags, mask, PrefixText(prefix), Format(format, arguments)});
    }

    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on adding calls.
    std::vector<Call> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static std::string PrefixText(const char* prefix) { return prefix != nullptr ? prefix : "(none)"; }
    static std::string Format(const char* format, va_list arguments) {
        // vsnprintf cuts the text to 255 characters and a terminator. The texts in these tests are
        // far shorter; a longer one would be recorded incomplete and fail its comparison.
        char text[256];
        std::vsnprintf(text, sizeof text, format, arguments);
        return text;
    }
    void Add(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The %s makes misuse visible: passed as a format instead of an argument, the text would ask for a
// string that was not supplied.
const char kPeerText[] = "* 1 FETCH %s";

struct FormCase {
    const char* name;
    std::function<void(LogClient&, std::uint32_t mask)> givenClient;
    std::function<void()> throughThread;
    Call expected;  // with the mask of the case
};

// Each row pairs the two forms of one operation with a single expected call, so both families are
// held to the same result. `mask` goes into the expected call alone; the tests hand the same value
// to the client form or to the thread's record. The dump rows count raw bytes: 5 of kPeerText give
// "* 1 F", and "a1 LOGOUT\r\n" is 11 with its line break.
std::vector<FormCase> FormCases(std::uint32_t mask) {
    return {
        {"LogCategory 1",
         [](LogClient& c, std::uint32_t m) { LogCategory(c, m, kLogFlag1, "n=%d", 1); },
         [] { ThreadLogCategory(kLogFlag1, "n=%d", 1); },
         {"print", kLogFlag1, mask, "(none)", "n=1"}},
        {"LogCategory 2",
         [](LogClient& c, std::uint32_t m) { LogCategory(c, m, kLogFlag2, "n=%d", 2); },
         [] { ThreadLogCategory(kLogFlag2, "n=%d", 2); },
         {"print", kLogFlag2, mask, "(none)", "n=2"}},
        {"LogCategory 4",
         [](LogClient& c, std::uint32_t m) { LogCategory(c, m, kLogFlag4, "n=%d", 4); },
         [] { ThreadLogCategory(kLogFlag4, "n=%d", 4); },
         {"print", kLogFlag4, mask, "(none)", "n=4"}},
        {"LogCategory 8",
         [](LogClient& c, std::uint32_t m) { LogCategory(c, m, kLogFlag8, "n=%d", 8); },
         [] { ThreadLogCategory(kLogFlag8, "n=%d", 8); },
         {"print", kLogFlag8, mask, "(none)", "n=8"}},
        {"LogReceived",
         [](LogClient& c, std::uint32_t m) { LogReceived(c, m, "%s", kPeerText); },
         [] { ThreadLogReceived("%s", kPeerText); },
         {"print", kLogFlagTrace, mask, "<< ", kPeerText}},
        {"LogSent",
         [](LogClient& c, std::uint32_t m) { LogSent(c, m, "a%d %s", 7, "NOOP"); },
         [] { ThreadLogSent("a%d %s", 7, "NOOP"); },
         {"print", kLogFlagTrace, mask, ">> ", "a7 NOOP"}},
        {"DumpReceived",
         [](LogClient& c, std::uint32_t m) { DumpReceived(c, m, kPeerText, 5); },
         [] { ThreadDumpReceived(kPeerText, 5); },
         {"dump", kLogFlagTrace, mask, "<< ", "* 1 F"}},
        {"DumpSent",
         [](LogClient& c, std::uint32_t m) { DumpSent(c, m, "a1 LOGOUT\r\n", 11); },
         [] { ThreadDumpSent("a1 LOGOUT\r\n", 11); },
         {"dump", kLogFlagTrace, mask, ">> ", "a1 LOGOUT\r\n"}},
        {"LogRecord",
         [](LogClient& c, std::uint32_t m) { LogRecord(c, m, "user=%s", "anna"); },
         [] { ThreadLogRecord("user=%s", "anna"); },
         {"record", kLogFlag2, mask, "(none)", "user=anna"}},
    };
}

TEST(LogPrintTest, GivenClientFormsCallTheMatchingOperation) {
    for (const FormCase& c : FormCases(0x1234)) {
        SCOPED_TRACE(c.name);
        RecordingClient client;
        c.givenClient(client, 0x1234);
        // The one-element list also proves that the form made no second call.
        EXPECT_EQ(client.Calls(), std::vector<Call>{c.expected});
    }
}

// Each test leaves the main thread's record as it found it.
class ThreadLogPrintTest : public ::testing::Test {
protected:
    // The tests' clients are locals, so the record must let go of them before the next test logs.
    // The name needs no restoring because no test of this fixture sets it.
    void TearDown() override { ResetThreadLogClient(nullptr); }
};

TEST_F(ThreadLogPrintTest, ThreadFormsUseTheCallingThreadsClientAndMask) {
    for (const FormCase& c : FormCases(0x55)) {
        SCOPED_TRACE(c.name);
        RecordingClient client;
        // The client lives for one round of the loop, so each round has to install its own.
        SetThreadLogClient(nullptr, &client);
        SetThreadLogMask(nullptr, 0x55);
        c.throughThread();
        EXPECT_EQ(client.Calls(), std::vector<Call>{c.expected});
    }
}

TEST_F(ThreadLogPrintTest, ThreadFormsWriteNothingWithoutAClient) {
    RecordingClient client;
    // Installing the client first and then resetting shows that the reset detaches it; a client
    // that had never been installed would stay empty anyway. The capture below also rules out a
    // fallback to the hook.
    SetThreadLogClient(nullptr, &client);
    SetThreadLogMask(nullptr, 0x55);
    ResetThreadLogClient(nullptr);
    testing::ScopedLogCapture capture;
    for (const FormCase& c : FormCases(0)) {
        c.throughThread();
    }
    EXPECT_TRUE(client.Calls().empty());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(ThreadLogPrintTest, PeerTextThroughTheBaseClientReachesTheHookAsData) {
    // With just the trace flag enabled, the message of kLogFlag1 is dropped by the client itself,
    // which is why three calls give two lines.
    LogClient client(kLogFlagTrace);
    SetThreadLogClient(nullptr, &client);
    testing::ScopedLogCapture capture;
    ThreadLogReceived("%s", kPeerText);
    ThreadDumpSent("a2 %n\r\n", 7);
    ThreadLogCategory(kLogFlag1, "not enabled");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].format, "%s");
    EXPECT_EQ(lines[0].text, std::string("<< ") + kPeerText);
    EXPECT_EQ(lines[0].level, kLogInfo);
    EXPECT_EQ(lines[1].format, "%s");
    EXPECT_EQ(lines[1].text, ">> a2 %n\r\n");
}

// Writes `lines` lines through its own client, installed on itself; a worker-style reset at the
// end leaves the client untouched by later writes.
class Writer : public Thread {
public:
    Writer(int id, int lines) : id_(id), lines_(lines) {}

    unsigned Run() override {
        SetThreadLogClient(this, &client);
        SetThreadLogMask(this, static_cast<std::uint32_t>(id_));
        for (int i = 0; i < lines_; ++i) {
            ThreadLogCategory(kLogFlag8, "writer %d line %d", id_, i);
        }
        ResetThreadLogClient(this);
        // The record names no client at this point, so this line must vanish. If it arrived, the
        // client would hold 201 calls instead of 200.
        ThreadLogCategory(kLogFlag8, "after reset");
        return 0;
    }

    RecordingClient client;

private:
    const int id_;
    const int lines_;
};

TEST_F(ThreadLogPrintTest, ConcurrentThreadsWriteOnlyToTheirOwnClients) {
    constexpr int kWriters = 4;
    constexpr int kLines = 200;
    RecordingClient mainClient;
    // A line sent through the main thread's record by mistake would land in this client, which
    // must still be empty at the end.
    SetThreadLogClient(nullptr, &mainClient);
    std::vector<std::unique_ptr<Writer>> writers;
    // Ids start at 1 because the id doubles as the mask, and 0 is what a fresh record holds.
    for (int id = 1; id <= kWriters; ++id) {
        writers.push_back(std::make_unique<Writer>(id, kLines));
    }
    // The writers are started before the first Join, so their runs can overlap; joining inside
    // this loop would run them one after another.
    for (auto& writer : writers) {
        ASSERT_EQ(writer->Start(), 0);
    }
    for (auto& writer : writers) {
        writer->Join();
    }
    for (int id = 1; id <= kWriters; ++id) {
        SCOPED_TRACE(id);
        // Ids count from 1 and the vector from 0, hence id - 1.
        const std::vector<Call> calls = writers[id - 1]->client.Calls();
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(kLines));
        for (int i = 0; i < kLines; ++i) {
            const Call expected{"print", kLogFlag8, static_cast<std::uint32_t>(id), "(none)",
                                "writer " + std::to_string(id) + " line " + std::to_string(i)};
            // Checks the order as well: call i must carry line number i, with this writer's id in
            // both mask and text.
            ASSERT_EQ(calls[i], expected);
        }
    }
    EXPECT_TRUE(mainClient.Calls().empty());
}

}  // namespace
}  // namespace sorvan
