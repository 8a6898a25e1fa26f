// Two memory figures for logs and diagnostics.
#pragma once

#include <cstdint>

namespace sorvan {

// The machine's physical memory in bytes, asked once and kept for the life of the process. The
// figure is 32 bits wide: 4 GiB and more are reported as 0xFFFFFFFF. 0 when the system cannot
// tell.
std::uint32_t TotalPhysicalMemory();

// The process's working set plus its private memory in use, in bytes; 0 when the system cannot
// tell.
std::uint64_t ProcessMemoryUsage();

}  // namespace sorvan
