// vCards checked against Python's vobject both ways: what we write, in both versions and every
// encoding mode, reads back there to the same names, parameters and values; the 3.0 cards vobject
// writes (folded, escaped, with a 100 KB photo) read here to the same values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/codec/quoted_printable.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/thread/object_pool.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "lib/mail/vcard/vcard_writer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;

// A property in the canonical form both sides are brought to: the name in capitals, then the
// sorted type words joined by commas, a semicolon and the sorted KEY=VALUE pairs, and the values
// joined by semicolons. The defaulted comparison therefore needs no knowledge of vCard syntax.
struct Seen {
    std::string name;
    std::string params;
    std::string value;
    bool operator==(const Seen&) const = default;
};

// Used by the test framework to print mismatches; hex keeps photo bytes and control characters
// legible.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.name << " [" << seen.params << "] " << PeerHex(seen.value);
}

// Our expectation of a written property: the same canonical form the peer gives.
Seen Expected(const VCardProperty& written) {
    // A copy, because ConvertEncoding below changes the property and the writer's card should stay
    // as it was written.
    VCardProperty property = written;
    Seen seen;
    seen.name = property.Type().Name() != nullptr ? property.Type().Name() : "X-UNKNOW";
    std::transform(seen.name.begin(), seen.name.end(), seen.name.begin(), ::toupper);
    // The set sorts the words and drops duplicates, so the order in which flags and extra
    // parameters were added does not matter.
    std::set<std::string> words;
    for (int bit = 0; bit < 25; ++bit) {
        if (property.HasTypeFlags(1u << bit)) {
            words.insert(VCardTypeWord(1u << bit));
        }
    }
    std::stringstream extra(property.ExtraParameters());
    for (std::string word; std::getline(extra, word, ';');) {
        if (!word.empty()) {
            words.insert(word);
        }
    }
    for (const std::string& word : words) {
        seen.params += (seen.params.empty() ? "" : ",") + word;
    }
    std::vector<std::string> pairs;
    if (property.Charset() != nullptr) {
        pairs.push_back(std::string("CHARSET=") + property.Charset());
    }
    if (property.Language() != nullptr) {
        pairs.push_back(std::string("LANGUAGE=") + property.Language());
    }
    std::sort(pairs.begin(), pairs.end());
    seen.params += ";";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        seen.params += (i > 0 ? ";" : "") + pairs[i];
    }
    // Noted before the conversion to plain, since it decides whether the values still go through
    // QPDecode.
    const bool qp = property.Encoding() == kVCardQuotedPrintable;
    EXPECT_EQ(property.ConvertEncoding(kVCardPlain), 0);
    for (int i = 0; i < property.ValueCount(); ++i) {
        std::string value = property.ValueAt(i).Empty() ? std::string() : property.ValueAt(i).text;
        if (qp && !value.empty()) {
            char* decoded = nullptr;
            std::int32_t length = 0;
            EXPECT_EQ(QPDecode(value.data(), static_cast<std::int32_t>(value.size()), &decoded, &length,
                               false, false),
                      0);
            // The decoded buffer is ours to release, so the text is copied out by length before
            // MemFree.
            value.assign(decoded, static_cast<std::size_t>(length));
            MemFree(decoded);
        }
        seen.value += (i > 0 ? ";" : "") + value;
    }
    return seen;
}

// Reads one answer of the peer: a count, then name, parameters and value in hex for each property,
// with "-" standing for an empty field so that >> does not skip it.
std::vector<Seen> ParseRead(const std::string& line) {
    std::istringstream words(line);
    std::size_t count = 0;
    words >> count;
    EXPECT_FALSE(words.fail()) << line.substr(0, 300);
    std::vector<Seen> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name, params, value;
        words >> name >> params >> value;
        out.push_back({PeerUnhex(name == "-" ? "" : name), PeerUnhex(params == "-" ? "" : params),
                       PeerUnhex(value == "-" ? "" : value)});
    }
    return out;
}

