// The stream family against the standard library's streams for what its users do most: splitting
// buffered input into lines in place (the protocol client, the MIME and iCalendar readers), many
// small writes into a growing text (command builders, text writers), and many small writes through
// a write buffer (dumps, file writers).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/buffered_writer_impl.h"
#include "lib/base/stream/null_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"

namespace sorvan {
namespace {

// Reply-like text: lines of 20 to 120 characters ended by CR LF.
std::string Lines(std::size_t total) {
    std::string text;
    text.reserve(total + 128);
    std::uint32_t state = 12345;
    while (text.size() < total) {
        state = state * 1103515245 + 12345;
        const std::size_t length = 20 + (state >> 16) % 100;
        text.append(length, 'x');
        text += "\r\n";
    }
    return text;
}

void BM_BufferedReaderLines(benchmark::State& state) {
    const std::string text = Lines(1 << 20);
    for (auto _ : state) {
        ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
        BufferedReaderImpl reader(&source, 4096);
        std::int64_t lines = 0;
        // As the line tokenizers do: scan what is buffered, ask for more only when it holds no
        // line end.
        for (;;) {
            std::int32_t count = reader.ReadAvailable();
            const char* data = reader.Peek(&count);
            const char* end =
                static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(count)));
            if (end == nullptr) {
                count = 4096;
                data = reader.Peek(&count);
                end = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(count)));
                if (count == 0) {
                    break;
                }
            }
            std::int32_t used = end == nullptr ? count : static_cast<std::int32_t>(end - data + 1);
            lines += end != nullptr;
            reader.Consume(&used);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BufferedReaderLines);

void BM_IstreamGetline(benchmark::State& state) {
    const std::string text = Lines(1 << 20);
    for (auto _ : state) {
        std::istringstream input(text);
        std::string line;
        std::int64_t lines = 0;
        while (std::getline(input, line)) {
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_IstreamGetline);

constexpr char kPiece[] = "A000123 UID FETCH ";
constexpr std::int32_t kPieceLength = sizeof kPiece - 1;
constexpr int kPieces = 65536;

void BM_StringStreamSmallWrites(benchmark::State& state) {
    for (auto _ : state) {
        StringStream stream;
        for (int i = 0; i < kPieces; ++i) {
            benchmark::DoNotOptimize(stream.Write(kPiece, kPieceLength));
        }
        benchmark::DoNotOptimize(stream.Text().data());
    }
    state.SetBytesProcessed(state.iterations() * kPieces * kPieceLength);
}
BENCHMARK(BM_StringStreamSmallWrites);

void BM_OstringstreamSmallWrites(benchmark::State& state) {
    for (auto _ : state) {
        std::ostringstream stream;
        for (int i = 0; i < kPieces; ++i) {
            stream.write(kPiece, kPieceLength);
        }
        benchmark::DoNotOptimize(stream.tellp());
    }
    state.SetBytesProcessed(state.iterations() * kPieces * kPieceLength);
}
BENCHMARK(BM_OstringstreamSmallWrites);

void BM_BufferedWriterSmallWrites(benchmark::State& state) {
    for (auto _ : state) {
        NullStream sink;
        BufferedWriterImpl writer(&sink, 4096);
        for (int i = 0; i < kPieces; ++i) {
            benchmark::DoNotOptimize(writer.Write(kPiece, kPieceLength));
        }
        benchmark::DoNotOptimize(writer.Flush());
        benchmark::DoNotOptimize(sink.Size());
    }
    state.SetBytesProcessed(state.iterations() * kPieces * kPieceLength);
}
BENCHMARK(BM_BufferedWriterSmallWrites);

// The standard library's buffered output onto a sink that drops what it gets.
class NullBuffer : public std::streambuf {
public:
    NullBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int overflow(int c) override {
        setp(buffer_, buffer_ + sizeof buffer_);
        return c == traits_type::eof() ? 0 : sputc(static_cast<char>(c));
    }
    int sync() override {
        setp(buffer_, buffer_ + sizeof buffer_);
        return 0;
    }

private:
    char buffer_[4096];
};

void BM_OstreamSmallWrites(benchmark::State& state) {
    for (auto _ : state) {
        NullBuffer sink;
        std::ostream stream(&sink);
        for (int i = 0; i < kPieces; ++i) {
            stream.write(kPiece, kPieceLength);
        }
        stream.flush();
        benchmark::DoNotOptimize(stream.good());
    }
    state.SetBytesProcessed(state.iterations() * kPieces * kPieceLength);
}
BENCHMARK(BM_OstreamSmallWrites);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
