/*
 * Checks the registry text code from both ends: exact text in and out for the known forms, and the
 * exact error with its line for refused ones. Random trees are then written, read back and
 * compared, which ties the reader and the writer together. The remaining tests hold the tree to
 * its rules on deep paths, the depth limit, and what a deletion takes with it.
 */
#include "platform/win32/registry_file.h"

#include <gtest/gtest.h>

#include <random>

namespace win32::registry {
namespace {

constexpr DWORD kSz = 1;
constexpr DWORD kBinary = 3;
constexpr DWORD kDword = 4;

// Builds the expected bytes of a string value by hand, low byte first with the two-byte
// terminator, so that the expectations do not lean on the conversion under test.
std::vector<BYTE> Wide(std::u16string_view text) {
    std::vector<BYTE> data;
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// One file with everything the reader accepts at once: a byte order mark, CR LF ends, a comment,
// escapes, a list over two lines, and an empty list.
TEST(RegistryFileTest, ReadsEveryValueForm) {
    const std::string text =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_CURRENT_USER\\Software\\Example]\r\n"
        "\"Text\"=\"C:\\\\Path \\\"q\\\" \xC3\xA9\"\r\n"
        "\"Number\"=dword:0000002a\r\n"
        "\"Bytes\"=hex:01,02,\\\r\n"
        "  ff\r\n"
        "@=\"default\"\r\n"
        "\"Multi\"=hex(7):41,00,00,00,00,00\r\n"
        "\"Empty\"=hex:\r\n";
    Tree tree;
    std::string error;
    ASSERT_TRUE(ParseRegistryText(text, tree, error)) << error;
    // Looked up in another case than the file's, while the path checked below must still have the
    // case of the file.
    Key* key = tree.Find("hkey_current_user\\SOFTWARE\\example");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->path, "HKEY_CURRENT_USER\\Software\\Example");
    ASSERT_EQ(key->values.size(), 6u);
    // The two UTF-8 bytes C3 A9 in the file must arrive as the single UTF-16 unit 00E9.
    EXPECT_EQ(key->FindValue("text")->data, Wide(u"C:\\Path \"q\" \u00e9"));
    // The digits 0000002a stand highest first in the text and lowest first in the data.
    EXPECT_EQ(key->FindValue("NUMBER")->data, (std::vector<BYTE>{0x2a, 0, 0, 0}));
    EXPECT_EQ(key->FindValue("Bytes")->data, (std::vector<BYTE>{1, 2, 0xff}));
    EXPECT_EQ(key->FindValue("")->data, Wide(u"default"));
    EXPECT_EQ(key->FindValue("Multi")->type, 7u);
    EXPECT_TRUE(key->FindValue("Empty")->data.empty());
    // The keys above exist as keys of their own.
    EXPECT_NE(tree.Find("HKEY_CURRENT_USER\\Software"), nullptr);
    EXPECT_EQ(tree.SubkeyNames("HKEY_CURRENT_USER\\Software"), std::vector<std::string>{"Example"});
}

TEST(RegistryFileTest, RefusesMalformedFilesWithTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "line 0: not a registry file (no header)"},
        {"REGEDIT4\n", "line 1: not a registry file (no header)"},
        {"Windows Registry Editor Version 5.00\n\"a\"=\"b\"\n", "line 2: a value before any key"},
        {"Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\a]\n", "line 2: not a key path"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a\\\\b]\n", "line 2: not a key path"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a\n", "line 2: a key line without its closing bracket"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=dword:123456789\n",
         "line 3: a dword of 1 to 8 hex digits expected"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=hex:1,2\n", "line 3: a hex byte expected"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=hex:01,\n", "line 3: a hex list ending in ','"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=hex:01,\\\n", "line 3: a hex list going on past the end of the file"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=\"b\\n\"\n", "line 3: an unknown escape in a quoted text"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=\"b\n", "line 3: a quoted text without its closing quote"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=\"b\"x\n", "line 3: text after the closing quote"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=hex(zz):00\n", "line 3: a malformed hex(type) prefix"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"\n", "line 3: '=' expected after the value name"},
        {"Windows Registry Editor Version 5.00\n[HKEY_USERS]\n\"a\"=qword:1\n", "line 3: an unknown value form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Tree tree;
        std::string error;
        EXPECT_FALSE(ParseRegistryText(c.text, tree, error));
        EXPECT_EQ(error, c.error);
        // Holds also for the cases whose key line was already accepted, so the keys made before
        // the error must be gone again.
        EXPECT_TRUE(tree.Keys().empty());
    }
}

