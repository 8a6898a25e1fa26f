// Reading one header block of 1 KiB to 16 MiB into a HeaderList, beside GMime's parser reading
// the same block into a part's header list (g_mime_parser_construct_part). The block is received
// mail's fields (folded trace fields, a long DKIM signature, addresses, encoded words) repeated up
// to the size, then an empty line and a one-line body. The cost per byte should stay flat from
// the smallest block to the largest.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <map>
#include <string>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/mail/header_list.h"

namespace sorvan {
namespace {

std::string MakeBlock(std::size_t size) {
    std::string block;
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % bound;
    };
    for (int b = 0; block.size() < size; ++b) {
        block += "Received: from mx" + std::to_string(next(100)) + ".example.net (mx.example.net [192.0.2." +
                 std::to_string(next(255)) + "])\r\n\tby mail.example.org (Postfix) with ESMTPS id 4F" +
                 std::to_string(next(1000000)) +
                 "\r\n\tfor <user@example.org>; Tue, 11 Jun 2024 10:" + std::to_string(10 + next(50)) +
                 ":00 +0200 (CEST)\r\n";
        if (b % 4 == 0) {
            block += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=mail;\r\n\tbh=";
            for (int k = 0; k < 4; ++k) {
                block += std::string(60, static_cast<char>('A' + next(26))) + "\r\n\t";
            }
            block += "b=xyz\r\n";
        }
        block +=
            "From: \"Sender " + std::to_string(b) + "\" <sender" + std::to_string(b) + "@example.net>\r\n";
        block += "Subject: =?utf-8?B?SGVhZGVyIGJsb2NrIG51bWJlcg==?= " + std::to_string(b) + "\r\n";
        block += "X-Spam-Score: 0." + std::to_string(next(10)) + "\r\n";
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
