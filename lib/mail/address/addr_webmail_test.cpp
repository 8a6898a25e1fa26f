#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/mail/address/address_test_support.h"
#include "lib/mail/address/mail_address_list.h"

namespace sorvan {
namespace {

using testing::DescribeList;

struct Case {
    const char* text;
    int result;
    const char* list;
};

void Check(MailAddressList& list, const Case& c) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(list.ParseWebmail(c.text), c.result);
    EXPECT_EQ(DescribeList(list), c.list);
}

TEST(WebmailSyntaxTest, ReadsWhatServersWrite) {
    const Case cases[] = {
        {"John Smith <js@example.com>", 0, "John Smith|js@example.com"},
        {"John  Smith\t<js@example.com>", 0, "John  Smith|js@example.com"},
        {"\"Smith, John\" <js@x.org>, ann@y.org", 0, "Smith, John|js@x.org, -|ann@y.org"},
        {"js@example.com", 0, "-|js@example.com"},
        {"<js@example.com>", 0, "-|js@example.com"},
        {"a@x;b@y", 0, "-|a@x, -|b@y"},
        {"a@x,,b@y", 0, "-|a@x, -|b@y"},
        {"a@x , ,b@y", 0, "-|a@x, -|b@y"},
        {"a@x\r\nb@y", 0, "-|a@x, -|b@y"},
        {"a@x\nb@y", 0, "-|a@x, -|b@y"},
        {"a@x,", 0, "-|a@x"},
        {"Name \"Quoted\" Word <a@x>", 0, "Name Quoted Word|a@x"},
        {"Name\"Quoted\"Word <a@x>", 0, "NameQuotedWord|a@x"},
        {"\"say \\\"hi\\\"\" <a@x>", 0, "say \"hi\"|a@x"},
        {"<a@x> <b@y>", 0, "a@x|b@y"},
        {"=?utf-8?q?J=C3=B6rg?= <j@x>", 0, "J\xc3\xb6rg|j@x"},
        {"=?ISO-8859-1?Q?Gr=FCn?= <g@x>", 0, "Gr\xc3\xbcn|g@x"},
        {"=?utf-8?b?SsO2cmc=?= <j@x>", 0, "J\xc3\xb6rg|j@x"},
        {"=?utf-8?q?J\"=C3=B6\"rg?= <j@x>", 0, "J\xc3\xb6rg|j@x"},
        {"=?utf-8?q?a?\"b\"?= <j@x>", 0, "a?b|j@x"},
        {"J\xc3\xb6rg M\xc3\xbcller <j@x>", 0, "J\xc3\xb6rg M\xc3\xbcller|j@x"},
        {"a@[192.168.0.1]", 0, "-|a@[192.168.0.1]"},
        {"a@[999.1.2.3]", 0, "-|a@[999.1.2.3]"},
        {"a@[IPv6:2001:db8::1]", 0, "-|a@[IPv6:2001:db8::1]"},
        {"a@[ipv6:1:2:3:4:5:6:7:8]", 0, "-|a@[ipv6:1:2:3:4:5:6:7:8]"},
        {"a@[IPv6:::ffff:10.0.0.1]", 0, "-|a@[IPv6:::ffff:10.0.0.1]"},
        {"Dr. J. (Jay) Doe <j@x>", 0, "Dr. J. (Jay) Doe|j@x"},
        {"a@x, \"unterminated", 0, "-|a@x"},
        {"\"ctl\x01\x7f\" <a@x>", 0, "ctl\x01\x7f|a@x"},
        {"\"tab\tin\" <a@x>", 0, "tab\tin|a@x"},
        {"\"line\nfeed\" <a@x>", 0, "linefeed|a@x"},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        Check(list, c);
    }
}

// The deliberate differences of the webmail syntax from RFC 2822, each as servers rely on it.
TEST(WebmailSyntaxTest, DeliberateDifferences) {
    const Case cases[] = {
        // Unquoted names may hold commas and semicolons.
        {"Smith, John <js@x>", 0, "Smith, John|js@x"},
        {"Smith; John <js@x>", 0, "Smith; John|js@x"},
        {"Smith ,John <js@x>", 0, "Smith ,John|js@x"},
        // Two bracketed addresses name the mailbox by the first.
        {"<a@x><b@y>", 0, "a@x|b@y"},
        // No groups and no comments: a colon or a comment before an address is an error.
        {"Team: a@x;", -1, ""},
        {"a@x, Team: b@y;", -1, "-|a@x"},
        {"(comment) a@x", -1, ""},
        {"a@x (comment)", -1, "-|a@x"},
        // Raw UTF-8 names are kept as they are.
        {"J\xc3\xb6rg <j@x>", 0, "J\xc3\xb6rg|j@x"},
        // At most three digits per octet of an address literal (any value of three).
        {"a@[999.1.2.3]", 0, "-|a@[999.1.2.3]"},
        {"a@[1234.1.2.3]", -1, ""},
        // A leading blank or separator is an error.
        {" a@x", -1, ""},
        {", a@x", -1, ""},
        // Mailboxes before an error stay in the list.
        {"a@x b@y", -1, "-|a@x"},
        {"a@x <b@y>", -1, "-|a@x"},
        {"a@x, b@y, c", -1, "-|a@x, -|b@y"},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        Check(list, c);
    }
}

TEST(WebmailSyntaxTest, Errors) {
    const Case cases[] = {
        {"", -1, ""},
        {", a@x", -1, ""},
        {"; a@x", -1, ""},
        {" a@x", -1, ""},
        {"word, a@x", -1, ""},
        {"Just A Name", -1, ""},
        {"<Just A Name>", -1, ""},
        {"a@x ", -1, "-|a@x"},
        {"Team: a@x;", -1, ""},
        {"a@x, Team: b@y;", -1, "-|a@x"},
        {"a@[1234.1.2.3]", -1, ""},
        {"a@[1.2.3]", -1, ""},
        {"\"unterminated", -1, ""},
        {"\"Name\" <a@x", -1, ""},
        {"Name\x01 <a@x>", -1, ""},
        {"Name <a@x>\r", -1, "Name|a@x"},
        {"\"cr\r\" <a@x>", -1, ""},
        {"\"back\\", -1, ""},
        {"=?utf-8?q?abc?", -1, ""},
        {"=?utf-8?q?abc", -1, ""},
        {"a@x, =?utf-8?q?abc", 0, "-|a@x"},
        {"@x", -1, ""},
        {"a.@x", -1, ""},
        {"a..b@x", -1, ""},
        {"(comment) a@x", -1, ""},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        Check(list, c);
    }
    EXPECT_EQ(list.ParseWebmail(nullptr), -1);
    EXPECT_EQ(list.Count(), 0);
}

// Each parse replaces the list and starts from a clean scanner, whatever the last one left.
TEST(WebmailSyntaxTest, EveryParseStartsAfresh) {
    MailAddressList list;
    EXPECT_EQ(list.ParseWebmail("\"unterminated quoted"), -1);
    EXPECT_EQ(list.ParseWebmail("a@x"), 0);
    EXPECT_EQ(DescribeList(list), "-|a@x");
    EXPECT_EQ(list.ParseWebmail("=?utf-8?q?open"), -1);
    EXPECT_EQ(list.ParseWebmail("Ann <b@y>"), 0);
    EXPECT_EQ(DescribeList(list), "Ann|b@y");
    EXPECT_EQ(list.ParseWebmail(nullptr), -1);
    EXPECT_EQ(list.Count(), 0);
}

// What the FETCH reply parser relies on: one list reused for every address field, a Single per
// mailbox whose record GetMember(0) yields, absent names as null, and QuoteIfNeeded on a copy of
// each name giving text a header can hold.
TEST(WebmailSyntaxTest, WhatTheFetchReplyParserRelies) {
    const struct {
        const char* field;
        std::vector<std::pair<const char*, const char*>> mailboxes;  // quoted name or null, address
    } fields[] = {
        {"\"Smith, John\" <js@x.org>, ann@y.org", {{"\"Smith, John\"", "js@x.org"}, {nullptr, "ann@y.org"}}},
        {"=?utf-8?q?J=C3=B6rg_=22JJ=22?= <j@x>", {{"\"J\xc3\xb6rg \\\"JJ\\\"\"", "j@x"}}},
        {"Ann Lee <ann@x>;\r\n bob@y", {{"Ann Lee", "ann@x"}, {nullptr, "bob@y"}}},
        {"broken <a@x> <", {{"broken", "a@x"}}},
        {"<broken", {}},
        {"first@x, broken:", {{nullptr, "first@x"}}},
    };
    MailAddressList list;
    for (const auto& field : fields) {
        SCOPED_TRACE(field.field);
        (void)list.ParseWebmail(field.field);
        ASSERT_EQ(list.Count(), static_cast<int>(field.mailboxes.size()));
        for (int i = 0; i < list.Count(); ++i) {
            const Address* address = list.At(i);
            ASSERT_FALSE(address->IsGroup());
            const NamedAddress* record = address->GetMember(0);
            ASSERT_NE(record, nullptr);
            const auto& [name, mailbox] = field.mailboxes[static_cast<std::size_t>(i)];
            if (name == nullptr) {
                EXPECT_EQ(record->GetName(), nullptr);
            } else {
                ASSERT_NE(record->GetName(), nullptr);
                std::string quoted = record->GetName();
                QuoteIfNeeded(quoted);
                EXPECT_EQ(quoted, name);
            }
            EXPECT_STREQ(record->GetAddress(), mailbox);
        }
    }
}

// Joined phrases grow in place: a field of a million bytes of words and separators costs time
// linear in its length (a copy per join would not finish).
TEST(WebmailSyntaxTest, LongPhrasesCostLinearTime) {
    std::string field;
    while (field.size() < (1u << 20)) {
        field += "a,";
    }
    MailAddressList list;
    EXPECT_EQ(list.ParseWebmail(field.c_str()), -1);
    field.back() = ' ';
    field += "<a@x>";
    EXPECT_EQ(list.ParseWebmail(field.c_str()), 0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(std::strlen(list.At(0)->GetMember(0)->GetName()), field.size() - 6);
}

}  // namespace
}  // namespace sorvan
