// Test support: the scripted loopback server (tests/server/scripted_server.py) as a child of the
// test. It plays a JSON script against the client under test: lines and literals to send, lines
// the client must send, pauses, pushes, a close or a reset in the middle of a reply. The script
// format is described in tests/server/README.md; Script (server_script.h) writes it.
//
//     ScriptedServer server;
//     ASSERT_TRUE(server.Start(Script().Line("* OK ready").Cmd("NOOP").Line("${tag} OK done")));
//     ... connect the client to 127.0.0.1:server.Port() and run it ...
//     EXPECT_EQ(server.Wait(), 0) << server.Errors();
//
// The server never waits forever (an idle time-out per read and accept, and an overall limit),
// and the object kills it when it ends. A missing interpreter or script fails the test.
//
// The target of a test that uses it calls sorvan_use_test_peers (cmake/SorvanTesting.cmake),
// which defines SORVAN_TESTS_DIR. The interpreter is Debian's (SORVAN_PYTHON3 may name another).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/testing/peer_process.h"
#include "lib/base/testing/server_script.h"
#include "platform/win32/testing/peer_scripts.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::testing {

struct ScriptedServerOptions {
    // A PEM certificate and its key: with both, connections are TLS from the first byte.
    // (The braces let callers use designated initializers without a warning for these.)
    std::string certificate{};
    std::string key{};
    // With a certificate and key: accept plain connections and switch at a `starttls` step.
    bool starttlsOnly = false;
    // The longest wait for a client's connection or its next bytes; unset: the script's own
    // (Script::IdleTimeout), else 10 s.
    std::optional<int> idleTimeoutSeconds{};
    // The limit of the whole run: a bound for a client that keeps the server busy for ever, far
    // above what a script takes on a loaded machine (a test reading 14 header blocks of 256 KB
    // under the sanitizers took 82 s there); a client that stops meets the idle time-out. Unset:
    // the script's own (Script::MaxTime), else 300 s.
    std::optional<int> maxTimeSeconds{};
    // Trace every byte sent and received to the server's error output (see Errors()).
    bool verbose = false;
};

class ScriptedServer {
public:
    // Exit statuses of the server.
    static constexpr int kPassed = 0;
    static constexpr int kMismatch = 1;  // a mismatch, an idle time-out or a missing client
    static constexpr int kBadScript = 2;
    // What Wait returns when the server did not end in time.
    static constexpr int kTimedOut = -1;

    ScriptedServer() = default;
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    // Kills the server if it still runs, and reaps it.
    ~ScriptedServer() = default;

    // Starts the server with `scriptJson` and waits at most 10 s for the port it listens on.
    // False, with a test failure saying why, when it does not start (a malformed script
    // included: its reason is in the failure).
    bool Start(const std::string& scriptJson, const ScriptedServerOptions& options = {}) {
        port_ = 0;
        timedOut_ = false;
        std::vector<std::string> arguments = {SORVAN_PYTHON3, SORVAN_TESTS_DIR + "/server/scripted_server.py",
                                              "-", "--port", "0"};
        // A bound given here overrides the script's; without one the script's holds.
        if (options.idleTimeoutSeconds) {
            arguments.insert(arguments.end(),
                             {"--idle-timeout", std::to_string(*options.idleTimeoutSeconds)});
        }
        if (options.maxTimeSeconds) {
            arguments.insert(arguments.end(), {"--max-time", std::to_string(*options.maxTimeSeconds)});
        }
        if (!options.certificate.empty() || !options.key.empty()) {
            arguments.insert(arguments.end(), {"--cert", options.certificate, "--key", options.key});
        }
        if (options.starttlsOnly) {
            arguments.push_back("--starttls-only");
        }
        if (options.verbose) {
            arguments.push_back("-v");
        }
        std::string why;
        // The script comes through the standard input, so no file of it is left behind.
        if (!process_.Start(arguments, scriptJson, SIGKILL, &why)) {
            ADD_FAILURE() << "cannot start the scripted server: " << why
                          << " (a missing peer fails the test)";
            return false;
        }
        std::string line;
        if (!process_.ReadLine(&line, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
            const int status = process_.Wait(5000);
            ADD_FAILURE() << "the scripted server did not report its port (exit status " << status
                          << "): " << process_.Errors();
            process_.Kill();
            return false;
        }
        unsigned long port = 0;
        try {
            port = std::stoul(line);
        } catch (const std::exception&) {
        }
        if (port == 0 || port > 65535) {
            ADD_FAILURE() << "the scripted server's first line is not a port: '" << line << "' "
                          << process_.Errors();
            process_.Kill();
            return false;
        }
        port_ = static_cast<std::uint16_t>(port);
        return true;
    }

    bool Start(const Script& script, const ScriptedServerOptions& options = {}) {
        return Start(script.ToJson(), options);
    }

    // The port on 127.0.0.1; 0 before a successful Start.
    std::uint16_t Port() const { return port_; }

    // Waits at most `timeoutMs` for the server to end: kPassed, kMismatch or kBadScript (any
    // other exit status, or 128 + n for a signal n, as it came); kTimedOut when it still ran,
    // in which case it is killed. Later calls give the same result.
    int Wait(int timeoutMs = 20000) {
        if (timedOut_) {
            return kTimedOut;
        }
        const int status = process_.Wait(timeoutMs);
        if (status == PeerProcess::kStillRunning && process_.Running()) {
            process_.Kill();
            timedOut_ = true;
            return kTimedOut;
        }
        return status;
    }

    // Everything the server wrote to its error output so far: its MISMATCH lines (and with
    // `verbose` the traffic), for failure messages.
    std::string Errors() const { return process_.Errors(); }

private:
    PeerProcess process_;
    std::uint16_t port_ = 0;
    bool timedOut_ = false;
};

}  // namespace sorvan::testing
