// Test support: a throwaway Dovecot IMAP server on loopback (tests/peers/dovecot.py run) as a
// child of the test, the real IMAP peer of the protocol tests. Users alice/"alicepw" and
// bob/"bob secret", and two with passwords beyond ASCII (carol's kept in Windows-1252, dmitri's in
// UTF-8; see dovecot.py) (realm localhost; PLAIN, LOGIN, CRAM-MD5, DIGEST-MD5, and GSSAPI when
// started with a realm's keytab: Start({"--gssapi-keytab", K, "--krb5-config", C})), mailboxes INBOX,
// Drafts, Sent, Trash; a plain port offering STARTTLS and an implicit TLS port whose
// certificate (made at start for localhost and 127.0.0.1) is the CA file to trust.
//
//     DovecotPeer peer;
//     if (!peer.Start()) {
//         GTEST_SKIP() << peer.SkipReason();  // under CI, Start has already failed the test
//     }
//     ... connect to 127.0.0.1:peer.ImapPort() or peer.ImapsPort() ...
//
// When Dovecot cannot run on this machine (not installed, not root), Start fails the test under
// CI (environment CI=true) and otherwise returns false with SkipReason() saying why; any other
// failure to start fails the test. The object stops the server when it ends: the launcher gets
// SIGTERM, stops Dovecot, waits for its ports to close and removes its directory. If the test
// process dies, the launcher gets SIGTERM all the same and cleans up; it also stops by itself
// after ten minutes. Start it from the test's own thread.
//
// The target of a test that uses it calls sorvan_use_test_peers (cmake/SorvanTesting.cmake).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/base/testing/peer_process.h"

#ifndef SORVAN_TESTS_DIR
#error "call sorvan_use_test_peers(<test target>) in CMake to use the test peers"
#endif
#ifndef SORVAN_PYTHON3
#define SORVAN_PYTHON3 "/usr/bin/python3"
#endif

namespace sorvan::testing {

class DovecotPeer {
public:
    // dovecot.py's exit status when this machine cannot run Dovecot.
    static constexpr int kUnavailable = 3;

    DovecotPeer() = default;
    DovecotPeer(const DovecotPeer&) = delete;
    DovecotPeer& operator=(const DovecotPeer&) = delete;
    ~DovecotPeer() { Stop(); }

    // Starts the server and waits (at most 60 s) until it greets. True when it serves; false
    // with SkipReason() set when it cannot run here outside CI; false with a test failure
    // otherwise.
    bool Start(const std::vector<std::string>& extraArguments = {}) {
        Stop();
        skipReason_.clear();
        settings_.clear();
        if (::access(SORVAN_PYTHON3, X_OK) != 0) {
            return Unavailable(std::string(SORVAN_PYTHON3) + " is missing");
        }
        std::string why;
        std::vector<std::string> arguments = {SORVAN_PYTHON3, SORVAN_TESTS_DIR "/peers/dovecot.py", "run",
                                              "--max-time", "600"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        if (!process_.Start(arguments, "", SIGTERM, &why)) {
            ADD_FAILURE() << "cannot start the Dovecot test peer: " << why;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
                std::string reason = Trimmed(process_.Errors());
                const std::size_t label = reason.find("unavailable: ");
                return Unavailable(label == std::string::npos ? reason : reason.substr(label + 13));
            }
            ADD_FAILURE() << "the Dovecot test peer did not start (exit status " << status
                          << "): " << process_.Errors();
            Stop();
            return false;
        }
        imapPort_ = PortSetting("imap_port");
        imapsPort_ = PortSetting("imaps_port");
        if (imapPort_ == 0 || imapsPort_ == 0 || Certificate().empty() || Directory().empty()) {
            ADD_FAILURE() << "the Dovecot test peer's settings are incomplete";
            Stop();
            return false;
        }
        return true;
    }

    // Stops the server, waits until its ports are closed and its directory is gone (at most
    // 30 s, then it is killed). Nothing when it does not run.
    void Stop() {
        if (!process_.Running()) {
            return;
        }
        process_.Signal(SIGTERM);
        if (process_.Wait(30000) == PeerProcess::kStillRunning) {
            process_.Kill();
            ADD_FAILURE() << "the Dovecot test peer did not stop within 30 s: " << process_.Errors();
        }
        imapPort_ = imapsPort_ = 0;
    }

    // Why Start returned false without a failure: Dovecot cannot run on this machine.
    std::string SkipReason() const { return skipReason_; }

    // Plain IMAP (STARTTLS offered) and implicit TLS, both on 127.0.0.1.
    std::uint16_t ImapPort() const { return imapPort_; }
    std::uint16_t ImapsPort() const { return imapsPort_; }
    // The server's self-signed certificate (PEM): the CA file to trust it by.
    std::string Certificate() const { return Setting("cert"); }
    // The server's temporary directory (removed when it stops) and its log file.
    std::string Directory() const { return Setting("dir"); }
    std::string LogPath() const { return Setting("log"); }

private:
    bool Unavailable(const std::string& reason) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            ADD_FAILURE() << "the Dovecot test peer is unavailable under CI: " << reason;
        } else {
            skipReason_ = "the Dovecot test peer is unavailable: " + reason;
        }
        return false;
    }

    std::string Setting(const std::string& key) const {
        const auto found = settings_.find(key);
        return found == settings_.end() ? std::string() : found->second;
    }

    std::uint16_t PortSetting(const std::string& key) const {
        unsigned long port = 0;
        try {
            port = std::stoul(Setting(key));
        } catch (const std::exception&) {
        }
        return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }

    static std::string Trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    PeerProcess process_;
    std::map<std::string, std::string> settings_;
    std::uint16_t imapPort_ = 0;
    std::uint16_t imapsPort_ = 0;
    std::string skipReason_;
};

}  // namespace sorvan::testing
