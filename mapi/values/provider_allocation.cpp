/*
 * Wraps the installed MAPI routines and malloc behind calls that null the output first and set it
 * only on success. MAPI requests go through PrivMAPIAllocate, which MapiBlockChain uses to hang
 * later blocks on one root, so a single free releases them. Private-heap requests go through
 * HeapAllocBlock, which also serves AllocCountedBlob, keeps a live-block count and can be told to
 * fail for tests. The routines and the namer are process-wide, so the routines must be installed
 * before the first MAPI allocation.
 */
#include "mapi/values/provider_allocation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

// Each pointer is atomic on its own, but the three are not replaced as one unit.
std::atomic<LPALLOCATEBUFFER> g_allocateBuffer{nullptr};
std::atomic<LPALLOCATEMORE> g_allocateMore{nullptr};
std::atomic<LPFREEBUFFER> g_freeBuffer{nullptr};

const char* DefaultName(HRESULT hr) {
    switch (hr) {
        case S_OK:
            return "S_OK";
        case MAPI_E_NOT_ENOUGH_MEMORY:
            return "MAPI_E_NOT_ENOUGH_MEMORY";
        case MAPI_E_INVALID_PARAMETER:
            return "MAPI_E_INVALID_PARAMETER";
        case MAPI_E_NO_SUPPORT:
            return "MAPI_E_NO_SUPPORT";
        case MAPI_E_CALL_FAILED:
            return "MAPI_E_CALL_FAILED";
        default:
            return "unknown";
    }
}

// Never null, because SetHResultNamer turns null back into DefaultName; HResultName can therefore
// call it unchecked.
std::atomic<HResultNamer> g_namer{DefaultName};

std::atomic<std::int64_t> g_heapLive{0};
std::mutex g_heapFailureLock;
// Counts attempts, including those that fail. g_heapFailAt is a position in this same count, with
// 0 meaning no failure is pending; g_heapFailureLock guards both.
std::int64_t g_heapAllocations = 0;
std::int64_t g_heapFailAt = 0;

// Clears the target when it is hit, so a request fails one allocation only. With 7 attempts
// counted, FailNthHeapAllocation(2) sets the target to 9: attempt 8 passes, attempt 9 fails and
// attempt 10 passes.
bool HeapAllocationFails() {
    std::lock_guard lock(g_heapFailureLock);
    ++g_heapAllocations;
    if (g_heapFailAt != 0 && g_heapAllocations == g_heapFailAt) {
        g_heapFailAt = 0;
        return true;
    }
    return false;
}

}  // namespace

void InstallMapiAllocators(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                           LPFREEBUFFER freeBuffer) {
    g_allocateBuffer.store(allocateBuffer);
    g_allocateMore.store(allocateMore);
    g_freeBuffer.store(freeBuffer);
}

MapiAllocators InstalledMapiAllocators() {
    return {g_allocateBuffer.load(), g_allocateMore.load(), g_freeBuffer.load()};
}

void SetHResultNamer(HResultNamer namer) {
    g_namer.store(namer != nullptr ? namer : DefaultName);
}

const char* HResultName(HRESULT hr) {
    return g_namer.load()(hr);
}

[[nodiscard]] HRESULT PrivMAPIAllocate(ULONG size, void** out, void* parent) {
    *out = nullptr;
    // Local copies keep the null check and the call on the same pointer even if the routines are
    // replaced in between.
    const LPALLOCATEBUFFER allocateBuffer = g_allocateBuffer.load();
    const LPALLOCATEMORE allocateMore = g_allocateMore.load();
    if (allocateBuffer == nullptr || allocateMore == nullptr) {
        LogError("PrivMAPIAllocate: failed - no methods");
        return MAPI_E_NO_SUPPORT;
    }
    void* block = nullptr;
    const HRESULT hr = parent != nullptr ? allocateMore(size, parent, &block) : allocateBuffer(size, &block);
    if (FAILED(hr) || block == nullptr) {
        // A success code with a null block becomes an out-of-memory failure, so success always
        // comes with a block.
        const HRESULT failure = FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
        const FormattedString64 text("%08X (%s)", static_cast<ULONG>(failure), HResultName(failure));
        LogError(parent != nullptr ? "PrivMAPIAllocate: allocate more failed: %s"
                                   : "PrivMAPIAllocate: allocate buffer failed: %s",
                 text.Text());
        return failure;
    }
    std::memset(block, 0, size);
    *out = block;
    return hr;
}

void MAPIFreeBufferAndNull(void** pointer) {
    const LPFREEBUFFER freeBuffer = g_freeBuffer.load();
    if (pointer == nullptr || *pointer == nullptr || freeBuffer == nullptr) {
        return;
    }
    freeBuffer(*pointer);
    *pointer = nullptr;
}

MapiBlockChain::~MapiBlockChain() {
    MAPIFreeBufferAndNull(&root_);
}

HRESULT MapiBlockChain::Allocate(std::size_t size, void** out) {
    *out = nullptr;
    // Without this check the cast to ULONG would cut a 64-bit size: 0x100000010 would allocate
    // just 16 bytes and report success.
    if (size > 0xFFFFFFFF) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    void* anchor = Anchor();
    const HRESULT hr = PrivMAPIAllocate(static_cast<ULONG>(size), out, anchor);
    // Only a parentless chain with no root yet adopts the block; replacing an existing root would
    // lose the one block that frees the rest.
    if (SUCCEEDED(hr) && anchor == nullptr) {
        root_ = *out;
    }
    return hr;
}

[[nodiscard]] HRESULT HeapAllocBlock(std::size_t size, void** out) {
    *out = nullptr;
    if (HeapAllocationFails()) {
        return E_OUTOFMEMORY;
    }
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    ++g_heapLive;
    *out = block;
    return S_OK;
}

void HeapFreeBlock(void** pointer) {
    if (pointer == nullptr || *pointer == nullptr) {
        return;
    }
    std::free(*pointer);
    --g_heapLive;
    *pointer = nullptr;
}

HRESULT AllocCountedBlob(std::uint32_t size, const void* data, void** out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    // The largest accepted size is 0xFFFFFFFB, whose block is exactly 0xFFFFFFFF bytes.
    if (size > 0xFFFFFFFFu - sizeof(std::uint32_t) || (data == nullptr && size != 0)) {
        return E_INVALIDARG;
    }
    void* block = nullptr;
    const HRESULT result = HeapAllocBlock(std::size_t{size} + sizeof(std::uint32_t), &block);
    if (FAILED(result)) {
        return result;
    }
    std::memcpy(block, &size, sizeof(size));
    // memcpy must not be given a null source even for zero bytes, and `data` may be null here.
    if (size != 0) {
        std::memcpy(static_cast<BYTE*>(block) + sizeof(size), data, size);
    }
    *out = block;
    return S_OK;
}

namespace testing {

std::int64_t PrivateHeapLiveBlocks() {
    return g_heapLive.load();
}

void FailNthHeapAllocation(std::int64_t n) {
    std::lock_guard lock(g_heapFailureLock);
    g_heapFailAt = n > 0 ? g_heapAllocations + n : 0;
}

}  // namespace testing

ULONG AddRefTracked(IUnknown* object, const char*, int) {
    return object == nullptr ? 0 : object->AddRef();
}

// Zero can mean a null object or that the last reference is gone.
ULONG ReleaseTracked(IUnknown* object, const char*, int) {
    return object == nullptr ? 0 : object->Release();
}

}  // namespace sorvan
