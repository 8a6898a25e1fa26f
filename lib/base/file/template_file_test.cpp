/*
 * Tests opening templates against a real temporary directory tree. The fixture creates a welcome
 * file for two languages plus a file outside the templates, and points the process-wide callback
 * at the tree for the length of each test. One test reads the files back; the other goes through
 * names and languages that must be refused with a given error.
 */
#include "lib/base/file/template_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

// At namespace scope because the callback is a plain function pointer and cannot capture the
// fixture.
std::string baseDirectory;

const char* BaseDirectory() {
    return baseDirectory.c_str();
}

class TemplateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        baseDirectory = directory_.Path();
        std::filesystem::create_directories(baseDirectory + "/templates/en");
        std::filesystem::create_directories(baseDirectory + "/templates/default");
        std::ofstream(baseDirectory + "/templates/en/welcome.txt") << "hello";
        std::ofstream(baseDirectory + "/templates/default/welcome.txt") << "default";
        std::ofstream(baseDirectory + "/secret.txt") << "secret";
        // The replaced callback is kept and put back in TearDown, since the setting outlives the
        // test.
        previous_ = SetTemplateDirectoryCallback(BaseDirectory);
    }
    void TearDown() override { SetTemplateDirectoryCallback(previous_); }

    // Reads at most 64 bytes, and gives an empty string when the read fails.
    static std::string Contents(File* file) {
        char buffer[64];
        const std::int32_t got = file->ReadFully(buffer, sizeof buffer);
        return std::string(buffer, static_cast<std::size_t>(got < 0 ? 0 : got));
    }

    win32::test::TemporaryDirectory directory_;
    DirectoryCallback previous_ = nullptr;
};

TEST_F(TemplateFileTest, OpensByNameAndLanguage) {
    // "EN" finds the directory "en" only because the language is lower-cased first.
    File* file = OpenTemplate("welcome.txt", "EN");
    ASSERT_NE(file, nullptr) << GetLastError();
    EXPECT_EQ(Contents(file), "hello");
    ReleaseStream(file);
    file = OpenTemplate("welcome.txt", nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Contents(file), "default");
    ReleaseStream(file);
    EXPECT_STREQ(JoinWithDirectory(BaseDirectory, "x.txt"), (baseDirectory + "/x.txt").c_str());
}

TEST_F(TemplateFileTest, RefusesWhatCouldLeaveTheTemplates) {
    struct Case {
        const char* name;
        const char* language;
        DWORD error;
    };
    // The long language has 32 characters, one more than the 31 allowed.
    const Case cases[] = {
        {nullptr, "en", ERROR_BAD_ARGUMENTS},
        {"../../secret.txt", "en", ERROR_ACCESS_DENIED},
        {"..\\secret.txt", "en", ERROR_ACCESS_DENIED},
        {"..", "en", ERROR_ACCESS_DENIED},
        {"", "en", ERROR_ACCESS_DENIED},
        {"secret.txt", "../..", ERROR_ACCESS_DENIED},
        {"secret.txt", "..", ERROR_ACCESS_DENIED},
        {"welcome.txt", "en/../../..", ERROR_ACCESS_DENIED},
        {"welcome.txt", "", ERROR_ACCESS_DENIED},
        {"welcome.txt", "abcdefghijklmnopqrstuvwxyz123456", ERROR_BAD_ARGUMENTS},
        {"missing.txt", "en", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        SCOPED_TRACE(c.language);
        // Cleared so that an error left by the case before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(OpenTemplate(c.name, c.language), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // "templates/en/" adds 13 characters, making 263, more than the 260 that fit.
    const std::string longName(250, 'n');
    EXPECT_EQ(OpenTemplate(longName.c_str(), "en"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
}  // namespace sorvan
