#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/testing/chunked_io.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "lib/mail/html/html2text_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ReadToEnd;
using testing::ScriptedStream;

std::string Convert(const std::string& html, std::int32_t ask = 65536) {
    ScriptedStream source(html);
    Html2TextStream text(&source);
    const auto outcome = ReadToEnd(text, ask);
    EXPECT_EQ(outcome.last, 0) << html;
    EXPECT_EQ(outcome.state, kStreamEnd) << html;
    return outcome.bytes;
}

struct Case {
    const char* html;
    const char* text;
};

// What the conversion keeps on purpose: no charset decoding and no collapsing of white space;
// line breaks only for p, br and div; five named entities in any case; decimal references as
// written; hexadecimal references, stray '<' and '&' as text; tag names that begin with a digit;
// unterminated markup that swallows the rest.
TEST(Html2TextTest, EdgeCases) {
    const Case cases[] = {
        {"<p>Hello</p><p>World</p>", "\r\nHello\r\nWorld"},
        {"<br/>", "\r\n"},
        {"<DIV class=x>", "\r\n"},
        {"<pre>a</pre><li>b", "ab"},
        {"<P>x<Br>y", "\r\nx\r\ny"},
        // Source line breaks separate words: one blank each, CR LF counting as one.
        {"a\r\nb", "a b"},
        {"a\nb\rc\r\n\r\nd", "a b c  d"},
        {"a \t b", "a \t b"},
        // Stray '<' and '&' are text.
        {"AT&T", "AT&T"},
        {"a < b", "a < b"},
        {"&apos;", "&apos;"},
        {"a & b &", "a & b &"},
        {"x<", "x<"},
        {"&GT;&lt;&NbSp;&quot;&amp;", ">< \"&"},
        {"&amp;lt;", "&lt;"},
        {"&#x41;", "&#x41;"},
        {"&#65;&#0;&#9;&#31;&#12345678901234567890;", "&#65;&#0;&#9;&#31;&#12345678901234567890;"},
        {"&#;", "&#;"},
        {"</p >", "</p >"},
        {"</p/>x</div>", "x"},
        {"a <3 b> c", "a  c"},
        {"<!>abc>def", "def"},
        {"<!-x", "<!-x"},
        {"<!DOCTYPE html>a<?xml version=1?>b", "ab"},
        {"a<!-- x -- y --->b<!---->c", "abc"},
        {"<script src=x />y</script>z", "yz"},
        {"<script src=x/>y</script>z", "z"},
        {"<script src=\"x\"/>y</script>z", "yz"},
        {"<title>T</title>x<style>p{}</style>y", "xy"},
        {"<TITLE>T</TiTlE>x", "x"},
        // The end tag ends script and style from inside a string, a regular expression or a comment.
        {"<script>var s = \"</script>\";</script>b", "\";b"},
        {"<script>x = a / b;</script>after", "after"},
        {"<script>// comment</script>after", "after"},
        {"<script>/* c </script>after", "after"},
        {"<script>'it\\'s' + \"\\\"\"</script>after", "after"},
        {"<style>body{background:url(http://x/y)}</style>after", "after"},
        {"<style>a{content:\"</script>\"}</style>b", "b"},
        {"<script>s=\"</style>\"</script>b", "b"},
        // Quoted attribute values hold blanks and '>'.
        {"<a title=\"a > b\" href='x y'>link</a>", "link"},
        {"<img alt=\"two\nlines>\">z", "z"},
        {"<a title=\"x>y", ""},
        // Bytes of 0x80 and above pass through undecoded.
        {"caf\xc3\xa9 \xe9", "caf\xc3\xa9 \xe9"},
        // Unterminated markup swallows the rest.
        {"a<b c", "a"},
        {"a<!-- b", "a"},
        {"a<script>b", "a"},
        {"a<title>b", "a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Convert(c.html), c.text) << c.html;
    }
}

TEST(Html2TextTest, NulIsText) {
    EXPECT_EQ(Convert(std::string("a\0b<p\0>c", 8)), std::string("a\0b\r\nc", 6));
}

TEST(Html2TextTest, EmptySourceEndsAtOnce) {
    ScriptedStream source("");
    Html2TextStream text(&source);
    char buffer[8];
    EXPECT_EQ(text.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(text.ReadState(), kStreamEnd);
    EXPECT_EQ(text.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(text.ReadState(), kStreamEnd);
}

TEST(Html2TextTest, WriteFailsAndSourceIsTheInnerStream) {
    ScriptedStream source("x");
    Html2TextStream text(&source);
    EXPECT_EQ(text.Write("a", 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(text.WriteState(), kStreamEnd);
    EXPECT_EQ(text.GetStream(), &source);
    EXPECT_NE(CastTo<ComposableStream>(&text), nullptr);
}

// A source that fails ends the text with a failure, after the text produced before it.
TEST(Html2TextTest, FailingSourceGivesMinusOne) {
    for (const std::size_t at : {0u, 5u, 9000u}) {
        ScriptedStream source(std::string(at, 'x') + "yyyy");
        source.readFailures[at] = ERROR_GEN_FAILURE;
        Html2TextStream text(&source);
        const auto outcome = ReadToEnd(text, 100);
        EXPECT_EQ(outcome.last, -1) << at;
        EXPECT_EQ(outcome.state, kStreamError) << at;
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << at;
        EXPECT_EQ(outcome.bytes, std::string(at, 'x')) << at;
        char buffer[4];
        EXPECT_EQ(text.Read(buffer, sizeof buffer), -1);
        EXPECT_EQ(text.ReadState(), kStreamError);
    }
}

TEST(Html2TextTest, FailureAtTheEndIsNotTheEnd) {
    ScriptedStream source("<p>abc");
    source.endError = ERROR_GEN_FAILURE;
    Html2TextStream text(&source);
    std::int64_t count = 0;
    testing::ScriptedStream sink;
    EXPECT_EQ(text.CopyTo(sink, &count), -1);
    EXPECT_EQ(sink.output, "\r\nabc");
}

// A scanner error (flex's fatal-error hook throws) ends the text with a failure, and the scanner
// is not entered again. The source stands in for the hook: its read throws from inside the scan.
TEST(Html2TextTest, ScannerErrorGivesMinusOne) {
    class Throwing : public ScriptedStream {
    public:
        using ScriptedStream::ScriptedStream;
        std::int32_t Read(void* buffer, std::int32_t count) override {
            if (++reads == 2) {
                ThrowScannerError("input buffer overflow");
            }
            return ScriptedStream::Read(buffer, count < 4 ? count : 4);
        }
        int reads = 0;
    };
    Throwing source("<p>abcdefgh");
    Html2TextStream text(&source);
    char buffer[64];
    // The text before the failure ("a" waits for the rest of its run) is delivered first.
    EXPECT_EQ(testing::ReadString(text, 64), "\r\n");
    EXPECT_EQ(text.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(text.ReadState(), kStreamError);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(text.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(source.reads, 2);
}

TEST(Html2TextTest, LongConstructsAreReadInPieces) {
    const std::string many(100000, 'a');
    const std::string dashes(100000, '-');
    const std::pair<std::string, std::string> cases[] = {
        {("<" + many + " x>t"), "t"},
        {("<" + many + ">t"), "t"},
        {("<a title=\"" + many + "\">t"), "t"},
        {("<!-- " + dashes + ">t"), "t"},
        {("<!-- " + dashes + " -->t"), "t"},
        {("<!" + many + ">t"), "t"},
        {("<script>" + many + "</script>t"), "t"},
        {"&#" + std::string(1000, '1') + ";", "&#" + std::string(1000, '1') + ";"},
    };
    for (const auto& [html, text] : cases) {
        EXPECT_EQ(Convert(html), text) << html.substr(0, 40);
    }
    EXPECT_EQ(Convert(many + dashes), many + dashes);
}

std::string RandomDocument(std::mt19937& rng, std::size_t pieces) {
    static const std::string kPieces[] = {
        "text ",
        "<p>",
        "</p>",
        "<br/>",
        "<div class=\"a b\">",
        "&amp;",
        "&lt;",
        "&GT;",
        "&nbsp;",
        "&#65;",
        "&#x41;",
        "&",
        "<",
        " < ",
        "\r\n",
        "\n",
        "\r",
        "<!-- c -->",
        "<!DOCTYPE html>",
        "<?pi?>",
        "<script>var a = 1 / 2; s = \"</p>\";</script>",
        "<style>p{}</style>",
        "<title>t</title>",
        "caf\xc3\xa9",
        "<a href='x>y'>",
        "</a>",
        std::string(300, 'w'),
        "\t",
    };
    std::string doc;
    for (std::size_t i = 0; i < pieces; ++i) {
        doc += kPieces[rng() % std::size(kPieces)];
    }
    return doc;
}

TEST(Html2TextTest, ReadSizeDoesNotChangeTheText) {
    std::mt19937 rng(26);
    for (int round = 0; round < 40; ++round) {
        const std::string doc = RandomDocument(rng, 200 + rng() % 400);
        const std::string whole = Convert(doc, 65536);
        EXPECT_EQ(Convert(doc, 1), whole);
        ScriptedStream source(doc);
        source.readChunk = 1 + static_cast<std::int32_t>(rng() % 7);
        Html2TextStream text(&source);
        const auto outcome = ReadToEnd(text, 50, &rng);
        EXPECT_EQ(outcome.bytes, whole);
        EXPECT_EQ(outcome.state, kStreamEnd);
    }
}

TEST(Html2TextTest, LongDocumentAcrossScannerBuffers) {
    std::string doc;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        doc += "<p>line " + std::to_string(i) + " &amp; more";
        expected += "\r\nline " + std::to_string(i) + " & more";
    }
    EXPECT_EQ(Convert(doc), expected);
    EXPECT_EQ(Convert(doc, 3), expected);
}

}  // namespace
}  // namespace sorvan