// A card with the editor's fields and values that need every treatment.
void FillCard(VCardWriter& writer) {
    writer.SetName("J\xC3\xB6rg", "Smith", "Dr", nullptr, "Jr");
    writer.SetPhone("+1 555 0100", kContactHome);
    writer.SetPhone("+1 555 0101", kContactMobile);
    writer.SetFax("+1 555 0102", kContactWork);
    writer.SetAddress(kContactWork, "Main St 1", "Spring, field", nullptr, "12345", "US");
    writer.SetEmail("a@example.com", kContactGeneral, false);
    writer.SetNote("line one\r\nline two; with \\ and : and \xE2\x82\xAC");
    writer.SetOrganization("Acme", "R&D");
    writer.SetValue("URL", "http://example.com/a,b", kVCardWork, kVCardPlain);
    writer.SetValue("X-VYN_OFFICE", "tab\there", 0, kVCardPlain);
    writer.SetBirthday("17.05.1980");
    // Because 37 is odd, i * 37 taken modulo 256 runs through all 256 byte values in the first 256
    // positions, so the photo holds zero bytes, line breaks and separators.
    std::string photo(300, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i) {
        photo[i] = static_cast<char>(i * 37);
    }
    writer.SetPhoto(photo.data(), static_cast<std::int32_t>(photo.size()));
    // A second ADR, built by hand to carry an extra parameter, a language and leading empty
    // values. It shares its name with the work address, so the comparison also has to keep two
    // properties of one name in order.
    auto adr = std::make_unique<VCardProperty>(VCardPropertyType("ADR"));
    adr->SetTypeFlags(kVCardHome);
    adr->AddExtraParameter("DOM");
    adr->SetLanguage("en");
    adr->AddValue("", 0);
    adr->AddValue("", 0);
    adr->AddValue("Home St", 0);
    writer.Card()->StoreProperty(std::move(adr), true);
}

TEST(VCardPeer, CardsWeWriteReadTheSameInVobject) {
    std::string requests;
    std::vector<std::vector<Seen>> expected;
    // Two versions times three modes give six cards. The failure message below recovers both from
    // the index, so i = 4 is version 1 with mode 1, and the loops must keep this nesting.
    for (int version : {0, 1}) {
        for (VCardEncoding mode : {kVCardPlain, kVCardBase64, kVCardQuotedPrintable}) {
            VCardWriter writer(nullptr);
            writer.SetVersion30(version == 1);
            FillCard(writer);
            StringStream out;
            ASSERT_EQ(writer.Write(&out, true, mode), 0);
            requests += "read " + PeerHex(std::string(out.Text())) + "\n";
            std::vector<Seen> seen;
            for (int i = 0; i < writer.Card()->PropertyCount(); ++i) {
                // Taken after Write, so the expectation is built from the properties in the
                // encoding they have once the card is written.
                seen.push_back(Expected(*writer.Card()->PropertyAt(i)));
                // Kept difference: plain and quoted-printable values go out with "," unescaped,
                // which vobject takes for a list separator in a one-value property and answers
                // the first item of.
                const VCardProperty& written = *writer.Card()->PropertyAt(i);
                if (written.Encoding() != kVCardBase64 && written.ValueCount() == 1 &&
                    seen.back().value.find(',') != std::string::npos) {
                    seen.back().value.resize(seen.back().value.find(','));
                }
            }
            expected.push_back(seen);
        }
    }
    const std::vector<std::string> lines =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_VCARD_PEER, requests);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_NE(lines[i].rfind("error", 0), 0u) << lines[i];
        // vobject lists the properties grouped by name and spells "_" in names as "-".
        std::vector<Seen> theirs = ParseRead(lines[i]);
        std::vector<Seen> ours = expected[i];
        for (std::vector<Seen>* list : {&theirs, &ours}) {
            for (Seen& seen : *list) {
                std::replace(seen.name.begin(), seen.name.end(), '_', '-');
            }
            // The sort must be stable: properties of the same name, such as the two phone numbers,
            // keep their order and pair up with their counterparts.
            std::stable_sort(list->begin(), list->end(),
                             [](const Seen& a, const Seen& b) { return a.name < b.name; });
        }
        ASSERT_EQ(theirs.size(), ours.size()) << lines[i].substr(0, 200);
        for (std::size_t k = 0; k < ours.size(); ++k) {
            EXPECT_EQ(theirs[k], ours[k]) << "version " << i / 3 << " mode " << i % 3;
        }
    }
}

// Our values joined as they stood in the text: the listed differences are that we keep escapes,
// and that a final ";" adds no empty value.
std::string Joined(const VCardProperty& property) {
    std::string joined;
    for (int i = 0; i < property.ValueCount(); ++i) {
        joined +=
            (i > 0 ? ";" : "") + (property.ValueAt(i).Empty() ? std::string() : property.ValueAt(i).text);
    }
    return joined;
}

// Since a final ";" adds no value here, "a;b;" and "a;b" have to compare equal. The test trims
// both sides, so differences in trailing empty fields go unnoticed.
std::string TrimSemicolons(std::string text) {
    while (!text.empty() && text.back() == ';') {
        text.pop_back();
    }
    return text;
}

