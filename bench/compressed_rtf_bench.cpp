// Compressed RTF on 1 MiB of RTF (the document TextToRtf makes of mail-like text): Decompress
// beside libytnef's DecompressRTF over the same block, and CompressRtf's throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/testing/ytnef_peer.h"
#include "lib/base/thread/object_pool.h"

namespace sorvan {
namespace {

// Times the codec over one document that is the same in every run, because the generator has a
// constant seed. The text goes through TextToRtf and, for the two decompression benchmarks,
// through CompressRtf before the timed loop begins. All three report throughput in uncompressed
// bytes, so their figures compare directly.
constexpr std::size_t kRtfSize = 1 << 20;

// About 1 MiB of RTF: words from a small vocabulary in lines, as a mail body gives.
std::string Rtf() {
    static const char* const kWords[] = {"meeting", "the", "report", "Thursday", "please", "attached",
                                         "budget",  "of",  "and",    "regards",  "{team}", "\xE9t\xE9"};
    std::mt19937 rng(1166);
    std::string text;
    // Stops at two thirds of kRtfSize, 699,050 bytes of plain text, as the RTF form is longer:
    // braces, line ends and the \xE9 bytes need more than one character each.
    while (text.size() < kRtfSize * 2 / 3) {
        text += kWords[rng() % std::size(kWords)];
        text += rng() % 12 == 0 ? "\r\n" : " ";
    }
    char* rtf = nullptr;
    std::int32_t length = 0;
    TextToRtf(&rtf, &length, text.data(), static_cast<std::uint32_t>(text.size()));
    std::string document(rtf, static_cast<std::size_t>(length));
    MemFree(rtf);
    return document;
}

std::string Block(const std::string& rtf) {
    char* block = nullptr;
    std::int32_t length = 0;
    CompressRtf(&block, &length, rtf.data(), static_cast<std::uint32_t>(rtf.size()), false);
    std::string bytes(block, static_cast<std::size_t>(length));
    MemFree(block);
    return bytes;
}

void DecompressOurs(benchmark::State& state) {
    const std::string rtf = Rtf();
    const std::string block = Block(rtf);
    // Allocated once outside the loop, so no output allocation by the benchmark itself is timed.
    std::vector<char> out(rtf.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            CompressedRtf::Decompress(block.data(), static_cast<std::int32_t>(block.size()), out.data(),
                                      static_cast<std::int32_t>(out.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtf.size()));
}

void DecompressLibytnef(benchmark::State& state) {
    const std::string rtf = Rtf();
    std::string block = Block(rtf);
    for (auto _ : state) {
        // The library takes a pointer to non-const bytes, which is why block is not const here.
        YtnefVariableLength input{reinterpret_cast<unsigned char*>(block.data()),
                                  static_cast<int>(block.size())};
        int size = 0;
        unsigned char* out = DecompressRTF(&input, &size);
        benchmark::DoNotOptimize(out);
        // DecompressRTF returns a new heap buffer that the caller owns, so its release is part of
        // each timed pass.
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtf.size()));
}

void CompressOurs(benchmark::State& state) {
    const std::string rtf = Rtf();
    for (auto _ : state) {
        char* block = nullptr;
        std::int32_t length = 0;
        benchmark::DoNotOptimize(
            CompressRtf(&block, &length, rtf.data(), static_cast<std::uint32_t>(rtf.size()), false));
        MemFree(block);
    }
    // Counts the input document, not the smaller block produced.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtf.size()));
}

BENCHMARK(DecompressOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(DecompressLibytnef)->Unit(benchmark::kMillisecond);
BENCHMARK(CompressOurs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
