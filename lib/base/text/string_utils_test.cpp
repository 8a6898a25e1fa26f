/*
 * Runs the text functions mostly over tables of inputs and expected results. Functions that write
 * in place get a std::string filled afresh before each call, so that one call's terminators cannot
 * affect the next. The copying functions' results go into a unique_ptr to an array, which frees
 * them with the delete[] that new[] requires. Null arguments are tried outside the tables, because
 * the rows pass through std::string, which cannot be built from null.
 */
#include "lib/base/text/string_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

using Text = std::unique_ptr<char[]>;

TEST(StrDupTest, CopiesAndCuts) {
    const Text copy(StrDupNew("hello"));
    EXPECT_STREQ(copy.get(), "hello");
    EXPECT_EQ(StrDupNew(nullptr), nullptr);
    const Text empty(StrDupNew(""));
    EXPECT_STREQ(empty.get(), "");

    struct Case {
        std::size_t n;
        const char* expected;
    };
    // An n of 0 still yields an allocated empty text, not null, and an n beyond the end stops at
    // the terminator.
    for (const Case& c : {Case{0, ""}, Case{3, "hel"}, Case{5, "hello"}, Case{100, "hello"}}) {
        const Text cut(StrNDup("hello", c.n));
        EXPECT_STREQ(cut.get(), c.expected);
    }
    EXPECT_EQ(StrNDup(nullptr, 3), nullptr);
    // Nothing past n characters is read: the source below has no terminator.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    const Text four(StrNDup(unterminated, 4));
    EXPECT_STREQ(four.get(), "abcd");
}

TEST(CaseMappingTest, MapsAsciiLettersOnly) {
    // The characters '@', '[', '`' and '{' are the direct neighbours of A, Z, a and z in ASCII, so
    // a range check off by one would change them. The bytes above 0x7F must stay whatever encoding
    // they belong to.
    std::string text = "Mixed Case 123 \xC3\x84\xE9 [@`{]";
    ToLowerInPlace(text);
    EXPECT_EQ(text, "mixed case 123 \xC3\x84\xE9 [@`{]");
    ToUpperInPlace(text);
    EXPECT_EQ(text, "MIXED CASE 123 \xC3\x84\xE9 [@`{]");
}

TEST(WildcardToRegexTest, EscapesDotsAndWidensStars) {
    struct Case {
        const char* wildcard;
        const char* regex;
    };
    // An empty pattern becomes "^$", which matches only an empty text. In "a**b***" a star that
    // follows another star adds nothing, so each run leaves a single ".*".
    const Case cases[] = {
        {"", "^$"},           {"*", "^.*$"},      {"*.example.com", "^.*\\.example\\.com$"},
        {"a?b+c", "^a?b+c$"}, {"..", "^\\.\\.$"}, {"a**b***", "^a.*b.*$"},  // a run of stars is one
    };
    for (const Case& c : cases) {
        std::string text = c.wildcard;
        WildcardToRegex(text);
        EXPECT_EQ(text, c.regex);
    }
}

