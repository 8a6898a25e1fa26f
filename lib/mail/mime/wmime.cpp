/*
 * Writes a tree of MIME parts to a stream, headers before bodies. The transfer encoding is settled
 * first, because the headers name it and WriteBody encodes by it; a multipart repeats that
 * sequence for its children between boundary lines. Bodies are streams that must be able to seek,
 * as they are rewound before a scan and again before writing. WMimeCopy instead passes a slice of
 * an already parsed message through unchanged, and WMimeFromParsedPart builds a tree that mixes
 * both kinds.
 */
#include "lib/mail/mime/wmime.h"

#include <algorithm>
#include <string>

#include "lib/base/codec/base64_writer.h"
#include "lib/base/codec/qp_writer.h"
#include "lib/base/stream/chunker_stream.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/text/random.h"
#include "lib/mail/body_lines.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/mime/mime_parameter.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// A line longer than this is not sent as it stands.
constexpr std::size_t kLongLine = 78;
// Neither base64 nor quoted-printable text can contain "===", so a body encoded in either way
// cannot hold the boundary by chance.
constexpr std::string_view kBoundaryHead = "===sorvan=";
constexpr std::string_view kBoundaryTail = "=sorvan===";
constexpr std::string_view kPreamble =
    "This is a MIME message. You may need a MIME compliant mail user agent.";
constexpr std::string_view kCrLf = "\r\n";

// Body lines end at CR LF only; a NUL or a lone CR or LF is data.
constexpr std::uint32_t kBodyLineFlags = std::uint32_t{kLineEndCrLf} | kTokenStripDelimiter | kTokenNulIsText;

// Appending a null pointer to a std::string is undefined, so a keyword without a name becomes
// empty text.
const char* TextOrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// The result may point into `custom` and is good only until that string changes.
const char* KeywordOrCustom(std::uint8_t id, const std::string& custom) {
    return id == kMimeOther ? custom.c_str() : TextOrEmpty(MimeKeywordName(id));
}

// The mark counts only with at least one byte after it: FF FE 41 answers true, FF FE alone false.
bool StartsWithByteOrderMark(std::string_view line) {
    if (line.size() <= 2) {
        return false;
    }
    const auto first = static_cast<unsigned char>(line[0]);
    const auto second = static_cast<unsigned char>(line[1]);
    return (first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF);
}

}  // namespace

// Ten draws of four digits between a head and a tail of 10 characters each make 60, within the 70
// that MIME allows a boundary. With the closing NUL the buffer must hold 61.
void MakeBoundary(char (&buffer)[kMimeBoundaryBufferSize]) {
    char* at = std::copy(kBoundaryHead.begin(), kBoundaryHead.end(), buffer);
    for (int n = 0; n < 10; ++n) {
        std::uint32_t value = RandomInRange(0, 0x7FFFFFFF);
        // Each byte of the draw gives one digit: a low byte of 0x2F is 47 and gives '7', then the
        // shift brings up the next byte.
        for (int digit = 0; digit < 4; ++digit) {
            *at++ = static_cast<char>('0' + (value & 0xFF) % 10);
            value >>= 8;
        }
    }
    at = std::copy(kBoundaryTail.begin(), kBoundaryTail.end(), at);
    *at = '\0';
}

