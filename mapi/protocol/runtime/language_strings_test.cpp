#include "mapi/protocol/runtime/language_strings.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/text/format.h"

namespace sorvan {
namespace {

TEST(LanguageStringsTest, EveryTextOfTheClientExists) {
    for (std::uint32_t id = 15175; id <= 15194; ++id) {
        const bool used = id <= 15178 || id >= 15181;
        const char* text = LoadLanguageString(id);
        if (!used) {
            EXPECT_EQ(text, nullptr) << id;
            continue;
        }
        ASSERT_NE(text, nullptr) << id;
        EXPECT_GT(std::string(text).size(), 1u) << id;
        // The same text every time: it lives as long as the process.
        EXPECT_EQ(LoadLanguageString(id), text);
    }
    EXPECT_EQ(LoadLanguageString(0), nullptr);
    EXPECT_EQ(LoadLanguageString(15195), nullptr);
}

TEST(LanguageStringsTest, FormatsTakeTheirArguments) {
    const std::string days =
        FormatToString(RuntimeFormat(LoadLanguageString(kTextPasswordExpiresInDays)), 12);
    EXPECT_NE(days.find("12"), std::string::npos) << days;
    const std::string change =
        FormatToString(RuntimeFormat(LoadLanguageString(kTextPasswordChangeWith)), "Product");
    EXPECT_NE(change.find("Product"), std::string::npos) << change;
    // The two formats come from the resource at run time: the compiler cannot check them where
    // they are used, so they are checked here against the arguments the session passes.
    EXPECT_TRUE(format_check::Matches<int>(LoadLanguageString(kTextPasswordExpiresInDays)));
    EXPECT_TRUE(format_check::Matches<const char*>(LoadLanguageString(kTextPasswordChangeWith)));
    // The other texts hold no conversion.
    for (const std::uint32_t id :
         {kTextPasswordExpired, kTextPasswordExpiresInADay, kTextPasswordAskAdministrator, kTextCannotConnect,
          kTextConnectionLost, kTextReconnecting, kTextConnectionRestored, kTextLoginDisabled,
          kTextMissingCredentials, kTextNoGssapi, kTextGssapiFailed, kTextNoCramMd5, kTextCredentialsRefused,
          kTextSessionRefused, kTextPasswordTitle, kTextLogonFailed}) {
        EXPECT_EQ(std::string(LoadLanguageString(id)).find('%'), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace sorvan
