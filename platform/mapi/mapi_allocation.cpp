/*
 * Hands out memory blocks that each carry a hidden header in front of the pointer the caller sees.
 * A root's header starts a singly linked list of the blocks chained to it, so freeing the root
 * walks that list and releases everything at once. One process-wide mutex guards the lists, the
 * two counters and the pending test failure. Both allocation functions go through NewBlock, where
 * failures are injected, and each release goes through DropBlock, which keeps the live count
 * right.
 */
#include "platform/mapi/mapi_allocation.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/mapi/mapi_errors.h"

namespace {

constexpr std::uint32_t kLiveMagic = 0x4D415049;  // "MAPI"
constexpr std::uint32_t kDeadMagic = 0x44454144;  // "DEAD"
constexpr unsigned char kFill = 0xA5;

// Precedes every block. A root keeps the list of the blocks chained to it; a chained block
// points at its root.
struct alignas(16) BlockHeader {
    // Checked before a block is chained to or freed; kLiveMagic marks a header that is in use.
    std::uint32_t magic;
    std::uint32_t size;
    BlockHeader* root;  // null for a root
    BlockHeader* next;  // a root: first chained block; a chained block: the next one
};
// The caller's data starts right after the header, so a header size that is a multiple of 16 keeps
// the data as aligned as the header.
static_assert(sizeof(BlockHeader) % 16 == 0);

// A function-local static is built on first use, so an allocation made during another file's
// static initialisation still finds a constructed mutex.
std::mutex& Lock() {
    static std::mutex mutex;
    return mutex;
}

std::int64_t liveBlocks = 0;
std::int64_t allocations = 0;
std::int64_t failAt = 0;  // the value of `allocations` whose allocation fails; 0 for none

// Pure pointer arithmetic: the result means something only for a pointer these functions returned,
// not for one into the middle of a block.
BlockHeader* HeaderOf(LPVOID block) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - sizeof(BlockHeader));
}

// Takes the lock's holder's word for it: called with Lock() held.
BlockHeader* NewBlock(ULONG size) {
    // Counted before anything can fail, so that failed attempts advance the count
    // FailNthAllocation relies on.
    ++allocations;
    if (failAt != 0 && allocations == failAt) {
        // Cleared as it fires, so one request causes one failure.
        failAt = 0;
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + std::size_t{size}));
    if (header == nullptr) {
        return nullptr;
    }
    header->magic = kLiveMagic;
    header->size = size;
    header->root = nullptr;
    header->next = nullptr;
    std::memset(header + 1, kFill, size);
    ++liveBlocks;
    return header;
}

void DropBlock(BlockHeader* header) {
    header->magic = kDeadMagic;
    --liveBlocks;
    std::free(header);
}

}  // namespace

[[nodiscard]] SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
    if (lppBuffer == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard lock(Lock());
    BlockHeader* header = NewBlock(cbSize);
    *lppBuffer = header == nullptr ? nullptr : header + 1;
    return header == nullptr ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK;
}

[[nodiscard]] SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
    if (lppBuffer == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppBuffer = nullptr;
    if (lpObject == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    BlockHeader* parent = HeaderOf(lpObject);
    std::lock_guard lock(Lock());
    if (parent->magic != kLiveMagic) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Chaining goes to the root even when `lpObject` is itself chained, so the lists stay one
    // level deep and freeing needs no recursion.
    BlockHeader* root = parent->root == nullptr ? parent : parent->root;
    BlockHeader* header = NewBlock(cbSize);
    if (header == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The new block goes in at the front, which takes constant time: chaining A and then B gives
    // root, B, A.
    header->root = root;
    header->next = root->next;
    root->next = header;
    *lppBuffer = header + 1;
    return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
    if (lpBuffer == nullptr) {
        return S_OK;
    }
    BlockHeader* header = HeaderOf(lpBuffer);
    std::lock_guard lock(Lock());
    if (header->magic != kLiveMagic) {
        return static_cast<ULONG>(MAPI_E_INVALID_PARAMETER);
    }
    // Freeing a chained block here would leave the root's list pointing at released memory.
    if (header->root != nullptr) {
        return S_OK;
    }
    for (BlockHeader* chained = header->next; chained != nullptr;) {
        // The link is read first because DropBlock releases the header that holds it.
        BlockHeader* next = chained->next;
        DropBlock(chained);
        chained = next;
    }
    DropBlock(header);
    return S_OK;
}

namespace mapi::test {

std::int64_t LiveBlockCount() {
    std::lock_guard lock(Lock());
    return liveBlocks;
}

std::int64_t AllocationCount() {
    std::lock_guard lock(Lock());
    return allocations;
}

void FailNthAllocation(std::int64_t n) {
    std::lock_guard lock(Lock());
    // Turned into an absolute count: with 10 attempts made so far, n = 2 stores 12, and the second
    // attempt from now fails.
    failAt = n > 0 ? allocations + n : 0;
}

}  // namespace mapi::test
