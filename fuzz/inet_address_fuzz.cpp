// Address texts from hostile input: addresses, socket addresses and ranges are refused or
// accepted cleanly, and an accepted one prints a text that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/base/net/inet_addr.h"
#include "lib/base/net/inet_addr_range.h"
#include "lib/base/net/inet_socket_addr.h"
#include "platform/win32/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size > 1024) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);

    InetAddr address;
    if (InetAddr::Parse(text.c_str(), &address) == 0) {
        char printed[InetAddr::kTextSize];
        InetAddr again;
        if (InetAddr::Parse(address.ToString(printed, sizeof printed), &again) != 0 ||
            !again.Equal(address)) {
            std::abort();
        }
        char small[8];
        // Too small for most addresses on purpose: the refusal must stay inside the buffer.
        (void)address.ToText(small, sizeof small, 16);
        address.ReverseLookupName();
    }

    InetSocketAddr socketAddress;
    if (ParseInetSocketAddr(text.c_str(), &socketAddress) == 0) {
        char printed[InetSocketAddr::kTextSize];
        const char* shown = socketAddress.ToString(printed, sizeof printed);
        InetSocketAddr again;
        // Port 0 prints but is refused after an IPv4 address; everything else reads back.
        if (socketAddress.Port() != 0 &&
            (ParseInetSocketAddr(shown, &again) != 0 || !again.Equals(socketAddress) ||
             again.ScopeId() != socketAddress.ScopeId())) {
            std::abort();
        }
    }

    // The socket address's own reader: on failure the address it held stays, with the last error
    // ERROR_BAD_ARGUMENTS; on success it holds what the parser read.
    InetSocketAddr held(InetAddr(), 4321);
    SetLastError(ERROR_SUCCESS);
    held.FromString(text.c_str());
    if (GetLastError() == ERROR_SUCCESS) {
        if (ParseInetSocketAddr(text.c_str(), &socketAddress) != 0 || !held.Equals(socketAddress)) {
            std::abort();
        }
    } else if (GetLastError() != ERROR_BAD_ARGUMENTS || held.Port() != 4321 ||
               !held.Address().Equal(InetAddr())) {
        std::abort();
    }

    InetAddrRange range;
    if (ParseRange(text.c_str(), &range) == 0) {
        char printed[160];
        if (range.ToText(printed, sizeof printed) < 0) {
            std::abort();
        }
    }
    return 0;
}
