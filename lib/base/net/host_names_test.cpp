/*
 * Runs both host-name helpers over tables of inputs and expected texts, including the inputs that
 * must come back untouched.
 */
#include "lib/base/net/host_names.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

TEST(HostNamesTest, StripDomainSuffix) {
    struct Case {
        const char* name;
        const char* domain;
        bool result;
        const char* out;
    };
    const Case cases[] = {
        {"mail.example.com", "example.com", true, "mail"},
        {"MAIL.Example.COM", "example.com", true, "MAIL"},
        {"mail.example.com", "other.org", true, "mail.example.com"},
        {"badexample.com", "example.com", true, "badexample.com"},
        {"com", "example.com", true, "com"},
        {"example.com", "EXAMPLE.com", false, "unchanged"},
        {"10.1.2.3", "2.3", false, "unchanged"},
        {"2001:db8::1", "db8::1", false, "unchanged"},
        {"", "example.com", false, "unchanged"},
        {nullptr, "example.com", false, "unchanged"},
        {"host", nullptr, true, "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        // Filled beforehand so that the rows expecting false also prove that nothing was written
        // to the output.
        std::string out = "unchanged";
        EXPECT_EQ(StripDomainSuffix(c.name, c.domain, &out), c.result);
        EXPECT_EQ(out, c.out);
    }
}

TEST(HostNamesTest, BracketNumericHost) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"10.1.2.3:143", "[10.1.2.3]:143"},
        {"2001:db8::1:993", "[2001:db8::1]:993"},
        {"mail.example.com:143", "mail.example.com:143"},
        {"1mail.example.com:143", "1mail.example.com:143"},
        {"10.1.2.3", "10.1.2.3"},
        {"010.1.2.3:143", "010.1.2.3:143"},
        {"", ""},
        {"::1:143", "::1:143"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        BracketNumericHost(&text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace sorvan
