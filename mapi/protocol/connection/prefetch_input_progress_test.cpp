// Long reads on the user-interface thread: the I/O progress dialog, driven by a scripted user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/stream/stream_ptr.h"
#include "lib/base/testing/eventually.h"
#include "lib/base/thread/listener_registry.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/connection/prefetch_input_stream.h"
#include "mapi/protocol/connection/stream_test_support.h"
#include "mapi/protocol/progress/io_progress.h"
#include "mapi/protocol/progress/io_progress_dlg.h"
#include "platform/ui/testing/user.h"
#include "platform/ui/window.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RecordingProfiler;
using testing::TimingOutNetwork;
using Events = std::vector<std::string>;

constexpr int kTemplate = static_cast<int>(kIoProgressTemplate);
// Bounds every wait of these tests for the dialog's thread.
constexpr int kThreadWaitMs = 10000;

// What the network input saw of the dialog at each of its timed-out reads.
struct Observation {
    int dialogs = 0;
    int barPosition = -1;  // -1: no dialog to read
    int barHigh = -1;
};

class PrefetchInputProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NotificationListenerBase::CreateRegistry(64), 0);
        // The test's thread is the user-interface thread.
        Thread::SetMainThreadIdForTesting(Thread::CurrentId());
    }

    void TearDown() override {
        Thread::SetMainThreadIdForTesting(0);
        EXPECT_EQ(Thread::WaitForThreads(0, kThreadWaitMs), 0);
        EXPECT_EQ(ui::test::OpenDialogCount(), 0);
        EXPECT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
    }

    // A prefetch input with the 900-second time-out of a connection over `network`; each timed-out
    // read records what it saw of the dialog.
    void Build(TimingOutNetwork* network, std::int32_t timeoutMs = 900000) {
        network_ = network;
        networkRef_.Assign(network);
        input_.Assign(new PrefetchInputStream(network));
        ASSERT_EQ(input_->SetReadTimeout(timeoutMs), 0);
        network->beforeTimeout = [this](int read) {
            Observation seen;
            seen.dialogs = ui::test::OpenDialogCount();
            // The dialog's thread shows it after its start returned to the read: an open dialog
            // is read once it shows.
            HWND dialog = nullptr;
            if (seen.dialogs > 0) {
                Eventually([&] { return (dialog = ui::FindDialog(kTemplate)) != nullptr; });
            }
            if (dialog != nullptr) {
                ui::ProgressState bar;
                if (ui::test::ReadProgress(dialog, kIoProgressBar, &bar)) {
                    seen.barPosition = bar.position;
                    seen.barHigh = bar.high;
                }
            }
            observations_.push_back(seen);
            if (onTimeout_) {
                onTimeout_(read);
            }
        };
    }

    std::int32_t Read(std::string* text) {
        char buffer[64];
        const std::int32_t got = input_->Read(buffer, sizeof buffer);
        if (got > 0) {
            text->assign(buffer, static_cast<std::size_t>(got));
        }
        return got;
    }

    TimingOutNetwork* network_ = nullptr;
    StreamPtr networkRef_;
    BasicStreamPtr<PrefetchInputStream> input_;
    std::vector<Observation> observations_;
    std::function<void(int)> onTimeout_;
};

