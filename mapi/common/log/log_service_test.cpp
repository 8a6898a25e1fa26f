/*
 * Drives the log service from start to shutdown against a temporary folder and a clock the tests
 * set themselves. The fixture starts a fresh service for each test, and the tests log through the
 * ordinary level writers, flush, and compare the files byte for byte with text built by Prefix and
 * HourFile. The clock is one atomic shared by all threads, so moving it is how a test reaches the
 * ten-second flush, a new hour or a new day. Nothing may log through a test's folder before
 * OpenSyncLogs, because such lines are dropped.
 */
#include "mapi/common/log/log_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/thread/thread.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using win32::test::ScopedEnvironment;
using win32::test::TemporaryDirectory;

// Microseconds since 1970. Atomic because the eight-thread test moves it from the flushing thread
// while the writers read it.
std::atomic<std::int64_t> g_now{0};

std::int64_t TestClock() {
    return g_now.load();
}

// 2026-12-09 (a Wednesday) at hh:mm:ss.mmm, UTC.
std::int64_t At(int hour, int minute, int second, int millisecond = 0, int days = 0) {
    constexpr std::int64_t kMidnight = 1796774400;  // 2026-12-09 00:00:00 UTC
    // At(14, 0, 5, 250) is 1796774400 + 50405 = 1796824805 s, then 1796824805250 ms, then
    // 1796824805250000 microseconds. The sums are 64-bit because kMidnight is; `days` moves whole
    // days forward.
    return ((kMidnight + days * 86400 + hour * 3600 + minute * 60 + second) * 1000 + millisecond) * 1000;
}

