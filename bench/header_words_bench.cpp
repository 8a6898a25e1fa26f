// Decoding header texts with RFC 2047 words into Unicode: DecodeHeaderWords (UTF-16 out) against
// GMime's g_mime_utils_header_decode_text (UTF-8 out) on the same corpus of subjects and names:
// plain text, "Q" and "B" words in UTF-8, ISO-8859-1, Windows-1252 and ISO-2022-JP, several words
// in a row, words inside plain text.
// Our header first: GLib's TRUE and FALSE macros would otherwise rename the platform's constants.
#include "mapi/values/header_words.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvan {
namespace {

// Compares two decoders of encoded header texts on one corpus: ten shapes repeated 20 times, 200
// texts in all. BM_DecodeHeaderWords first decodes each text with both libraries, outside the
// timed loop, and skips itself if they disagree; Utf8 converts our UTF-16 result so that the two
// can be compared byte by byte. Both benchmarks report their rate in bytes of encoded input, as
// the outputs differ in encoding and size.
std::vector<std::string> Corpus() {
    const std::vector<std::string> shapes = {
        "Re: Quarterly report for the north-east region",
        "=?utf-8?Q?J=C3=BCrgen_M=C3=BCller?=",
        "=?ISO-8859-1?Q?caf=E9?= =?ISO-8859-1?Q?_bar?=",
        "=?UTF-8?B?w4ltaWxlIETDqWxhbm95IOKAkyBwcm9jaGFpbmUgcsOpdW5pb24=?=",
        "=?windows-1252?Q?=93Quoted=94_and_=80uro?= in a plain tail",
        "=?ISO-2022-JP?B?GyRCJEskWyRzJDQbKEI=?=",
        "Fwd: =?utf-8?B?0J/RgNC40LLQtdGCINC80LjRgA==?= and more plain words after the word",
        "=?utf-8?q?a?= =?utf-8?q?b?= =?utf-8?q?c?= =?utf-8?q?d?= =?utf-8?q?e?= =?utf-8?q?f?=",
        "=?UTF-8?Q?Sehr_geehrte_Damen_und_Herren=2C_anbei_die_Unterlagen_f=C3=BCr_?=\r\n"
        " =?UTF-8?Q?die_Sitzung_am_Dienstag?=",
        "Plain subject with no encoded words at all, but rather long to read through",
    };
    std::vector<std::string> corpus;
    for (int i = 0; i < 20; ++i) {
        for (const std::string& shape : shapes) {
            corpus.push_back(shape);
        }
    }
    return corpus;
}

// Counts the encoded source text, the one size that is equal for both decoders.
std::size_t Bytes(const std::vector<std::string>& corpus) {
    std::size_t total = 0;
    for (const std::string& text : corpus) {
        total += text.size();
    }
    return total;
}

void InitGmime() {
    // Both benchmarks call this in either order, or only one does under a filter; the static makes
    // g_mime_init run once.
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
}

// Converts zero-terminated UTF-16 to UTF-8. U+00FC takes the two-byte branch and becomes C3 BC,
// the same bytes the corpus writes as =C3=BC.
std::string Utf8(const WCHAR* text) {
    std::string out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        std::uint32_t c = text[i];
        // Looking one unit ahead stays inside the text: after the last unit comes the terminating
        // 0, which is no low surrogate. A surrogate without its partner falls through to the
        // three-byte branch.
        if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98
            // 80. The ++i consumes the second unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void BM_DecodeHeaderWords(benchmark::State& state) {
    const std::vector<std::string> corpus = Corpus();
    // One buffer serves all calls, so our side is timed without an allocation for its output. The
    // decoder is given the size in bytes, hence the multiplication by sizeof(WCHAR).
    std::vector<WCHAR> out(4096);
    // Both sides must read the corpus alike, or the race is not the same work.
    InitGmime();
    for (const std::string& text : corpus) {
        UINT codePage = 0;
        char* theirs = g_mime_utils_header_decode_text(nullptr, text.c_str());
        // A return value of 1 is required as well as equal text, so a failed call cannot pass on
        // what an earlier text left in the buffer.
        const bool same = DecodeHeaderWords(text.c_str(), out.data(), out.size() * sizeof(WCHAR), &codePage) == 1 &&
                          Utf8(out.data()) == theirs;
        // Freed before the test, so that the early return does not leak it.
        g_free(theirs);
        if (!same) {
            state.SkipWithError(("decoded differently: " + text).c_str());
            return;
        }
    }
    for (auto _ : state) {
        for (const std::string& text : corpus) {
            UINT codePage = 0;
            benchmark::DoNotOptimize(
                DecodeHeaderWords(text.c_str(), out.data(), out.size() * sizeof(WCHAR), &codePage));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(corpus)));
}

void BM_GmimeHeaderDecodeText(benchmark::State& state) {
    InitGmime();
    const std::vector<std::string> corpus = Corpus();
    for (auto _ : state) {
        for (const std::string& text : corpus) {
            char* decoded = g_mime_utils_header_decode_text(nullptr, text.c_str());
            benchmark::DoNotOptimize(decoded);
            // The function returns a newly allocated string on each call, so allocating and
            // freeing it belongs to the cost of using it and is timed.
            g_free(decoded);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(corpus)));
}

BENCHMARK(BM_DecodeHeaderWords);
BENCHMARK(BM_GmimeHeaderDecodeText);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
