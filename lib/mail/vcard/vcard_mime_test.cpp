// Cards written as MIME messages, read by Python's email package with vobject on the card and by
// GMime; and cards filled from CSV rows, read back by vobject.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/mail/csv/csv_contact_lexer.h"
#include "lib/mail/vcard/vcard_writer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;

// What Python's email package saw in one MIME part. The first three fields are kept as the peer's
// plain tokens, while filename, payload and card arrive as hex. The card is a multimap because a
// vCard may repeat a property with the same parameters, and both entries have to survive.
struct Part {
    std::string type;
    std::string encoding;
    std::string disposition;
    std::string filename;
    std::string payload;
    // vobject's properties of a card part: "NAME PARAMS" -> value.
    std::multimap<std::string, std::string> card;
};

// One message as Python read it. firstField holds the name of the first header field, so a test
// can check that nothing is written ahead of the subject.
struct Read {
    std::string subject;
    std::string firstField;
    std::vector<Part> parts;
};

// The peer sends "-" for an empty field. Extraction with >> skips whitespace, so a truly empty
// field would vanish and shift each later one by a place.
std::string Token(const std::string& hex) {
    return hex == "-" ? std::string() : PeerUnhex(hex);
}

// Takes the card's answer after its outer hex layer is removed: a count, then a name, parameters
// and value for each property, each in hex again. The name and parameters form the key, so TEL
// with "CELL,VOICE;" is found under "TEL CELL,VOICE;", and a property without parameters keeps the
// bare semicolon, as in "FN ;".
std::multimap<std::string, std::string> CardOf(const std::string& answer) {
    std::multimap<std::string, std::string> card;
    std::istringstream in(answer);
    int count = 0;
    in >> count;
    for (int k = 0; k < count; ++k) {
        std::string name, params, value;
        in >> name >> params >> value;
        card.emplace(Token(name) + " " + Token(params), Token(value));
    }
    return card;
}

// What Python's email and vobject read in each message.
std::vector<Read> ReadWithPython(const std::vector<std::string>& messages) {
    std::string requests;
    for (const std::string& message : messages) {
        // Hex keeps the line breaks of a message from ending the request line early.
        requests += "message " + PeerHex(message) + "\n";
    }
    // One run of the peer serves the whole batch. Answers are matched to messages by position, so
    // callers compare the sizes before they index.
    const auto answers = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_VCARD_MIME_PEER, requests);
    std::vector<Read> reads;
    for (const std::string& answer : answers) {
        // rfind with position 0 tests only the start of the answer. A failure is recorded without
        // leaving the loop, so each answer still adds one Read and the positions stay in step.
        EXPECT_NE(answer.rfind("error", 0), 0U) << answer;
        std::istringstream in(answer);
        Read read;
        std::string subject, first;
        int count = 0;
        in >> subject >> first >> count;
        read.subject = Token(subject);
        read.firstField = Token(first);
        for (int k = 0; k < count; ++k) {
            Part part;
            std::string filename, payload, card;
            in >> part.type >> part.encoding >> part.disposition >> filename >> payload >> card;
            part.filename = Token(filename);
            part.payload = Token(payload);
            // For a part without a card the map stays empty, and Value then answers "(none)" for
            // whatever key is asked.
            if (card != "-") {
                part.card = CardOf(Token(card));
            }
            read.parts.push_back(std::move(part));
        }
        reads.push_back(std::move(read));
    }
    return reads;
}

// GMime's decoded subject and the decoded bodies of the leaf parts, with their types.
struct GMimeRead {
    std::string subject;
    std::vector<std::pair<std::string, std::string>> parts;
};

