/*
 * Checks WindowsOsDescription against a table that pairs a filled-in version record with the exact
 * sentence expected of it, spacing and punctuation included. A small lambda builds the records, so
 * a row shows just the fields that matter to it, and a loop compares the rows in turn. Two records
 * must give no description: the last row of the table and one built by hand after the loop.
 */
#include "mapi/runtime/os_description.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

TEST(OsDescriptionTest, Table) {
    struct Case {
        WindowsVersionRecord version;
        std::optional<std::string> text;
    };
    // Leaves platformId at the record's default of 2, so the table rows all describe NT systems;
    // the other platform is tested after the loop.
    auto Record = [](std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint8_t type,
                     std::uint16_t suite, std::uint16_t architecture, std::uint32_t product = 0,
                     std::string servicePack = {}, bool r2 = false) {
        WindowsVersionRecord version;
        version.major = major;
        version.minor = minor;
        version.build = build;
        version.productType = type;
        version.suiteMask = suite;
        version.architecture = architecture;
        version.productInfo = product;
        version.servicePack = std::move(servicePack);
        version.serverR2 = r2;
        return version;
    };
    // Rows with several suite bits fix which one wins: in 5.2 the bits 0x4000 and 0x80 together
    // give Compute Cluster, and in 5.0 the bits 0x80 and 0x2 give Datacenter Server. The 6.1
    // server row gets its R2 title with serverR2 left false, while the 5.2 rows show R2 where the
    // flag is set.
    const Case cases[] = {
        {Record(6, 1, 7601, 1, 0, 9, 48, "Service Pack 1"),
         "Microsoft Windows 7 Professional Service Pack 1 (build 7601), 64-bit"},
        {Record(6, 0, 6002, 1, 0, 0, 3, "Service Pack 2"),
         "Microsoft Windows Vista Home Premium Edition Service Pack 2 (build 6002), 32-bit"},
        {Record(6, 1, 7600, 3, 0, 6, 15), "Microsoft Windows Server 2008 R2 Enterprise Edition for Itanium-based "
                                          "Systems (build 7600), Itanium64"},
        {Record(6, 0, 6001, 3, 0, 9, 12), "Microsoft Windows Server 2008 Datacenter Edition (core installation) "
                                          "(build 6001), 64-bit"},
        {Record(6, 2, 9200, 1, 0, 9, 48), "Microsoft Professional (build 9200), 64-bit"},
        {Record(6, 1, 7600, 1, 0, 0xFFFF, 99), "Microsoft Windows 7  (build 7600), Unknown platform"},
        {Record(10, 0, 19045, 1, 0, 9), "Microsoft  (build 19045), 64-bit"},
        {Record(5, 2, 3790, 3, 0, 0, 0, "Service Pack 2", true),
         "Microsoft Windows Server 2003 R2, Standard Edition Service Pack 2 (build 3790)"},
        {Record(5, 2, 3790, 3, 0x2000, 0), "Microsoft Windows Storage Server 2003Standard Edition (build 3790)"},
        {Record(5, 2, 3790, 3, 0x8000, 0), "Microsoft Windows Home ServerStandard Edition (build 3790)"},
        {Record(5, 2, 3790, 1, 0, 9), "Microsoft Windows XP Professional x64 Edition (build 3790)"},
        {Record(5, 2, 3790, 3, 0x80, 6), "Microsoft Windows Server 2003, Datacenter Edition for Itanium-based "
                                         "Systems (build 3790)"},
        {Record(5, 2, 3790, 3, 0x2, 9), "Microsoft Windows Server 2003, Enterprise x64 Edition (build 3790)"},
        {Record(5, 2, 3790, 3, 0, 9), "Microsoft Windows Server 2003, Standard x64 Edition (build 3790)"},
        {Record(5, 2, 3790, 3, 0x4000 | 0x80, 0),
         "Microsoft Windows Server 2003, Compute Cluster Edition (build 3790)"},
        {Record(5, 2, 3790, 3, 0x400, 0), "Microsoft Windows Server 2003, Web Edition (build 3790)"},
        {Record(5, 1, 2600, 1, 0x200, 0, 0, "Service Pack 3"),
         "Microsoft Windows XP Home Edition Service Pack 3 (build 2600)"},
        {Record(5, 1, 2600, 1, 0, 0), "Microsoft Windows XP Professional (build 2600)"},
        {Record(5, 0, 2195, 1, 0, 0), "Microsoft Windows 2000 Professional (build 2195)"},
        {Record(5, 0, 2195, 3, 0x2, 0), "Microsoft Windows 2000 Advanced Server (build 2195)"},
        {Record(5, 0, 2195, 3, 0x80 | 0x2, 0), "Microsoft Windows 2000 Datacenter Server (build 2195)"},
        {Record(5, 0, 2195, 2, 0, 0), "Microsoft Windows 2000 Server (build 2195)"},
        {Record(4, 0, 1381, 1, 0, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        // The rows share one assertion, so the trace names the failing row by its expected text.
        SCOPED_TRACE(c.text.value_or("none"));
        EXPECT_EQ(WindowsOsDescription(c.version), c.text);
    }
    WindowsVersionRecord old9x;
    old9x.platformId = 1;
    // Version 5 would be new enough, so the empty result must come from the platform id; the 4.0
    // row tests the opposite, an NT platform with too old a version.
    old9x.major = 5;
    EXPECT_EQ(WindowsOsDescription(old9x), std::nullopt);
}

}  // namespace
}  // namespace sorvan
