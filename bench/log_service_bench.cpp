// Lines per second through the log service from eight threads (formatting, the service's lock,
// the in-memory buffer and a flush every 10 s of service clock or when asked), beside the same
// lines written by eight threads with fprintf to one stdio FILE, whose own lock serialises them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/core/log_hook.h"
#include "mapi/common/log/log_service.h"

namespace sorvan {
namespace {

constexpr int kLinesPerIteration = 1000;

std::string TempBase() {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr && *folder != 0 ? folder : "/tmp") + "/log_service_bench." +
           std::to_string(::getpid());
}

void BM_LogService(benchmark::State& state) {
    if (state.thread_index() == 0) {
        MAPILogService::Start();
        (void)MAPILogService::OpenSyncLogs(TempBase(), 3, 7);
    }
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; ++i) {
            LogInfo("benchmark line %d of thread %d: %s", i, state.thread_index(), "some text to log");
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
    if (state.thread_index() == 0) {
        (void)MAPILogService::FlushLogs();
        (void)MAPILogService::Shutdown();
    }
}
BENCHMARK(BM_LogService)->Threads(1)->Threads(8)->UseRealTime();

FILE* g_file = nullptr;

void BM_StdioFile(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_file = std::fopen((TempBase() + ".stdio.txt").c_str(), "a");
    }
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; ++i) {
            std::fprintf(g_file, "INFO[00:00:00.000]{%5d, %5d - %-16s}: benchmark line %d of thread %d: %s\r\n",
                         static_cast<int>(::getpid()), state.thread_index(), "mainThread", i,
                         state.thread_index(), "some text to log");
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
    if (state.thread_index() == 0) {
        std::fclose(g_file);
    }
}
BENCHMARK(BM_StdioFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