// Walks the MIME tree depth first. A multipart adds no entry of its own, so the leaves land in
// message order and can be compared by index with the parts Python listed.
void CollectGMime(GMimeObject* object, GMimeRead& read) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const std::string mimeType = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                                 g_mime_content_type_get_media_subtype(type);
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            CollectGMime(g_mime_multipart_get_part(multipart, i), read);
        }
        return;
    }
    GMimeStream* memory = g_mime_stream_mem_new();
    // Writing the content wrapper to a stream undoes the transfer encoding, so what is collected
    // is the decoded body and not the base64 or quoted-printable text.
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(object)), memory);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    // The byte array belongs to the memory stream, so it is copied before the unref. The explicit
    // length matters because a picture contains zero bytes.
    read.parts.emplace_back(mimeType, std::string(reinterpret_cast<const char*>(bytes->data), bytes->len));
    g_object_unref(memory);
}

// Calling g_mime_init for each message is harmless, as repeated calls are allowed. A message that
// GMime cannot parse comes back with an empty subject and no parts, which the caller's check of
// the part count catches.
GMimeRead ReadWithGMime(const std::string& message) {
    g_mime_init();
    GMimeRead read;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    if (parsed != nullptr) {
        const char* subject = g_mime_message_get_subject(parsed);
        // GMime answers null when there is no subject, and a std::string must not be built from
        // null.
        read.subject = subject != nullptr ? subject : "";
        // The MIME part is borrowed from the message, as are the children in CollectGMime. They
        // are not unreferenced, and the message may be released only after the walk.
        CollectGMime(g_mime_message_get_mime_part(parsed), read);
        g_object_unref(parsed);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return read;
}

// Repeatable pseudo-random bytes: the standard fixes the output of mt19937, so a seed gives the
// same picture on every run. The mask lets through the full range 0 to 255, including zero bytes
// and line breaks that a text path would damage.
std::string Bytes(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes;
    for (std::size_t k = 0; k < count; ++k) {
        bytes += static_cast<char>(rng() & 0xff);
    }
    return bytes;
}

// The "(none)" marker tells a property that is absent from one that is present with an empty
// value.
std::string Value(const std::multimap<std::string, std::string>& card, const std::string& key) {
    const auto found = card.find(key);
    return found != card.end() ? found->second : "(none)";
}

// Each of the `rows` rows of a CSV text as a card in a one-part message.
std::vector<std::string> MessagesOfRows(const std::string& csv, std::int32_t rows) {
    ReadOnlyMemoryStream source(csv.data(), static_cast<std::int64_t>(csv.size()));
    CsvContactLexer lexer(&source);
    EXPECT_EQ(lexer.Parse(), 0);
    EXPECT_EQ(lexer.RowCount(), rows);
    std::vector<std::string> messages;
    for (std::int32_t row = 0; row < lexer.RowCount(); ++row) {
        // A new writer for each row keeps the fields of one contact from showing up in the next
        // card.
        VCardWriter writer(nullptr);
        writer.FillFromCsvContact(lexer, row);
        EXPECT_EQ(writer.Card()->Version(), 1);
        StringStream out;
        EXPECT_EQ(writer.WriteAsMimeMessage(&out), 0);
        messages.emplace_back(out.Text());
    }
    return messages;
}

TEST(VCardMimeTest, OnePartForm) {
    VCardWriter writer(nullptr);
    writer.SetName("Ann", "Cole", nullptr, nullptr, nullptr);
    // FN is set after SetName, and to something other than the full name, so the expected
    // "Subject: Ann" shows that the subject follows FN and not the N fields.
    writer.Card()->SetPropertyValue(VCardPropertyType(kVCardFn), 0, "Ann", false);
    StringStream out;
    ASSERT_EQ(writer.WriteAsMimeMessageWithPhoto(&out, nullptr), 0);
    const std::string text(out.Text());
    // Searching at position 0 only pins these two header lines to the very start of the message.
    EXPECT_EQ(text.rfind("Subject: Ann\r\nMIME-Version: 1.0\r\n", 0), 0U) << text;
    EXPECT_NE(text.find("text/x-vcard"), std::string::npos);
    EXPECT_EQ(text.find("PHOTO"), std::string::npos);
}

TEST(VCardMimeTest, EmptyListNameWritesNothing) {
    VCardWriter writer(nullptr);
    auto list = std::make_unique<VCardProperty>(VCardPropertyType(kVCardGroupMember));
    list->AddTypeFlags(kVCardDlName);
    // This gives the property one value with no text, so the card counts as a distribution list
    // whose name is empty.
    list->AddValue(nullptr, 0);
    writer.Card()->StoreProperty(std::move(list), true);
    // Makes sure the card is taken for a list, so that the -1 below comes from the missing name.
    // The failed write must also leave the stream untouched.
    ASSERT_GE(writer.Card()->GroupIndex(), 0);
    StringStream out;
    EXPECT_EQ(writer.WriteAsMimeMessage(&out), -1);
    EXPECT_TRUE(out.Text().empty());
    EXPECT_EQ(writer.WriteAsMimeMessage(nullptr), -1);
    EXPECT_EQ(writer.WriteAsMimeMessageWithPhoto(nullptr, nullptr), -1);
}

// Every form of the message through both readers: the subject decodes to the card's name
// (encoded words for anything but printable ASCII), the card reads to its values, a long line
// makes the card part quoted-printable, and the picture decodes byte for byte.
TEST(VCardMimePeerTest, PythonAndGMimeReadTheMessages) {
    // An empty string means the field is not set. Each case has either fn or listName, and at most
    // one of picture and photo; the checks below rely on both rules to work out the subject and
    // the number of parts.
    struct Case {
        const char* name;
        std::string fn;
        std::string note;
        std::string picture;   // handed in as a stream
        std::string photo;     // held by the card
        std::string listName;  // a distribution list's name instead of a name
        const char* cardEncoding;
    };
    // Far beyond the 998 characters a mail line may hold, so this card cannot go out as 7bit.
    const std::string longNote(3000, 'n');
    const Case cases[] = {
        {"ASCII name", "Ann Cole", "short", "", "", "", "7bit"},
        {"non-ASCII name", "Zo\xc3\xab \xc3\x9cnal \xe2\x82\xac", "", "", "", "", "7bit"},
        {"a name that would add a header line", "Ann\r\nBcc: x@example.com", "", "", "", "", "7bit"},
        {"a long note line", "Ann", longNote, "", "", "", "quoted-printable"},
        {"a picture stream", "Ann", "", Bytes(5000, 1), "", "", "7bit"},
        {"the card's own photo", "Ann", "", "", Bytes(3000, 2), "", "7bit"},
        {"a list's name", "", "", "", "", "Friends \xc3\xa4", "7bit"},
    };
    std::vector<std::string> messages;
    for (const Case& c : cases) {
        VCardWriter writer(nullptr);
        if (!c.fn.empty()) {
            writer.Card()->SetPropertyValue(VCardPropertyType(kVCardFn), 0, c.fn.c_str(), false);
        }
        // Set in every case, so there is a card value to check even where neither FN nor a note is
        // given.
        writer.SetValue("TITLE", "Chief", 0, kVCardPlain);
        if (!c.note.empty()) {
            writer.SetValue("NOTE", c.note.c_str(), 0, kVCardPlain);
        }
        if (!c.photo.empty()) {
            writer.SetPhoto(c.photo.data(), static_cast<std::int32_t>(c.photo.size()));
        }
        if (!c.listName.empty()) {
            writer.SetGroup(c.listName.c_str(), nullptr, true);
        }
        StringStream out;
        ReadOnlyMemoryStream picture(c.picture.data(), static_cast<std::int64_t>(c.picture.size()));
        // Both entry points get used: cases named "Ann" go through the photo form, the others
        // through the plain one. The long note is the case that calls the photo form with no
        // picture at all, and must still give a single part.
        const int result =
            c.picture.empty() && c.photo.empty() && c.fn != "Ann"
                ? writer.WriteAsMimeMessage(&out)
                : writer.WriteAsMimeMessageWithPhoto(&out, c.picture.empty() ? nullptr : &picture);
        EXPECT_EQ(result, 0) << c.name;
        messages.emplace_back(out.Text());
    }
    const std::vector<Read> reads = ReadWithPython(messages);
    ASSERT_EQ(reads.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The cut keeps a failure readable, since a message with a picture carries thousands of
        // base64 characters.
        SCOPED_TRACE(messages[i].substr(0, 2000));
        const Read& read = reads[i];
        const std::string subject = c.listName.empty() ? c.fn : c.listName;
        // A name with a line break is one encoded header line; readers give back its bytes.
        EXPECT_EQ(read.subject, subject);
        EXPECT_EQ(read.firstField, "Subject");
        // Whichever source the picture came from, the message should look the same: a second part
        // holding exactly these bytes. With neither source there is only the card part.
        const std::string attachment = c.picture.empty() ? c.photo : c.picture;
        // This has to be an ASSERT, because parts[0] and parts[1] are indexed below.
        ASSERT_EQ(read.parts.size(), attachment.empty() ? 1U : 2U);
        const Part& card = read.parts[0];
        EXPECT_EQ(card.type, "text/x-vcard");
        EXPECT_EQ(card.encoding, c.cardEncoding);
        EXPECT_EQ(card.disposition, "inline");
        EXPECT_EQ(Value(card.card, "TITLE ;"), "Chief");
        if (!c.fn.empty() && c.fn.find('\r') == std::string::npos) {
            EXPECT_EQ(Value(card.card, "FN ;"), c.fn);
        }
        if (!c.note.empty()) {
            EXPECT_EQ(Value(card.card, "NOTE ;"), c.note);
        }
        // The picture travels as the attachment only, so the card inside the message must not
        // repeat it.
        EXPECT_EQ(card.card.count("PHOTO JPEG;"), 0U);
        if (!attachment.empty()) {
            const Part& picture = read.parts[1];
            EXPECT_EQ(picture.type, "application/octet-stream");
            EXPECT_EQ(picture.encoding, "base64");
            EXPECT_EQ(picture.disposition, "attachment");
            EXPECT_EQ(picture.filename, "ContactPicture.jpg");
            // Comparing inside EXPECT_TRUE keeps raw picture bytes out of the failure output.
            EXPECT_TRUE(picture.payload == attachment) << "picture bytes differ";
        }
        const GMimeRead gmime = ReadWithGMime(messages[i]);
        EXPECT_EQ(gmime.subject, subject);
        ASSERT_EQ(gmime.parts.size(), read.parts.size());
        EXPECT_EQ(gmime.parts[0].first, "text/x-vcard");
        // Two independent decoders must agree on the card's bytes, which also covers the
        // quoted-printable case.
        EXPECT_EQ(gmime.parts[0].second, card.payload);
        if (!attachment.empty()) {
            EXPECT_TRUE(gmime.parts[1].second == attachment) << "picture bytes differ in GMime";
        }
    }
}

// A CSV row becomes a card whose fields vobject reads back: the named columns, the ":::"
// families paired by position, and the birthday in the file's order.
TEST(VCardMimePeerTest, CsvRowsBecomeCards) {
    // The first row fills every column and the second leaves most of them empty. "Work ::: Mobile"
    // beside "555 ::: 666" pairs by position, so 555 becomes the work number and 666 the mobile
    // one.
    const std::string csv =
        "Title,First Name,Middle Name,Last Name,Suffix,E-mail Address,Home Street,Home City,"
        "Business Street,Business City,Company,Department,Job Title,Birthday,Notes,Phone 1 - Type,"
        "Phone 1 - Value,IM 1 - Service,IM 1 - Value,Spouse,Nickname\n"
        "Dr.,Ann,B,Cole,Jr.,ann@example.com,1 Home St,Hometown,2 Work Rd,Worktown,Acme,Sales,Chief,"
        "05/06/1990,\"a note, with a comma\",Work ::: Mobile,555 ::: 666,Skype,ann.sk,Sam,annie\n"
        "Mr.,Bob,,Dole,,bob@example.com,,,,,,,,05/25/1980,,,,,,,\n";
    const std::vector<std::string> messages = MessagesOfRows(csv, 2);
    const std::vector<Read> reads = ReadWithPython(messages);
    ASSERT_EQ(reads.size(), 2U);
    ASSERT_EQ(reads[0].parts.size(), 1U);
    const auto& ann = reads[0].parts[0].card;
    EXPECT_EQ(reads[0].subject, "Dr. Ann B Cole Jr.");
    // N is stored as family, given, middle, prefix and suffix, while the subject above has the
    // same five pieces in reading order.
    EXPECT_EQ(Value(ann, "N ;"), "Cole;Ann;B;Dr.;Jr.");
    EXPECT_EQ(Value(ann, "EMAIL PREF;"), "ann@example.com");
    EXPECT_EQ(Value(ann, "TEL CELL,VOICE;"), "666");
    EXPECT_EQ(Value(ann, "TEL VOICE,WORK;"), "555");
    EXPECT_EQ(Value(ann, "ADR HOME;"), ";;1 Home St;Hometown;;;");
    EXPECT_EQ(Value(ann, "ADR WORK;"), ";;2 Work Rd;Worktown;;;");
    EXPECT_EQ(Value(ann, "ORG ;"), "Acme;Sales");
    EXPECT_EQ(Value(ann, "TITLE ;"), "Chief");
    EXPECT_EQ(Value(ann, "NICKNAME ;"), "annie");
    // vobject gives '_' in a property name back as '-'; the text holds our names.
    EXPECT_EQ(Value(ann, "X-VYN-SKYPE-ID ;"), "ann.sk");
    EXPECT_EQ(Value(ann, "X-VYN-SPOUSE-ID ;"), "Sam");
    EXPECT_NE(messages[0].find("\r\nX-VYN_SKYPE_ID:ann.sk\r\n"), std::string::npos);
    EXPECT_EQ(Value(ann, "NOTE ;"), "a note, with a comma");
    // Bob's "05/25/1980" shows the file writes the month first: Ann was born on May 6.
    EXPECT_EQ(Value(ann, "BDAY ;").substr(0, 10), "1990-05-06");
    const auto& bob = reads[1].parts[0].card;
    EXPECT_EQ(Value(bob, "BDAY ;").substr(0, 10), "1980-05-25");
    // Empty address cells must leave out the property altogether, not write one made of bare
    // semicolons.
    EXPECT_EQ(Value(bob, "ADR HOME;"), "(none)");
}

// Generated rows (quoted cells with separators, doubled quotes, UTF-8 and line breaks) become
// cards whose values vobject reads back as the cells held them.
TEST(VCardMimePeerTest, GeneratedCsvRowsBecomeCards) {
    const unsigned seed = 124;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const char* pieces[] = {"a", "b", "Z", "9", " ", ",", "\"", "\xc3\xa4", "\xe2\x82\xac", "-", "."};
    // Builds a cell of up to 39 random pieces between "v" and "e". The two letters keep it from
    // being empty and from starting or ending with a blank, quote or line break, so trimming at
    // the edges cannot blur the comparison.
    auto text = [&](bool lines) {
        std::string value = "v";
        const std::size_t length = rng() % 40;
        for (std::size_t k = 0; k < length; ++k) {
            // About one piece in eight is a line break when `lines` is set. When it is not, the &&
            // stops before that extra draw, so the flag also changes how far the generator
            // advances.
            value += lines && rng() % 8 == 0 ? "\r\n" : pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        }
        return value + "e";
    };
    // Quotes a cell the CSV way: inner quotes are doubled, so v"e becomes "v""e", while commas and
    // line breaks stay as they are inside the outer quotes.
    auto quote = [](const std::string& cell) {
        std::string quoted = "\"";
        for (char c : cell) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        return quoted + "\"";
    };
    // The order of these nine names fixes the meaning of c[0] to c[8] in the checks, and the loop
    // bound and the Notes index 8 below depend on it too.
    const char* header =
        "First Name,Last Name,E-mail Address,Mobile Phone,Company,Department,Job Title,Home City,Notes";
    std::string csv = std::string(header) + "\r\n";
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < 20; ++r) {
        std::vector<std::string> cells;
        for (int k = 0; k < 9; ++k) {
            cells.push_back(text(k == 8));
            csv += (k ? "," : "") + quote(cells.back());
        }
        csv += "\r\n";
        rows.push_back(std::move(cells));
    }
    const std::vector<std::string> messages = MessagesOfRows(csv, 20);
    const std::vector<Read> reads = ReadWithPython(messages);
    ASSERT_EQ(reads.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const std::vector<std::string>& c = rows[r];
        ASSERT_EQ(reads[r].parts.size(), 1U);
        const auto& card = reads[r].parts[0].card;
        // SetName ends FN with a blank when there is no suffix.
        EXPECT_EQ(reads[r].subject, c[0] + " " + c[1] + " ");
        EXPECT_EQ(Value(card, "FN ;"), c[0] + " " + c[1] + " ");
        EXPECT_EQ(Value(card, "N ;"), c[1] + ";" + c[0] + ";;;");
        EXPECT_EQ(Value(card, "EMAIL PREF;"), c[2]);
        EXPECT_EQ(Value(card, "TEL CELL,VOICE;"), c[3]);
        EXPECT_EQ(Value(card, "ORG ;"), c[4] + ";" + c[5]);
        EXPECT_EQ(Value(card, "TITLE ;"), c[6]);
        // Home City is the only address column in the header, so the city stands alone in the
        // fourth of the seven address fields.
        EXPECT_EQ(Value(card, "ADR HOME;"), ";;;" + c[7] + ";;;");
        EXPECT_EQ(Value(card, "NOTE ;"), c[8]);
    }
}

