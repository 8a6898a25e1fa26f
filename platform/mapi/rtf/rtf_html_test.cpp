#include "platform/mapi/rtf/rtf_html.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/codec/html_rtf.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/run_tool.h"
#include "lib/base/text/text_checks.h"
#include "lib/base/thread/object_pool.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using mapi::test::MemoryStream;

std::string Utf8(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto* wide = reinterpret_cast<LPCWSTR>(text.data());
    const int length = static_cast<int>(text.size());
    std::string out(static_cast<std::size_t>(length) * 3, '\0');
    const int bytes = WideCharToMultiByte(65001, 0, wide, length, out.data(), static_cast<int>(out.size()),
                                          nullptr, nullptr);
    out.resize(static_cast<std::size_t>(std::max(bytes, 0)));
    return out;
}

std::u16string Wide(std::string_view bytes, UINT codePage) {
    if (bytes.empty()) {
        return {};
    }
    std::u16string out(bytes.size(), u'\0');
    const int units = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                                          reinterpret_cast<LPWSTR>(out.data()), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(std::max(units, 0)));
    return out;
}

std::string Encode(std::u16string_view text, UINT codePage) {
    if (text.empty()) {
        return {};
    }
    std::string out(text.size() * 4, '\0');
    const int bytes = WideCharToMultiByte(codePage, 0, reinterpret_cast<LPCWSTR>(text.data()),
                                          static_cast<int>(text.size()), out.data(),
                                          static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<std::size_t>(std::max(bytes, 0)));
    return out;
}

