// The vCard model, writer and reader: the property table, value limits, encodings, the written
// lines and the loose text the reader accepts.
#include "lib/mail/vcard/vcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/log_capture.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "lib/mail/vcard/vcard_writer.h"

namespace sorvan {
namespace {

// Gives "" both for a slot holding no text and for an index past the end, so comparisons built on
// it cannot tell those apart.
std::string Value(const VCardProperty& property, int index) {
    const VCardValue& value = property.ValueAt(index);
    return value.Empty() ? std::string() : value.text;
}

std::vector<std::string> Values(const VCardProperty& property) {
    std::vector<std::string> out;
    for (int i = 0; i < property.ValueCount(); ++i) {
        out.push_back(Value(property, i));
    }
    return out;
}

// Splits at CR LF and requires it after the last line too: "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string_view::npos) << "a line without CR LF";
        // The expectation above does not stop the function, so this leaves the loop: going on with
        // npos + 2 would wrap round to the start of the text.
        if (end == std::string_view::npos) {
            break;
        }
        lines.emplace_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Writes the card; the lines without the REV stamp (checked apart).
std::vector<std::string> Written(VCard& card, bool withPhoto, VCardEncoding mode) {
    StringStream out;
    VCardWriter writer(&card);
    EXPECT_EQ(writer.Write(&out, withPhoto, mode), 0);
    std::vector<std::string> lines;
    for (std::string& line : Lines(out.Text())) {
        // rfind with position 0 is a prefix test. The stamp depends on the clock, so it would
        // spoil comparisons with fixed lines.
        if (line.rfind("REV:", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Gives null when Parse fails, with the code in `result` if the caller asked for it. The copy is
// needed because the reader and its card are gone on return.
std::unique_ptr<VCard> Read(const std::string& text, int* result = nullptr) {
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    const int parsed = reader.Parse(false);
    if (result != nullptr) {
        *result = parsed;
    }
    if (parsed != 0) {
        return nullptr;
    }
    // The reader owns its card; parse again into a card of our own.
    auto card = std::make_unique<VCard>();
    VCard* read = reader.Card();
    for (int i = 0; i < read->PropertyCount(); ++i) {
        // The true keeps properties of the same type side by side, as with the two ADR lines in
        // KeptDifferences; false would let a later one replace an earlier one.
        card->StoreCopy(*read->PropertyAt(i), true);
    }
    return card;
}

// Id 51 is the answer for a name that is not in the table. The spelling has to match but for case:
// SORT_STRING is listed and SORT-STRING is not, and a prefix such as "item1." makes a listed name
// unknown.
TEST(VCardTable, NamesResolveCaseBlindAndOnlyAsListed) {
    const struct {
        const char* name;
        int id;
    } cases[] = {{"adr", 0},
                 {"Adr", 0},
                 {"SORT-STRING", 51},
                 {"SORT_STRING", 22},
                 {"X-VYN-YOMI-ORG", 50},
                 {"x-vyn-goverMentid", 45},
                 {"X-VYN-HREF", 51},
                 {"item1.EMAIL", 51}};
    for (const auto& c : cases) {
        VCardPropertyType type(c.name);
        EXPECT_EQ(type.Id(), c.id) << c.name;
    }
    VCardPropertyType photo(19);
    EXPECT_STREQ(photo.Name(), "PHOTO");
    // A type made from the bare id 51 has no name to give back, while one made from an unlisted
    // text keeps that text.
    VCardPropertyType unknown(51);
    EXPECT_EQ(unknown.Name(), nullptr);
    VCardPropertyType a("tel"), b("TEL"), c(51);
    EXPECT_TRUE(a.SameAs(b));
    // SameAs and Differs are not opposites: against an unknown type both are false, so neither may
    // be replaced by the negation of the other.
    EXPECT_FALSE(a.SameAs(c));
    EXPECT_FALSE(a.Differs(c));
}

TEST(VCardModel, FindStoreAndTheValueLimits) {
    VCard card;
    auto tel = std::make_unique<VCardProperty>(VCardPropertyType("TEL"));
    tel->SetTypeFlags(kVCardHome | kVCardVoice);
    // A count of 0 means that the text ends at its zero byte. Values that hold zero bytes need
    // their count given.
    tel->AddValue("1", 0);
    card.StoreProperty(std::move(tel), true);
    // The phone has the home and voice flags but not all the bits of 0x150, so this search misses
    // it, while mask 0 takes it whatever its flags.
    EXPECT_EQ(card.FindProperty(VCardPropertyType("TEL"), 0x150), -1);
    EXPECT_EQ(card.FindProperty(VCardPropertyType("TEL"), 0), 0);

    auto pref = std::make_unique<VCardProperty>(VCardPropertyType("TEL"));
    pref->SetTypeFlags(kVCardWork | kVCardVoice | kVCardPref);
    pref->AddValue("2", 0);
    card.StoreProperty(std::move(pref), true);
    // Stands after the phones so that the replacement below shows as a move: home phone, work
    // phone, note becomes home phone, note, new work phone, at indexes 0 to 2.
    card.SetPropertyValue(VCardPropertyType("NOTE"), 0, "n", false);
    auto work = std::make_unique<VCardProperty>(VCardPropertyType("TEL"));
    work->SetTypeFlags(kVCardWork | kVCardVoice);
    work->AddValue("3", 0);
    // Replaces the WORK,VOICE,PREF phone, which covers its mask, and moves to the end.
    EXPECT_EQ(card.StoreProperty(std::move(work), false), 2);
    ASSERT_EQ(card.PropertyCount(), 3);
    EXPECT_EQ(Value(*card.PropertyAt(2), 0), "3");

    VCardProperty note(VCardPropertyType("NOTE"));
    for (int i = 0; i < 24; ++i) {
        // A property takes 24 values. The 25th is refused by AddValue and, at index 24, by
        // SetValueAt, while reading far past the end gives an empty value.
        EXPECT_EQ(note.AddValue("v", 0), 0);
    }
    EXPECT_EQ(note.AddValue("v", 0), -1);
    EXPECT_EQ(note.SetValueAt("v", 24, 0), -1);
    EXPECT_TRUE(note.ValueAt(30).Empty());
}

// Text read from a card is cut to the value limit, between characters; text the caller sets (the
// contact export's long note) goes whole.
TEST(VCardModel, ReadValuesAreCutBetweenCharactersSetOnesAndPhotosKeptWhole) {
    testing::ScopedLogCapture capture;
    VCardProperty note(VCardPropertyType("NOTE"));
    // Scanned text stops at the limit of 40960 bytes, so 9040 of these 50000 are dropped.
    note.AddScannedText(std::string(50000, 'a').c_str(), 50000);
    EXPECT_EQ(note.ValueAt(0).Length(), kVCardValueLimit);
    EXPECT_TRUE(note.WasCut());
    // "ä" is two bytes; one starting at byte 40959 would be split: it goes whole.
    std::string text = std::string(40959, 'a') + "\xC3\xA4" + "b";
    VCardProperty split(VCardPropertyType("NOTE"));
    split.AddScannedText(text.data(), static_cast<std::int32_t>(text.size()));
    // The limit leaves room for one more byte, but half a character would be broken UTF-8, so the
    // value ends one byte short of the limit and the "b" behind it is lost too.
    EXPECT_EQ(split.ValueAt(0).Length(), 40959);
    EXPECT_STREQ(split.ValueAsUtf8(0), std::string(40959, 'a').c_str());

    // The setters keep any length, in any script, and mark nothing.
    const std::string cyrillic = [] {
        std::string out;
        // Adds 13 bytes a turn, six letters of two bytes and a blank, and stops at 60008, well
        // over the limit for scanned text.
        while (out.size() < 60000) {
            out += "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ";  // "Привет "
        }
        return out;
    }();
    VCardProperty whole(VCardPropertyType("NOTE"));
    EXPECT_EQ(whole.AddValue(std::string(102400, 'a').c_str(), 102400), 0);
    // Index 1 is one past the only value, so this adds a slot instead of replacing one.
    EXPECT_EQ(whole.SetValueAt(cyrillic.data(), 1, static_cast<std::int32_t>(cyrillic.size())), 0);
    EXPECT_EQ(whole.ValueAt(0).Length(), 102400);
    EXPECT_EQ(whole.ValueAt(1).text, cyrillic);
    EXPECT_FALSE(whole.WasCut());
    VCard card;
    const char* texts[] = {"", cyrillic.c_str()};
    ASSERT_GE(card.SetPropertyValues(VCardPropertyType("ORG"), 0, texts, 2, false), 0);
    ASSERT_GE(card.SetPropertyValue(VCardPropertyType("TITLE"), 0, cyrillic.c_str(), false), 0);
    EXPECT_EQ(card.PropertyAt(0)->ValueAt(1).text, cyrillic);
    EXPECT_EQ(card.PropertyAt(1)->ValueAt(0).text, cyrillic);
    // The two lines come from the two scanned notes at the top of the test; the setters since then
    // have added none.
    EXPECT_EQ(capture.Lines().size(), 2u);

    VCardProperty photo(VCardPropertyType("PHOTO"));
    std::string jpeg(100000, '\0');
    for (std::size_t i = 0; i < jpeg.size(); ++i) {
        // The factor 7 is odd, so the bytes run through all 256 values, zero among them. A copy
        // that stopped at a zero byte would come out short.
        jpeg[i] = static_cast<char>(i * 7);
    }
    EXPECT_EQ(photo.AddValue(jpeg.data(), static_cast<std::int32_t>(jpeg.size())), 0);
    EXPECT_EQ(photo.ValueAt(0).text, jpeg);
    std::string huge(kVCardPhotoLimit + 1, 'x');
    // A photo over its own limit is refused whole, not cut, since part of an image is of no use,
    // and the value it already had stays.
    EXPECT_EQ(photo.SetValueAt(huge.data(), 0, static_cast<std::int32_t>(huge.size())), -1);
    EXPECT_EQ(photo.ValueAt(0).text, jpeg);
}

// What reached the log hook, as "level text".
std::vector<std::string> Logged(const testing::ScopedLogCapture& capture) {
    std::vector<std::string> out;
    for (const testing::CapturedLine& line : capture.Lines()) {
        out.push_back(std::to_string(line.level) + " " + line.text);
    }
    return out;
}

// Builds the expected report with its level in front, so a right text logged at the wrong level
// fails too. The name appears as the card spelled it, "fn" included.
std::string CutLine(const char* name) {
    return std::to_string(kLogError) + " Truncation occurred in VCARD field. The " + name +
           " field was forcibly truncated to 40KB.";
}

TEST(VCardModel, ContinuationsJoinTrimmedAndReportACutOnce) {
    VCard card;
    VCardProperty note(VCardPropertyType("NOTE"));
    // Blanks, tabs and line breaks are trimmed from both ends of a piece before it is joined, and
    // nothing is put between the pieces: "abc" and "def" give "abcdef".
    EXPECT_EQ(note.AppendContinuation(card, "  abc \t", 0), 0);
    EXPECT_EQ(note.AppendContinuation(card, " def\r\n", 0), 0);
    EXPECT_EQ(Values(note), std::vector<std::string>{"abcdef"});
    // An empty last slot takes the text.
    note.SetValueAt(nullptr, 1, 0);
    ASSERT_EQ(note.ValueCount(), 2);
    EXPECT_EQ(note.AppendContinuation(card, "x", 0), 0);
    EXPECT_EQ(Values(note), (std::vector<std::string>{"abcdef", "x"}));

    testing::ScopedLogCapture capture;
    VCardProperty longNote(VCardPropertyType("NOTE"));
    // The plain setters keep the caller's text whole, without a word.
    longNote.AddValue(std::string(50000, 'a').c_str(), 50000);
    EXPECT_EQ(longNote.ValueAt(0).Length(), 50000);
    longNote.SetValueAt(std::string(40000, 'a').c_str(), 0, 40000);
    EXPECT_TRUE(Logged(capture).empty());
    // Of the 2000 bytes only 960 fit after the 40000 already there, which brings the value to
    // exactly 40960. This is the append that is reported.
    longNote.AppendContinuation(card, std::string(2000, 'b').c_str(), 2000);
    EXPECT_EQ(longNote.ValueAt(0).Length(), kVCardValueLimit);
    EXPECT_EQ(Value(longNote, 0), std::string(40000, 'a') + std::string(960, 'b'));
    // The value is full and already marked as cut, so neither this append nor the AppendJoined
    // after it logs again, though both lose their text.
    longNote.AppendContinuation(card, "c", 0);
    longNote.AppendJoined("d", 1);
    EXPECT_EQ(Logged(capture), std::vector<std::string>{CutLine("NOTE")});
    VCardProperty nameless;
    // Exactly 40960 bytes is within the limit. The one byte joined next goes over it, and a
    // property without a name is reported as "null".
    nameless.AddValue(std::string(40960, 'a').c_str(), 40960);
    nameless.AppendJoined("b", 1);
    EXPECT_EQ(Logged(capture), (std::vector<std::string>{CutLine("NOTE"), CutLine("null")}));

    // A card that skips its photo drops continuations, and a photo loses what it had.
    card.SetSkipPhoto(true);
    VCardProperty photo(VCardPropertyType("PHOTO"));
    photo.AddValue("AAAA", 0);
    // Dropping the text still counts as success, so the scanner can go on with the rest of the
    // card.
    EXPECT_EQ(photo.AppendContinuation(card, "BBBB", 0), 0);
    EXPECT_EQ(photo.ValueCount(), 0);
    EXPECT_EQ(note.AppendContinuation(card, "y", 0), 0);
    EXPECT_EQ(Values(note), (std::vector<std::string>{"abcdef", "x"}));
}

// A card we build goes out whole however long a value is; reading such a card back, as from any
// peer, cuts the value and marks it.
TEST(VCardModel, LongValuesAreWrittenWholeAndCutWhenReadBack) {
    std::string note;
    // The running number makes every stretch of the note different, so a cut at the wrong place or
    // a piece lost in between would show, which a run of one letter would hide.
    for (int i = 0; note.size() < 102400; ++i) {
        note += "line " + std::to_string(i) + " of a long note. ";
    }
    VCard card;
    ASSERT_GE(card.SetPropertyValue(VCardPropertyType("NOTE"), 0, note.c_str(), false), 0);
    const std::vector<std::string> lines = Written(card, false, kVCardBase64);
    // Base64 mode encodes a value only if its bytes call for it. This note has no colon or control
    // byte, so it goes out as plain text on one line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NOTE:" + note), lines.end());

    std::string text;
    for (const std::string& line : lines) {
        // Written took the CR LF off each line; the reader needs it back to tell the properties
        // apart.
        text += line + "\r\n";
    }
    testing::ScopedLogCapture capture;
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(reader.Parse(false), 0);
    const std::int32_t index = reader.Card()->FindPropertyOfType(VCardPropertyType("NOTE"));
    ASSERT_GE(index, 0);
    VCardProperty& read = *reader.Card()->PropertyAt(index);
    EXPECT_TRUE(read.WasCut());
    // The note is plain ASCII, so the cut falls exactly at the limit with no character to spare.
    EXPECT_EQ(std::string(read.ValueAsUtf8(0)), note.substr(0, kVCardValueLimit));
    EXPECT_EQ(Logged(capture), std::vector<std::string>{CutLine("NOTE")});
}

TEST(VCardModel, JoinWithSpacesFillsAtMostOneBuffer) {
    // Each text costs its length plus one blank and the result may hold 4095 bytes. 4094 + 1 just
    // fits and 4095 + 1 does not; after 4000 + 1 there is room for 93 + 1 but not for 94 + 1. The
    // lengths sit on both sides of that edge.
    const std::string a4000(4000, 'a'), b93(93, 'b'), b94(94, 'b'), a4094(4094, 'a'), a4095(4095, 'a');
    const struct {
        const char* what;
        std::vector<const char*> texts;  // six
        std::string joined;
    } cases[] = {
        {"nulls are passed over", {"a", "b", nullptr, "c", nullptr, nullptr}, "a b c "},
        {"all null", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, ""},
        {"an empty text gives its blank", {"", "x", nullptr, nullptr, nullptr, nullptr}, " x "},
        {"six texts", {"1", "2", "3", "4", "5", "6"}, "1 2 3 4 5 6 "},
        {"a first text that fills the buffer", {a4095.c_str(), "x", nullptr, nullptr, nullptr, nullptr}, ""},
        {"a first text that just fits",
         {a4094.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr},
         a4094 + " "},
        {"an exact fit",
         {a4000.c_str(), b93.c_str(), nullptr, nullptr, nullptr, nullptr},
         a4000 + " " + b93 + " "},
        {"the first text that does not fit ends the join",
         {a4000.c_str(), b94.c_str(), "c", nullptr, nullptr, nullptr},
         a4000 + " "},
    };
    for (const auto& c : cases) {
        const std::string joined =
            JoinWithSpaces(c.texts[0], c.texts[1], c.texts[2], c.texts[3], c.texts[4], c.texts[5]);
        // In the last case "c" would still fit after the 4001 bytes, but the join ends at the
        // first text that does not.
        EXPECT_EQ(joined, c.joined) << c.what;
        EXPECT_LE(joined.size(), 4095u) << c.what;
    }
}

TEST(VCardModel, ValueAsUtf8KeepsTheValueAndReadsOtherBytesAsUtf16) {
    VCardProperty note(VCardPropertyType("NOTE"));
    // "hé" in UTF-16LE plus an odd byte: kept, converted apart, never read past.
    const char bytes[] = {'h', 0, static_cast<char>(0xE9), 0, 'x'};
    note.AddValue(bytes, 5);
    EXPECT_STREQ(note.ValueAsUtf8(0), "h\xC3\xA9");
    // The conversion lives beside the value, which keeps its 5 bytes. Asking again must therefore
    // give the same answer and not convert a converted text.
    EXPECT_EQ(note.ValueAt(0).Length(), 5);
    EXPECT_STREQ(note.ValueAsUtf8(0), "h\xC3\xA9");
    EXPECT_STREQ(note.ValueAsUtf8(0, true), "h\xC3\xA9");
    // A new value has to push out the converted text of the old one, or the next call would still
    // answer "hé".
    note.SetValueAt("plain", 0, 0);
    EXPECT_STREQ(note.ValueAsUtf8(0), "plain");
    EXPECT_EQ(note.ValueAsUtf8(3), nullptr);
}

TEST(VCardModel, EncodingsConvertAllValuesOrNone) {
    VCardProperty note(VCardPropertyType("NOTE"));
    note.AddValue("a:b", 0);
    note.AddValue(nullptr, 0);
    ASSERT_EQ(note.ConvertEncoding(kVCardBase64), 0);
    // The bytes 61 3A 62 of "a:b" encode to "YTpi". The null value has nothing to encode and stays
    // empty.
    EXPECT_EQ(Values(note), (std::vector<std::string>{"YTpi", ""}));
    // Goes from one encoding to the other by way of the plain text. Quoted-printable leaves the
    // colon as it is, so the value reads "a:b" again, and the conversion also sets the charset.
    ASSERT_EQ(note.ConvertEncoding(kVCardQuotedPrintable), 0);
    EXPECT_EQ(Value(note, 0), "a:b");
    EXPECT_STREQ(note.Charset(), "utf-8");
    EXPECT_EQ(note.Encoding(), 2);

    VCardProperty broken(VCardPropertyType("NOTE"));
    broken.AddValue("YTpi", 0);
    broken.AddValue("!!!", 0);
    // Sets the mark and leaves the values untouched, as for text that arrived already encoded.
    // ConvertEncoding would have encoded them a second time.
    broken.ForceEncoding(kVCardBase64);
    EXPECT_EQ(broken.ConvertEncoding(kVCardPlain), -1);
    // The first value could have been decoded, but it must not be changed when the second one
    // fails: one encoding mark covers all values of a property.
    EXPECT_EQ(Values(broken), (std::vector<std::string>{"YTpi", "!!!"}));
    EXPECT_EQ(broken.Encoding(), 1);

    // A decoded photo holds zero bytes: a copy keeps them all.
    VCard card;
    VCardProperty photo(VCardPropertyType("PHOTO"));
    const char jpeg[] = {'\xFF', '\xD8', 0, 0, '\x10'};
    photo.AddValue(jpeg, 5);
    card.StoreCopy(photo, true);
    EXPECT_EQ(card.PropertyAt(0)->ValueAt(0).text, std::string(jpeg, 5));
}

// A photo stays encoded until someone asks for its bytes. X-OTHER is not in the property table,
// and unlisted names are left alone too.
TEST(VCardModel, DecodeBase64ValuesLeavesPhotoAndUnknownEncoded) {
    VCard card;
    for (const char* name : {"NOTE", "PHOTO", "X-OTHER"}) {
        auto property = std::make_unique<VCardProperty>(VCardPropertyType(name));
        property->AddValue("YTpi", 0);
        property->ForceEncoding(kVCardBase64);
        card.StoreProperty(std::move(property), true);
    }
    card.DecodeBase64Values();
    EXPECT_EQ(Value(*card.PropertyAt(0), 0), "a:b");
    EXPECT_EQ(Value(*card.PropertyAt(1), 0), "YTpi");
    EXPECT_EQ(Value(*card.PropertyAt(2), 0), "YTpi");
}

// --- writer ---

TEST(VCardWriterLines, VersionsTypeWordsAndExtraParameters) {
    VCard card;
    const char* names[] = {"Smith", "John", "", "", ""};
    card.SetPropertyValues(VCardPropertyType("N"), 0, names, 5, false);
    card.SetPropertyValue(VCardPropertyType("TEL"), kVCardWork | kVCardVoice, "+1 555", false);
    auto adr = std::make_unique<VCardProperty>(VCardPropertyType("ADR"));
    // HOME is a flag, while "DOM" has no flag in use here and travels as an extra parameter.
    // Version 3.0 gathers both into one TYPE list; 2.1 writes them as separate words.
    adr->SetTypeFlags(kVCardHome);
    adr->AddExtraParameter("DOM");
    adr->AddValue("st", 0);
    card.StoreProperty(std::move(adr), true);
    auto other = std::make_unique<VCardProperty>(VCardPropertyType("LABEL"));
    // With an extra parameter and no flag, the 3.0 form still has to open with "TYPE=".
    other->AddExtraParameter("DOM");
    other->AddValue("x", 0);
    card.StoreProperty(std::move(other), true);
    // A property with neither name nor values still gives a line, under the fixed name "X-UNKNOW".
    card.StoreProperty(std::make_unique<VCardProperty>(VCardPropertyType(51)), true);

    card.SetVersion(1);
    EXPECT_EQ(Written(card, true, kVCardBase64),
              (std::vector<std::string>{"BEGIN:VCARD", "VERSION:3.0", "N:Smith;John;;;",
                                        "TEL;TYPE=WORK,VOICE:+1 555", "ADR;TYPE=HOME,DOM:st",
                                        "LABEL;TYPE=DOM:x", "X-UNKNOW:", "END:VCARD"}));
    card.SetVersion(0);
    EXPECT_EQ(
        Written(card, true, kVCardBase64),
        (std::vector<std::string>{"BEGIN:VCARD", "VERSION:2.1", "N:Smith;John;;;", "TEL;WORK;VOICE:+1 555",
                                  "ADR;HOME;DOM:st", "LABEL;DOM:x", "X-UNKNOW:", "END:VCARD"}));
    // Version 1 is written as 3.0 and version 0 as 2.1; other numbers make Write fail. Written
    // expects success, so the writer is called directly here.
    card.SetVersion(2);
    StringStream out;
    VCardWriter writer(&card);
    EXPECT_EQ(writer.Write(&out, true, kVCardBase64), -1);
}

TEST(VCardWriterLines, RevisionStampIsUtcAddedLastAndKept) {
    VCard card;
    card.SetPropertyValue(VCardPropertyType("FN"), 0, "x", false);
    StringStream out;
    VCardWriter writer(&card);
    // Taken before the write, for comparison with the stamp that the writer makes.
    const std::string before = VCardRevisionStamp();
    ASSERT_EQ(writer.Write(&out, false, kVCardBase64), 0);
    const std::vector<std::string> lines = Lines(out.Text());
    // The lines are BEGIN, VERSION, FN, REV and END, so the stamp follows the card's own
    // properties at index 3.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].substr(0, 4), "REV:");
    // The stamp is UTC (time(2) through gmtime), to the same minute as ours.
    EXPECT_EQ(lines[3].substr(4, 13), before.substr(0, 13));
    EXPECT_EQ(lines[3].back(), 'Z');

    VCard kept;
    kept.SetPropertyValue(VCardPropertyType("REV"), 0, "20000101T000000Z", false);
    kept.SetPropertyValue(VCardPropertyType("FN"), 0, "x", false);
    StringStream again;
    VCardWriter second(&kept);
    ASSERT_EQ(second.Write(&again, false, kVCardBase64), 0);
    // The card brought its own REV, so that one is written unchanged and in its own place, before
    // FN, not moved to the end.
    EXPECT_EQ(Lines(again.Text())[2], "REV:20000101T000000Z");
}

TEST(VCardWriterLines, EncodingsByModeAndTheBytesThatTriggerThem) {
    // Base64 mode encodes "a:b" for its colon but leaves "plain" and a tab alone. Plain mode lets
    // the colon through, yet falls back to Base64 for a line break: 61 0D 0A 62 becomes
    // "YQ0KYg==". A raw break would end the property early when read back.
    const struct {
        std::string value;
        int version;
        VCardEncoding mode;
        const char* line;
    } cases[] = {
        {"a:b", 1, kVCardBase64, "NOTE;ENCODING=B:YTpi"},
        {"a:b", 0, kVCardBase64, "NOTE;B:YTpi"},
        {"a:b", 1, kVCardPlain, "NOTE:a:b"},
        {"plain", 1, kVCardBase64, "NOTE:plain"},
        {"\xC3\xA4", 1, kVCardQuotedPrintable, "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=utf-8:=C3=A4"},
        {"\xC3\xA4", 0, kVCardQuotedPrintable, "NOTE;QUOTED-PRINTABLE;CHARSET=utf-8:=C3=A4"},
        // A line break, a NUL or another control byte never goes out raw, even in kVCardPlain.
        {"a\r\nb", 1, kVCardPlain, "NOTE;ENCODING=B:YQ0KYg=="},
        {std::string("a\0b", 3), 1, kVCardPlain, "NOTE;ENCODING=B:YQBi"},
        {"a\x01", 1, kVCardPlain, "NOTE;ENCODING=B:YQE="},
        {"a\tb", 1, kVCardBase64, "NOTE:a\tb"},
        {"a\r\nb", 1, kVCardQuotedPrintable, "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=utf-8:a=0D=0Ab"},
    };
    for (const auto& c : cases) {
        VCard card;
        card.SetVersion(c.version);
        auto note = std::make_unique<VCardProperty>(VCardPropertyType("NOTE"));
        // The length is passed because one case has a zero byte in the middle; taken as a C string
        // it would shrink to "a".
        note->AddValue(c.value.data(), static_cast<std::int32_t>(c.value.size()));
        card.StoreProperty(std::move(note), true);
        const std::vector<std::string> lines = Written(card, false, c.mode);
        // BEGIN, VERSION, NOTE and END are left once Written has removed the REV line.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[2], c.line) << c.mode;
    }
}

TEST(VCardWriterLines, QuotedPrintableOfALongValueStaysOnOneLine) {
    VCard card;
    std::string text;
    for (int i = 0; i < 60; ++i) {
        text += "\xC3\xA4";
    }
    card.SetPropertyValue(VCardPropertyType("NOTE"), 0, text.c_str(), false);
    const std::vector<std::string> lines = Written(card, false, kVCardQuotedPrintable);
    ASSERT_EQ(lines.size(), 4u);
    // 60 characters of two bytes, each byte written as three characters, make 360. The exact size
    // shows that no soft line break was put in, however long the line.
    EXPECT_EQ(lines[2].size(), std::string("NOTE;QUOTED-PRINTABLE;CHARSET=utf-8:").size() + 360);
}

TEST(VCardWriterLines, PhotoOnlyWithPhotoAndSeparatorKindOneWritesSemicolons) {
    VCard card;
    card.SetVersion(1);
    auto photo = std::make_unique<VCardProperty>(VCardPropertyType("PHOTO"));
    photo->AddValue("a:b", 0);
    card.StoreProperty(std::move(photo), true);
    auto folded = std::make_unique<VCardProperty>(VCardPropertyType("ORG"));
    folded->AddValue("a", 0);
    folded->AddValue("b", 0);
    // The values still come out with ";" between them under this kind, as "a;b" on the ORG line.
    folded->SetSeparatorKind(VCardProperty::kJoinsValues);
    card.StoreProperty(std::move(folded), true);
    // Without the photo asked for, its line is left out altogether, not written with an empty
    // value.
    EXPECT_EQ(Written(card, false, kVCardBase64),
              (std::vector<std::string>{"BEGIN:VCARD", "VERSION:3.0", "ORG:a;b", "END:VCARD"}));
    EXPECT_EQ(Written(card, true, kVCardBase64),
              (std::vector<std::string>{"BEGIN:VCARD", "VERSION:3.0", "PHOTO;ENCODING=B:YTpi", "ORG:a;b",
                                        "END:VCARD"}));
}

TEST(VCardWriterLines, ParameterWritersInBothVersions) {
    for (int version : {0, 1}) {
        VCard card;
        card.SetVersion(version);
        StringStream out;
        VCardWriter writer(&card);
        // Gives the writer its output, which it goes on using after Write returns. The parameter
        // calls below add to the same stream, so it has to stay alive.
        ASSERT_EQ(writer.Write(&out, false, kVCardBase64), 0);
        // Marks where the finished card ends, so that the comparison covers what the calls below
        // append.
        const std::size_t written = out.Text().size();
        VCardProperty property(VCardPropertyType("ADR"));
        property.SetCharset("utf-8");
        bool first = true;
        // `first` is passed on from call to call: while true, version 3.0 opens with ";TYPE=",
        // afterwards it puts a comma. Version 2.1 starts each word with ";".
        writer.WriteTypeWord(kVCardHome, &first);
        EXPECT_FALSE(first);
        // Two flags at once do not name one word, so "X-TYPE" stands in for them. A caller has to
        // pass the flags one at a time.
        writer.WriteTypeWord(kVCardWork | kVCardVoice, &first);
        writer.WriteTypeWord(kVCardVoice, &first);
        EXPECT_EQ(writer.WriteCharsetParameter(property), 0);
        // No language is set yet, so this fails and writes nothing; the expected text has LANGUAGE
        // once, from the call after it is set.
        EXPECT_EQ(writer.WriteLanguageParameter(property), -1);
        property.SetLanguage("en");
        EXPECT_EQ(writer.WriteLanguageParameter(property), 0);
        EXPECT_EQ(out.Text().substr(written), version == 1
                                                  ? ";TYPE=HOME,X-TYPE,VOICE;CHARSET=utf-8;LANGUAGE=en"
                                                  : ";HOME;X-TYPE;VOICE;CHARSET=utf-8;LANGUAGE=en");
    }
    // Without an output nothing is written and nothing breaks.
    VCardWriter idle(nullptr);
    bool first = true;
    idle.WriteTypeWord(kVCardHome, &first);
    VCardProperty property(VCardPropertyType("ADR"));
    property.SetCharset("x");
    idle.WriteCharsetParameter(property);
}

// A stream that takes a limited number of bytes.
class ShortStream : public StringStream {
public:
    // Refuses a write as a whole once it would pass 30 bytes in total, and answers 0 for it.
    std::int32_t Write(const void* data, std::int32_t count) override {
        if (taken_ + count > 30) {
            return 0;
        }
        taken_ += count;
        return StringStream::Write(data, count);
    }

private:
    std::int32_t taken_ = 0;
};

TEST(VCardWriterLines, AShortWriteFails) {
    VCard card;
    card.SetPropertyValue(VCardPropertyType("NOTE"), 0, "a long enough note", false);
    ShortStream out;
    VCardWriter writer(&card);
    // BEGIN and VERSION with their line breaks take 26 bytes. The NOTE line needs 25 more, so the
    // limit is hit however the writer splits its output.
    EXPECT_EQ(writer.Write(&out, false, kVCardBase64), -1);
    EXPECT_EQ(writer.Write(nullptr, false, kVCardBase64), -1);
}

// --- reader ---

struct ReadCase {
    const char* text;
    const char* name;  // the first property's name
    std::uint32_t flags;
    std::vector<std::string> values;
};

TEST(VCardReaderText, PropertiesParametersAndValues) {
    // "N:Doe;John;;;" gives four values, not five: nothing is added for the empty place after the
    // last semicolon. "NOTE:END:VCARD" gives none, because the end mark is seen even inside a
    // value.
    const ReadCase cases[] = {
        {"begin:vcard\r\nn:a\r\nend:vcard", "n", 0, {"a"}},
        {"BEGIN:VCARD\r\nTEL;TYPE=WORK,VOICE:+1 555\r\nEND:VCARD",
         "TEL",
         kVCardWork | kVCardVoice,
         {"+1 555"}},
        {"BEGIN:VCARD\r\nEMAIL;INTERNET;PREF:x\r\nEND:VCARD", "EMAIL", kVCardInternet | kVCardPref, {"x"}},
        {"BEGIN:VCARD\r\nTEL;TYPE=MSG:x\r\nEND:VCARD", "TEL", kVCardMsg, {"x"}},
        {"BEGIN:VCARD\r\nADR;HOME;CHARSET=UTF-8;LANGUAGE=en:;;st;c\r\nEND:VCARD",
         "ADR",
         kVCardHome,
         {"", "", "st", "c"}},
        {"BEGIN:VCARD\r\nN:Doe;John;;;\r\nEND:VCARD", "N", 0, {"Doe", "John", "", ""}},
        // Kept: "NOTE" keeps ";" in one value; escapes are not undone ("\;" still separates).
        {"BEGIN:VCARD\r\nNOTE:x;y;z\r\nEND:VCARD", "NOTE", 0, {"x;y;z"}},
        {"BEGIN:VCARD\r\nN:a;b\r\nEND:VCARD", "N", 0, {"a", "b"}},
        {"BEGIN:VCARD\r\nN:a\\;b\r\nEND:VCARD", "N", 0, {"a\\", "b"}},
        {"BEGIN:VCARD\r\nitem1.EMAIL:x\r\nEND:VCARD", "item1.EMAIL", 0, {"x"}},
        {"BEGIN:VCARD\r\nNOTE:END:VCARD", "NOTE", 0, {}},
        // Kept: quoted-printable is not decoded; the mark is dropped.
        {"BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:line1=0D=0A=\r\n line2\r\nEND:VCARD",
         "NOTE",
         0,
         {"line1=0D=0A=line2"}},
        // Folded lines are unfolded first: the line break and one blank go, nothing else.
        {"BEGIN:VCARD\r\nFN:John\r\n  Smith Jr\r\nEND:VCARD", "FN", 0, {"John Smith Jr"}},
        {"BEGIN:VCARD\r\nFN:Jo\n hn\r\n\tSmith\r\nEND:VCARD", "FN", 0, {"JohnSmith"}},
        {"BEGIN:VCARD\r\nN:a\nb\r\nEND:VCARD", "N", 0, {"a", "b"}},
        // Mended: a last property without a line break is kept.
        {"BEGIN:VCARD\r\nFN:last", "FN", 0, {"last"}},
        // Kept: a control byte inside a value is skipped and starts a new value.
        {"BEGIN:VCARD\r\nX-A:\xFF\x01\xC3\xA4", "X-A", 0, {"\xFF", "\xC3\xA4"}},
    };
    for (const auto& c : cases) {
        int result = 0;
        std::unique_ptr<VCard> card = Read(c.text, &result);
        ASSERT_EQ(result, 0) << c.text;
        ASSERT_GE(card->PropertyCount(), 1) << c.text;
        VCardProperty& first = *card->PropertyAt(0);
        EXPECT_STREQ(first.Type().Name(), c.name) << c.text;
        EXPECT_EQ(first.TypeFlags(), c.flags) << c.text;
        // Compares the whole list, so a value too many fails just like a wrong one.
        EXPECT_EQ(Values(first), c.values) << c.text;
        // Holds for the quoted-printable case too: its text stays encoded while the mark is gone,
        // so the property cannot tell a caller that it is encoded.
        EXPECT_EQ(first.Encoding(), 0) << c.text;
    }
}

TEST(VCardReaderText, KeptDifferences) {
    std::unique_ptr<VCard> card = Read(
        "BEGIN:VCARD\r\nADR;DOM;HOME:;;st\r\nSORT-STRING:s\r\nADR;CHARSET=UTF-8;LANGUAGE=en:x\r\nEND:VCARD");
    ASSERT_EQ(card->PropertyCount(), 3);
    // Extra parameters are kept with their leading semicolon, apart from the flags. DOM comes
    // before HOME in the text and does not keep HOME from being recognised.
    EXPECT_EQ(card->PropertyAt(0)->ExtraParameters(), ";DOM");
    EXPECT_EQ(card->PropertyAt(0)->TypeFlags(), kVCardHome);
    EXPECT_EQ(card->PropertyAt(1)->Id(), kVCardUnknown);
    EXPECT_STREQ(card->PropertyAt(2)->Charset(), "UTF-8");
    EXPECT_STREQ(card->PropertyAt(2)->Language(), "en");
    // "N:a", LF, "FN:x": N ends after "a".
    card = Read("BEGIN:VCARD\r\nN:a\nFN:x\r\nEND:VCARD");
    ASSERT_EQ(card->PropertyCount(), 2);
    EXPECT_EQ(Values(*card->PropertyAt(0)), std::vector<std::string>{"a"});
    EXPECT_EQ(Values(*card->PropertyAt(1)), std::vector<std::string>{"x"});
}

TEST(VCardReaderText, PhotosAndBase64) {
    const std::string text =
        "BEGIN:VCARD\r\nPHOTO;ENCODING=B;TYPE=JPEG:AAAA\r\n BBBB\r\nNOTE;B:YTpi\r\nEND:VCARD";
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(reader.Parse(false), 0);
    VCard* card = reader.Card();
    // The two folded pieces are joined but not decoded, and the encoding mark stays with them. The
    // NOTE below went through the decoding in Parse and reads as plain text.
    EXPECT_EQ(Values(*card->PropertyAt(0)), std::vector<std::string>{"AAAABBBB"});
    EXPECT_EQ(card->PropertyAt(0)->Encoding(), 1);
    EXPECT_EQ(card->PropertyAt(0)->TypeFlags(), kVCardJpeg);
    EXPECT_EQ(Values(*card->PropertyAt(1)), std::vector<std::string>{"a:b"});
    // The same reader parses again, which destroys the first card, so `card` must not be used from
    // here on. The photo stays as a property without values.
    ASSERT_EQ(reader.Parse(true), 0);
    EXPECT_EQ(reader.Card()->PropertyAt(0)->ValueCount(), 0);

    // A photo beyond the limit is dropped; the card stays.
    std::string big =
        "BEGIN:VCARD\r\nPHOTO;ENCODING=B:" + std::string(1500000, 'A') + "\r\nFN:x\r\nEND:VCARD";
    VCardReader bigReader(big.data(), static_cast<std::int32_t>(big.size()));
    ASSERT_EQ(bigReader.Parse(false), 0);
    ASSERT_EQ(bigReader.Card()->PropertyCount(), 1);
    EXPECT_STREQ(bigReader.Card()->PropertyAt(0)->Type().Name(), "FN");
}

TEST(VCardReaderText, Failures) {
    // In turn: a line break before BEGIN, a parameter on the BEGIN line, a parameter line without
    // a property name, and text that is no card at all.
    for (const std::string text :
         {"\r\nBEGIN:VCARD\r\nN:a\r\nEND:VCARD", "BEGIN:VCARD;HOME:x", "BEGIN:VCARD\r\n;B:x", "X"}) {
        VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
        EXPECT_EQ(reader.Parse(false), -1) << text;
        EXPECT_EQ(reader.Card(), nullptr);
    }
    VCardReader empty("", 0);
    // Empty text is not a failure: it gives a card with no properties, so a result of 0 does not
    // promise that any field was found.
    EXPECT_EQ(empty.Parse(false), 0);
    EXPECT_EQ(empty.Card()->PropertyCount(), 0);
    // Neither text nor stream is set here, so Parse takes the stream branch with a null stream and
    // has to fail cleanly.
    VCardReader none(static_cast<Stream*>(nullptr));
    EXPECT_EQ(none.Parse(false), -1);
}

TEST(VCardReaderText, TheLinesTheReaderLogs) {
    const std::string error = std::to_string(kLogError) + " ";
    const std::string b64 = error + "Failed to parse entry with B64 encoding in VCARD";
    const std::string photoDropped =
        error + "The PHOTO field of the VCARD is over the limit of 1048576 bytes and was dropped.";
    std::string folded;
    // 1000 pieces of 75 bytes make 75000, so the limit is passed about half way and the pieces
    // after that must not report the cut again.
    for (int i = 0; i < 1000; ++i) {
        folded += std::string(75, 'b') + "\r\n ";
    }
    std::string parts;
    // 50 parts of 1000 bytes with their semicolons. NOTE keeps them in one value, so the limit
    // counts for the sum, though no single part is near it.
    for (int i = 0; i < 50; ++i) {
        parts += std::string(1000, 'x') + ";";
    }
    // Base64 text of exactly the photo limit in bytes.
    std::string photoAtLimit(static_cast<std::size_t>(kVCardPhotoLimit) / 3 * 4 + 4, 'A');
    photoAtLimit.replace(photoAtLimit.size() - 2, 2, "==");
    const struct {
        const char* what;
        std::string body;  // between "BEGIN:VCARD\r\n" and "END:VCARD"
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"an ordinary card", "FN:Ann\r\nNOTE:a;b\r\n", 0, {}},
        {"a value of 40 KB", "NOTE:" + std::string(40960, 'a') + "\r\n", 0, {}},
        {"a value over 40 KB", "NOTE:" + std::string(50000, 'a') + "\r\n", 0, {CutLine("NOTE")}},
        {"a folded value over 40 KB, once", "fn:" + folded + "\r\n", 0, {CutLine("fn")}},
        {"the parts of a note over 40 KB, once", "NOTE:" + parts + "\r\n", 0, {CutLine("NOTE")}},
        {"two values cut",
         "X-A:" + std::string(50000, 'a') + "\r\nX-B:" + std::string(50000, 'b') + "\r\n",
         0,
         {CutLine("X-A"), CutLine("X-B")}},
        {"B without a property", ";B:x\r\n", -1, {b64}},
        {"BASE64 without a property", ";BASE64:x\r\n", -1, {b64}},
        {"a flag without a property, before BASE64", ";HOME;BASE64:x\r\n", -1, {}},
        {"QUOTED-PRINTABLE without a property", ";QP:x\r\n", -1, {}},
        {"a photo over 1 MiB",
         "PHOTO;ENCODING=B:" + std::string(1500000, 'A') + "\r\nFN:x\r\n",
         0,
         {photoDropped}},
        {"a photo of 1 MiB", "PHOTO;ENCODING=B:" + photoAtLimit + "\r\nFN:x\r\n", 0, {}},
    };
    for (const auto& c : cases) {
        // Puts the case's name into a failure message; the texts themselves are too long to be of
        // use there.
        SCOPED_TRACE(c.what);
        const std::string text = "BEGIN:VCARD\r\n" + c.body + "END:VCARD\r\n";
        // A new capture for each case, so lines logged by an earlier one do not count here.
        testing::ScopedLogCapture capture;
        VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
        EXPECT_EQ(reader.Parse(false), c.result);
        EXPECT_EQ(Logged(capture), c.lines);
    }
    const std::string text = "BEGIN:VCARD\r\nPHOTO;ENCODING=B:" + photoAtLimit + "\r\nEND:VCARD\r\n";
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(reader.Parse(false), 0);
    std::int32_t length = 0;
    // The photo was kept in Base64 by Parse and is decoded here. That exactly 1048576 bytes come
    // out proves the limit includes its last byte and that the text above was built right.
    EXPECT_NE(reader.PropertyOf("PHOTO", 0)->DecodedFirstValue(&length), nullptr);
    EXPECT_EQ(length, kVCardPhotoLimit);
}

TEST(VCardReaderText, StreamFormReadsLongTextWhole) {
    // Long enough that the stream form has to join the value from several reads. FN after it shows
    // that the scan goes on in the right place afterwards.
    std::string text = "BEGIN:VCARD\r\nNOTE:" + std::string(20000, 'n') + "\r\nFN:end\r\nEND:VCARD\r\n";
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    VCardReader reader(&stream);
    ASSERT_EQ(reader.Parse(false), 0);
    ASSERT_EQ(reader.Card()->PropertyCount(), 2);
    EXPECT_EQ(reader.Card()->PropertyAt(0)->ValueAt(0).Length(), 20000);
    VCardReader memory(text.data(), static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(memory.Parse(false), 0);
    // A second Parse starts at the beginning of the text again and replaces the card; were the
    // properties added to the old one, there would be 4.
    ASSERT_EQ(memory.Parse(false), 0);
    EXPECT_EQ(memory.Card()->PropertyCount(), 2);
}

// Writes the same seven values in both versions and all three modes and compares them byte for
// byte. Whatever a mode cannot carry as plain text has to come back through its encoding.
TEST(VCardRoundTrip, EveryModeReadsBackTheSameValues) {
    const std::string values[] = {
        "plain",       "a:b;c",    "\xC3\xA4 umlaut", "line\r\nbreak", std::string("nul\0x", 5),
        "back\\slash", "tab\there"};
    for (int version : {0, 1}) {
        for (VCardEncoding mode : {kVCardPlain, kVCardBase64, kVCardQuotedPrintable}) {
            VCard card;
            card.SetVersion(version);
            for (const std::string& value : values) {
                auto property = std::make_unique<VCardProperty>(VCardPropertyType("X-T"));
                property->AddValue(value.data(), static_cast<std::int32_t>(value.size()));
                // The seven properties share one name, so they have to be kept side by side; with
                // false, a later one would replace an earlier one.
                card.StoreProperty(std::move(property), true);
            }
            StringStream out;
            VCardWriter writer(&card);
            ASSERT_EQ(writer.Write(&out, true, mode), 0);
            // The reader does not copy the text, so this copy has to live until Parse is done.
            const std::string text(out.Text());
            VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
            ASSERT_EQ(reader.Parse(false), 0);
            // Unknown properties keep their encoding on read: decode them here.
            for (std::size_t i = 0; i < std::size(values); ++i) {
                // The version line is read as a property of its own.
                VCardProperty& property = *reader.Card()->PropertyAt(static_cast<std::int32_t>(i) + 1);
                std::int32_t length = 0;
                // Undoes Base64 where the property is marked with it and gives plain text as it
                // is, so the loop need not know which form the writer chose for a value.
                const char* decoded = property.DecodedFirstValue(&length);
                // A charset on a plain property is the trace left by quoted-printable. Values that
                // did not need it in this mode carry no charset and are still compared.
                if (property.Encoding() == kVCardPlain && mode == kVCardQuotedPrintable &&
                    property.Charset() != nullptr) {
                    continue;  // quoted-printable is not decoded on read; the peer test covers it
                }
                ASSERT_NE(decoded, nullptr) << version << mode << i;
                // Index 1 is "a:b;c". In Base64 mode its colon gets it encoded, which protects the
                // semicolon as well, so only plain mode splits it.
                if (mode == kVCardPlain && i == 1) {
                    // Kept: plain text is written unescaped, so a ";" separates values again.
                    EXPECT_EQ(Values(property), (std::vector<std::string>{"a:b", "c"}));
                    continue;
                }
                // Built from the pointer and the length, so that the zero byte inside "nul\0x" is
                // compared and does not end the text.
                EXPECT_EQ(std::string(decoded, static_cast<std::size_t>(length)), values[i])
                    << version << mode << i;
            }
        }
    }
}

}  // namespace
}  // namespace sorvan
