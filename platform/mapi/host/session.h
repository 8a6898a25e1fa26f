// A logon to a profile, as MAPI makes it for a client: the store side (each store provider's
// Logon) and, on request, the spooler side of the same profile at the same time (SpoolerLogon of
// the same store provider, TransportLogon of each transport provider), each with its own support
// object.
//
// What the harness must not hide from the providers it runs:
// - a provider that answers S_OK with a null IMSLogon (or null store) is reported
//   (MAPI_E_CALL_FAILED, with the reason) and its objects are never used;
// - the transport's status object, and every support object, is kept alive past
//   TransportLogoff and the logoffs, until the providers have shut down, as MAPI may keep them.
//
// Logoff order: the transports (TransportLogoff, then their logon objects), the spooler's store
// logon (Logoff), the store logon (Logoff), the stores, each provider's Shutdown and Release,
// then the status objects and the support objects. The order is kept in TeardownLog().
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mapi/host/host.h"

namespace mapi::host {

class MapiSession {
public:
    // Loads every store provider of the profile and logs on to it. The reason of a failure goes
    // to `error`, and the low-level code of the provider's MAPIERROR to `lowLevelError` when
    // given (0 without one).
    [[nodiscard]] static HRESULT Logon(MapiHost& host, const std::string& profile, ULONG flags,
                                       std::unique_ptr<MapiSession>* session, std::string* error,
                                       ULONG* lowLevelError = nullptr);
    MapiSession(const MapiSession&) = delete;
    MapiSession& operator=(const MapiSession&) = delete;
    ~MapiSession();

    // The spooler side: SpoolerLogon of the first store provider, TransportLogon of every
    // transport provider. `lowLevelError` as for Logon.
    [[nodiscard]] HRESULT SpoolerLogon(std::string* error, ULONG* lowLevelError = nullptr);

    // One pass of the spooler (a flush of the outgoing queue). First FinishedMsg is called again
    // for each message delivered earlier whose FinishedMsg failed (never a new SubmitMessage for
    // it). Then the queue's rows, oldest PR_CLIENT_SUBMIT_TIME first (rows without one after,
    // in the queue's order), each: OpenEntry, SetLockState(MSG_LOCKED), the first transport's
    // SubmitMessage and EndMessage, SetLockState(MSG_UNLOCKED), FinishedMsg.
    // - A message this session delivered (same entry identifier or search key) is skipped: it is
    //   never submitted twice.
    // - MAPI_E_BUSY, MAPI_E_WAIT, MAPI_E_NETWORK_ERROR or HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE)
    //   (nothing went out) before the transport accepted the message: the pass stops there (the
    //   later rows keep their order), and the message is tried again at the next pass: a flush,
    //   NOTIFY_READYTOSEND, or on the spooler thread after the transport's *lpulReturnParm
    //   seconds (kDefaultRetrySeconds for 0, at most kMaxRetrySeconds).
    // - MAPI_E_NOT_ME or any other failure: the message stays in the Outbox, unlocked, is reported
    //   (Reports) and not submitted again this session.
    // - After a success, recipients still PR_RESPONSIBILITY FALSE (or without it) are reported
    //   undeliverable; a failed FinishedMsg is reported and retried at the next pass.
    // Passes never overlap: one from outside waits for the thread's. `submitted` gets the number
    // of messages the transport accepted in this pass. Fails only when the queue cannot be read
    // (or without a spooler logon and transport: MAPI_E_INVALID_PARAMETER).
    [[nodiscard]] HRESULT SubmitQueued(ULONG* submitted);

    // The spooler on its own thread (after SpoolerLogon): a pass over the outgoing queue each
    // time a store provider calls SpoolerNotify(NOTIFY_READYTOSEND) or the queue's table shows a
    // row added or changed (the spooler keeps a view of it open and watched while it runs, as a
    // store tells the spooler of a submission only once a process), one at the start, and one
    // when a transient failure's wait is over. Logoff stops it first.
    [[nodiscard]] HRESULT StartSpooler();
    // Waits at most `milliseconds` until the spooler thread has handed over `count` messages in
    // all; whether it has.
    bool WaitSubmitted(ULONG count, DWORD milliseconds);

    static constexpr ULONG kDefaultRetrySeconds = 60;
    static constexpr ULONG kMaxRetrySeconds = 3600;

