/*
 * Checks the language choice, the text fallback and the printf comparison against a registry file
 * and resource files in a temporary directory. LanguageLibraryTest points the registry at that
 * file and clears the process-wide choice around each test; LanguageTextsTest adds an English and
 * a French library on top. Tests write registry values first and then ask for a path or text,
 * because the first request fixes the choice until it is reset.
 */
#include "mapi/runtime/language_library.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mapi/runtime/language_strings.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using win32::test::TemporaryDirectory;

// A registry value: root, key, name, and a text or a number.
struct Value {
    HKEY root;
    std::u16string key;
    std::u16string name;
    std::u16string text;
    DWORD number = 0;
    bool isNumber = false;
};

constexpr const char16_t* kProduct = u"SOFTWARE\\Sorvan Raruderiz\\Tarnid";
// Where the 32-bit view of the product key lives, for the case in which the native key is missing.
constexpr const char16_t* kProduct32 = u"SOFTWARE\\WOW6432Node\\Sorvan Raruderiz\\Tarnid";

std::u16string UserKey(const char16_t* version) {
    return u"Software\\Microsoft\\Office\\" + std::u16string(version) + u"\\Common\\LanguageResources";
}
std::u16string InstalledKey(const char16_t* version) {
    return u"SOFTWARE\\Microsoft\\Office\\" + std::u16string(version) + u"\\Common\\LanguageResources\\InstalledUIs";
}

// Leaves `number` and `isNumber` at their defaults, which makes Write store a REG_SZ; Number sets
// both and gives a REG_DWORD.
Value Text(HKEY root, std::u16string key, std::u16string name, std::u16string text) {
    return {root, std::move(key), std::move(name), std::move(text)};
}
Value Number(HKEY root, std::u16string key, std::u16string name, DWORD number) {
    return {root, std::move(key), std::move(name), {}, number, true};
}

