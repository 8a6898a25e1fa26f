// The memory-then-file stream over 64 MiB written and read back in 4 KiB calls (past 1 MiB it
// lives in a temporary file behind a 4096-byte buffer), against the same work done with POSIX
// write and read on a temporary file in the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mapi/common/streams/smart_stream.h"
#include "platform/mapi/com_streams.h"

namespace sorvan {
namespace {

constexpr ULONG kChunk = 4096;
// A whole multiple of kChunk: 67108864 / 4096 = 16384 calls each way, so the write loops end
// exactly on it and the bytes read back can be compared for equality.
constexpr std::int64_t kTotal = 64LL << 20;

// An empty TMPDIR counts as unset; otherwise the pattern built from it would start at the root
// folder.
std::string TempFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != 0 ? folder : "/tmp";
}

void BM_SmartStream64MiB(benchmark::State& state) {
    std::vector<char> chunk(kChunk, 'x');
    std::vector<char> back(kChunk);
    for (auto _ : state) {
        auto* stream = new CSmartStream;
        ULONG n = 0;
        for (std::int64_t done = 0; done < kTotal; done += kChunk) {
            if (stream->Write(chunk.data(), kChunk, &n) != S_OK || n != kChunk) {
                state.SkipWithError("write failed");
                break;
            }
        }
        // Writing left the position at the end; without going back to 0 the first read would find
        // nothing.
        LARGE_INTEGER start{};
        if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) {
            state.SkipWithError("seek failed");
        }
        std::int64_t read = 0;
        // Reading at the end still succeeds, with n = 0, so the count has to end the loop.
        while (SUCCEEDED(stream->Read(back.data(), kChunk, &n)) && n > 0) {
            read += n;
        }
        if (read != kTotal) {
            state.SkipWithError("short read");
        }
        stream->Release();
    }
    // Each byte is written once and read once: 128 MiB an iteration.
    state.SetBytesProcessed(state.iterations() * kTotal * 2);
}

void BM_PosixFile64MiB(benchmark::State& state) {
    std::vector<char> chunk(kChunk, 'x');
    std::vector<char> back(kChunk);
    const std::string pattern = TempFolder() + "/benchXXXXXX";
    for (auto _ : state) {
        // mkstemp overwrites the six X's in place, so each iteration needs a fresh copy of the
        // pattern.
        std::string path = pattern;
        const int fd = mkstemp(path.data());
        if (fd < 0) {
            state.SkipWithError("mkstemp failed");
            break;
        }
        for (std::int64_t done = 0; done < kTotal; done += kChunk) {
            if (write(fd, chunk.data(), kChunk) != kChunk) {
                state.SkipWithError("write failed");
                break;
            }
        }
        lseek(fd, 0, SEEK_SET);
        std::int64_t read = 0;
        ssize_t n = 0;
        // The local `read` hides the POSIX function, hence the `::`.
        while ((n = ::read(fd, back.data(), kChunk)) > 0) {
            read += n;
        }
        if (read != kTotal) {
            state.SkipWithError("short read");
        }
        // Closing and removing are inside the timed loop, as the stream's Release is above.
        close(fd);
        unlink(path.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kTotal * 2);
}

BENCHMARK(BM_SmartStream64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosixFile64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
