// The writer of iCalendar content lines: a Stream over another stream that breaks what it is
// given into physical lines of at most 73 octets before their line break, each continuation line
// starting with one space, never inside a UTF-8 sequence. A CR LF handed to it ends the line.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"

namespace sorvan::Calendar {

// The most octets of a physical line, its line break not counted.
inline constexpr std::int32_t kFoldedLineOctets = 73;

class FoldedLineWriter : public Stream {
public:
    // The target is not owned and takes no reference: the writer lives for one property write.
    explicit FoldedLineWriter(Stream* target) : target_(target) {}

    // The caller's octets written, folds not counted; 0 when the target failed.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Fails with ERROR_INVALID_FUNCTION.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // The target's.
    StreamState ReadState() override;
    StreamState WriteState() override;

    std::int32_t GetColumn() const { return column_; }

private:
    bool Put(const char* data, std::int32_t count);

    Stream* target_;
    std::int32_t column_ = 0;
};

}  // namespace sorvan::Calendar
