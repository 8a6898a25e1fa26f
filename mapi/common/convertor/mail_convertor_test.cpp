// The convertor over messages built in memory: its text read back by Python's email package
// (headers, recipients by type, bodies, attachment names and SHA-256, the embedded message), the
// stream it hands out or appends to, its refusals (nothing written) and its argument checks.
#include "mapi/common/convertor/mail_convertor.h"

#include <gtest/gtest.h>
#include <libical/ical.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/thread/object_pool.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/contact/contact_exporter.h"
#include "mapi/common/convertor/body_text.h"
#include "mapi/common/convertor/mapi_to_mime_file.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "mapi/common/convertor/testing/server_message_fixture.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/header_fields_reader.h"
#include "mapi/protocol/reply/reply_tables_testing.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/common_text.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"
#include "platform/mapi/testing/directory_book.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::test::ContentOf;
using mapi::test::MemoryAttach;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::PropBag;
using mapi::test::RowValues;

// The user MAPIToMIMEFile names, as the export hands it over.
const WCHAR* const kUserName = reinterpret_cast<const WCHAR*>(u"Alice Ö. Example");
// Two kinds of expectation rest on this address: a message that names no sender is read back as
// coming from it, and a Message-ID the convertor makes is expected to end in its domain. Changing
// it means changing those expected texts too.
const WCHAR* const kUserAddress = reinterpret_cast<const WCHAR*>(u"alice@mail.example.org");

// 2026-03-04 05:06:07 UTC.
constexpr ULONGLONG kSubmitTime = 134170743670000000ULL;
// 2025-01-02 03:04:05 UTC.
constexpr ULONGLONG kDeliveryTime = 133802606450000000ULL;

// Values for the in-memory objects, in rows that own their data (a row may hold several).
RowValues Text(ULONG tag, const char16_t* text) {
    // The chained call is made on a temporary row. The move turns its result into an rvalue, so
    // the returned row is built from it by moving while the temporary is still alive.
    return std::move(RowValues().Text(tag, text));
}
RowValues Long(ULONG tag, LONG number) {
    return std::move(RowValues().Long(tag, number));
}
// The bytes are copied by the string's own length, so a zero byte inside the string survives. A
// string made from a bare literal ends at its first zero, so a value that holds one has to be
// built with an explicit length, as the 22-byte conversation index further down is.
RowValues Binary(ULONG tag, const std::string& bytes) {
    return std::move(RowValues().Binary(tag, std::vector<BYTE>(bytes.begin(), bytes.end())));
}
// The ticks are FILETIME units, 100 nanoseconds each, counted from 1601 in UTC. One second is
// therefore 10000000 ticks, which is why both time constants above end in seven zeros.
RowValues Time(ULONG tag, ULONGLONG ticks) {
    return std::move(RowValues().Time(tag, ticks));
}

// Stores the row's values in their order. ASSERT_EQ needs a function that returns void, and it
// leaves only this function: after a refused value the test is marked as failed but goes on with
// the message half filled.
void Set(PropBag& props, RowValues values) {
    for (ULONG k = 0; k < values.Count(); ++k) {
        ASSERT_EQ(props.Set(values.Values()[k]), S_OK);
    }
}

// A null name, address or address type leaves that column out of the row altogether, which is
// another case than an empty text. The type is stored as a LONG, so a value with the top bit set
// goes in as a negative number with the same bits.
RowValues Recipient(ULONG type, const char16_t* name, const char16_t* address,
                    const char16_t* addressType = u"SMTP") {
    RowValues row;
    row.Long(PR_RECIPIENT_TYPE, static_cast<LONG>(type));
    if (name != nullptr) {
        row.Text(PR_DISPLAY_NAME_W, name);
    }
    if (address != nullptr) {
        row.Text(PR_EMAIL_ADDRESS_W, address);
    }
    if (addressType != nullptr) {
        row.Text(PR_ADDRTYPE_W, addressType);
    }
    return row;
}

// The row is taken by value, so a row just built can be handed over directly, and its memory stays
// valid for the length of the call.
void AddRecipient(MemoryMessage* message, RowValues row) {
    message->AddRecipient(row.Values(), row.Count());
}

// Gives the digest in the hex form the Python peer prints, so the two can be compared as text. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    return testing::PeerHex(digest, length);
}

// Every byte value, and a long run that crosses base64 line ends.
std::string AllBytes() {
    // The result has 256 + 5000 = 5256 bytes. The second run goes 3, 10, 17 and so on. As 7 is
    // odd, it passes through all 256 values before it repeats. Other tests rely on the length: one
    // cuts off the first 1000 bytes, another lets reading fail at 3000.
    std::string bytes;
    for (int k = 0; k < 256; ++k) {
        bytes += static_cast<char>(k);
    }
    for (int k = 0; k < 5000; ++k) {
        bytes += static_cast<char>((k * 7 + 3) & 0xFF);
    }
    return bytes;
}

using mapi::test::DirectoryBook;

// Each test works on a store of its own. The messages and attachments added to it are not released
// by the tests; the one release is the store's, in TearDown. Wrappers made with new, such as
// ServerMessageFixture, are released by the test that made them or held in a Holder.
class MailConvertorTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = MemoryStore::Create(); }
    void TearDown() override { store_->Release(); }

    // The message has a class, a subject, a submit time and a plain body, but no sender and no
    // Message-ID. So From falls to the profile's user and the identifier is made anew, unless the
    // test sets them. A test about a missing body or date first has to remove the one set here.
    MemoryMessage* NewMessage(const char16_t* subject = u"hello") {
        MemoryMessage* message = store_->AddMessage(store_->IpmSubtree());
        Set(message->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Note"));
        Set(message->Props(), Text(PR_SUBJECT_W, subject));
        Set(message->Props(), Time(PR_CLIENT_SUBMIT_TIME, kSubmitTime));
        Set(message->Props(), Text(PR_BODY_W, u"body"));
        return message;
    }

    // The text of `message` through a new stream, or "" with a failure.
    std::string Convert(IMessage* message, ULONG flags = kConvertCreateStream | kConvertNewMessage) {
        // A convertor for each call, so its counters start again and one conversion does not
        // affect the next. The stream it creates remains its own and is not released here; the
        // text has to be copied out before the convertor goes out of scope.
        MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
        IStream* stream = nullptr;
        const HRESULT hr = convertor.Convert(message, &stream, flags);
        EXPECT_EQ(hr, S_OK);
        // A failure has already been recorded above. The empty text returned keeps the caller's
        // list of texts as long as its list of cases, so the results of the other cases are still
        // matched to the right names.
        if (FAILED(hr) || stream == nullptr) {
            return {};
        }
        return ContentOf(stream);
    }

    // Python's lines for each text, "end" lines left out.
    static std::vector<std::vector<std::string>> Read(const std::vector<std::string>& texts) {
        // Each text goes to the peer as one line of hex digits, so its line breaks and 8-bit bytes
        // cannot disturb a protocol made of lines. All texts go in one run of Python, which is why
        // the tests collect theirs first and read them together.
        std::string requests;
        for (const std::string& text : texts) {
            requests += testing::PeerHex(text) + "\n";
        }
        const std::vector<std::string> lines =
            testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CONVERTOR_PEER, requests);
        // Starts with one empty group, and each "end" opens the next. For two texts the output "a,
        // end, b, end" gives the groups {a}, {b} and an empty one.
        std::vector<std::vector<std::string>> described(1);
        for (const std::string& line : lines) {
            if (line == "end") {
                described.emplace_back();
            } else {
                described.back().push_back(line);
            }
        }
        // Drops the group that the last "end" opened. If the peer printed nothing at all, this
        // leaves no group, and the check below reports it. The resize then supplies empty groups,
        // so that the callers may index one result for each text even after a failure.
        described.pop_back();
        EXPECT_EQ(described.size(), texts.size());
        described.resize(texts.size());
        return described;
    }
    // Taking element 0 is within bounds whatever the peer did, since the other overload brings its
    // result to one group for each text.
    static std::vector<std::string> Read(const std::string& text) { return Read(std::vector{text})[0]; }

    // The charset each text body declares, in order; every body quoted-printable with no encoded
    // line over 76 characters.
    static std::vector<std::string> BodyCharsets(const std::vector<std::string>& lines) {
        // Reads the peer's "body-form" lines, which hold type, charset, encoding and the length of
        // the longest encoded line, as in "text/html utf-8 quoted-printable 43". The encoding and
        // the length are checked on the way, so calling this is a check of its own even where only
        // the number of charsets is used.
        std::vector<std::string> charsets;
        for (const std::string& form : Fields(lines, "body-form")) {
            char type[32] = {};
            char charset[32] = {};
            char encoding[32] = {};
            int longest = 0;
            // The widths of 31 leave room for the terminating zero in the 32-byte buffers. All of
            // them start zeroed, so a line with fewer than four fields fails the count but still
            // leaves valid, empty strings to compare.
            EXPECT_EQ(std::sscanf(form.c_str(), "%31s %31s %31s %d", type, charset, encoding, &longest), 4)
                << form;
            EXPECT_EQ(std::string(encoding), "quoted-printable") << type;
            EXPECT_LE(longest, 76) << type;
            charsets.emplace_back(charset);
        }
        return charsets;
    }

    // The value of the first line with that key at the top level, or "(none)".
    static std::string Field(const std::vector<std::string>& lines, const std::string& key) {
        // rfind at position 0 tests for a prefix. The blank after the key keeps "body" from
        // matching a "body-form" line. A key may hold a blank itself: "body text/plain" gives just
        // the text of that body. Lines of embedded messages start with "> " and so do not match a
        // plain key.
        for (const std::string& line : lines) {
            if (line.rfind(key + " ", 0) == 0) {
                return line.substr(key.size() + 1);
            }
        }
        return "(none)";
    }
    static std::vector<std::string> Fields(const std::vector<std::string>& lines, const std::string& key) {
        // Collects every line with the key, in the order printed, so comparing the whole list also
        // checks the count. With the key ">" it strips one level of nesting: the result is the
        // embedded message's own lines, which can go into Field or Fields again.
        std::vector<std::string> values;
        for (const std::string& line : lines) {
            if (line.rfind(key + " ", 0) == 0) {
                values.push_back(line.substr(key.size() + 1));
            }
        }
        return values;
    }

    MemoryStore* store_ = nullptr;
};

// Headers and recipients of a note as Python reads them; Bcc only without kConvertNoBcc.
TEST_F(MailConvertorTest, HeadersAndRecipientsAsPythonReadsThem) {
    // The subject mixes umlauts, a dash, Japanese and plain words, and is long enough to need
    // several encoded words and folding. Python has to join them back into exactly this text.
    MemoryMessage* message = NewMessage(
        u"Grüße aus Köln – 日本語のテキスト, and a subject long enough to be folded at least once");
    Set(message->Props(), Text(PR_INTERNET_MESSAGE_ID_W, u"<stored.1@example.org>"));
    Set(message->Props(), Long(PR_IMPORTANCE, 2));
    Set(message->Props(), Text(PR_SENT_REPRESENTING_NAME_W, u"Böb, the Boss"));
    Set(message->Props(), Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"bob@example.org"));
    Set(message->Props(), Text(PR_SENT_REPRESENTING_ADDRTYPE_W, u"SMTP"));
    Set(message->Props(), Text(PR_SENDER_NAME_W, u"Carol Assistant"));
    Set(message->Props(), Text(PR_SENDER_EMAIL_ADDRESS_W, u"carol@example.org"));
    Set(message->Props(), Text(PR_SENDER_ADDRTYPE_W, u"SMTP"));
    AddRecipient(message, Recipient(MAPI_TO, u"Dörte \"Dee\" Dahl", u"dee@example.org"));
    // Without a name the peer prints nothing before the bar, so the second To recipient is
    // expected as an empty name and its address.
    AddRecipient(message, Recipient(MAPI_TO, nullptr, u"plain@example.org"));
    AddRecipient(message, Recipient(MAPI_CC, u"Eve (Ops)", u"eve@example.org"));
    AddRecipient(message, Recipient(MAPI_BCC, u"Frank", u"frank@example.org"));
    // The type with its top bit set beside it. The expected Bcc line holds Gina next to Frank, so
    // the bit must not keep the row from being counted as Bcc.
    AddRecipient(message, Recipient(MAPI_BCC | 0x80000000u, u"Gina", u"gina@example.org"));

    // The same message is converted twice, first with Bcc and then without. The loop below expects
    // everything but Bcc to be the same in both, so the first conversion must not change what the
    // second one reads.
    const std::vector<std::vector<std::string>> read =
        Read({Convert(message), Convert(message, kConvertCreateStream | kConvertNewMessage | kConvertNoBcc)});
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const std::vector<std::string>& lines = read[k];
        EXPECT_EQ(Field(lines, "date"), "2026-03-04T05:06:07+00:00");
        EXPECT_EQ(Field(lines, "from"), "Böb, the Boss|bob@example.org");
        EXPECT_EQ(Field(lines, "sender"), "Carol Assistant|carol@example.org");
        EXPECT_EQ(Field(lines, "to"), "Dörte \"Dee\" Dahl|dee@example.org; |plain@example.org");
        EXPECT_EQ(Field(lines, "cc"), "Eve (Ops)|eve@example.org");
        EXPECT_EQ(Field(lines, "subject"),
                  "Grüße aus Köln – 日本語のテキスト, and a subject long enough to be folded at least once");
        EXPECT_EQ(Field(lines, "message-id"), "<stored.1@example.org>");
        EXPECT_EQ(Field(lines, "importance"), "High");
        EXPECT_EQ(Field(lines, "mime-version"), "1.0");
        EXPECT_EQ(Field(lines, "structure"), "text/plain");
        EXPECT_EQ(Field(lines, "body text/plain"), "body");
        EXPECT_EQ(Field(lines, "defects"), "0");
    }
    EXPECT_EQ(Field(read[0], "bcc"), "Frank|frank@example.org; Gina|gina@example.org");
    EXPECT_EQ(Field(read[1], "bcc"), "(none)");
}

// A thousand recipients with names of every kind: each list goes on in another field line right
// after the recipient whose text passed the line limit, and Python reads every recipient, in
// order, from the lines together.
TEST_F(MailConvertorTest, LongRecipientListsAreOneFoldedField) {
    MemoryMessage* message = NewMessage(u"many");
    // Index 0 holds the To recipients and index 1 the Cc ones, each in the order in which they are
    // added.
    std::vector<std::string> expected[2];
    std::vector<std::u16string> names;
    std::vector<std::u16string> addresses;
    for (int i = 0; i < 1000; ++i) {
        const std::u16string number = win32::Utf8ToUtf16(std::to_string(i));
        // Three kinds of name in turn: one that needs encoded words, one that needs quotes for its
        // comma and is over 60 characters long, and none at all. An empty string here stands for
        // no name column, as the call below passes null for it.
        std::u16string name = i % 3 == 0   ? u"Grüße Ünal " + number
                              : i % 3 == 1 ? u"Long, Name " + number + std::u16string(60, u'n')
                                           : u"";
        names.push_back(name);
        addresses.push_back(u"r" + number + u"@example.test");
    }
    for (int i = 0; i < 1000; ++i) {
        // Every fourth recipient is Cc, which makes 250 of them and 750 To. As 3 and 4 share no
        // factor, all three kinds of name occur in both lists: 3, 7 and 11 are the first Cc rows
        // and have one kind each.
        const ULONG type = i % 4 == 3 ? MAPI_CC : MAPI_TO;
        AddRecipient(message,
                     Recipient(type, names[i].empty() ? nullptr : names[i].c_str(), addresses[i].c_str()));
        expected[type == MAPI_CC ? 1 : 0].push_back(win32::Utf16ToUtf8(names[i]) + "|" +
                                                    win32::Utf16ToUtf8(addresses[i]));
    }
    const std::string text = Convert(message);
    const std::vector<std::string> lines = Read(text);
    EXPECT_EQ(Field(lines, "defects"), "0");
    // Joins the values the way the peer joins the mailboxes of one field, with "; ". The
    // comparison of the recipients then does not depend on the number of fields they came in,
    // which is checked separately below.
    const auto joined = [](const std::vector<std::string>& parts) {
        std::string all;
        for (const std::string& part : parts) {
            all += (all.empty() ? "" : "; ") + part;
        }
        return all;
    };
    EXPECT_EQ(joined(Fields(lines, "to")), joined(expected[0]));
    EXPECT_EQ(joined(Fields(lines, "cc")), joined(expected[1]));
    // One field per kind, folded after each recipient: a reader that keeps only the first of
    // several To fields loses none, and no line passes 998 octets.
    EXPECT_EQ(Fields(lines, "to").size(), 1u);
    EXPECT_EQ(Fields(lines, "cc").size(), 1u);
    // The head ends with the line break of its last field, so the loop below sees that field's
    // line as closed like the others.
    const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    std::size_t start = 0;
    // Measures each physical line without its CR LF and goes on two characters after it. Folded
    // lines count singly, since the limit is on lines and not on whole fields.
    for (std::size_t end = head.find("\r\n"); end != std::string::npos; end = head.find("\r\n", start)) {
        EXPECT_LE(end - start, MailConvertor::kLineLimit) << head.substr(start, 60);
        start = end + 2;
    }
}

