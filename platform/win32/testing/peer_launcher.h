// Test support: a throwaway server of tests/peers (dovecot.py, kerberos.py) or tests/server
// (mailbox_server.py), all run through tests/peers/launcher.py, as a child of the test. The
// script's "run" starts the server, prints its settings, one "key=value" a line, then "ready", and
// serves until SIGTERM; then it stops the server, waits for its ports to close and removes its
// directory. If the test process dies, the script gets SIGTERM all the same and cleans up; it also
// stops by itself after ten minutes. Start it from the test's own thread.
//
// When the server cannot run on this machine (the script's exit status 3: not installed, not
// root), Start fails the test under CI (environment CI=true) and otherwise returns false with
// SkipReason() saying why; any other failure to start fails the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/testing/peer_process.h"
#include "platform/win32/testing/peer_scripts.h"
#include "platform/win32/testing/source_paths.h"

namespace win32::test {

class PeerLauncher {
public:
    // The scripts' exit status when this machine cannot run their server.
    static constexpr int kUnavailable = 3;
    // The wait for the settings: above each script's own start bound (the mailbox test server's
    // 45 s is the longest), so that the script's message, which says why, comes first.
    static constexpr int kStartWaitSeconds = 60;

    // `script` is the script's path relative to tests/peers ("dovecot.py",
    // "../server/mailbox_server.py"); `name` names the server in messages ("the Dovecot test peer").
    PeerLauncher(std::string script, std::string name) : script_(std::move(script)), name_(std::move(name)) {}
    PeerLauncher(const PeerLauncher&) = delete;
    PeerLauncher& operator=(const PeerLauncher&) = delete;
    ~PeerLauncher() { Stop(); }

    // Starts the server with the script's `arguments` and waits (at most 60 s) until it serves.
    // True when it serves and has printed every setting named in `required`; false with
    // SkipReason() set when it cannot run here outside CI; false with a test failure otherwise.
    bool Start(const std::vector<std::string>& arguments, std::initializer_list<const char*> required) {
        Stop();
        skipReason_.clear();
        settings_.clear();
        if (::access(SORVAN_PYTHON3, X_OK) != 0) {
            return Unavailable(std::string(SORVAN_PYTHON3) + " is missing");
        }
        std::vector<std::string> command = {SORVAN_PYTHON3, SORVAN_TESTS_DIR + "/peers/" + script_, "run",
                                            "--max-time", "600"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string why;
        if (!process_.Start(command, "", SIGTERM, &why)) {
            ADD_FAILURE() << "cannot start " << name_ << ": " << why;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
        std::string line;
        bool ready = false;
        while (!ready && process_.ReadLine(&line, deadline)) {
            const std::size_t equals = line.find('=');
            if (line == "ready") {
                ready = true;
            } else if (equals != std::string::npos) {
                settings_[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        if (!ready) {
            const int status = process_.Wait(5000);
            if (status == kUnavailable) {
                const std::string reason = Trimmed(process_.Errors());
                const std::size_t label = reason.find("unavailable: ");
                return Unavailable(label == std::string::npos ? reason : reason.substr(label + 13));
            }
            if (status == PeerProcess::kStillRunning) {
                // Nor had the script given up by its own start bound, whose message says why: the
                // machine left it too little time to do either.
                ADD_FAILURE() << name_ << " printed no settings within " << kStartWaitSeconds
                              << " s and still runs: " << process_.Errors();
            } else {
                ADD_FAILURE() << name_ << " did not start (exit status " << status
                              << "): " << process_.Errors();
            }
            Stop();
            return false;
        }
        for (const char* key : required) {
            if (Setting(key).empty()) {
                ADD_FAILURE() << name_ << "'s settings are incomplete: no " << key;
                Stop();
                return false;
            }
        }
        return true;
    }

    // Stops the server and waits until the script has cleaned up (at most 30 s, then it is killed
    // and the test fails). Nothing when it does not run.
    void Stop() {
        if (!process_.Running()) {
            return;
        }
        process_.Signal(SIGTERM);
        if (process_.Wait(30000) == PeerProcess::kStillRunning) {
            process_.Kill();
            ADD_FAILURE() << name_ << " did not stop within 30 s: " << process_.Errors();
        }
    }

    // Why Start returned false without a failure: the server cannot run on this machine.
    std::string SkipReason() const { return skipReason_; }

    // A printed setting; empty when there is none.
    std::string Setting(const std::string& key) const {
        const auto found = settings_.find(key);
        return found == settings_.end() ? std::string() : found->second;
    }

    // A printed setting that is a port number; 0 when there is none or it is no port.
    std::uint16_t PortSetting(const std::string& key) const {
        unsigned long port = 0;
        try {
            port = std::stoul(Setting(key));
        } catch (const std::exception&) {
        }
        return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }

private:
    bool Unavailable(const std::string& reason) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            ADD_FAILURE() << name_ << " is unavailable under CI: " << reason;
        } else {
            skipReason_ = name_ + " is unavailable: " + reason;
        }
        return false;
    }

    static std::string Trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    const std::string script_;
    const std::string name_;
    PeerProcess process_;
    std::map<std::string, std::string> settings_;
    std::string skipReason_;
};

}  // namespace win32::test
