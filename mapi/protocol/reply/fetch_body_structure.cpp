// The BODYSTRUCTURE item of a FETCH response: the scanner hands its tokens over as nested lists
// (bounded in depth and count), which are read into the message's part tree at the item's end.
//
// One limit bounds the tree: kMaxBodyDepth levels of parts. A structure with a part below it is
// refused whole when it is read, never built cut; the lists are bounded a few levels further
// only for what a part's own fields nest (an envelope's address lists, a disposition's
// parameters, extension data).
#include <algorithm>
#include <cctype>

#include "lib/base/text/ascii_case.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kBodyLiteralKeep = 1023;
// The lists a part's own fields may nest below the part's list: an envelope, its address lists and
// an address; or a disposition and its parameters; and one level of extension data.
constexpr std::size_t kPartFieldNesting = 4;

// An extended parameter value (charset'language'percent-encoded bytes) as the one encoded word
// the names' decoder reads ("=?charset?Q?...?="); empty when it is not of that form. Without
// it a name given only in that form ("name*=utf-8''Gr%C3%BC%C3%9Fe.txt") is lost and the part
// gets a made-up name.
std::string ExtendedValueAsEncodedWord(std::string_view value) {
    const std::size_t charsetEnd = value.find('\'');
    if (charsetEnd == std::string_view::npos || charsetEnd == 0) {
        return {};
    }
    const std::size_t languageEnd = value.find('\'', charsetEnd + 1);
    if (languageEnd == std::string_view::npos) {
        return {};
    }
    const std::string_view charset = value.substr(0, charsetEnd);
    if (!std::all_of(charset.begin(), charset.end(), [](unsigned char c) {
            return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == ':';
        })) {
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string word = "=?" + std::string(charset) + "?Q?";
    const std::string_view encoded = value.substr(languageEnd + 1);
    for (std::size_t k = 0; k < encoded.size(); ++k) {
        auto c = static_cast<unsigned char>(encoded[k]);
        if (c == '%') {
            if (k + 2 >= encoded.size() || !std::isxdigit(static_cast<unsigned char>(encoded[k + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(encoded[k + 2]))) {
                return {};
            }
            word += '=';
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(encoded[k + 1])));
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(encoded[k + 2])));
            k += 2;
        } else if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '!' || c == '*' || c == '+' || c == '/') {
            word += static_cast<char>(c);
        } else {
            word += '=';
            word += kHex[c >> 4];
            word += kHex[c & 15];
        }
    }
    return word + "?=";
}
constexpr std::size_t kBodyQuotedKeep = 8191;

std::uint8_t SubtypeOf(std::string_view name, bool text) {
    static const struct {
        const char* name;
        std::uint8_t id;
        bool textOnly;
    } kSubtypes[] = {
        {"PLAIN", kMimePlain, true},
        {"HTML", kMimeHtml, true},
        {"CALENDAR", kMimeCalendar, true},
        {"VCARD", kMimeVcard, true},
        {"X-VCARD", kMimeXVcard, true},
        {"JPEG", kMimeJpeg, false},
        {"GIF", kMimeGif, false},
        {"WAV", kMimeWav, false},
        {"MP3", kMimeMp3, false},
        {"AVI", kMimeAvi, false},
        {"MPG", kMimeMpg, false},
        {"OCTET-STREAM", kMimeOctetStream, false},
        {"MS-TNEF", kMimeMsTnef, false},
        {"PKCS7-MIME", kMimePkcs7Mime, false},
        {"X-PKCS7-MIME", kMimeXPkcs7Mime, false},
    };
    for (const auto& entry : kSubtypes) {
        if (AsciiEqualIgnoreCase(name, entry.name) && (text || !entry.textOnly)) {
            return entry.id;
        }
    }
    return kMimeOther;
}

bool IsDateTime(std::string_view text) {
    const std::size_t t = text.find_first_of("Tt");
    if (t != 8 || text.size() < 15) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 8 && !(i == 15 && (text[i] == 'Z' || text[i] == 'z')) &&
            !std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return text.size() <= 16;
}

}  // namespace

void CFetchHeaderParser::StartBodyStructure() {
    body_.clear();
    bodyTexts_.clear();
    bodyOpen_.clear();
    body_.push_back({BodyItem::kList, 0, 0, -1, -1, -1});
    bodyOpen_.push_back(0);
    bodyOverflow_ = false;
    bodyTooDeep_ = false;
}

