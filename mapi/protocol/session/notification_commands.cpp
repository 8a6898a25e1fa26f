// The folder watcher's lines to the running idle command: a keep-alive, the end of the idle, and
// the folders the server reports changes for.
#include <cstdio>
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/format.h"
#include "mapi/runtime/error_names.h"
#include "mapi/protocol/session/imap_stub.h"

namespace sorvan {

namespace {

constexpr char kKeepAlive[] = "A\r\n";
constexpr char kEndIdle[] = "D\r\n";
constexpr std::int32_t kEndIdleReplySize = 1024;

}  // namespace

HRESULT CImapStub::SendIdleLines(std::string_view lines) {
    ClearModificationIdSeen();
    const HRESULT result = SendData(lines.data(), static_cast<std::int32_t>(lines.size()));
    if (FAILED(result)) {
        LogError("SendCommand(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
    }
    return result;
}

HRESULT CImapStub::SendKeepAlive() {
    return SendIdleLines(kKeepAlive);
}

HRESULT CImapStub::EndIdle() {
    const HRESULT result = SendIdleLines(kEndIdle);
    if (FAILED(result)) {
        return result;
    }
    char reply[kEndIdleReplySize];
    return ReceiveResponse(reply, static_cast<std::int32_t>(sizeof reply));
}

HRESULT CImapStub::SetWatchedFolders(std::set<std::pair<std::uint32_t, std::uint32_t>>* folders, bool add) {
    if (folders == nullptr) {
        return E_INVALIDARG;
    }
    HRESULT result = S_OK;
    std::string batch;
    batch.reserve(kWatchBatchSize);
    const auto write = [&]() {
        const HRESULT written = SendIdleLines(batch);
        batch.clear();
        return written;
    };
    for (const auto& [owner, folder] : *folders) {
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%c %u %u\r\n", add ? '+' : '-', owner, folder);
        batch.append(line, static_cast<std::size_t>(length));
        if (kWatchBatchSize - batch.size() <= kWatchBatchReserve) {
            result = write();
            if (FAILED(result)) {
                // A folder set half written is no set the server holds: the watcher starts
                // over with all of it.
                break;
            }
        }
    }
    if (SUCCEEDED(result) && !batch.empty()) {
        result = write();
    }
    folders->clear();
    return result;
}

}  // namespace sorvan