// From is the sent-representing mailbox, else the sender, else the profile's user; Sender only
// when the sender is another mailbox. A non-SMTP mailbox uses its SMTP address when it has one,
// else keeps the address it has; the date falls back to the delivery time.
TEST_F(MailConvertorTest, FromAndSenderByWhoIsThere) {
    struct Case {
        const char* name;
        // Only the properties listed are set on the case's message. A case without an address type
        // leaves that property missing, and its address is then expected as it stands.
        std::vector<std::pair<ULONG, const char16_t*>> texts;
        std::string from;
        std::string sender;
    };
    // In "the same mailbox twice" the addresses differ only in case and the names differ
    // altogether. No Sender is expected, so the mailboxes are told apart by address without regard
    // to case, and the name has no say.
    const std::vector<Case> cases = {
        {"representing only",
         {{PR_SENT_REPRESENTING_NAME_W, u"Bob"}, {PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"bob@x.org"}},
         "Bob|bob@x.org",
         "(none)"},
        {"sender only",
         {{PR_SENDER_NAME_W, u"Carol"}, {PR_SENDER_EMAIL_ADDRESS_W, u"carol@x.org"}},
         "Carol|carol@x.org",
         "(none)"},
        {"the same mailbox twice",
         {{PR_SENT_REPRESENTING_NAME_W, u"Bob"},
          {PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"bob@x.org"},
          {PR_SENDER_NAME_W, u"Bob B."},
          {PR_SENDER_EMAIL_ADDRESS_W, u"BOB@x.org"}},
         "Bob|bob@x.org",
         "(none)"},
        {"nobody: the profile's user", {}, "Alice Ö. Example|alice@mail.example.org", "(none)"},
        {"an exchange-style sender with an SMTP address",
         {{PR_SENDER_NAME_W, u"Dan"},
          {PR_SENDER_EMAIL_ADDRESS_W, u"/o=org/cn=dan"},
          {PR_SENDER_ADDRTYPE_W, u"EX"},
          {PR_SENDER_SMTP_ADDRESS_W, u"dan@x.org"}},
         "Dan|dan@x.org",
         "(none)"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        MemoryMessage* message = NewMessage();
        // NewMessage sets a submit time, which would win. With it removed, the date expected below
        // can come only from the delivery time set next.
        message->Props().Remove(PR_CLIENT_SUBMIT_TIME);
        Set(message->Props(), Time(PR_MESSAGE_DELIVERY_TIME, kDeliveryTime));
        for (const auto& [tag, text] : c.texts) {
            Set(message->Props(), Text(tag, text));
        }
        texts.push_back(Convert(message));
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(Field(read[k], "from"), cases[k].from);
        EXPECT_EQ(Field(read[k], "sender"), cases[k].sender);
        EXPECT_EQ(Field(read[k], "date"), "2025-01-02T03:04:05+00:00");
        EXPECT_EQ(Field(read[k], "defects"), "0");
    }
}

// A read receipt asked for names whoever the message is from; none asked for (false or missing),
// no such field.
TEST_F(MailConvertorTest, AReadReceiptAskedForGoesToTheFromMailbox) {
    struct Case {
        const char* name;
        // Three states: asked for, expressly not asked for, and the property missing from the
        // message. The last two must give the same result.
        std::optional<bool> requested;
        bool representing;
        std::string to;
    };
    const Case cases[] = {
        {"asked, sender only", true, false, "Carol|carol@x.org"},
        {"asked, on behalf of another", true, true, "Bob|bob@x.org"},
        {"not asked", false, false, "(none)"},
        {"no request at all", std::nullopt, false, "(none)"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        MemoryMessage* message = NewMessage();
        Set(message->Props(), Text(PR_SENDER_NAME_W, u"Carol"));
        Set(message->Props(), Text(PR_SENDER_EMAIL_ADDRESS_W, u"carol@x.org"));
        // With a represented mailbox set, From becomes Bob while Carol stays the sender. The case
        // shows that the receipt follows From and not Sender.
        if (c.representing) {
            Set(message->Props(), Text(PR_SENT_REPRESENTING_NAME_W, u"Bob"));
            Set(message->Props(), Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"bob@x.org"));
        }
        if (c.requested.has_value()) {
            SPropValue value{};
            value.ulPropTag = PR_READ_RECEIPT_REQUESTED;
            value.Value.b = *c.requested ? TRUE : FALSE;
            ASSERT_EQ(message->Props().Set(value), S_OK);
        }
        texts.push_back(Convert(message));
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(Field(read[k], "disposition-notification-to"), cases[k].to);
        EXPECT_EQ(Field(read[k], "defects"), "0");
    }
}

// A message that names no sender is from the user the export (or the profile) names; without an
// address there is no one to name and no From.
TEST_F(MailConvertorTest, TheUserWritesAMessageWithoutSender) {
    struct Case {
        const char* name;
        const char16_t* user;
        const char16_t* address;
        std::string from;
    };
    const std::vector<Case> cases = {
        {"an address", u"Alice Ö. Example", u"alice@mail.example.org",
         "Alice Ö. Example|alice@mail.example.org"},
        {"no name", nullptr, u"alice@mail.example.org", "|alice@mail.example.org"},
        {"no address", u"Alice Ö. Example", nullptr, "(none)"},
        {"an empty address", u"Alice", u"", "(none)"},
        {"an address with a line break", u"Alice", u"alice@x\r\nBcc: eve@x", "(none)"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        // The user is given to the constructor, so each case needs a convertor of its own. A null
        // name or address stands for a profile that does not hold it.
        MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(c.user),
                                reinterpret_cast<const WCHAR*>(c.address), nullptr);
        IStream* stream = nullptr;
        EXPECT_EQ(convertor.Convert(NewMessage(), &stream, kConvertCreateStream | kConvertNewMessage), S_OK)
            << c.name;
        // A case that failed still adds an empty text, so that index k below goes on meaning the
        // same case in both lists.
        texts.push_back(stream != nullptr ? ContentOf(stream) : std::string());
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(Field(read[k], "from"), cases[k].from);
        // In the case of the address with a line break, the text after the break looks like a Bcc
        // field. The whole address is refused rather than cut, so neither a From nor a Bcc may be
        // read back.
        EXPECT_EQ(Field(read[k], "bcc"), "(none)");
        EXPECT_EQ(Field(read[k], "defects"), "0");
    }
}

// Recipients whose address is not SMTP: the SMTP address column, else the address as it is; a
// row with no address at all is left out (what was typed is no address a server can deliver to).
TEST_F(MailConvertorTest, RecipientsOfOtherAddressKinds) {
    MemoryMessage* message = NewMessage();
    // The row's own address is a directory name, and its SMTP address stands in a column of its
    // own. The second must win over the first.
    AddRecipient(
        message,
        std::move(Recipient(MAPI_TO, u"Hal", u"/o=org/cn=hal", u"EX").Text(PR_SMTP_ADDRESS_W, u"hal@x.org")));
    // Ida has no address type column. The address is then used as it is, just as an SMTP one would
    // be.
    AddRecipient(message, Recipient(MAPI_TO, u"Ida", u"ida@x.org", nullptr));
    // The display name looks like an address, but the row has no address column. As it is the only
    // Cc row, leaving it out means that the whole Cc field is missing, which is what "(none)"
    // checks.
    AddRecipient(message, Recipient(MAPI_CC, u"jim@x.org", nullptr, nullptr));
    // 7 is none of the To, Cc and Bcc types, so the row belongs in no field. Its address is a good
    // one, which shows that it is the type that keeps it out.
    AddRecipient(message, Recipient(7, u"Nobody", u"nobody@x.org"));
    const std::vector<std::string> lines = Read(Convert(message));
    EXPECT_EQ(Field(lines, "to"), "Hal|hal@x.org; Ida|ida@x.org");
    EXPECT_EQ(Field(lines, "cc"), "(none)");
    EXPECT_EQ(Field(lines, "defects"), "0");
}

// Mailboxes of another address kind without an SMTP address of their own are looked up in the
// address book by entry identifier: its SMTP address, else its address when that is SMTP, else
// the mailbox keeps the address it has (also without an address book).
TEST_F(MailConvertorTest, AddressBookGivesTheSmtpAddressOfOtherKinds) {
    // Plain messages serve as the address book's entries here, since all that is asked of an entry
    // is its properties. The three stand for the steps of the lookup: an SMTP address of its own,
    // an address of type SMTP, and neither of them.
    MemoryMessage* withSmtp = store_->AddMessage(store_->IpmSubtree());
    Set(withSmtp->Props(), Text(PR_SMTP_ADDRESS_W, u"nora@x.org"));
    MemoryMessage* smtpKind = store_->AddMessage(store_->IpmSubtree());
    Set(smtpKind->Props(), Text(PR_ADDRTYPE_W, u"SMTP"));
    Set(smtpKind->Props(), Text(PR_EMAIL_ADDRESS_W, u"otto@x.org"));
    MemoryMessage* neither = store_->AddMessage(store_->IpmSubtree());
    Set(neither->Props(), Text(PR_ADDRTYPE_W, u"X400"));
    Set(neither->Props(), Text(PR_EMAIL_ADDRESS_W, u"c=de;o=x;s=paul"));
    auto* book = new DirectoryBook();
    // The first argument is the entry identifier under which the book finds the object. The same
    // bytes are put on the sender and on the recipient rows below. "entry-unknown", which Quinn
    // carries, is deliberately not added.
    book->Add("entry-nora", withSmtp);
    book->Add("entry-otto", smtpKind);
    book->Add("entry-paul", neither);

    MemoryMessage* message = NewMessage();
    Set(message->Props(), Text(PR_SENDER_NAME_W, u"Nora"));
    Set(message->Props(), Text(PR_SENDER_EMAIL_ADDRESS_W, u"/o=org/cn=nora"));
    Set(message->Props(), Text(PR_SENDER_ADDRTYPE_W, u"EX"));
    Set(message->Props(), Binary(PR_SENDER_ENTRYID, "entry-nora"));
    const auto entry = [](const std::string& id) { return std::vector<BYTE>(id.begin(), id.end()); };
    AddRecipient(
        message,
        std::move(
            Recipient(MAPI_TO, u"Otto", u"/o=org/cn=otto", u"EX").Binary(PR_ENTRYID, entry("entry-otto"))));
    AddRecipient(
        message,
        std::move(
            Recipient(MAPI_TO, u"Paul", u"/o=org/cn=paul", u"EX").Binary(PR_ENTRYID, entry("entry-paul"))));
    AddRecipient(
        message,
        std::move(
            Recipient(MAPI_CC, u"Quinn", u"quinn@x.org", u"EX").Binary(PR_ENTRYID, entry("entry-unknown"))));

    std::vector<std::string> texts;
    // Converts the same message with the address book and then without one. The second run shows
    // what the mailboxes fall back to when nobody can be asked.
    for (LPADRBOOK used : {static_cast<LPADRBOOK>(book), static_cast<LPADRBOOK>(nullptr)}) {
        MailConvertor convertor(nullptr, kUserName, kUserAddress, used);
        IStream* made = nullptr;
        ASSERT_EQ(convertor.Convert(message, &made, kConvertCreateStream | kConvertNewMessage), S_OK);
        texts.push_back(ContentOf(made));
    }
    // Four lookups: Nora as sender, then Otto, Paul and Quinn. The attempt for the unknown entry
    // counts too, each mailbox is looked up once, and the run without a book adds none.
    EXPECT_EQ(book->Opened(), 4);
    const std::vector<std::vector<std::string>> read = Read(texts);
    EXPECT_EQ(Field(read[0], "from"), "Nora|nora@x.org");
    EXPECT_EQ(Field(read[0], "to"), "Otto|otto@x.org; Paul|/o=org/cn=paul");
    EXPECT_EQ(Field(read[0], "cc"), "Quinn|quinn@x.org");
    // Without a book Nora keeps her directory name as the address. The text is still written, so a
    // lookup that cannot be made is no reason to fail the conversion.
    EXPECT_EQ(Field(read[1], "from"), "Nora|/o=org/cn=nora");
    EXPECT_EQ(Field(read[1], "cc"), "Quinn|quinn@x.org");
    // A count of zero shows that the convertors kept no reference to the book they were given.
    EXPECT_EQ(book->Release(), 0u);
}

// The bodies: plain, HTML (in its code page, or UTF-8), both side by side, or none.
// The bodies a message holds, as Python reads them: a plain body derived from an HTML-only one,
// each part in the message's charset when that has every character (bytes already in it pass as
// they are), else in UTF-8, always quoted-printable with no line over 76 characters.
TEST_F(MailConvertorTest, BodiesByWhatTheMessageHolds) {
    struct Case {
        const char* name;
        std::u16string plain;  // empty: none
        std::string html;      // empty: none
        // Sets the code page the parts should be written in. It also tells how the bytes of
        // PR_HTML are to be read, so the HTML of each case has to be spelled in its own code page.
        LONG codePage;         // PR_INTERNET_CPID; 0: none (UTF-8)
        std::string structure;
        std::vector<std::string> bodies;
        std::vector<std::string> charsets;
    };
    const std::string htmlUtf8 = "<p>Grüße &amp; mehr</p>\r\n<p>zweite Zeile</p>";
    // The peer prints a line break as the four characters \r\n, so the backslashes are doubled in
    // the expected texts. The derived text begins each paragraph with a line break and decodes
    // entities: "&amp;" comes back as "&".
    const std::string derived = "text/plain \\r\\nGrüße & mehr \\r\\nzweite Zeile";
    const std::string alternative = "multipart/alternative[text/plain,text/html]";
    // A single line of 2000 characters. It comes back whole only if the soft breaks of
    // quoted-printable are put in correctly, and BodyCharsets checks that no encoded line is over
    // 76.
    const std::u16string longLine(2000, u'x');
    // Literals such as "\xdf" followed by "e" are split in two because a hex escape takes in every
    // hex digit after it. Written in one piece, the "e" would become part of the number. For the
    // same reason other 8-bit texts in these tests append their "e" separately.
    const std::vector<Case> cases = {
        {"plain",
         u"Zeile eins äöü\r\nZeile zwei\r\n",
         "",
         0,
         "text/plain",
         {"text/plain Zeile eins äöü\\r\\nZeile zwei\\r\\n"},
         {"utf-8"}},
        {"html: a plain body derived from it",
         u"",
         htmlUtf8,
         0,
         alternative,
         {derived, "text/html <p>Grüße &amp; mehr</p>\\r\\n<p>zweite Zeile</p>"},
         {"utf-8", "utf-8"}},
        {"html in windows-1252, its bytes kept",
         u"",
         "<p>Gr\xfc\xdf"
         "e</p>",
         1252,
         alternative,
         {"text/plain \\r\\nGrüße", "text/html <p>Grüße</p>"},
         {"windows-1252", "windows-1252"}},
        // A part of no charset or of US-ASCII holding 8-bit bytes, as a read message keeps it: its
        // bytes are read as undeclared text is, UTF-8 when they are, else Windows-1252.
        {"html in us-ascii holding utf-8",
         u"",
         "<p>Gr\xc3\xbc\xc3\x9f"
         "e</p>",
         20127,
         alternative,
         {"text/plain \\r\\nGrüße", "text/html <p>Grüße</p>"},
         {"utf-8", "utf-8"}},
        {"html in us-ascii holding windows-1252",
         u"",
         "<p>Gr\xfc\xdf"
         "e \x80</p>",
         20127,
         alternative,
         {"text/plain \\r\\nGrüße €", "text/html <p>Grüße €</p>"},
         {"utf-8", "utf-8"}},
        {"html in us-ascii, ascii only",
         u"",
         "<p>plain &lt;ascii&gt;</p>",
         20127,
         alternative,
         {"text/plain \\r\\nplain <ascii>", "text/html <p>plain &lt;ascii&gt;</p>"},
         {"us-ascii", "us-ascii"}},
        {"both",
         u"Grüße",
         htmlUtf8,
         65001,
         alternative,
         {"text/plain Grüße", "text/html <p>Grüße &amp; mehr</p>\\r\\n<p>zweite Zeile</p>"},
         {"utf-8", "utf-8"}},
        {"none", u"", "", 0, "text/plain", {"text/plain "}, {"utf-8"}},
        {"a long line", longLine, "", 0, "text/plain", {"text/plain " + std::string(2000, 'x')}, {"utf-8"}},
        {"wide text in the message's code page",
         u"Grüße, Jörg",
         "",
         1252,
         "text/plain",
         {"text/plain Grüße, Jörg"},
         {"windows-1252"}},
        {"wide text the code page lacks goes as utf-8, not '?'",
         u"Grüße, Дмитрий €",
         "",
         1252,
         "text/plain",
         {"text/plain Grüße, Дмитрий €"},
         {"utf-8"}},
        {"cyrillic in koi8-r",
         u"Привет, мир",
         "",
         20866,
         "text/plain",
         {"text/plain Привет, мир"},
         {"koi8-r"}},
        {"japanese in iso-2022-jp",
         u"日本語のテキスト",
         "",
         50220,
         "text/plain",
         {"text/plain 日本語のテキスト"},
         {"iso-2022-jp"}},
        {"japanese in shift_jis, its html derived in utf-8 first",
         u"",
         "<p>\x93\xfa\x96\x7b&amp;</p>",
         932,
         alternative,
         {"text/plain \\r\\n日本&", "text/html <p>日本&amp;</p>"},
         {"shift_jis", "shift_jis"}},
        {"greek html in windows-1253",
         u"",
         "<b>\xe1\xe2</b>",
         1253,
         alternative,
         {"text/plain αβ", "text/html <b>αβ</b>"},
         {"windows-1253", "windows-1253"}},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        MemoryMessage* message = NewMessage();
        // NewMessage sets a plain body. Left in place it would be written as it is, and the cases
        // with only HTML or with no body at all would test nothing.
        message->Props().Remove(PR_BODY_W);
        if (!c.plain.empty()) {
            Set(message->Props(), Text(PR_BODY_W, c.plain.c_str()));
        }
        if (!c.html.empty()) {
            Set(message->Props(), Binary(PR_HTML, c.html));
        }
        if (c.codePage != 0) {
            Set(message->Props(), Long(PR_INTERNET_CPID, c.codePage));
        }
        texts.push_back(Convert(message));
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(Field(read[k], "structure"), cases[k].structure);
        // Compares the full list, so a body too many, one missing or two in the wrong order fails
        // as well as a wrong text. Plain comes before HTML in a multipart/alternative.
        EXPECT_EQ(Fields(read[k], "body"), cases[k].bodies);
        EXPECT_EQ(Field(read[k], "defects"), "0");
        EXPECT_EQ(BodyCharsets(read[k]), cases[k].charsets);
    }
}

// The HTML body by the store's mask: PR_HTML from a store that keeps HTML (or one that reports no
// mask), else the compressed RTF made HTML; the plain body derived from whichever HTML was taken.
TEST_F(MailConvertorTest, StoreMasksAndRtfChooseTheHtmlBody) {
    // Packs RTF the way a message stores it. The result is binary, so it is copied by the length
    // returned and not up to a zero, and the block the compressor allocated is given back with
    // MemFree.
    const auto compressed = [](const std::string& rtf) {
        char* block = nullptr;
        std::int32_t length = 0;
        EXPECT_EQ(CompressRtf(&block, &length, rtf.data(), static_cast<std::uint32_t>(rtf.size()), false), 0);
        std::string bytes(block, static_cast<std::size_t>(length));
        MemFree(block);
        return bytes;
    };
    // Ordinary RTF with no HTML in it. The escapes 'fc and 'df are the Windows-1252 bytes of ü and
    // ß, and the \b group must come out as bold text.
    const std::string nativeRtf =
        "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\f0 Gr\\'fc\\'dfe \\b fett\\b0\\par}";
    // RTF that carries HTML inside it: \fromhtml1 says so, and the htmltag groups hold the
    // original tags. For this form the exact HTML is expected back, not a document newly made from
    // the formatting.
    const std::string encapsulated =
        "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\*\\htmltag64 <p>}Eingebettet{\\*\\htmltag72 </p>}}";
    struct Case {
        const char* name;
        // The two masks used below differ in the bit 0x00010000, by which a store says that it
        // keeps HTML. A mask without that bit makes the convertor pass over PR_HTML even when the
        // message has it.
        LONG mask;  // -1: the store reports none
        bool html;
        std::string rtf;  // empty: none
        std::vector<std::string> bodies;
    };
    // The cases with native RTF hold both forms with different texts, so the body that comes out
    // tells which one was taken. In the last case the RTF cannot be used. That does not fail the
    // conversion: a single empty text/plain part is written.
    const std::vector<Case> cases = {
        {"a store that keeps HTML",
         0x00050000,
         true,
         nativeRtf,
         {"text/plain \\r\\naus HTML", "text/html <p>aus HTML</p>"}},
        {"no mask reported", -1, true, nativeRtf, {"text/plain \\r\\naus HTML", "text/html <p>aus HTML</p>"}},
        {"a store without HTML: the RTF", 0x00040000, true, nativeRtf, {"text/plain Grüße fett", "(html)"}},
        {"no PR_HTML: the RTF", 0x00050000, false, nativeRtf, {"text/plain Grüße fett", "(html)"}},
        {"encapsulated HTML comes back",
         0x00040000,
         false,
         encapsulated,
         {"text/plain \\r\\nEingebettet", "text/html <p>Eingebettet</p>"}},
        {"RTF that gives no HTML is no body", 0x00040000, false, "not rtf at all", {"text/plain "}},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        // The mask is a property of the store and not of the message, so each case needs a store
        // of its own. It can be released at the end of the turn, because Convert has already
        // returned the text as a string.
        MemoryStore* store = MemoryStore::Create();
        if (c.mask >= 0) {
            Set(store->Props(), Long(PR_STORE_SUPPORT_MASK, c.mask));
        }
        // Made directly and not with NewMessage, which would add a plain body. Here the plain part
        // has to be derived from the HTML that was chosen.
        MemoryMessage* message = store->AddMessage(store->IpmSubtree());
        Set(message->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Note"));
        Set(message->Props(), Time(PR_CLIENT_SUBMIT_TIME, kSubmitTime));
        if (c.html) {
            Set(message->Props(), Binary(PR_HTML, "<p>aus HTML</p>"));
        }
        if (!c.rtf.empty()) {
            Set(message->Props(), Binary(PR_RTF_COMPRESSED, compressed(c.rtf)));
        }
        texts.push_back(Convert(message));
        store->Release();
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        std::vector<std::string> bodies = Fields(read[k], "body");
        // HTML made from native RTF is a whole document: its text and its bold are what matter.
        if (cases[k].bodies.size() == 2 && cases[k].bodies[1] == "(html)" && bodies.size() == 2) {
            // Checks the generated document only for its words, with the umlauts intact, and for
            // its bold run. The text is then replaced by the marker "(html)", so that the
            // comparison of whole lists below can still be used.
            EXPECT_NE(bodies[1].find("Grüße"), std::string::npos) << bodies[1];
            EXPECT_NE(bodies[1].find("<b>fett</b>"), std::string::npos) << bodies[1];
            bodies[1] = "(html)";
            // The derived text: the document's text, blank runs aside.
            std::string text;
            // Copies the text but takes a blank only when the last character copied was not one.
            // Runs of blanks shrink to one, and blanks at the very start go.
            for (const char c : bodies[0]) {
                if (c != ' ' || (!text.empty() && text.back() != ' ')) {
                    text += c;
                }
            }
            bodies[0] = text;
            // Cuts away whatever breaks stand before the first word and puts the type back in
            // front. "text/plain \r\nGrüße fett" becomes "text/plain Grüße fett", however many
            // breaks came first.
            const std::size_t breaks = bodies[0].find("Grüße");
            if (breaks != std::string::npos) {
                bodies[0] = "text/plain " + bodies[0].substr(breaks);
            }
            while (bodies[0].size() > 2 && (bodies[0].compare(bodies[0].size() - 4, 4, "\\r\\n") == 0)) {
                bodies[0].resize(bodies[0].size() - 4);
            }
            while (!bodies[0].empty() && bodies[0].back() == ' ') {
                bodies[0].pop_back();
            }
        }
        EXPECT_EQ(bodies, cases[k].bodies);
        // The count must match the bodies. The call also checks the encoding and the line length
        // of every body, the generated HTML included.
        EXPECT_EQ(BodyCharsets(read[k]).size(), cases[k].bodies.size());
        EXPECT_EQ(Field(read[k], "defects"), "0");
    }
}

// The parts of a stored message's tree that hold its bodies, as the server's reader marks them
// and the convertor finds the HTML part: depth first, never inside an attachment, a footer the
// server appended never the plain body, a part already marked taken whatever its type.
TEST(BodyPartChoiceTest, FootersMarksAndAttachments) {
    // A tree written as a flat list: each node has a depth and belongs to the nearest node before
    // it that is one level up. The indexes in Case count in this list, so adding a node in front
    // shifts them.
    struct Node {
        int depth;
        std::uint8_t type;
        std::uint8_t subtype;
        const char* name;
        std::uint32_t flags;
    };
    struct Case {
        const char* name;
        std::vector<Node> nodes;  // the root first, in depth-first order
        int plain;                // the index of the part marked as the plain body, -1: none
        int html;
    };
    const auto mixed = Node{0, kMimeMultipart, kMimeMixed, "", 0};
    // A text part without name or flags unless they are given. Most cases vary nothing but the
    // depth, the name and the attachment flag.
    const auto text = [](int depth, const char* name = "", std::uint32_t flags = 0) {
        return Node{depth, kMimeText, kMimePlain, name, flags};
    };
    const auto html = [](int depth, std::uint32_t flags = 0) {
        return Node{depth, kMimeText, kMimeHtml, "", flags};
    };
    // The flags 0x1 and 0x2 in the last two cases are marks set on a part before the search. An
    // octet-stream is then expected as the plain or the HTML body, though its type would never
    // make it one, and the ordinary text part after the first of them is passed over.
    const std::vector<Case> cases = {
        {"the server's footer before the text", {mixed, text(1, "SORVAN Mail Server.txt"), text(1)}, 2, -1},
        {"a signature footer", {mixed, text(1, "Signature.txt"), text(1), html(1)}, 2, 3},
        {"only a footer", {mixed, text(1, "SORVAN Mail Server.txt")}, -1, -1},
        {"a file of another name is a body", {mixed, text(1, "notes.txt"), text(1)}, 1, -1},
        {"a text attachment is no body",
         {mixed, html(1), text(1, "a.txt", BodyStructurePart::kAttachment)},
         -1,
         1},
        {"alternative inside mixed",
         {mixed, Node{1, kMimeMultipart, kMimeAlternative, "", 0}, text(2), html(2), text(1)},
         2,
         3},
        {"not inside an attached message",
         {mixed, html(1), Node{1, kMimeMessage, kMimeRfc822, "", BodyStructurePart::kAttachment}, text(2)},
         -1,
         1},
        {"a part marked already",
         {mixed, Node{1, kMimeApplication, kMimeOctetStream, "", 0x1}, text(1)},
         1,
         -1},
        {"an HTML mark on another type",
         {mixed, text(1), Node{1, kMimeApplication, kMimeOctetStream, "", 0x2}},
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BodyStructurePart*> parts;
        auto root = std::make_unique<BodyStructurePart>();
        root->type = c.nodes[0].type;
        root->subtype = c.nodes[0].subtype;
        root->sizeKnown = 1;
        parts.push_back(root.get());
        std::vector<BodyStructurePart*> open = {root.get()};
        for (std::size_t k = 1; k < c.nodes.size(); ++k) {
            const Node& node = c.nodes[k];
            auto part = std::make_unique<BodyStructurePart>();
            part->type = node.type;
            part->subtype = node.subtype;
            part->name = node.name;
            part->flags = node.flags;
            part->sizeKnown = 1;
            // The list holds the path from the root to the last part added. Cutting it to the
            // node's depth leaves the parent at its end. In "alternative inside mixed" the HTML at
            // depth 2 cuts [root, alternative, text] to [root, alternative], and the last text at
            // depth 1 cuts to [root]. A depth may therefore be at most one more than that of the
            // node before.
            open.resize(static_cast<std::size_t>(node.depth));
            BodyStructurePart* added = open.back()->AddChild(std::move(part));
            parts.push_back(added);
            open.push_back(added);
        }
        (void)root->HasAttachments();
        // The call before this is made for the marks it leaves on the parts, so its result is
        // dropped. The loop then notes the first part with each mark, with -1 for none, by its
        // position in the node list.
        int plain = -1;
        int htmlPart = -1;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if ((parts[k]->flags & BodyStructurePart::kPlainBody) != 0 && plain < 0) {
                plain = static_cast<int>(k);
            }
            if ((parts[k]->flags & BodyStructurePart::kHtmlBody) != 0 && htmlPart < 0) {
                htmlPart = static_cast<int>(k);
            }
        }
        EXPECT_EQ(plain, c.plain);
        EXPECT_EQ(htmlPart, c.html);
        // Compares pointers: the search must return the very part that carries the mark, or null
        // when the tree has no HTML body. It has to run after HasAttachments, whose marks it
        // depends on.
        EXPECT_EQ(FindHtmlBodyPart(root.get()),
                  c.html < 0 ? nullptr : parts[static_cast<std::size_t>(c.html)]);
    }
}

// Binary HTML of a stored message is read in the charset of its HTML part; the message's code page
// decides what the parts carry.
TEST_F(MailConvertorTest, StoredHtmlIsReadInItsPartsCharset) {
    MemoryMessage* message = NewMessage();
    // With the plain body gone, the plain part has to be derived from the HTML. A wrong charset
    // for reading the bytes would therefore show in both parts.
    message->Props().Remove(PR_BODY_W);
    // "Привет" in KOI8-R.
    Set(message->Props(), Binary(PR_HTML, "<p>\xf0\xd2\xc9\xd7\xc5\xd4</p>"));
    auto* fixture = new test::ServerMessageFixture(message);
    auto root = std::make_unique<BodyStructurePart>();
    // The tree is a single HTML part, so the root itself is the one whose charset counts. The
    // message has no code page property, which is why the parts are expected to go out in UTF-8
    // although the bytes came in as KOI8-R.
    root->type = kMimeText;
    root->subtype = kMimeHtml;
    root->SetCharset("koi8-r");
    fixture->SetTree(std::move(root));
    const std::vector<std::string> lines = Read(Convert(fixture));
    fixture->Release();
    EXPECT_EQ(Fields(lines, "body"),
              (std::vector<std::string>{"text/plain \\r\\nПривет", "text/html <p>Привет</p>"}));
    // The last number is the longest encoded line. The word has six Cyrillic letters, 12 bytes in
    // UTF-8, and each byte takes three characters as "=XX": 36. The HTML adds three characters for
    // the opening tag and four for the closing one: 43.
    EXPECT_EQ(Fields(lines, "body-form"), (std::vector<std::string>{"text/plain utf-8 quoted-printable 36",
                                                                    "text/html utf-8 quoted-printable 43"}));
}

// HTML a store holds as text, wide or 8-bit (in the ANSI code page), when it has no binary form.
TEST_F(MailConvertorTest, HtmlHeldAsTextOfEitherWidth) {
    MemoryMessage* wide = NewMessage();
    wide->Props().Remove(PR_BODY_W);
    // The same property identifier with a text type in place of the binary one. Asking for PR_HTML
    // under its binary tag does not find it, so the convertor has to ask for the text forms as
    // well.
    Set(wide->Props(), Text(CHANGE_PROP_TYPE(PR_HTML, PT_UNICODE), u"<p>Grüße ∑ 日本</p>"));
    MemoryMessage* narrow = NewMessage();
    narrow->Props().Remove(PR_BODY_W);
    Set(narrow->Props(), std::move(RowValues().Narrow(CHANGE_PROP_TYPE(PR_HTML, PT_STRING8),
                                                      std::string("<p>Gr\xFC\xDF") + "e</p>")));
    // From here on the message refuses to give wide texts, so the convertor has to fall back on
    // the 8-bit form and convert it itself. The bytes FC and DF then have to come out as ü and ß.
    narrow->RefuseWideTexts(true);
    const std::vector<std::vector<std::string>> read = Read({Convert(wide), Convert(narrow)});
    EXPECT_EQ(Fields(read[0], "body"),
              (std::vector<std::string>{"text/plain \\r\\nGrüße ∑ 日本", "text/html <p>Grüße ∑ 日本</p>"}));
    EXPECT_EQ(Fields(read[1], "body"),
              (std::vector<std::string>{"text/plain \\r\\nGrüße", "text/html <p>Grüße</p>"}));
    for (const auto& lines : read) {
        EXPECT_EQ(BodyCharsets(lines), (std::vector<std::string>{"utf-8", "utf-8"}));
    }
}

// Bodies too large for GetProps are opened as streams: the same text comes out.
TEST_F(MailConvertorTest, BodiesTooLargeForAValueAreReadAsStreams) {
    MemoryMessage* message = NewMessage();
    Set(message->Props(), Text(PR_BODY_W, u"große Zeile\r\nzweite"));
    Set(message->Props(), Binary(PR_HTML, "<p>gro\xc3\x9f</p>"));
    // Reading the values reports both bodies as too large instead of returning them. The convertor
    // has to see this error and open each property as a stream; taking it for a missing body would
    // lose the text without any failure.
    message->ReportTooLarge(PR_BODY_W);
    message->ReportTooLarge(PR_HTML);
    const std::vector<std::string> lines = Read(Convert(message));
    EXPECT_EQ(Fields(lines, "body"),
              (std::vector<std::string>{"text/plain große Zeile\\r\\nzweite", "text/html <p>groß</p>"}));
    // A property the store does not have is no body, too large or not.
    MemoryMessage* bare = NewMessage();
    bare->Props().Remove(PR_BODY_W);
    // This property is reported as too large but is not there, so opening it finds nothing. The
    // outcome is that of a message without a body: one empty text/plain part.
    bare->ReportTooLarge(PR_HTML);
    EXPECT_EQ(Fields(Read(Convert(bare, kConvertCreateStream)), "body"),
              (std::vector<std::string>{"text/plain "}));
}

// Attachments by value as base64 leaves with their names (RFC 2231 where needed), types and
// Content-IDs, and an embedded message (with an attachment of its own) as message/rfc822.
TEST_F(MailConvertorTest, AttachmentsAndTheEmbeddedMessage) {
    MemoryMessage* message = NewMessage();
    Set(message->Props(), Binary(PR_HTML, "<p>see</p>"));
    const std::string data = AllBytes();
    const std::string small = "tiny file\r\n";

    MemoryAttach* picture = message->AddAttachment();
    Set(picture->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    Set(picture->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"Übersicht – März 2026.png"));
    // The short name must lose to the long one above it. The long name has an umlaut and a dash,
    // so it needs the encoded form of a parameter.
    Set(picture->Props(), Text(PR_ATTACH_FILENAME_W, u"UBERSI~1.PNG"));
    Set(picture->Props(), Text(PR_ATTACH_MIME_TAG_W, u"image/png"));
    Set(picture->Props(), Text(PR_ATTACH_CONTENT_ID_W, u"pic1@example.org"));
    Set(picture->Props(), Binary(PR_ATTACH_DATA_BIN, data));

    // This file has only the short name, which is then used. Its quotes and semicolon would end
    // the parameter early if they were not escaped. No type is set either, and
    // application/octet-stream is expected: the ".txt" ending is not used to guess one.
    MemoryAttach* file = message->AddAttachment();
    Set(file->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    Set(file->Props(), Text(PR_ATTACH_FILENAME_W, u"notes; \"draft\".txt"));
    Set(file->Props(), Binary(PR_ATTACH_DATA_BIN, small));

    // Neither a method nor data nor a file name is set, only a display name. It still becomes an
    // attachment by that name whose digest is that of no bytes at all, so missing data is not an
    // error here.
    MemoryAttach* empty = message->AddAttachment();
    Set(empty->Props(), Text(PR_DISPLAY_NAME_W, u"empty.bin"));

    MemoryAttach* forwarded = message->AddAttachment();
    Set(forwarded->Props(), Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
    Set(forwarded->Props(), Text(PR_DISPLAY_NAME_W, u"Weitergeleitet: Plan"));
    // The embedded message starts out empty, so it is filled property by property. Its date comes
    // from the delivery time, as no submit time is set, and its Bcc row and its own attachment
    // show that the same rules hold one level down.
    MemoryMessage* inner = forwarded->EmbeddedMessage();
    Set(inner->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Note"));
    Set(inner->Props(), Text(PR_SUBJECT_W, u"Plan für Montag"));
    Set(inner->Props(), Text(PR_BODY_W, u"innen"));
    Set(inner->Props(), Text(PR_INTERNET_MESSAGE_ID_W, u"<inner.7@example.org>"));
    Set(inner->Props(), Time(PR_MESSAGE_DELIVERY_TIME, kDeliveryTime));
    Set(inner->Props(), Text(PR_SENDER_NAME_W, u"Kim"));
    Set(inner->Props(), Text(PR_SENDER_EMAIL_ADDRESS_W, u"kim@x.org"));
    AddRecipient(inner, Recipient(MAPI_TO, u"Lou", u"lou@x.org"));
    AddRecipient(inner, Recipient(MAPI_BCC, u"Max", u"max@x.org"));
    MemoryAttach* innerFile = inner->AddAttachment();
    Set(innerFile->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    Set(innerFile->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"daten.bin"));
    Set(innerFile->Props(), Binary(PR_ATTACH_DATA_BIN, data.substr(0, 1000)));

    // The second text is made without Bcc and is used only for the last two checks, about the
    // embedded message.
    const std::vector<std::vector<std::string>> read =
        Read({Convert(message), Convert(message, kConvertCreateStream | kConvertNewMessage | kConvertNoBcc)});
    const std::vector<std::string>& lines = read[0];
    EXPECT_EQ(
        Field(lines, "structure"),
        "multipart/mixed[multipart/alternative[text/plain,text/html],image/png,application/octet-stream,"
        "application/octet-stream,message/rfc822]");
    EXPECT_EQ(Fields(lines, "body"), (std::vector<std::string>{"text/plain body", "text/html <p>see</p>"}));
    // The peer prints an attachment as name, type, Content-ID, disposition and SHA-256 with bars
    // between. "None" stands for a missing value, and "-" takes the digest's place for an embedded
    // message, whose content follows in the lines that begin with ">".
    EXPECT_EQ(Fields(lines, "attachment"),
              (std::vector<std::string>{
                  "Übersicht – März 2026.png|image/png|<pic1@example.org>|attachment|" + Sha256(data),
                  "notes; \"draft\".txt|application/octet-stream|None|attachment|" + Sha256(small),
                  "empty.bin|application/octet-stream|None|attachment|" + Sha256(""),
                  "Weitergeleitet: Plan|message/rfc822|None|attachment|-",
              }));
    EXPECT_EQ(Field(lines, "defects"), "0");
    // The full list of the embedded message's lines. A field that should not be there, such as a
    // Sender, would fail the comparison just as a missing one would.
    EXPECT_EQ(Fields(lines, ">"), (std::vector<std::string>{
                                      "date 2025-01-02T03:04:05+00:00",
                                      "from Kim|kim@x.org",
                                      "to Lou|lou@x.org",
                                      "bcc Max|max@x.org",
                                      "subject Plan für Montag",
                                      "message-id <inner.7@example.org>",
                                      "mime-version 1.0",
                                      "structure multipart/mixed[text/plain,application/octet-stream]",
                                      "body text/plain innen",
                                      "body-form text/plain utf-8 quoted-printable 5",
                                      "attachment daten.bin|application/octet-stream|None|attachment|" +
                                          Sha256(data.substr(0, 1000)),
                                      "defects 0",
                                  }));
    // Without Bcc, the embedded message loses its Bcc too.
    EXPECT_EQ(Field(Fields(read[1], ">"), "bcc"), "(none)");
    // Only the Bcc goes. The To row still has to be there, otherwise the check above would also
    // pass for a message that had lost all its recipients.
    EXPECT_EQ(Field(Fields(read[1], ">"), "to"), "Lou|lou@x.org");
}

// Texts a user or a peer put into the properties cannot end a header or add one: a subject with
// a line break and a field after it, a name, type or Content-ID with control bytes or brackets.
TEST_F(MailConvertorTest, HostileTextsStayInsideTheirFields) {
    // In the subject nothing is lost: it goes out encoded, so Python gives back the line breaks as
    // part of the text. If they were written raw, the second line would be a Bcc field and the
    // blank line would end the header.
    MemoryMessage* message = NewMessage(u"Hi\r\nBcc: evil@x.org\r\n\r\nbody");
    // In a display name each control character becomes a blank instead. CR and LF therefore leave
    // the two blanks in the "Ann  Bcc" expected below.
    AddRecipient(message, Recipient(MAPI_TO, u"Ann\r\nBcc: evil@x.org", u"ann@x.org"));
    MemoryAttach* attach = message->AddAttachment();
    Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    Set(attach->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"a\r\nContent-Type: text/html.txt"));
    // A media type cannot be repaired the way a name can. One with a line break is dropped whole,
    // and application/octet-stream takes its place; the Content-ID with brackets inside goes the
    // same way and reads as None.
    Set(attach->Props(), Text(PR_ATTACH_MIME_TAG_W, u"text/plain\r\nX-Evil: 1"));
    Set(attach->Props(), Text(PR_ATTACH_CONTENT_ID_W, u"a> <b"));
    Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, "data"));
    const std::string text = Convert(message);
    const std::vector<std::string> lines = Read(text);
    EXPECT_EQ(Field(lines, "bcc"), "(none)");
    EXPECT_EQ(Field(lines, "subject"), "Hi\\r\\nBcc: evil@x.org\\r\\n\\r\\nbody");
    EXPECT_EQ(Field(lines, "to"), "Ann  Bcc: evil@x.org|ann@x.org");
    EXPECT_EQ(
        Fields(lines, "attachment"),
        (std::vector<std::string>{"a  Content-Type: text/html.txt|application/octet-stream|None|attachment|" +
                                  Sha256("data")}));
    // Searches the raw text and not what Python made of it, so that not even a part of the refused
    // type may be left anywhere.
    EXPECT_EQ(text.find("X-Evil"), std::string::npos);
    EXPECT_EQ(Field(lines, "defects"), "0");
}

// Embedded messages are written to a depth of 16 below the message; one deeper (a chain a peer
// built, or a message that holds itself) is refused rather than followed without end.
TEST_F(MailConvertorTest, EmbeddingIsBoundedInDepth) {
    for (const int levels : {16, 17}) {
        SCOPED_TRACE(levels);
        MemoryMessage* message = NewMessage();
        MemoryMessage* holder = message;
        // Builds a chain: each turn adds an attachment to the innermost message so far and then
        // moves into the message that it holds. After the loop there are exactly as many messages
        // below the first one as the level says.
        for (int k = 0; k < levels; ++k) {
            MemoryAttach* attach = holder->AddAttachment();
            Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
            holder = attach->EmbeddedMessage();
            Set(holder->Props(), Text(PR_BODY_W, u"level"));
        }
        MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
        IStream* made = nullptr;
        // The two depths stand on either side of the limit: 16 is written in full, and 17 fails
        // the whole conversion instead of leaving out the innermost message.
        EXPECT_EQ(convertor.Convert(message, &made, kConvertCreateStream | kConvertNewMessage),
                  levels == 16 ? S_OK : MAPI_E_NO_SUPPORT);
        if (levels == 16) {
            const std::vector<std::string> lines = Read(ContentOf(made));
            std::string deepest;
            // The peer puts one "> " before a line for each level of nesting, so the body of the
            // innermost message is found behind 16 of them. Finding it proves that the chain was
            // followed to its end.
            for (int k = 0; k < levels; ++k) {
                deepest += "> ";
            }
            deepest += "body text/plain level";
            EXPECT_NE(std::find(lines.begin(), lines.end(), deepest), lines.end());
            EXPECT_EQ(Field(lines, "defects"), "0");
        }
    }
}

// Random texts of letters, specials, quotes, blanks, 8-bit characters (a surrogate pair among
// them) and line breaks as subject, display names and an attachment name: Python reads each back
// as it was given (a name's control characters as spaces, its blanks not compared), the message
// has no Bcc and no defect.
TEST_F(MailConvertorTest, RandomTextsReadBackAsGiven) {
    // A fixed seed gives the same texts in every run, so a failure can be repeated. The trace
    // prints it beside the failure.
    constexpr std::uint32_t kSeed = 20261212;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937 random(kSeed);
    // The pieces include "=?" and "?=", which begin and end an encoded word. If the writer let
    // them through unencoded, a reader could decode part of a text that was never encoded.
    static const std::u16string kPieces[] = {
        u"a", u"Z", u"7",    u" ",          u"\"",   u"\\", u"(", u")",  u",",  u".",
        u":", u";", u"<",    u">",          u"@",    u"[",  u"]", u"=?", u"?=", u"_",
        u"ü", u"é", u"日本", u"\U0001F600", u"\r\n", u"\t", u"'", u"%",  u"*",
    };
    const auto randomText = [&]() {
        // The "x" in front and the "y" at the end keep blanks away from both ends. Between them
        // come 0 to 39 pieces.
        std::u16string text = u"x";
        const int length = static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k) {
            text += kPieces[random() % std::size(kPieces)];
        }
        // Readers drop blanks at either end of a field, and take runs of blanks as one.
        text += u"y";
        // Takes one blank out of the first pair until no pair is left, so three blanks become two
        // and then one. Deleting from the front shifts the rest, which is why each turn searches
        // again from the start.
        for (std::size_t at; (at = text.find(u"  ")) != std::u16string::npos;) {
            text.erase(at, 1);
        }
        return text;
    };
    const auto utf8 = [](const std::u16string& text) {
        std::string out;
        EXPECT_EQ(ConvertToMultiByteText(text, CP_UTF8, true, &out), S_OK);
        return out;
    };
    // Repeats the peer's way of printing a text on one line: a backslash is doubled, and CR and LF
    // become a backslash and a letter. Without the doubling, a backslash followed by an "n" in the
    // text could not be told from a line break.
    const auto escaped = [](std::string text) {
        std::string out;
        for (const char c : text) {
            out += c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
        }
        return out;
    };
    // What the writer does to names: each CR, LF or tab becomes one blank, so a line break counts
    // as two.
    const auto withoutControls = [](std::string text) {
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
        return text;
    };
    // Used only where names are compared. It is applied to both sides, so a difference in anything
    // but blanks still shows.
    const auto withoutBlanks = [](std::string text) {
        std::erase(text, ' ');
        return text;
    };
    struct Expected {
        std::string subject;
        std::string to;
        std::string attachment;
    };
    std::vector<Expected> expected;
    std::vector<std::string> texts;
    for (int round = 0; round < 40; ++round) {
        const std::u16string subject = randomText();
        const std::u16string name = randomText();
        const std::u16string file = randomText();
        MemoryMessage* message = NewMessage(subject.c_str());
        AddRecipient(message, Recipient(MAPI_TO, name.c_str(), u"to@x.org"));
        // The hidden recipient gets a random name too. The conversion leaves out Bcc, so neither
        // this row nor anything in another field that looks like a Bcc may turn up.
        AddRecipient(message, Recipient(MAPI_BCC, randomText().c_str(), u"hidden@x.org"));
        MemoryAttach* attach = message->AddAttachment();
        Set(attach->Props(), Text(PR_ATTACH_LONG_FILENAME_W, file.c_str()));
        // The file's content is its own name in UTF-8, so the contents follow the random names and
        // a digest read back under the wrong name would show.
        Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, utf8(file)));
        texts.push_back(Convert(message, kConvertCreateStream | kConvertNewMessage | kConvertNoBcc));
        // The subject is expected with its control characters, as they are encoded. The two names
        // are expected with blanks in their place.
        expected.push_back({escaped(utf8(subject)), escaped(withoutControls(utf8(name))) + "|to@x.org",
                            escaped(withoutControls(utf8(file))) +
                                "|application/octet-stream|None|attachment|" + Sha256(utf8(file))});
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Field(read[k], "subject"), expected[k].subject);
        // Python's reader of address phrases puts blanks between adjacent encoded words, which
        // RFC 2047 joins: the names are compared without their blanks.
        EXPECT_EQ(withoutBlanks(Field(read[k], "to")), withoutBlanks(expected[k].to));
        EXPECT_EQ(Fields(read[k], "attachment"), std::vector<std::string>{expected[k].attachment});
        EXPECT_EQ(Field(read[k], "bcc"), "(none)");
        EXPECT_EQ(Field(read[k], "defects"), "0");
    }
}

