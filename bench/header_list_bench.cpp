// Reading one header block of 1 KiB to 16 MiB into a HeaderList, beside GMime's parser reading
// the same block into a part's header list (g_mime_parser_construct_part). The block is the fields
// of received messages (mail_header_fields.h) one after the other up to the size, then an empty
// line and a one-line body. The cost per byte should stay flat from the smallest block to the
// largest.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <map>
#include <string>

#include "bench/mail_header_fields.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/mail/header_list.h"

namespace sorvan {
namespace {

std::string MakeBlock(std::size_t size) {
    std::string block;
    bench::MailHeaderFields fields;
    for (int b = 0; block.size() < size; ++b) {
        block += fields.Next(b);
    }
    block += "\r\nHello.\r\n";
    return block;
}

const std::string& BlockFor(const benchmark::State& state) {
    static std::map<std::int64_t, std::string> blocks;
    std::string& block = blocks[state.range(0)];
    if (block.empty()) {
        block = MakeBlock(static_cast<std::size_t>(state.range(0)));
    }
    return block;
}

void BM_HeaderListParse(benchmark::State& state) {
    const std::string& block = BlockFor(state);
    std::int64_t fields = 0;
    HeaderList list;
    for (auto _ : state) {
        ReadOnlyMemoryStream stream(block.data(), static_cast<std::int64_t>(block.size()));
        benchmark::DoNotOptimize(list.Parse(&stream, 0));
        fields = list.FieldCount();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
    state.counters["fields"] = static_cast<double>(fields);
}

void BM_GmimeParseHeaders(benchmark::State& state) {
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    static_cast<void>(initialised);
    const std::string& block = BlockFor(state);
    // The stream reads the block in place: GMime's own copy would be timed otherwise.
    GByteArray* bytes = g_byte_array_new();
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(block.data()),
                        static_cast<guint>(block.size()));
    std::int64_t fields = 0;
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(bytes);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeObject* part = g_mime_parser_construct_part(parser, nullptr);
        fields = part != nullptr ? g_mime_header_list_get_count(g_mime_object_get_header_list(part)) : -1;
        if (part != nullptr) {
            g_object_unref(part);
        }
        g_object_unref(parser);
        g_object_unref(stream);
    }
    g_byte_array_unref(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
    state.counters["fields"] = static_cast<double>(fields);
}

BENCHMARK(BM_HeaderListParse)->RangeMultiplier(16)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GmimeParseHeaders)->RangeMultiplier(16)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
