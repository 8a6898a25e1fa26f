/*
 * Reports the machine's physical memory and this process's memory use in bytes, with 0 standing
 * for a failed query.
 */
#include "lib/base/file/memory_status.h"

#include "platform/win32/memory.h"
#include "platform/win32/process.h"

namespace sorvan {

namespace {

std::uint32_t QueryPhysicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) {
        return 0;
    }
    // Held at the 32-bit maximum: a plain cast would turn 8 GiB, 0x200000000, into 0.
    return status.ullTotalPhys >= 0xFFFFFFFFULL ? 0xFFFFFFFFU
                                                : static_cast<std::uint32_t>(status.ullTotalPhys);
}

}  // namespace

std::uint32_t TotalPhysicalMemory() {
    // Queried once, on the first call; a failure's 0 is kept too.
    static const std::uint32_t total = QueryPhysicalMemory();
    return total;
}

std::uint64_t ProcessMemoryUsage() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return 0;
    }
    return static_cast<std::uint64_t>(counters.WorkingSetSize) + counters.PagefileUsage;
}

}  // namespace sorvan
