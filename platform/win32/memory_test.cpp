/*
 * Compares the memory queries with sysinfo and with the effect of a large allocation. Figures that
 * change while the test runs are checked only against bounds; the totals must match exactly.
 */
#include "platform/win32/memory.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/win32/error.h"
#include "platform/win32/process.h"

namespace {

TEST(MemoryStatusTest, FiguresAgreeWithTheKernelsOwnCount) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    struct sysinfo info;
    ASSERT_EQ(::sysinfo(&info), 0);
    // sysinfo counts in units of mem_unit bytes, so the product is widened to 64 bits first.
    EXPECT_EQ(status.ullTotalPhys, static_cast<ULONGLONG>(info.totalram) * info.mem_unit);
    EXPECT_GT(status.ullAvailPhys, 0u);
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    EXPECT_LE(status.dwMemoryLoad, 100u);
    EXPECT_EQ(status.ullTotalPageFile,
              status.ullTotalPhys + static_cast<ULONGLONG>(info.totalswap) * info.mem_unit);
    EXPECT_LE(status.ullAvailPageFile, status.ullTotalPageFile);
    EXPECT_GT(status.ullTotalVirtual, 0u);
    // Strictly less, because the running process itself takes up address space.
    EXPECT_LT(status.ullAvailVirtual, status.ullTotalVirtual);
    EXPECT_EQ(status.ullAvailExtendedVirtual, 0u);

    MEMORYSTATUSEX wrongLength{};
    // One byte short is enough to fail, as the length must match exactly.
    wrongLength.dwLength = sizeof wrongLength - 1;
    EXPECT_FALSE(GlobalMemoryStatusEx(&wrongLength));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

PROCESS_MEMORY_COUNTERS Counters() {
    PROCESS_MEMORY_COUNTERS counters{};
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    return counters;
}

TEST(ProcessMemoryTest, TouchedMemoryShowsInWorkingSetAndPrivateUse) {
    const PROCESS_MEMORY_COUNTERS before = Counters();
    EXPECT_EQ(before.cb, sizeof before);
    EXPECT_GT(before.WorkingSetSize, 0u);
    EXPECT_GE(before.PeakWorkingSetSize, before.WorkingSetSize);
    EXPECT_GT(before.PageFaultCount, 0u);

    // 64 << 20 is 67108864 bytes, which the loop covers with 16384 writes, one for every 4096
    // bytes.
    constexpr std::size_t kBlock = 64 << 20;
    auto block = std::make_unique<char[]>(kBlock);
    // Every page written, so that every page is resident.
    for (std::size_t i = 0; i < kBlock; i += 4096) {
        block[i] = static_cast<char>(i);
    }
    const PROCESS_MEMORY_COUNTERS after = Counters();
    // Asks for only 48 of the 64 MiB, leaving room for other pages of the process to be dropped
    // between the two readings.
    EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + kBlock * 3 / 4);
    EXPECT_GE(after.PagefileUsage, before.PagefileUsage + kBlock * 3 / 4);
    EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
    EXPECT_EQ(after.QuotaPagedPoolUsage, 0u);
}

TEST(ProcessMemoryTest, OnlyTheCurrentProcessWithRoomForTheCounters) {
    PROCESS_MEMORY_COUNTERS counters{};
    // The size is right here, so only the handle can cause the failure; the next call reverses
    // that.
    EXPECT_FALSE(GetProcessMemoryInfo(reinterpret_cast<HANDLE>(1234), &counters, sizeof counters));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters - 1));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
