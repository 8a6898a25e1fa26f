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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef SORVAN_TESTS_DIR
#error "call sorvan_use_test_peers(<test target>) in CMake to use the test peers"
#endif
#ifndef SORVAN_PYTHON3
#define SORVAN_PYTHON3 "/usr/bin/python3"
#endif

namespace sspi::test {

class KerberosRealm {
public:
    // kerberos.py's exit status when this machine cannot run the realm.
    static constexpr int kUnavailable = 3;

    KerberosRealm() = default;
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;
    ~KerberosRealm() {
        Stop();
        RestoreEnvironment();
    }

    // Makes the realm with the extra service principals and waits (at most 60 s) until its KDC
    // listens; with `kinit`, alice has a ticket. See the head of the file for the results.
    bool Start(const std::vector<std::string>& services, bool kinit) {
        skipReason_.clear();
        settings_.clear();
        if (::access(SORVAN_PYTHON3, X_OK) != 0) {
            return Unavailable(std::string(SORVAN_PYTHON3) + " is missing");
        }
        std::vector<std::string> arguments = {SORVAN_PYTHON3, SORVAN_TESTS_DIR "/peers/kerberos.py", "run",
                                              "--max-time", "600"};
        for (const std::string& service : services) {
            arguments.push_back("--service");
            arguments.push_back(service);
        }
        if (kinit) {
            arguments.push_back("--kinit");
        }
        if (!Launch(arguments)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string line;
        bool ready = false;
        while (!ready && ReadLine(&line, deadline)) {
            const std::size_t equals = line.find('=');
            if (line == "ready") {
                ready = true;
            } else if (equals != std::string::npos) {
                settings_[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        if (!ready) {
            const int status = Wait(5000);
            if (status == kUnavailable) {
                return Unavailable(Errors());
            }
            ADD_FAILURE() << "the Kerberos test realm did not start (exit status " << status
                          << "): " << Errors();
            Stop();
            return false;
        }
        if (Setting("krb5_config").empty() || Setting("service_keytab").empty() ||
            Setting("ccache").empty()) {
            ADD_FAILURE() << "the Kerberos test realm's settings are incomplete";
            Stop();
            return false;
        }
        return true;
    }

    // Stops the KDC and removes the realm's directory (the launcher does both on SIGTERM).
    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (Wait(30000) == kStillRunning) {
            ::kill(pid_, SIGKILL);
            Wait(5000);
            ADD_FAILURE() << "the Kerberos test realm did not stop within 30 s: " << Errors();
        }
        CloseDescriptors();
    }

    std::string SkipReason() const { return skipReason_; }

    // A printed setting (dir, realm, krb5_config, ccache, client, password, service_keytab, ...).
    std::string Setting(const std::string& key) const {
        const auto it = settings_.find(key);
        return it == settings_.end() ? std::string() : it->second;
    }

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
    void SetVariable(const char* name, const std::string& value) {
        if (saved_.find(name) == saved_.end()) {
            const char* old = std::getenv(name);
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name, value.c_str(), 1);
    }

private:
    static constexpr int kStillRunning = -1;

    bool Unavailable(const std::string& reason) {
        Stop();
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            ADD_FAILURE() << "the Kerberos test realm cannot run under CI: " << reason;
            return false;
        }
        skipReason_ = "Kerberos test realm unavailable: " + reason;
        return false;
    }

    bool Launch(const std::vector<std::string>& arguments) {
        char errorsPath[] = "/tmp/sorvan_krb5_err_XXXXXX";
        errors_ = ::mkstemp(errorsPath);
        if (errors_ >= 0) {
            ::unlink(errorsPath);
        }
        int out[2];
        if (errors_ < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe or temporary file for the Kerberos test realm";
            CloseDescriptors();
            return false;
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) {
                ::_exit(126);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(errors_, 2) < 0) {
                ::_exit(126);
            }
            // None of the test's descriptors (sockets above all) may live on in the realm.
            ::close_range(3, ~0U, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot fork the Kerberos test realm";
            CloseDescriptors();
            return false;
        }
        return true;
    }

    bool ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                *line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (output_ < 0 || left.count() <= 0) {
                return false;
            }
            pollfd ready{output_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                return false;
            }
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The exit status, or kStillRunning when the child has not ended within the time.
    int Wait(int milliseconds) {
        if (pid_ <= 0) {
            return status_;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
                return kStillRunning;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string Errors() const {
        std::string text;
        if (errors_ < 0) {
            return text;
        }
        char chunk[4096];
        for (off_t offset = 0;;) {
            const ssize_t got = ::pread(errors_, chunk, sizeof chunk, offset);
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
            offset += got;
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    void CloseDescriptors() {
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
        if (errors_ >= 0) {
            ::close(errors_);
            errors_ = -1;
        }
        pending_.clear();
    }

    void RestoreEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        saved_.clear();
    }

    pid_t pid_ = -1;
    int status_ = kStillRunning;
    int output_ = -1;
    int errors_ = -1;
    std::string pending_;
    std::string skipReason_;
    std::map<std::string, std::string> settings_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace sspi::test
