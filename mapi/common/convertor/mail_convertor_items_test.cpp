// Items described by the generator (tests/corpus/mapi_items.py) built in memory, converted, and
// read by two independent readers, Python's email package (convertor_peer.py) and GMime: both
// must find the structure, the texts, the addresses (Reply-To lists too), the identifiers, the
// date, the importance, the sensitivity and the stored transport fields the description holds,
// and no Bcc when the conversion leaves it out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/common/convertor/testing/mapi_items.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/values/common_text.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

// After the platform's headers: GLib defines TRUE and FALSE as macros.
#include <gmime/gmime.h>

namespace sorvan {
namespace {

using mapi::test::ContentOf;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using Recipient = testing::ItemRecipient;
using Item = testing::MailItem;

// The item descriptions hold UTF-8, while the Unicode properties set below take UTF-16, so text
// passes through here on its way into a message.
std::u16string Wide(const std::string& utf8) {
    return win32::Utf8ToUtf16(utf8);
}

// What a reader shows of a display name: control characters become spaces.
std::string Shown(std::string name) {
    for (char& c : name) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as -61,
        // fall below 0x20 and be blanked. As 0xC3 = 195 it stays, so names in other scripts pass
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return name;
}

std::vector<BYTE> OneOff(const std::string& name, const std::string& address) {
    const std::u16string n = Wide(name);
    const std::u16string a = Wide(address);
    const auto* type = reinterpret_cast<const WCHAR*>(u"SMTP");
    // The entry is built in two calls. The first passes no buffer and serves just to learn the
    // size, so its result is dropped; the second fills a vector of that size and must return S_OK.
    ULONG size = 0;
    (void)CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(n.c_str()), type,
                              reinterpret_cast<const WCHAR*>(a.c_str()), &size, nullptr);
    std::vector<BYTE> entry(size);
    EXPECT_EQ(CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(n.c_str()), type,
                                  reinterpret_cast<const WCHAR*>(a.c_str()), &size, entry.data()),
              S_OK);
    return entry;
}

// `recipientLimit`: an attached copy carries no more than this many of the item's recipients.
void Fill(MemoryMessage* message, const Item& item, std::size_t recipientLimit = SIZE_MAX) {
    RowValues values;
    // A key missing from the description leaves its property unset, whereas a key with an empty
    // value still sets it. The checks in the test draw the same line with count() on the same
    // keys.
    const auto text = [&](const char* key, ULONG tag) {
        if (const auto found = item.texts.find(key); found != item.texts.end()) {
            values.Text(tag, Wide(found->second));
        }
    };
    text("class", PR_MESSAGE_CLASS_W);
    text("subject", PR_SUBJECT_W);
    text("body", PR_BODY_W);
    text("transport", 0x007D001F);
    text("messageid", PR_INTERNET_MESSAGE_ID_W);
    text("inreplyto", PR_IN_REPLY_TO_ID_W);
    // The HTML goes in as the bytes of the description, without the UTF-16 step the other texts
    // take, because PR_HTML is a binary property.
    if (const auto html = item.texts.find("html"); html != item.texts.end()) {
        values.Binary(PR_HTML, std::vector<BYTE>(html->second.begin(), html->second.end()));
    }
    const auto mailbox = [&](const std::pair<std::string, std::string>& box, ULONG name, ULONG address,
                             ULONG type) {
        // The address decides: a mailbox with a name but no address sets none of the three
        // properties. The test picks its expected From by the same condition, so the two must
        // change together.
        if (!box.second.empty()) {
            values.Text(name, Wide(box.first));
            values.Text(address, Wide(box.second));
            values.Text(type, u"SMTP");
        }
    };
    mailbox(item.representing, PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
            PR_SENT_REPRESENTING_ADDRTYPE_W);
    mailbox(item.sender, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_SENDER_ADDRTYPE_W);
    if (const auto submit = item.numbers.find("submit"); submit != item.numbers.end()) {
        // Turns seconds since 1970 into 100-nanosecond ticks since 1601: ten million ticks a
        // second, plus the ticks between the two epochs. Second 0 becomes 116444736000000000 and
        // second 1 becomes 116444736010000000.
        values.Time(PR_CLIENT_SUBMIT_TIME,
                    static_cast<ULONGLONG>(submit->second) * 10000000ULL + 116444736000000000ULL);
    }
    // The first pair spells out its type so that the list has one to deduce; the bare braces after
    // it are converted to that type.
    for (const auto& [key, tag] : {std::pair<const char*, ULONG>{"importance", PR_IMPORTANCE},
                                   {"sensitivity", PR_SENSITIVITY},
                                   {"priority", PR_PRIORITY}}) {
        if (const auto found = item.numbers.find(key); found != item.numbers.end()) {
            values.Long(tag, static_cast<LONG>(found->second));
        }
    }
    if (!item.replyTo.empty()) {
        // The list opens with eight bytes, and the number of entries goes into the first of them
        // alone, so a description must keep its Reply-To list below 256 entries.
        std::vector<BYTE> flat(8, 0);
        flat[0] = static_cast<BYTE>(item.replyTo.size());
        for (const auto& [name, address] : item.replyTo) {
            const std::vector<BYTE> entry = OneOff(name, address);
            // Each entry is preceded by its length as four bytes, lowest first. Zeros then fill up
            // to a multiple of four without counting in that length: a first entry of 90 bytes
            // ends at 8 + 4 + 90 = 102 and is padded to 104.
            for (int k = 0; k < 4; ++k) {
                flat.push_back(static_cast<BYTE>(entry.size() >> (8 * k)));
            }
            flat.insert(flat.end(), entry.begin(), entry.end());
            while (flat.size() % 4 != 0) {
                flat.push_back(0);
            }
        }
        values.Binary(PR_REPLY_RECIPIENT_ENTRIES, flat);
    }
    for (ULONG k = 0; k < values.Count(); ++k) {
        // ASSERT_EQ returns from the enclosing function, which must therefore return void. A
        // failure here leaves Fill before any recipient is added, but the caller carries on.
        ASSERT_EQ(message->Props().Set(values.Values()[k]), S_OK);
    }
    for (std::size_t k = 0; k < item.recipients.size() && k < recipientLimit; ++k) {
        const Recipient& r = item.recipients[k];
        RowValues row;
        row.Long(PR_RECIPIENT_TYPE, r.type);
        if (!r.name.empty()) {
            row.Text(PR_DISPLAY_NAME_W, Wide(r.name));
        }
        if (r.kind == "EX") {
            row.Text(PR_ADDRTYPE_W, u"EX");
            row.Text(PR_EMAIL_ADDRESS_W,
                     u"/o=org/ou=site/cn=recipients/cn=" + Wide(r.address.substr(0, r.address.find('@'))));
            row.Text(PR_SMTP_ADDRESS_W, Wide(r.address));
        } else {
            row.Text(PR_ADDRTYPE_W, u"SMTP");
            row.Text(PR_EMAIL_ADDRESS_W, Wide(r.address));
        }
        message->AddRecipient(row.Values(), row.Count());
    }
}

