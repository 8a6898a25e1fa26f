/*
 * Tests the calendar options check from its smallest decisions up to its dialog: zone rules and
 * the lookup in the machine's list, work day masks, cell texts, button states, the choice made in
 * the running dialog, and the reading of a reply with message classes. Zones are built in memory
 * and turned either into the Base64 record text that an option carries or into the registry values
 * that the list holds, so one set of constants feeds both sides of a comparison. The registry
 * file, the machine's time zone and the process table are shared by the whole process. A test that
 * replaces one of them puts it back before its temporary directory or recorder goes away.
 */
#include "mapi/addin/calendar_options_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/codec/base64.h"
#include "mapi/addin/calendar_conflict_dialog.h"
#include "mapi/values/time_conversions.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/process_control.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// Leaves wYear and wDayOfWeek at 0, which Windows reads as a yearly rule: wDay is then the
// occurrence of Sunday in the month, with 5 for the last one. Switch(10, 5, 3) is thus the last
// Sunday of October at 03:00, and a month of 0 means no switch.
SYSTEMTIME Switch(WORD month, WORD week, WORD hour) {
    SYSTEMTIME time{};
    time.wMonth = month;
    time.wDay = week;
    time.wHour = hour;
    return time;
}

// Central European rules: UTC+1, summer from the last Sunday of March to the last of October.
TIME_ZONE_INFORMATION Zone(LONG bias, SYSTEMTIME standard, SYSTEMTIME daylight, const char16_t* name = u"") {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = bias;
    zone.StandardDate = standard;
    zone.DaylightDate = daylight;
    // Windows adds the biases to local time to get UTC, so the summer bias is negative: with Bias
    // -60 the sum is -120, which is UTC+2. A zone without a daylight month gets 0.
    zone.DaylightBias = daylight.wMonth != 0 ? -60 : 0;
    // StandardName has 32 elements. Stopping at 31 keeps the last one at the zero that the
    // initialisation gave it, so a longer name is cut but still terminated.
    for (int i = 0; i < 31 && name[i] != 0; ++i) {
        zone.StandardName[i] = name[i];
    }
    return zone;
}

// The three shared zones carry no name, so a lookup with them can match by rules alone. This one
// is UTC+1, since Bias counts the minutes from local time to UTC.
const TIME_ZONE_INFORMATION kCentral = Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2));
// UTC-5, with standard time from the first Sunday of November and daylight time from the second
// Sunday of March, both at 02:00.
const TIME_ZONE_INFORMATION kEastern = Zone(300, Switch(11, 1, 2), Switch(3, 2, 2));
// UTC+5:30 without switches. The fixture's list leaves it out on purpose of the tests below, which
// use it as the zone that is not found.
const TIME_ZONE_INFORMATION kIndia = Zone(-330, {}, {});

// Builds the form in which an option carries its zone: the narrow record, then Base64. The 172
// bytes become 232 characters (58 groups of 4), well within the buffer. The checks are EXPECT
// because ASSERT needs a function that returns void.
std::string ZoneText(const TIME_ZONE_INFORMATION& zone) {
    unsigned char record[kAnsiTimeZoneSize];
    EXPECT_EQ(TimeZoneToAnsi(&zone, record, sizeof record), 1);
    char text[512];
    // Goes in as the buffer's capacity and comes back as the length of the text, which is what the
    // returned string is cut to.
    std::int32_t length = sizeof text;
    EXPECT_EQ(Base64Encode(record, sizeof record, text, &length, false), 0);
    return std::string(text, static_cast<std::size_t>(length));
}

