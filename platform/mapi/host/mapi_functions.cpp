#include "platform/mapi/host/mapi_functions.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <string>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/notification_hub.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

std::atomic<ULONG> g_initializeCount{0};

// ScCopyNotifications and ScCountNotifications reuse the chained copy with an "allocate more"
// that hands out pieces of one block in turn (or only counts them): the function MAPI's copy
// takes has no context of its own, so the block is the calling thread's for the call.
struct Arena {
    BYTE* next = nullptr;
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    bool counting = false;
};
thread_local Arena* t_arena = nullptr;

constexpr std::uint64_t Aligned(std::uint64_t size) {
    return (size + 7) & ~std::uint64_t{7};
}

SCODE ArenaMore(ULONG size, LPVOID, LPVOID* block) {
    Arena& arena = *t_arena;
    const std::uint64_t wanted = Aligned(size);
    if (arena.counting) {
        // The parts must exist for the copy to fill them: counted, then taken from MAPI memory
        // chained to the scratch root the counter keeps.
        arena.used += wanted;
        return MAPIAllocateMore(size == 0 ? 1 : size, arena.next, block);
    }
    if (arena.limit - arena.used < wanted) {
        *block = nullptr;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *block = arena.next + arena.used;
    arena.used += wanted;
    return S_OK;
}

// Sets the calling thread's arena for the life of the object.
class ArenaScope {
public:
    explicit ArenaScope(Arena& arena) : saved_(t_arena) { t_arena = &arena; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;
    ~ArenaScope() { t_arena = saved_; }

private:
    Arena* saved_;
};

class CallbackSink final : public ComObject<IMAPIAdviseSink, IID_IMAPIAdviseSink> {
public:
    CallbackSink(LPNOTIFCALLBACK callback, LPVOID context) : callback_(callback), context_(context) {}
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
        return static_cast<ULONG>(callback_(context_, count, notifications));
    }

private:
    const LPNOTIFCALLBACK callback_;
    const LPVOID context_;
};

}  // namespace

ULONG MapiInitializeCount() {
    return g_initializeCount.load();
}

}  // namespace mapi::host

HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                         ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry) {
    if (lpszDLLName == nullptr || lpOrigEntry == nullptr || lpcbWrappedEntry == nullptr ||
        lppWrappedEntry == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const std::string name = (ulFlags & MAPI_UNICODE) != 0
                                 ? win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(lpszDLLName))
                                 : std::string(lpszDLLName);
    std::uint64_t size = 4 + 16 + 2 + name.size() + 1;
    size = (size + 3) & ~std::uint64_t{3};
    const std::uint64_t total = size + cbOrigEntry;
    if (total > std::numeric_limits<ULONG>::max()) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(total), &block); FAILED(hr)) {
        return hr;
    }
    auto* bytes = static_cast<BYTE*>(block);
    std::memset(bytes, 0, size);
    std::memcpy(bytes + 4, kStoreWrapUid.ab, 16);
    std::memcpy(bytes + 22, name.c_str(), name.size());
    if (cbOrigEntry != 0) {
        std::memcpy(bytes + size, lpOrigEntry, cbOrigEntry);
    }
    *lpcbWrappedEntry = static_cast<ULONG>(total);
    *lppWrappedEntry = static_cast<LPENTRYID>(block);
    return S_OK;
}

SCODE ScCountNotifications(int cNotifications, LPNOTIFICATION lpNotifications, ULONG* lpcb) {
    if (cNotifications < 0 || (cNotifications > 0 && lpNotifications == nullptr) || lpcb == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* scratch = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(1, &scratch); FAILED(hr)) {
        return hr;
    }
    mapi::host::Arena arena;
    arena.counting = true;
    arena.next = static_cast<BYTE*>(scratch);
    arena.used = mapi::host::Aligned(std::uint64_t{sizeof(NOTIFICATION)} * static_cast<unsigned>(cNotifications));
    HRESULT hr = S_OK;
    {
        mapi::host::ArenaScope scope(arena);
        for (int i = 0; i < cNotifications && SUCCEEDED(hr); ++i) {
            NOTIFICATION copy{};
            hr = mapi::host::CopyNotification(lpNotifications[i], scratch, mapi::host::ArenaMore, copy);
        }
    }
    MAPIFreeBuffer(scratch);
    if (FAILED(hr)) {
        return hr;
    }
    if (arena.used > std::numeric_limits<ULONG>::max()) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lpcb = static_cast<ULONG>(arena.used);
    return S_OK;
}

SCODE ScCopyNotifications(int cNotification, LPNOTIFICATION lpNotifications, LPVOID lpvDst, ULONG* lpcb) {
    if (cNotification < 0 || (cNotification > 0 && lpNotifications == nullptr) || lpvDst == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ULONG needed = 0;
    if (SCODE sc = ScCountNotifications(cNotification, lpNotifications, &needed); FAILED(sc)) {
        return sc;
    }
    if (lpcb != nullptr && *lpcb < needed) {
        *lpcb = needed;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    mapi::host::Arena arena;
    arena.next = static_cast<BYTE*>(lpvDst);
    arena.limit = needed;
    arena.used = mapi::host::Aligned(std::uint64_t{sizeof(NOTIFICATION)} * static_cast<unsigned>(cNotification));
    auto* target = static_cast<LPNOTIFICATION>(lpvDst);
    HRESULT hr = S_OK;
    {
        mapi::host::ArenaScope scope(arena);
        for (int i = 0; i < cNotification && SUCCEEDED(hr); ++i) {
            hr = mapi::host::CopyNotification(lpNotifications[i], lpvDst, mapi::host::ArenaMore, target[i]);
        }
    }
    if (SUCCEEDED(hr) && lpcb != nullptr) {
        *lpcb = static_cast<ULONG>(arena.used);
    }
    return hr;
}

HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext, LPMAPIADVISESINK* lppAdviseSink) {
    if (lpfnCallback == nullptr || lppAdviseSink == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppAdviseSink = new mapi::host::CallbackSink(lpfnCallback, lpvContext);
    return S_OK;
}

HRESULT MAPIInitialize(LPVOID) {
    ++mapi::host::g_initializeCount;
    return S_OK;
}

void MAPIUninitialize() {
    ULONG current = mapi::host::g_initializeCount.load();
    while (current != 0 && !mapi::host::g_initializeCount.compare_exchange_weak(current, current - 1)) {
    }
}
