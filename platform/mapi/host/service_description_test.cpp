/*
 * Checks ParseServiceDescription on one complete service file and on a table of malformed ones.
 * The first test compares the parsed fields and the stored bytes of each value type; the second
 * compares the exact error text, line number included, so a changed message or a changed order of
 * checks shows up here.
 */
#include "platform/mapi/host/service_description.h"

#include <gtest/gtest.h>

#include "platform/mapi/provider_interfaces.h"

namespace mapi::host {
namespace {

// Mixes the forms the parser must tolerate: CR LF line ends, a section name in lower case, and
// spaces after the comma and around '|'. The first provider gives no library, and
// PR_SERVICE_SUPPORT_FILES is a name the parser passes over.
constexpr char kFile[] =
    "; the service file\r\n"
    "[Services]\r\n"
    "SORVAN=Sorvan Raruderiz\r\n"
    "OTHER=Other\r\n"
    "\r\n"
    "[SORVAN]\r\n"
    "PR_SERVICE_DLL_NAME=libsorvan.so\r\n"
    "PR_SERVICE_ENTRY_NAME=ServiceEntry\r\n"
    "PR_RESOURCE_FLAGS=SERVICE_SINGLE_COPY|SERVICE_PRIMARY_IDENTITY\r\n"
    "Providers=SORVAN_MS, SORVAN_XP\r\n"
    "PR_SERVICE_SUPPORT_FILES=libsorvan.so\r\n"
    "6600001E=server.example\r\n"
    "66010003=0x3e1\r\n"
    "66020102=00ff10\r\n"
    "6603001F=caf\xC3\xA9\r\n"
    "\r\n"
    "[sorvan_ms]\r\n"
    "PR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\r\n"
    "PR_RESOURCE_FLAGS=STATUS_DEFAULT_STORE | STATUS_PRIMARY_IDENTITY\r\n"
    "PR_DISPLAY_NAME=Sorvan store\r\n"
    "PR_PROVIDER_DISPLAY=Sorvan\r\n"
    "\r\n"
    "[SORVAN_XP]\r\n"
    "PR_PROVIDER_DLL_NAME=libsorvan_xp.so\r\n"
    "PR_RESOURCE_TYPE=35\r\n";

TEST(ServiceDescriptionTest, ReadsTheServiceAndItsProviders) {
    ServiceDescription description;
    std::string error;
    // The service is asked for in lower case although the file writes SORVAN.
    ASSERT_TRUE(ParseServiceDescription(kFile, "sorvan", description, error)) << error;
    EXPECT_EQ(description.displayName, "Sorvan Raruderiz");
    EXPECT_EQ(description.library, "libsorvan.so");
    EXPECT_EQ(description.entryName, "ServiceEntry");
    EXPECT_EQ(description.resourceFlags, 0x2u | 0x8u);
    ASSERT_EQ(description.providers.size(), 2u);
    EXPECT_EQ(description.providers[0].resourceType, MAPI_STORE_PROVIDER);
    EXPECT_EQ(description.providers[0].resourceFlags, 0x2u | 0x4u);
    EXPECT_EQ(description.providers[0].library, "libsorvan.so") << "the service's library by default";
    EXPECT_EQ(description.providers[0].displayName, "Sorvan store");
    EXPECT_EQ(description.providers[0].providerDisplay, "Sorvan");
    EXPECT_EQ(description.providers[1].resourceType, MAPI_TRANSPORT_PROVIDER);
    EXPECT_EQ(description.providers[1].library, "libsorvan_xp.so");
    // Only the four names made of eight hex digits count as values.
    ASSERT_EQ(description.values.size(), 4u);
    EXPECT_EQ(description.values[0].tag, 0x6600001Eu);
    EXPECT_EQ(description.values[0].stored, (std::vector<BYTE>{'s', 'e', 'r', 'v', 'e', 'r', '.', 'e', 'x', 'a', 'm',
                                                               'p', 'l', 'e', 0}));
    // 0x3e1 as four bytes, the lowest first.
    EXPECT_EQ(description.values[1].stored, (std::vector<BYTE>{0xe1, 0x03, 0, 0}));
    EXPECT_EQ(description.values[2].stored, (std::vector<BYTE>{0x00, 0xff, 0x10}));
    // The file's UTF-8 bytes C3 A9 become the single unit 0x00E9, and the last two zeros end the
    // string.
    EXPECT_EQ(description.values[3].stored, (std::vector<BYTE>{'c', 0, 'a', 0, 'f', 0, 0xe9, 0, 0, 0}));
}

TEST(ServiceDescriptionTest, RefusesMalformedDescriptions) {
    struct Case {
        std::string text;
        const char* service;
        const char* error;
    };
    const std::string head = "[Services]\nS=s\n[S]\nPR_SERVICE_DLL_NAME=lib.so\n";
    const Case cases[] = {
        {"", "S", "no service S in [Services]"},
        {"[Services]\nS=s\n", "S", "line 2: a service without its section"},
        {"[Services]\nS=s\n[S]\n", "S", "line 3: a service without PR_SERVICE_DLL_NAME"},
        {"x=1\n", "S", "line 1: a value before any section"},
        {"[Services\n", "S", "line 1: a section line without its name or closing bracket"},
        {"[Services]\njunk\n", "S", "line 2: neither a section nor a name=value line"},
        {"[Services]\n[services]\n", "S", "line 2: a section named twice"},
        {head + "Providers=P\n", "S", "line 5: a provider without its section"},
        {head + "Providers=P,\n[P]\nPR_RESOURCE_TYPE=33\n", "S", "line 5: an empty provider name"},
        {head + "Providers=P\n[P]\nPR_RESOURCE_TYPE=MAPI_NOTHING\n", "S",
         "line 7: a provider without a known PR_RESOURCE_TYPE"},
        {head + "Providers=P\n[P]\n", "S", "line 6: a provider without a known PR_RESOURCE_TYPE"},
        {head + "PR_RESOURCE_FLAGS=SERVICE_NOTHING\n", "S", "line 5: PR_RESOURCE_FLAGS is neither a number nor known flags"},
        {head + "66010003=12x\n", "S", "line 5: a value that does not fit its tag's type"},
        {head + "66010102=abc\n", "S", "line 5: a value that does not fit its tag's type"},
        {head + "66010002=70000\n", "S", "line 5: a value that does not fit its tag's type"},
        {head + "66010040=1\n", "S", "line 5: a value that does not fit its tag's type"},
        {head + "PR_SERVICE_DLL_NAME=again\n", "S", "line 5: a name given twice in its section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ServiceDescription description;
        description.name = "left over";
        std::string error;
        EXPECT_FALSE(ParseServiceDescription(c.text, c.service, description, error));
        EXPECT_EQ(error, c.error);
        // In the case "Providers=P," the provider P has already been read and stored when the
        // empty name is met, so this shows that the failure drops it again.
        EXPECT_TRUE(description.providers.empty());
    }
}

}  // namespace
}  // namespace mapi::host
