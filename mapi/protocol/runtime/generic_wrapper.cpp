#include "mapi/protocol/runtime/generic_wrapper.h"

#include <utility>

namespace sorvan {

ULONG GenericWrapper::AddRef() {
    return static_cast<ULONG>(references_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

bool GenericWrapper::TryAddRef() {
    if (references_.fetch_add(1, std::memory_order_acq_rel) + 1 > 0) {
        return true;
    }
    references_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

ULONG GenericWrapper::Release() {
    // The last reference goes straight to the dying count: a count of 0 that a racing TryAddRef
    // could raise to 1 would hand out a wrapper that is about to be destroyed.
    std::int32_t count = references_.load(std::memory_order_acquire);
    for (;;) {
        if (count == 1) {
            if (references_.compare_exchange_weak(count, kDying, std::memory_order_acq_rel)) {
                Destroy();
                return 0;
            }
            continue;
        }
        if (references_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
            return static_cast<ULONG>(count - 1);
        }
    }
}

bool GenericWrapper::LockAccess(WrapperLockKind kind) {
    MonitorGuard guard(&access_);
    switch (kind) {
        case WrapperLockKind::kShared:
            while (writer_) {
                (void)access_.Wait(0, -1);  // without limit, as the kind says
            }
            ++readers_;
            return true;
        case WrapperLockKind::kTryShared:
            if (writer_) {
                return false;
            }
            ++readers_;
            return true;
        case WrapperLockKind::kExclusive:
            while (writer_ || readers_ > 0) {
                (void)access_.Wait(0, -1);
            }
            writer_ = true;
            return true;
        case WrapperLockKind::kTryExclusive:
            if (writer_ || readers_ > 0) {
                return false;
            }
            writer_ = true;
            return true;
        case WrapperLockKind::kNone:
            break;
    }
    return false;
}

void GenericWrapper::UnlockShared() {
    MonitorGuard guard(&access_);
    if (readers_ > 0 && --readers_ == 0) {
        access_.Broadcast(0);
    }
}

void GenericWrapper::UnlockExclusive() {
    MonitorGuard guard(&access_);
    if (writer_) {
        writer_ = false;
        access_.Broadcast(0);
    }
}

bool GenericWrapper::HasLockWaiters() {
    MonitorGuard guard(&access_);
    return access_.Waiters(0) > 0;
}

int GenericWrapper::AccessReaders() {
    MonitorGuard guard(&access_);
    return readers_;
}

bool GenericWrapper::AccessWriteHeld() {
    MonitorGuard guard(&access_);
    return writer_;
}

WrapperRef& WrapperRef::operator=(WrapperRef&& other) noexcept {
    if (this != &other) {
        Reset();
        wrapper_ = std::exchange(other.wrapper_, nullptr);
    }
    return *this;
}

void WrapperRef::Reset() {
    if (GenericWrapper* wrapper = std::exchange(wrapper_, nullptr); wrapper != nullptr) {
        wrapper->Release();
    }
}

WrapperLock::WrapperLock(WrapperRef reference, WrapperLockKind kind) : reference_(std::move(reference)) {
    if (reference_.Get() != nullptr && reference_->LockAccess(kind)) {
        held_ = (kind == WrapperLockKind::kShared || kind == WrapperLockKind::kTryShared)
                    ? WrapperLockKind::kShared
                    : WrapperLockKind::kExclusive;
    }
}

WrapperLock::WrapperLock(WrapperLock&& other) noexcept
    : reference_(std::move(other.reference_)), held_(std::exchange(other.held_, WrapperLockKind::kNone)) {}

WrapperLock& WrapperLock::operator=(WrapperLock&& other) noexcept {
    if (this != &other) {
        Reset();
        reference_ = std::move(other.reference_);
        held_ = std::exchange(other.held_, WrapperLockKind::kNone);
    }
    return *this;
}

void WrapperLock::Unlock() {
    if (held_ == WrapperLockKind::kShared) {
        reference_->UnlockShared();
    } else if (held_ == WrapperLockKind::kExclusive) {
        reference_->UnlockExclusive();
    }
    held_ = WrapperLockKind::kNone;
}

void WrapperLock::Reset() {
    Unlock();
    reference_.Reset();
}

}  // namespace sorvan