// Packs the rules in the layout of the registry's "TZI" value: three 4-byte biases at 0, 4 and 8,
// then the standard date at 12 and the daylight date at 28, 44 bytes in all. The fields are copied
// one by one because TIME_ZONE_INFORMATION has its names between them, so a single copy of the
// structure would not give this layout.
std::vector<BYTE> Tzi(const TIME_ZONE_INFORMATION& zone) {
    std::vector<BYTE> tzi(44);
    std::memcpy(tzi.data(), &zone.Bias, 4);
    std::memcpy(tzi.data() + 4, &zone.StandardBias, 4);
    std::memcpy(tzi.data() + 8, &zone.DaylightBias, 4);
    std::memcpy(tzi.data() + 12, &zone.StandardDate, 16);
    std::memcpy(tzi.data() + 28, &zone.DaylightDate, 16);
    return tzi;
}

// The extra byte is the terminating zero, which REG_SZ data normally includes; c_str() guarantees
// that it is there to be read.
std::vector<BYTE> Text(const std::string& text) {
    return std::vector<BYTE>(text.c_str(), text.c_str() + text.size() + 1);
}

// A registry file of its own holding a small list of zones: two with the central rules under
// different names, one eastern, one with an oversized "Std" name.
class ZoneListTest : public ::testing::Test {
protected:
    // The registry file has to be set first, because AddZone writes to whatever registry is
    // current. The two central zones differ in name and display text only, which lets the tests
    // tell a match by name from a match by rules.
    void SetUp() override {
        win32::SetRegistryFile(directory_.Path() + "/registry.reg");
        AddZone("Romance Standard Time", kCentral, "Romance Standard Time", "(UTC+01:00) Paris");
        AddZone("W. Europe Standard Time", kCentral, "W. Europe Standard Time", "(UTC+01:00) Berlin");
        AddZone("Eastern Standard Time", kEastern, "Eastern Standard Time", "(UTC-05:00) Eastern Time");
        // The 300 characters are far more than the 32 elements of StandardName, so a lookup that
        // enumerates the list has to cope with the length. Without a display text this zone is
        // shown by its key's name.
        AddZone("Long Name Time", Zone(-600, {}, {}), std::string(300, 'L'), "");
    }
    // Runs before directory_ is destroyed, so the registry no longer refers to a file in a
    // directory that is being removed.
    void TearDown() override { win32::SetRegistryFile(""); }

    static void AddZone(const std::string& key, const TIME_ZONE_INFORMATION& zone,
                        const std::string& standard, const std::string& display) {
        const std::string path = std::string(kTimeZonesKey) + "\\" + key;
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, path, "TZI", REG_BINARY, Tzi(zone)),
                  ERROR_SUCCESS);
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, path, "Std", REG_SZ, Text(standard)),
                  ERROR_SUCCESS);
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, path, "Dlt", REG_SZ, Text(standard)),
                  ERROR_SUCCESS);
        // An empty text leaves the value out altogether instead of storing an empty string; that
        // is the case in which the lookup falls back to the key's name.
        if (!display.empty()) {
            ASSERT_EQ(
                win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, path, "Display", REG_SZ, Text(display)),
                ERROR_SUCCESS);
        }
    }

    // GoogleTest makes a new fixture object for each test, so the list is built afresh in its own
    // directory and no test sees values written by another.
    win32::test::TemporaryDirectory directory_;
};

// Records the privilege changes and the process's zone bias each time; plays no process.
class PrivilegeRecord final : public win32::ProcessTable {
public:
    DWORD Start(const win32::ProcessStart&) override { return 0; }
    bool WaitForEnd(DWORD, DWORD) override { return true; }
    DWORD ExitCode(DWORD) override { return 0; }
    std::vector<DWORD> Processes() override { return {}; }
    bool Open(DWORD, DWORD, std::string*) override { return false; }
    bool Terminate(DWORD, UINT) override { return false; }
    // Reads the zone at the moment of the change, which puts the order of events into the text:
    // "on at -330" followed by "off at 300" can only come about when the zone was set between the
    // two calls.
    void PrivilegeChanged(const std::string& name, bool enabled) override {
        TIME_ZONE_INFORMATION now{};
        (void)GetTimeZoneInformation(&now);
        changes.push_back(name + (enabled ? " on at " : " off at ") + std::to_string(now.Bias));
    }
    std::vector<std::string> changes;
};

