// The mailbox drive's listing path through the kernel beside the same tree on tmpfs: `ls -f`,
// a stat of every entry and `find` over 10,000 entries (100 folders of 100 files). The mount is
// libdokan.so over FUSE on a temporary folder, its directories refilled at most every 3 s as
// the views do. Needs /dev/fuse and the library built beside the provider library.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/thread/thread.h"
#include "lib/fuse/testing/model_tree.h"
#include "platform/win32/drives.h"
#include "platform/win32/registry.h"
#include "platform/win32/test_hooks.h"

namespace {

using sorvan::Rido::testing::Model;
using sorvan::Rido::testing::ModelEngine;

// Multiplied, these give the 10,000 files of each tree. The expected item counts are derived from
// them, so a changed shape carries through to the rates.
constexpr int kFolders = 100;
constexpr int kFiles = 100;

// Owns both trees and the engine serving the mounted one. The engine holds a pointer to the model,
// so the model is declared first and outlives it. `ready` turns true only at the end of a
// construction that saw the mount appear, and the benchmarks check it before touching a path.
struct Trees {
    std::string folder;
    std::string mount;
    std::string tmpfs;
    Model model;
    std::unique_ptr<ModelEngine> engine;
    bool ready = false;

    Trees() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            return;
        }
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/dev/shm/rido-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        folder = pattern;
        mount = folder + "/drive-b";
        tmpfs = folder + "/plain";
        const std::string registry = folder + "/registry.reg";
        ::setenv("SORVAN_REGISTRY_FILE", registry.c_str(), 1);
        // The registry file is chosen before the key is created, so the B: mapping lands in this
        // run's own folder.
        win32::SetRegistryFile(registry);
        HKEY key = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, win32::kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
        // The stored size counts the terminating zero, as REG_SZ data requires, hence the + 1.
        RegSetValueExA(key, "B:", 0, REG_SZ, reinterpret_cast<const BYTE*>(mount.c_str()),
                       static_cast<DWORD>(mount.size() + 1));
        RegCloseKey(key);
        model.refillMs = 3000;
        for (int d = 0; d < kFolders; ++d) {
            const std::string dir = "folder" + std::to_string(d);
            std::filesystem::create_directories(tmpfs + "/" + dir);
            for (int f = 0; f < kFiles; ++f) {
                const std::string name = dir + "/message" + std::to_string(f) + ".txt";
                const std::string content = "Subject: " + name + "\r\n";
                // Both trees get the same names and bytes: folder7/message3.txt holds "Subject:
                // folder7/message3.txt" and a line end in each.
                model.Put(name, false, content);
                std::ofstream(tmpfs + "/" + name) << content;
            }
        }
        win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
        sorvan::Rido::test::SetLibraryFolder(SORVAN_DOKAN_FOLDER);
        engine = std::make_unique<ModelEngine>(&model);
        if (engine->Start("B:", false, 0) != 0) {
            return;
        }
        // The mount may appear some time after Start returns, so it is polled 500 times at 10 ms,
        // about 5 s at most.
        for (int i = 0; i < 500 && !win32::IsMountPoint(mount); ++i) {
            ::usleep(10000);
        }
        ready = win32::IsMountPoint(mount);
    }
    // Also runs after a constructor that returned early, so each step copes with what was never
    // made. The engine is stopped and the mount given up to 5 s to go before the folder is
    // removed, because a removal during the mount would walk into the drive.
    ~Trees() {
        if (engine != nullptr) {
            engine->Stop();
            engine.reset();
        }
        for (int i = 0; i < 500 && !mount.empty() && win32::IsMountPoint(mount); ++i) {
            ::usleep(10000);
        }
        if (!folder.empty()) {
            // The error_code overload reports a failed removal here instead of throwing out of the
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
};

// Set by main before any benchmark runs and deleted after the last one, so all of them measure one
// mount.
Trees* shared = nullptr;

const std::string& Root(bool mounted) {
    return mounted ? shared->mount : shared->tmpfs;
}

// Every iteration starts a shell and the tool, so that cost is in both the mounted and the tmpfs
// times; compare the two rather than reading either alone.
void Shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the command failed");
            break;
        }
    }
}

void BM_ListFolder(benchmark::State& state) {
    if (!shared->ready) {
        state.SkipWithError("no mount (/dev/fuse or libdokan.so missing)");
        return;
    }
    // With -f, ls neither sorts nor needs a stat of each entry, which leaves mostly the directory
    // reading to be measured.
    Shell(state, "ls -f '" + Root(state.range(0) != 0) + "/folder7' > /dev/null");
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_StatEveryEntry(benchmark::State& state) {
    if (!shared->ready) {
        state.SkipWithError("no mount (/dev/fuse or libdokan.so missing)");
        return;
    }
    // The 10,000 paths are built before the loop, so string building stays out of the time.
    const std::string root = Root(state.range(0) != 0);
    std::vector<std::string> paths;
    for (int d = 0; d < kFolders; ++d) {
        for (int f = 0; f < kFiles; ++f) {
            paths.push_back(root + "/folder" + std::to_string(d) + "/message" + std::to_string(f) + ".txt");
        }
    }
    for (auto _ : state) {
        struct stat st {};
        for (const std::string& path : paths) {
            benchmark::DoNotOptimize(::stat(path.c_str(), &st));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

void BM_FindEverything(benchmark::State& state) {
    if (!shared->ready) {
        state.SkipWithError("no mount (/dev/fuse or libdokan.so missing)");
        return;
    }
    Shell(state, "find '" + Root(state.range(0) != 0) + "' > /dev/null");
    // find prints the folders as well as the files: 100 * (100 + 1) = 10,100 items an iteration,
    // the root itself not counted.
    state.SetItemsProcessed(state.iterations() * kFolders * (kFiles + 1));
}

// Argument 1: through the mount; 0: the same tree on tmpfs. Real time: the work is done in the
// file system's threads and in the tools' processes.
BENCHMARK(BM_ListFolder)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatEveryEntry)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindEverything)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the mount must exist around the whole run, inside
// the thread system's lifetime.
int main(int argc, char** argv) {
    sorvan::InitThreadSystem();
    benchmark::Initialize(&argc, argv);
    shared = new Trees;
    benchmark::RunSpecifiedBenchmarks();
    // Deleted before ShutdownThreadSystem, so the engine stops while the thread system is still
    // up.
    delete shared;
    benchmark::Shutdown();
    sorvan::ShutdownThreadSystem();
    return 0;
}
