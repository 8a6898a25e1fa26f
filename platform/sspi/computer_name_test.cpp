/*
 * Checks the name lookup against the running system's own host name and against domains set for
 * the test. A helper asks for each name twice, first for its size and then for its text, and the
 * fixture restores the system's domain after each test because the override is shared by the whole
 * process.
 */
#include "platform/sspi/computer_name.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "platform/win32/error.h"

namespace {

class ComputerNameTest : public ::testing::Test {
protected:
    void TearDown() override { sspi::test::SetComputerDnsDomain(nullptr); }

    static std::u16string Name(COMPUTER_NAME_FORMAT format) {
        DWORD size = 0;
        EXPECT_FALSE(GetComputerNameExW(format, nullptr, &size));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        // The reported size counts the terminator, so the string has room for it; the second call
        // lowers size by one, name[size] is then the terminator, and resize cuts it off.
        std::u16string name(size, u'\0');
        EXPECT_TRUE(GetComputerNameExW(format, name.data(), &size));
        EXPECT_EQ(name[size], u'\0');
        name.resize(size);
        return name;
    }
};

TEST_F(ComputerNameTest, DomainSetForTestsShapesTheDnsNames) {
    char system[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(system, sizeof system - 1), 0);
    std::string host(system);
    host = host.substr(0, host.find('.'));
    const std::u16string wideHost(host.begin(), host.end());

    sspi::test::SetComputerDnsDomain(u"corp.example.com");
    EXPECT_EQ(Name(ComputerNameDnsDomain), u"corp.example.com");
    EXPECT_EQ(Name(ComputerNamePhysicalDnsDomain), u"corp.example.com");
    EXPECT_EQ(Name(ComputerNameDnsHostname), wideHost);
    EXPECT_EQ(Name(ComputerNameDnsFullyQualified), wideHost + u".corp.example.com");

    // An empty domain is not the same as null: it overrides the system's domain with none, so the
    // full name must be the bare host.
    sspi::test::SetComputerDnsDomain(u"");
    EXPECT_EQ(Name(ComputerNameDnsDomain), u"");
    EXPECT_EQ(Name(ComputerNameDnsFullyQualified), wideHost);

    // Host names differ between machines, so only the length and the case are checked.
    const std::u16string netBios = Name(ComputerNameNetBIOS);
    EXPECT_LE(netBios.size(), 15u);
    for (char16_t c : netBios) {
        EXPECT_FALSE(c >= u'a' && c <= u'z');
    }
}

// Runs without an override, and so depends on TearDown having cleared the one a test before it
// set.
TEST_F(ComputerNameTest, SystemDomainIsWhatFollowsTheFirstDot) {
    char system[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(system, sizeof system - 1), 0);
    const std::string host(system);
    const std::size_t dot = host.find('.');
    const std::string domain = dot == std::string::npos ? std::string() : host.substr(dot + 1);
    EXPECT_EQ(Name(ComputerNameDnsDomain), std::u16string(domain.begin(), domain.end()));
}

TEST_F(ComputerNameTest, BufferSizesFollowThePlatform) {
    sspi::test::SetComputerDnsDomain(u"d.example");  // 9 characters
    WCHAR buffer[16];
    DWORD size = 9;  // no room for the terminator
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsDomain, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u);
    size = 10;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, buffer, &size));
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(std::u16string(buffer), u"d.example");

    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsDomain, buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Ample room, so that only the format can be the reason for the refusal.
    size = 16;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
