/*
 * Changes the status word and the server-unavailable mark under mutex_ and returns the word before
 * and after as a Change. AddBits, RemoveBits and Notify can alter the enabled bits, so they also
 * hold syncOrder_ from before the change until SwitchSync has called the synchroniser; the other
 * changes take mutex_ alone. Neither mutex is recursive, so the switch callback may read Word()
 * but must not call back into those three.
 */
#include "mapi/transport/xp_status_word.h"

namespace sorvan {
namespace {

// TransportNotify's flags that add or remove bits, in the order they are applied.
struct NotifyStep {
    ULONG flag;
    ULONG add;
    ULONG remove;
    bool clearsMark;
    bool sentDeferred;
};

// The order decides the result when flags are combined: begin and end of inbound together, from 0,
// first add the enabled and flush bits and then remove the enabled one, leaving
// STATUS_INBOUND_FLUSH.
constexpr NotifyStep kNotifySteps[] = {
    {NOTIFY_BEGIN_INBOUND, STATUS_INBOUND_ENABLED | STATUS_INBOUND_FLUSH, 0, false, false},
    {NOTIFY_END_INBOUND, 0, STATUS_INBOUND_ENABLED, false, false},
    {NOTIFY_BEGIN_OUTBOUND, STATUS_OUTBOUND_ENABLED, 0, false, false},
    {NOTIFY_END_OUTBOUND, 0, STATUS_OUTBOUND_ENABLED, false, false},
    {NOTIFY_BEGIN_OUTBOUND_FLUSH, STATUS_OUTBOUND_FLUSH, 0, true, true},
    {NOTIFY_END_OUTBOUND_FLUSH, 0, STATUS_OUTBOUND_FLUSH, false, false},
    {NOTIFY_BEGIN_INBOUND_FLUSH, STATUS_INBOUND_FLUSH, 0, true, false},
    {NOTIFY_END_INBOUND_FLUSH, 0, STATUS_INBOUND_FLUSH, false, false},
};

}  // namespace

// The function runs while mutex_ is held, so it must not call this object's locking methods. The
// caller is expected to hold syncOrder_ already.
template <typename F>
XPStatusWord::Change XPStatusWord::Apply(F change) {
    std::lock_guard lock(mutex_);
    Change result;
    result.oldWord = word_;
    word_ = change(word_);
    result.newWord = word_;
    return result;
}

// Call with syncOrder_ held and mutex_ free. The choice rests on the new word, not on which bits
// changed: adding STATUS_OFFLINE while an enabled bit is on calls sync_(true) again.
void XPStatusWord::SwitchSync(const Change& change, bool added, bool removed) {
    if (!sync_) {
        return;
    }
    const bool enabled = (change.newWord & kEnabledBits) != 0;
    if (added && enabled) {
        sync_(true);
    } else if (removed && !enabled) {
        sync_(false);
    }
}

XPStatusWord::Change XPStatusWord::AddBits(ULONG bits) {
    std::lock_guard order(syncOrder_);
    const Change change = Apply([bits](ULONG word) { return word | bits; });
    SwitchSync(change, true, false);
    return change;
}

XPStatusWord::Change XPStatusWord::RemoveBits(ULONG bits) {
    std::lock_guard order(syncOrder_);
    const Change change = Apply([bits](ULONG word) { return word & ~bits; });
    SwitchSync(change, false, true);
    return change;
}

// Adds to the word without clearing it, so the result is exactly these bits only on a fresh
// object.
XPStatusWord::Change XPStatusWord::Initialize(ULONG logonFlags) {
    ULONG bits = STATUS_AVAILABLE;
    if ((logonFlags & LOGON_NO_INBOUND) == 0) {
        bits |= STATUS_INBOUND_ENABLED;
    }
    if ((logonFlags & LOGON_NO_OUTBOUND) == 0) {
        bits |= STATUS_OUTBOUND_ENABLED;
    }
    return AddBits(bits);
}

XPStatusWord::Change XPStatusWord::Notify(ULONG notifyFlags) {
    std::lock_guard order(syncOrder_);
    bool added = false;
    bool removed = false;
    bool sentDeferred = false;
    Change change;
    {
        // The block ends this lock before SwitchSync, whose callback may call Word() and would
        // otherwise deadlock.
        std::lock_guard lock(mutex_);
        change.oldWord = word_;
        for (const NotifyStep& step : kNotifySteps) {
            if ((notifyFlags & step.flag) == 0) {
                continue;
            }
            // A flush's end removes its bit only when it is there: the same result either way,
            // kept so that an end without a beginning does not count as a removal.
            if (step.remove != 0 && (word_ & step.remove) != 0) {
                word_ &= ~step.remove;
                removed = true;
            }
            // Counts as an addition even if the bits were already set, so a repeated beginning
            // switches the synchroniser on again.
            if (step.add != 0) {
                word_ |= step.add;
                added = true;
            }
            if (step.clearsMark) {
                serverUnavailable_ = false;
            }
            sentDeferred = sentDeferred || step.sentDeferred;
        }
        change.newWord = word_;
    }
    change.notifySentDeferred = sentDeferred;
    SwitchSync(change, added, removed);
    return change;
}

// Clears the mark but not STATUS_OFFLINE: after a failed connection and an upload flush the word
// still says offline, while EndMessageFlags is back to 0.
XPStatusWord::Change XPStatusWord::Flush(ULONG flushFlags) {
    Change change;
    {
        std::lock_guard lock(mutex_);
        change.oldWord = word_;
        if ((flushFlags & (FLUSH_UPLOAD | FLUSH_DOWNLOAD)) != 0) {
            serverUnavailable_ = false;
        }
        if ((flushFlags & FLUSH_UPLOAD) != 0) {
            word_ |= STATUS_OUTBOUND_FLUSH;
            change.notifySentDeferred = true;
        }
        change.newWord = word_;
    }
    return change;
}

bool XPStatusWord::TryBeginOutbound() {
    std::lock_guard lock(mutex_);
    if ((word_ & STATUS_OUTBOUND_ACTIVE) != 0) {
        return false;
    }
    word_ |= STATUS_OUTBOUND_ACTIVE;
    return true;
}

// Clears the bit without checking who set it, so only a caller that got true from TryBeginOutbound
// may call this.
void XPStatusWord::EndOutbound() {
    std::lock_guard lock(mutex_);
    word_ &= ~STATUS_OUTBOUND_ACTIVE;
}

void XPStatusWord::MarkServerUnavailable() {
    std::lock_guard lock(mutex_);
    word_ |= STATUS_OFFLINE;
    serverUnavailable_ = true;
}

void XPStatusWord::MarkServerAvailable() {
    std::lock_guard lock(mutex_);
    word_ &= ~STATUS_OFFLINE;
    serverUnavailable_ = false;
}

bool XPStatusWord::ServerUnavailable() const {
    std::lock_guard lock(mutex_);
    return serverUnavailable_;
}

// Takes no lock itself, because ServerUnavailable locks mutex_.
ULONG XPStatusWord::EndMessageFlags() const {
    return ServerUnavailable() ? END_DONT_RESEND : 0;
}

ULONG XPStatusWord::Word() const {
    std::lock_guard lock(mutex_);
    return word_;
}

UINT XPStatusWord::StatusStringId(ULONG word) {
    if ((word & STATUS_INBOUND_ACTIVE) != 0) {
        return 7003;
    }
    if ((word & STATUS_OUTBOUND_ACTIVE) != 0) {
        return 7004;
    }
    if ((word & STATUS_INBOUND_FLUSH) != 0) {
        return 7005;
    }
    if ((word & STATUS_OUTBOUND_FLUSH) != 0) {
        return 7006;
    }
    if ((word & STATUS_OFFLINE) != 0) {
        return 7002;
    }
    // Needs both bits, whereas one is enough for SwitchSync: a logon with a single direction
    // enabled runs the synchroniser but gets 7000.
    if ((word & kEnabledBits) == kEnabledBits) {
        return 7001;
    }
    return 7000;
}

}  // namespace sorvan
