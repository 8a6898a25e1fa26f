// The MIME convertor over hostile texts: the Content-Type parameters of a server's header, the
// copy of stored transport headers and of a server part's fields, the walk of a Reply-To entry
// list, an attachment's part header of hostile names and identifiers, the distribution-list
// member readers on arbitrary entry identifiers, and whole conversions of a message built from
// the input. Every header line written ends in CR LF, holds no other CR or LF
// and no more than 998 octets; every multipart opened is closed once.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/common/contact/contact_exporter.h"
#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/common/convertor/testing/server_message_fixture.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"

namespace {

using sorvan::fuzz::Check;
using sorvan::fuzz::Input;

// Lines of `text` up to its first empty line: each CR LF ended, within 998 octets, clean.
void CheckHeaderLines(std::string_view text, bool wholeBlock) {
    // Each turn takes one line, checks it and steps over its CR LF. Empty text passes without a
    // single check.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        // Text left over after the last CR LF fails here, so a final line without its ending is
        // caught.
        Check(end != std::string_view::npos);
        const std::string_view line = text.substr(start, end - start);
        // With `wholeBlock` the first empty line ends the headers and whatever follows is not
        // looked at. Without it an empty line passes the checks below and the walk goes on to the
        // end of the text.
        if (line.empty() && wholeBlock) {
            return;
        }
        Check(line.size() <= sorvan::MailConvertor::kLineLimit);
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            // The text was split only at CR LF pairs, so a lone CR or LF is still inside the line
            // and fails here as a control character. The cast to unsigned lets bytes from 0x80 up
            // pass where plain char is signed.
            Check(byte >= 0x20 || c == '\t');
            Check(byte != 0x7F);
        }
        start = end + 2;
    }
}

// Takes fewer than `most` bytes, so `most` must not be zero. With 120 that is at most 119 bytes,
// which make 59 units, and an odd last byte is dropped.
std::u16string Text(Input& in, std::size_t most) {
    const std::vector<std::uint8_t> bytes = in.Take(in.Byte() % most);
    std::u16string text;
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
        // Low byte first: 0x41 0x00 gives u'A'. Surrogates are not paired up, so the text may be
        // malformed UTF-16, but a zero unit becomes a blank and cannot cut the text short.
        const char16_t unit = static_cast<char16_t>(bytes[k] | (bytes[k + 1] << 8));
        text.push_back(unit == 0 ? u' ' : unit);
    }
    return text;
}

// Each "boundary=" of the text closed by exactly one close line.
void CheckBalanced(const std::string& text) {
    for (std::size_t at = text.find("boundary=\""); at != std::string::npos;
         at = text.find("boundary=\"", at + 1)) {
        // The prefix searched for is 10 characters long, and the 40 characters after it are taken
        // as the boundary.
        const std::string boundary = text.substr(at + 10, 40);
        const std::string open = "boundary=\"" + boundary + "\"";
        const std::string close = "\r\n--" + boundary + "--\r\n";
        std::size_t opened = 0;
        // Declarations are counted rather than assumed single: a boundary declared twice needs two
        // close lines.
        for (std::size_t k = text.find(open); k != std::string::npos; k = text.find(open, k + 1)) {
            ++opened;
        }
        std::size_t closed = 0;
        // A close line counts only with CR LF on both sides, so the same characters in the middle
        // of a line do not match.
        for (std::size_t k = text.find(close); k != std::string::npos; k = text.find(close, k + 1)) {
            ++closed;
        }
        Check(opened == closed);
    }
}