// ConvertRtfToHtml over a memory stream holding `rtf`, as UTF-8; "<result N>" for a result other
// than 1.
std::string HtmlOf(const std::string& rtf) {
    MemoryStream* stream = MemoryStream::Create();
    ULONG written = 0;
    EXPECT_EQ(stream->Write(rtf.data(), static_cast<ULONG>(rtf.size()), &written), S_OK);
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    std::u16string html = u"stale";
    const int result = ConvertRtfToHtml(stream, &html);
    stream->Release();
    if (result != 1) {
        return "<result " + std::to_string(result) + ">";
    }
    return Utf8(html);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

constexpr char kHead[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><body>\r\n";
constexpr char kTail[] = "</body></html>\r\n";

// The body of a native document's HTML, or "<whole?>" when the frame is not the expected one.
std::string BodyOf(const std::string& html) {
    const std::string head = kHead;
    const std::string tail = kTail;
    if (html.size() < head.size() + tail.size() || html.compare(0, head.size(), head) != 0 ||
        html.compare(html.size() - tail.size(), tail.size(), tail) != 0) {
        return "<whole?> " + html;
    }
    return html.substr(head.size(), html.size() - head.size() - tail.size());
}

TEST(RtfHtmlTest, ContractOfTheStreamFunction) {
    std::u16string html = u"stale";
    EXPECT_EQ(ConvertRtfToHtml(nullptr, &html), -1);
    MemoryStream* stream = MemoryStream::Create();
    EXPECT_EQ(ConvertRtfToHtml(stream, nullptr), -1);
    // An empty stream or one that holds no RTF gives no HTML.
    EXPECT_EQ(ConvertRtfToHtml(stream, &html), 1);
    EXPECT_EQ(html, u"");
    stream->Release();
    EXPECT_EQ(HtmlOf("plain text, not RTF"), "");
    // A byte-order mark the HTML began with is not kept.
    EXPECT_EQ(HtmlOf("{\\rtf1\\ansi\\ansicpg65001\\fromhtml1 {\\*\\htmltag0 \\'ef\\'bb\\'bf<html>}x}"),
              "<html>x");
}

// Encapsulated HTML back to the HTML, after the public description of the format: markup groups,
// \htmlrtf's RTF-only parts, the other ignorable groups and the header skipped; the text's
// escapes and line ends; the HTML's declared charset over the document's code page.
TEST(RtfHtmlTest, DeEncapsulatesHtml) {
    struct Case {
        std::string name;
        std::string rtf;
        std::string html;
    };
    const std::string header =
        "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fmodern Courier "
        "New;}}"
        "{\\colortbl\\red0\\green0\\blue0;\\red0\\green0\\blue255;}\r\n";
    const Case cases[] = {
        {"a simple document",
         header +
             "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <head>}{\\*\\htmltag161 <title>}Title{\\*\\htmltag169 "
             "</title>}{\\*\\htmltag41 </head>}{\\*\\htmltag50 <body>}\\htmlrtf {\\htmlrtf0 "
             "\r\n{\\*\\htmltag64 "
             "<p>}\\htmlrtf {\\htmlrtf0 Hello \\b bold\\b0 {\\*\\htmltag84 <b>}world{\\*\\htmltag92 "
             "</b>}\\htmlrtf0 "
             "\\htmlrtf\\par}\\htmlrtf0\r\n{\\*\\htmltag72 </p>}\r\n{\\*\\htmltag58 </body>}{\\*\\htmltag27 "
             "</html>}}",
         "<html><head><title>Title</title></head><body><p>Hello bold<b>world</b></p></body></html>"},
        {"line ends and tabs inside markup",
         header + "{\\*\\htmltag0 <style>\\par p \\{ margin:0 \\}\\par\\tab x\\line</style>}}",
         "<style>\r\np { margin:0 }\r\n\tx\r\n</style>"},
        {"text escapes", header + "a\\'e9\\{\\}\\\\ \\~ {\\*\\htmltag4 &amp;}\\u8364?\\uc2\\u8364ab c}",
         "a\xC3\xA9{}\\ \xC2\xA0 &amp;\xE2\x82\xAC\xE2\x82\xAC c"},
        {"an original tag kept beside its modified form",
         header + "{\\*\\mhtmltag84 <img src=\"cid:x\">}{\\*\\htmltag84 <img src=\"x.png\">}}",
         "<img src=\"x.png\">"},
        {"unknown ignorable groups and pictures",
         header + "a{\\*\\generator x;}{\\*\\unknownthing z}{\\pict\\bin3 {}}}b{\\*\\htmltag0 <br>}}",
         "ab<br>"},
        {"the declared charset wins over \\ansicpg",
         "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\*\\htmltag0 <meta "
         "charset=\"windows-1251\">}\\'c6\\'e8\\'e2}",
         "<meta charset=\"windows-1251\">\xD0\x96\xD0\xB8\xD0\xB2"},
        {"a declared UTF-8 charset",
         "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\*\\htmltag0 <META HTTP-EQUIV=\"Content-Type\" "
         "CONTENT=\"text/html; CHARSET=utf-8\">}\\'c3\\'a9}",
         "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; CHARSET=utf-8\">\xC3\xA9"},
        {"\\ansicpg when nothing is declared", "{\\rtf1\\ansi\\ansicpg1251\\fromhtml1 \\'c6}", "\xD0\x96"},
        {"text after the document's end", header + "x}trailing", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HtmlOf(c.rtf), c.html);
    }
}

std::string EncapsulatedRtf(const std::string& html) {
    sorvan::ReadOnlyMemoryStream source(html.data(), static_cast<std::int64_t>(html.size()));
    sorvan::StringStream rtf;
    EXPECT_GT(sorvan::WriteHtmlAsRtf(&source, &rtf), 0);
    return std::string(rtf.Text());
}

// The RTF as a message keeps it: compressed, then read back through WrapCompressedRTFStream.
std::string HtmlThroughCompressedRtf(const std::string& rtf) {
    char* block = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(sorvan::CompressRtf(&block, &length, rtf.data(), static_cast<std::uint32_t>(rtf.size()), false),
              0);
    MemoryStream* compressed = MemoryStream::Create();
    ULONG written = 0;
    EXPECT_EQ(compressed->Write(block, static_cast<ULONG>(length), &written), S_OK);
    sorvan::MemFree(block);
    LPSTREAM wrapped = nullptr;
    EXPECT_EQ(WrapCompressedRTFStream(compressed, 0, &wrapped), S_OK);
    compressed->Release();
    std::u16string html;
    EXPECT_EQ(ConvertRtfToHtml(wrapped, &html), 1);
    wrapped->Release();
    return Utf8(html);
}

// The published description's example of encapsulation: a document with a style sheet, comments,
// a tag broken over lines, character references, RTF's special characters and a list, and the
// RTF an encapsulating writer makes of it, read back to the HTML.
TEST(RtfHtmlTest, DeEncapsulatesTheDescribedExample) {
    const std::string html =
        "<HTML><head>\r\n<style>\r\n<!--\r\n/* Style Definitions */\r\np.MsoNormal, li.MsoNormal "
        "{font-family:Arial;}\r\n-->\r\n</style>\r\n\t<!-- This is a HTML comment.\r\nThere is a horizontal "
        "tab "
        "(%x09) character before the comment, \r\nand some new lines inside the comment. -->\r\n</head>\r\n"
        "<body>\r\n<p\r\nclass=\"MsoNormal\">Note the line break inside a P tag. <b>This is bold text</b> "
        "</p>\r\n"
        "<p class=\"MsoNormal\">\r\nThis is a normal text with a character references: &nbsp; &lt; "
        "&uml;<br>\r\n"
        "characters that have special meaning in RTF: {}\\<br>\r\n</p>\r\n<ol>\r\n<li "
        "class=\"MsoNormal\">This is "
        "a list item\r\n</ol>\r\n</body>\r\n</HTML>";
    const std::string rtf =
        "{\\rtf1\\ANSI\\ansicpg1251\\fromhtml1 \\deff0\r\n"
        "{\\fonttbl {\\f0\\fmodern Courier New;}{\\f1\\fswiss Arial;}{\\f2\\fswiss\\fcharset0 Arial;}}\r\n"
        "{\\colortbl\\red0\\green0\\blue0;\\red0\\green0\\blue255;}\r\n{\\*\\htmltag64}\r\n"
        "\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n"
        "{\\*\\htmltag <HTML><head>\\par\r\n<style>\\par\r\n<!--\\par\r\n/* Style Definitions */\\par\r\n"
        "p.MsoNormal, li.MsoNormal \\{font-family:Arial;\\}\\par\r\n-->\\par\r\n</style>\\par\r\n"
        "\\tab <!-- This is a HTML comment.\\par\r\nThere is a horizontal tab (%x09) character before the "
        "comment, \\par\r\nand some new lines inside the comment. -->\\par\r\n</head>\\par\r\n<body>\\par\r\n"
        "<p\\par\r\nclass=\"MsoNormal\">}\r\n"
        "{\\htmlrtf \\f1 \\htmlrtf0 Note the line break inside a P tag. {\\*\\htmltag <b>}{\\htmlrtf \\b "
        "\\htmlrtf0 This is bold text{\\*\\htmltag </b>}} \\htmlrtf\\par\\htmlrtf0}\r\n"
        "\\htmlrtf \\par \\htmlrtf0\r\n{\\*\\htmltag </p>\\par\r\n<p class=\"MsoNormal\">\\par}\r\n"
        "{\\htmlrtf \\f1 \\htmlrtf0 This is a normal text with a character references: {\\*\\htmltag &nbsp;}"
        "\\htmlrtf \\'a0\\htmlrtf0  {\\*\\htmltag &lt;}\\htmlrtf <\\htmlrtf0  {\\*\\htmltag &uml;}\\htmlrtf "
        "{\\f2\\'a8}\\htmlrtf0{\\*\\htmltag <br>\\par}\\htmlrtf\\line\\htmlrtf0\r\n"
        "characters that have special meaning in RTF: \\{\\}\\\\{\\*\\htmltag "
        "<br>\\par}\\htmlrtf\\line\\htmlrtf0"
        "\\htmlrtf\\par\\htmlrtf0}\r\n"
        "{\\*\\htmltag </p>\\par\r\n<ol>\\par\r\n<li class=\"MsoNormal\">}{\\htmlrtf "
        "{{\\*\\pn\\pnlvlbody\\pndec"
        "\\pnstart1\\pnindent360{\\pntxta.}}\\li360\\fi-360{\\pntext 1.\\tab}}\\htmlrtf0 This is a list "
        "item}\r\n"
        "{\\*\\htmltag \\par\r\n</ol>\\par\r\n</body>\\par\r\n</HTML>}}";
    EXPECT_EQ(HtmlOf(rtf), html);
    EXPECT_EQ(HtmlThroughCompressedRtf(EncapsulatedRtf(html)), html);
}

// Encapsulated text: the text escaped in a minimal document, its line ends as breaks; the text
// is what rtf-stream-parser reads out of the same RTF.
TEST(RtfHtmlTest, DeEncapsulatesText) {
    EXPECT_EQ(HtmlOf("{\\rtf1\\ansi\\ansicpg1251\\fromtext \\deff0{\\fonttbl{\\f0 Arial;}}a<b> & "
                     "\\'c6\\par line{\\*\\htmltag0 x}\\htmlrtf {\\b rtf only}\\htmlrtf0 .}"),
              std::string(kHead) + "a&lt;b&gt; &amp; \xD0\x96<br>\r\nline." + kTail);

    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1251\\fromtext \\deff0{\\fonttbl{\\f0\\fcharset204 Arial;}}\r\n"
        "\\f0 a<b> & \\'c6\\'e8\\'e2\\par line\\line tab\\tab end \\{\\}\\\\ \\u8364?}";
    std::string body = BodyOf(HtmlOf(rtf));
    for (std::size_t at = body.find("<br>"); at != std::string::npos; at = body.find("<br>", at)) {
        body.erase(at, 4);
    }
    win32::test::TemporaryDirectory directory;
    const std::string file = directory / "text.rtf";
    WriteFile(file, rtf);
    const sorvan::testing::ToolResult peer = sorvan::testing::RunTool(SORVAN_NODE, {SORVAN_RTF_PEER, file});
    ASSERT_TRUE(peer.Succeeded()) << peer.err;
    std::string hex;
    for (const char byte :
         "a<b> & \xD0\x96\xD0\xB8\xD0\xB2\r\nline\r\ntab\tend {}\\ \xE2\x82\xAC" + std::string()) {
        hex += sorvan::kLowerHexDigits[static_cast<unsigned char>(byte) >> 4];
        hex += sorvan::kLowerHexDigits[static_cast<unsigned char>(byte) & 15];
    }
    EXPECT_EQ(peer.out, "text " + hex + "\n");
    EXPECT_EQ(body, "a&lt;b&gt; &amp; \xD0\x96\xD0\xB8\xD0\xB2\r\nline\r\ntab\tend {}\\ \xE2\x82\xAC");
}

// Native RTF: the elements the HTML keeps.
TEST(RtfHtmlTest, ConvertsNativeRtf) {
    struct Case {
        std::string name;
        std::string rtf;
        std::string body;
    };
    const std::string fonts =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\fnil\\fcharset204 "
        "Cyr;}{\\f2\\fnil\\fcharset128 Jp;}{\\f3\\fnil\\cpg1253 Gr;}}"
        "{\\colortbl;\\red255\\green0\\blue0;}{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}{\\author A}}";
    const Case cases[] = {
        {"paragraphs and breaks", fonts + "one\\par two\\line three\\tab four\\par\\par}",
         "<p>one</p>\r\n<p>two<br>three\tfour</p>\r\n<br>\r\n"},
        {"formats, nested and reset",
         fonts + "{\\b bold {\\i both}} \\i it\\i0  \\ul u\\ulnone  \\strike s\\strike0 {\\b\\i x\\plain y}}",
         "<p><b>bold </b><b><i>both</i></b> <i>it</i> <u>u</u> <s>s</s><b><i>x</i></b>y</p>\r\n"},
        {"escaped text", fonts + "a<b>&\"c\" \\{\\}\\\\}", "<p>a&lt;b&gt;&amp;&quot;c&quot; {}\\</p>\r\n"},
        {"the fonts' charsets", fonts + "\\f1 \\'c6\\f2 \\'93\\'fa\\f3 \\'e1\\f0 \\'e9}",
         "<p>\xD0\x96\xE6\x97\xA5\xCE\xB1\xC3\xA9</p>\r\n"},
        {"unicode with its fallback", fonts + "\\u1046?\\uc2\\u-3??{\\uc0\\u1046}x\\uc1\\u1046\\'3fy}",
         "<p>\xD0\x96\xEF\xBF\xBD\xD0\x96x\xD0\x96y</p>\r\n"},
        {"a hyperlink",
         fonts + "see {\\field{\\*\\fldinst {HYPERLINK \"http://x.example/?a=1&b=\\\\2\" \\\\o \"tip\"}}"
                 "{\\fldrslt {\\ul link}}} now}",
         "<p>see <a href=\"http://x.example/?a=1&amp;b=\\2\"><u>link</u></a> now</p>\r\n"},
        {"a local link and a field that is not one",
         fonts + "{\\field{\\*\\fldinst HYPERLINK \\\\l \"top\"}{\\fldrslt up}} {\\field{\\*\\fldinst PAGE}"
                 "{\\fldrslt 3}}}",
         "<p><a href=\"#top\">up</a> 3</p>\r\n"},
        {"a table",
         fonts + "before\\par\\trowd\\cellx100\\cellx200 \\intbl a\\cell {\\b b}\\par c\\cell\\row"
                 "\\trowd\\cellx100 \\intbl \\cell\\row\\pard after}",
         "<p>before</p>\r\n<table "
         "border=\"1\">\r\n<tr><td>a</td><td><b>b</b><br>c</td></tr>\r\n<tr><td></td></tr>"
         "\r\n</table>\r\n<p>after</p>\r\n"},
        {"skipped destinations and data",
         fonts + "a{\\*\\shppict{\\pict\\pngblip\\bin5 }}}}}}}{\\pict\\bin2 xy}b{\\object{\\*\\objdata 0102}"
                 "{\\result c}}{\\header h}{\\footnote f}}",
         "<p>abc</p>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BodyOf(HtmlOf(c.rtf)), c.body);
    }
}

// Bounds: deep nesting and damaged documents give no HTML or what they hold, never a crash.
TEST(RtfHtmlTest, BoundsAndDamagedInput) {
    const std::string deep =
        "{\\rtf1 " + std::string(kMaxRtfGroupDepth, '{') + "x" + std::string(kMaxRtfGroupDepth, '}') + "}";
    {
        sorvan::testing::ScopedLogCapture log;
        EXPECT_EQ(HtmlOf(deep), "");
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, sorvan::kLogWarning);
        EXPECT_NE(lines[0].text.find("nested deeper"), std::string::npos) << lines[0].text;
    }
    const std::string fits = "{\\rtf1 " + std::string(kMaxRtfGroupDepth - 2, '{') + "x" +
                             std::string(kMaxRtfGroupDepth - 2, '}') + "}";
    EXPECT_EQ(BodyOf(HtmlOf(fits)), "<p>x</p>\r\n");
    struct Case {
        std::string rtf;
        std::string body;
    };
    const Case cases[] = {
        {"{\\rtf1 a\\", "<p>a</p>\r\n"},
        {"{\\rtf1 {\\b a", "<p><b>a</b></p>\r\n"},
        {"{\\rtf1 \\'c", "<p>\x0C</p>\r\n"},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"", ""},
        {"{\\rtf1 {\\field{\\fldrslt {\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt y}}",
         "<p><a href=\"x\">y</a></p>\r\n"},
        {"{\\rtf1 \\u99999999999? \\uc99999 \\u65 abc}", "<p>\xEF\xBF\xBF A</p>\r\n"},
        {"{\\rtf1 }}}}x", ""},
        // A field's result links once, and a target past 4096 characters is no link.
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt a}{\\fldrslt b}}}",
         "<p><a href=\"x\">a</a>b</p>\r\n"},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK " + std::string(4097, 'x') + "}{\\fldrslt a}}}",
         "<p>a</p>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtf);
        EXPECT_EQ(BodyOf(HtmlOf(c.rtf)), c.body);
    }
}

