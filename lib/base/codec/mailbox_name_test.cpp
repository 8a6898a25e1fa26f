#include "lib/base/codec/mailbox_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;

bool Valid(const std::string& name) {
    return IsValidMailboxName(name.data(), static_cast<std::int32_t>(name.size()));
}

// The repaired text (up to the first terminator the repair may have written) and the result.
std::pair<std::string, bool> Repair(std::string name, char reserved = '_', char separator = '.',
                                    char fill = '_') {
    const bool clean =
        RepairMailboxName(name.data(), static_cast<std::int32_t>(name.size()), reserved, separator, fill);
    return {std::string(name.c_str(), strnlen(name.c_str(), name.size())), clean};
}

// doveadm's verdict on each name in one direction: the converted text, or "!" when refused.
std::vector<std::string> Doveadm(const char* direction, const std::vector<std::string>& names) {
    std::string requests = std::string("doveadm ") + SORVAN_DOVEADM + "\n";
    for (const std::string& name : names) {
        requests += std::string(direction) + " " + PeerHex(name) + "\n";
    }
    std::vector<std::string> answers = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MUTF7_PEER, requests);
    EXPECT_EQ(answers.size(), names.size()) << "doveadm answered every name";
    for (std::string& answer : answers) {
        if (answer != "!") {
            answer = answer == "-" ? std::string() : PeerUnhex(answer);
        }
    }
    answers.resize(names.size(), "!");
    return answers;
}

std::string Utf8(char32_t code) {
    std::string text;
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
    return text;
}

// Names as a user might give them: printable ASCII without the reserved characters, control
// characters, and characters from every UTF-8 length, the top of the BMP (from U+FC00, whose
// base64 starts with ',') and beyond it.
std::string RandomUtf8Name(std::mt19937& random) {
    static const std::pair<char32_t, char32_t> kRanges[] = {
        {0x20, 0x7E},     {0x01, 0x1F},        {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFBFF},
        {0xFC00, 0xFFFF}, {0x10000, 0x10FFFF}, {'&', '&'},    {'-', '-'},      {',', ','},
    };
    std::string name;
    const int length = std::uniform_int_distribution<int>(1, 12)(random);
    for (int i = 0; i < length; ++i) {
        const auto& range =
            kRanges[std::uniform_int_distribution<std::size_t>(0, std::size(kRanges) - 1)(random)];
        char32_t code = std::uniform_int_distribution<char32_t>(range.first, range.second)(random);
        // Line breaks would cost doveadm a run of their own; the fixed names cover controls.
        if (code == '"' || code == '%' || code == '*' || code == '~' || code == '\n' || code == '\r') {
            code = 'x';
        }
        name += Utf8(code);
    }
    if (name.find_first_not_of(" \t") == std::string::npos) {
        name += 'x';
    }
    return name;
}

// One or two edits with the characters that matter to the check.
std::string Damage(std::string name, std::mt19937& random) {
    static const char kAlphabet[] = "&-,/=+AZaz09 ~\"%*\t\x01\x7f";
    const int edits = std::uniform_int_distribution<int>(1, 2)(random);
    for (int e = 0; e < edits; ++e) {
        const char c = kAlphabet[std::uniform_int_distribution<std::size_t>(0, sizeof kAlphabet - 2)(random)];
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, name.size())(random);
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0:
                name.insert(at, 1, c);
                break;
            case 1:
                if (at < name.size()) {
                    name[at] = c;
                }
                break;
            default:
                if (at < name.size() && name.size() > 1) {
                    name.erase(at, 1);
                }
                break;
        }
    }
    return name;
}

// The rules a mailbox name follows beyond what Dovecot's decoder checks: only printable ASCII
// (Dovecot lets control characters through after a run), none of the reserved characters, not
// only blanks.
bool FollowsNameRules(const std::string& name) {
    for (const char c : name) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return name.find_first_of("\"%*~") == std::string::npos &&
           name.find_first_not_of(" \t") != std::string::npos;
}

