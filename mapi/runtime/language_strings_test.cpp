#include "mapi/runtime/language_strings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/base/text/format.h"
#include "platform/win32/resource_file.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

TEST(LanguageStringsTest, EveryTextOfTheClientExists) {
    for (std::uint32_t id = 15175; id <= 15194; ++id) {
        const bool used = id != 15180;  // 15179 is the password dialog's question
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
         {kTextPasswordExpiresToday, kTextPasswordExpiresTomorrow, kTextPasswordAskAdministrator, kTextCannotConnect,
          kTextConnectionLost, kTextReconnecting, kTextConnectionRestored, kTextLoginDisabled,
          kTextMissingCredentials, kTextNoGssapi, kTextGssapiFailed, kTextNoCramMd5, kTextCredentialsRefused,
          kTextSessionRefused, kTextPasswordTitle, kTextLogonFailed}) {
        EXPECT_EQ(std::string(LoadLanguageString(id)).find('%'), std::string::npos) << id;
    }
}

// The English library file and the built-in table hold the same texts, so the program reads the
// same with or without the file installed.
TEST(LanguageStringsTest, EnglishFileMatchesTheBuiltInTexts) {
    std::ifstream in(SORVAN_ENGLISH_TEXTS, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    win32::resources::Table table;
    std::string error;
    ASSERT_TRUE(win32::resources::ParseResourceText(text.str(), table, error)) << error;
    ASSERT_FALSE(table.strings.empty());
    for (const auto& [id, value] : table.strings) {
        SCOPED_TRACE(id);
        ASSERT_NE(BuiltInEnglishText(id), nullptr);
        EXPECT_EQ(win32::Utf16ToUtf8(value), BuiltInEnglishText(id));
    }
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
        if (BuiltInEnglishText(id) != nullptr) {
            EXPECT_EQ(table.strings.count(id), 1u) << id;
        }
    }
}

}  // namespace
}  // namespace sorvan