// The item attached to a copy of itself, `levels` deep.
MemoryMessage* Build(MemoryStore* store, const Item& item, int levels) {
    MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    Fill(message, item);
    // `holder` moves one message inwards on each pass, while `message` stays the outermost and is
    // what the caller gets. With levels = 2 the chain is message, copy, copy of the copy; with 0
    // nothing is attached.
    MemoryMessage* holder = message;
    for (int k = 0; k < levels; ++k) {
        mapi::test::MemoryAttach* attach = holder->AddAttachment();
        SPropValue method{};
        method.ulPropTag = PR_ATTACH_METHOD;
        method.Value.l = ATTACH_EMBEDDED_MSG;
        EXPECT_EQ(attach->Props().Set(method), S_OK);
        holder = attach->EmbeddedMessage();
        // The copies keep the texts, dates and Reply-To list in full and lose just the recipients
        // past the eighth. The body is thus present at each depth, which the test relies on when
        // it looks for the deepest one.
        Fill(holder, item, 8);
    }
    return message;
}

// GMime's reading of a message, in the words of convertor_peer.py.
struct GMimeReading {
    // In a parsed message an absent subject, identifier, importance or sensitivity is stored as
    // "(none)", the word the peer's answers use too. Absent address lists stay empty strings
    // instead, and the test turns those into "(none)" when it compares.
    std::string subject;
    std::string from;
    std::map<std::string, std::string> lists;  // to, cc, bcc
    std::string messageId;
    std::string importance;
    std::string sensitivity;
    std::string structure;
    std::string replyTo;
    std::map<std::string, std::string> fields;  // the asked-for fields, blanks collapsed
};

// Runs of blanks, tabs and line breaks as one blank, none at either end.
std::string Collapsed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // A blank is added only after some text and never after another blank, so none can
            // lead and at most one can trail; that is why a single pop_back at the end is enough.
            // " a \r\n\t b " becomes "a b".
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// The fields of a stored header block, continuation lines joined: name and value (collapsed).
std::vector<std::pair<std::string, std::string>> StoredFields(const std::string& block) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find("\r\n", start);
        // A last line without CR LF runs to the end of the block. `start` then lands past the end
        // and the loop stops.
        end = end == std::string::npos ? block.size() : end;
        const std::string line = block.substr(start, end - start);
        start = end + 2;
        // A line that begins with a blank or tab belongs to the field before it: "X-A: one\r\n
        // two" yields the name "X-A" and the value "one two". Without a field before it, it is
        // treated like other lines, and a line without a colon adds nothing.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second = Collapsed(fields.back().second + " " + line);
        } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            fields.emplace_back(line.substr(0, colon), Collapsed(line.substr(colon + 1)));
        }
    }
    return fields;
}

