// The face of a stream that lets a producer write in place: Reserve room inside the writer's
// buffer, fill it, and Commit what was filled. Memory and string streams implement it directly on
// their memory; any other stream is wrapped in a BufferedWriterImpl (GetBufferedWriter).
//
// A pointer returned by Reserve or GetBuffer stays valid until the next operation on the writer.
#pragma once

#include <cstdint>

#include "lib/base/core/castable.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

class BufferedWriter : public virtual Stream {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<BufferedWriter>(); }
    void* CastTo(ClassIdentifier id) override;

    // Counts `count` reserved bytes as written; the number counted, or -1.
    virtual std::int32_t Commit(std::int32_t count) = 0;
    // Room for the next *count bytes; *count may come back lower (the room there is). Null on
    // failure: the caller must not write.
    virtual char* Reserve(std::int32_t* count) = 0;

    // The buffer's capacity. Default: fails with ERROR_INVALID_FUNCTION.
    virtual std::int32_t GetBufferSize();
    // 0 or -1. Default: fails with ERROR_INVALID_FUNCTION.
    [[nodiscard]] virtual int SetBufferSize(std::int32_t size);
    // The whole buffer and its capacity. Default: size 0, fails with ERROR_INVALID_FUNCTION, null.
    virtual char* GetBuffer(std::int32_t* size);
    // Bytes written into the buffer and not yet passed on.
    virtual std::int32_t GetPending() = 0;

    // Stream face. Fails with ERROR_INVALID_FUNCTION.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Through Reserve and Commit: a negative count fails with ERROR_BAD_ARGUMENTS; no room gives 0
    // when WriteState is kStreamEnd, else -1.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // kStreamError: a writer does not read.
    StreamState ReadState() override;
};

// The BufferedWriter face of an object, or null for a null object or one without it. No reference
// is added.
BufferedWriter* AsBufferedWriter(ACastable* object);

}  // namespace sorvan
