// Reading the reply of a FETCH of 10,000 messages as Dovecot sent it (UID, FLAGS, INTERNALDATE,
// RFC822.SIZE, BODYSTRUCTURE and the header block; bench/data, captured by
// tools/capture_fetch_reply.py): CFetchHeaderParser in callback mode, each message's property list
// and part tree built and dropped as a back end would, against libetpan's mailimap_response_parse,
// which builds its own tree of the same reply (its BODYSTRUCTURE and header literals) in memory.
#include <benchmark/benchmark.h>
#include <libetpan/libetpan.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "lib/base/stream/read_only_memory_stream.h"
#include "mapi/protocol/reply/fetch_header_parser.h"

// libetpan's response parser is not in its installed headers; its declaration in libetpan 1.9.
extern "C" int mailimap_response_parse(mailstream* fd, MMAPString* buffer,
                                       struct mailimap_parser_context* parserContext, size_t* index,
                                       struct mailimap_response** result, size_t progressRate,
                                       progress_function* progress);

namespace sorvan {
namespace {

// Unpacks the capture once, on first use, and keeps it for both benchmarks, so neither file
// reading nor inflating recurs. An unopenable file gives an empty string, which the callers turn
// into a skip.
const std::string& Reply() {
    static const std::string reply = [] {
        std::string text;
        gzFile file = gzopen(SORVAN_FETCH_REPLY_DATA, "rb");
        if (file == nullptr) {
            return text;
        }
        char chunk[65536];
        int got;
        // gzread gives 0 at the end and a negative value on an error, and both end the loop.
        // Messages lost to an error show up in the benchmarks' check for 10,000.
        while ((got = gzread(file, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        gzclose(file);
        return text;
    }();
    return reply;
}

// Each message's objects made at its start and dropped at its end.
class DroppingCallback : public CFetchHeaderParserCallback {
public:
    // The parser is lent raw pointers while the callback keeps ownership, so the objects have to
    // stay alive until EndMessage.
    void BeginMessage(FetchMessageObjects* objects) override {
        list_ = std::make_unique<PropValueList>();
        root_ = std::make_unique<BodyStructurePart>();
        objects->flagsBase = 0x80000000u;
        objects->list = list_.get();
        objects->root = root_.get();
    }
    // The UID is not kept, and a null table is handed back.
    void SetUid(std::uint32_t, ITableData** table) override { *table = nullptr; }
    // Counts the message, then frees its list and tree, so memory holds one message's objects at a
    // time and their freeing is part of the measured time.
    void EndMessage(std::uint32_t, bool) override {
        ++messages;
        list_.reset();
        root_.reset();
    }
    std::int64_t messages = 0;

private:
    std::unique_ptr<PropValueList> list_;
    std::unique_ptr<BodyStructurePart> root_;
};

void BM_FetchHeaderParser(benchmark::State& state) {
    const std::string& reply = Reply();
    if (reply.empty()) {
        state.SkipWithError("no captured reply");
        return;
    }
    // Stream, parser and callback are new each time round: reading starts at the first byte and
    // the message count at zero.
    for (auto _ : state) {
        ReadOnlyMemoryStream stream(reply.data(), static_cast<std::int64_t>(reply.size()));
        CFetchHeaderParser parser(&stream, "A000001", nullptr, nullptr, nullptr);
        DroppingCallback callback;
        // Success alone is not enough: the count also has to be 10,000, or a parse that ended
        // early would pass as a fast one.
        if (parser.ParseWithCallback(&callback) != S_OK || callback.messages != 10000) {
            state.SkipWithError("the reply did not parse");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

// A libetpan stream over the reply in memory.
struct MemorySource {
    const char* data;
    std::size_t size;
    // Offset of the next unread byte. It never exceeds `size`, which keeps the subtraction in
    // MemoryRead from wrapping round.
    std::size_t at;
};

// Copies what is left, up to `count`, and moves on. With 10,000 bytes and requests of 8,192 it
// returns 8,192, then 1,808, then 0 for the end.
ssize_t MemoryRead(mailstream_low* low, void* buffer, size_t count) {
    auto* source = static_cast<MemorySource*>(low->data);
    const std::size_t n = std::min(count, source->size - source->at);
    std::memcpy(buffer, source->data + source->at, n);
    source->at += n;
    return static_cast<ssize_t>(n);
}
// Discards the bytes but reports them all as written, so a caller sees no short write.
ssize_t MemoryWrite(mailstream_low*, const void*, size_t count) {
    return static_cast<ssize_t>(count);
}
int MemoryClose(mailstream_low*) {
    return 0;
}
// There is no descriptor behind the memory, hence -1.
int MemoryFd(mailstream_low*) {
    return -1;
}
// Frees only the low stream's own block, which libetpan allocates with malloc and leaves to the
// driver to release. The source is a local of the benchmark and its bytes belong to Reply().
void MemoryFree(mailstream_low* low) {
    free(low);
}
void MemoryCancel(mailstream_low*) {}

// Filled by position, so the order must match libetpan's struct; the null entries are optional
// operations this stream does not offer.
mailstream_low_driver memoryDriver = {MemoryRead, MemoryWrite,  MemoryClose, MemoryFd,
                                      MemoryFree, MemoryCancel, nullptr,     nullptr,
                                      nullptr,    nullptr,      nullptr};

void BM_LibetpanResponseParse(benchmark::State& state) {
    const std::string& reply = Reply();
    if (reply.empty()) {
        state.SkipWithError("no captured reply");
        return;
    }
    // Never connected; it only serves to make the parser contexts, so one is enough for all
    // iterations.
    mailimap* session = mailimap_new(0, nullptr);
    for (auto _ : state) {
        MemorySource source{reply.data(), reply.size(), 0};
        mailstream_low* low = mailstream_low_new(&source, &memoryDriver);
        mailstream* stream = mailstream_new(low, 8192);
        MMAPString* buffer = mmap_string_new("");
        struct mailimap_parser_context* context = mailimap_parser_context_new(session);
        mailimap_response* response = nullptr;
        std::size_t index = 0;
        // The parser expects the first line already in the buffer and reads further lines and
        // literals from the stream itself. If no line comes, the && skips the parse and `response`
        // stays null.
        const bool read = mailstream_read_line(stream, buffer) != nullptr &&
                          mailimap_response_parse(stream, buffer, context, &index, &response, 0, nullptr) ==
                              MAILIMAP_NO_ERROR;
        // Worked out before the response is freed, since it looks into its list, which must have
        // one entry for each of the 10,000 messages.
        const bool whole = read && response != nullptr &&
                           response->rsp_cont_req_or_resp_data_list != nullptr &&
                           clist_count(response->rsp_cont_req_or_resp_data_list) == 10000;
        if (response != nullptr) {
            // Freed within the timed loop, as the other benchmark drops its objects within its
            // own.
            mailimap_response_free(response);
        }
        mailimap_parser_context_free(context);
        mmap_string_free(buffer);
        // Closing also frees the low stream through the driver's MemoryFree, so `low` needs no
        // separate release.
        mailstream_close(stream);
        if (!whole) {
            state.SkipWithError("libetpan did not parse the reply");
            // Leaves the loop rather than the function, so the session below is still freed.
            break;
        }
    }
    mailimap_free(session);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_FetchHeaderParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibetpanResponseParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
