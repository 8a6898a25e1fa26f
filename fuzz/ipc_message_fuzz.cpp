// The reader of the offline store's pipe: any bytes as one message (ReadIpcMessage). Each input
// sits in an allocation of exactly its size, so a read past it is caught. A loaded change signal
// saves back to the same message (bound flag, sizes and IDs), a folder signal likewise; every
// signal counted as live is uncounted when it goes, whatever the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mapi/offline/sync/sync_signals.h"

namespace {

class Counter final : public sorvan::LiveSignalCounter {
public:
    void CountLiveSignal(bool remote, int delta) override { (remote ? remote_ : local_) += delta; }
    int Total() const { return local_ + remote_; }

private:
    int local_ = 0;
    int remote_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > sorvan::kIpcMessageMax) {
        return 0;  // the pipe drops longer messages before they are read
    }
    std::vector<BYTE> message(data, data + size);
    message.shrink_to_fit();
    Counter counter;
    {
        std::unique_ptr<sorvan::RemoteMsgStoreSyncSignal> signal;
        const char* name = nullptr;
        const sorvan::IpcMessageKind kind = sorvan::ReadIpcMessage(
            message.data(), static_cast<ULONG>(message.size()), &counter, &signal, &name);
        if ((kind == sorvan::IpcMessageKind::kSignal) != (signal != nullptr)) {
            std::abort();
        }
        if (signal != nullptr) {
            const std::vector<BYTE> saved = sorvan::SaveIpcMessage(*signal);
            // The booleans are written back as 0/1: compare the rest of the message.
            auto* changed = sorvan::CastTo<sorvan::ObjectChangedSignal>(signal.get());
            const std::size_t flagsEnd = changed != nullptr ? 16 : 8;
            if (saved.size() != message.size() ||
                std::memcmp(saved.data() + flagsEnd, message.data() + flagsEnd, message.size() - flagsEnd) !=
                    0) {
                std::abort();
            }
        }
    }
    if (counter.Total() != 0) {
        std::abort();  // a live signal left counted
    }
    return 0;
}
