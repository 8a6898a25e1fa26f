#include "mapi/protocol/command/command_buffer.h"

#include <array>
#include <cstring>
#include <memory>

#include "mapi/values/ca_exception.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"

namespace sorvan {
namespace {

// The bytes a quoted string cannot carry as they are: NUL, LF, CR, '"', '\\' and 0x80-0xFF.
constexpr unsigned char kSpecialBytes[] = {0x00, 0x0A, 0x0D, 0x22, 0x5C};
constexpr unsigned kFirstHighByte = 0x80;

// One bit per byte value, filled once from the table above.
class SpecialByteSet {
public:
    constexpr SpecialByteSet() {
        for (unsigned char byte : kSpecialBytes) {
            Set(byte);
        }
        for (unsigned byte = kFirstHighByte; byte <= 0xFF; ++byte) {
            Set(byte);
        }
    }
    constexpr bool Contains(unsigned char byte) const { return (words_[byte >> 5] >> (byte & 31)) & 1; }

private:
    constexpr void Set(unsigned byte) { words_[byte >> 5] |= std::uint32_t{1} << (byte & 31); }

    std::array<std::uint32_t, 8> words_{};
};

constexpr SpecialByteSet kSpecial;

bool IsSpecial(char byte) {
    return kSpecial.Contains(static_cast<unsigned char>(byte));
}

bool HasSpecial(ByteSpan span) {
    for (std::uint32_t k = 0; k < span.length; ++k) {
        if (IsSpecial(span.data[k])) {
            return true;
        }
    }
    return false;
}

struct HeapBlockFree {
    void operator()(char* block) const { HeapFreeBlock(&block); }
};
using HeapText = std::unique_ptr<char, HeapBlockFree>;

// Sizes whose arithmetic would leave 32 bits fail like exhausted memory: no block that size
// could be had, and a wrapped size would be smaller than the text it must hold.
[[noreturn]] void ThrowOutOfMemory() {
    throw CAException(E_OUTOFMEMORY);
}

std::uint32_t CheckedLength(std::size_t length) {
    if (length > UINT32_MAX) {
        ThrowOutOfMemory();
    }
    return static_cast<std::uint32_t>(length);
}

}  // namespace

ByteSpan::ByteSpan(std::string_view text) : data(text.data()), length(CheckedLength(text.size())) {}

void CommandBuffer::Init() {
    Free();
    void* block = nullptr;
    if (FAILED(HeapAllocBlock(kInitialSize, &block))) {
        ThrowOutOfMemory();
    }
    base_ = static_cast<char*>(block);
    write_ = base_;
    dataStart_ = base_;
    end_ = base_ + kInitialSize;
}

void CommandBuffer::Free() {
    HeapFreeBlock(&base_);
    end_ = nullptr;
    write_ = nullptr;
    dataStart_ = nullptr;
}

void CommandBuffer::Grow(std::uint32_t n) {
    // The rule is one of 32-bit sizes; it is worked in 64 bits so that a huge request fails
    // instead of wrapping round to a block smaller than the text.
    const std::uint64_t needed = std::uint64_t{n} + Length();
    const std::uint64_t doubled = 2 * std::uint64_t{Capacity()};
    std::uint64_t size = doubled > needed && doubled < 8192 ? doubled : needed - needed % 128 + 512;
    // Past 64 KiB a step just large enough for the request would copy the whole text again every
    // few hundred bytes: a command of megabytes written in small appends (criteria of tens of
    // thousands of members, a message's MIME text line by line) would cost time quadratic in its
    // length. There the block grows by at least half, while that still fits the 32-bit sizes.
    const std::uint64_t half = std::uint64_t{Capacity()} + Capacity() / 2;
    if (Capacity() >= kGeometricGrowthFrom && half > size && half <= UINT32_MAX) {
        size = half;
    }
    if (size > UINT32_MAX) {
        ThrowOutOfMemory();
    }
    void* block = nullptr;
    if (FAILED(HeapAllocBlock(static_cast<std::size_t>(size), &block))) {
        ThrowOutOfMemory();
    }
    char* grown = static_cast<char*>(block);
    const std::size_t offset = static_cast<std::size_t>(write_ - base_);
    // The kept text runs from the data start, which is the block's start.
    if (write_ != dataStart_) {
        std::memcpy(grown, dataStart_, static_cast<std::size_t>(write_ - dataStart_));
    }
    HeapFreeBlock(&base_);
    base_ = grown;
    dataStart_ = grown;
    write_ = grown + offset;
    end_ = grown + size;
}

void CommandBuffer::Put(const char* bytes, std::uint32_t length) {
    std::memcpy(write_, bytes, length);
    write_ += length;
}

CommandBuffer& CommandBuffer::AppendChar(char c) {
    if (write_ == end_) {
        Grow(1);
    }
    *write_++ = c;
    return *this;
}

CommandBuffer& CommandBuffer::AppendCRLF() {
    if (FreeSpace() < 2) {
        Grow(2);
    }
    Put("\r\n", 2);
    return *this;
}

CommandBuffer& CommandBuffer::Append(const char* text) {
    return AppendBytes(ByteSpan(text, CheckedLength(std::strlen(text))));
}

CommandBuffer& CommandBuffer::AppendBytes(ByteSpan span) {
    if (span.length == 0) {
        return *this;
    }
    if (span.length >= FreeSpace()) {
        Grow(span.length);
    }
    Put(span.data, span.length);
    return *this;
}

CommandBuffer& CommandBuffer::AppendNumber(std::uint32_t value) {
    char digits[10];
    char* first = digits + sizeof digits;
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return AppendBytes(ByteSpan(first, static_cast<std::uint32_t>(digits + sizeof digits - first)));
}

CommandBuffer& CommandBuffer::AppendQuoted(ByteSpan span) {
    if (FreeSpace() <= 2) {
        Grow(2);
    }
    *write_++ = '"';
    std::uint32_t run = 0;
    for (std::uint32_t k = 0; k < span.length; ++k) {
        if (!IsSpecial(span.data[k])) {
            continue;
        }
        AppendBytes(ByteSpan(span.data + run, k - run));
        if (FreeSpace() <= 2) {
            Grow(2);
        }
        *write_++ = '\\';
        *write_++ = span.data[k];
        run = k + 1;
    }
    AppendBytes(ByteSpan(span.data + run, span.length - run));
    return AppendChar('"');
}

CommandBuffer& CommandBuffer::AppendAString(ByteSpan span) {
    // Without special bytes the quoted form is the bytes between two double quotes.
    return HasSpecial(span) ? AppendLiteral(span) : AppendQuoted(span);
}

CommandBuffer& CommandBuffer::AppendLiteral(ByteSpan span) {
    AppendChar('{');
    AppendNumber(span.length);
    if (FreeSpace() <= 4) {
        Grow(4);
    }
    Put("+}\r\n", 4);
    return AppendBytes(span);
}

int CommandBuffer::AppendLiteralW(LPCWSTR text) {
    ULONG size = 0;
    if (FAILED(ConvertToMultiByte(nullptr, &size, text, CP_UTF8)) || size == 0) {
        return -1;
    }
    void* block = nullptr;
    if (FAILED(HeapAllocBlock(size, &block))) {
        return -1;
    }
    // Freed on every path, a growth that throws included.
    const HeapText utf8(static_cast<char*>(block));
    if (FAILED(ConvertToMultiByte(utf8.get(), &size, text, CP_UTF8)) || size == 0) {
        return -1;
    }
    // The whole length without the terminator: a 16-bit length would announce and copy only
    // part of a text of 64 KiB or more, and the server would read the rest as command.
    AppendLiteral(ByteSpan(utf8.get(), static_cast<std::uint32_t>(size - 1)));
    return 0;
}

CommandBuffer& CommandBuffer::AppendBuffer(CommandBuffer& other) {
    if (&other == this) {
        return *this;
    }
    other.Terminate();
    const auto length = static_cast<std::uint32_t>(other.write_ - other.dataStart_);
    if (length >= FreeSpace()) {
        Grow(length);
    }
    if (length != 0) {
        Put(other.dataStart_, length);
    }
    return *this;
}

void CommandBuffer::Truncate(std::uint32_t length) {
    if (length < Length()) {
        write_ = base_ + length;
    }
}

const char* CommandBuffer::Terminate() {
    // A full block (or none) has no byte for the terminator; writing it at the end would
    // overrun the block.
    if (write_ == end_) {
        Grow(1);
    }
    *write_ = '\0';
    return base_;
}

}  // namespace sorvan