// Fields of a stored block the header writes itself, so their stored values are not copied.
bool WrittenHere(const std::string& name) {
    // Letter case is ignored, and the second test takes in the whole Content- family by its
    // prefix. The test uses this function both to choose which fields to ask GMime for and to
    // choose which to check, so the two sets stay equal.
    return AsciiEqualIgnoreCase(name, "Subject") || AsciiStartsWithIgnoreCase(name, "Content-");
}

std::string Mailboxes(InternetAddressList* list) {
    std::string out;
    if (list == nullptr) {
        return out;
    }
    for (int k = 0; k < internet_address_list_length(list); ++k) {
        InternetAddress* address = internet_address_list_get_address(list, k);
        // Entries that are not single mailboxes, such as address groups, are passed over, and
        // their members are not listed.
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) {
            continue;
        }
        const char* name = internet_address_get_name(address);
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        out += (out.empty() ? "" : "; ") + std::string(name != nullptr ? name : "") + "|" +
               (addr != nullptr ? addr : "");
    }
    return out;
}

// Describes a part tree by calling itself for the children of a multipart, giving for example
// "multipart/mixed[text/plain,message/rfc822]". Types are put in lower case so that spelling does
// not matter. An attached message is a leaf here: its own parts are not entered.
std::string Structure(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    std::string text = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                       g_mime_content_type_get_media_subtype(type);
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        text += "[";
        for (int k = 0; k < g_mime_multipart_get_count(multipart); ++k) {
            text += (k > 0 ? "," : "") + Structure(g_mime_multipart_get_part(multipart, k));
        }
        text += "]";
    }
    return text;
}

GMimeReading ReadWithGMime(const std::string& text, const std::vector<std::string>& fields) {
    GMimeReading reading;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // If the parser yields no message the reading stays empty, and the comparisons in the test
    // then fail without a null pointer being followed.
    if (message != nullptr) {
        const char* subject = g_mime_message_get_subject(message);
        reading.subject = subject != nullptr ? subject : "(none)";
        reading.from = Mailboxes(g_mime_message_get_from(message));
        reading.lists["to"] = Mailboxes(g_mime_message_get_to(message));
        reading.lists["cc"] = Mailboxes(g_mime_message_get_cc(message));
        reading.lists["bcc"] = Mailboxes(g_mime_message_get_bcc(message));
        const char* id = g_mime_message_get_message_id(message);
        // GMime returns the identifier without its angle brackets. They are put back so that it
        // can be compared with the stored property and with Python's answer.
        reading.messageId = id != nullptr ? std::string("<") + id + ">" : "(none)";
        const char* importance = g_mime_object_get_header(GMIME_OBJECT(message), "Importance");
        reading.importance = importance != nullptr ? importance : "(none)";
        const char* sensitivity = g_mime_object_get_header(GMIME_OBJECT(message), "Sensitivity");
        reading.sensitivity = sensitivity != nullptr ? sensitivity : "(none)";
        reading.structure = Structure(g_mime_message_get_mime_part(message));
        reading.replyTo = Mailboxes(g_mime_message_get_reply_to(message));
        // The results are keyed by the names exactly as asked for, so the test can look them up
        // with the stored spelling. An asked-for field that is absent still gets an entry,
        // "(none)".
        for (const std::string& name : fields) {
            const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name.c_str());
            reading.fields[name] = value != nullptr ? Collapsed(value) : "(none)";
        }
        // The texts GMime returned belong to the message, so they have to be copied into `reading`
        // before this release.
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return reading;
}

// Returns the rest of the first line that starts with the key and a blank: "subject Hi" gives "Hi"
// for "subject". Searching backwards from position 0 tests the start of the line only. Lines about
// attached messages start with "> ", so the answer concerns the outermost message.
std::string Field(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines) {
        if (line.rfind(key + " ", 0) == 0 && line.rfind("> ", 0) != 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "(none)";
}

// The peer's escapes ("\\r", "\\n", "\\\\") undone.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        // The backslash and the character after it are taken together, so an escaped backslash
        // followed by "n" stays a backslash and an "n" and does not become a line break. A lone
        // backslash at the end of the text is kept.
        if (text[k] == '\\' && k + 1 < text.size()) {
            const char next = text[++k];
            out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        } else {
            out += text[k];
        }
    }
    return out;
}

// Python's email package (3.11) keeps the blank between two encoded words of a display name, which
// RFC 2047 has readers drop: its names are compared without blanks. GMime's are compared whole.
std::string WithoutBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// Lists the recipients of one type in the order of the description, in the form Mailboxes
// produces. Names go through Shown since a reader shows control characters as spaces; addresses
// are taken as they are. No recipient of the type gives "(none)".
std::string Expected(const std::vector<Recipient>& recipients, int type) {
    std::string out;
    for (const Recipient& r : recipients) {
        if (r.type == type) {
            out += (out.empty() ? "" : "; ") + Shown(r.name) + "|" + r.address;
        }
    }
    return out.empty() ? "(none)" : out;
}

