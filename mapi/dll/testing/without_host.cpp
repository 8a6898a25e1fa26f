// Loads the provider library given as the argument in a process that hosts no MAPI functions
// and prints MSProviderInit's result as eight hexadecimal digits.
#include <dlfcn.h>

#include <cstdio>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/provider_interfaces.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    auto* entry = reinterpret_cast<MSPROVIDERINIT*>(::dlsym(library, "MSProviderInit"));
    if (entry == nullptr) {
        return 2;
    }
    ULONG version = 0;
    LPMSPROVIDER provider = nullptr;
    const HRESULT result = entry(nullptr, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, 0x10010,
                                 &version, &provider);
    std::printf("%08X\n", static_cast<unsigned>(result));
    if (provider != nullptr) {
        provider->Release();
    }
    return 0;
}