TEST(MailboxNameTest, AcceptsAndRefuses) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"&-", true},          {"a&-b", true},      {"&AOk-", true},  // U+00E9
        {"&AOkA6Q-", true},                                           // two code units in one run
        {"&AOk-&-", true},  // a run followed by the escaped ampersand, as Dovecot writes e-acute, '&'
        {"&,AA-", true},    // U+FC00: the run's first character is ','
        {"&,,8-", true},    // U+FFFF
        {"x&,AA-y", true},     {"&2D3eAA-", true},  // U+1F600 as a surrogate pair
        {"&AAo-", true},                            // an encoded control character
        {"&AOl-", false},  // spare bits not zero: Dovecot reads it too, but it would be a second spelling
        {"&AOkA6R-", false},   {"&2D3eAB-", false}, {" x", true},
        {"a/b", true},         {"&", false},        {"a&", false},
        {"&AOk", false},       {"&AGE-", false},   // 'a' must be written directly
        {"&ACY-", false},                          // so must '&'
        {"&AOk-&AOk-", false},                     // two runs back to back
        {"&AOk=-", false},     {"&A-", false},     // one character makes no byte
        {"&AOkA-", false},                         // an odd number of bytes
        {"&2D0-", false},                          // a high surrogate alone
        {"&3gA-", false},                          // a low surrogate alone
        {"&3gDYPQ-", false},                       // the halves the wrong way round
        {"&AAA-", false},                          // U+0000
        {"&AOk/AOk-", false},                      // '/' is no modified base64 digit
        {"&/AA-", false},      {"&AOk~-", false},  // reserved inside a run
        {"~x", false},         {"a~b", false},      {"a\"b", false},
        {"a%b", false},        {"a*b", false},      {"   ", false},
        {"\t", false},         {" \t ", false},     {std::string("a\0b", 3), false},
        {"a\x01", false},      {"a\x7f", false},    {"\xc3\xa9", false},  // 8-bit text must be encoded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Valid(c.name), c.valid) << "'" << c.name << "'";
    }
    EXPECT_FALSE(IsValidMailboxName(nullptr, 3));
    EXPECT_FALSE(IsValidMailboxName("a", 0));
    EXPECT_FALSE(IsValidMailboxName("a", -1));
}

TEST(MailboxNameTest, LengthLimit) {
    EXPECT_TRUE(Valid(std::string(kMailboxNameLimit - 1, 'a')));
    EXPECT_FALSE(Valid(std::string(kMailboxNameLimit, 'a')));
    EXPECT_FALSE(Valid(std::string(kMailboxNameLimit + 5, 'a')));
}

TEST(MailboxNameTest, EncodedRuns) {
    struct Case {
        const char* run;
        bool valid;
    };
    const Case cases[] = {
        {"AOk", true},      {",AA", true},  {"2D3eAA", true},  {"AOkA6QDt", true}, {"AOk=", false},
        {"AO\r\nk", false},  // the base64 decoder would skip the line break
        {"AGE", false},     {"2D0", false}, {"/AA", false},    {"AOk!", false},    {"A", false},
        {"AOkA", false},    {"AOl", false}, {"AOkA6R", false}, {"2D3eAB", false},  // spare bits not zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidEncodedRun(c.run, static_cast<std::int32_t>(std::strlen(c.run))), c.valid) << c.run;
    }
    EXPECT_FALSE(IsValidEncodedRun("AOk", 0));
    EXPECT_FALSE(IsValidEncodedRun(nullptr, 3));
}

// Names as Dovecot encodes them pass the check, and the repair leaves them alone.
TEST(MailboxNameTest, AcceptsNamesDovecotEncodes) {
    std::vector<std::string> names = {
        "\u00e9",
        "Entw\u00fcrfe",
        "Gesendete Objekte",
        "\u65e5\u672c\u8a9e",
        "\U0001F600",
        "a\U0001F600b",
        "\uFC00",
        "\uFC00\uFC01x",
        "\uFFFF",
        "\uFFFD",
        "\U0001D11E music",
        "&",
        "\u00e9&",
        "&\u00e9",
        "A&B&&C",
        "x-y",
        "\U0010FFFF",
        "\u03a9\u2248\u00e7",
        "\u00fc/\u00f6",
        "\u041f\u0440\u0438\u0432\u0435\u0442",
        " leading \u00e9",
        "\u00e9\u00e9\u00e9",
        "\u00e9\u00e9\u00e9\u00e9",
        "\uD7FF\uE000",
        "\u0080\u00ff\u0100",
        "\x01\x1f",
        "tab\there",
    };
    const unsigned seed = 20240601;
    std::mt19937 random(seed);
    for (int i = 0; i < 500; ++i) {
        names.push_back(RandomUtf8Name(random));
    }
    const std::vector<std::string> encoded = Doveadm("encode", names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", name " + PeerHex(names[i]) + " as " + encoded[i]);
        ASSERT_NE(encoded[i], "!");
        EXPECT_TRUE(Valid(encoded[i]));
        const auto [repaired, clean] = Repair(encoded[i]);
        EXPECT_TRUE(clean);
        EXPECT_EQ(repaired, encoded[i]);
    }
}

