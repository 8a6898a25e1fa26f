/*
 * Runs the loader against the real dynamic linker, with one library that is present and several
 * names that must fail. The first test follows a single handle through two loads, symbol lookups
 * and two frees, so its steps depend on their order. The second pairs each bad name with the error
 * it must leave.
 */
#include "platform/win32/loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

// The C library's mathematics library: always there, and it depends on the C library itself.
constexpr char kMathLibrary[] = "libm.so.6";

TEST(LoadLibraryTest, FindsOwnSymbolsAndCountsUses) {
    HMODULE first = LoadLibraryA(kMathLibrary);
    ASSERT_NE(first, nullptr);
    // The second load returns the same handle and raises its use count to 2.
    HMODULE second = LoadLibraryA(kMathLibrary);
    EXPECT_EQ(second, first);

    FARPROC symbol = GetProcAddress(first, "cos");
    ASSERT_NE(symbol, nullptr);
    auto* cosine = win32::ProcAs<double(double)>(symbol);
    EXPECT_DOUBLE_EQ(cosine(0.5), std::cos(0.5));

    // printf lives in the C library, which the mathematics library only depends on.
    EXPECT_EQ(GetProcAddress(first, "printf"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(first, "sorvan_no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // 7 is below 0x10000, so it counts as an ordinal and is refused before dlsym could read it as
    // a string.
    EXPECT_EQ(GetProcAddress(first, reinterpret_cast<LPCSTR>(7)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_NE(GetProcAddress(first, "cos"), nullptr) << "one use is left";
    EXPECT_TRUE(FreeLibrary(first));
    // The count reached 0 above and the entry was erased, so the stale handle is refused before
    // dlclose.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(first, "cos"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(LoadLibraryTest, FailuresSayWhy) {
    win32::test::TemporaryDirectory directory;
    // This path has a separator and the file exists, which selects ERROR_BAD_EXE_FORMAT; the
    // /nonexistent path has a separator too, but stat fails on it.
    const std::string fake = directory / "libfake.so";
    std::ofstream(fake) << "not a library";
    const struct {
        const char* name;
        DWORD error;
    } cases[] = {
        {"libsorvan_no_such_library.so", ERROR_MOD_NOT_FOUND},
        {"/nonexistent/libsorvan.so", ERROR_MOD_NOT_FOUND},
        {fake.c_str(), ERROR_BAD_EXE_FORMAT},
        {"", ERROR_INVALID_PARAMETER},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