// ---- Generated bodies against the peers.

// Runs of blanks (space, tab, CR, LF, no-break space) as one space, none at the ends.
std::string Squeeze(std::string_view text) {
    std::string out;
    bool blank = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const bool nbsp = text[k] == '\xC2' && k + 1 < text.size() && text[k + 1] == '\xA0';
        if (nbsp || text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n') {
            blank = true;
            k += nbsp ? 1 : 0;
            continue;
        }
        if (blank && !out.empty()) {
            out += ' ';
        }
        blank = false;
        out += text[k];
    }
    return out;
}

// What a reader sees of an HTML body (UTF-8): tags out (block and cell ends as blanks), comments
// out, entities decoded. With `only` ("b" or "i") just the text inside those elements, without
// blanks.
std::string TextOfHtml(std::string_view html, std::string_view only = {}) {
    const std::size_t body = html.find("<body");
    if (body != std::string_view::npos) {
        html.remove_prefix(html.find('>', body) + 1);
    }
    html = html.substr(0, html.find("</body>"));
    std::string out;
    int depth = 0;
    for (std::size_t k = 0; k < html.size(); ++k) {
        if (html.substr(k, 4) == "<!--") {
            k = html.find("-->", k);
            if (k == std::string_view::npos) {
                break;
            }
            k += 2;
            continue;
        }
        if (html[k] == '<') {
            const std::size_t end = html.find('>', k);
            std::string_view tag = html.substr(k + 1, end - k - 1);
            tag = tag.substr(0, tag.find(' '));
            if (!only.empty() && tag == only) {
                ++depth;
            } else if (!only.empty() && tag.size() == only.size() + 1 && tag[0] == '/' &&
                       tag.substr(1) == only) {
                --depth;
            }
            if (only.empty() &&
                (tag == "br" || tag == "p" || tag == "/p" || tag == "td" || tag == "/td" || tag == "/tr")) {
                out += ' ';
            }
            k = end;
            continue;
        }
        std::string piece(1, html[k]);
        if (html[k] == '&') {
            const std::size_t end = html.find(';', k);
            const std::string_view name = html.substr(k + 1, end - k - 1);
            piece.clear();
            if (name == "amp") {
                piece = "&";
            } else if (name == "lt") {
                piece = "<";
            } else if (name == "gt") {
                piece = ">";
            } else if (name == "quot") {
                piece = "\"";
            } else if (name == "nbsp") {
                piece = " ";
            } else if (!name.empty() && name[0] == '#') {
                const auto code = static_cast<std::uint32_t>(std::stoul(std::string(name.substr(1))));
                std::u16string units;
                if (code >= 0x10000) {
                    units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
                    units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
                } else {
                    units += static_cast<char16_t>(code);
                }
                piece = Utf8(units);
            }
            k = end;
        }
        if (only.empty()) {
            out += piece;
        } else if (depth > 0 && piece != " " && piece != "\t" && piece != "\r" && piece != "\n") {
            out += piece;
        }
    }
    return only.empty() ? Squeeze(out) : out;
}

