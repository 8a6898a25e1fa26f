// The contact export read back by Python's vobject (lib/mail/vcard/vcard_peer.py): every field of
// a contact in UTF-8, the named e-mail, messaging and phonetic fields, distribution lists with
// nested lists and malformed members, and the member readers on elements of every length.
#include "mapi/common/contact/contact_exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/time_zone.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using testing::PeerHex;
using testing::PeerUnhex;

// A property as vobject reads it: upper-case name, "WORDS;KEY=VALUE" parameters, decoded value.
struct Read {
    std::string name;
    std::string params;
    std::string value;
};

std::vector<Read> ReadWithVobject(const std::string& card) {
    const std::vector<std::string> lines =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_VCARD_PEER, "read " + PeerHex(card) + "\n");
    std::vector<Read> out;
    if (lines.size() != 1) {
        ADD_FAILURE() << "no answer";
        return out;
    }
    std::vector<std::string> words;
    std::size_t start = 0;
    const std::string& line = lines[0];
    while (start <= line.size()) {
        const std::size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    EXPECT_NE(words[0], "error") << line;
    const auto unhex = [](const std::string& text) { return text == "-" ? std::string() : PeerUnhex(text); };
    for (std::size_t k = 1; k + 2 < words.size(); k += 3) {
        out.push_back({unhex(words[k]), unhex(words[k + 1]), unhex(words[k + 2])});
    }
    EXPECT_EQ(std::to_string(out.size()), words[0]);
    return out;
}

// vobject reads a "_" of a property name as "-".
std::string VobjectName(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

class ContactExporterTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = MemoryStore::Create(); }
    void TearDown() override {
        (void)win32::SetMachineTimeZone("");
        store_->Release();
    }

    // A message whose named properties are the store's, with `values` set.
    // `tooLarge`: a property GetProps reports too large (MAPI_E_NOT_ENOUGH_MEMORY), 0 for none.
    Holder<IMessage> NewItem(const char16_t* messageClass, RowValues& values, ULONG tooLarge = 0) {
        MemoryMessage* message = store_->AddMessage(store_->IpmSubtree());
        if (tooLarge != 0) {
            message->ReportTooLarge(tooLarge);
        }
        RowValues klass;
        klass.Text(PR_MESSAGE_CLASS_W, messageClass);
        EXPECT_EQ(message->Props().Set(klass.Values()[0]), S_OK);
        for (ULONG k = 0; k < values.Count(); ++k) {
            EXPECT_EQ(message->Props().Set(values.Values()[k]), S_OK);
        }
        return Holder<IMessage>(new CalendarMapping::testing::NamedMessage(store_, message));
    }
    ULONG Named(LONG id, ULONG type) {
        return CalendarMapping::testing::NamedTag(
            store_, CalendarMapping::NamedName{&kPsetidAddress, static_cast<ULONG>(id), nullptr, type});
    }

    MemoryStore* store_ = nullptr;
};

// A one-off entry identifier: flags, the one-off provider's UID, version, flags, then the three
// texts in UTF-16 (wide) or 8-bit.
std::vector<BYTE> OneOff(const std::u16string& name, const std::u16string& type,
                         const std::u16string& address, bool wide = true) {
    std::vector<BYTE> entry = {0,    0,    0,    0,    0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                               0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0,    0,    0,    0};
    entry[23] = wide ? 0x80 : 0x00;
    for (const std::u16string* text : {&name, &type, &address}) {
        for (const char16_t c : *text) {
            entry.push_back(static_cast<BYTE>(c & 0xFF));
            if (wide) {
                entry.push_back(static_cast<BYTE>(c >> 8));
            }
        }
        entry.push_back(0);
        if (wide) {
            entry.push_back(0);
        }
    }
    return entry;
}

