// LineTokenizer against the plainest way to split text into lines: a memchr loop over the whole
// buffer, the same loop through the buffered reader, and the loop over the text read in 4096-byte
// pieces (the copy every reader of a socket or file pays, without the reader's moves). The text
// is CR LF lines as the protocol client reads them, short reply lines, long header-like lines, and
// mail as it comes (header fields, wrapped text, base64 lines, long HTML lines, in the proportions
// of a message with an attachment); the tokenizer reads it in place from memory (no copy at all)
// and through a 4096-byte buffered reader (the connection's case), with and without zero
// termination.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/read_only_memory_stream.h"

namespace sorvan {
namespace {

constexpr std::size_t kTextSize = 4 << 20;

// CR LF lines whose lengths are drawn from [shortest, shortest + spread).
std::string CrLfText(std::size_t shortest, std::size_t spread) {
    static constexpr char kLetters[] = "* 12 FETCH (UID 4711 FLAGS (\\Seen) RFC822.SIZE 2048)";
    std::string text;
    text.reserve(kTextSize + shortest + spread + 2);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    while (text.size() < kTextSize) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const std::size_t length = shortest + static_cast<std::size_t>(state >> 33) % spread;
        for (std::size_t i = 0; i < length; ++i) {
            text += kLetters[(i + state) % (sizeof kLetters - 1)];
        }
        text += "\r\n";
    }
    return text;
}

// One message after another: 18 header fields (a few folded), 40 lines of wrapped text, 300
// lines of base64 and an HTML part of a few long lines, a blank line between the parts.
std::string MailText() {
    std::string message;
    const char* fields[] = {
        "Return-Path: <ann@example.com>",
        "Received: from mail.example.com (mail.example.com [192.0.2.7]) by mx.example.org "
        "(Postfix) with ESMTPS id 4QzX1b2c3d; Tue, 12 Dec 2026 09:14:07 +0100 (CET)",
        "\tfor <bob@example.org>; Tue, 12 Dec 2026 09:14:07 +0100",
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=mail; "
        "h=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
        "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR",
        "From: Ann Example <ann@example.com>",
        "To: Bob <bob@example.org>",
        "Subject: =?UTF-8?Q?R=C3=A9sum=C3=A9_of_the_meeting?=",
        "Date: Tue, 12 Dec 2026 09:14:05 +0100",
        "Message-ID: <20261212091405.1234@example.com>",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"----=_Part_4711_0815.1702368845\"",
        "X-Mailer: Example Mail 12.3",
        "X-Priority: 3",
        "Importance: normal",
        "List-Unsubscribe: <mailto:leave@example.com>",
        "Thread-Index: AdotJkUwcvN7ciP5Q6a2",
        "Content-Language: en-GB"};
    for (const char* field : fields) {
        message += field;
        message += "\r\n";
    }
    message += "\r\n------=_Part_4711_0815.1702368845\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
    for (int k = 0; k < 40; ++k) {
        message += std::string("Here is a line of the message's text, wrapped as mail programs wrap it, ")
                       .substr(0, static_cast<std::size_t>(40 + (k * 7) % 33));
        message += "\r\n";
    }
    message +=
        "\r\n------=_Part_4711_0815.1702368845\r\nContent-Type: application/pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    for (int k = 0; k < 300; ++k) {
        message += "JVBERi0xLjcKJeLjz9MKNSAwIG9iago8PCAvTGVuZ3RoIDYgMCBSIC9GaWx0ZXIgL0ZsYXRlRGVj\r\n";
    }
    message += "\r\n------=_Part_4711_0815.1702368845\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n";
    for (int k = 0; k < 4; ++k) {
        message += "<div style=\"font-family: Calibri, sans-serif; font-size: 11pt\">";
        for (int w = 0; w < 40; ++w) {
            message += "<span>word</span> and <b>more</b> text ";
        }
        message += "</div>\r\n";
    }
    message += "------=_Part_4711_0815.1702368845--\r\n";
    std::string text;
    text.reserve(kTextSize + message.size());
    while (text.size() < kTextSize) {
        text += message;
    }
    return text;
}

const std::string& TextFor(const benchmark::State& state) {
    static const std::string shortLines = CrLfText(20, 100);
    static const std::string longLines = CrLfText(500, 3000);
    static const std::string mail = MailText();
    return state.range(0) == 0 ? shortLines : state.range(0) == 1 ? longLines : mail;
}

void Finish(benchmark::State& state, std::int64_t lines) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TextFor(state).size()));
    state.counters["lines"] = static_cast<double>(lines);
}

