// The stream a server connection shows after it has been lost: every read and write fails at once
// with ERROR_INVALID_FUNCTION, so that the next command finds out without touching the network and
// the connection can be opened again.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"

namespace sorvan {

class ErrorStream : public Stream {
public:
    ErrorStream() = default;

    static ClassIdentifier ClassId() { return ClassIdOf<ErrorStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // -1 with ERROR_INVALID_FUNCTION.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // kStreamError.
    StreamState ReadState() override;
    StreamState WriteState() override;
};

}  // namespace sorvan
