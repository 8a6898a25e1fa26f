#include "platform/mapi/rtf/rtf_html.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "lib/base/codec/rtf_tokenizer.h"
#include "lib/base/core/log_hook.h"
#include "platform/mapi/code_page.h"

namespace {

using sorvan::RtfToken;
using sorvan::RtfTokenizer;
using Kind = sorvan::RtfToken::Kind;

constexpr std::u16string_view kDocumentHead =
    u"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><body>\r\n";
constexpr std::u16string_view kDocumentTail = u"</body></html>\r\n";
constexpr std::size_t kReadPiece = 65536;

enum class Mode { kNative, kHtml, kText };

// What a group's text is.
enum class Destination {
    kBody,              // the document's text
    kSkipped,           // tables, pictures, unknown \* groups and the like
    kFontTable,         // font definitions: their charsets
    kHtmlTag,           // encapsulated HTML markup
    kFieldInstruction,  // a field's instruction, kept to find a HYPERLINK's target
};

struct CharFormat {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;

    bool operator==(const CharFormat&) const = default;
};

struct GroupState {
    Destination destination = Destination::kBody;
    bool starred = false;  // "\*" seen: an unknown destination word next skips the group
    bool htmlRtf = false;  // "\htmlrtf": RTF only, not part of encapsulated content
    bool inTable = false;  // "\intbl" since the last "\pard"
    bool ownsLink = false;
    int unicodeSkip = 1;  // \ucN
    int font = -1;        // -1: the document's default font
    int field = -1;       // the field whose groups these are
    CharFormat format;
};

UINT ServedOr(UINT codePage, UINT fallback) {
    return codePage != 0 && IsValidCodePage(codePage) ? codePage : fallback;
}

// The code page of a font's Windows character set number; 0 when the number names none (the
// document's code page applies).
UINT CodePageOfFontCharset(std::int32_t charset) {
    switch (charset) {
        case 77:
            return 10000;
        case 128:
            return 932;
        case 129:
            return 949;
        case 130:
            return 1361;
        case 134:
            return 936;
        case 136:
            return 950;
        case 161:
            return 1253;
        case 162:
            return 1254;
        case 163:
            return 1258;
        case 177:
            return 1255;
        case 178:
            return 1256;
        case 186:
            return 1257;
        case 204:
            return 1251;
        case 222:
            return 874;
        case 238:
            return 1250;
        case 254:
            return 437;
        case 255:
            return 850;
        default:
            return 0;
    }
}

void AppendWide(std::u16string& out, std::string_view bytes, UINT codePage) {
    if (bytes.empty()) {
        return;
    }
    const int length = static_cast<int>(bytes.size());
    const int units = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
    if (units <= 0) {
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(units));
    const int written = MultiByteToWideChar(codePage, 0, bytes.data(), length,
                                            reinterpret_cast<LPWSTR>(out.data() + at), units);
    out.resize(at + static_cast<std::size_t>(std::max(written, 0)));
}

void AppendEscaped(std::u16string& out, std::u16string_view text) {
    for (const char16_t c : text) {
        switch (c) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            default:
                out += c;
        }
    }
}

void AppendAscii(std::u16string& out, std::string_view text) {
    out.append(text.begin(), text.end());
}

// The native document: text escaped, its paragraphs, formats, links and tables as HTML, the
// elements always well nested (formats close before their container does).
class HtmlBuilder {
public:
    HtmlBuilder() { out_ = kDocumentHead; }

