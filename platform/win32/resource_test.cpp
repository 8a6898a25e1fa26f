/*
 * Exercises resource libraries from the parser up to the Win32-style calls. The parser test feeds
 * literal texts straight to ParseResourceText; the library tests write a file into a temporary
 * directory, load it with LoadLibraryExA and read strings, icons and bitmaps back through the
 * handle, including after it has been freed. The last test needs no file: it registers bytes under
 * the address of a variable of this program, finds them by module, id and type, and then takes
 * them back.
 */
#include "platform/win32/resource.h"

#include <gtest/gtest.h>

#include "platform/win32/error.h"
#include "platform/win32/resource_file.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using win32::test::TemporaryDirectory;
using win32::test::WriteTextFile;

// Mixes CR LF endings with a final LF, since both are allowed. The letter after \xA9 is written
// \x63 because a plain "c" is a hex digit and would be read as part of the escape. "\\n" reaches
// the file as a backslash and an n, so it is the parser that turns it into a line feed.
constexpr char kBranding[] =
    "sorvan-resources 1\r\n"
    "# branding\r\n"
    "string 106 Sorvan\r\n"
    "string 107 Conn\xC3\xA9\x63tor\r\n"
    "string 109 one\\ntwo\\\\\r\n"
    "string 110 \r\n"
    "icon 0 brand\n";

// Each case breaks one rule, and the whole message is compared, so a change to its wording or to
// the line count shows up here. 65536 tests the range, 000001 the limit of five digits, and
// "string 1" the space that must follow the number.
TEST(ResourceFileTest, RefusesMalformedFilesWithTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "line 0: not a resource file (no header)"},
        {"sorvan-resources 2\n", "line 1: not a resource file (no header)"},
        {"sorvan-resources 1\nstring 1 a\nstring 1 b\n", "line 3: a number given twice"},
        {"sorvan-resources 1\nstring 65536 a\n", "line 2: a number of 0 to 65535 and a space expected"},
        {"sorvan-resources 1\nstring 000001 a\n", "line 2: a number of 0 to 65535 and a space expected"},
        {"sorvan-resources 1\nstring 1\n", "line 2: a number of 0 to 65535 and a space expected"},
        {"sorvan-resources 1\nstring x a\n", "line 2: a number of 0 to 65535 and a space expected"},
        {"sorvan-resources 1\nstring 1 a\\q\n", "line 2: an unknown escape"},
        {"sorvan-resources 1\nstring 1 a\\\n", "line 2: an unknown escape"},
        {"sorvan-resources 1\nstring 1 \xFF\n", "line 2: a text that is not UTF-8"},
        {"sorvan-resources 1\ncursor 1 a\n", "line 2: neither a string, an icon nor a bitmap line"},
        {"sorvan-resources 1\nbitmap 1 a\nbitmap 1 b\n", "line 3: a number given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        win32::resources::Table table;
        std::string error;
        EXPECT_FALSE(win32::resources::ParseResourceText(c.text, table, error));
        EXPECT_EQ(error, c.error);
        // Matters most for the duplicate cases, where an entry had already been stored before the
        // refusal.
        EXPECT_TRUE(table.strings.empty() && table.icons.empty() && table.bitmaps.empty());
    }
}