// The number of items can be set through the environment; it is read once at program start, and
// unset means 40.
const char* kCount = std::getenv("SORVAN_CONVERTOR_ITEMS");

// Each item is converted twice, with and without Bcc, and the results are collected first so that
// one Python run can describe them all. The second half then walks the results by index, reads
// each one with GMime as well, and compares both readers with the description.
TEST(MailConvertorItemsTest, PythonAndGMimeReadWhatTheItemsHold) {
    g_mime_init();
    const int count = kCount != nullptr ? std::atoi(kCount) : 40;
    // A fixed seed makes the generator's request the same on each run, and the trace shows it
    // beside a failure so that the same items can be asked for again.
    const unsigned seed = 20260314;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Item> items = testing::ReadMailItems(
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAPI_ITEMS,
                               "items " + std::to_string(seed) + " " + std::to_string(count) + "\n"));
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    MemoryStore* store = MemoryStore::Create();
    struct Converted {
        // Points into `items`, which is const and lives until the end of the test, so the pointer
        // stays valid.
        const Item* item;
        bool noBcc;
        std::string text;
    };
    std::vector<Converted> converted;
    for (const Item& item : items) {
        SCOPED_TRACE(item.name);
        const int levels = static_cast<int>(item.numbers.count("nesting") ? item.numbers.at("nesting") : 0);
        MemoryMessage* message = Build(store, item, levels);
        for (const bool noBcc : {false, true}) {
            // Each conversion gets a convertor of its own. The name and address given here are
            // also what the From check falls back to when an item has neither a representing
            // mailbox nor a sender.
            MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(u"User"),
                                    reinterpret_cast<const WCHAR*>(u"user@example.org"), nullptr);
            // at() makes "counter" a required number of each item: a description without it throws
            // here, unlike "nesting", which defaults to 0.
            convertor.SetBoundaryCounter(static_cast<unsigned>(item.numbers.at("counter")));
            IStream* stream = nullptr;
            const HRESULT hr = convertor.Convert(
                message, &stream, kConvertCreateStream | kConvertNewMessage | (noBcc ? kConvertNoBcc : 0));
            ASSERT_EQ(hr, S_OK);
            converted.push_back({&item, noBcc, ContentOf(stream)});
        }
    }
    std::string requests;
    for (const Converted& c : converted) {
        // The message travels as hexadecimal, one message a line, so its own line breaks cannot be
        // mistaken for the end of a request.
        requests += testing::PeerHex(c.text) + "\n";
    }
    const std::vector<std::string> lines =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CONVERTOR_PEER, requests);
    // Starts with one empty group, and each "end" line opens the next. N answers therefore leave N
    // + 1 groups, the last one empty, which is why the size is checked with "at least" rather than
    // for equality.
    std::vector<std::vector<std::string>> described(1);
    for (const std::string& line : lines) {
        if (line == "end") {
            described.emplace_back();
        } else {
            described.back().push_back(line);
        }
    }
    ASSERT_GE(described.size(), converted.size());
    for (std::size_t k = 0; k < converted.size(); ++k) {
        const Item& item = *converted[k].item;
        SCOPED_TRACE(item.name + (converted[k].noBcc ? " without Bcc" : ""));
        const std::vector<std::string>& python = described[k];
        const std::vector<std::pair<std::string, std::string>> stored =
            item.texts.count("transport") ? StoredFields(item.texts.at("transport"))
                                          : std::vector<std::pair<std::string, std::string>>{};
        // These names become the keys of gmime.fields. The loop over the stored fields further
        // down skips by the same WrittenHere test; if the two differed, its at() would throw.
        std::vector<std::string> copied;
        for (const auto& field : stored) {
            if (!WrittenHere(field.first)) {
                copied.push_back(field.first);
            }
        }
        const GMimeReading gmime = ReadWithGMime(converted[k].text, copied);

        // Every line of the header block within 998 octets, CR LF ended.
        const std::string& text = converted[k].text;
        // The two extra characters keep the CR LF that ends the last header line, so the loop
        // below finds an end for that line too.
        const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
        for (std::size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            // The length leaves out the closing CR LF. The line after it rules out a lone CR or LF
            // inside the line, which splitting at CR LF pairs would otherwise pass over.
            ASSERT_LE(end - start, MailConvertor::kLineLimit);
            ASSERT_EQ(head.substr(start, end - start).find_first_of("\r\n"), std::string::npos);
        }

        const std::string subject = item.texts.count("subject") ? item.texts.at("subject") : "(none)";
        EXPECT_EQ(Unescape(Field(python, "subject")), subject);
        EXPECT_EQ(gmime.subject, subject);
        // The order is the representing mailbox, then the sender, then the convertor's own user,
        // each chosen by whether it has an address. The reference binds to a temporary made by the
        // conditional, whose life it extends to the end of the loop body.
        const auto& from = !item.representing.second.empty() ? item.representing
                           : !item.sender.second.empty()
                               ? item.sender
                               : std::pair<std::string, std::string>{"User", "user@example.org"};
        const std::string expectedFrom = Shown(from.first) + "|" + from.second;
        EXPECT_EQ(WithoutBlanks(Unescape(Field(python, "from"))), WithoutBlanks(expectedFrom));
        EXPECT_EQ(gmime.from, expectedFrom);
        for (const auto& [key, type] : {std::pair<const char*, int>{"to", 1}, {"cc", 2}, {"bcc", 3}}) {
            SCOPED_TRACE(key);
            // Leaving out Bcc must change the bcc list and nothing else: to and cc are expected in
            // full in both conversions.
            const std::string expected =
                type == 3 && converted[k].noBcc ? std::string("(none)") : Expected(item.recipients, type);
            EXPECT_EQ(WithoutBlanks(Unescape(Field(python, key))), WithoutBlanks(expected));
            EXPECT_EQ(gmime.lists.at(key).empty() ? "(none)" : gmime.lists.at(key), expected);
        }
        const std::string id = Field(python, "message-id");
        // Without a stored identifier there is no fixed value to expect, so the only demand left
        // is that both readers report the same one.
        if (item.texts.count("messageid")) {
            EXPECT_EQ(id, item.texts.at("messageid"));
        }
        EXPECT_EQ(gmime.messageId, id);
        // The item's number is used directly as the index, without a bounds check, so a
        // description may hold only 0 to 2 here, and 0 to 3 for the sensitivity below.
        static const char* const kImportance[] = {"Low", "Normal", "High"};
        const std::string importance =
            item.numbers.count("importance") ? kImportance[item.numbers.at("importance")] : "(none)";
        EXPECT_EQ(Field(python, "importance"), importance);
        EXPECT_EQ(gmime.importance, importance);
        static const char* const kSensitivity[] = {"Normal", "Personal", "Private", "Company-Confidential"};
        EXPECT_EQ(gmime.sensitivity, item.numbers.count("sensitivity")
                                         ? kSensitivity[item.numbers.at("sensitivity")]
                                         : "(none)");
        // The description gives no structure to compare with, so the two readers are held against
        // each other. Both must write the nested bracket form in the same way.
        EXPECT_EQ(Field(python, "structure"), gmime.structure);

        // The Reply-To list, in order.
        std::string replyTo;
        for (const auto& [name, address] : item.replyTo) {
            replyTo += (replyTo.empty() ? "" : "; ") + Shown(name) + "|" + address;
        }
        replyTo = replyTo.empty() ? "(none)" : replyTo;
        EXPECT_EQ(WithoutBlanks(Unescape(Field(python, "reply-to"))), WithoutBlanks(replyTo));
        EXPECT_EQ(gmime.replyTo.empty() ? "(none)" : gmime.replyTo, replyTo);
        // The stored transport fields the writer does not write itself, once each, as stored.
        for (const auto& [name, value] : stored) {
            SCOPED_TRACE(name);
            if (WrittenHere(name)) {
                continue;
            }
            int seen = 0;
            for (const std::string& line : python) {
                // The value starts after "header ", the name and one blank, that is 7 + 1
                // characters plus the name: for "X-A" at position 11. The count taken here shows
                // both a field that was dropped and one that was written twice.
                if (line.rfind("header " + name + " ", 0) == 0) {
                    ++seen;
                    EXPECT_EQ(Unescape(line.substr(8 + name.size())), value);
                }
            }
            EXPECT_EQ(seen, 1);
            EXPECT_EQ(gmime.fields.at(name), value);
        }
        const int levels = static_cast<int>(item.numbers.count("nesting") ? item.numbers.at("nesting") : 0);
        std::string deepest;
        // The peer puts one "> " before a line for each level of attachment, so with levels = 2
        // the wanted line begins "> > body text/plain Body of". Finding it shows that the
        // innermost copy kept its body.
        for (int l = 0; l < levels; ++l) {
            deepest += "> ";
        }
        const int kind = MessageKindOf(item.texts.at("class"));
        bool found = false;
        for (const std::string& line : python) {
            found = found || line.rfind(deepest + "body text/plain Body of", 0) == 0;
        }
        // Kinds from 17 up other than 19 get no check of their bodies, and `found` is not
        // consulted for them.
        if (kind == 19) {
            // A read receipt is its report alone: no bodies, no attachments.
            EXPECT_EQ(Field(python, "structure"),
                      "multipart/report[text/plain,message/disposition-notification]");
        } else if (kind < 17) {
            // S/MIME notes (and their attached copies) have no bodies of their own.
            EXPECT_TRUE(found) << "no body at depth " << levels;
        }
        EXPECT_EQ(Field(python, "defects"), "0");
        if (item.numbers.count("submit")) {
            // The date as Python reads it, against the seconds given.
            char expected[32];
            const std::time_t seconds = static_cast<std::time_t>(item.numbers.at("submit"));
            std::tm utc{};
            gmtime_r(&seconds, &utc);
            // The offset is written as fixed text because gmtime_r gives UTC. Second 0 gives
            // "1970-01-01T00:00:00+00:00", 25 characters, which fits the buffer with its closing
            // zero.
            std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
            EXPECT_EQ(Field(python, "date"), expected);
        }
    }
    store->Release();
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The buffer has room for the largest digest; `length` says how much of it was filled, 32
    // bytes for SHA-256, and only that part is written as hexadecimal.
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    return testing::PeerHex(digest, length);
}

