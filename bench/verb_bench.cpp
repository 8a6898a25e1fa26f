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
//
// The same folders through the mailbox drive: `sorvan --home H mount DIR` runs beside the rounds
// (started once a home, ended with SIGTERM at the program's end), and a round lists the Inbox's
// directory through the kernel, a process a round as well: Python's os.scandir, and `ls -f`; and
// `find` walks the whole store directory of the home a new home is seeded with. A round that finds
// fewer MSG_ directories than `sorvan list` prints rows is an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

// Starts argv with its standard output into `out` (standard error discarded); its process, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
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
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Runs argv as Spawn does; its seconds from spawn to exit, or a negative figure when it could not
// run or failed.
double TimeProcess(const std::vector<std::string>& argv, const std::string& out) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(argv, out);
    if (pid < 0) {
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
        if (mountPid_ > 0) {
            ::kill(mountPid_, SIGTERM);
            int status = 0;
            while (::waitpid(mountPid_, &status, 0) < 0) {
            }
        }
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

    // `sorvan mount` of the home on a folder of its own, running until the program ends; the
    // Inbox's directory on the drive (found below the server store's directory by its name), or
    // "" when the drive did not come up within 60 seconds.
    const std::string& MountedInbox() {
        if (!inbox_.empty() || mountTried_ || !Up()) {
            return inbox_;
        }
        mountTried_ = true;
        mountPoint_ = dir_ + "/drive";
        std::filesystem::create_directory(mountPoint_);
        const std::string log = dir_ + "/mount.out";
        mountPid_ = Spawn(
            {SORVAN_PROGRAM, "--home", dir_ + "/home", "mount", mountPoint_, "--seconds", "86400"}, log);
        if (mountPid_ < 0) {
            return inbox_;
        }
        // It prints the root once the drive serves it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (LinesOf(log) == 0 && std::chrono::steady_clock::now() < deadline) {
            ::usleep(50000);
        }
        // The folders breadth first, entering only folder directories.
        std::vector<std::filesystem::path> pending = {std::filesystem::path(mountPoint_) / "SorvanMsgStore"};
        while (!pending.empty() && inbox_.empty()) {
            const std::filesystem::path folder = pending.front();
            pending.erase(pending.begin());
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                const std::string name = entry.path().filename().string();
                if (strncasecmp(name.c_str(), "FLD_Inbox_", 10) == 0) {  // the server names it INBOX
                    inbox_ = entry.path().string();
                    break;
                }
                if (name.rfind("FLD_", 0) == 0) {
                    pending.push_back(entry.path());
                }
            }
        }
        return inbox_;
    }
    const std::string& MountPoint() const { return mountPoint_; }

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
    bool mountTried_ = false;
    pid_t mountPid_ = -1;
    std::string mountPoint_;
    std::string inbox_;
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

// The MSG_ directories among the names a listing printed, one a line.
std::size_t MessageDirectoriesOf(const std::string& path) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.rfind("MSG_", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Rounds of `command` (its last word the listed directory, filled in here) over the home's drive;
// the messages listed as a counter, checked against `sorvan list` of the same home when that ran.
void TimeDriveRounds(benchmark::State& state, Home& home, std::vector<std::string> command, bool inbox) {
    const std::string& folder = home.MountedInbox();
    if (folder.empty()) {
        state.SkipWithError("the drive did not come up or shows no Inbox");
        return;
    }
    command.push_back(inbox ? folder : home.MountPoint() + "/SorvanMsgStore");
    const std::string out = home.Out("drive");
    for (auto _ : state) {
        const double seconds = TimeProcess(command, out);
        if (seconds < 0) {
            state.SkipWithError("the listing failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    if (!inbox) {
        state.counters["entries"] = static_cast<double>(LinesOf(out));
        return;
    }
    const std::size_t messages = MessageDirectoriesOf(out);
    state.counters["rows"] = static_cast<double>(messages);
    const std::string listed = home.Out("sorvan");
    if (std::ifstream(listed).good() && LinesOf(listed) - 1 != messages) {
        state.SkipWithError("the drive and sorvan list showed different numbers of messages");
    }
}

// The Inbox's directory through the kernel with Python's os.scandir, a process a round.
void BM_DriveScandir(benchmark::State& state) {
    TimeDriveRounds(state, HomeOf(static_cast<int>(state.range(0))),
                    {"/usr/bin/python3", "-B", "-c",
                     "import os, sys\nfor e in os.scandir(sys.argv[1]):\n    print(e.name)"},
                    true);
}

// The same with `ls -f` (unsorted, as the directory lists itself).
void BM_DriveLs(benchmark::State& state) {
    TimeDriveRounds(state, HomeOf(static_cast<int>(state.range(0))), {"/bin/ls", "-f"}, true);
}

// `find` of the server store's whole directory: every folder, message and body file.
void BM_DriveFind(benchmark::State& state) {
    TimeDriveRounds(state, HomeOf(static_cast<int>(state.range(0))), {"/usr/bin/find"}, false);
}

BENCHMARK(BM_SorvanList)->ArgName("seeded")->Arg(0)->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ImaplibList)->ArgName("seeded")->Arg(0)->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_SorvanFirstList)->ArgName("seeded")->Arg(0)->Iterations(2)->UseManualTime();
BENCHMARK(BM_DriveScandir)->ArgName("seeded")->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_DriveLs)->ArgName("seeded")->Arg(kLargeInbox)->Iterations(5)->UseManualTime();
BENCHMARK(BM_DriveFind)->ArgName("seeded")->Arg(0)->Iterations(3)->UseManualTime();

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
