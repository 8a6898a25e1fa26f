// Trees written by the part writers, read by Python's email package (mime_tree_peer.py, policy
// default) and by GMime: both must find the same parts, types, parameters, file names and
// Content-IDs, and decode the bodies that were given.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/mime/wmime.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;

std::string Hex(const std::string& text) {
    return PeerHex(text);
}

// One part as five fields with a single space between them. Type stays readable; the other four
// are hex, so blanks, quotes, line ends or NUL bytes in a name or body cannot shift the fields.
// The Python peer has to print the same form, because the results are compared as whole strings.
std::string Line(const std::string& type, const std::string& filename, const std::string& cid,
                 const std::string& params, const std::string& body) {
    return type + " " + Hex(filename) + " " + Hex(cid) + " " + Hex(params) + " " + Hex(body);
}

// Sorted, so the order in which a reader lists the parameters does not count. A ";" inside a value
// is not escaped; that does no harm, since the joined text is only compared and never split again.
std::string Params(std::vector<std::string> params) {
    std::sort(params.begin(), params.end());
    std::string joined;
    for (const auto& p : params) {
        joined += (joined.empty() ? "" : ";") + p;
    }
    return joined;
}

// Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR or one at the very
// end stays. Expected and decoded text bodies must both pass through the same rule to compare
// equal.
std::string LfOnly(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// Walks the tree depth first and appends a multipart's line before those of its children, which is
// the order of the expected list. It returns void because ASSERT_TRUE needs that; a failed
// assertion ends only the call for that object, and the caller goes on with the next one.
void DescribeGMime(GMimeObject* object, std::vector<std::string>& parts) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    std::string mimeType = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                           g_mime_content_type_get_media_subtype(type);
    std::transform(mimeType.begin(), mimeType.end(), mimeType.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    std::vector<std::string> params;
    GMimeParamList* list = g_mime_content_type_get_parameters(type);
    for (int i = 0; i < g_mime_param_list_length(list); ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
        const std::string name = g_mime_param_get_name(param);
        // The boundary is random for each multipart, so the expected lines could not name it.
        if (name != "boundary") {
            params.push_back(name + "=" + g_mime_param_get_value(param));
        }
    }
    if (GMIME_IS_MULTIPART(object)) {
        parts.push_back(Line(mimeType, "", "", Params(params), ""));
        auto* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            DescribeGMime(g_mime_multipart_get_part(multipart, i), parts);
        }
        return;
    }
    ASSERT_TRUE(GMIME_IS_PART(object)) << mimeType;
    GMimePart* part = GMIME_PART(object);
    const char* filename = g_mime_part_get_filename(part);
    const char* cid = g_mime_object_get_content_id(object);
    GMimeStream* memory = g_mime_stream_mem_new();
    // Writes the content with its transfer encoding undone, so what is compared is the body as it
    // was given and not its base64 or quoted-printable form.
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), memory);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    // The byte array belongs to the memory stream, so it is copied before the stream is released.
    // The length is taken from the array because bodies here hold NUL bytes.
    std::string body(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(memory);
    if (mimeType.rfind("text/", 0) == 0) {
        body = LfOnly(body);
    }
    // GMime gives the Content-ID without its angle brackets; they are put back to match the
    // expected form.
    parts.push_back(Line(mimeType, filename != nullptr ? filename : "",
                         cid != nullptr ? std::string("<") + cid + ">" : "", Params(params), body));
}

// Parses a whole message and joins the part lines with " | ". When GMime cannot build a message
// the result is empty, which then fails the comparison in the test.
std::string ReadWithGMime(const std::string& message) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    std::vector<std::string> parts;
    if (parsed != nullptr) {
        DescribeGMime(g_mime_message_get_mime_part(parsed), parts);
        g_object_unref(parsed);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    std::string joined;
    for (const auto& p : parts) {
        joined += (joined.empty() ? "" : " | ") + p;
    }
    return joined;
}