// A stored identifier with a line break is replaced by a new one: no header comes out of it, and
// MessageId tells what was written.
TEST_F(MailConvertorTest, StoredMessageIdWithALineBreakIsReplaced) {
    // The stored value begins like a good identifier and has a second line that looks like a Bcc
    // field. It is not cut at the line break: the checks below make sure that not even the good
    // half is reused.
    MemoryMessage* message = NewMessage();
    Set(message->Props(), Text(PR_INTERNET_MESSAGE_ID_W, u"<a.1@x.org>\r\nBcc: evil@x.org"));
    MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
    IStream* made = nullptr;
    ASSERT_EQ(convertor.Convert(message, &made, kConvertCreateStream | kConvertNewMessage), S_OK);
    const std::vector<std::string> lines = Read(ContentOf(made));
    EXPECT_EQ(Field(lines, "bcc"), "(none)");
    // The identifier told to the caller must be the one in the text. A caller that recorded the
    // stored value would otherwise look for a message that does not exist.
    EXPECT_EQ(Field(lines, "message-id"), convertor.MessageId());
    EXPECT_EQ(convertor.MessageId().find("a.1@x.org"), std::string::npos);
    EXPECT_NE(convertor.MessageId().find("@mail.example.org>"), std::string::npos);
    EXPECT_EQ(Field(lines, "defects"), "0");
}

