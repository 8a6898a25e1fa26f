// The synchroniser's listener on the server store (FolderWrapperAdviseSink::OnNotify), which hears
// every event of every store of the mailbox: arrays of notifications of any event type, extended
// event, parameter size and block. Each block sits in an allocation of exactly its size (or is
// absent), so a read past it is caught. The calls the synchroniser receives are those of a model
// that reads the block at its documented offsets, and the profile's first error time follows the
// last connection event.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/offline/folder_wrapper_advise_sink.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"

namespace {

using sorvan::OfflineChange;
using sorvan::testing::RecordingSync;
using Bytes = RecordingSync::Bytes;
using Call = RecordingSync::Call;
using Method = RecordingSync::Method;

std::uint32_t Read32(const Bytes& block, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, block.data() + at, 4);
    return value;
}

// A 36-byte entry ID of the block, with bytes 32-35 cleared for a folder (type nibble 3).
Bytes EntryAt(const Bytes& block, std::size_t at) {
    Bytes id(block.begin() + static_cast<std::ptrdiff_t>(at),
             block.begin() + static_cast<std::ptrdiff_t>(at) + 36);
    if ((id[21] & 0x0F) == 3) {
        std::memset(id.data() + 32, 0, 4);
    }
    return id;
}

Call Made(Method method, OfflineChange kind, Bytes id) {
    Call call;
    call.method = method;
    call.kind = kind;
    call.entryId = std::move(id);
    return call;
}

// What the synchroniser should hear of one extended event 4 with a 92-byte block.
void Expect(const Bytes& block, std::vector<Call>* calls) {
    const std::uint32_t change = Read32(block, 76);
    const std::uint32_t type = Read32(block, 80);
    if (type == 3) {
        if (change == 4) {
            calls->push_back(Made(Method::kRemoteObjChanged, OfflineChange::kModified, EntryAt(block, 0)));
        }
        if (change == 4 || change == 8) {
            calls->push_back(
                Made(Method::kCheckRemoteHierarchy, OfflineChange::kNotChanged, EntryAt(block, 36)));
        }
        return;
    }
    if (type != 5 || (change != 4 && change != 8 && change != 16)) {
        return;
    }
    // A modification without the properties' mark (0x400) changed the flags alone.
    const bool properties = (Read32(block, 72) & 0x400) != 0;
    const OfflineChange kind = change == 4   ? OfflineChange::kCreated
                               : change == 8 ? OfflineChange::kDeleted
                               : properties  ? OfflineChange::kModified
                                             : OfflineChange::kFlagsModified;
    Call call = Made(Method::kRemoteObjChanged, kind, EntryAt(block, 0));
    call.folderEntryId = EntryAt(block, 36);
    call.withFolder = true;
    calls->push_back(std::move(call));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    static RecordingSync sync;
    static ProfileContext context;
    sync.Clear();
    context.SetFirstErrorDate(0);
    fuzz::Input input(data, size);

    const std::size_t count = input.Byte() % 9;
    std::vector<std::unique_ptr<Bytes>> blocks;
    std::vector<NOTIFICATION> notifications(count);
    std::vector<Call> expected;
    int lastConnection = 0;  // 6 or 7: the last connection event
    for (NOTIFICATION& notification : notifications) {
        const std::uint8_t kind = input.Byte();
        notification.ulEventType = (kind & 0x80) != 0 ? input.Word() : fnevExtended;
        const std::uint8_t pick = input.Byte();
        const ULONG event = (pick & 0x80) != 0 ? input.Word() : static_cast<ULONG>(pick % 9);
        notification.info.ext.ulEvent = event;
        std::unique_ptr<Bytes> block;
        switch (input.Byte() % 4) {
            case 0:  // none
                break;
            case 1:  // a size without a block
                notification.info.ext.cb = 92;
                break;
            case 2:
                block = std::make_unique<Bytes>(92, 0);
                break;
            default:
                block = std::make_unique<Bytes>(input.Byte(), 0);
                break;
        }
        if (block != nullptr) {
            const Bytes bytes = input.Take(block->size());
            std::copy(bytes.begin(), bytes.end(), block->begin());
            notification.info.ext.cb = static_cast<ULONG>(block->size());
            notification.info.ext.pbEventParameters = block->empty() ? nullptr : block->data();
        }
        if (notification.ulEventType == fnevExtended) {
            if (event == 6 || event == 7) {
                lastConnection = static_cast<int>(event);
            } else if (event == 1) {
                expected.push_back(Made(Method::kObjectSubmitted, OfflineChange::kNotChanged, {}));
            } else if (event == 4 && block != nullptr && block->size() == 92) {
                Expect(*block, &expected);
            }
        }
        blocks.push_back(std::move(block));
    }

    auto* sink = new FolderWrapperAdviseSink(sync, context);
    fuzz::Check(sink->OnNotify(static_cast<ULONG>(count), count == 0 ? nullptr : notifications.data()) == 0);
    fuzz::Check(sink->Release() == 0);
    fuzz::Check(sync.Calls() == expected);
    fuzz::Check((context.FirstErrorDate() != 0) == (lastConnection == 6));
    return 0;
}
