/*
 * Answers both memory queries by reading "Key: value kB" lines from /proc into local variables and
 * deriving the structure's figures from them. Each query checks its arguments, lists the keys it
 * wants as ProcField records, and fills the caller's structure only after the required key was
 * found, so a failed call leaves that structure untouched. Address space limits and page fault
 * counts come from getrlimit and getrusage instead.
 */
#include "platform/win32/memory.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/win32/error.h"
#include "platform/win32/process.h"

namespace win32 {
namespace {

// The user half of the 48-bit address space.
constexpr ULONGLONG kUserAddressSpace = 1ULL << 47;

// A key that is missing from the file leaves `bytes` untouched and `found` false, so callers start
// their variables at 0.
struct ProcField {
    const char* key;
    ULONGLONG* bytes;  // receives the value, given in kB, as bytes
    bool found = false;
};

// Reads the "Key: value kB" lines of a /proc file into the fields asked for. False when the file
// cannot be read.
bool ReadProcFields(const char* file, std::initializer_list<ProcField*> fields) {
    // The "e" flag opens the file close-on-exec, so a child program does not inherit it.
    std::FILE* stream = std::fopen(file, "re");
    if (stream == nullptr) {
        return false;
    }
    char line[256];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr) {
            continue;
        }
        const auto keyLength = static_cast<std::size_t>(colon - line);
        for (ProcField* field : fields) {
            // Comparing the lengths makes the match exact: a "SwapCached" line does not count as
            // "Cached". strtoull skips the blanks and stops before "kB", so "2048 kB" is stored as
            // 2097152.
            if (std::strlen(field->key) == keyLength && std::strncmp(line, field->key, keyLength) == 0) {
                *field->bytes = std::strtoull(colon + 1, nullptr, 10) * 1024;
                field->found = true;
            }
        }
    }
    std::fclose(stream);
    return true;
}

}  // namespace
}  // namespace win32

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* buffer) {
    if (buffer == nullptr || buffer->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG total = 0, available = 0, free = 0, buffers = 0, cached = 0, swapTotal = 0, swapFree = 0;
    win32::ProcField totalField{"MemTotal", &total};
    win32::ProcField availableField{"MemAvailable", &available};
    win32::ProcField freeField{"MemFree", &free};
    win32::ProcField buffersField{"Buffers", &buffers};
    win32::ProcField cachedField{"Cached", &cached};
    win32::ProcField swapTotalField{"SwapTotal", &swapTotal};
    win32::ProcField swapFreeField{"SwapFree", &swapFree};
    // A total of 0 is refused because the load below divides by it.
    if (!win32::ReadProcFields("/proc/meminfo", {&totalField, &availableField, &freeField, &buffersField,
                                                 &cachedField, &swapTotalField, &swapFreeField}) ||
        !totalField.found || total == 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // Kernels before 3.14 do not report MemAvailable; this is their nearest figure.
    if (!availableField.found) {
        available = free + buffers + cached;
    }
    // Keeps the unsigned `total - available` from wrapping, which would give a huge load.
    if (available > total) {
        available = total;
    }
    ULONGLONG virtualSize = 0;
    win32::ProcField virtualField{"VmSize", &virtualSize};
    // The result is not checked: without VmSize the size stays 0 and the whole address space is
    // reported as available.
    win32::ReadProcFields("/proc/self/status", {&virtualField});
    ULONGLONG addressSpace = win32::kUserAddressSpace;
    rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < addressSpace) {
        addressSpace = limit.rlim_cur;
    }

    // Multiplied before dividing, since integer division would drop the fraction: 8000 in total
    // with 6000 available gives 2000 * 100 / 8000 = 25.
    buffer->dwMemoryLoad = static_cast<DWORD>((total - available) * 100 / total);
    buffer->ullTotalPhys = total;
    buffer->ullAvailPhys = available;
    buffer->ullTotalPageFile = total + swapTotal;
    // Free swap is capped at the swap total, so the available figure cannot exceed
    // ullTotalPageFile.
    buffer->ullAvailPageFile = available + (swapFree < swapTotal ? swapFree : swapTotal);
    buffer->ullTotalVirtual = addressSpace;
    buffer->ullAvailVirtual = virtualSize < addressSpace ? addressSpace - virtualSize : 0;
    buffer->ullAvailExtendedVirtual = 0;
    return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A larger `cb` is accepted, but only the structure's own size is written.
    if (counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    ULONGLONG resident = 0, peakResident = 0, anonymous = 0, swapped = 0;
    win32::ProcField residentField{"VmRSS", &resident};
    win32::ProcField peakField{"VmHWM", &peakResident};
    win32::ProcField anonymousField{"RssAnon", &anonymous};
    win32::ProcField swappedField{"VmSwap", &swapped};
    if (!win32::ReadProcFields("/proc/self/status",
                               {&residentField, &peakField, &anonymousField, &swappedField}) ||
        !residentField.found) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // Zeroed first, so the fault count is 0 if getrusage fails.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    *counters = PROCESS_MEMORY_COUNTERS{};
    counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
    counters->PageFaultCount = static_cast<DWORD>(usage.ru_minflt + usage.ru_majflt);
    counters->WorkingSetSize = resident;
    // The peak is never below the current figure, even when VmHWM is missing and reads as 0.
    counters->PeakWorkingSetSize = peakResident > resident ? peakResident : resident;
    counters->PagefileUsage = anonymous + swapped;
    counters->PeakPagefileUsage = counters->PagefileUsage;
    return TRUE;
}