// Attachments of several megabytes: the text goes past the memory part of the stream into its
// file, its Stat size is still the whole text, and every byte arrives; the same inside an
// embedded message.
TEST_F(MailConvertorTest, LargeAttachmentsKeepEveryByte) {
    std::string data;
    data.reserve(3u << 20);
    std::uint32_t state = 12345;
    while (data.size() < (3u << 20)) {
        // A linear congruential generator, with the multiplication wrapping at 32 bits. Only the
        // top byte is used, because the low bits of such a generator repeat after a short time.
        // The data is the same in every run and has no pattern that could hide bytes put in the
        // wrong place.
        state = state * 1103515245u + 12345u;
        data += static_cast<char>(state >> 24);
    }
    MemoryMessage* message = NewMessage();
    MemoryAttach* file = message->AddAttachment();
    Set(file->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    Set(file->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"big.bin"));
    Set(file->Props(), Binary(PR_ATTACH_DATA_BIN, data));
    MemoryAttach* forwarded = message->AddAttachment();
    Set(forwarded->Props(), Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
    MemoryMessage* inner = forwarded->EmbeddedMessage();
    Set(inner->Props(), Text(PR_BODY_W, u"inner"));
    MemoryAttach* innerFile = inner->AddAttachment();
    Set(innerFile->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"big2.bin"));
    // One byte shorter than the other file and shifted by one, so the two digests differ. The
    // first length, 3145728, divides by three and needs no base64 padding, while 3145727 leaves a
    // remainder and does.
    Set(innerFile->Props(), Binary(PR_ATTACH_DATA_BIN, data.substr(1)));

    MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
    IStream* made = nullptr;
    ASSERT_EQ(convertor.Convert(message, &made, kConvertCreateStream | kConvertNewMessage), S_OK);
    STATSTG stat{};
    ASSERT_EQ(made->Stat(&stat, STATFLAG_NONAME), S_OK);
    const std::string text = ContentOf(made);
    // The size must be that of the whole text. A count of the part held in memory alone would be
    // smaller, as the text has long passed into the file.
    EXPECT_EQ(stat.cbSize.QuadPart, text.size());
    // Base64 turns three bytes into four characters, so each of the two files takes 4194304
    // characters and both together exactly 8 MiB. The line ends and headers bring the text over
    // that.
    EXPECT_GT(text.size(), 8u << 20);
    const std::vector<std::string> lines = Read(text);
    // The attached message was given no name at all, so None is expected for it and not a made-up
    // name.
    EXPECT_EQ(Fields(lines, "attachment"),
              (std::vector<std::string>{"big.bin|application/octet-stream|None|attachment|" + Sha256(data),
                                        "None|message/rfc822|None|attachment|-"}));
    EXPECT_EQ(Fields(lines, "> attachment"),
              (std::vector<std::string>{"big2.bin|application/octet-stream|None|attachment|" +
                                        Sha256(data.substr(1))}));
}

// A message without a Message-ID gets a new one of the user's domain, which MessageId tells.
TEST_F(MailConvertorTest, MissingMessageIdIsMade) {
    MemoryMessage* message = NewMessage();
    MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
    IStream* stream = nullptr;
    ASSERT_EQ(convertor.Convert(message, &stream, kConvertCreateStream | kConvertNewMessage), S_OK);
    const std::string id = convertor.MessageId();
    // A guard for the line below: front() on an empty string would be undefined.
    ASSERT_GT(id.size(), 2u);
    EXPECT_EQ(id.front(), '<');
    EXPECT_NE(id.find("@mail.example.org>"), std::string::npos) << id;
    EXPECT_EQ(Field(Read(ContentOf(stream)), "message-id"), id);

    // Without a sender or user the identifier still has a domain.
    MailConvertor bare(nullptr, nullptr, nullptr, nullptr);
    // The pointer still holds the first convertor's stream. When a stream is to be created it has
    // to be null on entry, otherwise the call is refused as an invalid argument.
    stream = nullptr;
    ASSERT_EQ(bare.Convert(message, &stream, kConvertCreateStream), S_OK);
    // Two conversions of the same message by different convertors must not share an identifier,
    // since the message itself has none. What domain the second one gets is left open; only the
    // opening bracket is checked.
    EXPECT_NE(bare.MessageId(), id);
    EXPECT_EQ(bare.MessageId().front(), '<');
}

// The stream: a new one at its start whose Stat size is the text's, or the text appended at the
// caller's position; a second conversion replaces the convertor's stream.
TEST_F(MailConvertorTest, StreamMadeOrAppendedTo) {
    MemoryMessage* message = NewMessage();
    MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
    IStream* made = nullptr;
    ASSERT_EQ(convertor.Convert(message, &made, kConvertCreateStream), S_OK);
    ASSERT_NE(made, nullptr);
    STATSTG stat{};
    ASSERT_EQ(made->Stat(&stat, STATFLAG_NONAME), S_OK);
    // The text has to be read now. The created stream is the convertor's, and the third conversion
    // below replaces it.
    const std::string text = ContentOf(made);
    EXPECT_EQ(stat.cbSize.QuadPart, text.size());
    EXPECT_EQ(text.rfind("MIME-Version: 1.0\r\n", 0), 0u);

    IStream* own = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &own), S_OK);
    ULONG written = 0;
    // Leaves the position at 8, behind the prefix. The conversion below is to write from there and
    // neither go back to the start nor overwrite.
    ASSERT_EQ(own->Write("prefix\r\n", 8, &written), S_OK);
    // Without kConvertCreateStream the pointer has to hold a stream already, and it is this one
    // that is written to.
    ASSERT_EQ(convertor.Convert(message, &own, kConvertNewMessage), S_OK);
    LARGE_INTEGER start{};
    // The position stands at the end after the conversion, so it is moved back for the reading to
    // begin with the prefix.
    ASSERT_EQ(own->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    const std::string appended = ContentOf(own);
    EXPECT_EQ(appended.substr(0, 8), "prefix\r\n");
    // The two texts cannot be compared as a whole, because the message has no stored Message-ID
    // and each conversion makes a new one. The Subject line must stand 8 characters later than in
    // the first text, the length of the prefix.
    EXPECT_EQ(appended.find("Subject: hello\r\n"), text.find("Subject: hello\r\n") + 8);
    // Zero means that this was the last reference: the convertor kept none to a stream that
    // belongs to the caller.
    EXPECT_EQ(own->Release(), 0u);

    IStream* again = nullptr;
    ASSERT_EQ(convertor.Convert(message, &again, kConvertCreateStream), S_OK);
    EXPECT_NE(again, nullptr);
}

// The message and the address of the stream pointer may not be null. To create a stream, the
// pointer must be null on entry; to append, it must hold one. Each breach gives E_INVALIDARG, and
// both the pointer and the stream stay as they were.
TEST_F(MailConvertorTest, ArgumentsAreChecked) {
    MemoryMessage* message = NewMessage();
    MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
    IStream* own = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &own), S_OK);
    IStream* none = nullptr;
    EXPECT_EQ(convertor.Convert(nullptr, &none, kConvertCreateStream), E_INVALIDARG);
    EXPECT_EQ(convertor.Convert(message, nullptr, kConvertCreateStream), E_INVALIDARG);
    // A copy of the pointer goes into the call, so that the check below can tell whether it was
    // changed while "own" still leads to the stream.
    IStream* given = own;
    EXPECT_EQ(convertor.Convert(message, &given, kConvertCreateStream), E_INVALIDARG);
    EXPECT_EQ(given, own);
    // Appending with no stream given. The convertor must not make one in its place, so the pointer
    // has to stay null.
    EXPECT_EQ(convertor.Convert(message, &none, kConvertNewMessage), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    STATSTG stat{};
    ASSERT_EQ(own->Stat(&stat, STATFLAG_NONAME), S_OK);
    // The refused call was given a stream it could have written to, and the size shows that not a
    // byte went into it.
    EXPECT_EQ(stat.cbSize.QuadPart, 0u);
    EXPECT_EQ(own->Release(), 0u);
}