struct Generated {
    std::u16string text;  // what the body says
    UINT codePage = 28591;
    std::string bytes;  // the HTML or RTF
};

// HTML bodies in declared charsets with the characters encapsulation has to keep: markup with
// attributes and entities, line ends, tabs, braces, backslashes, NUL bytes (dropped) and a "<"
// that closes nothing.
std::vector<Generated> GenerateHtml(std::mt19937& random, int count) {
    struct Charset {
        const char* name;
        UINT codePage;
        std::u16string_view script;
    };
    const Charset charsets[] = {
        {"", 28591, u"caf\u00e9 \u00ff\u00c0"},
        {"utf-8", 65001, u"\u0416\u65e5\u00e9\u20ac\U0001F600"},
        {"windows-1251", 1251, u"\u0416\u0438\u0432\u0451\u043c"},
        {"shift_jis", 932, u"\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8"},
    };
    const std::u16string_view pieces[] = {
        u"<p class=\"x\" id='y'>",
        u"</p>",
        u"<br>",
        u"<BR/>",
        u"<a href=\"http://h.example/?a=1&amp;b=2\">link</a>",
        u"&lt;&amp;&gt;&nbsp;",
        u"\r\n",
        u"\n",
        u"\r",
        u"\t",
        u"{",
        u"}",
        u"\\",
        u" word ",
        u"<!-- c -->",
        u"<<b>>",
        u"a > b",
        u"<P>",
        u"</B>",
        u"{\\rtf1 \\par}",
    };
    std::vector<Generated> out;
    for (int n = 0; n < count; ++n) {
        const Charset& charset = charsets[static_cast<std::size_t>(n) % std::size(charsets)];
        Generated html;
        html.codePage = charset.codePage;
        html.text = u"<html><head>";
        if (*charset.name != '\0') {
            html.text += u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=";
            html.text.append(charset.name, charset.name + std::strlen(charset.name));
            html.text += u"\">";
        }
        html.text += u"</head><body>";
        const int length = static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k) {
            if (random() % 3 == 0) {
                html.text += charset.script;
            } else {
                html.text += pieces[random() % std::size(pieces)];
            }
        }
        html.text += random() % 4 == 0 ? u"</body>< x" : u"</body></html>\r\n";
        const std::string bytes = Encode(html.text, html.codePage);
        for (const char byte : bytes) {
            if (random() % 50 == 0) {
                html.bytes += '\0';
            }
            html.bytes += byte;
        }
        out.push_back(std::move(html));
    }
    return out;
}

