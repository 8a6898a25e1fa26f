// RTF bodies to HTML and HTML to encapsulated RTF. RtfBytesToHtml on native RTF documents of 1, 2
// and 5 MiB (paragraphs, bold and italic runs, Cyrillic \'hh text, links and tables) beside
// unrtf --html over the same file (a child process, timed by the clock from start to exit); and
// WriteHtmlAsRtf from 10 KB to 10 MB of HTML mail, whose cost per byte should stay flat, beside
// the cost of only writing its RTF's bytes into a string stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "lib/base/codec/html_rtf.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "platform/mapi/rtf/rtf_html.h"

extern char** environ;

namespace {

std::string NativeRtf(std::size_t size) {
    static const char* const kWords[] = {"meeting", "the", "report", "Thursday", "please",         "attached",
                                         "budget",  "of",  "and",    "regards",  "\\'c6\\'e8\\'e2"};
    std::mt19937 rng(68108);
    std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset204 Arial;}}"
        "{\\colortbl;\\red0\\green0\\blue0;}\r\n";
    while (rtf.size() < size) {
        const unsigned pick = rng() % 40;
        const char* word = kWords[rng() % std::size(kWords)];
        if (pick == 0) {
            rtf += "\\par\r\n";
        } else if (pick == 1) {
            rtf += std::string("{\\b ") + word + "} ";
        } else if (pick == 2) {
            rtf += std::string("{\\i ") + word + "} ";
        } else if (pick == 3) {
            rtf += std::string("{\\field{\\*\\fldinst {HYPERLINK \"http://h.example/") + word +
                   "\"}}{\\fldrslt {\\ul link}}} ";
        } else if (pick == 4) {
            rtf += std::string("\\par\\trowd\\cellx1000\\cellx2000 \\intbl ") + word + "\\cell " + word +
                   "\\cell\\row\\pard ";
        } else {
            rtf += word;
            rtf += ' ';
        }
    }
    return rtf + "}";
}

std::string HtmlMail(std::size_t size) {
    static const char* const kPieces[] = {"<p class=\"MsoNormal\">",
                                          "</p>\r\n",
                                          "meeting ",
                                          "the ",
                                          "report ",
                                          "<b>",
                                          "</b>",
                                          "&nbsp;",
                                          "caf\xE9 ",
                                          "{x} ",
                                          "\t",
                                          "<br>\r\n"};
    std::mt19937 rng(68109);
    std::string html = "<html><head><meta charset=\"iso-8859-1\"></head><body>\r\n";
    while (html.size() < size) {
        html += kPieces[rng() % std::size(kPieces)];
    }
    return html + "</body></html>\r\n";
}

void BM_RtfToHtmlOurs(benchmark::State& state) {
    const std::string rtf = NativeRtf(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        std::u16string html;
        benchmark::DoNotOptimize(RtfBytesToHtml(rtf, &html));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtf.size()));
}

void BM_RtfToHtmlUnrtf(benchmark::State& state) {
    const std::string rtf = NativeRtf(static_cast<std::size_t>(state.range(0)) << 20);
    char path[] = "/tmp/sorvan_bench_rtf_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, rtf.data(), rtf.size()) != static_cast<ssize_t>(rtf.size())) {
        state.SkipWithError("cannot write the RTF");
        return;
    }
    ::close(fd);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = "/usr/bin/unrtf";
    char nopict[] = "--nopict";
    char html[] = "--html";
    char* argv[] = {program, nopict, html, path, nullptr};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, program, &actions, nullptr, argv, environ) != 0 ||
            ::waitpid(child, &status, 0) < 0 || status != 0) {
            state.SkipWithError("unrtf did not run");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    posix_spawn_file_actions_destroy(&actions);
    ::unlink(path);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtf.size()));
}

void BM_WriteHtmlAsRtf(benchmark::State& state) {
    const std::string html = HtmlMail(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        sorvan::ReadOnlyMemoryStream source(html.data(), static_cast<std::int64_t>(html.size()));
        sorvan::StringStream rtf;
        benchmark::DoNotOptimize(sorvan::WriteHtmlAsRtf(&source, &rtf));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

// What writing the same number of RTF bytes into a string stream costs alone, in the same 64 KiB
// pieces: at 10 MB the fresh memory's first touch weighs on every byte, whatever fills it.
void BM_StringStreamFill(benchmark::State& state) {
    const std::string html = HtmlMail(static_cast<std::size_t>(state.range(0)));
    std::string rtf;
    sorvan::HtmlToEncapsulatedRtf(html, 28591, &rtf);
    for (auto _ : state) {
        sorvan::StringStream out;
        for (std::size_t at = 0; at < rtf.size(); at += 65536) {
            const std::size_t piece = std::min<std::size_t>(65536, rtf.size() - at);
            benchmark::DoNotOptimize(out.Write(rtf.data() + at, static_cast<std::int32_t>(piece)));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

}  // namespace

BENCHMARK(BM_RtfToHtmlOurs)->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtfToHtmlUnrtf)->Arg(1)->Arg(2)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteHtmlAsRtf)
    ->Arg(10240)
    ->Arg(102400)
    ->Arg(1048576)
    ->Arg(10485760)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringStreamFill)
    ->Arg(10240)
    ->Arg(102400)
    ->Arg(1048576)
    ->Arg(10485760)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
