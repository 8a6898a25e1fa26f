#include "lib/base/file/storage_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvan {
namespace {

constexpr const char* kFallback = "unknown";

using NameFunction = const char* (*)(std::uint32_t, const char*);

struct Family {
    const char* label;
    NameFunction name;
    // Every type from 0 up to a bit beyond the family, with its name or null for the fallback.
    std::vector<const char*> expected;
};

std::vector<const char*> Filled(std::vector<const char*> names, std::size_t size) {
    names.resize(size, nullptr);
    return names;
}

TEST(StorageNameTest, EveryFamilyFollowsItsTable) {
    std::vector<const char*> mailbox = {
        "mailboxMessagesIndex",
        "mailboxOutlookMapiProperties",
        "mailboxSearchCriterion",
        "mailboxSearchFolders",
        "activeSyncDevices",
        "searchTokenIndex",
        "obsoleteMailboxOutlookMapiProperties",
        "lastMigratedUID",
        "mailboxBriefcaseProperties",
        "mailboxBackupMetadata",
        "mailboxS3Properties",
        "mailboxWebDAVProperties",
        "mailboxGraveyardIndex",
        "mailboxCompactIndex",
    };
    mailbox.resize(32, nullptr);             // 14 to 31: none
    mailbox.resize(95, "mailboxSortIndex");  // 32 to 94: one per sort index
    mailbox.resize(100, nullptr);
    std::vector<const char*> server = {"aaclStorageVersion"};
    server.resize(15, "aacl");  // 1 to 14
    for (const char* name :
         {"aaclEnableDecryption", "statisticsSendDate", "statisticsEmailAddr", "obsoleteAccountingCounters",
          "serverExecutionParameters", "serverStatus", "accountingCounters", "serverStatistics"}) {
        server.push_back(name);
    }
    server.push_back(nullptr);                 // 23
    server.push_back(nullptr);                 // 24
    server.push_back("serverInternalConfig");  // 25
    const Family families[] = {
        {"message", MessageItemName,
         Filled({"message", "sender", "maillistOperation", "maillistContentType", "obsoleteBoundary",
                 "maillistConfirmationId", "maillistSecondConfirmationId", "maillistAcknowledge",
                 "mimeStructure", "owners", "calendarMetadata", "remotePopUIDList", "obsoleteBackupMetadata",
                 "canonicMessage", "obsoleteCanonicMetadata"},
                20)},
        {"message extra", MessageExtraItemName,
         Filled({"outlookMapiProperties", "copySource", "obsoleteOutlookMapiProperties", "webDAVProperties",
                 "s3Properties", nullptr, nullptr, nullptr, nullptr, "ownerMessage"},
                15)},
        {"mailbox", MailboxItemName, mailbox},
        {"server", ServerItemName, Filled(server, 30)},
    };
    for (const Family& family : families) {
        for (std::uint32_t type = 0; type < family.expected.size(); ++type) {
            SCOPED_TRACE(::testing::Message() << family.label << " " << type);
            const char* expected = family.expected[type];
            EXPECT_STREQ(family.name(type, kFallback), expected != nullptr ? expected : kFallback);
        }
        SCOPED_TRACE(family.label);
        EXPECT_STREQ(family.name(0xFFFFFFFF, kFallback), kFallback);
        EXPECT_EQ(family.name(0xFFFFFFFF, nullptr), nullptr);
    }
}

}  // namespace
}  // namespace sorvan