TEST(RegistryFileTest, WritesTheEditorsForm) {
    Tree tree;
    // Makes four keys in one call; the three above the last are written as blocks without values.
    Key& key = tree.Create("HKEY_LOCAL_MACHINE\\SOFTWARE\\Sorvan Raruderiz\\Tarnid");
    key.SetValue({"InstallPath", kSz, Wide(u"/opt/sorvan")});
    // Bytes that all differ show the order: 01 02 03 04 has to come out as 04030201.
    key.SetValue({"Flags", kDword, {0x01, 0x02, 0x03, 0x04}});
    key.SetValue({"", kBinary, {0xAB}});
    key.SetValue({"Line", kSz, Wide(u"a\nb")});  // a control character: written as hex(1)
    // Keys come out in path order, but values in the order they were set, which is why the default
    // value stands third and not first.
    EXPECT_EQ(WriteRegistryText(tree),
              "Windows Registry Editor Version 5.00\n"
              "\n[HKEY_LOCAL_MACHINE]\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sorvan Raruderiz]\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Sorvan Raruderiz\\Tarnid]\n"
              "\"InstallPath\"=\"/opt/sorvan\"\n"
              "\"Flags\"=dword:04030201\n"
              "@=hex:ab\n"
              "\"Line\"=hex(1):61,00,0a,00,62,00,00,00\n");
}

// Random trees with values of every type and awkward names read back as they were written.
TEST(RegistryFileTest, RandomTreesReadBackUnchanged) {
    // The seed is fixed and std::mt19937 gives the same sequence everywhere, so a failing round
    // can be run again.
    const unsigned seed = 20261212;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Mixes what the text form gives a meaning to (quote, backslash, brackets, semicolon, at sign)
    // with characters of two and three UTF-8 bytes and with control characters, which push a
    // string into hex form.
    const char16_t alphabet[] = u"aZ \\\"=[];@\u00e9\u4e2d\t\n\x01";
    auto randomText = [&](size_t maxLength, bool allowBackslash) {
        std::u16string text;
        const size_t length = random() % maxLength;
        for (size_t i = 0; i < length; ++i) {
            // The 1 taken off leaves out the literal's terminating zero.
            char16_t c = alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
            // For key names, a backslash would start another level and a line break would split
            // the key line, so both, like the other control characters, become a plain letter.
            if (!allowBackslash && (c == u'\\' || c < 0x20)) {
                c = u'k';
            }
            text += c;
        }
        return text;
    };
    for (int round = 0; round < 200; ++round) {
        Tree tree;
        const int keys = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < keys; ++k) {
            std::u16string name = randomText(8, false);
            // The number makes the keys of a round differ, whatever random text follows, so no two
            // of them merge.
            std::string path = "HKEY_CURRENT_USER\\k" + std::to_string(k);
            for (char16_t c : name) {
                path += c < 0x80 ? static_cast<char>(c) : 'x';
            }
            Key& key = tree.Create(path);
            const int values = static_cast<int>(random() % 5);
            for (int v = 0; v < values; ++v) {
                // 7, 11 and 0 have no form of their own in the writer and go through the general
                // hex(type) one.
                const DWORD types[] = {kSz, kDword, kBinary, 7, 11, 0};
                Value value{"v" + std::to_string(v), types[random() % 6], {}};
                if (value.type == kSz && random() % 2 == 0) {
                    value.data = Wide(randomText(20, true));
                } else {
                    // Half of the dwords get four bytes and the dword: form; the rest mostly get
                    // another length and must survive as hex(4). Lengths up to 59 also make lists
                    // that wrap over two or three lines.
                    const size_t size = value.type == kDword && random() % 2 == 0 ? 4 : random() % 60;
                    for (size_t i = 0; i < size; ++i) {
                        value.data.push_back(static_cast<BYTE>(random()));
                    }
                }
                key.SetValue(std::move(value));
            }
        }
        const std::string text = WriteRegistryText(tree);
        Tree back;
        std::string error;
        ASSERT_TRUE(ParseRegistryText(text, back, error)) << error << "\n" << text;
        // With the counts equal, finding each written key below proves that nothing was added
        // either.
        ASSERT_EQ(back.Keys().size(), tree.Keys().size()) << text;
        for (const auto& [folded, key] : tree.Keys()) {
            const Key* read = back.Find(key.path);
            ASSERT_NE(read, nullptr) << key.path;
            ASSERT_EQ(read->values.size(), key.values.size());
            // Compared by position, so the order of the values has to survive too.
            for (size_t i = 0; i < key.values.size(); ++i) {
                EXPECT_EQ(read->values[i].name, key.values[i].name);
                EXPECT_EQ(read->values[i].type, key.values[i].type);
                EXPECT_EQ(read->values[i].data, key.values[i].data) << text;
            }
        }
    }
}