std::string ReadWhole(const std::string& path) {
    // Binary mode keeps the CR LF pairs that the tests compare. A file that does not exist reads
    // as "", so a wrong path shows up as a text mismatch.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at CR LF. The final CR LF adds no empty line, while an unterminated tail is kept as a
// line: "a\r\nb" gives "a" and "b", so a half-written line is still seen.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Builds the expected start of a line logged by the main thread. The numbers are padded on the
// left to 5 and the thread name on the right to 16, so "mainThread" is followed by six spaces.
// Lines from other threads cannot be checked with it.
std::string Prefix(const char* level, const char* time) {
    char text[256];
    std::snprintf(text, sizeof text, "%s[%s]{%5d, %5llu - %-16s}: ", level, time, static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(Thread::CurrentId()), "mainThread");
    return text;
}

class LogServiceTest : public ::testing::Test {
protected:
    // The zone, the clock and the offset are set before Start, so the service never sees the real
    // time or an offset left by an earlier test.
    void SetUp() override {
        environment_.Set("TZ", "UTC");
        ::tzset();
        g_now = At(14, 0, 5, 250);
        testing::SetLogClock(TestClock);
        testing::SetDateOffset(0);
        MAPILogService::Start();
    }
    void TearDown() override {
        // Shutdown comes before the real clock returns, since it still writes a line of its own.
        // It must also find a service, so a test that shuts down has to start one again.
        EXPECT_EQ(MAPILogService::Shutdown(), 0);
        testing::SetLogClock(nullptr);
        testing::SetDateOffset(0);
    }
    std::string Base() const { return directory_ / "profile"; }
    std::string Folder() const { return Base() + ".syncLogs"; }
    // Hour 14 of day "9.12.2026_Wed" gives "<folder>/9.12.2026_Wed/14.00.00-14.59.59_" followed by
    // the process suffix.
    std::string HourFile(const std::string& day, int hour) const {
        char name[32];
        std::snprintf(name, sizeof name, "%02d.00.00-%02d.59.59_", hour, hour);
        return Folder() + "/" + day + "/" + name + testing::LogProcessSuffix();
    }

    // Members rather than locals of a test, so that the zone and the folder are still in place
    // when TearDown shuts the service down.
    ScopedEnvironment environment_;
    TemporaryDirectory directory_;
};

TEST_F(LogServiceTest, LinesReachTheFirstProfilesFolder) {
    LogInfo("before any logon: %d", 1);  // lost
    ASSERT_TRUE(MAPILogService::OpenSyncLogs(Base(), 3, 7));
    // The first folder stays in use, and the refused call must not leave a folder of its own on
    // disk.
    EXPECT_FALSE(MAPILogService::OpenSyncLogs(directory_ / "second", 3, 7));
    EXPECT_FALSE(std::filesystem::exists(directory_ / "second.syncLogs"));
    EXPECT_EQ(MAPILogService::CurrentFolder(), Folder());

    LogDebug("debug %s", "text");
    LogInfo("info %d", 2);
    LogWarning("warning");
    LogError("error");
    LogCritical("critical");
    EXPECT_TRUE(MAPILogService::FlushLogs());
    const std::string file = HourFile("9.12.2026_Wed", 14);
    EXPECT_EQ(ReadWhole(file), Prefix("DBG ", "14:00:05.250") + "debug text\r\n" +
                                   Prefix("INFO", "14:00:05.250") + "info 2\r\n" +
                                   Prefix("WARN", "14:00:05.250") + "warning\r\n" +
                                   Prefix("ERR ", "14:00:05.250") + "error\r\n" +
                                   Prefix("ERR ", "14:00:05.250") + "critical\r\n");
    std::uint32_t lines = 0;
    std::uint64_t micros = 0;
    ASSERT_TRUE(MAPILogService::GetStatistics(&lines, &micros));
    // Five lines, so the one dropped before the folder was opened does not count.
    EXPECT_EQ(lines, 5u);

    // Shutdown's own line still reaches the file; afterwards the writers are the old ones.
    EXPECT_EQ(MAPILogService::Shutdown(), 0);
    LogInfo("after shutdown");
    const std::vector<std::string> written = Lines(ReadWhole(file));
    // Five lines and the one from Shutdown make six; a seventh would mean that "after shutdown"
    // still reached the service.
    ASSERT_EQ(written.size(), 6u);
    EXPECT_EQ(written.back(), Prefix("INFO", "14:00:05.250") + "Shutdown MAPILogService");
    EXPECT_FALSE(MAPILogService::GetStatistics(&lines, &micros));
    EXPECT_FALSE(MAPILogService::OpenSyncLogs(Base(), 3, 7));
    MAPILogService::Start();  // for TearDown
}

TEST_F(LogServiceTest, LongMessagesAreCut) {
    ASSERT_TRUE(MAPILogService::OpenSyncLogs(Base(), 3, 7));
    const std::string text(5000, 'm');
    LogInfo("%s", text.c_str());
    ASSERT_TRUE(MAPILogService::FlushLogs());
    const std::vector<std::string> written = Lines(ReadWhole(HourFile("9.12.2026_Wed", 14)));
    ASSERT_EQ(written.size(), 1u);
    // The text of a line ends after 4095 characters, but the CR LF is still added, otherwise Lines
    // could not separate the next line.
    EXPECT_EQ(written[0], Prefix("INFO", "14:00:05.250") + std::string(4095, 'm'));
}

TEST_F(LogServiceTest, DateOffsetMovesNamesAndTimes) {
    struct Case {
        const char* offset;
        const char* day;
        int hour;
        const char* time;
    };
    // From 14:00:05 on Wednesday the 9th: 86400 s is one day on, 0x3C is 60 s and shows that
    // hexadecimal is read, and -54000 s is 15 hours back, 23:00:05 on Tuesday.
    const Case cases[] = {
        {"86400", "10.12.2026_Thu", 14, "14:00:05.250"},
        {"0x3C", "9.12.2026_Wed", 14, "14:01:05.250"},
        {"-54000", "8.12.2026_Tue", 23, "23:00:05.250"},  // back over midnight
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // A service keeps its first folder, so each case needs a new one. The offset outlives the
        // service and has to be cleared as well.
        ASSERT_EQ(MAPILogService::Shutdown(), 0);
        testing::SetDateOffset(0);
        MAPILogService::Start();
        TemporaryDirectory directory;
        std::filesystem::create_directory(directory / "p.syncLogs");
        // The stream is a temporary that closes at the end of the statement, so the offset is on
        // disk before OpenSyncLogs reads it.
        std::ofstream(directory / "p.syncLogs/dateOffset") << c.offset;
        ASSERT_TRUE(MAPILogService::OpenSyncLogs(directory / "p", 3, 7));
        LogInfo("shifted");
        ASSERT_TRUE(MAPILogService::FlushLogs());
        char name[32];
        std::snprintf(name, sizeof name, "/%02d.00.00-%02d.59.59_", c.hour, c.hour);
        const std::string file =
            directory / "p.syncLogs/" + std::string(c.day) + name + testing::LogProcessSuffix();
        EXPECT_EQ(ReadWhole(file), Prefix("INFO", c.time) + "shifted\r\n");
    }
}

TEST_F(LogServiceTest, HourBoundary) {
    // The folder opens at 14:59:50, so the line at 14:59:59.900 is 9.9 s later and stays buffered,
    // while the one at 15:00:00.100 is 10.1 s later and makes a flush due.
    g_now = At(14, 59, 50);
    ASSERT_TRUE(MAPILogService::OpenSyncLogs(Base(), 3, 7));
    g_now = At(14, 59, 59, 900);
    LogInfo("last of 14");
    g_now = At(15, 0, 0, 100);
    LogInfo("first of 15");  // due: flushes hour 14 and opens hour 15's file
    EXPECT_TRUE(std::filesystem::exists(HourFile("9.12.2026_Wed", 15)));
    ASSERT_TRUE(MAPILogService::FlushLogs());
    EXPECT_EQ(ReadWhole(HourFile("9.12.2026_Wed", 14)), Prefix("INFO", "14:59:59.900") + "last of 14\r\n");
    EXPECT_EQ(ReadWhole(HourFile("9.12.2026_Wed", 15)), Prefix("INFO", "15:00:00.100") + "first of 15\r\n");
}

TEST_F(LogServiceTest, NewDayRunsTheMaintenance) {
    // Keeps one full day and two in total: on the 10th the new folder stays full, the 9th is
    // shrunk and renamed, and both older ones go.
    ASSERT_TRUE(MAPILogService::OpenSyncLogs(Base(), 1, 2));
    for (const char* old : {"1.12.2026_Tue", "2.12.2026_Wed"}) {
        std::filesystem::create_directory(Folder() + "/" + old);
    }
    // One day on, at 00:00:01 on the 10th.
    g_now = At(0, 0, 1, 0, 1);
    LogInfo("tomorrow");
    ASSERT_TRUE(MAPILogService::FlushLogs());
    // Today's folder, yesterday's and the two older: four and the new one, keep-total 2.
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/1.12.2026_Tue"));
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/2.12.2026_Wed"));
    EXPECT_TRUE(std::filesystem::exists(Folder() + "/9.12.2026_Wed-shrinked"));
    EXPECT_EQ(ReadWhole(HourFile("10.12.2026_Thu", 0)), Prefix("INFO", "00:00:01.000") + "tomorrow\r\n");
}

TEST_F(LogServiceTest, TooLongFolderIsRefused) {
    // 890 characters and the 9 of ".syncLogs" make 899, over the limit of 896.
    EXPECT_FALSE(MAPILogService::OpenSyncLogs(std::string(890, 'x'), 3, 7));
    EXPECT_EQ(MAPILogService::CurrentFolder(), "");
    EXPECT_TRUE(MAPILogService::OpenSyncLogs(Base(), 3, 7));  // a later call may try again
}

// Eight threads log while a ninth flushes and the clock moves over an hour boundary; every line
// reaches a file whole and in each thread's order.
TEST_F(LogServiceTest, EightThreadsLogging) {
    ASSERT_TRUE(MAPILogService::OpenSyncLogs(Base(), 3, 7));
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    std::atomic<bool> done{false};
    std::thread flusher([&done] {
        int rounds = 0;
        while (!done.load()) {
            (void)MAPILogService::FlushLogs();
            if (++rounds == 20) {
                // Moves the hour while writers are probably still busy, so that the change of file
                // happens under load.
                g_now = At(15, 0, 1);
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                LogInfo("writer %d line %d", t, i);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    done = true;
    flusher.join();
    g_now = At(15, 0, 2);  // keeps the last lines in hour 15's file
    ASSERT_TRUE(MAPILogService::FlushLogs());

    // The line number expected next from each writer. It runs on from hour 14's file into hour
    // 15's, so a line lost or swapped at the change of file is noticed too.
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (int hour : {14, 15}) {
        for (const std::string& line : Lines(ReadWhole(HourFile("9.12.2026_Wed", hour)))) {
            const std::size_t text = line.find("}: writer ");
            ASSERT_NE(text, std::string::npos) << line;
            int t = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(line.c_str() + text, "}: writer %d line %d", &t, &i), 2) << line;
            ASSERT_GE(t, 0);
            ASSERT_LT(t, kThreads);
            EXPECT_EQ(i, next[t]) << line;
            // Continues from the number found, so one missing line gives one failure and not one
            // for each line after it.
            next[t] = i + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace sorvan