    // 8-bit text in `codePage`, or wide units.
    void Bytes(std::string_view bytes, UINT codePage, const GroupState& state) {
        Enter(state);
        if (codePage != pendingPage_) {
            Flush();
            pendingPage_ = codePage;
        }
        pending_.append(bytes);
    }
    void Unit(char16_t unit, const GroupState& state) {
        Enter(state);
        Flush();
        const char16_t text[] = {unit};
        AppendEscaped(out_, std::u16string_view(text, 1));
    }
    void ParagraphEnd(const GroupState& state) {
        Flush();
        if (state.inTable) {
            Enter(state);
            Mark(u"<br>");
            return;
        }
        CloseTable();
        if (paragraph_) {
            CloseInline();
            Mark(u"</p>\r\n");
            paragraph_ = false;
        } else {
            Mark(u"<br>\r\n");
        }
    }
    void LineBreak(const GroupState& state) {
        Enter(state);
        Flush();
        Mark(u"<br>");
    }
    void CellEnd(const GroupState& state) {
        GroupState cell = state;
        cell.inTable = true;
        Enter(cell);
        Flush();
        CloseInline();
        Mark(u"</td>");
        cell_ = false;
    }
    void RowEnd() {
        Flush();
        if (cell_) {
            CloseInline();
            Mark(u"</td>");
            cell_ = false;
        }
        if (row_) {
            Mark(u"</tr>\r\n");
            row_ = false;
        }
    }
    // False when a link is open already (links do not nest).
    bool LinkStart(std::u16string_view target, const GroupState& state) {
        if (link_) {
            return false;
        }
        GroupState plain = state;
        plain.format = CharFormat{};
        Enter(plain);
        Flush();
        Mark(u"<a href=\"");
        AppendEscaped(out_, target);
        Mark(u"\">");
        link_ = true;
        return true;
    }
    void LinkEnd() {
        Flush();
        CloseLink();
    }
    std::u16string Finish() {
        Flush();
        CloseInline();
        if (paragraph_) {
            Mark(u"</p>\r\n");
        }
        RowEnd();
        CloseTable();
        out_ += kDocumentTail;
        return std::move(out_);
    }
    std::size_t Size() const { return out_.size() + pending_.size(); }

private:
    void Mark(std::u16string_view markup) { out_ += markup; }

    void Flush() {
        if (pending_.empty()) {
            return;
        }
        std::u16string wide;
        AppendWide(wide, pending_, pendingPage_);
        AppendEscaped(out_, wide);
        pending_.clear();
    }

    // Opens what text in `state` goes into: a table cell or a paragraph, and its formats.
    void Enter(const GroupState& state) {
        if (state.inTable) {
            if (!table_) {
                Flush();
                CloseParagraph();
                Mark(u"<table border=\"1\">\r\n");
                table_ = true;
            }
            if (!row_) {
                Flush();
                Mark(u"<tr>");
                row_ = true;
            }
            if (!cell_) {
                Flush();
                Mark(u"<td>");
                cell_ = true;
            }
        } else {
            if (table_) {
                Flush();
                RowEnd();
                CloseTable();
            }
            if (!paragraph_) {
                Flush();
                Mark(u"<p>");
                paragraph_ = true;
            }
        }
        if (state.format != shown_) {
            Flush();
            CloseFormat();
            const std::pair<bool, std::u16string_view> opens[] = {{state.format.bold, u"<b>"},
                                                                  {state.format.italic, u"<i>"},
                                                                  {state.format.underline, u"<u>"},
                                                                  {state.format.strike, u"<s>"}};
            for (const auto& [on, tag] : opens) {
                if (on) {
                    Mark(tag);
                }
            }
            shown_ = state.format;
        }
    }

    void CloseFormat() {
        const std::pair<bool, std::u16string_view> closes[] = {{shown_.strike, u"</s>"},
                                                               {shown_.underline, u"</u>"},
                                                               {shown_.italic, u"</i>"},
                                                               {shown_.bold, u"</b>"}};
        for (const auto& [on, tag] : closes) {
            if (on) {
                Mark(tag);
            }
        }
        shown_ = CharFormat{};
    }
    void CloseLink() {
        if (link_) {
            CloseFormat();
            Mark(u"</a>");
            link_ = false;
        }
    }
    void CloseInline() {
        CloseFormat();
        CloseLink();
    }
    void CloseParagraph() {
        if (paragraph_) {
            CloseInline();
            Mark(u"</p>\r\n");
            paragraph_ = false;
        }
    }
    void CloseTable() {
        if (table_) {
            RowEnd();
            Mark(u"</table>\r\n");
            table_ = false;
        }
    }