TEST_F(ZoneListTest, SettingTheZoneHoldsThePrivilegeOnlyMeanwhile) {
    // Starts from a bias other than the one set later, so that the recorded -330 and 300 show on
    // which side of the change each privilege call fell.
    ASSERT_TRUE(win32::SetMachineTimeZone("Asia/Kolkata"));
    PrivilegeRecord record;
    // The table keeps being used through this pointer to a local object, so the previous one must
    // be put back before the test's scope ends.
    win32::ProcessTable* previous = win32::SetProcessTable(&record);
    EXPECT_EQ(SetWindowsTimeZone(kIndia), 0);  // not listed: the zone and the privilege left alone
    EXPECT_TRUE(record.changes.empty());
    // The name is in no entry of the list, so the eastern zone has to be found by its rules.
    EXPECT_NE(SetWindowsTimeZone(Zone(300, Switch(11, 1, 2), Switch(3, 2, 2), u"Any Name")), 0);
    // Comparing the whole vector checks the count and the order too: one switch on, one switch
    // off, and nothing from the refused call before.
    EXPECT_EQ(record.changes,
              (std::vector<std::string>{"SeTimeZonePrivilege on at -330", "SeTimeZonePrivilege off at 300"}));
    (void)win32::SetProcessTable(previous);
    (void)win32::SetMachineTimeZone("");
}

