/*
 * Compares the output of the part writers with exact text, using memory streams as bodies and a
 * string stream as output. Random boundaries are read back from the multipart under test and put
 * into the expected text. Scripted streams with a failing read or a limited number of accepted
 * bytes show that errors come back as -1. Parsed parts are built by hand as offsets into a source
 * string, so the copying writers are tested without a parser. Several tests depend on the order
 * inside a write: the body is rewound, the encoding chosen, and only then are headers and body
 * written.
 */
#include "lib/mail/mime/wmime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/mail/mime/mime_parameter.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// The type and body are the input; the encoding and the UTF-8 flag are what ChooseEncoding must
// leave in the part. The body is a std::string so that it can hold NUL bytes.
struct EncodingCase {
    std::uint8_t type;
    std::string body;
    std::uint8_t encoding;
    bool utf8;
};

// The encoding a part gets when none is given.
TEST(WMimeTest, EncodingChoice) {
    // One more than the 78 characters that still pass as 7bit in the table below.
    const std::string longLine(79, 'x');
    // Only text is scanned. There a blank at the end of a line, a line over 78 characters, a
    // control byte other than tab or a high byte leads to quoted-printable, and a byte-order mark
    // with more text after it leads to base64. Message and multipart stay 7bit whatever their
    // bytes, and the remaining types get base64 even when empty.
    const EncodingCase cases[] = {
        {kMimeText, "abc\r\n", kMime7Bit, false},
        {kMimeText, "", kMime7Bit, false},
        {kMimeText, "abc \r\n", kMimeQuotedPrintable, false},
        {kMimeText, "abc\t", kMimeQuotedPrintable, false},
        {kMimeText, std::string(78, 'x') + "\r\n", kMime7Bit, false},
        {kMimeText, longLine + "\r\n", kMimeQuotedPrintable, false},
        {kMimeText, "caf\xc3\xa9\r\n", kMimeQuotedPrintable, true},
        {kMimeText,
         "a\x01"
         "b\r\ntrailing \r\n",
         kMimeQuotedPrintable, false},
        {kMimeText, "a\tb\r\n", kMime7Bit, false},
        {kMimeText, std::string("a\0b", 3), kMimeQuotedPrintable, false},
        // A lone CR or LF is a control byte inside a line, which ends at CR LF only.
        {kMimeText, "a\nb", kMimeQuotedPrintable, false},
        {kMimeText,
         std::string("\xff\xfe"
                     "a\0",
                     4),
         kMimeBase64, false},
        {kMimeText, std::string("\xfe\xff\0a", 4), kMimeBase64, false},
        // A byte-order mark alone is no UTF-16 text: its high bytes make the text UTF-8.
        {kMimeText, "\xff\xfe", kMimeQuotedPrintable, true},
        // The scan stops at the first high byte; a later mark changes nothing.
        {kMimeText, "\xc3\xa9\r\n\xff\xfexyz", kMimeQuotedPrintable, true},
        {kMimeText, "abc \r\n\xff\xfexyz", kMimeBase64, false},
        {kMimeImage, "abc", kMimeBase64, false},
        {kMimeApplication, "", kMimeBase64, false},
        {kMimeNotSet, "abc", kMimeBase64, false},
        {kMimeOther, "abc", kMimeBase64, false},
        {kMimeMessage, "\xff\xfe", kMime7Bit, false},
        {kMimeMultipart, "", kMime7Bit, false},
    };
    for (const auto& c : cases) {
        ReadOnlyMemoryStream body(c.body.data(), static_cast<std::int64_t>(c.body.size()));
        // A fresh part for each case, because an encoding that is already set would not be chosen
        // again.
        WMimeStream part(&body, c.type, kMimePlain, kMimeNotSet, kMimeInline, nullptr);
        EXPECT_EQ(part.ChooseEncoding(), 0);
        EXPECT_EQ(part.encoding(), c.encoding) << c.body;
        EXPECT_EQ(part.utf8(), c.utf8) << c.body;
    }
    WMimeStream noBody(nullptr, kMimeText, kMimePlain, kMimeNotSet, kMimeInline, nullptr);
    // A text part without a body is no error here: the call answers 0 and the encoding stays
    // unset.
    EXPECT_EQ(noBody.ChooseEncoding(), 0);
    EXPECT_EQ(noBody.encoding(), kMimeNotSet);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value, so after a failed
// write the caller still gets the partial text. The text is copied before the stream goes away.
std::string Written(WMime& part) {
    StringStream out;
    EXPECT_EQ(part.Write(&out), 0);
    return std::string(out.Text());
}

// Fixes the order of the header: the name, the added parameters as they were added, then the
// charset. The charset appears only because the scan, which runs before the headers are written,
// found the bytes C3 A9; the body shows them as =C3=A9 while its CR LF stay real line ends.
TEST(WMimeTest, TextPartHeadersAndBody) {
    const std::string text = "caf\xc3\xa9\r\nline two\r\n";
    ReadOnlyMemoryStream body(text.data(), static_cast<std::int64_t>(text.size()));
    WMimeStream part(&body, kMimeText, kMimePlain, kMimeNotSet, kMimeAttachment, "a.txt");
    ASSERT_EQ(part.SetContentId("id1@host"), 0);
    ASSERT_EQ(part.AddParameter("format", "flowed"), 0);
    EXPECT_EQ(Written(part),
              "Content-Type: text/plain;\r\n\tname=a.txt;\r\n\tformat=flowed;\r\n\tcharset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "Content-Disposition: attachment;\r\n\tfilename=a.txt\r\n"
              "Content-ID: <id1@host>\r\n\r\n"
              "caf=C3=A9\r\nline two\r\n");
}

// The last line has no line end and must not gain one. With the disposition unset, no
// Content-Disposition line is written.
TEST(WMimeTest, SevenBitBodyIsCopiedLineByLine) {
    const std::string text = "one\r\ntwo\r\nno end";
    ReadOnlyMemoryStream body(text.data(), static_cast<std::int64_t>(text.size()));
    WMimeStream part(&body, kMimeText, kMimeHtml, kMimeNotSet, kMimeNotSet, nullptr);
    EXPECT_EQ(Written(part), "Content-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + text);
    // A second write reads the body from its start again.
    EXPECT_EQ(Written(part), "Content-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + text);
}

// Without a type the name and the disposition are dropped too, although both were given.
TEST(WMimeTest, TypeZeroWritesOnlyTheEncoding) {
    const std::string text = "x";
    ReadOnlyMemoryStream body(text.data(), 1);
    WMimeStream part(&body, kMimeNotSet, kMimeNotSet, kMime8Bit, kMimeInline, "n");
    EXPECT_EQ(Written(part), "Content-Transfer-Encoding: 8bit\r\nx");
}

TEST(WMimeTest, CustomTypeTexts) {
    const std::string text = "x";
    ReadOnlyMemoryStream body(text.data(), 1);
    WMimeStream part(&body, kMimeOther, kMimeOther, kMime7Bit, kMimeNotSet, nullptr);
    // The custom texts take effect because type and subtype are both kMimeOther; a part with
    // another id would keep its keyword text.
    part.SetCustomType("model", "x-shape");
    EXPECT_STREQ(part.TypeText(), "model");
    EXPECT_EQ(Written(part), "Content-Type: model/x-shape\r\nContent-Transfer-Encoding: 7bit\r\n\r\nx");
}

// Names, parameters and Content-IDs cannot end the header or add lines to it.
TEST(WMimeTest, ParameterTexts) {
    // A token is written bare. A blank, ";" or "=" calls for quotes, and inside them a quote or
    // backslash gets a backslash. An empty value becomes a pair of quotes. A high byte switches to
    // the extended form, where the apostrophe must become %27 because apostrophes separate
    // charset, language and value there.
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"plain.txt", "n=plain.txt"},
        {"two words.txt", "n=\"two words.txt\""},
        {"q\"uo\\te", "n=\"q\\\"uo\\\\te\""},
        {"a;b=c", "n=\"a;b=c\""},
        {"", "n=\"\""},
        {"caf\xc3\xa9 it's 100%.txt", "n*=utf-8''caf%C3%A9%20it%27s%20100%25.txt"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendParameter(out, "n", c.value);
        EXPECT_EQ(out, c.written) << c.value;
    }
    WMimeStream part(nullptr, kMimeText, kMimePlain, kMime7Bit, kMimeInline, "ok");
    // Tab and DEL count as control bytes and are refused like CR and LF. Quoting would not help,
    // since a line end inside quotes still ends the header line.
    for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "tab\there", "del\x7f"}) {
        EXPECT_EQ(part.SetName(bad), -1) << bad;
        // Read right after SetName, before the other setters can change the last error.
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        EXPECT_EQ(part.AddParameter("p", bad), -1) << bad;
        EXPECT_EQ(part.SetContentId(bad), -1) << bad;
    }
    // These are refused for a Content-ID only; as parameter values the empty text and "a b" would
    // be quoted. The id is written between angle brackets, so one inside it would end it early or
    // open another.
    for (const char* bad : {"", "a b", "<a>", "a>b", "a<b"}) {
        EXPECT_EQ(part.SetContentId(bad), -1) << bad;
    }
    // A parameter's name, unlike its value, has no quoted or extended form here, so anything but a
    // token is refused.
    for (const char* bad : {"", "a b", "a=b", "a\"", "\xc3\xa9"}) {
        EXPECT_EQ(part.AddParameter(bad, "v"), -1) << bad;
    }
    EXPECT_EQ(part.SetContentId("part1.x@y"), 0);
    // A refused text leaves what was set.
    WMimeStream named(nullptr, kMimeText, kMimePlain, kMime7Bit, kMimeInline, "bad\r\nname");
    StringStream out;
    EXPECT_EQ(named.WriteHeaders(&out), 0);
    // Looking for "name" covers both places where the refused text could appear, since "filename"
    // contains it.
    EXPECT_EQ(out.Text().find("name"), std::string_view::npos);
}