    std::u16string out_;
    std::string pending_;
    UINT pendingPage_ = 1252;
    CharFormat shown_;
    bool paragraph_ = false;
    bool table_ = false;
    bool row_ = false;
    bool cell_ = false;
    bool link_ = false;
};

// The target of a HYPERLINK field instruction ("HYPERLINK "url" \l "anchor" \o "tip""), or
// nothing for other fields.
std::optional<std::u16string> HyperlinkTarget(std::u16string_view instruction) {
    std::vector<std::u16string> words;
    std::size_t k = 0;
    while (k < instruction.size() && words.size() < 16) {
        while (k < instruction.size() && (instruction[k] == u' ' || instruction[k] == u'\t')) {
            ++k;
        }
        if (k >= instruction.size()) {
            break;
        }
        std::u16string word;
        if (instruction[k] == u'"') {
            const std::size_t end = instruction.find(u'"', k + 1);
            const std::size_t stop = end == std::u16string_view::npos ? instruction.size() : end;
            word = instruction.substr(k + 1, stop - k - 1);
            k = stop + 1;
        } else {
            const std::size_t start = k;
            while (k < instruction.size() && instruction[k] != u' ' && instruction[k] != u'\t') {
                ++k;
            }
            word = instruction.substr(start, k - start);
        }
        words.push_back(std::move(word));
    }
    const auto isHyperlink = [](const std::u16string& word) {
        constexpr std::u16string_view kName = u"HYPERLINK";
        if (word.size() != kName.size()) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char16_t c =
                word[i] >= u'a' && word[i] <= u'z' ? static_cast<char16_t>(word[i] - 32) : word[i];
            if (c != kName[i]) {
                return false;
            }
        }
        return true;
    };
    if (words.empty() || !isHyperlink(words[0])) {
        return std::nullopt;
    }
    std::u16string target;
    std::u16string anchor;
    for (std::size_t w = 1; w < words.size(); ++w) {
        const std::u16string& word = words[w];
        if (word.size() == 2 && word[0] == u'\\') {
            // Switches with an argument: \l the anchor, \o the tip, \t the target frame.
            if ((word[1] == u'l' || word[1] == u'o' || word[1] == u't') && w + 1 < words.size()) {
                if (word[1] == u'l') {
                    anchor = words[w + 1];
                }
                ++w;
            }
        } else if (target.empty()) {
            target = word;
        }
    }
    if (!anchor.empty()) {
        target += u'#';
        target += anchor;
    }
    if (target.empty()) {
        return std::nullopt;
    }
    return target;
}

struct Field {
    std::string instruction;
    UINT codePage = 1252;
    // A field's result links once: a document that repeats \fldrslt would otherwise read its
    // instruction again each time.
    bool resultSeen = false;
};

// Targets longer than this are no links: their text stays, unlinked.
constexpr std::size_t kMaxLinkTarget = 4096;

