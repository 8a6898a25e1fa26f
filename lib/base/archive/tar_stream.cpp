#include "lib/base/archive/tar_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "lib/base/archive/tar_header.h"
#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_ptr.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

constexpr char kFileMode[] = "0000666";
constexpr char kDirectoryMode[] = "0000777";
constexpr char kZeroId[] = "0000000";
constexpr char kOwnerName[] = "sorvan";
// GNU magic and version: "ustar " then " \0".
constexpr char kGnuMagic[] = "ustar  ";

// A member's data stream held to the size its header announced: reads stop there, and an end
// before it fails instead of letting the next header slide into the data's place.
class FixedLengthData : public Stream {
public:
    FixedLengthData(Stream* data, std::int64_t length) : length_(length) { data_.Assign(AddStreamRef(data)); }

    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (count < 1 || position_ >= length_) {
            return 0;
        }
        const auto asked = static_cast<std::int32_t>(std::min<std::int64_t>(count, length_ - position_));
        const std::int32_t got = data_->Read(buffer, asked);
        if (got > 0) {
            // A stream that hands out more than asked gets no further than the announced size.
            position_ += std::min(got, asked);
            return std::min(got, asked);
        }
        if (got == 0) {
            shortEnd_ = true;
            SetLastError(ERROR_INVALID_DATA);
            return -1;
        }
        return got;
    }

    std::int32_t Write(const void*, std::int32_t) override {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }

    std::int64_t Seek(std::int64_t offset, int whence) override {
        std::int64_t target;
        if (!SeekTarget(offset, whence, position_, length_, &target)) {
            return -1;
        }
        if (target < 0 || target > length_) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
        const std::int64_t landed = data_->Seek(target, kSeekBegin);
        if (landed < 0) {
            return landed;
        }
        shortEnd_ = false;
        position_ = landed;
        return landed;
    }

    std::int64_t Size() override { return length_; }

    StreamState ReadState() override {
        if (shortEnd_) {
            return kStreamError;
        }
        return position_ >= length_ ? kStreamEnd : data_->ReadState();
    }

    StreamState WriteState() override { return kStreamError; }

private:
    StreamPtr data_;
    std::int64_t length_;
    std::int64_t position_ = 0;
    bool shortEnd_ = false;
};

bool IsUsableName(const char* name) {
    return name != nullptr && name[0] != '\0';
}

void PutText(std::span<char, kTarBlockSize> header, std::size_t offset, const char* text) {
    std::memcpy(header.data() + offset, text, std::strlen(text));
}

// The fields every header of ours shares; the checksum is sealed last, by the caller.
void FillHeader(std::span<char, kTarBlockSize> header, const char* name, std::size_t nameLength,
                char typeFlag, const char* mode, std::int64_t size, std::uint32_t modificationTime) {
    std::memcpy(header.data() + kTarNameOffset, name, std::min(nameLength, kTarNameSize));
    PutText(header, kTarModeOffset, mode);
    PutText(header, kTarUidOffset, kZeroId);
    PutText(header, kTarGidOffset, kZeroId);
    FormatTarNumber(header.subspan(kTarSizeOffset, kTarSizeSize), size);
    FormatTarNumber(header.subspan(kTarMtimeOffset, kTarMtimeSize), modificationTime);
    header[kTarTypeOffset] = typeFlag;
    std::memcpy(header.data() + kTarMagicOffset, kGnuMagic, sizeof kGnuMagic);
    PutText(header, kTarUnameOffset, kOwnerName);
    PutText(header, kTarGnameOffset, kOwnerName);
}

}  // namespace

MemoryStream* TarStream::MakeHeader(char typeFlag, std::int64_t size, std::uint32_t modificationTime,
                                    const char* name) {
    if (!IsUsableName(name) || size < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    const std::size_t nameLength = std::strlen(name);
    const std::size_t nameBlocks =
        nameLength > kTarNameSize ? (nameLength + kTarBlockSize - 1) / kTarBlockSize : 0;
    const std::size_t longNameBlocks = nameBlocks > 0 ? nameBlocks + 1 : 0;
    const auto total = static_cast<std::int64_t>((longNameBlocks + 1) * kTarBlockSize);
    auto* stream = new MemoryStream(total);
    std::int32_t capacity = 0;
    char* block = stream->GetBuffer(&capacity);
    if (longNameBlocks > 0) {
        const std::span<char, kTarBlockSize> longName(block, kTarBlockSize);
        FillHeader(longName, kTarLongLinkName, sizeof kTarLongLinkName - 1, kTarTypeLongName, kZeroId,
                   static_cast<std::int64_t>(nameLength), 0);
        SealTarHeader(longName);
        // The blocks were zeroed: a name that does not fill its last block is terminated there.
        std::memcpy(block + kTarBlockSize, name, nameLength);
        block += longNameBlocks * kTarBlockSize;
    }
    const std::span<char, kTarBlockSize> header(block, kTarBlockSize);
    FillHeader(header, name, nameLength, typeFlag, typeFlag == kTarTypeDirectory ? kDirectoryMode : kFileMode,
               size, modificationTime);
    SealTarHeader(header);
    return stream;
}

bool TarStream::AddOwned(Stream* stream) {
    StreamPtr owned(stream);
    return Add(stream);
}

int TarStream::AddDirectory(const char* name, std::uint32_t modificationTime) {
    MemoryStream* header = MakeHeader(kTarTypeDirectory, 0, modificationTime, name);
    return header != nullptr && AddOwned(header) ? 0 : -1;
}

int TarStream::AddFile(const char* name, std::uint32_t modificationTime, Stream* data) {
    StreamPtr owned(data);
    if (!IsUsableName(name) || data == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Without a size the header would announce a length the data does not have.
    const std::int64_t size = data->Size();
    if (size < 0) {
        return -1;
    }
    MemoryStream* header = MakeHeader(kTarTypeFile, size, modificationTime, name);
    if (header == nullptr) {
        return -1;
    }
    StreamPtr ownedHeader(header);
    // An entry goes in whole or not at all: a header without its data cannot be taken back, and
    // would leave the archive unreadable past it.
    std::int64_t end;
    if (size > std::numeric_limits<std::int64_t>::max() - kTarBlockSize ||
        __builtin_add_overflow(Size(), header->Size(), &end) ||
        __builtin_add_overflow(end, TarPaddedSize(size), &end)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    Add(header);
    if (size == 0) {
        return 0;
    }
    AddOwned(new FixedLengthData(data, size));
    const std::int64_t tail = size % kTarBlockSize;
    if (tail != 0) {
        AddOwned(new MemoryStream(kTarBlockSize - tail));
    }
    return 0;
}

int TarStream::Finish() {
    return AddOwned(new MemoryStream(2 * kTarBlockSize)) ? 0 : -1;
}

}  // namespace sorvan