// The bytes of a GMime part's decoded content.
std::string DecodedContent(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    // A part without content counts as empty, so its hash is that of zero bytes and it can still
    // match an attachment of size 0.
    if (content == nullptr) {
        return {};
    }
    GMimeStream* memory = g_mime_stream_mem_new();
    (void)g_mime_data_wrapper_write_to_stream(content, memory);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    // The array belongs to the memory stream, so its bytes are copied before the stream is
    // released. Taking the length from the array keeps zero bytes inside the data.
    std::string bytes(reinterpret_cast<const char*>(array->data), array->len);
    g_object_unref(memory);
    return bytes;
}

// GMime's attachment lines in the words of convertor_peer.py ("NAME|TYPE|<CONTENT-ID>|DISPOSITION|
// SHA-256", "-" for an attached message, "None" for what is absent), depth first; `data` gets
// each file's decoded bytes and `recIds` each attached message's X-Vyn-RecId.
void GMimeAttachments(GMimeObject* object, std::vector<std::string>* lines, std::vector<std::string>* data,
                      std::vector<std::string>* recIds) {
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        for (int k = 0; k < g_mime_multipart_get_count(multipart); ++k) {
            GMimeAttachments(g_mime_multipart_get_part(multipart, k), lines, data, recIds);
        }
        return;
    }
    const std::string type = Structure(object);
    const char* disposition = g_mime_object_get_disposition(object);
    const std::string shown = disposition != nullptr ? disposition : "None";
    // Plain and HTML text counts as a body and is left out, unless its disposition says
    // "attachment": an attached text file is listed like other files.
    if ((type == "text/plain" || type == "text/html") && shown != "attachment") {
        return;
    }
    const char* id = g_mime_object_get_content_id(object);
    const std::string contentId = id != nullptr ? "<" + std::string(id) + ">" : "None";
    if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message is not a GMimePart, so the file name call used below for files does
        // not apply to it; its name is read from the "name" parameter of the content type.
        const char* name = g_mime_object_get_content_type_parameter(object, "name");
        lines->push_back(std::string(name != nullptr ? name : "None") + "|" + type + "|" + contentId + "|" +
                         shown + "|-");
        const char* recId = g_mime_object_get_header(object, "X-Vyn-RecId");
        recIds->push_back(recId != nullptr ? recId : "(none)");
        // The line for the attached message has been added by now, so it comes before the lines of
        // what the message holds. The expected list is built in that order.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner != nullptr) {
            GMimeAttachments(g_mime_message_get_mime_part(inner), lines, data, recIds);
        }
        return;
    }
    if (!GMIME_IS_PART(object)) {
        return;
    }
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    const std::string bytes = DecodedContent(GMIME_PART(object));
    lines->push_back(std::string(name != nullptr ? name : "None") + "|" + type + "|" + contentId + "|" +
                     shown + "|" + Sha256(bytes));
    // Only files add to `data`, while attached messages add a line without data. An index into
    // `lines` therefore fits `data` only up to the first attached message.
    data->push_back(bytes);
}

