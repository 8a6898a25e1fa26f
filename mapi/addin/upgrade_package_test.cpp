/*
 * Checks the upgrade decisions with tables of inputs and expected results, without files,
 * processes or a connection: the head of an offer is parsed, archive entry names are mapped for a
 * host version, and unpacked entries are turned into the updater's parameters. Paths in the plans
 * are only text, so "/tmp/" and "C:\" forms can stand side by side in one command line. The last
 * test joins two stages by feeding the names mapped for level 0 into the plan. The table loops
 * trace each row, since a failed expectation would otherwise show only its line.
 */
#include "mapi/addin/upgrade_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvan {
namespace {

// One text and the result expected of it. When `ok` is false the last three fields are fillers
// that are not compared.
struct HeadCase {
    const char* label;
    std::string read;
    bool ok;
    const char* name;
    std::int64_t size;
    std::size_t dataAt;
};

TEST(UpgradeHead, ReadsNameSizeAndWhereTheDataStarts) {
    // In the plain row the name takes 7 characters, the blank 1, "{512}" 5 and CR LF 2, so the
    // data starts at 15. Trimmed blanks still count there: 2 + 7 + 2 + 3 + 2 gives 16. The size
    // limit is 256 * 1024 * 1024 = 268435456, with one row on it and one just above.
    const HeadCase cases[] = {
        {"plain", "pkg.tar {512}\r\nDATA", true, "pkg.tar", 512, 15},
        {"blanks trimmed", "  pkg.tar  {7}\r\n", true, "pkg.tar", 7, 16},
        {"size 0", "p.tar {0}\r\n", true, "p.tar", 0, 11},
        {"the largest size", "p.tar {268435456}\r\n", true, "p.tar", 268435456, 19},
        {"one byte too large", "p.tar {268435457}\r\n", false, "", 0, 0},
        {"huge", "p.tar {99999999999999999999}\r\n", false, "", 0, 0},
        {"negative", "p.tar {-5}\r\n", false, "", 0, 0},
        {"signed", "p.tar {+5}\r\n", false, "", 0, 0},
        {"no digits", "p.tar {}\r\n", false, "", 0, 0},
        {"trailing text in the size", "p.tar {12x}\r\n", false, "", 0, 0},
        {"no opening brace", "p.tar 12}\r\n", false, "", 0, 0},
        {"no closing brace", "p.tar {12\r\n", false, "", 0, 0},
        {"no CR LF after the size", "p.tar {12}DATA", false, "", 0, 0},
        {"the head cut before CR LF", "p.tar {12}\r", false, "", 0, 0},
        {"climbing name", "../../x.tar {1}\r\n", false, "", 0, 0},
        {"absolute name", "/etc/x.tar {1}\r\n", false, "", 0, 0},
        {"backslash name", "..\\x.tar {1}\r\n", false, "", 0, 0},
        {"drive name", "C:x.tar {1}\r\n", false, "", 0, 0},
        {"dot dot alone", ".. {1}\r\n", false, "", 0, 0},
        {"empty name", " {1}\r\n", false, "", 0, 0},
        {"control character", "p\x01.tar {1}\r\n", false, "", 0, 0},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh head for each row, so that no value of an earlier row can satisfy the
        // comparisons.
        UpgradeHead head;
        ASSERT_EQ(ReadUpgradeHead(c.read, &head), c.ok);
        if (c.ok) {
            EXPECT_EQ(head.name, c.name);
            EXPECT_EQ(head.size, c.size);
            EXPECT_EQ(head.dataAt, c.dataAt);
        }
    }
}

// The head's read is 140 bytes; "}" near its end leaves fewer first bytes than the size, or none.
TEST(UpgradeHead, ClosingBraceNearTheEndOfTheRead) {
    // The name has 124 characters; " {9}" and CR LF add 6, so the data starts at 130 and the
    // padding to 140 leaves 10 data bytes.
    std::string name(120, 'n');
    name += ".tar";
    std::string read = name + " {9}\r\n";
    read.resize(kUpgradeHeadRead, 'D');
    UpgradeHead head;
    ASSERT_TRUE(ReadUpgradeHead(read, &head));
    EXPECT_EQ(head.dataAt, name.size() + 6);
    EXPECT_LE(head.dataAt, read.size());
    // "}" as the read's last byte: no room for CR LF.
    std::string cut(kUpgradeHeadRead - 4, 'n');
    // 136 name characters and these 4 fill the 140 exactly.
    cut += " {1}";
    EXPECT_FALSE(ReadUpgradeHead(cut, &head));
}

struct EntryCase {
    int level;
    const char* entry;
    const char* target;  // "" not used
};

TEST(UpgradeEntries, WhatEachHostVersionTakes) {
    // The same entry is tried at level 0 and at level 4 because the two take opposite members of
    // each pair. A leading "./" is dropped before the name is judged, which leaves nothing of "./"
    // itself; a name that still holds a separator, such as "sub/tarnid32.dll", does not apply.
    const EntryCase cases[] = {
        {0, "tarnid32.dll", ""},
        {0, "tarnid32_2003.dll", "tarnid32.dll"},
        {0, "setup.msi", ""},
        {0, "setup2003.msi", "setup2003.msi"},
        {0, "tarnidRes32.dll", "tarnidRes32.dll"},
        {4, "tarnid32.dll", "tarnid32.dll"},
        {4, "tarnid32_2003.dll", ""},
        {4, "setup.msi", "setup.msi"},
        {4, "setup2003.msi", ""},
        {1, "TarnidUpgrade.exe", "TarnidUpgrade.exe"},
        {4, "version.txt", "version.txt"},
        {4, "sub/tarnid32.dll", ""},
        {4, "./tarnid32.dll", "tarnid32.dll"},
        {0, "./tarnid32_2003.dll", "tarnid32.dll"},
        {4, "./", ""},
        {4, "../tarnid32.dll", ""},
        {0, "/tmp/tarnid32_2003.dll", ""},
        {4, "", ""},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.entry);
        EXPECT_EQ(UpgradeEntryTarget(c.level, c.entry), c.target);
    }
}