// The machine's zone list as sorvan imports it (tools/time_zones): the process's own zone, for
// zones of every kind, is found by its standard name under a key of its offset (zones that share
// rules and names, as Paris and Budapest do, share the first such key), and its text agrees with
// itself through the list.
TEST(CalendarZoneList, TheGeneratedListFindsEachProcessZone) {
    win32::test::TemporaryDirectory directory;
    win32::SetRegistryFile(directory.Path() + "/registry.reg");
    // Must follow SetRegistryFile, so that the import fills the temporary registry.
    ASSERT_EQ(win32::ImportRegistryText(win32::test::ReadTextFile(SORVAN_TIME_ZONES)), ERROR_SUCCESS);
    const struct {
        const char* zone;
        const char* offset;
    } cases[] = {
        {"Europe/Paris", "(UTC+01:00) "},
        {"Asia/Kolkata", "(UTC+05:30) "},
        {"Australia/Sydney", "(UTC+10:00) "},  // the southern summer
        {"Etc/UTC", "(UTC) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ASSERT_TRUE(win32::SetMachineTimeZone(c.zone));
        TIME_ZONE_INFORMATION zone{};
        // The other return values depend on whether the current date falls in standard or daylight
        // time, so only the failure value is excluded and the test gives the same result all year.
        ASSERT_NE(GetTimeZoneInformation(&zone), TIME_ZONE_ID_INVALID);
        TIME_ZONE_INFORMATION match{};
        std::string display;
        EXPECT_EQ(FindRegistryTimeZone(zone, &match, &display), 1);
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix. The rest of the display text is left open and printed on failure.
        EXPECT_EQ(display.rfind(c.offset, 0), 0u) << display;
        EXPECT_TRUE(SameTimeZoneRules(match, zone));
        if (std::string_view(c.zone) == "Europe/Paris") {
            // Both flags start as true, so this also shows that the comparison clears them when
            // the zones are found.
            bool serverNotFound = true;
            bool outlookNotFound = true;
            EXPECT_EQ(CompareTimeZones(ZoneText(zone), ZoneText(zone), &serverNotFound, &outlookNotFound), 1);
            EXPECT_FALSE(serverNotFound || outlookNotFound);
        }
    }
    (void)win32::SetMachineTimeZone("");
    win32::SetRegistryFile("");
}

TEST(CalendarWorkDays, ServerAndOutlookOrdersAreReversed) {
    // Bit i of one order is bit 6 - i of the other, so 0x02 (bit 1) pairs with 0x20 (bit 5). 0x3E
    // covers bits 1 to 5 and is its own mirror image. The last two rows carry bits above 0x40: of
    // 0xFFFFFF81 only 0x01 survives, giving 0x40.
    const struct {
        std::uint32_t server, outlook;
    } cases[] = {{0x01, 0x40}, {0x02, 0x20}, {0x04, 0x10}, {0x08, 0x08}, {0x10, 0x04}, {0x20, 0x02},
                 {0x40, 0x01}, {0x3E, 0x3E}, {0x7F, 0x7F}, {0x00, 0x00}, {0x80, 0x00}, {0xFFFFFF81, 0x40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(ServerWorkDaysToOutlook(c.server), c.outlook);
        // The way back cannot restore dropped bits, hence the mask: 0xFFFFFF81 becomes 0x40 and
        // returns as 0x01.
        EXPECT_EQ(OutlookWorkDaysToServer(c.outlook), c.server & 0x7F);
    }
    // The registry keeps Outlook's mask shifted by one: the server's Monday alone is 0x80 there.
    EXPECT_EQ(ServerWorkDaysToOutlook(0x01) << 1, 0x80u);
}

TEST(CalendarZones, SameRulesByWhichSwitchesAreUsed) {
    // The sums are what must agree, not the fields: standard time is 0 - 60 here and -60 + 0 in
    // kCentral, daylight time is 0 - 120 here and -60 - 60 there.
    TIME_ZONE_INFORMATION otherBias = kCentral;
    otherBias.Bias = 0;
    otherBias.StandardBias = -60;  // the same standard offset, reached another way
    otherBias.DaylightBias = -120;
    // The fourth Sunday of March instead of the last. In years with four Sundays in March the two
    // fall on the same day, yet the rules count as different.
    TIME_ZONE_INFORMATION otherWeek = kCentral;
    otherWeek.DaylightDate.wDay = 4;
    TIME_ZONE_INFORMATION named = kCentral;
    named.StandardName[0] = u'X';
    const TIME_ZONE_INFORMATION standardOnly = Zone(-60, Switch(10, 5, 3), {});
    TIME_ZONE_INFORMATION standardOnlyWithDaylight = standardOnly;
    standardOnlyWithDaylight.DaylightDate.wMonth = 3;
    const TIME_ZONE_INFORMATION daylightOnly = Zone(-60, {}, Switch(3, 5, 2));
    // The largest value a LONG can hold, where adding any positive bias would overflow. It is only
    // expected to differ from -330.
    TIME_ZONE_INFORMATION farBias = kIndia;
    farBias.Bias = 0x7FFFFFFF;
    // The months of the first argument decide which switches are compared. The rows with a switch
    // missing on one side therefore put the zone without it in `a`, where a comparison that looked
    // only at the used dates could miss the other zone's extra switch.
    const struct {
        const char* label;
        TIME_ZONE_INFORMATION a, b;
        bool same;
    } cases[] = {
        {"identical", kCentral, kCentral, true},
        {"names ignored", kCentral, named, true},
        {"same offsets from other biases", kCentral, otherBias, true},
        {"another week", kCentral, otherWeek, false},
        {"other rules", kCentral, kEastern, false},
        {"standard only", standardOnly, standardOnly, true},
        {"standard only against one with daylight", standardOnly, standardOnlyWithDaylight, false},
        {"daylight only", daylightOnly, daylightOnly, true},
        {"daylight only against one with standard", daylightOnly, kCentral, false},
        {"no switches", kIndia, kIndia, true},
        {"no switches, another bias", kIndia, Zone(-300, {}, {}), false},
        {"no switches against switches", kIndia, kCentral, false},
        {"a bias at the edge", farBias, kIndia, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SameTimeZoneRules(c.a, c.b), c.same);
    }
}

// Runs the lookup against the fixture's four zones, with the two central entries showing how a tie
// is settled: "Romance Standard Time" enumerates before "W. Europe Standard Time", so Paris is
// returned only when its standard name stops the search early.
TEST_F(ZoneListTest, FindsTheZoneByRulesAndPrefersItsStandardName) {
    const struct {
        const char* label;
        TIME_ZONE_INFORMATION zone;
        int found;
        const char* display;
    } cases[] = {
        // Keys enumerate in name order: the last central one unless the name picks one.
        {"rules alone: the last match", Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2), u"Unknown"), 1,
         "(UTC+01:00) Berlin"},
        {"the standard name picks", Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2), u"Romance Standard Time"), 1,
         "(UTC+01:00) Paris"},
        {"eastern", kEastern, 1, "(UTC-05:00) Eastern Time"},
        {"no display: the key's name", Zone(-600, {}, {}), 1, "Long Name Time"},
        {"no such rules", kIndia, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TIME_ZONE_INFORMATION match{};
        std::string display;
        EXPECT_EQ(FindRegistryTimeZone(c.zone, &match, &display), c.found);
        EXPECT_EQ(display, c.display);
        if (c.found == 1) {
            EXPECT_TRUE(SameTimeZoneRules(match, c.zone));
            // The names of the match stay empty even when the list's "Std" value decided the
            // choice, so a caller has to take the name from the display text.
            EXPECT_EQ(match.StandardName[0], 0);
        }
    }
}

