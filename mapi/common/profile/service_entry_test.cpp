/*
 * Checks the shared configuration helpers without a real profile: the merge of given values, the
 * composed display name and the configuration UI's mutex. The first two work on a property array
 * built in memory. The mutex test uses a second thread as the competing configuration and a
 * message box policy that records the boxes, so nobody has to press a button.
 */
#include "mapi/common/profile/service_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"
#include "platform/win32/sync.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// A full array in which each entry carries its own tag, as after a read that found everything.
// Text entries get a non-null pointer, and other values stay zero.
struct Values {
    SPropValue values[kServicePropCount]{};
    Values() {
        for (int i = 0; i < kServicePropCount; ++i) {
            values[i].ulPropTag = kServicePropTags[i];
            if (PROP_TYPE(kServicePropTags[i]) == PT_UNICODE) {
                values[i].Value.lpszW = const_cast<LPWSTR>(u"");
            }
        }
    }
};

TEST(ServiceEntryTest, GivenValuesReplaceTheirEntriesButTheAutoConfigOption) {
    Values service;
    service.values[kAutoConfigOption].Value.ul = 1;
    SPropValue given[4]{};
    given[0].ulPropTag = PR_SERVER_NAME;
    given[0].Value.lpszW = const_cast<LPWSTR>(u"imap.example");
    given[1].ulPropTag = PR_AUTO_CONFIG_OPTION;
    given[1].Value.ul = 8;
    given[2].ulPropTag = 0x3001001F;  // not one of the nineteen
    // A given entry is matched by ID, so even an error entry replaces the value at its place. That
    // is how a caller can turn a stored value into a missing one.
    given[3].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_USER_PASSWORD));  // the whole entry, tag included
    given[3].Value.err = MAPI_E_NOT_FOUND;
    CopyGivenServiceProps(4, given, service.values);
    EXPECT_EQ(std::u16string(service.values[kServerName].Value.lpszW), u"imap.example");
    EXPECT_EQ(service.values[kAutoConfigOption].Value.ul, 1u);
    EXPECT_EQ(service.values[kUserPassword].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_USER_PASSWORD)));
    // The password is left out because its tag was replaced on purpose; the other tags must be
    // untouched, which also shows that the unknown property landed nowhere.
    for (int i = 0; i < kServicePropCount; ++i) {
        if (i != kUserPassword) {
            EXPECT_EQ(service.values[i].ulPropTag, kServicePropTags[i]) << i;
        }
    }
}

TEST(ServiceEntryTest, DisplayNameFromTheUserNameOrTheAccount) {
    struct Case {
        const char* what;
        ULONG displayTag;
        // An untyped pointer lets one table hold both wide and narrow texts; the tag beside it
        // decides how the text is read.
        const void* display;
        ULONG accountTag;
        const void* account;
        std::u16string expected;
    };
    const Case cases[] = {
        {"display name", PR_USER_DISPLAY_NAME, u"Ann", PR_USER_ACCOUNT_NAME, u"ann", u"Ann - B"},
        {"empty display name", PR_USER_DISPLAY_NAME, u"", PR_USER_ACCOUNT_NAME, u"ann", u"ann - B"},
        {"narrow account", PROP_TAG(PT_ERROR, 0x67F3), nullptr, PROP_TAG(PT_STRING8, 0x67F1), "ann", u"ann - B"},
        {"neither", PROP_TAG(PT_ERROR, 0x67F3), nullptr, PROP_TAG(PT_ERROR, 0x67F1), nullptr, u""},
        {"another type counts as absent", PROP_TAG(PT_LONG, 0x67F3), nullptr, PR_USER_ACCOUNT_NAME, u"", u""},
    };
    for (const Case& c : cases) {
        Values service;
        service.values[kUserDisplayName].ulPropTag = c.displayTag;
        // The text pointers of the value union share their storage, so setting the wide member
        // also serves the narrow case.
        service.values[kUserDisplayName].Value.lpszW = static_cast<LPWSTR>(const_cast<void*>(c.display));
        service.values[kUserAccountName].ulPropTag = c.accountTag;
        service.values[kUserAccountName].Value.lpszW = static_cast<LPWSTR>(const_cast<void*>(c.account));
        EXPECT_EQ(ComposeServiceDisplayName(service.values, u"B"), c.expected) << c.what;
    }
    Values longName;
    std::u16string many(2000, u'a');
    longName.values[kUserDisplayName].Value.lpszW = many.data();
    // The full name would have 2000 + 3 + 1 = 2004 characters, so this checks the cut to 1023.
    EXPECT_EQ(ComposeServiceDisplayName(longName.values, u"B").size(), 1023u);
}

// Another configuration holds the UI mutex: this one is told so and gets MAPI_E_BUSY once its
// 250 ms wait has run out.
TEST(ServiceEntryTest, ASecondConfigurationIsRefusedWhileTheFirstHoldsTheUi) {
    std::vector<std::u16string> boxes;
    // The earlier policy is kept and put back at the end, so later tests do not write into this
    // test's vector.
    const ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& request) {
        boxes.push_back(request.text);
        EXPECT_EQ(request.caption, u"Sorvan Raruderiz");
        return IDOK;
    });
    ProfileContext::CreateProfileRegistry();
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    // The holder must be another thread: a Win32 mutex lets its owner in again at once, so a
    // second attempt on the same thread would succeed.
    std::thread first([&] {
        ASSERT_EQ(AcquireServiceConfigUi(0), S_OK);
        held = true;
        while (!done) {
            std::this_thread::yield();
        }
        // Released on the thread that took it, as the mutex requires, and only after the main
        // thread's attempt is over.
        ReleaseMutex(ProfileContext::GetServiceConfigMutex());
    });
    // Waits until the other thread really owns the mutex; otherwise this thread could get it
    // first.
    while (!held) {
        std::this_thread::yield();
    }
    std::vector<DWORD> waits;
    {
        // The hooks last only for the refused attempt, so the count below leaves out the later
        // successful one.
        win32::test::ScopedWaitHooks hooks;
        win32::test::SetBeforeWaitHook([&] { waits.push_back(1); });
        EXPECT_EQ(AcquireServiceConfigUi(0), MAPI_E_BUSY);
    }
    done = true;
    first.join();
    EXPECT_EQ(waits.size(), 1u) << "one bounded wait";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], win32::Utf8ToUtf16(ServiceText(kTextServiceBusy)));
    // Free again: the same thread takes it.
    EXPECT_EQ(AcquireServiceConfigUi(0), S_OK);
    // Pairs with the successful attempt just above, so the mutex is free before the registry is
    // destroyed.
    ReleaseMutex(ProfileContext::GetServiceConfigMutex());
    ui::SetMessageBoxPolicy(previous);
    ProfileContext::DestroyProfileRegistry();
}

}  // namespace
}  // namespace sorvan