// A wrapped server entry identifier of `size` bytes with the owner, message and folder numbers.
std::vector<BYTE> Wrapped(std::size_t size, std::int32_t owner, std::int32_t message, std::int32_t folder) {
    std::vector<BYTE> entry(size, 0);
    const auto put = [&](std::size_t at, std::int32_t value) {
        for (int b = 0; b < 4 && at + b < size; ++b) {
            entry[at + b] = static_cast<BYTE>(static_cast<std::uint32_t>(value) >> (8 * b));
        }
    };
    put(45, owner);
    put(49, message);
    put(53, folder);
    return entry;
}

// Every field of the contact table and the named fields, in other scripts too, read by vobject
// as the MAPI values; the birthday as its local date in the machine's zone; no anniversary,
// whose tag the export does not fetch.
TEST_F(ContactExporterTest, EveryFieldReadByVobject) {
    ASSERT_TRUE(win32::SetMachineTimeZone("Europe/Berlin"));
    const std::u16string longNote = u"Lines of a long note, Ünïcode and 漢字 alike.\r\n";
    std::u16string note;
    while (note.size() < 12000) {
        note += longNote;
    }
    RowValues values;
    values.Text(0x3001001F, u"Dr. Ann Müller")
        .Text(0x1000001F, note)
        .Text(0x3A4F001F, u"Annie")
        .Text(0x3A17001F, u"Chief 技术 Officer")
        .Text(0x3A46001F, u"Engineer")
        .Text(0x3A11001F, u"Müller")
        .Text(0x3A06001F, u"Ann")
        .Text(0x3A44001F, u"Q.")
        .Text(0x3A45001F, u"Dr.")
        .Text(0x3A05001F, u"Jr.")
        .Text(0x3A1C001F, u"+49 170 1")
        .Text(0x3A1E001F, u"+49 170 2")
        .Text(0x3A21001F, u"+49 170 3")
        .Text(0x3A2D001F, u"+49 170 4")
        .Text(0x3A1D001F, u"+49 170 5")
        .Text(0x3A09001F, u"+49 30 6")
        .Text(0x3A25001F, u"+49 30 7")
        .Text(0x3A08001F, u"+49 30 8")
        .Text(0x3A24001F, u"+49 30 9")
        .Text(0x3A23001F, u"+49 30 10")
        .Text(0x3A50001F, u"http://home.example/")
        .Text(0x3A51001F, u"http://work.example/")
        .Text(0x3A4C001F, u"ftp://ftp.example/")
        .Text(0x3A19001F, u"Raum 4")
        .Text(0x3A29001F, u"Hauptstraße 1")
        .Text(0x3A27001F, u"Köln")
        .Text(0x3A28001F, u"NRW")
        .Text(0x3A2A001F, u"50667")
        .Text(0x3A26001F, u"Deutschland")
        .Text(0x3A5D001F, u"Home Street 2")
        .Text(0x3A59001F, u"Москва")
        .Text(0x3A5C001F, u"MO")
        .Text(0x3A5B001F, u"101000")
        .Text(0x3A5A001F, u"Россия")
        .Text(0x3A63001F, u"Other Way 3")
        .Text(0x3A5F001F, u"東京")
        .Text(0x3A62001F, u"TK")
        .Text(0x3A61001F, u"100-0001")
        .Text(0x3A60001F, u"日本")
        .Text(0x3A16001F, u"Example GmbH")
        .Text(0x3A18001F, u"Forschung")
        .Text(0x3A4E001F, u"Boss")
        .Text(0x3A30001F, u"Assistant")
        .Time(0x3A420040, 119718360000000000ULL)  // 1980-05-17 00:00 in Berlin
        .Time(0x3A410040, 119718360000000000ULL)  // the anniversary, never fetched
        .Text(0x3A2E001F, u"+49 30 11")
        .Text(0x3A1B001F, u"+49 30 12")
        .Text(0x3A00001F, u"account")
        .Text(0x3A57001F, u"+49 30 13")
        .Text(0x3A4A001F, u"C-1")
        .Text(0x3A07001F, u"G-1")
        .Text(0x3A2F001F, u"+49 30 14")
        .Text(0x3A48001F, u"Spouse");
    values.Text(Named(0x8083, PT_UNICODE), u"ann@example.org")
        .Text(Named(0x8093, PT_UNICODE), u"ann@work.example")
        .Text(Named(0x80A3, PT_UNICODE), u"änn@home.example")
        .Text(Named(0x8062, PT_UNICODE), u"ann_im")
        .Text(Named(0x802E, PT_UNICODE), u"エグザンプル")
        .Text(Named(0x802C, PT_UNICODE), u"アン")
        .Text(Named(0x802D, PT_UNICODE), u"ミュラー");
    const Holder<IMessage> item = NewItem(u"IPM.Contact", values);
    std::string card;
    ASSERT_EQ(ExportContactCard(item.get(), false, &card), S_OK);

    const std::string noteUtf8 = [&] {
        std::string out;
        for (std::size_t k = 0; k < note.size() / longNote.size(); ++k) {
            out += "Lines of a long note, Ünïcode and 漢字 alike.\r\n";
        }
        return out;
    }();
    // (name, TYPE words, value) in the order of the export.
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"N", "", "Müller;Ann;Q.;Dr.;Jr."},
        {"FN", "", "Dr. Ann Müller"},
        {"NICKNAME", "", "Annie"},
        {"TITLE", "", "Chief 技术 Officer"},
        {"ROLE", "", "Engineer"},
        {"TEL", "CAR,VOICE", "+49 170 2"},
        {"TEL", "PAGER", "+49 170 3"},
        {"TEL", "ISDN", "+49 170 4"},
        {"TEL", "BBS", "+49 170 5"},
        {"TEL", "CELL,VOICE", "+49 170 1"},
        {"TEL", "HOME,VOICE", "+49 30 6"},
        {"TEL", "VOICE,WORK", "+49 30 8"},
        // The card keeps properties of one name together, in the order they were set.
        {"TEL", "FAX,HOME", "+49 30 7"},
        {"TEL", "FAX,WORK", "+49 30 9"},
        {"TEL", "FAX,PREF", "+49 30 10"},
        {"X-VYN-TEL", "VOICE,WORK", "+49 30 12"},
        {"X-VYN-TEL", "PREF,VOICE,WORK", "+49 30 13"},
        {"X-VYN-TEL", "HOME,VOICE", "+49 30 14"},
        {"URL", "HOME", "http://home.example/"},
        {"URL", "WORK", "http://work.example/"},
        {"URL", "FTP", "ftp://ftp.example/"},
        {"ADR", "WORK", ";;Hauptstraße 1;Köln;NRW;50667;Deutschland"},
        {"ADR", "HOME", ";;Home Street 2;Москва;MO;101000;Россия"},
        {"ADR", "PARCEL", ";;Other Way 3;東京;TK;100-0001;日本"},
        {"ORG", "", "Example GmbH;Forschung"},
        {"X-VYN_MANAGER", "", "Boss"},
        {"AGENT", "", "Assistant"},
        {"X-VYN_OFFICE", "", "Raum 4"},
        {"BDAY", "", "1980-05-17T00:00:00.000Z"},
        {"X-VYN-AGENT-TEL", "", "+49 30 11"},
        {"X-VYN-ACCOUNT-NAME", "", "account"},
        {"X-VYN-CUSTOMERID", "", "C-1"},
        {"X-VYN-GOVERMENTID", "", "G-1"},
        {"X-VYN_SPOUSE_ID", "", "Spouse"},
        {"NOTE", "", noteUtf8},
        {"EMAIL", "PREF", "ann@example.org"},
        {"EMAIL", "WORK", "ann@work.example"},
        {"EMAIL", "HOME", "änn@home.example"},
        {"X-VYN_YAHOO_ID", "", "ann_im"},
        {"X-VYN-YOMI-ORG", "", "エグザンプル"},
        {"X-VYN-YOMI-N", "", "ミュラー;アン"},
    };
    std::vector<std::tuple<std::string, std::string, std::string>> read;
    for (const Read& property : ReadWithVobject(card)) {
        if (property.name == "REV") {
            continue;
        }
        const std::string words = property.params.substr(0, property.params.find(';'));
        read.emplace_back(property.name, words, property.value);
    }
    ASSERT_EQ(read.size(), expected.size()) << card.substr(0, 4000);
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(std::get<0>(expected[k]));
        EXPECT_NE(card.find("\r\n" + std::get<0>(expected[k])), std::string::npos);
        EXPECT_EQ(std::get<0>(read[k]), VobjectName(std::get<0>(expected[k])));
        EXPECT_EQ(std::get<1>(read[k]), std::get<1>(expected[k]));
        EXPECT_EQ(std::get<2>(read[k]), std::get<2>(expected[k]));
    }
    EXPECT_EQ(card.find("ANNIVERSARY"), std::string::npos);
    // A 2.1 card marks a base64 value ";B" (the birthday's colons ask for one).
    EXPECT_NE(card.find("\r\nBDAY;B:"), std::string::npos);
    EXPECT_EQ(card.rfind("BEGIN:VCARD\r\nVERSION:2.1\r\n", 0), 0U) << card.substr(0, 40);
}

