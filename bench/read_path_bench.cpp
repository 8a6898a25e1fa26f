// The message read path against the mailbox test server (tests/server/mailbox_server.py) seeded
// with 10,000 messages in one folder, its replies sent at once and after 1 ms: a folder's list read
// whole and in windows of 21 rows, and 1,000 messages opened. This binary starts the server once
// for all its benchmarks and stops it at its end.
//
// The plain-client side is Python's imaplib (bench/read_path_imaplib.py), which times its own
// rounds in a child process; its best round is the manual time of the BM_Imaplib* rows, with the
// commands and the bytes a round took as counters. The store's side (the contents table read to
// its end, then messages opened with GetProps and the body) joins them as BM_Store* rows over
// the same server and the same arguments, and the README's row compares the two.
#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kMessages = 10000;
constexpr int kSeed = 7;
constexpr int kOpened = 1000;

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Everything a command printed, or "" when it failed.
std::string Run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            out += line;
        }
        if (::pclose(pipe) != 0) {
            return "";
        }
    }
    return out;
}

std::string Setting(const std::string& settings, const std::string& key) {
    const std::string prefix = key + "=";
    for (std::size_t at = 0; at < settings.size();) {
        const std::size_t end = settings.find('\n', at);
        const std::string line = settings.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

// The seeded server, started on first use and stopped when the program ends.
class ReadPathServer {
public:
    static ReadPathServer& Get() {
        static ReadPathServer server;
        return server;
    }

    bool Serving() const { return !imapPort_.empty() && !controlPort_.empty(); }
    const std::string& ImapPort() const { return imapPort_; }

    // Every reply waits this long from now on; false when the server refused.
    bool SetDelay(double seconds) const {
        char value[32];
        std::snprintf(value, sizeof value, "%.6f", seconds);
        return std::system((Python() + " " + Quoted(Script()) + " delay --control-port " + controlPort_ +
                            " --seconds " + value)
                               .c_str()) == 0;
    }

    static std::string Python() { return "/usr/bin/python3"; }
    static std::string Script() { return std::string(SORVAN_SOURCE_DIR) + "/bench/read_path_imaplib.py"; }

private:
    ReadPathServer() {
        char base[] = "/tmp/sorvan_read_path_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        base_ = base;
        const std::string server = Python() + " " + Quoted(std::string(SORVAN_SOURCE_DIR) + "/tests/server/mailbox_server.py");
        const std::string mailbox = base_ + "/mailbox";
        if (Run(server + " seed " + Quoted(mailbox) + " --messages " + std::to_string(kMessages) + " --seed " +
                std::to_string(kSeed) + " >/dev/null && echo seeded")
                .empty()) {
            return;
        }
        const std::string settings = Run(server + " start --dir " + Quoted(mailbox) + " --max-time 7200");
        stop_ = server + " stop " + Quoted(mailbox) + " >/dev/null 2>&1";
        imapPort_ = Setting(settings, "imap_port");
        controlPort_ = Setting(settings, "control_port");
    }
    ~ReadPathServer() {
        if (!stop_.empty()) {
            (void)std::system(stop_.c_str());
        }
        if (!base_.empty()) {
            (void)std::system(("rm -rf " + Quoted(base_)).c_str());
        }
    }

    std::string base_;
    std::string stop_;
    std::string imapPort_;
    std::string controlPort_;
};

// One imaplib workload at the delay of the benchmark's argument (in microseconds).
void TimeImaplib(benchmark::State& state, const char* workload, int rounds) {
    ReadPathServer& server = ReadPathServer::Get();
    if (!server.Serving() || !server.SetDelay(static_cast<double>(state.range(0)) / 1e6)) {
        state.SkipWithError("the mailbox test server did not start");
        return;
    }
    const std::string out =
        Run(ReadPathServer::Python() + " " + Quoted(ReadPathServer::Script()) + " time --port " + server.ImapPort() +
            " --workload " + workload + " --rounds " + std::to_string(rounds) + " --messages " +
            std::to_string(kOpened));
    double seconds = 0;
    double commands = 0;
    double bytes = 0;
    double items = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &seconds, &commands, &bytes, &items) != 4) {
        state.SkipWithError("read_path_imaplib.py did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["round_trips"] = commands;
    state.counters["bytes"] = bytes;
    state.counters["messages"] = items;
}

void BM_ImaplibHeadersWhole(benchmark::State& state) {
    TimeImaplib(state, "headers-whole", 3);
}
void BM_ImaplibHeadersWindows(benchmark::State& state) {
    TimeImaplib(state, "headers-windows", 1);
}
void BM_ImaplibOpenMessages(benchmark::State& state) {
    TimeImaplib(state, "open-messages", 1);
}

// The reply delays: none and 1 ms, in microseconds.
void Delays(benchmark::internal::Benchmark* b) {
    b->ArgName("delay_us")->Arg(0)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ImaplibHeadersWhole)->Apply(Delays);
BENCHMARK(BM_ImaplibHeadersWindows)->Apply(Delays);
BENCHMARK(BM_ImaplibOpenMessages)->Apply(Delays);

}  // namespace

BENCHMARK_MAIN();
