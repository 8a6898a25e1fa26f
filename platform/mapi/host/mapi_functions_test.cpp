#include "platform/mapi/host/mapi_functions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace {

TEST(MapiFunctionsTest, WrapStoreEntryIdLaysOutTheWrappedIdentifier) {
    BYTE original[] = {0xAA, 0xBB, 0xCC};
    ULONG size = 0;
    LPENTRYID wrapped = nullptr;
    ASSERT_EQ(WrapStoreEntryID(0, const_cast<LPTSTR>("TARNID.DLL"), sizeof original,
                               reinterpret_cast<LPENTRYID>(original), &size, &wrapped),
              S_OK);
    std::vector<BYTE> expected = {0, 0, 0, 0};
    expected.insert(expected.end(), kStoreWrapUid.ab, kStoreWrapUid.ab + 16);
    expected.insert(expected.end(), {0, 0, 'T', 'A', 'R', 'N', 'I', 'D', '.', 'D', 'L', 'L', 0, 0, 0, 0, 0xAA, 0xBB, 0xCC});
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(wrapped), reinterpret_cast<BYTE*>(wrapped) + size), expected);
    MAPIFreeBuffer(wrapped);
    // A Unicode name gives the same bytes.
    ASSERT_EQ(WrapStoreEntryID(MAPI_UNICODE, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"TARNID.DLL")),
                               sizeof original, reinterpret_cast<LPENTRYID>(original), &size, &wrapped),
              S_OK);
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(wrapped), reinterpret_cast<BYTE*>(wrapped) + size), expected);
    MAPIFreeBuffer(wrapped);
    EXPECT_EQ(WrapStoreEntryID(0, nullptr, 3, reinterpret_cast<LPENTRYID>(original), &size, &wrapped),
              MAPI_E_INVALID_PARAMETER);
}

TEST(MapiFunctionsTest, NotificationsAreCountedAndCopiedIntoOneBlock) {
    const std::int64_t before = mapi::test::LiveBlockCount();
    BYTE entry[6] = {0, 0, 0, 0, 7, 8};
    char messageClass[] = "IPM.Note";
    SizedSPropTagArray<2> tags{2, {PR_SUBJECT_A, PR_MESSAGE_FLAGS}};
    SPropValue rowValues[2]{};
    rowValues[0].ulPropTag = PR_SUBJECT_A;
    rowValues[0].Value.lpszA = messageClass;
    rowValues[1].ulPropTag = PR_ENTRYID;
    rowValues[1].Value.bin = {sizeof entry, entry};
    BYTE parameters[3] = {1, 2, 3};
    NOTIFICATION notifications[4]{};
    notifications[0].ulEventType = fnevNewMail;
    notifications[0].info.newmail = {sizeof entry, reinterpret_cast<LPENTRYID>(entry), 0, nullptr, 0, messageClass, 0};
    notifications[1].ulEventType = fnevObjectModified;
    notifications[1].info.obj.cbEntryID = sizeof entry;
    notifications[1].info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(entry);
    notifications[1].info.obj.lpPropTagArray = tags.AsTagArray();
    notifications[2].ulEventType = fnevTableModified;
    notifications[2].info.tab.ulTableEvent = TABLE_ROW_ADDED;
    notifications[2].info.tab.propIndex = rowValues[1];
    notifications[2].info.tab.row = {0, 2, rowValues};
    notifications[3].ulEventType = fnevExtended;
    notifications[3].info.ext = {5, sizeof parameters, parameters};

    ULONG size = 0;
    ASSERT_EQ(ScCountNotifications(4, notifications, &size), S_OK);
    EXPECT_GE(size, 4 * sizeof(NOTIFICATION));
    std::vector<ULONGLONG> block(size / 8 + 1);
    ULONG small = size - 1;
    EXPECT_EQ(ScCopyNotifications(4, notifications, block.data(), &small), MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(small, size) << "the size it needs";
    ULONG used = size;
    ASSERT_EQ(ScCopyNotifications(4, notifications, block.data(), &used), S_OK);
    EXPECT_EQ(used, size);

    const auto* copy = reinterpret_cast<const NOTIFICATION*>(block.data());
    const BYTE* begin = reinterpret_cast<const BYTE*>(block.data());
    auto inside = [&](const void* pointer) {
        const auto* at = static_cast<const BYTE*>(pointer);
        return at >= begin && at < begin + size;
    };
    std::memset(entry, 0xEE, sizeof entry);  // the copy holds its own bytes
    EXPECT_TRUE(inside(copy[0].info.newmail.lpEntryID));
    EXPECT_EQ(reinterpret_cast<const BYTE*>(copy[0].info.newmail.lpEntryID)[5], 8);
    EXPECT_STREQ(copy[0].info.newmail.lpszMessageClass, "IPM.Note");
    EXPECT_TRUE(inside(copy[1].info.obj.lpPropTagArray));
    EXPECT_EQ(copy[1].info.obj.lpPropTagArray->aulPropTag[1], PR_MESSAGE_FLAGS);
    EXPECT_TRUE(inside(copy[2].info.tab.row.lpProps));
    EXPECT_STREQ(copy[2].info.tab.row.lpProps[0].Value.lpszA, "IPM.Note");
    EXPECT_EQ(copy[2].info.tab.propIndex.Value.bin.lpb[4], 7);
    EXPECT_TRUE(inside(copy[3].info.ext.pbEventParameters));
    EXPECT_EQ(copy[3].info.ext.pbEventParameters[2], 3);
    EXPECT_EQ(mapi::test::LiveBlockCount(), before) << "counting leaves no block behind";

    NOTIFICATION unknown{};
    unknown.ulEventType = 0x4000;
    EXPECT_EQ(ScCountNotifications(1, &unknown, &size), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(ScCountNotifications(-1, notifications, &size), MAPI_E_INVALID_PARAMETER);
}

TEST(MapiFunctionsTest, AdviseSinkCallsItsCallbackAndInitializeIsCounted) {
    struct Seen {
        ULONG count = 0;
        ULONG type = 0;
    } seen;
    LPMAPIADVISESINK sink = nullptr;
    ASSERT_EQ(HrAllocAdviseSink(
                  [](LPVOID context, ULONG count, LPNOTIFICATION notifications) -> LONG {
                      static_cast<Seen*>(context)->count = count;
                      static_cast<Seen*>(context)->type = notifications[0].ulEventType;
                      return 0;
                  },
                  &seen, &sink),
              S_OK);
    NOTIFICATION notification{};
    notification.ulEventType = fnevNewMail;
    sink->OnNotify(1, &notification);
    EXPECT_EQ(seen.count, 1u);
    EXPECT_EQ(seen.type, fnevNewMail);
    EXPECT_EQ(sink->Release(), 0u);

    const ULONG start = mapi::host::MapiInitializeCount();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    EXPECT_EQ(mapi::host::MapiInitializeCount(), start + 2);
    MAPIUninitialize();
    MAPIUninitialize();
    EXPECT_EQ(mapi::host::MapiInitializeCount(), start);
}

}  // namespace
