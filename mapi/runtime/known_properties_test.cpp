// The table of the system's own property names: built from its source rows (the string and
// error forms of each tag, the first row keeping a contested tag), absent outside start-up and
// shut-down.
#include "mapi/runtime/known_properties.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

std::string NameOf(ULONG tag) {
    const KnownProperty row = FindKnownProperty(tag);
    return row.name != nullptr ? row.name : "";
}

TEST(KnownPropertiesTest, NamesTagsTheirStringAndErrorForms) {
    FreeKnownPropertyTable();
    EXPECT_EQ(KnownPropertyCount(), 0u);
    EXPECT_EQ(FindKnownProperty(0x0037001F).name, nullptr);
    BuildKnownPropertyTable();
    EXPECT_EQ(KnownPropertyCount(), 1250u);
    const struct {
        ULONG tag;
        const char* name;
    } cases[] = {
        {0x0037001E, "PR_SUBJECT"},
        {0x0037001F, "PR_SUBJECT"},
        {0x0037000A, "PR_SUBJECT"},
        // The first row of a property id keeps its error form: PR_HTML before PR_BODY_HTML.
        {0x1013000A, "PR_HTML"},
        {0x1013001F, "PR_BODY_HTML"},
        {0x1013001E, "PR_BODY_HTML"},
        {0x10130102, "PR_HTML"},
        {0x6613001F, "PR_AB_FOLDER_DISPLAY_NAME"},
        {0x6614000A, "PR_MSGSTORE_OBJECT"},
        {0x6614000B, "PR_AB_FOLDER_DISPLAY_IN_AB"},
        {0x0C19000A, "PR_SENDER_ENTRYID"},
        {0x0002000A, "PR_ALTERNATE_RECIPIENT_ALLOWED"},
        // A multi-valued Unicode row answers for the 8-bit form too.
        {0x3A56101F, "PR_CONTACT_EMAIL_ADDRESSES"},
        {0x3A56101E, "PR_CONTACT_EMAIL_ADDRESSES"},
        {0x0E12000D, "PR_MESSAGE_RECIPIENTS"},
        {0x00000001, "PR_NULL"},
        {0x80000003, ""},
        {0xFFFF001F, ""},
        {0x3A53110A, ""},
        {0x12340003, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(NameOf(c.tag), c.name);
    }
    const KnownProperty remote = FindKnownProperty(0x32FF0102);
    ASSERT_NE(remote.name, nullptr);
    EXPECT_STREQ(remote.name, "PR_REMOTE_OBJECT_ENTRYID");
    EXPECT_STREQ(remote.description, "ENTRYID of the coresponding remote object used in synchronization.");
    EXPECT_STREQ(FindKnownProperty(0x6613001F).description, "Also known as PR_PST_FILE_PATH");
    EXPECT_EQ(FindKnownProperty(0x0E04001F).description != nullptr, true);
    EXPECT_EQ(FindKnownProperty(0x0037001F).description, nullptr);
    // In tag order, every tag once, none of the named range.
    for (std::size_t i = 1; i < KnownPropertyCount(); ++i) {
        ASSERT_LT(KnownPropertyAt(i - 1).tag, KnownPropertyAt(i).tag) << i;
    }
    EXPECT_LT(KnownPropertyAt(KnownPropertyCount() - 1).tag, 0x80000000u);
    EXPECT_EQ(KnownPropertyAt(KnownPropertyCount()).name, nullptr);
    FreeKnownPropertyTable();
    EXPECT_EQ(KnownPropertyCount(), 0u);
    EXPECT_EQ(FindKnownProperty(0x0037001F).name, nullptr);
}

}  // namespace
}  // namespace sorvan
