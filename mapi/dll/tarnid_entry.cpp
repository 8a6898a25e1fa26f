// The entry points MAPI calls in libtarnid.so: the store and the transport provider. Each takes
// a start-up reference, which the provider object holds until it is destroyed. No exception
// leaves an entry point.
#include "mapi/msgstore/ms_provider.h"
#include "mapi/runtime/provider_startup.h"
#include "mapi/transport/xp_provider.h"

namespace {

template <typename Provider>
HRESULT Enter(HINSTANCE instance, LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
              LPFREEBUFFER freeBuffer, ULONG mapiVersion, ULONG* providerVersion,
              IUnknown* (*create)(HINSTANCE), Provider** provider) noexcept {
    try {
        IUnknown* created = nullptr;
        const HRESULT result = sorvan::EnterProvider(allocateBuffer, allocateMore, freeBuffer, mapiVersion,
                                                     providerVersion, create, instance, &created);
        if (SUCCEEDED(result)) {
            *provider = static_cast<Provider*>(created);
        }
        return result;
    } catch (...) {
        return E_FAIL;
    }
}

IUnknown* CreateStore(HINSTANCE instance) {
    return sorvan::CMSProvider::Create(instance);
}

IUnknown* CreateTransport(HINSTANCE instance) {
    return sorvan::CXPProvider::Create(instance);
}

}  // namespace

extern "C" HRESULT MSProviderInit(HINSTANCE instance, LPMALLOC, LPALLOCATEBUFFER allocateBuffer,
                                  LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPMSPROVIDER* provider) {
    return Enter(instance, allocateBuffer, allocateMore, freeBuffer, mapiVersion, providerVersion, CreateStore,
                 provider);
}

extern "C" HRESULT XPProviderInit(HINSTANCE instance, LPMALLOC, LPALLOCATEBUFFER allocateBuffer,
                                  LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPXPPROVIDER* provider) {
    return Enter(instance, allocateBuffer, allocateMore, freeBuffer, mapiVersion, providerVersion, CreateTransport,
                 provider);
}
