#include "lib/base/codec/html_rtf.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/text/text_checks.h"

namespace sorvan {

namespace {

constexpr std::int64_t kMaxEncapsulatedRtf = std::numeric_limits<std::int32_t>::max();

// A line end is a blank for RTF readers and the line end itself for de-encapsulating ones; the raw
// CR LF after it only keeps the RTF's lines short.
constexpr std::string_view kLineEndLead = "\\htmlrtf  \\htmlrtf0{\\*\\htmltag0 ";
constexpr std::string_view kLineEndTail = "}\r\n";
// A paragraph or line break tag's break, for RTF readers only: inside the htmltag group a
// de-encapsulating reader would add a line end to the HTML.
constexpr std::string_view kTagBreak = "\\htmlrtf \\par \\htmlrtf0 ";

void AppendRtfHexByte(std::string& out, unsigned char c) {
    const char escape[] = {'\\', '\'', kUpperHexDigits[c >> 4], kUpperHexDigits[c & 15]};
    out.append(escape, sizeof escape);
}

void AppendEscapedByte(std::string& out, unsigned char c) {
    if (c == '\t') {
        out += "\\tab ";
    } else if (c == '\\' || c == '{' || c == '}') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (c >= 0x80 || c < 0x20) {
        AppendRtfHexByte(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

bool TagStartsWith(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        const char c = text[k] >= 'a' && text[k] <= 'z' ? static_cast<char>(text[k] - 'a' + 'A') : text[k];
        if (c != prefix[k]) {
            return false;
        }
    }
    return true;
}

bool IsBreakTag(std::string_view afterOpen) {
    return TagStartsWith(afterOpen, "P>") || TagStartsWith(afterOpen, "P ") ||
           TagStartsWith(afterOpen, "BR>") || TagStartsWith(afterOpen, "BR ");
}

// A "<" or ">" that is not part of a tag: shown as text by RTF readers, and in an htmltag group
// for de-encapsulating ones, which may escape markup characters of the text between tags.
void AppendStrayMarkup(std::string& out, char c) {
    out += "\\htmlrtf ";
    out += c;
    out += "\\htmlrtf0{\\*\\htmltag0 ";
    out += c;
    out += '}';
}

constexpr std::size_t kFlushSize = 64 * 1024;

// The whole document in one pass over the HTML, handed to `flush` in pieces of about kFlushSize
// bytes (the last one with the closing brace). Escaping never makes or removes a "<" or ">", and
// the letters that make a break tag are never escaped, so the tags are found on the HTML itself.
// Every "<" closes at the first ">" after it: the groups of several "<" before one ">" all close
// there, one brace each.
template <typename Flush>
void Encapsulate(std::string_view html, unsigned codePage, std::string& out, Flush flush) {
    const std::string number = std::to_string(codePage == 65001 ? 0 : codePage);
    out += "{\\rtf1\\ansi\\ansicpg" + number + "\\fromhtml1\\deff0{\\fonttbl\r\n";
    out += "{\\f0\\fswiss\\fcharset" + number + " Arial;}\r\n";
    out += "{\\f1\\fmodern\\fcharset" + number + " Courier New;}\r\n";
    out += "{\\f2\\fnil\\fcharset" + number + " Symbol;}\r\n";
    out += "{\\f3\\fmodern\\fcharset" + number + " Courier New;}}\r\n";
    out += "\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n";
    std::size_t close = 0;
    std::int64_t open = 0;
    for (std::size_t k = 0; k < html.size(); ++k) {
        const char c = html[k];
        if (c == '<') {
            if (close != std::string_view::npos && close <= k) {
                close = html.find('>', k + 1);
            }
            if (close == std::string_view::npos) {
                // Nothing closes it: a character of the text.
                AppendStrayMarkup(out, c);
            } else {
                const std::string_view after = html.substr(k + 1);
                if (IsBreakTag(after)) {
                    out += kTagBreak;
                }
                out += !after.empty() && after[0] == '/' ? "{\\*\\htmltag8 <" : "{\\*\\htmltag0 <";
                ++open;
            }
        } else if (c == '>' && k == close && open > 0) {
            out += '>';
            out.append(static_cast<std::size_t>(open), '}');
            open = 0;
        } else if (c == '>') {
            AppendStrayMarkup(out, c);
        } else if (c == '\r' || c == '\n') {
            out += kLineEndLead;
            if (c == '\r' && k + 1 < html.size() && html[k + 1] == '\n') {
                out += "\\par";
                ++k;
            } else {
                AppendRtfHexByte(out, static_cast<unsigned char>(c));
            }
            out += kLineEndTail;
        } else {
            AppendEscapedByte(out, static_cast<unsigned char>(c));
        }
        if (out.size() >= kFlushSize) {
            flush(out);
        }
    }
    out += '}';
    flush(out);
}

// The most one byte of HTML can become: a "<" before a shared ">" with its break and group, a
// stray "<" or ">", or a line end.
constexpr std::int64_t kWorstRtfPerHtmlByte = 48;

bool FitsEncapsulated(std::size_t htmlSize) {
    if (static_cast<std::int64_t>(htmlSize) > (kMaxEncapsulatedRtf - 1024) / kWorstRtfPerHtmlByte) {
        LogWarning("HTML of %zu bytes is too large to encapsulate in RTF", htmlSize);
        return false;
    }
    return true;
}

}  // namespace

bool HtmlToEncapsulatedRtf(std::string_view html, unsigned codePage, std::string* rtf) {
    if (rtf == nullptr) {
        return false;
    }
    rtf->clear();
    if (!FitsEncapsulated(html.size())) {
        return false;
    }
    rtf->reserve(html.size() + html.size() / 2 + 512);
    Encapsulate(html, codePage, *rtf, [](std::string&) {});
    return true;
}

int WriteHtmlAsRtf(Stream* html, StringStream* rtf) {
    if (html == nullptr || rtf == nullptr) {
        return -1;
    }
    std::string text;
    if (const std::int64_t size = html->Size(); size > 0 && size <= kMaxEncapsulatedHtml) {
        text.reserve(static_cast<std::size_t>(size));
    }
    char piece[4096];
    for (;;) {
        const std::int32_t count = html->Read(piece, sizeof piece);
        if (count < 0) {
            LogWarning("HTML to RTF: the HTML could not be read");
            return 0;
        }
        if (count == 0) {
            break;
        }
        // NUL bytes are dropped one by one: the bytes after them are the body's too.
        const std::size_t before = text.size();
        text.append(piece, static_cast<std::size_t>(count));
        text.erase(std::remove(text.begin() + static_cast<std::ptrdiff_t>(before), text.end(), '\0'),
                   text.end());
        if (static_cast<std::int64_t>(text.size()) > kMaxEncapsulatedHtml) {
            LogWarning("HTML to RTF: HTML of more than %lld bytes refused",
                       static_cast<long long>(kMaxEncapsulatedHtml));
            return 0;
        }
    }
    if (!FitsEncapsulated(text.size())) {
        return 0;
    }
    // The RTF goes out in pieces as it is made: a large body is not held twice.
    std::string out;
    out.reserve(kFlushSize + 1024);
    std::int64_t written = 0;
    bool failed = false;
    Encapsulate(text, 28591, out, [&](std::string& piece) {
        const std::int32_t result =
            failed ? -1 : rtf->Write(piece.data(), static_cast<std::int32_t>(piece.size()));
        failed = result != static_cast<std::int32_t>(piece.size());
        written += failed ? 0 : result;
        piece.clear();
    });
    return failed ? -1 : static_cast<int>(written);
}

}  // namespace sorvan
