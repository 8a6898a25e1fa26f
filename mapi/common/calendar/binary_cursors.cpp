/*
 * Takes little-endian values out of a borrowed byte range and builds such bytes in a buffer of its
 * own. The reader compares a request with the bytes left before it touches the output or the
 * position, so a caller can try something else after a refusal. Integers share one template on the
 * way in, and on the way out go through WriteLittle to WriteBytes, which keeps the bound. A write
 * failure lasts until Detach, so a run of writes can be checked once at its end.
 */
#include "mapi/common/calendar/binary_cursors.h"

#include <cstring>

namespace sorvan {

BinaryReader::BinaryReader(const std::uint8_t* data, std::size_t size)
    : data_(data), size_(data != nullptr ? size : 0) {}

namespace {

template <class T>
bool ReadLittle(const std::uint8_t* data, std::size_t size, std::size_t* position, T* value) {
    // The position never passes the size, so this subtraction cannot wrap, while adding to the
    // position could.
    if (size - *position < sizeof(T)) {
        return false;
    }
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Widened before the shift, which for the upper bytes would not fit an int. The bytes 34
        // 12 give 0x1234.
        result |= static_cast<std::uint64_t>(data[*position + i]) << (8 * i);
    }
    *value = static_cast<T>(result);
    *position += sizeof(T);
    return true;
}

}  // namespace

bool BinaryReader::Read8(std::uint8_t* value) {
    return ReadLittle(data_, size_, &position_, value);
}

bool BinaryReader::Read16(std::uint16_t* value) {
    return ReadLittle(data_, size_, &position_, value);
}

bool BinaryReader::Read32(std::uint32_t* value) {
    return ReadLittle(data_, size_, &position_, value);
}

bool BinaryReader::Read64(std::uint64_t* value) {
    return ReadLittle(data_, size_, &position_, value);
}

bool BinaryReader::ReadBytes(std::size_t count, std::vector<std::uint8_t>* bytes) {
    if (Remaining() < count) {
        return false;
    }
    bytes->assign(data_ + position_, data_ + position_ + count);
    position_ += count;
    return true;
}

bool BinaryReader::ReadBytes(std::size_t count, void* buffer) {
    if (Remaining() < count) {
        return false;
    }
    // memcpy must not be given null pointers even for no bytes, and an empty range may have a null
    // one.
    if (count != 0) {
        std::memcpy(buffer, data_ + position_, count);
    }
    position_ += count;
    return true;
}

bool BinaryReader::ReadText(std::size_t count, std::string* text) {
    if (Remaining() < count) {
        return false;
    }
    text->assign(reinterpret_cast<const char*>(data_ + position_), count);
    position_ += count;
    return true;
}

bool BinaryReader::ReadWide(std::size_t count, std::u16string* text) {
    // Halving the remainder avoids an overflow in 2 * count. Five bytes left allow two units.
    if (count > Remaining() / 2) {
        return false;
    }
    text->clear();
    for (std::size_t i = 0; i < count; ++i) {
        text->push_back(
            static_cast<char16_t>(data_[position_ + 2 * i] | (data_[position_ + 2 * i + 1] << 8)));
    }
    position_ += 2 * count;
    return true;
}

bool BinaryReader::Skip(std::size_t count) {
    if (Remaining() < count) {
        return false;
    }
    position_ += count;
    return true;
}

bool BinaryReader::Seek(std::size_t offset) {
    // The end itself is a valid position, with nothing remaining.
    if (offset > size_) {
        return false;
    }
    position_ = offset;
    return true;
}

// `bytes` may be at most 8, the size of the buffer.
bool BinaryWriter::WriteLittle(std::uint64_t value, int bytes) {
    std::uint8_t buffer[8];
    for (int i = 0; i < bytes; ++i) {
        buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return WriteBytes(buffer, static_cast<std::size_t>(bytes));
}

bool BinaryWriter::Write8(std::uint8_t value) {
    return WriteLittle(value, 1);
}

bool BinaryWriter::Write16(std::uint16_t value) {
    return WriteLittle(value, 2);
}

bool BinaryWriter::Write32(std::uint32_t value) {
    return WriteLittle(value, 4);
}

bool BinaryWriter::Write64(std::uint64_t value) {
    return WriteLittle(value, 8);
}

bool BinaryWriter::WriteBytes(const void* bytes, std::size_t count) {
    if (failed_ || count > bound_ - bytes_.size()) {
        failed_ = true;
        return false;
    }
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), begin, begin + count);
    return true;
}

bool BinaryWriter::WriteWide(const std::u16string& text) {
    // The whole text is measured first, so the unit writes below cannot stop halfway.
    if (failed_ || text.size() > (bound_ - bytes_.size()) / 2) {
        failed_ = true;
        return false;
    }
    for (const char16_t unit : text) {
        WriteLittle(unit, 2);
    }
    return true;
}

std::vector<std::uint8_t> BinaryWriter::Detach() {
    std::vector<std::uint8_t> bytes;
    if (!failed_) {
        bytes.swap(bytes_);
    }
    // After a failure the partial bytes are dropped here, and clearing the flag makes the writer
    // usable again.
    bytes_.clear();
    failed_ = false;
    return bytes;
}

}  // namespace sorvan
