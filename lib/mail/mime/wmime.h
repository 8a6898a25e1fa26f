// Writers of MIME body parts: a part whose body is read from a stream, a multipart that owns its
// children and separates them with a generated boundary, and a part copied byte for byte from a
// parsed message. The message-level header lines are written before a part by its caller (the
// entity writer of mime_entity.h); a part's own header lines continue that block.
//
// Types, subtypes, transfer encodings and dispositions are keyword ids (mime_keywords.h); id 1
// means that the part's custom text is used. Every operation answers 0, or -1 at the first step
// that failed (the output may then hold a partial part).
//
// Parameter values, names and Content-IDs come from callers and, through them, from users and
// peers: a value that is not a MIME token is written quoted (backslash before `"` and `\`), a name
// or value with bytes of 0x80 and above is written in RFC 2231 form as UTF-8, and a control byte
// in any of them, or a blank, `<` or `>` in a Content-ID, is refused (the setter answers -1 and the
// part is not changed), so no text a caller hands in can end the header or add lines to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/mail/mime_keywords.h"

namespace sorvan {

// "===sorvan=", 40 decimal digits, "=sorvan===".
inline constexpr int kMimeBoundaryLength = 60;
inline constexpr int kMimeBoundaryBufferSize = kMimeBoundaryLength + 1;

// Fills `buffer` with a new boundary and its NUL. Each of ten random 31-bit numbers gives four
// digits, one per byte from the least significant: the byte's value modulo 10.
void MakeBoundary(char (&buffer)[kMimeBoundaryBufferSize]);

// Writes `length` bytes and CR LF: 0, or -1 when either write is short.
int StreamWriteLine(Stream& stream, const void* bytes, std::int32_t length);

// A new base64 writer with line breaks over `out` (id 35), a new quoted-printable writer (36), or
// `out` itself with one more reference (any other id). The caller releases the result.
Stream* WrapEncoder(int encoding, Stream* out);

// A part of a message read by a MIME parser: offsets into its source stream and its keyword ids
// (0 when absent). Parsed parts come from outside; the writer tree only reads them.
struct ParsedPart {
    std::uint32_t start = 0;
    std::uint32_t body = 0;
    std::uint32_t end = 0;
    std::uint8_t type = kMimeNotSet;
    std::uint8_t subtype = kMimeNotSet;
    const ParsedPart* parent = nullptr;
    std::vector<std::unique_ptr<ParsedPart>> children;

    std::uint32_t HeaderLength() const { return body - start; }
    std::uint32_t BodyLength() const { return end - body; }
    // Type and subtype with the defaults of the parent ("message/rfc822" in a multipart/digest,
    // else "text/plain").
    std::uint8_t Type() const;
    std::uint8_t Subtype() const;
    // A window over start ... end of `source` (one reference taken); the caller releases it.
    Stream* OpenRaw(Stream* source) const;
    // Appends a child whose parent is this part and returns it.
    ParsedPart& AddChild(std::unique_ptr<ParsedPart> child);
};

class WMime {
public:
    WMime() = default;
    virtual ~WMime();
    WMime(const WMime&) = delete;
    WMime& operator=(const WMime&) = delete;

    // Rewinds the body, chooses the transfer encoding when it is 0, writes the headers and the
    // body.
    int Write(Stream* out);
    // Rewinds the body (without one: -1 when `needBody`), chooses the encoding, writes the headers
    // and the opening of a multipart (its preamble and first boundary line).
    int WriteHead(Stream* out, bool needBody);

    // Chooses the transfer encoding of a part whose encoding is 0 from its type and, for text, its
    // body (see the source for the rules). -1 when a read of the body fails.
    int ChooseEncoding();

    const char* TypeText() const;
    const char* SubtypeText() const;

    std::uint8_t type() const { return type_; }
    std::uint8_t subtype() const { return subtype_; }
    std::uint8_t encoding() const { return encoding_; }
    std::uint8_t disposition() const { return disposition_; }
    bool utf8() const { return utf8_; }

