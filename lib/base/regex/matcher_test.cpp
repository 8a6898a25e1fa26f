/*
 * Checks the matcher through its public calls: compile errors, captures, UTF-8 and case handling,
 * the stored subject and the texts for engine failures. Most tests build a matcher, run it on a
 * short text and compare the result with the count, the captured strings or the message. PCRE2
 * itself is included for its error codes, which the last test feeds straight to MatchErrorText.
 */
#include "lib/base/regex/matcher.h"

// Has to stand before pcre2.h, which needs the width to choose its names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <stdexcept>
#include <string>

#include "lib/base/core/errors.h"

namespace sorvan {
namespace {

TEST(MatcherTest, BadPatternThrowsWithTheEngineMessage) {
    try {
        // The group is never closed, so the constructor must throw and the next line is not
        // reached.
        Matcher matcher("a(b", false);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid matcher pattern");
        EXPECT_EQ(GetLastError(), ERROR_TEXT_SET);
        // The matcher no longer exists here, so the engine's message is read from the thread's
        // error text.
        EXPECT_NE(std::string(GetLastErrorText()).find("missing closing parenthesis"), std::string::npos)
            << GetLastErrorText();
    }

    Matcher matcher;
    EXPECT_FALSE(matcher.IsCompiled());
    EXPECT_EQ(matcher.Compile("ab)", false), -1);
    EXPECT_NE(std::string(matcher.LastMessage()).find("unmatched closing parenthesis"), std::string::npos);
    // The stray parenthesis is the third character, at offset 2 counted from 0.
    EXPECT_EQ(matcher.ErrorOffset(), 2);
    EXPECT_EQ(matcher.Compile(nullptr, false), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // The null pattern also cleared the message of the failed compile before it.
    EXPECT_EQ(matcher.LastMessage(), nullptr);
    // A pattern that is not UTF-8 is refused, never compiled unchecked.
    EXPECT_EQ(matcher.Compile("a\xff", false), -1);
    EXPECT_NE(matcher.LastMessage(), nullptr);
}

TEST(MatcherTest, WholeDateTextMatches) {
    Matcher matcher("[1-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]", false);
    EXPECT_EQ(matcher.Match("2024-05-17"), 1);
    // The pattern has no groups, so the whole match is the only entry.
    EXPECT_EQ(matcher.MatchCount(), 1);
    // Four digits must precede the first dash and there are just two, so even an unanchored search
    // finds nothing. The count of the earlier match is reset.
    EXPECT_EQ(matcher.Match("24-05-17"), 0);
    EXPECT_EQ(matcher.MatchCount(), 0);
}

TEST(MatcherTest, Captures) {
    struct Case {
        const char* pattern;
        const char* subject;
        std::vector<const char*> captures;  // null: an empty or unset substring
    };
    // In the first case (a)? takes no part and (b*) matches nothing, so both give null, yet they
    // keep their places before "c". The last case counts on captures being cut between characters,
    // not inside their bytes.
    const Case cases[] = {
        {"(a)?(b*)(c)", "c", {"c", nullptr, nullptr, "c"}},
        {"(\\d+)-(\\d+)", "x 12-345 y", {"12-345", "12", "345"}},
        {"(x)|(y)", "y", {"y", nullptr, "y"}},
        {"\u00e9(.)", "a\u00e9\u00fcb", {"\u00e9\u00fc", "\u00fc"}},
    };
    for (const Case& c : cases) {
        Matcher matcher(c.pattern, false);
        Captures captures;
        ASSERT_EQ(matcher.Match(c.subject, -1, &captures), 1) << c.pattern;
        ASSERT_EQ(captures.Count(), static_cast<std::int32_t>(c.captures.size())) << c.pattern;
        EXPECT_EQ(matcher.MatchCount(), captures.Count());
        for (std::size_t i = 0; i < c.captures.size(); ++i) {
            if (c.captures[i] == nullptr) {
                EXPECT_EQ(captures.At(static_cast<std::int32_t>(i)), nullptr) << c.pattern << " " << i;
            } else {
                EXPECT_STREQ(captures.At(static_cast<std::int32_t>(i)), c.captures[i])
                    << c.pattern << " " << i;
            }
        }
        // One step outside either end gives null rather than a read past the entries.
        EXPECT_EQ(captures.At(-1), nullptr);
        EXPECT_EQ(captures.At(captures.Count()), nullptr);
    }

    // A capture stops at a terminator inside the subject.
    Matcher matcher("b.c", false);
    Captures captures;
    // The explicit length 5 takes the search past the zero byte; the dot matches that byte, and
    // the copy then ends at it, leaving "b".
    ASSERT_EQ(matcher.Match("ab\0cd", 5, &captures), 1);
    EXPECT_STREQ(captures.At(0), "b");
    captures.Clear();
    EXPECT_EQ(captures.Count(), 0);
}

TEST(MatcherTest, EveryGroupIsReported) {
    // 300 groups: more than an offset vector of 768 integers would have room for.
    std::string pattern;
    for (int i = 0; i < 300; ++i) {
        pattern += "(a)";
    }
    Matcher matcher(pattern.c_str(), false);
    Captures captures;
    // The temporary subject dies with this statement; the captures hold copies and can be read
    // afterwards.
    ASSERT_EQ(matcher.Match(std::string(300, 'a').c_str(), -1, &captures), 1);
    // 300 groups and the whole match.
    EXPECT_EQ(matcher.MatchCount(), 301);
    EXPECT_STREQ(captures.At(300), "a");
}

TEST(MatcherTest, CaseAndUtf8) {
    Matcher caseless("stra\u00dfe", true);
    // The sharp s is the same in both texts, and the letters around it differ only in case.
    EXPECT_EQ(caseless.Match("STRA\u00dfE"), 1);
    Matcher exact("strasse", false);
    EXPECT_EQ(exact.Match("STRASSE"), 0);
    // The anchors allow exactly one character, so two bytes can match only when they are decoded
    // as UTF-8.
    Matcher one("^.$", false);
    EXPECT_EQ(one.Match("\u00e9"), 1) << "one character of two bytes";
    // The byte 0xFF never occurs in UTF-8, so this is an error and not a mere mismatch.
    EXPECT_EQ(one.Match("\xff"), -1);
    EXPECT_STREQ(one.LastMessage(), "Bad UTF8");
    EXPECT_EQ(one.MatchCount(), 0);
}

TEST(MatcherTest, StoredSubject) {
    Matcher matcher("^ab$", false);
    EXPECT_EQ(matcher.MatchSubject(), -1);
    EXPECT_STREQ(matcher.LastMessage(), "Subject not set");
    EXPECT_EQ(matcher.SetSubject(nullptr), -1);
    // 600 characters make the stored buffer grow; the shorter subject below then reuses it.
    ASSERT_EQ(matcher.SetSubject(std::string(600, 'x').c_str()), 0);
    EXPECT_EQ(matcher.MatchSubject(), 0);
    // Only "ab" is kept. The $ matches after it because the stored length, not the older text
    // further on in the buffer, sets the end.
    ASSERT_EQ(matcher.SetSubject("abc", 2), 0);
    EXPECT_EQ(matcher.MatchSubject(), 1) << "the shorter subject replaces the longer one";
    EXPECT_EQ(matcher.MatchCount(), 1);
}

TEST(MatcherTest, MatchErrors) {
    Matcher empty;
    EXPECT_EQ(empty.Match("a"), -1);
    EXPECT_STREQ(empty.LastMessage(), "Null error");
    Matcher matcher("a", false);
    EXPECT_EQ(matcher.Match(nullptr), -1);
    EXPECT_STREQ(matcher.LastMessage(), "Null error");

    // The nested repeats can split 40 letters in exponentially many ways, and the "!" keeps each
    // from reaching the $, so the engine gives up at its limit.
    Matcher backtracking("(a+)+$", false);
    EXPECT_EQ(backtracking.Match((std::string(40, 'a') + "!").c_str()), -1);
    EXPECT_STREQ(backtracking.LastMessage(), "Match limit");
}

TEST(MatcherTest, ErrorTexts) {
    struct Case {
        int result;
        const char* text;
    };
    // Both ends of the UTF-8 range are tried, and codes without a text of their own, known or not,
    // must fall to "Matching error".
    const Case cases[] = {
        {1, nullptr},
        {0, nullptr},
        {PCRE2_ERROR_NOMATCH, nullptr},
        {PCRE2_ERROR_NULL, "Null error"},
        {PCRE2_ERROR_BADOPTION, "Bad option"},
        {PCRE2_ERROR_BADMAGIC, "Invalid compiled pattern"},
        {PCRE2_ERROR_BADMODE, "Invalid compiled pattern"},
        {PCRE2_ERROR_INTERNAL, "Unknown node"},
        {PCRE2_ERROR_NOMEMORY, "Not enough memory"},
        {PCRE2_ERROR_MATCHLIMIT, "Match limit"},
        {PCRE2_ERROR_UTF8_ERR1, "Bad UTF8"},
        {PCRE2_ERROR_UTF8_ERR21, "Bad UTF8"},
        {PCRE2_ERROR_DEPTHLIMIT, "Matching error"},
        {PCRE2_ERROR_PARTIAL, "Matching error"},
        {-1000, "Matching error"},
    };
    for (const Case& c : cases) {
        // EXPECT_STREQ would not say that null is the expected value, so it has a check of its
        // own.
        if (c.text == nullptr) {
            EXPECT_EQ(MatchErrorText(c.result), nullptr) << c.result;
        } else {
            EXPECT_STREQ(MatchErrorText(c.result), c.text) << c.result;
        }
    }
}

}  // namespace
}  // namespace sorvan
