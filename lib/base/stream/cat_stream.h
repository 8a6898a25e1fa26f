// Two streams joined into one: reading or writing goes to the first until it reports its end,
// then continues in the second. The connection puts bytes it has already read in front of the
// rest of the connection this way.
//
// The switch happens once: after it the stream stays on the second, even if the first would have
// more data later. Only a Seek back into the first returns there.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class CATStream : public Stream {
public:
    // Takes one reference on each stream. A null stream throws hexcept(ERROR_BAD_ARGUMENTS).
    CATStream(Stream* first, Stream* second);
    // Releases both.
    ~CATStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<CATStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // From the current stream. When the first gives less than `count` and has ended (or gave
    // nothing), the stream moves to the start of the second and asks it for the rest: the sum when
    // the second delivered something or the first nothing, else the first's count.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // The same with Write; the first is flushed before the switch, and a failing flush stops it
    // (the first's count, or -1 when that was 0).
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // The current stream's.
    [[nodiscard]] int Flush() override;
    // Positions run over the first, then the second. A target below the first's size moves the
    // first there and returns to it; any other moves the second. -1 when a size or position
    // needed cannot be had, or the stream moved fails.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The sum of both sizes; -1 when either fails.
    std::int64_t Size() override;
    // The current stream's.
    StreamState ReadState() override;
    StreamState WriteState() override;
    std::int32_t GetReadTimeout() override;
    std::int32_t GetWriteTimeout() override;
    // Set on the first (a failure stops there), then on the second.
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    bool IsOnSecond() const { return onSecond_; }

private:
    Stream& Current() { return onSecond_ ? *second_ : *first_; }

    StreamPtr first_;
    StreamPtr second_;
    bool onSecond_ = false;
};

}  // namespace sorvan