// After ten empty slices the dialog shows, counting the remaining time; the user's OK ends the
// read at once with the time-out.
TEST_F(PrefetchInputProgressTest, OkInTheDialogEndsTheReadWithTheTimeout) {
    RecordingProfiler profiler;
    Build(new TimingOutNetwork(1 << 30));
    bool pressed = false;
    std::atomic<bool> seen{false};
    std::thread user([&] {
        HWND dialog = ui::test::WaitForDialog(kTemplate, 10s);
        // The user answers once the read has looked at the dialog.
        pressed = dialog != nullptr && Eventually([&] { return seen.load(); }) &&
                  ui::test::PressButton(dialog, IDOK);
    });
    // The slice after the dialog showed lasts until the user's answer has ended the dialog.
    onTimeout_ = [&](int read) {
        if (read == PrefetchInputStream::kSlicesBeforeDialog) {
            seen.store(true);
            Thread::WaitForThreads(0, kThreadWaitMs);
        }
    };
    std::string text;
    SetLastError(0);
    EXPECT_EQ(Read(&text), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(input_->ReadState(), kStreamTimedOut);
    user.join();
    EXPECT_TRUE(pressed);

    // Ten slices without a dialog, one with it, then the read gave up.
    ASSERT_EQ(network_->timedOut, 11);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(observations_[i].dialogs, 0) << i;
    }
    EXPECT_EQ(observations_[10].dialogs, 1);
    // Started with the 890 seconds left: 0..900, ten already done.
    EXPECT_EQ(observations_[10].barHigh, 900);
    EXPECT_EQ(observations_[10].barPosition, 10);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    EXPECT_EQ(profiler.Take(), (Events{"enter 0", "leave 0", "enter 4", "leave 0"}));
}

// Data arriving while the dialog shows: the dialog is closed, and gone, before the read returns.
TEST_F(PrefetchInputProgressTest, DataWhileTheDialogShowsClosesItBeforeTheReadReturns) {
    Build(new TimingOutNetwork(13, "* 1 EXISTS\r\n"));
    std::string text;
    EXPECT_EQ(Read(&text), 12);
    EXPECT_EQ(text, "* 1 EXISTS\r\n");
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    EXPECT_EQ(ui::FindDialog(kTemplate), nullptr);

    ASSERT_EQ(observations_.size(), 13u);
    EXPECT_EQ(observations_[9].dialogs, 0);
    // Each further empty slice moved the bar by one step.
    EXPECT_EQ(observations_[10].barPosition, 10);
    EXPECT_EQ(observations_[11].barPosition, 11);
    EXPECT_EQ(observations_[12].barPosition, 12);
}

// A failure other than a time-out while the dialog shows closes it and keeps its cause.
TEST_F(PrefetchInputProgressTest, AFailureWhileTheDialogShowsClosesItAndKeepsItsCause) {
    auto* network = new TimingOutNetwork(11);
    network->endError = ERROR_CONNECTION_INVALID;
    Build(network);
    std::string text;
    EXPECT_EQ(Read(&text), -1);
    EXPECT_EQ(GetLastError(), ERROR_CONNECTION_INVALID);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    EXPECT_EQ(observations_[10].dialogs, 1);
}