// The charset an HTML's markup declares ("charset=" in a <meta> tag), as a served code page that
// keeps ASCII as ASCII; 0 for none.
UINT DeclaredCodePage(std::string_view html) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto findNoCase = [&](std::string_view word, std::size_t from) {
        for (std::size_t k = from; k + word.size() <= html.size(); ++k) {
            std::size_t i = 0;
            while (i < word.size() && lower(html[k + i]) == word[i]) {
                ++i;
            }
            if (i == word.size()) {
                return k;
            }
        }
        return std::string_view::npos;
    };
    // Tags are read one after the other, each from its "<meta" to its ">": no byte is looked at
    // twice, however many "<meta" there are.
    for (std::size_t meta = findNoCase("<meta", 0); meta != std::string_view::npos;
         meta = findNoCase("<meta", std::min(html.find('>', meta), html.size()))) {
        const std::size_t end = std::min(html.find('>', meta), html.size());
        const std::string_view tag = html.substr(meta, end - meta);
        std::size_t at = std::string_view::npos;
        for (std::size_t k = 0; k + 7 <= tag.size(); ++k) {
            std::size_t i = 0;
            while (i < 7 && lower(tag[k + i]) == "charset"[i]) {
                ++i;
            }
            if (i == 7) {
                at = k + 7;
                break;
            }
        }
        if (at == std::string_view::npos) {
            continue;
        }
        while (at < tag.size() && (tag[at] == ' ' || tag[at] == '=' || tag[at] == '"' || tag[at] == '\'')) {
            ++at;
        }
        std::size_t stop = at;
        while (stop < tag.size() && stop - at < 40 &&
               ((tag[stop] >= 'a' && tag[stop] <= 'z') || (tag[stop] >= 'A' && tag[stop] <= 'Z') ||
                (tag[stop] >= '0' && tag[stop] <= '9') || tag[stop] == '-' || tag[stop] == '_' ||
                tag[stop] == '.' || tag[stop] == ':')) {
            ++stop;
        }
        const std::string name(tag.substr(at, stop - at));
        const UINT codePage = name.empty() ? 0 : mapi::CodePageOfCharset(name.c_str());
        // UTF-16 and UTF-32 names cannot describe bytes that came through RTF text.
        if (codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001) {
            return 0;
        }
        return ServedOr(codePage, 0);
    }
    return 0;
}

class RtfHtmlReader {
public:
    explicit RtfHtmlReader(std::string_view rtf)
        : rtf_(rtf),
          limit_(std::min(kMaxHtmlPerRtfByte * static_cast<std::int64_t>(rtf.size()) + 4096, kMaxHtmlUnits)) {
    }

    bool Read(std::u16string* html);

private:
    bool ReadHeader();
    bool Step(const RtfToken& token);
    void Word(const RtfToken& token);
    void Symbol(char symbol);
    void TextBytes(std::string_view bytes);
    void TextUnit(char16_t unit);
    void GroupEnd();
    bool SkipsFallback();
    UINT FontCodePage(int font) const;
    std::int64_t OutputSize() const {
        return static_cast<std::int64_t>(mode_ == Mode::kNative ? builder_.Size()
                                                                : bytes_.size() + units_.size());
    }
    GroupState& Top() { return groups_.back(); }
    bool Outputs() const {
        const GroupState& top = groups_.back();
        if (top.destination == Destination::kSkipped || top.destination == Destination::kFontTable ||
            top.destination == Destination::kFieldInstruction) {
            return false;
        }
        return mode_ == Mode::kNative || !top.htmlRtf;
    }

    std::string_view rtf_;
    std::int64_t limit_;
    Mode mode_ = Mode::kNative;
    UINT documentPage_ = 1252;
    int defaultFont_ = 0;
    int definingFont_ = -1;
    std::map<int, UINT> fonts_;
    std::vector<GroupState> groups_;
    std::vector<Field> fields_;
    int pendingSkip_ = 0;
    // Encapsulated content: its bytes, and the \uN units with the byte position they go before.
    std::string bytes_;
    std::vector<std::pair<std::size_t, char16_t>> units_;
    HtmlBuilder builder_;
};

bool RtfHtmlReader::ReadHeader() {
    const sorvan::RtfHeader header = sorvan::ReadRtfHeader(rtf_);
    mode_ = header.fromHtml ? Mode::kHtml : header.fromText ? Mode::kText : Mode::kNative;
    documentPage_ = ServedOr(static_cast<UINT>(std::max(header.codePage, 0)), 1252);
    defaultFont_ = header.defaultFont;
    return header.isRtf;
}

UINT RtfHtmlReader::FontCodePage(int font) const {
    const auto found = fonts_.find(font < 0 ? defaultFont_ : font);
    return found == fonts_.end() || found->second == 0 ? documentPage_ : found->second;
}

bool RtfHtmlReader::SkipsFallback() {
    if (pendingSkip_ > 0) {
        --pendingSkip_;
        return true;
    }
    return false;
}

