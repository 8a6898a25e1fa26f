// Contact fields, distribution lists, merging and the date texts, as the account editor and the
// contact export use them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/log_capture.h"
#include "lib/mail/vcard/vcard_dates.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "lib/mail/vcard/vcard_writer.h"

namespace sorvan {
namespace {

// An empty value becomes an empty string instead of being left out, so that each text keeps its
// index and the count is compared as well. A value that is not present and one with empty text
// look the same here.
std::vector<std::string> Values(const VCardProperty& property) {
    std::vector<std::string> out;
    for (int i = 0; i < property.ValueCount(); ++i) {
        out.push_back(property.ValueAt(i).Empty() ? std::string() : property.ValueAt(i).text);
    }
    return out;
}

// Makes a null answer comparable: std::string must not be built from a null pointer, and a failed
// check then prints "(null)" instead of crashing the test.
std::string Str(const char* text) {
    return text != nullptr ? text : "(null)";
}

TEST(VCardDates, NormaliseBirthday) {
    // The short forms show how order and century are settled. In 08.09.07 no number marks itself
    // as the year, so the first one is it and 8 becomes 2008; in 17-05-05 the year 17 becomes
    // 1917, while 17-05-80 ends in its largest number and so starts with the day. 40.13.1980 fails
    // because 13 is taken as the day, which leaves 40 for the month.
    const struct {
        const char* text;
        const char* result;  // null: refused
    } cases[] = {
        {"1980-05-17T00:00:00.000Z", "1980-05-17T00:00:00.000Z"},
        {"17.05.1980", "1980-05-17T00:00:00.000Z"},
        {"05/17/1980", "1980-05-17T00:00:00.000Z"},
        {"1980/17/05", "1980-05-17T00:00:00.000Z"},
        {"17-05-80", "1980-05-17T00:00:00.000Z"},
        {"08.09.07", "2008-09-07T00:00:00.000Z"},
        {"17-05-05", "1917-05-05T00:00:00.000Z"},
        {"1980.05-17", nullptr},
        {"40.13.1980", nullptr},
        {"", nullptr},
        // Mended: dates that do not exist.
        {"1980-00-17", nullptr},
        {"1980-05-00", nullptr},
        {"1981-02-29", nullptr},
        {"31.02.1980", nullptr},
        {"1980-02-31T00:00:00.000Z", nullptr},
        {"1980-02-29", "1980-02-29T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        // 32 bytes is the smallest size accepted.
        char out[32] = "unchanged";
        const int result = NormaliseBirthday(c.text, out, sizeof out);
        if (c.result == nullptr) {
            EXPECT_EQ(result, -1) << c.text;
        } else {
            ASSERT_EQ(result, 0) << c.text;
            EXPECT_STREQ(out, c.result) << c.text;
        }
    }
    // One byte below the least size, so a good date is refused as well. The second call claims 32
    // bytes for this 31-byte array, which holds only because a null text is turned down before
    // anything is written.
    char small[31];
    EXPECT_EQ(NormaliseBirthday("17.05.1980", small, sizeof small), -1);
    EXPECT_EQ(NormaliseBirthday(nullptr, small, 32), -1);
}

TEST(VCardDates, ARefusedBirthdayIsLoggedAsAWarning) {
    // An empty text is refused like the others but without a log line: it counts as no birthday at
    // all, not as one that failed to parse.
    const struct {
        const char* text;
        bool logged;
    } cases[] = {
        {"40.13.1980", true},  {"17.32.1980", true}, {"31.02.1980", true},
        {"1980.05-17", true},  {"no date", true},    {"1980-02-31T00:00:00.000Z", true},
        {"17.05.1980", false}, {"", false},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so that the lines of an earlier text are not counted for this
        // one.
        testing::ScopedLogCapture capture;
        char out[32];
        // An empty text is marked as not logged and still expects -1; the other texts not logged
        // expect 0.
        EXPECT_EQ(NormaliseBirthday(c.text, out, sizeof out), c.logged ? -1 : (c.text[0] == '\0' ? -1 : 0))
            << c.text;
        const std::vector<testing::CapturedLine> lines = capture.Lines();
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].level, kLogWarning);
        EXPECT_EQ(lines[0].text, std::string("validateBirthdayFormat failed to parse >") + c.text + "<");
    }
    // The writer's birthday goes the same way, and the card keeps what it had.
    VCardWriter writer(nullptr);
    ASSERT_GE(writer.SetBirthday("17.05.1980"), 0);
    // Starts after the good birthday is stored, so the one line counted below belongs to the
    // refused text.
    testing::ScopedLogCapture capture;
    EXPECT_EQ(writer.SetBirthday("32.01.1980"), -1);
    EXPECT_EQ(capture.Lines().size(), 1u);
    // The refused call must not have touched the property stored before it, neither by removing it
    // nor by changing its value.
    VCardProperty* birthday = writer.Card()->PropertyAt(writer.Find("BDAY", 0));
    ASSERT_NE(birthday, nullptr);
    EXPECT_EQ(birthday->ValueAt(0).text, "1980-05-17T00:00:00.000Z");
}

TEST(VCardDates, ParseVCardDateTimeAndIsVCardDate) {
    std::int64_t value = -1;
    ASSERT_EQ(ParseVCardDateTime("1980-05-17T00:00:00.000Z", &value), 0);
    EXPECT_GT(value, 0);
    std::int64_t next = 0;
    ASSERT_EQ(ParseVCardDateTime("1980-05-18T12:00:00.000Z", &next), 0);
    // Midnight of each date: hours are read and not used.
    EXPECT_EQ(next - value, 864000000000LL);
    // The value still holds the positive number from the first call, so the 0 checked next shows
    // that it was written.
    EXPECT_EQ(ParseVCardDateTime("0-01-01T00:00:00.0Z", &value), 0);
    EXPECT_EQ(value, 0);
    // The first four have the right form and name a day that does not exist; the last two fail
    // earlier, because fewer than seven numbers are read from them.
    for (const char* bad : {"1980-13-01T00:00:00.000Z", "1980-01-33T00:00:00.000Z",
                            "1980-02-30T00:00:00.000Z", "1980-00-10T00:00:00.000Z", "19800517", ""}) {
        EXPECT_EQ(ParseVCardDateTime(bad, &value), -1) << bad;
    }
    // The last text shows that the date may stand anywhere in it.
    for (const char* yes :
         {"19800517T101010Z", "1980-05-17T10:10:10Z", "1980-05-17", "born 1980-05-17 here"}) {
        EXPECT_TRUE(IsVCardDate(yes)) << yes;
    }
    // The year needs four digits with the first from 1 to 9, and the only separator known is '-'.
    // Bytes that are not UTF-8 simply do not match.
    for (const char* no : {"0980-05-17", "1980/05/17", "80-05-17", "", "\xFF\xFE"}) {
        EXPECT_FALSE(IsVCardDate(no)) << no;
    }
    EXPECT_FALSE(IsVCardDate(nullptr));
}

TEST(VCardFields, NameAddressAndRemoval) {
    // With no card given the writer works on a card of its own, reached through Card().
    VCardWriter writer(nullptr);
    VCard& card = *writer.Card();
    // The arguments come as given name, family name, prefix, middle name and suffix, but "N"
    // stores family, given, middle, prefix, suffix. Parts passed as null still take their place as
    // empty values, so there are five.
    EXPECT_EQ(writer.SetName("John", "Smith", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Values(*card.PropertyAt(card.FindPropertyOfType(VCardPropertyType("N")))),
              (std::vector<std::string>{"Smith", "John", "", "", ""}));
    // Kept: the display name ends in a blank without a suffix.
    EXPECT_EQ(card.PropertyAt(card.FindPropertyOfType(VCardPropertyType("FN")))->ValueAt(0).text,
              "John Smith ");
    // With neither a given nor a family name the call is refused.
    EXPECT_EQ(writer.SetName("", "", nullptr, nullptr, nullptr), -1);

    ASSERT_GE(writer.SetAddress(kContactHome, "Main St 1", "Springfield", nullptr, "12345", "US"), 0);
    const std::int32_t adr = writer.Find("ADR", kVCardHome);
    ASSERT_GE(adr, 0);
    // "ADR" has seven places. The first two, post office box and extended address, have no
    // argument and stay empty; the null region leaves an empty fifth value, so the postal code
    // keeps index 5.
    EXPECT_EQ(Values(*card.PropertyAt(adr)),
              (std::vector<std::string>{"", "", "Main St 1", "Springfield", "", "12345", "US"}));
    // Storing an address also writes a label of the same place, made of the parts that are there.
    // The missing region leaves no double blank.
    EXPECT_EQ(card.PropertyAt(writer.Find("LABEL", kVCardHome))->ValueAt(0).text,
              "Main St 1 Springfield 12345 US");
    ASSERT_GE(writer.SetAddress(kContactWork, "w", nullptr, nullptr, nullptr, nullptr), 0);
    // An address with no part at all is a removal: it answers 0 and takes away both the "ADR" and
    // the "LABEL" of that place. The home address must outlive it, since the two differ in flags
    // only.
    EXPECT_EQ(writer.SetAddress(kContactWork, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(writer.Find("ADR", kVCardWork), -1);
    EXPECT_EQ(writer.Find("LABEL", kVCardWork), -1);
    EXPECT_GE(writer.Find("ADR", kVCardHome), 0);

    // The last argument asks for a check of the address form. With false any text is stored, as
    // the home address below shows.
    EXPECT_EQ(writer.SetEmail("not an address", kContactGeneral, true), -1);
    EXPECT_GE(writer.SetEmail("a@example.com", kContactGeneral, true), 0);
    EXPECT_GE(writer.SetEmail("anything", kContactHome, false), 0);
    // On a card without a birthday a refused one must leave no empty "BDAY" behind.
    EXPECT_EQ(writer.SetBirthday("31.02.1980"), -1);
    EXPECT_EQ(writer.Find("BDAY", 0), -1);
}

// Reads `text` and answers the phone of each kind.
std::vector<std::string> Phones(const std::string& text) {
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns a vector.
    EXPECT_EQ(reader.Parse(false), 0);
    std::vector<std::string> out;
    for (ContactKind kind : {kContactGeneral, kContactHome, kContactWork, kContactMobile}) {
        out.push_back(Str(reader.Phone(kind)));
    }
    return out;
}

TEST(VCardFields, PhonesByKind) {
    const std::string rev = "REV:20000101T000000Z\r\n";
    // With a "REV" line a place flag alone is not enough: HOME,VOICE and HOME,PREF answer for
    // home, while FAX,WORK answers for nothing. Without it HOME or WORK alone will do. For the
    // general kind PREF comes first: in the third case the work phone w wins over the mobile c,
    // although the mobile is the first choice when no phone is preferred.
    const struct {
        std::string lines;
        std::vector<std::string> phones;  // kinds 0, 2, 3, 4
    } cases[] = {
        // With REV, only HOME,VOICE: kind 0 falls back to mobile, then home.
        {rev + "TEL;TYPE=HOME,VOICE:h\r\n", {"h", "h", "(null)", "(null)"}},
        {rev + "TEL;TYPE=HOME,VOICE:h\r\nTEL;TYPE=CELL,VOICE,PREF:c\r\nTEL;TYPE=WORK,VOICE:w\r\n",
         {"c", "h", "w", "c"}},
        {rev + "TEL;TYPE=WORK,VOICE,PREF:w\r\nTEL;TYPE=CELL,VOICE:c\r\n", {"w", "(null)", "w", "c"}},
        // A phone flagged PREF alone answers through the last mask.
        {rev + "TEL;TYPE=HOME,PREF:hp\r\n", {"hp", "hp", "(null)", "(null)"}},
        // Without REV: plain place flags.
        {"TEL;HOME:h\r\nTEL;CELL:c\r\nTEL;PREF:p\r\n", {"p", "h", "(null)", "c"}},
        {"TEL;WORK:w\r\n", {"w", "(null)", "w", "(null)"}},
        // A number with no text is passed over, as if it were not there.
        {"TEL;HOME:h\r\nTEL;PREF:\r\n", {"h", "h", "(null)", "(null)"}},
        {rev + "TEL;TYPE=CELL,VOICE:\r\nTEL;TYPE=CELL,VOICE:c\r\n", {"c", "(null)", "(null)", "c"}},
        {rev + "TEL;TYPE=HOME,VOICE:\r\nX-VYN-TEL;TYPE=HOME,VOICE:x\r\n", {"x", "x", "(null)", "(null)"}},
        // Second phones answer when "TEL" has none.
        {rev + "X-VYN-TEL;TYPE=WORK,VOICE:x\r\n", {"x", "(null)", "x", "(null)"}},
        {rev + "TEL;TYPE=FAX,WORK:f\r\n", {"(null)", "(null)", "(null)", "(null)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Phones("BEGIN:VCARD\r\n" + c.lines + "END:VCARD\r\n"), c.phones) << c.lines;
    }
}

TEST(VCardFields, SetPhoneAndMarkPreferredPhone) {
    VCardWriter writer(nullptr);
    VCard& card = *writer.Card();
    writer.SetPhone("h", kContactHome);
    writer.SetPhone("c", kContactMobile);
    writer.SetPhone("w", kContactWork);
    // The masks are sums of TYPE flags: 0x110 is HOME and VOICE, 0x500 is CELL and VOICE, and 0x40
    // more in either adds PREF.
    EXPECT_EQ(card.PropertyAt(writer.Find("TEL", 0x110))->ValueAt(0).text, "h");
    EXPECT_EQ(card.PropertyAt(writer.Find("TEL", 0x500))->ValueAt(0).text, "c");
    writer.MarkPreferredPhone(kContactMobile);
    EXPECT_EQ(card.PropertyAt(writer.Find("TEL", 0x540))->ValueAt(0).text, "c");
    // PREF belongs to one phone at a time, so marking the home phone must take it from the mobile;
    // the search for 0x540 then finds nothing.
    writer.MarkPreferredPhone(kContactHome);
    EXPECT_EQ(writer.Find("TEL", 0x540), -1);
    EXPECT_EQ(card.PropertyAt(writer.Find("TEL", 0x150))->ValueAt(0).text, "h");
    // A new home number replaces the preferred one and keeps its PREF.
    writer.SetPhone("h2", kContactHome);
    EXPECT_EQ(card.PropertyAt(writer.Find("TEL", 0x150))->ValueAt(0).text, "h2");
    // Still home, mobile and work: the new home number went into the property already there
    // instead of becoming a fourth.
    EXPECT_EQ(card.PropertyCount(), 3);
    // A fax is a "TEL" too, told from the work phone by FAX in place of VOICE.
    writer.SetFax("f", kContactWork);
    EXPECT_EQ(card.PropertyAt(writer.Find("TEL", kVCardFax | kVCardWork))->ValueAt(0).text, "f");
}

TEST(VCardFields, DistributionLists) {
    VCardWriter writer(nullptr);
    // Members need a list to belong to, so before SetGroup they are refused.
    EXPECT_EQ(writer.AddGroupMember("a", "a@x", false), -1);
    // The last argument tells a local list (true), which has members and needs no address, from a
    // server list (false), which is known by its address.
    ASSERT_GE(writer.SetGroup("Team", nullptr, true), 0);
    EXPECT_GE(writer.AddGroupMember("Ann", "ann@x", false), 0);
    EXPECT_GE(writer.AddGroupMember("Sub", "sub@x", true), 0);
    // A member with neither name nor address is refused and must not be counted below.
    EXPECT_EQ(writer.AddGroupMember(nullptr, nullptr, false), -1);
    StringStream out;
    writer.SetVersion30(true);
    ASSERT_EQ(writer.Write(&out, false, kVCardBase64), 0);
    const std::string text(out.Text());
    // The list property carries DL_NAME, and here its name alone because no address was given. A
    // member that is itself a list carries DL_LIST, with name and address as two values.
    EXPECT_NE(text.find("X-VYN-GROUP_MEMBER;TYPE=DL_NAME:Team\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-VYN-GROUP_MEMBER;TYPE=DL_LIST:Sub;sub@x\r\n"), std::string::npos) << text;

    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(reader.Parse(false), 0);
    EXPECT_TRUE(reader.IsGroup());
    EXPECT_EQ(reader.GroupKind(), 1u);
    EXPECT_STREQ(reader.GroupName(), "Team");
    EXPECT_EQ(reader.GroupAddress(), nullptr);
    ASSERT_EQ(reader.GroupMemberCount(), 2);
    EXPECT_STREQ(reader.GroupMember(0), "Ann");
    EXPECT_STREQ(reader.GroupMemberAddress(0), "ann@x");
    // The two address calls share the members between them: this one answers only for members that
    // are lists and GroupMemberAddress only for the others, each giving null for the wrong sort.
    EXPECT_EQ(reader.GroupListMemberAddress(0), nullptr);
    EXPECT_TRUE(reader.GroupMemberIsList(1));
    EXPECT_EQ(reader.GroupMemberAddress(1), nullptr);
    EXPECT_STREQ(reader.GroupListMemberAddress(1), "sub@x");

    // A server list replaces the local one and its members; it takes none.
    ASSERT_GE(writer.SetGroup("All", "all@x", false), 0);
    EXPECT_EQ(writer.Card()->GroupMemberCount(), 0);
    EXPECT_EQ(writer.AddGroupMember("b", "b@x", false), -1);
    // A server list without an address is refused, and so is a list of either sort without a name;
    // the line below tries the local sort.
    EXPECT_EQ(writer.SetGroup("All", nullptr, false), -1);
    EXPECT_EQ(writer.SetGroup(nullptr, nullptr, true), -1);
    VCardReader none(static_cast<Stream*>(nullptr));
    // A reader that has parsed nothing answers -1, not 0.
    EXPECT_EQ(none.GroupMemberCount(), -1);
}

// VCard cannot be copied and Merge takes its card by unique_ptr, so the properties are copied one
// by one, in order, into a card the caller owns. The length comes from strlen, so the text must
// hold no zero byte.
std::unique_ptr<VCard> CardOf(const char* text) {
    VCardReader reader(text, static_cast<std::int32_t>(std::strlen(text)));
    EXPECT_EQ(reader.Parse(false), 0);
    auto card = std::make_unique<VCard>();
    for (int i = 0; i < reader.Card()->PropertyCount(); ++i) {
        card->StoreCopy(*reader.Card()->PropertyAt(i), true);
    }
    return card;
}

TEST(VCardFields, Merge) {
    const char* mine = "BEGIN:VCARD\r\nN:Smith;;;;\r\nTEL;TYPE=HOME,VOICE:1\r\nEND:VCARD";
    const char* other = "BEGIN:VCARD\r\nN:Smyth;John;;;\r\nTEL;TYPE=HOME:2\r\nNOTE:n\r\nEND:VCARD";
    // The names expect four values although each "N" line has four separators: nothing follows the
    // last ';', so no fifth value is made. With mine kept, Smith stays and only the empty second
    // value is filled, with John.
    const struct {
        bool keepMine;
        int copies;
        std::vector<std::string> name;
        std::vector<std::string> notes;
    } cases[] = {
        // Mine keeps its values and gains the empty ones and the note; its HOME,VOICE phone covers
        // the other's HOME phone, whose flags differ, so nothing is filled or copied there.
        {true, 1, {"Smith", "John", "", ""}, {"n"}},
        // The other card keeps its own and takes mine's HOME,VOICE phone (its HOME phone does not
        // cover those flags).
        {false, 1, {"Smyth", "John", "", ""}, {"n"}},
    };
    for (const auto& c : cases) {
        VCardWriter writer(nullptr);
        // The writer's own card is empty at this point, so taking over amounts to copying the
        // whole card.
        writer.Card()->TakeOver(*CardOf(mine));
        EXPECT_EQ(writer.Merge(CardOf(other), c.keepMine), c.copies) << c.keepMine;
        VCard& card = *writer.Card();
        EXPECT_EQ(Values(*card.PropertyAt(card.FindPropertyOfType(VCardPropertyType("N")))), c.name);
        EXPECT_EQ(Values(*card.PropertyAt(card.FindPropertyOfType(VCardPropertyType("NOTE")))), c.notes);
        // The HOME,VOICE phone has to be there whichever card is kept: it either stays or is the
        // one property copied.
        EXPECT_GE(card.FindProperty(VCardPropertyType("TEL"), 0x110), 0);
    }
    VCard unowned;
    VCardWriter borrowed(&unowned);
    // Without keepMine the other card would have to replace the writer's, which is not possible
    // for a card the writer only borrows.
    EXPECT_EQ(borrowed.Merge(CardOf(other), false), -1);
    VCardWriter list(nullptr);
    list.SetGroup("L", nullptr, true);
    // Distribution lists are not merged with contacts, even when the writer's own card is the one
    // to keep.
    EXPECT_EQ(list.Merge(CardOf(other), true), -1);
    EXPECT_EQ(list.Merge(nullptr, true), -1);
}

// Such a card is read with the first and fourth values of "N" exchanged: Smith at index 3 is
// answered as the family name and Dr at index 0 as the prefix. The given name, middle name and
// suffix keep their places.
TEST(VCardFields, CardWithoutRevSwapsFamilyNameAndPrefix) {
    const std::string text = "BEGIN:VCARD\r\nN:Dr;John;M;Smith;Jr\r\nEND:VCARD";
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(reader.Parse(false), 0);
    EXPECT_STREQ(reader.FamilyName(false), "Smith");
    EXPECT_STREQ(reader.NamePrefix(), "Dr");
    EXPECT_STREQ(reader.MiddleName(), "M");
    EXPECT_STREQ(reader.NameSuffix(), "Jr");
    EXPECT_TRUE(reader.HasNoRev());
}

TEST(VCardFields, NoteReadAsUtf16WhenNotUtf8AndHrefByExactName) {
    // "hé" in UTF-16LE, sent base64.
    const std::string text =
        "BEGIN:VCARD\r\nNOTE;ENCODING=B:aADpAA==\r\nx-vyn-href:no\r\nX-VYN-HREF;B:aHR0cDovL3g=\r\nUID:"
        "u\r\nEND:VCARD";
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(reader.Parse(false), 0);
    // In UTF-16LE the second letter is the bytes E9 00. E9 would open a three-byte UTF-8 character
    // and 00 cannot continue it, so the value is not UTF-8 and is converted.
    EXPECT_STREQ(reader.Note(), "h\xC3\xA9");
    // The lower-case line comes first in the card, so a search blind to case would answer "no"
    // here.
    EXPECT_STREQ(reader.Href(), "http://x");
    EXPECT_STREQ(reader.Uid(), "u");
}

// The account editor's calls, each field set and read back through the text, the photo too.
TEST(VCardFields, AccountEditorRoundTrip) {
    std::string photo(30000, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i) {
        // The pattern starts with a zero byte and goes on to values above 127, for example 131 at
        // index 8. A photo handled as zero-ended or as plain text anywhere on the way would come
        // back different.
        photo[i] = static_cast<char>((i * 131) >> 3);
    }
    const char* idNames[] = {"X-VYN_YAHOO_ID", "X-VYN_GOOGLE_ID", "X-VYN_MSN_ID",   "X-VYN_ICQ_ID",
                             "X-VYN_AOL_ID",   "X-VYN_SKYPE_ID",  "X-VYN_SPOUSE_ID"};
    VCardWriter writer(nullptr);
    writer.SetVersion30(true);
    ASSERT_EQ(writer.SetName("John", "Smith", "Dr", "Q", "Jr"), 0);
    writer.SetPhone("+1 mobile", kContactMobile);
    writer.SetPhone("+1 home", kContactHome);
    writer.SetPhone("+1 work", kContactWork);
    writer.SetAddress(kContactHome, "Home St 1", "Hometown", "HR", "11111", "HC");
    // The ';' inside the street must not split it on the way back, or every later part of the
    // address would move by one place.
    writer.SetAddress(kContactWork, "Work Rd 2;b", "Worktown", "WR", "22222", "WC");
    writer.SetEmail("pref@x", kContactGeneral, false);
    writer.SetEmail("home@x", kContactHome, false);
    writer.SetEmail("work@x", kContactWork, false);
    // Holds what a line of a card cannot carry as it stands: a separator, a line break and a
    // character outside ASCII.
    writer.SetNote("a note; with\r\nlines \xC3\xA4");
    writer.SetNickname("Johnny");
    writer.SetOrganization("Acme", "R&D");
    writer.SetValue("TITLE", "Boss", 0, kVCardPlain);
    // Each field gets its own name as its value, so two fields mixed up would show when read back.
    for (const char* name : idNames) {
        writer.SetValue(name, name, 0, kVCardPlain);
    }
    // Set twice, here for home and below for work; the flags alone keep the two apart, so both
    // have to be there at the end.
    writer.SetValue("X-VYN_VOIP_ADDRESS", "sip:home", kVCardHome, kVCardPlain);
    writer.SetValue("BDAY", "1980-05-17T00:00:00.000Z", 0, kVCardPlain);
    writer.SetValue("URL", "http://work/", kVCardWork, kVCardPlain);
    writer.SetValue("X-VYN_VOIP_ADDRESS", "sip:work", kVCardWork, kVCardPlain);
    writer.SetValue("X-VYN_OFFICE", "B12", 0, kVCardPlain);
    writer.SetValue("ROLE", "Lead", 0, kVCardPlain);
    writer.SetValue("X-VYN_MANAGER", "Ann", 0, kVCardPlain);
    writer.SetValue("AGENT", "Bob", 0, kVCardPlain);
    // Now two "TEL" properties carry WORK. Phone and Fax must each find their own by VOICE and
    // FAX.
    writer.SetFax("+1 fax", kContactWork);
    ASSERT_GE(writer.SetPhoto(photo.data(), static_cast<std::int32_t>(photo.size())), 0);
    StringStream out;
    ASSERT_EQ(writer.Write(&out, true, kVCardBase64), 0);
    const std::string text(out.Text());

    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    // Reads through a stream, where the tests above hand over the characters themselves.
    VCardReader reader(&stream);
    ASSERT_EQ(reader.Parse(false), 0);
    EXPECT_EQ(Str(reader.ValueAt("N", 3)), "Dr");
    EXPECT_EQ(Str(reader.ValueAt("N", 1)), "John");
    EXPECT_EQ(Str(reader.ValueAt("N", 2)), "Q");
    EXPECT_EQ(Str(reader.ValueAt("N", 0)), "Smith");
    EXPECT_EQ(Str(reader.ValueAt("N", 4)), "Jr");
    EXPECT_EQ(Str(reader.Phone(kContactMobile)), "+1 mobile");
    EXPECT_EQ(Str(reader.Phone(kContactHome)), "+1 home");
    EXPECT_EQ(Str(reader.Phone(kContactWork)), "+1 work");
    // No phone was marked as preferred, so the general kind falls back to the mobile one.
    EXPECT_EQ(Str(reader.Phone(kContactGeneral)), "+1 mobile");
    // Starts at -1 so that the 0 checked below is known to have been written; it says that the
    // street came from "ADR" and not from the label stored with it.
    int fromLabel = -1;
    EXPECT_EQ(Str(reader.AddressStreet(kContactHome, &fromLabel)), "Home St 1");
    EXPECT_EQ(fromLabel, 0);
    EXPECT_EQ(Str(reader.AddressLocality(kContactHome)), "Hometown");
    EXPECT_EQ(Str(reader.AddressRegion(kContactHome)), "HR");
    EXPECT_EQ(Str(reader.AddressPostalCode(kContactHome)), "11111");
    EXPECT_EQ(Str(reader.AddressCountry(kContactHome)), "HC");
    EXPECT_EQ(Str(reader.AddressStreet(kContactWork, &fromLabel)), "Work Rd 2;b");
    EXPECT_EQ(Str(reader.AddressLocality(kContactWork)), "Worktown");
    EXPECT_EQ(Str(reader.AddressRegion(kContactWork)), "WR");
    EXPECT_EQ(Str(reader.AddressPostalCode(kContactWork)), "22222");
    EXPECT_EQ(Str(reader.AddressCountry(kContactWork)), "WC");
    EXPECT_EQ(Str(reader.Email(kContactGeneral)), "pref@x");
    EXPECT_EQ(Str(reader.Email(kContactHome)), "home@x");
    EXPECT_EQ(Str(reader.Email(kContactWork)), "work@x");
    EXPECT_EQ(Str(reader.Note()), "a note; with\r\nlines \xC3\xA4");
    EXPECT_EQ(Str(reader.FirstValue("NICKNAME", 0)), "Johnny");
    EXPECT_EQ(Str(reader.FirstValue("TITLE", 0)), "Boss");
    for (const char* name : idNames) {
        EXPECT_EQ(Str(reader.FirstValue(name, 0)), name);
    }
    EXPECT_EQ(Str(reader.FirstValue("BDAY", 0)), "1980-05-17T00:00:00.000Z");
    EXPECT_EQ(Str(reader.FirstValue("X-VYN_OFFICE", 0)), "B12");
    EXPECT_EQ(Str(reader.FirstValue("ROLE", 0)), "Lead");
    EXPECT_EQ(Str(reader.FirstValue("X-VYN_MANAGER", 0)), "Ann");
    EXPECT_EQ(Str(reader.FirstValue("AGENT", 0)), "Bob");
    EXPECT_EQ(Str(reader.ValueAt("ORG", 0)), "Acme");
    EXPECT_EQ(Str(reader.ValueAt("ORG", 1)), "R&D");
    EXPECT_EQ(Str(reader.FirstValue("X-VYN_VOIP_ADDRESS", kVCardHome)), "sip:home");
    EXPECT_EQ(Str(reader.FirstValue("X-VYN_VOIP_ADDRESS", kVCardWork)), "sip:work");
    EXPECT_EQ(Str(reader.FirstValue("URL", kVCardWork)), "http://work/");
    EXPECT_EQ(Str(reader.Fax(kContactWork)), "+1 fax");
    VCardProperty* read = reader.Card()->PropertyAt(reader.Find("PHOTO", 0));
    ASSERT_NE(read, nullptr);
    // The photo is still base64 text after parsing. Converting to plain decodes it in place, and
    // the comparison that follows covers the length and all 30000 bytes, zeros included.
    ASSERT_EQ(read->ConvertEncoding(kVCardPlain), 0);
    EXPECT_EQ(read->ValueAt(0).text, photo);
}

}  // namespace
}  // namespace sorvan
