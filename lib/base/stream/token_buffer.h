// The tokenizers' own memory for the tokens that cannot be handed out as they lie in the reader's
// buffer (zero-terminated tokens that keep their delimiter, pieces, unfolded lines), and the zero
// byte a tokenizer may put for a while over the consumed delimiter of a stripped token.
//
// Terminating in place writes the reader's memory, so it is done only where that memory is known
// to be writable and nobody else's to read at that spot: a BufferedReaderImpl's own buffer and the
// block of a MemoryStream (which its creator gave as writable memory). Any other reader gets a
// copy; above all a ReadOnlyMemoryStream, whose block is the caller's const memory, is never
// written. The byte is put back before the tokenizer's next operation and before it lets go of the
// reader. In a BufferedReaderImpl only while the read position is still where the tokenizer left
// it: a caller that used the reader directly may have moved unread data over that spot, and
// writing the old byte back would corrupt it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "lib/base/stream/buffered_reader.h"

namespace sorvan {

class TokenBuffer {
public:
    TokenBuffer() = default;
    TokenBuffer(const TokenBuffer&) = delete;
    TokenBuffer& operator=(const TokenBuffer&) = delete;

    // Puts back a pending byte, then works with `reader` (which may be null); no reference is
    // taken: the tokenizer holds one.
    void Attach(BufferedReader* reader);
    // Restores the byte replaced by a terminator, if one is pending.
    void PutBack() {
        if (cutAt_ != nullptr) {
            Restore();
        }
    }

    // Room for `length` bytes and a zero byte after them, in the tokenizer's own memory; null with
    // ERROR_NOT_ENOUGH_MEMORY when it cannot be had.
    char* Room(std::int32_t length);
    // `length` bytes of `data` followed by a zero byte, in the tokenizer's own memory (or null).
    // Inline while the memory is big enough: the protocol client copies every reply line.
    char* Copy(const char* data, std::int32_t length) {
        if (length >= capacity_) {
            return CopyGrowing(data, length);
        }
        char* room = copy_.get();
        std::memcpy(room, data, static_cast<std::size_t>(length));
        room[length] = '\0';
        return room;
    }
    // Whether the reader's memory may take a terminator for a while.
    bool TerminatesInPlace() const { return inPlace_ != InPlace::kNever; }
    // Puts a zero byte at token[length], the first byte of a delimiter the tokenizer has consumed,
    // to be put back later; `readPosition` is where the reader now stands. Only where
    // TerminatesInPlace.
    void TerminateInPlace(char* token, std::int32_t length, const char* readPosition);

private:
    enum class InPlace {
        kNever,
        // The memory never moves: the byte always goes back.
        kFixedBlock,
        // The buffer may move under direct use: the byte goes back if the position is unchanged.
        kWhileUnmoved,
    };

    void Restore();
    char* CopyGrowing(const char* data, std::int32_t length);

    BufferedReader* reader_ = nullptr;
    InPlace inPlace_ = InPlace::kNever;
    std::unique_ptr<char[]> copy_;
    std::int32_t capacity_ = 0;
    char* cutAt_ = nullptr;
    char cutSaved_ = 0;
    const char* cutReadPosition_ = nullptr;
};

}  // namespace sorvan
