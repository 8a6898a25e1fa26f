// The folder wrapper's own helpers, shared by its sources: the frame of a call, log prefixes,
// folder names, and the read-back of stored search criteria.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace folder_wrapper {

// A call's log prefix, cut to its buffer.
class Prefix {
public:
    explicit Prefix(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Replaces the text (the old one may be an argument).
    void Set(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* Text() const { return text_; }

private:
    char text_[512];
};

// A folder name as the caller gave it (UTF-16 with MAPI_UNICODE, else narrow), for logs.
std::string NameForLog(const void* name, ULONG flags);
std::u16string WideName(const void* name, ULONG flags);
// The folder-name check (with MAPI_UNICODE the name's IMAP form is checked).
bool NameAllowed(const void* name, ULONG flags);
// A binary property of the object (empty when it cannot be read).
std::vector<BYTE> ReadBinary(LPMAPIPROP object, ULONG tag);
// A folder's sync key as last synchronised (none when it was never synchronised or cannot be read).
std::optional<std::uint64_t> ReadSyncKey(LPMAPIPROP folder);
// The restriction a local search folder answers, as the client set it: the wrapper's message
// flags named PR_MESSAGE_FLAGS again, the owned-objects form taken off (a new buffer replaces
// the stored one). On failure the restriction is freed and null.
[[nodiscard]] HRESULT UnwrapStoredCriteria(LPSRestriction* restriction);
void NotifyObserver(CMAPIFolderWrapper::Slot slot, ProfileContext* context);

inline HRESULT Gone(const char* prefix) {
    LogError("%s: failed: offline folder released", prefix);
    return MAPI_E_INVALID_OBJECT;
}

inline HRESULT Logged(const char* prefix, HRESULT hr) {
    if (FAILED(hr)) {
        LogError("%s: failed: %s", prefix, FormatResult(hr).Text());
    } else {
        LogDebug("%s: ok", prefix);
    }
    return hr;
}

}  // namespace folder_wrapper

// The frame of one call: last-error source reset, then the lock and the bracket the slot takes.
class CMAPIFolderWrapper::Frame {
public:
    Frame(CMAPIFolderWrapper* wrapper, Slot slot, bool lock, bool bracket) {
        wrapper->SetLastErrorSource(ErrorSource::kWrapper);
        ProfileContext* context = wrapper->Context();
        if (lock && context != nullptr) {
            hold_ = std::shared_lock<std::shared_mutex>(context->SyncAccessLock());
        }
        if (bracket) {
            bracket_.emplace(context);
        }
        folder_wrapper::NotifyObserver(slot, context);
    }
    Frame(CMAPIFolderWrapper* wrapper, Slot slot)
        : Frame(wrapper, slot, FrameOf(slot).lock, FrameOf(slot).bracket) {}
    // Gives the lock and the bracket back before the call returns (a wait that must not hold
    // them follows).
    void Leave() {
        bracket_.reset();
        if (hold_.owns_lock()) {
            hold_.unlock();
        }
    }

private:
    std::shared_lock<std::shared_mutex> hold_;
    std::optional<WrapperCallGuard> bracket_;
};

}  // namespace sorvan

#define SORVAN_FOLDER_PREFIX(name, ...)                                                \
    ::sorvan::folder_wrapper::Prefix prefix("[FLEID=%08X; FREID=%08X] " name, Fleid(), \
                                            Freid() __VA_OPT__(, ) __VA_ARGS__)

// A detached wrapper answers nothing more.
#define SORVAN_FOLDER_LIVE()                                  \
    if (Detached()) {                                         \
        return ::sorvan::folder_wrapper::Gone(prefix.Text()); \
    }

// A folder of another user must hold `mask` for the call.
#define SORVAN_FOLDER_ACCESS(mask)                              \
    if (!HasAccess((mask), prefix.Text())) {                    \
        LogInfo("%s: failed: MAPI_E_NO_ACCESS", prefix.Text()); \
        return MAPI_E_NO_ACCESS;                                \
    }
