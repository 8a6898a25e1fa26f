/*
 * Checks defining, querying and removing device names through the two public functions.
 * Definitions belong to the process and outlive a test, so each test uses drive letters of its
 * own, and those that define a name remove it again before they end.
 */
#include "platform/win32/dos_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/error.h"

namespace {

// The targets of a device, newest first; empty when it has none.
std::vector<std::string> Targets(const char* device) {
    char list[512];
    const DWORD stored = QueryDosDeviceA(device, list, sizeof list);
    std::vector<std::string> targets;
    // Each step skips the string just read and its zero, and the empty string at the end of the
    // list stops the walk. A failed query returns 0, so the uninitialized `list` is then not read.
    for (DWORD at = 0; at < stored && list[at] != '\0'; at += static_cast<DWORD>(targets.back().size()) + 1) {
        targets.emplace_back(list + at);
    }
    return targets;
}

TEST(DosDeviceTest, UnknownNameIsNotFound) {
    char list[64];
    EXPECT_EQ(QueryDosDeviceA("Q:", list, sizeof list), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DosDeviceTest, DefinitionsStackNewestFirstAndNamesIgnoreCase) {
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "K:", "\\Device\\HarddiskVolume1"));
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "k:", "\\Device\\HarddiskVolume2"));
    EXPECT_EQ(Targets("K:"),
              (std::vector<std::string>{"\\Device\\HarddiskVolume2", "\\Device\\HarddiskVolume1"}));

    char list[64];
    // sizeof a literal counts its zero: 24 + 24 and 1 for the end of the list make 49. A buffer of
    // 48 must therefore be refused below.
    const DWORD expectedSize = sizeof "\\Device\\HarddiskVolume2" + sizeof "\\Device\\HarddiskVolume1" + 1;
    EXPECT_EQ(QueryDosDeviceA("K:", list, sizeof list), expectedSize);
    EXPECT_EQ(list[expectedSize - 1], '\0');
    EXPECT_EQ(QueryDosDeviceA("K:", list, expectedSize - 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    ASSERT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "K:", nullptr));
    EXPECT_EQ(Targets("K:"), std::vector<std::string>{"\\Device\\HarddiskVolume1"});
    ASSERT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "K:", nullptr));
    EXPECT_EQ(QueryDosDeviceA("K:", list, sizeof list), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DosDeviceTest, RemovalMatchesTheTargetExactlyOrByPrefix) {
    ASSERT_TRUE(DefineDosDeviceA(0, "L:", "/srv/one"));
    ASSERT_TRUE(DefineDosDeviceA(0, "L:", "/srv/two"));
    ASSERT_TRUE(DefineDosDeviceA(0, "L:", "/srv/three"));

    // "/srv/on" begins "/srv/one" but equals no target, so the exact removal fails. Without the
    // flag the same path removes "/srv/one" further down.
    EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "L:", "/srv/on"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "L:", "/srv/two"));
    EXPECT_EQ(Targets("L:"), (std::vector<std::string>{"/srv/three", "/srv/one"}));
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "L:", "/srv/on"));
    EXPECT_EQ(Targets("L:"), std::vector<std::string>{"/srv/three"});
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "L:", "/srv/three"));
    EXPECT_TRUE(Targets("L:").empty());
    // The name went with its last target, so even a null target finds nothing to remove.
    EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "L:", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The name is checked before the flags, so a null name is refused for a removal as well.
TEST(DosDeviceTest, RefusesMissingArguments) {
    struct Case {
        DWORD flags;
        const char* device;
        const char* target;
    };
    const Case cases[] = {
        {0, nullptr, "/x"},
        {0, "", "/x"},
        {0, "M:", nullptr},
        {DDD_REMOVE_DEFINITION, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << (c.device ? c.device : "(null)"));
        // Reset for each case, so that the code left by the one before cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(DefineDosDeviceA(c.flags, c.device, c.target));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    char list[16];
    EXPECT_EQ(QueryDosDeviceA(nullptr, list, sizeof list), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
