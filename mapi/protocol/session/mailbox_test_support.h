// The fixture of the suites that run the session against the stateful mailbox test server: one
// server a suite, started before its first test, stopped after its last; the tests are skipped
// when the server cannot run here, and fail when it should have started but did not.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::testing {

// `Suite` is the suite's own fixture, so that every suite has a server of its own.
template <typename Suite>
class MailboxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(TlsLibraryInit(), 0);
        peer_ = std::make_unique<MailboxPeer>();
        if (!peer_->Start()) {
            skipReason_ = peer_->SkipReason();
            started_ = false;
        }
    }
    static void TearDownTestSuite() {
        peer_.reset();
        kept_.reset();
    }
    // In place of SetUpTestSuite for a suite whose tests restart the server under a running client
    // (MailboxPeer::Restart): the server's directory is one of the suite's own, kept across a stop.
    static void SetUpRestartableSuite() {
        ASSERT_EQ(TlsLibraryInit(), 0);
        kept_ = std::make_unique<win32::test::TemporaryDirectory>();
        peer_ = std::make_unique<MailboxPeer>();
        started_ = peer_->Start({"--dir", *kept_ / "mbx"});
        if (!started_) {
            skipReason_ = peer_->SkipReason();
        }
    }

    void SetUp() override {
        if (!started_) {
            if (skipReason_.empty()) {
                FAIL() << "the mailbox test server did not start";
            }
            GTEST_SKIP() << skipReason_;
        }
        SetFirstLogonFlag(true);
    }

    // Settings of a session over TLS to the server, trusting the certificate it made.
    static ConnectionSettings TlsSettings(ProfileContext* context, std::int16_t method,
                                          const std::u16string& user = u"alice",
                                          const std::u16string& password = u"alicepw") {
        ConnectionSettings settings = SessionSettings(context, peer_->ImapsPort(), method, user, password);
        settings.tls = 1;
        settings.trust = {peer_->Certificate(), ""};
        return settings;
    }

    // The server's command log so far.
    static std::string CommandLog() { return win32::test::ReadTextFile(peer_->LogPath()); }
    // The commands `user` sent after offset `from` of the command log, each once in the order of
    // first use, without the idle ones (IDLE, DONE, NOOP).
    static std::vector<std::string> CommandNamesSince(std::size_t from, const std::string& user = "alice") {
        std::vector<std::string> names;
        std::istringstream lines(CommandLog().substr(from));
        const std::string byUser = R"("user": ")" + user + "\"";
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find(R"("command": ")");
            if (at == std::string::npos || line.find(byUser) == std::string::npos) {
                continue;
            }
            const std::string name = line.substr(at + 12, line.find('"', at + 12) - (at + 12));
            if (name != "IDLE" && name != "DONE" && name != "NOOP" &&
                std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
        return names;
    }
    // How often `text` occurs in the command log so far.
    static std::size_t CommandLogCount(const std::string& text) {
        const std::string log = CommandLog();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

    static inline std::unique_ptr<MailboxPeer> peer_;
    static inline std::unique_ptr<win32::test::TemporaryDirectory> kept_;  // a restartable suite's
    static inline std::string skipReason_;
    static inline bool started_ = true;
};

}  // namespace sorvan::testing
