// Filter scripts of 1,000 filters with a blacklist of 1,024 addresses and vacation texts of 4 KB:
// FilterSet::Load and FilterSet::Write of the dialect's script (and of the twin's, the same bytes
// sievec reads), beside Pigeonhole's sievec
// compiling the set's standard twin (the same shape made of standard parts, its require line
// naming the standard capabilities; its script-size limit lifted, the twin being past 1 MiB).
// sievec is a process of its own: its start (sievec on a script of one require line) is timed
// apart, and the compile row takes it off, run by run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"

extern char** environ;

namespace sorvan {
namespace {

using WMFilters::FilterSet;
using WMFilters::testing::GenerateFilterSet;
using WMFilters::testing::GeneratorOptions;
using WMFilters::testing::ScriptOf;
using WMFilters::testing::StandardCapabilities;
using WMFilters::testing::WithRequireLine;

constexpr char kSievec[] = "/usr/bin/sievec";

// A vacation text of 4 KB: lines of words, some beginning with a dot.
std::string VacationText(std::int32_t n) {
    std::string text;
    for (std::int32_t line = 0; text.size() < 4096; ++line) {
        text += (line % 5 == 4 ? ". away " : "Away until Monday, reply ") + std::to_string(n) + "/" +
                std::to_string(line) + ": back soon with news of the offer.\r\n";
    }
    text.resize(4096);
    return text;
}

std::unique_ptr<FilterSet> MakeSet(bool standardOnly) {
    GeneratorOptions options;
    options.seed = 1000;
    options.filters = 1000;
    options.blacklist = WMFilters::kMostBlacklistAddresses;
    options.standardOnly = standardOnly;
    auto set = GenerateFilterSet(options);
    std::int32_t vacations = 0;
    for (std::int32_t i = 0; i < set->FilterCount(); ++i) {
        WMFilters::Filter* filter = set->FilterAt(i);
        for (std::int32_t k = 0; k < filter->ActionCount(); ++k) {
            if (filter->ActionAt(k)->GetKind() == WMFilters::kActionVacation) {
                filter->ActionAt(k)->SetText(VacationText(vacations++).c_str());
            }
        }
    }
    return set;
}

// The dialect's script of the set, or (`standard`) that of its standard twin, the very text that
// sievec compiles but for the require line.
const std::string& Script(bool standard) {
    static const std::string dialect = ScriptOf(*MakeSet(false));
    static const std::string twin = ScriptOf(*MakeSet(true));
    return standard ? twin : dialect;
}

void BM_FilterSetLoad(benchmark::State& state) {
    const std::string& script = Script(state.range(0) != 0);
    std::int32_t filters = 0;
    for (auto _ : state) {
        ReadOnlyMemoryStream stream(script.data(), static_cast<std::int64_t>(script.size()));
        auto set = FilterSet::Load(&stream);
        if (set == nullptr) {
            state.SkipWithError("the script did not load");
            return;
        }
        filters = set->FilterCount();
        benchmark::DoNotOptimize(set.get());
    }
    state.counters["filters"] = filters;
    state.counters["text_bytes"] = static_cast<double>(script.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void BM_FilterSetWrite(benchmark::State& state) {
    const std::string& script = Script(state.range(0) != 0);
    ReadOnlyMemoryStream input(script.data(), static_cast<std::int64_t>(script.size()));
    const auto set = FilterSet::Load(&input);
    if (set == nullptr) {
        state.SkipWithError("the script did not load");
        return;
    }
    std::size_t written = 0;
    for (auto _ : state) {
        StringStream stream;
        if (set->Write(&stream) != 0) {
            state.SkipWithError("the write failed");
            return;
        }
        written = stream.Text().size();
        benchmark::DoNotOptimize(stream.Text().data());
    }
    state.counters["text_bytes"] = static_cast<double>(written);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

// sievec's folder: its config (nothing from /etc/dovecot), the scripts and what it writes.
class SievecFolder {
public:
    SievecFolder() {
        char path[] = "/tmp/filters_bench.XXXXXX";
        if (::mkdtemp(path) != nullptr) {
            dir_ = path;
            // Nothing from /etc/dovecot. The twin is past the 1 MiB a stock Pigeonhole takes.
            Write("sieve.conf", "plugin {\n  sieve_max_script_size = 0\n}\n");
        }
    }
    SievecFolder(const SievecFolder&) = delete;
    SievecFolder& operator=(const SievecFolder&) = delete;
    ~SievecFolder() {
        for (const char* name : {"sieve.conf", "start.sieve", "start.svbin", "twin.sieve", "twin.svbin"}) {
            ::unlink((dir_ + "/" + name).c_str());
        }
        ::rmdir(dir_.c_str());
    }

    bool Ready() const { return !dir_.empty() && ::access(kSievec, X_OK) == 0; }

    void Write(const char* name, const std::string& text) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out << text;
    }

    // sievec on `name`.sieve: the seconds it took, or -1 when it did not compile the script.
    double Compile(const std::string& name) {
        const std::string config = dir_ + "/sieve.conf";
        const std::string script = dir_ + "/" + name + ".sieve";
        const std::string binary = dir_ + "/" + name + ".svbin";  // a file of ours, never a device
        const char* argv[] = {kSievec, "-c", config.c_str(), script.c_str(), binary.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const auto start = std::chrono::steady_clock::now();
        pid_t child = -1;
        const int spawned =
            ::posix_spawn(&child, kSievec, &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::string dir_;
};

void SievecBench(benchmark::State& state, bool twin, bool startTakenOff) {
    SievecFolder folder;
    if (!folder.Ready()) {
        state.SkipWithError("no /usr/bin/sievec (Debian package dovecot-sieve) or no temporary folder");
        return;
    }
    const auto set = MakeSet(true);
    const std::string script = WithRequireLine(ScriptOf(*set), StandardCapabilities());
    folder.Write("twin.sieve", script);
    folder.Write("start.sieve", "require \"fileinto\";\r\n");
    for (auto _ : state) {
        double seconds = folder.Compile(twin ? "twin" : "start");
        if (startTakenOff && seconds >= 0) {
            const double start = folder.Compile("start");
            seconds = start < 0 ? -1 : seconds - start;
        }
        if (seconds < 0) {
            state.SkipWithError("sievec did not compile the script");
            return;
        }
        state.SetIterationTime(seconds > 0 ? seconds : 1e-9);
    }
    state.counters["text_bytes"] = static_cast<double>(twin ? script.size() : 0);
}

// sievec on a script of one require line: the process's start, its config and a trivial compile.
void BM_SievecStart(benchmark::State& state) {
    SievecBench(state, false, false);
}

// sievec on the standard twin, start included.
void BM_SievecTwin(benchmark::State& state) {
    SievecBench(state, true, false);
}

// The same, the start of a run right after it taken off.
void BM_SievecTwinCompile(benchmark::State& state) {
    SievecBench(state, true, true);
}

BENCHMARK(BM_FilterSetLoad)->ArgName("standard")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterSetWrite)->ArgName("standard")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SievecStart)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SievecTwin)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SievecTwinCompile)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