// The time running out while the dialog shows: the read fails with the time-out, the dialog gone.
TEST_F(PrefetchInputProgressTest, TheTimeRunningOutClosesTheDialog) {
    Build(new TimingOutNetwork(1 << 30), 12000);
    std::string text;
    EXPECT_EQ(Read(&text), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(network_->timedOut, 12);
    EXPECT_EQ(observations_[10].dialogs, 1);
    // Started with two seconds left.
    EXPECT_EQ(observations_[10].barHigh, 12);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
}

// The same waits on a thread other than the user-interface thread never show the dialog.
TEST_F(PrefetchInputProgressTest, OnAnotherThreadNoDialogEverShows) {
    Build(new TimingOutNetwork(30, "* 1 EXISTS\r\n"));
    std::int32_t got = 0;
    std::int32_t timedOut = 0;
    DWORD error = 0;
    std::thread reader([&] {
        std::string text;
        got = Read(&text);
        // The whole time used up, still without a dialog.
        network_->timeouts = 1 << 30;
        EXPECT_GE(input_->SetReadTimeout(15000), 0);
        timedOut = Read(&text);
        error = GetLastError();
    });
    reader.join();
    EXPECT_EQ(got, 12);
    EXPECT_EQ(timedOut, -1);
    EXPECT_EQ(error, ERROR_TIMEOUT);
    EXPECT_EQ(network_->timedOut, 30 + 15);
    ASSERT_EQ(observations_.size(), 45u);
    for (const Observation& seen : observations_) {
        EXPECT_EQ(seen.dialogs, 0);
    }
}

// A prefetch input with the connection's time-out over a network that hands out one byte per read,
// each read taking a second of the test's clock; an exchange has started.
struct Trickle {
    explicit Trickle(const std::string& input)
        : network(new testing::TricklingNetwork(input, &now, 1000)),
          networkRef(network),
          stream(new PrefetchInputStream(network)) {
        stream->SetClock([this] { return now; });
        EXPECT_EQ(stream->SetReadTimeout(900000), 0);
        stream->StartExchange();
    }

    std::int64_t now = 0;
    testing::TricklingNetwork* network;
    StreamPtr networkRef;
    BasicStreamPtr<PrefetchInputStream> stream;
};

// Bytes trickling in without a line end: no slice is empty, yet the dialog shows after ten
// seconds, stays up from read to read, and closes when the line ends.
TEST_F(PrefetchInputProgressTest, TrickleWithoutALineEndShowsTheDialogUntilTheLineEnds) {
    const std::string line = "* 1 EXISTS, and more text\r\n";
    Trickle trickle(line);
    std::vector<int> dialogs;
    trickle.network->beforeRead = [&](int) { dialogs.push_back(ui::test::OpenDialogCount()); };
    std::string text;
    char byte = 0;
    while (byte != '\n' && trickle.stream->Read(&byte, 1) == 1) {
        text += byte;
    }
    EXPECT_EQ(text, line);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    ASSERT_EQ(dialogs.size(), line.size());
    for (std::size_t k = 0; k < dialogs.size(); ++k) {
        EXPECT_EQ(dialogs[k], k < 10 ? 0 : 1) << k;
    }
}

// A long, steady transfer without a line end (a large literal at 2 KB/s for 30 s under a 5 s
// time-out): each window brings far more than the floor, so the read goes on to its end; the
// dialog shows it from the tenth second, stays up across the windows, and closes when the line
// ends.
TEST_F(PrefetchInputProgressTest, ASteadyTransferLongerThanTheTimeOutShowsTheDialogAndCompletes) {
    const std::string literal = std::string(30 * 2048 - 2, 'x') + "\r\n";
    std::int64_t now = 0;
    auto* network = new testing::TricklingNetwork(literal, &now, 1000);
    network->readChunk = 2048;
    StreamPtr networkRef(network);
    BasicStreamPtr<PrefetchInputStream> stream(new PrefetchInputStream(network));
    stream->SetClock([&now] { return now; });
    ASSERT_EQ(stream->SetReadTimeout(5000), 0);
    stream->StartExchange();
    std::vector<int> dialogs;
    network->beforeRead = [&](int) { dialogs.push_back(ui::test::OpenDialogCount()); };
    std::string text;
    char buffer[4096];
    std::int32_t got = 0;
    while (text.size() < literal.size() && (got = stream->Read(buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(text, literal);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    ASSERT_EQ(dialogs.size(), 30u);
    for (std::size_t k = 0; k < dialogs.size(); ++k) {
        EXPECT_EQ(dialogs[k], k < 10 ? 0 : 1) << k;
    }
    stream->EndExchange();
}

// The user's OK while bytes still trickle in: the next read fails with the time-out.
TEST_F(PrefetchInputProgressTest, OkWhileBytesTrickleEndsTheRead) {
    Trickle trickle(std::string(60, 'x'));
    std::atomic<bool> seen{false};
    bool pressed = false;
    std::thread user([&] {
        HWND dialog = ui::test::WaitForDialog(kTemplate, 10s);
        pressed = dialog != nullptr && Eventually([&] { return seen.load(); }) &&
                  ui::test::PressButton(dialog, IDOK);
    });
    // The read that follows the dialog's start lasts until the user's answer has ended it.
    trickle.network->beforeRead = [&](int read) {
        if (read == 10) {
            seen.store(true);
            Thread::WaitForThreads(0, kThreadWaitMs);
        }
    };
    char byte = 0;
    int bytes = 0;
    while (trickle.stream->Read(&byte, 1) == 1) {
        ++bytes;
    }
    user.join();
    EXPECT_TRUE(pressed);
    EXPECT_EQ(bytes, 11);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(trickle.stream->ReadState(), kStreamTimedOut);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
}

}  // namespace
}  // namespace sorvan