void CFetchHeaderParser::AddBodyItem(BodyItem::Kind kind, std::string_view text) {
    if (bodyOpen_.empty()) {
        return;
    }
    if (body_.size() >= kMaxBodyItems || bodyTexts_.size() + text.size() > kMaxBodyText) {
        bodyOverflow_ = true;
        return;
    }
    const auto index = static_cast<std::int32_t>(body_.size());
    body_.push_back({kind, static_cast<std::uint32_t>(bodyTexts_.size()),
                     static_cast<std::uint32_t>(text.size()), -1, -1, -1});
    bodyTexts_.append(text);
    BodyItem& parent = body_[static_cast<std::size_t>(bodyOpen_.back())];
    if (parent.last < 0) {
        parent.first = index;
    } else {
        body_[static_cast<std::size_t>(parent.last)].next = index;
    }
    parent.last = index;
}

bool CFetchHeaderParser::BodyOpen() {
    // Deeper structure is refused: the walks over the tree recurse once per level. (The list of a
    // part at depth d is open at d + 1 lists.)
    if (bodyOpen_.size() >= static_cast<std::size_t>(kMaxBodyDepth) + kPartFieldNesting) {
        return false;
    }
    AddBodyItem(BodyItem::kList, {});
    bodyOpen_.push_back(static_cast<std::int32_t>(body_.size() - 1));
    return true;
}

bool CFetchHeaderParser::BodyClose() {
    bodyOpen_.pop_back();
    if (!bodyOpen_.empty()) {
        return false;
    }
    if (bodyOverflow_) {
        // A structure larger than its bounds is not read in part: the message is skipped.
        SkipMessage(MAPI_W_ERRORS_RETURNED);
        return true;
    }
    if (HasBadString(0, false)) {
        // The root cannot be left out of its own message.
        SkipMessage(MAPI_W_ERRORS_RETURNED);
        return true;
    }
    if (root_ != nullptr) {
        const std::uint32_t size = root_->size;
        const std::int32_t known = root_->sizeKnown;
        root_->Init();
        root_->size = size;
        root_->sizeKnown = known;
        BuildPart(0, *root_, 0);
        structureRead_ = true;
        if (bodyTooDeep_) {
            // Its deepest parts (often the only text) are not in the tree: the message is
            // refused, never shown without them.
            root_->Init();
            root_->size = size;
            root_->sizeKnown = known;
            structureRead_ = false;
            SkipMessage(MAPI_W_ERRORS_RETURNED);
        }
    }
    return true;
}

void CFetchHeaderParser::BodyNil() {
    AddBodyItem(BodyItem::kNil, {});
}

void CFetchHeaderParser::BodyQuoted() {
    std::string text;
    bool bad = false;
    for (int i = 1; i + 1 < yyleng; ++i) {
        if (yytext[i] == '\\' && i + 2 < yyleng) {
            ++i;
        }
        const char c = yytext[i];
        // Kept, a NUL would cut the name where a C string ends; a bare CR or LF has no place in
        // a quoted string.
        bad = bad || c == '\0' || c == '\r' || c == '\n';
        if (text.size() < kBodyQuotedKeep) {
            text.push_back(c);
        }
    }
    AddBodyItem(bad ? BodyItem::kBad : BodyItem::kString, bad ? std::string_view() : std::string_view(text));
}

bool CFetchHeaderParser::BodyLiteral() {
    std::uint32_t count = 0;
    if (!TakeLiteral(kLiteralLimit, kLiteralLimit, &count)) {
        return false;
    }
    // A literal may carry line ends, never a NUL.
    const bool bad = literal_.find('\0') != std::string::npos;
    if (literal_.size() > kBodyLiteralKeep) {
        literal_.resize(kBodyLiteralKeep);
    }
    AddBodyItem(bad ? BodyItem::kBad : BodyItem::kString,
                bad ? std::string_view() : std::string_view(literal_));
    return true;
}

void CFetchHeaderParser::BodyAtom() {
    AddBodyItem(BodyItem::kString, Text(0));
}

std::string_view CFetchHeaderParser::BodyText(std::int32_t item) const {
    if (item < 0 || body_[static_cast<std::size_t>(item)].kind != BodyItem::kString) {
        return {};
    }
    const BodyItem& entry = body_[static_cast<std::size_t>(item)];
    return std::string_view(bodyTexts_).substr(entry.offset, entry.length);
}

