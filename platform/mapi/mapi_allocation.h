// MAPI's memory: MAPIAllocateBuffer gives a root block, MAPIAllocateMore chains further blocks
// to a root (or to a block already chained to one), and MAPIFreeBuffer of the root frees the
// root with everything chained to it. Blocks are not zero-filled, as MAPI's are not; here they
// are filled with 0xA5 so that code which counts on zeroes shows in tests.
#pragma once

#include <cstdint>

#include "platform/mapi/mapi_types.h"

// S_OK, or MAPI_E_NOT_ENOUGH_MEMORY with *lppBuffer null.
[[nodiscard]] SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer);
// As MAPIAllocateBuffer, the new block chained to the root of `lpObject`. A null or foreign
// `lpObject` gives MAPI_E_INVALID_PARAMETER.
[[nodiscard]] SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer);
// Frees a root block and every block chained to it; S_OK. Null is allowed. A chained block is
// freed with its root, so freeing it alone does nothing. Anything else is undefined, as on the
// platform; a block whose header is not intact gives MAPI_E_INVALID_PARAMETER and is left alone.
ULONG MAPIFreeBuffer(LPVOID lpBuffer);

namespace mapi::test {

// Blocks allocated and not yet freed, roots and chained blocks alike, in the whole process.
std::int64_t LiveBlockCount();
// Allocations attempted since the process started (failed ones included).
std::int64_t AllocationCount();

// The n-th allocation from now (1 = the next one) fails with MAPI_E_NOT_ENOUGH_MEMORY; 0 or a
// negative n cancels a pending failure. Process-wide: tests that use it run alone.
void FailNthAllocation(std::int64_t n);

// Cancels a pending failure when the scope ends.
class ScopedAllocationFailure {
public:
    explicit ScopedAllocationFailure(std::int64_t n) { FailNthAllocation(n); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
    ~ScopedAllocationFailure() { FailNthAllocation(0); }
};

}  // namespace mapi::test
