// Test support: the mailbox test server restarted under a piece of work at a known command. The
// reply to the command's next use by alice is held back (a delay rule), the work runs on a thread
// of its own, and once the command log shows that the command ran the server is stopped and
// started again on its directory and ports (MailboxPeer::Restart: the peer must have been started
// with "--dir"); then the work is waited for. The client meets the restart in the middle of its
// pass: its command ran on the server, its reply never came, and its connections are gone.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "lib/base/testing/mailbox_peer.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::testing {

// True when the restart came under `command`; false when the work ended without sending it (its
// rule is then cleared) or the server could not be started again (a test failure).
inline bool RestartUnderCommand(MailboxPeer& peer, const std::string& command,
                                const std::function<void()>& work) {
    std::error_code error;
    const auto size = std::filesystem::file_size(peer.LogPath(), error);
    const std::size_t from = error ? 0 : static_cast<std::size_t>(size);
    const std::string rule =
        peer.Control(R"({"op": "fault", "kind": "delay", "seconds": 60, "user": "alice", )"
                     R"("command": ")" +
                     command + "\"}");
    if (rule.find("\"ok\": true") == std::string::npos) {
        ADD_FAILURE() << "fault rule for " << command << ": " << rule;
        return false;
    }
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    // The server logs a command before its reply goes out, so the line is there while the reply
    // is held. Bounded by the rule's own delay and then some.
    const std::string mark = R"("command": ")" + command + "\"";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool struck = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        const std::string log = win32::test::ReadTextFile(peer.LogPath());
        if (log.size() > from && log.find(mark, from) != std::string::npos) {
            struck = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (struck) {
        struck = peer.Restart();
    } else {
        (void)peer.Control(R"({"op": "clear_faults"})");
    }
    worker.join();
    return struck;
}

}  // namespace sorvan::testing