TEST(ResourceLibraryTest, LoadsStringsAndIcons) {
    TemporaryDirectory directory;
    const std::string path = directory / "tarnidRes32.dll";
    WriteTextFile(path, kBranding);
    HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);

    char16_t wide[64];
    EXPECT_EQ(LoadStringW(library, 106, wide, 64), 6);
    EXPECT_EQ(std::u16string(wide), u"Sorvan");
    // Eight characters: "one", a line feed, "two" and a single backslash, the two escapes having
    // shrunk to one character each.
    EXPECT_EQ(LoadStringW(library, 109, wide, 64), 8);
    EXPECT_EQ(std::u16string(wide), u"one\ntwo\\");
    EXPECT_EQ(LoadStringW(library, 106, wide, 4), 3) << "cut to the buffer, with its terminator";
    EXPECT_EQ(std::u16string(wide), u"Sor");
    const char16_t* stored = nullptr;
    // With size 0 the buffer argument is really the address of a pointer, hence the cast. The
    // count of 9 is in UTF-16 units, where the accented letter takes one; it must be passed to the
    // string below because the stored text has no terminator to rely on.
    EXPECT_EQ(LoadStringW(library, 107, reinterpret_cast<LPWSTR>(&stored), 0), 9);
    EXPECT_EQ(std::u16string(stored, 9), u"Conn\u00e9ctor");
    EXPECT_EQ(LoadStringW(library, 110, wide, 64), 0) << "an empty string";
    // Also 0, as for the empty string above; the last error is what marks the string as missing.
    EXPECT_EQ(LoadStringW(library, 142, wide, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);

    char narrow[8];
    // Six bytes leave five for text, but the accented letter fills bytes five and six, so the copy
    // stops after "Conn". One more byte of buffer lets the whole letter in, giving 6.
    EXPECT_EQ(LoadStringA(library, 107, narrow, 6), 4) << "never inside a character";
    EXPECT_EQ(std::string(narrow), "Conn");
    EXPECT_EQ(LoadStringA(library, 107, narrow, 7), 6);
    EXPECT_EQ(std::string(narrow), "Conn\xC3\xA9");

    // Widens byte by byte, which is correct only while the path is plain ASCII.
    const std::u16string widePath(path.begin(), path.end());
    HICON icon = ExtractIconW(nullptr, widePath.c_str(), 0);
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(icon, reinterpret_cast<HICON>(1));
    EXPECT_EQ(ExtractIconW(nullptr, widePath.c_str(), 1), nullptr);
    // The count comes back in place of a handle, so one icon looks the same as the "no resource
    // file" answer checked below; only the index passed tells a caller which is meant.
    EXPECT_EQ(ExtractIconW(nullptr, widePath.c_str(), 0xFFFFFFFF), reinterpret_cast<HICON>(1)) << "one icon";
    EXPECT_EQ(ExtractIconW(nullptr, u"/nonexistent/file", 0), reinterpret_cast<HICON>(1));
    EXPECT_TRUE(DestroyIcon(icon));
    // A destroyed icon must be recognised as such, not freed twice.
    EXPECT_FALSE(DestroyIcon(icon));

    EXPECT_TRUE(FreeLibrary(library));
    // The old handle value is used on purpose: a freed library has to be refused with an error
    // rather than read.
    EXPECT_EQ(LoadStringW(library, 106, wide, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(library));
}

TEST(ResourceLibraryTest, RefusesMissingAndMalformedFiles) {
    TemporaryDirectory directory;
    EXPECT_EQ(LoadLibraryExA((directory / "none").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The two string lines are identical, yet the repeated number alone is enough to refuse the
    // file.
    WriteTextFile(directory / "bad", "sorvan-resources 1\nstring 1 a\nstring 1 a\n");
    // Uses a different data-file flag from the other tests, so that one is covered as well.
    EXPECT_EQ(LoadLibraryExA((directory / "bad").c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    char16_t wide[4];
    EXPECT_EQ(LoadStringW(nullptr, 1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ResourceLibraryTest, LoadsImagesByNumber) {
    TemporaryDirectory directory;
    const std::string path = directory / "tarnidRes32.dll";
    WriteTextFile(path, "sorvan-resources 1\nicon 105 offline\nicon 120 sync1\nbitmap 300 arrow\n");
    HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);
    struct Case {
        UINT id;
        UINT type;
        const char* name;  // null: no image
    };
    // Number 300 exists only as a bitmap and 105 only as an icon, so asking for either under the
    // other type must find nothing. 121 is absent altogether, and 7 is neither of the two image
    // types.
    const Case cases[] = {
        {105, IMAGE_ICON, "offline"}, {120, IMAGE_ICON, "sync1"},  {121, IMAGE_ICON, nullptr},
        {300, IMAGE_BITMAP, "arrow"}, {300, IMAGE_ICON, nullptr},  {105, IMAGE_BITMAP, nullptr},
        {105, 7, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HANDLE image = LoadImageW(library, MAKEINTRESOURCEW(c.id), c.type, 0, 0, LR_DEFAULTSIZE);
        if (c.name == nullptr) {
            EXPECT_EQ(image, nullptr);
            continue;
        }
        ASSERT_NE(image, nullptr);
        if (c.type == IMAGE_ICON) {
            EXPECT_EQ(win32::ImageName(static_cast<HICON>(image)), c.name);
            EXPECT_TRUE(DestroyIcon(static_cast<HICON>(image)));
        } else {
            EXPECT_EQ(win32::ImageName(static_cast<HBITMAP>(image)), c.name);
            EXPECT_TRUE(win32::DeleteBitmap(image));
            // The second call gets a handle that has just been freed and must answer FALSE.
            EXPECT_FALSE(win32::DeleteBitmap(image));
        }
    }
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(105), IMAGE_ICON, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(win32::ImageName(static_cast<HICON>(nullptr)), "");
    EXPECT_TRUE(FreeLibrary(library));
}

}  // namespace

namespace {

// A resource the test program registers as a library registers its own at load.
int g_anchor = 0;

TEST(ModuleResourceTest, FoundByTheModuleOfAnAddressItsIdAndType) {
    // The length 6 is given explicitly because the bytes hold a NUL after "<a/>"; without it the
    // string would end at four bytes. This checks that the resource is kept as counted bytes, not
    // as text.
    ASSERT_TRUE(win32::RegisterModuleResource(&g_anchor, u"XML", 206, std::string("<a/>\0b", 6)));
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&g_anchor), &module));
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(206), u"XML");
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(SizeofResource(module, found), 6u);
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    EXPECT_EQ(std::string(bytes, 6), std::string("<a/>\0b", 6));

    // The lookups that follow tell the failures apart: a known type with an unknown id, an unknown
    // type, then a null module.
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(207), u"XML"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(206), u"xml"), nullptr) << "type names are exact";
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(206), u"XML"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Without the FROM_ADDRESS flag the second argument is not taken as an address, and the call
    // is refused.
    EXPECT_FALSE(GetModuleHandleExW(0, reinterpret_cast<LPCWSTR>(&g_anchor), &module));
    EXPECT_EQ(SizeofResource(module, nullptr), 0u);
    EXPECT_EQ(LockResource(nullptr), nullptr);

    win32::UnregisterModuleResources(&g_anchor);
    // Unregistering removes the resources, not the module, so the address still resolves while the
    // lookup after it finds nothing.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&g_anchor), &module));
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(206), u"XML"), nullptr);
}

}  // namespace