void CFetchHeaderParser::ReadParameters(std::int32_t item, BodyStructurePart& part, bool own) {
    if (item < 0 || body_[static_cast<std::size_t>(item)].kind != BodyItem::kList) {
        return;
    }
    for (std::int32_t name = body_[static_cast<std::size_t>(item)].first; name >= 0;) {
        const std::int32_t value = Next(name);
        if (value < 0) {
            break;
        }
        const std::string_view attribute = BodyText(name);
        const std::string_view text = BodyText(value);
        if (AsciiEqualIgnoreCase(attribute, "CHARSET") && own && part.charset.empty() && !text.empty()) {
            part.SetCharset(std::string(text));
        } else if (AsciiEqualIgnoreCase(attribute, "NAME") && part.name.empty()) {
            part.name = text;
        } else if (AsciiEqualIgnoreCase(attribute, "FILENAME") && part.fileName.empty()) {
            part.fileName = text;
            part.flags |= BodyStructurePart::kAttachment;
        } else if (AsciiEqualIgnoreCase(attribute, "NAME*")) {
            // The extended form wins over a plain one beside it.
            if (std::string word = ExtendedValueAsEncodedWord(text); !word.empty()) {
                part.name = std::move(word);
            }
        } else if (AsciiEqualIgnoreCase(attribute, "FILENAME*")) {
            if (std::string word = ExtendedValueAsEncodedWord(text); !word.empty()) {
                part.fileName = std::move(word);
                part.flags |= BodyStructurePart::kAttachment;
            }
        }
        name = Next(value);
    }
}

void CFetchHeaderParser::ReadPartExtensions(std::int32_t item, BodyStructurePart& part, bool single) {
    // Single parts: MD5, disposition, language, location, extensions. Multiparts: parameters first.
    if (single) {
        item = Next(item);  // MD5
    } else {
        ReadParameters(item, part, true);
        item = Next(item);
    }
    if (item < 0) {
        return;
    }
    const BodyItem& disposition = body_[static_cast<std::size_t>(item)];
    if (disposition.kind == BodyItem::kList) {
        const std::string_view type = BodyText(disposition.first);
        if (AsciiEqualIgnoreCase(type, "ATTACHMENT") && (part.flags & BodyStructurePart::kAppleDouble) == 0) {
            part.flags |= BodyStructurePart::kAttachment;
        } else if (AsciiEqualIgnoreCase(type, "X-OLE-DATA")) {
            part.flags |= BodyStructurePart::kOleData;
        }
        ReadParameters(Next(disposition.first), part, false);
    }
    item = Next(item);  // language
    item = Next(item);
    if (item < 0) {
        return;
    }
    if (body_[static_cast<std::size_t>(item)].kind == BodyItem::kString) {
        part.location = BodyText(item);
    }
    for (item = Next(item); item >= 0; item = Next(item)) {
        if (body_[static_cast<std::size_t>(item)].kind != BodyItem::kString) {
            continue;
        }
        const std::string_view text = BodyText(item);
        std::uint32_t number = 0;
        if (IsDateTime(text)) {
            (void)part.date.Parse(std::string(text).c_str());
        } else if (ParseReplyNumber(text, &number)) {
            part.partNumber = number;
        }
    }
}

bool CFetchHeaderParser::HasBadString(std::int32_t list, bool whole) const {
    std::int32_t item = body_[static_cast<std::size_t>(list)].first;
    std::int32_t embedded = -1;
    if (!whole && item >= 0) {
        if (body_[static_cast<std::size_t>(item)].kind == BodyItem::kList) {
            // A multipart's leading lists are its children.
            while (item >= 0 && body_[static_cast<std::size_t>(item)].kind == BodyItem::kList) {
                item = Next(item);
            }
        } else if (AsciiEqualIgnoreCase(BodyText(item), "MESSAGE") &&
                   AsciiEqualIgnoreCase(BodyText(Next(item)), "RFC822")) {
            // The body after the envelope is the embedded message's root.
            std::int32_t at = item;
            for (int k = 0; k < 8 && at >= 0; ++k) {
                at = Next(at);
            }
            embedded = at;
        }
    }
    for (; item >= 0; item = Next(item)) {
        const BodyItem& entry = body_[static_cast<std::size_t>(item)];
        if (entry.kind == BodyItem::kBad) {
            return true;
        }
        if (entry.kind == BodyItem::kList && item != embedded && HasBadString(item, true)) {
            return true;
        }
    }
    return false;
}