// HTML written as encapsulated RTF, compressed, wrapped and converted back comes back whole, NUL
// bytes aside, in the charset it declares; rtf-stream-parser reads the same HTML bytes out of our
// RTF.
TEST(RtfHtmlTest, HtmlRoundTripsThroughEncapsulatedRtf) {
    const unsigned seed = 68108;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<Generated> bodies = GenerateHtml(random, 24);
    win32::test::TemporaryDirectory directory;
    std::vector<std::string> files;
    for (std::size_t n = 0; n < bodies.size(); ++n) {
        const Generated& body = bodies[n];
        SCOPED_TRACE("body " + std::to_string(n) + ": " + Utf8(body.text));
        const std::string rtf = EncapsulatedRtf(body.bytes);
        EXPECT_EQ(HtmlThroughCompressedRtf(rtf), Utf8(body.text));
        files.push_back(directory / ("body" + std::to_string(n) + ".rtf"));
        WriteFile(files.back(), rtf);
    }
    std::vector<std::string> arguments{SORVAN_RTF_PEER};
    arguments.insert(arguments.end(), files.begin(), files.end());
    const sorvan::testing::ToolResult peer = sorvan::testing::RunTool(SORVAN_NODE, arguments);
    ASSERT_TRUE(peer.Succeeded()) << peer.err;
    std::size_t line = 0;
    for (std::size_t start = 0; start < peer.out.size() && line < bodies.size(); ++line) {
        const std::size_t end = peer.out.find('\n', start);
        const std::string answer = peer.out.substr(start, end - start);
        start = end + 1;
        std::string bytes;
        for (const char byte : bodies[line].bytes) {
            if (byte != '\0') {
                bytes += byte;
            }
        }
        std::string hex;
        for (const char byte : Utf8(Wide(bytes, 28591))) {
            hex += sorvan::kLowerHexDigits[static_cast<unsigned char>(byte) >> 4];
            hex += sorvan::kLowerHexDigits[static_cast<unsigned char>(byte) & 15];
        }
        EXPECT_EQ(answer, "html " + hex) << "body " << line;
    }
    EXPECT_EQ(line, bodies.size());
}