// Besides the form, checks that boundaries do not repeat. With 40 random digits a chance repeat
// among 100000 is practically impossible, so one would point to the source of the random numbers.
TEST(WMimeTest, BoundaryForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        char boundary[kMimeBoundaryBufferSize];
        // Filled with a letter that a boundary cannot contain, so a byte left unwritten or a
        // missing NUL shows up in the checks below.
        std::memset(boundary, 'z', sizeof boundary);
        MakeBoundary(boundary);
        ASSERT_EQ(std::strlen(boundary), 60u);
        const std::string text(boundary);
        // 10 characters of prefix, 40 digits (ten numbers of four digits each) and 10 of suffix
        // make up the 60.
        ASSERT_EQ(text.substr(0, 10), "===sorvan=");
        ASSERT_EQ(text.substr(50), "=sorvan===");
        ASSERT_EQ(text.substr(10, 40).find_first_not_of("0123456789"), std::string::npos) << text;
        ASSERT_TRUE(seen.insert(text).second) << "repeated: " << text;
    }
}

// A CR LF is written before each boundary line after a part, whether or not the body ends in one.
// "part one" therefore shows two line ends, its own and the boundary's, and "part two" just the
// boundary's, so a reader can recover both bodies exactly.
TEST(WMimeTest, MultipartLayout) {
    const std::string one = "part one\r\n";
    const std::string two = "part two";
    ReadOnlyMemoryStream body1(one.data(), static_cast<std::int64_t>(one.size()));
    ReadOnlyMemoryStream body2(two.data(), static_cast<std::int64_t>(two.size()));
    WMimeMultipart multipart(kMimeMixed);
    multipart.AddStream(&body1, kMimeText, kMimePlain, kMimeNotSet, kMimeNotSet, nullptr);
    multipart.AddStream(&body2, kMimeText, kMimePlain, kMimeNotSet, kMimeNotSet, nullptr);
    // A copy, because Boundary() points into the multipart's own buffer, which NewBoundary
    // overwrites further down.
    const std::string b = multipart.Boundary();
    const std::string head = "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    EXPECT_EQ(Written(multipart),
              "Content-Type: multipart/mixed;\r\n\tboundary=\"" + b +
                  "\"\r\n\r\n"
                  "This is a MIME message. You may need a MIME compliant mail user agent.\r\n--" +
                  b + "\r\n" + head + one + "\r\n--" + b + "\r\n" + head + two + "\r\n--" + b + "--\r\n");
    multipart.NewBoundary();
    EXPECT_NE(b, multipart.Boundary());
    multipart.RemoveParts(kMimeText, kMimePlain);
    EXPECT_EQ(multipart.ChildCount(), 0);
}

