// A 20 MiB attachment sent base64-encoded as one literal of a FETCH reply, read the way
// OpenPropertyStream reads a part above 1 MiB: the reply's head (ReadPartReplyHead), the literal
// stream, the base64 reader and CopyPartToStream into a temporary file stream (OpenStreamOnFile),
// beside the plainest peer: the same reply's literal decoded with OpenSSL's EVP_Decode and
// written to a file with write(). Both read the reply from memory, so the ratio is the cost of our
// layers over the decoding and the file write themselves.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/thread/thread.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/part_copy.h"
#include "mapi/common/backend/part_download.h"
#include "mapi/protocol/connection/imap_literal_stream.h"
#include "mapi/values/common_text.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"

namespace sorvan {
namespace {

// The reply is built once and shared by both benchmarks, which each pass read it from the start
// and leave no temporary file behind. The first finds the literal by parsing the reply's head and
// pulls it through a chain of streams; the second jumps to it by the recorded offset and feeds it
// to OpenSSL in pieces. Creating and removing the file is inside the timed loop on both sides, and
// both rates count decoded bytes.
constexpr std::size_t kDecodedSize = 20u << 20;

struct Reply {
    std::string text;
    std::size_t literalStart = 0;
    std::size_t literalSize = 0;
};

const Reply& TheReply() {
    static const Reply reply = [] {
        std::string data(kDecodedSize, '\0');
        // The fixed seed gives the same bytes in every run, so results can be compared between
        // runs.
        std::mt19937 random(20261212);
        for (char& c : data) {
            c = static_cast<char>(random());
        }
        // Base64 makes 4 characters of each started group of 3 bytes: 20,971,520 bytes become
        // 27,962,028 characters. The extra byte is for the terminator EVP_EncodeBlock writes but
        // leaves out of its returned length, and the resize below drops it.
        std::string encoded((kDecodedSize + 2) / 3 * 4 + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                           reinterpret_cast<const unsigned char*>(data.data()),
                                           static_cast<int>(data.size()));
        encoded.resize(static_cast<std::size_t>(length));
        std::string lines;
        for (std::size_t at = 0; at < encoded.size(); at += 76) {
            lines += encoded.substr(at, 76);
            lines += "\r\n";
        }
        Reply made;
        // The announced size counts the line ends too: 367,922 lines, the last of 32 characters,
        // make 28,697,872 bytes. It must equal what is appended, or the literal would end in the
        // wrong place.
        made.text = "* 1 FETCH (UID 5 BODY[2] {" + std::to_string(lines.size()) + "}\r\n";
        made.literalStart = made.text.size();
        made.literalSize = lines.size();
        made.text += lines + ")\r\nA000001 OK done\r\n";
        return made;
    }();
    return reply;
}

void BM_OpenPropertyStreamPath(benchmark::State& state) {
    const Reply& reply = TheReply();
    for (auto _ : state) {
        StreamPtr input(new ReadOnlyMemoryStream(reply.text.data(), static_cast<std::int64_t>(reply.text.size())));
        PartReplyHead head = PartReplyHead::kNil;
        std::uint64_t size = 0;
        HRESULT status = S_OK;
        // The tag has to match the one TheReply writes in the closing line. The head comes first
        // because it supplies the size for the literal stream, which then reads on from the same
        // input.
        if (ReadPartReplyHead(input.Get(), "A000001", &head, &size, &status) != S_OK) {
            state.SkipWithError("head");
            return;
        }
        StreamPtr literal(new IMAPLiteralStream(static_cast<std::int64_t>(size), input.Get(), 0));
        StreamPtr decoded(OpenPartDecoder(literal.Get(), kMimeBase64));
        IStream* file = nullptr;
        if (FAILED(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer,
                                    SOF_UNIQUEFILENAME | STGM_DELETEONRELEASE | STGM_CREATE | STGM_READWRITE,
                                    GetTempDirectory(), nullptr, &file))) {
            state.SkipWithError("temporary file");
            return;
        }
        // The size given is that of the encoded literal, larger than the decoded data, hence
        // kUpperBound rather than an exact length.
        if (CopyPartToStream(nullptr, size, PartLength::kUpperBound, decoded.Get(), file) != S_OK) {
            state.SkipWithError("copy");
        }
        // Releasing the stream also deletes the file, because of STGM_DELETEONRELEASE; a failed
        // copy reaches this line too.
        file->Release();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(BM_OpenPropertyStreamPath)->Unit(benchmark::kMillisecond);

void BM_EvpDecodeAndWrite(benchmark::State& state) {
    const Reply& reply = TheReply();
    std::string path = std::string(GetTempDirectory()) + "evp_peer_XXXXXX";
    for (auto _ : state) {
        // mkstemp overwrites the X's in its argument, so each pass needs a fresh copy of the
        // template.
        std::string name = path;
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            state.SkipWithError("temporary file");
            return;
        }
        EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
        EVP_DecodeInit(context);
        unsigned char out[65536];
        const auto* in = reinterpret_cast<const unsigned char*>(reply.text.data() + reply.literalStart);
        std::size_t left = reply.literalSize;
        while (left > 0) {
            // A piece of 48 KiB decodes to about 36 KiB at most, well within out. Pieces need not
            // end at a line or a group of four: the context carries the incomplete rest into the
            // next call. The literal takes 584 pieces, the last of 42,256 bytes.
            const int piece = static_cast<int>(std::min<std::size_t>(left, 48 * 1024));
            int produced = 0;
            EVP_DecodeUpdate(context, out, &produced, in, piece);
            // A short write counts as a failure here; the remainder is not retried.
            if (produced > 0 && write(fd, out, static_cast<std::size_t>(produced)) != produced) {
                state.SkipWithError("write");
            }
            in += piece;
            left -= static_cast<std::size_t>(piece);
        }
        int produced = 0;
        EVP_DecodeFinal(context, out, &produced);
        if (produced > 0 && write(fd, out, static_cast<std::size_t>(produced)) != produced) {
            state.SkipWithError("write");
        }
        EVP_ENCODE_CTX_free(context);
        close(fd);
        // Removes the file by hand, the counterpart of the delete-on-release stream in the other
        // benchmark.
        unlink(name.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(BM_EvpDecodeAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    // The thread system is started before the first benchmark runs, which is why main is written
    // out instead of using BENCHMARK_MAIN.
    sorvan::InitThreadSystem();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