TEST(CalendarZonesNoList, NothingFoundWithoutTheZoneList) {
    win32::test::TemporaryDirectory directory;
    win32::SetRegistryFile(directory.Path() + "/registry.reg");
    std::string display;
    // The caller may pass null for the match when it only wants the display name; here the list is
    // absent as well, and the result is 0.
    EXPECT_EQ(FindRegistryTimeZone(kCentral, nullptr, &display), 0);
    bool serverNotFound = false;
    bool outlookNotFound = false;
    EXPECT_EQ(CompareTimeZones(ZoneText(kCentral), ZoneText(kCentral), &serverNotFound, &outlookNotFound), 0);
    EXPECT_TRUE(serverNotFound);
    EXPECT_TRUE(outlookNotFound);
    win32::SetRegistryFile("");
}

TEST_F(ZoneListTest, ComparesBothSidesThroughTheList) {
    // Central and berlin have the same rules but lead to different entries of the list, with
    // different display names. They agree only because equal rules are accepted as well as equal
    // names.
    const std::string central =
        ZoneText(Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2), u"Romance Standard Time"));
    const std::string berlin =
        ZoneText(Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2), u"W. Europe Standard Time"));
    const std::string eastern = ZoneText(kEastern);
    const std::string india = ZoneText(kIndia);
    // Two identical texts still give 0 when the zone is not listed, as the row with India on both
    // sides shows. "QUJD" is valid Base64 but decodes to 3 bytes, not 172, so it fails on the size
    // and not on the decoding.
    const struct {
        const char* label;
        std::string server, outlook;
        int same;
        bool serverNotFound, outlookNotFound;
    } cases[] = {
        {"the same zone", central, central, 1, false, false},
        {"equal rules, other names", central, berlin, 1, false, false},
        {"other zones", central, eastern, 0, false, false},
        {"the server's zone unknown", india, central, 0, true, false},
        {"Outlook's zone unknown", central, india, 0, false, true},
        {"neither known", india, india, 0, true, true},
        {"the server's zone empty", "", central, 0, true, false},
        {"undecodable", "!!!not base64", central, 0, true, false},
        {"a record of another size", "QUJD", central, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool serverNotFound = false;
        bool outlookNotFound = false;
        EXPECT_EQ(CompareTimeZones(c.server, c.outlook, &serverNotFound, &outlookNotFound), c.same);
        EXPECT_EQ(serverNotFound, c.serverNotFound);
        EXPECT_EQ(outlookNotFound, c.outlookNotFound);
    }
}

