// Bounded byte cursors for Outlook's little-endian calendar structures: a reader that never reads
// past its range and a writer whose buffer grows up to a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvan {

class BinaryReader {
public:
    // Borrows [data, data + size); a null pointer is an empty range.
    BinaryReader(const std::uint8_t* data, std::size_t size);

    // Each read happens only when all its bytes lie in the range; otherwise nothing is read, the
    // position stays and the result is false.
    bool Read8(std::uint8_t* value);
    bool Read16(std::uint16_t* value);
    bool Read32(std::uint32_t* value);
    bool Read64(std::uint64_t* value);
    bool ReadBytes(std::size_t count, std::vector<std::uint8_t>* bytes);
    bool ReadBytes(std::size_t count, void* buffer);
    // `count` bytes as a text (terminator added by the string).
    bool ReadText(std::size_t count, std::string* text);
    // `count` UTF-16 units, little-endian.
    bool ReadWide(std::size_t count, std::u16string* text);
    bool Skip(std::size_t count);
    bool Seek(std::size_t offset);

    std::size_t Offset() const { return position_; }
    std::size_t Remaining() const { return size_ - position_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

class BinaryWriter {
public:
    // The structures a writer builds stay below 1 MiB (a few thousand exceptions).
    static constexpr std::size_t kDefaultBound = 1u << 20;

    explicit BinaryWriter(std::size_t bound = kDefaultBound) : bound_(bound) {}

    // Each write is all or nothing: false once the bound would be passed, and from then on every
    // write fails (the writer is spoilt: a structure missing a field is no structure).
    bool Write8(std::uint8_t value);
    bool Write16(std::uint16_t value);
    bool Write32(std::uint32_t value);
    bool Write64(std::uint64_t value);
    bool WriteBytes(const void* bytes, std::size_t count);
    bool WriteWide(const std::u16string& text);

    bool Failed() const { return failed_; }
    std::size_t Size() const { return bytes_.size(); }
    // The bytes written, or none once a write failed; the writer is empty afterwards.
    std::vector<std::uint8_t> Detach();

private:
    bool WriteLittle(std::uint64_t value, int bytes);

    std::vector<std::uint8_t> bytes_;
    std::size_t bound_;
    bool failed_ = false;
};

}  // namespace sorvan