// Creates the key when needed and otherwise opens it, so several values can go under one key. A
// failed ASSERT leaves only this helper: the test is marked failed but its body runs on.
void Write(const Value& value) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(value.root, value.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    if (value.isNumber) {
        ASSERT_EQ(RegSetValueExW(key, value.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number),
                                 sizeof value.number),
                  ERROR_SUCCESS);
    } else {
        ASSERT_EQ(RegSetValueExW(key, value.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                                 static_cast<DWORD>((value.text.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

// Returns the recorded value, or a marker in angle brackets that cannot be mistaken for a library
// name. It looks in the native view only.
std::string ReadLanguageDll() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "<no key>";
    }
    char16_t text[64] = {};
    DWORD size = sizeof text;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, u"LanguageDll", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? win32::Utf16ToUtf8(text) : "<none>";
}

class LanguageLibraryTest : public ::testing::Test {
protected:
    // The choice outlives a single test because it is process-wide, so it is cleared here and
    // again in TearDown. Without that, a test would see the path chosen by an earlier one.
    void SetUp() override {
        win32::SetRegistryFile(directory_ / "registry.reg");
        testing::ResetLanguageChoice();
    }
    void TearDown() override {
        testing::ResetLanguageChoice();
        win32::SetRegistryFile("");
    }
    std::string Install() const { return directory_ / "install"; }
    Value InstallPath() const { return Text(HKEY_LOCAL_MACHINE, kProduct, u"InstallPath", win32::Utf8ToUtf16(Install())); }

    TemporaryDirectory directory_;
};

TEST_F(LanguageLibraryTest, ChoiceThroughTheRegistry) {
    struct Case {
        const char* name;
        std::vector<Value> values;
        std::string library;
        // True when the expected path lies under the install folder, false when it is the bare
        // library name.
        bool inFolder;
    };
    const auto install = InstallPath();
    // Several cases pin down precedence. In "newest key that opens decides", the 16.0 user key
    // holds neither language value, yet it stops the search: the Russian 15.0 setting is ignored
    // and the installed 1031 gives tarnid32_deu. In the "Off, too long" case, "On and a long text"
    // needs 38 bytes against a 16-byte buffer and is skipped, so 1040 wins.
    const Case cases[] = {
        {"office 16 UILanguage 1036", {install, Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1036)},
         "tarnid32_fra", true},
        {"a language the table lacks, no tag: English without the installed ones",
         {install, Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1053),
          Text(HKEY_LOCAL_MACHINE, InstalledKey(u"16.0"), u"1031", u"On")},
         "tarnid32_enu", false},
        {"tag zh-tw", {install, Text(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguageTag", u"zh-tw")},
         "tarnid32_enu", false},
        {"tag zh-hk", {install, Text(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguageTag", u"zh-hk")},
         "tarnid32_chi", true},
        {"tag pt-br", {install, Text(HKEY_CURRENT_USER, UserKey(u"14.0"), u"UILanguageTag", u"pt-br")},
         "tarnid32_por", true},
        {"unknown number, known tag",
         {install, Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1053),
          Text(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguageTag", u"it-it")},
         "tarnid32_ita", true},
        {"older version only", {install, Number(HKEY_CURRENT_USER, UserKey(u"12.0"), u"UILanguage", 0x419)},
         "tarnid32_rus", true},
        {"newest key that opens decides",
         {install, Text(HKEY_CURRENT_USER, UserKey(u"16.0"), u"Other", u"x"),
          Number(HKEY_CURRENT_USER, UserKey(u"15.0"), u"UILanguage", 0x419),
          Text(HKEY_LOCAL_MACHINE, InstalledKey(u"16.0"), u"1031", u"On")},
         "tarnid32_deu", true},
        {"installed 1031 On", {install, Text(HKEY_LOCAL_MACHINE, InstalledKey(u"16.0"), u"1031", u"On")},
         "tarnid32_deu", true},
        {"installed: Off, too long, not a number, then On",
         {install, Text(HKEY_LOCAL_MACHINE, InstalledKey(u"16.0"), u"1031", u"Off"),
          Text(HKEY_LOCAL_MACHINE, InstalledKey(u"16.0"), u"1036", u"On and a long text"),
          Text(HKEY_LOCAL_MACHINE, InstalledKey(u"16.0"), u"x1036", u"On"),
          Text(HKEY_LOCAL_MACHINE, InstalledKey(u"16.0"), u"1040", u"On")},
         "tarnid32_ita", true},
        {"nothing of the office: English by name", {install}, "tarnid32_enu", false},
        {"no install path: English by name",
         {Text(HKEY_LOCAL_MACHINE, kProduct, u"Other", u"x"),
          Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1036)},
         "tarnid32_enu", false},
        {"no product key: the library by name",
         {Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1036)}, "tarnid32_fra", false},
        {"product key in the 32-bit view",
         {Text(HKEY_LOCAL_MACHINE, kProduct32, u"InstallPath", win32::Utf8ToUtf16(Install())),
          Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1036)},
         "tarnid32_fra", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the values of the one before. No reset of the choice is needed,
        // since ChooseLanguageLibrary keeps none.
        std::filesystem::remove(directory_ / "registry.reg");
        for (const Value& value : c.values) {
            Write(value);
        }
        const LanguageChoice choice = ChooseLanguageLibrary();
        EXPECT_EQ(choice.library, c.library);
        EXPECT_EQ(choice.path, c.inFolder ? Install() + "/lang/" + c.library : c.library);
    }
}

TEST_F(LanguageLibraryTest, ChoiceIsMadeOnceAndRecorded) {
    Write(InstallPath());
    Write(Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1036));
    EXPECT_EQ(GetLanguageDllPath(), Install() + "/lang/tarnid32_fra");
    EXPECT_EQ(ReadLanguageDll(), "tarnid32_fra");
    // 1031 would select tarnid32_deu if the registry were read again, so an unchanged path shows
    // that the remembered one is returned.
    Write(Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1031));
    EXPECT_EQ(GetLanguageDllPath(), Install() + "/lang/tarnid32_fra");  // never revised
}

class LanguageTextsTest : public LanguageLibraryTest {
protected:
    void SetUp() override {
        // The base set-up goes first: it redirects the registry, and the Write calls below must
        // land in the temporary file.
        LanguageLibraryTest::SetUp();
        std::filesystem::create_directories(Install() + "/lang");
        std::filesystem::copy_file(SORVAN_ENGLISH_TEXTS, Install() + "/lang/tarnid32_enu");
        // The French texts are picked to reach different branches of LoadLanguageText. 15177
        // agrees with English, 15192 and 15193 read more arguments than English does, 15176 is
        // left out, and 30000 and 30001 have no English counterpart.
        std::ofstream(Install() + "/lang/tarnid32_fra") << "sorvan-resources 1\n"
                                                            "string 15175 Votre mot de passe a expir\xC3\xA9.\n"
                                                            "string 15177 Votre mot de passe expire dans %d jours.\n"
                                                            "string 15192 Vous pouvez le changer dans %s et %s.\n"
                                                            "string 15193 %s\n"
                                                            "string 15035 Version %u.%u.%u (%u.%u)\n"
                                                            "string 30000 Sans argument\n"
                                                            "string 30001 Avec %s\n";
        Write(InstallPath());
        Write(Number(HKEY_CURRENT_USER, UserKey(u"16.0"), u"UILanguage", 1036));
    }
};

TEST_F(LanguageTextsTest, TranslationsAndTheirFallback) {
    struct Case {
        std::uint32_t id;
        std::optional<std::string> text;
    };
    // For 15192 the conversions are "s;s;" against the English "s;", and for 15193 "s;" against
    // none, so English is returned for both. 30000 passes without a reference because it reads no
    // argument, while 30001 is withheld.
    const Case cases[] = {
        {15175, "Votre mot de passe a expir\xC3\xA9."},
        {15177, "Votre mot de passe expire dans %d jours."},  // the same conversions
        {15192, " You can change it in %s."},                  // a surplus "%s": English
        {15193, "Password"},                                   // a "%s" English lacks: English
        {15035, "Version %u.%u.%u (%u.%u)"},
        {15176, std::nullopt},  // missing in the translation: none, never a stale text
        {30000, "Sans argument"},
        {30001, std::nullopt},  // no English text to check a conversion against
        {65535, std::nullopt},
    };
    ASSERT_NE(LanguageLibrary(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(LoadLanguageTextUtf8(c.id), c.text);
    }
    // Freed at shut-down, loaded again on demand.
    FreeLanguageLibrary();
    // The same French text comes back because freeing drops the handles but keeps the chosen path.
    EXPECT_EQ(LoadLanguageTextUtf8(15175), "Votre mot de passe a expir\xC3\xA9.");
}

// A text kept for the process is still there for a thread that asks for it while the process
// exits (the add-in's restart countdown outlives the host's run): the exit handlers free nothing
// it reads.
TEST_F(LanguageTextsTest, KeptTextsOutliveTheExitHandlers) {
    // Asked for once before the fork, so the child starts with the text already kept.
    ASSERT_STREQ(LoadLanguageString(15175), "Votre mot de passe a expir\xC3\xA9.");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The detached thread uses this local by reference. That holds because std::exit does not
        // unwind the stack, so the variable is not destroyed while the thread still runs.
        std::atomic<bool> asking{false};
        std::thread([&asking] {
            for (;;) {
                (void)LoadLanguageString(15175);
                asking = true;
            }
        }).detach();
        // Waits until the thread has finished at least one lookup, so that it is really running
        // when the exit handlers start.
        while (!asking) {
            std::this_thread::yield();
        }
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, as after a read of freed memory, fails WIFEXITED; the raw status
    // is printed to tell the cases apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LanguageTextsTest, MissingLibraryFallsBackToEnglish) {
    // The choice does not check that the file exists, so it still names the French path. Loading
    // that path fails, LoadEnglish steps in, and the texts are returned without a comparison.
    std::filesystem::remove(Install() + "/lang/tarnid32_fra");
    EXPECT_EQ(LoadLanguageTextUtf8(15177), "Your password expires in %d days.");
    EXPECT_EQ(LoadLanguageTextUtf8(15178), " Ask your administrator to change it.");
}

TEST(FormatConversionsTest, Table) {
    struct Case {
        std::u16string format;
        std::string conversions;
    };
    // The last three rows cover broken input: a format cut right after "%" gives "!;", one cut
    // after a length prefix keeps the prefix, and a conversion character outside ASCII becomes
    // "?".
    const Case cases[] = {
        {u"plain", ""},
        {u"100%% sure", ""},
        {u"%d days", "d;"},
        {u"%-5d|%05.2f|%+ld", "d;f;ld;"},
        {u"%s and %ls and %hs", "s;ls;hs;"},
        {u"%I64u %Iu %llu %zu", "I64u;Iu;llu;zu;"},
        {u"%*d %.*s", "*d;.*s;"},
        {u"%1$s %2$d", "1$s;2$d;"},
        {u"cut %", "!;"},
        {u"cut %l", "l!;"},
        {u"%\u00E9", "?;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.format));
        EXPECT_EQ(FormatConversions(c.format), c.conversions);
    }
}

TEST(LanguageTableTest, Rows) {
    // Positions are checked as well as contents, because callers see the search order through
    // LanguageTable. Index 10 is the zh-hk row and 16 the last one.
    ASSERT_EQ(LanguageTable().size(), 17u);
    EXPECT_STREQ(LanguageTable()[0].library, "tarnid32_enu");
    EXPECT_EQ(LanguageTable()[10].languageId, 0xC04);
    EXPECT_STREQ(LanguageTable()[16].tag, "vi");
}

}  // namespace
}  // namespace sorvan