// A key line hundreds of levels deep (a hostile file's) is read at once, every key above made
// once with the case it was written in; making each level through the levels above it again took
// time doubling per level, past any bound at a few dozen.
TEST(RegistryFileTest, ReadsAKeyHundredsOfLevelsDeep) {
    // Well inside the limit of 512 levels, yet far more than work doubling at each level could
    // ever finish.
    constexpr int kLevels = 300;
    std::string path = "HKEY_USERS";
    for (int level = 0; level < kLevels; ++level) {
        // The levels differ only in case, so each key above must have taken its own stretch of the
        // path as written.
        path += level % 2 == 0 ? "\\k" : "\\K";
    }
    Tree tree;
    std::string error;
    ASSERT_TRUE(ParseRegistryText(std::string(kFileHeader) + "\n[" + path + "]\n", tree, error)) << error;
    // One key for each level and one for the root.
    ASSERT_EQ(tree.Keys().size(), static_cast<size_t>(kLevels + 1));
    for (size_t end = path.find('\\'); end != std::string::npos; end = path.find('\\', end + 1)) {
        const Key* above = tree.Find(path.substr(0, end));
        ASSERT_NE(above, nullptr);
        EXPECT_EQ(above->path, path.substr(0, end));
    }
    // Starts as true, so the false expected below can only come from Create having set it.
    bool created = true;
    // The folded spelling must lead to the very same key object, and must not overwrite the path
    // it was first given.
    EXPECT_EQ(&tree.Create(FoldPath(path), &created), tree.Find(path));
    EXPECT_FALSE(created);
    EXPECT_EQ(tree.Find(path)->path, path);
}

// The platform's tree ends 512 levels below its root; a deeper key line refuses the file, as one
// line of a million levels would otherwise make a million keys holding a million paths.
TEST(RegistryFileTest, RefusesAKeyDeeperThanTheTreeGoes) {
    std::string path = "HKEY_CURRENT_USER";
    for (size_t level = 0; level < kMaxKeyDepth; ++level) {
        path += "\\k";
    }
    // Exactly 512 levels still pass, and one more does not, so the limit is tested from both
    // sides.
    EXPECT_TRUE(IsValidKeyPath(path));
    EXPECT_FALSE(IsValidKeyPath(path + "\\k"));
    Tree tree;
    std::string error;
    EXPECT_TRUE(ParseRegistryText(std::string(kFileHeader) + "\n[" + path + "]\n", tree, error)) << error;
    // The tree still holds the keys of the parse before, so the refusal has to clear those as
    // well.
    EXPECT_FALSE(ParseRegistryText(std::string(kFileHeader) + "\n[" + path + "\\k]\n", tree, error));
    EXPECT_EQ(error, "line 2: not a key path");
    EXPECT_TRUE(tree.Keys().empty());
}

TEST(RegistryFileTest, DeleteTreeTakesOnlyTheKeysBelow) {
    Tree tree;
    tree.Create("HKEY_USERS\\a\\b\\c");
    // In folded order this key sorts between "a" and "a\b", so a deletion that simply ran on from
    // "a" would meet it.
    tree.Create("HKEY_USERS\\ab");
    EXPECT_TRUE(tree.DeleteTree("HKEY_USERS\\A"));
    EXPECT_EQ(tree.Find("HKEY_USERS\\a\\b"), nullptr);
    EXPECT_NE(tree.Find("HKEY_USERS\\ab"), nullptr);
    // Deleting again, in the other case, finds nothing left.
    EXPECT_FALSE(tree.DeleteTree("HKEY_USERS\\a"));
}

}  // namespace
}  // namespace win32::registry