// Every class is written; what cannot be written in full fails the whole conversion, so that
// nothing goes out poorer: a calendar item whose calendar part cannot be made (no start or end),
// an OLE object without a storage, a reference attachment, also inside an embedded message.
// Nothing is written on failure: no stream is handed out, the caller's is untouched.
TEST_F(MailConvertorTest, ClassesWrittenAndPartsThatFailTheConversion) {
    struct Case {
        const char* name;
        const char16_t* messageClass;
        ULONG attachMethod;  // 0: no attachment
        bool embedded;       // the attachment sits in an embedded message
        HRESULT expected;
    };
    // The classes that need a calendar part are told apart by their exact name. "IPM.Appointment"
    // without times fails, while "IPM.Appointment.Mine" and the response in lower case go out as
    // ordinary notes. In the OLE case the data is the single byte "x", which cannot be opened as a
    // storage.
    const std::vector<Case> cases = {
        {"appointment without start or end", u"IPM.Appointment", 0, false, E_INVALIDARG},
        {"meeting request without start or end", u"IPM.Schedule.Meeting.Request", 0, false, E_INVALIDARG},
        {"the same with an attachment", u"IPM.Schedule.Meeting.Request", ATTACH_BY_VALUE, false,
         E_INVALIDARG},
        {"appointment subclass, a note", u"IPM.Appointment.Mine", 0, false, S_OK},
        {"meeting response in lower case, a note", u"ipm.schedule.meeting.resp.pos", 0, false, S_OK},
        {"task", u"IPM.Task", 0, false, S_OK},
        {"contact", u"IPM.Contact", 0, false, S_OK},
        {"distribution list", u"IPM.DistList", 0, false, S_OK},
        {"signed", u"IPM.Note.SMIME.MultipartSigned", ATTACH_BY_VALUE, false, S_OK},
        {"opaque S/MIME", u"IPM.Note.SMIME", ATTACH_BY_VALUE, false, S_OK},
        {"read receipt", u"REPORT.IPM.Note.IPNRN", 0, false, S_OK},
        {"OLE attachment whose data is no compound file", u"IPM.Note", ATTACH_OLE, false,
         STG_E_INVALIDHEADER},
        {"reference attachment", u"IPM.Note", ATTACH_BY_REFERENCE, false, MAPI_E_NO_SUPPORT},
        {"reference attachment of an embedded message", u"IPM.Note", ATTACH_BY_REFERENCE, true,
         MAPI_E_NO_SUPPORT},
        {"note", u"IPM.Note", 0, false, S_OK},
        {"note subclass", u"IPM.Note.Custom", 0, false, S_OK},
        {"a class that only begins like a refused one", u"IPM.Contacts", 0, false, S_OK},
        {"sticky note", u"IPM.StickyNote", 0, false, S_OK},
        {"post", u"IPM.Post", ATTACH_BY_VALUE, true, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryMessage* message = NewMessage();
        Set(message->Props(), Text(PR_MESSAGE_CLASS_W, c.messageClass));
        if (c.attachMethod != 0) {
            // The attachment goes into the message itself or, for the embedded cases, into a
            // message attached to it. The second form shows that a failure deep inside reaches the
            // outer conversion with its own result.
            MemoryMessage* holder = message;
            if (c.embedded) {
                MemoryAttach* forwarded = message->AddAttachment();
                Set(forwarded->Props(), Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
                holder = forwarded->EmbeddedMessage();
                Set(holder->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Note"));
            }
            MemoryAttach* attach = holder->AddAttachment();
            Set(attach->Props(), Long(PR_ATTACH_METHOD, static_cast<LONG>(c.attachMethod)));
            // One byte is enough. The by-value cases only need some data, and the OLE case needs
            // data that is no compound file.
            Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, "x"));
        }
        // Named properties as a real store has them.
        const Holder<IMessage> named(new CalendarMapping::testing::NamedMessage(store_, message));
        MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
        IStream* made = nullptr;
        EXPECT_EQ(convertor.Convert(named.get(), &made, kConvertCreateStream | kConvertNewMessage),
                  c.expected);
        // A stream is handed out exactly when the conversion succeeds. After a failure the pointer
        // must still be null, so a caller cannot take half a text for a message.
        EXPECT_EQ(made != nullptr, SUCCEEDED(c.expected));
        IStream* own = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &own), S_OK);
        // The same message once more, now into the caller's stream. The result has to be the same
        // as with a stream of the convertor's own.
        EXPECT_EQ(convertor.Convert(named.get(), &own, kConvertNewMessage), c.expected);
        STATSTG stat{};
        ASSERT_EQ(own->Stat(&stat, STATFLAG_NONAME), S_OK);
        // An empty stream goes with failure and a filled one with success. The parts before the
        // failing one may thus not have been written to the caller's stream already.
        EXPECT_EQ(stat.cbSize.QuadPart == 0, FAILED(c.expected));
        own->Release();
    }
}

// A stored message (kConvertNewMessage absent) is written whatever its part tree holds: every
// kind of part is written from the message's properties.
TEST_F(MailConvertorTest, StoredPartTreesOfEveryKindAreWritten) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint8_t subtype;
        std::uint32_t flags;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"signed", kMimeMultipart, kMimeSigned, 0, S_OK},
        {"related", kMimeMultipart, kMimeRelated, 0, S_OK},
        {"report", kMimeMultipart, kMimeOther, 0, S_OK},
        {"calendar", kMimeText, kMimeCalendar, 0, S_OK},
        {"TNEF", kMimeApplication, kMimeMsTnef, 0, S_OK},
        {"S/MIME", kMimeApplication, kMimePkcs7Mime, 0, S_OK},
        {"OLE data", kMimeApplication, kMimeOctetStream, BodyStructurePart::kOleData, S_OK},
        {"alternative", kMimeMultipart, kMimeAlternative, 0, S_OK},
        {"a file", kMimeApplication, kMimePdf, BodyStructurePart::kAttachment, S_OK},
        {"an embedded message", kMimeMessage, kMimeRfc822, 0, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the tree mixed[text/plain, mixed[part]], with the part of the case in the inner
        // multipart. Looking only at the root's children would not find it.
        auto root = std::make_unique<BodyStructurePart>();
        root->type = kMimeMultipart;
        root->subtype = kMimeMixed;
        auto plain = std::make_unique<BodyStructurePart>();
        plain->type = kMimeText;
        plain->subtype = kMimePlain;
        root->AddChild(std::move(plain));
        auto deep = std::make_unique<BodyStructurePart>();
        deep->type = kMimeMultipart;
        deep->subtype = kMimeMixed;
        auto part = std::make_unique<BodyStructurePart>();
        part->type = c.type;
        part->subtype = c.subtype;
        part->flags = c.flags;
        // The parent takes ownership, so type and flags have to be set before the part is moved
        // in. The local pointer is empty after this.
        deep->AddChild(std::move(part));
        root->AddChild(std::move(deep));

        auto* message = new test::ServerMessageFixture(NewMessage());
        message->SetTree(std::move(root));
        MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
        IStream* made = nullptr;
        // Without kConvertNewMessage the message counts as a stored one, whose tree may be looked
        // at. The message's own properties are those of a plain note, so any failure here would
        // come from the tree.
        EXPECT_EQ(convertor.Convert(message, &made, kConvertCreateStream), c.expected);
        EXPECT_EQ(made != nullptr, SUCCEEDED(c.expected));
        // The same message as a new one: its tree does not matter.
        made = nullptr;
        EXPECT_EQ(convertor.Convert(message, &made, kConvertCreateStream | kConvertNewMessage), S_OK);
        message->Release();
    }
}

// A failing read of the message is the result, and nothing is written; only a message that says
// it has no attachments goes on without its attachment table.
TEST_F(MailConvertorTest, FailuresOfTheMessageAreReturned) {
    MemoryMessage* message = NewMessage();
    // Both tables of the message fail from now on. The attachment table is the first to be read,
    // and as the message does not say whether it has attachments, its failure has to be returned
    // and not taken for "none".
    message->FailTables(MAPI_E_NETWORK_ERROR);
    MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
    IStream* made = nullptr;
    EXPECT_EQ(convertor.Convert(message, &made, kConvertCreateStream), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(made, nullptr);
    // Now the message says it has no attachments, so the failing attachment table may be passed
    // over. The same error then has to come from the recipient table, for which there is no such
    // way out.
    Set(message->Props(), std::move(RowValues().Bool(PR_HASATTACH, false)));
    // Past the attachment table, the recipient table fails.
    EXPECT_EQ(convertor.Convert(message, &made, kConvertCreateStream), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(made, nullptr);
    // The tables work again, so the error expected below can come only from reading the
    // properties. A different error code makes sure it is not the old one.
    message->FailTables(S_OK);
    message->FailGetProps(MAPI_E_CALL_FAILED);
    EXPECT_EQ(convertor.Convert(message, &made, kConvertCreateStream), MAPI_E_CALL_FAILED);
    EXPECT_EQ(made, nullptr);
}

// A store's texts whatever width it gives them in: asked wide whatever its mask says (an address
// the ANSI code page lacks stays whole), and asked again in 8 bits when it cannot give wide texts
// at all (MAPI_E_BAD_CHARWIDTH): values, tables and attachments, a body too large for a value
// then opened in 8 bits too.
TEST_F(MailConvertorTest, TextsOfStoresOfEitherWidth) {
    struct Case {
        const char* name;
        LONG mask;  // the store's PR_STORE_SUPPORT_MASK; -1: none
        bool narrow;
        bool bodyTooLarge;
    };
    // The second and third cases hold wide texts though the mask does not promise them, or is
    // missing. The sender's address has Japanese characters there, so asking for 8-bit texts on
    // the word of the mask would damage it.
    const std::vector<Case> cases = {
        {"Unicode store", 0x00040000, false, false},  // STORE_UNICODE_OK
        {"mask without Unicode, wide values", 0, false, false},
        {"no mask", -1, false, true},
        {"8-bit store", 0, true, false},
        {"8-bit store, body as a stream", 0, true, true},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mask is set on the store, so each case gets one of its own, released after the text
        // has been copied out.
        MemoryStore* store = MemoryStore::Create();
        if (c.mask >= 0) {
            Set(store->Props(), Long(PR_STORE_SUPPORT_MASK, c.mask));
        }
        MemoryMessage* message = store->AddMessage(store->IpmSubtree());
        Set(message->Props(), Time(PR_CLIENT_SUBMIT_TIME, kSubmitTime));
        if (c.narrow) {
            // The thread's ANSI code page (1252) gives the 8-bit texts.
            Set(message->Props(), std::move(RowValues()
                                                .Narrow(PR_MESSAGE_CLASS_A, "IPM.Note")
                                                .Narrow(PR_SUBJECT_A, std::string("Gr\xFC\xDF") + 'e')
                                                .Narrow(PR_SENDER_NAME_A, "J\xF6rg")
                                                .Narrow(PR_SENDER_EMAIL_ADDRESS_A, "jorg@example.org")
                                                .Narrow(PR_SENDER_ADDRTYPE_A, "SMTP")
                                                .Narrow(PR_BODY_A, "K\xE4se")));
            // Every request for a wide text now fails, as in a store that knows only 8-bit ones.
            // The attachment further down needs its own call, since it is read separately from the
            // message.
            message->RefuseWideTexts(true);
        } else {
            Set(message->Props(), std::move(RowValues()
                                                .Text(PR_MESSAGE_CLASS_W, u"IPM.Note")
                                                .Text(PR_SUBJECT_W, u"Grüße")
                                                .Text(PR_SENDER_NAME_W, u"Jörg")
                                                .Text(PR_SENDER_EMAIL_ADDRESS_W, u"jörg@例え.example")
                                                .Text(PR_SENDER_ADDRTYPE_W, u"SMTP")
                                                .Text(PR_BODY_W, u"Käse")));
        }
        if (c.bodyTooLarge) {
            // The wide tag is named even for the narrow store. In that case the body must be
            // opened as a stream and as an 8-bit text, so both fallbacks have to work together.
            message->ReportTooLarge(PR_BODY_W);
        }
        MemoryAttach* attach = message->AddAttachment();
        Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
        Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, "cheese"));
        if (c.narrow) {
            AddRecipient(message, std::move(RowValues()
                                                .Long(PR_RECIPIENT_TYPE, MAPI_TO)
                                                .Narrow(PR_DISPLAY_NAME_A, "Ann")
                                                .Narrow(PR_EMAIL_ADDRESS_A, "ann@example.org")
                                                .Narrow(PR_ADDRTYPE_A, "SMTP")));
            Set(attach->Props(), std::move(RowValues().Narrow(PR_ATTACH_LONG_FILENAME_A, "K\xE4se.txt")));
            attach->RefuseWideTexts(true);
        } else {
            AddRecipient(message, Recipient(MAPI_TO, u"Ann", u"ann@example.org"));
            Set(attach->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"Käse.txt"));
        }
        texts.push_back(Convert(message));
        store->Release();
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::vector<std::string>& lines = read[k];
        // Only the start of the line is compared, up to the bar after the name, as the type and
        // the digest are not what this test is about.
        EXPECT_EQ(Field(lines, "attachment").rfind("Käse.txt|", 0), 0u) << Field(lines, "attachment");
        EXPECT_EQ(Field(lines, "subject"), "Grüße");
        // The narrow cases use a plain ASCII address, because the 8-bit code page has no room for
        // the Japanese domain.
        EXPECT_EQ(Field(lines, "from"), c.narrow ? "Jörg|jorg@example.org" : "Jörg|jörg@例え.example");
        EXPECT_EQ(Field(lines, "to"), "Ann|ann@example.org");
        EXPECT_EQ(Field(lines, "body"), "text/plain Käse");
        // No case sets a code page for the message, so the body goes out in UTF-8 whatever the
        // width of its source.
        EXPECT_EQ(BodyCharsets(lines), std::vector<std::string>{"utf-8"});
        EXPECT_EQ(Field(lines, "defects"), "0");
    }
}

// A stream that fails part way: the conversion fails with its result and hands nothing out.
TEST_F(MailConvertorTest, StreamsFailingPartWayFailTheConversion) {
    struct Case {
        const char* name;
        bool attachment;  // else the body, too large for a value
        HRESULT result;
    };
    // The part writer copies attachment data between its own streams and reports a failed read
    // as E_FAIL.
    for (const Case c : {Case{"body", false, STG_E_READFAULT}, Case{"attachment data", true, E_FAIL}}) {
        SCOPED_TRACE(c.name);
        MemoryMessage* message = NewMessage();
        if (c.attachment) {
            MemoryAttach* attach = message->AddAttachment();
            Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
            Set(attach->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"data.bin"));
            Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, AllBytes()));
            // The data has 5256 bytes, so a failure at 3000 comes after the stream was opened and
            // part of it was read. A failure to open it would be another case.
            attach->FailStreamReads(PR_ATTACH_DATA_BIN, 3000, STG_E_READFAULT);
        } else {
            Set(message->Props(), Text(PR_BODY_W, std::u16string(5000, u'x').c_str()));
            // Without this the body would be fetched as a value and its stream never opened. The
            // failure set on the next line would then not be met.
            message->ReportTooLarge(PR_BODY_W);
            message->FailStreamReads(PR_BODY_W, 3000, STG_E_READFAULT);
        }
        MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
        IStream* made = nullptr;
        EXPECT_EQ(convertor.Convert(message, &made, kConvertCreateStream), c.result);
        // Part of the message had already been produced when the read failed. Handing out that
        // stream would pass on a cut message as a whole one.
        EXPECT_EQ(made, nullptr);
    }
}