TEST(TrimTest, CutsBlanksAtBothEnds) {
    struct Case {
        const char* input;
        const char* trimmed;
        const char* token;
    };
    const Case cases[] = {
        {"", "", ""},
        {" \t\r\n", "", ""},
        {"abc", "abc", "abc"},
        {"  a b \r\n", "a b", "a"},
        {"\tone\ttwo", "one\ttwo", "one"},
        {"x ", "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string buffer = c.input;
        EXPECT_STREQ(Trim(buffer.data()), c.trimmed);
        // Trim may have written a terminator into the buffer, so FirstToken needs the input again.
        buffer = c.input;
        EXPECT_STREQ(FirstToken(buffer.data()), c.token);
    }
    EXPECT_EQ(Trim(nullptr), nullptr);
    EXPECT_EQ(FirstToken(nullptr), nullptr);
}

TEST(QuoteEscapeTest, EscapesWithinTheLimit) {
    struct Case {
        const char* source;
        std::size_t size;
        int result;
        // The expected *size after the call: the written length on success, but the untouched
        // input size on failure, hence 10 in the failing rows of size 10.
        std::size_t written;
        const char* destination;
    };
    // With size 10 the limit is 7. In "abcdef\"" the quote is reached with 6 written, so its pair
    // fills places 6 and 7 and the terminator takes place 8. In "abcdefg\"" 7 are already written,
    // so the quote is left over and the call fails. Size 3 gives a limit of 0, where only an empty
    // source fits.
    const Case cases[] = {
        {"say \"hi\"", 32, 0, 10, "say \\\"hi\\\""},
        {"a\"", 6, 0, 3, "a\\\""},  // the quote and its backslash both count
        {"c:\\dir", 32, 0, 7, "c:\\\\dir"},
        {"", 1, 0, 0, ""},
        {"abcdefg", 10, 0, 7, "abcdefg"},      // size - 3 characters: fits
        {"abcdefgh", 10, -1, 10, "abcdefg"},   // one more does not
        {"abcdef\"", 10, 0, 8, "abcdef\\\""},  // a pair may start at the last place
        {"abcdefg\"", 10, -1, 10, "abcdefg"},
        {"x", 3, -1, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // The 8 extra bytes catch a write past the stated size while keeping it inside the vector.
        std::vector<char> destination(c.size + 8, '#');
        std::size_t size = c.size;
        // The error is set only on failure, so it is cleared here for the successful rows to
        // expect 0.
        SetLastError(0);
        EXPECT_EQ(QuoteEscape(c.source, destination.data(), &size), c.result);
        EXPECT_EQ(size, c.written);
        EXPECT_STREQ(destination.data(), c.destination);
        for (std::size_t i = c.size; i < destination.size(); ++i) {
            EXPECT_EQ(destination[i], '#') << "written past the size at " << i;
        }
        EXPECT_EQ(GetLastError(), c.result < 0 ? ERROR_INSUFFICIENT_BUFFER : 0u);
    }
    char one = '#';
    std::size_t size = 0;
    EXPECT_EQ(QuoteEscape("", &one, &size), -1);
    // With size 0 not even a terminator may be written.
    EXPECT_EQ(one, '#');
    EXPECT_EQ(QuoteEscape(nullptr, &one, &size), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(UnquoteTest, DropsTheEndsOfQuotedTexts) {
    struct Case {
        const char* input;
        int result;
        const char* output;
    };
    // For "\"ab" the length is 3, so one character is moved down and 'b' is dropped as if it were
    // the closing quote. A lone quote has no second character to drop and is emptied separately.
    const Case cases[] = {
        {"\"abc\"", 0, "abc"}, {"\"\"", 0, ""},
        {"\"", 0, ""},         {"\"ab", 0, "a"},  // the last character goes whatever it is
        {"abc\"", 1, "abc\""}, {"", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string buffer = c.input;
        EXPECT_EQ(Unquote(buffer.data()), c.result);
        EXPECT_STREQ(buffer.c_str(), c.output);
    }
    EXPECT_EQ(Unquote(nullptr), 1);
}

TEST(SplitTokensTest, AppendsRunsBetweenDelimiters) {
    struct Case {
        std::string text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    // With no delimiters the search for an end finds none, so the whole text is one token. The row
    // with a zero byte gives its length explicitly, because a plain literal would end at that
    // byte.
    const Case cases[] = {
        {"", ", ", {}},
        {",,, ", ", ", {}},
        {"a,b c", ", ", {"a", "b", "c"}},
        {"  lead,,trail  ", ", ", {"lead", "trail"}},
        {"one", ",", {"one"}},
        {"a,b", "", {"a,b"}},
        {std::string("a\0b,c", 5), ",", {std::string("a\0b", 3), "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The entry already present shows that tokens are appended and the vector is not cleared.
        std::vector<std::string> tokens = {"kept"};
        SplitTokens(c.text, tokens, c.delimiters);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(tokens, expected);
    }
}

TEST(SplitAddressTest, SplitsAtTheLastUnescapedAt) {
    struct Case {
        const char* address;
        bool result;
        const char* local;   // null: no local part
        const char* domain;  // null: no domain
    };
    // "user@" yields an empty domain, while "plain" yields a null one, so callers can tell the two
    // apart. In the escaped row the text holds one backslash before the '@', which therefore stays
    // in the local part.
    const Case cases[] = {
        {"user@example.com", true, "user", "example.com"},
        {"\"a@b\"@example.com", true, "\"a@b\"", "example.com"},
        {"user@", true, "user", ""},
        {"@example.com", false, nullptr, nullptr},
        {"user\\@example.com", true, "user\\@example.com", nullptr},
        {"plain", true, "plain", nullptr},
        {"", true, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string buffer = c.address;
        // The outputs start non-null, so a null found afterwards must have been written by
        // SplitAddress.
        char* local = reinterpret_cast<char*>(1);
        char* domain = reinterpret_cast<char*>(1);
        EXPECT_EQ(SplitAddress(buffer.data(), &local, &domain), c.result);
        if (c.local == nullptr) {
            EXPECT_EQ(local, nullptr);
        } else {
            // The local part is the caller's buffer itself, cut in place, and not a copy to be
            // freed.
            EXPECT_EQ(local, buffer.data());
            EXPECT_STREQ(local, c.local);
        }
        if (c.domain == nullptr) {
            EXPECT_EQ(domain, nullptr);
        } else {
            ASSERT_NE(domain, nullptr);
            EXPECT_STREQ(domain, c.domain);
        }
    }
    char* local = nullptr;
    char* domain = nullptr;
    EXPECT_FALSE(SplitAddress(nullptr, &local, &domain));
}

}  // namespace
}  // namespace sorvan