// Values of our own store go out whole however long: a note of 100 KB and long values in other
// scripts (past the 40 KB a card being read keeps) read back by vobject byte for byte.
TEST_F(ContactExporterTest, LongValuesGoWholeToVobject) {
    // `piece` repeated until the UTF-8 text holds at least `bytes` bytes.
    const auto repeated = [](const std::string& piece, std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) {
            text += piece;
        }
        return text;
    };
    const struct {
        const char* name;  // as vobject reads it
        ULONG tag;
        std::string text;
    } cases[] = {
        {"NOTE", 0x1000001F, repeated("Zeile Ünïcode, 漢字 и кириллица 😀.\r\n", 102400)},
        {"TITLE", 0x3A17001F, repeated("技术总监", 60000)},
        {"X-VYN-OFFICE", 0x3A19001F, repeated("Кабинет номер четыре ", 50000)},
        {"ADR", 0x3A29001F, repeated("שדרות רוטשילד ", 45000)},
    };
    RowValues values;
    values.Text(0x3001001F, u"Long");
    for (const auto& c : cases) {
        values.Text(c.tag, win32::Utf8ToUtf16(c.text));
    }
    const Holder<IMessage> item = NewItem(u"IPM.Contact", values);
    std::string card;
    ASSERT_EQ(ExportContactCard(item.get(), false, &card), S_OK);
    std::map<std::string, std::string> read;
    for (const Read& property : ReadWithVobject(card)) {
        read[property.name] = property.value;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& value = read[c.name];
        // An address is its seven parts: the street third.
        const std::string expected = std::string(c.name) == "ADR" ? ";;" + c.text + ";;;;" : c.text;
        EXPECT_EQ(value.size(), expected.size());
        EXPECT_TRUE(value == expected);
    }

    // A note GetProps calls too large (as a store does past its value limit) is read from its
    // stream; one the store then does not have is no note.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        RowValues large;
        large.Text(0x3001001F, u"Large");
        if (present) {
            large.Text(cases[0].tag, win32::Utf8ToUtf16(cases[0].text));
        }
        const Holder<IMessage> tooLarge = NewItem(u"IPM.Contact", large, cases[0].tag);
        std::string largeCard;
        ASSERT_EQ(ExportContactCard(tooLarge.get(), false, &largeCard), S_OK);
        std::map<std::string, std::string> readLarge;
        for (const Read& property : ReadWithVobject(largeCard)) {
            readLarge[property.name] = property.value;
        }
        EXPECT_EQ(readLarge.count("NOTE"), present ? 1U : 0U);
        EXPECT_TRUE(readLarge["NOTE"] == (present ? cases[0].text : ""));
        EXPECT_EQ(readLarge["FN"], "Large");
    }
}