void RtfHtmlReader::TextBytes(std::string_view bytes) {
    GroupState& top = Top();
    if (top.destination == Destination::kFieldInstruction) {
        fields_[static_cast<std::size_t>(top.field)].instruction.append(bytes);
        return;
    }
    if (!Outputs()) {
        return;
    }
    if (mode_ == Mode::kNative) {
        builder_.Bytes(bytes, FontCodePage(top.font), top);
    } else {
        bytes_.append(bytes);
    }
}

void RtfHtmlReader::TextUnit(char16_t unit) {
    if (Top().destination == Destination::kFieldInstruction) {
        // Instructions are read as 8-bit text; a character past it cannot be part of a target.
        fields_[static_cast<std::size_t>(Top().field)].instruction += '?';
        return;
    }
    if (!Outputs()) {
        return;
    }
    if (mode_ == Mode::kNative) {
        builder_.Unit(unit, Top());
    } else {
        units_.emplace_back(bytes_.size(), unit);
    }
}

void RtfHtmlReader::Symbol(char symbol) {
    if (symbol == '*') {
        Top().starred = true;
        return;
    }
    if (SkipsFallback()) {
        return;
    }
    switch (symbol) {
        case '\\':
        case '{':
        case '}':
            TextBytes(std::string_view(&symbol, 1));
            break;
        case '~':
            TextUnit(u'\u00A0');
            break;
        case '_':
            // A non-breaking hyphen in RTF; encapsulated HTML had a soft hyphen there.
            TextUnit(mode_ == Mode::kNative ? u'\u2011' : u'\u00AD');
            break;
        default:
            // \- (optional hyphen), \: (index entry) and the rest show nothing.
            break;
    }
}

void RtfHtmlReader::GroupEnd() {
    if (Top().ownsLink) {
        builder_.LinkEnd();
    }
    groups_.pop_back();
}

