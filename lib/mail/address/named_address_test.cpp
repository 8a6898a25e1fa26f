/*
 * Checks mailbox quoting, splitting and formatting, then the single, group and list types that
 * hold mailboxes. Most mailbox tests run a table of inputs with the exact expected text, while the
 * container tests build a small list or group and compare its formatted form after each change.
 * Small helpers turn results into std::string, so that absent values and texts can be compared and
 * printed. Expected strings are C++ literals, so a backslash in the output appears doubled in
 * them.
 */
#include "lib/mail/address/named_address.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/mail/address/address.h"
#include "lib/mail/address/mail_address_list.h"

namespace sorvan {
namespace {

// Gives an absent text a visible form, so that tables can tell null from an empty string and a
// failure prints something readable.
std::string Text(const std::unique_ptr<char[]>& text) {
    return text == nullptr ? "(null)" : text.get();
}

// Takes the text by value because QuoteIfNeeded rewrites its argument in place.
std::string Quoted(std::string text) {
    QuoteIfNeeded(text);
    return text;
}

// Spaces and UTF-8 bytes alone leave a text bare, while a single dot or comma puts the whole text
// in quotes. Only inner double quotes and backslashes gain a backslash; a tab or DEL byte is
// enclosed as it is.
TEST(QuoteIfNeededTest, QuotesOnlyTextsWithSpecials) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"John Smith", "John Smith"},
        {"", ""},
        {"J\xc3\xb6rg M\xc3\xbcller", "J\xc3\xb6rg M\xc3\xbcller"},
        {"Smith, John", "\"Smith, John\""},
        {"J. Smith", "\"J. Smith\""},
        {"a@b", "\"a@b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\there", "\"tab\there\""},
        {"del\x7f", "\"del\x7f\""},
        {"(c) [x] <y> :;", "\"(c) [x] <y> :;\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quoted(c.text), c.expected) << c.text;
    }
}