TEST_F(ZoneListTest, TheDialogIsNeededOnlyForADifference) {
    // The times are minutes since midnight: 480 is 08:00 and 1020 is 17:00.
    OutlookCalendarOptions outlook;
    outlook.firstDayOfWeek = 1;
    outlook.workDays = 0x3E;
    outlook.dayStart = 480;
    outlook.dayEnd = 1020;
    outlook.timeZone = ZoneText(Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2), u"Romance Standard Time"));
    OutlookCalendarOptions server = outlook;
    server.timeZone = ZoneText(Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2), u"W. Europe Standard Time"));
    // Equality is checked first, with zone texts that differ, so that each failure to match in the
    // loop below can be put down to its single change.
    EXPECT_TRUE(SameCalendarOptions(server, outlook));
    const struct {
        const char* label;
        void (*change)(OutlookCalendarOptions*);
    } cases[] = {
        {"first day", [](OutlookCalendarOptions* o) { o->firstDayOfWeek = 0; }},
        {"work days", [](OutlookCalendarOptions* o) { o->workDays = 0x40; }},
        {"start", [](OutlookCalendarOptions* o) { o->dayStart = 540; }},
        {"end", [](OutlookCalendarOptions* o) { o->dayEnd = 960; }},
        {"zone", [](OutlookCalendarOptions* o) { o->timeZone = ZoneText(kEastern); }},
        {"no zone", [](OutlookCalendarOptions* o) { o->timeZone.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each row keeps the changes from adding up.
        OutlookCalendarOptions changed = server;
        c.change(&changed);
        EXPECT_FALSE(SameCalendarOptions(changed, outlook));
    }
}

// A side can be taken only when its zone was found. With both found, keeping Outlook's options is
// preselected; with one found, that side is preselected and the other disabled; with neither,
// nothing is checked and OK is disabled too.
TEST(CalendarConflict, ButtonsByTheZonesFound) {
    const struct {
        bool outlookNotFound, serverNotFound;
        bool keepChecked, takeChecked, keepEnabled, takeEnabled, okEnabled;
    } cases[] = {
        {false, false, true, false, true, true, true},
        {false, true, true, false, true, false, true},
        {true, false, false, true, false, true, true},
        {true, true, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.outlookNotFound) + std::to_string(c.serverNotFound));
        const ConflictButtons buttons = ConflictButtonStates(c.outlookNotFound, c.serverNotFound);
        EXPECT_EQ(buttons.keepChecked, c.keepChecked);
        EXPECT_EQ(buttons.takeChecked, c.takeChecked);
        EXPECT_EQ(buttons.keepEnabled, c.keepEnabled);
        EXPECT_EQ(buttons.takeEnabled, c.takeEnabled);
        EXPECT_EQ(buttons.okEnabled, c.okEnabled);
    }
}

TEST(CalendarConflict, CellTexts) {
    EXPECT_EQ(FirstDayText(0), "Sunday");
    EXPECT_EQ(FirstDayText(6), "Saturday");
    // Days run from 0 to 6, and a number past the end gives an empty cell instead of a wrong day.
    EXPECT_EQ(FirstDayText(7), "");
    // The names are listed from the highest bit down, starting with Sunday at 0x40 and ending with
    // Saturday at 0x01. That is why 0x41 reads "Sun, Sat".
    const struct {
        std::uint32_t days;
        const char* text;
    } days[] = {{0x3E, "Mon, Tue, Wed, Thu, Fri"}, {0x40, "Sun"}, {0x01, "Sat"}, {0x41, "Sun, Sat"}, {0, ""}};
    for (const auto& c : days) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(WorkDaysText(c.days), c.text);
    }
    // Hours stay in 24-hour form with the suffix added: 1020 / 60 is 17, shown as "17:00 PM". The
    // suffix changes at 720, so 719 is still "11:59 AM".
    EXPECT_EQ(WorkHoursText(480, 1020), "08:00 AM - 17:00 PM");
    EXPECT_EQ(WorkHoursText(0, 719), "00:00 AM - 11:59 AM");
    EXPECT_EQ(WorkHoursText(720, 1439), "12:00 PM - 23:59 PM");
}