// Native RTF from a generator: paragraphs, styles, \'hh text in 1251 and 932, \u text, tables,
// fields and \bin data. The HTML's text is the generator's text and unrtf's (blank runs aside),
// its bold and italic text unrtf's too; links carry the fields' targets.
struct NativeDocument {
    std::string rtf;
    std::string text;  // UTF-8
    std::string bold;
    std::string italic;
    std::string links;  // the targets in order, space separated
    bool unrtfReads = true;
    bool ascii = true;
};

NativeDocument GenerateNative(std::mt19937& random, int kind) {
    NativeDocument doc;
    const UINT codePage = kind == 2 ? 932 : 1251;
    doc.unrtfReads = kind != 2 && kind != 3;
    doc.rtf = "{\\rtf1\\ansi\\ansicpg" + std::to_string(codePage) +
              "\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
              "{\\stylesheet{\\s0 Normal;}{\\s1\\b Heading;}}{\\info{\\title Generated}}\r\n";
    const auto word = [&](std::size_t letters) {
        std::string w;
        for (std::size_t k = 0; k < letters; ++k) {
            w += static_cast<char>('a' + random() % 26);
        }
        return w;
    };
    const auto hexWord = [&](std::u16string_view text) {
        std::string rtf;
        for (const char byte : Encode(text, codePage)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\'%02x", static_cast<unsigned char>(byte));
            rtf += escape;
        }
        return rtf;
    };
    const int elements = 10 + static_cast<int>(random() % 30);
    for (int e = 0; e < elements; ++e) {
        // A plain word first: unrtf loses a field that opens the document.
        unsigned choice = e == 0 ? 0 : random() % 11;
        // ASCII documents hold no other letters; \bin data only where unrtf is not asked.
        choice = (kind == 0 && choice >= 8) || (kind != 3 && choice == 9) ? choice % 8 : choice;
        const std::string w = word(1 + random() % 7);
        switch (choice) {
            case 0:
            case 1:
                doc.rtf += w;
                doc.text += w;
                break;
            case 2:
                doc.rtf += "{\\b " + w + "}";
                doc.text += w;
                doc.bold += w;
                break;
            case 3:
                doc.rtf += "\\i " + w + "\\i0 ";
                doc.text += w;
                doc.italic += w;
                break;
            case 4: {
                const std::string target = "http://h" + std::to_string(e) + ".example/" + w;
                doc.rtf +=
                    "{\\field{\\*\\fldinst {HYPERLINK \"" + target + "\"}}{\\fldrslt {\\ul " + w + "}}}";
                doc.text += w;
                doc.links += (doc.links.empty() ? "" : " ") + target;
                break;
            }
            case 5:
                doc.rtf += "a\\{b\\}c\\\\d&e<f>g";
                doc.text += "a{b}c\\d&e<f>g";
                break;
            case 6:
                doc.rtf += random() % 2 == 0 ? "\\tab " : "\\par ";
                doc.text += " ";
                break;
            case 7:
                doc.rtf +=
                    "\\par\\trowd\\cellx1000\\cellx2000 \\intbl " + w + "\\cell " + w + "\\cell\\row\\pard ";
                doc.text += " " + w + " " + w + " ";
                break;
            case 8: {
                // Letters of the code page as \'hh, then one through \uN.
                const std::u16string_view letters = kind == 2 ? u"\u65e5\u672c\u8a9e" : u"\u0416\u0438\u0432";
                doc.rtf += hexWord(letters) + "\\u" + std::to_string(static_cast<int>(letters[0])) + "?";
                doc.text += Utf8(letters) + Utf8(letters.substr(0, 1));
                doc.ascii = false;
                break;
            }
            case 9:
                doc.rtf += "{\\*\\shppict{\\pict\\pngblip\\bin6 }{\\x}}}}{\\pict\\bin3 a}b}";
                break;
            case 10:
                doc.rtf += "\\u1046?";
                doc.text += "\xD0\x96";
                doc.ascii = false;
                break;
        }
        doc.rtf += " ";
        doc.text += " ";
    }
    doc.rtf += "}";
    if (doc.rtf.find("\\bin") != std::string::npos) {
        doc.unrtfReads = false;
    }
    doc.text = Squeeze(doc.text);
    return doc;
}