void RtfHtmlReader::Word(const RtfToken& token) {
    GroupState& top = Top();
    const std::string_view word = token.text;
    const std::int32_t parameter = token.parameter;
    const bool on = !token.hasParameter || parameter != 0;
    if (top.destination == Destination::kSkipped) {
        return;
    }
    if (word == "u" && token.hasParameter) {
        if (!SkipsFallback()) {
            TextUnit(static_cast<char16_t>(parameter < 0 ? parameter + 65536 : parameter));
            pendingSkip_ = top.unicodeSkip;
        }
        return;
    }
    if (SkipsFallback()) {
        return;
    }
    const bool starred = top.starred;
    top.starred = false;
    // Destinations.
    if (word == "htmltag" && mode_ == Mode::kHtml) {
        top.destination = Destination::kHtmlTag;
        return;
    }
    if (word == "fonttbl") {
        top.destination = Destination::kFontTable;
        return;
    }
    if (word == "field") {
        top.field = static_cast<int>(fields_.size());
        fields_.push_back(Field{{}, FontCodePage(top.font)});
        return;
    }
    if (word == "fldinst" && top.field >= 0 && mode_ == Mode::kNative) {
        top.destination = Destination::kFieldInstruction;
        return;
    }
    if (word == "fldrslt" && top.field >= 0 && mode_ == Mode::kNative) {
        Field& field = fields_[static_cast<std::size_t>(top.field)];
        if (field.resultSeen || field.instruction.size() > kMaxLinkTarget + 64) {
            field.resultSeen = true;
            return;
        }
        field.resultSeen = true;
        std::u16string instruction;
        AppendWide(instruction, field.instruction, field.codePage);
        if (const auto target = HyperlinkTarget(instruction);
            target.has_value() && target->size() <= kMaxLinkTarget) {
            top.ownsLink = builder_.LinkStart(*target, top);
        }
        return;
    }
    if (starred || sorvan::IsNonTextDestination(word) || word == "mhtmltag" || word == "fldinst" ||
        word == "header" || word == "footer" || word == "footnote" || word == "headerl" ||
        word == "headerr" || word == "footerl" || word == "footerr") {
        top.destination = Destination::kSkipped;
        return;
    }
    if (top.destination == Destination::kFontTable) {
        if (word == "f" && token.hasParameter) {
            definingFont_ = parameter;
            fonts_.emplace(parameter, 0);
        } else if (word == "fcharset" && definingFont_ >= 0 && fonts_[definingFont_] == 0) {
            fonts_[definingFont_] = ServedOr(CodePageOfFontCharset(parameter), 0);
        } else if (word == "cpg" && definingFont_ >= 0 && parameter > 0) {
            fonts_[definingFont_] = ServedOr(static_cast<UINT>(parameter), fonts_[definingFont_]);
        }
        return;
    }
    if (word == "htmlrtf") {
        top.htmlRtf = on;
    } else if (word == "uc" && token.hasParameter) {
        top.unicodeSkip = std::clamp(parameter, 0, 16);
    } else if (word == "par" || (word == "line" && mode_ != Mode::kNative)) {
        if (mode_ == Mode::kNative) {
            if (Outputs()) {
                builder_.ParagraphEnd(top);
            }
        } else {
            TextBytes("\r\n");
        }
    } else if (word == "line" || word == "page") {
        if (Outputs()) {
            builder_.LineBreak(top);
        }
    } else if (word == "tab") {
        TextBytes("\t");
    } else if (word == "emdash") {
        TextUnit(u'\u2014');
    } else if (word == "endash") {
        TextUnit(u'\u2013');
    } else if (word == "lquote") {
        TextUnit(u'\u2018');
    } else if (word == "rquote") {
        TextUnit(u'\u2019');
    } else if (word == "ldblquote") {
        TextUnit(u'\u201C');
    } else if (word == "rdblquote") {
        TextUnit(u'\u201D');
    } else if (word == "bullet") {
        TextUnit(u'\u2022');
    } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
        TextUnit(u' ');
    } else if (mode_ != Mode::kNative) {
        // Encapsulated content needs nothing else.
    } else if (word == "b") {
        top.format.bold = on;
    } else if (word == "i") {
        top.format.italic = on;
    } else if (word == "ul") {
        top.format.underline = on;
    } else if (word == "ulnone") {
        top.format.underline = false;
    } else if (word == "strike" || word == "striked") {
        top.format.strike = on;
    } else if (word == "plain") {
        top.format = CharFormat{};
        top.font = -1;
    } else if (word == "f" && token.hasParameter) {
        top.font = parameter;
    } else if (word == "pard") {
        top.inTable = false;
    } else if (word == "intbl") {
        top.inTable = true;
    } else if ((word == "cell" || word == "nestcell") && Outputs()) {
        builder_.CellEnd(top);
    } else if ((word == "row" || word == "nestrow") && Outputs()) {
        builder_.RowEnd();
    }
}

bool RtfHtmlReader::Step(const RtfToken& token) {
    switch (token.kind) {
        case Kind::kGroupStart: {
            if (static_cast<int>(groups_.size()) >= kMaxRtfGroupDepth) {
                sorvan::LogWarning("RTF to HTML: groups nested deeper than %d", kMaxRtfGroupDepth);
                return false;
            }
            GroupState inner = Top();
            inner.starred = false;
            inner.ownsLink = false;
            groups_.push_back(inner);
            pendingSkip_ = 0;
            break;
        }
        case Kind::kGroupEnd:
            pendingSkip_ = 0;
            // A stray "}" outside the document is not one.
            if (groups_.size() > 1) {
                GroupEnd();
            }
            break;
        case Kind::kWord:
            Word(token);
            break;
        case Kind::kSymbol:
            Symbol(token.symbol);
            break;
        case Kind::kHexByte:
            if (!SkipsFallback()) {
                const char byte = static_cast<char>(token.byte);
                TextBytes(std::string_view(&byte, 1));
            }
            break;
        case Kind::kText: {
            std::string_view text = token.text;
            while (!text.empty() && SkipsFallback()) {
                text.remove_prefix(1);
            }
            if (!text.empty()) {
                TextBytes(text);
            }
            break;
        }
        case Kind::kBinary:
            SkipsFallback();
            break;
        case Kind::kEnd:
            break;
    }
    return true;
}

