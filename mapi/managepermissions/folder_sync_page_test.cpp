/*
 * Checks the size text, the date text and the box rules against tables of inputs and expected
 * results, looping over the rows with a trace that names the failing one. The size and box
 * functions depend on their arguments alone, while the date also depends on the machine's zone, so
 * that test sets a zone before each call. In the box test the computed boxes are passed on to the
 * write decision, as the starting state it compares the user's ticks with.
 */
#include "mapi/managepermissions/folder_sync_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

// The rows sit on either side of each unit's limit: 1048575 bytes are 1023.999 KB and show as
// 1023.99 KB, one byte more is 1.00 MB. The largest 64-bit value still shows in GB, and rounding
// instead of truncating would turn its 17179869183.99 into 17179869184.00.
TEST(FolderSyncPageTest, SizeTextTruncatesHundredths) {
    const struct {
        std::uint64_t bytes;
        std::string expected;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB (1024 bytes)"},
        {1536, "1.50 KB (1536 bytes)"},
        {1048575, "1023.99 KB (1048575 bytes)"},
        {1048576, "1.00 MB (1048576 bytes)"},
        {1073741823, "1023.99 MB (1073741823 bytes)"},
        {1073741824, "1.00 GB (1073741824 bytes)"},
        {~std::uint64_t{0}, "17179869183.99 GB (18446744073709551615 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FolderSizeText(c.bytes), c.expected);
    }
}

TEST(FolderSyncPageTest, DateTextInTheMachinesZone) {
    const struct {
        const char* zone;
        std::uint64_t seconds;  // since 1970, as the synchroniser writes the folder's date
        std::optional<std::string> expected;
    } cases[] = {
        {"UTC", 1797343509, "Tue, 15 Dec 2026 14:05:09 +0000"},
        {"Asia/Kolkata", 1797343509, "Tue, 15 Dec 2026 19:35:09 +0530"},
        // East of UTC on the next day: the offset is still +0530.
        {"Asia/Kolkata", 1797364800, "Wed, 16 Dec 2026 01:30:00 +0530"},
        {"America/St_Johns", 1797343509, "Tue, 15 Dec 2026 10:35:09 -0330"},
        // West of UTC on the day before, in summer time.
        {"America/Los_Angeles", 1782867600, "Tue, 30 Jun 2026 18:00:00 -0700"},
        {"Pacific/Kiritimati", 1797364800, "Wed, 16 Dec 2026 10:00:00 +1400"},
        {"UTC", 0, std::nullopt},
        {"UTC", ~std::uint64_t{0}, std::nullopt},
        // Before 1970, as the signed value reads; before 1601, which the file time cannot hold.
        {"UTC", ~std::uint64_t{0} - 1, "Wed, 31 Dec 1969 23:59:58 +0000"},
        {"UTC", std::uint64_t{1} << 63, "Sun, 0 Jan 1900 00:00:00 +0000"},
        // Past the file time's range, and past the calendar's last year within it.
        {"UTC", std::uint64_t{1} << 62, "Sun, 0 Jan 1900 00:00:00 +0000"},
        {"UTC", 917000000000, "Sun, 0 Jan 1900 00:00:00 +0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // The zone alone does not tell the cases apart, since UTC has several rows, so the seconds
        // are traced too.
        SCOPED_TRACE(c.seconds);
        ASSERT_TRUE(win32::SetMachineTimeZone(c.zone));
        EXPECT_EQ(SyncDateText(c.seconds), c.expected);
    }
    // The zone set in the loop outlasts it, so it is set once more before other tests run.
    win32::SetMachineTimeZone("");
}

// Kind 258 is 256 on top of 2, and the default bit wins, so the exclusion box reads unticked. A
// plain kind 2 enables the clean box, also for the IPM subtree, but not for a non-mail folder.
TEST(FolderSyncPageTest, BoxesAndWhatOkWrites) {
    const struct {
        const char* name;
        ULONG kind;
        bool isRoot, nonMail, hasSubfolders;
        SyncPageBoxes boxes;
        bool excludeTicked, subfoldersTicked;  // what the user leaves ticked
        std::optional<SyncKindWrite> written;
    } cases[] = {
        {"default kind over kind 2 reads unticked",
         258,
         false,
         false,
         true,
         {true, true, false, true, false},
         false,
         false,
         std::nullopt},
        {"excluded, left alone",
         2,
         false,
         false,
         false,
         {true, true, true, false, true},
         true,
         false,
         std::nullopt},
        {"excluded, ticked off",
         2,
         false,
         false,
         false,
         {true, true, true, false, true},
         false,
         false,
         SyncKindWrite{256, false}},
        {"explicit kind kept on an unchanged OK",
         3,
         false,
         false,
         true,
         {true, true, false, true, false},
         false,
         false,
         std::nullopt},
        {"excluded with its subfolders",
         0,
         false,
         false,
         true,
         {true, true, false, true, false},
         true,
         true,
         SyncKindWrite{2, true}},
        {"only the subfolders box",
         1,
         false,
         false,
         true,
         {true, true, false, true, false},
         false,
         true,
         SyncKindWrite{256, true}},
        {"non-mail folder",
         2,
         false,
         true,
         true,
         {true, false, false, true, false},
         false,
         false,
         std::nullopt},
        {"IPM subtree", 2, true, false, true, {false, false, false, false, true}, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SyncPageBoxes boxes = SyncPageBoxesFor(c.kind, c.isRoot, c.nonMail, c.hasSubfolders);
        EXPECT_EQ(boxes.exclusionShown, c.boxes.exclusionShown);
        EXPECT_EQ(boxes.excludeEnabled, c.boxes.excludeEnabled);
        EXPECT_EQ(boxes.excludeTicked, c.boxes.excludeTicked);
        EXPECT_EQ(boxes.subfoldersEnabled, c.boxes.subfoldersEnabled);
        EXPECT_EQ(boxes.cleanEnabled, c.boxes.cleanEnabled);
        // An explicit kind 3 starts unticked and stays so, which is no change and writes nothing,
        // while ticking only the subfolders box over kind 1 writes 256 for the whole branch.
        EXPECT_EQ(SyncKindToWrite(boxes, c.excludeTicked, c.subfoldersTicked), c.written);
    }
}

}  // namespace
}  // namespace sorvan
