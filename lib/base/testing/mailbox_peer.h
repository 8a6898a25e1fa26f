// Test support: the stateful mailbox test server on loopback (tests/server/mailbox_server.py
// run) as a child of the test: a mailbox in SQLite behind IMAP and the server's own commands (the
// logon, the session start, the user information, the quota, the selection; see
// tests/server/README.md for what it serves). Users as the Dovecot peer's (alice/"alicepw",
// bob/"bob secret", carol, dmitri, erik); a plain port offering STARTTLS, an implicit TLS port
// whose certificate (made at start for localhost, 127.0.0.1 and ::1) is the CA file to trust,
// and a control port; both IMAP ports on 127.0.0.1 and ::1.
//
//     MailboxPeer peer;
//     if (!peer.Start()) {
//         GTEST_SKIP() << peer.SkipReason();  // under CI, Start has already failed the test
//     }
//     ... connect to 127.0.0.1:peer.ImapPort() or peer.ImapsPort() ...
//
// It needs only Debian's python3 and the openssl command; when they are missing, Start fails the
// test under CI (environment CI=true) and otherwise returns false with SkipReason() saying why.
// The object stops the server when it ends; if the test process dies, the launcher gets SIGTERM
// and cleans up all the same, and it stops by itself after ten minutes. Start it from the test's
// own thread.
//
// The target of a test that uses it calls sorvan_use_test_peers (cmake/SorvanTesting.cmake).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/testing/peer_launcher.h"

namespace sorvan::testing {

class MailboxPeer {
public:
    MailboxPeer() = default;
    MailboxPeer(const MailboxPeer&) = delete;
    MailboxPeer& operator=(const MailboxPeer&) = delete;
    ~MailboxPeer() { Stop(); }

    // Starts the server and waits (at most 60 s) until it greets. True when it serves; false
    // with SkipReason() set when it cannot run here outside CI; false with a test failure
    // otherwise.
    bool Start(const std::vector<std::string>& extraArguments = {}) {
        imapPort_ = imapsPort_ = controlPort_ = 0;
        arguments_ = extraArguments;
        if (!launcher_.Start(extraArguments, {"imap_port", "imaps_port", "control_port", "cert", "dir"})) {
            return false;
        }
        imapPort_ = launcher_.PortSetting("imap_port");
        imapsPort_ = launcher_.PortSetting("imaps_port");
        controlPort_ = launcher_.PortSetting("control_port");
        if (imapPort_ == 0 || imapsPort_ == 0 || controlPort_ == 0) {
            ADD_FAILURE() << "the mailbox test server's ports are not port numbers";
            Stop();
            return false;
        }
        return true;
    }

    // Stops the server, waits until its ports are closed and its directory is gone.
    void Stop() {
        launcher_.Stop();
        imapPort_ = imapsPort_ = controlPort_ = 0;
    }

    // Stops the server and starts it again in the same directory on the same three ports, as a
    // server restarted under a running client (a profile keeps the port it was written with).
    // Needs a Start with "--dir DIR" (a temporary directory goes with the stop); false with a test
    // failure otherwise or when the ports cannot be had again.
    bool Restart() {
        const std::uint16_t imap = imapPort_;
        const std::uint16_t imaps = imapsPort_;
        const std::uint16_t control = controlPort_;
        std::vector<std::string> arguments;
        bool kept = false;
        for (std::size_t i = 0; i < arguments_.size(); ++i) {
            if (arguments_[i] == "--ports" && i + 1 < arguments_.size()) {
                ++i;  // given again below
                continue;
            }
            kept = kept || arguments_[i] == "--dir";
            arguments.push_back(arguments_[i]);
        }
        if (!kept || imap == 0) {
            ADD_FAILURE() << "a restart needs a server started with --dir";
            return false;
        }
        arguments.push_back("--ports");
        arguments.push_back(std::to_string(imap) + "," + std::to_string(imaps) + "," +
                            std::to_string(control));
        Stop();
        return Start(arguments);
    }

    std::string SkipReason() const { return launcher_.SkipReason(); }

    // Plain IMAP (STARTTLS offered) and implicit TLS; the control port (JSON lines).
    std::uint16_t ImapPort() const { return imapPort_; }
    std::uint16_t ImapsPort() const { return imapsPort_; }
    std::uint16_t ControlPort() const { return controlPort_; }
    // The server's self-signed certificate (PEM): the CA file to trust it by.
    std::string Certificate() const { return launcher_.Setting("cert"); }
    // The server's temporary directory (removed when it stops) and its command log: one JSON
    // object a line per command (connection, user, command, status, bytes each way).
    std::string Directory() const { return launcher_.Setting("dir"); }
    std::string LogPath() const { return launcher_.Setting("log"); }

    // One request on the control port (a JSON object a line) and its answer line; empty when
    // the port cannot be reached. Every wait is bounded (30 s: seeding the extras on a loaded
    // machine has taken over 10).
    std::string Control(const std::string& request) const { return ControlRequest(controlPort_, request); }

    // One request on the control port `port` of a mailbox test server (for one this object did not
    // start, such as a home's embedded server), as Control asks it.
    static std::string ControlRequest(std::uint16_t port, const std::string& request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            return {};
        }
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string line = request + "\r\n";
            if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                char c = 0;
                while (::read(fd, &c, 1) == 1 && c != '\n') {
                    answer += c;
                }
            }
        }
        ::close(fd);
        return answer;
    }

private:
    win32::test::PeerLauncher launcher_{"../server/mailbox_server.py", "the mailbox test server"};
    std::uint16_t imapPort_ = 0;
    std::uint16_t imapsPort_ = 0;
    std::uint16_t controlPort_ = 0;
    std::vector<std::string> arguments_;
};

}  // namespace sorvan::testing
