/*
 * Checks the branding texts and product versions against files on disk and against literal version
 * strings. The text tests open a resource library, load its texts into the shared branding state,
 * read them back and see that state empty again after a free or a failed load. The version tests
 * cover the parser and the banner together, then write small fake libraries and read the version
 * back through the file reader, comparing the last error on failure.
 */
#include "mapi/runtime/branding.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/win32/error.h"
#include "platform/win32/resource.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"
#include "platform/win32/version.h"

namespace sorvan {
namespace {

using win32::test::TemporaryDirectory;

TEST(BrandingTest, TextsOfTheBrandingLibrary) {
    // Only the resources are wanted, so the library is opened as a data file.
    HMODULE library = LoadLibraryExW(win32::Utf8ToUtf16(SORVAN_BRANDING_FILE).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(LoadBrandingTexts(library));
    EXPECT_EQ(BrandingTextUtf8(BrandingText::kBrandName), "Sorvan");
    // The titles are composed from two texts with one blank: "Sorvan" (106) and "Connector" (107)
    // here, 106 and "Mailbox" (108) below.
    EXPECT_EQ(BrandingTextUtf8(BrandingText::kProductTitle), "Sorvan Connector");
    EXPECT_EQ(BrandingTextUtf8(BrandingText::kStoreTitle), "Sorvan Mailbox");
    EXPECT_EQ(BrandingTextUtf8(BrandingText::kOfflineFileStem), "sorvan");
    // The about text has to keep its line breaks, so a newline must be found in it.
    EXPECT_NE(BrandingTextUtf8(BrandingText::kAboutText).find('\n'), std::string::npos);
    FreeLibrary(library);
    FreeBrandingTexts();
    // The texts are shared by the whole process; this also shows that the next test starts with
    // none loaded.
    EXPECT_EQ(BrandingTextUtf8(BrandingText::kBrandName), "");
}

TEST(BrandingTest, AMissingTextFailsTheLoad) {
    TemporaryDirectory folder;
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened as a library.
    std::ofstream(folder / "brand") << "sorvan-resources 1\nstring 106 A\nstring 107 B\nstring 108 C\n"
                                       "string 109 D\n";
    HMODULE library = LoadLibraryExW(win32::Utf8ToUtf16(folder / "brand").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);
    EXPECT_FALSE(LoadBrandingTexts(library));  // no 142
    // Text 142 is the last one loaded, so the brand name had already been found when the load
    // failed; it must be dropped all the same.
    EXPECT_EQ(BrandingTextUtf8(BrandingText::kBrandName), "");
    FreeLibrary(library);
}

TEST(BrandingTest, ProductVersions) {
    struct Case {
        // The limits tested are three numbers at least, five kept (a sixth is ignored), no empty
        // number between dots, and 4294967295 as the largest value.
        const char* text;
        std::optional<VersionNumbers> numbers;
        const char* banner;
    };
    const Case cases[] = {
        {"8.2.0.1060.3", VersionNumbers{8, 2, 0, 1060, 3}, "Sorvan Outlook Connector 8.2.0 (build 1060.3)"},
        {"1.2.3", VersionNumbers{1, 2, 3, 0, 0}, "Sorvan Outlook Connector 1.2.3 (build 0.0)"},
        {"1.2.3.4", VersionNumbers{1, 2, 3, 4, 0}, "Sorvan Outlook Connector 1.2.3 (build 4.0)"},
        {"1.2", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
        {"1..2.3", std::nullopt, nullptr},
        {"4294967295.0.1", VersionNumbers{4294967295u, 0, 1, 0, 0},
         "Sorvan Outlook Connector 4294967295.0.1 (build 0.0)"},
        {"4294967296.0.1", std::nullopt, nullptr},
        {"1.2.3.4.5.6", VersionNumbers{1, 2, 3, 4, 5}, "Sorvan Outlook Connector 1.2.3 (build 4.5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto numbers = ParseProductVersion(c.text);
        EXPECT_EQ(numbers, c.numbers);
        // Rows that don't parse carry a null banner, which must not reach the comparison.
        if (numbers) {
            EXPECT_EQ(FormatVersionBanner(*numbers), c.banner);
        }
    }
}

TEST(BrandingTest, LibraryVersions) {
    TemporaryDirectory folder;
    struct Case {
        const char* name;
        // Left empty, it makes a file without marker or block.
        std::string block;  // the text after the marker
        std::optional<VersionNumbers> numbers;
        DWORD error;
    };
    const Case cases[] = {
        {"five numbers", "translation 0409 04B0\nstring 040904B0 ProductVersion 8.2.0.1060.3\n",
         VersionNumbers{8, 2, 0, 1060, 3}, 0},
        {"three numbers", "translation 0407 04E4\nstring 040704E4 ProductVersion 1.2.3\n", VersionNumbers{1, 2, 3, 0, 0},
         0},
        {"two numbers", "translation 0409 04B0\nstring 040904B0 ProductVersion 1.2\n", std::nullopt,
         ERROR_INVALID_DATA},
        {"two translations",
         "translation 0409 04B0\ntranslation 0407 04E4\nstring 040904B0 ProductVersion 1.2.3\n", std::nullopt,
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"the pair's version missing", "translation 0409 04B0\nstring 040704E4 ProductVersion 1.2.3\n",
         std::nullopt, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"no block", "", std::nullopt, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope closes the stream before the library is read, and truncation lets
            // the cases share one file name.
            std::ofstream out(folder / "library.so", std::ios::binary | std::ios::trunc);
            out << "code before";
            if (!c.block.empty()) {
                // The block ends at a zero byte. It is written as a one-character string because
                // streaming the literal "\0" would write nothing.
                out << SORVAN_VERSION_BLOCK_MARKER << c.block << std::string(1, '\0');
            }
            out << "code after";
        }
        VersionNumbers numbers{};
        EXPECT_EQ(ReadLibraryVersion(folder / "library.so", &numbers), c.numbers.has_value());
        if (c.numbers) {
            EXPECT_EQ(numbers, *c.numbers);
        } else {
            // The last error is compared only after a failure; the 0 in the successful rows is not
            // looked at.
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

}  // namespace
}  // namespace sorvan