// Damaged names: the check agrees with Dovecot's decoder wherever the name rules of its own play
// no part, and accepts only the spelling Dovecot's encoder writes for the decoded name (its
// decoder also takes a run whose spare bits are not zero); the repair makes each one acceptable
// to both.
TEST(MailboxNameTest, DamagedNamesAgainstDovecot) {
    const unsigned seed = 77031;
    std::mt19937 random(seed);
    std::vector<std::string> sources;
    for (int i = 0; i < 300; ++i) {
        sources.push_back(RandomUtf8Name(random));
    }
    const std::vector<std::string> encoded = Doveadm("encode", sources);
    std::vector<std::string> damaged;
    std::vector<std::string> repaired;
    std::vector<bool> repairClean;
    for (int round = 0; round < 4; ++round) {
        for (const std::string& name : encoded) {
            damaged.push_back(Damage(name, random));
            const auto [text, clean] = Repair(damaged.back());
            repaired.push_back(text);
            repairClean.push_back(clean);
        }
    }
    std::vector<std::string> queries = damaged;
    queries.insert(queries.end(), repaired.begin(), repaired.end());
    const std::vector<std::string> verdicts = Doveadm("decode", queries);
    std::vector<std::string> decoded(verdicts.begin(),
                                     verdicts.begin() + static_cast<std::ptrdiff_t>(damaged.size()));
    for (std::string& text : decoded) {
        if (text == "!" || text.empty()) {
            text = "x";
        }
    }
    const std::vector<std::string> spellings = Doveadm("encode", decoded);
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", damaged '" + damaged[i] + "', repaired '" +
                     repaired[i] + "'");
        const bool dovecotAccepts = verdicts[i] != "!" && spellings[i] == damaged[i];
        const bool expected = dovecotAccepts && FollowsNameRules(damaged[i]);
        EXPECT_EQ(Valid(damaged[i]), expected);
        EXPECT_EQ(repairClean[i], expected);
        EXPECT_TRUE(Valid(repaired[i]));
        EXPECT_NE(verdicts[damaged.size() + i], "!") << "Dovecot accepts the repaired name";
    }
}

TEST(MailboxNameTest, RepairRewritesInPlace) {
    struct Case {
        std::string name;
        std::string repaired;
        bool clean;
    };
    const Case cases[] = {
        {"&AOk-", "&AOk-", true},
        {"&,AA-", "&,AA-", true},
        {"a~b", "a_b", false},
        {"~", "_", false},
        {"   ", "  _", false},
        {"&AGE-x", "#####x", false},
        {"&AOk-&AOk-", "#####&AOk-", false},
        {"&AOk-&-", "&AOk-&-", true},
        {"a&", "a#", false},
        {"a&AOk", "a####", false},
        {"&AO~k-", "######", false},
        {"&AOk=-", "######", false},
        {"a\x01"
         "b",
         "a_b", false},
        {"x&AOk/AOk-y", "x#########y", false},
    };
    for (const Case& c : cases) {
        const auto [text, clean] = Repair(c.name, '_', '.', '#');
        EXPECT_EQ(text, c.repaired) << c.name;
        EXPECT_EQ(clean, c.clean) << c.name;
    }
}

TEST(MailboxNameTest, RepairLimitsDepthAndLength) {
    std::string deep = "a";
    for (int level = 1; level < kMailboxDepthLimit; ++level) {
        deep += "/a";
    }
    EXPECT_EQ(Repair(deep), std::make_pair(deep, true)) << "32 components";
    EXPECT_EQ(Repair(deep + "/b//c"), std::make_pair(deep + ".b..c", false))
        << "consecutive separators make one level and are all replaced";
    EXPECT_EQ(Repair("/" + deep), std::make_pair("/" + deep, true)) << "a leading separator opens no level";

    std::string longName(kMailboxNameLimit + 100, 'a');
    longName.replace(kMailboxNameLimit - 3, 4, "&AOk");
    EXPECT_FALSE(
        RepairMailboxName(longName.data(), static_cast<std::int32_t>(longName.size()), '_', '.', '_'));
    EXPECT_EQ(std::strlen(longName.c_str()), static_cast<std::size_t>(kMailboxNameLimit - 1));
    EXPECT_TRUE(Valid(longName.c_str())) << "the cut run is filled";

    char text[] = "a~b";
    EXPECT_FALSE(RepairMailboxName(text, -1, '_', '.', '_'));
    EXPECT_STREQ(text, "a_b");
    EXPECT_FALSE(RepairMailboxName(nullptr, -1, '_', '.', '_'));
    char empty[] = "";
    EXPECT_FALSE(RepairMailboxName(empty, -1, '_', '.', '_'));
}

}  // namespace
}  // namespace sorvan
