// Test support: runs a Python script of the tests as an independent peer. The requests go to
// its standard input and its standard output comes back line by line.
// A missing interpreter or a failing script fails the calling test, never skips it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/text/text_checks.h"
#include "platform/win32/testing/peer_process.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::testing {

// Bytes as lower-case hexadecimal digits; "-" for none, so that every field has a token.
inline std::string PeerHex(const void* data, std::size_t size) {
    if (size == 0) {
        return "-";
    }
    // Written in place: a test hands peers megabytes (whole message texts), and an append a
    // digit cost a call each in the sanitizer tree's unoptimised build.
    std::string text(size * 2, '\0');
    const auto* bytes = static_cast<const unsigned char*>(data);
    char* out = text.data();
    for (std::size_t k = 0; k < size; ++k) {
        out[2 * k] = kLowerHexDigits[bytes[k] >> 4];
        out[2 * k + 1] = kLowerHexDigits[bytes[k] & 15];
    }
    return text;
}

inline std::string PeerHex(const std::string& bytes) {
    return PeerHex(bytes.data(), bytes.size());
}

// Peers answer megabytes of hexadecimal: decoding without a temporary string per byte keeps the
// tests that read them fast under the sanitizers. A byte that is not a digit fails the calling test.
inline std::string PeerUnhex(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t k = 0; k + 1 < text.size(); k += 2) {
        const std::uint8_t high = HexDigitValue(text[k]);
        const std::uint8_t low = HexDigitValue(text[k + 1]);
        if (high > 15 || low > 15) {
            ADD_FAILURE() << "not hexadecimal from the peer: " << text.substr(k, 2);
            return bytes;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

namespace python_peer_detail {

// One interpreter running one script again and again (python_peer_host.py beside this file):
// started at a test program's first question to the script, ended with the program. A question
// is the program's environment and folder and the requests; the answer the script's exit status
// and output. The script's standard error is the test's.
class Host {
public:
    // Longest wait for one answer: a peer that hangs fails its test instead of holding it.
    static constexpr int kAnswerTimeoutMs = 900000;

    Host(const std::string& interpreter, const std::string& script) {
        const std::string host = SourcePath("lib/base/testing/python_peer_host.py");
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            why_ = std::string("cannot make the peer's socket pair: ") + std::strerror(errno);
            return;
        }
        const char* argv[] = {interpreter.c_str(), host.c_str(), script.c_str(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only what is safe between fork and exec in a program with threads. The host lives
            // as long as the program: it holds none of the test's sockets, whose close would
            // then send nothing to the other end.
            ::dup2(ends[1], 0);
            ::dup2(ends[1], 1);
            win32::test::PeerProcess::CloseInheritedDescriptors();
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(ends[1]);
        if (pid_ < 0) {
            ::close(ends[0]);
            why_ = std::string("cannot start the peer: ") + std::strerror(errno);
            return;
        }
        socket_ = ends[0];
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        if (socket_ >= 0) {
            ::close(socket_);  // the end of its input ends the host
        }
        if (pid_ > 0) {
            int status = 0;
            for (int waited = 0; ::waitpid(pid_, &status, WNOHANG) == 0; waited += 10) {
                if (waited >= 5000) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(10000);
            }
        }
    }

    // The script's exit status and output for one run over `requests`; false (with the reason
    // in `why`) when the host could not be asked or did not answer.
    bool Run(const std::string& requests, int* status, std::string* output, std::string* why) {
        std::lock_guard<std::mutex> hold(mutex_);
        const bool answered = Ask(requests, status, output);
        *why = why_;
        return answered;
    }

    // False once the host failed: the next question starts another.
    bool Alive() {
        std::lock_guard<std::mutex> hold(mutex_);
        return socket_ >= 0;
    }

private:
    static constexpr unsigned long long kLargestAnswer = 1ULL << 32;

    bool Ask(const std::string& requests, int* status, std::string* output) {
        if (socket_ < 0) {
            return false;
        }
        why_.clear();
        // The program's environment and folder of the moment go with each run: a test may have
        // set TZ or moved since the host started.
        std::string environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.append(*entry).push_back('\0');
        }
        char folder[4096];
        if (::getcwd(folder, sizeof folder) == nullptr) {
            why_ = std::string("no current folder: ") + std::strerror(errno);
            return false;
        }
        const std::string question = "RUN " + std::to_string(environment.size()) + " " +
                                     std::to_string(std::strlen(folder)) + " " +
                                     std::to_string(requests.size()) + "\n" + environment + folder +
                                     requests;
        for (std::size_t sent = 0; sent < question.size();) {
            const ssize_t wrote = ::send(socket_, static_cast<const void*>(question.data() + sent),
                                         question.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return Fail(std::string("cannot send the requests: ") + std::strerror(errno));
            }
            sent += static_cast<std::size_t>(wrote);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
        std::string head;
        while (head.find('\n') == std::string::npos) {
            if (head.size() > 64 || !Receive(deadline, &head)) {
                return Fail(why_.empty() ? "a malformed answer: " + head : why_);
            }
        }
        const std::size_t lineEnd = head.find('\n');
        unsigned long long count = 0;
        if (std::sscanf(head.c_str(), "STATUS %d %llu\n", status, &count) != 2 ||
            count > kLargestAnswer) {
            return Fail("a malformed answer: " + head.substr(0, lineEnd));
        }
        output->assign(head, lineEnd + 1);
        while (output->size() < count) {
            if (!Receive(deadline, output)) {
                return Fail(why_);
            }
        }
        if (output->size() != count) {
            return Fail("more bytes than the answer announced");
        }
        return true;
    }

    bool Receive(std::chrono::steady_clock::time_point deadline, std::string* into) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                why_ = "no answer in " + std::to_string(kAnswerTimeoutMs / 1000) + " s";
                return false;
            }
            pollfd ready{socket_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                continue;  // the deadline decides
            }
            char chunk[65536];
            const ssize_t got = ::recv(socket_, static_cast<void*>(chunk), sizeof chunk, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                why_ = "the peer ended before it answered";
                return false;
            }
            into->append(chunk, static_cast<std::size_t>(got));
            return true;
        }
    }

    bool Fail(const std::string& why) {
        why_ = why;
        ::close(socket_);
        socket_ = -1;
        return false;
    }

    std::mutex mutex_;
    pid_t pid_ = -1;
    int socket_ = -1;
    std::string why_;
};

// The hosts of this program, one a script, ended at its exit.
inline std::map<std::string, std::shared_ptr<Host>>& Hosts() {
    static std::map<std::string, std::shared_ptr<Host>> hosts;
    return hosts;
}

inline std::mutex& HostsMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace python_peer_detail

// Runs `script` under `interpreter` with `requests` as its standard input and returns its output
// lines. The interpreter stays for the program's later questions to the same script (the script
// runs afresh each time; the modules it imports stay imported); a failing run fails the calling
// test and returns nothing.
inline std::vector<std::string> RunPythonPeer(const std::string& interpreter, const std::string& script,
                                              const std::string& requests) {
    using python_peer_detail::Host;
    std::vector<std::string> lines;
    std::shared_ptr<Host> host;
    {
        std::lock_guard<std::mutex> hold(python_peer_detail::HostsMutex());
        std::shared_ptr<Host>& slot = python_peer_detail::Hosts()[interpreter + '\0' + script];
        if (slot == nullptr || !slot->Alive()) {
            slot = std::make_shared<Host>(interpreter, script);  // a failed one is started again
        }
        host = slot;
    }
    int status = 0;
    std::string output;
    std::string why;
    if (!host->Run(requests, &status, &output, &why)) {
        ADD_FAILURE() << "the Python peer " << script << " failed: " << why;
        return lines;
    }
    if (status != 0) {
        ADD_FAILURE() << "the Python peer failed (status " << status << "): " << script;
        return lines;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(output.substr(start, end - start));
    }
    return lines;
}

}  // namespace sorvan::testing
