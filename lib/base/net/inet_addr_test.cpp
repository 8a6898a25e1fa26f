/*
 * Checks the text forms, ordering, classification and system conversions of IP addresses, socket
 * addresses and address ranges. The parsing tests are table driven: a loop parses a text, prints
 * the result into a local buffer and compares it with the text in the table, where a null marks a
 * refusal or, for plain addresses, agreement with Python. Plain addresses are compared with a
 * Python process that answers for the whole table in one run. Failure shows in a return value, in
 * the last error or in both, and several tests also check that a refused call leaves its target as
 * it was.
 */
#include "lib/base/net/inet_addr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/net/inet_addr_range.h"
#include "lib/base/net/inet_socket_addr.h"
#include "lib/base/testing/python_peer.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

// Folds the outcome of Parse and ToString into one string, so that a refusal, the family and the
// printed form are compared in one step. "2001:DB8:0:0:0:0:0:1" gives "ipv6 2001:db8::1" and
// "10.1.2" gives "error"; the Python side must answer in exactly this form.
std::string OurReading(const char* text) {
    InetAddr address;
    if (InetAddr::Parse(text, &address) != 0) {
        return "error";
    }
    char buffer[InetAddr::kTextSize];
    return std::string(address.IsIpv6() ? "ipv6 " : "ipv4 ") + address.ToString(buffer, sizeof buffer);
}

struct ParseCase {
    const char* text;
    // Null: we read it as Python does. Otherwise our reading, which differs from Python's.
    const char* ours;
};

// Where we differ from Python, on purpose:
// - a scope id is accepted but not kept by an address (the socket address keeps it), and only a
//   numeric one: names of interfaces are the resolver's business;
// - mapped and compatible IPv4 forms print with the dotted IPv4 part, as the system's own text
//   form does (Python 3.11 prints hexadecimal groups);
// - brackets belong to the socket-address text and are refused here, as Python refuses them.
const ParseCase kParseCases[] = {
    {"10.1.2.3", nullptr},
    {"0.0.0.0", nullptr},
    {"255.255.255.255", nullptr},
    {"127.0.0.1", nullptr},
    {"010.1.2.3", nullptr},
    {"10.1.2", nullptr},
    {"10.1.2.3.4", nullptr},
    {"256.1.2.3", nullptr},
    {"1.2.3.4 ", nullptr},
    {" 1.2.3.4", nullptr},
    {"1.2.3.4 x", nullptr},
    {"0x0a.1.2.3", nullptr},
    {"167838211", nullptr},
    {"1..2.3", nullptr},
    {"-1.2.3.4", nullptr},
    {"", nullptr},
    {"::", nullptr},
    {"::1", nullptr},
    {"2001:db8::1", nullptr},
    {"2001:DB8:0:0:0:0:0:1", nullptr},
    {"2001:db8:0:0:1:0:0:1", nullptr},
    {"2001:0db8:0000:0000:0000:ff00:0042:8329", nullptr},
    {"1:0:0:2:0:0:0:3", nullptr},
    {"1:2:3:4:5:6:7:0", nullptr},
    {"0:1:2:3:4:5:6:7", nullptr},
    {"1:2:3:4:5:6:1.2.3.4", nullptr},
    {"fe80::1", nullptr},
    {"1:2:3:4:5:6:7:8:9", nullptr},
    {"1::2::3", nullptr},
    {"12345::1", nullptr},
    {"g::1", nullptr},
    {":1", nullptr},
    {"1:", nullptr},
    {"::1 ", nullptr},
    {"fe80::1%4", "ipv6 fe80::1"},
    {"fe80::1%eth0", "error"},
    {"::ffff:1.2.3.4", "ipv6 ::ffff:1.2.3.4"},
    {"::ffff:102:304", "ipv6 ::ffff:1.2.3.4"},
    {"::1.2.3.4", "ipv6 ::1.2.3.4"},
    {"[::1]", nullptr},
};

