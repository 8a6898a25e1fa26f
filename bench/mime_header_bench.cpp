// Reading header blocks: HeaderList and MimeEntity against Python's email parser
// (BytesHeaderParser, Debian's /usr/bin/python3) on the same blocks. Python runs once, in a child
// process that times its own passes over the blocks; its best pass is reported as the manual
// time of BM_PythonHeaderParser, so the three rows compare time per pass over the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/mail_header_fields.h"
#include "bench/python_timer.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/mail/header_list.h"
#include "lib/mail/mime_entity.h"

namespace sorvan {
namespace {

// Blocks shaped like received mail (duplicate fields among them), then a short body.
std::vector<std::string> MakeBlocks() {
    std::vector<std::string> blocks;
    bench::MailHeaderFields fields;
    for (int b = 0; b < 2000; ++b) {
        blocks.push_back(fields.Next(b) + "\r\nHello.\r\n");
    }
    return blocks;
}

const std::vector<std::string>& Blocks() {
    static const std::vector<std::string> blocks = MakeBlocks();
    return blocks;
}

std::int64_t TotalBytes() {
    std::int64_t total = 0;
    for (const std::string& block : Blocks()) {
        total += static_cast<std::int64_t>(block.size());
    }
    return total;
}

void BM_HeaderListParse(benchmark::State& state) {
    std::int64_t fields = 0;
    for (auto _ : state) {
        fields = 0;
        for (const std::string& block : Blocks()) {
            ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
            HeaderList list;
            benchmark::DoNotOptimize(list.Parse(&stream, 0));
            fields += list.FieldCount();
        }
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
    state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_HeaderListParse)->Unit(benchmark::kMillisecond);

void BM_MimeEntityReadHeaders(benchmark::State& state) {
    std::int64_t fields = 0;
    for (auto _ : state) {
        fields = 0;
        for (const std::string& block : Blocks()) {
            ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
            MimeEntity entity(&stream, false);
            benchmark::DoNotOptimize(entity.ReadHeaders());
            fields += entity.FieldCount();
        }
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
    state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_MimeEntityReadHeaders)->Unit(benchmark::kMillisecond);

constexpr const char* kPythonTimer = R"(
import struct, sys, time
from email.parser import BytesHeaderParser
data = open(sys.argv[1], 'rb').read()
blocks, at = [], 0
while at < len(data):
    (n,) = struct.unpack_from('<I', data, at)
    blocks.append(data[at + 4:at + 4 + n])
    at += 4 + n
parser = BytesHeaderParser()
best, fields = None, 0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    fields = 0
    for block in blocks:
        fields += len(parser.parsebytes(block))
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, fields)
)";

// Python's best pass over the blocks, in seconds, and the fields it found; -1 when it cannot run.
double PythonPass(int passes, double* fields) {
    std::string data;
    for (const std::string& block : Blocks()) {
        const auto n = static_cast<std::uint32_t>(block.size());
        data.append(reinterpret_cast<const char*>(&n), 4);
        data += block;
    }
    return sorvan::bench::TimePythonOverData(kPythonTimer, data, passes, fields);
}

void BM_PythonHeaderParser(benchmark::State& state) {
    double fields = 0;
    const double seconds = PythonPass(5, &fields);
    if (seconds < 0) {
        state.SkipWithError("/usr/bin/python3 did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
    state.counters["fields"] = fields;
}
BENCHMARK(BM_PythonHeaderParser)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