std::u16string DecodeContent(std::string_view bytes,
                             const std::vector<std::pair<std::size_t, char16_t>>& units, UINT codePage) {
    std::u16string text;
    std::size_t from = 0;
    for (const auto& [at, unit] : units) {
        AppendWide(text, bytes.substr(from, at - from), codePage);
        text += unit;
        from = at;
    }
    AppendWide(text, bytes.substr(from), codePage);
    return text;
}

bool RtfHtmlReader::Read(std::u16string* html) {
    if (!ReadHeader()) {
        sorvan::LogWarning("RTF to HTML: the input is not an RTF document");
        return false;
    }
    RtfTokenizer tokens(rtf_);
    // Outside the document; its "{" pushes the document's own group, whose "}" ends the reading.
    groups_.push_back(GroupState{});
    for (RtfToken token = tokens.Next(); token.kind != Kind::kEnd; token = tokens.Next()) {
        if (!Step(token)) {
            return false;
        }
        if (OutputSize() > limit_) {
            sorvan::LogWarning("RTF to HTML: more output than %lld units for %zu bytes of RTF",
                               static_cast<long long>(limit_), rtf_.size());
            return false;
        }
        if (groups_.size() == 1 && token.kind == Kind::kGroupEnd) {
            break;
        }
    }
    if (mode_ == Mode::kNative) {
        *html = builder_.Finish();
        return true;
    }
    if (mode_ == Mode::kHtml) {
        const UINT declared = DeclaredCodePage(bytes_);
        *html = DecodeContent(bytes_, units_, declared != 0 ? declared : documentPage_);
    } else {
        const std::u16string text = DecodeContent(bytes_, units_, documentPage_);
        *html = kDocumentHead;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] == u'\r' || text[k] == u'\n') {
                if (text[k] == u'\r' && k + 1 < text.size() && text[k + 1] == u'\n') {
                    ++k;
                }
                AppendAscii(*html, "<br>\r\n");
            } else {
                AppendEscaped(*html, std::u16string_view(&text[k], 1));
            }
        }
        *html += kDocumentTail;
    }
    if (!html->empty() && (*html)[0] == u'\uFEFF') {
        html->erase(0, 1);
    }
    return true;
}

}  // namespace

bool RtfBytesToHtml(std::string_view rtf, std::u16string* html) {
    if (html == nullptr) {
        return false;
    }
    html->clear();
    if (static_cast<std::int64_t>(rtf.size()) > kMaxRtfForHtml) {
        sorvan::LogWarning("RTF to HTML: %zu bytes of RTF refused", rtf.size());
        return false;
    }
    RtfHtmlReader reader(rtf);
    if (!reader.Read(html)) {
        html->clear();
        return false;
    }
    return true;
}

int ConvertRtfToHtml(IStream* rtf, std::u16string* html) {
    if (rtf == nullptr || html == nullptr) {
        return -1;
    }
    html->clear();
    std::string bytes;
    for (;;) {
        if (static_cast<std::int64_t>(bytes.size()) > kMaxRtfForHtml) {
            sorvan::LogWarning("RTF to HTML: more than %lld bytes of RTF refused",
                               static_cast<long long>(kMaxRtfForHtml));
            return 1;
        }
        const std::size_t used = bytes.size();
        bytes.resize(used + kReadPiece);
        ULONG read = 0;
        if (FAILED(rtf->Read(bytes.data() + used, static_cast<ULONG>(kReadPiece), &read))) {
            sorvan::LogWarning("RTF to HTML: the RTF stream could not be read");
            return 1;
        }
        bytes.resize(used + std::min<std::size_t>(read, kReadPiece));
        if (read == 0) {
            break;
        }
    }
    RtfBytesToHtml(bytes, html);
    return 1;
}