// The report type stays on the first line after two blanks, while the boundary goes to a
// continuation line. WriteHeaders alone stops at the blank line: the preamble and the first
// boundary line belong to the opening.
TEST(WMimeTest, ReportHeaderKeepsTwoSpaces) {
    WMimeMultipart report(kMimeReport);
    report.SetReport(kMimeDeliveryStatus);
    StringStream out;
    EXPECT_EQ(report.WriteHeaders(&out), 0);
    EXPECT_EQ(out.Text(), "Content-Type: multipart/report;  report-type=delivery-status;\r\n\tboundary=\"" +
                              std::string(report.Boundary()) + "\"\r\n\r\n");
}

TEST(WMimeTest, WriteHeadAndParts) {
    WMimeMultipart multipart(kMimeAlternative);
    StringStream out;
    EXPECT_EQ(multipart.WriteHead(&out, false), 0);
    // A multipart has no body stream, so asking for one fails. It fails before anything is
    // written: the text compared below holds the first head only.
    EXPECT_EQ(multipart.WriteHead(&out, true), -1);
    const std::string b = multipart.Boundary();
    EXPECT_EQ(out.Text(),
              "Content-Type: multipart/alternative;\r\n\tboundary=\"" + b +
                  "\"\r\n\r\nThis is a MIME message. You may need a MIME compliant mail user agent.\r\n--" +
                  b + "\r\n");
    ScriptedStream failing;
    // Three bytes less than the whole head, so the output runs out at the very end of the first
    // boundary line and even that short write must be reported.
    failing.writeBudget = static_cast<std::int64_t>(out.Text().size()) - 3;
    EXPECT_EQ(multipart.WriteHead(&failing, false), -1);
}

