/*
 * Writes small files with a version block in various places and reads them back as a caller would:
 * the size, then the data, then queries on the data. The table holds blocks that must be found and
 * texts that must be refused as a whole; the second test takes a missing file and a buffer one
 * byte short. Each test works in a temporary directory of its own.
 */
#include "platform/win32/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/resource.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace {

using win32::test::TemporaryDirectory;

const std::string kMarker = SORVAN_VERSION_BLOCK_MARKER;

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The file's block, or empty with the last error.
std::vector<std::uint8_t> Block(const std::string& path) {
    const std::u16string name = win32::Utf8ToUtf16(path);
    // Starts nonzero to show that the call itself writes the 0, also when it finds no block.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) {
        return {};
    }
    std::vector<std::uint8_t> block(size);
    EXPECT_TRUE(GetFileVersionInfoW(name.c_str(), 0, size, block.data()));
    return block;
}

std::u16string Query(const std::vector<std::uint8_t>& block, const char16_t* name) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), name, &value, &length)) {
        return u"<none>";
    }
    // `length` counts the terminator, which is left out here: 13 units for "8.2.0.1060.3" give 12
    // characters.
    return std::u16string(static_cast<const char16_t*>(value), length - 1);
}

TEST(VersionResourceTest, BlocksFoundInFiles) {
    TemporaryDirectory folder;
    struct Case {
        const char* name;
        std::string bytes;
        bool found;
        UINT translationBytes;
        std::u16string productVersion;
    };
    const std::string text = "translation 0409 04B0\nstring 040904B0 ProductVersion 8.2.0.1060.3\n";
    // The padding of 65536 - 7 bytes leaves the marker's first 7 bytes in the reader's first chunk
    // and the rest in the second, so the tail it keeps must join them. The last case has no NUL
    // within the 4096 bytes allowed.
    const Case cases[] = {
        {"plain", "\x7f" "ELF junk" + kMarker + text + std::string(1, '\0') + "more", true, 4, u"8.2.0.1060.3"},
        {"across a read boundary", std::string(65536 - 7, 'x') + kMarker + text + std::string(1, '\0'), true, 4,
         u"8.2.0.1060.3"},
        {"two translations", kMarker + "translation 0409 04B0\ntranslation 0407 04E4\n" + std::string(1, '\0'),
         true, 8, u"<none>"},
        {"no marker", "nothing here", false, 0, u""},
        {"a line of another kind", kMarker + "version 1\n" + std::string(1, '\0'), false, 0, u""},
        {"a bad hex word", kMarker + "translation 04G9 04B0\n" + std::string(1, '\0'), false, 0, u""},
        {"never ended", kMarker + text + std::string(5000, 'y'), false, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the file for output empties it, so nothing of the case before remains.
        WriteFile(folder / "file", c.bytes);
        const std::vector<std::uint8_t> block = Block(folder / "file");
        ASSERT_EQ(!block.empty(), c.found);
        if (!c.found) {
            EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
            continue;
        }
        LPVOID translations = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translations, &length));
        EXPECT_EQ(length, c.translationBytes);
        // A pair is one 32-bit number with the language in its low word, which comes first in
        // memory on a little-endian machine.
        const auto* pairs = static_cast<const WORD*>(translations);
        EXPECT_EQ(pairs[0], 0x0409);
        EXPECT_EQ(pairs[1], 0x04B0);
        // Keys are stored with lower-case hex digits and the query's digits are lowered too, so
        // both spellings find the value.
        EXPECT_EQ(Query(block, u"\\StringFileInfo\\040904b0\\ProductVersion"), c.productVersion);
        EXPECT_EQ(Query(block, u"\\StringFileInfo\\040904B0\\ProductVersion"), c.productVersion);
        EXPECT_EQ(Query(block, u"\\StringFileInfo\\040904b0\\FileVersion"), u"<none>");
        EXPECT_EQ(Query(block, u"\\StringFileInfo\\"), u"<none>");
    }
}

TEST(VersionResourceTest, MissingFileAndSmallBuffer) {
    TemporaryDirectory folder;
    const std::u16string missing = win32::Utf8ToUtf16(folder / "missing");
    EXPECT_EQ(GetFileVersionInfoSizeW(missing.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    WriteFile(folder / "file", kMarker + "translation 0409 04B0\n" + std::string(1, '\0'));
    const std::u16string name = win32::Utf8ToUtf16(folder / "file");
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), nullptr);
    // The block takes 16 bytes: the magic, a count of 1, the translation and a string count of 0.
    ASSERT_GT(size, 4u);
    // The block begins with 'S', so a copy made in spite of the short size would replace the first
    // 0xEE.
    std::vector<std::uint8_t> block(size, 0xEE);
    EXPECT_FALSE(GetFileVersionInfoW(name.c_str(), 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(block[0], 0xEE);  // nothing written
}

}  // namespace
