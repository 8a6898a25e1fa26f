// The machine's memory figures and the process's use of memory, from /proc.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

struct MEMORYSTATUSEX {
    // Must hold sizeof(MEMORYSTATUSEX) when asked.
    DWORD dwLength;
    // Percent of physical memory in use.
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    // Memory available without swapping anything out.
    ULONGLONG ullAvailPhys;
    // Physical memory plus swap space.
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    // The process's address space: its limit when one is set, else the user half of the 48-bit
    // address space.
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    // Always 0.
    ULONGLONG ullAvailExtendedVirtual;
};

// FALSE with ERROR_INVALID_PARAMETER when dwLength is not the structure's size, or
// ERROR_GEN_FAILURE when /proc cannot be read.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* buffer);

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    std::size_t PeakWorkingSetSize;
    // Resident memory.
    std::size_t WorkingSetSize;
    // The pool figures do not exist here: always 0.
    std::size_t QuotaPeakPagedPoolUsage;
    std::size_t QuotaPagedPoolUsage;
    std::size_t QuotaPeakNonPagedPoolUsage;
    std::size_t QuotaNonPagedPoolUsage;
    // Private memory in use, resident or swapped out; its peak is not recorded here and repeats
    // it.
    std::size_t PagefileUsage;
    std::size_t PeakPagefileUsage;
};

// Only the current process can be asked (others: ERROR_INVALID_HANDLE); `cb` below the
// structure's size fails with ERROR_INSUFFICIENT_BUFFER, /proc that cannot be read with
// ERROR_GEN_FAILURE.
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);