// A length of 0 writes an empty line, and `bytes` may then be null.
int StreamWriteLine(Stream& stream, const void* bytes, std::int32_t length) {
    if (length < 0 || (length > 0 && bytes == nullptr)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (length > 0 && stream.WriteFully(bytes, length) != length) {
        return -1;
    }
    return WriteText(stream, kCrLf) ? 0 : -1;
}

// The caller owns one reference to the result in each case. Where no encoder is needed, `out`
// itself comes back with a reference added, so the caller can release the result without knowing
// which it got.
Stream* WrapEncoder(int encoding, Stream* out) {
    if (encoding == kMimeBase64) {
        return new Base64Writer(out, true);
    }
    if (encoding == kMimeQuotedPrintable) {
        return new QPWriter(out);
    }
    return AddStreamRef(out);
}

// ParsedPart

std::uint8_t ParsedPart::Type() const {
    if (type != kMimeNotSet) {
        return type;
    }
    // A part that states no type takes a default that depends on its parent, which may have to ask
    // its own parent in turn. The walk ends at a part with a stated type or at the root.
    return parent != nullptr ? EffectiveMimeType(type, parent->Type(), parent->Subtype())
                             : EffectiveMimeType(type, kMimeNotSet, kMimeNotSet);
}

std::uint8_t ParsedPart::Subtype() const {
    if (subtype != kMimeNotSet) {
        return subtype;
    }
    // MIME makes message/rfc822 the default inside multipart/digest, where a part is usually a
    // whole message.
    const bool inDigest =
        parent != nullptr && parent->Type() == kMimeMultipart && parent->Subtype() == kMimeDigest;
    return inDigest ? kMimeRfc822 : kMimePlain;
}

Stream* ParsedPart::OpenRaw(Stream* source) const {
    // An end equal to start is accepted and gives an empty stream.
    if (source == nullptr || end < start) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    return new ChunkerStream(source, start, static_cast<std::int64_t>(end) - start);
}

// The child keeps a plain pointer back to this part, so the parent must stay at its address while
// the child lives. The returned reference survives later additions, because the list holds
// pointers to the parts.
ParsedPart& ParsedPart::AddChild(std::unique_ptr<ParsedPart> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return *children.back();
}

// WMime

WMime::~WMime() = default;

// The stream is lent: no reference is added for the caller.
Stream* WMime::GetBodyStream() {
    return body_;
}

// WriteChildren calls this before it writes a child, and a result other than 0 stops the whole
// multipart. EndPart follows only after a child that was written completely.
int WMime::BeginPart() {
    return 0;
}

int WMime::EndPart() {
    return 0;
}

int WMime::WriteOpening(Stream*) {
    return 0;
}

int WMime::WriteParts(Stream*) {
    return 0;
}

// The answer tells whether there is a body. Write does not need to know, while WriteHead refuses a
// missing body when its caller asked for one.
bool WMime::RewindBody() {
    Stream* body = GetBodyStream();
    if (body == nullptr) {
        return false;
    }
    body->Seek(0, kSeekBegin);
    return true;
}

const char* WMime::TypeText() const {
    return KeywordOrCustom(type_, customType_);
}

const char* WMime::SubtypeText() const {
    return KeywordOrCustom(subtype_, customSubtype_);
}

// The texts are used only where type_ or subtype_ is kMimeOther; the ids are not changed here.
void WMime::SetCustomType(std::string_view type, std::string_view subtype) {
    customType_.assign(type);
    customSubtype_.assign(subtype);
}

// Null removes the name, while "" sets an empty one that still goes out as `name=""`. A refused
// name leaves the earlier one in place.
int WMime::SetName(const char* name) {
    if (name == nullptr) {
        name_.clear();
        hasName_ = false;
        return 0;
    }
    if (!IsParameterValue(name)) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    name_.assign(name);
    hasName_ = true;
    return 0;
}

// Null removes the identifier. An empty one is refused, unlike an empty name, and the earlier one
// then stays.
int WMime::SetContentId(const char* contentId) {
    if (contentId == nullptr) {
        contentId_.clear();
        hasContentId_ = false;
        return 0;
    }
    if (!IsContentId(contentId)) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    contentId_.assign(contentId);
    hasContentId_ = true;
    return 0;
}

// The checks belong here because AppendParameter writes the name unquoted and tests neither text.
int WMime::AddParameter(std::string_view name, std::string_view value) {
    if (!IsMimeToken(name) || !IsParameterValue(value)) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    parameters_.emplace_back(name, value);
    return 0;
}

// An encoding that was given, or chosen by an earlier call, stands. The body scan, the step that
// sets utf8_, is then skipped.
int WMime::ChooseEncoding() {
    if (encoding_ != kMimeNotSet) {
        return 0;
    }
    // MIME does not allow base64 or quoted-printable on these types; the parts inside carry their
    // own encodings.
    if (type_ == kMimeMultipart || type_ == kMimeMessage) {
        encoding_ = kMime7Bit;
        return 0;
    }
    if (type_ != kMimeText) {
        encoding_ = kMimeBase64;
        return 0;
    }
    Stream* body = GetBodyStream();
    // Nothing is decided without a body, so a later call can still choose.
    if (body == nullptr) {
        return 0;
    }
    body->Seek(0, kSeekBegin);
    std::uint8_t chosen = kMimeNotSet;
    // Returning false ends the scan where no later line could change the result: at a byte order
    // mark or a high byte. A control byte, a long line or a trailing blank only notes
    // quoted-printable and reads on, since a later high byte must still set utf8_ and a later mark
    // still asks for base64.
    const int result = ForEachBodyLine(body, kBodyLineFlags, [&](std::string_view line, bool) {
        if (StartsWithByteOrderMark(line)) {
            chosen = kMimeBase64;
            return false;
        }
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80) {
                utf8_ = true;
                chosen = kMimeQuotedPrintable;
                return false;
            }
            if (byte < 0x20 && byte != '\t') {
                chosen = kMimeQuotedPrintable;
            }
        }
        // A line of 78 bytes passes and one of 79 does not. Blanks and tabs at a line end are
        // encoded because mail gateways may strip them.
        if (chosen == kMimeNotSet &&
            (line.size() > kLongLine || (!line.empty() && (line.back() == ' ' || line.back() == '\t')))) {
            chosen = kMimeQuotedPrintable;
        }
        return true;
    });
    // A read that failed part-way must not let a guess through: the part is not written.
    if (result != 0) {
        return -1;
    }
    // The scan has used up the body, so it goes back to the start for the writing.
    body->Seek(0, kSeekBegin);
    encoding_ = chosen != kMimeNotSet ? chosen : static_cast<std::uint8_t>(kMime7Bit);
    return 0;
}

