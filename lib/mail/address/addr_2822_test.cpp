#include <gtest/gtest.h>

#include <string>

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

void CheckRfc2822(MailAddressList& list, const Case& c) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(list.ParseRfc2822(c.text, true), c.result);
    EXPECT_EQ(DescribeList(list), c.list);
}

TEST(Rfc2822SyntaxTest, MailboxesGroupsAndObsoleteForms) {
    const Case cases[] = {
        {"a@example.com", 0, "-|a@example.com"},
        {"John Smith <js@x.org>", 0, "John Smith|js@x.org"},
        {"\"John Smith\" <js@x.org>", 0, "John Smith|js@x.org"},
        {"John (the man) Smith <js@x.org>", 0, "John Smith|js@x.org"},
        {" (lead) a @ x . org (trail) ", 0, "-|a@x.org"},
        {"\"Smith, John\" <js@x.org>, ann@y.org", 0, "Smith, John|js@x.org, -|ann@y.org"},
        {"\"say \\\"hi\\\"\" <a@x>", 0, "say \"hi\"|a@x"},
        {"J. Smith <js@x.org>", 0, "J. Smith|js@x.org"},
        {"<@route.one,@route.two:a@x>", 0, "-|a@x"},
        {"Name <@r1, ,@r2:a@x>", 0, "Name|a@x"},
        {"Team: a@x, B <b@y>;", 0, "Team:{-|a@x, B|b@y}"},
        {"Team:;", 0, "Team:{}"},
        {"Team: , a@x,, ;, b@y", 0, "Team:{-|a@x}, -|b@y"},
        {",,a@x,,b@y,,", 0, "-|a@x, -|b@y"},
        {"a@[192.168.0.1]", 0, "-|a@[192.168.0.1]"},
        {"a@[ 1.2 .3 ]", 0, "-|a@[1.2.3]"},
        {"=?utf-8?q?J=C3=B6rg?= <j@x>", 0, "J\xc3\xb6rg|j@x"},
        {"=?iso-8859-1?b?R3L8bg==?= <g@x>", 0, "Gr\xc3\xbcn|g@x"},
        {"a@x,\r\n b@y", 0, "-|a@x, -|b@y"},
        {"\"a b\"@x", 0, "-|\"a b\"@x"},
        {"\"\" <a@x>", 0, "|a@x"},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        CheckRfc2822(list, c);
    }
}

// Quoted pairs stay in an address as written, and every quoted word of a display name is
// unquoted, not only a name quoted as a whole.
TEST(Rfc2822SyntaxTest, QuotedPairsAndQuotedWords) {
    const Case cases[] = {
        {"\"a\\\"b c\"@x", 0, "-|\"a\\\"b c\"@x"},
        {"\"a\\\\\" @ x", 0, "-|\"a\\\\\"@x"},
        {"\"John\" \"Smith\" <js@x>", 0, "John Smith|js@x"},
        {"John \"Q\" Public <js@x>", 0, "John Q Public|js@x"},
        {"\"Giant; \\\"Big\\\" Box\" <s@x>", 0, "Giant; \"Big\" Box|s@x"},
        {"\"Team \\\"A\\\"\": a@x;", 0, "Team \"A\":{-|a@x}"},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        CheckRfc2822(list, c);
    }
}

// The deliberate differences from RFC 5322 readers.
TEST(Rfc2822SyntaxTest, DeliberateDifferences) {
    const Case cases[] = {
        // Raw 8-bit bytes are refused (what stands before them counts as read: "J" of "J\xc3\xb6rg").
        {"J\xc3\xb6rg <j@x>", -1, "-|J"},
        {"a@x, J\xc3\xb6rg <j@x>", -1, "-|a@x, -|J"},
        // Group names are not decoded; display names are.
        {"=?utf-8?q?Gr=C3=BCn?=: a@x;", 0, "=?utf-8?q?Gr=C3=BCn?=:{-|a@x}"},
        // Routes and comments are dropped.
        {"<@r.example:a@x> (Ann)", 0, "-|a@x"},
        // A bare local part is an address.
        {"postmaster", 0, "-|postmaster"},
        {"postmaster, a@x", 0, "-|postmaster, -|a@x"},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        CheckRfc2822(list, c);
    }
}

// The grammar reduces what it can before it looks at the offending token, so what stands before
// an error counts as completed: an address followed by a stray byte is in the list.
TEST(Rfc2822SyntaxTest, Errors) {
    const Case cases[] = {
        {"", -1, ""},
        {"   ", -1, ""},
        {"Team: a@x; b@y", -1, "Team:{-|a@x}"},
        {"a@x b@y", -1, "-|a@x"},
        {"<a@x", -1, ""},
        {"a@x (unterminated", -1, "-|a@x"},
        {"a@x)", -1, "-|a@x"},
        {"a@[1.2", -1, ""},
        {"\"unterminated", -1, ""},
        {"a@x, \"unterminated", -1, "-|a@x"},
        {"<>", -1, ""},
        {"Name <>", -1, ""},
        {"a\\b@x", -1, "-|a"},
        {"a@x\rb", -1, "-|a@x"},
        {"Team: a@x", -1, ""},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        CheckRfc2822(list, c);
    }
    EXPECT_EQ(list.ParseRfc2822(nullptr, true), -1);
}