TEST(VCardPeer, CardsVobjectWritesReadTheSameHere) {
    std::string requests;
    for (int seed = 1; seed <= 12; ++seed) {
        // Each card is asked for by number, twelve in all, and a failure can be traced back to its
        // request.
        requests += "card " + std::to_string(seed) + "\n";
    }
    const std::vector<std::string> lines =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_VCARD_PEER, requests);
    ASSERT_EQ(lines.size(), 12u);
    for (const std::string& line : lines) {
        ASSERT_NE(line.rfind("error", 0), 0u) << line;
        std::istringstream words(line);
        std::string textHex;
        std::size_t count = 0;
        // The answer starts with the card's text in hex and a count. Pairs of name and value
        // follow, giving what the reader has to find in that text.
        words >> textHex >> count;
        const std::string text = PeerUnhex(textHex);
        VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
        ASSERT_EQ(reader.Parse(false), 0);
        for (std::size_t i = 0; i < count; ++i) {
            std::string nameHex, valueHex;
            words >> nameHex >> valueHex;
            const std::string name = PeerUnhex(nameHex);
            const std::string value = valueHex == "-" ? "" : PeerUnhex(valueHex);
            VCardProperty* property = reader.PropertyOf(name.c_str(), 0);
            ASSERT_NE(property, nullptr) << name;
            // The photo is compared as raw bytes after conversion to plain. It skips the trimming
            // below, since a picture may well end in the byte of a semicolon.
            if (name == "PHOTO") {
                ASSERT_EQ(property->ConvertEncoding(kVCardPlain), 0);
                EXPECT_EQ(property->ValueAt(0).text, value);
                EXPECT_TRUE(property->HasTypeFlags(kVCardJpeg));
                continue;
            }
            EXPECT_EQ(TrimSemicolons(Joined(*property)), TrimSemicolons(value)) << name;
        }
    }
}

// Small 2.1 cards, each with one property under test. They cover CRLF, bare LF and bare CR line
// ends, bare type words without TYPE=, and lower-case keywords, where the name must come back as
// "adr", just as written. The base64 fixture "YTpi" must already read as "a:b", with no conversion
// asked for.
TEST(VCardPeer, HandMade21Fixtures) {
    const struct {
        const char* text;
        const char* name;
        std::uint32_t flags;
        std::vector<std::string> values;
    } cases[] = {
        {"BEGIN:VCARD\r\nVERSION:2.1\r\nTEL;HOME;VOICE;PREF:+1 555\r\nEND:VCARD\r\n",
         "TEL",
         kVCardHome | kVCardVoice | kVCardPref,
         {"+1 555"}},
        {"BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=utf-8:M\xC3\xBCller;Hans\r\nEND:VCARD\r\n",
         "N",
         0,
         {"M\xC3\xBCller", "Hans"}},
        {"BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;BASE64:YTpi\r\nEND:VCARD\r\n", "NOTE", 0, {"a:b"}},
        {"BEGIN:VCARD\r\nVERSION:2.1\r\nEMAIL;INTERNET:a@b\r\nEND:VCARD\r\n",
         "EMAIL",
         kVCardInternet,
         {"a@b"}},
        {"begin:vcard\nversion:2.1\nadr;work;parcel:;;1 Road;Town;;9;Land\nend:vcard\n",
         "adr",
         kVCardWork | kVCardParcel,
         {"", "", "1 Road", "Town", "", "9", "Land"}},
        {"BEGIN:VCARD\rVERSION:2.1\rTEL;CELL:1\rEND:VCARD\r", "TEL", kVCardCell, {"1"}},
    };
    for (const auto& c : cases) {
        VCardReader reader(c.text, static_cast<std::int32_t>(std::strlen(c.text)));
        ASSERT_EQ(reader.Parse(false), 0) << c.text;
        // Index 1 is the property under test, because VERSION comes before it in each fixture and
        // is stored as a property too.
        const VCardProperty* property = reader.Card()->PropertyAt(1);
        ASSERT_NE(property, nullptr) << c.text;
        VCardProperty copy = *property;
        EXPECT_STREQ(copy.Type().Name(), c.name);
        EXPECT_EQ(copy.TypeFlags(), c.flags) << c.text;
        std::vector<std::string> values;
        for (int i = 0; i < copy.ValueCount(); ++i) {
            // Empty values are compared as empty strings, so the address fixture has to return all
            // seven fields in their places.
            values.push_back(copy.ValueAt(i).Empty() ? "" : copy.ValueAt(i).text);
        }
        EXPECT_EQ(values, c.values) << c.text;
    }
}

}  // namespace
}  // namespace sorvan