std::string LinksOf(std::string_view html) {
    std::string links;
    for (std::size_t at = html.find("<a href=\""); at != std::string_view::npos;
         at = html.find("<a href=\"", at + 1)) {
        const std::size_t start = at + 9;
        links += (links.empty() ? "" : " ") + std::string(html.substr(start, html.find('"', start) - start));
    }
    return links;
}

// unrtf writes a HYPERLINK field in place of its result: as a link whose text is "hyperlink" (its
// target keeping the instruction's quotes) in HTML, as the quoted target in text. Our HTML in that
// form, and unrtf's targets without the quotes.
std::string WithUnrtfLinkTexts(std::string_view html, bool quotedTargets = false) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = html.find("<a href=\"", from); at != std::string_view::npos;
         at = html.find("<a href=\"", from)) {
        const std::size_t text = html.find('>', at) + 1;
        const std::size_t end = html.find("</a>", text);
        const std::string_view target = html.substr(at + 9, text - 2 - (at + 9));
        out += std::string(html.substr(from, text - from)) +
               (quotedTargets ? "\"" + std::string(target) + "\"" : std::string("hyperlink"));
        from = end;
    }
    return out + std::string(html.substr(from));
}

std::string UnrtfLinksOf(std::string_view html) {
    std::string links;
    for (std::size_t at = html.find("<a href=\""); at != std::string_view::npos;
         at = html.find("<a href=\"", at + 1)) {
        const std::size_t start = at + 9;
        std::string target(html.substr(start, html.find("\">", start) - start));
        if (target.size() >= 2 && target.front() == '"' && target.back() == '"') {
            target = target.substr(1, target.size() - 2);
        }
        links += (links.empty() ? "" : " ") + target;
    }
    return links;
}