// Builds a message from the input, converts it and checks the text that comes out. The order in
// which bytes are taken decides what each one means, so adding or moving a read changes what a
// saved input stands for.
void Convert(Input& in) {
    using namespace sorvan;
    using mapi::test::RowValues;
    // A store of its own for each input: the store keeps every message it made until it goes.
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    // Gives 0 to 2, and the loop below runs once more than that, so there are one to three
    // messages, each nested in the one before.
    const int levels = in.Byte() % 3;
    mapi::test::MemoryMessage* holder = message;
    for (int level = 0; level <= levels; ++level) {
        RowValues values;
        static constexpr ULONG kTexts[] = {PR_MESSAGE_CLASS_W,
                                           PR_SUBJECT_W,
                                           PR_BODY_W,
                                           PR_SENT_REPRESENTING_NAME_W,
                                           PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
                                           PR_SENDER_NAME_W,
                                           PR_SENDER_EMAIL_ADDRESS_W,
                                           PR_INTERNET_MESSAGE_ID_W,
                                           0x1042001F,
                                           0x007D001F,
                                           PR_CONVERSATION_TOPIC_W};
        // Eight bits serve eleven texts, so the last three share a bit with the first three: bit 0
        // sets both PR_MESSAGE_CLASS_W and 0x1042001F. Entry 9, 0x007D001F, may be longer than the
        // others, up to 127 units.
        const std::uint8_t present = in.Byte();
        for (std::size_t k = 0; k < std::size(kTexts); ++k) {
            if ((present >> (k % 8)) & 1) {
                values.Text(kTexts[k], Text(in, k == 9 ? 255 : 120));
            }
        }
        // Ranges from -2 to 253, so the convertor also meets negative and far too large values.
        values.Long(PR_IMPORTANCE, static_cast<LONG>(in.Byte()) - 2);
        values.Long(PR_PRIORITY, static_cast<LONG>(in.Byte()) - 2);
        values.Long(0x3FDE0003, static_cast<LONG>(in.Word() % 70000));
        // Up to 255 raw bytes, with no structure imposed, so the counts and lengths inside the
        // entry list can be anything.
        const std::vector<std::uint8_t> entries = in.Take(in.Byte());
        values.Binary(PR_REPLY_RECIPIENT_ENTRIES, std::vector<BYTE>(entries.begin(), entries.end()));
        for (ULONG k = 0; k < values.Count(); ++k) {
            (void)holder->Props().Set(values.Values()[k]);
        }
        const int recipients = in.Byte() % 6;
        for (int r = 0; r < recipients; ++r) {
            RowValues row;
            // The values 0 to 4 cover the originator, To, Cc and Bcc, and one number past them.
            row.Long(PR_RECIPIENT_TYPE, in.Byte() % 5);
            row.Text(PR_DISPLAY_NAME_W, Text(in, 80));
            row.Text(PR_EMAIL_ADDRESS_W, Text(in, 60));
            row.Text(PR_ADDRTYPE_W, (in.Byte() & 1) != 0 ? u"SMTP" : u"EX");
            holder->AddRecipient(row.Values(), row.Count());
        }
        // Every level but the last gets an embedded message, which becomes the holder that the
        // next turn fills. The innermost message therefore has no attachment.
        if (level < levels) {
            mapi::test::MemoryAttach* attach = holder->AddAttachment();
            SPropValue method{};
            method.ulPropTag = PR_ATTACH_METHOD;
            method.Value.l = ATTACH_EMBEDDED_MSG;
            (void)attach->Props().Set(method);
            holder = attach->EmbeddedMessage();
        }
    }
    IMessage* converted = message;
    test::ServerMessageFixture* server = nullptr;
    // Half of the control values put the fixture in front of the message, so the same content
    // reaches the convertor through either object.
    if ((in.Byte() & 1) != 0) {
        server = new test::ServerMessageFixture(message);
        converted = server;
    }
    MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(u"User"),
                            reinterpret_cast<const WCHAR*>(u"user@example.org"), nullptr);
    convertor.SetBoundaryCounter(in.Word());
    IStream* stream = nullptr;
    // The mask lets the input switch only kConvertNoBcc; the other two flags are set on every run.
    const HRESULT hr = convertor.Convert(
        converted, &stream, kConvertCreateStream | kConvertNewMessage | (in.Byte() & kConvertNoBcc));
    // A class whose calendar part cannot be made fails, as does an attachment of another method.
    if (SUCCEEDED(hr)) {
        std::string text;
        char chunk[4096];
        for (ULONG read = 0; SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0;) {
            text.append(chunk, read);
        }
        // Only the outermost header block is checked line by line, while the boundaries are
        // counted over the whole text, nested parts included.
        CheckHeaderLines(text, true);
        CheckBalanced(text);
    }
    // The fixture was made over a message of the store, so it is released before the store goes.
    if (server != nullptr) {
        server->Release();
    }
    store->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    // An empty input must stop here, because data[0] is read below and size - 1 would wrap round.
    if (size < 1 || size > 16384) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // The remainder runs from 0 to 6, and 3 has no case of its own, so it is the one that reaches
    // the default and a whole conversion.
    switch (data[0] % 7) {
        case 0:
            for (const std::string& param : GetContentTypeParams(rest)) {
                // The shortest parameter allowed is of the form a=b, three characters.
                Check(param.size() >= 3 && param.find('=') != std::string::npos);
                Check(param.find_first_of(" \t\r\n") == std::string::npos ||
                      param.find('"') != std::string::npos);
            }
            break;
        case 1:
            CheckHeaderLines(CopiedTransportHeaders(rest, {"Reply-To"}), false);
            break;
        case 2: {
            const std::string text = ReplyToMailboxes(data + 1, size - 1, CP_UTF8, "utf-8");
            // The field name is put in front so that the first line is measured as it would stand
            // in a message, with the name counted towards the limit.
            CheckHeaderLines("Reply-To: " + text + "\r\n", false);
            break;
        }
        case 4:
            CheckHeaderLines(CopyPartHeaders(rest), false);
            break;
        case 5: {
            Input in(data + 1, size - 1);
            AttachmentHeaderFields fields;
            static constexpr ULONG kMethods[] = {ATTACH_BY_VALUE, ATTACH_EMBEDDED_MSG, ATTACH_OLE};
            fields.method = kMethods[in.Byte() % 3];
            std::string* texts[] = {&fields.mimeTag,   &fields.displayName,     &fields.fileName,
                                    &fields.contentId, &fields.contentLocation, &fields.serverHeader};
            for (std::string* text : texts) {
                // Each text can reach 1199 bytes, more than one line may hold, so the writer
                // cannot get by with putting a value on a single line.
                const std::vector<std::uint8_t> bytes = in.Take(in.Word() % 1200);
                text->assign(bytes.begin(), bytes.end());
            }
            fields.hasReplaceTime = (in.Byte() & 1) != 0;
            fields.replaceTime.dwLowDateTime = in.Word();
            fields.replaceTime.dwHighDateTime = in.Word();
            fields.streamId = in.Word();
            // The convertor hands names over without control characters, as UTF-8.
            for (std::string* text : {&fields.displayName, &fields.fileName}) {
                // Only the two names are cleaned. The other four texts keep their control
                // characters and line breaks, and the writer itself has to keep those out of the
                // header.
                for (char& c : *text) {
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                        c = ' ';
                    }
                }
            }
            const std::string text = WriteAttachmentHeaders(fields, "utf-8");
            // The part header must end with its empty line. The size is tested first so that the
            // subtraction cannot wrap.
            Check(text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0);
            CheckHeaderLines(text, true);
            break;
        }
        case 6: {
            OneOffMember member;
            if (ReadOneOffMember(data + 1, size - 1, &member)) {
                // Bounds the three texts together by the input, so a short entry cannot yield a
                // huge member.
                Check(member.name.size() + member.addressType.size() + member.address.size() <= 3 * size);
            }
            std::string address;
            // The reader must succeed exactly from 57 bytes up: an input of 58 bytes leaves 57
            // after the selector and has to succeed, one of 57 leaves 56 and has to fail.
            Check(ReadNestedListAddress(data + 1, size - 1, &address) == (size - 1 >= 57));
            break;
        }
        default: {
            Input in(data + 1, size - 1);
            Convert(in);
            break;
        }
    }
    return 0;
}
