#include "lib/base/codec/html_rtf.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

std::string Header(const std::string& number) {
    return "{\\rtf1\\ansi\\ansicpg" + number + "\\fromhtml1\\deff0{\\fonttbl\r\n{\\f0\\fswiss\\fcharset" +
           number + " Arial;}\r\n{\\f1\\fmodern\\fcharset" + number +
           " Courier New;}\r\n{\\f2\\fnil\\fcharset" + number + " Symbol;}\r\n{\\f3\\fmodern\\fcharset" +
           number + " Courier New;}}\r\n\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n";
}

// The body WriteHtmlAsRtf writes for `html` (read `chunk` bytes at a time), without the header and
// the closing brace; "<header?>" when the header is not the expected one.
std::string Body(const std::string& html, std::int32_t chunk = 4096) {
    ScriptedStream source(html);
    source.readChunk = chunk;
    StringStream rtf;
    const int written = WriteHtmlAsRtf(&source, &rtf);
    const std::string text(rtf.Text());
    EXPECT_EQ(written, static_cast<int>(text.size()));
    const std::string header = Header("28591");
    if (text.compare(0, header.size(), header) != 0 || text.back() != '}') {
        return "<header?>";
    }
    return text.substr(header.size(), text.size() - header.size() - 1);
}

constexpr char kLineEnd[] = "\\htmlrtf  \\htmlrtf0{\\*\\htmltag0 ";
constexpr char kBreak[] = "\\htmlrtf \\par \\htmlrtf0 ";

// The transformation's cases. Mended against the plain textual scheme: a tab is "\tab " (a bare
// "\tab" joined the next letters into one word); a "<" without ">" stays a character of the text
// where the whole body was refused, shown to RTF readers and kept in an htmltag group for
// de-encapsulating ones (which escape markup characters between tags), and so does a ">" that
// closes no tag; line ends and the break of <p> and <br> come back from a de-encapsulating reader
// as they were (a blank before CR LF and a \par inside the tag group each changed the HTML); lone
// CR, LF and control bytes are escaped instead of lost.
TEST(HtmlRtfTest, EncapsulatesTextAndTags) {
    struct Case {
        std::string html;
        std::string body;
    };
    const Case cases[] = {
        {"a{b}c\\d", "a\\{b\\}c\\\\d"},
        {"caf\xE9", "caf\\'E9"},
        {"x\ty", "x\\tab y"},
        {"a\r\nb", std::string("a") + kLineEnd + "\\par}\r\nb"},
        {"a\nb\rc", std::string("a") + kLineEnd + "\\'0A}\r\nb" + kLineEnd + "\\'0D}\r\nc"},
        {"\x01\x7F", "\\'01\x7F"},
        {"<br>", std::string(kBreak) + "{\\*\\htmltag0 <br>}"},
        {"<BR class=x>", std::string(kBreak) + "{\\*\\htmltag0 <BR class=x>}"},
        {"<p>x</p>", std::string(kBreak) + "{\\*\\htmltag0 <p>}x{\\*\\htmltag8 </p>}"},
        {"<P lang=en>", std::string(kBreak) + "{\\*\\htmltag0 <P lang=en>}"},
        // A slash right after the letters matches none of the break forms.
        {"<br/>", "{\\*\\htmltag0 <br/>}"},
        {"<pre>", "{\\*\\htmltag0 <pre>}"},
        {"<a href=\"{x}\">", "{\\*\\htmltag0 <a href=\"\\{x\\}\">}"},
        {"</b>", "{\\*\\htmltag8 </b>}"},
        // Every "<" closes at the first ">" after it.
        {"<<p>", std::string("{\\*\\htmltag0 <") + kBreak + "{\\*\\htmltag0 <p>}}"},
        {"a<b", "a\\htmlrtf <\\htmlrtf0{\\*\\htmltag0 <}b"},
        {"<i>a<", "{\\*\\htmltag0 <i>}a\\htmlrtf <\\htmlrtf0{\\*\\htmltag0 <}"},
        {"<", "\\htmlrtf <\\htmlrtf0{\\*\\htmltag0 <}"},
        {"a>b", "a\\htmlrtf >\\htmlrtf0{\\*\\htmltag0 >}b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(Body(c.html), c.body);
        EXPECT_EQ(Body(c.html, 1), c.body);
    }
}

// NUL bytes are dropped one by one, wherever the reads cut the body; the bytes after them stay.
TEST(HtmlRtfTest, DropsOnlyTheNulBytes) {
    const std::string tail(5000, 'x');
    EXPECT_EQ(Body(std::string("a\0b", 3)), "ab");
    EXPECT_EQ(Body(std::string(1, '\0') + tail), tail);
    EXPECT_EQ(Body(tail + std::string(3, '\0') + "<b>", 4096), tail + "{\\*\\htmltag0 <b>}");
}

TEST(HtmlRtfTest, CodePageNumberAndRefusals) {
    std::string rtf;
    ASSERT_TRUE(HtmlToEncapsulatedRtf("x", 65001, &rtf));
    EXPECT_EQ(rtf, Header("0") + "x}");
    ASSERT_TRUE(HtmlToEncapsulatedRtf("x", 1251, &rtf));
    EXPECT_EQ(rtf, Header("1251") + "x}");
    EXPECT_FALSE(HtmlToEncapsulatedRtf("x", 1252, nullptr));

    StringStream out;
    ScriptedStream source("x");
    EXPECT_EQ(WriteHtmlAsRtf(nullptr, &out), -1);
    EXPECT_EQ(WriteHtmlAsRtf(&source, nullptr), -1);

    // A failed read and a body past the bound write nothing.
    ScriptedStream failing("abc");
    failing.endError = 5;
    EXPECT_EQ(WriteHtmlAsRtf(&failing, &out), 0);
    ScriptedStream huge(std::string(static_cast<std::size_t>(kMaxEncapsulatedHtml) + 1, 'a'));
    huge.readChunk = 1 << 20;
    EXPECT_EQ(WriteHtmlAsRtf(&huge, &out), 0);
    EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace sorvan