// An attached message's X-MAPIStreamId: the server's number of it, else the convertor's count.
TEST_F(MailConvertorTest, StreamIdOfTheServerOrCounted) {
    for (const ULONG id : {7u, 0u}) {
        SCOPED_TRACE(id);
        // Wraps a note as a message that came from the server and so can carry a stream number. 0
        // stands for a message without one.
        auto* fixture = new test::ServerMessageFixture(NewMessage());
        fixture->SetStreamId(id);
        MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
        IStream* made = nullptr;
        ASSERT_EQ(convertor.Convert(fixture, &made, kConvertCreateStream | kConvertNested), S_OK);
        const std::string text = ContentOf(made);
        // Only the header is searched, since a line of the same look in the body would prove
        // nothing.
        const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
        // The search includes the line breaks on both sides, so the number has to match as a
        // whole: 1 does not match 10. For the message without a number the convertor starts its
        // count at 1.
        EXPECT_NE(head.find(id == 0 ? "\r\nX-MAPIStreamId: 1\r\n" : "\r\nX-MAPIStreamId: 7\r\n"),
                  std::string::npos)
            << head;
        EXPECT_EQ(head.find("X-Mailer"), std::string::npos);
        fixture->Release();
    }
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The name has to match in full and in the same case: a lower-case name, a subclass and an empty
// name all give 0. "IPM.TaskRequest" and "IPM.TaskRequest.Update" have kinds of their own, so a
// comparison by prefix would mix them up.
TEST(MessageKindTest, ExactClassesOnly) {
    const std::vector<std::pair<const char*, int>> cases = {
        {"IPM.Note", 1},
        {"IPM.StickyNote", 2},
        {"IPM.Note.SMIME", 17},
        {"IPM.Note.SMIME.MultipartSigned", 18},
        {"REPORT.IPM.Note.IPNRN", 19},
        {"ipm.note", 0},
        {"IPM.Note.Custom", 0},
        {"IPM.TaskRequest", 16},
        {"IPM.TaskRequest.Update", 15},
        {"", 0},
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(MessageKindOf(name), kind) << name;
    }
}

// Split outside quotes, names without regard to case; empty, one-character and malformed pieces
// and the parameters the writer sets itself are left out.
TEST(ContentTypeParamsTest, PiecesByTheirShape) {
    struct Case {
        const char* header;
        std::vector<std::string> expected;
    };
    // A semicolon inside quotes does not split: a="x;y" stays one piece. In ";;; x ;=1; c="
    // nothing is left, as the pieces are empty, a single character, without a name or without a
    // value. An unclosed quote takes in the rest of the line, so the b=1 behind it is lost too. In
    // the Subject case the blank line ends the header, and the Content-Type after it does not
    // count.
    const std::vector<Case> cases = {
        {"Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\r\n",
         {"format=flowed", "delsp=yes"}},
        {"content-type: text/plain;\r\n\tFORMAT=flowed;\r\n\tCharset=\"x\"\r\n", {"FORMAT=flowed"}},
        {"Content-Type: text/plain; a=\"x;y\"; b=2\r\n", {"a=\"x;y\"", "b=2"}},
        {"Content-Type: text/plain;;; x ;=1; c=\r\n", {}},
        {"Content-Type: text/plain; format=flowed;\r\n", {"format=flowed"}},
        {"Content-Type: text/plain; a=\"unclosed; b=1\r\n", {}},
        {"Content-Type: text/plain; name*0*=x; filename=\"f\"; boundary=z; q=\"a\\\"b\"\r\n",
         {"q=\"a\\\"b\""}},
        {"Subject: x; a=1\r\n\r\nContent-Type: text/plain; a=1\r\n", {}},
        {"X-A: 1\r\nContent-Type: multipart/mixed;\r\n report-type=x\r\nX-B: 2\r\n", {"report-type=x"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetContentTypeParams(c.header), c.expected) << c.header;
    }
}

// Stored fields come over in order, CR LF ended; fields this writer writes, Content-* ones (but
// Content-Language), and unclean ones stay behind.
TEST(TransportHeadersTest, OnlyCleanFieldsNotWrittenHere) {
    struct Case {
        const char* name;
        std::string block;
        // The names of fields the convertor has already written from the message's properties. A
        // stored field of such a name is left out so that it does not appear twice: Reply-To is
        // copied only when this list does not hold it.
        std::vector<std::string> written;
        std::string expected;
    };
    // A field that is not clean is dropped whole and not repaired: a bare CR inside X-A takes the
    // entire line with it, so X-Evil does not become a field. A continuation line of blanks only
    // is left out, but the field goes on with the next one. The copied block ends at the first
    // blank line.
    const std::vector<Case> cases = {
        {"kept in order",
         "X-A: 1\r\nReceived: from a\r\n\tby b\r\nX-B: 2\r\n",
         {},
         "X-A: 1\r\nReceived: from a\r\n\tby b\r\nX-B: 2\r\n"},
        {"bare LF lines end in CR LF", "X-A: 1\nX-B: 2\n", {}, "X-A: 1\r\nX-B: 2\r\n"},
        {"own names", "Subject: s\r\nFROM: f\r\nThread-Index: x\r\nX-Keep: 1\r\n", {}, "X-Keep: 1\r\n"},
        {"written here", "Reply-To: a@b\r\nX-Keep: 1\r\n", {"Reply-To"}, "X-Keep: 1\r\n"},
        {"not written here", "Reply-To: a@b\r\n", {}, "Reply-To: a@b\r\n"},
        {"content fields",
         "Content-Type: x\r\nContent-ID: <a>\r\nContent-Language: de\r\n",
         {},
         "Content-Language: de\r\n"},
        {"no colon", "Just text\r\nX-A: 1\r\n", {}, "X-A: 1\r\n"},
        {"bad name", "X A: 1\r\n: 2\r\nX-B: 3\r\n", {}, "X-B: 3\r\n"},
        {"control", std::string("X-A: 1\x01\r\nX-B: 2\r\n"), {}, "X-B: 2\r\n"},
        {"bare CR", "X-A: 1\rX-Evil: 2\r\nX-B: 3\r\n", {}, "X-B: 3\r\n"},
        {"blank line ends the block", "X-A: 1\r\n\r\nX-B: 2\r\n", {}, "X-A: 1\r\n"},
        {"blank continuation dropped", "X-A: 1\r\n \t \r\n more\r\n", {}, "X-A: 1\r\n more\r\n"},
        {"continuation without a field", " lone\r\nX-A: 1\r\n", {}, "X-A: 1\r\n"},
        {"too long", "X-A: " + std::string(1000, 'a') + "\r\nX-B: 2\r\n", {}, "X-B: 2\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CopiedTransportHeaders(c.block, c.written), c.expected) << c.name;
    }
}

// Builds the list of entries as the reply-to property holds it: a head of 8 bytes, then each entry
// as a size, its bytes and padding. The claimed count is given separately from the entries, so
// that a test can let it lie.
std::vector<BYTE> FlatEntries(const std::vector<std::vector<BYTE>>& entries, ULONG claimed) {
    std::vector<BYTE> out(8, 0);
    // Only the lowest byte of the count is written, which is enough for claims up to 255. The
    // other seven bytes of the head stay zero.
    out[0] = static_cast<BYTE>(claimed);
    for (const std::vector<BYTE>& entry : entries) {
        const ULONG size = static_cast<ULONG>(entry.size());
        for (int k = 0; k < 4; ++k) {
            // Writes the size with the low byte first. Later code relies on this when it spoils
            // single bytes of a size.
            out.push_back(static_cast<BYTE>(size >> (8 * k)));
        }
        out.insert(out.end(), entry.begin(), entry.end());
        // Fills up to a multiple of four, so the next size is aligned. An entry of 30 bytes ends
        // at 8 + 4 + 30 = 42 and gets two zeros. The size written before it does not count them.
        while (out.size() % 4 != 0) {
            out.push_back(0);
        }
    }
    return out;
}

// Asks twice: with no buffer the first call only reports the length needed, and the second fills a
// buffer of exactly that length. The first call's result is therefore not looked at; the second
// one's is.
std::vector<BYTE> OneOff(const char16_t* name, const char16_t* address) {
    ULONG size = 0;
    (void)CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(name), reinterpret_cast<const WCHAR*>(u"SMTP"),
                              reinterpret_cast<const WCHAR*>(address), &size, nullptr);
    std::vector<BYTE> entry(size);
    EXPECT_EQ(
        CreateOneOffEntryId(reinterpret_cast<const WCHAR*>(name), reinterpret_cast<const WCHAR*>(u"SMTP"),
                            reinterpret_cast<const WCHAR*>(address), &size, entry.data()),
        S_OK);
    return entry;
}

// The walk is bounded by the value: a count or size past its end stops it; other entries and
// unusable addresses are skipped.
TEST(ReplyToTest, EntriesBoundedByTheValue) {
    const std::vector<BYTE> ann = OneOff(u"Ann \"A\" Example", u"ann@x.org");
    const std::vector<BYTE> bob = OneOff(u"Böb", u"bob@x.org");
    const std::vector<BYTE> evil = OneOff(u"Eve", u"eve@x.org\r\nBcc: x@y");
    // 30 bytes that are no one-off entry. The walk has to step over them by their size and still
    // find the entry behind them.
    std::vector<BYTE> other(30, 7);
    struct Case {
        const char* name;
        std::vector<BYTE> value;
        std::string expected;
    };
    // The ten bytes cut off are more than the padding of at most three, so the second entry itself
    // is incomplete while its size still states the full length. The first entry has to survive.
    std::vector<BYTE> cut = FlatEntries({ann, bob}, 2);
    cut.resize(cut.size() - 10);
    std::vector<BYTE> huge = FlatEntries({ann}, 1);
    // Bytes 8 to 11 are the size of the first entry. Setting the lowest to FF and the highest to
    // 7F makes it over two thousand million, far past the end, and still positive as a signed
    // number.
    huge[8] = 0xFF;
    huge[11] = 0x7F;
    // Mailboxes are joined by a comma and a folded line. A count of 200 with one entry gives that
    // entry and stops. The address with a line break costs its own entry and no other, and a value
    // shorter than the 8-byte head gives nothing.
    const std::vector<Case> cases = {
        {"two", FlatEntries({ann, bob}, 2),
         "\"Ann \\\"A\\\" Example\" <ann@x.org>,\r\n\t=?utf-8?Q?B=C3=B6b?= <bob@x.org>"},
        {"count past the end", FlatEntries({ann}, 200), "\"Ann \\\"A\\\" Example\" <ann@x.org>"},
        {"cut entry", cut, "\"Ann \\\"A\\\" Example\" <ann@x.org>"},
        {"size past the end", huge, ""},
        {"other kinds and bad addresses skipped", FlatEntries({other, evil, bob}, 3),
         "=?utf-8?Q?B=C3=B6b?= <bob@x.org>"},
        {"too short", std::vector<BYTE>(5, 1), ""},
    };
    for (const Case& c : cases) {
        const std::string text = ReplyToMailboxes(c.value.data(), c.value.size(), CP_UTF8, "utf-8");
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

// The header lines of single properties, as the text holds them.
TEST_F(MailConvertorTest, HeaderLinesOfSingleProperties) {
    struct Case {
        const char* name;
        // Changes a plain note in the one way the case is about. The present and absent lists are
        // then searched in the header alone.
        std::function<void(MemoryMessage*)> setup;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"none of them",
         [](MemoryMessage*) {},
         {"MIME-Version: 1.0\r\n", "X-Mailer: "},
         {"X-Priority", "Importance", "Sensitivity"}},
        {"low",
         [](MemoryMessage* m) {
             // The priority runs from -1 to 1 and is turned round on the way out: -1 gives
             // X-Priority 5 and 1 gives X-Priority 1. Importance and sensitivity have fields of
             // their own, so all three are set to different numbers to show a mix-up.
             Set(m->Props(), Long(PR_PRIORITY, -1));
             Set(m->Props(), Long(PR_IMPORTANCE, 0));
             Set(m->Props(), Long(PR_SENSITIVITY, 3));
         },
         {"X-Priority: 5\r\nX-MSMail-Priority: Low\r\n", "Importance: Low\r\n",
          "Sensitivity: Company-Confidential\r\n"},
         {}},
        {"high",
         [](MemoryMessage* m) {
             Set(m->Props(), Long(PR_PRIORITY, 1));
             Set(m->Props(), Long(PR_IMPORTANCE, 2));
             Set(m->Props(), Long(PR_SENSITIVITY, 2));
         },
         {"X-Priority: 1\r\nX-MSMail-Priority: High\r\n", "Importance: High\r\n", "Sensitivity: Private\r\n"},
         {}},
        {"sticky note",
         [](MemoryMessage* m) { Set(m->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.StickyNote")); },
         {"MIME-Version: 1.0\r\nX-MAPI-Message-Class: IPM.StickyNote\r\n"
          "X-Uniform-Type-Identifier: com.apple.mail-note\r\n"},
         {}},
        {"thread",
         [](MemoryMessage* m) {
             Set(m->Props(), Text(PR_CONVERSATION_TOPIC_W, u"Topic"));
             // The index goes out in base64: 01 02 03 gives "AQID", and the single byte FF that is
             // left gives "/w==".
             Set(m->Props(), Binary(PR_CONVERSATION_INDEX, "\x01\x02\x03\xff"));
         },
         {"Thread-Topic: Topic\r\n", "Thread-Index: AQID/w==\r\n"},
         {}},
        {"stored fields",
         [](MemoryMessage* m) {
             // A stored header block with three fields, of which only X-Spam may come over. The
             // subject is written from its own property, and a Content-Type from the old message
             // would describe parts that the new text does not have.
             Set(m->Props(), Text(0x007D001F, u"Subject: old\r\nX-Spam: no\r\nContent-Type: text/html\r\n"));
         },
         {"X-Spam: no\r\n"},
         {"Subject: old", "text/html"}},
        {"identifiers with blanks",
         [](MemoryMessage* m) {
             // An identifier with a blank cannot be written as it is. The Message-ID is needed, so
             // a new one takes its place; the In-Reply-To is simply left out, since a made-up one
             // would point to nothing.
             Set(m->Props(), Text(PR_INTERNET_MESSAGE_ID_W, u"<a b@c>"));
             Set(m->Props(), Text(PR_IN_REPLY_TO_ID_W, u"<x\ny>"));
         },
         {"Message-ID: <"},
         {"<a b@c>", "In-Reply-To"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryMessage* message = NewMessage();
        c.setup(message);
        const std::string text = Convert(message);
        // Keeps the line break of the last field, so that the expected lines, which end in one,
        // are found there too.
        const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
        for (const std::string& line : c.present) {
            EXPECT_NE(head.find(line), std::string::npos) << line << "\n" << head;
        }
        for (const std::string& line : c.absent) {
            EXPECT_EQ(head.find(line), std::string::npos) << line << "\n" << head;
        }
        // The last Subject field in the header must be the message's own. A stored one copied in
        // after it would be found by rfind and give another position.
        EXPECT_EQ(head.find("Subject: hello"), head.rfind("Subject: "));
        EXPECT_EQ(Field(Read(text), "defects"), "0");
    }
}

// The charset of the message's code page names the bytes of its words; a code page nobody can
// name, or a text the code page lacks, goes out in UTF-8 rather than with an empty charset.
TEST_F(MailConvertorTest, WordsInTheCharsetOfTheCodePage) {
    struct Case {
        const char* name;
        LONG codePage;  // 0: none
        const char16_t* subject;
        std::string words;
        // The property the code page is put in. Most cases use PR_INTERNET_CPID; the ones with the
        // other tag show that a code page is also found there when the first property is missing.
        ULONG tag = PR_INTERNET_CPID;
    };
    // In Windows-1252 ü and ß are the single bytes FC and DF, in UTF-8 the pairs C3 BC and C3 9F,
    // so the encoded word shows which bytes were really written. The euro sign is A4 in
    // ISO-8859-15 but not in 1252, and so tells those two apart. A plain ASCII subject gets no
    // encoded word.
    const std::vector<Case> cases = {
        {"windows-1252", 1252, u"Grüße", "=?windows-1252?Q?Gr=FC=DFe?="},
        // Code pages of the 1252 family name their own bytes, not the family's.
        {"iso-8859-15", 28605, u"Grüße €", "=?iso-8859-15?Q?Gr=FC=DFe_=A4?="},
        {"iso-8859-1", 28591, u"Grüße", "=?iso-8859-1?Q?Gr=FC=DFe?="},
        {"us-ascii lacks them", 20127, u"Grüße", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?="},
        {"the message's code page", 1251, u"Тема", "=?windows-1251?Q?", 0x3FFD0003},
        {"the message's code page nobody names", 12345, u"Grüße", "=?utf-8?Q?", 0x3FFD0003},
        {"koi8-r", 20866, u"Тема", "=?koi8-r?Q?"},
        {"a code page nobody names", 12345, u"Grüße", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?="},
        {"none", 0, u"Grüße", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?="},
        {"lacking a character", 1252, u"Grüße 日本", "=?utf-8?Q?"},
        {"ASCII", 1252, u"plain subject", "Subject: plain subject\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryMessage* message = NewMessage(c.subject);
        if (c.codePage != 0) {
            Set(message->Props(), Long(c.tag, c.codePage));
        }
        const std::string text = Convert(message);
        EXPECT_NE(text.find(c.words), std::string::npos) << text.substr(0, 600);
        EXPECT_EQ(text.find("charset=\"\""), std::string::npos);
        // The encoded words must also decode to the subject. A charset name that does not fit the
        // bytes could look right above and fails here.
        EXPECT_EQ(Field(Read(text), "subject"), win32::Utf16ToUtf8(c.subject));
    }
}

// A server message's recipient rows are those of SMTP addresses and those that carry their SMTP
// address (a message saved through the store keeps no other copy of its rows: an address book's
// EX row with its SMTP address would be lost); a row of another kind without one (the server
// resolves those into its own rows) is left out. A message of the client keeps every row, with
// the address it has.
TEST_F(MailConvertorTest, ServerMessagesKeepTheirSmtpRows) {
    for (const bool server : {false, true}) {
        SCOPED_TRACE(server);
        MemoryMessage* message = NewMessage();
        AddRecipient(message, Recipient(MAPI_TO, u"Ann", u"ann@x.org"));
        AddRecipient(
            message,
            std::move(
                Recipient(MAPI_TO, u"Hal", u"/o=org/cn=hal", u"EX").Text(PR_SMTP_ADDRESS_W, u"hal@x.org")));
        // The row the two kinds of message treat differently: another address kind and no SMTP
        // address. The client's message writes it with its directory name, the server's leaves it
        // out.
        AddRecipient(message, Recipient(MAPI_TO, u"Ivy", u"/o=org/cn=ivy", u"EX"));
        IMessage* converted = message;
        test::ServerMessageFixture* fixture = nullptr;
        if (server) {
            // The wrapper makes the same rows count as those of a server message, so the rows are
            // the same in both turns and only the kind of message differs.
            fixture = new test::ServerMessageFixture(message);
            converted = fixture;
        }
        EXPECT_EQ(
            Field(Read(Convert(converted)), "to"),
            server ? "Ann|ann@x.org; Hal|hal@x.org" : "Ann|ann@x.org; Hal|hal@x.org; Ivy|/o=org/cn=ivy");
        if (fixture != nullptr) {
            fixture->Release();
        }
    }
}

// An attached message: no X-Mailer, an X-MAPIStreamId counted from 1; nested multiparts get
// boundaries of their own.
TEST_F(MailConvertorTest, AttachedMessagesGetTheirOwnLinesAndBoundaries) {
    MemoryMessage* message = NewMessage();
    Set(message->Props(), Binary(PR_HTML, "<p>x</p>"));
    MemoryAttach* attach = message->AddAttachment();
    Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
    MemoryMessage* inner = attach->EmbeddedMessage();
    // Giving the attached message both bodies makes it a multipart too. This is needed for a
    // boundary inside the nested message to compare with the outer ones.
    Set(inner->Props(), Text(PR_BODY_W, u"inner"));
    Set(inner->Props(), Binary(PR_HTML, "<p>inner</p>"));
    const std::string text = Convert(message);
    const std::size_t nested = text.find("Content-Type: message/rfc822");
    ASSERT_NE(nested, std::string::npos);
    // Searched from the attached message on, because the outer header in front of it does have the
    // field.
    EXPECT_EQ(text.find("X-Mailer", nested), std::string::npos);
    EXPECT_NE(text.find("X-MAPIStreamId: 1\r\n", nested), std::string::npos);
    std::vector<std::string> boundaries;
    for (std::size_t at = text.find("boundary=\""); at != std::string::npos;
         at = text.find("boundary=\"", at + 1)) {
        // Steps over the ten characters of boundary=" and takes 40. A boundary is 42 characters
        // long in its delimiter form, and the two dashes in front are not part of the parameter.
        boundaries.push_back(text.substr(at + 10, 40));
    }
    // The mixed one, its alternative, and the attached message's alternative, opened after the
    // first alternative closed: that one's boundary again, while the mixed one's stays apart.
    ASSERT_EQ(boundaries.size(), 3u);
    EXPECT_NE(boundaries[0], boundaries[1]);
    EXPECT_EQ(boundaries[1], boundaries[2]);
    const std::vector<std::string> lines = Read(text);
    EXPECT_EQ(Field(lines, "structure"),
              "multipart/mixed[multipart/alternative[text/plain,text/html],message/rfc822]");
    EXPECT_EQ(Field(lines, "defects"), "0");
}

// The boundary: 42 characters in its delimiter form, its counter modulo 10000.
TEST(BoundaryTest, CounterWrapsModuloTenThousand) {
    MailConvertor convertor(nullptr, nullptr, nullptr, nullptr);
    const std::string first = convertor.Boundary();
    // The 42 characters are made up of 12 for "--===sorvan=", 16 in the middle, 4 for the counter
    // and 10 for "=sorvan===". The positions 28 and 32 used below follow from this.
    ASSERT_EQ(first.size(), 42u);
    EXPECT_EQ(first.rfind("--===sorvan=", 0), 0u);
    EXPECT_EQ(first.substr(32), "=sorvan===");
    convertor.SetBoundaryCounter(9999);
    EXPECT_EQ(convertor.Boundary().substr(28, 4), "9999");
    // Everything before the counter stays the same within one convertor; only the four digits tell
    // its boundaries apart.
    EXPECT_EQ(convertor.Boundary().substr(0, 28), first.substr(0, 28));
    convertor.SetBoundaryCounter(10000);
    // With 10000 the counter would need a fifth digit and shift all that follows. Taken modulo
    // 10000 it is written as "0000", and the length stays at 42.
    EXPECT_EQ(convertor.Boundary().substr(28, 4), "0000");
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The export: argument checks before anything starts; a file longer than the text is cut, so
// the file equals the convertor's stream.
TEST_F(MailConvertorTest, MapiToMimeFileWritesExactlyTheText) {
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "/mapi_to_mime_file_test.eml";
    {
        std::FILE* old = std::fopen(path.c_str(), "wb");
        ASSERT_NE(old, nullptr);
        // Far longer than the message's text. If the file were only overwritten from the start,
        // its tail of "x" would remain behind the message.
        const std::string longer(200000, 'x');
        std::fwrite(longer.data(), 1, longer.size(), old);
        std::fclose(old);
    }
    MemoryMessage* message = NewMessage(u"to a file");
    // A fixed identifier is what makes the two texts comparable. Without it each conversion would
    // make a new one and they would differ.
    Set(message->Props(), Text(PR_INTERNET_MESSAGE_ID_W, u"<file.1@example.org>"));
    EXPECT_EQ(MapiToMimeFile(message, "Alice", "alice@example.org", path.c_str(), nullptr), S_OK);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string written;
    char chunk[4096];
    // Reads in binary chunks until nothing more comes, so CR LF reaches the comparison unchanged.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
        written.append(chunk, n);
    }
    std::fclose(in);
    // The same message through a convertor of the same user; the Date of both is the message's own.
    MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(u"Alice"),
                            reinterpret_cast<const WCHAR*>(u"alice@example.org"), nullptr);
    IStream* stream = nullptr;
    ASSERT_EQ(convertor.Convert(message, &stream, kConvertCreateStream), S_OK);
    EXPECT_EQ(written, ContentOf(stream));
    // The comparison above already demands equality. This adds that the text is short, so nothing
    // of the 200000 old characters can be in it.
    EXPECT_LT(written.size(), 2000u);

    struct Case {
        const char* name;
        IMessage* message;
        const char* user;
        const char* address;
        const char* path;
    };
    // No call may create this file. It is given to the refused calls as a good path, so that it is
    // another argument that makes them fail.
    const std::string untouched = dir + "/mapi_to_mime_file_never.eml";
    const std::vector<Case> refused = {
        {"no message", nullptr, "A", "a@b", untouched.c_str()},
        {"no name", message, nullptr, "a@b", untouched.c_str()},
        {"empty name", message, "", "a@b", untouched.c_str()},
        {"empty address", message, "A", "", untouched.c_str()},
        {"no path", message, "A", "a@b", nullptr},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(MapiToMimeFile(c.message, c.user, c.address, c.path, nullptr), E_INVALIDARG) << c.name;
    }
    // The arguments are checked before the file is opened, so after all the refusals there is no
    // empty file left behind.
    EXPECT_EQ(std::fopen(untouched.c_str(), "rb"), nullptr);
    // Good arguments but a directory that does not exist: failing to open the file is reported as
    // E_FAIL and not as an invalid argument.
    EXPECT_EQ(MapiToMimeFile(message, "A", "a@b", (dir + "/missing/dir/x.eml").c_str(), nullptr), E_FAIL);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The rows of a recipient table in table-data order.
struct TableRows {
    explicit TableRows(ITableData* table) {
        // Asks for row after row and stops at the first number that fails or gives no row, which
        // marks the end of the table. A null table gives an empty list.
        for (ULONG i = 0; table != nullptr; ++i) {
            SRow* row = nullptr;
            if (FAILED(table->HrEnumRow(i, &row)) || row == nullptr) {
                break;
            }
            rows.push_back(row);
        }
    }
    ~TableRows() {
        // Each row came from the table as an allocation of its own and has to be freed singly with
        // MAPI's function.
        for (SRow* row : rows) {
            MAPIFreeBuffer(row);
        }
    }
    // Looks for the full tag, type included, so a column that came back as an error is not found
    // and gives null. An index past the last row throws, as the rows are read with at().
    const SPropValue* Value(std::size_t index, ULONG tag) const {
        const SRow* row = rows.at(index);
        for (ULONG i = 0; i < row->cValues; ++i) {
            if (row->lpProps[i].ulPropTag == tag) {
                return &row->lpProps[i];
            }
        }
        return nullptr;
    }
    std::vector<SRow*> rows;
};

std::u16string ListText(PropValueList& list, ULONG tag) {
    const SPropValue* value = list.GetEntry(tag, nullptr);
    // The type is checked before the pointer is read, because the value is a union and an entry of
    // another type would hold something else in that place. "(none)" stays distinct from an empty
    // text.
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_UNICODE || value->Value.lpszW == nullptr) {
        return u"(none)";
    }
    return reinterpret_cast<const char16_t*>(value->Value.lpszW);
}

// MAPI to MIME and back: the header block as the server returns it, read by the header reader the
// back end reads every fetched message with, gives back the properties the block carries and the
// recipient rows. What does not come back, and why:
//   the display names of senders: the reader rebuilds them from the From and Sender fields.
TEST_F(MailConvertorTest, HeadersReadBackByTheHeaderReader) {
    MemoryMessage* message = NewMessage(u"Grüße – round trip");
    Set(message->Props(), Text(PR_SENT_REPRESENTING_NAME_W, u"Böb Boss"));
    Set(message->Props(), Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"bob@example.org"));
    Set(message->Props(), Text(PR_SENT_REPRESENTING_ADDRTYPE_W, u"SMTP"));
    Set(message->Props(), Text(PR_SENDER_NAME_W, u"Carol"));
    Set(message->Props(), Text(PR_SENDER_EMAIL_ADDRESS_W, u"carol@example.org"));
    Set(message->Props(), Text(PR_SENDER_ADDRTYPE_W, u"SMTP"));
    Set(message->Props(), Text(PR_INTERNET_MESSAGE_ID_W, u"<round.1@example.org>"));
    Set(message->Props(), Text(PR_IN_REPLY_TO_ID_W, u"<parent.1@example.org>"));
    Set(message->Props(), Long(PR_IMPORTANCE, 2));
    Set(message->Props(), Long(PR_SENSITIVITY, 1));
    // The sensitivity of 1 and the priority of -1 are taken so that each number differs from the
    // other and from the importance above. A reader that put one field into another's property
    // would be noticed below.
    Set(message->Props(), Long(PR_PRIORITY, -1));
    Set(message->Props(), Text(PR_CONVERSATION_TOPIC_W, u"Grüße – round trip"));
    Set(message->Props(),
        Binary(PR_CONVERSATION_INDEX, std::string("\x01\xD9\x00\x11\x22\x33\x44\x55\x66\x77"
                                                  "\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x00\x01\x02\x03",
                                                  22)));
    AddRecipient(message, Recipient(MAPI_TO, u"Dörte \"Dee\" Dahl", u"dee@example.org"));
    AddRecipient(message, Recipient(MAPI_TO, nullptr, u"plain@example.org"));
    AddRecipient(message, Recipient(MAPI_CC, u"Eve, Ops", u"eve@example.org"));
    AddRecipient(message, Recipient(MAPI_BCC, u"Frank", u"frank@example.org"));
    const std::string text = Convert(message);
    // Unlike the other tests this keeps the blank line, so the reader gets the block with its end,
    // the way the server returns it.
    const std::string block = text.substr(0, text.find("\r\n\r\n") + 4);

    PropValueList list;
    ITableData* recipients = testing::NewTableKeyedBy(PR_ROWID);
    ASSERT_NE(recipients, nullptr);
    HeaderTargets targets;
    // The reader has two outputs: properties of the message go into the list, and recipients
    // become rows of the table. Both are looked at separately below.
    targets.list = &list;
    targets.recipients = recipients;
    HeaderFieldsReader reader;
    ASSERT_EQ(reader.Read(block, targets), S_OK);

    EXPECT_EQ(ListText(list, PR_SUBJECT_W), u"Grüße – round trip");
    EXPECT_EQ(ListText(list, PR_INTERNET_MESSAGE_ID_W), u"<round.1@example.org>");
    EXPECT_EQ(ListText(list, PR_IN_REPLY_TO_ID_W), u"<parent.1@example.org>");
    EXPECT_EQ(ListText(list, PR_CONVERSATION_TOPIC_W), u"Grüße – round trip");
    const SPropValue* index = list.GetEntry(PR_CONVERSATION_INDEX, nullptr);
    ASSERT_NE(index, nullptr);
    // Compares all 22 bytes by length. The index has been through base64 and back by now, and the
    // zero bytes in it must not cut it short.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(index->Value.bin.lpb), index->Value.bin.cb),
        std::string(
            "\x01\xD9\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x00\x01\x02\x03", 22));
    const SPropValue* importance = list.GetEntry(PR_IMPORTANCE, nullptr);
    ASSERT_NE(importance, nullptr);
    EXPECT_EQ(importance->Value.l, 2);
    const SPropValue* sensitivity = list.GetEntry(PR_SENSITIVITY, nullptr);
    ASSERT_NE(sensitivity, nullptr);
    EXPECT_EQ(sensitivity->Value.l, 1);
    const SPropValue* priority = list.GetEntry(PR_PRIORITY, nullptr);
    ASSERT_NE(priority, nullptr);
    // Went out as the X-Priority number 5 and has to come back as -1, so writer and reader must
    // use the same mapping.
    EXPECT_EQ(priority->Value.l, -1);
    EXPECT_EQ(ListText(list, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W), u"bob@example.org");
    EXPECT_EQ(ListText(list, PR_SENT_REPRESENTING_NAME_W), u"Böb Boss");
    EXPECT_EQ(ListText(list, PR_SENDER_EMAIL_ADDRESS_W), u"carol@example.org");
    EXPECT_EQ(reader.HaveDate(), true);
    // Puts the two 32-bit halves of the FILETIME together. The widening before the shift is
    // needed, since a shift of 32 on a 32-bit value is undefined.
    EXPECT_EQ((static_cast<ULONGLONG>(reader.Date().dwHighDateTime) << 32) | reader.Date().dwLowDateTime,
              kSubmitTime);

    const TableRows rows(recipients);
    // An ASSERT, because the loop below indexes the four expected rows by the same number and must
    // not run past them.
    ASSERT_EQ(rows.rows.size(), 4u);
    const struct {
        LONG type;
        const char16_t* name;
        const char16_t* address;
    } expected[] = {
        {MAPI_TO, u"Dörte \"Dee\" Dahl", u"dee@example.org"},
        {MAPI_TO, u"plain@example.org", u"plain@example.org"},
        {MAPI_CC, u"Eve, Ops", u"eve@example.org"},
        {MAPI_BCC, u"Frank", u"frank@example.org"},
    };
    // The rows are compared in table order: To, Cc, Bcc. The second To row was sent without a
    // name, and the reader puts the address in its place, so the expected name there is the
    // address.
    for (std::size_t k = 0; k < rows.rows.size(); ++k) {
        SCOPED_TRACE(k);
        const SPropValue* type = rows.Value(k, PR_RECIPIENT_TYPE);
        const SPropValue* name = rows.Value(k, PR_DISPLAY_NAME_W);
        const SPropValue* address = rows.Value(k, PR_EMAIL_ADDRESS_W);
        ASSERT_NE(type, nullptr);
        ASSERT_NE(name, nullptr);
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(type->Value.l, expected[k].type);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name->Value.lpszW)), expected[k].name);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(address->Value.lpszW)),
                  expected[k].address);
    }
    recipients->Release();
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// A multipart-signed message's stored entity goes out byte for byte after the message's headers,
// so that its signature still verifies; Python reads the multipart/signed it holds.
TEST_F(MailConvertorTest, SignedEntityComesOutByteForByte) {
    // The entity has details that any rewriting would change: a folded header line, trailing
    // blanks in the signed text, and an 8bit part. The signature covers exact bytes, so even a
    // harmless change would break it.
    const std::string entity =
        "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";\r\n"
        "\tmicalg=sha-256; boundary=\"sig\"\r\n"
        "\r\n"
        "--sig\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "Signed text, trailing blanks kept   \r\n"
        "--sig\r\n"
        "Content-Type: application/pkcs7-signature; name=smime.p7s\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n"
        "AAECAwQFBgcICQ==\r\n"
        "--sig--\r\n";
    MemoryMessage* message = NewMessage();
    Set(message->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Note.SMIME.MultipartSigned"));
    // The HTML, and the plain body that NewMessage sets, must not appear. A signed message
    // consists of its stored entity, and the structure checked below has no place for them.
    Set(message->Props(), Binary(PR_HTML, "<p>not written</p>"));
    MemoryAttach* attach = message->AddAttachment();
    Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    // The entity is kept as the message's one attachment, named by this type. Its data already
    // holds the Content-Type field, so no part headers may be written around it.
    Set(attach->Props(), Text(PR_ATTACH_MIME_TAG_W, u"multipart/signed"));
    Set(attach->Props(), Text(PR_ATTACH_LONG_FILENAME_W, u"SMIME.txt"));
    Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, entity));
    const std::string text = Convert(message);
    ASSERT_GE(text.size(), entity.size());
    // The entity has to be the very end of the text, so nothing may follow its last delimiter, not
    // even an empty line. The check before this keeps the subtraction from wrapping.
    EXPECT_EQ(text.substr(text.size() - entity.size()), entity);
    // The headers run straight into the entity's own fields.
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - entity.size() + entity.find("\r\n\r\n"));
    const std::vector<std::string> lines = Read(text);
    EXPECT_EQ(Field(lines, "structure"), "multipart/signed[text/plain,application/pkcs7-signature]");
    EXPECT_EQ(Field(lines, "defects"), "0");
}

// A read receipt: a multipart/report of the text and the disposition notification, whose fields
// Python reads; the Final-Recipient is the reader's own address (the receipt's From), the
// disposition only in RFC 8098's words, else the fixed line.
TEST_F(MailConvertorTest, ReadReceiptsAsDispositionNotifications) {
    struct Case {
        const char* name;
        // The two halves of the Disposition field: mode before the semicolon, the word for what
        // happened after it. They come from separate properties, and a null mode leaves its
        // property out.
        const char16_t* mode;
        const char16_t* disposition;
        const char* expected;
    };
    // Both halves have to be known words, compared without regard to case and written in the case
    // they were given in. If either is not, the whole line falls back to the fixed one: in the
    // case of the 8-bit word the good mode is not combined with a replacement, although the result
    // looks the same.
    const Case cases[] = {
        {"manual", u"manual-action/MDN-sent-manually", u"displayed",
         "Disposition manual-action/MDN-sent-manually; displayed"},
        {"automatic, other case", u"Automatic-Action/MDN-Sent-Automatically", u"Deleted",
         "Disposition Automatic-Action/MDN-Sent-Automatically; Deleted"},
        {"a word of 8 bits", u"manual-action/MDN-sent-manually", u"gelöscht",
         "Disposition manual-action/MDN-sent-manually; displayed"},
        {"a line break", u"manual-action/MDN-sent-manually\r\nX-Evil: 1", u"displayed",
         "Disposition manual-action/MDN-sent-manually; displayed"},
        {"no mode", nullptr, u"displayed", "Disposition manual-action/MDN-sent-manually; displayed"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        MemoryMessage* message = NewMessage(u"Gelesen: Plan");
        Set(message->Props(), Text(PR_MESSAGE_CLASS_W, u"REPORT.IPM.Note.IPNRN"));
        Set(message->Props(), Text(PR_SENDER_NAME_W, u"Reader"));
        Set(message->Props(), Text(PR_SENDER_EMAIL_ADDRESS_W, u"reader@example.org"));
        Set(message->Props(), Text(PR_ORIGINAL_SUBJECT_W, u"Plan"));
        Set(message->Props(), Text(0x0074001F, u"Dörte Dahl"));
        Set(message->Props(), Time(0x00550040, kDeliveryTime));
        Set(message->Props(), Time(PR_REPORT_TIME, kSubmitTime));
        if (c.mode != nullptr) {
            Set(message->Props(), Text(0x0081001F, c.mode));
        }
        Set(message->Props(), Text(0x0080001F, c.disposition));
        MemoryAttach* attach = message->AddAttachment();
        Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
        // A receipt consists only of its generated text and its notification. This attachment has
        // to disappear, which the empty list of attachments below checks, and so must the body
        // that NewMessage set.
        Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, "not written"));
        texts.push_back(Convert(message));
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const std::vector<std::string>& lines = read[k];
        EXPECT_EQ(Field(lines, "structure"), "multipart/report[text/plain,message/disposition-notification]");
        // The list must hold just these two fields. The recipient is the address of the message's
        // own sender, the one who read the original, and not that of the person who wrote it.
        EXPECT_EQ(Fields(lines, "disposition-field"),
                  (std::vector<std::string>{"Final-Recipient rfc822;reader@example.org", cases[k].expected}));
        EXPECT_EQ(Field(lines, "disposition-form"), "7bit");
        EXPECT_EQ(Fields(lines, "attachment"), std::vector<std::string>{});
        // The text is made from the report's properties: the name and subject of the original and
        // two times. The delivery time constant comes out as the sending time and the submit time
        // constant as the time of reading, so swapping the two would show.
        EXPECT_EQ(
            Field(lines, "body"),
            "text/plain Your message\\r\\n\\r\\n   To: Dörte Dahl\\r\\n   Subject: \"Plan\"\\r\\n"
            "   Sent: Thu, 02 Jan 2025 03:04:05 +0000\\r\\n\\r\\nwas read on Wed, 04 Mar 2026 05:06:07 +0000"
            "\\r\\n\\r\\n");
        EXPECT_EQ(Field(lines, "defects"), "0");
        EXPECT_EQ(texts[k].find("X-Evil"), std::string::npos);
    }
}

// A receipt from a store that gives 8-bit texts only: they are read in the report's code page,
// 1252 unless PR_INTERNET_CPID names another (here 1251, which the thread's ANSI page is not).
TEST_F(MailConvertorTest, ReadReceiptTextsInTheReportsCodePage) {
    struct Case {
        LONG internetCodePage;  // 0: none
        std::string subject;
        const char* expected;
    };
    // The same kind of bytes under two code pages. CF EB E0 ED are the four letters of "План" in
    // 1251 but accented Latin letters in 1252, so reading them in the wrong page gives a different
    // word and not an error.
    const Case cases[] = {
        {0, std::string("Gr\xFC\xDF") + 'e', "   Subject: Grüße"},
        {1251, "\xCF\xEB\xE0\xED", "   Subject: План"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        // Not made with NewMessage, whose texts are wide ones. This store is to give 8-bit texts
        // only, so each text is put in as such.
        MemoryMessage* message = store_->AddMessage(store_->IpmSubtree());
        Set(message->Props(), std::move(RowValues()
                                            .Narrow(PR_MESSAGE_CLASS_A, "REPORT.IPM.Note.IPNRN")
                                            .Narrow(PR_SENDER_EMAIL_ADDRESS_A, "reader@example.org")
                                            .Narrow(PR_ORIGINAL_SUBJECT_A, c.subject)));
        Set(message->Props(), Time(PR_CLIENT_SUBMIT_TIME, kSubmitTime));
        if (c.internetCodePage != 0) {
            Set(message->Props(), Long(PR_INTERNET_CPID, c.internetCodePage));
        }
        message->RefuseWideTexts(true);
        texts.push_back(Convert(message));
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].expected);
        // Searches only for the start of the line, as the rest of the text is covered by the test
        // before this one.
        EXPECT_NE(Field(read[k], "body").find(cases[k].expected), std::string::npos)
            << Field(read[k], "body");
    }
}

