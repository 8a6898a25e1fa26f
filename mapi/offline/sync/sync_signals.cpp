/*
 * Turns change and folder signals into the pipe's flat byte messages and back. SaveIpcMessage puts
 * the type in front of what the signal's Save wrote; ReadIpcMessage picks a class by that type and
 * lets its Load fill an empty instance, which reaches the caller only when Load accepts the
 * payload. A change signal also keeps a count in a LiveSignalCounter: plus one when it is built
 * with a counter or loads a message flagged as bound, minus one on destruction. The counter is
 * held by plain pointer, so it has to outlive the signals counted in it.
 */
#include "mapi/offline/sync/sync_signals.h"

#include <cstring>

namespace sorvan {

namespace {

// Shifts fix the order at lowest byte first whatever the machine's own, and `at` needs no
// alignment: 0x0102 is stored as 02 01 00 00.
void Put32(BYTE* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

std::uint32_t Get32(const BYTE* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::vector<BYTE> Copy(ULONG size, const BYTE* bytes) {
    return bytes != nullptr && size > 0 ? std::vector<BYTE>(bytes, bytes + size) : std::vector<BYTE>();
}

}  // namespace

// ---- ObjectChangedSignal ----

ObjectChangedSignal::ObjectChangedSignal(LiveSignalCounter& counter, bool remote, int kind, ULONG size,
                                         const BYTE* entryId, ULONG folderSize, const BYTE* folderEntryId)
    : receiver_(&counter),
      counted_(&counter),
      remote_(remote),
      kind_(kind),
      entryId_(Copy(size, entryId)),
      folderEntryId_(Copy(folderSize, folderEntryId)) {
    // remote_ must not change while counted_ is set: Unbind takes the count off the side remote_
    // names then.
    counted_->CountLiveSignal(remote_, 1);
}

std::unique_ptr<ObjectChangedSignal> ObjectChangedSignal::HierarchyCheck(bool remote, bool child, ULONG size,
                                                                         const BYTE* folderEntryId) {
    // make_unique cannot reach the private constructor. The signal keeps kind 7 and no counter, so
    // Save writes it as unbound and its destructor subtracts nothing.
    std::unique_ptr<ObjectChangedSignal> signal(new ObjectChangedSignal());
    signal->remote_ = remote;
    signal->child_ = child;
    signal->entryId_ = Copy(size, folderEntryId);
    return signal;
}

ObjectChangedSignal::~ObjectChangedSignal() {
    Unbind();
}

void ObjectChangedSignal::Unbind() {
    if (counted_ != nullptr) {
        counted_->CountLiveSignal(remote_, -1);
        counted_ = nullptr;
    }
}

bool ObjectChangedSignal::Save(BYTE* buffer, ULONG* capacity) const {
    // The first ID is the folder when the changed item is given too.
    const std::vector<BYTE>& first = folderEntryId_.empty() ? entryId_ : folderEntryId_;
    const std::vector<BYTE>* second = folderEntryId_.empty() ? nullptr : &entryId_;
    const std::uint64_t needed = 24 + first.size() + (second != nullptr ? second->size() : 0);
    // Read before *capacity is overwritten; compared with the new value, the check below would
    // always pass and the copies could run past the buffer.
    const ULONG offered = *capacity;
    *capacity = needed > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(needed);
    if (buffer == nullptr || needed > offered) {
        return false;
    }
    // Only the fact of being counted travels; the reader counts in a counter of its own.
    Put32(buffer, counted_ != nullptr ? 1 : 0);
    Put32(buffer + 4, remote_ ? 0 : 1);
    Put32(buffer + 8, child_ ? 1 : 0);
    Put32(buffer + 12, static_cast<std::uint32_t>(kind_));
    Put32(buffer + 16, static_cast<std::uint32_t>(first.size()));
    Put32(buffer + 20, static_cast<std::uint32_t>(second != nullptr ? second->size() : 0));
    if (!first.empty()) {
        std::memcpy(buffer + 24, first.data(), first.size());
    }
    if (second != nullptr && !second->empty()) {
        std::memcpy(buffer + 24 + first.size(), second->data(), second->size());
    }
    return true;
}

bool ObjectChangedSignal::Load(const BYTE* buffer, ULONG size) {
    // Only a fresh signal loads: one that holds IDs or counts already would be overwritten.
    if (kind_ != 7 || !entryId_.empty() || !folderEntryId_.empty() || counted_ != nullptr || size < 24 ||
        buffer == nullptr) {
        return false;
    }
    // Nothing is assigned until the last check has passed, so a refused payload leaves the signal
    // fresh.
    const std::uint32_t kind = Get32(buffer + 12);
    const std::uint64_t firstSize = Get32(buffer + 16);
    // The first size is checked before it is subtracted, so the remainder cannot go below zero: in
    // a 64-byte payload a first size of 41 already fails against 40.
    const std::uint64_t secondSize = Get32(buffer + 20);
    // In 64 bits: in 32, a first size near 4 GiB wraps the sum back to the message's length.
    if (firstSize > size - 24 || secondSize != size - 24 - firstSize || kind > 7) {
        return false;
    }
    // An item without its folder: no writer sends it, and it would read as a change of the item.
    if (firstSize == 0 && secondSize != 0) {
        return false;
    }
    // The sizes now add up to size - 24, so both ranges stay inside: 64 bytes with a first size of
    // 16 split into bytes 24-39 and 40-63.
    std::vector<BYTE> first(buffer + 24, buffer + 24 + firstSize);
    std::vector<BYTE> second(buffer + 24 + firstSize, buffer + size);
    remote_ = Get32(buffer + 4) == 0;
    child_ = Get32(buffer + 8) != 0;
    kind_ = static_cast<int>(kind);
    if (second.empty()) {
        entryId_ = std::move(first);
    } else {
        folderEntryId_ = std::move(first);
        entryId_ = std::move(second);
    }
    // Counting comes last: remote_ must be set to pick the side, and no refusal may follow that
    // would leave a count behind. Flag values other than 1 load as unbound.
    if (Get32(buffer) == 1 && receiver_ != nullptr) {
        counted_ = receiver_;
        counted_->CountLiveSignal(remote_, 1);
    }
    return true;
}

// ---- GenericFolderSignal ----

GenericFolderSignal::GenericFolderSignal(bool remote, ULONG size, const BYTE* folderEntryId)
    : remote_(remote), entryId_(Copy(size, folderEntryId)) {}

bool GenericFolderSignal::Save(BYTE* buffer, ULONG* capacity) const {
    const std::uint64_t needed = 8 + entryId_.size();
    const ULONG offered = *capacity;
    *capacity = needed > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(needed);
    if (buffer == nullptr || needed > offered) {
        return false;
    }
    Put32(buffer, remote_ ? 0 : 1);
    Put32(buffer + 4, static_cast<std::uint32_t>(entryId_.size()));
    if (!entryId_.empty()) {
        std::memcpy(buffer + 8, entryId_.data(), entryId_.size());
    }
    return true;
}

bool GenericFolderSignal::Load(const BYTE* buffer, ULONG size) {
    if (!entryId_.empty() || size < 8 || buffer == nullptr) {
        return false;
    }
    const std::uint64_t cb = Get32(buffer + 4);
    // The size is at least 8 here, so the subtraction cannot wrap. The ID must fill the rest
    // exactly; trailing bytes are refused too.
    if (cb != static_cast<std::uint64_t>(size) - 8) {
        return false;
    }
    remote_ = Get32(buffer) == 0;
    entryId_.assign(buffer + 8, buffer + size);
    return true;
}

bool RetryDownloadFolderSignal::Save(BYTE*, ULONG* capacity) const {
    *capacity = 0;
    return false;
}

// ---- Messages ----

std::vector<BYTE> SaveIpcMessage(const RemoteMsgStoreSyncSignal& signal) {
    std::vector<BYTE> message(kIpcMessageMax);
    ULONG capacity = kIpcPayloadMax;
    if (!signal.Save(message.data() + 4, &capacity)) {
        return {};
    }
    Put32(message.data(), signal.IpcType());
    // Save has replaced capacity with the bytes it wrote: a 16-byte object ID alone gives 24 + 16
    // = 40, hence a message of 44.
    message.resize(4 + capacity);
    return message;
}

IpcMessageKind ReadIpcMessage(const BYTE* message, ULONG size, LiveSignalCounter* receiver,
                              std::unique_ptr<RemoteMsgStoreSyncSignal>* signal, const char** className) {
    // Cleared first, so that a caller reusing its pointer never finds the previous message's
    // signal after a failure.
    signal->reset();
    *className = "";
    if (message == nullptr || size < 4) {
        return IpcMessageKind::kTooShort;
    }
    std::unique_ptr<RemoteMsgStoreSyncSignal> built;
    switch (Get32(message)) {
        case kIpcStop:
            return IpcMessageKind::kStop;
        case kIpcObjectChanged:
            built = std::make_unique<ObjectChangedSignal>(receiver);
            break;
        case kIpcCompactFolder:
            built = std::make_unique<CompactFolderSignal>();
            break;
        case kIpcSynchronizeSearchFolder:
            built = std::make_unique<SynchronizeSearchFolderSignal>();
            break;
        // Built although its Load always refuses: the caller then gets kRefused with the class
        // name instead of kUnknownType.
        case kIpcRetryDownloadFolder:
            built = std::make_unique<RetryDownloadFolderSignal>();
            break;
        default:
            return IpcMessageKind::kUnknownType;
    }
    *className = built->ClassName();
    if (!built->Load(message + 4, size - 4)) {
        return IpcMessageKind::kRefused;
    }
    *signal = std::move(built);
    return IpcMessageKind::kSignal;
}

}  // namespace sorvan
