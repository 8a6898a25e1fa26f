// Test support: a throwaway MIT Kerberos realm on loopback (tests/peers/kerberos.py run) as a
// child of the test, and the environment that points MIT's libraries at it.
//
//     KerberosRealm realm;
//     if (!realm.Start({"imap/mail.test.local"}, true)) {
//         GTEST_SKIP() << realm.SkipReason();  // under CI, Start has already failed the test
//     }
//     realm.UseEnvironment();  // KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME, KRB5RCACHETYPE
//
// Realm TEST.LOCAL, user alice@TEST.LOCAL (password alicepw; with `kinit` her ticket is in the
// credential cache), the service imap/localhost and the extra services asked for, their keys in
// the service keytab. When the Kerberos packages are missing, Start fails the test under CI
// (environment CI=true) and otherwise returns false with SkipReason() saying why; any other
// failure to start fails the test. The object stops the realm and restores the environment when
// it ends; the launcher also stops when the test process dies, and by itself after ten minutes.
// Start it from the test's own thread.
//
// The target of a test that uses it calls sorvan_use_test_peers (cmake/SorvanTesting.cmake).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/testing/peer_launcher.h"
#include "platform/win32/testing/scoped_environment.h"

namespace sspi::test {

class KerberosRealm {
public:
    KerberosRealm() = default;
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;
    ~KerberosRealm() {
        Stop();
        environment_.Restore();
    }

    // Makes the realm with the extra service principals and waits (at most 60 s) until its KDC
    // listens; with `kinit`, alice has a ticket. See the head of the file for the results.
    bool Start(const std::vector<std::string>& services, bool kinit) {
        std::vector<std::string> arguments;
        for (const std::string& service : services) {
            arguments.push_back("--service");
            arguments.push_back(service);
        }
        if (kinit) {
            arguments.push_back("--kinit");
        }
        return launcher_.Start(arguments, {"krb5_config", "service_keytab", "ccache"});
    }

    // Stops the KDC and removes the realm's directory (the launcher does both on SIGTERM).
    void Stop() { launcher_.Stop(); }

    std::string SkipReason() const { return launcher_.SkipReason(); }

    // A printed setting (dir, realm, krb5_config, ccache, client, password, service_keytab, ...).
    std::string Setting(const std::string& key) const { return launcher_.Setting(key); }

    // Points MIT's libraries in this process at the realm: its configuration, alice's credential
    // cache, the service keytab for acceptors, and no replay cache on disk. The old values come
    // back when the object ends.
    void UseEnvironment() {
        SetVariable("KRB5_CONFIG", Setting("krb5_config"));
        SetVariable("KRB5CCNAME", Setting("ccache"));
        SetVariable("KRB5_KTNAME", "FILE:" + Setting("service_keytab"));
        SetVariable("KRB5RCACHETYPE", "none");
    }

    // Sets one variable for the life of the object.
    void SetVariable(const char* name, const std::string& value) { environment_.Set(name, value); }

private:
    win32::test::PeerLauncher launcher_{"kerberos.py", "the Kerberos test realm"};
    win32::test::ScopedEnvironment environment_;
};

// A test against a realm of its own (the service imap/localhost.test.local besides
// imap/localhost, alice with a ticket) with MIT's libraries in this process pointed at it. The
// test is skipped when the realm cannot run here (under CI it fails).
class KerberosRealmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!realm_.Start({"imap/localhost.test.local"}, true)) {
            if (!HasFailure()) {
                GTEST_SKIP() << realm_.SkipReason();
            }
            return;
        }
        realm_.UseEnvironment();
    }

    KerberosRealm realm_;
};

}  // namespace sspi::test