int WMime::Write(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    RewindBody();
    if (ChooseEncoding() != 0 || WriteHeaders(out) != 0 || WriteBody(out) != 0) {
        return -1;
    }
    return 0;
}

// Writes the part up to the place where its content begins, leaving the content to the caller. For
// a multipart that includes the first boundary line.
int WMime::WriteHead(Stream* out, bool needBody) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (!RewindBody() && needBody) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    if (ChooseEncoding() != 0 || WriteHeaders(out) != 0) {
        return -1;
    }
    // A multipart whose opening failed would go on from a half-written line. A copied part has no
    // opening of its own: its refusal is not a failure of the head.
    const int opening = WriteOpening(out);
    if (opening != 0 && dynamic_cast<WMimeMultipart*>(this) != nullptr) {
        return -1;
    }
    return 0;
}

// Finishes the Content-Type line that WriteHeaders began. A parameter goes on a line of its own
// that starts with a tab, which makes it a continuation of the same field.
int WMime::WriteContentTypeParameters(Stream& out) const {
    std::string text;
    if (hasName_) {
        text.append(";\r\n\t");
        AppendParameter(text, "name", name_);
    }
    for (const auto& [name, value] : parameters_) {
        text.append(";\r\n\t");
        AppendParameter(text, name, value);
    }
    if (utf8_) {
        text.append(";\r\n\tcharset=\"utf-8\"");
    }
    text.append(kCrLf);
    return WriteText(out, text) ? 0 : -1;
}

int WMime::WriteHeaders(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::string encodingLine = "Content-Transfer-Encoding: ";
    encodingLine.append(TextOrEmpty(MimeKeywordName(encoding_))).append(kCrLf);
    if (type_ == kMimeNotSet) {
        return WriteText(*out, encodingLine) ? WriteStateResult(*out) : -1;
    }
    std::string text = "Content-Type: ";
    text.append(TypeText()).append("/").append(SubtypeText());
    if (!WriteText(*out, text) || WriteContentTypeParameters(*out) != 0 || !WriteText(*out, encodingLine)) {
        return -1;
    }
    text.clear();
    if (disposition_ != kMimeNotSet) {
        text.append("Content-Disposition: ").append(TextOrEmpty(MimeKeywordName(disposition_)));
        // The name went out as `name` in Content-Type already; mail readers differ in which of the
        // two they look at.
        if (hasName_) {
            text.append(";\r\n\t");
            AppendParameter(text, "filename", name_);
        }
        text.append(kCrLf);
    }
    if (hasContentId_) {
        text.append("Content-ID: <").append(contentId_).append(">\r\n");
    }
    // The empty line ends the headers; without it the start of the body would be read as more
    // fields.
    text.append(kCrLf);
    return WriteText(*out, text) ? WriteStateResult(*out) : -1;
}