// A message of the store with the store's named properties, whose class is also read as 8-bit
// text (as the calendar export asks for it), which the in-memory store does not convert.
class ItemMessage final : public test::ForwardingMessage<IMessage, IID_IMessage> {
public:
    // Wraps the message to be converted. The store is kept as a plain pointer without a reference,
    // so it has to live longer than this object.
    ItemMessage(MemoryStore* store, IMessage* message) : ForwardingMessage(message), store_(store) {}
    // Names are resolved by the store, which also gave the tags that the test set on the message.
    // Resolving them elsewhere could give other tags, and the dates would not be found.
    HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
        return store_->GetIDsFromNames(a, b, c, d);
    }
    // Swaps a request for the 8-bit class for the wide one, forwards it and turns the answer back
    // into 8 bits. First it copies the tags and notes where the 8-bit class stands; if it was not
    // asked for, the call goes through unchanged. The caller's own tag array is not altered.
    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
        std::vector<ULONG> asked;
        int narrow = -1;
        for (ULONG k = 0; tags != nullptr && k < tags->cValues; ++k) {
            asked.push_back(tags->aulPropTag[k]);
            if (tags->aulPropTag[k] == PR_MESSAGE_CLASS_A) {
                narrow = static_cast<int>(k);
            }
        }
        if (narrow < 0) {
            return ForwardingMessage::GetProps(tags, flags, count, values);
        }
        // Lays out a tag array in a vector: the count comes first and the tags after it, which is
        // the memory layout of SPropTagArray. Tag k therefore sits at index k + 1, as the next
        // change uses.
        std::vector<ULONG> list = {static_cast<ULONG>(asked.size())};
        list.insert(list.end(), asked.begin(), asked.end());
        list[static_cast<std::size_t>(narrow) + 1] = PR_MESSAGE_CLASS_W;
        const HRESULT hr =
            ForwardingMessage::GetProps(reinterpret_cast<LPSPropTagArray>(list.data()), flags, count, values);
        // Only real failures end here. A warning that some properties are missing still comes with
        // values, and the class may be among them.
        if (FAILED(hr) || *values == nullptr) {
            return hr;
        }
        SPropValue& value = (*values)[narrow];
        // When the message has no class, the entry carries an error type instead of the wide tag.
        // It is then left as it is, and the caller sees the property as missing.
        if (value.ulPropTag == PR_MESSAGE_CLASS_W) {
            const std::string text = win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
            void* block = nullptr;
            // The new text is allocated as part of the returned values, so the caller frees it
            // together with them in one call. One byte is added for the terminating zero.
            if (FAILED(MAPIAllocateMore(static_cast<ULONG>(text.size() + 1), *values, &block))) {
                return E_OUTOFMEMORY;
            }
            std::memcpy(block, text.c_str(), text.size() + 1);
            // The tag has to change along with the pointer, since the tag is what tells the caller
            // which member of the union to read.
            value.ulPropTag = PR_MESSAGE_CLASS_A;
            value.Value.lpszA = static_cast<char*>(block);
        }
        return hr;
    }