TEST(WMimeTest, StreamWriteLine) {
    StringStream out;
    // An empty line still writes its CR LF, so a length of 0 is a valid call.
    EXPECT_EQ(StreamWriteLine(out, "", 0), 0);
    EXPECT_EQ(StreamWriteLine(out, "ab", 2), 0);
    EXPECT_EQ(out.Text(), "\r\nab\r\n");
    ScriptedStream full;
    // The line needs four bytes; with three, the text and the CR fit but the LF does not, which
    // must count as a failure.
    full.writeBudget = 3;
    EXPECT_EQ(StreamWriteLine(full, "ab", 2), -1);
}

// A body that fails, or an output that does not take the part, gives -1.
TEST(WMimeTest, FailuresGiveMinusOne) {
    for (const std::uint8_t encoding : {kMimeNotSet, kMime7Bit, kMimeBase64, kMimeQuotedPrintable}) {
        ScriptedStream body(std::string(20000, 'a'));
        // The failure is set well inside the 20000 bytes, so a writer that checks only its first
        // read would miss it.
        body.readFailures[9000] = ERROR_GEN_FAILURE;
        WMimeStream part(&body, kMimeText, kMimePlain, encoding, kMimeInline, nullptr);
        StringStream out;
        EXPECT_EQ(part.Write(&out), -1) << int(encoding);
        // The choice of encoding fails before any header is written.
        if (encoding == kMimeNotSet) {
            // The encoding is chosen before the headers because they name it, hence a failed scan
            // leaves the output empty. The encoding also stays 0, so a later write would choose
            // anew.
            EXPECT_EQ(out.Text(), "");
            EXPECT_EQ(part.encoding(), kMimeNotSet);
        }
    }
    // A body whose read state already shows an error.
    ScriptedStream broken("abc");
    broken.readState = kStreamError;
    broken.seekable = false;
    WMimeStream part(&broken, kMimeText, kMimePlain, kMime7Bit, kMimeInline, nullptr);
    StringStream out;
    EXPECT_EQ(part.Write(&out), -1);
    WMimeStream noBody(nullptr, kMimeText, kMimePlain, kMime7Bit, kMimeInline, nullptr);
    // ChooseEncoding alone accepts a missing body, but writing a plain part without one does not.
    EXPECT_EQ(noBody.Write(&out), -1);
    // Outputs that stop at every point of a multipart.
    const std::string text = std::string(200, 'q') + "\r\n\xc3\xa9";
    ReadOnlyMemoryStream body(text.data(), static_cast<std::int64_t>(text.size()));
    WMimeMultipart multipart(kMimeMixed);
    // Both children read the same stream. That works because a part rewinds its body before it is
    // written.
    multipart.AddStream(&body, kMimeText, kMimePlain, kMimeNotSet, kMimeInline, "x");
    multipart.AddStream(&body, kMimeImage, kMimePng, kMimeNotSet, kMimeAttachment, "y.png");
    const std::string whole = Written(multipart);
    // The size of a complete write is the limit, so each budget is at least one byte too small and
    // -1 is the only right answer. The boundary does not change between writes, which keeps that
    // size valid for the whole loop.
    for (std::size_t budget = 0; budget < whole.size(); budget += 7) {
        ScriptedStream limited;
        limited.writeBudget = static_cast<std::int64_t>(budget);
        EXPECT_EQ(multipart.Write(&limited), -1) << budget;
    }
}