    // What the spooler could not do for a message, for the caller to show.
    enum class ReportKind {
        kFailed,         // not sent: the transport's (or store's) code; left in the Outbox
        kUndeliverable,  // sent, but not to the recipients named
        kNotFinished,    // sent; FinishedMsg failed with the code (tried again at the next pass)
    };
    struct Report {
        ReportKind kind = ReportKind::kFailed;
        std::vector<BYTE> entryId;
        std::string subject;  // UTF-8; empty when the message could not be read
        HRESULT code = S_OK;
        std::vector<std::string> recipients;  // undeliverable: display names (else addresses), UTF-8
    };
    // Every report of this session, oldest first.
    std::vector<Report> Reports() const;
    // Whether the transport accepted the message of `entryId` in this session (it went out,
    // whatever came of its FinishedMsg).
    bool WasDelivered(const std::vector<BYTE>& entryId) const;

    [[nodiscard]] HRESULT Logoff();

    LPMDB Store() const { return stores_.empty() ? nullptr : stores_.front().store; }
    LPMSLOGON StoreLogon() const { return stores_.empty() ? nullptr : stores_.front().logon; }
    CSupport* StoreSupport() const { return stores_.empty() ? nullptr : stores_.front().support; }
    CSupport* SpoolerSupport() const { return spooler_.support; }
    // The store the store provider's SpoolerLogon gave (kept also when a transport's logon
    // failed after it); null before.
    LPMDB SpoolerStore() const { return spooler_.store; }
    CSupport* TransportSupport() const { return transports_.empty() ? nullptr : transports_.front().support; }
    LPMAPISTATUS TransportStatus() const { return transports_.empty() ? nullptr : transports_.front().status; }
    const std::vector<std::string>& TeardownLog() const { return teardown_; }

private:
    struct StoreSide {
        LPMSPROVIDER provider = nullptr;
        LPMSLOGON logon = nullptr;
        LPMDB store = nullptr;
        CSupport* support = nullptr;
        MAPIUID section{};
    };
    struct TransportSide {
        LPXPPROVIDER provider = nullptr;
        LPXPLOGON logon = nullptr;
        LPMAPISTATUS status = nullptr;
        CSupport* support = nullptr;
    };

    MapiSession(MapiHost& host, std::string profile) : host_(host), profile_(std::move(profile)) {}

    MapiHost& host_;
    const std::string profile_;
    std::vector<StoreSide> stores_;
    StoreSide spooler_;
    std::vector<TransportSide> transports_;
    std::vector<std::string> teardown_;
    bool loggedOff_ = false;

    struct PassResult {
        ULONG delivered = 0;
        bool retry = false;  // a transient failure stopped the pass
        ULONG retrySeconds = 0;
    };
    // One queued message's way through the transport; false when a transient failure ends the
    // pass. Runs under passMutex_.
    bool SubmitOne(const SBinary& entryId, PassResult& result);
    // FinishedMsg for a delivered message; a failure keeps it for the next pass (reported the first
    // time only).
    void FinishDelivered(const std::string& entryId, const std::string& subject, bool again);
    void AddReport(Report report);
    void RunSpooler();
    void StopSpooler();
    void WakeSpooler();
    // The spooler's own view of the outgoing queue, watched for new rows; none when the store
    // gives no queue or the view takes no advise (the spooler then wakes on NOTIFY_READYTOSEND).
    void WatchQueue();
    void UnwatchQueue();
    static LONG OnQueueChanged(LPVOID context, ULONG count, LPNOTIFICATION notifications);
    LPMAPITABLE queueView_ = nullptr;
    LPMAPIADVISESINK queueSink_ = nullptr;
    ULONG_PTR queueConnection_ = 0;

    // One pass at a time, from the thread or from outside; guards what the passes remember.
    std::mutex passMutex_;
    std::set<std::string> delivered_;  // entry identifiers and "key:"-prefixed search keys
    std::set<std::string> refused_;    // entry identifiers never to submit again
    std::vector<std::pair<std::string, std::string>> unfinished_;  // entry identifier, subject
    mutable std::mutex reportsMutex_;
    std::vector<Report> reports_;
    std::set<std::string> accepted_;  // entry identifiers the transport accepted, under reportsMutex_
    std::thread spoolerThread_;
    std::mutex spoolerMutex_;
    std::condition_variable spoolerChanged_;
    bool spoolerWoken_ = false;
    bool spoolerStopping_ = false;
    ULONG spoolerSubmitted_ = 0;
    std::optional<std::chrono::steady_clock::time_point> spoolerRetryAt_;
};

}  // namespace mapi::host
