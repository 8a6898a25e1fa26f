// The growable byte buffer in which commands of variable length are assembled before they are
// sent: the named-property commands, the search and sort commands with their criteria, and the
// MIME text of the message converter. It knows the protocol's ways of carrying a string: a
// quoted string, a non-synchronising literal ("{n+}" CR LF and the bytes) and raw bytes.
//
// The buffer owns one private-heap block. No append reports an error: exhausted memory throws
// CAException(E_OUTOFMEMORY), and the destructor frees the block, so a buffer on the stack of the
// function that builds a command is released on every path. One buffer belongs to one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/mapi/com.h"

namespace sorvan {

// A counted byte string, the argument of the appends.
struct ByteSpan {
    // The whole 32-bit length.
    ByteSpan(const void* bytes, std::uint32_t length)
        : data(static_cast<const char*>(bytes)), length(length) {}
    // The 16-bit forms, for callers that carry 16-bit lengths: the length is taken modulo 65,536.
    // An argument of a wider type matches none of the three constructors better than the others,
    // so a length is never cut without the caller writing the narrow type.
    ByteSpan(const void* bytes, std::uint16_t length)
        : data(static_cast<const char*>(bytes)), length(length) {}
    ByteSpan(const void* bytes, std::int16_t length)
        : data(static_cast<const char*>(bytes)), length(static_cast<std::uint16_t>(length)) {}
    // The bytes of `text`; a text of 4 GiB or more throws CAException(E_OUTOFMEMORY).
    explicit ByteSpan(std::string_view text);

    const char* data;
    std::uint32_t length;
};

class CommandBuffer {
public:
    static constexpr std::uint32_t kInitialSize = 2048;
    // From this capacity on a growth adds at least half the block (Grow).
    static constexpr std::uint32_t kGeometricGrowthFrom = 65536;

    // Empty: no block until Init (or the first growth).
    CommandBuffer() = default;
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;
    ~CommandBuffer() { Free(); }

    // A new empty text in a block of kInitialSize bytes; a block held before is freed first.
    // Throws CAException(E_OUTOFMEMORY) (the buffer is then empty).
    void Init();
    // Returns the block to the private heap; the buffer is empty again. Harmless when empty.
    void Free();
    // Makes room for `n` more bytes. Up to 8,192 bytes the block doubles while that is enough;
    // past that (or when doubling is not enough) it takes the text plus `n`, rounded down to a
    // multiple of 128, plus 512. The text is kept. Throws CAException(E_OUTOFMEMORY) when the
    // block cannot be had or its size would not fit in 32 bits; the buffer is then unchanged.
    void Grow(std::uint32_t n);

    // One byte.
    CommandBuffer& AppendChar(char c);
    // CR LF.
    CommandBuffer& AppendCRLF();
    // A NUL-terminated text without its terminator.
    CommandBuffer& Append(const char* text);
    // The bytes, raw.
    CommandBuffer& AppendBytes(ByteSpan span);
    // The decimal digits of `value` (a negative int arrives as its unsigned equivalent).
    CommandBuffer& AppendNumber(std::uint32_t value);
    // A quoted string: '"', the bytes with a backslash before every special byte (NUL, LF, CR,
    // '"', '\\' and 0x80-0xFF), '"'.
    CommandBuffer& AppendQuoted(ByteSpan span);
    // The bytes as a quoted string when none is special, otherwise as a literal.
    CommandBuffer& AppendAString(ByteSpan span);
    // A non-synchronising literal: "{n+}" CR LF, then the n bytes raw.
    CommandBuffer& AppendLiteral(ByteSpan span);
    // The UTF-16 text as UTF-8 in a literal announcing its whole length. 0 on success; -1 when
    // the text cannot be converted or its block allocated, and then nothing is appended.
    int AppendLiteralW(LPCWSTR text);
    // The text of `other` (which becomes zero-terminated, see Terminate). Appending a buffer to
    // itself does nothing.
    CommandBuffer& AppendBuffer(CommandBuffer& other);

    // Drops the text past `length` bytes, so a writer can take back what it tried; a length at or
    // past the end of the text changes nothing.
    void Truncate(std::uint32_t length);

    // Writes a NUL at the write position, growing by one byte when the block is full, and
    // returns the text, now zero-terminated; the write position does not move.
    const char* Terminate();

    char* Data() const { return base_; }
    // Where the next byte goes.
    char* WritePosition() const { return write_; }
    std::uint32_t Length() const { return static_cast<std::uint32_t>(write_ - base_); }
    std::uint32_t Capacity() const { return static_cast<std::uint32_t>(end_ - base_); }
    std::uint32_t FreeSpace() const { return static_cast<std::uint32_t>(end_ - write_); }
    std::string_view Text() const { return {base_, Length()}; }

private:
    // Copies `length` bytes at the write position; the room must be there.
    void Put(const char* bytes, std::uint32_t length);

    char* base_ = nullptr;       // start of the block
    char* end_ = nullptr;        // one past its last byte
    char* write_ = nullptr;      // where the next byte goes; base_ <= write_ <= end_
    char* dataStart_ = nullptr;  // first byte kept on growth; equal to base_
};

}  // namespace sorvan
