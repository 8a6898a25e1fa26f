/*
 * Pins down the date scanner in two ways: a table gives the exact result, final state and groups
 * for chosen texts, and a random run compares the scanner with a Python regular expression. The
 * tests between them cover what the matcher inherits, such as captures, error codes, subjects and
 * name lookups. Captures pile up in a matcher until a new subject is set, so the table and the
 * random run build a fresh matcher for each text. The random run needs the Python interpreter and
 * script named by the two SORVAN macros.
 */
#include "lib/base/time/date_time_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::PeerHex;
using testing::PeerUnhex;

// The groups a match captured, "-" for an empty group.
std::vector<std::string> Groups(DateTimeMatcher& matcher) {
    std::vector<std::string> groups;
    for (std::int32_t g = 0; g < DateTimeMatcher::kGroupCount; ++g) {
        // Index 0 is the first capture of the group, so after a second Match on the same subject
        // this would still read the first run's text.
        const char* text = matcher.GetCapture(g, 0);
        // A captured minus sign also comes out as "-"; in the zone sign group only the hours
        // beside it tell a sign from no capture.
        groups.push_back(text == nullptr ? "-" : text);
    }
    return groups;
}

// Runs each text through a new matcher and compares the state even on failure, since that number
// tells where the scan gave up.
TEST(DateTimeMatcherTest, StatesAndGroups) {
    struct Case {
        const char* text;
        std::int32_t result;
        std::int32_t state;
        std::vector<std::string> groups;  // checked on a match
    };
    // A failure inside a pushed state reports that state, not the one waiting below it: "123 Jan
    // 2020" takes "12" as the day, then finds "3" where kSpace wants a blank, and ends in 2. "1
    // Jan 20201" takes four year digits and ends in kYear, 9, on the fifth. An empty text ends in
    // 1, not 0, because kInitial moves on without reading anything.
    const Case cases[] = {
        {"Mon, 1 Jan 2020 10:20:30 +0100",
         0,
         16,
         {"Mon", "1", "Jan", "2020", "10", "20", "30", "+", "01", "00", "-"}},
        {"  tue ,01 feb 99", 0, 9, {"tue", "01", "feb", "99", "-", "-", "-", "-", "-", "-", "-"}},
        {"1 Jan 2020 10:20", 0, 14, {"-", "1", "Jan", "2020", "10", "20", "-", "-", "-", "-", "-"}},
        {"1 Jan 2020 10:20 :30", 0, 14, {"-", "1", "Jan", "2020", "10", "20", "30", "-", "-", "-", "-"}},
        {"1 Jan 2020 10:20: 30", 0, 14, {"-", "1", "Jan", "2020", "10", "20", "30", "-", "-", "-", "-"}},
        {"1 Jan 2020 10:20:30 -0530 (EST) ",
         0,
         16,
         {"-", "1", "Jan", "2020", "10", "20", "30", "-", "05", "30", "-"}},
        {"1 jAN 2020 10:20 gmt", 0, 16, {"-", "1", "jAN", "2020", "10", "20", "-", "-", "-", "-", "gmt"}},
        {"1 Jan 2020 10:20:30 +0100(x1)(y)\t",
         0,
         16,
         {"-", "1", "Jan", "2020", "10", "20", "30", "+", "01", "00", "-"}},
        {"Mon,1\tJan\t2020", 0, 9, {"Mon", "1", "Jan", "2020", "-", "-", "-", "-", "-", "-", "-"}},
        // The older forms RFC 5322 has receivers accept: zone names, a day name without its
        // comma, a one-digit hour, folded lines and comments of any text.
        {"1 Jan 2020 10:20:30 UT", 0, 16, {"-", "1", "Jan", "2020", "10", "20", "30", "-", "-", "-", "UT"}},
        {"1 Jan 2020 10:20 pdt", 0, 16, {"-", "1", "Jan", "2020", "10", "20", "-", "-", "-", "-", "pdt"}},
        {"1 Jan 2020 10:20 Z", 0, 16, {"-", "1", "Jan", "2020", "10", "20", "-", "-", "-", "-", "Z"}},
        {"1 Jan 2020 1:20", 0, 14, {"-", "1", "Jan", "2020", "1", "20", "-", "-", "-", "-", "-"}},
        {"Mon 1 Jan 2020", 0, 9, {"Mon", "1", "Jan", "2020", "-", "-", "-", "-", "-", "-", "-"}},
        {"Thu,\r\n 13\r\n Feb\r\n 1969\r\n 23:32\r\n -0330 (Newfoundland Time)",
         0,
         16,
         {"Thu", "13", "Feb", "1969", "23", "32", "-", "-", "03", "30", "-"}},
        {"1 Jan 2020 10:20:30 +0000 (Pacific Standard Time)",
         0,
         16,
         {"-", "1", "Jan", "2020", "10", "20", "30", "+", "00", "00", "-"}},
        {"1 Jan 2020 10:20:30 +0100 ( x)",
         0,
         16,
         {"-", "1", "Jan", "2020", "10", "20", "30", "+", "01", "00", "-"}},
        {"1 Jan 2020 10:20:30 +0100 ()",
         0,
         16,
         {"-", "1", "Jan", "2020", "10", "20", "30", "+", "01", "00", "-"}},
        {"1 Jan 2020 10:20:30 +0100 (a (b) \\) c)",
         0,
         16,
         {"-", "1", "Jan", "2020", "10", "20", "30", "+", "01", "00", "-"}},
        {"1 Jan 2020 ", -1, 10, {}},
        {"Monday, 1 Jan 2020", -1, 5, {}},
        {"1 Jan 20201", -1, 9, {}},
        {"1 Jan 2020 10:20:30 UTX", -1, 15, {}},
        {"1 Jan 2020 10:20:30 J", -1, 15, {}},
        {"1 Jan 2020 10:20:30 +01:00", -1, 18, {}},
        {"1 Jan 2020 123:20", -1, 4, {}},
        {"", -1, 1, {}},
        {"   ", -1, 1, {}},
        {"Mon", -1, 5, {}},
        {"Mon1 Jan 2020", -1, 5, {}},
        {"123 Jan 2020", -1, 2, {}},
        {"1 January 2020", -1, 2, {}},
        {"1 Jan 2", -1, 8, {}},
        {"1 Jan 2020 10 :20", -1, 4, {}},
        {"1 Jan 2020 10:2", -1, 11, {}},
        {"1 Jan 2020 10:20:3", -1, 13, {}},
        {"1 Jan 2020 10:20:30x", -1, 14, {}},
        {"1 Jan 2020 10:20:30 ", -1, 15, {}},
        {"1 Jan 2020 10:20:30 +1", -1, 17, {}},
        {"1 Jan 2020 10:20:30 +0100 (x", -1, 16, {}},
        {"1 Jan 2020 10:20:30 +0100 (x\\)", -1, 16, {}},
        {"1 Jan 2020 10:20:30 +0100 x)", -1, 16, {}},
        {"1 Jan 2020\r\n10:20", -1, 9, {}},
        {"1 Jan 2020 10:20\r\n", -1, 14, {}},
        {"Mon,", -1, 6, {}},
        {"1", -1, 2, {}},
        {"1 ", -1, 7, {}},
    };
    for (const Case& c : cases) {
        DateTimeMatcher matcher;
        matcher.SetSubject(c.text, false);
        EXPECT_EQ(matcher.Match(0), c.result) << "'" << c.text << "'";
        EXPECT_EQ(matcher.GetMatchState(), c.state) << "'" << c.text << "'";
        // A failed scan keeps the captures it made before it stopped, so the groups say something
        // about the text only on a match.
        if (c.result == 0) {
            EXPECT_EQ(Groups(matcher), c.groups) << "'" << c.text << "'";
        }
    }
}

