// Test support for the protocol tests against a real IMAP server: a suite whose tests share one
// throwaway Dovecot (lib/base/testing/dovecot_peer.h), started before its first test with the TLS
// library initialised. When a peer of the suite does not start, each of its tests is skipped (the
// peer cannot run on this machine) or fails (it failed to start).
//
//     class MyDovecotTest : public testing::DovecotSuite<MyDovecotTest> {};
//     TEST_F(MyDovecotTest, Logon) { ... 127.0.0.1:peer_->ImapPort() ... }
//
// A suite with more peers starts them in its own SetUpTestSuite, reports one that did not start
// with NotStarted, and then calls StartDovecot.
//
// The target of a test that uses it calls sorvan_use_test_peers (cmake/SorvanTesting.cmake).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/dovecot_peer.h"
#include "lib/base/tls/tls_library.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::testing {

// `Suite` is the suite's own fixture, so that every suite has a peer of its own.
template <typename Suite>
class DovecotSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartDovecot(); }
    static void TearDownTestSuite() { peer_.reset(); }

    void SetUp() override {
        if (failed_) {
            FAIL() << skipReason_;
        }
        if (!skipReason_.empty()) {
            GTEST_SKIP() << skipReason_;
        }
    }

    // Initialises the TLS library and starts the suite's Dovecot with `arguments` (see
    // DovecotPeer::Start).
    static void StartDovecot(const std::vector<std::string>& arguments = {}) {
        ASSERT_EQ(TlsLibraryInit(), 0);
        peer_ = std::make_unique<DovecotPeer>();
        if (!peer_->Start(arguments)) {
            NotStarted(peer_->SkipReason(), "the Dovecot test peer did not start");
        }
    }

    // A peer of the suite did not start: its tests are skipped for `skipReason`, or, when there is
    // none (the start failed), fail with `failure`.
    static void NotStarted(const std::string& skipReason, const std::string& failure) {
        skipReason_ = skipReason;
        if (skipReason_.empty()) {
            skipReason_ = failure;
            failed_ = true;
        }
    }

    // Everything in Dovecot's log so far.
    static std::string DovecotLog() { return win32::test::ReadTextFile(peer_->LogPath()); }

    static inline std::unique_ptr<DovecotPeer> peer_;
    static inline std::string skipReason_;
    static inline bool failed_ = false;
};

}  // namespace sorvan::testing
