#include "lib/base/text/name_matchers.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/text/email_address.h"

namespace sorvan {
namespace {

struct NameCase {
    std::string text;
    bool valid;
};

TEST(NameMatchersTest, UserNames) {
    const NameCase cases[] = {
        {"john.doe", true},   {"o'neil", true},
        {"a\\@b", true},      {"john\nx", true},
        {"a\\ b", true},      {"!#$%&'*-/=?^_`{|}~", true},
        {"john..doe", false}, {".john", false},
        {"john.", false},     {"a b", false},
        {"a+b", false},       {"\"quoted\"", false},
        {"", false},          {"a\\", false},
        {"a\\\nb", false},    {"caf\xc3\xa9", false},
        {"a@b", false},       {"a,b", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(IsValidUserName(c.text.c_str(), 256), c.valid) << c.text;
    }
    EXPECT_FALSE(IsValidUserName(nullptr, 256));
    EXPECT_TRUE(IsValidUserName("abcd", 4));
    EXPECT_FALSE(IsValidUserName("abcde", 4));
}

TEST(NameMatchersTest, DomainNames) {
    const NameCase cases[] = {
        {"example.com", true},
        {"mail_1.example-x.org", true},
        {"localhost", true},
        {"123", true},
        {"a.b\nzz z", true},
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
    std::string longest;
    while (longest.size() < 255) {
        longest += longest.empty() ? "a" : ".a";
    }
    EXPECT_EQ(longest.size(), 255U);
    EXPECT_TRUE(IsValidDomainName(longest.c_str()));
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
    domain.SetSubject("bad-", true);
    domain.Match(0);
    EXPECT_EQ(domain.GetMatchState(), kNameFailed);

    UsernameMatcher user;
    EXPECT_EQ(user.Match(0), -1);
    EXPECT_EQ(user.GetMatchState(), -1);
    user.SetSubject("john.doe\nrest", true);
    user.Match(0);
    EXPECT_EQ(user.GetMatchState(), kNameMatched);
    EXPECT_STREQ(user.GetCapture(0, 0), "john.doe");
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
    EXPECT_EQ(address, "someone@example.com");
}

}  // namespace
}  // namespace sorvan
