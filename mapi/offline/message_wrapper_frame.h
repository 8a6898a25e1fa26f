// The message wrapper's own helpers, shared by its sources: the frame of a call and its log
// prefix.
#pragma once

#include <optional>
#include <shared_mutex>

#include "lib/base/core/log_hook.h"
#include "mapi/offline/folder_wrapper_frame.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace message_wrapper {

using Prefix = folder_wrapper::Prefix;

void NotifyObserver(CMessageWrapper::Slot slot, CMessageWrapper* wrapper);

// A PT_LONG property; false when it cannot be read.
bool ReadLong(LPMAPIPROP object, ULONG tag, ULONG* out);
[[nodiscard]] HRESULT WriteLong(LPMAPIPROP object, ULONG tag, ULONG value);

inline HRESULT Gone(const char* prefix) {
    LogError("%s: failed: offline message released", prefix);
    return MAPI_E_INVALID_OBJECT;
}

}  // namespace message_wrapper

// The frame of one call: the last-error source reset, then the access lock, the synchroniser
// lock and the bracket the slot takes; given back in reverse order.
class CMessageWrapper::Frame {
public:
    Frame(CMessageWrapper* wrapper, Slot slot) : wrapper_(wrapper) {
        const SlotFrame& frame = FrameOf(slot);
        wrapper->SetLastErrorSource(ErrorSource::kWrapper);
        if (frame.access) {
            access_ = wrapper->LockAccess(WrapperLockKind::kShared);
        }
        ProfileContext* context = wrapper->Context();
        if (frame.lock && context != nullptr) {
            hold_ = std::shared_lock<std::shared_mutex>(context->SyncAccessLock());
        }
        if (frame.bracket) {
            bracket_.emplace(context);
        }
        message_wrapper::NotifyObserver(slot, wrapper);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { Leave(); }
    // Gives the bracket and the locks back before the call returns (a wait that must not hold
    // them follows).
    void Leave() {
        bracket_.reset();
        if (hold_.owns_lock()) {
            hold_.unlock();
        }
        if (access_) {
            access_ = false;
            wrapper_->UnlockShared();
        }
    }

private:
    CMessageWrapper* wrapper_;
    bool access_ = false;
    std::shared_lock<std::shared_mutex> hold_;
    std::optional<WrapperCallGuard> bracket_;
};

}  // namespace sorvan

// The call's log prefix: the message's identifiers and the operation's text.
#define SORVAN_MESSAGE_PREFIX(name, ...)                                                                \
    ::sorvan::message_wrapper::Prefix prefix("[MLEID=%08X; MREID=%08X; FLEID=%08X; RMLEID=%08X] " name, \
                                             Mleid(), Mreid(), Fleid(), Rmleid() __VA_OPT__(, ) __VA_ARGS__)

// A detached wrapper answers nothing more.
#define SORVAN_MESSAGE_LIVE()                                  \
    if (Detached()) {                                          \
        return ::sorvan::message_wrapper::Gone(prefix.Text()); \
    }
