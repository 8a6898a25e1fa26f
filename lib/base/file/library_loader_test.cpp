/*
 * Runs the loader against three small libraries built for it: one that sets up, one whose set-up
 * refuses and one without entry points. The first keeps its own count of set-ups, which the tests
 * read through probe_init_calls or see added to lib_fini's result. That shows whether the entry
 * points really ran, beyond what the table reports.
 */
#include "lib/base/file/library_loader.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/core/errors.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

// Short names of the test libraries, with the directory they are built in.
const std::string kProbe = std::string(SORVAN_PROBE_DIRECTORY) + "/sorvan_probe";
const std::string kRefusing = std::string(SORVAN_PROBE_DIRECTORY) + "/sorvan_probe_refusing";
const std::string kPlain = std::string(SORVAN_PROBE_DIRECTORY) + "/sorvan_probe_plain";

// The symbol must be a non-null function taking nothing and returning int, and its library must
// still be loaded.
int Call(FARPROC symbol) {
    return win32::ProcAs<int()>(symbol)();
}

TEST(DynamicLibraryTest, LoadsOnceAndRunsTheEntryPoints) {
    DynamicLibrary libraries(4);
    HMODULE handle = libraries.Load(kProbe.c_str());
    ASSERT_NE(handle, nullptr) << GetLastErrorText();
    EXPECT_EQ(GetLastError(), 0u);
    FARPROC initCalls = DynamicLibrary::Symbol(handle, "probe_init_calls");
    ASSERT_NE(initCalls, nullptr);
    EXPECT_EQ(Call(initCalls), 1);

    // The second Load finds the entry by name and returns before reaching lib_init, so the count
    // stays at 1.
    EXPECT_EQ(libraries.Load(kProbe.c_str()), handle);
    EXPECT_EQ(Call(initCalls), 1) << "a library loaded already is not set up again";
    EXPECT_EQ(libraries.Count(), 1);
    EXPECT_STREQ(libraries.NameOf(handle), kProbe.c_str());
    EXPECT_EQ(libraries.HandleAt(0), handle);
    EXPECT_EQ(GetLastError(), 0u);

    FARPROC answer = libraries.LoadSymbol(kProbe.c_str(), "probe_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Call(answer), 42);
    EXPECT_EQ(libraries.Count(), 1);

    // lib_fini's result (7 plus the one set-up) is the unload's.
    EXPECT_EQ(libraries.UnloadByName(kProbe.c_str()), 8);
    EXPECT_EQ(libraries.Count(), 0);
    // The handle is stale by now, but NameOf only compares it with the entries.
    EXPECT_EQ(libraries.NameOf(handle), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(DynamicLibraryTest, RefusedSetUpIsNotKept) {
    DynamicLibrary libraries(4);
    EXPECT_EQ(libraries.Load(kRefusing.c_str()), nullptr);
    // The loader's own error has to outlast the FreeLibrary call that follows the refusal.
    EXPECT_EQ(GetLastError(), ERROR_TEXT_SET);
    EXPECT_STREQ(GetLastErrorText(), "Library initialization failed");
    EXPECT_EQ(libraries.Count(), 0);
}

TEST(DynamicLibraryTest, MissingLibrariesAndSymbolsFailCleanly) {
    DynamicLibrary libraries(4);
    const std::string missing = std::string(SORVAN_PROBE_DIRECTORY) + "/sorvan_probe_missing";
    EXPECT_EQ(libraries.Load(missing.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Without a directory the system's search order applies; it must end in the same error as the
    // full path above.
    EXPECT_EQ(libraries.Load("sorvan_no_such_library"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(libraries.LoadSymbol(missing.c_str(), "probe_answer"), nullptr);
    EXPECT_EQ(libraries.Load(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(libraries.Count(), 0);

    // The load succeeds and only the lookup fails, which is why the count below is 1.
    EXPECT_EQ(libraries.LoadSymbol(kPlain.c_str(), "no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(libraries.Count(), 1) << "the library itself loaded";
    EXPECT_EQ(DynamicLibrary::Symbol(nullptr, "probe_answer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A library without entry points unloads with 0.
    EXPECT_EQ(libraries.UnloadAt(0), 0);
}

TEST(DynamicLibraryTest, UnloadingMovesLaterEntriesDown) {
    DynamicLibrary libraries(0);  // no room at first: the table must still grow
    HMODULE probe = libraries.Load(kProbe.c_str());
    HMODULE plain = libraries.Load(kPlain.c_str());
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(libraries.Count(), 2);
    // With two entries, 2 is the first index out of range.
    EXPECT_EQ(libraries.HandleAt(2), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(libraries.HandleAt(-1), nullptr);

    // 7 from the probe plus its one set-up. The plain library then moves from index 1 to 0.
    EXPECT_EQ(libraries.UnloadAt(0), 8);
    EXPECT_EQ(libraries.HandleAt(0), plain);
    EXPECT_STREQ(libraries.NameOf(plain), kPlain.c_str());

    // Unknown entries are refused and leave the table as it is.
    EXPECT_EQ(libraries.UnloadAt(1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(libraries.UnloadByName("nothing"), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The probe's handle left the table with its entry, so it is unknown here and nothing is
    // unloaded twice.
    EXPECT_EQ(libraries.UnloadByHandle(probe), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DynamicLibrary::UnloadModule(nullptr), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(libraries.Count(), 1);
    EXPECT_EQ(libraries.UnloadByHandle(plain), 0);
    EXPECT_EQ(libraries.Count(), 0);
}

TEST(DynamicLibraryTest, UnloadAllEmptiesTheTableInLoadOrder) {
    // A negative capacity counts as 0, and two loads must still fit.
    DynamicLibrary libraries(-3);
    ASSERT_NE(libraries.Load(kPlain.c_str()), nullptr);
    ASSERT_NE(libraries.Load(kProbe.c_str()), nullptr);
    // A nonzero error beforehand, so that the 0 read below must come from UnloadAll.
    SetLastError(ERROR_TIMEOUT);
    libraries.UnloadAll();
    EXPECT_EQ(libraries.Count(), 0);
    EXPECT_EQ(GetLastError(), 0u);
    // A library unloaded from the table can be loaded again and is set up afresh.
    HMODULE again = libraries.Load(kProbe.c_str());
    ASSERT_NE(again, nullptr);
    // The count lives in the library's own memory. It is 1, not 2, because the first unload really
    // removed the library and a new copy started from 0.
    EXPECT_EQ(Call(DynamicLibrary::Symbol(again, "probe_init_calls")), 1);
}

// Outside the table: the module's lib_fini runs and the module is freed.
TEST(DynamicLibraryTest, UnloadModuleRunsTheTearDown) {
    // The full file name, since LoadLibraryA is called directly. That also bypasses lib_init, so
    // the probe's count stays 0.
    const std::string file = std::string(SORVAN_PROBE_DIRECTORY) + "/libsorvan_probe.so";
    HMODULE module = LoadLibraryA(file.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(DynamicLibrary::UnloadModule(module), 7) << "never set up: 7 plus none";
    EXPECT_FALSE(FreeLibrary(module)) << "UnloadModule freed it";
}

}  // namespace
}  // namespace sorvan
