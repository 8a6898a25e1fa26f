// The tree-validity reply from a hostile server, read from a stream standing for the connection
// whose reads come in sizes drawn from a seed.
//
// Input: the first byte seeds the sizes of the reads; the rest is the server's reply to a command
// tagged "A000001".
//
// Checked beyond "no crash": the result is one the reader's contract names; the output is written
// only on success, with a number the reply spells out after the item's name; a success, a refusal
// and a reply without the item all saw the command's completion; and a second run with reads cut
// otherwise gives the same result and number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/common/backend/tree_validity_reply.h"
#include "platform/mapi/mapi_errors.h"

namespace {

using sorvan::fuzz::Check;

constexpr char kTag[] = "A000001";
constexpr std::uint32_t kUntouched = 0xA5A5A5A5u;

struct Outcome {
    HRESULT result;
    std::uint32_t validity;
};

Outcome Run(const std::string& reply, std::uint8_t seed, std::size_t most) {
    sorvan::fuzz::PieceStream stream(reply, seed, most);
    Outcome outcome{E_UNEXPECTED, kUntouched};
    outcome.result = sorvan::ReadTreeValidityReply(&stream, kTag, nullptr, &outcome.validity);
    const HRESULT result = outcome.result;
    Check(result == S_OK || result == E_FAIL || result == MAPI_E_NOT_FOUND || result == MAPI_E_CORRUPT_DATA ||
          result == MAPI_E_NETWORK_ERROR || result == E_OUTOFMEMORY);
    Check(result == S_OK || outcome.validity == kUntouched);
    return outcome;
}

// Whether the reply holds the item's name (any letter case), a blank and digits of `value` (IMAP
// numbers may carry leading zeros).
bool Spelled(std::string_view reply, std::uint32_t value) {
    constexpr std::string_view kItem = "TREEVALIDITY ";
    const std::string digits = std::to_string(value);
    for (std::size_t at = 0; at + kItem.size() <= reply.size(); ++at) {
        if (!sorvan::AsciiEqualIgnoreCase(reply.substr(at, kItem.size()), kItem)) {
            continue;
        }
        std::size_t from = at + kItem.size();
        while (from + 1 < reply.size() && reply[from] == '0' && reply[from + 1] >= '0' &&
               reply[from + 1] <= '9') {
            ++from;
        }
        if (reply.substr(from, digits.size()) == digits) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::uint8_t seed = input.Byte();
    const std::vector<std::uint8_t> rest = input.Take(size);
    const std::string reply(rest.begin(), rest.end());
    const Outcome first = Run(reply, seed, 64);
    if (first.result == S_OK) {
        Check(Spelled(reply, first.validity));
    }
    if (first.result == S_OK || first.result == E_FAIL || first.result == MAPI_E_NOT_FOUND) {
        Check(reply.find(std::string(kTag) + " ") != std::string::npos);
    }
    const Outcome second = Run(reply, static_cast<std::uint8_t>(seed ^ 0x5A), 9000);
    Check(first.result == second.result && first.validity == second.validity);
    return 0;
}
