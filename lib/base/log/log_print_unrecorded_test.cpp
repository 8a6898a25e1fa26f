// The per-thread writers while the thread system is down: no thread has a record.
#include <gtest/gtest.h>

#include "lib/base/log/log_print.h"
#include "lib/base/testing/log_capture.h"

namespace sorvan {
namespace {

// Calls the per-thread log functions with a null first argument, or for the current thread, and
// expects null records and no captured lines, although the client slot itself is registered.
TEST(LogPrintUnrecordedTest, ManagerIsRegisteredButNoThreadHasARecord) {
    EXPECT_GE(LogClientSlot(), 0);
    EXPECT_EQ(CurrentLogClientRecord(), nullptr);
    EXPECT_EQ(ThreadLogClientRecord(nullptr), nullptr);
}

TEST(LogPrintUnrecordedTest, SettersAndWritersDoNothing) {
    LogClient client;
    SetThreadLogClient(nullptr, &client);
    SetThreadLogMask(nullptr, 1);
    SetThreadLogContext(nullptr, "context");
    SetThreadLogName(nullptr, "name");
    ResetThreadLogClient(nullptr);
    EXPECT_EQ(ThreadLogClientRecord(nullptr), nullptr);

    // Opened only after the setters have run, so the empty result speaks for the six writer calls
    // below and not for the setters.
    testing::ScopedLogCapture capture;
    ThreadLogCategory(kLogFlag1, "category");
    ThreadLogReceived("received");
    ThreadLogSent("sent");
    ThreadDumpReceived("dump", 4);
    ThreadDumpSent("dump", 4);
    ThreadLogRecord("record");
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace sorvan