int WMime::WriteBody(Stream* out) {
    Stream* body = GetBodyStream();
    if (out == nullptr || body == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    body->Seek(0, kSeekBegin);
    // A body that already failed would give an empty or cut part that looks whole.
    const StreamState before = body->ReadState();
    if (before == kStreamError || before == kStreamTimedOut) {
        return -1;
    }
    if (encoding_ == kMimeBase64 || encoding_ == kMimeQuotedPrintable) {
        StreamPtr encoder(WrapEncoder(encoding_, out));
        // Both encodings that get here must give an EncodingWriter, because Finish is called
        // through this pointer.
        auto* writer = dynamic_cast<EncodingWriter*>(encoder.Get());
        std::int64_t count = 0;
        // Releasing a writer finishes its text but hides a failure: Finish says whether it went out.
        if (body->CopyTo(*encoder, &count) != 0 || writer->Finish() != 0) {
            return -1;
        }
        return WriteStateResult(*out);
    }
    return WriteBodyLines(body, kBodyLineFlags, false, *out);
}

// WMimeStream

WMimeStream::WMimeStream(Stream* body, std::uint8_t type, std::uint8_t subtype, std::uint8_t encoding,
                         std::uint8_t disposition, const char* name) {
    body_ = body;
    type_ = type;
    subtype_ = subtype;
    encoding_ = encoding;
    disposition_ = disposition;
    // A constructor cannot return the refusal of a name with a control byte; the name is then just
    // not set.
    SetName(name);
}

// WMimeMultipart

WMimeMultipart::WMimeMultipart(std::uint8_t subtype) {
    type_ = kMimeMultipart;
    subtype_ = subtype;
    // With the encoding fixed here, ChooseEncoding returns at once and looks for no body.
    encoding_ = kMime7Bit;
    MakeBoundary(boundary_);
}

WMimeMultipart::~WMimeMultipart() = default;

// The multipart owns the new part. The pointer is for further settings and ends with the multipart
// or with a RemoveParts that matches.
WMime* WMimeMultipart::AddStream(Stream* body, std::uint8_t type, std::uint8_t subtype, std::uint8_t encoding,
                                 std::uint8_t disposition, const char* name) {
    children_.push_back(std::make_unique<WMimeStream>(body, type, subtype, encoding, disposition, name));
    return children_.back().get();
}

// Takes ownership, so `part` must come from new and belong to nobody else. Null is ignored.
void WMimeMultipart::AddPart(WMime* part) {
    if (part != nullptr) {
        children_.emplace_back(part);
    }
}

// Looks at direct children only and destroys those that match, along with pointers to them held
// elsewhere.
void WMimeMultipart::RemoveParts(std::uint8_t type, std::uint8_t subtype) {
    std::erase_if(children_, [&](const std::unique_ptr<WMime>& child) {
        return child->type() == type && child->subtype() == subtype;
    });
}

// Call this before the headers go out: they announce the boundary that the delimiters must repeat.
void WMimeMultipart::NewBoundary() {
    MakeBoundary(boundary_);
}

// Other report types are stored as well, but WriteHeaders names just the two it tests for.
void WMimeMultipart::SetReport(std::uint8_t reportType) {
    report_ = true;
    reportType_ = reportType;
}

int WMimeMultipart::WriteHeaders(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::string text = "Content-Type: ";
    text.append(TypeText()).append("/").append(SubtypeText());
    if (report_ && (reportType_ == kMimeDispositionNotification || reportType_ == kMimeDeliveryStatus)) {
        text.append(";  report-type=").append(MimeKeywordName(reportType_));
    }
    // The boundary holds '=', which a token may not, so it has to be quoted.
    text.append(";\r\n\tboundary=\"").append(boundary_).append("\"\r\n\r\n");
    return WriteText(*out, text) ? WriteStateResult(*out) : -1;
}

// The CR LF before "--" belongs to the delimiter, not to the part ahead of it. With boundary B and
// two children the stream gets "\r\n--B", "\r\n", the first child, "\r\n--B", "\r\n", the second
// child, "\r\n--B" and "--\r\n"; with no children it is "\r\n--B--\r\n".
int WMimeMultipart::WriteChildren(Stream& out) {
    std::string delimiter = "\r\n--";
    delimiter.append(boundary_);
    if (!WriteText(out, delimiter)) {
        return -1;
    }
    for (const auto& child : children_) {
        if (child->BeginPart() != 0 || !WriteText(out, kCrLf)) {
            return -1;
        }
        if (Stream* body = child->GetBodyStream(); body != nullptr) {
            body->Seek(0, kSeekBegin);
        }
        // These calls are virtual: a child that is a multipart comes back into WriteChildren with
        // its own boundary.
        if (child->ChooseEncoding() != 0 || child->WriteHeaders(&out) != 0 || child->WriteBody(&out) != 0 ||
            !WriteText(out, delimiter)) {
            return -1;
        }
        child->EndPart();
    }
    if (!WriteText(out, "--\r\n")) {
        return -1;
    }
    return WriteStateResult(out);
}

int WMimeMultipart::WriteBody(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (preamble_ && !WriteText(*out, kPreamble)) {
        return -1;
    }
    return WriteChildren(*out);
}

// Gives the same output as WriteBody without the preamble.
int WMimeMultipart::WriteParts(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return WriteChildren(*out);
}

// Ends just after the first boundary line, so the next bytes written must be the headers of a
// part.
int WMimeMultipart::WriteOpening(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::string text(kPreamble);
    text.append("\r\n--").append(boundary_).append(kCrLf);
    return WriteText(*out, text) ? WriteStateResult(*out) : -1;
}

// WMimeCopy

WMimeCopy::WMimeCopy(Stream* source, const ParsedPart& part) : source_(AddStreamRef(source)), part_(part) {
    // Defaults taken from the parent are resolved here, so the part is known by its effective type
    // even where its headers state none.
    type_ = part.Type();
    subtype_ = part.Subtype();
    // Any set value keeps ChooseEncoding from scanning; the encoding line that readers see is the
    // one in the copied bytes.
    encoding_ = kMime8Bit;
}

WMimeCopy::~WMimeCopy() = default;

int WMimeCopy::BeginPart() {
    return 0;
}

// Sends the whole slice from start to end in this step, which is why WriteBody adds nothing.
int WMimeCopy::WriteHeaders(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    StreamPtr raw(part_.OpenRaw(source_.Get()));
    if (!raw) {
        return -1;
    }
    std::int64_t count = 0;
    if (raw->CopyTo(*out, &count) != 0) {
        return -1;
    }
    // A source shorter than the parsed part must not pass for the whole part.
    if (count != static_cast<std::int64_t>(part_.end) - part_.start) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    return 0;
}

int WMimeCopy::WriteBody(Stream*) {
    return 0;
}

int WMimeCopy::WriteOpening(Stream*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int WMimeCopy::WriteParts(Stream*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

std::unique_ptr<WMime> WMimeFromParsedPart(Stream* source, const ParsedPart& part) {
    const std::uint8_t subtype = part.Subtype();
    // Only mixed and alternative multiparts are rebuilt, with new boundaries, so that parts can be
    // added or removed. Anything else is copied byte for byte with whatever it contains: a
    // multipart/signed inside a mixed one becomes a single WMimeCopy, and the bytes its signature
    // covers stay as they were.
    if (part.type == kMimeMultipart && (subtype == kMimeMixed || subtype == kMimeAlternative)) {
        auto multipart = std::make_unique<WMimeMultipart>(subtype);
        for (const auto& child : part.children) {
            // AddPart takes over the released pointer.
            multipart->AddPart(WMimeFromParsedPart(source, *child).release());
        }
        return multipart;
    }
    return std::make_unique<WMimeCopy>(source, part);
}

}  // namespace sorvan
