#include "lib/base/stream/lazy_open_stream.h"

#include "lib/base/stream/empty_stream.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

bool CountOk(std::int64_t result) {
    return result >= 0;
}

bool StateOk(StreamState state) {
    return state == kStreamOk || state == kStreamEnd;
}

}  // namespace

LazyOpenStream::LazyOpenStream(Stream* primary) {
    primary_.Assign(AddStreamRef(primary));
}

LazyOpenStream::~LazyOpenStream() = default;

void* LazyOpenStream::CastTo(ClassIdentifier id) {
    return CastAmong<LazyOpenStream, ComposableStream>(this, id);
}

template <class Result, class Operation, class Ok>
Result LazyOpenStream::Switch(Operation operation, Ok ok, Result emptyValue) {
    if (!opened_) {
        DWORD reason = ERROR_INVALID_FUNCTION;
        if (primary_) {
            const Result result = operation(*primary_);
            if (ok(result)) {
                return result;
            }
            reason = GetLastError();
        }
        Stream* replacement = Open(reason);
        opened_.Assign(replacement != nullptr ? replacement : NewEmptyStream());
    }
    const Result result = operation(*opened_);
    if (ok(result)) {
        return result;
    }
    opened_.Assign(NewEmptyStream());
    return emptyValue;
}

std::int32_t LazyOpenStream::Read(void* buffer, std::int32_t count) {
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return Switch([&](Stream& s) { return s.Read(buffer, count); }, CountOk, std::int32_t{0});
}

std::int32_t LazyOpenStream::Write(const void* data, std::int32_t count) {
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return Switch([&](Stream& s) { return s.Write(data, count); }, CountOk, std::int32_t{0});
}

int LazyOpenStream::Flush() {
    return Switch([](Stream& s) { return s.Flush(); }, CountOk, 0);
}

std::int32_t LazyOpenStream::ReadAvailable() {
    return Switch([](Stream& s) { return s.ReadAvailable(); }, CountOk, std::int32_t{0});
}

std::int32_t LazyOpenStream::WriteAvailable() {
    return Switch([](Stream& s) { return s.WriteAvailable(); }, CountOk, std::int32_t{0});
}

std::int64_t LazyOpenStream::Seek(std::int64_t offset, int whence) {
    return Switch([&](Stream& s) { return s.Seek(offset, whence); }, CountOk, std::int64_t{0});
}

std::int64_t LazyOpenStream::Size() {
    return Switch([](Stream& s) { return s.Size(); }, CountOk, std::int64_t{0});
}

int LazyOpenStream::Truncate(std::int64_t size) {
    return Switch([&](Stream& s) { return s.Truncate(size); }, CountOk, 0);
}

StreamState LazyOpenStream::ReadState() {
    return Switch([](Stream& s) { return s.ReadState(); }, StateOk, kStreamEnd);
}

StreamState LazyOpenStream::WriteState() {
    return Switch([](Stream& s) { return s.WriteState(); }, StateOk, kStreamEnd);
}

std::int32_t LazyOpenStream::BytesRead(bool reset) {
    return (primary_ ? primary_->BytesRead(reset) : 0) + (opened_ ? opened_->BytesRead(reset) : 0);
}

std::int32_t LazyOpenStream::BytesWritten(bool reset) {
    return (primary_ ? primary_->BytesWritten(reset) : 0) + (opened_ ? opened_->BytesWritten(reset) : 0);
}

std::int32_t LazyOpenStream::GetReadTimeout() {
    if (Current() == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return Current()->GetReadTimeout();
}

std::int32_t LazyOpenStream::GetWriteTimeout() {
    if (Current() == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return Current()->GetWriteTimeout();
}

int LazyOpenStream::SetReadTimeout(std::int32_t milliseconds) {
    if (Current() == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return Current()->SetReadTimeout(milliseconds);
}

int LazyOpenStream::SetWriteTimeout(std::int32_t milliseconds) {
    if (Current() == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return Current()->SetWriteTimeout(milliseconds);
}

Stream* LazyOpenStream::GetStream() {
    return primary_.Get();
}

int LazyOpenStream::SetStream(Stream* stream) {
    if (stream != primary_.Get()) {
        primary_.Assign(AddStreamRef(stream));
    }
    opened_.Assign(nullptr);
    return 0;
}

}  // namespace sorvan