// In the third case the escaped quote does not end the section, so the @ after it is skipped. In
// the fourth the two backslashes form a pair and the quote after them does close it. An unclosed
// quote leaves no separator, so the whole text is the local part. With "a@b@c" the first @ wins
// and the domain is "b@c".
TEST(NamedAddressTest, SplitsAtTheFirstAtOutsideQuotes) {
    const struct {
        const char* address;
        const char* local;
        const char* domain;
    } cases[] = {
        {"john@example.com", "john", "example.com"}, {"\"a@b\"@example.com", "\"a@b\"", "example.com"},
        {"\"a\\\"@b\"@x", "\"a\\\"@b\"", "x"},       {"\"a\\\\\"@x", "\"a\\\\\"", "x"},
        {"postmaster", "postmaster", "(null)"},      {"a@b@c", "a", "b@c"},
        {"\"unclosed@x", "\"unclosed@x", "(null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const NamedAddress record(nullptr, c.address);
        EXPECT_EQ(Text(record.GetLocalPart()), c.local);
        EXPECT_EQ(Text(record.GetDomain()), c.domain);
        // Split must agree with the single getters when both outputs are requested at once.
        std::unique_ptr<char[]> local;
        std::unique_ptr<char[]> domain;
        record.Split(&local, &domain);
        EXPECT_EQ(Text(local), c.local);
        EXPECT_EQ(Text(domain), c.domain);
    }
    const NamedAddress none("Name", nullptr);
    EXPECT_EQ(none.FindAt(), nullptr);
    EXPECT_EQ(none.GetLocalPart(), nullptr);
    EXPECT_EQ(none.GetDomain(), nullptr);
}

// The first call appends because "john" has no @, and the second replaces what follows it. An @
// inside quotes must survive the change, and a record without an address stays without one.
TEST(NamedAddressTest, SetDomainReplacesOrAppends) {
    NamedAddress record(nullptr, "john");
    record.SetDomain("example.com");
    EXPECT_STREQ(record.GetAddress(), "john@example.com");
    record.SetDomain("other.org");
    EXPECT_STREQ(record.GetAddress(), "john@other.org");
    NamedAddress quoted(nullptr, "\"a@b\"@x");
    quoted.SetDomain("y");
    EXPECT_STREQ(quoted.GetAddress(), "\"a@b\"@y");
    NamedAddress none;
    none.SetDomain("x");
    EXPECT_EQ(none.GetAddress(), nullptr);
}

// The local part ends where FindAt says, and a local part that is already a quoted string is not
// quoted a second time.
TEST(NamedAddressTest, QuoteLocalPartQuotesOnlyWhatNeedsIt) {
    // A dot is enough to quote "john.smith", and only that part goes in quotes, not the @ or the
    // domain. The quoted "john smith" keeps its quotes although a space alone would not call for
    // them.
    const struct {
        const char* address;
        const char* expected;
    } cases[] = {
        {"john@example.com", "john@example.com"},
        {"john.smith@example.com", "\"john.smith\"@example.com"},
        {"\"a@b\"@example.com", "\"a@b\"@example.com"},
        {"\"john smith\"@x", "\"john smith\"@x"},
        {"a(b)@x", "\"a(b)\"@x"},
        {"bare", "bare"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(NamedAddress(nullptr, c.address).QuoteLocalPart()), c.expected) << c.address;
    }
    EXPECT_EQ(NamedAddress("n", nullptr).QuoteLocalPart(), nullptr);
}

// The comma and the 8-bit byte would trigger quoting or encoding in Format; here they pass through
// untouched. An empty name leaves no brackets around the address.
TEST(NamedAddressTest, FormatPlainNeitherQuotesNorEncodes) {
    EXPECT_EQ(Text(NamedAddress("Smith, J\xc3\xb6rg", "j@x").FormatPlain()), "Smith, J\xc3\xb6rg <j@x>");
    EXPECT_EQ(Text(NamedAddress("", "j@x").FormatPlain()), "j@x");
    EXPECT_EQ(Text(NamedAddress("Name", nullptr).FormatPlain()), "Name");
    EXPECT_EQ(Text(NamedAddress(nullptr, nullptr).FormatPlain()), "");
}

// Starts from a non-empty string to prove that Format appends and returns the start of its own
// output, six bytes in, rather than the start of the buffer. The result is copied out before the
// local string is destroyed.
std::string Formatted(const NamedAddress& record, bool encode, bool quote = true) {
    std::string out = "prefix";
    const char* start = record.Format(out, encode, quote);
    EXPECT_EQ(start, out.c_str() + 6);
    return start;
}

// Asking for encoding changes only names that need it: "Smith, John" is ASCII and is still quoted.
// "a =? b" has an opening mark but no closing one, so it stays bare. An absent or empty name drops
// the brackets, but the null address keeps its own.
TEST(NamedAddressTest, FormatQuotesOrEncodesTheName) {
    const struct {
        const char* name;
        const char* address;
        bool encode;
        const char* expected;
    } cases[] = {
        {"John Smith", "js@x", false, "John Smith <js@x>"},
        {"Smith, John", "js@x", false, "\"Smith, John\" <js@x>"},
        {"Smith, John", "js@x", true, "\"Smith, John\" <js@x>"},
        {"", "js@x", false, "js@x"},
        {nullptr, "js@x", false, "js@x"},
        {nullptr, "<>", false, "<>"},
        {"Nobody", "<>", false, "Nobody <>"},
        {"Name", nullptr, false, "Name"},
        {nullptr, nullptr, false, ""},
        {"J\xc3\xb6rg", "j@x", true, "=?utf-8?Q?J=C3=B6rg?= <j@x>"},
        {"J\xc3\xb6rg, Dr.", "j@x", false, "\"J\xc3\xb6rg, Dr.\" <j@x>"},
        // Readers decode what looks like an encoded word, in quotes too: the name is encoded.
        {"=?utf-8?q?x?=", "j@x", true, "=?utf-8?Q?=3D=3Futf-8=3Fq=3Fx=3F=3D?= <j@x>"},
        {"a =? b", "j@x", true, "a =? b <j@x>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Formatted(NamedAddress(c.name, c.address), c.encode), c.expected)
            << (c.name ? c.name : "(null)");
    }
    // With quoting off the dot no longer matters and the name is written bare.
    EXPECT_EQ(Formatted(NamedAddress("a.b", "x@y"), false, false), "a.b <x@y>");
}

// A name decoded from "=0D=0A" or handed in by a caller must not end the header line: formatted
// text never holds a control byte.
TEST(NamedAddressTest, FormatNeverWritesControlBytes) {
    // Unencoded, CR and LF become one space each, and the quotes come from the colon and @ in the
    // name. Encoded, the same bytes travel as =0D=0A. A tab or 0x01 does not trigger encoding, so
    // it turns into a space even with encoding on. Two control bytes alone give a blank name,
    // which is quoted. Addresses get the same replacement.
    const struct {
        const char* name;
        const char* address;
        bool encode;
        const char* expected;
    } cases[] = {
        {"Eve\r\nBcc: victim@x", "eve@x", false, "\"Eve  Bcc: victim@x\" <eve@x>"},
        {"Eve\r\nBcc: victim@x", "eve@x", true, "=?utf-8?Q?Eve=0D=0ABcc=3A_victim=40x?= <eve@x>"},
        {"tab\tname", "t@x", false, "tab name <t@x>"},
        {"tab\tname\x01", "t@x", true, "tab name  <t@x>"},
        {"bell\x07", "b@x", false, "bell  <b@x>"},
        {"\x07\x08", "b@x", false, "\"  \" <b@x>"},
        {nullptr, "a@x\r\nBcc: v@x", false, "a@x  Bcc: v@x"},
        {"N", "a@x\nb", true, "N <a@x b>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Formatted(NamedAddress(c.name, c.address), c.encode), c.expected);
    }
}

TEST(SingleTest, HoldsOneDecodedMailbox) {
    Single single("=?utf-8?q?J=C3=B6rg?=", "Jorg@Example.COM");
    EXPECT_FALSE(single.IsGroup());
    EXPECT_EQ(single.GetCount(), 1);
    EXPECT_EQ(single.GetName(), nullptr);
    EXPECT_EQ(single.SetName("x"), -1);
    ASSERT_NE(single.GetMember(0), nullptr);
    EXPECT_STREQ(single.GetMember(0)->GetName(), "J\xc3\xb6rg");
    EXPECT_EQ(single.GetMember(1), nullptr);
    EXPECT_EQ(single.AddMember(std::make_unique<NamedAddress>("a", "b")), -1);
    EXPECT_EQ(single.RemoveMember(0), -1);
    EXPECT_EQ(single.FindByAddress("jorg@example.com"), 0);
    EXPECT_EQ(single.FindByAddress("jorg@example.co"), -1);
    EXPECT_EQ(single.FindByName("J\xc3\xb6RG"), 0);
    EXPECT_EQ(single.FindByName(nullptr), -1);
    // A copy owns its own mailbox: the pointers differ while the texts agree.
    const Single copy(single);
    EXPECT_NE(copy.GetMember(0), single.GetMember(0));
    EXPECT_STREQ(copy.GetMember(0)->GetAddress(), "Jorg@Example.COM");
    // A Single built from a null mailbox must answer lookups without dereferencing it.
    const Single empty(std::unique_ptr<NamedAddress>{});
    EXPECT_EQ(empty.GetMember(0), nullptr);
    EXPECT_EQ(empty.FindByAddress("x"), -1);
    // The lone byte 0xFC is not valid UTF-8; the name is expected back as the UTF-8 form of the
    // same letter.
    Single latin("Gr\xfcn", "g@x");
    EXPECT_STREQ(latin.GetMember(0)->GetName(), "Gr\xc3\xbcn");
}

// Two members share the name "Ann", and the search returns the first. Indexes outside the range,
// negative ones included, give null or -1. Removing index 0 moves the later members down, so
// "bob@x" is then found at 0.
TEST(GroupTest, MembersAreKeptInOrderAndFound) {
    Group group("Team");
    EXPECT_TRUE(group.IsGroup());
    EXPECT_EQ(group.AddMember(std::make_unique<NamedAddress>("Ann", "ann@x")), 0);
    EXPECT_EQ(group.AddMember(std::make_unique<NamedAddress>(nullptr, "bob@x")), 0);
    EXPECT_EQ(group.AddMember(std::make_unique<NamedAddress>("Ann", "ann2@x")), 0);
    EXPECT_EQ(group.GetCount(), 3);
    EXPECT_EQ(group.FindByName("ANN"), 0);
    EXPECT_EQ(group.FindByAddress("BOB@X"), 1);
    EXPECT_EQ(group.FindByAddress("carl@x"), -1);
    EXPECT_EQ(group.GetMember(3), nullptr);
    EXPECT_EQ(group.GetMember(-1), nullptr);
    EXPECT_EQ(group.RemoveMember(3), -1);
    EXPECT_EQ(group.RemoveMember(0), 0);
    EXPECT_STREQ(group.GetMember(0)->GetAddress(), "bob@x");
    const Group copy(group);
    EXPECT_STREQ(copy.GetName(), "Team");
    EXPECT_EQ(copy.GetCount(), 2);
    EXPECT_NE(copy.GetMember(0), group.GetMember(0));
    EXPECT_EQ(group.SetName(nullptr), 0);
    EXPECT_EQ(group.GetName(), nullptr);
}

// Returns a std::string, so the text is copied before the local buffer it was written to goes
// away.
std::string FormatGroup(const Group& group, bool encode, bool members = false) {
    std::string out;
    return members ? group.FormatMembers(out, encode) : group.Format(out, encode);
}

// A group without members keeps the space after the colon, giving "Team: ;", while its member list
// is empty text. A null and an empty group name both come out as a pair of quotes, since a group
// needs a phrase before the colon.
TEST(GroupTest, FormatWritesNameMembersAndSemicolon) {
    Group team("Team");
    EXPECT_EQ(FormatGroup(team, false), "Team: ;");
    EXPECT_EQ(FormatGroup(team, false, true), "");
    team.AddMember(std::make_unique<NamedAddress>(nullptr, "a@x"));
    EXPECT_EQ(FormatGroup(team, false), "Team: a@x;");
    team.AddMember(std::make_unique<NamedAddress>("Smith, John", "js@x"));
    EXPECT_EQ(FormatGroup(team, false), "Team: a@x, \"Smith, John\" <js@x>;");
    EXPECT_EQ(FormatGroup(team, false, true), "a@x, \"Smith, John\" <js@x>");
    EXPECT_EQ(FormatGroup(Group(nullptr), false), "\"\": ;");
    EXPECT_EQ(FormatGroup(Group(""), true), "\"\": ;");
    EXPECT_EQ(FormatGroup(Group("R&D: core"), true), "\"R&D: core\": ;");
}

// An encoded group name is written as bare encoded words: quoting first would put the quotes and
// backslashes into the encoded text, and readers would show them as part of the name.
TEST(GroupTest, EncodedNameIsNotQuotedFirst) {
    // The comma needs no quotes once it is encoded as =2C; with encoding off the same name is
    // quoted instead. The last name becomes three spaces, one for each byte, and is quoted because
    // it is blank.
    EXPECT_EQ(FormatGroup(Group("Gr\xc3\xbcn, Team"), true), "=?utf-8?Q?Gr=C3=BCn=2C_Team?=: ;");
    EXPECT_EQ(FormatGroup(Group("Gr\xc3\xbcn, Team"), false), "\"Gr\xc3\xbcn, Team\": ;");
    EXPECT_EQ(FormatGroup(Group("line\r\nbreak"), false), "line  break: ;");
    EXPECT_EQ(FormatGroup(Group("\t\x10 "), false), "\"   \": ;");
}

std::unique_ptr<Group> MakeGroup(const char* name,
                                 std::initializer_list<std::pair<const char*, const char*>> members) {
    auto group = std::make_unique<Group>(name);
    for (const auto& [memberName, address] : members) {
        group->AddMember(std::make_unique<NamedAddress>(memberName, address));
    }
    return group;
}

// The limit counts entries of the list, not mailboxes: 2 covers Ann and the whole Team group with
// both its members. Zero and negative limits give an empty text. FormatMembers flattens the group,
// dropping its name and semicolon.
TEST(MailAddressListTest, FormatJoinsTheFirstAddresses) {
    MailAddressList list;
    list.Append(std::make_unique<Single>("Ann", "ann@x"));
    list.Append(MakeGroup("Team", {{nullptr, "b@x"}, {"Carl", "c@x"}}));
    list.Append(std::make_unique<Single>(nullptr, "d@x"));
    EXPECT_STREQ(list.Format(false, 0), "");
    EXPECT_STREQ(list.Format(false, -1), "");
    EXPECT_STREQ(list.Format(false, 2), "Ann <ann@x>, Team: b@x, Carl <c@x>;");
    EXPECT_STREQ(list.Format(false, 100), "Ann <ann@x>, Team: b@x, Carl <c@x>;, d@x");
    EXPECT_STREQ(list.FormatMembers(false, 100), "Ann <ann@x>, b@x, Carl <c@x>, d@x");
    EXPECT_EQ(list.At(3), nullptr);
    EXPECT_EQ(list.At(-1), nullptr);
}

// Matches are taken in list order, looking into a group when it is reached. A limit of 0 removes
// every match, 2 stops after the first Single and the group's first "Ann", and -1 removes nothing.
TEST(MailAddressListTest, RemoveTakesMatchesOutOfGroupsAndTheList) {
    const auto build = [](MailAddressList& list) {
        list.Append(std::make_unique<Single>("Ann", "ann@x"));
        list.Append(MakeGroup("Team", {{"Ann", "a1@x"}, {"Bob", "b@x"}, {"ann", "a2@x"}}));
        list.Append(std::make_unique<Single>("ANN", "ann3@x"));
        list.Append(std::make_unique<Single>("Dan", "d@x"));
    };
    MailAddressList all;
    build(all);
    EXPECT_EQ(all.RemoveByName("ann", 0), 0);
    EXPECT_STREQ(all.Format(false, 10), "Team: Bob <b@x>;, Dan <d@x>");

    MailAddressList two;
    build(two);
    two.RemoveByName("ann", 2);
    EXPECT_STREQ(two.Format(false, 10), "Team: Bob <b@x>, ann <a2@x>;, ANN <ann3@x>, Dan <d@x>");

    MailAddressList none;
    build(none);
    none.RemoveByName("ann", -1);
    EXPECT_EQ(none.At(1)->GetCount(), 3);
    EXPECT_EQ(none.Count(), 4);

    MailAddressList byAddress;
    build(byAddress);
    // Address matches ignore ASCII case too: the first call reaches Bob inside the group, the
    // second removes the Single for Dan.
    byAddress.RemoveByAddress("B@X", 0);
    byAddress.RemoveByAddress("D@x", 0);
    EXPECT_STREQ(byAddress.Format(false, 10), "Ann <ann@x>, Team: Ann <a1@x>, ann <a2@x>;, ANN <ann3@x>");
}

// The source is cleared before the target is formatted, so the test would fail if the lists shared
// entries. Copies go after what the target already holds, and a group stays a group.
TEST(MailAddressListTest, AppendCopiesCopiesEveryAddress) {
    MailAddressList source;
    source.Append(std::make_unique<Single>("Ann", "ann@x"));
    source.Append(MakeGroup("Team", {{nullptr, "b@x"}}));
    MailAddressList target;
    target.Append(std::make_unique<Single>(nullptr, "first@x"));
    target.AppendCopies(source);
    source.Clear();
    EXPECT_STREQ(target.Format(false, 10), "first@x, Ann <ann@x>, Team: b@x;");
    EXPECT_TRUE(target.At(2)->IsGroup());
}

}  // namespace
}  // namespace sorvan
