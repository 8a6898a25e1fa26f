/*
 * Tests the name matchers, the validators and DomainName built on them, and IsValidEmailAddress,
 * which takes a user name and a domain joined by '@'. Most tests walk a table of texts with the
 * expected verdict, and the length limits are probed on both sides of the boundary. The address
 * tests repeat many of the name cases inside whole addresses, so that both levels are held to the
 * same verdicts.
 */
#include "lib/base/text/name_matchers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/text/email_address.h"

namespace sorvan {
namespace {

// The text is a std::string so that a table can also hold computed names, such as a run of 64
// letters.
struct NameCase {
    std::string text;
    bool valid;
};

TEST(NameMatchersTest, UserNames) {
    // The backslash cases differ in what follows: '@' or a blank is escaped and passes, while a
    // line feed or the end of the text fails. Double quotes are not atom characters, so a quoted
    // name is refused.
    const NameCase cases[] = {
        {"john.doe", true},   {"o'neil", true},
        {"a\\@b", true},      {"john\nx", false},
        {"a\\ b", true},      {"!#$%&'*-/=?^_`{|}~", true},
        {"john..doe", false}, {".john", false},
        {"john.", false},     {"a b", false},
        {"a+b", true},        {"\"quoted\"", false},
        {"", false},          {"a\\", false},
        {"a\\\nb", false},    {"caf\xc3\xa9", false},
        {"a@b", false},       {"a,b", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(IsValidUserName(c.text.c_str(), 256), c.valid) << c.text;
    }
    EXPECT_FALSE(IsValidUserName(nullptr, 256));
    // The limit is inclusive: four bytes pass a limit of 4 and five do not.
    EXPECT_TRUE(IsValidUserName("abcd", 4));
    EXPECT_FALSE(IsValidUserName("abcde", 4));
}

TEST(NameMatchersTest, DomainNames) {
    // An underscore is accepted inside a label but not at either end, and a label of digits alone
    // is enough. The 64-letter label passes the matcher itself and is refused by the length check
    // on its capture.
    const NameCase cases[] = {
        {"example.com", true},
        {"mail_1.example-x.org", true},
        {"localhost", true},
        {"123", true},
        {"a.b\nzz z", false},
        {"example.com.", false},
        {"-a.com", false},
        {"a-.com", false},
        {"a..b", false},
        {"", false},
        {".", false},
        {"a b.com", false},
        {"ex\xc3\xa4mple.com", false},
        {"_a.com", false},
        {"a_.com", false},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(IsValidDomainName(c.text.c_str()), c.valid) << c.text;
    }
    // Starts with "a" and adds two bytes at a time, so the length runs 1, 3, 5 and lands exactly
    // on 255.
    std::string longest;
    while (longest.size() < 255) {
        longest += longest.empty() ? "a" : ".a";
    }
    EXPECT_EQ(longest.size(), 255U);
    EXPECT_TRUE(IsValidDomainName(longest.c_str()));
    // The extra letter only turns the last label into "aa", which is valid, so the total of 256
    // bytes is what fails.
    EXPECT_FALSE(IsValidDomainName((longest + "a").c_str()));
    EXPECT_FALSE(IsValidDomainName(nullptr));
}

TEST(NameMatchersTest, CapturesAndStates) {
    DomainnameMatcher domain;
    domain.SetSubject("mail.example.com", true);
    EXPECT_EQ(domain.Match(0), -1);
    EXPECT_EQ(domain.GetMatchState(), kNameMatched);
    ASSERT_EQ(domain.CaptureCount(0), 3);
    EXPECT_STREQ(domain.GetCapture(0, 1), "example");
    // The matcher is used again, so its state must move from matched to failed. The label in
    // "bad-" measures 3 and the hyphen is left over.
    domain.SetSubject("bad-", true);
    domain.Match(0);
    EXPECT_EQ(domain.GetMatchState(), kNameFailed);

    UsernameMatcher user;
    // With no subject set, Match returns before it sets a state, and the -1 seen here is none of
    // the NameMatchState values.
    EXPECT_EQ(user.Match(0), -1);
    EXPECT_EQ(user.GetMatchState(), -1);
    user.SetSubject("john.doe", true);
    user.Match(0);
    EXPECT_EQ(user.GetMatchState(), kNameMatched);
    EXPECT_STREQ(user.GetCapture(0, 0), "john.doe");
    // A NUL inside a counted subject is a byte after the name like any other.
    user.SetSubject(6, "john\0x", true);
    // The name ends at the NUL after 4 bytes while the subject counts 6, so the match fails; a
    // terminated text would have hidden the tail.
    user.Match(0);
    EXPECT_EQ(user.GetMatchState(), kNameFailed);
}

// Whatever follows a valid address must fail it: a line break would carry a second header line
// into whatever the validated address is written to.
TEST(EmailAddressTest, Tails) {
    // The '+' rows show that it is an ordinary atom character, even as a whole word. "john+."
    // fails for its trailing dot, not for the '+'.
    const NameCase cases[] = {
        {"john@example.com", true},
        {"john\nBcc: x@example.com", false},
        {"john@example.com\n", false},
        {"john@example.com\r\n", false},
        {"john@example.com\r\nBcc: x@example.com", false},
        {"john\r\n@example.com", false},
        {"john@example.com ", false},
        {" john@example.com", false},
        {"john@example.com\t", false},
        {"john@example.com, x@example.com", false},
        {"john@example.com x@example.com", false},
        {"john@example.com\nx@example.com", false},
        {"john+tag@example.com", true},
        {"+@example.com", true},
        {"a+b+c.d@example.com", true},
        {"john+@example.com", true},
        {"john.+@example.com", true},
        {"john+.@example.com", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(IsValidEmailAddress(c.text.c_str()), c.valid) << c.text;
    }
}

// The names' cases hold whole addresses too: each user name before "@example.com", each domain
// after "user@".
TEST(EmailAddressTest, NameCasesInAddresses) {
    // In the case with the escaped '@', that character belongs to the user name, so the address
    // must be divided at the later, unescaped one.
    const NameCase users[] = {
        {"john.doe", true},    {"o'neil", true}, {"a\\@b", true},    {"a+b", true},
        {"john..doe", false},  {".john", false}, {"john.", false},   {"a b", false},
        {"\"quoted\"", false}, {"", false},      {"john\nx", false}, {"john\r\n", false},
    };
    for (const NameCase& c : users) {
        const std::string address = c.text + "@example.com";
        EXPECT_EQ(IsValidEmailAddress(address.c_str()), c.valid) << address;
    }
    const NameCase domains[] = {
        {"example.com", true},    {"mail_1.example-x.org", true},
        {"localhost", true},      {"123", true},
        {"example.com.", false},  {"-a.com", false},
        {"a-.com", false},        {"a..b", false},
        {"example.com\n", false}, {std::string(64, 'a') + ".com", false},
    };
    for (const NameCase& c : domains) {
        // "user" is valid by itself, so the verdict on the address rests on the domain alone.
        const std::string address = "user@" + c.text;
        EXPECT_EQ(IsValidEmailAddress(address.c_str()), c.valid) << address;
    }
}

TEST(NameMatchersTest, CopyIfValidUsername) {
    const std::unique_ptr<char[]> copy = CopyIfValidUsername("a+b.c");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "a+b.c");
    EXPECT_EQ(CopyIfValidUsername("a b"), nullptr);
    EXPECT_EQ(CopyIfValidUsername("john\nx"), nullptr);
    EXPECT_EQ(CopyIfValidUsername(nullptr), nullptr);
    // The argument is a temporary that lives to the end of the statement, long enough for the call
    // to copy from it. 256 bytes is the last length accepted.
    EXPECT_NE(CopyIfValidUsername(std::string(256, 'u').c_str()), nullptr);
    EXPECT_EQ(CopyIfValidUsername(std::string(257, 'u').c_str()), nullptr);
}

TEST(NameMatchersTest, SameOrSubdomain) {
    struct Case {
        const char* domain;
        const char* name;
        bool allowEqual;
        bool expected;
    };
    // The leading-dot name ".example.com" counts as a subdomain because only the byte before the
    // common end is looked at; the name itself is not validated. Two empty texts are equal, so
    // `allowEqual` decides.
    const Case cases[] = {
        {"example.com", "mail.example.com", false, true},
        {"example.com", "a.b.example.com", false, true},
        {"example.com", "badexample.com", false, false},
        {"example.com", "example.com", false, false},
        {"example.com", "example.com", true, true},
        {"example.com", "com", true, false},
        {"example.com", "mail.EXAMPLE.com", false, false},
        {"example.com", ".example.com", false, true},
        {"", "", true, true},
        {nullptr, "example.com", true, false},
        {"example.com", nullptr, true, false},
    };
    for (const Case& c : cases) {
        // Building a std::string from a null pointer is undefined, so the null cases need a
        // substitute text for the trace.
        SCOPED_TRACE(std::string(c.domain ? c.domain : "(null)") + " / " + (c.name ? c.name : "(null)"));
        EXPECT_EQ(IsSameOrSubdomain(c.domain, c.name, c.allowEqual), c.expected);
    }
}

TEST(DomainNameTest, FromTextLabelsAndParents) {
    DomainName name = DomainName::FromText("mail.example.com");
    ASSERT_FALSE(name.Empty());
    EXPECT_EQ(name.LabelCount(), 3);
    // Each result is compared before the next call, because all calls of Label on one value share
    // a buffer.
    EXPECT_STREQ(name.Label(0), "mail");
    EXPECT_STREQ(name.Label(1), "example");
    EXPECT_STREQ(name.Label(2), "com");
    EXPECT_EQ(name.Label(3), nullptr);
    EXPECT_EQ(name.Label(-1), nullptr);
    EXPECT_STREQ(name.LabelSuffix(1), "example.com");
    EXPECT_EQ(name.LabelSuffix(3), nullptr);

    // The parent is a separate value with its own text and offsets, so its label 0 is "example",
    // which is label 1 of the original.
    const std::unique_ptr<DomainName> parent = name.Parent(1);
    ASSERT_NE(parent, nullptr);
    EXPECT_STREQ(parent->Text(), "example.com");
    EXPECT_EQ(parent->LabelCount(), 2);
    EXPECT_STREQ(parent->Label(0), "example");
    EXPECT_STREQ(parent->LabelSuffix(1), "com");
    // Starting at label 2 would leave "com" alone, and a parent keeps at least two labels.
    EXPECT_EQ(name.Parent(2), nullptr);
    EXPECT_EQ(name.Parent(-1), nullptr);
    EXPECT_NE(name.Parent(0), nullptr);

    for (const char* bad : {"example.com.", "a..b", "", "john\nexample.com", "a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(DomainName::FromText(bad).Empty());
    }
    EXPECT_TRUE(DomainName::FromText(nullptr).Empty());
    DomainName local = DomainName::FromText("localhost");
    EXPECT_EQ(local.LabelCount(), 1);
    // A name of one label has no parent, not even from index 0.
    EXPECT_EQ(local.Parent(0), nullptr);

    std::string longest;
    while (longest.size() < 255) {
        longest += longest.empty() ? "a" : ".a";
    }
    // 128 one-letter labels start at 0, 2, 4 and so on up to 254, which exercises the largest
    // count and offset the byte-sized fields have to hold.
    DomainName most = DomainName::FromText(longest.c_str());
    EXPECT_EQ(most.LabelCount(), 128);
    EXPECT_STREQ(most.LabelSuffix(127), "a");
    name.Clear();
    EXPECT_TRUE(name.Empty());
    EXPECT_EQ(name.LabelCount(), 0);
    // The count is 0 after Clear, so the index is refused before the released text could be read.
    EXPECT_EQ(name.Label(0), nullptr);
}

TEST(DomainNameTest, FromLabels) {
    const char* three[] = {"mail", "example", "com"};
    DomainName joined = DomainName::FromLabels(three, 3);
    EXPECT_STREQ(joined.Text(), "mail.example.com");
    EXPECT_EQ(joined.LabelCount(), 3);
    EXPECT_STREQ(joined.Label(2), "com");

    // Two elements give three labels: the dot inside "example.com" separates labels just like the
    // dot added by the join.
    const char* dotted[] = {"mail", "example.com"};
    DomainName taken = DomainName::FromLabels(dotted, 2);
    EXPECT_STREQ(taken.Text(), "mail.example.com");
    EXPECT_EQ(taken.LabelCount(), 3);
    EXPECT_STREQ(taken.LabelSuffix(2), "com");

    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    const char* longLabel[] = {label63.c_str(), "com"};
    // The joined name has 67 bytes, far below the total limit, so this pair and the next one test
    // the limit on a single element.
    EXPECT_FALSE(DomainName::FromLabels(longLabel, 2).Empty());
    const char* tooLong[] = {label64.c_str(), "com"};
    EXPECT_TRUE(DomainName::FromLabels(tooLong, 2).Empty());
    // One bad element empties the whole result; the valid "mail" before it is not kept.
    const char* bad[] = {"mail", "-x"};
    EXPECT_TRUE(DomainName::FromLabels(bad, 2).Empty());
    const char* withNull[] = {"mail", nullptr};
    EXPECT_TRUE(DomainName::FromLabels(withNull, 2).Empty());
    EXPECT_TRUE(DomainName::FromLabels(three, 0).Empty());
    EXPECT_TRUE(DomainName::FromLabels(nullptr, 1).Empty());

    // Four 63-byte labels join to 255 bytes; a fifth label passes 255.
    const char* four[] = {label63.c_str(), label63.c_str(), label63.c_str(), label63.c_str()};
    // 4 * 63 letters and 3 dots make 255. The temporary DomainName lives until the end of the
    // statement, so Text() is still valid while it is copied.
    EXPECT_EQ(std::string(DomainName::FromLabels(four, 4).Text()).size(), 255U);
    // The dot and the "a" bring the joined text to 257 bytes.
    const char* five[] = {label63.c_str(), label63.c_str(), label63.c_str(), label63.c_str(), "a"};
    EXPECT_TRUE(DomainName::FromLabels(five, 5).Empty());
    std::vector<const char*> many(129, "a");
    EXPECT_TRUE(DomainName::FromLabels(many.data(), 129).Empty());
    // 128 letters and 127 dots make 255 bytes, so the label count and the total length reach their
    // limits together.
    EXPECT_EQ(DomainName::FromLabels(many.data(), 128).LabelCount(), 128);
}

TEST(EmailAddressTest, Table) {
    const NameCase cases[] = {
        {"john.doe@example.com", true},
        {"a@b", true},
        {"a\\@b@example.com", true},
        {"@example.com", false},
        {"a\\@example.com", false},
        {"john@", false},
        {"john", false},
        {"a@", false},
        {"ab", false},
        {"john doe@example.com", false},
        {"john@example.com.", false},
        {std::string(256, 'u') + "@example.com", true},
        {std::string(257, 'u') + "@example.com", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(IsValidEmailAddress(c.text.c_str()), c.valid) << c.text;
    }
    EXPECT_FALSE(IsValidEmailAddress(nullptr));
    const std::string address = "someone@example.com";
    EXPECT_TRUE(IsValidEmailAddress(address.c_str()));
    // The check must leave the caller's text as it was, including the '@' between the two halves.
    EXPECT_EQ(address, "someone@example.com");
}

}  // namespace
}  // namespace sorvan