TEST(WMimeTest, RefusedChildStopsTheMultipart) {
    class Refusing : public WMimeStream {
    public:
        using WMimeStream::WMimeStream;
        // Any nonzero value refuses the part; a positive one shows that the multipart does not
        // look for -1 alone, and that it still answers -1 itself.
        int BeginPart() override { return 1; }
    };
    const std::string text = "x";
    ReadOnlyMemoryStream body(text.data(), 1);
    WMimeMultipart multipart(kMimeMixed);
    multipart.AddPart(new Refusing(&body, kMimeText, kMimePlain, kMimeNotSet, kMimeInline, nullptr));
    StringStream out;
    EXPECT_EQ(multipart.Write(&out), -1);
}

// Copied parts: the bytes of the parsed part as they stand, and a tree of the parsed message.
TEST(WMimeTest, CopiesOfParsedParts) {
    const std::string source =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
        "text/plain\r\n\r\nhello\r\n--b\r\n"
        "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lG\r\n--b--\r\n";
    ParsedPart root;
    root.start = 0;
    // The body starts after the four bytes of CR LF CR LF that end the header.
    root.body = static_cast<std::uint32_t>(source.find("\r\n\r\n") + 4);
    root.end = static_cast<std::uint32_t>(source.size());
    root.type = kMimeMultipart;
    root.subtype = kMimeMixed;
    // Finds a child by the text it starts with and the text that follows it. The later searches
    // begin at the child's start, since from the beginning of the source they would find the
    // message's own header end. The end excludes the CR LF before the boundary line.
    auto addChild = [&](const std::string& from, const std::string& to, std::uint8_t type,
                        std::uint8_t subtype) {
        auto child = std::make_unique<ParsedPart>();
        child->start = static_cast<std::uint32_t>(source.find(from));
        child->body = static_cast<std::uint32_t>(source.find("\r\n\r\n", child->start) + 4);
        child->end = static_cast<std::uint32_t>(source.find(to, child->start));
        child->type = type;
        child->subtype = subtype;
        root.AddChild(std::move(child));
    };
    // The ids are left at 0 on purpose: the copy must then report the default type, text/plain, as
    // checked below.
    addChild("Content-Type: text/plain", "\r\n--b\r\nContent-Type: image", kMimeNotSet, kMimeNotSet);
    addChild("Content-Type: image/gif", "\r\n--b--", kMimeImage, kMimeGif);
    ReadOnlyMemoryStream stream(source.data(), static_cast<std::int64_t>(source.size()));
    auto tree = WMimeFromParsedPart(&stream, root);
    auto* multipart = dynamic_cast<WMimeMultipart*>(tree.get());
    ASSERT_NE(multipart, nullptr);
    ASSERT_EQ(multipart->ChildCount(), 2);
    EXPECT_EQ(multipart->Child(0)->type(), kMimeText);
    EXPECT_EQ(multipart->Child(0)->subtype(), kMimePlain);
    EXPECT_EQ(multipart->Child(0)->encoding(), kMime8Bit);
    const std::string b = multipart->Boundary();
    // The multipart's header, preamble and boundaries are newly written, while each child's header
    // and body are the source bytes. The text part therefore shows no Content-Transfer-Encoding
    // line, although its writer reports 8bit.
    EXPECT_EQ(Written(*multipart),
              "Content-Type: multipart/mixed;\r\n\tboundary=\"" + b +
                  "\"\r\n\r\nThis is a MIME message. You may need a MIME compliant mail user agent.\r\n--" +
                  b + "\r\nContent-Type: text/plain\r\n\r\nhello\r\n--" + b +
                  "\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lG\r\n--" + b +
                  "--\r\n");
    // A copy has no opening of its own, which does not fail its head.
    WMimeCopy copy(&stream, *root.children[1]);
    StringStream out;
    EXPECT_EQ(copy.WriteOpening(&out), -1);
    EXPECT_EQ(copy.WriteHead(&out, false), 0);
    // A source shorter than the parsed part fails the copy.
    ReadOnlyMemoryStream shorter(source.data(), 40);
    // The first 40 bytes end inside the message's own Content-Type line, so the whole image part
    // lies past the end of this source.
    WMimeCopy cut(&shorter, *root.children[1]);
    EXPECT_EQ(cut.WriteHeaders(&out), -1);
    // A multipart other than mixed or alternative is copied whole.
    ParsedPart related;
    related.end = static_cast<std::uint32_t>(source.size());
    related.type = kMimeMultipart;
    related.subtype = kMimeRelated;
    // Rebuilding would give the part a new header, so only the two plain kinds are taken apart;
    // related keeps its original bytes, parameters included.
    EXPECT_NE(dynamic_cast<WMimeCopy*>(WMimeFromParsedPart(&stream, related).get()), nullptr);
}

TEST(WMimeTest, ParsedPartDefaults) {
    ParsedPart digest;
    digest.type = kMimeMultipart;
    digest.subtype = kMimeDigest;
    // AddChild sets the parent, and the default depends on it: the child's own ids stay 0, and
    // Type() and Subtype() work out message/rfc822 from the digest above it. A part with no parent
    // falls back to text/plain.
    ParsedPart& inDigest = digest.AddChild(std::make_unique<ParsedPart>());
    EXPECT_EQ(inDigest.Type(), kMimeMessage);
    EXPECT_EQ(inDigest.Subtype(), kMimeRfc822);
    ParsedPart alone;
    EXPECT_EQ(alone.Type(), kMimeText);
    EXPECT_EQ(alone.Subtype(), kMimePlain);
}

}  // namespace
}  // namespace sorvan
