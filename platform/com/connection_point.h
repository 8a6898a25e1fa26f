// The source side of connection points: an event source keeps one EventSource per event
// interface; sinks are connected with Advise (the sink asked for that interface, else for
// IDispatch) and hear Fire as IDispatch::Invoke with the event's DISPID.
//
// Threading: Advise, Unadvise and Fire may come from any thread; Fire calls the sinks outside the
// lock, each with its own reference, so a sink may disconnect itself while it is called.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/com/oleauto.h"

namespace com {

class EventSource final : public IConnectionPoint {
public:
    // One reference, the caller's. `container` is not counted (it owns the source).
    EventSource(const IID& events, IConnectionPointContainer* container);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    // CONNECT_E_CANNOTCONNECT for a sink that answers neither the interface nor IDispatch.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    // CONNECT_E_NOCONNECTION for a cookie not connected.
    HRESULT Unadvise(DWORD cookie) override;

    // Calls every connected sink with DISPATCH_METHOD; `arguments` in the order of the event's
    // parameters (they are handed to Invoke reversed, as the platform does). The first failure
    // of a sink, else S_OK.
    HRESULT Fire(DISPID member, std::vector<VARIANT> arguments = {});
    std::size_t Connections() const;
    // Forgets the container (it is going).
    void Detach();

private:
    ~EventSource();

    mapi::RefCount refs_;
    const IID events_;
    mutable std::mutex mutex_;
    IConnectionPointContainer* container_;
    std::map<DWORD, IDispatch*> sinks_;
    DWORD nextCookie_ = 1;
};

}  // namespace com
