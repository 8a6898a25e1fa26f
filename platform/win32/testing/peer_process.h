// Test support: a peer program run as a child of the test, the common part of the launchers of the
// tests' peers (the scripted server, Dovecot, the Kerberos realm). Its standard input is a given
// text, its standard output comes back line by line through a pipe with bounded waits, and its
// standard error goes to an unlinked temporary file (so a chatty peer can never block on a full
// pipe, and nothing is left behind).
//
// The child gets none of the test's descriptors (a socket the test closes must really close),
// and a signal of the caller's choice when the thread that started it ends, so that a test
// process that dies does not leave a peer running. Start peers from the test's own thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace win32::test {

class PeerProcess {
public:
    // What Wait returns for a child that is still running when the time is up.
    static constexpr int kStillRunning = -1;

    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() {
        Kill();
        CloseDescriptor(output_);
        CloseDescriptor(errors_);
    }

    // Starts `arguments[0]` (an absolute path) with the rest as its arguments and `input` as its
    // standard input. `deathSignal` goes to the child when the starting thread ends. False when
    // it could not be started, with the reason in `*why`.
    bool Start(const std::vector<std::string>& arguments, const std::string& input, int deathSignal,
               std::string* why) {
        if (pid_ > 0) {
            *why = "the peer is already running";
            return false;
        }
        CloseDescriptor(output_);
        CloseDescriptor(errors_);
        pending_.clear();
        status_ = kStillRunning;
        if (arguments.empty() || ::access(arguments[0].c_str(), X_OK) != 0) {
            *why = (arguments.empty() ? std::string("no program") : arguments[0]) + " is missing";
            return false;
        }
        int in = AnonymousFile();
        errors_ = AnonymousFile();
        int out[2];
        if (in < 0 || errors_ < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            CloseDescriptor(in);
            *why = "no temporary file or pipe for the peer";
            return false;
        }
        if (!WriteAll(in, input) || ::lseek(in, 0, SEEK_SET) != 0) {
            ::close(in);
            ::close(out[0]);
            ::close(out[1]);
            *why = "cannot write the peer's input";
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
            // Only async-signal-safe calls from here on: the test may have threads.
            ::prctl(PR_SET_PDEATHSIG, deathSignal);
            if (::getppid() != parent) {
                ::_exit(126);
            }
            if (::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(errors_, 2) < 0) {
                ::_exit(126);
            }
            CloseInheritedDescriptors();
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out[1]);
        output_ = out[0];
        if (pid_ < 0) {
            *why = "cannot fork";
            return false;
        }
        return true;
    }

    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }

    // The next line of the child's standard output, without its line end, waiting at most
    // until `deadline`. False at the end of the output or when the time is up.
    bool ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                *line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (!line->empty() && line->back() == '\r') {
                    line->pop_back();
                }
                return true;
            }
            if (output_ < 0) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd entry{output_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                CloseDescriptor(output_);
                continue;
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Waits at most `timeoutMs` for the child to end. Its exit status; 128 + n when signal n
    // ended it; kStillRunning when it still runs (it is left running). The status is kept, so
    // later calls return it again.
    int Wait(int timeoutMs) {
        if (pid_ <= 0) {
            return status_;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                pid_ = -1;
                status_ = done < 0            ? kStillRunning
                          : WIFEXITED(status) ? WEXITSTATUS(status)
                                              : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return kStillRunning;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Signal(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
    }

    // Ends the child at once and reaps it.
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = 128 + SIGKILL;
        }
    }

    // Everything the child wrote to its standard error so far.
    std::string Errors() const {
        std::string text;
        if (errors_ < 0) {
            return text;
        }
        char chunk[65536];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(errors_, chunk, sizeof chunk, at);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return text;
            }
            text.append(chunk, static_cast<std::size_t>(got));
            at += got;
        }
    }

    // In a child between fork and exec: closes every descriptor above the standard three, so that
    // the peer holds none of the test's sockets (whose close would then send nothing to the other
    // end).
    static void CloseInheritedDescriptors() {
        if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
            return;
        }
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (long descriptor = 3; descriptor < (limit > 0 && limit < 65536 ? limit : 65536); ++descriptor) {
            ::close(static_cast<int>(descriptor));
        }
    }

private:
    static void CloseDescriptor(int& descriptor) {
        if (descriptor >= 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }

    // A read-write file that has no name any more; it goes with its last descriptor.
    static int AnonymousFile() {
        const char* base = ::getenv("TMPDIR");
        std::string path =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sorvan-peer-XXXXXX";
        const int descriptor = ::mkostemp(path.data(), O_CLOEXEC);
        if (descriptor >= 0) {
            ::unlink(path.c_str());
        }
        return descriptor;
    }

    static bool WriteAll(int descriptor, const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    pid_t pid_ = -1;
    int status_ = kStillRunning;
    int output_ = -1;
    int errors_ = -1;
    std::string pending_;
};

}  // namespace win32::test