// A compound file with one stream, made by the platform's storage.
std::string CompoundFile(const std::string& contents) {
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    LPSTORAGE storage = nullptr;
    EXPECT_EQ(HrIStorageFromStream(stream, &IID_IStorage, STGSTRM_CREATE | STGSTRM_MODIFY, &storage), S_OK);
    IStream* inner = nullptr;
    EXPECT_EQ(storage->CreateStream(reinterpret_cast<const OLECHAR*>(u"Contents"),
                                    STGM_CREATE | STGM_READWRITE, 0, 0, &inner),
              S_OK);
    ULONG written = 0;
    EXPECT_EQ(inner->Write(contents.data(), static_cast<ULONG>(contents.size()), &written), S_OK);
    inner->Release();
    // The inner stream is released and the storage committed before the bytes are read, so that
    // the contents have reached the underlying stream. That stream is released last, after its
    // bytes have been copied.
    EXPECT_EQ(storage->Commit(0), S_OK);
    storage->Release();
    const std::string bytes = ContentOf(stream);
    stream->Release();
    return bytes;
}

// Attachments of 0, 1 and 57 bytes, 1 and 20 MiB; names with quotes and backslashes, in other
// scripts, of 200 characters; content identifiers, one a header cannot carry; an OLE object; and
// attached messages five deep, the deepest a meeting exception with its replace time: Python's
// email and GMime find the same names, types, identifiers and SHA-256 at every depth, olefile
// opens the OLE object's bytes, and no line passes 998 octets.
TEST(MailConvertorItemsTest, AttachmentsReadAlikeByPythonAndGMime) {
    g_mime_init();
    MemoryStore* store = MemoryStore::Create();
    // The standard fixes the output of this engine for a given seed, so the attachments have the
    // same bytes on each run. Each byte is the low eight bits of one number drawn.
    std::mt19937 random(20261215);
    const auto bytes = [&](std::size_t size) {
        std::string out(size, '\0');
        for (char& c : out) {
            c = static_cast<char>(random());
        }
        return out;
    };
    const auto set = [](mapi::test::PropBag& props, RowValues values) {
        for (ULONG k = 0; k < values.Count(); ++k) {
            EXPECT_EQ(props.Set(values.Values()[k]), S_OK);
        }
    };
    const auto note = [&](MemoryMessage* message, const std::u16string& subject) {
        set(message->Props(), std::move(RowValues()
                                            .Text(PR_MESSAGE_CLASS_W, u"IPM.Note")
                                            .Text(PR_SUBJECT_W, subject)
                                            .Text(PR_BODY_W, u"Body of " + subject)));
    };
    MemoryMessage* top = store->AddMessage(store->IpmSubtree());
    note(top, u"files");
    const std::u16string longAscii(200, u'n');
    const std::u16string longCyrillic(200, u'Ж');
    struct File {
        std::u16string name;
        std::size_t size;
        std::u16string contentId;
        std::string shownId;
    };
    // The sizes reach the edges of base64: 0 bytes give no text, 1 byte needs two padding signs,
    // and 57 bytes make exactly one full line of 76 characters.
    const std::vector<File> files = {
        {u"empty.bin", 0, u"", "None"},
        {u"one.bin", 1, u"one@example.org", "<one@example.org>"},
        {u"He said \"hi\" \\o/.txt", 57, u"", "None"},
        {u"Отчёт 报告 تقرير.pdf", 1 << 20, u"report.7@example.org", "<report.7@example.org>"},
        {longAscii, 3, u"", "None"},
        {longCyrillic, 5, u"bad id@example.org", "None"},
        {u"big.bin", 20 << 20, u"", "None"},
    };
    // Filled in the order in which the attachments are added. Both comparisons are of whole lists,
    // so a change of that order has to be made here as well.
    std::vector<std::string> expected;
    std::vector<std::string> contents;
    for (const File& file : files) {
        mapi::test::MemoryAttach* attach = top->AddAttachment();
        contents.push_back(bytes(file.size));
        RowValues values;
        values.Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE)
            .Text(PR_ATTACH_LONG_FILENAME_W, file.name)
            .Binary(PR_ATTACH_DATA_BIN, std::vector<BYTE>(contents.back().begin(), contents.back().end()));
        if (!file.contentId.empty()) {
            values.Text(PR_ATTACH_CONTENT_ID_W, file.contentId);
        }
        set(attach->Props(), std::move(values));
        expected.push_back(win32::Utf16ToUtf8(file.name) + "|application/octet-stream|" + file.shownId +
                           "|attachment|" + Sha256(contents.back()));
    }
    const std::string oleContents = bytes(5000);
    const std::string compound = CompoundFile(oleContents);
    mapi::test::MemoryAttach* ole = top->AddAttachment();
    set(ole->Props(),
        std::move(RowValues()
                      .Long(PR_ATTACH_METHOD, ATTACH_OLE)
                      .Text(PR_DISPLAY_NAME_W, u"Picture (Device Independent Bitmap)")
                      .Binary(PR_ATTACH_DATA_BIN, std::vector<BYTE>(compound.begin(), compound.end()))));
    // The storage is written anew: its SHA-256 is the one both readers agree on.
    expected.push_back("Picture (Device Independent Bitmap)|application/octet-stream|None|x-ole-data|?");
    // Each pass attaches a message to the one before it and then puts a file into the new message.
    // The file goes in before the next level is attached, which gives the order Level 1, its file,
    // Level 2, its file and so on.
    MemoryMessage* holder = top;
    for (int level = 1; level <= 5; ++level) {
        mapi::test::MemoryAttach* attach = holder->AddAttachment();
        RowValues values;
        values.Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG)
            .Text(PR_DISPLAY_NAME_W, u"Level " + std::u16string(1, u'0' + level));
        if (level == 5) {
            values.Time(0x7FF90040, 134170743670000000ULL);  // 2026-03-04 05:06:07 UTC
        }
        set(attach->Props(), std::move(values));
        holder = attach->EmbeddedMessage();
        note(holder, u"level " + std::u16string(1, u'0' + level));
        mapi::test::MemoryAttach* file = holder->AddAttachment();
        // The sizes run from 101 to 105 bytes, so the files of different levels differ and a
        // mix-up between depths shows in the hashes.
        contents.push_back(bytes(100 + level));
        set(file->Props(),
            std::move(RowValues()
                          .Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE)
                          .Text(PR_ATTACH_LONG_FILENAME_W, u"ébène " + std::u16string(1, u'0' + level))
                          .Binary(PR_ATTACH_DATA_BIN,
                                  std::vector<BYTE>(contents.back().begin(), contents.back().end()))));
        expected.push_back("Level " + std::to_string(level) + "|message/rfc822|None|attachment|-");
        expected.push_back("ébène " + std::to_string(level) + "|application/octet-stream|None|attachment|" +
                           Sha256(contents.back()));
    }

    MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(u"User"),
                            reinterpret_cast<const WCHAR*>(u"user@example.org"), nullptr);
    IStream* stream = nullptr;
    ASSERT_EQ(convertor.Convert(top, &stream, kConvertCreateStream | kConvertNewMessage), S_OK);
    const std::string text = ContentOf(stream);
    // Unlike the header check in the other test, this walks the whole text, so encoded bodies and
    // the headers of attached messages at each depth come under the limit too.
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        ASSERT_LE(end - start, MailConvertor::kLineLimit) << text.substr(start, 200);
    }

    // GMime.
    std::vector<std::string> gmime;
    std::vector<std::string> data;
    std::vector<std::string> recIds;
    GMimeStream* input = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(input);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    ASSERT_NE(message, nullptr);
    GMimeAttachments(g_mime_message_get_mime_part(message), &gmime, &data, &recIds);
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(input);
    // Has to stop the test on a mismatch, since the lines below index into the expected list and
    // the data.
    ASSERT_EQ(gmime.size(), expected.size());
    // The object was attached right after the seven files and before the first attached message,
    // so it is number 7 in both `expected` and `data`.
    const std::size_t olePosition = files.size();
    // Puts the hash of the bytes GMime decoded in place of the closing "?". For this one entry
    // GMime is thus compared with itself; the weight lies on Python's hash and on the olefile
    // check below.
    expected[olePosition].replace(expected[olePosition].size() - 1, 1, Sha256(data[olePosition]));
    EXPECT_EQ(gmime, expected);
    // Outermost message first. Only the fifth was given the replace time, so the other four must
    // show no such header.
    EXPECT_EQ(recIds, (std::vector<std::string>{"(none)", "(none)", "(none)", "(none)", "20260304T050607Z"}));

    // Python, at every depth.
    std::vector<std::string> python;
    for (std::string line :
         testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CONVERTOR_PEER, testing::PeerHex(text) + "\n")) {
        // The depth marks are taken off, since the expected list holds the attachments of all
        // depths in one sequence. With them gone, the defects check below also covers the attached
        // messages.
        while (line.rfind("> ", 0) == 0) {
            line.erase(0, 2);
        }
        if (line.rfind("attachment ", 0) == 0) {
            // 11 is the length of "attachment " with its blank; the rest is unescaped to give the
            // same form as GMime's lines.
            python.push_back(Unescape(line.substr(11)));
        }
        if (line.rfind("defects ", 0) == 0) {
            EXPECT_EQ(line, "defects 0");
        }
    }
    EXPECT_EQ(python, expected);

    // olefile opens the object as sent, with the stream it held.
    char path[] = "/tmp/sorvan-ole-XXXXXX";
    // mkstemp writes the name it chose over the X characters, so the path has to be a writable
    // array and holds the real name from here on.
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, data[olePosition].data(), data[olePosition].size()),
              static_cast<ssize_t>(data[olePosition].size()));
    close(descriptor);
    const std::vector<std::string> opened =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_OLE_PEER, std::string(path) + "\n");
    // The file is removed once the peer has answered and before the answer is checked, so a failed
    // check does not leave it behind.
    unlink(path);
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].rfind("ok ", 0), 0U) << opened[0];
    // The peer lists a stream as "F:" with its name and contents in hexadecimal. Comparing with
    // the random bytes given to CompoundFile shows that the contents survived, although the
    // storage around them was written anew.
    EXPECT_NE(opened[0].find(" F:" + testing::PeerHex(std::string("Contents")) + ":" +
                             testing::PeerHex(oleContents)),
              std::string::npos);
    store->Release();
}

}  // namespace
}  // namespace sorvan
