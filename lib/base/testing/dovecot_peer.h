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

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/testing/peer_launcher.h"

namespace sorvan::testing {

class DovecotPeer {
public:
    DovecotPeer() = default;
    DovecotPeer(const DovecotPeer&) = delete;
    DovecotPeer& operator=(const DovecotPeer&) = delete;
    ~DovecotPeer() { Stop(); }

    // Starts the server and waits (at most 60 s) until it greets. True when it serves; false
    // with SkipReason() set when it cannot run here outside CI; false with a test failure
    // otherwise.
    bool Start(const std::vector<std::string>& extraArguments = {}) {
        imapPort_ = imapsPort_ = 0;
        if (!launcher_.Start(extraArguments, {"imap_port", "imaps_port", "cert", "dir"})) {
            return false;
        }
        imapPort_ = launcher_.PortSetting("imap_port");
        imapsPort_ = launcher_.PortSetting("imaps_port");
        if (imapPort_ == 0 || imapsPort_ == 0) {
            ADD_FAILURE() << "the Dovecot test peer's ports are not port numbers";
            Stop();
            return false;
        }
        return true;
    }

    // Stops the server, waits until its ports are closed and its directory is gone (at most
    // 30 s, then it is killed). Nothing when it does not run.
    void Stop() {
        launcher_.Stop();
        imapPort_ = imapsPort_ = 0;
    }

    // Why Start returned false without a failure: Dovecot cannot run on this machine.
    std::string SkipReason() const { return launcher_.SkipReason(); }

    // Plain IMAP (STARTTLS offered) and implicit TLS, both on 127.0.0.1.
    std::uint16_t ImapPort() const { return imapPort_; }
    std::uint16_t ImapsPort() const { return imapsPort_; }
    // The server's self-signed certificate (PEM): the CA file to trust it by.
    std::string Certificate() const { return launcher_.Setting("cert"); }
    // The server's temporary directory (removed when it stops) and its log file.
    std::string Directory() const { return launcher_.Setting("dir"); }
    std::string LogPath() const { return launcher_.Setting("log"); }

private:
    win32::test::PeerLauncher launcher_{"dovecot.py", "the Dovecot test peer"};
    std::uint16_t imapPort_ = 0;
    std::uint16_t imapsPort_ = 0;
};

}  // namespace sorvan::testing
