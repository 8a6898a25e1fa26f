/*
 * Turns item-type numbers into static names by indexing one constant table per family. The four
 * public functions end in the same lookup, which hands back the caller's fallback for a number
 * without a name. An entry's position is its type number, so entries must not be reordered or
 * removed, and an unused number in the middle needs a null entry to hold its place.
 */
#include "lib/base/file/storage_name.h"

#include <array>
#include <cstddef>

namespace sorvan {

namespace {

// Names by type; a null entry is a gap in the family.
template <std::size_t N>
const char* NameAt(const std::array<const char*, N>& names, std::uint32_t type, const char* fallback) {
    // The range test has to come first, because names[type] may be read only below N. In a table
    // of 10, type 10 fails the range and type 5 may fail as a null entry.
    if (type >= N || names[type] == nullptr) {
        return fallback;
    }
    return names[type];
}

constexpr std::array<const char*, 15> kMessageItems = {
    "message",
    "sender",
    "maillistOperation",
    "maillistContentType",
    "obsoleteBoundary",
    "maillistConfirmationId",
    "maillistSecondConfirmationId",
    "maillistAcknowledge",
    "mimeStructure",
    "owners",
    "calendarMetadata",
    "remotePopUIDList",
    "obsoleteBackupMetadata",
    "canonicMessage",
    "obsoleteCanonicMetadata",
};

// The nulls at 5 to 8 keep "ownerMessage" at type 9.
constexpr std::array<const char*, 10> kMessageExtraItems = {
    "outlookMapiProperties",
    "copySource",
    "obsoleteOutlookMapiProperties",
    "webDAVProperties",
    "s3Properties",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "ownerMessage",
};

constexpr std::array<const char*, 14> kMailboxItems = {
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

// One type per sort index.
constexpr std::uint32_t kFirstSortIndex = 32;
// Inclusive: 32 to 94 is 63 types under one name.
constexpr std::uint32_t kLastSortIndex = 94;

constexpr std::array<const char*, 26> kServerItems = {
    "aaclStorageVersion",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aacl",
    "aaclEnableDecryption",
    "statisticsSendDate",
    "statisticsEmailAddr",
    "obsoleteAccountingCounters",
    "serverExecutionParameters",
    "serverStatus",
    "accountingCounters",
    "serverStatistics",
    nullptr,
    nullptr,
    "serverInternalConfig",
};

}  // namespace

const char* MessageItemName(std::uint32_t type, const char* fallback) {
    return NameAt(kMessageItems, type, fallback);
}

const char* MessageExtraItemName(std::uint32_t type, const char* fallback) {
    return NameAt(kMessageExtraItems, type, fallback);
}

const char* MailboxItemName(std::uint32_t type, const char* fallback) {
    // Tested before the table, whose entries end at type 13; types 14 to 31 and those from 95 up
    // get the fallback.
    if (type >= kFirstSortIndex && type <= kLastSortIndex) {
        return "mailboxSortIndex";
    }
    return NameAt(kMailboxItems, type, fallback);
}

const char* ServerItemName(std::uint32_t type, const char* fallback) {
    return NameAt(kServerItems, type, fallback);
}

}  // namespace sorvan
