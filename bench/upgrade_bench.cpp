// The upgrade offer of 1, 10 and 50 MiB packages on the mailbox test server: the add-in's task
// (a private logon, "VYNUPGRADE", the package downloaded into the temporary folder, unpacked, the
// updater's steps played by a process table that starts nothing) beside the two halves done by
// plain tools: Python's imaplib reading the same offer's literal into a file
// (bench/upgrade_imaplib.py, timing itself) and GNU tar unpacking the same archive. Each package
// is GNU tar's archive of the updater, the provider library (the bulk, random bytes) and a version
// file; the server offers one package at a time, set through its control port outside the time.
// This binary starts the server once for its benchmarks and stops it at its end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/mailbox_bench.h"
#include "mapi/addin/upgrade_task.h"
#include "platform/ui/message_box.h"
#include "platform/win32/process_control.h"
#include "platform/win32/test_hooks.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;

using bench::Python;
using bench::Quoted;
using bench::Run;

bench::MailboxBenchServer& Server() {
    static bench::MailboxBenchServer server;
    return server;
}

// The benchmarks' folder: the packages' sources and archives, the task's temporary folder.
const std::string& Work() {
    static const std::string work = [] {
        char base[] = "/tmp/sorvan_upgrade_bench_XXXXXX";
        return ::mkdtemp(base) != nullptr ? std::string(base) : std::string();
    }();
    return work;
}

// The archive of `mib` MiB (made once), GNU tar's; empty when it could not be made.
std::string Package(int mib) {
    const std::string archive = Work() + "/package-" + std::to_string(mib) + ".tar";
    if (fs::exists(archive)) {
        return archive;
    }
    const std::string source = Work() + "/source-" + std::to_string(mib);
    fs::create_directories(source);
    std::mt19937_64 random(static_cast<std::uint64_t>(mib));
    std::vector<std::uint64_t> bulk((static_cast<std::size_t>(mib) << 20) / 8 - 1024);
    for (std::uint64_t& word : bulk) {
        word = random();
    }
    std::ofstream(source + "/tarnid32.dll", std::ios::binary)
        .write(reinterpret_cast<const char*>(bulk.data()), static_cast<std::streamsize>(bulk.size() * 8));
    std::ofstream(source + "/TarnidUpgrade.exe", std::ios::binary) << std::string(4096, 'u');
    std::ofstream(source + "/version.txt", std::ios::binary) << "99.0.0.0.0\n";
    if (Run("tar --format=gnu -cf " + Quoted(archive) + " -C " + Quoted(source) +
            " TarnidUpgrade.exe tarnid32.dll version.txt && echo made")
            .empty()) {
        return {};
    }
    return archive;
}

// The server's offer made the package of `mib` MiB; false when the server refused it.
bool Offer(int mib) {
    static int offered = 0;
    if (offered == mib) {
        return true;
    }
    const std::string archive = Package(mib);
    if (archive.empty() || !Server().Serving() ||
        Run("cd " + Quoted(bench::SourcePath("bench")) + " && " + Python() + " upgrade_imaplib.py offer " +
            "--control-port " + Server().ControlPort() + " --package " + Quoted(archive) + " && echo offered")
            .empty()) {
        return false;
    }
    offered = mib;
    return true;
}

// The updater's starts, each ending at once with success; nothing runs.
class PlayedUpdater final : public win32::ProcessTable {
public:
    DWORD Start(const win32::ProcessStart&) override { return ++next_; }
    bool WaitForEnd(DWORD, DWORD) override { return true; }
    DWORD ExitCode(DWORD) override { return 0; }
    std::vector<DWORD> Processes() override { return {}; }
    bool Open(DWORD, DWORD, std::string*) override { return false; }
    bool Terminate(DWORD, UINT) override { return false; }

private:
    DWORD next_ = 100;
};

void BM_AddinUpgradeTask(benchmark::State& state) {
    const int mib = static_cast<int>(state.range(0));
    if (!Offer(mib)) {
        state.SkipWithError("the mailbox test server did not offer the package");
        return;
    }
    const std::string temp = Work() + "/temp";
    ::setenv("TMPDIR", temp.c_str(), 1);
    PlayedUpdater updater;
    win32::ProcessTable* previousTable = win32::SetProcessTable(&updater);
    ui::MessageBoxPolicy previousBoxes = ui::SetMessageBoxPolicy([](const ui::MessageBoxRequest& box) {
        return (box.type & MB_TYPEMASK) == MB_OKCANCEL ? IDCANCEL : IDOK;  // the host is not closed
    });
    win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
    ProfileContext context;
    const ConnectionSettings settings = bench::AliceSettings(Server().ImapPort(), &context);
    UpgradeOptions options;
    options.product = "Sorvan";
    options.installFolder = Work() + "/install/";
    fs::create_directories(options.installFolder);
    std::ofstream(options.installFolder + "TarnidUpgrade.exe") << "installed updater";
    UpgradeReport report;
    for (auto _ : state) {
        fs::remove_all(temp);
        fs::create_directories(temp);
        report = UpgradeReport();
        const auto started = std::chrono::steady_clock::now();
        const int result = RunUpgradeTask(settings, options, &report);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (result != 0 || report.entries.empty()) {
            state.SkipWithError("the task did not unpack the package");
            break;
        }
        state.SetIterationTime(elapsed.count());
    }
    win32::test::SetSleepHook({});
    (void)ui::SetMessageBoxPolicy(previousBoxes);
    (void)win32::SetProcessTable(previousTable);
    state.counters["package_bytes"] = static_cast<double>(report.size);
    state.counters["entries"] = static_cast<double>(report.entries.size());
}

void BM_ImaplibUpgradeLiteral(benchmark::State& state) {
    const int mib = static_cast<int>(state.range(0));
    if (!Offer(mib)) {
        state.SkipWithError("the mailbox test server did not offer the package");
        return;
    }
    const std::string out = Run("cd " + Quoted(bench::SourcePath("bench")) + " && " + Python() +
                                " upgrade_imaplib.py time --port " + Server().ImapPort() + " --out " +
                                Quoted(Work() + "/imaplib-package.tar"));
    (void)bench::ReportPeerPass(state, out, "upgrade_imaplib.py", "package_bytes");
}

// GNU tar unpacking the archive into an emptied folder (the command run through the shell, whose
// start is in the time as a program's start is in the task's).
void BM_GnuTarUnpack(benchmark::State& state) {
    const std::string archive = Package(static_cast<int>(state.range(0)));
    if (archive.empty()) {
        state.SkipWithError("GNU tar did not make the package");
        return;
    }
    const std::string target = Work() + "/tar-out";
    const std::string command = "tar -xf " + Quoted(archive) + " -C " + Quoted(target);
    for (auto _ : state) {
        fs::remove_all(target);
        fs::create_directories(target);
        const auto started = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (status != 0) {
            state.SkipWithError("GNU tar did not unpack the package");
            break;
        }
        state.SetIterationTime(elapsed.count());
    }
    state.counters["package_bytes"] = static_cast<double>(fs::file_size(archive));
}

// The packages' sizes in MiB.
void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("mib")->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Iterations(3)->Unit(
        benchmark::kMillisecond);
}

BENCHMARK(BM_AddinUpgradeTask)->Apply(Sizes);
BENCHMARK(BM_ImaplibUpgradeLiteral)->Apply(Sizes);
BENCHMARK(BM_GnuTarUnpack)->Apply(Sizes);

void RemoveWork() {
    if (!Work().empty()) {
        fs::remove_all(Work());
    }
}

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    return sorvan::bench::RunStoreBenchmarks(argc, argv, &sorvan::RemoveWork);
}