TEST(RtfHtmlTest, NativeRtfAgainstUnrtf) {
    const unsigned seed = 68109;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    win32::test::TemporaryDirectory directory;
    int comparedWithUnrtf = 0;
    for (int n = 0; n < 16; ++n) {
        // Kinds: 0 ASCII, 1 code page 1251, 2 code page 932, 3 with \bin data (unrtf reads
        // neither 932's double bytes nor \bin).
        const NativeDocument doc = GenerateNative(random, n % 4);
        SCOPED_TRACE(doc.rtf);
        const std::string html = HtmlOf(doc.rtf);
        EXPECT_EQ(TextOfHtml(html), doc.text);
        EXPECT_EQ(TextOfHtml(html, "b"), doc.bold);
        EXPECT_EQ(TextOfHtml(html, "i"), doc.italic);
        EXPECT_EQ(LinksOf(html), doc.links);
        if (!doc.unrtfReads) {
            continue;
        }
        const std::string file = directory / ("doc" + std::to_string(n) + ".rtf");
        WriteFile(file, doc.rtf);
        const sorvan::testing::ToolResult unrtf =
            sorvan::testing::RunTool(SORVAN_UNRTF, {"--nopict", "--html", file}, directory.Path());
        ASSERT_TRUE(unrtf.Succeeded()) << unrtf.err;
        EXPECT_EQ(TextOfHtml(WithUnrtfLinkTexts(html)), TextOfHtml(unrtf.out));
        EXPECT_EQ(LinksOf(html), UnrtfLinksOf(unrtf.out));
        EXPECT_EQ(TextOfHtml(html, "b"), TextOfHtml(unrtf.out, "b"));
        EXPECT_EQ(TextOfHtml(html, "i"), TextOfHtml(unrtf.out, "i"));
        ++comparedWithUnrtf;
        if (doc.ascii) {
            const sorvan::testing::ToolResult text =
                sorvan::testing::RunTool(SORVAN_UNRTF, {"--nopict", "--text", file}, directory.Path());
            ASSERT_TRUE(text.Succeeded()) << text.err;
            // Its comment lines and the line that starts the body are not the document's.
            std::string body;
            const std::size_t start = text.out.find("-----------------\n");
            std::string_view rest =
                std::string_view(text.out).substr(start == std::string::npos ? 0 : start + 18);
            while (!rest.empty()) {
                const std::size_t end = std::min(rest.find('\n'), rest.size());
                if (rest.substr(0, 3) != "###") {
                    body += std::string(rest.substr(0, end)) + "\n";
                }
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
            EXPECT_EQ(TextOfHtml(WithUnrtfLinkTexts(html, true)), Squeeze(body));
        }
    }
    EXPECT_GT(comparedWithUnrtf, 4);
}

}  // namespace
