/*
 * Tests the four name functions in two ways. One test sweeps all types below a limit and checks
 * rules that hold whatever the tables contain; the other compares each family with a written-out
 * list of types and names. Both tell a gap from a name by the address of the fallback they pass
 * in, so the fallbacks are static arrays of their own.
 */
#include "lib/base/file/storage_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sorvan {
namespace {

using NameFunction = const char* (*)(std::uint32_t, const char*);

// One family under test; the label appears in failure traces and names the owner when two families
// share a name.
struct Family {
    const char* label;
    NameFunction name;
};

const Family kFamilies[] = {
    {"message", MessageItemName},
    {"message extra", MessageExtraItemName},
    {"mailbox", MailboxItemName},
    {"server", ServerItemName},
};

// Far beyond every family: the sweeps below look at every type up to here.
constexpr std::uint32_t kSweep = 4096;

// Digits may follow the first letter, so "s3Properties" passes, while "S3", "s-3" and the empty
// string fail.
bool IsLowerCamelCase(const std::string& text) {
    if (text.empty() || text[0] < 'a' || text[0] > 'z') {
        return false;
    }
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Whatever the tables hold: a type either has a static name, the same whichever fallback the
// caller passes, or gives back the caller's own fallback; names are lowerCamelCase identifiers;
// every family is finite; a name belongs to one family, and there to one type or to one run of
// consecutive types.
TEST(StorageNameTest, NamesAreStaticUniqueIdentifiersAndGapsGiveTheCallersFallback) {
    // Two fallbacks at different addresses: a function that kept or copied the first one would be
    // caught when asked with the second.
    static const char kOne[] = "one";
    static const char kOther[] = "other";
    std::map<std::string, std::string> familyOf;
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.label);
        std::map<std::string, std::vector<std::uint32_t>> typesOf;
        std::uint32_t named = 0;
        for (std::uint32_t type = 0; type < kSweep; ++type) {
            const char* name = family.name(type, kOne);
            // Compares addresses, not text, so a table entry that happened to read "one" would
            // still count as a name.
            if (name == kOne) {
                EXPECT_EQ(family.name(type, kOther), kOther) << type;
                EXPECT_EQ(family.name(type, nullptr), nullptr) << type;
                continue;
            }
            ++named;
            // Fatal, because the steps below build a std::string from the name, which must not be
            // null.
            ASSERT_NE(name, nullptr) << type;
            EXPECT_EQ(family.name(type, kOther), name) << type;
            EXPECT_EQ(family.name(type, nullptr), name) << type;
            EXPECT_TRUE(IsLowerCamelCase(name)) << type << " " << name;
            typesOf[name].push_back(type);
        }
        EXPECT_GT(named, 0u);
        // The largest type number, far outside the sweep, must be a gap too.
        EXPECT_EQ(family.name(0xFFFFFFFF, kOne), kOne);
        // If the last swept type had a name, the family might go on beyond the sweep and the
        // checks here would not have seen all of it.
        EXPECT_EQ(family.name(kSweep - 1, kOne), kOne) << "the family reaches the end of the sweep";
        for (const auto& [name, types] : typesOf) {
            // The sweep adds types in rising order, so the span from first to last equals the
            // count only when there is no hole. "aacl" at 1 to 14 gives 14 and 14; with type 7
            // missing it would be 14 against 13.
            EXPECT_EQ(types.back() - types.front() + 1, types.size()) << name << " is not one run";
            // emplace leaves an existing entry alone, so on a clash `other` still refers to the
            // family that claimed the name first.
            const auto [other, fresh] = familyOf.emplace(name, family.label);
            EXPECT_TRUE(fresh) << name << " is also a name of the " << other->second << " family";
        }
    }
}

// The item numbering the server stores, in rows of a type or a run of types and its name; every
// other type is a gap.
struct Row {
    // Both ends are inclusive; a single type has first equal to last.
    std::uint32_t first;
    std::uint32_t last;
    const char* name;
};

TEST(StorageNameTest, StoredItemTypesHaveTheirNames) {
    // The list is written out apart from the tables, so an entry moved by one place there shows up
    // here as a wrong name.
    const struct {
        const char* label;
        NameFunction name;
        std::vector<Row> rows;
    } families[] = {
        {"message",
         MessageItemName,
         {{0, 0, "message"},
          {1, 1, "sender"},
          {2, 2, "maillistOperation"},
          {3, 3, "maillistContentType"},
          {4, 4, "obsoleteBoundary"},
          {5, 5, "maillistConfirmationId"},
          {6, 6, "maillistSecondConfirmationId"},
          {7, 7, "maillistAcknowledge"},
          {8, 8, "mimeStructure"},
          {9, 9, "owners"},
          {10, 10, "calendarMetadata"},
          {11, 11, "remotePopUIDList"},
          {12, 12, "obsoleteBackupMetadata"},
          {13, 13, "canonicMessage"},
          {14, 14, "obsoleteCanonicMetadata"}}},
        {"message extra",
         MessageExtraItemName,
         {{0, 0, "outlookMapiProperties"},
          {1, 1, "copySource"},
          {2, 2, "obsoleteOutlookMapiProperties"},
          {3, 3, "webDAVProperties"},
          {4, 4, "s3Properties"},
          {9, 9, "ownerMessage"}}},
        {"mailbox",
         MailboxItemName,
         {{0, 0, "mailboxMessagesIndex"},
          {1, 1, "mailboxOutlookMapiProperties"},
          {2, 2, "mailboxSearchCriterion"},
          {3, 3, "mailboxSearchFolders"},
          {4, 4, "activeSyncDevices"},
          {5, 5, "searchTokenIndex"},
          {6, 6, "obsoleteMailboxOutlookMapiProperties"},
          {7, 7, "lastMigratedUID"},
          {8, 8, "mailboxBriefcaseProperties"},
          {9, 9, "mailboxBackupMetadata"},
          {10, 10, "mailboxS3Properties"},
          {11, 11, "mailboxWebDAVProperties"},
          {12, 12, "mailboxGraveyardIndex"},
          {13, 13, "mailboxCompactIndex"},
          {32, 94, "mailboxSortIndex"}}},
        {"server",
         ServerItemName,
         {{0, 0, "aaclStorageVersion"},
          {1, 14, "aacl"},
          {15, 15, "aaclEnableDecryption"},
          {16, 16, "statisticsSendDate"},
          {17, 17, "statisticsEmailAddr"},
          {18, 18, "obsoleteAccountingCounters"},
          {19, 19, "serverExecutionParameters"},
          {20, 20, "serverStatus"},
          {21, 21, "accountingCounters"},
          {22, 22, "serverStatistics"},
          {25, 25, "serverInternalConfig"}}},
    };
    static const char kFallback[] = "unknown";
    for (const auto& family : families) {
        SCOPED_TRACE(family.label);
        std::set<std::uint32_t> named;
        for (const Row& row : family.rows) {
            for (std::uint32_t type = row.first; type <= row.last; ++type) {
                EXPECT_STREQ(family.name(type, kFallback), row.name) << type;
                // Remembers the types the rows cover, so that the second loop can treat the rest
                // as gaps.
                named.insert(type);
            }
        }
        // Catches names the rows do not mention, such as one that appeared at server type 23 or
        // 24.
        for (std::uint32_t type = 0; type < kSweep; ++type) {
            if (named.count(type) == 0) {
                EXPECT_EQ(family.name(type, kFallback), kFallback) << type;
            }
        }
    }
}

}  // namespace
}  // namespace sorvan
