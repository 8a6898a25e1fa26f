// A long wait for the server on the user-interface thread, end to end: the stub's read waits in
// one-second slices, the progress dialog appears after ten of them, and either the user gives up
// (the read fails as a lost connection) or the answer arrives and the dialog closes by itself.
// Each test waits about twelve seconds for real: the dialog's ten seconds are not scaled down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/thread/listener_registry.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/connection/error_stream.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"
#include "mapi/protocol/progress/io_progress_dlg.h"
#include "platform/ui/testing/user.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedServer;
using testing::TestStub;

constexpr int kTemplate = static_cast<int>(kIoProgressTemplate);

class ProtocolStubProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NotificationListenerBase::CreateRegistry(64), 0);
        // This thread plays the user-interface thread, the only one whose reads show the dialog.
        Thread::SetMainThreadIdForTesting(Thread::CurrentId());
        context_.SetConnectionSettings(testing::SettingsFor(&context_));
    }

    void TearDown() override {
        if (user_.joinable()) {
            user_.join();
        }
        Thread::SetMainThreadIdForTesting(0);
        EXPECT_EQ(Thread::WaitForThreads(0, 10000), 0);
        EXPECT_EQ(ui::test::OpenDialogCount(), 0);
        EXPECT_EQ(NotificationListenerBase::DestroyRegistry(), 0);
    }

    // Connects, sends a NOOP and reads its response on this thread, while the scripted user
    // waits for the dialog on a thread of its own, presses OK when `giveUp`, and waits for the
    // dialog to go.
    [[nodiscard]] HRESULT ReadWhileTheUserWatches(TestStub& stub, std::uint16_t port, bool giveUp,
                                                  std::string* response) {
        EXPECT_EQ(stub.OpenConnection(u"127.0.0.1", port, 0), S_OK);
        EXPECT_EQ(stub.Send("NOOP"), S_OK);
        user_ = std::thread([this, giveUp] {
            HWND dialog = ui::test::WaitForDialog(kTemplate, 30s);
            sawDialog_ = dialog != nullptr;
            if (dialog != nullptr && (!giveUp || ui::test::PressButton(dialog, IDOK))) {
                dialogGone_ = ui::test::WaitForWindowGone(dialog, 30s);
            }
        });
        const HRESULT result = stub.Receive(response);
        user_.join();
        return result;
    }

    ProfileContext context_;
    std::thread user_;
    std::atomic<bool> sawDialog_{false};
    std::atomic<bool> dialogGone_{false};
};

TEST_F(ProtocolStubProgressTest, UserGivesUpWaitingAndTheReadFails) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script().Cmd("NOOP").Pause(25)));
    TestStub stub(&context_);
    std::string response;
    EXPECT_EQ(ReadWhileTheUserWatches(stub, server.Port(), true, &response), testing::kConnectionLost);
    EXPECT_TRUE(sawDialog_);
    EXPECT_TRUE(dialogGone_);
    EXPECT_EQ(response, "");
    EXPECT_FALSE(stub.IsConnected());
    EXPECT_NE(CastTo<ErrorStream>(stub.CurrentStream()), nullptr);
}

TEST_F(ProtocolStubProgressTest, AnswerArrivesAndTheDialogClosesByItself) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script().Cmd("NOOP").Pause(12.5).Line("${tag} OK late").ExpectClose()));
    TestStub stub(&context_);
    std::string response;
    EXPECT_EQ(ReadWhileTheUserWatches(stub, server.Port(), false, &response), S_OK);
    EXPECT_EQ(response, "A000001 OK late\r\n");
    EXPECT_TRUE(sawDialog_);
    EXPECT_TRUE(dialogGone_);
    EXPECT_TRUE(stub.IsConnected());
    stub.Disconnect();
    EXPECT_EQ(server.Wait(30000), ScriptedServer::kPassed) << server.Errors();
}

// A server that keeps sending, a byte at a time, without ever completing a line: no slice is
// empty, yet the dialog shows once ten seconds have passed without a complete line, and the
// user's OK ends the read. The stub's clock runs fast (every look at it is two and a half seconds
// later).
TEST_F(ProtocolStubProgressTest, TricklingServerShowsTheDialogAndTheUserGivesUp) {
    ScriptedServer server;
    ASSERT_TRUE(
        server.Start(Script()
                         .Cmd("NOOP")
                         .Line("* OK a line that takes the server a long time to send, a byte at a time")
                         .Drip(0.3)));
    TestStub stub(&context_);
    std::atomic<std::int64_t> now{0};
    stub.SetClockForTesting([&now] { return now.fetch_add(2500) + 2500; });
    std::string response;
    EXPECT_EQ(ReadWhileTheUserWatches(stub, server.Port(), true, &response), testing::kConnectionLost);
    EXPECT_TRUE(sawDialog_);
    EXPECT_TRUE(dialogGone_);
    EXPECT_FALSE(stub.IsConnected());
}

// The TLS handshake with a peer that accepts and stays silent waits as a read does: under the
// dialog, whose OK ends the connect at once. The stub's clock runs fast (every look at it is two
// and a half seconds later), so the dialog's ten seconds pass in a few real ones.
TEST_F(ProtocolStubProgressTest, SilentPeerShowsTheDialogDuringTheTlsHandshake) {
    ScriptedServer server;  // plain: it never answers the client's hello
    ASSERT_TRUE(server.Start(Script().Pause(25)));
    TestStub stub(&context_);
    std::atomic<std::int64_t> now{0};
    stub.SetClockForTesting([&now] { return now.fetch_add(2500) + 2500; });
    user_ = std::thread([this] {
        HWND dialog = ui::test::WaitForDialog(kTemplate, 30s);
        sawDialog_ = dialog != nullptr;
        if (dialog != nullptr && ui::test::PressButton(dialog, IDOK)) {
            dialogGone_ = ui::test::WaitForWindowGone(dialog, 30s);
        }
    });
    EXPECT_EQ(stub.OpenConnection(u"127.0.0.1", server.Port(), 1), testing::kConnectionLost);
    user_.join();
    EXPECT_TRUE(sawDialog_);
    EXPECT_TRUE(dialogGone_);
    EXPECT_NE(std::string(stub.LastConnectError()).find("TLS handshake with 127.0.0.1 failed"),
              std::string::npos)
        << stub.LastConnectError();
    EXPECT_FALSE(stub.IsConnected());
}

}  // namespace
}  // namespace sorvan
