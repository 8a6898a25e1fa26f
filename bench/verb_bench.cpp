// A verb of the command line as its user waits for it: `sorvan --home H list Inbox`, a process of
// its own each round, timed from its start to its exit, against the home's embedded mailbox server
// already running (the verb attaches to it); and the first verb of a home, which starts that server.
// Two homes: one with the mailbox sorvan seeds for a new home, one seeded beforehand with 10,000
// messages of the corpus in the Inbox.
//
// Beside it Python's imaplib (bench/verb_imaplib.py), a process of its own each round as well:
// the script a user would write to list the same folder on the same server over the same TLS
// port, printing the same rows. Both sides' output goes to a file; a round whose row count differs
// from the other side's is an error, not a figure.
//
// While its benchmarks run this program holds the home's users' lock, as a command using the
// server does, so that the server stays up between rounds; it stops both servers at its end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"

extern char** environ;

namespace sorvan {
namespace {

using bench::Python;
using bench::Quoted;
using bench::Run;
using bench::Setting;
using bench::SourcePath;

constexpr int kLargeInbox = 10000;
constexpr int kSeed = 7;

// Runs argv with its standard output into `out` (standard error discarded); its seconds from
// spawn to exit, or a negative figure when it could not run or failed.
double TimeProcess(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

std::size_t LinesOf(const std::string& path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

// A home of the command line in a temporary directory, its embedded server started by the first
// verb and kept up while this program holds the users' lock.
class Home {
public:
    explicit Home(int seeded) {
        char base[] = "/tmp/sorvan_verb_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        dir_ = base;
        if (seeded > 0) {
            // Seeded as sorvan seeds a new home, with more messages; the marker tells it it is done.
            const std::string server = dir_ + "/home/server";
            if (Run(Python() + " " + Quoted(SourcePath("tests/server/mailbox_server.py")) + " seed " +
                    Quoted(server) + " --messages " + std::to_string(seeded) + " --seed " +
                    std::to_string(kSeed) + " >/dev/null && echo seeded")
                    .empty()) {
                return;
            }
            std::ofstream(server + "/seeded") << "seeded\n";
        }
        ready_ = true;
    }
    ~Home() {
        StopServer();
        if (!dir_.empty()) {
            (void)std::system(("rm -rf " + Quoted(dir_)).c_str());
        }
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    std::string Out(const char* side) const { return dir_ + "/" + side + ".out"; }

    // `sorvan --home H list Inbox`, its output in the file of `side`; its seconds, negative on
    // failure.
    double List(const char* side = "sorvan") const {
        return TimeProcess({SORVAN_PROGRAM, "--home", dir_ + "/home", "list", "Inbox"}, Out(side));
    }

    // The imaplib script listing the same folder on the running server.
    double ImaplibList() const {
        return TimeProcess({"/usr/bin/python3", "-B", SourcePath("bench/verb_imaplib.py"), "--port",
                            imapsPort_, "--cert", certificate_},
                           Out("imaplib"));
    }

    // The server running and held: a verb starts it when none runs (outside any time).
    bool Up() {
        if (!ready_) {
            return false;
        }
        if (usersLock_ >= 0) {
            return true;
        }
        // Its output apart: the first verb of a home also says that it made the profile.
        if (List("setup") < 0) {
            return false;
        }
        usersLock_ = ::open((dir_ + "/home/server/users.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (usersLock_ < 0 || ::flock(usersLock_, LOCK_SH) != 0) {
            return false;
        }
        std::ifstream in(dir_ + "/home/server/instance");
        const std::string instance((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        imapsPort_ = Setting(instance, "imaps_port");
        certificate_ = Setting(instance, "cert");
        return !imapsPort_.empty() && !certificate_.empty();
    }

    // Stops the server now (the next verb starts one).
    void StopServer() {
        if (usersLock_ >= 0) {
            ::close(usersLock_);
            usersLock_ = -1;
        }
        if (!dir_.empty()) {
            (void)std::system((Python() + " " + Quoted(SourcePath("tests/server/mailbox_server.py")) +
                               " stop " + Quoted(dir_ + "/home/server") + " >/dev/null 2>&1")
                                  .c_str());
        }
    }

private:
    std::string dir_;
    bool ready_ = false;
    int usersLock_ = -1;
    std::string imapsPort_;
    std::string certificate_;
};

std::map<int, std::unique_ptr<Home>>& Homes() {
    static std::map<int, std::unique_ptr<Home>> homes;
    return homes;
}

// The home of the benchmark's argument (0: sorvan's own seed), made on first use.
Home& HomeOf(int seeded) {
    std::unique_ptr<Home>& home = Homes()[seeded];
    if (!home) {
        home = std::make_unique<Home>(seeded);
    }
    return *home;
}

// Times `round` on a running server; the rows listed as a counter, checked against the other side.
template <typename Round>
void TimeRounds(benchmark::State& state, Home& home, const char* side, Round round) {
    if (!home.Up()) {
        state.SkipWithError("the home's embedded server did not start");
        return;
    }
    for (auto _ : state) {
        const double seconds = round();
        if (seconds < 0) {
            state.SkipWithError("the listing failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    // The first line names the folder and its count; the rest are the rows.
    state.counters["rows"] = static_cast<double>(LinesOf(home.Out(side))) - 1;
    const std::string other = home.Out(std::string(side) == "sorvan" ? "imaplib" : "sorvan");
    if (std::ifstream(other).good() && LinesOf(other) != LinesOf(home.Out(side))) {
        state.SkipWithError("the two sides listed different numbers of rows");
    }
}

void BM_SorvanList(benchmark::State& state) {
    Home& home = HomeOf(static_cast<int>(state.range(0)));
    TimeRounds(state, home, "sorvan", [&] { return home.List(); });
}

void BM_ImaplibList(benchmark::State& state) {
    Home& home = HomeOf(static_cast<int>(state.range(0)));
    TimeRounds(state, home, "imaplib", [&] { return home.ImaplibList(); });
}

// The first verb of a home, when no server runs: it starts one (the seeding is done before).
void BM_SorvanFirstList(benchmark::State& state) {
    Home& home = HomeOf(static_cast<int>(state.range(0)));
    if (!home.Up()) {
        state.SkipWithError("the home's embedded server did not start");
        return;
    }
    for (auto _ : state) {
        home.StopServer();
        const double seconds = home.List("setup");
        if (seconds < 0) {
            state.SkipWithError("the listing failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    // Held again for the benchmarks that follow.
    if (!home.Up()) {
        state.SkipWithError("the home's embedded server did not start again");
    }
}

BENCHMARK(BM_SorvanList)->ArgName("seeded")->Arg(0)->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ImaplibList)->ArgName("seeded")->Arg(0)->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_SorvanFirstList)->ArgName("seeded")->Arg(0)->Iterations(2)->UseManualTime();

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sorvan::Homes().clear();
    return 0;
}
