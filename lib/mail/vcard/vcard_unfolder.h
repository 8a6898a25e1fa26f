// vCard text with its folded lines joined, read a piece at a time from memory or a stream, so a
// card from a stream is never held whole. A line break (CR LF, LF or CR) followed by one space or
// tab is removed (RFC 2425 folding); every other byte passes as it is.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan {

class Stream;

class VCardUnfolder {
public:
    // At most this many bytes are taken from the source; a longer text fails the read.
    static constexpr std::int32_t kMaxInput = 16 * 1024 * 1024;

    // The caller keeps the text (or the stream) alive while the unfolder reads it.
    VCardUnfolder(const char* text, std::int32_t length);
    explicit VCardUnfolder(Stream* stream);
    VCardUnfolder(const VCardUnfolder&) = delete;
    VCardUnfolder& operator=(const VCardUnfolder&) = delete;

    // Up to `size` unfolded bytes into `buffer`: the count, 0 at the end of the text, -1 when the
    // stream fails, the text passes kMaxInput or there is no source. Short reads of the source are
    // read on until `size` bytes are unfolded: the scanner's cost grows with the number of reads
    // a long value takes.
    std::int32_t Read(char* buffer, std::int32_t size);

private:
    // Raw bytes enough to decide a fold at `at_`: 0, or -1 on a source failure.
    int Fill();

    const char* text_ = nullptr;
    std::int32_t length_ = 0;
    Stream* stream_ = nullptr;
    // Raw bytes taken from the source and not yet passed on: pending_[at_..].
    std::string pending_;
    std::size_t at_ = 0;
    std::int64_t taken_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace sorvan