// The birthday reaches the card in the order the file gives it: with nothing to decide the
// order, the first number is the month, whatever the day.
TEST(VCardMimeTest, CsvBirthdayKeepsMonthAndDay) {
    struct Case {
        const char* cell;
        const char* bday;
    };
    // "01/12/90" also shows a two-digit year becoming 1990, and in "25.12.1990" the 25 cannot be a
    // month, so there the day is read first.
    const Case cases[] = {
        {"05/06/1990", "1990-05-06"},
        {"12/01/1990", "1990-12-01"},
        {"01/12/90", "1990-01-12"},
        {"25.12.1990", "1990-12-25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        // Each date gets a file of its own, so no other row can influence how its order is
        // decided.
        const std::string csv = std::string("Name,Birthday\nAnn,") + c.cell + "\n";
        ReadOnlyMemoryStream source(csv.data(), static_cast<std::int64_t>(csv.size()));
        CsvContactLexer lexer(&source);
        ASSERT_EQ(lexer.Parse(), 0);
        VCardWriter writer(nullptr);
        writer.FillFromCsvContact(lexer, 0);
        const std::int32_t index = writer.Card()->FindPropertyOfType(VCardPropertyType(kVCardBday));
        ASSERT_GE(index, 0);
        const char* value = writer.Card()->PropertyAt(index)->ValueAt(0).Text();
        ASSERT_NE(value, nullptr);
        // Only the ten characters of the date are compared, whatever may follow them in the value.
        EXPECT_EQ(std::string(value).substr(0, 10), c.bday);
    }
}

}  // namespace
}  // namespace sorvan