void CFetchHeaderParser::BuildPart(std::int32_t list, BodyStructurePart& part, int depth) {
    std::int32_t item = body_[static_cast<std::size_t>(list)].first;
    if (item < 0) {
        return;
    }
    if (body_[static_cast<std::size_t>(item)].kind == BodyItem::kList) {
        // A multipart: its children, then the subtype and the extension data.
        std::uint32_t position = 0;
        for (; item >= 0 && body_[static_cast<std::size_t>(item)].kind == BodyItem::kList;
             item = Next(item)) {
            ++position;
            if (depth + 1 >= kMaxBodyDepth) {
                bodyTooDeep_ = true;
                continue;
            }
            if (HasBadString(item, false)) {
                partsLeftOut_ = true;
                continue;
            }
            BodyStructurePart* child = part.AddChild(std::make_unique<BodyStructurePart>());
            // A part left out before it keeps the number of every part after it.
            child->index = position;
            BuildPart(item, *child, depth + 1);
        }
        part.type = kMimeMultipart;
        const std::string_view subtype = BodyText(item);
        if (AsciiEqualIgnoreCase(subtype, "MIXED")) {
            part.subtype = kMimeMixed;
        } else if (AsciiEqualIgnoreCase(subtype, "APPLEDOUBLE")) {
            part.subtype = kMimeMixed;
            part.flags = BodyStructurePart::kAppleDouble;
        } else if (AsciiEqualIgnoreCase(subtype, "SIGNED")) {
            part.subtype = kMimeSigned;
        } else if (AsciiEqualIgnoreCase(subtype, "ALTERNATIVE")) {
            part.subtype = kMimeAlternative;
        } else {
            part.subtype = kMimeOther;
            part.subtypeText = BodyText(item);
        }
        item = Next(item);
        if (item >= 0) {
            ReadPartExtensions(item, part, false);
        }
        return;
    }
    const std::string_view type = BodyText(item);
    const std::int32_t subtypeItem = Next(item);
    const std::string_view subtype = BodyText(subtypeItem);
    static const struct {
        const char* name;
        std::uint8_t id;
    } kTypes[] = {{"TEXT", kMimeText},
                  {"APPLICATION", kMimeApplication},
                  {"AUDIO", kMimeAudio},
                  {"VIDEO", kMimeVideo},
                  {"IMAGE", kMimeImage}};
    part.type = kMimeNotSet;
    for (const auto& entry : kTypes) {
        if (AsciiEqualIgnoreCase(type, entry.name)) {
            part.type = entry.id;
        }
    }
    if (part.type == kMimeNotSet && AsciiEqualIgnoreCase(type, "MESSAGE") &&
        AsciiEqualIgnoreCase(subtype, "RFC822")) {
        part.type = kMimeMessage;
    } else if (part.type == kMimeNotSet) {
        part.type = kMimeOther;
        part.typeText = BodyText(item);
    }
    if (part.type == kMimeMessage) {
        part.subtype = kMimeRfc822;
    } else {
        part.subtype = SubtypeOf(subtype, part.type == kMimeText);
        if (part.subtype == kMimeOther) {
            part.subtypeText = BodyText(subtypeItem);
        }
    }
    const std::int32_t params = Next(subtypeItem);
    ReadParameters(params, part, true);
    const std::int32_t id = Next(params);
    if (id >= 0 && body_[static_cast<std::size_t>(id)].kind == BodyItem::kString) {
        part.contentId = BodyText(id);
    }
    const std::int32_t description = Next(id);
    const std::int32_t encoding = Next(description);
    if (encoding >= 0 && body_[static_cast<std::size_t>(encoding)].kind == BodyItem::kString &&
        part.encoding == 0) {
        const std::string_view text = BodyText(encoding);
        static const struct {
            const char* name;
            std::uint8_t id;
        } kEncodings[] = {{"7BIT", kMime7Bit},
                          {"8BIT", kMime8Bit},
                          {"BASE64", kMimeBase64},
                          {"QUOTED-PRINTABLE", kMimeQuotedPrintable},
                          {"BINARY", kMimeBinary}};
        for (const auto& entry : kEncodings) {
            if (AsciiEqualIgnoreCase(text, entry.name)) {
                part.encoding = entry.id;
            }
        }
        if (part.encoding == 0) {
            part.encodingText = BodyText(encoding);
        }
    }
    const std::int32_t size = Next(encoding);
    std::uint32_t octets = 0;
    if (ParseReplyNumber(BodyText(size), &octets)) {
        part.size = octets;
        part.sizeKnown = 1;
    }
    item = Next(size);
    if (part.type == kMimeText) {
        item = Next(item);  // lines
    } else if (part.type == kMimeMessage) {
        const std::int32_t envelope = item;
        if (envelope >= 0 && body_[static_cast<std::size_t>(envelope)].kind == BodyItem::kList &&
            part.name.empty()) {
            part.name = BodyText(Next(body_[static_cast<std::size_t>(envelope)].first));
        }
        const std::int32_t embedded = Next(envelope);
        if (embedded >= 0 && body_[static_cast<std::size_t>(embedded)].kind == BodyItem::kList) {
            if (depth + 1 >= kMaxBodyDepth) {
                bodyTooDeep_ = true;
            } else if (HasBadString(embedded, false)) {
                partsLeftOut_ = true;
            } else {
                BodyStructurePart* child = part.AddChild(std::make_unique<BodyStructurePart>());
                child->size = part.size;
                child->sizeKnown = part.sizeKnown;
                BuildPart(embedded, *child, depth + 1);
            }
        }
        item = Next(Next(embedded));  // lines
    }
    if (item >= 0) {
        ReadPartExtensions(item, part, true);
    }
}

}  // namespace sorvan
