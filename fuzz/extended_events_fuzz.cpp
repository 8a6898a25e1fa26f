// The decoding of extended events, which every store of the mailbox receives from every other:
// random event numbers, sizes and bytes on either side. A change or a sent message is decoded only
// from a block of exactly its size, and then holds the block's bytes; nothing reads past the block.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "mapi/msgstore/ms_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    fuzz::Input input(data, size);
    const bool spoolerSide = (input.Byte() & 1) != 0;
    // Mostly the provider's own numbers, sometimes any.
    const std::uint8_t pick = input.Byte();
    const ULONG number = (pick & 0x80) != 0 ? input.Word() : static_cast<ULONG>(pick % 9);
    const std::vector<std::uint8_t> bytes = input.Take(size);
    // The block sits at the end of its own allocation, so that a read past it is caught.
    std::vector<BYTE> block(bytes.begin(), bytes.end());
    EXTENDED_NOTIFICATION event{};
    event.ulEvent = number;
    event.cb = static_cast<ULONG>(block.size());
    event.pbEventParameters = block.empty() ? nullptr : block.data();
    const DecodedExtendedEvent decoded = DecodeExtendedEvent(event, spoolerSide);
    switch (decoded.action) {
        case ExtendedAction::kServerChange:
            fuzz::Check(number == kEventWatcherChange && block.size() == sizeof(ServerObjectEvent));
            fuzz::Check(std::memcmp(&decoded.change, block.data(), block.size()) == 0);
            break;
        case ExtendedAction::kMessageSent:
            fuzz::Check(number == kEventMessageSent && !spoolerSide && block.size() == kMessageBlockSize);
            fuzz::Check(std::memcmp(&decoded.change.entry, block.data(), kStoreEntryIdSize) == 0);
            fuzz::Check(std::memcmp(&decoded.change.parent, block.data() + kStoreEntryIdSize,
                                    kStoreEntryIdSize) == 0);
            fuzz::Check(decoded.change.kind == kObjectDeleted && decoded.change.type == MAPI_MESSAGE);
            break;
        case ExtendedAction::kRefresh:
            fuzz::Check(number == kEventConnectionRestored);
            break;
        case ExtendedAction::kQueueMessage:
            fuzz::Check(number == kEventMessageSubmitted && spoolerSide && block.size() == kMessageBlockSize);
            fuzz::Check(std::memcmp(&decoded.submitted, block.data(), block.size()) == 0);
            break;
        case ExtendedAction::kReceiveFolder:
            fuzz::Check(number == kEventReceiveFolderSet && block.size() == kReceiveFolderBlockSize);
            fuzz::Check(std::memcmp(&decoded.receiveFolder, block.data(), block.size()) == 0);
            break;
        case ExtendedAction::kOtherSide:
        case ExtendedAction::kDrop:
            fuzz::Check(number != kEventWatcherChange || block.size() != sizeof(ServerObjectEvent));
            fuzz::Check(number != kEventConnectionRestored);
            break;
    }
    return 0;
}
