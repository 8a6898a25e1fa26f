// The transport logon's status word (MAPI's STATUS_* bits) and its server-unavailable mark, with
// the decisions the logon takes on them: what TransportNotify's flags do to the word, whether a
// submission may start, what EndMessage tells the spooler, which string describes the word.
//
// Every decision is taken under the word's own lock and every call-out happens after it is
// left: the caller gets a Change and makes its spooler and status-row calls from it. Holding
// the word's lock across the spooler or the synchroniser would let a status-object read on
// another thread wait behind a synchroniser start, and a spooler call-back into the logon
// deadlock. The synchroniser switch given at construction is called by this object, outside
// the word's lock but under a second lock that orders switches: two threads that change the
// enabled bits one after the other switch the synchroniser in that same order, so it ends as
// the word says.
//
// Safe from any thread.
#pragma once

#include <functional>
#include <mutex>

#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class XPStatusWord {
public:
    // Called with true to start the profile's synchroniser (ProfileContext::StartSync), false to
    // stop it (StopSync). Both must be harmless when repeated. May be empty.
    using SyncSwitch = std::function<void(bool run)>;

    // The bits that make the synchroniser run.
    static constexpr ULONG kEnabledBits = STATUS_INBOUND_ENABLED | STATUS_OUTBOUND_ENABLED;

    // What one change did.
    struct Change {
        ULONG oldWord = 0;
        ULONG newWord = 0;
        // TransportNotify only: the spooler is to hear NOTIFY_SENTDEFERRED (an outbound flush
        // began).
        bool notifySentDeferred = false;

        bool Changed() const { return oldWord != newWord; }
    };

    explicit XPStatusWord(SyncSwitch sync = {}) : sync_(std::move(sync)) {}
    XPStatusWord(const XPStatusWord&) = delete;
    XPStatusWord& operator=(const XPStatusWord&) = delete;

    // word | bits; starts the synchroniser when the new word has an enabled bit.
    Change AddBits(ULONG bits);
    // word & ~bits; stops the synchroniser when no enabled bit is left.
    Change RemoveBits(ULONG bits);
    // The logon's first word: STATUS_AVAILABLE and the enabled bits LOGON_NO_INBOUND and
    // LOGON_NO_OUTBOUND of the logon's flags leave on.
    Change Initialize(ULONG logonFlags);

    // TransportNotify's flags applied in one locked step (begin and end of inbound, outbound
    // and their flushes; a flush's beginning also clears the server-unavailable mark; abort and
    // cancel change nothing); the synchroniser switched once after it, as the final word says,
    // when any enabled bit was added or removed.
    Change Notify(ULONG notifyFlags);

    // FlushQueues of the logon: FLUSH_UPLOAD adds STATUS_OUTBOUND_FLUSH and asks for
    // NOTIFY_SENTDEFERRED; FLUSH_UPLOAD and FLUSH_DOWNLOAD both clear the mark.
    Change Flush(ULONG flushFlags);

    // The busy test and STATUS_OUTBOUND_ACTIVE in one locked step: true when this caller now
    // owns the logon's one submission, false when another runs. EndOutbound gives it back.
    [[nodiscard]] bool TryBeginOutbound();
    void EndOutbound();

    // A failed connection or logon: STATUS_OFFLINE and the mark. A successful one: both off.
    void MarkServerUnavailable();
    void MarkServerAvailable();
    bool ServerUnavailable() const;

    // EndMessage's answer: END_DONT_RESEND while the server is marked unavailable, else 0.
    ULONG EndMessageFlags() const;

    ULONG Word() const;

    // The language string describing `word`: 7003 inbound active, 7004 outbound active, 7005
    // inbound flush, 7006 outbound flush, 7002 offline, 7001 both enabled, else 7000.
    static UINT StatusStringId(ULONG word);

private:
    // Sets the word to change(word) under the lock; returns the change.
    template <typename F>
    Change Apply(F change);
    // Switches the synchroniser after `change` when it added (start) or removed (stop) bits.
    void SwitchSync(const Change& change, bool added, bool removed);

    SyncSwitch sync_;
    // Orders the synchroniser switches; always taken before mutex_.
    std::mutex syncOrder_;
    mutable std::mutex mutex_;
    ULONG word_ = 0;
    bool serverUnavailable_ = false;
};

}  // namespace sorvan
