// The codec streams over arbitrary input. The readers decode fuzzed text handed out by a source
// in fuzzed pieces, with a time-out planted at a fuzzed place, and must give the same bytes as
// over a source that hands out everything at once (the time-out reported once, nothing lost).
// The writers take fuzzed bytes in fuzzed writes and flushes, must give the one-shot encoding,
// and the readers must read it back.
//
// Input layout: byte 0 seeds the cuts, byte 1 the read and write sizes, byte 2 the place of the
// time-out; the rest is the text or the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/chunk_sizes.h"
#include "lib/base/codec/base64_reader.h"
#include "lib/base/codec/base64_writer.h"
#include "lib/base/codec/qp_reader.h"
#include "lib/base/codec/qp_writer.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/codec_texts.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;
using sorvan::fuzz::PieceStream;
using sorvan::fuzz::Sizes;
using sorvan::testing::Base64Encoded;
using sorvan::testing::QPEncoded;
using sorvan::testing::ScriptedStream;
using sorvan::testing::WithCrLf;

// Everything the reader gives until the end; `failures` counts the failed reads, each of which
// must carry the time-out.
template <class Reader>
std::string ReadAll(Stream& source, std::uint8_t askSeed, std::size_t mostAsk, int* failures) {
    Reader reader(&source);
    Sizes asks(askSeed);
    std::string decoded;
    std::vector<char> buffer(mostAsk);
    for (int calls = 0; calls < 1 << 20; ++calls) {
        const auto ask = static_cast<std::int32_t>(asks.Next(mostAsk));
        const std::int32_t got = reader.Read(buffer.data(), ask);
        Check(got <= ask);
        if (got > 0) {
            Check(reader.ReadState() == kStreamOk);
            decoded.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got < 0) {
            Check(GetLastError() == ERROR_TIMEOUT && reader.ReadState() == kStreamTimedOut);
            ++*failures;
        } else {
            Check(reader.ReadState() == kStreamEnd);
            return decoded;
        }
    }
    Check(false);
    return decoded;
}

template <class Reader>
std::string DecodeInOnePiece(const std::string& text) {
    ScriptedStream source(text);
    int failures = 0;
    std::string decoded = ReadAll<Reader>(source, 0, 1 << 16, &failures);
    Check(failures == 0);
    return decoded;
}

template <class Reader>
void DecodeInPieces(const std::string& text, const std::uint8_t* config) {
    const std::string whole = DecodeInOnePiece<Reader>(text);
    PieceStream source(text, config[0], 1 + config[0] % 64);
    if (!text.empty()) {
        source.readFailures[config[2] % text.size()] = ERROR_TIMEOUT;
    }
    int failures = 0;
    Check(ReadAll<Reader>(source, config[1], 1 + config[1] % 37, &failures) == whole);
    Check(failures == (text.empty() ? 0 : 1));
}

// Writes `data` in pieces with flushes where the sizes say, and finishes.
void WriteInPieces(EncodingWriter& writer, const std::string& data, std::uint8_t seed) {
    Sizes sizes(seed);
    const std::size_t most = seed % 2 == 0 ? 9 : 6000;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t piece = std::min(data.size() - done, sizes.Next(most));
        Check(writer.Write(data.data() + done, static_cast<std::int32_t>(piece)) ==
              static_cast<std::int32_t>(piece));
        done += piece;
        if (sizes.Next(3) == 1) {
            Check(writer.Flush() == 0);
        }
    }
    Check(writer.Finish() == 0);
}

void RoundTrip(const std::string& data, const std::uint8_t* config) {
    {
        StringStream output;
        QPWriter writer(&output);
        WriteInPieces(writer, data, config[1]);
        const std::string text(output.Text());
        Check(text == QPEncoded(data));
        Check(DecodeInOnePiece<QPReader>(text) == WithCrLf(data));
    }
    for (const bool lineBreaks : {false, true}) {
        StringStream output;
        Base64Writer writer(&output, lineBreaks);
        WriteInPieces(writer, data, config[1]);
        const std::string text(output.Text());
        const std::string whole = Base64Encoded(data, lineBreaks);
        Check(text == (lineBreaks && !whole.empty() ? whole + "\r\n" : whole));
        Check(DecodeInOnePiece<Base64Reader>(text) == data);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > (1u << 16)) {
        return 0;
    }
    const std::string payload(reinterpret_cast<const char*>(data) + 3, size - 3);
    DecodeInPieces<QPReader>(payload, data);
    DecodeInPieces<Base64Reader>(payload, data);
    RoundTrip(payload, data);
    return 0;
}