TEST(WMimePeerTest, PythonAndGMimeReadTheTree) {
    // The first line has 130 characters and the second ends in blanks. Either is enough to make
    // the writer choose quoted-printable, and both must come back unchanged after decoding.
    const std::string ascii = std::string(120, 'a') + " long line\r\ntrailing blanks \t \r\nend\r\n";
    const std::string utf8 = "<p>caf\xc3\xa9 \xe2\x82\xac</p>\r\n" + std::string(90, 'x') + "\r\n";
    // The length is given because the text holds a NUL; without it the string would end after
    // "nul".
    const std::string controls = std::string("bell\x07 nul\0 esc\x1b\r\n", 17);
    // A UTF-16 little-endian byte-order mark followed by "hi" and CR LF, ten bytes in all. Text
    // that starts like this is sent as base64 and gets no charset parameter.
    const std::string utf16 = std::string("\xff\xfeh\0i\0\r\0\n\0", 10);
    std::string binary;
    for (int i = 0; i < 256 * 3; ++i) {
        // 7 and 256 have no common factor, so each run of 256 steps yields each byte value once;
        // the body holds all of them three times, NUL, CR and LF included.
        binary += static_cast<char>(i * 7);
    }
    const std::string report = "The message could not be delivered.\r\n";

    ReadOnlyMemoryStream asciiBody(ascii.data(), static_cast<std::int64_t>(ascii.size()));
    ReadOnlyMemoryStream utf8Body(utf8.data(), static_cast<std::int64_t>(utf8.size()));
    ReadOnlyMemoryStream controlBody(controls.data(), static_cast<std::int64_t>(controls.size()));
    ReadOnlyMemoryStream utf16Body(utf16.data(), static_cast<std::int64_t>(utf16.size()));
    ReadOnlyMemoryStream binaryBody(binary.data(), static_cast<std::int64_t>(binary.size()));
    ReadOnlyMemoryStream reportBody(report.data(), static_cast<std::int64_t>(report.size()));

    WMimeMultipart root(kMimeMixed);
    // Created with new and never deleted here: AddPart below hands it to the root, which destroys
    // it.
    auto* alternative = new WMimeMultipart(kMimeAlternative);
    WMime* plain =
        alternative->AddStream(&asciiBody, kMimeText, kMimePlain, kMimeNotSet, kMimeNotSet, nullptr);
    ASSERT_EQ(plain->AddParameter("format", "flowed"), 0);
    alternative->AddStream(&utf8Body, kMimeText, kMimeHtml, kMimeNotSet, kMimeInline, nullptr);
    root.AddPart(alternative);
    const std::string quoted = "a \"quoted\" \\ name.txt";
    root.AddStream(&controlBody, kMimeText, kMimePlain, kMimeNotSet, kMimeAttachment, quoted.c_str());
    // The bytes above 0x7F force the RFC 2231 form, in which the blanks and the "%" must be
    // escaped as well for the name to survive.
    const std::string unicodeName = "caf\xc3\xa9 \xc3\xbc 100%.bin";
    WMime* utf16Part =
        root.AddStream(&utf16Body, kMimeText, kMimePlain, kMimeNotSet, kMimeAttachment, unicodeName.c_str());
    // A semicolon and quotes inside the value show whether a reader would end the parameter too
    // early.
    ASSERT_EQ(utf16Part->AddParameter("x-note", "semi;colon \"q\""), 0);
    WMime* image = root.AddStream(&binaryBody, kMimeImage, kMimePng, kMimeNotSet, kMimeInline, "pic.png");
    ASSERT_EQ(image->SetContentId("img1.part@example.org"), 0);
    auto* reportPart = new WMimeMultipart(kMimeReport);
    reportPart->SetReport(kMimeDeliveryStatus);
    reportPart->AddStream(&reportBody, kMimeText, kMimePlain, kMimeNotSet, kMimeNotSet, nullptr);
    root.AddPart(reportPart);

    // A copied tree: a parsed message's mixed multipart with a text part and a base64 part.
    const std::string source =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\ncopied "
        "text\r\n--b\r\n"
        "Content-Type: application/octet-stream; name=c.bin\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\nAAEC\r\n--b--\r\n";
    ParsedPart parsed;
    parsed.end = static_cast<std::uint32_t>(source.size());
    parsed.body = static_cast<std::uint32_t>(source.find("\r\n\r\n") + 4);
    parsed.type = kMimeMultipart;
    parsed.subtype = kMimeMixed;
    // Each pair gives the text a child starts with and the text that follows it. The end lies
    // before the CR LF of the next boundary line, because that line end belongs to the boundary
    // and not to the body. The children's type ids stay 0, yet the readers still see the original
    // types, since a copy carries its own header bytes.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"Content-Type: text/plain", "\r\n--b\r\nContent-Type: app"},
          {"Content-Type: application", "\r\n--b--"}}) {
        auto child = std::make_unique<ParsedPart>();
        child->start = static_cast<std::uint32_t>(source.find(from));
        child->body = static_cast<std::uint32_t>(source.find("\r\n\r\n", child->start) + 4);
        child->end = static_cast<std::uint32_t>(source.find(to, child->start));
        parsed.AddChild(std::move(child));
    }
    ReadOnlyMemoryStream sourceStream(source.data(), static_cast<std::int64_t>(source.size()));
    root.AddPart(WMimeFromParsedPart(&sourceStream, parsed).release());

    StringStream out;
    // The message-level lines come first and without a blank line, because the root's own headers
    // continue the same block and end it.
    ASSERT_EQ(WriteText(out, "MIME-Version: 1.0\r\nSubject: tree\r\n") ? 0 : -1, 0);
    ASSERT_EQ(root.Write(&out), 0);
    const std::string message(out.Text());

    // One line per part, parents before children. Multiparts have no body, and the HTML part gains
    // the charset that the writer found. The UTF-16 body is not passed through LfOnly, since a NUL
    // stands between its CR and LF; the base64 text AAEC decodes to the bytes 0, 1 and 2.
    const std::vector<std::string> expected = {
        Line("multipart/mixed", "", "", "", ""),
        Line("multipart/alternative", "", "", "", ""),
        Line("text/plain", "", "", "format=flowed", LfOnly(ascii)),
        Line("text/html", "", "", "charset=utf-8", LfOnly(utf8)),
        Line("text/plain", quoted, "", "name=" + quoted, LfOnly(controls)),
        Line("text/plain", unicodeName, "", Params({"name=" + unicodeName, "x-note=semi;colon \"q\""}),
             utf16),
        Line("image/png", "pic.png", "<img1.part@example.org>", "name=pic.png", binary),
        Line("multipart/report", "", "", "report-type=delivery-status", ""),
        Line("text/plain", "", "", "", LfOnly(report)),
        Line("multipart/mixed", "", "", "", ""),
        Line("text/plain", "", "", "", "copied text"),
        Line("application/octet-stream", "c.bin", "", "name=c.bin", std::string("\0\1\2", 3)),
    };
    std::string joined;
    for (const auto& p : expected) {
        joined += (joined.empty() ? "" : " | ") + p;
    }
    // The message goes over as one line of hex, so its own line ends cannot split it, and exactly
    // one line must come back.
    const auto python = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MIME_TREE_PEER, Hex(message) + "\n");
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(python[0], joined) << message;
    EXPECT_EQ(ReadWithGMime(message), joined) << message;
}

}  // namespace
}  // namespace sorvan
