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

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

    // One pass of the spooler over the spooler store's outgoing queue: each row's message is
    // locked (SetLockState), handed to the first transport (SubmitMessage, EndMessage),
    // unlocked and finished (FinishedMsg). The number handed over goes to `submitted`.
    [[nodiscard]] HRESULT SubmitQueued(ULONG* submitted);

    // The spooler on its own thread (after SpoolerLogon): a pass over the outgoing queue each
    // time a store provider calls SpoolerNotify(NOTIFY_READYTOSEND), and one at the start.
    // Logoff stops it first.
    [[nodiscard]] HRESULT StartSpooler();
    // Waits at most `milliseconds` until the spooler thread has handed over `count` messages in
    // all; whether it has.
    bool WaitSubmitted(ULONG count, DWORD milliseconds);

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

    void RunSpooler();
    void StopSpooler();
    std::thread spoolerThread_;
    std::mutex spoolerMutex_;
    std::condition_variable spoolerChanged_;
    bool spoolerWoken_ = false;
    bool spoolerStopping_ = false;
    ULONG spoolerSubmitted_ = 0;
};

}  // namespace mapi::host
