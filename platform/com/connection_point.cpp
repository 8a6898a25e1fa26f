/*
 * Keeps a table of event sinks by cookie and passes each fired event to the sinks in it. Advise
 * puts in a reference taken by QueryInterface, and Unadvise or the destructor gives it back. One
 * mutex guards the table, the cookie counter and the container pointer, but calls that may run a
 * sink's final Release or its event code are made after it is let go.
 */
#include "platform/com/connection_point.h"

#include <algorithm>

namespace com {

EventSource::EventSource(const IID& events, IConnectionPointContainer* container)
    : events_(events), container_(container) {}

EventSource::~EventSource() {
    for (auto& [cookie, sink] : sinks_) {
        sink->Release();
    }
}

HRESULT EventSource::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        AddRef();
        *object = static_cast<IConnectionPoint*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG EventSource::Release() {
    const ULONG left = refs_.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT EventSource::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) {
        return E_POINTER;
    }
    *iid = events_;
    return S_OK;
}

HRESULT EventSource::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) {
        return E_POINTER;
    }
    // Detach takes the same lock, so the pointer cannot be cleared between the check and the
    // AddRef.
    std::lock_guard guard(mutex_);
    *container = container_;
    if (container_ == nullptr) {
        return E_UNEXPECTED;
    }
    container_->AddRef();
    return S_OK;
}

HRESULT EventSource::Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) {
        return E_POINTER;
    }
    *cookie = 0;
    void* dispatch = nullptr;
    // The reference gained by whichever query succeeds is the one the table keeps. The result is
    // later used as an IDispatch, so a sink's answer for the event interface must be one.
    if (FAILED(sink->QueryInterface(events_, &dispatch)) || dispatch == nullptr) {
        if (FAILED(sink->QueryInterface(IID_IDispatch, &dispatch)) || dispatch == nullptr) {
            return CONNECT_E_CANNOTCONNECT;
        }
    }
    std::lock_guard guard(mutex_);
    const DWORD made = nextCookie_++;
    sinks_[made] = static_cast<IDispatch*>(dispatch);
    *cookie = made;
    return S_OK;
}

HRESULT EventSource::Unadvise(DWORD cookie) {
    IDispatch* sink = nullptr;
    {
        std::lock_guard guard(mutex_);
        const auto found = sinks_.find(cookie);
        if (found == sinks_.end()) {
            return CONNECT_E_NOCONNECTION;
        }
        sink = found->second;
        sinks_.erase(found);
    }
    sink->Release();  // outside the lock: the last reference may end the sink
    return S_OK;
}

HRESULT EventSource::Fire(DISPID member, std::vector<VARIANT> arguments) {
    // A snapshot: a sink disconnected after this point still hears the current event, and one
    // connected meanwhile does not.
    std::vector<IDispatch*> sinks;
    {
        std::lock_guard guard(mutex_);
        for (auto& [cookie, sink] : sinks_) {
            sink->AddRef();
            sinks.push_back(sink);
        }
    }
    // Done once, as all sinks share the block. Only each result is cleared below, so whatever the
    // arguments own stays the caller's.
    std::reverse(arguments.begin(), arguments.end());
    HRESULT first = S_OK;
    for (IDispatch* sink : sinks) {
        DISPPARAMS params{arguments.empty() ? nullptr : arguments.data(), nullptr,
                          static_cast<UINT>(arguments.size()), 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = sink->Invoke(member, IID{}, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        (void)VariantClear(&result);
        // A failure does not stop the round. If three sinks return S_OK, E_FAIL and
        // E_ACCESSDENIED, all are called and E_FAIL is returned.
        if (FAILED(hr) && SUCCEEDED(first)) {
            first = hr;
        }
        sink->Release();
    }
    return first;
}

std::size_t EventSource::Connections() const {
    std::lock_guard guard(mutex_);
    return sinks_.size();
}

void EventSource::Detach() {
    std::lock_guard guard(mutex_);
    container_ = nullptr;
}

}  // namespace com
