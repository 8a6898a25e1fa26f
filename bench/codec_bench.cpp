// The codecs beside the peers that a reader would reach for: base64 against OpenSSL's
// EVP_EncodeBlock and EVP_DecodeBlock (single-line text, the form both write), CRC-32 against
// zlib's crc32 and ISA-L's carry-less-multiply crc32_gzip_refl, with our table path alone as the
// baseline the folding path replaced. Sizes: a SASL token, a header-sized buffer, a body part;
// ours also over a sweep up to 16 MiB.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/crc32.h"
#include "lib/base/codec/crc32_paths.h"

namespace sorvan {
namespace {

std::vector<unsigned char> RandomBytes(std::int64_t size) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::mt19937 rng(4648);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    return bytes;
}

std::vector<char> EncodedText(const std::vector<unsigned char>& data) {
    std::vector<char> text(
        static_cast<std::size_t>(Base64EncodedLength(static_cast<std::int32_t>(data.size()))));
    std::int32_t length = static_cast<std::int32_t>(text.size());
    Base64Encode(data.data(), static_cast<std::int32_t>(data.size()), text.data(), &length, false);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void Base64EncodeOurs(benchmark::State& state) {
    const auto data = RandomBytes(state.range(0));
    std::vector<char> text(
        static_cast<std::size_t>(Base64EncodedLength(static_cast<std::int32_t>(data.size()))));
    for (auto _ : state) {
        std::int32_t length = static_cast<std::int32_t>(text.size());
        benchmark::DoNotOptimize(
            Base64Encode(data.data(), static_cast<std::int32_t>(data.size()), text.data(), &length, false));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Base64EncodeOpenSsl(benchmark::State& state) {
    const auto data = RandomBytes(state.range(0));
    std::vector<unsigned char> text(data.size() / 3 * 4 + 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(data.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Base64DecodeOurs(benchmark::State& state) {
    const auto text = EncodedText(RandomBytes(state.range(0)));
    std::vector<unsigned char> data(text.size() * 3 / 4 + 1);
    for (auto _ : state) {
        std::int32_t length = static_cast<std::int32_t>(data.size());
        benchmark::DoNotOptimize(
            Base64Decode(text.data(), static_cast<std::int32_t>(text.size()), data.data(), &length, true));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Base64DecodeOpenSsl(benchmark::State& state) {
    const auto text = EncodedText(RandomBytes(state.range(0)));
    std::vector<unsigned char> data(text.size() * 3 / 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(
            data.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Crc32Ours(benchmark::State& state) {
    const auto data = RandomBytes(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Crc32Update(data.data(), static_cast<std::int32_t>(data.size()), 0, kCrc32Mask));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Crc32OursTableOnly(benchmark::State& state) {
    const auto data = RandomBytes(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_paths::TableUpdate(data.data(), data.size(), kCrc32Mask) ^ kCrc32Mask);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Crc32IsaL(benchmark::State& state) {
    const auto data = RandomBytes(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_gzip_refl(0, data.data(), static_cast<std::uint64_t>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Crc32Zlib(benchmark::State& state) {
    const auto data = RandomBytes(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor of the sweep: reading the bytes once, memchr looking for a byte that is not there.
void MemchrAbsent(benchmark::State& state) {
    const std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(data.data(), 'y', data.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SORVAN_CODEC_SIZES ->Arg(48)->Arg(4096)->Arg(1 << 20)
// Ours over the sweep from a SASL token to a large attachment, sixteen times larger a step, to
// show the cost per byte flat once the call's own cost is spread.
#define SORVAN_SWEEP_SIZES ->Arg(48)->Arg(256)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20)

BENCHMARK(Base64EncodeOurs) SORVAN_SWEEP_SIZES;
BENCHMARK(Base64EncodeOpenSsl) SORVAN_CODEC_SIZES;
BENCHMARK(Base64DecodeOurs) SORVAN_SWEEP_SIZES;
BENCHMARK(Base64DecodeOpenSsl) SORVAN_CODEC_SIZES;
BENCHMARK(Crc32Ours) SORVAN_SWEEP_SIZES;
BENCHMARK(Crc32OursTableOnly) SORVAN_CODEC_SIZES;
BENCHMARK(Crc32Zlib) SORVAN_CODEC_SIZES;
BENCHMARK(Crc32IsaL) SORVAN_CODEC_SIZES;
BENCHMARK(MemchrAbsent) SORVAN_SWEEP_SIZES;

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
