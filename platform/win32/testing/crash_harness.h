// Test support: crash rounds. A child process (forked) runs the caller's work and announces on a
// pipe each call that returned ("saved <id>", one line per call); the parent kills it with
// SIGKILL at a chosen time, or the child kills itself at a named point of our code
// (win32::CrashPoint, chosen through SORVAN_CRASH_POINT=<name>[:<n>]). The parent then holds what
// was announced before the kill, to check that every announced call's effect is whole in what the
// child left behind, and nothing else is.
//
// Every wait is bounded (CrashRoundOptions::timeoutMilliseconds; a child still running then is
// killed and the round says so, with what its threads were doing). The child never returns into
// the test framework: it ends with _exit(0) after the work, _exit(1) when the work throws.
//
// A thread of the parent's that runs at the fork (or is still ending) may hold a lock, the
// sanitizer's allocator's among them, that the child then finds held for ever, and an object whose
// thread the child lacks (a queue with its own delivery thread) waits for ever in the child. A
// test ends its threads before the round, and may have the fork wait (bounded) until the process
// runs no more threads than at start-up (CrashRoundOptions::threadWaitMilliseconds). A time-out
// says how many threads the parent ran at the fork.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/crash_point.h"

namespace win32::test {

// The threads of this process (its entries in /proc/self/task).
inline std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task"); tasks != nullptr) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count;
}

// Waits, at most `milliseconds`, until this process runs no more than `threads` threads; false
// when it still runs more. A child forked while another thread holds a lock (the sanitizer's
// allocator's among them, which a thread takes even while it ends) finds that lock held for
// ever: a test that forks after its code let threads go (joined, or detached and still ending)
// waits for them first.
inline bool WaitForThreads(std::size_t threads, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (ThreadCount() > threads) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The threads this process ran before any test's code: what a fork told to wait waits for by
// default.
inline std::size_t ThreadsAtStart() {
    static const std::size_t threads = ThreadCount();
    return threads;
}
namespace crash_harness_detail {
// Taken while the program starts, when only its first thread runs.
inline const std::size_t kThreadsAtStart = ThreadsAtStart();
}  // namespace crash_harness_detail

// What the threads of process `pid` are doing, for a failure message: one line a thread (its id,
// name, state and the kernel function it waits in), then their stacks when gdb is installed
// (bounded in time and length).
inline std::string DescribeProcess(pid_t pid) {
    const auto firstLine = [](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    };
    const std::string root = "/proc/" + std::to_string(pid) + "/task";
    std::string text;
    if (DIR* tasks = ::opendir(root.c_str()); tasks != nullptr) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string task = root + "/" + entry->d_name;
            const std::string stat = firstLine(task + "/stat");
            // The state follows the name's closing parenthesis.
            const std::size_t close = stat.rfind(')');
            const std::string state =
                close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
            text += "  thread " + std::string(entry->d_name) + " " + firstLine(task + "/comm") + " state " +
                    state + " wchan " + firstLine(task + "/wchan") + "\n";
        }
        ::closedir(tasks);
    }
    struct stat gdb {};
    if (::stat("/usr/bin/gdb", &gdb) != 0) {
        return text;
    }
    const std::string command = "timeout -k 5 30 /usr/bin/gdb -batch -nx -p " + std::to_string(pid) +
                                " -ex 'thread apply all bt 40' 2>&1";
    if (FILE* out = ::popen(command.c_str(), "r"); out != nullptr) {
        constexpr std::size_t kMost = 64 * 1024;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
            if (text.size() < kMost) {
                text.append(buffer, std::min(n, kMost - text.size()));
            }
        }
        (void)::pclose(out);
    }
    return text;
}

