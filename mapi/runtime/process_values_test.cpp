/*
 * Checks the values that live as long as the process: texts that agree with the built version, a
 * number drawn once, one shared recursive lock and a window that can be set. The tests share these
 * globals, so the window test puts back the null it expects at its start.
 */
#include "mapi/runtime/process_values.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib/base/sync/thread_annotations.h"
#include "lib/base/text/format.h"
#include "mapi/runtime/branding.h"

namespace sorvan {
namespace {

TEST(ProcessValuesTest, ProductTextsNameTheVersion) {
    const ClientVersion& version = GetClientVersion();
    EXPECT_FALSE(ProductTitle().empty());
    EXPECT_FALSE(ProductString().empty());
    EXPECT_EQ(ProductText(), FormatToString("%s %u.%u.%u (build %u.%u)", ProductTitle().c_str(), version[0],
                                            version[1], version[2], version[3], version[4]));
    EXPECT_FALSE(SystemInformationText().empty());
    // The numbers are those of the version the build sets.
    EXPECT_EQ(version, ParseProductVersion(SORVAN_PRODUCT_VERSION));
    // BuiltVersion falls back to all zeroes, so a nonzero major number shows that the fallback was
    // not used.
    EXPECT_NE(version[0], 0u);
}

TEST(ProcessValuesTest, InstanceNumberIsDrawnOnce) {
    const std::uint32_t number = ProcessInstanceNumber();
    EXPECT_GE(number, 1u);
    EXPECT_LE(number, 65535u);
    std::uint32_t seen = 0;
    // A number kept per thread would differ here; the join comes first so that seen is written
    // before it is read.
    std::thread other([&seen] { seen = ProcessInstanceNumber(); });
    other.join();
    EXPECT_EQ(seen, number);
    EXPECT_EQ(ProcessInstanceNumber(), number);
}

// Re-entry is what this test checks; the analysis has no model of a recursive lock.
NO_THREAD_SAFETY_ANALYSIS_BEGIN
TEST(ProcessValuesTest, ProcessMutexIsRecursive) {
    RecursiveMutex& mutex = ProcessMutex();
    EXPECT_EQ(&mutex, &ProcessMutex());
    RecursiveMutexGuard outer(&mutex);
    RecursiveMutexGuard inner(&mutex);
    EXPECT_EQ(mutex.HeldDepth(), 2);
}
NO_THREAD_SAFETY_ANALYSIS_END

TEST(ProcessValuesTest, MainWindowIsSetByTheProgram) {
    EXPECT_EQ(MainWindow(), nullptr);
    // An arbitrary number serves as the handle, since it is stored and compared but not
    // dereferenced.
    auto* window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    SetMainWindow(window);
    EXPECT_EQ(MainWindow(), window);
    SetMainWindow(nullptr);
}

}  // namespace
}  // namespace sorvan
