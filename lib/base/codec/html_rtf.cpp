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

// The text with RTF's special characters escaped.
void EscapeHtmlForRtf(std::string_view html, std::string& out) {
    out.reserve(html.size() + html.size() / 8 + 16);
    for (std::size_t k = 0; k < html.size(); ++k) {
        const auto c = static_cast<unsigned char>(html[k]);
        if (c == '\t') {
            out += "\\tab ";
        } else if (c == '\r' || c == '\n') {
            out += kLineEndLead;
            if (c == '\r' && k + 1 < html.size() && html[k + 1] == '\n') {
                out += "\\par";
                ++k;
            } else {
                AppendRtfHexByte(out, c);
            }
            out += kLineEndTail;
        } else if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x80 || c < 0x20) {
            AppendRtfHexByte(out, c);
        } else {
            out += static_cast<char>(c);
        }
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

// Wraps each tag of the escaped text in its group. Every "<" closes at the first ">" after it,
// so the groups of several "<" before one ">" all close there, one brace each.
void WrapHtmlTags(std::string_view escaped, std::string& out) {
    out.reserve(out.size() + escaped.size() + escaped.size() / 4 + 16);
    std::size_t close = 0;
    std::int64_t open = 0;
    for (std::size_t k = 0; k < escaped.size(); ++k) {
        const char c = escaped[k];
        if (c == '<') {
            if (close != std::string_view::npos && close <= k) {
                close = escaped.find('>', k + 1);
            }
            if (close == std::string_view::npos) {
                // Nothing closes it: a character of the text.
                AppendStrayMarkup(out, c);
                continue;
            }
            const std::string_view after = escaped.substr(k + 1);
            if (IsBreakTag(after)) {
                out += kTagBreak;
            }
            out += !after.empty() && after[0] == '/' ? "{\\*\\htmltag8 <" : "{\\*\\htmltag0 <";
            ++open;
        } else if (c == '>' && k == close && open > 0) {
            out += '>';
            out.append(static_cast<std::size_t>(open), '}');
            open = 0;
        } else if (c == '>') {
            AppendStrayMarkup(out, c);
        } else {
            out += c;
        }
    }
}

}  // namespace

bool HtmlToEncapsulatedRtf(std::string_view html, unsigned codePage, std::string* rtf) {
    if (rtf == nullptr) {
        return false;
    }
    rtf->clear();
    // The most one byte can become: a "<" before a shared ">" with its break and group, or a line
    // end; a larger HTML is refused before anything is built.
    constexpr std::int64_t kWorstPerByte = 48;
    if (static_cast<std::int64_t>(html.size()) > (kMaxEncapsulatedRtf - 1024) / kWorstPerByte) {
        LogWarning("HTML of %zu bytes is too large to encapsulate in RTF", html.size());
        return false;
    }
    const std::string number = std::to_string(codePage == 65001 ? 0 : codePage);
    std::string escaped;
    EscapeHtmlForRtf(html, escaped);
    std::string& out = *rtf;
    out.reserve(escaped.size() + escaped.size() / 4 + 512);
    out += "{\\rtf1\\ansi\\ansicpg" + number + "\\fromhtml1\\deff0{\\fonttbl\r\n";
    out += "{\\f0\\fswiss\\fcharset" + number + " Arial;}\r\n";
    out += "{\\f1\\fmodern\\fcharset" + number + " Courier New;}\r\n";
    out += "{\\f2\\fnil\\fcharset" + number + " Symbol;}\r\n";
    out += "{\\f3\\fmodern\\fcharset" + number + " Courier New;}}\r\n";
    out += "\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n";
    WrapHtmlTags(escaped, out);
    out += '}';
    return true;
}

int WriteHtmlAsRtf(Stream* html, StringStream* rtf) {
    if (html == nullptr || rtf == nullptr) {
        return -1;
    }
    std::string text;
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
    std::string out;
    if (!HtmlToEncapsulatedRtf(text, 28591, &out)) {
        return 0;
    }
    return rtf->Write(out.data(), static_cast<std::int32_t>(out.size()));
}

}  // namespace sorvan
