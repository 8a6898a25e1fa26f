// Allocation for the MAPI layer: MAPI memory through the routines MAPI handed to the providers,
// the private heap for the system's own short-lived arrays, and reference counting that names
// its call site.
//
// Every allocation here reports failure as an HRESULT; none throws. A C++ exception never
// crosses a MAPI interface, so the layer has one way to fail: the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The routines MAPI handed to the providers, stored once by the global start-up. Null until then.
struct MapiAllocators {
    LPALLOCATEBUFFER allocateBuffer;
    LPALLOCATEMORE allocateMore;
    LPFREEBUFFER freeBuffer;
};

// Stores the routines (nulls uninstall them). Written before any provider object exists.
void InstallMapiAllocators(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                           LPFREEBUFFER freeBuffer);
MapiAllocators InstalledMapiAllocators();

// The text of an HRESULT's symbolic name for log lines; the name table of the diagnostics
// installs itself here. By default only the allocation results are named.
using HResultNamer = const char* (*)(HRESULT hr);
void SetHResultNamer(HResultNamer namer);
const char* HResultName(HRESULT hr);

// `size` zero-filled bytes of MAPI memory: chained to `parent` (MAPIAllocateMore) when given,
// else a new root block (MAPIAllocateBuffer). The routine's result; a failure is logged
// ("PrivMAPIAllocate: allocate more failed: %s" / "... allocate buffer failed: %s") and *out is
// null. MAPI_E_NO_SUPPORT, logged "PrivMAPIAllocate: failed - no methods", while the routines
// are not installed.
[[nodiscard]] HRESULT PrivMAPIAllocate(ULONG size, void** out, void* parent);

// Frees *pointer with the installed MAPIFreeBuffer and nulls it; leaves it unchanged when it is
// null or no free routine is installed.
void MAPIFreeBufferAndNull(void** pointer);
template <typename T>
void MAPIFreeBufferAndNull(T** pointer) {
    void* block = *pointer;
    MAPIFreeBufferAndNull(&block);
    *pointer = static_cast<T*>(block);
}

// Allocations of one copy that a single MAPIFreeBuffer must release: with a parent every block
// is chained to it; without one the first block is a new root and every later one is chained to
// that root. A chain without a parent frees its root when it is destroyed unless Release hands
// the root over; with a parent what was allocated stays chained to the parent.
class MapiBlockChain {
public:
    explicit MapiBlockChain(void* parent) : parent_(parent) {}
    MapiBlockChain(const MapiBlockChain&) = delete;
    MapiBlockChain& operator=(const MapiBlockChain&) = delete;
    ~MapiBlockChain();

    // Zero-filled bytes; the allocation's result.
    [[nodiscard]] HRESULT Allocate(std::size_t size, void** out);
    // The copy is complete: the root (if this chain made one) now belongs to the caller.
    void Release() { root_ = nullptr; }
    // The block everything is chained to: the parent, or the root made by the first Allocate.
    void* Anchor() const { return parent_ != nullptr ? parent_ : root_; }

private:
    void* parent_;
    void* root_ = nullptr;
};

// The private heap: the system's own short-lived arrays. Blocks are not zero-filled.
// S_OK, or E_OUTOFMEMORY with *out null.
[[nodiscard]] HRESULT HeapAllocBlock(std::size_t size, void** out);
// Frees a non-null block and nulls the pointer.
void HeapFreeBlock(void** pointer);
template <typename T>
void HeapFreeBlock(T** pointer) {
    void* block = *pointer;
    HeapFreeBlock(&block);
    *pointer = static_cast<T*>(block);
}

// A private-heap block of `size` + 4 bytes: `size` as a 32-bit value in native order, then a copy
// of `data` (`size` bytes; may be null only for size 0). Freed with HeapFreeBlock. The heap's
// result; E_INVALIDARG without an output or for a size whose block would not fit 32 bits.
[[nodiscard]] HRESULT AllocCountedBlob(std::uint32_t size, const void* data, void** out);

namespace testing {
// Private-heap blocks not yet freed.
std::int64_t PrivateHeapLiveBlocks();
// The n-th private-heap allocation from now fails (1 = the next); 0 cancels.
void FailNthHeapAllocation(std::int64_t n);
}  // namespace testing

// AddRef and Release through the interface, naming the call site. The objects of this system
// do not record it; the arguments are there so a debugging build can. Null gives 0.
ULONG AddRefTracked(IUnknown* object, const char* file, int line);
ULONG ReleaseTracked(IUnknown* object, const char* file, int line);

}  // namespace sorvan
