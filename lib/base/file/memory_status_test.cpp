/*
 * Checks the two memory figures against the running Linux system: the physical total against what
 * sysinfo reports, and the process figure by touching a block of known size.
 */
#include "lib/base/file/memory_status.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace sorvan {
namespace {

TEST(MemoryStatusTest, PhysicalMemoryIsTheKernelsCountCappedAt32Bits) {
    struct sysinfo info;
    ASSERT_EQ(::sysinfo(&info), 0);
    // totalram counts units of mem_unit bytes, so the product is taken in 64 bits before the cap;
    // 16 GiB, for one, becomes 0xFFFFFFFF.
    const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    const std::uint32_t expected = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFF));
    EXPECT_EQ(TotalPhysicalMemory(), expected);
    EXPECT_EQ(TotalPhysicalMemory(), expected) << "asked once, then kept";
}

TEST(MemoryStatusTest, ProcessUsageGrowsWithTouchedMemory) {
    const std::uint64_t before = ProcessMemoryUsage();
    EXPECT_GT(before, 0u);
    constexpr std::size_t kBlock = 64 << 20;
    auto block = std::make_unique<char[]>(kBlock);
    for (std::size_t i = 0; i < kBlock; i += 4096) {
        block[i] = 1;
    }
    // The block counts in the working set and in the private memory alike.
    EXPECT_GE(ProcessMemoryUsage(), before + kBlock);
}

}  // namespace
}  // namespace sorvan