// The peer: each line is the bytes up to and including the next LF.
void BM_MemchrLines(benchmark::State& state) {
    const std::string& text = TextFor(state);
    std::int64_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        std::size_t bytes = 0;
        const char* at = text.data();
        const char* end = at + text.size();
        while (at < end) {
            const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
            const char* next = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
            bytes += static_cast<std::size_t>(next - at);
            ++lines;
            at = next;
        }
        benchmark::DoNotOptimize(bytes);
    }
    Finish(state, lines);
}
BENCHMARK(BM_MemchrLines)->Arg(0)->Arg(1)->Arg(2);

// The same loop through the 4096-byte buffered reader: every line found in what the reader holds,
// one Consume for all of them, then a refill. What the reader's copying and moving cost any line
// splitter that reads through it.
void BM_MemchrLinesBuffered(benchmark::State& state) {
    const std::string& text = TextFor(state);
    std::int64_t lines = 0;
    for (auto _ : state) {
        ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
        BufferedReaderImpl reader(&source, 4096);
        lines = 0;
        for (;;) {
            std::int32_t n = 4096;
            const char* data = reader.Peek(&n);
            if (n <= 0) {
                break;
            }
            const char* at = data;
            const char* end = data + n;
            while (const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
                at = static_cast<const char*>(lf) + 1;
                ++lines;
            }
            auto used = static_cast<std::int32_t>(at - data);
            // A line longer than the buffer, or the last one without its end: taken as it is.
            if (used == 0) {
                used = n;
                ++lines;
            }
            reader.Consume(&used);
        }
        benchmark::DoNotOptimize(lines);
    }
    Finish(state, lines);
}
BENCHMARK(BM_MemchrLinesBuffered)->Arg(0)->Arg(1)->Arg(2);

// The least any line splitter behind a 4096-byte buffer pays: the text read from its source in
// 4096-byte pieces into one buffer (the copy a socket or file read makes), each piece scanned
// with memchr where it lies; an unfinished line is not moved, so its two halves count as two.
void BM_MemchrPieces(benchmark::State& state) {
    const std::string& text = TextFor(state);
    std::int64_t lines = 0;
    static char piece[4096];
    for (auto _ : state) {
        ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
        lines = 0;
        for (;;) {
            const std::int32_t n = source.Read(piece, sizeof piece);
            if (n <= 0) {
                break;
            }
            const char* at = piece;
            const char* end = piece + n;
            while (const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
                at = static_cast<const char*>(lf) + 1;
                ++lines;
            }
            lines += at < end ? 1 : 0;
        }
        benchmark::DoNotOptimize(lines);
    }
    Finish(state, lines);
}
BENCHMARK(BM_MemchrPieces)->Arg(0)->Arg(1)->Arg(2);

std::int64_t TokenizeAll(LineTokenizer& tokenizer) {
    std::int64_t lines = 0;
    std::size_t bytes = 0;
    for (;;) {
        std::int32_t count = 0;
        const char* token = tokenizer.NextToken(&count);
        if (token == nullptr || (count == 0 && !tokenizer.HasDelimiter())) {
            break;
        }
        bytes += static_cast<std::size_t>(count);
        ++lines;
    }
    benchmark::DoNotOptimize(bytes);
    return lines;
}

// The three texts with the flags in range(1): 0x04 (CR LF, NUL), 0x104 (the same, zero-terminated
// copies) or 0x114 (the protocol client's: CR LF only, NUL is text, zero-terminated copies).
void TextsAndModes(benchmark::internal::Benchmark* benchmark) {
    for (const std::int64_t flags : {0x04, 0x104, 0x114}) {
        benchmark->Args({0, flags})->Args({1, flags})->Args({2, flags});
    }
}

void BM_LineTokenizerInMemory(benchmark::State& state) {
    const std::string& text = TextFor(state);
    const auto flags = static_cast<std::uint32_t>(state.range(1));
    std::int64_t lines = 0;
    for (auto _ : state) {
        ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
        LineTokenizer tokenizer(&source, flags, (flags & kTokenZeroTerminate) != 0);
        lines = TokenizeAll(tokenizer);
    }
    Finish(state, lines);
}
BENCHMARK(BM_LineTokenizerInMemory)->Apply(TextsAndModes);

void BM_LineTokenizerBuffered(benchmark::State& state) {
    const std::string& text = TextFor(state);
    const auto flags = static_cast<std::uint32_t>(state.range(1));
    std::int64_t lines = 0;
    for (auto _ : state) {
        ReadOnlyMemoryStream source(text.data(), static_cast<std::int64_t>(text.size()));
        BufferedReaderImpl reader(&source, 4096);
        LineTokenizer tokenizer(&reader, flags, (flags & kTokenZeroTerminate) != 0);
        lines = TokenizeAll(tokenizer);
    }
    Finish(state, lines);
}
BENCHMARK(BM_LineTokenizerBuffered)->Apply(TextsAndModes);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
