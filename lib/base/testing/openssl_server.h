// Test support: `openssl s_server` on a free loopback port as an independent TLS peer, and the
// throwaway certificates it serves, made with the openssl tool in a test's directory.
//
// The server runs in its line-reversing mode (-rev): every line a client sends comes back
// reversed, and a line "CLOSE" ends the connection. It is started on a port found free by
// binding port 0, waited for with a bounded poll of its output, and killed when the object ends.
// A missing tool fails the calling test, never skips it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/testing/loopback_port.h"
#include "lib/base/testing/run_tool.h"

namespace sorvan::testing {

inline constexpr char kOpenSsl[] = "/usr/bin/openssl";

// A CA, a server certificate it signed for localhost and 127.0.0.1, and a self-signed one for
// localhost, all with P-256 keys, in `directory`.
struct TestCertificates {
    std::string caCertificate;
    std::string serverCertificate;
    std::string serverKey;
    std::string selfSignedCertificate;
    std::string selfSignedKey;
    // "AB:CD:..." of the self-signed certificate.
    std::string selfSignedSha256;

    bool Make(const std::string& directory) {
        const std::string config = directory + "/openssl.cnf";
        std::ofstream(config) << "[req]\ndistinguished_name = dn\nprompt = no\n"
                                 "[dn]\nCN = Sorvan Test CA\n"
                                 "[ca_ext]\nbasicConstraints = critical,CA:TRUE\n"
                                 "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                                 "[server_ext]\nbasicConstraints = CA:FALSE\n"
                                 "keyUsage = critical,digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage = serverAuth\n"
                                 "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
                                 "[self_ext]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost\n";
        caCertificate = directory + "/ca.pem";
        serverCertificate = directory + "/server.pem";
        serverKey = directory + "/server.key";
        selfSignedCertificate = directory + "/self.pem";
        selfSignedKey = directory + "/self.key";
        const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                              "-nodes"};
        auto with = [&](std::vector<std::string> arguments, const std::vector<std::string>& more) {
            arguments.insert(arguments.end(), more.begin(), more.end());
            return arguments;
        };
        const std::vector<std::vector<std::string>> steps = {
            with({"req", "-x509", "-config", config, "-extensions", "ca_ext", "-days", "2", "-keyout",
                  directory + "/ca.key", "-out", caCertificate},
                 key),
            with({"req", "-new", "-config", config, "-subj", "/CN=localhost", "-keyout", serverKey, "-out",
                  directory + "/server.csr"},
                 key),
            {"x509", "-req", "-in", directory + "/server.csr", "-CA", caCertificate, "-CAkey",
             directory + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", config, "-extensions",
             "server_ext", "-out", serverCertificate},
            with({"req", "-x509", "-config", config, "-subj", "/CN=localhost", "-extensions", "self_ext",
                  "-days", "2", "-keyout", selfSignedKey, "-out", selfSignedCertificate},
                 key),
        };
        for (const auto& step : steps) {
            const ToolResult result = RunTool(kOpenSsl, step, directory);
            if (!result.Succeeded()) {
                ADD_FAILURE() << "openssl " << step[0] << " failed: " << result.err;
                return false;
            }
        }
        const ToolResult fingerprint =
            RunTool(kOpenSsl, {"x509", "-in", selfSignedCertificate, "-noout", "-fingerprint", "-sha256"});
        const std::size_t equals = fingerprint.out.find('=');
        if (!fingerprint.Succeeded() || equals == std::string::npos) {
            ADD_FAILURE() << "no fingerprint: " << fingerprint.err;
            return false;
        }
        selfSignedSha256 = fingerprint.out.substr(equals + 1);
        while (!selfSignedSha256.empty() &&
               (selfSignedSha256.back() == '\n' || selfSignedSha256.back() == '\r')) {
            selfSignedSha256.pop_back();
        }
        return true;
    }
};

class OpenSslServer {
public:
    OpenSslServer() = default;
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;
    ~OpenSslServer() { Stop(); }

    // Starts the server with the certificate, key and further arguments, and waits at most
    // 10 s for it to listen. False (with a test failure) when it does not.
    bool Start(const std::string& certificate, const std::string& key,
               const std::vector<std::string>& more = {}) {
        if (::access(kOpenSsl, X_OK) != 0) {
            ADD_FAILURE() << kOpenSsl << " is missing: install openssl (a missing peer fails the test)";
            return false;
        }
        constexpr int kAttempts = 5;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            Stop();
            text_.clear();
            port_ = FreeLoopbackPort();
            if (port_ == 0) {
                ADD_FAILURE() << "no free loopback port";
                return false;
            }
            std::vector<std::string> arguments = {
                kOpenSsl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", certificate,
                "-key",   key,        "-rev"};
            arguments.insert(arguments.end(), more.begin(), more.end());
            int output[2];
            if (::pipe2(output, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "no pipe";
                return false;
            }
            std::vector<char*> argv;
            for (std::string& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            pid_ = ::fork();
            if (pid_ == 0) {
                const int input = ::open("/dev/null", O_RDONLY);
                ::dup2(input, 0);
                ::dup2(output[1], 1);
                ::dup2(output[1], 2);
                ::execv(kOpenSsl, argv.data());
                ::_exit(127);
            }
            ::close(output[1]);
            output_ = output[0];
            if (pid_ < 0) {
                ADD_FAILURE() << "cannot fork";
                return false;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (text_.find("ACCEPT") == std::string::npos) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0 || !Drain(static_cast<int>(left.count()))) {
                    // Another test may take the chosen port before the server binds it: choose again.
                    if (text_.find("Address already in use") != std::string::npos && attempt + 1 < kAttempts) {
                        break;
                    }
                    ADD_FAILURE() << "openssl s_server did not start listening: " << text_;
                    return false;
                }
            }
            if (text_.find("ACCEPT") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::uint16_t Port() const { return port_; }

    // What the server printed so far (reads what is waiting without blocking).
    const std::string& Output() {
        while (Drain(0)) {
        }
        return text_;
    }

    // Ends the server at once, without a close notify on any connection.
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    void Stop() {
        Kill();
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
    }

private:
    // Reads what arrives within `milliseconds`; false at the end of the output or after the time.
    bool Drain(int milliseconds) {
        if (output_ < 0) {
            return false;
        }
        pollfd entry{output_, POLLIN, 0};
        if (::poll(&entry, 1, milliseconds) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = ::read(output_, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        text_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::uint16_t port_ = 0;
    std::string text_;
};

}  // namespace sorvan::testing