TEST_F(ZoneListTest, ZoneCellShowsTheListsNameOrTheRecordsOwn) {
    // The record has no name of its own here, so the text can only have come from the list. The
    // next line is the opposite case, an unlisted zone that falls back on the record's name.
    EXPECT_EQ(TimeZoneCellText(ZoneText(kEastern)), "(UTC-05:00) Eastern Time");
    EXPECT_EQ(TimeZoneCellText(ZoneText(Zone(-330, {}, {}, u"India Standard Time"))), "India Standard Time");
    EXPECT_EQ(TimeZoneCellText(""), "");
    EXPECT_EQ(TimeZoneCellText("%%%%"), "");
}

// Reads one cell of the list view through the message that copies into the caller's buffer: the
// row travels in wParam, the column in iSubItem. The control writes at most cchTextMax characters
// including the terminator.
std::string Cell(HWND list, int row, int column) {
    char16_t text[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 256;
    (void)SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return win32::Utf16ToUtf8(text);
}

// The dialog as its user sees it: both sides' rows, the server's answer disabled for a zone that
// is not listed, and OK taking the checked answer.
TEST_F(ZoneListTest, ConflictDialogShowsBothSidesAndTakesTheChoice) {
    RegisterCalendarConflictTemplate();
    OutlookCalendarOptions outlook{1, 0x3E, 480, 1020, ZoneText(kEastern), ""};
    // UTC+5:45 is not in the fixture's list, which fits the `true` passed to the dialog as the
    // server's flag below; the last field, the zone's display name, is left for the dialog to
    // fill.
    OutlookCalendarOptions server{0, 0x40, 540, 1080, ZoneText(Zone(-345, {}, {}, u"Nowhere Time")), ""};
    int choice = 0;
    // DoModal returns only when the dialog is closed, so it runs on its own thread while this one
    // plays the user. The thread uses the locals by reference, so they must not be touched here
    // until it has been joined.
    std::thread shown([&] {
        CCalOptionsConflict dialog(&outlook, &server, false, true, &choice);
        (void)dialog.DoModal();
    });
    const HWND dialog = ui::test::WaitForDialog(CCalOptionsConflict::IDD, std::chrono::seconds(10));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(ui::test::IsChecked(dialog, CCalOptionsConflict::kKeepOutlook));
    EXPECT_TRUE(ui::test::IsControlEnabled(dialog, CCalOptionsConflict::kKeepOutlook));
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, CCalOptionsConflict::kTakeServer));
    const HWND list = GetDlgItem(dialog, CCalOptionsConflict::kList);
    // The columns are the label, Outlook's value and the server's value. The server's 540 and 1080
    // minutes become 09:00 and 18:00.
    const char* expected[4][3] = {{"Time zone", "(UTC-05:00) Eastern Time", "Nowhere Time"},
                                  {"First day of the week", "Monday", "Sunday"},
                                  {"Work days", "Mon, Tue, Wed, Thu, Fri", "Sun"},
                                  {"Working hours", "08:00 AM - 17:00 PM", "09:00 AM - 18:00 PM"}};
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 3; ++column) {
            SCOPED_TRACE(std::to_string(row) + " " + std::to_string(column));
            EXPECT_EQ(Cell(list, row, column), expected[row][column]);
        }
    }
    EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
    // The join makes the dialog thread's writes to `choice` and to both options visible here, so
    // the checks on them have to come after it.
    shown.join();
    EXPECT_EQ(choice, kChoiceKeepOutlook);
    EXPECT_EQ(outlook.timeZoneName, "(UTC-05:00) Eastern Time");
    EXPECT_EQ(server.timeZoneName, "Nowhere Time");
}

