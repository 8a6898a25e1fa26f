/*
 * Checks the initialisation counts through the public calls and the test hooks. Both tests compare
 * the process-wide total with its value at their start, so initialisations still open elsewhere do
 * not disturb them.
 */
#include "platform/ui/com_init.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/ui/test_hooks.h"

namespace {

constexpr HRESULT kOk = 0;
constexpr HRESULT kAlreadyInitialised = 1;
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

TEST(ComInitTest, EachThreadCountsItsOwnInitialisations) {
    const int before = ui::test::ComInitializations();
    EXPECT_EQ(CoInitialize(nullptr), kOk);
    EXPECT_EQ(CoInitialize(nullptr), kAlreadyInitialised);
    std::thread other([] {
        EXPECT_EQ(CoInitialize(nullptr), kOk);  // another thread starts afresh
        CoUninitialize();
        CoUninitialize();  // one too many: nothing happens
    });
    other.join();
    // The other thread undid its single success, so only this thread's two remain.
    EXPECT_EQ(ui::test::ComInitializations(), before + 2);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(ui::test::ComInitializations(), before);
}

TEST(ComInitTest, OnlyTheNextCallFailsWhenATestAsks) {
    const int before = ui::test::ComInitializations();
    ui::test::FailNextCoInitialize(kOutOfMemory);
    EXPECT_EQ(CoInitialize(nullptr), kOutOfMemory);
    EXPECT_EQ(ui::test::ComInitializations(), before);
    EXPECT_EQ(CoInitialize(nullptr), kOk);
    CoUninitialize();
    int reserved = 0;
    // Refused before anything is counted, so no CoUninitialize is owed for it.
    EXPECT_LT(CoInitialize(&reserved), 0);
    EXPECT_EQ(ui::test::ComInitializations(), before);
}

}  // namespace