// Follows one matcher through several subjects; the steps build on each other, so the expected
// counts depend on their order.
TEST(DateTimeMatcherTest, QueriesAndSubjects) {
    DateTimeMatcher matcher;
    // Match returns before it scans here, so the state stays at the -1 the matcher started with.
    EXPECT_EQ(matcher.Match(0), -1) << "no subject";
    EXPECT_EQ(matcher.GetMatchState(), -1);

    // A subject given by length is read only that far.
    const char text[] = "1 Jan 2020 10:20 trailing";
    // The first 16 bytes are "1 Jan 2020 10:20"; the scan finds its end there in kSec and never
    // sees " trailing".
    matcher.SetSubject(16, text, false);
    ASSERT_EQ(matcher.Match(0), 0);
    EXPECT_EQ(matcher.GetMatchState(), DateTimeMatcher::kSec);

    // Clears the thread's error code, so that the value checked below must come from the failed
    // GetCapture and not from an earlier call.
    SetLastError(0);
    // Group 3, the year, has one capture, so index 1 is the first one out of range.
    EXPECT_EQ(matcher.GetCapture(3, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(matcher.GetCapture(10, 0), nullptr);
    EXPECT_EQ(matcher.GetCapture(3, -1), nullptr);
    EXPECT_EQ(matcher.CaptureCount(3), 1);
    // A valid group without a capture counts 0, while a group number out of range gives -1.
    EXPECT_EQ(matcher.CaptureCount(6), 0);
    EXPECT_EQ(matcher.CaptureCount(-1), -1);
    std::int32_t start = 0;
    std::int32_t length = 0;
    ASSERT_EQ(matcher.GetCaptureSpan(3, 0, &start, &length), 0);
    // The year starts after "1 Jan ", six bytes into the subject.
    EXPECT_EQ(start, 6);
    EXPECT_EQ(length, 4);
    EXPECT_STREQ(matcher.DupCapture(2, 0).get(), "Jan");
    EXPECT_EQ(matcher.GetCaptureInPlace(2, 0), nullptr) << "the caller's text is not written to";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    // A second run appends a second set of captures.
    ASSERT_EQ(matcher.Match(0), 0);
    EXPECT_EQ(matcher.CaptureCount(3), 2);

    // Without a length the subject runs to its terminator, so " trailing" now counts. Setting it
    // also drops the two earlier sets of captures and puts the state back to -1.
    matcher.SetSubject(text, true);
    EXPECT_EQ(matcher.GetMatchState(), -1);
    EXPECT_EQ(matcher.CaptureCount(3), 0);
    EXPECT_EQ(matcher.Match(0), -1);
    // The blank after "10:20" leads to kSecSpace, where "trailing" is neither a sign nor a known
    // zone name.
    EXPECT_EQ(matcher.GetMatchState(), DateTimeMatcher::kSecSpace);
    // The month was captured before the scan failed and can still be read.
    ASSERT_EQ(matcher.CaptureCount(2), 1);
    char* month = matcher.GetCaptureInPlace(2, 0);
    ASSERT_NE(month, nullptr);
    EXPECT_STREQ(month, "Jan");

    // A long capture grows the capture buffer.
    const std::string longYear = "1 Jan 2020 10:20:30 +0100 (" + std::string(100, 'c') + ")";
    matcher.SetSubject(longYear.c_str(), false);
    EXPECT_EQ(matcher.Match(0), 0);
    // The text has no day name, so group 0 is empty and the whole subject, 128 bytes, becomes its
    // capture 0.
    EXPECT_EQ(matcher.AddCapture(0, 0, static_cast<std::int32_t>(longYear.size())), 0);
    EXPECT_EQ(matcher.GetCapture(0, 0), longYear);
    // The same length from offset 1 would end one byte beyond the subject.
    EXPECT_EQ(matcher.AddCapture(0, 1, static_cast<std::int32_t>(longYear.size())), -1) << "past the subject";
    EXPECT_EQ(matcher.AddCapture(DateTimeMatcher::kGroupCount, 0, 1), -1);
}

TEST(DateTimeMatcherTest, StateNames) {
    DateTimeMatcher matcher;
    EXPECT_STREQ(matcher.StateName(-1), "NoMatch");
    EXPECT_STREQ(matcher.StateName(0), "INITIAL");
    EXPECT_STREQ(matcher.StateName(9), "D_Year");
    EXPECT_STREQ(matcher.StateName(18), "D_OffHrs");
    EXPECT_EQ(matcher.StateName(19), nullptr);
    EXPECT_EQ(matcher.StateName(-2), nullptr);
    // The lookup is case-sensitive and does not know "NoMatch", so -1 here means an unknown name,
    // though StateName(-1) does return that text.
    EXPECT_EQ(matcher.StateIndex("D_MinColon"), 13);
    EXPECT_EQ(matcher.StateIndex("d_mincolon"), -1);
    EXPECT_EQ(matcher.StateIndex("NoMatch"), -1);
    // The groups of this matcher have numbers only, so both lookups by name come back empty.
    EXPECT_EQ(matcher.GroupName(0), nullptr);
    EXPECT_EQ(matcher.GroupIndex("day"), -1);
    // The text has 10 bytes against a limit of 5, so it is turned down although Match alone would
    // accept it.
    EXPECT_FALSE(ProtocolMatcher::Matches(matcher, "1 Jan 2020", 5)) << "longer than the limit";
    EXPECT_FALSE(ProtocolMatcher::Matches(matcher, nullptr, 5));
    EXPECT_TRUE(ProtocolMatcher::Matches(matcher, "x", 5)) << "state 1: the dates' failure in D_Init";
}

// Texts near the date-time form, mutated at random: the scanner accepts exactly what a regular
// expression of the same form (Python's re) accepts, with the same groups.
TEST(DateTimeMatcherTest, AgreesWithARegularExpression) {
    // Mixes valid tokens with near misses: "Jum" is no month, "20201" has a digit too many, "J" is
    // the one letter refused as a zone, and "\r\n" without a blank after it is no folded line.
    static const char* const kPieces[] = {
        "Mon", "tue", "SUN",   "Fri",   ",",    " ",   "  ",        "\t",      "1",     "01",
        "31",  "123", "Jan",   "fEb",   "Dec",  "Jum", "99",        "2020",    "20201", "10",
        ":",   "20",  "30",    " :",    ": ",   "+",   "-",         "0100",    "0530",  "GMT",
        "gmt", "UT",  "(EST)", "(x1)",  "()",   "(",   ")",         "x",       "7",     "EST",
        "pdt", "J",   "Z",     "\r\n ", "\r\n", "\\",  "(a (b) c)", "( \\) )", "9",     "UTC",
    };
    // Each shape is a date as it stands, so an unedited text must match. The seconds of 60 pass
    // because the scanner counts digits and does not check their range.
    static const char* const kShapes[] = {
        "Mon, 1 Jan 2020 10:20:30 +0100",
        "1 Jan 2020",
        "  tue ,01 feb 99",
        "1 Jan 2020 10:20",
        "1 Jan 2020 10:20 :30 GMT (c)",
        "Sun,31 Dec 1999 23:59:59 -0000 ",
        "Mon 1 Jan 2020 9:05:60 EST (Eastern (Standard) Time)",
        "Thu,\r\n 13 Feb\r\n 1969 23:32 A",
    };
    // A fixed seed makes a failure repeatable; the trace below prints it with the text.
    const unsigned seed = 4711;
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        std::string text =
            kShapes[std::uniform_int_distribution<std::size_t>(0, std::size(kShapes) - 1)(random)];
        const int edits = std::uniform_int_distribution<int>(0, 3)(random);
        for (int e = 0; e < edits; ++e) {
            const std::string piece =
                kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(random)];
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
            const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, 3)(random);
            // Replaces up to three bytes at a random place with a piece; a cut of 0 inserts, and a
            // place at the very end appends.
            text.replace(at, std::min(cut, text.size() - at), piece);
        }
        texts.push_back(text);
    }
    std::string requests;
    for (const std::string& text : texts) {
        // Hex keeps the line breaks and blanks of a text from splitting its one-line request.
        requests += "grammar " + PeerHex(text) + "\n";
    }
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_DATE_PEER, requests);
    // Answers are paired with texts by index, so a missing one would shift all that follow.
    ASSERT_EQ(answers.size(), texts.size());
    int matches = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", text '" + texts[i] + "'");
        DateTimeMatcher matcher;
        matcher.SetSubject(texts[i].c_str(), false);
        const bool matched = matcher.Match(0) == 0;
        // "!" is the peer's answer for no match; the first disagreement ends the test.
        ASSERT_EQ(matched, answers[i] != "!");
        if (!matched) {
            continue;
        }
        ++matches;
        std::vector<std::string> expected;
        std::size_t start = 0;
        // The peer sends ten fields, for groups 1 to 10. At the last one find returns npos, and
        // substr then takes the rest of the line.
        for (int g = 0; g < DateTimeMatcher::kGroupCount - 1; ++g) {
            const std::size_t end = answers[i].find(' ', start);
            const std::string field = answers[i].substr(start, end - start);
            expected.push_back(field == "-" ? "-" : PeerUnhex(field));
            start = end + 1;
        }
        std::vector<std::string> groups = Groups(matcher);
        groups.erase(groups.begin());  // the regular expression keeps no day name
        EXPECT_EQ(groups, expected);
    }
    // Out of 3000 texts, these bounds keep a run that accepts or refuses nearly everything from
    // passing as agreement.
    EXPECT_GT(matches, 300) << "enough of the texts are dates";
    EXPECT_LT(matches, 2700) << "enough of the texts are not";
}

}  // namespace
}  // namespace sorvan
