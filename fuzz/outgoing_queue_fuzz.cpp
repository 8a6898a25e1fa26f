// The outgoing-queue reply parser over a reply cut into random reads.
//
// Input: the first byte: whether a second run with another cutting must agree (bit 0x80); the
// second byte seeds the sizes of the reads; the rest is the server's reply to a command tagged
// "A000001".
//
// Checked beyond "no crash": the result is one the parser's contract names, and how the reply is
// cut into reads changes neither the result nor the rows written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/chunk_sizes.h"
#include "mapi/protocol/reply/outgoing_queue_parser.h"
#include "mapi/protocol/reply/reply_tables_testing.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

struct Outcome {
    HRESULT result;
    std::vector<std::uint32_t> uids;
};

Outcome Run(const std::string& reply, std::uint8_t seed, std::size_t most) {
    sorvan::fuzz::PieceStream stream(reply, seed, most);
    ITableData* table = sorvan::testing::NewTableKeyedBy(PR_INSTANCE_KEY);
    Check(table != nullptr);
    Outcome outcome{};
    outcome.result = sorvan::testing::ReadQueueReply(&stream, "A000001", nullptr, table);
    for (ULONG i = 0;; ++i) {
        SRow* found = nullptr;
        if (FAILED(table->HrEnumRow(i, &found)) || found == nullptr) {
            break;
        }
        const BYTE* b = found->lpProps[0].Value.bin.lpb;
        outcome.uids.push_back(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
        MAPIFreeBuffer(found);
    }
    table->Release();
    const HRESULT result = outcome.result;
    Check(result == S_OK || result == MAPI_W_ERRORS_RETURNED || result == MAPI_E_NOT_FOUND ||
          result == SORVAN_E_FAILED_VYNFETCH || result == MAPI_E_CORRUPT_DATA ||
          result == MAPI_E_NETWORK_ERROR || result == E_OUTOFMEMORY);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::uint8_t control = input.Byte();
    const std::uint8_t seed = input.Byte();
    const std::vector<std::uint8_t> rest = input.Take(size);
    const std::string reply(rest.begin(), rest.end());
    const Outcome first = Run(reply, seed, 64);
    if ((control & 0x80) != 0) {
        const Outcome second = Run(reply, static_cast<std::uint8_t>(seed ^ 0x5A), 9000);
        Check(first.result == second.result);
        Check(first.uids == second.uids);
    }
    return 0;
}