private:
    MemoryStore* store_;
};

// Meeting request, reply and cancellation, task request and journal entry: the bodies and a
// text/calendar part whose method parameter is the tree's METHOD, read by python3-icalendar.
TEST_F(MailConvertorTest, CalendarPartsCarryTheTreesMethod) {
    using CalendarMapping::testing::NamedTag;
    struct Case {
        const char16_t* messageClass;
        // The first two fields must agree: the method parameter of the part's Content-Type and the
        // METHOD in the calendar itself. A mail program that trusts one of them would otherwise
        // treat the item differently from one that trusts the other.
        const char* expected;  // the calendar line: parameter|METHOD|components|encoding
    };
    const Case cases[] = {
        {u"IPM.Schedule.Meeting.Request", "REQUEST|REQUEST|VEVENT|8bit"},
        {u"IPM.Schedule.Meeting.Resp.Pos", "REPLY|REPLY|VEVENT|8bit"},
        {u"IPM.Schedule.Meeting.Canceled", "CANCEL|CANCEL|VEVENT|8bit"},
        {u"IPM.Appointment", "PUBLISH|PUBLISH|VEVENT|8bit"},
        {u"IPM.TaskRequest", "REQUEST|REQUEST|VTODO|8bit"},
        {u"IPM.Activity", "PUBLISH|PUBLISH|VJOURNAL|8bit"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        MemoryMessage* message = NewMessage(u"Planung");
        Set(message->Props(), Text(PR_MESSAGE_CLASS_W, c.messageClass));
        Set(message->Props(), Binary(PR_HTML, "<p>Agenda</p>"));
        Set(message->Props(), Text(PR_SENDER_NAME_W, u"Org"));
        Set(message->Props(), Text(PR_SENDER_EMAIL_ADDRESS_W, u"org@example.org"));
        // Sets the start for every kind of item on each message, so that whichever class is
        // exported finds its own. The tags of named properties are not fixed and have to be asked
        // from the store by name.
        for (const auto& name : {CalendarMapping::kApptStartDate, CalendarMapping::kCommonStartDate,
                                 CalendarMapping::kJournalStartDate, CalendarMapping::kTaskStartDate}) {
            Set(message->Props(), Time(NamedTag(store_, name), kSubmitTime));
        }
        for (const auto& name : {CalendarMapping::kApptEndDate, CalendarMapping::kCommonEndDate,
                                 CalendarMapping::kJournalEndDate}) {
            // 36000000000 ticks of 100 nanoseconds are 3600 seconds, so each item lasts one hour.
            Set(message->Props(), Time(NamedTag(store_, name), kSubmitTime + 36000000000ULL));
        }
        RowValues organizer = Recipient(MAPI_TO, u"Org", u"org@example.org");
        organizer.Long(0x5FFD0003, 3);
        AddRecipient(message, std::move(organizer));
        AddRecipient(message, Recipient(MAPI_TO, u"Ann", u"ann@example.org"));
        // The calendar export asks for the class as 8-bit text, and this wrapper is what answers
        // it. The Holder releases it at the end of the turn.
        const Holder<IMessage> named(new ItemMessage(store_, message));
        MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
        IStream* stream = nullptr;
        const HRESULT hr = convertor.Convert(named.get(), &stream, kConvertCreateStream | kConvertNewMessage);
        EXPECT_EQ(hr, S_OK) << win32::Utf16ToUtf8(c.messageClass);
        texts.push_back(SUCCEEDED(hr) ? ContentOf(stream) : std::string());
    }
    const std::vector<std::vector<std::string>> read = Read(texts);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(win32::Utf16ToUtf8(cases[k].messageClass));
        // libical reads the part as it stands (8bit): its METHOD and its one item, without errors.
        const std::size_t header = texts[k].find("Content-Type: text/calendar");
        ASSERT_NE(header, std::string::npos);
        // The content begins after the blank line that ends the part's headers and reaches to the
        // line break before the next delimiter. It can be cut out of the raw text because the part
        // is 8bit and needs no decoding.
        const std::size_t start = texts[k].find("\r\n\r\n", header) + 4;
        const std::string part = texts[k].substr(start, texts[k].find("\r\n--===sorvan=", start) - start);
        struct Free {
            void operator()(icalcomponent* c) const { icalcomponent_free(c); }
        };
        // libical returns a tree that has to be freed with its own function, which the deleter
        // does on every way out, a failed ASSERT included.
        const std::unique_ptr<icalcomponent, Free> calendar(icalparser_parse_string(part.c_str()));
        ASSERT_NE(calendar, nullptr);
        const std::string expected = cases[k].expected;
        const std::string method = expected.substr(0, expected.find('|'));
        EXPECT_EQ(std::string(icalproperty_method_to_string(icalcomponent_get_method(calendar.get()))),
                  method);
        // Takes the third field: in "REQUEST|REQUEST|VEVENT|8bit" the bars stand at 7 and 15, so
        // this leaves "VEVENT|8bit", and the next line cuts it at its bar.
        const std::string kind = expected.substr(expected.find('|', expected.find('|') + 1) + 1);
        const icalcomponent_kind wanted =
            icalcomponent_string_to_kind(kind.substr(0, kind.find('|')).c_str());
        EXPECT_EQ(icalcomponent_count_components(calendar.get(), wanted), 1);
        // The parser can return a tree even for faulty input and note the errors inside it, so
        // getting a calendar at all is not enough.
        EXPECT_EQ(icalcomponent_count_errors(calendar.get()), 0);
        EXPECT_EQ(Field(read[k], "structure"), "multipart/alternative[text/plain,text/html,text/calendar]");
        EXPECT_EQ(Field(read[k], "calendar"), cases[k].expected);
        EXPECT_EQ(Field(read[k], "defects"), "0");
    }
}

// A contact part: text/x-vcard in UTF-8, 7bit when every line is short, quoted-printable when a
// long note would pass 998 octets; a contact whose properties cannot be read fails before its
// delimiter, and nothing is sent.
TEST_F(MailConvertorTest, ContactPartsAndTheirFailures) {
    MemoryMessage* shortCard = NewMessage(u"Ann");
    Set(shortCard->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Contact"));
    Set(shortCard->Props(), Text(0x3A06001F, u"Ann"));
    MemoryMessage* longNote = NewMessage(u"Bob");
    Set(longNote->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Contact"));
    // One line of 3000 characters is well over the limit of 998, so the part cannot go out as it
    // is.
    const std::u16string note(3000, u'n');
    Set(longNote->Props(), Text(PR_BODY_W, note.c_str()));
    // A note of over 100 KB in several scripts: the part carries the card whole.
    MemoryMessage* wholeNote = NewMessage(u"Zoë");
    Set(wholeNote->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Contact"));
    std::u16string hundredKb;
    // 70000 units make 2000 pieces of 53 bytes, 106000 bytes of UTF-8 in all. That is why the card
    // is expected to be over 102400 bytes below.
    while (hundredKb.size() < 70000) {  // 53 bytes of UTF-8 a piece of 35 units
        hundredKb += u"Zeile Ünïcode, 漢字 и кириллица 😀.\r\n";
    }
    Set(wholeNote->Props(), Text(PR_BODY_W, hundredKb.c_str()));
    const std::string shortText = Convert(shortCard);
    const std::string longText = Convert(longNote);
    // The card's revision stamp is the second it was written: a conversion between two equal
    // exports carries that card. A loaded machine may cross a second; a few tries find a calm one.
    std::string card;
    std::string wholeText;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string before;
        ASSERT_EQ(ExportContactCard(wholeNote, false, &before), S_OK);
        wholeText = Convert(wholeNote);
        ASSERT_EQ(ExportContactCard(wholeNote, false, &card), S_OK);
        if (card == before) {
            break;
        }
    }
    ASSERT_GT(card.size(), 102400u);
    // All three texts are checked the same way. The cast only makes the pointers one type, since
    // this text is not const like the other two.
    for (const std::string* text : {&shortText, &longText, const_cast<const std::string*>(&wholeText)}) {
        for (std::size_t start = 0, end; (end = text->find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            ASSERT_LE(end - start, MailConvertor::kLineLimit);
        }
    }
    // The part of the short card goes straight from its charset to the blank line: no transfer
    // encoding is named, because its lines need none.
    EXPECT_NE(shortText.find("Content-Type: text/x-vcard;\r\n\tcharset=\"utf-8\"\r\n\r\nBEGIN:VCARD\r\n"),
              std::string::npos);
    EXPECT_NE(longText.find("Content-Transfer-Encoding: quoted-printable\r\n\r\nBEGIN:VCARD"),
              std::string::npos);
    const std::vector<std::vector<std::string>> read = Read({shortText, longText, wholeText});
    EXPECT_EQ(Field(read[0], "structure"), "multipart/alternative[text/plain,text/x-vcard]");
    EXPECT_EQ(Field(read[1], "defects"), "0");
    EXPECT_EQ(Field(read[2], "defects"), "0");
    const std::string part = Field(read[2], "attachment");
    // The digest is what follows the last bar. It is compared with that of the card exported
    // directly, so the part must decode to the same bytes, and a note cut anywhere in its 100 KB
    // would fail.
    EXPECT_EQ(part.substr(part.rfind('|') + 1), Sha256(card)) << part;

    // A store that cannot read the contact's properties (and only those).
    class ContactUnreadable final : public test::ForwardingMessage<IMessage, IID_IMessage> {
    public:
        using ForwardingMessage::ForwardingMessage;
        HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
            // Recognizes the reading of the contact by the number of properties asked for. Other
            // requests pass through, so the conversion gets as far as the contact part before it
            // fails. A request of the same length made elsewhere would be caught as well.
            if (t != nullptr && t->cValues == ContactFetchTags()->cValues) {
                return MAPI_E_CALL_FAILED;
            }
            return ForwardingMessage::GetProps(t, f, c, v);
        }
    };
    MemoryMessage* broken = NewMessage(u"Broken");
    Set(broken->Props(), Text(PR_MESSAGE_CLASS_W, u"IPM.Contact"));
    // With an attachment the message has more parts than the card. The failure of the card must
    // still end the whole conversion and not leave a message with the other parts only.
    MemoryAttach* attach = broken->AddAttachment();
    Set(attach->Props(), Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
    Set(attach->Props(), Binary(PR_ATTACH_DATA_BIN, "x"));
    const Holder<IMessage> unreadable(new ContactUnreadable(broken));
    MailConvertor convertor(nullptr, kUserName, kUserAddress, nullptr);
    IStream* stream = nullptr;
    EXPECT_EQ(convertor.Convert(unreadable.get(), &stream, kConvertCreateStream | kConvertNewMessage),
              MAPI_E_CALL_FAILED);
    EXPECT_EQ(stream, nullptr);
}

// Attachment part headers of hostile names and identifiers: every line short and free of control
// characters, an identifier or location with a blank, a control or a bracket left out, names
// in RFC 2231 sections, the server's own fields kept but those the writer writes.
TEST(AttachmentHeadersTest, HostileFieldsStayInTheirLines) {
    struct Case {
        const char* name;
        AttachmentHeaderFields fields;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The common starting point: each case copies it and changes only the fields it is about. The
    // display name stays empty here, and in the first case the name parameter is then taken from
    // the file name.
    AttachmentHeaderFields base;
    base.mimeTag = "image/png";
    base.fileName = "a.png";
    std::vector<Case> cases;
    {
        Case c{"a plain file",
               base,
               {"Content-Type: image/png;\r\n\tcharset=\"utf-8\";\r\n\tname=\"a.png\"\r\n",
                "Content-Disposition: attachment;\r\n\tfilename=\"a.png\"\r\n",
                "Content-Transfer-Encoding: base64\r\nX-MAPIStreamId: 0\r\n\r\n"},
               {}};
        cases.push_back(c);
    }
    {
        Case c{"hostile identifiers",
               base,
               {"Content-Location: http://x.example/a\r\n"},
               {"Content-ID", "evil"}};
        // A blank, a bracket and a line break in one identifier. The whole field is left out,
        // while the location set beside it is good and still has to be written: one bad field does
        // not cost the others.
        c.fields.contentId = "a b@x>\r\nX-Evil: 1";
        c.fields.contentLocation = "http://x.example/a";
        cases.push_back(c);
    }
    {
        // Kept with its brackets, as some clients store it: written bracketed once.
        Case c{"an identifier in brackets", base, {"Content-ID: <image001.png@01D9E1.5A0B>\r\n"}, {"<<"}};
        c.fields.contentId = "<image001.png@01D9E1.5A0B>";
        cases.push_back(c);
    }
    {
        Case c{"an identifier of brackets inside brackets", base, {}, {"Content-ID"}};
        // Only one pair of brackets around the identifier is taken off. What is left here is
        // "a<b", still with a bracket inside, so no Content-ID is written.
        c.fields.contentId = "<a<b>";
        cases.push_back(c);
    }
    {
        // Readers decode what looks like an encoded word even in a quoted parameter: such a name
        // goes in RFC 2231 sections, where it cannot be taken for one.
        Case c{"a name that looks like an encoded word",
               base,
               {"filename*0*=utf-8''x%20%3D%3Futf-8%3Fq%3Fy%3F%3D.bin"},
               {"filename=\""}};
        // In the expected text the blank is %20, the equals sign %3D and the question mark %3F.
        // Nothing is left in it that a reader could decode a second time.
        c.fields.fileName = "x =?utf-8?q?y?=.bin";
        cases.push_back(c);
    }
    {
        Case c{"a location with a blank", base, {}, {"Content-Location"}};
        // A location cannot be written with a blank in it. It is left out and not shortened to the
        // part before the blank, which would be another address.
        c.fields.contentLocation = "http://x.example/a b";
        cases.push_back(c);
    }
    {
        Case c{"a mime tag with a line break", base, {"Content-Type: application/octet-stream;"}, {"evil"}};
        // The type is replaced as a whole by the general one. Keeping the "text/plain" in front of
        // the line break would give the data a type that nobody stated cleanly.
        c.fields.mimeTag = "text/plain\r\nX-evil: 1";
        cases.push_back(c);
    }
    {
        Case c{"a long name in another script", base, {"name*0*=utf-8''%D0%96", "filename*1*="}, {}};
        // Two long names of different kinds: 600 plain characters for the file name, and 300
        // Cyrillic letters for the display name, which take 600 bytes and 1800 characters when
        // written as %D0%96. Both have to be split into numbered sections, and the second section
        // of the file name is looked for.
        c.fields.fileName = std::string(600, 'x');
        c.fields.displayName.clear();
        for (int k = 0; k < 300; ++k) {
            c.fields.displayName += "Ж";
        }
        cases.push_back(c);
    }
    {
        Case c{"an OLE object",
               base,
               {"Content-Type: application/octet-stream;\r\n\tcharset=\"utf-8\"",
                "Content-Disposition: x-ole-data;", "Content-Transfer-Encoding: base64\r\n"},
               {"image/png"}};
        // The method alone decides here. The image type from the starting fields is not written,
        // since the data is an OLE object and no picture, and the disposition has a value of its
        // own.
        c.fields.method = ATTACH_OLE;
        cases.push_back(c);
    }
    {
        Case c{"an attached message's name that needs words",
               base,
               {"Content-Type: message/rfc822\r\n"},
               {"name="}};
        // For an attached message a name that is not plain ASCII is left out of the Content-Type
        // altogether instead of being encoded there.
        c.fields.method = ATTACH_EMBEDDED_MSG;
        c.fields.displayName = "Plan für Montag";
        cases.push_back(c);
    }
    {
        Case c{"server fields",
               base,
               {"X-Custom: kept\r\n", "format=flowed"},
               {"Content-ID: <server", "X-MAPIStreamId: 9", "charset=\"latin1\""}};
        // Header fields the server gave for the attachment. Of its Content-Type only the format
        // parameter is taken over; the charset is the writer's own. Its Content-ID and stream
        // number are left out, X-Custom comes through, and X-Bad is dropped for the control byte
        // in its value.
        c.fields.serverHeader =
            "Content-Type: image/png; charset=latin1; format=flowed\r\nContent-ID: <server@x>\r\n"
            "X-MAPIStreamId: 9\r\nX-Custom: kept\r\nX-Bad: a\x01z\r\n\r\n";
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = WriteAttachmentHeaders(c.fields, "utf-8");
        // Guards the line below, where the subtraction would wrap for a shorter text.
        ASSERT_GE(text.size(), 4U);
        EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
        // Walks through the physical lines, as the limit holds for each folded line and not for
        // the field. The last line it meets is the empty one that ends the headers.
        for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            const std::string line = text.substr(start, end - start);
            EXPECT_LE(line.size(), 78U) << line;
            EXPECT_EQ(
                std::count_if(line.begin(), line.end(),
                              [](char ch) { return (ch >= 0 && ch < 0x20 && ch != '\t') || ch == 0x7F; }),
                0)
                << line;
        }
        for (const std::string& piece : c.present) {
            EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
        }
        for (const std::string& piece : c.absent) {
            EXPECT_EQ(text.find(piece), std::string::npos) << piece << "\n" << text;
        }
    }
}

}  // namespace
}  // namespace sorvan