    void SetEncoding(std::uint8_t id) { encoding_ = id; }
    void SetDisposition(std::uint8_t id) { disposition_ = id; }
    void SetUtf8(bool on) { utf8_ = on; }
    // Custom texts, used with id 1.
    void SetCustomType(std::string_view type, std::string_view subtype);
    // Each -1 when the text holds what the header may not (see the top of this file); null clears.
    int SetName(const char* name);
    int SetContentId(const char* contentId);
    // Appends a "Content-Type" parameter; the name must be a token.
    int AddParameter(std::string_view name, std::string_view value);

    // The stream the body is read from, or null.
    virtual Stream* GetBodyStream();
    // Called before a child is written inside a multipart (nonzero refuses it) and after.
    virtual int BeginPart();
    virtual int EndPart();
    virtual int WriteHeaders(Stream* out);
    virtual int WriteBody(Stream* out);
    virtual int WriteOpening(Stream* out);
    virtual int WriteParts(Stream* out);

protected:
    // The header lines of a part after "Content-Type: type/subtype".
    int WriteContentTypeParameters(Stream& out) const;
    // Seeks the body to its start; false when there is none.
    bool RewindBody();

    std::uint8_t type_ = kMimeNotSet;
    std::uint8_t subtype_ = kMimeNotSet;
    std::uint8_t encoding_ = kMimeNotSet;
    std::uint8_t disposition_ = kMimeInline;
    bool utf8_ = false;
    std::string contentId_;
    bool hasContentId_ = false;
    std::string customType_;
    std::string customSubtype_;
    std::string name_;
    bool hasName_ = false;
    std::vector<std::pair<std::string, std::string>> parameters_;
    Stream* body_ = nullptr;
};

// A part whose body is read from a stream the caller keeps alive until the part is written.
class WMimeStream : public WMime {
public:
    // `name` is copied; one that WMime::SetName refuses leaves the part without a name.
    WMimeStream(Stream* body, std::uint8_t type, std::uint8_t subtype, std::uint8_t encoding,
                std::uint8_t disposition, const char* name);
};

class WMimeMultipart : public WMime {
public:
    explicit WMimeMultipart(std::uint8_t subtype);
    ~WMimeMultipart() override;

    // A new WMimeStream appended as the last child; the multipart owns it.
    WMime* AddStream(Stream* body, std::uint8_t type, std::uint8_t subtype, std::uint8_t encoding,
                     std::uint8_t disposition, const char* name);
    // Appends `part` as the last child and takes ownership.
    void AddPart(WMime* part);
    // Destroys every child with these ids.
    void RemoveParts(std::uint8_t type, std::uint8_t subtype);
    void NewBoundary();
    // A multipart/report of the kind 42 ("disposition-notification") or 45 ("delivery-status").
    void SetReport(std::uint8_t reportType);
    void SetPreamble(bool on) { preamble_ = on; }

    const char* Boundary() const { return boundary_; }
    int ChildCount() const { return static_cast<int>(children_.size()); }
    WMime* Child(int index) const { return children_[static_cast<std::size_t>(index)].get(); }

    int WriteHeaders(Stream* out) override;
    int WriteBody(Stream* out) override;
    int WriteOpening(Stream* out) override;
    int WriteParts(Stream* out) override;

private:
    int WriteChildren(Stream& out);

    char boundary_[kMimeBoundaryBufferSize];
    std::vector<std::unique_ptr<WMime>> children_;
    bool report_ = false;
    std::uint8_t reportType_ = kMimeNotSet;
    bool preamble_ = true;
};

// A part copied as it stands, header and body, from the source it was parsed from.
class WMimeCopy : public WMime {
public:
    // Takes one reference to `source`; `part` must outlive the writer.
    WMimeCopy(Stream* source, const ParsedPart& part);
    ~WMimeCopy() override;

    int BeginPart() override;
    int WriteHeaders(Stream* out) override;
    int WriteBody(Stream* out) override;
    int WriteOpening(Stream* out) override;
    int WriteParts(Stream* out) override;

private:
    StreamPtr source_;
    const ParsedPart& part_;
};

// The writer tree of a parsed part: a multipart/mixed or multipart/alternative becomes a
// WMimeMultipart of the trees of its children, every other part a WMimeCopy. The caller owns it.
std::unique_ptr<WMime> WMimeFromParsedPart(Stream* source, const ParsedPart& part);

}  // namespace sorvan