// A list with members of either width, a nested list by its wrapped entry, and members a server
// could send malformed: each malformed one is skipped, the others kept in order.
TEST_F(ContactExporterTest, DistributionListsWithNestedAndMalformedMembers) {
    std::vector<BYTE> cut = OneOff(u"Cut", u"SMTP", u"cut@example.org");
    cut.resize(cut.size() - 3);  // the address runs past the element
    std::vector<BYTE> foreign = OneOff(u"Foreign", u"SMTP", u"f@example.org");
    foreign[4] = 0;  // not the one-off provider
    const std::vector<std::vector<BYTE>> oneOffs = {
        OneOff(u"Bob", u"SMTP", u"bob@example.org"),
        OneOff(u"Narrow", u"SMTP", u"narrow@example.org", false),
        OneOff(u"Team B", u"MAPIPDL", u""),
        OneOff(u"Short list", u"MAPIPDL", u""),
        cut,
        foreign,
        std::vector<BYTE>(10, 0),
        {},
        OneOff(u"Zoë", u"SMTP", u"zoe@example.org"),
    };
    const std::vector<std::vector<BYTE>> members = {
        {1}, {1}, Wrapped(57, 1, 7, 12), Wrapped(56, 2, 8, 13), {1}, {1}, {1}, {1}, {1},
    };
    RowValues values;
    values.Text(0x1000001F, u"About the team")
        .Text(Named(0x8053, PT_UNICODE), u"Team")
        .MultiBinary(Named(0x8054, PT_MV_BINARY), oneOffs)
        .MultiBinary(Named(0x8055, PT_MV_BINARY), members);
    const Holder<IMessage> item = NewItem(u"IPM.DistList", values);
    std::string card;
    ASSERT_EQ(ExportContactCard(item.get(), true, &card), S_OK);
    std::vector<std::string> read;
    for (const Read& property : ReadWithVobject(card)) {
        if (property.name != "REV") {
            read.push_back(VobjectName("X-VYN-GROUP_MEMBER") == property.name ? "X-VYN-GROUP_MEMBER "
                                                                              : property.name + " ");
            read.back() += property.params.substr(0, property.params.find(';')) + " " + property.value;
        }
    }
    const std::vector<std::string> expected = {
        "X-VYN-GROUP_MEMBER DL_NAME Team",
        "X-VYN-GROUP_MEMBER  Bob;bob@example.org",
        "X-VYN-GROUP_MEMBER  Narrow;narrow@example.org",
        "X-VYN-GROUP_MEMBER DL_LIST Team B;1_12_7",
        "X-VYN-GROUP_MEMBER DL_LIST Short list;",
        "X-VYN-GROUP_MEMBER  Zoë;zoe@example.org",
        "NOTE  About the team",
    };
    EXPECT_EQ(read, expected) << card;
}

// The member readers keep inside the element whatever its length.
TEST(ContactMemberReaderTest, ReadsStayInsideTheElement) {
    const std::vector<BYTE> whole = OneOff(u"Name", u"SMTP", u"a@b.example");
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        SCOPED_TRACE(size);
        // A copy of exactly `size` bytes, so that the sanitizer sees any read past it.
        const std::vector<BYTE> entry(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        OneOffMember member;
        EXPECT_EQ(ReadOneOffMember(entry.data(), entry.size(), &member), size == whole.size());
        std::string address;
        EXPECT_EQ(ReadNestedListAddress(entry.data(), entry.size(), &address), size >= 57);
    }
    std::string address;
    const std::vector<BYTE> wrapped = Wrapped(57, -1, 2147483647, -2147483647 - 1);
    ASSERT_TRUE(ReadNestedListAddress(wrapped.data(), wrapped.size(), &address));
    EXPECT_EQ(address, "-1_-2147483648_2147483647");
}

}  // namespace
}  // namespace sorvan
