// The reader of the autodiscovery library's outputs (ReadAutodiscoveryResult), over whatever
// bytes a hostile library leaves in the buffer: the first input byte chooses the call's result
// (odd: -1), the rest is written over the outputs from offset 2048.
//
// Checked beyond "no crash": an accepted result has a host of 1 to 127 bytes without a NUL, a
// display name of at most 1023 characters without a NUL, a port of 1 to 65535, and flags that are
// on only for the value 1; a refused one leaves the output untouched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "mapi/common/profile/autodiscovery_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    sorvan::AutodiscoveryBuffer buffer{};
    (void)sorvan::WriteAutodiscoveryRequest(buffer, u"user@example.com", u"password");
    const std::size_t outputs = std::min(size - 1, buffer.size() - 2048);
    std::memcpy(buffer.data() + 2048, data + 1, outputs);
    const int returned = (data[0] & 1) != 0 ? -1 : data[0];
    sorvan::AutodiscoveryResult result;
    result.host = "untouched";
    if (!sorvan::ReadAutodiscoveryResult(buffer, returned, &result)) {
        sorvan::fuzz::Check(result.host == "untouched" && result.port == 0);
        return 0;
    }
    sorvan::fuzz::Check(returned != -1);
    sorvan::fuzz::Check(!result.host.empty() && result.host.size() <= 127);
    sorvan::fuzz::Check(result.host.find('\0') == std::string::npos);
    sorvan::fuzz::Check(result.displayName.size() <= 1023);
    sorvan::fuzz::Check(result.displayName.find(u'\0') == std::u16string::npos);
    sorvan::fuzz::Check(result.port != 0);
    std::uint32_t tls = 0;
    std::memcpy(&tls, buffer.data() + 4240, sizeof tls);
    sorvan::fuzz::Check(result.tls == (tls == 1));
    return 0;
}
