// The account vCard: the read rules, the stored text, and vobject reading what we store.
#include "mapi/accountinfo/account_vcard.h"

#include <gtest/gtest.h>

#include "lib/base/testing/python_peer.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// `lines` must end in CRLF when it is not empty, because END:VCARD follows it directly and would
// otherwise join the last property.
std::string Card(const std::string& lines) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n";
}

// A parse failure is reported but does not stop the test. The result owns its strings, so it stays
// usable after the local reader is gone.
AccountCardRead Read(const std::string& text) {
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    EXPECT_EQ(reader.Parse(false), 0);
    return ReadAccountFields(reader);
}

std::string Utf8(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

// The fields by name, as "name=value" lines of the non-empty ones.
std::string Shown(const AccountFields& fields) {
    // Empty fields are left out, so comparing the whole string also proves that no other text
    // field was filled. The photo is not covered, as FieldTexts does not list it.
    std::string out;
    for (const auto& [name, text] : FieldTexts(fields)) {
        if (!text->empty()) {
            out += name + "=" + Utf8(*text) + "\n";
        }
    }
    return out;
}

// Many of the phone cases come in two kinds because the reader picks numbers differently once a
// card has a REV. The same "TEL;TYPE=HOME:1" gives mobile and home without it and nothing with it.
TEST(AccountVCardTest, ReadRules) {
    struct Case {
        const char* name;
        std::string lines;
        std::string shown;
    };
    // Expected lines follow the order of FieldTexts, not of the card: "N:Lee;Ann;B;Dr.;Jr." shows
    // the title first, although it is value 3. In the details case "ORG:Co;Dept" appears as
    // company and, much further down, as business.4.
    const Case cases[] = {
        {"name parts", "N:Lee;Ann;B;Dr.;Jr.\r\n", "title=Dr.\nfirst=Ann\nmiddle=B\nlast=Lee\nsuffix=Jr.\n"},
        {"without REV one HOME number is home and, preferred, mobile", "TEL;TYPE=HOME:1\r\n",
         "mobile=1\nhome=1\n"},
        {"without REV CELL, WORK", "TEL;TYPE=CELL:1\r\nTEL;TYPE=WORK:2\r\n", "mobile=1\nwork=2\n"},
        {"without REV a PREF number is the mobile", "TEL;TYPE=PREF:5\r\n", "mobile=5\n"},
        {"with REV HOME alone is no home number", "TEL;TYPE=HOME:1\r\nREV:1\r\n", ""},
        {"with REV the voice numbers",
         "TEL;TYPE=CELL,VOICE:1\r\nTEL;TYPE=HOME,VOICE:2\r\nTEL;TYPE=WORK,VOICE:3\r\nREV:1\r\n",
         "mobile=1\nhome=2\nwork=3\n"},
        {"with REV a PREF HOME number without VOICE", "TEL;TYPE=HOME,PREF:2\r\nREV:1\r\n",
         "mobile=2\nhome=2\n"},
        {"with REV the preferred home voice number is the mobile", "TEL;TYPE=HOME,PREF,VOICE:2\r\nREV:1\r\n",
         "mobile=2\nhome=2\n"},
        {"with REV the preferred voice number", "TEL;TYPE=PREF,VOICE:7\r\nREV:1\r\n", "mobile=7\n"},
        {"with REV a PREF WORK number", "TEL;TYPE=WORK,PREF:3\r\nREV:1\r\n", "mobile=3\nwork=3\n"},
        {"X-VYN-TEL when no TEL answers", "X-VYN-TEL;TYPE=HOME:8\r\nTEL;TYPE=PAGER:9\r\n",
         "mobile=8\nhome=8\n"},
        {"TEL first, then X-VYN-TEL", "X-VYN-TEL;TYPE=CELL:8\r\nTEL;TYPE=CELL:9\r\n", "mobile=9\n"},
        {"without REV an empty PREF number leaves the mobile to the home one",
         "TEL;TYPE=HOME:1\r\nTEL;TYPE=PREF:\r\n", "mobile=1\nhome=1\n"},
        {"with REV an empty CELL number is passed over",
         "TEL;TYPE=CELL,VOICE:\r\nTEL;TYPE=CELL,VOICE:6\r\nREV:1\r\n", "mobile=6\n"},
        {"the fax is not a work number", "TEL;TYPE=WORK,FAX:4\r\nREV:1\r\n", "business.2=4\n"},
        {"ADR values 2 to 6", "ADR;TYPE=HOME:box;ext;1 Main St;Town;OH;43001;Chad\r\n",
         "home.street=1 Main St\nhome.city=Town\nhome.state=OH\nhome.postalCode=43001\nhome.country=Chad\n"},
        {"LABEL only, split", "LABEL;TYPE=WORK;ENCODING=b:MiBEb2NrIFJkDQpMZWVkcw0KVW5pdGVkIEtpbmdkb20=\r\n",
         "work.street=2 Dock Rd\nwork.city=Leeds\nwork.country=United Kingdom\n"},
        {"ADR before LABEL", "LABEL;TYPE=HOME:x\r\nADR;TYPE=HOME:;;s;c;;;\r\n",
         "home.street=s\nhome.city=c\n"},
        {"EMAIL without a type fills nothing", "EMAIL:a@example.com\r\n", ""},
        {"EMAIL by type",
         "EMAIL;TYPE=PREF:p@x\r\nEMAIL;TYPE=HOME:h@x\r\nEMAIL;TYPE=WORK:w@x\r\nEMAIL;TYPE=PREF:q@x\r\n",
         "email=p@x\npersonal.7=h@x\nbusiness.1=w@x\n"},
        {"details",
         "X-VYN_SKYPE_ID:sk\r\nBDAY:2000-01-02\r\nURL;TYPE=WORK:http://"
         "x\r\nORG:Co;Dept\r\nROLE:r\r\nAGENT:a\r\n"
         "X-VYN_VOIP_ADDRESS;TYPE=WORK:sip:w\r\nX-VYN_OFFICE:o\r\nX-VYN_MANAGER:m\r\nNICKNAME:n\r\nTITLE:"
         "t\r\n",
         "nickname=n\ncompany=Co\njobTitle=t\npersonal.5=sk\npersonal.9=2000-01-02\nbusiness.0=http://"
         "x\nbusiness.3=sip:w\n"
         "business.4=Dept\nbusiness.5=o\nbusiness.6=r\nbusiness.7=m\nbusiness.8=a\n"},
        {"a note in base64", "NOTE;ENCODING=b:aGk7dGhlcmU=\r\n", "note=hi;there\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Shown(Read(Card(c.lines)).fields), c.shown);
    }
}

// A card from another writer (no REV) read, stored and read again gives the fields of its first
// read: saving the dialog unchanged changes nothing.
TEST(AccountVCardTest, AForeignCardReadStoredAndReadAgainKeepsItsFields) {
    // Storing adds a REV, so the second read uses the other set of phone rules. "TEL;TYPE=HOME:1"
    // first gives mobile 1 and home 1; it is stored as a CELL,VOICE and a HOME,VOICE number, which
    // the REV rules read as the same two fields.
    const std::string cards[] = {
        "TEL;HOME:.\r\nTEL;PREF:\r\n",
        "TEL;TYPE=HOME:1\r\n",
        "TEL;CELL:\r\nTEL;WORK:2\r\n",
        "TEL;PREF:\r\nX-VYN-TEL;TYPE=HOME:8\r\n",
        "N:Lee;Ann;;;\r\nTEL;TYPE=WORK,PREF:3\r\nEMAIL;TYPE=PREF:a@x\r\n",
    };
    for (const std::string& lines : cards) {
        SCOPED_TRACE(lines);
        const AccountCardRead first = Read(Card(lines));
        const std::string stored = WriteAccountCard(first.fields, "20260101T000000Z");
        EXPECT_EQ(Shown(Read(stored).fields), Shown(first.fields)) << stored;
    }
}

TEST(AccountVCardTest, ANoteInUtf16KeepsItsPairsAndMarksALoneHalf) {
    // "A", U+1F600 as a surrogate pair, then "A", a lone high half, "B": UTF-16LE in base64.
    const AccountFields pair = Read(Card("NOTE;ENCODING=b:QQA92ADe\r\n")).fields;
    EXPECT_EQ(pair.note, u"A\U0001F600");
    const AccountFields lone = Read(Card("NOTE;ENCODING=b:QQA92EIA\r\n")).fields;
    // Only the lone half is replaced; the "B" after it must survive, so the conversion may not
    // swallow the unit that follows.
    EXPECT_EQ(lone.note, u"A\uFFFDB");
    // The stored note is UTF-8, five bytes for these two characters, where the first read started
    // from UTF-16. The second read therefore checks that the reader tells the two encodings apart.
    const std::string stored = WriteAccountCard(pair, "20260101T000000Z");
    EXPECT_EQ(Read(stored).fields.note, u"A\U0001F600") << stored;
}

// Fills each text field except the work address's state and postal code, which stay empty to show
// that their positions are kept in ADR.
AccountFields FullFields() {
    AccountFields f;
    f.name = {u"Dr.", u"Ann", u"B", u"Lee", u"Jr."};
    f.mobile = u"+1 555 0100";
    f.home = u"+1 555 0101";
    f.work = u"+1 555 0102";
    f.homeAddress = {u"1 Main St", u"Springfield", u"IL", u"62701", u"United States"};
    f.workAddress = {u"2 Dock Rd", u"Leeds", u"", u"", u"United Kingdom"};
    f.email = u"ann@example.com";
    f.nickname = u"Annie";
    f.company = u"Example";
    f.jobTitle = u"Engineer";
    // The line break, the semicolon and the non-ASCII letter each force base64 when the note is
    // stored.
    f.note = u"Line one\r\nLine two; Zoë";
    // Seven is the number of details before kPersonalEmail. Each gets its own text, "id0" to
    // "id6", so two swapped entries in the property table would show.
    for (std::size_t i = 0; i < 7; ++i) {
        f.personal[i] = u"id" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    }
    f.personal[kPersonalEmail] = u"ann@home.example";
    f.personal[kPersonalVoip] = u"sip:ann@home.example";
    f.personal[kPersonalBirthday] = u"1990-02-03T00:00:00Z";
    f.business[kBusinessWebPage] = u"https://example.com/";
    f.business[kBusinessEmail] = u"ann@work.example";
    f.business[kBusinessFax] = u"+1 555 0109";
    f.business[kBusinessVoip] = u"sip:ann@work.example";
    f.business[kBusinessDepartment] = u"R&D";
    f.business[kBusinessOffice] = u"B2";
    f.business[kBusinessRole] = u"Lead";
    f.business[kBusinessManager] = u"Bo";
    f.business[kBusinessAgent] = u"Cy";
    // The length is given because of the zero byte inside: without it the string would end after
    // four bytes instead of nine.
    f.photo = std::string("\xFF\xD8\xFF\xE0\0JFIF", 9);
    f.hasPhoto = true;
    return f;
}

TEST(AccountVCardTest, TheStoredTextOfAnEmptyAndOfAFullDialog) {
    // N and ORG are written even for an empty dialog, with four separators for five name parts and
    // one for two ORG values. FN is missing because the name is empty.
    EXPECT_EQ(WriteAccountCard(AccountFields{}, "20260101T000000Z"),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nORG:;\r\nREV:20260101T000000Z\r\nEND:VCARD\r\n");
    // The text is compared byte for byte, so moving a Put call in WriteAccountCard breaks this.
    // The birthday, the web page and both VoIP addresses are base64 because of their colons, while
    // "R&D" and the e-mail addresses stay plain. The work LABEL has three spaces where state and
    // postal code are empty.
    const char* const kFull =
        "BEGIN:VCARD\r\n"
        "VERSION:3.0\r\n"
        "N:Lee;Ann;B;Dr.;Jr.\r\n"
        "FN:Dr. Ann B Lee Jr.\r\n"
        "TEL;TYPE=CELL,VOICE:+1 555 0100\r\n"
        "TEL;TYPE=HOME,VOICE:+1 555 0101\r\n"
        "TEL;TYPE=WORK,VOICE:+1 555 0102\r\n"
        "ADR;TYPE=HOME:;;1 Main St;Springfield;IL;62701;United States\r\n"
        "LABEL;TYPE=HOME:1 Main St Springfield IL 62701 United States\r\n"
        "ADR;TYPE=WORK:;;2 Dock Rd;Leeds;;;United Kingdom\r\n"
        "LABEL;TYPE=WORK:2 Dock Rd Leeds   United Kingdom\r\n"
        "EMAIL;TYPE=PREF:ann@example.com\r\n"
        "EMAIL;TYPE=HOME:ann@home.example\r\n"
        "EMAIL;TYPE=WORK:ann@work.example\r\n"
        "NOTE;ENCODING=B:TGluZSBvbmUNCkxpbmUgdHdvOyBab8Or\r\n"
        "NICKNAME:Annie\r\n"
        "ORG:Example;R&D\r\n"
        "TITLE:Engineer\r\n"
        "X-VYN_YAHOO_ID:id0\r\n"
        "X-VYN_GOOGLE_ID:id1\r\n"
        "X-VYN_MSN_ID:id2\r\n"
        "X-VYN_ICQ_ID:id3\r\n"
        "X-VYN_AOL_ID:id4\r\n"
        "X-VYN_SKYPE_ID:id5\r\n"
        "X-VYN_SPOUSE_ID:id6\r\n"
        "X-VYN_VOIP_ADDRESS;TYPE=HOME;ENCODING=B:c2lwOmFubkBob21lLmV4YW1wbGU=\r\n"
        "BDAY;ENCODING=B:MTk5MC0wMi0wM1QwMDowMDowMFo=\r\n"
        "URL;TYPE=WORK;ENCODING=B:aHR0cHM6Ly9leGFtcGxlLmNvbS8=\r\n"
        "X-VYN_VOIP_ADDRESS;TYPE=WORK;ENCODING=B:c2lwOmFubkB3b3JrLmV4YW1wbGU=\r\n"
        "X-VYN_OFFICE:B2\r\n"
        "ROLE:Lead\r\n"
        "X-VYN_MANAGER:Bo\r\n"
        "AGENT:Cy\r\n"
        "TEL;TYPE=WORK,FAX:+1 555 0109\r\n"
        "PHOTO;ENCODING=B:/9j/4ABKRklG\r\n"
        "REV:20260101T000000Z\r\n"
        "END:VCARD\r\n";
    EXPECT_EQ(WriteAccountCard(FullFields(), "20260101T000000Z"), kFull);
}

TEST(AccountVCardTest, WhatWeStoreReadsBackAndVobjectReadsTheSameFields) {
    AccountFields lastOnly;
    lastOnly.name.last = u"Lee";
    // Takes the full set and adds the hard characters: a comma in the title, a tab, colon,
    // backslash and emoji in the note, and a line break inside the street, which must not be taken
    // for the end of a part.
    AccountFields odd = FullFields();
    odd.name.title = u"Sir, the 2nd";
    odd.note = u"tab\there: back\\slash, \U0001F600";
    odd.homeAddress = {u"Flat 2\r\n3 High St", u"Zürich", u"", u"8001", u"Switzerland"};
    odd.hasPhoto = false;
    odd.photo.clear();
    const std::vector<AccountFields> all = {AccountFields{}, FullFields(), lastOnly, odd};
    std::string requests;
    std::vector<std::string> texts;
    for (const AccountFields& fields : all) {
        // No revision is passed, so these texts vary with the time; the checks below compare
        // fields and the name lines, never REV.
        texts.push_back(WriteAccountCard(fields));
        std::string hex;
        // Cards go to the peer as hex, one per line, because their own line breaks would split a
        // request. The unsigned type keeps bytes of 0x80 and above from giving a negative index:
        // 0xC3 becomes "c3".
        for (const unsigned char c : texts.back()) {
            static const char* const kDigits = "0123456789abcdef";
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        requests += hex + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_VCARD_PEER, requests);
    // Has to stop the test on a mismatch, since the loop indexes `answers` by the number of cards.
    ASSERT_EQ(answers.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const AccountCardRead back = Read(texts[i]);
        EXPECT_EQ(Shown(back.fields), Shown(all[i]));
        // Compared separately because Shown leaves the photo out; the fields without one must read
        // back with empty bytes.
        EXPECT_EQ(back.fields.photo, all[i].photo);
        std::string expected;
        for (const auto& [name, text] : FieldTexts(all[i])) {
            std::string hex;
            for (const unsigned char c : Utf8(*text)) {
                static const char* const kDigits = "0123456789abcdef";
                hex += kDigits[c >> 4];
                hex += kDigits[c & 15];
            }
            // The peer's answer must list every field in FieldTexts order, separated by single
            // spaces, with "-" for an empty one. For the card with only a last name this gives
            // "title=- first=- middle=- last=4c6565" and so on.
            expected += (expected.empty() ? "" : " ") + name + "=" + (hex.empty() ? "-" : hex);
        }
        EXPECT_EQ(answers[i], expected);
    }
    // With only a last name the joined full name keeps a space after it, while N holds "Lee" and
    // four empty parts.
    EXPECT_NE(texts[2].find("FN:Lee \r\n"), std::string::npos);
    EXPECT_NE(texts[2].find("N:Lee;;;;\r\n"), std::string::npos);
}

TEST(AccountVCardTest, AFieldCutWhenReadIsNotStoredUnchanged) {
    const std::string longNote(50000, 'n');
    // Both the 50000 and the 41000 character values are over the 40960 the reader keeps; the title
    // is short and must not be counted as cut.
    const std::string text =
        Card("NOTE:" + longNote + "\r\nNICKNAME:" + std::string(41000, 'k') + "\r\nTITLE:t\r\n");
    const AccountCardRead read = Read(text);
    EXPECT_EQ(read.fields.note.size(), 40960u);
    EXPECT_EQ(read.cutFields.size(), 2u);
    // NICKNAME comes first because FieldTexts lists the nickname before the note, whatever their
    // order in the card.
    EXPECT_EQ(CutFieldsUnchanged(read, read.fields), (std::vector<std::string>{"NICKNAME", "NOTE"}));
    AccountFields changed = read.fields;
    changed.note = u"short";
    // The title was never cut, so editing it has no effect on the result.
    changed.jobTitle = u"other";
    EXPECT_EQ(CutFieldsUnchanged(read, changed), (std::vector<std::string>{"NICKNAME"}));
    // Clearing a field counts as a change: nothing cut would be stored, so the nickname is no
    // longer reported.
    changed.nickname.clear();
    EXPECT_TRUE(CutFieldsUnchanged(read, changed).empty());
}

// A photo over the reader's limit is dropped whole; the read says so, so that the dialog does not
// store the card without it. One at the limit is kept.
TEST(AccountVCardTest, APhotoDroppedForItsSizeIsReported) {
    // Four base64 characters stand for three bytes, and the division below can lose at most two
    // bytes. A distance of 30 therefore keeps each size clearly on its side of the limit.
    for (const std::size_t bytes : {std::size_t{kVCardPhotoLimit} + 30, std::size_t{kVCardPhotoLimit} - 30}) {
        SCOPED_TRACE(bytes);
        const AccountCardRead read =
            Read(Card("EMAIL;TYPE=INTERNET,PREF:a@b.c\r\nPHOTO;ENCODING=b;TYPE=JPEG:" +
                      std::string(bytes / 3 * 4, 'A') + "\r\n"));
        const bool over = bytes > std::size_t{kVCardPhotoLimit};
        EXPECT_EQ(read.cutFields.count("photo"), over ? 1u : 0u);
        EXPECT_EQ(read.fields.hasPhoto, !over);
        // The address is expected in both rounds: dropping the photo must not cost the other
        // properties.
        EXPECT_EQ(read.fields.email, u"a@b.c");
    }
}

}  // namespace
}  // namespace sorvan