TEST(CalendarViews, ConfigurationClassesByTheirStart) {
    // The prefix must start at the first character and include its final dot, in any letter case:
    // a leading space, the same words later in the class, or a missing dot make it an ordinary
    // class.
    const struct {
        const char* messageClass;
        bool configuration;
    } cases[] = {
        {"IPM.Configuration.CategoryList", true},
        {"ipm.CONFIGURATION.x", true},
        {"IPM.Configuration.", true},
        {"IPM.Configuration", false},
        {"IPM.Note.IPM.Configuration.CategoryList", false},
        {" IPM.Configuration.CategoryList", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageClass);
        EXPECT_EQ(IsConfigurationClass(c.messageClass), c.configuration);
    }
}

// The class reply as the server writes it, and replies a hostile server could send.
TEST(CalendarViews, ClassReplyRows) {
    using Rows = std::vector<std::pair<std::uint32_t, std::string>>;
    // A reply names the section without ".PEEK", although the request is written with it.
    const std::string head = "BODY[HEADER.FIELDS (X-MAPI-MESSAGE-CLASS)]";
    const std::string field = "X-MAPI-Message-Class: IPM.Configuration.CategoryList\r\n\r\n";
    // The number in braces counts the bytes that follow its line end. In the folded row that is 23
    // for the field's name line, 8 for " IPM.A" with its line end and 2 for the blank line, 33 in
    // all. The literal of 2 holds just the blank line, so that message has an empty class.
    // 18446744073709551615 is the largest 64-bit number, which would wrap if it were added to a
    // position, and 4294967296 would become 0 if cut to 32 bits.
    const struct {
        const char* label;
        std::string reply;
        bool reads;
        Rows rows;
    } cases[] = {
        {"two rows",
         "* 1 FETCH (UID 7 FLAGS () " + head + " {" + std::to_string(field.size()) + "}\r\n" + field +
             ")\r\n* 2 FETCH (UID 9 " + head + " {2}\r\n\r\n)\r\nA000004 OK done\r\n",
         true,
         {{7, "IPM.Configuration.CategoryList"}, {9, ""}}},
        {"a folded field, any letter case",
         "* 1 FETCH (UID 3 " + head + " {33}\r\nx-mapi-message-class:\r\n IPM.A\r\n\r\n)\r\nA1 OK\r\n",
         true,
         {{3, "IPM.A"}}},
        {"no messages", "A1 OK done\r\n", true, {}},
        {"a literal past the reply",
         "* 1 FETCH (UID 3 " + head + " {99}\r\nX: y\r\n)\r\nA1 OK\r\n",
         false,
         {}},
        {"a huge literal",
         "* 1 FETCH (UID 3 " + head + " {18446744073709551615}\r\n)\r\nA1 OK\r\n",
         false,
         {}},
        {"no UID", "* 1 FETCH (FLAGS ())\r\nA1 OK\r\n", false, {}},
        {"UID 0", "* 1 FETCH (UID 0)\r\nA1 OK\r\n", false, {}},
        {"a UID past 32 bits", "* 1 FETCH (UID 4294967296)\r\nA1 OK\r\n", false, {}},
        {"a word ending in UID", "* 1 FETCH (XUID 5)\r\nA1 OK\r\n", false, {}},
        {"a row without its line end", "* 1 FETCH (UID 5)", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rows rows;
        EXPECT_EQ(ReadMessageClasses(c.reply, &rows), c.reads);
        // After a failed read the content of `rows` is not checked, so callers should not rely on
        // it.
        if (c.reads) {
            EXPECT_EQ(rows, c.rows);
        }
    }
}

}  // namespace
}  // namespace sorvan
