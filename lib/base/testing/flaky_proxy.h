// Test support: the loopback proxy that misbehaves on purpose (tests/peers/flaky_proxy.py) as a
// child of the test, in front of a real server: it resets the first connection at a word the
// client sends, forges a DIGEST-MD5 completion, or trickles the server's bytes.
//
//     FlakyProxy proxy;
//     ASSERT_TRUE(proxy.Start(dovecot.ImapPort(), {"--reset-first", " CAPABILITY"}));
//     ... connect the client to 127.0.0.1:proxy.Port() ...
//
// The proxy ends by itself after its --max-time (120 s unless given) and is killed with the
// object. A missing interpreter or script fails the test.
//
// The target of a test that uses it calls sorvan_use_test_peers (cmake/SorvanTesting.cmake),
// which defines SORVAN_TESTS_DIR.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/testing/peer_process.h"
#include "platform/win32/testing/peer_scripts.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::testing {

class FlakyProxy {
public:
    FlakyProxy() = default;
    FlakyProxy(const FlakyProxy&) = delete;
    FlakyProxy& operator=(const FlakyProxy&) = delete;

    // Starts the proxy in front of 127.0.0.1:`targetPort` with the fault options `options`, and
    // waits at most 10 s for its port. False, with a test failure, when it does not start.
    bool Start(std::uint16_t targetPort, const std::vector<std::string>& options) {
        std::vector<std::string> arguments = {SORVAN_PYTHON3, SORVAN_TESTS_DIR + "/peers/flaky_proxy.py",
                                              "--target-port", std::to_string(targetPort)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string why;
        if (!process_.Start(arguments, "", SIGKILL, &why)) {
            ADD_FAILURE() << "cannot start the flaky proxy: " << why << " (a missing peer fails the test)";
            return false;
        }
        std::string line;
        unsigned long port = 0;
        if (process_.ReadLine(&line, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
            try {
                port = std::stoul(line);
            } catch (const std::exception&) {
            }
        }
        if (port == 0 || port > 65535) {
            ADD_FAILURE() << "the flaky proxy did not report its port ('" << line
                          << "'): " << process_.Errors();
            process_.Kill();
            return false;
        }
        port_ = static_cast<std::uint16_t>(port);
        return true;
    }

    std::uint16_t Port() const { return port_; }

    // The next event the proxy reports ("reset 1", "forged 1"), waiting at most `timeoutMs`; ""
    // when none came.
    std::string NextEvent(int timeoutMs = 5000) {
        std::string line;
        if (!process_.ReadLine(&line,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs))) {
            return "";
        }
        return line;
    }

    std::string Errors() const { return process_.Errors(); }

private:
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace sorvan::testing