TEST(Rfc2822SyntaxTest, ClearFlagChoosesBetweenReplacingAndAppending) {
    MailAddressList list;
    ASSERT_EQ(list.ParseRfc2822("a@x", true), 0);
    ASSERT_EQ(list.ParseRfc2822("b@y", false), 0);
    EXPECT_EQ(DescribeList(list), "-|a@x, -|b@y");
    EXPECT_EQ(list.ParseRfc2822(nullptr, false), -1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.ParseRfc2822(nullptr, true), -1);
    EXPECT_EQ(list.Count(), 0);
}

// RFC 5322 Appendix A: A.1.2, A.1.3, A.5 and A.6.1.
TEST(Rfc2822SyntaxTest, Rfc5322AppendixExamples) {
    const Case cases[] = {
        {"\"Joe Q. Public\" <john.q.public@example.com>", 0, "Joe Q. Public|john.q.public@example.com"},
        {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>", 0,
         "Mary Smith|mary@x.test, -|jdoe@example.org, Who?|one@y.test"},
        {"<boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>", 0,
         "-|boss@nil.test, Giant; \"Big\" Box|sysservices@example.net"},
        {"Pete <pete@silly.example>", 0, "Pete|pete@silly.example"},
        {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;", 0,
         "A Group:{Ed Jones|c@a.test, -|joe@where.test, John|jdoe@one.test}"},
        {"Undisclosed recipients:;", 0, "Undisclosed recipients:{}"},
        {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", 0, "Pete|pete@silly.test"},
        {"A Group(Some people)\r\n     :Chris Jones <c@(Chris's host.)public.example>,\r\n"
         "         joe@example.org,\r\n  John <jdoe@one.test> (my dear friend); (the end of the group)",
         0, "A Group:{Chris Jones|c@public.example, -|joe@example.org, John|jdoe@one.test}"},
        {"(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;", 0, "Hidden recipients:{}"},
        {"Joe Q. Public <john.q.public@example.com>", 0, "Joe Q. Public|john.q.public@example.com"},
        {"Mary Smith <@node.test:mary@example.net>, , jdoe@test  . example", 0,
         "Mary Smith|mary@example.net, -|jdoe@test.example"},
    };
    MailAddressList list;
    for (const Case& c : cases) {
        CheckRfc2822(list, c);
    }
}

struct SendmailCase {
    const char* text;
    int limit;
    const char* defaultDomain;
    bool allowEmpty;
    int result;
    const char* list;
};

// What the sendmail syntax adds to RFC 2822: a default domain for a bare local part, the empty
// address "<>" when allowed, and a limit after which nothing more is read.
TEST(SendmailSyntaxTest, LimitDefaultDomainAndEmptyAddress) {
    const SendmailCase cases[] = {
        {"a@x, b@y", 1, nullptr, false, 1, "-|a@x"},
        {"a@x, )(<<garbage \xff", 1, nullptr, false, 1, "-|a@x"},
        {"T: a@x, b@y, c@z;", 2, nullptr, false, 2, "T:{-|a@x, -|b@y}"},
        {"a@x, T: b@y, c@z, d@w;", 3, nullptr, false, 3, "-|a@x, T:{-|b@y, -|c@z}"},
        {"T:;, a@x", 1, nullptr, false, 1, "-|a@x"},
        {"T:;, a@x", 0, nullptr, false, 1, "T:{}, -|a@x"},
        {"a@x, T: b@y, c@z;, d@w", 0, nullptr, false, 4, "-|a@x, T:{-|b@y, -|c@z}, -|d@w"},
        {"joe", 0, "example.com", false, 1, "-|joe@example.com"},
        {"\"joe q\" . x", 0, "example.com", false, 1, "-|\"joe q\".x@example.com"},
        {"joe", 0, nullptr, false, -1, ""},
        {"a@x, joe", 0, nullptr, false, -1, "-|a@x"},
        {"<>", 0, nullptr, true, 1, "-|<>"},
        {"<>", 0, nullptr, false, -1, ""},
        {"Nobody <>", 0, nullptr, true, 1, "Nobody|<>"},
        {"=?utf-8?q?N=C3=B6?= <>", 0, nullptr, true, 1, "N\xc3\xb6|<>"},
        {"Nobody <>", 0, nullptr, false, -1, ""},
        {"a@[10.0.0.1]", 0, nullptr, false, 1, "-|a@[10.0.0.1]"},
        {"a@x b", 0, nullptr, false, -1, "-|a@x"},
        {"", 0, nullptr, false, -1, ""},
    };
    MailAddressList list;
    for (const SendmailCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(list.ParseSendmail(c.text, c.limit, c.defaultDomain, c.allowEmpty), c.result);
        EXPECT_EQ(DescribeList(list), c.list);
    }
    EXPECT_EQ(list.ParseSendmail(nullptr, 0, nullptr, false), -1);
    EXPECT_EQ(list.ParseSendmail("a@x", -1, nullptr, false), -1);
    // The options of one parse do not leak into the next RFC 2822 parse of the same list.
    EXPECT_EQ(list.ParseSendmail("a@x", 1, "d", true), 1);
    EXPECT_EQ(list.ParseRfc2822("joe, b@y", true), 0);
    EXPECT_EQ(DescribeList(list), "-|joe, -|b@y");
}

// Values grow in place: a million bytes of words joined by dots and spaces cost linear time.
TEST(Rfc2822SyntaxTest, LongPhrasesCostLinearTime) {
    std::string text;
    while (text.size() < (1u << 20)) {
        text += "a. ";
    }
    text += "<a@x>";
    MailAddressList list;
    EXPECT_EQ(list.ParseRfc2822(text.c_str(), true), 0);
    ASSERT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace sorvan
