// Splits what a BufferedReader delivers into lines, handing each out in place inside the reader's
// buffer. Every reply line of the protocol client, literal trailers and request lines are read
// through one.
//
// A token is the bytes up to and including the first delimiter (DelimiterRule), or a piece of a
// line: the first `limit` bytes of a longer one, the bytes before a delimiter that would end past
// the limit, the whole buffer when it is full, the rest of the data at its end, or what has arrived
// when the reader times out (handed out again, with what follows, by the next call). The scan
// goes on where the previous call stopped, so a line arriving in many reads is scanned once.
//
// Speed: a line that lies whole in the bytes the reader publishes (its window: memory streams and
// BufferedReaderImpl) is found with one search and taken without a call to the reader; only a
// refill goes through Peek. The search keeps the lead bits of the 64 bytes past the line it found,
// so the next short line often needs no compare at all.
//
// Zero termination: a token that keeps its delimiter, and a piece, is a copy in the tokenizer's
// own buffer; a stripped token is terminated over its consumed delimiter where the reader's memory
// allows it (TokenBuffer), else copied too. The caller's memory under a ReadOnlyMemoryStream is
// never written.
//
// Ownership: the tokenizer holds one reference to its reader. A stream that is already a
// BufferedReader (a memory stream, a buffered reader the caller keeps) is read directly; any other
// is wrapped in a BufferedReaderImpl of 4096 bytes.
#pragma once

#include <cstdint>

#include "lib/base/stream/buffered_tokenizer.h"
#include "lib/base/stream/delimiter_rule.h"

namespace sorvan {

class LineTokenizer : public BufferedTokenizer {
public:
    // Reads `stream` (which may be null) with `flags`; kTokenZeroTerminate is set from
    // `nulTerminate`.
    LineTokenizer(Stream* stream, std::uint32_t flags, bool nulTerminate);
    // Without a stream (attach one with SetStream), every flag bit set.
    LineTokenizer();

    static ClassIdentifier ClassId() { return ClassIdOf<LineTokenizer>(); }
    void* CastTo(ClassIdentifier id) override;

    char* NextToken(std::int32_t* count) override;

    // New flags (kTokenZeroTerminate from `nulTerminate`) and a fresh scan, as after construction.
    void SetFlags(std::uint32_t flags, bool nulTerminate);

    // A BufferedReader is read directly from now on; another stream becomes the source of the
    // tokenizer's own buffered reader (bytes it still holds come first), or of a new one when the
    // current reader is not the tokenizer's own. Null drops the reader. The tokenizer itself
    // cannot be its stream: ERROR_BAD_ARGUMENTS.
    int SetStream(Stream* stream) override;

private:
    void UseReader(BufferedReader* reader, bool own);
    // The common case in one scan and no call: the next line lies whole, and within the caller's
    // limit, in the bytes the reader publishes. Null, having changed nothing but the scan offset,
    // when NextToken has to take its general way; *searched tells whether that is because the
    // whole window was searched without finding a delimiter (so that a refill may go on).
    char* TakeFromWindow(BufferedReader& reader, std::int32_t asked, std::int32_t* count, bool* searched);
    // A line that runs past the published bytes: the reader refills and the search goes on in the
    // window where it stopped, so that a refill costs one Peek. This is the general way's own
    // refill (the window holds all the reader has, so the count it asks for is the buffer size)
    // without its calls, and with the window's lead bits kept for the lines that follow. *done is
    // false, with null, when NextToken has to take its general way; otherwise the result is its.
    char* RefillWindow(BufferedReader& reader, std::int32_t asked, std::int32_t* count, bool* done);
    // The zero-terminated form of the token of `tokenLength` bytes at `data`, whose delimiter ends
    // at `end`, before the bytes are taken: in place or a copy (null when no memory is left).
    char* TerminateFromWindow(char* data, std::int32_t end, std::int32_t tokenLength);
    // A delimiter of `length` bytes ends at `end`.
    char* TakeDelimited(char* data, std::int32_t end, std::int32_t length, std::int32_t limit,
                        std::int32_t* count);
    // No delimiter in the n bytes and no more arrived.
    char* TakeUndelimited(char* data, std::int32_t n, std::int32_t limit, std::int32_t* count);

    void RestartScan() override;

    // The tokenizer created the reader itself, so it may give it another source.
    bool ownReader_ = false;
    // What the last search saw of the bytes ahead, valid while the reader's window stands where
    // the last line taken from it left it, in the same generation.
    DelimiterRule::LeadBits known_;
    const char* knownNext_ = nullptr;
    std::uint32_t knownGeneration_ = 0;
};

}  // namespace sorvan
