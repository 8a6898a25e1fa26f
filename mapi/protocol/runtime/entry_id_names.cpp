#include "mapi/protocol/runtime/entry_id_names.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "lib/base/stream/stream_print.h"
#include "mapi/runtime/diagnostic_names.h"

namespace sorvan {

namespace {

std::atomic<EntryIdDescriber> installed{nullptr};

// Beyond this a dump line would only grow: no entry ID of a store comes near it.
constexpr std::size_t kMaxHexBytes = 4096;

}  // namespace

void SetEntryIdDescriber(EntryIdDescriber describer) {
    installed.store(describer, std::memory_order_release);
}

EntryIdDescriber GetEntryIdDescriber() {
    return installed.load(std::memory_order_acquire);
}

std::string EntryIdDumpText(ULONG size, const BYTE* entryId, ProfileContext* context, std::size_t nameLimit,
                            std::size_t hexBytes) {
    if (const EntryIdDescriber describer = GetEntryIdDescriber(); describer != nullptr && nameLimit != 0) {
        std::vector<char> buffer(nameLimit);
        buffer[0] = '\0';
        const char* text = describer(size, entryId, context, buffer.data(), buffer.size());
        return text != nullptr ? text : "";
    }
    const std::size_t count = std::min<std::size_t>({size, hexBytes, kMaxHexBytes});
    std::vector<char> buffer(count * 3 + 1);
    return HexDump(static_cast<int>(count), entryId, buffer.data(), static_cast<int>(buffer.size()));
}

void WriteEntryIdPairs(Stream& stream, ProfileContext* context,
                       const std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>>& pairs) {
    for (const auto& [first, second] : pairs) {
        StreamPrintLine(
            stream, "    %-54s - %s",
            EntryIdDumpText(static_cast<ULONG>(first.size()), first.data(), context, 512).c_str(),
            EntryIdDumpText(static_cast<ULONG>(second.size()), second.data(), context, 512).c_str());
    }
}

}  // namespace sorvan