// The child's end of the pipe.
class Announcer {
public:
    explicit Announcer(int fd) : fd_(fd) {}
    // One line, written whole (lines shorter than PIPE_BUF are never split).
    void Announce(const std::string& line) {
        std::string text = line + "\n";
        const char* at = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, at, left);
            if (n <= 0) {
                return;
            }
            at += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

struct CrashRoundOptions {
    // A named point (empty: none) with the pass to die at, for SORVAN_CRASH_POINT.
    std::string crashPoint;
    // SIGKILL after this many milliseconds (0: not by time).
    int killAfterMilliseconds = 0;
    int timeoutMilliseconds = 60000;
    // With threadWaitMilliseconds > 0, the fork waits that long at most until the process runs no
    // more than `threadsAtFork` threads (then it forks all the same and says so on stderr).
    std::size_t threadsAtFork = ThreadsAtStart();
    int threadWaitMilliseconds = 0;
};

struct CrashRound {
    std::vector<std::string> announced;
    bool killed = false;            // ended by SIGKILL (ours or a crash point's)
    bool timedOut = false;          // still running at the time-out
    int exitCode = -1;              // when it exited
    std::size_t threadsAtFork = 0;  // the parent's threads when it forked
    std::string atTimeOut;          // with timedOut: what the child's threads were doing (DescribeProcess)
};

namespace crash_harness_detail {

// Forks the child that runs `work` (see the head of this file); the parent's end of the pipe goes
// to `*fd`. -1 when no child could be started.
inline pid_t StartChild(const std::function<void(Announcer&)>& work, const CrashRoundOptions& options,
                        CrashRound* round, int* fd) {
    if (options.threadWaitMilliseconds > 0 &&
        !WaitForThreads(options.threadsAtFork, options.threadWaitMilliseconds)) {
        std::fprintf(stderr, "crash harness: forking beside %zu threads (%zu expected)\n", ThreadCount(),
                     options.threadsAtFork);
    }
    round->threadsAtFork = ThreadCount();
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (child == 0) {
        ::close(fds[0]);
        if (options.crashPoint.empty()) {
            ::unsetenv("SORVAN_CRASH_POINT");
        } else {
            ::setenv("SORVAN_CRASH_POINT", options.crashPoint.c_str(), 1);
        }
        win32::ReloadCrashPoint();
        Announcer announcer(fds[1]);
        try {
            work(announcer);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    *fd = fds[0];
    return child;
}

// At the time-out, before the kill: what the child was doing, kept in the round and written to
// stderr (a test's own failure message need not carry it).
inline void DescribeTimeOut(pid_t child, int timeoutMilliseconds, CrashRound* round) {
    round->timedOut = true;
    round->atTimeOut = DescribeProcess(child);
    std::string announced;
    for (const std::string& line : round->announced) {
        announced += (announced.empty() ? "" : ", ") + line;
    }
    std::fprintf(stderr,
                 "crash harness: child %d still running after %d ms (forked beside %zu threads); "
                 "announced: %s\n%s",
                 static_cast<int>(child), timeoutMilliseconds, round->threadsAtFork,
                 announced.empty() ? "nothing" : announced.c_str(), round->atTimeOut.c_str());
}

}  // namespace crash_harness_detail

// Runs `work` in a child process as above.
inline CrashRound RunCrashRound(const std::function<void(Announcer&)>& work,
                                const CrashRoundOptions& options) {
    CrashRound round;
    int fds[2] = {-1, -1};
    const pid_t child = crash_harness_detail::StartChild(work, options, &round, &fds[0]);
    if (child < 0) {
        return round;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(options.timeoutMilliseconds);
    const auto killAt = options.killAfterMilliseconds > 0
                            ? start + std::chrono::milliseconds(options.killAfterMilliseconds)
                            : Clock::time_point::max();
    std::string pending;
    bool open = true;
    bool sentKill = false;
    while (open) {
        const auto now = Clock::now();
        if (!sentKill && now >= killAt) {
            ::kill(child, SIGKILL);
            sentKill = true;
        }
        if (now >= deadline) {
            crash_harness_detail::DescribeTimeOut(child, options.timeoutMilliseconds, &round);
            ::kill(child, SIGKILL);
            break;
        }
        const auto until = std::min(deadline, sentKill ? deadline : killAt);
        const int wait = static_cast<int>(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()));
        pollfd poller{fds[0], POLLIN, 0};
        const int ready = ::poll(&poller, 1, wait);
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            open = false;  // the child's end closed: it ended
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            round.announced.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    ::close(fds[0]);
    int status = 0;
    // The pipe closed or the time ran out; the child is gone or going.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        round.killed = WTERMSIG(status) == SIGKILL;
    } else if (WIFEXITED(status)) {
        round.exitCode = WEXITSTATUS(status);
    }
    return round;
}

// A crash child the parent works beside: it runs `work` as RunCrashRound does, while the parent
// waits for a line of it, kills it, or waits for its end (each wait bounded). The destructor kills
// and reaps a child still running.
class CrashChild {
public:
    CrashChild(const std::function<void(Announcer&)>& work, const CrashRoundOptions& options)
        : options_(options) {
        child_ = crash_harness_detail::StartChild(work, options, &round_, &fd_);
        // The time counts from the fork, not from the wait for threads before it.
        start_ = Clock::now();
        if (child_ > 0 && options.killAfterMilliseconds > 0) {
            killAt_ = start_ + std::chrono::milliseconds(options.killAfterMilliseconds);
        }
    }
    CrashChild(const CrashChild&) = delete;
    CrashChild& operator=(const CrashChild&) = delete;
    ~CrashChild() {
        Kill();
        (void)Wait();
    }

    bool Started() const { return child_ > 0; }
    // True once a line equal to `line` was announced; false when the child ended or the time ran
    // out first.
    bool WaitForLine(const std::string& line, int timeoutMilliseconds) {
        const auto deadline =
            std::min(Clock::now() + std::chrono::milliseconds(timeoutMilliseconds), Deadline());
        while (std::find(round_.announced.begin(), round_.announced.end(), line) == round_.announced.end()) {
            if (fd_ < 0 || !ReadSome(deadline)) {
                const bool came = std::find(round_.announced.begin(), round_.announced.end(), line) !=
                                  round_.announced.end();
                if (!came && fd_ >= 0 && Clock::now() >= Deadline() && !round_.timedOut) {
                    crash_harness_detail::DescribeTimeOut(child_, options_.timeoutMilliseconds, &round_);
                }
                return came;
            }
        }
        return true;
    }
    void Kill() {
        if (child_ > 0 && !reaped_) {
            ::kill(child_, SIGKILL);
        }
    }
    // Waits for the child's end (killing it at its kill time, or at the time-out) and reaps it.
    const CrashRound& Wait() {
        while (fd_ >= 0) {
            if (!ReadSome(Deadline())) {
                if (Clock::now() >= Deadline()) {
                    if (!round_.timedOut) {
                        crash_harness_detail::DescribeTimeOut(child_, options_.timeoutMilliseconds, &round_);
                    }
                    ::kill(child_, SIGKILL);
                    ::close(fd_);
                    fd_ = -1;
                }
            }
        }
        Reap();
        return round_;
    }

private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point Deadline() const {
        return start_ + std::chrono::milliseconds(options_.timeoutMilliseconds);
    }
    // Reads what is there until `deadline`, killing the child at its kill time on the way. False
    // when nothing more came (the pipe closed, or the deadline passed).
    bool ReadSome(Clock::time_point deadline) {
        for (;;) {
            const auto now = Clock::now();
            if (!sentKill_ && now >= killAt_) {
                ::kill(child_, SIGKILL);
                sentKill_ = true;
            }
            if (now >= deadline) {
                return false;
            }
            const auto until = std::min(deadline, sentKill_ ? deadline : killAt_);
            const int wait = static_cast<int>(std::max<std::int64_t>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()));
            pollfd poller{fd_, POLLIN, 0};
            if (::poll(&poller, 1, wait) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                round_.announced.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
            return true;
        }
    }
    void Reap() {
        if (child_ <= 0 || reaped_) {
            return;
        }
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFSIGNALED(status)) {
            round_.killed = WTERMSIG(status) == SIGKILL;
        } else if (WIFEXITED(status)) {
            round_.exitCode = WEXITSTATUS(status);
        }
    }

    CrashRoundOptions options_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point killAt_ = Clock::time_point::max();
    pid_t child_ = -1;
    int fd_ = -1;
    bool sentKill_ = false;
    bool reaped_ = false;
    std::string pending_;
    CrashRound round_;
};

// The number of rounds a crash test runs: `ciRounds`, or SORVAN_CRASH_ROUNDS when set (the long
// form), and the seed: SORVAN_CRASH_SEED when set, else a fixed one (printed on failure by the
// caller).
inline int CrashRounds(int ciRounds) {
    const char* value = std::getenv("SORVAN_CRASH_ROUNDS");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : ciRounds;
}
inline std::uint32_t CrashSeed(std::uint32_t fixed) {
    const char* value = std::getenv("SORVAN_CRASH_SEED");
    return value != nullptr ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : fixed;
}

}  // namespace win32::test
