// The "VYNGETNAME" answer from a hostile server: whatever the bytes, the reader stays inside the
// text and the records it was given, fills a result only with a complete record (a 16-byte set, a
// string name terminated), and answers S_OK or the malformed-answer result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"

using sorvan::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size == 0) {
        return 0;
    }
    static const bool installed = [] {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        return true;
    }();
    (void)installed;
    // The first byte picks how many entries are asked for (1 to 4), in reversed positions.
    const ULONG count = 1 + data[0] % 4;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    void* block = nullptr;
    if (MAPIAllocateBuffer(4 * (sizeof(MAPINAMEID*) + sizeof(MAPINAMEID)), &block) != S_OK) {
        return 0;
    }
    auto** results = static_cast<MAPINAMEID**>(block);
    auto* records = reinterpret_cast<MAPINAMEID*>(results + 4);
    for (int k = 0; k < 4; ++k) {
        results[k] = nullptr;
        records[k] = MAPINAMEID{};
    }
    const ULONG positions[] = {3, 2, 1, 0};
    const HRESULT result = ReadNamesReply(text, count, positions, records, results, block);
    Check(result == S_OK || result == SORVAN_E_FAILED_VYNGETNAME);
    for (int k = 0; k < 4; ++k) {
        const MAPINAMEID* name = results[k];
        if (name == nullptr) {
            continue;
        }
        Check(name >= records && name < records + count && name->lpguid != nullptr);
        if (name->ulKind == MNID_STRING) {
            const std::u16string_view wide(name->Kind.lpwstrName);
            Check(wide.size() * 2 <= kNamedPropNameByteLimit);
        } else {
            Check(name->ulKind == MNID_ID);
        }
    }
    MAPIFreeBuffer(block);
    return 0;
}
