// The plain text of HTML mail of 1 and 10 MB: Html2TextStream read in 64 KiB pieces against
// libxml2's HTML parser in the same run, both ways a program gets text out of it: the document
// tree (htmlReadMemory, then the text nodes outside script, style and title gathered) and the SAX
// interface (its characters callback appending to the text, no tree built).
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/mail/html/html2text_stream.h"

namespace sorvan {
namespace {

// A newsletter-like mail as mail programs write it: a style sheet, nested tables, paragraphs
// with inline styles, links, entities and UTF-8 text, repeated up to `bytes`.
std::string MakeDocument(std::size_t bytes) {
    // The head holds a title and a style sheet on purpose: their content must not turn up in the
    // text, so each of the three benchmarks has something to drop.
    std::string html =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\">\r\n<html><head>"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
        "<title>Newsletter</title>\r\n<style type=\"text/css\">\r\nbody { font-family: Arial; }\r\n"
        "td.c { padding: 4px; color: #333; }\r\n</style></head>\r\n<body>\r\n";
    // The size is checked only between blocks, so the document overshoots `bytes` by up to one
    // block plus the closing tags. The block number goes into the text, the link and the comment,
    // so no two blocks are identical.
    for (int block = 0; html.size() < bytes; ++block) {
        html +=
            "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>"
            "<td class=\"c\" style=\"font-size:14px;line-height:20px\">\r\n";
        html += "<div><b>Artikel " + std::to_string(block) +
                "</b> &ndash; Gr&uuml;&szlig;e aus M\xC3\xBCnchen &amp; K\xC3\xB6ln</div>\r\n";
        html +=
            "<p style=\"margin:0 0 10px 0\">Sehr geehrte Damen und Herren, wir freuen uns, Ihnen "
            "die neuesten Angebote vorzustellen. Preise ab 19,99&nbsp;&euro; &lt;inkl. MwSt.&gt; "
            "\xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD"
            "\xE3\x82\xB9\xE3\x83\x88 und &quot;Zitate&quot;.<br>\r\nMehr unter "
            "<a href=\"https://shop.example/angebote?id=" +
            std::to_string(block) + "&amp;utm_source=mail\" target=\"_blank\">unserem Shop</a>.</p>\r\n";
        html += "<!-- Spalte " + std::to_string(block) +
                " -->\r\n<span style=\"color:#999\">&#169; 2026 Beispiel GmbH</span>\r\n";
        html += "</td></tr></table>\r\n";
    }
    html += "</body></html>\r\n";
    return html;
}

const std::string& Document(std::int64_t megabytes) {
    // Both documents are built on the first call, whichever size is asked for, and before any
    // timed loop. Any argument other than 1 selects the 10 MB one.
    static const std::string one = MakeDocument(std::size_t{1} << 20);
    static const std::string ten = MakeDocument(std::size_t{10} << 20);
    return megabytes == 1 ? one : ten;
}

void BM_Html2TextStream(benchmark::State& state) {
    const std::string& html = Document(state.range(0));
    std::string buffer(65536, '\0');
    std::size_t text = 0;
    for (auto _ : state) {
        // The source and the converter are made anew in each iteration, because one pass reads
        // them to the end.
        ReadOnlyMemoryStream source(html.data(), static_cast<std::int64_t>(html.size()));
        Html2TextStream stream(&source);
        text = 0;
        for (;;) {
            const std::int32_t got = stream.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
            // Zero is the end of the text and a negative value a failure; both stop the pass.
            if (got <= 0) {
                break;
            }
            text += static_cast<std::size_t>(got);
        }
        benchmark::DoNotOptimize(text);
    }
    // Each benchmark reports the size of the text from its last pass, which shows how close the
    // three results are, while the rate is based on the HTML read.
    state.counters["text_bytes"] = static_cast<double>(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// Elements whose content is not text to show, as our stream drops it too.
bool IsDropped(const xmlChar* name) {
    return name != nullptr &&
           (xmlStrcasecmp(name, BAD_CAST "script") == 0 || xmlStrcasecmp(name, BAD_CAST "style") == 0 ||
            xmlStrcasecmp(name, BAD_CAST "title") == 0);
}

// Walks the siblings in a loop and recurses only into children, so the stack grows with the
// nesting of the elements and not with their number. Text comes out in document order; comments
// and other node types add nothing, and a null node ends the walk at once.
void GatherText(const xmlNode* node, std::string* text) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE && node->content != nullptr) {
            text->append(reinterpret_cast<const char*>(node->content));
        } else if (node->type == XML_ELEMENT_NODE && !IsDropped(node->name)) {
            GatherText(node->children, text);
        }
    }
}

// Shared by both libxml2 benchmarks so that they parse under the same rules: carry on after
// errors, print no messages and load nothing from the network.
constexpr int kHtmlOptions =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;

void BM_LibxmlTreeText(benchmark::State& state) {
    const std::string& html = Document(state.range(0));
    std::string text;
    for (auto _ : state) {
        htmlDocPtr document =
            htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", kHtmlOptions);
        // Cleared before the null check, so a failed parse counts as empty text and not as that of
        // the previous iteration.
        text.clear();
        if (document != nullptr) {
            GatherText(xmlDocGetRootElement(document), &text);
            // Freeing the tree is timed too, as any program that takes this road has to pay for
            // it.
            xmlFreeDoc(document);
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// What the SAX callbacks share. rawDepth counts the dropped elements that are open, and text is
// gathered only while it is 0: <style> raises it to 1, the rules inside are ignored, and </style>
// brings it back to 0.
struct SaxText {
    std::string text;
    int rawDepth = 0;
};

void SaxStart(void* context, const xmlChar* name, const xmlChar** /*attributes*/) {
    auto* sax = static_cast<SaxText*>(context);
    if (IsDropped(name)) {
        ++sax->rawDepth;
    }
}

void SaxEnd(void* context, const xmlChar* name) {
    auto* sax = static_cast<SaxText*>(context);
    // An end tag without a start must not take the depth below 0, since SaxCharacters compares
    // with exactly 0 and would then drop the text that follows.
    if (sax->rawDepth > 0 && IsDropped(name)) {
        --sax->rawDepth;
    }
}

void SaxCharacters(void* context, const xmlChar* bytes, int length) {
    auto* sax = static_cast<SaxText*>(context);
    if (sax->rawDepth == 0) {
        // The parser may deliver one run of text in several pieces and does not terminate them
        // with a zero, so the length must be used.
        sax->text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
}

void BM_LibxmlSaxText(benchmark::State& state) {
    const std::string& html = Document(state.range(0));
    htmlSAXHandler handler;
    // Callbacks left null are not called. With those that build nodes among them, no document
    // comes into being, and there is none to free after the parse.
    std::memset(&handler, 0, sizeof handler);
    handler.startElement = SaxStart;
    handler.endElement = SaxEnd;
    handler.characters = SaxCharacters;
    SaxText sax;
    for (auto _ : state) {
        sax.text.clear();
        // An element left open at the end of one pass would otherwise silence the text of the
        // next.
        sax.rawDepth = 0;
        htmlParserCtxtPtr context = htmlCreateMemoryParserCtxt(html.data(), static_cast<int>(html.size()));
        if (context == nullptr) {
            state.SkipWithError("no parser context");
            return;
        }
        // The context's own handler is replaced by ours; it keeps no tree.
        std::memcpy(context->sax, &handler, sizeof handler);
        // The callbacks cast their first argument to SaxText, so this must be set before parsing
        // starts; by default they would be given the context itself.
        context->userData = &sax;
        htmlCtxtUseOptions(context, kHtmlOptions);
        htmlParseDocument(context);
        htmlFreeParserCtxt(context);
        benchmark::DoNotOptimize(sax.text.data());
    }
    state.counters["text_bytes"] = static_cast<double>(sax.text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// The argument is the size in megabytes that Document() takes. With both sizes, a cost that grows
// faster than the input shows as a lower rate at 10.
BENCHMARK(BM_Html2TextStream)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibxmlTreeText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibxmlSaxText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