// Joins by plain concatenation, so `folder` must end with its separator.
std::vector<UnpackedEntry> Entries(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<UnpackedEntry> entries;
    for (const std::string& name : names) {
        entries.push_back({name, folder + name});
    }
    return entries;
}

struct PlanCase {
    const char* label;
    std::string folder;
    std::vector<std::string> names;
    const char* updater;
    bool endAfterUpdater;
    const char* install;
};

TEST(UpgradePlan, UpdaterCommandLines) {
    const std::string install = "C:\\Program Files\\Tarnid\\";
    // A library list is "-d " followed, for each file, by a blank, the quoted path and its
    // destination; hence the two blanks, and a bare "-d " when nothing is left to install. The
    // install folder's last backslash is doubled in these lists, since Windows argument parsing
    // reads a single one before a quote as an escaped quote.
    const PlanCase cases[] = {
        {"libraries and languages",
         "/tmp/",
         {"tarnid32.dll", "tarnidRes32.dll", "tarnid32_enu.dll", "zadHelper32.dll", "tarnid32_deu.dll",
          "version.txt"},
         "",
         false,
         "-d  \"/tmp/tarnid32.dll\" SYSTEM \"/tmp/tarnidRes32.dll\" SYSTEM \"/tmp/tarnid32_enu.dll\" SYSTEM "
         "\"/tmp/zadHelper32.dll\" \"C:\\Program Files\\Tarnid\\\\\" \"/tmp/tarnid32_deu.dll\" "
         "\"C:\\Program Files\\Tarnid\\\\lang\\\\\""},
        {"the installer package wins, the last one",
         "/tmp/",
         {"tarnid32.dll", "a.msi", "b.msi"},
         "",
         false,
         "-m /tmp/b.msi"},
        {"an updater-only package ends after the updater",
         "/tmp/",
         {"TarnidUpgrade.exe", "version.txt"},
         "/tmp/TarnidUpgrade.exe",
         true,
         "-d "},
        {"an updater with more goes on",
         "/tmp/",
         {"TarnidUpgrade.exe", "tarnid32.dll", "version.txt"},
         "/tmp/TarnidUpgrade.exe",
         false,
         "-d  \"/tmp/tarnid32.dll\" SYSTEM"},
        {"exactly two entries without an updater",
         "/tmp/",
         {"tarnid32.dll", "version.txt"},
         "",
         false,
         "-d  \"/tmp/tarnid32.dll\" SYSTEM"},
        // The folder's own path is not looked at: "ver" in it does not drop every entry.
        {"a temporary folder holding ver",
         "/home/oliver/tmp/",
         {"tarnid32.dll", "version.txt"},
         "",
         false,
         "-d  \"/home/oliver/tmp/tarnid32.dll\" SYSTEM"},
        {"a temporary folder holding .msi",
         "/tmp/x.msi.d/",
         {"tarnid32.dll"},
         "",
         false,
         "-d  \"/tmp/x.msi.d/tarnid32.dll\" SYSTEM"},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.label);
        const UpdaterPlan plan = PlanUpdater(Entries(c.folder, c.names), install);
        EXPECT_EQ(plan.newUpdater, c.updater);
        // Without a new updater there is no step A, so its parameters are not looked at.
        if (!plan.newUpdater.empty()) {
            EXPECT_EQ(plan.updaterParameters, "-d \"" + plan.newUpdater + "\" \"" + install + "\"");
        }
        EXPECT_EQ(plan.endAfterUpdater, c.endAfterUpdater);
        EXPECT_EQ(plan.installParameters, c.install);
    }
}

// The 2003 swap through the plan: the oldest host installs the "_2003" library as the system one.
TEST(UpgradePlan, OldestHostInstallsTheVariantUnderTheOrdinaryName) {
    // Level 0 gives no target for tarnid32.dll, turns tarnid32_2003.dll into tarnid32.dll and
    // keeps version.txt. Two entries reach the plan, and the version file adds nothing to the
    // parameters.
    std::vector<UnpackedEntry> entries;
    for (const char* name : {"tarnid32.dll", "tarnid32_2003.dll", "version.txt"}) {
        const std::string target = UpgradeEntryTarget(0, name);
        if (!target.empty()) {
            entries.push_back({target, "/tmp/" + target});
        }
    }
    EXPECT_EQ(PlanUpdater(entries, "/opt/t/").installParameters, "-d  \"/tmp/tarnid32.dll\" SYSTEM");
}

}  // namespace
}  // namespace sorvan