// Each case adds one newline-terminated request, and answer k belongs to case k. The size check
// therefore has to be an ASSERT: with an answer missing or added, the loop would compare the wrong
// pairs or index past the table.
TEST(InetAddrTest, ParsesAndPrintsAsPythonDoes) {
    std::string requests;
    for (const ParseCase& c : kParseCases) {
        requests += testing::PeerHex(c.text, std::strlen(c.text)) + "\n";
    }
    const std::vector<std::string> python =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_ADDRESS_PEER, requests);
    ASSERT_EQ(python.size(), std::size(kParseCases));
    for (std::size_t k = 0; k < python.size(); ++k) {
        const ParseCase& c = kParseCases[k];
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        if (c.ours == nullptr) {
            EXPECT_EQ(OurReading(c.text), python[k]);
        } else {
            // A listed difference is checked from both sides: our reading must be the one in the
            // table, and Python's must still be another. An entry that Python has come to agree
            // with fails here instead of lingering.
            EXPECT_EQ(OurReading(c.text), c.ours);
            EXPECT_NE(python[k], c.ours) << "no longer a difference: take it off the list";
        }
    }
}

TEST(InetAddrTest, NonCanonicalIpv4IsBadArguments) {
    InetAddr address(0x01020304U);
    // Cleared first, so that the error found afterwards can't be one left by an earlier call.
    SetLastError(0);
    EXPECT_EQ(InetAddr::Parse("010.1.2.3", &address), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(address.Ipv4(), 0x01020304U);
}

TEST(InetAddrTest, TextFormsRespectTheBuffer) {
    InetAddr address;
    ASSERT_EQ(InetAddr::Parse("10.1.2.3", &address), 0);
    char buffer[32];
    // The result counts the terminating zero: "0xa.0x1.0x2.0x3" has 15 characters and gives 16,
    // and the octal form below has 12 and gives 13.
    EXPECT_EQ(address.ToText(buffer, sizeof buffer, 16), 16);
    EXPECT_STREQ(buffer, "0xa.0x1.0x2.0x3");
    EXPECT_EQ(address.ToText(buffer, sizeof buffer, 8), 13);
    EXPECT_STREQ(buffer, "012.01.02.03");
    EXPECT_EQ(address.ToText(buffer, 8, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(address.ToText(buffer, 9, 10), 9);

    InetAddr ipv6;
    ASSERT_EQ(InetAddr::Parse("2001:db8::1", &ipv6), 0);
    // The IPv6 text also stays within the length it is given.
    std::memset(buffer, 'x', sizeof buffer);
    // "2001:db8::1" is 11 characters long, so 11 bytes would hold the text but not its terminator.
    // The call must fail before it writes, which the untouched 'x' shows.
    EXPECT_EQ(ipv6.ToText(buffer, 11, 10), -1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(ipv6.ToText(buffer, 12, 10), 12);
    EXPECT_STREQ(buffer, "2001:db8::1");

    // A buffer too small is left alone and the cached text answers.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(ipv6.ToString(buffer, 4), "2001:db8::1");
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_STREQ(ipv6.ToString(nullptr, 0), "2001:db8::1");
    // The IPv6 text is cached by now. Changing the value must drop that cache and switch the
    // family, or the next ToString would still answer "2001:db8::1".
    ipv6.SetIpv4(0x7F000001U);
    EXPECT_STREQ(ipv6.ToString(nullptr, 0), "127.0.0.1");
}

TEST(InetAddrTest, OrderAndEquality) {
    InetAddr low(0x0A000001U);
    InetAddr high(0xC0000001U);
    InetAddr ipv6;
    ASSERT_EQ(InetAddr::Parse("::1", &ipv6), 0);
    EXPECT_LT(low.Compare(high), 0);
    EXPECT_GT(high.Compare(low), 0);
    EXPECT_LT(high.Compare(ipv6), 0);
    EXPECT_GT(ipv6.Compare(low), 0);
    EXPECT_TRUE(low.Less(high));
    EXPECT_TRUE(high.GreaterOrEqual(low));
    EXPECT_TRUE(low.Equal(InetAddr(0x0A000001U)));
    EXPECT_FALSE(low.Equal(ipv6));
    EXPECT_TRUE(low.NotEqual(ipv6));
}

TEST(InetAddrTest, AddressClasses) {
    struct Case {
        std::uint32_t address;
        bool host;
        bool broadcast;
        std::uint32_t network;
    };
    const Case cases[] = {
        {0x00000000U, true, false, 0x00000000U},  {0x0A010000U, true, false, 0x0A000000U},
        {0x0AFFFFFFU, false, true, 0x0A000000U},  {0x0A000000U, false, false, 0x0A000000U},
        {0xAC100504U, true, false, 0xAC100000U},  {0xAC10FFFFU, false, true, 0xAC100000U},
        {0xC0A801FFU, false, true, 0xC0A80100U},  {0xC0A80107U, true, false, 0xC0A80100U},
        {0xE6010203U, false, false, 0xE6010203U}, {0xFF010203U, false, false, 0x00000000U},
        {0xFFFFFFFFU, false, true, 0x00000000U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const InetAddr address(c.address);
        EXPECT_EQ(address.IsHostAddress(), c.host);
        EXPECT_EQ(address.IsBroadcastAddress(), c.broadcast);
        EXPECT_EQ(address.ClassfulNetwork().Ipv4(), c.network);
    }
    EXPECT_TRUE(InetAddr(0xFF000000U).IsNetmask());
    EXPECT_TRUE(InetAddr(0xFFFFFF00U).IsNetmask());
    EXPECT_TRUE(InetAddr(0xFFFFFFFFU).IsNetmask());
    // A mask needs its ones in one unbroken run from the top, which 0xFF00FF00 lacks. 0xFE000000
    // has such a run, but seven bits are too few: of the masks tried here, the shortest accepted
    // has eight.
    EXPECT_FALSE(InetAddr(0xFF00FF00U).IsNetmask());
    EXPECT_FALSE(InetAddr(0xFE000000U).IsNetmask());
    EXPECT_EQ(InetAddr::NetmaskOfPrefix(24).Ipv4(), 0xFFFFFF00U);
    // A prefix above 32 is clamped to 32, not refused. Prefix 0 is an edge of its own, because
    // shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(InetAddr::NetmaskOfPrefix(40).Ipv4(), 0xFFFFFFFFU);
    EXPECT_EQ(InetAddr::NetmaskOfPrefix(0).Ipv4(), 0U);
    EXPECT_TRUE(InetAddr(0x7F000005U).IsLoopback());
    EXPECT_EQ(IsLocalAddress(InetAddr(0x7F000001U)), 1);
    EXPECT_EQ(IsLocalAddress(InetAddr(0xC0000201U)), 0);
    BTreeArray local(16, 8);
    ASSERT_EQ(LocalAddresses(&local), 0);
    // How many addresses there are depends on the machine, so the test asks for no more than one.
    EXPECT_GE(local.Count(), 1);
}

TEST(InetAddrTest, ReversalAndReverseNames) {
    InetAddr ipv4(0xC0000201U);
    EXPECT_STREQ(ipv4.ReverseLookupName().get(), "1.2.0.192");
    // Reverse works on the value in place and by whole bytes for IPv4: C0 00 02 01 becomes 01 02
    // 00 C0. The lookup name holds the reversed address alone, with no domain suffix.
    ipv4.Reverse();
    EXPECT_EQ(ipv4.Ipv4(), 0x010200C0U);

    InetAddr ipv6;
    ASSERT_EQ(InetAddr::Parse("2001:db8::567:89ab", &ipv6), 0);
    EXPECT_STREQ(ipv6.ReverseLookupName().get(),
                 "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
    // IPv6 is reversed by hexadecimal digit, not by byte: the final group 89ab comes out first as
    // ba98, and the leading 2001 ends up last as 1002.
    ipv6.Reverse();
    char buffer[InetAddr::kTextSize];
    EXPECT_STREQ(ipv6.ToString(buffer, sizeof buffer), "ba98:7650::8bd0:1002");
    InetAddr bits;
    ASSERT_EQ(InetAddr::Parse("::", &bits), 0);
    // Bits are numbered from the most significant end, so bit 0 gives the leading 8000 and bit 127
    // the final 1.
    bits.SetIpv6Bit(0, true);
    bits.SetIpv6Bit(127, true);
    EXPECT_STREQ(bits.ToString(buffer, sizeof buffer), "8000::1");
}

TEST(InetAddrTest, ConstantsAndTheirCopies) {
    InetAddr any(InetAddrAny());
    InetAddr broadcast(InetAddrBroadcast());
    InetAddr loopback(InetAddrLoopback());
    EXPECT_STREQ(any.ToString(nullptr, 0), "0.0.0.0");
    EXPECT_STREQ(broadcast.ToString(nullptr, 0), "255.255.255.255");
    EXPECT_STREQ(loopback.ToString(nullptr, 0), "127.0.0.1");
}

TEST(InetAddrTest, CharacterTests) {
    for (const char c : {'"', '%', '*', '~', '\x01', '\x7f'}) {
        // On failure the character is shown as a number, since control characters such as 0x01
        // would be unreadable in the test output.
        EXPECT_TRUE(IsAddressSpecialCharacter(c)) << int(c);
    }
    EXPECT_FALSE(IsAddressSpecialCharacter('a'));
    EXPECT_TRUE(IsAddressPrintableCharacter('&'));
    EXPECT_TRUE(IsAddressPrintableCharacter('a'));
    EXPECT_FALSE(IsAddressPrintableCharacter('\n'));
}

// --- socket addresses ---

struct SocketTextCase {
    const char* text;
    // Null: refused.
    const char* printed;
    // The port and the scope id are compared for accepted texts alone; the zeros in the refused
    // rows are fillers.
    std::uint16_t port;
    std::uint32_t scopeId;
};

// Port notations as the section of the program has them: decimal, 0x hexadecimal and leading-0
// octal for IPv4 (1 to 65535); decimal only after an IPv6 address, where 0 is taken. An IPv6
// address may carry a numeric scope id and may stand in brackets.
const SocketTextCase kSocketTextCases[] = {
    {"10.1.2.3:143", "10.1.2.3:143", 143, 0},
    {"10.1.2.3:0x8f", "10.1.2.3:143", 143, 0},
    {"10.1.2.3:0217", "10.1.2.3:143", 143, 0},
    {"10.1.2.3:65535", "10.1.2.3:65535", 65535, 0},
    {"10.1.2.3:0", nullptr, 0, 0},
    {"10.1.2.3:65536", nullptr, 0, 0},
    {"10.1.2.3:14x", nullptr, 0, 0},
    {"10.1.2.3: 143", nullptr, 0, 0},
    {"10.1.2.3:-1", nullptr, 0, 0},
    {"10.1.2.3:", nullptr, 0, 0},
    {"10.1.2.3", nullptr, 0, 0},
    {"010.1.2.3:143", nullptr, 0, 0},
    {"fe80::1%4:993", "fe80::1%4:993", 993, 4},
    {"[fe80::1%4]:993", "fe80::1%4:993", 993, 4},
    {"[::1]:143", "::1:143", 143, 0},
    {"::1:143", "::1:143", 143, 0},
    {"2001:db8::1:0", "2001:db8::1:0", 0, 0},
    {"2001:db8::1:65536", nullptr, 0, 0},
    {"fe80::1%x:993", nullptr, 0, 0},
    {"fe80::1%4:0x10", nullptr, 0, 0},
    {"::1", nullptr, 0, 0},
    {"[::1:143", nullptr, 0, 0},
    {"1111:2222:3333:4444:5555:6666:7777:8888%4294967295:65535",
     "1111:2222:3333:4444:5555:6666:7777:8888%4294967295:65535", 65535, 4294967295U},
    {"1111:2222:3333:4444:5555:6666:7777:8888%42949672950:65535", nullptr, 0, 0},
    {"01111:2222:3333:4444:5555:6666:7777:8888%4294967295:65535", nullptr, 0, 0},
};

// Without brackets, the group after the last colon is the port: "2001:db8::1:0" is address
// 2001:db8::1 with port 0, not a longer address. Printing drops brackets and turns each port
// notation into decimal, so 0x8f and 0217 both come back as 143.
TEST(InetSocketAddrTest, ParsesItsTexts) {
    for (const SocketTextCase& c : kSocketTextCases) {
        SCOPED_TRACE(c.text);
        InetSocketAddr address(InetAddr(0x01020304U), 7);
        // The test takes its verdict from the last error, which FromString must set either way: to
        // zero on success and to ERROR_BAD_ARGUMENTS on refusal. Starting from 12345 exposes a
        // path that sets neither.
        SetLastError(12345);
        address.FromString(c.text);
        char buffer[InetSocketAddr::kTextSize];
        if (c.printed == nullptr) {
            EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
            // A refused text must leave the earlier address and port in place, not a mixture of
            // old and new parts.
            EXPECT_STREQ(address.ToString(buffer, sizeof buffer), "1.2.3.4:7");
            continue;
        }
        EXPECT_EQ(GetLastError(), 0U);
        EXPECT_STREQ(address.ToString(buffer, sizeof buffer), c.printed);
        EXPECT_EQ(address.Port(), c.port);
        EXPECT_EQ(address.ScopeId(), c.scopeId);
    }
}

TEST(InetSocketAddrTest, TextFormsAndTheirBuffers) {
    InetSocketAddr address(InetAddr(0x0A010203U), 143);
    char buffer[InetSocketAddr::kTextSize];
    EXPECT_STREQ(address.ToString(buffer, sizeof buffer), "10.1.2.3:143");
    // The base applies to the port as well as to the address, and the terminator is counted: 15
    // characters of address, a colon and "0x8f" make 20, so the result is 21.
    EXPECT_EQ(address.ToText(buffer, sizeof buffer, 16), 21);
    EXPECT_STREQ(buffer, "0xa.0x1.0x2.0x3:0x8f");
    EXPECT_EQ(address.ToText(buffer, sizeof buffer, 8), 18);
    EXPECT_STREQ(buffer, "012.01.02.03:0217");
    EXPECT_EQ(address.ToText(buffer, 5, 10), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // Too small a buffer is not written past: the cached text answers.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(address.ToString(buffer, 5), "10.1.2.3:143");
    EXPECT_EQ(buffer[0], 'x');

    // The longest text with every part at full width: 39 characters of address, 11 of scope id
    // with its percent sign and 6 of port with its colon, 56 in all. It shows that kTextSize
    // leaves room for these and the terminator.
    InetSocketAddr longest;
    longest.FromString("[1111:2222:3333:4444:5555:6666:7777:8888%4294967295]:65535");
    ASSERT_EQ(GetLastError(), 0U);
    EXPECT_STREQ(longest.ToString(buffer, sizeof buffer),
                 "1111:2222:3333:4444:5555:6666:7777:8888%4294967295:65535");
    EXPECT_STREQ(longest.Ipv6Text().get(), "1111:2222:3333:4444:5555:6666:7777:8888");
}

TEST(InetSocketAddrTest, SystemAddressesRoundTripAndDropTheCachedTexts) {
    InetSocketAddr address;
    address.FromString("[fe80::1%4]:993");
    EXPECT_STREQ(address.ToString(nullptr, 0), "fe80::1%4:993");
    const sockaddr_in6 ipv6 = address.ToSockaddrIn6();
    EXPECT_EQ(ipv6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(ipv6.sin6_port), 993);
    EXPECT_EQ(ipv6.sin6_scope_id, 4U);

    InetSocketAddr other;
    other.FromString("10.1.2.3:143");
    // This call is here to fill the cache. Without it the later checks could not show that loading
    // a system address discards the old text.
    EXPECT_STREQ(other.ToString(nullptr, 0), "10.1.2.3:143");
    sockaddr_in6 changed = ipv6;
    changed.sin6_port = htons(995);
    // The last address byte goes from 1 to 2, so the address, the port and the cached text must
    // all change together, while scope id 4 is carried over.
    changed.sin6_addr.s6_addr[15] = 2;
    other.FromSockaddrIn6(changed);
    EXPECT_STREQ(other.ToString(nullptr, 0), "fe80::2%4:995");
    other.FromSockaddrIn(InetSocketAddr(InetAddr(0x7F000001U), 25).ToSockaddrIn());
    EXPECT_STREQ(other.ToString(nullptr, 0), "127.0.0.1:25");
    EXPECT_FALSE(other.IsIpv6());
}

TEST(InetSocketAddrTest, ComparisonsAndKeys) {
    InetSocketAddr a(InetAddr(0x0A000001U), 80);
    InetSocketAddr b(InetAddr(0x0A000001U), 443);
    InetSocketAddr c(InetAddr(0x0A000002U), 1);
    EXPECT_LT(a.Compare(b), 0);
    EXPECT_LT(b.Compare(c), 0);
    EXPECT_TRUE(a.Less(b));
    EXPECT_TRUE(b.Less(c));
    EXPECT_TRUE(a.NotEquals(b));
    EXPECT_TRUE(a.Equals(InetSocketAddr(InetAddr(0x0A000001U), 80)));
    EXPECT_EQ(a.Kind(), NetKind::kInet);

    const InetSocketAddrKey keyA(a);
    const InetSocketAddrKey keyB(b);
    EXPECT_TRUE(keyA.Less(keyB));
    EXPECT_TRUE(keyB.GreaterOrEqual(keyA));
    EXPECT_TRUE(keyA.Clone()->Equal(keyA));
    const InetAddrKey addressKey(a.Address());
    EXPECT_FALSE(addressKey.Equal(keyA));
    EXPECT_TRUE(addressKey.Equal(InetAddrKey(b.Address())));
    EXPECT_TRUE(addressKey.Less(InetAddrKey(c.Address())));
    EXPECT_EQ(addressKey.Compare(*addressKey.Clone()), 0);
}

// --- ranges ---

struct RangeCase {
    const char* text;
    // Null: refused.
    const char* first;
    // The last address of the range or, when the text gave a dotted mask, that mask as written.
    const char* second;
};

const RangeCase kRangeCases[] = {
    {"192.168.1.7/24", "192.168.1.0", "192.168.1.255"},
    {"192.168.1.7 / 24", "192.168.1.0", "192.168.1.255"},
    {"192.168.1.7/255.255.255.0", "192.168.1.7", "255.255.255.0"},
    {"192.168.1.7/255.0.255.0", nullptr, nullptr},
    {"10.0.0.1-10.0.0.9", "10.0.0.1", "10.0.0.9"},
    {"10.0.0.9-10.0.0.1", nullptr, nullptr},
    {"2001:db8::1-2001:db8::9", "2001:db8::1", "2001:db8::9"},
    {"2001:db8::1/64", "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff"},
    {"2001:db8::1/129", nullptr, nullptr},
    {"010.0.0.1/8", "10.0.0.1", "255.0.0.0"},
    {"10.0.0.1/33", nullptr, nullptr},
    {"10.0.0.1/0", "0.0.0.0", "255.255.255.255"},
    {"0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
    {"10.0.0.1-2001:db8::1", nullptr, nullptr},
    {"10.0.0.1", nullptr, nullptr},
    {"10.0.0.1/24x", nullptr, nullptr},
    {"10.0.0.1-10.0.0.9x", nullptr, nullptr},
    {"1000.0.0.1-1000.0.0.2", nullptr, nullptr},
    {"", nullptr, nullptr},
};

TEST(InetAddrRangeTest, ParsesTheThreeForms) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(c.text);
        InetAddrRange range;
        const int result = ParseRange(c.text, &range);
        if (c.first == nullptr) {
            EXPECT_EQ(result, -1);
            continue;
        }
        ASSERT_EQ(result, 0);
        char buffer[InetAddr::kTextSize];
        EXPECT_STREQ(range.first.ToString(buffer, sizeof buffer), c.first);
        EXPECT_STREQ(range.second.ToString(buffer, sizeof buffer), c.second);
    }
}

TEST(InetAddrRangeTest, TextTellsAMaskFromALastAddress) {
    char buffer[128];
    InetAddrRange masked{InetAddr(0xC0A80107U), InetAddr(0xFFFFFF00U)};
    // Unlike the ToText of a single address, this count leaves out the terminator: 11 characters,
    // a slash and 13 more make 25.
    EXPECT_EQ(masked.ToText(buffer, sizeof buffer), 25);
    EXPECT_STREQ(buffer, "192.168.1.7/255.255.255.0");
    InetAddrRange span{InetAddr(0xC0A80100U), InetAddr(0xC0A801FFU)};
    EXPECT_GT(span.ToText(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "192.168.1.0-192.168.1.255");
    EXPECT_EQ(span.ToText(buffer, 10), -1);
    InetAddrRange ipv6;
    ASSERT_EQ(ParseRange("2001:db8::1-2001:db8::9", &ipv6), 0);
    EXPECT_GT(ipv6.ToText(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "2001:db8::1-2001:db8::9");
}

}  // namespace
}  // namespace sorvan
